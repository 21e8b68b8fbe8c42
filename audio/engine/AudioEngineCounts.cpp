// Counts: the rows forward to `counts`, which reaches back into the engine through the link below
// (the rates, the song's tempo, the count hold and the standalone flag, the gate, the landing seek
// and the music gain).
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::CountsLink final : CountsClient
{
    explicit CountsLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    double deviceRate() override { return engine.devices.deviceSampleRate.load(); }
    double sessionRate() override { return engine.session.sessionSampleRate.load(); }
    CountJumpTempo songTempo() override { return { engine.transport.currentBpm.load(), engine.session.numerator, engine.session.denominator, 0.0 }; }
    int64_t transportSampleForSongTime (double seconds) override
    {
        return (int64_t) (engine.transport.transportSecondsForSongTime (seconds) * engine.session.sessionSampleRate.load());
    }
    bool transportRunning() override { return engine.transport.isRunning(); }
    void shutPlaybackGate() override { engine.graph.flags.playbackGate = false; }
    void callAfter (int delayMs, std::function<void()> work) override { EngineWiring::callAfter (engine, delayMs, std::move (work)); }

    void setCountHold (bool held) noexcept override { engine.graph.flags.countInRunning = held; }
    void setStandaloneActive (bool active) noexcept override { engine.graph.flags.standaloneCountInActive = active; }
    void seekToLanding (int64_t transportSample) noexcept override { engine.graph.seekToLanding (transportSample); }
    void rampMusic (float target) noexcept override { engine.transport.musicGate.holdForCount (target < 0.5f); }

    AudioEngine& engine;
};

std::unique_ptr<CountsClient> EngineWiring::countsLink (AudioEngine& engine) { return std::make_unique<CountsLink> (engine); }

} // namespace quorvelle
