#include "audio/engine/AudioEngine.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/loading/AudioFormats.h"
#include "audio/loading/Transcoder.h"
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

    peakGenerator = std::make_unique<PeakGeneratorThread> (makeLoadClient(), [this] { return audioLeadPadSec; },
                                                          [this] (const WaveformPeaks& peaks, int ticket) { finalizePeaks (peaks, ticket); });
    trackLoader = makeSongLoader();
    preloader = makePreloader();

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
    links.stretchBypassed = stretchBypassed;
    return links;
}

AudioEngine::~AudioEngine()
{
    stopTimer();
    // A set of stretchers under way is dropped; its hand-over would reach an engine going away.
    stretcherBuilder.reset();
    // A running export drives the graph: it ends before anything it renders goes.
    shutDownExport();
    // The session ends first: workers signalled, transport stopped, tracks freed.
    reset();

    // The asset loader checks between folders; it must be gone before the sources it fills.
    assetLoaderShouldStop = true;
    waitForAssetLoader();

    // The transcoder's own destructor stops its thread within its bound.
    transcoder.reset();
    // The preloader's run reads the format manager and the probe: it ends before they go.
    preloader->stopWithin (2000);
    trackLoader->stopWithin (3000);
    peakGenerator->stopWithin (2000);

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
void AudioEngine::enqueueTranscodeJob (TranscodeJob job)
{
    if (transcoder == nullptr)
        transcoder = std::make_unique<TranscoderThread> (formatManager, storageRoot, [this] (const juce::var& event) { sendEvent (event); });
    transcoder->enqueue (std::move (job));
}

void AudioEngine::enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                    const juce::String& filename, const juce::String& base64Data)
{
    enqueueTranscodeJob ({ id, trackId, subfolder, filename, {}, base64Data, {}, false });
}

void AudioEngine::enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                            const juce::String& filename, const juce::String& sourcePath, bool deleteSourceAfterRead)
{
    enqueueTranscodeJob ({ id, trackId, subfolder, filename, {}, {}, sourcePath, deleteSourceAfterRead });
}

void AudioEngine::cancelTranscodes()
{
    if (transcoder != nullptr)
        transcoder->cancelAll();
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

//==============================================================================
int AudioEngine::getLiveStretchLatencySamples() const
{
    int latency = 0, ahead = 0;
    for (const auto& [name, bus] : graph.groupBuses)
    {
        latency = std::max (latency, bus->stretch->latencySamples());
        ahead = std::max (ahead, bus->ahead->getAheadSamples());
    }
    return latency + ahead;
}

double AudioEngine::liveStretcherRate() const
{
    // The rate the bus chains were prepared at (the song's); never prepared, the stretchers' default.
    for (const auto& [name, bus] : graph.groupBuses)
        if (const auto rate = bus->stretch->getPreparedRate(); rate > 0.0)
            return rate;
    return 44100.0;
}

bool AudioEngine::liveStretchersReady() const
{
    for (const auto& [name, bus] : graph.groupBuses)
        if (! bus->stretch->hasStretcherForPreparedRate())
            return false;
    return true;
}

void AudioEngine::requestLiveStretchers()
{
    const auto rate = liveStretcherRate();
    if (rate == stretcherRequestRate)
        return;
    if (stretcherBuilder == nullptr)
        // The engine outlives its builder (stopped first in the destructor): `this` is valid here.
        stretcherBuilder = std::make_unique<StretcherBuilder> ([this] (StretcherBuilder::Set set, double builtRate)
        {
            auto shared = std::make_shared<StretcherBuilder::Set> (std::move (set));
            postToMessageThread ([this, shared, builtRate] { installLiveStretchers (std::move (*shared), builtRate); });
        });
    stretcherRequestRate = rate;
    stretcherBuilder->request ((int) graph.groupBuses.size(), rate);
}

void AudioEngine::installLiveStretchers (StretcherBuilder::Set set, double rate)
{
    if (rate != stretcherRequestRate)
        return; // a later request for another rate is under way
    stretcherRequestRate = 0.0;
    if (rate != liveStretcherRate() || set.size() != graph.groupBuses.size())
    {
        // The song's rate changed while they were built: build for the new one.
        requestLiveStretchers();
        return;
    }

    size_t i = 0;
    for (auto& [name, bus] : graph.groupBuses)
    {
        // The stretcher replaced is freed here, on the message thread.
        auto replaced = bus->stretch->installStretcher (std::move (set[i++]), rate);
        juce::ignoreUnused (replaced);
    }
    liveStretchersBuiltOnce = true;
    debugLog ("AudioEngine: live stretchers ready at " + juce::String (rate) + " Hz");
    applyLiveStretchWhenStopped();
}

void AudioEngine::applyLiveStretchWhenStopped()
{
    if (! liveStretchWanted || ! stretchBypassed || ! liveStretchersReady())
        return;
    if (graph.masterTransport.isPlaying())
    {
        // Live stretch switches in only while the transport stands (like a change of tempo or key).
        if (! liveStretchApplyScheduled)
        {
            liveStretchApplyScheduled = true;
            juce::Timer::callAfterDelay (50, [this, weak = std::weak_ptr<Liveness> (liveness)]
            {
                if (weak.lock() == nullptr)
                    return;
                liveStretchApplyScheduled = false;
                applyLiveStretchWhenStopped();
            });
        }
        return;
    }

    const bool keepSongTime = isSessionReady;
    const auto songTime = keepSongTime ? computeTickSongTime() : 0.0;
    // What was asked for last, now that it can be had.
    setStretchBypass (false);
    // Switching the stretchers in moves where the stems are read: start them afresh there (and
    // keep the armed loop's hold on the stretchers' state, which that seek used up).
    if (keepSongTime && ! stretchBypassed)
    {
        repositionKeepingSongTime (songTime);
        armStretchKeepStateForLoops();
    }
}

void AudioEngine::setStretchBypass (bool bypass)
{
    liveStretchWanted = ! bypass;
    // Stretchers are built when live stretch is first asked for, and rebuilt for a new song rate
    // once they have been used, both off the message thread.
    const bool ready = liveStretchersReady();
    if (! ready && (! bypass || liveStretchersBuiltOnce))
        requestLiveStretchers();
    // Until they are in place the buses pass the stems through.
    if (! ready)
        bypass = true;

    stretchBypassed = bypass;
    // Live, the buses render one device block ahead on the render pool (at the song's rate, with
    // room for the resampler's uneven pulls); bypassed they add no latency.
    int ahead = 0;
    if (! bypass)
        if (auto* device = devices.deviceManager.getCurrentAudioDevice(); device != nullptr && device->getCurrentSampleRate() > 0.0)
        {
            const auto session = sessionSampleRate.load();
            const auto scale = session > 0.0 ? session / device->getCurrentSampleRate() : 1.0;
            ahead = (int) std::ceil (device->getCurrentBufferSizeSamples() * scale) + 16;
        }
    graph.setBusesBypass (bypass, ahead);

    // The song-locked direct sources wait for the stretched music: the stretchers' latency in
    // force, at the device rate.
    int delay = 0;
    if (! bypass)
    {
        // One latency for all buses, the largest their settings need (tempo and key change only
        // while paused, so the stretchers restart with it).
        int latency = 0;
        for (const auto& [name, bus] : graph.groupBuses)
            latency = std::max (latency, bus->stretch->latencyFor (bus->stretch->rate.load(), bus->stretch->semitones.load()));
        for (auto& [name, bus] : graph.groupBuses)
            bus->stretch->setLatencySamples (latency);
        const auto session = sessionSampleRate.load();
        const auto device = deviceSampleRate.load();
        delay = juce::roundToInt (getLiveStretchLatencySamples() * (session > 0.0 ? device / session : 1.0));
    }
    graph.router->setSongLockedDelay (delay);
}

void AudioEngine::setActiveSongId (const juce::String& songId)
{
    activeSongId = songId;
    {
        const juce::SpinLock::ScopedLockType lock (activeSongIdLock);
        activeSongIdBuffer.fill (0);
        songId.copyToUTF8 (activeSongIdBuffer.data(), activeSongIdBuffer.size());
    }
    graph.flags.sessionPresent = songId.isNotEmpty();
}

bool AudioEngine::copyActiveSongId (char* out, size_t capacity, bool tryOnly) const noexcept
{
    if (out == nullptr || capacity == 0)
        return false;
    out[0] = 0;

    const juce::SpinLock::ScopedTryLockType attempt (activeSongIdLock);
    if (! attempt.isLocked())
    {
        if (tryOnly)
            return false;
        const juce::SpinLock::ScopedLockType lock (activeSongIdLock);
        return copyActiveSongId (out, capacity, true);
    }

    size_t length = std::strlen (activeSongIdBuffer.data());
    if (length >= capacity)
    {
        length = capacity - 1;
        // Never end inside a UTF-8 sequence: back up over continuation bytes.
        while (length > 0 && (static_cast<unsigned char> (activeSongIdBuffer[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy (out, activeSongIdBuffer.data(), length);
    out[length] = 0;
    return length > 0;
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

void AudioEngine::setAutomationCues (const core::Json& payload)
{
    static const core::Json emptyArray = core::Json::array();
    static const core::Json emptyObject = core::Json::object();
    const auto member = [&payload] (const char* key, const core::Json& absent) -> const core::Json&
    {
        const auto* found = core::findMember (payload, key);
        return found != nullptr ? *found : absent;
    };

    automationCues = core::readAutomationCues (member ("cues", emptyArray));
    automationBaseState = core::readAutomationBaseState (member ("baseState", emptyObject));
    automationOverrides = core::readAutomationOverrides (member ("overrides", emptyArray));
    automationSongMap = core::readAutomationSongMap (member ("songMap", emptyObject));
}
} // namespace quorvelle
