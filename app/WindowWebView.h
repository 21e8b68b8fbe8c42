#pragma once

#include "app/GpuBootGuard.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <vector>

namespace quorvelle
{
// The front end inside the main window: JUCE's WebKitGTK view. JUCE runs the view in a child
// process (the program started again with "--juce-gtkwebkitfork-child", which `main` hands
// straight to JUCE) and embeds its window; deleting the view ends that process. The page is the
// loopback host's, so it talks to the program over the host's WebSocket as any browser page does.
class WindowWebView final : public juce::WebBrowserComponent
{
public:
    // The view loading `url`, or null with the reason in `whyNot` when it cannot start: WebKitGTK's
    // or GTK's library (opened by its unversioned name) is missing, or the view's process did not
    // come up. The view's process is started with the program's environment and `environment` set
    // in it (the GPU mode's and the inspector's variables); the program's own environment, which
    // its other children inherit, is left as it is. Message thread.
    static std::unique_ptr<WindowWebView> open (const juce::String& url, const std::vector<EnvironmentSetting>& environment, juce::String& whyNot);

    // The view's process, found once when the view started; 0 when it was not found.
    int getProcessId() const noexcept { return processId; }

    // True from the start of a page's load (the first one starts with the view) until the view's
    // process says the page has loaded, or failed without an error page. Message thread.
    bool isLoading() const noexcept { return loading; }

    bool pageAboutToLoad (const juce::String& newURL) override;
    void pageFinishedLoading (const juce::String& url) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;

    // The libraries JUCE opens for the view, by the names it opens them with.
    static constexpr const char* webKitLibrary = "libwebkit2gtk-4.0.so";
    static constexpr const char* gtkLibrary = "libgtk-3.so";

private:
    WindowWebView() = default;

    int processId = 0;
    bool loading = false;
};
} // namespace quorvelle
