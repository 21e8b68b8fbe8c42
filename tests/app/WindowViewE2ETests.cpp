// The program with a display (the test runs under xvfb-run): the window's web view shows the
// console page, which reports itself with FRONTEND_READY over the loopback host, and quitting ends
// the view's processes with the program. Where the view cannot start, or there is no display, the
// program says why and opens the page in a browser when asked to.
#include "ProgramProcess.h"

#include "platform/ProgramLog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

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
} // namespace
} // namespace quorvelle::test
