#include "app/WindowWebView.h"

#include "platform/SystemProbes.h"
#include "platform/Utf8Text.h"

#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace quorvelle
{
namespace
{
// Empty when the library opens and has `function` (one of those JUCE binds); else the reason.
juce::String whyLibraryCannotServe (const char* name, const char* function)
{
    void* handle = ::dlopen (name, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const auto reason = platform::textFromCString (::dlerror());
        return reason.isNotEmpty() ? reason : juce::String (name) + " cannot be opened";
    }
    // Left open: JUCE opens the same library for the view next, and closing it here would unload
    // code that threads its loading started may still run.
    return ::dlsym (handle, function) != nullptr ? juce::String() : juce::String (name) + " has no " + function;
}

//==============================================================================
// JUCE forks the view's process and executes the program in it with the environment of the moment.
// The view's variables reach that process alone: the environment it is to run with is made ready
// before the fork, and the fork's child takes it in place of the program's, from the fork handler
// below, before JUCE's code there executes the program. Only the thread that forked lives in the
// child, so the mark that this fork is the view's is that thread's own: other threads' forks (the
// desktop's opener, an update's restart) keep the program's environment.
thread_local char** environmentOfViewFork = nullptr;

void takeTheViewsEnvironmentInChild()
{
    if (environmentOfViewFork != nullptr)
        environ = environmentOfViewFork;
}

bool installForkHandler()
{
    static const bool installed = ::pthread_atfork (nullptr, nullptr, takeTheViewsEnvironmentInChild) == 0;
    return installed;
}

// The program's environment with `settings` set in it (replacing the program's own values).
class ViewEnvironment
{
public:
    explicit ViewEnvironment (const std::vector<EnvironmentSetting>& settings)
    {
        const auto isSet = [&settings] (const char* entry)
        {
            for (const auto& setting : settings)
            {
                const auto length = std::strlen (setting.name);
                if (std::strncmp (entry, setting.name, length) == 0 && entry[length] == '=')
                    return true;
            }
            return false;
        };
        for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            if (! isSet (*entry))
                entries.emplace_back (*entry);
        for (const auto& setting : settings)
            entries.push_back (std::string (setting.name) + "=" + setting.value.toStdString());
        for (auto& entry : entries)
            pointers.push_back (entry.data());
        pointers.push_back (nullptr);
    }

    char** get() { return pointers.data(); }

private:
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

// Marks the forks of this thread as the view's while it lives.
struct ViewFork
{
    explicit ViewFork (char** environment) { environmentOfViewFork = environment; }
    ~ViewFork() { environmentOfViewFork = nullptr; }
    ViewFork (const ViewFork&) = delete;
    ViewFork& operator= (const ViewFork&) = delete;
};

// The program's child that JUCE started with its view argument (the first after the program's
// path); 0 when there is none.
int findViewProcess()
{
    static constexpr const char* webViewChildArgument = "--juce-gtkwebkitfork-child";
    const std::string wanted = std::string (webViewChildArgument) + '\0';
    for (const auto& child : platform::childProcesses())
    {
        std::ifstream in ("/proc/" + std::to_string (child.pid) + "/cmdline");
        const std::string commandLine ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        const auto first = commandLine.find ('\0');
        if (first != std::string::npos && commandLine.compare (first + 1, wanted.size(), wanted) == 0)
            return child.pid;
    }
    return 0;
}
} // namespace

std::unique_ptr<WindowWebView> WindowWebView::open (const juce::String& url, const std::vector<EnvironmentSetting>& environment, juce::String& whyNot)
{
    // JUCE's view quietly stays empty without its libraries: name the one that is missing.
    const std::pair<const char*, const char*> libraries[] { { webKitLibrary, "webkit_web_view_new_with_settings" }, { gtkLibrary, "gtk_plug_new" } };
    for (const auto& [library, function] : libraries)
        if (const auto reason = whyLibraryCannotServe (library, function); reason.isNotEmpty())
        {
            whyNot = reason + " (Debian: libwebkit2gtk-4.0-dev and libgtk-3-dev provide it)";
            return nullptr;
        }

    if (! environment.empty() && ! installForkHandler())
        juce::Logger::writeToLog ("[Window] the web view starts without its GPU-mode and inspector variables: no fork handler");

    std::unique_ptr<WindowWebView> view;
    {
        // JUCE starts the view's process in the constructor.
        ViewEnvironment viewEnvironment (environment);
        const ViewFork fork (environment.empty() ? nullptr : viewEnvironment.get());
        view.reset (new WindowWebView());
    }
    // The embedded window of the view's process is the one child JUCE adds once that process has
    // answered; without it the process did not start (or ended before it showed a window).
    if (view->getNumChildComponents() == 0)
    {
        whyNot = "the web view's process did not start";
        return nullptr;
    }
    view->processId = findViewProcess();
    view->loading = true;
    view->goToURL (url);
    return view;
}

bool WindowWebView::pageAboutToLoad (const juce::String& newURL)
{
    loading = true;
    return WebBrowserComponent::pageAboutToLoad (newURL);
}

void WindowWebView::pageFinishedLoading (const juce::String& url)
{
    // JUCE's view process loads an empty page of its own before the one asked for: its end may be
    // told after the program asked for its page.
    if (url != "about:blank" && loading)
    {
        loading = false;
        juce::Logger::writeToLog ("[Window] the web view's page has loaded");
    }
    WebBrowserComponent::pageFinishedLoading (url);
}

bool WindowWebView::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    // Shown, the error is a page of its own, whose end is told in turn.
    const bool shown = WebBrowserComponent::pageLoadHadNetworkError (errorInfo);
    if (! shown)
        loading = false;
    return shown;
}
} // namespace quorvelle
