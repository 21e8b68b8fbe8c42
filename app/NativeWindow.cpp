// JUCE declares its X11 window system (the display it opened) only with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "app/NativeWindow.h"

#include "platform/RegularFile.h"
#include "platform/X11Window.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
// The number a line of /proc/<pid>/status gives after `key` (white space skipped), read in `base`;
// nothing when the line is another's or the number does not fill the rest of it.
std::optional<unsigned long long> statusNumber (std::string_view line, std::string_view key, int base)
{
    if (line.substr (0, key.size()) != key)
        return std::nullopt;
    auto text = line.substr (key.size());
    while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix (1);
    unsigned long long number = 0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), number, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

// Whether `pid` is still a child of this process and catches `signal`: one small read of its
// /proc status, whose "PPid" names the parent and whose "SigCgt" is the mask of the signals with a
// handler (hexadecimal, bit n - 1 for signal n). A process that is gone, or reads otherwise, does
// not.
bool childCatches (int pid, int signal)
{
    constexpr std::size_t statusBytesAtMost = 64 * 1024;
    const auto status = platform::readSmallRegularFile (juce::File ("/proc/" + juce::String (pid) + "/status"), statusBytesAtMost);
    if (! status || signal < 1 || signal > 64)
        return false;
    bool ownChild = false, catches = false;
    for (std::size_t at = 0; at < status->size();)
    {
        const auto end = std::min (status->find ('\n', at), status->size());
        const std::string_view line (status->data() + at, end - at);
        at = end + 1;
        if (const auto parent = statusNumber (line, "PPid:", 10))
            ownChild = *parent == (unsigned long long) ::getpid();
        else if (const auto mask = statusNumber (line, "SigCgt:", 16))
            catches = ((*mask >> (signal - 1)) & 1u) != 0;
    }
    return ownChild && catches;
}

// In the view's process: the signal handler writes the window's id here; a thread hands each to
// the GTK main loop, where the view's own X connection is used.
int moveRequestPipe[2] { -1, -1 };

void onMoveSignal (int, siginfo_t* info, void*)
{
    // The write end never blocks: with the pipe full the request is dropped, not the handler held
    // (and with it the thread it interrupted). Whatever the write did to errno, the interrupted
    // code finds its own.
    const int savedErrno = errno;
    const auto window = (std::uint32_t) info->si_value.sival_int;
    [[maybe_unused]] const auto written = ::write (moveRequestPipe[1], &window, sizeof (window));
    errno = savedErrno;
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

int moveRequestSignal()
{
    // The view's runtime uses the first user signals itself. X ids fit in 29 bits, so the window's
    // id rides in the signal's value.
    return SIGRTMAX - 2;
}

void beginDrag (juce::Component& component, int viewProcess)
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
    if (viewProcess > 0 && childCatches (viewProcess, moveRequestSignal()))
    {
        sigval value {};
        value.sival_int = (int) window;
        if (::sigqueue (viewProcess, moveRequestSignal(), value) == 0)
            return;
    }
    moveOn (display, window);
}

void serveMoveRequestsInViewProcess()
{
    if (moveRequestPipe[0] >= 0 || ::pipe2 (moveRequestPipe, O_CLOEXEC) != 0)
        return;
    // The handler's end never blocks; the forwarding thread's end waits for requests.
    if (const int flags = ::fcntl (moveRequestPipe[1], F_GETFL); flags < 0 || ::fcntl (moveRequestPipe[1], F_SETFL, flags | O_NONBLOCK) != 0)
    {
        ::close (moveRequestPipe[0]);
        ::close (moveRequestPipe[1]);
        moveRequestPipe[0] = moveRequestPipe[1] = -1;
        return;
    }
    std::thread (forwardMoveRequests).detach();
    struct sigaction action {};
    action.sa_sigaction = onMoveSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction (moveRequestSignal(), &action, nullptr);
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
