// The main window on a real X display (the test runs under xvfb-run), and its drag requests
// under a window manager of the test's own.
#include "app/NativeWindow.h"
#include "app/QuorvelleApplication.h"
#include "platform/EventSink.h"
#include "tests/support/MessageLoop.h"
#include "JuceXDisplay.h"
#include "TestWindowManager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace quorvelle::test
{
namespace
{
TEST (MainWindow, OpensFramelessAtTheContentSizeWithItsLimits)
{
    // Without a window manager some window properties name atoms that do not exist; the program
    // (a standalone JUCE application) ignores such errors, and so must the test process.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    ASSERT_NE (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr) << "no display: run under xvfb-run -a";

    platform::RecordingFrontEndHost host;
    QuorvelleApplication::MainWindow window ("Quorvelle", host);

    auto* content = dynamic_cast<MainComponent*> (window.getContentComponent());
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (content->getWidth(), 1280);
    EXPECT_EQ (content->getHeight(), 720);
    EXPECT_TRUE (window.isOnDesktop());
    EXPECT_TRUE (window.isVisible());
    EXPECT_FALSE (window.isUsingNativeTitleBar());
    EXPECT_EQ (window.getTitleBarHeight(), 0);
    EXPECT_EQ (window.getName(), "Quorvelle");
    EXPECT_TRUE (window.isResizable());

    auto* limits = window.getConstrainer();
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (limits->getMinimumWidth(), 1024);
    EXPECT_EQ (limits->getMinimumHeight(), 768);
    EXPECT_EQ (limits->getMaximumWidth(), 8192);
    EXPECT_EQ (limits->getMaximumHeight(), 8192);

    // Closing the window asks the front end first instead of ending the program.
    window.closeButtonPressed();
    EXPECT_TRUE (content->isQuitRequested());
    content->waitForStartupThread();
}

//==============================================================================
// The drag requests, made on a window of the test process under the test's window manager, which
// offers the move and records every request it gets.
struct DragFixture : ::testing::Test
{
    void SetUp() override
    {
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        ASSERT_NE (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr) << "no display: run under xvfb-run -a";
        ASSERT_TRUE (manager.isManaging()) << "another window manager runs on this display";
    }

    // Every request of the program's display has reached the manager: the server has the
    // program's requests once XSync returns, and a message the test sends after them reaches the
    // manager after theirs.
    bool managerCaughtUp()
    {
        if (! syncJuceDisplay())
            return false;

        const long mark = ++marks;
        ::Display* own = XOpenDisplay (nullptr);
        if (own == nullptr)
            return false;
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = DefaultRootWindow (own);
        event.xclient.message_type = XInternAtom (own, "QUORVELLE_TEST_MARK", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = mark;
        XSendEvent (own, DefaultRootWindow (own), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync (own, False);
        XCloseDisplay (own);
        return manager.waitUntil ([&]
        {
            for (const auto& message : manager.clientMessagesOfType ("QUORVELLE_TEST_MARK"))
                if (message.data[0] == mark)
                    return true;
            return false;
        }, 30000);
    }

    size_t moves() const { return manager.clientMessagesOfType ("_NET_WM_MOVERESIZE").size(); }

    // Runs the message loop until everything posted before this call has run.
    static bool runPostedWork()
    {
        auto done = std::make_shared<bool> (false);
        juce::MessageManager::callAsync ([done] { *done = true; });
        return runMessageLoopUntil ([done] { return *done; });
    }

    TestWindowManager manager { true };
    long marks = 0;
};

// A page that asks for many drags at once gets one: a drag asked while one waits for its turn of
// the message loop is dropped. One asked once that drag ran is made again.
TEST_F (DragFixture, ManyDragsAskedAtOnceMakeOneMove)
{
    platform::RecordingFrontEndHost host;
    QuorvelleApplication::MainWindow window ("Quorvelle", host);
    auto* content = dynamic_cast<MainComponent*> (window.getContentComponent());
    ASSERT_NE (content, nullptr);
    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);
    const auto nativeWindow = (unsigned long) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle());

    const auto drag = makeObject ({ { "action", "WINDOW_BEGIN_DRAG" } });
    for (int request = 0; request < 1000; ++request)
        content->handleBridgeMessage (drag);
    ASSERT_TRUE (runPostedWork());
    ASSERT_TRUE (managerCaughtUp());
    ASSERT_EQ (moves(), 1u);
    EXPECT_EQ (manager.clientMessagesOfType ("_NET_WM_MOVERESIZE")[0].window, nativeWindow);

    content->handleBridgeMessage (drag);
    ASSERT_TRUE (runPostedWork());
    ASSERT_TRUE (managerCaughtUp());
    EXPECT_EQ (moves(), 2u);
    content->waitForStartupThread();
}

// A stand-in for the view's process: a child of the test that catches the move signal (reporting
// the window id it carries on a pipe) or leaves it at its default action, which ends a process.
struct FakeViewProcess
{
    explicit FakeViewProcess (bool catches)
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return;
        reports = fds[0];
        pid = ::fork();
        if (pid == 0)
        {
            // Only calls that are safe in the child of a process with threads from here on.
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);
            reportTo = fds[1];
            struct sigaction action {};
            sigemptyset (&action.sa_mask);
            if (catches)
            {
                action.sa_flags = SA_SIGINFO;
                action.sa_sigaction = [] (int, siginfo_t* info, void*)
                {
                    const auto window = (std::uint32_t) info->si_value.sival_int;
                    [[maybe_unused]] const auto n = ::write (reportTo, &window, sizeof (window));
                };
            }
            else
            {
                action.sa_handler = SIG_DFL;
            }
            ::sigaction (window::moveRequestSignal(), &action, nullptr);
            const std::uint32_t ready = 0;
            [[maybe_unused]] const auto n = ::write (reportTo, &ready, sizeof (ready));
            for (;;)
                ::pause();
        }
        ::close (fds[1]);
        ready = pid > 0 && nextReport().has_value();
    }

    ~FakeViewProcess()
    {
        if (pid > 0 && ! ended)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
        if (reports >= 0)
            ::close (reports);
    }

    // The next value the process reported (bounded wait).
    std::optional<std::uint32_t> nextReport() const
    {
        pollfd descriptor { reports, POLLIN, 0 };
        std::uint32_t value = 0;
        if (::poll (&descriptor, 1, 30000) != 1 || ::read (reports, &value, sizeof (value)) != (ssize_t) sizeof (value))
            return std::nullopt;
        return value;
    }

    // The signal that ends the process when the test sends it SIGRTMAX now: real-time signals are
    // delivered lowest first, so a move signal sent earlier and still pending ends it first.
    int endingSignal()
    {
        sigval value {};
        ::sigqueue (pid, SIGRTMAX, value);
        int status = 0;
        ended = ::waitpid (pid, &status, 0) == pid;
        return ended && WIFSIGNALED (status) ? WTERMSIG (status) : 0;
    }

    static inline int reportTo = -1;
    int reports = -1;
    pid_t pid = -1;
    bool ready = false, ended = false;
};

// The view's process is asked to make the move only when it catches the signal: asked otherwise,
// the signal's default action would end it. Then, and without a view, the program moves itself.
TEST_F (DragFixture, TheViewsProcessIsAskedOnlyWhenItCatchesTheMoveSignal)
{
    juce::Component component;
    component.setSize (400, 300);
    component.addToDesktop (0);
    component.setVisible (true);
    auto* peer = component.getPeer();
    ASSERT_NE (peer, nullptr);
    const auto nativeWindow = (std::uint32_t) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle());

    {
        SCOPED_TRACE ("a view that catches the signal");
        FakeViewProcess view (true);
        ASSERT_TRUE (view.ready);
        window::beginDrag (component, view.pid);
        EXPECT_EQ (view.nextReport(), std::optional<std::uint32_t> (nativeWindow));
        ASSERT_TRUE (managerCaughtUp());
        EXPECT_EQ (moves(), 0u) << "the view makes the move, not the program";
    }
    {
        SCOPED_TRACE ("a view that does not catch it");
        FakeViewProcess view (false);
        ASSERT_TRUE (view.ready);
        window::beginDrag (component, view.pid);
        ASSERT_TRUE (managerCaughtUp());
        EXPECT_EQ (moves(), 1u);
        EXPECT_EQ (view.endingSignal(), SIGRTMAX) << "the move signal reached a process that does not catch it";
    }
    {
        SCOPED_TRACE ("no view");
        window::beginDrag (component, 0);
        ASSERT_TRUE (managerCaughtUp());
        EXPECT_EQ (moves(), 2u);
    }
}

// In the view's process (a child of the test here): the handler's end of the move pipe never
// blocks, and the code the signal interrupts finds errno as it left it, also when the handler's
// write fails.
TEST (ViewProcessMoveRequests, TheHandlerKeepsErrnoAndItsPipeNeverBlocks)
{
    const auto descriptors = []
    {
        std::set<int> open;
        if (auto* folder = ::opendir ("/proc/self/fd"))
        {
            while (auto* entry = ::readdir (folder))
                if (entry->d_name[0] != '.')
                    open.insert (std::atoi (entry->d_name));
            ::closedir (folder);
        }
        return open;
    };
    const auto check = [descriptors]
    {
        const auto before = descriptors();
        window::serveMoveRequestsInViewProcess();
        // The pipe's write end: a new pipe descriptor opened for writing.
        int writeEnd = -1, flags = 0;
        for (const int fd : descriptors())
        {
            char target[64] {};
            if (before.count (fd) != 0 || ::readlink (("/proc/self/fd/" + std::to_string (fd)).c_str(), target, sizeof (target) - 1) <= 0
                || std::strncmp (target, "pipe:", 5) != 0)
                continue;
            std::ifstream info ("/proc/self/fdinfo/" + std::to_string (fd));
            std::string line;
            while (std::getline (info, line))
                if (line.rfind ("flags:", 0) == 0)
                    flags = (int) std::stol (line.substr (6), nullptr, 8);
            if ((flags & O_ACCMODE) == O_WRONLY)
            {
                writeEnd = fd;
                break;
            }
        }
        if (writeEnd < 0)
            ::_exit (2);
        if ((flags & O_NONBLOCK) == 0)
            ::_exit (3);

        // Writes to /dev/full fail (ENOSPC): the handler's write fails where the pipe was.
        const int full = ::open ("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || ::dup2 (full, writeEnd) != writeEnd)
            ::_exit (4);
        errno = EDOM;
        sigval value {};
        // Delivered to this thread before the call returns, which leaves errno alone on success.
        if (::pthread_sigqueue (::pthread_self(), window::moveRequestSignal(), value) != 0)
            ::_exit (5);
        ::_exit (errno == EDOM ? 0 : 6);
    };
    EXPECT_EXIT (check(), ::testing::ExitedWithCode (0), "");
}
} // namespace
} // namespace quorvelle::test
