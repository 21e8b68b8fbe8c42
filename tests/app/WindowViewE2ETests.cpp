// The program with a display (the test runs under xvfb-run): the window's web view shows the
// console page, which reports itself with FRONTEND_READY over the loopback host, and quitting ends
// the view's processes with the program. Where the view cannot start, or there is no display, the
// program says why and opens the page in a browser when asked to. Under a window manager of the
// test's own, the page's drag request moves the window and the window has the program's icon.
#include "LoopbackProgram.h"
#include "ProgramProcess.h"
#include "TestWindowManager.h"

#include "platform/FrontEndHost.h"
#include "platform/ProgramLog.h"
#include "platform/StorageRoot.h"
#include "platform/X11Window.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Last: Xlib's macros would clash with the declarations above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvelle::test
{
namespace
{
constexpr int startMs = 60000;

// One process as /proc/<pid>/stat gives it.
struct ProcessEntry
{
    int pid = 0, parent = 0;
    char state = '?';
    unsigned long long startTicks = 0;
};

std::optional<ProcessEntry> readProcess (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
    std::string text;
    if (! std::getline (in, text))
        return std::nullopt;
    // The name stands in parentheses and may hold spaces: the fields follow its last ")".
    const auto close = text.rfind (')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields (text.substr (close + 2));
    ProcessEntry entry;
    entry.pid = pid;
    fields >> entry.state >> entry.parent;
    std::string skip;
    for (int field = 5; field < 22; ++field)
        fields >> skip;
    fields >> entry.startTicks;
    return entry;
}

// Every process below `root`.
std::vector<ProcessEntry> descendantsOf (int root)
{
    std::map<int, std::vector<ProcessEntry>> children;
    if (auto* dir = ::opendir ("/proc"))
    {
        while (auto* e = ::readdir (dir))
            if (const int pid = std::atoi (e->d_name); pid > 0)
                if (const auto entry = readProcess (pid))
                    children[entry->parent].push_back (*entry);
        ::closedir (dir);
    }
    std::vector<ProcessEntry> found;
    std::vector<int> pending { root };
    while (! pending.empty())
    {
        const int next = pending.back();
        pending.pop_back();
        for (const auto& child : children[next])
        {
            found.push_back (child);
            pending.push_back (child.pid);
        }
    }
    return found;
}

bool stillLives (const ProcessEntry& process)
{
    const auto now = readProcess (process.pid);
    return now.has_value() && now->startTicks == process.startTicks && now->state != 'Z' && now->state != 'X';
}

std::string commandLineOf (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/cmdline");
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    std::replace (text.begin(), text.end(), '\0', ' ');
    return text;
}

std::string frontEndAddress (const std::string& stderrText)
{
    const std::string tag = "[FrontEndHost] Front end at ";
    const auto at = stderrText.find (tag);
    if (at == std::string::npos)
        return {};
    return stderrText.substr (at + tag.size(), stderrText.find ('\n', at) - at - tag.size());
}

// The test's display (xvfb-run's), which the program gets only when given.
std::string displayVariable()
{
    const char* display = std::getenv ("DISPLAY");
    return "DISPLAY=" + std::string (display != nullptr ? display : "");
}

// An xdg-open in PATH that writes its arguments to a file.
struct RecordingOpener
{
    RecordingOpener()
    {
        auto script = temp / "bin/xdg-open";
        script.getParentDirectory().createDirectory();
        script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record().getFullPathName() + "'\n", false, false, "\n");
        script.setExecutePermission (true);
    }
    juce::File record() const { return temp / "opened.txt"; }
    std::string pathVariable() const
    {
        const char* path = std::getenv ("PATH");
        return "PATH=" + (temp / "bin").getFullPathName().toStdString() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    }
    // Waits (bounded) for the first opened address.
    juce::String waitForOpened (int timeoutMs) const
    {
        for (const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs; juce::Time::getMillisecondCounterHiRes() < end; juce::Thread::sleep (50))
            if (const auto text = record().loadFileAsString().trim(); text.isNotEmpty())
                return text;
        return {};
    }

    TempFolder temp;
};

TEST (WindowView, ShowsTheConsolePageWhichReportsReadyAndQuitsWithItsProcesses)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    RecordingOpener opener;
    // --open-browser as scripts/run.sh passes it: the window shows the page, so no browser opens.
    ProgramProcess program ({ "--frontend-port=0", "--open-browser" }, ProgramProcess::programPath(), { opener.pathVariable(), displayVariable() });
    ASSERT_TRUE (program.started());

    // The console page sends FRONTEND_READY once its WebSocket is up: only the page itself, loaded
    // in the view, can send it (no browser is open and an error page sends nothing).
    ASSERT_TRUE (program.waitForStderr ("[FRONTEND-READY] received from JS", startMs)) << program.stderrText();
    EXPECT_NE (program.stderrText().find ("[Window] front end shown in the window's web view"), std::string::npos);
    EXPECT_EQ (program.stderrText().find ("No web view in the window"), std::string::npos);

    // The view's process is the program started again with JUCE's argument, below the program.
    const auto processes = descendantsOf (program.processId());
    const auto view = std::find_if (processes.begin(), processes.end(), [] (const ProcessEntry& p)
    {
        return commandLineOf (p.pid).find ("--juce-gtkwebkitfork-child") != std::string::npos;
    });
    ASSERT_NE (view, processes.end()) << "no web view process below the program";
    EXPECT_EQ (view->parent, program.processId());

    // The address the page was loaded from went to no browser.
    EXPECT_FALSE (frontEndAddress (program.stderrText()).empty());
    EXPECT_FALSE (opener.record().exists()) << opener.record().loadFileAsString();

    program.signal (SIGTERM);
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value()) << "the program did not quit";
    EXPECT_EQ (*status, 0) << program.stderrText();

    // Every process the program had started ends with it (bounded wait: they end as it goes).
    std::vector<ProcessEntry> left;
    for (const auto end = juce::Time::getMillisecondCounterHiRes() + 20000; juce::Time::getMillisecondCounterHiRes() < end; juce::Thread::sleep (50))
    {
        left.clear();
        std::copy_if (processes.begin(), processes.end(), std::back_inserter (left), stillLives);
        if (left.empty())
            break;
    }
    for (const auto& p : left)
        ADD_FAILURE() << "left running: " << p.pid << " " << commandLineOf (p.pid);
}

struct FallbackCase
{
    const char* name;
    bool display;
    bool withoutWebKit; // a library that is not WebKitGTK first in the library path
    const char* reason;
};

class WindowFallback : public ::testing::TestWithParam<FallbackCase>
{
};

TEST_P (WindowFallback, SaysWhyAndOpensThePageInABrowser)
{
    const auto& row = GetParam();
    RecordingOpener opener;
    std::vector<std::string> environment { opener.pathVariable() };
    if (row.display)
        environment.push_back (displayVariable());
    if (row.withoutWebKit)
    {
        const char* build = std::getenv ("QUORVELLE_BUILD_DIR");
        ASSERT_NE (build, nullptr);
        environment.push_back ("LD_LIBRARY_PATH=" + std::string (build) + "/tests/fakewebkit");
    }
    ProgramProcess program ({ "--frontend-port=0", "--open-browser" }, ProgramProcess::programPath(), environment);
    ASSERT_TRUE (program.started());

    ASSERT_TRUE (program.waitForStderr (row.reason, startMs)) << program.stderrText();
    const auto opened = opener.waitForOpened (startMs);
    EXPECT_EQ (opened.toStdString(), frontEndAddress (program.stderrText())) << program.stderrText();
    EXPECT_TRUE (opened.startsWith ("http://127.0.0.1:")) << opened;
    EXPECT_TRUE (opened.contains ("/?token=")) << opened;
    // No view process was left behind by the attempt.
    for (const auto& p : descendantsOf (program.processId()))
        EXPECT_EQ (commandLineOf (p.pid).find ("--juce-gtkwebkitfork-child"), std::string::npos) << commandLineOf (p.pid);

    // The reason is a user's line: it is on the terminal also when the program is not verbose.
    EXPECT_TRUE (platform::isTerminalLogLine (juce::String (row.reason)));

    program.signal (SIGTERM);
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (*status, 0);
}

INSTANTIATE_TEST_SUITE_P (Roads, WindowFallback,
                          ::testing::Values (FallbackCase { "NoDisplay", false, false, "[FrontEndHost] No display: no window" },
                                             FallbackCase { "NoWebKit", true, true, "[FrontEndHost] No web view in the window: libwebkit2gtk-4.0.so has no webkit_web_view_new_with_settings" }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
std::string toNative (const juce::var& payload)
{
    return platform::toCompactJson (makeObject ({ { "eventId", "toNative" }, { "payload", payload } }));
}

// The next "fromNative" payload on the page that satisfies `predicate`.
std::optional<juce::var> nextEvent (WsTestClient& page, const std::function<bool (const juce::var&)>& predicate, int timeoutMs = 30000)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        const auto text = page.nextText ((int) std::max (1.0, deadline - juce::Time::getMillisecondCounterHiRes()));
        if (! text)
            return std::nullopt;
        const auto message = juce::JSON::parse (juce::String::fromUTF8 (text->c_str()));
        if (message.getProperty ("eventId", {}).toString() == "fromNative" && predicate (message.getProperty ("payload", {})))
            return message.getProperty ("payload", {});
    }
    return std::nullopt;
}

size_t occurrences (const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    for (auto at = text.find (fragment); at != std::string::npos; at = text.find (fragment, at + 1))
        ++count;
    return count;
}

// The test's own connection to the display, beside the window manager's.
struct DisplayClient
{
    DisplayClient() : display (XOpenDisplay (nullptr)) {}
    ~DisplayClient()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    // The window's _NET_WM_PID, -1 when it has none.
    long processOf (unsigned long window) const
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty (display, window, XInternAtom (display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
                == Success
            && data != nullptr && format == 32 && count == 1)
            pid = (long) *reinterpret_cast<const unsigned long*> (data);
        if (data != nullptr)
            XFree (data);
        return pid;
    }

    void movePointerTo (int x, int y) const
    {
        XWarpPointer (display, None, DefaultRootWindow (display), 0, 0, 0, 0, x, y);
        XSync (display, False);
    }

    ::Display* display;
};

// The program on the loopback host with the test's display, its window shown and the view's page
// ready.
struct ProgramWithWindow
{
    explicit ProgramWithWindow (std::vector<std::string> environment = {})
        : program (ProgramProcess::programPath(), withDisplay (std::move (environment)))
    {
    }

    static std::vector<std::string> withDisplay (std::vector<std::string> environment)
    {
        environment.push_back (displayVariable());
        return environment;
    }

    bool waitUntilReady() { return program.port != 0 && program.process.waitForStderr ("[FRONTEND-READY] received from JS", startMs); }

    std::string stderrText() const { return program.process.stderrText(); }

    LoopbackProgram program;
};

// True when the two colours differ by at most `tolerance` in every channel.
bool nearColour (std::uint32_t a, std::uint32_t b, int tolerance)
{
    for (int shift = 0; shift < 32; shift += 8)
        if (std::abs ((int) ((a >> shift) & 0xff) - (int) ((b >> shift) & 0xff)) > tolerance)
            return false;
    return true;
}

TEST (WindowManager, ThePagesDragMovesTheWindowOnceWhereTheManagerOffersItAndTheWindowHasItsIcon)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ASSERT_NE (XInitThreads(), 0);
    TestWindowManager manager (false);
    ASSERT_TRUE (manager.isManaging()) << "another window manager runs on this display";

    ProgramWithWindow program;
    ASSERT_TRUE (program.waitUntilReady()) << program.stderrText();
    const auto pid = program.program.process.processId();

    // The program's window: one the manager mapped that names the program's process.
    DisplayClient x;
    ASSERT_NE (x.display, nullptr);
    unsigned long window = 0;
    ASSERT_TRUE (manager.waitUntil ([&]
    {
        for (const auto candidate : manager.mappedWindows())
            if (x.processOf (candidate) == pid)
                window = candidate;
        return window != 0;
    }, startMs));

    // Its icon is the program's: in small and large sizes, square, transparent outside the rounded
    // tile and the tile's colour inside it.
    const auto icons = platform::x11::readIcons (x.display, window);
    ASSERT_FALSE (icons.empty()) << "the window has no _NET_WM_ICON";
    std::set<int> sides;
    for (const auto& icon : icons)
    {
        EXPECT_EQ (icon.width, icon.height);
        sides.insert (icon.width);
    }
    EXPECT_EQ (*sides.begin(), 16);
    const auto largest = std::max_element (icons.begin(), icons.end(), [] (const auto& a, const auto& b) { return a.width < b.width; });
    ASSERT_GE (largest->width, 32);
    const auto pixel = [&] (int x128, int y128) { return largest->argb[(size_t) (y128 * largest->width / 128 * largest->width + x128 * largest->width / 128)]; };
    EXPECT_EQ (pixel (1, 1) >> 24, 0u) << std::hex << pixel (1, 1);
    EXPECT_TRUE (nearColour (pixel (20, 20), 0xff1d2733, 3)) << std::hex << pixel (20, 20);

    // The test's page takes over from the view's (which then stays quiet).
    WsTestClient page;
    const auto cookie = program.program.cookieHeader();
    ASSERT_FALSE (cookie.empty());
    ASSERT_EQ (program.program.openPage (page, cookie + "Origin: " + program.program.origin() + "\r\n"), 101) << page.responseHead;
    // Two round trips: everything the requests before posted to the message thread has run.
    const auto settle = [&]
    {
        for (int round = 0; round < 2; ++round)
        {
            EXPECT_TRUE (page.send (toNative (makeObject ({ { "action", "TEST_CONNECTION" } }))));
            ASSERT_TRUE (nextEvent (page, [] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }).has_value());
        }
    };
    const auto drag = [&] { EXPECT_TRUE (page.send (toNative (makeObject ({ { "action", "WINDOW_BEGIN_DRAG" } })))); };

    // A manager that does not offer the move gets nothing; the log says why, once.
    const std::string notOffered = "[Window] WINDOW_BEGIN_DRAG does nothing: the window manager does not support _NET_WM_MOVERESIZE";
    x.movePointerTo (300, 200);
    drag();
    drag();
    settle();
    EXPECT_TRUE (manager.clientMessagesOfType ("_NET_WM_MOVERESIZE").empty());
    EXPECT_EQ (occurrences (program.stderrText(), notOffered), 1u) << program.stderrText();

    // Once offered, one request is one move of the program's window from where the pointer is,
    // with button 1, from an application.
    manager.setAdvertiseMove (true);
    x.movePointerTo (410, 260);
    drag();
    ASSERT_TRUE (manager.waitUntil ([&] { return ! manager.clientMessagesOfType ("_NET_WM_MOVERESIZE").empty(); }, 30000));
    settle();
    const auto moves = manager.clientMessagesOfType ("_NET_WM_MOVERESIZE");
    ASSERT_EQ (moves.size(), 1u);
    EXPECT_EQ (moves[0].window, window);
    const long expected[5] { 410, 260, 8, 1, 1 };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (moves[0].data[i], expected[i]) << "data.l[" << i << "]";
    EXPECT_EQ (occurrences (program.stderrText(), notOffered), 1u);

    program.program.process.signal (SIGTERM);
    EXPECT_EQ (program.program.process.waitForExit (30000), 0);
}

} // namespace
} // namespace quorvelle::test
