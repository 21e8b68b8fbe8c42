#pragma once

#include "app/GpuBootGuard.h"
#include "audio/engine/EngineOperations.h"
#include "bridge/DispatchTable.h"
#include "bridge/Dispatcher.h"
#include "bridge/JsonBridge.h"
#include "net/cloud/CloudSync.h"
#include "net/redundancy/RedundancyEngine.h"
#include "net/session/SessionServer.h"
#include "platform/FrontEndHost.h"
#include "typedbridge/TypedBridge.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace quorvelle
{
class AudioEngine;
class EngineHandle;
class MetricsCollector;
struct MetricsEngineView;

// The main window's content and the owner of every long-lived service. Builds the services in a
// fixed order, wires the bridge and the event sinks, starts the engine on a start-up thread, runs
// the quit handshake with the front end and tears everything down in reverse order.
class MainComponent final : public juce::Component
{
public:
    struct Options
    {
        // Builds the typed bridge (tests pass a recording fake); empty: the real one.
        std::function<std::unique_ptr<TypedBridge> (platform::FrontEndHost*)> makeTypedBridge;
        // Tests hold engine readiness themselves (see markEngineReadyForTesting).
        bool holdEngineReadiness = false;
        // Where the packaged front end lives; empty: "frontend" beside the executable.
        juce::File frontendFolder;
        // The engine every row calls (tests pass a recording fake); null: the component's own engine. Start-up, readiness and the metrics stay with the component's
        // own engine.
        EngineOperations* engineOperations = nullptr;
    };

    // The host outlives the component.
    explicit MainComponent (platform::FrontEndHost& host);
    MainComponent (platform::FrontEndHost& host, Options options);
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    //==============================================================================
    // Front end in: the "toNative" listener, and the dispatcher every request passes.
    void onToNative (const juce::var& payload);
    void handleBridgeMessage (const juce::var& message);

    // Front end out. `sendEvent` is the body of every EventSink (any thread): an event it takes
    // always reaches the front end, also when the quit stops the message loop before a posted one
    // ran; `emitFromNative` routes one event to its JSON and typed forms (message thread);
    // `sendDirect` hands an object straight to the front end as JSON (message thread).
    void sendEvent (const juce::String& eventName, const juce::var& payload);
    void emitFromNative (const juce::String& eventName, const juce::var& payload);
    void sendDirect (const juce::var& payload);
    void notifyUpdateAvailable (const juce::String& version);
    // Sends a metrics snapshot straight to the front end as JSON (message thread).
    void emitMetricsSnapshot (const juce::var& payload);
    // Quits the application, when there is one, once an update has been handed to the updater.
    void quitAfterUpdate();
    // Hands the sign-in redirect's URL to the front end: {"action": "OAUTH_CALLBACK", "url"}
    // through `emitFromNative` (message thread).
    void emitOAuthCallback (const juce::String& url);

    // Quit handshake.
    void requestQuit();
    bool isQuitRequested() const { return quitRequested; }
    bool isQuitOnHold() const { return quitOnHold; }

    void logStartup (const juce::String& text);

    // The view that shows the front end in the window, and the process it runs in (0: unknown);
    // it fills the component, which draws nothing itself. The view goes first when the component
    // is deleted.
    void setWebView (std::unique_ptr<juce::Component> view, int viewProcessId = 0);
    juce::Component* getWebView() const { return webView.get(); }

    // Clears the message ids seen so far: a new page numbers its messages from the start again.
    void forgetSeenMessageIds();

    //==============================================================================
    // Resource provider.
    std::optional<platform::FrontEndResource> serveResource (const juce::String& path);
    // The provider's work with its folders given, so it can be exercised on any folders.
    static std::optional<platform::FrontEndResource> serveResourceFrom (const juce::String& path, const juce::File& frontendFolder,
                                                                        const juce::File& storageRoot, const juce::String& providerRoot);
    // Reads a whole regular file within the 128 MiB cap. False when it cannot be opened, is not a
    // regular file (a FIFO is not waited for), is over the cap, cannot be allocated, or does not
    // read back whole.
    static bool readFileCapped (const juce::File& file, std::vector<std::byte>& bytes);
    static constexpr juce::int64 resourceSizeCap = 134'217'728;
    // The Content-Security-Policy header line of HTML pages, for the given provider root.
    static juce::String contentSecurityPolicyLine (const juce::String& providerRoot);

    //==============================================================================
    // Extension points for the action families and the services.
    DispatchTable& getDispatchTable() { return dispatchTable; }
    EngineHandle& getAudioEngine();
    // Flips the readiness of an engine whose start-up the options held.
    void markEngineReadyForTesting();
    TypedBridge& getTypedBridge() { return *typedBridge; }
    SessionServer& getSessionServer() { return sessionServer; }
    RedundancyEngine& getRedundancyEngine() { return redundancyEngine; }
    OAuthLoopbackServer& getOAuthServer() { return oauthServer; }
    UploadQueue& getUploadQueue() { return uploadQueue; }
    UploadWorker& getUploadWorker() { return uploadWorker; }
    DownloadWorker& getDownloadWorker() { return downloadWorker; }
    platform::FrontEndHost& getBrowser() { return browser; }
    MetricsCollector* getMetricsCollector() { return metricsCollector.get(); }

    // Posts `work` to the message thread; it runs only while this component still exists. The
    // returned poster holds no pointer to the component, so job threads may keep and call it.
    using Poster = std::function<void (std::function<void()> work)>;
    Poster makePoster() const;
    void postToMessageThread (std::function<void()> work) const { makePoster() (std::move (work)); }

    // Joins the start-up thread (tests wait for the engine's start-up to finish).
    void waitForStartupThread();

    juce::File getFrontendFolder() const { return frontendFolder; }

private:
    struct Liveness
    {
    };

    void registerFrameActions();
    // The quit hand-shake with the front end and the window's own requests.
    void registerWindowActions();
    void registerAnalysisActions();
    // The engine's action families (bridge/rows/).
    void registerEngineActions();
    // The rows of files, the band session server, the redundancy link and the cloud (bridge/rows/).
    void registerServiceActions();
    void registerHostActions();
    // The figures the metrics collector reads from the component's own engine.
    MetricsEngineView makeMetricsEngineView();
    void startMetricsTimer();
    void startupThreadBody();
    void quitFallback();
    void sendBackendReadyDirect();

    double constructionStartMs;
    bool quitRequested = false;
    // A WINDOW_BEGIN_DRAG waits for its turn of the message loop; one asked meanwhile is dropped.
    bool dragPending = false;
    bool quitOnHold = false;
    platform::FrontEndHost& browser;
    juce::File frontendFolder;
    JsonBridge jsonBridge;
    std::unique_ptr<TypedBridge> typedBridge;
    std::unique_ptr<AudioEngine> audioEngine;
    // The rows' engine: the component's own, or the options' one.
    EngineOperations& engineOperations;
    SessionServer sessionServer;
    RedundancyEngine redundancyEngine;
    OAuthLoopbackServer oauthServer;
    UploadQueue uploadQueue;
    UploadWorker uploadWorker;
    DownloadWorker downloadWorker;
    DispatchTable dispatchTable;
    Dispatcher dispatcher;
    std::unique_ptr<MetricsCollector> metricsCollector;
    std::shared_ptr<Liveness> liveness;
    // Set as the component starts closing: the message loop no longer runs, so an event from then
    // on (a worker that finishes during the quit) is handed to the front end at once, one at a time.
    std::atomic<bool> closing { false };
    std::mutex closingEmitLock;
    // Events a worker handed over, posted to the message thread and not sent yet, in order (under
    // closingEmitLock). Those the loop never ran go out as the component closes.
    struct PostedEvent
    {
        juce::uint64 number;
        juce::String name;
        juce::var payload;
    };
    std::deque<PostedEvent> postedEvents;
    juce::uint64 nextPostedEvent = 0;
    // Sends the posted events up to `number` that are still waiting (any thread).
    void sendPostedEvents (juce::uint64 number);
    std::thread startupThread;
    // Last: the view (and with it its process) ends before any service.
    std::unique_ptr<juce::Component> webView;
    int webViewProcess = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace quorvelle
