// The transport's and the transport operations' way back into the engine.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// The transport's and the transport operations' way back into the engine: the click and the cues
// start with the song; the session, the graph writes that are not theirs and the engine's steps
// around a pause, a resume and a full reset.
struct EngineWiring::TransportLink final : PlaybackClient
{
    TransportLink (AudioEngine& owner, EngineWiring::TransportParts partsToUse) : engine (owner), parts (partsToUse) {}

    void alignClickAndCuesAt (int offset) noexcept override
    {
        if (parts.graph.metronomeSlot() != nullptr)
            parts.graph.metronomeSlot()->setStartOffset (offset);
        if (parts.graph.getCueSource() != nullptr)
            parts.graph.getCueSource()->setStartOffset (offset);
    }

    void startBuiltCount() noexcept override
    {
        // The count's flags, then the source: the router takes the count from this block on and
        // holds the song until its end; the click waits for the song.
        auto* countIn = parts.graph.countInSlot().get();
        if (countIn == nullptr)
            return;
        engine.counts.countInState.completedAtSample.store (-1);
        engine.counts.countInState.counting.store (true);
        parts.graph.setCountHold (true);
        countIn->active.store (true);
    }

    void startRegionVoices() noexcept override
    {
        if (auto* countIn = parts.graph.countInSlot().get())
            countIn->restartRegionOverlay();
    }

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }

    bool sessionReady() override { return parts.session.isReady(); }
    int trackCount() override { return parts.session.trackCount(); }
    int numerator() override { return parts.session.getTimeSignature().first; }
    int denominator() override { return parts.session.getTimeSignature().second; }
    bool stemsCarryStftDelay() override { return parts.session.stemsCarryStftDelay(); }
    double deviceRate() override { return parts.devices.getDeviceSampleRate(); }
    double sessionRate() noexcept override { return parts.session.getSampleRate(); }
    int64_t playedPositionSamples() noexcept override
    {
        const auto& buses = parts.graph.getGroupBuses();
        return buses.empty() ? 0 : buses.begin()->second->ahead->getNextReadPosition();
    }
    void auditLine (const char* line) noexcept override { parts.graph.auditLine (line); }

    void setSongChainPosition (double transportSeconds) override { parts.loops.setSongChainPosition (transportSeconds); }
    void clearSongLockedDelay() override { parts.graph.getRouter().clearSongLockedDelay(); }
    void setCountInTiming (double bpm, int n, int d, double voiceSampleRate) override
    {
        parts.graph.setCountInTiming (bpm, n, d, parts.devices.getDeviceSampleRate(), voiceSampleRate);
    }
    void setCountInSubdivisionLevels (float eighth, float sixteenth) override { parts.graph.setCountInSubdivisionLevels (eighth, sixteenth); }

    double tickSongTime() override { return parts.playbackReporter.computeTickSongTime(); }
    void applyPlainDeferredSetupNow (double songPosition) override { parts.preloadActivation.applyPlainDeferredSetupNow (songPosition); }
    void applyDeferredSetup (double songPosition) override { parts.preloadActivation.applyDeferredSetup (songPosition); }
    void transportResumed() override { parts.playbackReporter.tickDiagWindowEndMs = (int64_t) juce::Time::getMillisecondCounter() + 5000; }
    void silenceForFullReset() override
    {
        // The slots' chains give their cache holders back and are destroyed off the message thread.
        parts.pads.silencePadsForFullReset();
        if (parts.graph.padBusGainSlot() != nullptr)
            parts.graph.padBusGainSlot()->setGain (1.0f, 0.02f);
        if (parts.graph.metronomeVolumeGainSlot() != nullptr)
            parts.graph.metronomeVolumeGainSlot()->setGain (0.0f, 0.02f);
        parts.mixer.metronomeMute = false;
        parts.mixer.metronomeSolo = false;
    }

    AudioEngine& engine;
    const EngineWiring::TransportParts parts;
};

void AudioEngine::startWhenStretchersAllow (std::function<void()> start)
{
    dropHeldStart();
    if (liveStretch.prepareForStart())
    {
        start();
        return;
    }

    // The stretchers for the tempo and key asked for are under way: the start waits for them in
    // the transport's machine, and the message thread goes on.
    heldStart.start = std::move (start);
    heldStart.sinceMs = juce::Time::getMillisecondCounterHiRes();
    const auto generation = ++heldStart.generation;
    transport.getMachine().post ({ TransportCommand::Kind::awaitStretchers });
    juce::Logger::writeToLog ("AudioEngine: start held until the live stretchers are in place");
    EngineWiring::callAfter (*this, LiveStretch::startWaitMs, [this, generation]
    {
        if (heldStart.start != nullptr && heldStart.generation == generation)
            releaseHeldStart (false);
    });
}

void AudioEngine::dropHeldStart()
{
    if (heldStart.start == nullptr)
        return;
    heldStart.start = nullptr;
    ++heldStart.generation;
    // The machine stands again (it counted the held start as waiting).
    transport.getMachine().beginHalt();
    transport.getMachine().endHalt();
}

void AudioEngine::releaseHeldStart (bool inPlace)
{
    if (heldStart.start == nullptr)
        return;
    auto start = std::move (heldStart.start);
    heldStart.start = nullptr;
    ++heldStart.generation;
    const auto waited = juce::String (juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - heldStart.sinceMs));
    if (inPlace)
        debugLog ("AudioEngine: start waited " + waited + " ms for the live stretchers");
    else
    {
        debugLog ("AudioEngine: live stretchers not ready after " + waited + " ms: the song starts at its recorded tempo and key");
        liveStretch.startWithoutStretchers();
    }
    start();
}

std::unique_ptr<PlaybackClient> EngineWiring::transportLink (AudioEngine& engine, TransportParts parts)
{
    return std::make_unique<TransportLink> (engine, parts);
}
} // namespace quorvelle
