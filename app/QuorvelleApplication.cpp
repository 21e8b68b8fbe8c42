#include "app/QuorvelleApplication.h"

#include "app/NativeWindow.h"
#include "app/WindowWebView.h"
#include "app/console/ConsolePage.h"
#include "audio/graph/StretcherBuilder.h"
#include "audio/loading/StemDecodePool.h"
#include "platform/CrashDumps.h"
#include "platform/FileStamp.h"
#include "platform/LoopbackFrontEndHost.h"
#include "platform/Opener.h"
#include "platform/StorageRoot.h"
#include "platform/TestLauncherSettings.h"
#include "platform/ThreadsLetGo.h"
#include "platform/UpdateLibrary.h"
#include "platform/VirtualAudioDevice.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace quorvelle
{
namespace
{
int quitSignalPipe[2] { -1, -1 };

// How long the shutdown may take before the process ends without it.
constexpr int shutdownDeadlineSeconds = 10;
// How long the end lets the log's writer take the last lines to its file (a medium that does not
// answer holds no more than this).
constexpr int logFlushAtTheEndMs = 1000;
volatile std::sig_atomic_t shutdownDeadlineArmed = 0;

// The shutdown's deadline passed: one line says so and the process ends at once.
void onShutdownDeadline (int)
{
    static const char line[] = "quorvelle: the shutdown did not end within 10 s; ending the process now\n";
    [[maybe_unused]] const auto n = ::write (STDERR_FILENO, line, sizeof (line) - 1);
    // A thread the system still holds keeps the process, and every descriptor it has, until the
    // thread returns: the instance lock goes now, so that a new launch runs.
    platform::SingleInstance::releaseAtOnce();
    ::_exit (1);
}

// Once the program is asked to quit it ends within the deadline, whatever any thread is doing: a
// worker stuck in a library that never returns, or a message thread held, must not keep it alive.
// The system's alarm clock brings SIGALRM, whose handler (installed at start) ends the process.
// Arming needs no thread and no memory, so it cannot fail, and it is safe inside a signal handler:
// a quit signal arms it the moment it arrives. The first arming counts; later ones change nothing.
void armShutdownDeadline() noexcept
{
    if (shutdownDeadlineArmed != 0)
        return;
    shutdownDeadlineArmed = 1;
    ::alarm (shutdownDeadlineSeconds);
}

void installShutdownDeadlineHandler()
{
    struct sigaction action {};
    action.sa_handler = onShutdownDeadline;
    sigemptyset (&action.sa_mask);
    ::sigaction (SIGALRM, &action, nullptr);
}

void onQuitSignal (int)
{
    const int saved = errno;
    armShutdownDeadline();
    // A launch from now on waits for this copy's end instead of handing its command line over.
    platform::SingleInstance::beginEnding();
    if (quitSignalPipe[1] >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write (quitSignalPipe[1], &byte, 1);
    }
    errno = saved;
}
} // namespace

void installQuitSignalHandlers()
{
    if (quitSignalPipe[0] >= 0 || ::pipe2 (quitSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    // The message loop watches the pipe; the handler itself only writes one byte.
    juce::LinuxEventLoop::registerFdCallback (quitSignalPipe[0], [] (int fd)
    {
        char buffer[64];
        while (::read (fd, buffer, sizeof (buffer)) > 0) {}
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
}

void removeQuitSignalHandlers()
{
    if (quitSignalPipe[0] < 0)
        return;
    std::signal (SIGTERM, SIG_DFL);
    std::signal (SIGINT, SIG_DFL);
    juce::LinuxEventLoop::unregisterFdCallback (quitSignalPipe[0]);
    ::close (quitSignalPipe[0]);
    ::close (quitSignalPipe[1]);
    quitSignalPipe[0] = quitSignalPipe[1] = -1;
}

//==============================================================================
QuorvelleApplication::QuorvelleApplication() = default;
QuorvelleApplication::~QuorvelleApplication() = default;

bool QuorvelleApplication::usesStdioHost (const juce::StringArray& arguments)
{
    return arguments.contains ("--bridge-stdio");
}

juce::String QuorvelleApplication::usageText()
{
    return "Usage: quorvelle [options]\n"
           "\n"
           "Plays multitrack songs live; a front end drives it through JSON actions and events.\n"
           "Without --bridge-stdio the front end is served on 127.0.0.1 (the built-in console page\n"
           "when no front end is packaged beside the program) and shown in the window; without a\n"
           "display or WebKitGTK it is left to a browser.\n"
           "\n"
           "Options:\n"
           "  --bridge-stdio        JSON over standard input and output: one request per line in,\n"
           "                        one event per line out, log lines on standard error\n"
           "  --frontend-port=<n>   serve the front end on 127.0.0.1 port <n> (default "
           + juce::String (platform::LoopbackFrontEndHost::defaultPort) + "; 0 picks a free\n"
           "                        port; a port that is taken falls back to a free one)\n"
           "  --open-browser        open the front end's address with xdg-open once it is served,\n"
           "                        when no window shows it\n"
           "  --verbose             write every log line to standard error as well\n"
           "  -h, --help            print this text and exit\n"
           "\n"
           "Log: standard error shows the front end's address, the audio device that opened (or\n"
           "why none did), warnings and errors. Every line goes to logs/quorvelle.log in the\n"
           "storage root (kept under 4 MiB; the lines before are in logs/quorvelle.log.1).\n"
           "\n"
           "Environment:\n"
           "  HOME                  the settings folder is $HOME/.config/Quorvelle; the storage root\n"
           "                        defaults to the music folder of ~/.config/user-dirs.dirs, else\n"
           "                        $HOME/Music, plus /Quorvelle\n"
           "  DISPLAY               with a display the program also opens its window\n"
           "  PATH                  where xdg-open, zenity and kdialog are looked for\n"
           "  TMPDIR                the folder for temporary files (default /tmp)\n"
           "  QUORVELLE_VERBOSE     set to 1 (anything but empty or 0): as --verbose\n"
           "  QUORVELLE_DEVTOOLS    set to 1: the window's web view serves WebKit's inspector at\n"
           "                        http://127.0.0.1:9222/ for a browser (the log names it)\n"
           "  QUORVELLE_FORCE_SOFTWARE_GPU\n"
           "                        set to 1: the window's web view draws without the GPU, as it does\n"
           "                        after three starts in a row whose front end never came up\n"
           "  QUORVELLE_UPDATE_FEED the release feed of CHECK_FOR_UPDATES and APPLY_UPDATE (an https\n"
           "                        URL, a loopback http URL or a folder); overrides the built-in one\n"
           "  QUORVELLE_VIRTUAL_AUDIO\n"
           "                        set to 1: the device list also offers \"Virtual\", devices with no\n"
           "                        sound behind them, for the tests\n"
           "  OneDrive, OneDriveConsumer, OneDriveCommercial\n"
           "                        a storage root below one of these folders is reported as synced\n";
}

QuorvelleApplication::CommandLineVerdict QuorvelleApplication::checkCommandLine (const juce::StringArray& arguments, juce::String& unknownArgument)
{
    if (arguments.contains ("--help") || arguments.contains ("-h"))
        return CommandLineVerdict::help;
    for (const auto& argument : arguments)
    {
        if (argument == "--bridge-stdio" || argument == "--open-browser" || argument == "--verbose")
            continue;
        if (argument.startsWith ("--frontend-port="))
        {
            const auto value = argument.fromFirstOccurrenceOf ("=", false, false);
            if (value.isNotEmpty() && value.length() <= 5 && value.containsOnly ("0123456789") && value.getIntValue() <= 65535)
                continue;
        }
        unknownArgument = argument;
        return CommandLineVerdict::unknown;
    }
    return CommandLineVerdict::run;
}

void QuorvelleApplication::initialise (const juce::String& commandLine)
{
    // Before anything can fail or hang: the quit's deadline can be armed from here on.
    installShutdownDeadlineHandler();
    qvu_app_run (nullptr);
    platform::installCrashHandler (platform::crashFolderOfStorageRoot());

    // JUCE writes to sockets without MSG_NOSIGNAL: a closed peer must not end the process.
    std::signal (SIGPIPE, SIG_IGN);

    const auto arguments = juce::StringArray::fromTokens (commandLine, true);
    const bool stdio = usesStdioHost (arguments);
    if (stdio)
        platform::StdioFrontEndHost::reserveStdoutForEvents();

    // Every log line goes to the log file; the terminal gets what a user needs, or everything when
    // asked. The logger lives as long as the process: threads may log until the very end.
    const bool verbose = platform::verboseLogRequested (arguments);
    static platform::ProgramLogger* const logger = new platform::ProgramLogger (platform::logFileOfStorageRoot(), verbose);
    juce::Logger::setCurrentLogger (logger);
    // The window's web view runs in a copy of the program: its messages go to the same file. Set
    // before any thread of the program starts, since the environment is not safe to change later.
    if (verbose)
        ::unsetenv (webViewLogVariable);
    else
        ::setenv (webViewLogVariable, logger->getFile().getFullPathName().toRawUTF8(), 1);

    singleInstance = std::make_unique<platform::SingleInstance> (getApplicationDataFolder());
    switch (singleInstance->acquireOrHandOver (commandLine))
    {
        case platform::SingleInstance::Outcome::handedOver:
            juce::Logger::writeToLog ("Quorvelle is already running: command line handed over, exiting");
            singleInstance.reset();
            setApplicationReturnValue (0);
            quit();
            return;

        case platform::SingleInstance::Outcome::busy:
            juce::Logger::writeToLog ("Quorvelle: another instance holds " + singleInstance->getLockFile().getFullPathName()
                                      + " and does not answer; exiting");
            singleInstance.reset();
            setApplicationReturnValue (1);
            quit();
            return;

        case platform::SingleInstance::Outcome::failed:
            juce::Logger::writeToLog ("Quorvelle: cannot take the single-instance lock: " + singleInstance->getFailureText() + "; exiting");
            singleInstance.reset();
            setApplicationReturnValue (1);
            quit();
            return;

        case platform::SingleInstance::Outcome::primary:
            break;
    }
    singleInstance->setCommandLineCallback ([this] (const juce::String& line) { anotherInstanceStarted (line); });

    installQuitSignalHandlers();

    // A chosen virtual device plays in real time in the program; kept output would grow without end.
    platform::VirtualAudioDevices::instance().setClock (platform::VirtualAudioDevices::Clock::realTime);
    platform::VirtualAudioDevices::instance().setCaptureEnabled (false);

    if (stdio)
    {
        auto stdioHost = std::make_unique<platform::StdioFrontEndHost> ([]
        {
            // End of input is the operating system's quit request.
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
        auto* raw = stdioHost.get();
        host = std::move (stdioHost);
        headlessComponent = std::make_unique<MainComponent> (*host);
        raw->start();
        return;
    }

    // Every other run serves the front end on 127.0.0.1: in the window's web view when there is a
    // display to open the window on and the view starts, else to a browser.
    auto loopback = std::make_unique<platform::LoopbackFrontEndHost> (platform::frontEndPortFromArguments (arguments));
    // No packaged front end: the built-in console page answers at "/".
    loopback->setBuiltInPage (console::makeConsolePage (getApplicationVersion()));
    const bool served = loopback->start();
    const auto startUrl = loopback->getStartUrl();
    host = std::move (loopback);

    MainComponent* component = nullptr;
    bool pageInWindow = false;
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
    {
        // Only a start that shows the page in the window's web view is one the GPU-mode guard
        // counts (a run on --bridge-stdio, or without a display, starts no view).
        const auto viewEnvironment = served ? beginWebViewStart() : std::vector<EnvironmentSetting>();
        mainWindow = std::make_unique<MainWindow> (getApplicationName(), *host, served ? startUrl : juce::String(), viewEnvironment);
        component = dynamic_cast<MainComponent*> (mainWindow->getContentComponent());
        pageInWindow = mainWindow->showsFrontEnd();
    }
    else
    {
        juce::Logger::writeToLog ("[FrontEndHost] No display: no window; open the front end's address in a browser");
        headlessComponent = std::make_unique<MainComponent> (*host);
        component = headlessComponent.get();
    }
    // One page at a time: a browser page would replace the window's.
    if (served && ! pageInWindow && arguments.contains ("--open-browser"))
        platform::openWithDesktop (startUrl);

    // A new page numbers its messages from the start again.
    if (component != nullptr)
        host->setNewPageListener ([component] { component->forgetSeenMessageIds(); });
}

void QuorvelleApplication::shutdown()
{
    armShutdownDeadline();
    platform::SingleInstance::beginEnding();
    if (host != nullptr)
        host->setNewPageListener ({});
    if (const auto heldMs = platform::testLauncherNumber ("QUORVELLE_TEST_HELD_SHUTDOWN_MS"); heldMs && *heldMs > 0.0)
        juce::Thread::sleep ((int) *heldMs); // a message thread that reaches the shutdown late
    // The services go with the component, each saving what it keeps (settings, the upload queue,
    // the metrics log) and stopping its threads.
    mainWindow.reset();
    headlessComponent.reset();
    host.reset();
    removeQuitSignalHandlers();
    // The program's own end is done: the lock goes before anything that may still wait (the log's
    // last lines, the framework's own end), so that a new launch runs at once.
    singleInstance.reset();
    endAtOnceWhenDecodersAreStuck (getApplicationReturnValue());
    platform::flushProgramLog (logFlushAtTheEndMs);
}

void QuorvelleApplication::endAtOnceWhenDecodersAreStuck (int status)
{
    // A decode worker abandoned as stuck may still return into code of the framework or of the
    // standard library, and the statics it would reach must not be torn down under it: with such a
    // worker left, everything worth keeping is already written, so the process ends here, without
    // the framework's shutdown and the static destructors.
    // The same holds for a live stretchers' builder let go in the middle of a stretcher's set-up
    // (a quit during the start's own work on a busy machine).
    // A look at a file whose medium has not answered yet (a disk still waking, a share gone) holds
    // its thread in the system until the medium answers: the same holds for it.
    // So does a worker the end let go while the system held it in a call on a file.
    const auto stuck = StemDecodePool::workersStillStuck();
    const auto building = StretcherBuilder::threadsLetGo();
    const auto looking = platform::looksStillWaiting();
    const auto letGo = platform::threadsLetGo();
    if (stuck <= 0 && building <= 0 && looking <= 0 && letGo <= 0)
        return;
    if (letGo > 0)
        juce::Logger::writeToLog ("quorvelle: " + juce::String (letGo) + " worker(s) let go while held on a medium; ending the process without tearing down");
    if (looking > 0)
        juce::Logger::writeToLog ("quorvelle: " + juce::String (looking) + " look(s) at a file still waiting on its medium; ending the process without tearing down");
    if (stuck > 0)
        juce::Logger::writeToLog ("quorvelle: " + juce::String (stuck) + " abandoned decode worker(s) still running; ending the process without tearing down");
    if (building > 0)
        juce::Logger::writeToLog ("quorvelle: " + juce::String (building) + " live stretchers' builder(s) let go still running; ending the process without tearing down");
    platform::flushProgramLog (logFlushAtTheEndMs);
    std::fflush (nullptr);
    ::_exit (status);
}

void QuorvelleApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow != nullptr)
    {
        mainWindow->setMinimised (false);
        mainWindow->toFront (true);
    }
}

void QuorvelleApplication::systemRequestedQuit()
{
    // A launch from now on waits for this copy's end instead of handing its command line over.
    platform::SingleInstance::beginEnding();
    // JUCE's reader of the web view's pipe hands each thing the view's process says (a navigation
    // to decide, a page loaded) to the message thread and waits until it has run there; once the
    // quit is posted nothing more is taken there, and deleting the view waits for that reader, so a
    // page that said it had loaded just after the quit held the quit until its deadline. A page
    // still loading says so once more: the quit waits for that first (at most 5 s; a page loaded
    // says nothing more unless it moves on).
    if (quitWaitsForPage)
        return;
    if (mainWindow == nullptr || ! mainWindow->pageIsLoading())
    {
        quit();
        return;
    }
    quitWaitsForPage = true;
    juce::Logger::writeToLog ("[Window] The quit waits for the web view's page to finish loading");
    const auto untilMs = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    waitForPageThenQuit (untilMs);
}

void QuorvelleApplication::waitForPageThenQuit (double untilMs)
{
    juce::Timer::callAfterDelay (10, [untilMs]
    {
        auto* app = dynamic_cast<QuorvelleApplication*> (juce::JUCEApplicationBase::getInstance());
        if (app == nullptr)
            return;
        if (app->mainWindow != nullptr && app->mainWindow->pageIsLoading() && juce::Time::getMillisecondCounterHiRes() < untilMs)
        {
            app->waitForPageThenQuit (untilMs);
            return;
        }
        app->quitWaitsForPage = false;
        if (app->mainWindow != nullptr && app->mainWindow->pageIsLoading())
            juce::Logger::writeToLog ("[Window] The web view's page has not finished loading in 5 s; quitting");
        quit();
    });
}

//==============================================================================
QuorvelleApplication::MainWindow::MainWindow (const juce::String& name, platform::FrontEndHost& host, const juce::String& viewUrl,
                                              const std::vector<EnvironmentSetting>& viewEnvironment)
    : DocumentWindow (name, juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId), 0, true)
{
    setUsingNativeTitleBar (false);
    setTitleBarHeight (0);
    setContentOwned (new MainComponent (host), true);
    // The limits below would stretch the window at once: keep the content's own size (1280 x 720).
    const auto contentWidth = getContentComponent()->getWidth();
    const auto contentHeight = getContentComponent()->getHeight();
    setResizable (true, true);
    setResizeLimits (1024, 768, 8192, 8192);
    const auto border = getContentComponentBorder();
    centreWithSize (contentWidth + border.getLeftAndRight(), contentHeight + border.getTopAndBottom());
    setVisible (true);
    // The program's own icon, in the sizes desktops show in task bars and switchers.
    window::setProgramIcons (*this);

    if (viewUrl.isEmpty())
        return;
    juce::String whyNot;
    if (auto view = WindowWebView::open (viewUrl, viewEnvironment, whyNot))
    {
        const auto processId = view->getProcessId();
        dynamic_cast<MainComponent&> (*getContentComponent()).setWebView (std::move (view), processId);
        juce::Logger::writeToLog ("[Window] front end shown in the window's web view");
    }
    else
    {
        juce::Logger::writeToLog ("[FrontEndHost] No web view in the window: " + whyNot + "; open the front end's address in a browser");
    }
}

bool QuorvelleApplication::MainWindow::showsFrontEnd() const
{
    auto* content = dynamic_cast<MainComponent*> (getContentComponent());
    return content != nullptr && content->getWebView() != nullptr;
}

bool QuorvelleApplication::MainWindow::pageIsLoading() const
{
    auto* content = dynamic_cast<MainComponent*> (getContentComponent());
    auto* view = content != nullptr ? dynamic_cast<WindowWebView*> (content->getWebView()) : nullptr;
    return view != nullptr && view->isLoading();
}

void QuorvelleApplication::MainWindow::closeButtonPressed()
{
    if (auto* content = dynamic_cast<MainComponent*> (getContentComponent()))
        content->requestQuit();
    else if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void QuorvelleApplication::MainWindow::minimisationStateChanged (bool isNowMinimised)
{
    if (isNowMinimised)
        return;

    // Coming back from the taskbar: draw the content again at its full size. The web view gets one
    // pixel less height and then, posted, its full height again, which makes it lay out and draw.
    auto* content = dynamic_cast<MainComponent*> (getContentComponent());
    if (content == nullptr || content->getWidth() <= 0 || content->getHeight() <= 0)
        return;
    if (auto* view = content->getWebView())
    {
        const auto width = content->getWidth(), height = content->getHeight();
        view->setBounds (0, 0, width, juce::jmax (0, height - 1));
        view->repaint();
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<juce::Component> (view), width, height]
        {
            if (safe != nullptr)
            {
                safe->setBounds (0, 0, width, height);
                safe->repaint();
            }
        });
    }
    content->repaint();
}

void QuorvelleApplication::quietenWebViewChild()
{
    const char* path = std::getenv (webViewLogVariable);
    if (path == nullptr || *path == '\0')
        return;
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ::dup2 (fd, 2);
    ::close (fd);
}
} // namespace quorvelle
