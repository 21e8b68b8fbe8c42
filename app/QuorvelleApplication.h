#pragma once

#include "app/MainComponent.h"
#include "platform/FrontEndHost.h"
#include "platform/ProgramLog.h"
#include "platform/SingleInstance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace quorvelle
{
// The application object: one instance per application-data folder. With `--bridge-stdio` the
// MainComponent runs alone on the stdio host; otherwise on the loopback host, inside a frameless
// main window when there is a display, alone without one. The window shows the loopback host's page
// in its web view; without a display or a view the page is left to a browser.
class QuorvelleApplication final : public juce::JUCEApplication
{
public:
    class MainWindow;

    QuorvelleApplication();
    ~QuorvelleApplication() override;

    const juce::String getApplicationName() override { return "Quorvelle"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    // JUCE's own single-instance lock on Linux is machine-wide and never tells the running copy,
    // so the application enforces one instance itself (platform::SingleInstance).
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    // Every quit of the running program comes here (the system's, the window's, the front end's).
    void systemRequestedQuit() override;

    // True when the front end is driven through stdin and stdout (`--bridge-stdio`); every other
    // run serves it to a browser on 127.0.0.1.
    static bool usesStdioHost (const juce::StringArray& arguments);

    // The options and environment variables the program reads, as `--help` prints them.
    static juce::String usageText();
    // What the command line asks before anything starts: run, print the usage (status 0), or
    // refuse an argument that is not an option of the program (status 2).
    enum class CommandLineVerdict { run, help, unknown };
    static CommandLineVerdict checkCommandLine (const juce::StringArray& arguments, juce::String& unknownArgument);

    // The first argument of the copy of the program that runs the window's web view.
    static constexpr const char* webViewChildArgument = "--juce-gtkwebkitfork-child";
    // In that copy: standard error goes to the program's log file, which the program names in
    // the environment when it does not log everything to the terminal.
    static void quietenWebViewChild();
    static constexpr const char* webViewLogVariable = "QUORVELLE_WEBVIEW_LOG";

    std::unique_ptr<MainWindow> mainWindow;

private:
    // Ends the process with `status` at once when decode workers abandoned as stuck still run.
    static void endAtOnceWhenDecodersAreStuck (int status);
    // Quits once the web view's page has finished loading, or at `untilMs` (message thread).
    void waitForPageThenQuit (double untilMs);
    bool quitWaitsForPage = false;

    std::unique_ptr<platform::SingleInstance> singleInstance;
    std::unique_ptr<platform::FrontEndHost> host;
    std::unique_ptr<MainComponent> headlessComponent;
};

// The frameless, resizable main window; its content is the MainComponent.
class QuorvelleApplication::MainWindow final : public juce::DocumentWindow
{
public:
    // With a `viewUrl` the window's web view shows that page, its process started with
    // `viewEnvironment` set; without one, or when the view cannot start (the reason is logged), the
    // window shows no front end.
    MainWindow (const juce::String& name, platform::FrontEndHost& host, const juce::String& viewUrl = {},
                const std::vector<EnvironmentSetting>& viewEnvironment = {});

    // True when the web view started and shows the page.
    bool showsFrontEnd() const;
    // True while the web view's page has not finished loading (the view tells when it has).
    bool pageIsLoading() const;

    void closeButtonPressed() override;
    void minimisationStateChanged (bool isNowMinimised) override;
};

// Routes SIGTERM and SIGINT to the application's systemRequestedQuit on the message thread.
void installQuitSignalHandlers();
void removeQuitSignalHandlers();
} // namespace quorvelle
