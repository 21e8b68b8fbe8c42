#include "audio/engine/AudioEngine.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/loading/AudioFormats.h"
#include "core/StemRoles.h"
#include "platform/VirtualAudioDevice.h"

#include <cmath>
#include <cstring>

namespace quorvelle
{
//==============================================================================
AudioEngine::AudioEngine (EventSink sink, std::function<juce::File()> storageRootIn)
    : eventSink (std::move (sink)), storageRoot (std::move (storageRootIn))
{
    jassert (storageRoot != nullptr);
    registerAudioFormats (formatManager);

    graph.masterReadAhead.startThread (juce::Thread::Priority::highest);
    pads.startReadAhead();

    preloadSlot.makePreloader (makeLoadClient());

    graph.build (graphLinks());
    transport.musicGate.restore();
    overlap.attach ({ graph.metronome.get(), graph.cue.get(), graph.countIn.get(), graph.metronomeVolumeGain.get(), graph.cueVolumeGain.get(),
                      { graph.countOverlay.get(), graph.countOverlayClick.get(), graph.countOverlayGuide.get() } });
    clickSections.attachMetronome (graph.metronome.get());
    counts.attach (graph.countIn.get(), graph.cue.get(), graph.metronome.get());
    // The count-in completion starts the song on the audio thread; installed before any device
    // runs, so the audio thread never sees it change.
    counts.countInState.onComplete = [this] { onCountInComplete(); };

    // Lines the graph queues on the audio thread reach the log on the message thread.
    AudioThreadLog::shared().startDrainTimer (50);
    countInLogSink = AudioThreadLog::shared().addSink ([this, weak = std::weak_ptr<Liveness> (liveness)] (const juce::String& line)
    {
        if (weak.lock() != nullptr)
            debugLog (line);
    });
}

EngineGraph::Links AudioEngine::graphLinks()
{
    EngineGraph::Links links;
    // The graph's sources log from the audio thread through the preallocated record queue; the
    // drain timer hands the lines to the engine's log on the message thread.
    // Graph objects may post their lines to the message thread: a line that arrives after the
    // engine is gone is dropped.
    links.log = [this, weak = std::weak_ptr<Liveness> (liveness)] (const juce::String& line)
    {
        if (weak.lock() != nullptr)
            debugLog (line);
    };
    links.clickBlockRendered = [this] (int numSamples) { clickSections.advance (numSamples); };
    links.positionJump = [this] (int64_t position, double rate, int fromThere) { onTransportPosition (position, rate, fromThere); };
    links.handoff = [this] { onOverlapAutoStart(); };
    links.countJumpEnd = [this] { onCountJumpEnd(); };
    links.blockRendered = [this] { playback.onAudioBlockRendered(); };
    links.countInState = &counts.countInState;
    links.countJumpArmed = &counts.countJumpArmed;
    links.handoffPending = &overlap.handoffPending;
    links.overlayPlaying = &overlap.overlayPlaying;
    links.handoffDone = &overlap.handoffDone;
    links.handoffStamps = &overlap.handoffStamps[0];
    links.metronomeGain = mixer.metronomeGain;
    links.guideGain = mixer.guideGain;
    links.stretchBypassed = isStretchBypassed();
    return links;
}

AudioEngine::~AudioEngine()
{
    stopTimer();
    // A set of stretchers under way is dropped; its hand-over would reach an engine going away.
    liveStretch.stopBuilding();
    // A running export drives the graph: it ends before anything it renders goes.
    shutDownExport();
    // The session ends first: workers signalled, transport stopped, tracks freed.
    reset();

    // The asset loader checks between folders; it must be gone before the sources it fills.
    assets.stop();

    // The transcoder's own destructor stops its thread within its bound.
    imports.shutDown();
    // The preloader's run reads the format manager and the probe: it ends before they go.
    preloadSlot.preloader->stopWithin (2000);
    loads.stopWorkers();

    midi.closeAllInputs();

    graph.player.setSource (nullptr);

    devices.shutDown();

    graph.masterReadAhead.stopThread (1000);
    pads.stopReadAhead (1000);

    AudioThreadLog::shared().stopDrainTimer();
    AudioThreadLog::shared().drain();
    AudioThreadLog::shared().removeSink (countInLogSink);

    // Posted closures still in the queue see the token gone and do nothing.
    liveness.reset();
    graph.masterTransport.setSource (nullptr);
}

//==============================================================================
void AudioEngine::debugLog (const juce::String& line)
{
    if (eventSink)
        eventSink ("fromNative", makeObject ({ { "action", "DEBUG_LOG" }, { "message", line } }));

    juce::Logger::writeToLog (line);
}

void AudioEngine::sendEvent (const juce::var& payload)
{
    if (eventSink)
        eventSink ("fromNative", payload);
}

void AudioEngine::postToMessageThread (std::function<void()> work) const
{
    juce::MessageManager::callAsync ([weak = std::weak_ptr<Liveness> (liveness), work = std::move (work)]
    {
        if (weak.lock() != nullptr)
            work();
    });
}

void AudioEngine::postEvent (const juce::var& payload)
{
    postToMessageThread ([this, payload] { sendEvent (payload); });
}

Midi::Hooks AudioEngine::midiHooks()
{
    Midi::Hooks hooks;
    hooks.sendEvent = [this] (const juce::var& event) { sendEvent (event); };
    hooks.postEvent = [this] (const juce::var& event) { postEvent (event); };
    hooks.postGuarded = [this] (std::function<void()> work)
    {
        return juce::MessageManager::callAsync ([weak = padToken, work = std::move (work)]
        {
            if (weak.lock() != nullptr)
                work();
        });
    };
    hooks.hasEventSink = eventSink != nullptr;
    return hooks;
}

AudioEngine::Links AudioEngine::makeLinks()
{
    Links made;
    made.deviceClient = makeDeviceLink();
    made.countsClient = makeCountsLink();
    made.overlapClient = makeOverlapLink();
    made.preloadSlotClient = makePreloadSlotLink();
    made.preloadActivationClient = makePreloadActivationLink();
    made.songLoadsClient = makeSongLoadsLink();
    made.liveStretchClient = makeLiveStretchLink();
    made.transportClient = makeTransportLink();
    made.playbackReportClient = makePlaybackReportLink();
    made.loopsClient = makeLoopsLink();
    made.exportHandoverClient = makeExportHandoverLink();
    made.clickSectionsClient = makeClickSectionsLink();
    made.stemStretchClient = makeStemStretchLink();
    return made;
}

void AudioEngine::setActiveSongId (const juce::String& songId)
{
    session.setActiveSongId (songId);
    graph.flags.sessionPresent = songId.isNotEmpty();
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
        graph.cue->loadIndication (indicationId, juce::File (filePath), formatManager);
        return;
    }
    if (! isExistingFile (fallbackPath))
    {
        juce::Logger::writeToLog ("Indication load FAILED (file not found): " + filePath);
        return;
    }
    juce::Logger::writeToLog ("Indication load: path not found, using id fallback " + fallbackPath);
    graph.cue->loadIndication (indicationId, juce::File (fallbackPath), formatManager);
}

void AudioEngine::unloadIndicationFromRam (const juce::String& indicationId) { graph.cue->unloadIndication (indicationId); }

void AudioEngine::clearIndications() { graph.cue->clearIndications(); }

void AudioEngine::setIndicationSchedule (const juce::var& schedule) { graph.cue->setIndicationSchedule (schedule); }
} // namespace quorvelle
