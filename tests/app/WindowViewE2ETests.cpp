// The program with a display (the test runs under xvfb-run): the window's web view shows the
// console page, which reports itself with FRONTEND_READY over the loopback host, and quitting ends
// the view's processes with the program. Where the view cannot start, or there is no display, the
// program says why and opens the page in a browser when asked to. Under a window manager of the
// test's own, the page's drag request moves the window and the window has the program's icon; the
// view's process gets the environment of the GPU mode and of the inspector, and no other child of
// the program does.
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
#include <X11/extensions/XTest.h>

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

// An xdg-open in PATH that writes its environment, then its arguments, to files.
struct RecordingOpener
{
    RecordingOpener()
    {
        auto script = temp / "bin/xdg-open";
        script.getParentDirectory().createDirectory();
        script.replaceWithText ("#!/bin/sh\nenv > '" + environmentRecord().getFullPathName() + "'\nprintf '%s\\n' \"$@\" >> '"
                                    + record().getFullPathName() + "'\n",
                                false, false, "\n");
        script.setExecutePermission (true);
    }
    juce::File record() const { return temp / "opened.txt"; }
    // Complete once `record` has an address.
    juce::File environmentRecord() const { return temp / "environment.txt"; }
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

// The program with its window on the test's display. --open-browser as scripts/run.sh passes it:
// the window shows the page, so no browser opens.
struct ShownWindow
{
    RecordingOpener opener;
    ProgramProcess program { std::vector<std::string> { "--frontend-port=0", "--open-browser" }, ProgramProcess::programPath(),
                             std::vector<std::string> { opener.pathVariable(), displayVariable() } };
    std::vector<ProcessEntry> processes;
    std::optional<ProcessEntry> view;

    // The console page sends FRONTEND_READY once its WebSocket is up: only the page itself, loaded
    // in the view, can send it (no browser is open and an error page sends nothing). True once the
    // program started and its page has; then `processes` are those below the program, and `view`
    // the view's among them: the program started again with JUCE's argument.
    bool waitUntilReady()
    {
        if (! program.started() || ! program.waitForStderr ("[FRONTEND-READY] received from JS", startMs))
            return false;
        processes = descendantsOf (program.processId());
        for (const auto& p : processes)
            if (commandLineOf (p.pid).find ("--juce-gtkwebkitfork-child") != std::string::npos)
                view = p;
        return true;
    }
};

TEST (WindowView, ShowsTheConsolePageWhichReportsReadyAndQuitsWithItsProcesses)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ShownWindow window;
    auto& program = window.program;
    ASSERT_TRUE (window.waitUntilReady()) << program.stderrText();
    EXPECT_NE (program.stderrText().find ("[Window] front end shown in the window's web view"), std::string::npos);
    EXPECT_EQ (program.stderrText().find ("No web view in the window"), std::string::npos);

    // The view's process is the program's own child.
    ASSERT_TRUE (window.view.has_value()) << "no web view process below the program";
    EXPECT_EQ (window.view->parent, program.processId());

    // The address the page was loaded from went to no browser.
    EXPECT_FALSE (frontEndAddress (program.stderrText()).empty());
    EXPECT_FALSE (window.opener.record().exists()) << window.opener.record().loadFileAsString();

    program.signal (SIGTERM);
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value()) << "the program did not quit";
    EXPECT_EQ (*status, 0) << program.stderrText();

    // Every process the program had started ends with it (bounded wait: they end as it goes).
    std::vector<ProcessEntry> left;
    for (const auto end = juce::Time::getMillisecondCounterHiRes() + 20000; juce::Time::getMillisecondCounterHiRes() < end; juce::Thread::sleep (50))
    {
        left.clear();
        std::copy_if (window.processes.begin(), window.processes.end(), std::back_inserter (left), stillLives);
        if (left.empty())
            break;
    }
    for (const auto& p : left)
        ADD_FAILURE() << "left running: " << p.pid << " " << commandLineOf (p.pid);
}

// True when `pid` has `signal` pending (for the process or one of its threads).
bool signalPending (int pid, int signal)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/status");
    const auto bit = 1ull << (signal - 1);
    for (std::string line; std::getline (in, line);)
        if (line.rfind ("SigPnd:", 0) == 0 || line.rfind ("ShdPnd:", 0) == 0)
            if ((std::stoull (line.substr (line.find (':') + 1), nullptr, 16) & bit) != 0)
                return true;
    return false;
}

// A view that is slow to close (a loaded machine): the program's quit does not wait for it on its
// own, it ends the view's process, and the quit ends in time and well.
TEST (WindowView, AViewSlowToCloseIsEndedAndTheQuitEndsWell)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ShownWindow window;
    auto& program = window.program;
    ASSERT_TRUE (window.waitUntilReady()) << program.stderrText();
    ASSERT_TRUE (window.view.has_value()) << "no web view process below the program";
    const auto view = *window.view;

    // The view answers nothing while the program quits, until the program has told it to end.
    ASSERT_EQ (::kill (view.pid, SIGSTOP), 0);
    program.signal (SIGTERM);
    bool told = false;
    for (const auto end = juce::Time::getMillisecondCounterHiRes() + 20000; ! told && juce::Time::getMillisecondCounterHiRes() < end; juce::Thread::sleep (20))
        told = signalPending (view.pid, SIGTERM);
    EXPECT_TRUE (told) << "the program never told the view's process to end\n" << program.stderrText();
    ::kill (view.pid, SIGCONT);

    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value()) << "the program did not quit";
    EXPECT_EQ (*status, 0) << program.stderrText();
    EXPECT_FALSE (stillLives (view)) << "the view's process is left";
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
// The view's process: the program started again with JUCE's argument, below the program.
std::optional<ProcessEntry> viewProcessOf (int program)
{
    for (const auto& p : descendantsOf (program))
        if (commandLineOf (p.pid).find ("--juce-gtkwebkitfork-child") != std::string::npos)
            return p;
    return std::nullopt;
}

// The environment a process was started with.
std::map<std::string, std::string> environmentOf (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/environ");
    std::map<std::string, std::string> variables;
    std::string entry;
    while (std::getline (in, entry, '\0'))
        if (const auto equals = entry.find ('='); equals != std::string::npos)
            variables[entry.substr (0, equals)] = entry.substr (equals + 1);
    return variables;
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
    const std::string settled = "Received Frontend Action: TEST_CONNECTION";
    const auto settledBefore = occurrences (program.stderrText(), settled);
    x.movePointerTo (300, 200);
    drag();
    drag();
    settle();
    // The settling rounds' requests are logged after both drags ran: once they are read, so is
    // what the drags logged.
    for (const auto end = juce::Time::getMillisecondCounterHiRes() + 30000;
         occurrences (program.stderrText(), settled) < settledBefore + 2 && juce::Time::getMillisecondCounterHiRes() < end;)
        juce::Thread::sleep (20);
    ASSERT_GE (occurrences (program.stderrText(), settled), settledBefore + 2) << program.stderrText();
    EXPECT_TRUE (manager.clientMessagesOfType ("_NET_WM_MOVERESIZE").empty());
    EXPECT_EQ (occurrences (program.stderrText(), notOffered), 1u) << program.stderrText();

    // Once offered, one request is one move of the program's window from where the pointer is,
    // with button 1, from an application, while the button is held on the page (the view's process
    // holds the pointer then): the manager can take the pointer for the move.
    manager.setAdvertiseMove (true);
    x.movePointerTo (410, 260);
    ASSERT_NE (XTestFakeButtonEvent (x.display, 1, True, CurrentTime), 0);
    XSync (x.display, False);
    drag();
    ASSERT_TRUE (manager.waitUntil ([&] { return ! manager.clientMessagesOfType ("_NET_WM_MOVERESIZE").empty(); }, 30000));
    settle();
    const auto moves = manager.clientMessagesOfType ("_NET_WM_MOVERESIZE");
    ASSERT_EQ (moves.size(), 1u);
    EXPECT_EQ (moves[0].window, window);
    const long expected[5] { 410, 260, 8, 1, 1 };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (moves[0].data[i], expected[i]) << "data.l[" << i << "]";
    EXPECT_TRUE (moves[0].pointerTaken) << "the pointer was still held by the program";
    EXPECT_EQ (occurrences (program.stderrText(), notOffered), 1u);
    XTestFakeButtonEvent (x.display, 1, False, CurrentTime);
    XSync (x.display, False);

    program.program.process.signal (SIGTERM);
    EXPECT_EQ (program.program.process.waitForExit (30000), 0);
}

//==============================================================================
// The variables that give the GPU mode and the inspector their meaning in the view's process.
const char* const softwareVariables[] { "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                        "WEBKIT_SKIA_ENABLE_CPU_RENDERING" };
const char* const inspectorVariable = "WEBKIT_INSPECTOR_HTTP_SERVER";

// None of the program's switches, nor the view's variables, come from the test's own environment.
std::vector<std::string> cleanEnvironment (std::vector<std::string> changes = {})
{
    std::vector<std::string> environment { "QUORVELLE_DEVTOOLS", "QUORVELLE_FORCE_SOFTWARE_GPU", inspectorVariable };
    environment.insert (environment.end(), std::begin (softwareVariables), std::end (softwareVariables));
    environment.insert (environment.end(), changes.begin(), changes.end());
    return environment;
}

// The environment of the running program's view process.
std::map<std::string, std::string> viewEnvironment (const ProgramWithWindow& program)
{
    const auto view = viewProcessOf (program.program.process.processId());
    return view ? environmentOf (view->pid) : std::map<std::string, std::string>();
}

void expectSoftwareDrawing (const std::map<std::string, std::string>& environment, bool software)
{
    for (const auto* name : softwareVariables)
    {
        const auto found = environment.find (name);
        if (software)
            EXPECT_TRUE (found != environment.end() && found->second == "1") << name;
        else
            EXPECT_TRUE (found == environment.end()) << name << "=" << found->second;
    }
}

std::string variable (const std::map<std::string, std::string>& environment, const std::string& name)
{
    const auto found = environment.find (name);
    return found != environment.end() ? found->second : "(absent)";
}

// The event log's lines without their times.
std::vector<std::string> gpuEvents()
{
    std::vector<std::string> events;
    juce::StringArray lines;
    lines.addTokens (getApplicationDataFolder().getChildFile ("logs/gpu-events.log").loadFileAsString(), "\n", {});
    for (const auto& line : lines)
        if (line.isNotEmpty())
        {
            EXPECT_TRUE (line.startsWith ("[") && line.endsWithChar ('\r')) << line;
            events.push_back (line.fromFirstOccurrenceOf ("] ", false, false).trimEnd().toStdString());
        }
    return events;
}

void quit (ProgramProcess& program)
{
    program.signal (SIGTERM);
    EXPECT_EQ (program.waitForExit (30000), 0);
}

// A library path whose first libwebkit2gtk-4.0.so is not WebKitGTK: the window's view cannot start.
std::string withoutWebKit()
{
    const char* build = std::getenv ("QUORVELLE_BUILD_DIR");
    return "LD_LIBRARY_PATH=" + std::string (build != nullptr ? build : "") + "/tests/fakewebkit";
}

size_t bootStarts()
{
    const auto events = gpuEvents();
    return (size_t) std::count_if (events.begin(), events.end(), [] (const std::string& e) { return e.rfind ("BOOT_START ", 0) == 0; });
}

TEST (WebViewEnvironment, ThreeUnconfirmedStartsDrawTheNextViewWithoutTheGpuUntilOneIsConfirmed)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ASSERT_NE (std::getenv ("QUORVELLE_BUILD_DIR"), nullptr);

    // Runs that start no view count for nothing: one without a display, one on --bridge-stdio.
    {
        ProgramProcess headless ({ "--frontend-port=0" }, ProgramProcess::programPath(), cleanEnvironment());
        ASSERT_TRUE (headless.waitForStderr ("[FrontEndHost] No display", startMs)) << headless.stderrText();
        quit (headless);
    }
    {
        ProgramProcess stdio ({ "--bridge-stdio" }, ProgramProcess::programPath(), cleanEnvironment ({ displayVariable() }));
        ASSERT_TRUE (stdio.waitForAction ("BACKEND_READY", startMs).has_value()) << stdio.stderrText();
        stdio.closeStdin();
        EXPECT_EQ (stdio.waitForExit (startMs), 0);
    }
    EXPECT_TRUE (gpuEvents().empty());
    EXPECT_FALSE (getApplicationDataFolder().getChildFile ("gpu-mode.json").exists());

    // Three starts with a display whose view never comes up, so none reaches FRONTEND_READY.
    for (size_t start = 0; start < 3; ++start)
    {
        ProgramProcess noView ({ "--frontend-port=0" }, ProgramProcess::programPath(), cleanEnvironment ({ displayVariable(), withoutWebKit() }));
        ASSERT_TRUE (noView.waitForStderr ("[FrontEndHost] No web view in the window", startMs)) << noView.stderrText();
        // The start is marked before the view is tried.
        EXPECT_EQ (bootStarts(), start + 1);
        quit (noView);
    }

    {
        ProgramWithWindow fourth (cleanEnvironment());
        ASSERT_TRUE (fourth.waitUntilReady()) << fourth.stderrText();
        const auto environment = viewEnvironment (fourth);
        ASSERT_FALSE (environment.empty()) << "no view process below the program";
        expectSoftwareDrawing (environment, true);
        EXPECT_EQ (variable (environment, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--disable-gpu --enable-smooth-scrolling");
        EXPECT_EQ (variable (environment, inspectorVariable), "(absent)");
        quit (fourth.program.process);
    }

    // The view came up on that start: the count is back to 0 and the next start uses the GPU.
    const auto state = juce::JSON::parse (getApplicationDataFolder().getChildFile ("gpu-mode.json"));
    EXPECT_EQ (state.getProperty ("mode", {}).toString(), "auto");
    EXPECT_TRUE ((bool) state.getProperty ("lastBootSucceeded", false));
    EXPECT_EQ ((int) state.getProperty ("consecutiveFailures", -1), 0);

    {
        ProgramWithWindow fifth (cleanEnvironment());
        ASSERT_TRUE (fifth.waitUntilReady()) << fifth.stderrText();
        const auto environment = viewEnvironment (fifth);
        ASSERT_FALSE (environment.empty()) << "no view process below the program";
        expectSoftwareDrawing (environment, false);
        EXPECT_EQ (variable (environment, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--enable-smooth-scrolling");
        EXPECT_EQ (variable (environment, inspectorVariable), "(absent)");
        quit (fifth.program.process);
    }

    auto events = gpuEvents();
    // The time a ready front end took varies: only its name and key are compared.
    for (auto& event : events)
        if (event.rfind ("FRONTEND_READY_OK elapsed_ms=", 0) == 0 && event.size() > 29
            && juce::String (event.substr (29)).containsOnly ("0123456789"))
            event = "FRONTEND_READY_OK elapsed_ms=<n>";
    const std::vector<std::string> expected {
        "BOOT_START consecutiveFailures=0",
        "BOOT_FAILED_DETECTED consecutiveFailures=1", "BOOT_START consecutiveFailures=1",
        "BOOT_FAILED_DETECTED consecutiveFailures=2", "BOOT_START consecutiveFailures=2",
        "BOOT_FAILED_DETECTED consecutiveFailures=3", "BOOT_START consecutiveFailures=3",
        "FRONTEND_READY_OK elapsed_ms=<n>",
        "BOOT_START consecutiveFailures=0",
        "FRONTEND_READY_OK elapsed_ms=<n>",
    };
    EXPECT_EQ (events, expected);
}

// The view's variables are set for the view's process alone: the program's other children (here
// the desktop's opener, started when the view cannot show the page) get the program's own
// environment, and neither draw without the GPU nor serve an inspector.
TEST (WebViewEnvironment, NoOtherChildOfTheProgramGetsTheViewsVariables)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    ASSERT_NE (std::getenv ("QUORVELLE_BUILD_DIR"), nullptr);
    RecordingOpener opener;
    ProgramProcess program ({ "--frontend-port=0", "--open-browser" }, ProgramProcess::programPath(),
                            cleanEnvironment ({ opener.pathVariable(), displayVariable(), withoutWebKit(), "QUORVELLE_FORCE_SOFTWARE_GPU=1",
                                                "QUORVELLE_DEVTOOLS=1" }));
    ASSERT_TRUE (program.started());
    ASSERT_TRUE (opener.waitForOpened (startMs).isNotEmpty()) << program.stderrText();
    // The view was asked for with both switches.
    EXPECT_NE (program.stderrText().find ("Quorvelle: the web view's inspector is at http://127.0.0.1:9222/"), std::string::npos)
        << program.stderrText();

    std::map<std::string, std::string> environment;
    juce::StringArray lines;
    lines.addLines (opener.environmentRecord().loadFileAsString());
    for (const auto& line : lines)
        if (line.containsChar ('='))
            environment[line.upToFirstOccurrenceOf ("=", false, false).toStdString()] = line.fromFirstOccurrenceOf ("=", false, false).toStdString();
    ASSERT_FALSE (environment.empty());
    expectSoftwareDrawing (environment, false);
    EXPECT_EQ (variable (environment, inspectorVariable), "(absent)");
    quit (program);
}

// A quit while the page is still loading. The view's process tells the program of its page (the
// navigation to decide, the page loaded) through JUCE's reader of its pipe, which waits until the
// message thread has taken each; once the quit is posted nothing more is taken there, and deleting
// the view waits for that reader. Here the view's process is held from the moment it is there
// until 0.3 s after the quit, and the program reaches the view's deletion 1 s after its loop has
// ended (a message thread busy with what was queued before the quit): the quit waits for the page
// and ends with exit 0, not at its deadline (10 s, exit 1).
TEST (WindowView, AQuitWhileThePageLoadsWaitsForItAndEndsWell)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    RecordingOpener opener;
    ProgramProcess program (std::vector<std::string> { "--frontend-port=0" }, ProgramProcess::programPath(),
                            std::vector<std::string> { opener.pathVariable(), displayVariable(), "QUORVELLE_TEST_HELD_SHUTDOWN_MS=1000" });
    ASSERT_TRUE (program.started());
    std::optional<ProcessEntry> view;
    for (const auto end = juce::Time::getMillisecondCounterHiRes() + startMs; ! view && juce::Time::getMillisecondCounterHiRes() < end; juce::Thread::sleep (2))
        view = viewProcessOf (program.processId());
    ASSERT_TRUE (view.has_value()) << "no web view process below the program\n" << program.stderrText();
    ASSERT_EQ (::kill (view->pid, SIGSTOP), 0);

    const auto quitMs = juce::Time::getMillisecondCounterHiRes();
    program.signal (SIGTERM);
    juce::Thread::sleep (300);
    ASSERT_EQ (::kill (view->pid, SIGCONT), 0);
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value()) << "the program did not quit";
    EXPECT_EQ (*status, 0) << program.stderrText();
    EXPECT_EQ (program.stderrText().find ("the shutdown did not end within"), std::string::npos) << program.stderrText();
    EXPECT_NE (program.stderrText().find ("[Window] The quit waits for the web view's page to finish loading"), std::string::npos)
        << program.stderrText();
    EXPECT_FALSE (stillLives (*view)) << "the view's process is left";
    std::printf ("the quit ended %.2f s after it was asked\n", (juce::Time::getMillisecondCounterHiRes() - quitMs) / 1000.0);
}

struct SwitchCase
{
    const char* name;
    const char* setting;
    bool software;
    bool inspector;
};

class WebViewSwitch : public ::testing::TestWithParam<SwitchCase>
{
};

TEST_P (WebViewSwitch, ReachesTheViewsProcess)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under xvfb-run -a";
    const auto& row = GetParam();
    ProgramWithWindow program (cleanEnvironment ({ row.setting }));
    ASSERT_TRUE (program.waitUntilReady()) << program.stderrText();

    const auto environment = viewEnvironment (program);
    ASSERT_FALSE (environment.empty()) << "no view process below the program";
    expectSoftwareDrawing (environment, row.software);

    const std::string address = "127.0.0.1:9222";
    EXPECT_EQ (variable (environment, inspectorVariable), row.inspector ? address : "(absent)");
    EXPECT_EQ (program.stderrText().find ("Quorvelle: the web view's inspector is at http://" + address + "/") != std::string::npos, row.inspector)
        << program.stderrText();
    if (row.inspector)
    {
        // WebKit's inspector answers there and lists the view's page.
        std::string answer;
        for (const auto end = juce::Time::getMillisecondCounterHiRes() + startMs; juce::Time::getMillisecondCounterHiRes() < end; juce::Thread::sleep (100))
        {
            answer = httpExchange (9222, "GET / HTTP/1.1\r\nHost: " + address + "\r\n\r\n");
            if (answer.find ("Quorvelle console") != std::string::npos)
                break;
        }
        EXPECT_NE (answer.find ("Inspectable targets"), std::string::npos) << answer;
        EXPECT_NE (answer.find ("Quorvelle console"), std::string::npos) << answer;
    }
    quit (program.program.process);
}

INSTANTIATE_TEST_SUITE_P (Variables, WebViewSwitch,
                          ::testing::Values (SwitchCase { "ForceSoftwareGpu", "QUORVELLE_FORCE_SOFTWARE_GPU=1", true, false },
                                             SwitchCase { "Devtools", "QUORVELLE_DEVTOOLS=1", false, true },
                                             SwitchCase { "DevtoolsNotOne", "QUORVELLE_DEVTOOLS=true", false, false }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace quorvelle::test
