// JUCE declares its X11 window system (the display it opened) only with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "app/NativeWindow.h"

#include "platform/SystemProbes.h"
#include "platform/X11Window.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

namespace quorvelle::window
{
namespace data
{
extern const unsigned char programIconSvg[];
extern const std::size_t programIconSvgSize;
} // namespace data

namespace
{
// Each reason a request could not be carried out is logged the first time only (one thread per
// process uses it: the program's message thread, or the view's main loop in the view's process).
void logOnce (const juce::String& line)
{
    static std::set<juce::String> logged;
    if (logged.insert (line).second)
        juce::Logger::writeToLog (line);
}

// The display JUCE's windows live on, or null when JUCE has none open.
void* xDisplay()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr ? static_cast<void*> (system->getDisplay()) : nullptr;
}

const char* const notOffered = "[Window] WINDOW_BEGIN_DRAG does nothing: the window manager does not support _NET_WM_MOVERESIZE";

void moveOn (void* display, unsigned long window)
{
    switch (platform::x11::beginMove (display, window))
    {
        case platform::x11::MoveStart::started:
            return;
        case platform::x11::MoveStart::notSupported:
            logOnce (notOffered);
            return;
        case platform::x11::MoveStart::noPointer:
            logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: the pointer is not on the window's screen");
            return;
    }
}

//==============================================================================
// The program asks its view's process with a real-time signal that carries the window's id (X
// ids fit in 29 bits). The view's runtime uses the first user signals itself.
int moveSignal() { return SIGRTMAX - 2; }

// The program's web view process: its child started with JUCE's argument (as
// QuorvelleApplication::webViewChildArgument names it; that header cannot follow the X headers
// here); 0 when there is none.
int viewProcess()
{
    static constexpr const char* webViewChildArgument = "--juce-gtkwebkitfork-child";
    for (const auto& child : platform::childProcesses())
    {
        std::ifstream in ("/proc/" + std::to_string (child.pid) + "/cmdline");
        const std::string commandLine ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        const auto first = commandLine.find ('\0');
        if (first != std::string::npos && commandLine.compare (first + 1, std::strlen (webViewChildArgument) + 1, webViewChildArgument,
                                                               std::strlen (webViewChildArgument) + 1) == 0)
            return child.pid;
    }
    return 0;
}

// In the view's process: the signal handler writes the window's id here; a thread hands each to
// the GTK main loop, where the view's own X connection is used.
int moveRequestPipe[2] { -1, -1 };

void onMoveSignal (int, siginfo_t* info, void*)
{
    const auto window = (std::uint32_t) info->si_value.sival_int;
    [[maybe_unused]] const auto written = ::write (moveRequestPipe[1], &window, sizeof (window));
}

// A GLib source function: runs once on the view's main loop.
int moveWithTheViewsConnection (void* data)
{
    const auto window = (unsigned long) reinterpret_cast<std::uintptr_t> (data);
    // GDK is loaded by now (the view is up); it is looked up, never loaded, from here.
    void* gdk = ::dlopen ("libgdk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
    using DefaultDisplay = void* (*) ();
    using XDisplayOf = void* (*) (void*);
    auto defaultDisplay = gdk != nullptr ? reinterpret_cast<DefaultDisplay> (::dlsym (gdk, "gdk_display_get_default")) : nullptr;
    auto xDisplayOf = gdk != nullptr ? reinterpret_cast<XDisplayOf> (::dlsym (gdk, "gdk_x11_display_get_xdisplay")) : nullptr;
    void* gdkDisplay = defaultDisplay != nullptr ? defaultDisplay() : nullptr;
    void* display = gdkDisplay != nullptr && xDisplayOf != nullptr ? xDisplayOf (gdkDisplay) : nullptr;
    if (display != nullptr)
        moveOn (display, window);
    else
        logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: the web view has no X11 display");
    if (gdk != nullptr)
        ::dlclose (gdk);
    return 0; // the source is removed
}

void forwardMoveRequests()
{
    for (;;)
    {
        std::uint32_t window = 0;
        const auto got = ::read (moveRequestPipe[0], &window, sizeof (window));
        if (got < 0 && errno == EINTR)
            continue;
        if (got != (ssize_t) sizeof (window))
            return;
        // g_idle_add may be called from any thread; it wakes the view's main loop.
        void* glib = ::dlopen ("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
        using IdleAdd = unsigned int (*) (int (*) (void*), void*);
        if (auto idleAdd = glib != nullptr ? reinterpret_cast<IdleAdd> (::dlsym (glib, "g_idle_add")) : nullptr)
            idleAdd (moveWithTheViewsConnection, reinterpret_cast<void*> ((std::uintptr_t) window));
        if (glib != nullptr)
            ::dlclose (glib);
    }
}
} // namespace

void beginDrag (juce::Component& component)
{
    auto* peer = component.getTopLevelComponent()->getPeer();
    if (peer == nullptr)
    {
        logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: the front end is not in a window");
        return;
    }
    auto* display = xDisplay();
    if (display == nullptr)
    {
        logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: no X11 display");
        return;
    }
    const auto window = (unsigned long) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle());
    // Decided here, so that a manager without the move is told of on the message thread.
    if (! platform::x11::managerOffersMove (display, window))
    {
        logOnce (notOffered);
        return;
    }
    if (const int view = viewProcess(); view > 0)
    {
        sigval value {};
        value.sival_int = (int) window;
        if (::sigqueue (view, moveSignal(), value) == 0)
            return;
    }
    moveOn (display, window);
}

void serveMoveRequestsInViewProcess()
{
    if (moveRequestPipe[0] >= 0 || ::pipe2 (moveRequestPipe, O_CLOEXEC) != 0)
        return;
    std::thread (forwardMoveRequests).detach();
    struct sigaction action {};
    action.sa_sigaction = onMoveSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction (moveSignal(), &action, nullptr);
}

juce::Image drawProgramIcon (int size)
{
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data::programIconSvg), (int) data::programIconSvgSize);
    const auto svg = juce::XmlDocument::parse (text);
    const auto drawable = svg != nullptr ? juce::Drawable::createFromSVG (*svg) : nullptr;
    if (drawable == nullptr || size <= 0)
        return {};
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);
    drawable->drawWithin (g, juce::Rectangle<float> (0.0f, 0.0f, (float) size, (float) size), juce::RectanglePlacement::centred, 1.0f);
    return image;
}

bool setProgramIcons (juce::Component& topLevelWindow)
{
    auto* peer = topLevelWindow.getPeer();
    auto* display = xDisplay();
    if (peer == nullptr || display == nullptr)
    {
        logOnce ("[Window] the window keeps the default icon: no native window on an X11 display");
        return false;
    }

    std::vector<platform::x11::IconImage> icons;
    for (const int size : iconSizes)
    {
        const auto image = drawProgramIcon (size);
        if (! image.isValid())
        {
            logOnce ("[Window] the window keeps the default icon: the program's icon cannot be drawn");
            return false;
        }
        platform::x11::IconImage icon;
        icon.width = icon.height = size;
        icon.argb.reserve ((size_t) (size * size));
        // Colours come back unpremultiplied, as the property wants them.
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                icon.argb.push_back (image.getPixelAt (x, y).getARGB());
        icons.push_back (std::move (icon));
    }
    return platform::x11::setIcons (display, (unsigned long) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle()), icons);
}
} // namespace quorvelle::window
