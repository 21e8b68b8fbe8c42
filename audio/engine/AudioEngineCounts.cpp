// Counts: the rows forward to `counts`, which reaches back into the engine through the link below
// (the rates, the song's tempo, the count hold and the standalone flag, the gate, the landing seek
// and the music gain). Then what the count-row tests read back.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::CountsLink final : CountsClient
{
    explicit CountsLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    double deviceRate() override { return engine.devices.getDeviceSampleRate(); }
    double sessionRate() override { return engine.session.getSampleRate(); }
    CountJumpTempo songTempo() override { return { engine.transport.getCurrentBpm(), engine.session.numerator, engine.session.denominator, 0.0 }; }
    int64_t transportSampleForSongTime (double seconds) override
    {
        return (int64_t) (engine.transport.transportSecondsForSongTime (seconds) * engine.session.getSampleRate());
    }
    bool transportRunning() override { return engine.transport.isRunning(); }
    void shutPlaybackGate() override { engine.graph.setPlaybackGate (false); }
    void callAfter (int delayMs, std::function<void()> work) override { EngineWiring::callAfter (engine, delayMs, std::move (work)); }

    void setCountHold (bool held) noexcept override { engine.graph.setCountHold (held); }
    void setStandaloneActive (bool active) noexcept override { engine.graph.setStandaloneCountActive (active); }
    void seekToLanding (int64_t transportSample) noexcept override { engine.graph.seekToLanding (transportSample); }
    void rampMusic (float target) noexcept override { engine.transport.musicGate.holdForCount (target < 0.5f); }

    AudioEngine& engine;
};

std::unique_ptr<CountsClient> EngineWiring::countsLink (AudioEngine& engine) { return std::make_unique<CountsLink> (engine); }

//==============================================================================
// What the count-row tests read back of the counts, the transition and the preloaded slot, and the
// flags they raise. Message thread.
AudioEngine::CountRowsProbe AudioEngine::getCountRowsProbeForTesting() const
{
    CountRowsProbe probe;
    probe.boundaryCountJump = counts.boundaryCountJump;
    probe.countJumpPrimed = counts.countJumpPrimed;
    probe.queuedIsLinearSongMap = overlap.queuedIsLinearSongMap.load();
    probe.preserveSessionArmed = preloadSlot.preserveSessionArmed;
    probe.standaloneCountInActive = graph.isStandaloneCountActive();
    probe.countInRunning = graph.isCountHeld();
    probe.countJumpTempo = counts.countJumpTempo;
    probe.countJumpActive = counts.isCountJumpArmed();
    probe.countJumpFallbackRequested = counts.countJumpFallbackRequested.load();
    probe.overlayDeferred = counts.regionVoiceRearm.load();
    probe.countJumpLanding = counts.countJumpLanding.load();
    probe.countRegionStart = counts.countRegionStart.load();
    probe.countRegionEnd = counts.countRegionEnd.load();
    return probe;
}

void AudioEngine::setCountFlagsForTesting (bool standaloneActive, bool running, bool primed)
{
    graph.setStandaloneCountActive (standaloneActive);
    graph.setCountHold (running);
    counts.countJumpPrimed = primed;
}
} // namespace quorvelle
