#include "audio/engine/EngineWiring.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/loading/AudioFormats.h"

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
      assets (EngineWiring::assetHooks (*this)),
      counts (*links->countsClient),
      overlap (*links->overlapClient),
      mixer (EngineWiring::mixerHooks (*this)),
      routing (EngineWiring::routingHooks (*this)),
      imports (loads.getFormats(), host.storageRoot, [this] (const juce::var& event) { sendEvent (event); }),
      preloadSlot (*links->preloadSlotClient),
      preloadActivation (preloadSlot, overlap.deferred, *links->preloadActivationClient),
      liveStretch (*links->liveStretchClient, graph.getGroupBuses()),
      transport (graph.getMasterTransport(), graph.musicGainSlot(), graph.playbackGateFlag(), counts.countInPhase, *links->transportClient),
      playbackReporter (*links->playbackReportClient),
      clickSections (*links->clickSectionsClient),
      playback (*links->transportClient,
                { graph.getMasterTransport(), graph.metronomeSlot(), graph.cueSlot(), graph.countInSlot(), graph.playbackGateFlag(), graph.countHoldFlag(),
                  graph.standaloneCountFlag() },
                transport, counts, overlap, clickSections),
      loops (transport, *links->loopsClient),
      exportHandover (*links->exportHandoverClient, graph, EngineWiring::loadClient (*this)),
      pads (EngineWiring::padClient (*this), graph.getPadMixer(), devices.deviceSampleRateFlag()),
      stemStretch (*links->stemStretchClient, EngineWiring::loadClient (*this), [this] { return preloadSlot.availableMemoryForAdmission(); })
{
    jassert (host.storageRoot != nullptr);
    registerAudioFormats (loads.getFormats());

    graph.getMasterReadAhead().startThread (juce::Thread::Priority::highest);
    pads.startReadAhead();

    preloadSlot.makePreloader (EngineWiring::loadClient (*this));

    graph.build (EngineWiring::graphLinks (*this));
    transport.musicGate.restore();
    overlap.attach ({ graph.metronomeSlot().get(), graph.getCueSource(), graph.countInSlot().get(), graph.metronomeVolumeGainSlot().get(), graph.cueVolumeGainSlot().get(),
                      { graph.countOverlaySlot().get(), graph.countOverlayClickSlot().get(), graph.countOverlayGuideSlot().get() } });
    clickSections.attachMetronome (graph.metronomeSlot().get());
    counts.attach (graph.countInSlot().get(), graph.getCueSource(), graph.metronomeSlot().get());
    // The count-in completion starts the song on the audio thread; installed before any device
    // runs, so the audio thread never sees it change.
    counts.countInState.onComplete = [this] { playback.onCountInComplete(); };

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
    links.clickBlockRendered = [&engine] (int numSamples) { engine.clickSections.advance (numSamples); };
    links.positionJump = [&engine] (int64_t position, double rate, int fromThere) { engine.loops.onTransportPosition (position, rate, fromThere); };
    links.handoff = [&engine] { engine.overlap.handOff (engine.graph.getRouter().handoffOffset.load()); };
    links.countJumpEnd = [&engine] { engine.counts.finishCountJump(); };
    links.blockRendered = [&engine] { engine.playback.onAudioBlockRendered(); };
    links.countInState = &engine.counts.countInState;
    links.countJumpArmed = &engine.counts.countJumpArmed;
    links.handoffPending = &engine.overlap.handoffPending;
    links.overlayPlaying = &engine.overlap.overlayPlaying;
    links.handoffDone = &engine.overlap.handoffDone;
    links.handoffStamps = &engine.overlap.handoffStamps[0];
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
    preloadSlot.getPreloader().stopWithin (2000);
    loads.stopWorkers();

    midi.closeAllInputs();

    graph.getPlayer().setSource (nullptr);

    devices.shutDown();

    graph.getMasterReadAhead().stopThread (1000);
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

std::unique_ptr<EngineLinks> EngineWiring::makeLinks (AudioEngine& engine)
{
    auto made = std::make_unique<EngineLinks>();
    made->deviceClient = deviceLink (engine);
    made->countsClient = countsLink (engine);
    made->overlapClient = overlapLink (engine);
    made->preloadSlotClient = preloadSlotLink (engine);
    made->preloadActivationClient = preloadActivationLink (engine);
    made->songLoadsClient = songLoadsLink (engine);
    made->liveStretchClient = liveStretchLink (engine);
    made->transportClient = transportLink (engine);
    made->playbackReportClient = playbackReportLink (engine);
    made->loopsClient = loopsLink (engine);
    made->exportHandoverClient = exportHandoverLink (engine);
    made->clickSectionsClient = clickSectionsLink (engine);
    made->stemStretchClient = stemStretchLink (engine);
    return made;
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

std::function<void (const juce::String&)> EngineWiring::logWhileAlive (AudioEngine& engine)
{
    return [&engine, alive = engine.life.weak] (const juce::String& line)
    {
        if (alive.lock() != nullptr)
            engine.debugLog (line);
    };
}

//==============================================================================
// Loads from filePath when it names an existing file, else from fallbackPath, else logs the failure.
void AudioEngine::loadIndicationToRam (const juce::String& indicationId, const juce::String& filePath,
                                       const juce::String& fallbackPath)
{
    const auto isExistingFile = [] (const juce::String& path)
    { return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile(); };

    if (isExistingFile (filePath))
    {
        graph.getCueSource()->loadIndication (indicationId, juce::File (filePath), loads.getFormats());
        return;
    }
    if (! isExistingFile (fallbackPath))
    {
        juce::Logger::writeToLog ("Indication load FAILED (file not found): " + filePath);
        return;
    }
    juce::Logger::writeToLog ("Indication load: path not found, using id fallback " + fallbackPath);
    graph.getCueSource()->loadIndication (indicationId, juce::File (fallbackPath), loads.getFormats());
}

void AudioEngine::setCueBeatmap (const std::vector<double>& times)
{
    if (graph.getCueSource() != nullptr)
        graph.getCueSource()->setBeatmap (times);
}

void AudioEngine::setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beatNumbers)
{
    if (graph.metronomeSlot() != nullptr)
    {
        if (times.empty() && beatNumbers.empty())
            graph.metronomeSlot()->clearBeatmap();
        else
            graph.metronomeSlot()->setBeatmap (times, std::vector<int32_t> (beatNumbers.begin(), beatNumbers.end()));
    }
    if (graph.getCueSource() != nullptr)
        graph.getCueSource()->setBeatmap (times);
}
} // namespace quorvelle
