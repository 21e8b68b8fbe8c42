#include "audio/engine/EngineWiring.h"
#include "audio/engine/SampleFiles.h"
#include "audio/engine/SessionReset.h"
#include "audio/transport/ClickSectionStep.h"
#include "audio/transport/CountStep.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/loading/AudioFormats.h"
#include "platform/ThreadLaunch.h"

namespace quorvelle
{
std::unique_ptr<EngineHandle> createAudioEngine (EventSink sink, std::function<juce::File()> storageRoot)
{
    return std::make_unique<AudioEngine> (std::move (sink), std::move (storageRoot));
}

//==============================================================================
AudioEngine::AudioEngine (EventSink sink, std::function<juce::File()> storageRootIn)
    : host { std::move (sink), std::move (storageRootIn) },
      links (EngineWiring::makeLinks (*this)),
      midi (EngineWiring::midiHooks (*this), *this),
      devices (*links->deviceClient, graph.getPlayer(), *this),
      loads (*links->songLoadsClient, graph, EngineWiring::loadClient (*this)),
      assets (EngineWiring::assetHooks ({ graph, loads, assets })),
      indications (loads.getFormats(), EngineWiring::indicationHooks (*this)),
      counts (*links->countsClient),
      overlap (*links->overlapClient),
      mixer (EngineWiring::mixerHooks (*this, { graph, session, pads })),
      routing (EngineWiring::routingHooks (*this, { graph, devices })),
      imports (loads.getFormats(), host.storageRoot, [this] (const juce::var& event) { sendEvent (event); }),
      preloadSlot (*links->preloadSlotClient),
      preloadActivation (preloadSlot, overlap.deferred, *links->preloadActivationClient),
      liveStretch (*links->liveStretchClient, graph.getGroupBuses()),
      transport (graph.getMasterTransport(), graph.musicGainSlot(), graph.playbackGateFlag(), counts.countPhaseFlag(), *links->transportClient),
      playbackReporter (*links->playbackReportClient),
      clickSections (*links->clickSectionsClient),
      playback (*links->transportClient,
                { graph.getMasterTransport(), graph.metronomeSlot(), graph.cueSlot(), graph.countInSlot(), graph.playbackGateFlag(), graph.countHoldFlag(),
                  graph.standaloneCountFlag() },
                transport, counts, overlap, clickSections),
      loops (transport, *links->loopsClient),
      exportHandover (*links->exportHandoverClient, graph, EngineWiring::loadClient (*this)),
      pads (EngineWiring::padClient (*this, { loads, mixer, life.weak }), graph.getPadMixer(), devices.deviceSampleRateFlag()),
      stemStretch (*links->stemStretchClient, EngineWiring::loadClient (*this), [this] { return preloadSlot.availableMemoryForAdmission(); })
{
    jassert (host.storageRoot != nullptr);
    registerAudioFormats (loads.getFormats());

    graph.getMasterReadAhead().startThread (juce::Thread::Priority::highest);
    pads.startReadAhead();

    preloadSlot.makePreloader (EngineWiring::loadClient (*this));

    graph.build (EngineWiring::graphLinks (*this));
    // The banks' conversions claim their memory like decodes and stop with the asset loader.
    const StopCheck assetsStop { [this] { return assets.stopRequested(); } };
    graph.getMetronome().convertSample = sampleFiles::claimedConverter (assetsStop);
    graph.getCueSource()->convertSample = sampleFiles::claimedConverter (assetsStop);
    graph.getRouter().songBlockObserver = &syncOut;
    // The head-only stems' chunk misses are silence for lateness too (the device is closed before
    // the slot goes).
    graph.getRouter().lateSilence.countSpansFrom (LateSilence::Cause::stemNotDecoded, &preloadSlot.chunkMissCount);
    // Starts wait for the Link session's bar when its start/stop sync asks for it.
    syncOut.holdStartsIn (graph.getRouter());
    transport.getMachine().setStartHold (&syncOut);
    transport.getMachine().setSongGate (&graph.getSongGate());
    // The loop-region source's wraps, jumps and pending seeks reach the tick as the machine's reports.
    graph.getLoopRegion().onMoveReported = [this] (LoopRegionSource::Move move, int64_t from, int64_t to)
    { loops.step().reportMove (move, from, to); };
    syncOut.watchDevice (devices.getDeviceManager());
    transport.restoreMusic();
    static_assert (firstRoutedMusicPlayer + EngineGraph::routedOverlayCount == overlayPlayerCount);
    const auto& routed = graph.countOverlayRoutedSlots();
    overlap.attach ({ graph.metronomeSlot().get(), graph.getCueSource(), graph.countInSlot().get(), graph.metronomeVolumeGainSlot().get(), graph.cueVolumeGainSlot().get(),
                      { graph.countOverlaySlot().get(), graph.countOverlayClickSlot().get(), graph.countOverlayGuideSlot().get(), routed[0].get(),
                        routed[1].get(), routed[2].get() } });
    clickSections.attachMetronome (graph.metronomeSlot().get());
    counts.attach (graph.countInSlot().get(), graph.getCueSource(), graph.metronomeSlot().get());
    // The count-in completion starts the song on the audio thread; installed before any device
    // runs, so the audio thread never sees it change.
    counts.countInState.onComplete = [this] { playback.step().onCountInComplete(); };
    // A start held for the live stretchers goes once they are in place.
    liveStretch.whenInPlace = [this] { releaseHeldStart (true); };

    // Lines the graph queues on the audio thread reach the log on the message thread.
    AudioThreadLog::shared().startDrainTimer (50);
    graph.auditSink = AudioThreadLog::shared().addSink (EngineWiring::logWhileAlive (*this));
}

EngineGraph::Links EngineWiring::graphLinks (AudioEngine& engine)
{
    EngineGraph::Links links;
    // Graph objects may post their lines to the message thread: a line that arrives after the
    // engine is gone is dropped.
    links.log = logWhileAlive (engine);
    links.clickBlockRendered = [&engine] (int numSamples) { engine.clickSections.step().advance (numSamples); };
    links.clickBlockStarting = [&engine] { engine.clickSections.step().beginBlock(); };
    links.positionJump = [&engine] (int64_t position, double rate, int fromThere) { engine.loops.step().onTransportPosition (position, rate, fromThere); };
    links.handoff = &engine.overlap.step();
    links.countJumpEnd = [&engine] { engine.counts.step().finishCountJump(); };
    links.blockRendered = [&engine]
    {
        engine.playback.step().onAudioBlockRendered();
        engine.overlap.step().endBlock();
    };
    links.blockStart = [&engine]
    {
        engine.transport.getMachine().beginBlock();
        engine.counts.step().beginBlock();
        engine.overlap.step().beginBlock();
    };
    // A song that plays to its end leaves the transport standing there: the click and the cues stop
    // with it, in the block in which it ended; a click section's click goes on until its own end.
    links.songStopped = [&engine] { engine.transport.getMachine().songStopped (engine.graph.isCueClickSectionOn()); };
    // What the stopped renderer left for its next block is carried out now, and what comes next at
    // once, until a block begins again.
    links.renderingStopped = [&engine]
    {
        engine.transport.getMachine().renderingStopped();
        engine.counts.step().renderingStopped();
    };
    links.countInState = &engine.counts.countInState;
    links.countJumpArmed = &engine.counts.step().armedFlag();
    links.metronomeGain = engine.mixer.metronomeGain;
    links.guideGain = engine.mixer.guideGain;
    links.stretchBypassed = engine.liveStretch.isStretchBypassed();
    return links;
}

AudioEngine::~AudioEngine()
{
    stopTimer();
    // A set of stretchers under way is dropped; its hand-over would reach an engine going away.
    liveStretch.stopBuilding();
    // A running export drives the graph: it ends before anything it renders goes.
    exportHandover.mixExport.shutDownExport();
    // The session ends first: workers signalled, transport stopped, tracks freed.
    reset();

    // The asset loader checks between folders; it must be gone before the sources it fills.
    assets.stop();

    // The transcoder's own destructor stops its thread within its bound.
    imports.shutDown();
    // The preloader's run reads the format manager and the probe: it ends before they go.
    preloadSlot.stopPreloaderForTheEnd (2000);
    loads.stopWorkers();

    midi.closeAllInputs();

    graph.getPlayer().setSource (nullptr);

    devices.shutDown();
    graph.getRouter().songBlockObserver = nullptr;

    platform::endThreadUnforced (graph.getMasterReadAhead(), 1000, "AudioEngine:");
    pads.stopReadAhead (1000);

    AudioThreadLog::shared().stopDrainTimer();
    AudioThreadLog::shared().drain();
    AudioThreadLog::shared().removeSink (graph.auditSink);

    // Posted closures still in the queue see the token gone and do nothing.
    life.token.reset();
    graph.getMasterTransport().setSource (nullptr);
}

//==============================================================================
void AudioEngine::debugLog (const juce::String& line)
{
    if (host.eventSink)
        host.eventSink ("fromNative", makeObject ({ { "action", "DEBUG_LOG" }, { "message", line } }));

    juce::Logger::writeToLog (line);
}

void AudioEngine::sendEvent (const juce::var& payload)
{
    if (host.eventSink)
        host.eventSink ("fromNative", payload);
}

void AudioEngine::postToMessageThread (std::function<void()> work) const
{
    EngineWiring::post (life.weak, std::move (work));
}

void AudioEngine::postEvent (const juce::var& payload)
{
    postToMessageThread ([this, payload] { sendEvent (payload); });
}

Midi::Hooks EngineWiring::midiHooks (AudioEngine& engine)
{
    Midi::Hooks hooks;
    hooks.sendEvent = [&engine] (const juce::var& event) { engine.sendEvent (event); };
    hooks.postEvent = [&engine] (const juce::var& event) { engine.postEvent (event); };
    hooks.postGuarded = [alive = engine.life.weak] (std::function<void()> work) { return post (alive, std::move (work)); };
    hooks.hasEventSink = engine.host.eventSink != nullptr;
    return hooks;
}

// The one place the engine hands its parts out: each link gets the parts it reaches, named.
std::unique_ptr<EngineLinks> EngineWiring::makeLinks (AudioEngine& e)
{
    auto made = std::make_unique<EngineLinks>();
    made->deviceClient = deviceLink (e, { e.graph, e.session, e.transport, e.counts, e.liveStretch, e.life.weak });
    made->countsClient = countsLink (e, { e.graph, e.session, e.devices, e.transport });
    made->overlapClient = overlapLink (e, { e.graph, e.session, e.devices, e.transport, e.mixer, e.preloadSlot, e.preloadActivation, e.loops,
                                                   e.playback });
    made->preloadSlotClient = preloadSlotLink (e, { e.session, e.devices, e.loads, e.transport, e.liveStretch, e.mixer });
    made->preloadActivationClient = preloadActivationLink (e, { e.graph, e.session, e.loads, e.routing, e.stemStretch, e.transport, e.loops,
                                                                e.playback, e.playbackReporter, e.overlap });
    made->songLoadsClient = songLoadsLink (e, { e.graph, e.session, e.devices, e.routing, e.stemStretch, e.transport, e.liveStretch, e.loops,
                                                e.playback, e.playbackReporter, e.preloadActivation, e.mixer, e.pads });
    made->liveStretchClient = liveStretchLink (e, { e.graph, e.session, e.devices, e.transport, e.loops, e.playback, e.playbackReporter, e.overlap });
    made->transportClient = transportLink (e, { e.graph, e.session, e.devices, e.loops, e.playbackReporter, e.preloadActivation, e.mixer, e.pads });
    made->playbackReportClient = playbackReportLink (e, { e.graph, e.session, e.transport, e.overlap, e.clickSections, e.mixer });
    made->loopsClient = loopsLink (e, { e.graph, e.session, e.devices, e.playback, e.counts });
    made->exportHandoverClient = exportHandoverLink (e, { e.session, e.devices, e.transport, e.liveStretch, e.playback, e.loops, e.counts });
    made->clickSectionsClient = clickSectionsLink (e, { e.graph, e.session, e.transport, e.playback });
    made->stemStretchClient = stemStretchLink (e, { e.graph, e.session, e.loads, e.transport, e.liveStretch, e.loops, e.playback, e.mixer });
    made->sessionResetClient = sessionResetLink (e, { e.session, e.loads, e.stemStretch, e.preloadSlot, e.pads });
    return made;
}

LoadClient EngineWiring::loadClient (AudioEngine& engine)
{
    return { [&engine] (std::function<void()> work) { engine.postToMessageThread (std::move (work)); },
             [&engine] (const juce::String& line) { engine.debugLog (line); },
             [&engine] (const juce::var& payload) { engine.sendEvent (payload); }, &engine.loads.getFormats() };
}

Assets::Hooks EngineWiring::assetHooks (AssetParts parts)
{
    // The samples are decoded here, through the checked sample-file road, and handed to the graph
    // finished; a decode stops once the loader is asked to.
    Assets::Hooks hooks;
    hooks.loadCues = [parts] (const juce::File& folder, const juce::File& base)
    {
        const StopCheck stop { [&assets = parts.assets] { return assets.stopRequested(); } };
        parts.graph.getCueSource()->loadCueSamples (folder, sampleFiles::assetDecoder (parts.loads.getFormats(), base, "CueAudioSource: ", stop));
        parts.graph.bindCountInCueSamples();
    };
    hooks.loadClicks = [parts] (const juce::File& folder, const juce::File& base)
    {
        const StopCheck stop { [&assets = parts.assets] { return assets.stopRequested(); } };
        parts.graph.getMetronome().loadClickSamples (folder, sampleFiles::assetDecoder (parts.loads.getFormats(), base, "MetronomeAudioSource: ", stop));
    };
    return hooks;
}

Indications::Hooks EngineWiring::indicationHooks (AudioEngine& engine)
{
    Indications::Hooks hooks;
    hooks.post = [alive = engine.life.weak] (std::function<void()> work) { post (alive, std::move (work)); };
    hooks.deviceRate = [&engine] { return engine.graph.getCueSource() != nullptr ? engine.graph.getCueSource()->getSampleRate() : 0.0; };
    hooks.install = [&engine] (const juce::String& indicationId, CueAudioSource::PreparedIndication prepared)
    {
        auto* cues = engine.graph.getCueSource();
        return cues == nullptr || cues->loadIndication (indicationId, std::move (prepared));
    };
    return hooks;
}

void EngineWiring::setCurrentBpm (AudioEngine& engine, double bpm)
{
    engine.transport.setCurrentBpm (bpm);
    if (engine.graph.metronomeSlot() != nullptr)
        engine.graph.metronomeSlot()->setBpm (bpm);
    if (engine.graph.getCueSource() != nullptr)
        engine.graph.getCueSource()->setBpm (bpm);
}

bool EngineWiring::post (Alive alive, std::function<void()> work)
{
    return juce::MessageManager::callAsync ([alive = std::move (alive), work = std::move (work)]
    {
        if (alive.lock() != nullptr)
            work();
    });
}

void EngineWiring::callAfter (Alive alive, int delayMs, std::function<void()> work)
{
    juce::Timer::callAfterDelay (delayMs, [alive = std::move (alive), work = std::move (work)]
    {
        if (alive.lock() != nullptr)
            work();
    });
}

void EngineWiring::callAfter (AudioEngine& engine, int delayMs, std::function<void()> work)
{
    callAfter (engine.life.weak, delayMs, std::move (work));
}

juce::File EngineWiring::storageRoot (AudioEngine& engine)
{
    return engine.host.storageRoot != nullptr ? engine.host.storageRoot() : juce::File();
}

std::function<void (const juce::String&)> EngineWiring::logWhileAlive (AudioEngine& engine)
{
    return [&engine, alive = engine.life.weak] (const juce::String& line)
    {
        if (alive.lock() != nullptr)
            engine.debugLog (line);
    };
}
} // namespace quorvelle
