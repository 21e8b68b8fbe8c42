// Counts: the rows forward to `counts`, which reaches back into the engine through the link below
// (the rates, the song's tempo, the count hold and the standalone flag, the gate, the landing seek
// and the music gain).
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::CountsLink final : CountsClient
{
    CountsLink (AudioEngine& owner, EngineWiring::CountsParts partsToUse) : engine (owner), parts (partsToUse) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    double deviceRate() override { return parts.devices.getDeviceSampleRate(); }
    double sessionRate() override { return parts.session.getSampleRate(); }
    CountJumpTempo songTempo() override
    {
        const auto [numerator, denominator] = parts.session.getTimeSignature();
        return { parts.transport.getCurrentBpm(), numerator, denominator, 0.0 };
    }
    int64_t transportSampleForSongTime (double seconds) override
    {
        return (int64_t) (parts.transport.transportSecondsForSongTime (seconds) * parts.session.getSampleRate());
    }
    bool transportRunning() override { return parts.transport.isRunning(); }
    void shutPlaybackGate() override { parts.graph.setPlaybackGate (false); }
    void callAfter (int delayMs, std::function<void()> work) override { EngineWiring::callAfter (engine, delayMs, std::move (work)); }

    void setCountHold (bool held) noexcept override { parts.graph.setCountHold (held); }
    void setStandaloneActive (bool active) noexcept override { parts.graph.setStandaloneCountActive (active); }
    void seekToLanding (int64_t transportSample) noexcept override { parts.graph.seekToLanding (transportSample); }
    void rampMusic (float target) noexcept override { parts.transport.musicGateForAudio().holdForCount (target < 0.5f); }

    AudioEngine& engine;
    const EngineWiring::CountsParts parts;
};

std::unique_ptr<CountsClient> EngineWiring::countsLink (AudioEngine& engine, CountsParts parts)
{
    return std::make_unique<CountsLink> (engine, parts);
}
} // namespace quorvelle
