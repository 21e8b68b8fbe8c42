#include "platform/X11Window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstddef>

namespace quorvelle::platform::x11
{
namespace
{
// _NET_WM_MOVERESIZE's direction for a move, and the source of a normal application.
constexpr long moveDirection = 8;
constexpr long applicationSource = 1;

::Display* asDisplay (void* display) { return static_cast<::Display*> (display); }

// Holds Xlib's lock on the display (a no-op unless Xlib was told about threads).
struct DisplayLock
{
    explicit DisplayLock (::Display* d) : display (d) { XLockDisplay (display); }
    ~DisplayLock() { XUnlockDisplay (display); }
    ::Display* display;
};

// True when `root`'s _NET_SUPPORTED lists the atom named `name`. An atom that was never interned
// on the server cannot be listed.
bool windowManagerSupports (::Display* display, ::Window root, const char* name)
{
    const Atom wanted = XInternAtom (display, name, True);
    const Atom supported = XInternAtom (display, "_NET_SUPPORTED", True);
    if (wanted == None || supported == None)
        return false;

    bool found = false;
    long offset = 0;
    for (;;)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, root, supported, offset, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) != Success)
            return false;
        if (type == XA_ATOM && format == 32 && data != nullptr)
        {
            // Format 32 comes back as an array of longs, whatever the size of long.
            const auto* atoms = reinterpret_cast<const Atom*> (data);
            for (unsigned long i = 0; i < count && ! found; ++i)
                found = atoms[i] == wanted;
        }
        if (data != nullptr)
            XFree (data);
        if (found || after == 0 || count == 0 || type != XA_ATOM)
            return found;
        offset += (long) count;
    }
}
} // namespace

bool managerOffersMove (void* rawDisplay, unsigned long window)
{
    auto* display = asDisplay (rawDisplay);
    const DisplayLock lock (display);
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, (::Window) window, &attributes) == 0)
        return false;
    return windowManagerSupports (display, attributes.root, "_NET_WM_MOVERESIZE");
}

MoveStart beginMove (void* rawDisplay, unsigned long window)
{
    auto* display = asDisplay (rawDisplay);
    const DisplayLock lock (display);

    ::Window root = None, child = None;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int buttons = 0;
    if (! XQueryPointer (display, (::Window) window, &root, &child, &rootX, &rootY, &windowX, &windowY, &buttons))
        return MoveStart::noPointer;
    if (! windowManagerSupports (display, root, "_NET_WM_MOVERESIZE"))
        return MoveStart::notSupported;

    // The window manager grabs the pointer for the move; a grab this client still holds would make
    // that fail.
    XUngrabPointer (display, CurrentTime);

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = (::Window) window;
    event.xclient.message_type = XInternAtom (display, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = rootX;
    event.xclient.data.l[1] = rootY;
    event.xclient.data.l[2] = moveDirection;
    event.xclient.data.l[3] = Button1;
    event.xclient.data.l[4] = applicationSource;
    XSendEvent (display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush (display);
    return MoveStart::started;
}

bool setIcons (void* rawDisplay, unsigned long window, const std::vector<IconImage>& icons)
{
    // The property's format 32 is an array of longs on the client side.
    std::vector<unsigned long> data;
    for (const auto& icon : icons)
    {
        if (icon.width <= 0 || icon.height <= 0 || icon.argb.size() != (size_t) icon.width * (size_t) icon.height)
            return false;
        data.push_back ((unsigned long) icon.width);
        data.push_back ((unsigned long) icon.height);
        data.insert (data.end(), icon.argb.begin(), icon.argb.end());
    }
    if (data.empty())
        return false;

    auto* display = asDisplay (rawDisplay);
    const DisplayLock lock (display);
    XChangeProperty (display, (::Window) window, XInternAtom (display, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                     reinterpret_cast<const unsigned char*> (data.data()), (int) data.size());
    XFlush (display);
    return true;
}

std::vector<IconImage> readIcons (void* rawDisplay, unsigned long window)
{
    auto* display = asDisplay (rawDisplay);
    const DisplayLock lock (display);
    const Atom iconAtom = XInternAtom (display, "_NET_WM_ICON", True);
    if (iconAtom == None)
        return {};

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Long enough for every icon a window sets (the length is in 32-bit units).
    if (XGetWindowProperty (display, (::Window) window, iconAtom, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
        return {};
    std::vector<IconImage> icons;
    if (type == XA_CARDINAL && format == 32 && data != nullptr)
    {
        const auto* values = reinterpret_cast<const unsigned long*> (data);
        for (unsigned long at = 0; at + 2 <= count;)
        {
            const auto width = values[at], height = values[at + 1];
            at += 2;
            // A side beyond 32767 is no icon: the product below must not wrap.
            if (width == 0 || height == 0 || width > 32767 || height > 32767 || width * height > count - at)
            {
                icons.clear();
                break;
            }
            IconImage icon;
            icon.width = (int) width;
            icon.height = (int) height;
            for (unsigned long i = 0; i < width * height; ++i)
                icon.argb.push_back ((std::uint32_t) values[at + i]);
            at += width * height;
            icons.push_back (std::move (icon));
        }
    }
    if (data != nullptr)
        XFree (data);
    return icons;
}
} // namespace quorvelle::platform::x11
