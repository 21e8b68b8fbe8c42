#include "app/MainComponent.h"

#include "app/MetricsCollector.h"
#include "app/NativeWindow.h"
#include "audio/engine/AudioEngine.h"

#include "platform/AssetFiles.h"
#include "platform/RegularFile.h"
#include "platform/StorageRoot.h"
#include "bridge/AnalysisJobs.h"
#include "bridge/SyncActions.h"
#include "bridge/TypedEventMapping.h"
#include "bridge/rows/FileRows.h"
#include "bridge/rows/Rows.h"
#include "bridge/rows/ServiceRows.h"
#include "platform/SystemProbes.h"
#include "platform/ThreadLaunch.h"
#include "platform/Utf8Text.h"

#include <new>
#include <utility>

namespace quorvelle
{
namespace
{
juce::File defaultFrontendFolder()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getChildFile ("frontend");
}

juce::String frontendMimeType (const juce::String& extension)
{
    if (extension == ".html") return "text/html";
    if (extension == ".js" || extension == ".mjs") return "text/javascript";
    if (extension == ".css") return "text/css";
    if (extension == ".json") return "application/json";
    if (extension == ".svg") return "image/svg+xml";
    if (extension == ".png") return "image/png";
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".webp") return "image/webp";
    if (extension == ".ico") return "image/x-icon";
    if (extension == ".woff2") return "font/woff2";
    if (extension == ".woff") return "font/woff";
    if (extension == ".ttf") return "font/ttf";
    return "application/octet-stream";
}

juce::String localFileMimeType (const juce::String& extension)
{
    if (extension == ".wav") return "audio/wav";
    if (extension == ".flac") return "audio/flac";
    if (extension == ".mp3") return "audio/mpeg";
    if (extension == ".aac" || extension == ".m4a") return "audio/aac";
    if (extension == ".ogg") return "audio/ogg";
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".png") return "image/png";
    if (extension == ".webp") return "image/webp";
    if (extension == ".gif") return "image/gif";
    return "application/octet-stream";
}

int hexValue (char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" becomes a space, then each "%" with two hex digits becomes that byte. Empty when the result
// is not valid UTF-8.
std::optional<juce::String> urlDecodePath (const juce::String& text)
{
    const std::string in = text.toStdString();
    std::string plus;
    plus.reserve (in.size());
    for (char c : in)
        plus.push_back (c == '+' ? ' ' : c);

    std::string out;
    out.reserve (plus.size());
    for (size_t i = 0; i < plus.size(); ++i)
    {
        if (plus[i] == '%' && i + 2 < plus.size())
        {
            const int hi = hexValue (plus[i + 1]), lo = hexValue (plus[i + 2]);
            if (hi >= 0 && lo >= 0)
            {
                out.push_back ((char) (hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back (plus[i]);
    }

    return platform::strictTextFromBytes (out);
}

// The file below `folder` that `relative` names, when it lies inside the folder, exists and is
// not a folder.
std::optional<juce::File> fileInside (const juce::File& folder, const juce::String& relative)
{
    // JUCE reads a name that starts with "~" or "/" as a path of its own (a home folder, the root),
    // not below the folder; a "~" path it cannot resolve never reaches the root when asked for its
    // parents, and the child test would recurse without end.
    if (folder == juce::File() || relative.startsWithChar ('~') || relative.startsWithChar ('/'))
        return std::nullopt;
    const auto file = folder.getChildFile (relative);
    if (! file.isAChildOf (folder) || ! file.existsAsFile())
        return std::nullopt;
    return file;
}
} // namespace

//==============================================================================
MainComponent::MainComponent (platform::FrontEndHost& host) : MainComponent (host, Options {}) {}

MainComponent::MainComponent (platform::FrontEndHost& host, Options options)
    : constructionStartMs (juce::Time::getMillisecondCounterHiRes()),
      browser (host),
      frontendFolder (options.frontendFolder == juce::File() ? defaultFrontendFolder() : options.frontendFolder),
      jsonBridge (&browser),
      typedBridge (options.makeTypedBridge ? options.makeTypedBridge (&browser) : std::make_unique<TypedBridge> (&browser)),
      audioEngine (std::make_unique<AudioEngine> ([this] (const juce::String& name, const juce::var& payload) { sendEvent (name, payload); },
                                                  [] { return getStorageRoot(); })),
      engineOperations (options.engineOperations != nullptr ? *options.engineOperations : *audioEngine),
      redundancyEngine (audioEngine.get(), [this] (std::function<void()> call) { dispatcher.runAs ("TRANSPORT_CONTROL", std::move (call)); }),
      uploadQueue (getStorageRoot().getChildFile ("upload-queue.json")),
      uploadWorker (&uploadQueue),
      downloadWorker ([] { return getStorageRoot(); }),
      dispatcher (dispatchTable,
                  DispatcherServices { [this] { return audioEngine->isInitialiseComplete(); },
                                       [this] (const juce::String& line) { audioEngine->debugLog (line); },
                                       [this] (const juce::var& payload) { sendDirect (payload); },
                                       [this] (std::function<void()> work) { postToMessageThread (std::move (work)); },
                                       [] (std::function<void()> job) { platform::launchThread (std::move (job)); },
                                       [this]
                                       {
                                           engineOperations.cancelExportAndWait();
                                           engineOperations.settlePendingSongChange();
                                       } }),
      liveness (std::make_shared<Liveness>())
{
    logStartup ("MainComponent constructor START");

    jsonBridge.onAction = [this] (const juce::var& message) { handleBridgeMessage (message); };
    typedBridge->setRequestHandler ([this] (const juce::var& request) { handleBridgeMessage (request); },
                                    [this] (const juce::String& line) { engineOperations.debugLog (line); });

    const EventSink sink = [this] (const juce::String& name, const juce::var& payload) { sendEvent (name, payload); };
    sessionServer.eventSink = sink;
    redundancyEngine.eventSink = sink;
    uploadWorker.eventSink = sink;
    downloadWorker.eventSink = sink;
    audioEngine->setMemoryProbe ([]
    {
        const auto bytes = platform::availablePhysicalMemoryBytes();
        return bytes < 0 ? std::numeric_limits<juce::uint64>::max() : (juce::uint64) bytes;
    });

    registerFrameActions();
    registerWindowActions();
    registerAnalysisActions();
    registerEngineActions();
    registerServiceActions();
    registerHostActions();
    logStartup ("MainComponent: bridge + events wired");

    browser.setToNativeListener ([this] (const juce::var& payload) { onToNative (payload); });
    browser.setResourceProvider ([this] (const juce::String& path) { return serveResource (path); }, "http://127.0.0.1:5173");
    logStartup ("MainComponent: front-end host attached");

    if (frontendFolder.getChildFile ("index.html").existsAsFile())
    {
        logStartup ("MainComponent: loading packaged front end");
        browser.goToURL (browser.getResourceProviderRoot() + "index.html");
    }
    else
    {
        logStartup ("MainComponent: loading development server");
        browser.goToURL ("http://127.0.0.1:5173/");
    }

    setSize (1280, 720);

    // What an earlier run's imports left half-written (a quit in a hung flush or rename) goes now,
    // off this thread; an import that begins meanwhile keeps its own.
    audioEngine->sweepImportLeftovers();

    logStartup ("MainComponent: launching audioEngine.initialise() on background thread...");
    audioEngine->debugLog (juce::String (juce::CharPointer_UTF8 ("[INIT-FLOW] MainComponent ctor: launching BG thread for audioEngine.initialise() — bridge is already accepting LOAD_SONG/PLAY in parallel")));
    if (options.holdEngineReadiness)
        audioEngine->setInitialiseHeldForTesting (true);
    startupThread = std::thread ([this] { startupThreadBody(); });
    logStartup ("MainComponent constructor DONE (audio init on BG thread, library sent on LOAD_LIBRARY)");
}

MainComponent::~MainComponent()
{
    {
        // An event posted to a loop that has stopped is sent now, before any later one.
        const std::scoped_lock lock (closingEmitLock);
        closing = true;
        for (const auto& event : postedEvents)
            emitFromNative (event.name, event.payload);
        postedEvents.clear();
    }
    // Nothing posted earlier may reach the component from here on.
    liveness.reset();
    browser.setToNativeListener ({});
    browser.setResourceProvider ({}, {});

    // The start-up thread uses the engine: it must be done before any member goes.
    waitForStartupThread();
}

void MainComponent::waitForStartupThread()
{
    if (startupThread.joinable())
    {
        audioEngine->releaseStartupWait();
        startupThread.join();
    }
}

EngineHandle& MainComponent::getAudioEngine()
{
    return *audioEngine;
}

void MainComponent::markEngineReadyForTesting()
{
    audioEngine->markInitialiseCompleteForTesting();
}

MetricsEngineView MainComponent::makeMetricsEngineView()
{
    MetricsEngineView view;
    view.currentDevice = [this]() -> juce::AudioIODevice*
    {
        // The device manager belongs to the start-up thread until the engine is ready.
        return audioEngine->isInitialiseComplete() ? audioEngine->getDeviceManager().getCurrentAudioDevice() : nullptr;
    };
    view.lastCallbackMicros = [this] { return (juce::int64) audioEngine->getRouter().lastCallbackMicros.load(); };
    view.takeLongestCallbackMicros = [this] { return (juce::int64) audioEngine->getRouter().maxCallbackMicros.exchange (0); };
    view.memoryUsage = [this]
    {
        const auto u = audioEngine->getMemoryUsage();
        return EngineMemoryUsage { u.tracksBytes, u.tracksOrigBytes, u.padsBytes, u.padRingBytes, u.preloadBytes, u.transcoderBytes, u.cueBytes,
                                   u.overlayBytes };
    };
    view.busStretchRatios = [this]
    {
        std::vector<BusStretchRatio> ratios;
        for (const auto& bus : audioEngine->getBusStretchRatios())
            ratios.push_back ({ bus.busId, bus.ratio });
        return ratios;
    };
    view.renderFaults = [this]
    {
        const auto counts = audioEngine->getRenderFaults();
        EngineRenderFaults faults;
        faults.outputGuard = { counts.outputGuard.blocks, counts.outputGuard.stretches };
        for (int c = 0; c < LateSilence::numCauses; ++c)
            faults.lateSilence.push_back ({ LateSilence::key (LateSilence::causes[c]), { counts.late[c].blocks, counts.late[c].stretches } });
        return faults;
    };
    return view;
}

void MainComponent::startupThreadBody()
{
    logStartup (juce::String (juce::CharPointer_UTF8 ("MainComponent: BG thread — calling audioEngine.initialise()...")));
    audioEngine->debugLog (juce::String (juce::CharPointer_UTF8 ("[INIT-FLOW] BG thread STARTED — calling audioEngine.initialise() now")));
    audioEngine->initialise();
    postToMessageThread ([this] { startMetricsTimer(); });
    logStartup (juce::String (juce::CharPointer_UTF8 ("MainComponent: BG thread — audioEngine.initialise() COMPLETE")));
    audioEngine->debugLog (juce::String (juce::CharPointer_UTF8 ("[INIT-FLOW] BG thread DONE — audioEngine.initialise() returned")));
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
}

void MainComponent::resized()
{
    if (webView != nullptr)
        webView->setBounds (getLocalBounds());
}

void MainComponent::setWebView (std::unique_ptr<juce::Component> view, int viewProcessId)
{
    if (webView != nullptr)
        removeChildComponent (webView.get());
    webView = std::move (view);
    webViewProcess = webView != nullptr ? viewProcessId : 0;
    if (webView != nullptr)
    {
        addAndMakeVisible (*webView);
        resized();
    }
}

void MainComponent::logStartup (const juce::String& text)
{
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - constructionStartMs) / 1000.0;
    juce::Logger::writeToLog ("[STARTUP " + juce::String (seconds, 2) + "s] " + text);
}

MainComponent::Poster MainComponent::makePoster() const
{
    return [weak = std::weak_ptr<Liveness> (liveness)] (std::function<void()> work)
    {
        juce::MessageManager::callAsync ([weak, work = std::move (work)]
        {
            if (weak.lock() != nullptr)
                work();
        });
    };
}

//==============================================================================
void MainComponent::onToNative (const juce::var& payload)
{
    jsonBridge.handleMessage (payload);
}

void MainComponent::handleBridgeMessage (const juce::var& message)
{
    dispatcher.dispatch (message);
}

void MainComponent::forgetSeenMessageIds()
{
    dispatcher.forgetSeenMessageIds();
}

void MainComponent::registerFrameActions()
{
    // The typed road: its message is decoded and each request in it re-enters the dispatcher as
    // the JSON action it stands for (installTypedHandlers), so it passes the same rows.
    dispatchTable.add ({ "TYPED_BRIDGE_V1", DispatchMode::inlineCall, EngineGate::holds, ExportRule::leavesExport, [this] (const juce::var& message)
    {
        const auto data = message.getProperty ("data", {}).toString();
        if (exceedsBridgeLimit (data, bridgeLimits::typedBridgeData, "TYPED_BRIDGE_V1"))
            return;
        typedBridge->dispatchBase64 (data.toStdString());
    }, {} });

    dispatchTable.add ("CORE_INVOKE", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        const auto id = message.getProperty ("id", {}).toString();
        const auto method = message.getProperty ("method", {}).toString();
        const auto payloadJson = message.getProperty ("payloadJson", {}).toString();
        const auto response = runCoreInvoke (method, payloadJson);
        sendDirect (makeObject ({ { "action", "CORE_INVOKE_RESPONSE" },
                                  { "id", id },
                                  { "responseJson", platform::textFromBytes (response) } }));
    });

    dispatchTable.add ("FRONTEND_READY", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        GpuBootGuard::instance().markFrontendReady();
        const bool ready = audioEngine->isInitialiseComplete();
        engineOperations.debugLog ("[FRONTEND-READY] received from JS | initialiseComplete=" + juce::String (ready ? "Y" : "N"));
        if (ready)
        {
            sendBackendReadyDirect();
            engineOperations.debugLog ("[FRONTEND-READY] re-emitted BACKEND_READY (initialise() had finished before JS listener wired)");
        }
        // Every new front-end session sends this first and numbers its requests from 0 again.
        forgetSeenMessageIds();
    });
}

void MainComponent::registerWindowActions()
{
    dispatchTable.add ("APP_QUIT_CONFIRMED", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        juce::Logger::writeToLog ("APP_QUIT_CONFIRMED: frontend cleared close, quitting");
        quitRequested = false;
        quitOnHold = false;
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });

    dispatchTable.add ("APP_QUIT_CANCELLED", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        juce::Logger::writeToLog ("APP_QUIT_CANCELLED: frontend vetoed close, staying open");
        quitRequested = false;
        quitOnHold = false;
    });

    dispatchTable.add ("APP_QUIT_HOLD", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        juce::Logger::writeToLog ("APP_QUIT_HOLD: frontend is showing a quit dialog, waiting");
        quitOnHold = true;
    });

    dispatchTable.add ("WINDOW_CLOSE", DispatchMode::inlineCall, [this] (const juce::var&) { requestQuit(); });

    dispatchTable.add ("WINDOW_MINIMIZE", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        if (auto* peer = getTopLevelComponent()->getPeer())
            peer->setMinimised (true);
    });

    dispatchTable.add ("WINDOW_TOGGLE_MAXIMIZE", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        auto* top = getTopLevelComponent();
        if (top->getPeer() == nullptr)
            return;
        if (auto* window = dynamic_cast<juce::ResizableWindow*> (top))
            window->setFullScreen (! window->isFullScreen());
    });

    // The window manager moves the window with the pointer; the request runs after the dispatch,
    // on a later turn of the message loop. One drag waits at a time: a page that asks for many at
    // once gets one, and the message thread is not held making them all.
    dispatchTable.addReadThenPost ("WINDOW_BEGIN_DRAG", [this] (const juce::var&) -> std::function<void()>
    {
        if (std::exchange (dragPending, true))
            return {};
        return [this]
        {
            dragPending = false;
            window::beginDrag (*this, webViewProcess);
        };
    });
}

// The analysis jobs and the engine's automation. The jobs run on threads of their own and answer
// on the direct route, posted back while this component lives; they are not gated.
void MainComponent::registerAnalysisActions()
{
    const AnalysisJobContext jobs { makePoster(), [this] (const juce::var& event) { sendDirect (event); }, [] { return getStorageRoot(); } };
    dispatchTable.add ("FINGERPRINT_AUDIO_FILE", DispatchMode::job, makeFingerprintJobHandler (jobs));
    dispatchTable.add ("MEASURE_GROUP_LOUDNESS", DispatchMode::job, makeLoudnessJobHandler (jobs));
    dispatchTable.add ("MIX_STEMS_FOR_BPM", DispatchMode::job, makeMixForBpmJobHandler (jobs));
    dispatchTable.add ("SUBTRACT_STEMS", DispatchMode::job, makeSubtractJobHandler (jobs));

    dispatchTable.add ("SET_AUTOMATION_CUES", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        const auto payloadJson = message.getProperty ("payloadJson", {}).toString();
        core::Json payload;
        try
        {
            payload = core::Json::parse (payloadJson.toStdString(), nullptr, true, false);
        }
        catch (const core::Json::exception& e)
        {
            // The automation in force stays as it is.
            engineOperations.debugLog ("[AUTO-CORE] payloadJson parse error: " + platform::textFromCString (e.what()));
            return;
        }
        engineOperations.setAutomationCues (payload);
    });

    dispatchTable.add ("SET_USE_CORE_AUTOMATION", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        const bool enabled = static_cast<bool> (message.getProperty ("enabled", false));
        engineOperations.setUseCoreAutomation (enabled);
        engineOperations.debugLog ("[AUTO-CORE] useCoreAutomation=" + juce::String (enabled ? "ON" : "OFF"));
    });
}

void MainComponent::registerEngineActions()
{
    const RowServices services { [this] (const juce::String& name, const juce::var& payload) { sendEvent (name, payload); },
                                 [] { return getStorageRoot(); } };
    addTransportRows (dispatchTable, engineOperations);
    addSongRows (dispatchTable, engineOperations, services);
    addClickSectionRows (dispatchTable, engineOperations);
    addCountRows (dispatchTable, engineOperations);
    addTimingRows (dispatchTable, engineOperations, services);
    addMixerRows (dispatchTable, engineOperations);
    addRoutingRows (dispatchTable, engineOperations);
    addPadRows (dispatchTable, engineOperations);
    addDeviceRows (dispatchTable, engineOperations);
    addMidiRows (dispatchTable, engineOperations);
    addStretchCacheRows (dispatchTable, engineOperations);
    addExportRows (dispatchTable, engineOperations, [this] (const juce::String& name, const juce::var& payload) { emitFromNative (name, payload); });
    // MIDI clock, timecode and Link: the sync outputs are the component's own engine's.
    registerSyncActions (dispatchTable, audioEngine->getSyncOut(), services.sink);
}

// The rows of the services beside the engine: files, the band session server, the redundancy link,
// the cloud.
void MainComponent::registerServiceActions()
{
    addFileRows (dispatchTable, engineOperations,
                 FileRowServices { makePoster(), [this] (const juce::var& payload) { sendDirect (payload); },
                                   [this] (const juce::var& payload) { emitFromNative ("fromNative", payload); }, *typedBridge,
                                   &MainComponent::readFileCapped,
                                   // The cloud upload queue lives under the storage root.
                                   [this] { uploadQueue.setFilePath (getStorageRoot().getChildFile ("upload-queue.json")); } });
    addSessionRows (dispatchTable, sessionServer);
    addRedundancyRows (dispatchTable, redundancyEngine);
    addCloudRows (dispatchTable, CloudRowServices { oauthServer, uploadQueue, uploadWorker, downloadWorker, *typedBridge,
                                                    [this] (const juce::var& payload) { sendDirect (payload); },
                                                    [this] (const juce::var& payload) { emitFromNative ("fromNative", payload); },
                                                    [this, weak = std::weak_ptr<Liveness> (liveness)] (const juce::String& url)
                                                    {
                                                        if (weak.lock() != nullptr)
                                                            emitOAuthCallback (url);
                                                    },
                                                    makePoster() });
}

//==============================================================================
void MainComponent::sendDirect (const juce::var& payload)
{
    if (browser.isFrontEndVisible())
        browser.emitEventIfVisible ("fromNative", payload);
}

void MainComponent::sendEvent (const juce::String& eventName, const juce::var& payload)
{
    // While the component closes nothing posted is run any more: an event a worker sends then (an
    // import that finishes during the quit, before the engine it belongs to is gone) goes out on
    // the worker's thread, under a lock that keeps every event of the close whole and in turn.
    if (closing.load())
    {
        const std::scoped_lock lock (closingEmitLock);
        emitFromNative (eventName, payload);
        return;
    }
    // existsAndIsCurrentThread: a worker calling during shutdown must not bring back a message
    // manager that is already gone.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        emitFromNative (eventName, payload);
        return;
    }

    // Kept until it is sent: a post the quit refuses, or one the stopped loop never runs, is sent
    // by this thread now or by the closing component.
    juce::uint64 number = 0;
    std::weak_ptr<Liveness> weak;
    {
        const std::scoped_lock lock (closingEmitLock);
        if (closing.load())
        {
            emitFromNative (eventName, payload);
            return;
        }
        number = nextPostedEvent++;
        postedEvents.push_back ({ number, eventName, payload });
        weak = liveness; // the closing component lets go of it only after `closing` is set
    }
    const bool posted = juce::MessageManager::callAsync ([this, weak, number]
    {
        if (weak.lock() != nullptr)
            sendPostedEvents (number);
    });
    if (! posted)
        sendPostedEvents (number);
}

void MainComponent::sendPostedEvents (juce::uint64 number)
{
    const std::scoped_lock lock (closingEmitLock);
    while (! postedEvents.empty() && postedEvents.front().number <= number)
    {
        const auto event = std::move (postedEvents.front());
        postedEvents.pop_front();
        emitFromNative (event.name, event.payload);
    }
}

void MainComponent::emitFromNative (const juce::String& eventName, const juce::var& payload)
{
    const bool routable = eventName == "fromNative" && payload.isObject();
    const auto action = routable ? payload.getProperty ("action", {}).toString() : juce::String();
    const bool typedOnly = isTypedOnlyEvent (action);

    // A front end that is not showing gets nothing on any route, and nothing is kept for later.
    if (! browser.isFrontEndVisible())
        return;

    if (! typedOnly && eventName.isNotEmpty())
        browser.emitEventIfVisible (juce::Identifier (eventName), payload);

    if (routable && (typedOnly || isJsonThenTypedEvent (action)))
        sendTypedEvent (*typedBridge, action, payload);
}

void MainComponent::notifyUpdateAvailable (const juce::String& version)
{
    sendDirect (makeObject ({ { "action", "UPDATE_AVAILABLE" }, { "version", version } }));
}

void MainComponent::emitOAuthCallback (const juce::String& url)
{
    emitFromNative ("fromNative", makeObject ({ { "action", "OAUTH_CALLBACK" }, { "url", url } }));
}

void MainComponent::sendBackendReadyDirect()
{
    sendDirect (audioEngine->makeBackendReadyEvent());
}

//==============================================================================
void MainComponent::requestQuit()
{
    if (quitRequested)
        return;

    quitRequested = true;
    typedBridge->sendAppQuitRequest();

    juce::Timer::callAfterDelay (3000, [safe = juce::Component::SafePointer<MainComponent> (this), weak = std::weak_ptr<Liveness> (liveness)]
    {
        if (weak.lock() != nullptr && safe != nullptr)
            safe->quitFallback();
    });
}

void MainComponent::quitFallback()
{
    auto* app = juce::JUCEApplicationBase::getInstance();
    if (quitRequested && ! quitOnHold && app != nullptr)
    {
        juce::Logger::writeToLog ("APP_QUIT_REQUEST: no frontend response in 3s, quitting");
        app->systemRequestedQuit();
    }
}

//==============================================================================
std::optional<platform::FrontEndResource> MainComponent::serveResource (const juce::String& path)
{
    return serveResourceFrom (path, frontendFolder, getStorageRoot(), browser.getResourceProviderRoot());
}

juce::String MainComponent::contentSecurityPolicyLine (const juce::String& providerRoot)
{
    const auto origin = platform::originOfUrl (providerRoot);
    return "Content-Security-Policy: default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
           "script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob: "
           + origin + "; media-src 'self' blob: " + origin + "; worker-src 'self' blob:; connect-src 'self' " + origin
           + "; frame-src 'none'";
}

std::optional<platform::FrontEndResource> MainComponent::serveResourceFrom (const juce::String& path, const juce::File& frontendFolder,
                                                                           const juce::File& storageRoot, const juce::String& providerRoot)
{
    platform::FrontEndResource resource;
    if (! path.startsWithChar ('/'))
        return std::nullopt;

    if (path == "/library.json")
    {
        const auto library = storageRoot.getChildFile ("library.json");
        if (! library.existsAsFile())
        {
            // Only a missing library (or a folder in its place) is an empty one.
            static const char empty[] = "{}";
            resource.data.assign (reinterpret_cast<const std::byte*> (empty), reinterpret_cast<const std::byte*> (empty) + 2);
            resource.mimeType = "application/json";
            return resource;
        }
        // A library that exists but cannot be read whole (or is a link out of the storage root)
        // gets no answer: "{}" here would let the front end save an empty library over the real one.
        const auto resolved = platform::resolvedInside (library, storageRoot);
        if (! resolved.has_value() || ! readFileCapped (*resolved, resource.data))
            return std::nullopt;
        resource.mimeType = "application/json";
        return resource;
    }

    if (path.startsWith ("/localfile/"))
    {
        const auto decoded = urlDecodePath (path.substring (11));
        if (! decoded.has_value() || decoded->isEmpty() || decoded->contains (".."))
            return std::nullopt;

        // The name stays inside the root, and so must what it leads to: links are followed first.
        const auto file = fileInside (storageRoot, *decoded);
        const auto resolved = file.has_value() ? platform::resolvedInside (*file, storageRoot) : std::nullopt;
        if (! resolved.has_value() || ! readFileCapped (*resolved, resource.data))
            return std::nullopt;

        resource.mimeType = localFileMimeType (file->getFileExtension().toLowerCase());
        if (resource.mimeType.startsWith ("image/"))
            resource.mimeType << "\nCache-Control: max-age=3600";
        return resource;
    }

    const auto relative = path == "/" ? juce::String ("index.html") : path.substring (1);
    if (relative.isEmpty() || relative.contains (".."))
        return std::nullopt;

    const auto file = fileInside (frontendFolder, relative);
    if (! file.has_value() || ! readFileCapped (*file, resource.data))
        return std::nullopt;

    if (frontendFolder.getChildFile (".encrypted").existsAsFile() && ! resource.data.empty())
        decipherAsset (resource.data.data(), resource.data.size(), relative);

    const auto extension = file->getFileExtension().toLowerCase();
    resource.mimeType = frontendMimeType (extension);
    if (extension == ".html")
        resource.mimeType << "\n" << contentSecurityPolicyLine (providerRoot);
    return resource;
}

bool MainComponent::readFileCapped (const juce::File& file, std::vector<std::byte>& bytes)
{
    // Through the file's descriptor, never blocking: a FIFO named by a request would otherwise hold
    // the message thread until some writer came.
    juce::int64 size = 0;
    switch (platform::readWholeRegularFile (file, resourceSizeCap, bytes, size))
    {
        case platform::WholeFileRead::read:
            return true;
        case platform::WholeFileRead::tooLarge:
            juce::Logger::writeToLog ("[BRIDGE-LIMIT] " + file.getFileName() + " " + juce::String (size) + " bytes > cap "
                                      + juce::String (resourceSizeCap));
            return false;
        case platform::WholeFileRead::outOfMemory:
            juce::Logger::writeToLog ("[BRIDGE-LIMIT] bad_alloc (" + juce::String (size) + " bytes) sirviendo " + file.getFileName());
            return false;
        case platform::WholeFileRead::unreadable:
            break;
    }
    // A short read, or a file that grew while it was read, is not the file: fail rather than
    // serve part of it.
    return false;
}
} // namespace quorvelle
