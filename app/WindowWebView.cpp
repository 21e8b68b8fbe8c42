#include "app/WindowWebView.h"

#include "platform/SystemProbes.h"
#include "platform/Utf8Text.h"

#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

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

std::unique_ptr<WindowWebView> WindowWebView::open (const juce::String& url, juce::String& whyNot)
{
    // JUCE's view quietly stays empty without its libraries: name the one that is missing.
    const std::pair<const char*, const char*> libraries[] { { webKitLibrary, "webkit_web_view_new_with_settings" }, { gtkLibrary, "gtk_plug_new" } };
    for (const auto& [library, function] : libraries)
        if (const auto reason = whyLibraryCannotServe (library, function); reason.isNotEmpty())
        {
            whyNot = reason + " (Debian: libwebkit2gtk-4.0-dev and libgtk-3-dev provide it)";
            return nullptr;
        }

    std::unique_ptr<WindowWebView> view (new WindowWebView());
    // The embedded window of the view's process is the one child JUCE adds once that process has
    // answered; without it the process did not start (or ended before it showed a window).
    if (view->getNumChildComponents() == 0)
    {
        whyNot = "the web view's process did not start";
        return nullptr;
    }
    view->processId = findViewProcess();
    view->goToURL (url);
    return view;
}
} // namespace quorvelle
