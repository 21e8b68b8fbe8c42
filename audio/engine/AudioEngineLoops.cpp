// Loops: the loop region, loop seeks and boundary seeks live in `loops`, which reaches back into the
// engine through the link below (the loop-region source, the session rate, the master transport,
// the buses' keep-state marks, the crossfade, the click and cue positions and the counts).
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::LoopsLink final : LoopsClient
{
    explicit LoopsLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& payload) override { engine.sendEvent (payload); }
    LoopRegionSource* loopRegion() noexcept override { return &engine.graph.getLoopRegion(); }
    double sessionRate() noexcept override { return engine.session.getSampleRate(); }

    bool songChainReady() override { return engine.graph.getSongResampler() != nullptr && engine.devices.getDeviceSampleRate() > 0.0; }
    void setTransportPosition (double transportSeconds) override { engine.graph.getMasterTransport().setPosition (transportSeconds); }
    bool transportPlaying() override { return engine.graph.getMasterTransport().isPlaying(); }
    void publishTransport() override { engine.playback.publishTransportNow(); }

    void setKeepStateOnSeek (bool keep) noexcept override { engine.graph.setBusesKeepStateOnSeek (keep); }
    bool hasCrossfade() override { return engine.graph.musicCrossfadeSlot() != nullptr; }
    void triggerCrossfade() override
    {
        if (engine.graph.musicCrossfadeSlot() != nullptr)
            engine.graph.musicCrossfadeSlot()->trigger();
    }

    void setClickLoopEnd (double songTime) override
    {
        if (engine.graph.metronomeSlot() != nullptr)
            engine.graph.setMetronomeLoopEndBoundary (songTime);
    }
    void setClickJumpBoundary (double songTime) noexcept override
    {
        if (engine.graph.metronomeSlot() != nullptr)
            engine.graph.setMetronomeJumpBoundary (songTime);
    }
    void syncClickTo (double songTime) override { engine.playback.syncMetronomePosition (songTime); }
    void songMoved (int64_t position, double songTime, double transportSeconds, double tailSeconds) noexcept override
    {
        engine.counts.onCountPosition (position, songTime);
        if (engine.graph.metronomeSlot() != nullptr)
        {
            engine.graph.setMetronomeJumpBoundary (-1.0);
            engine.graph.setMetronomePendingSeek (songTime, tailSeconds);
        }
        if (engine.graph.getCueSource() != nullptr)
            engine.graph.setCuePendingSeek (transportSeconds);
    }

    AudioEngine& engine;
};

std::unique_ptr<LoopsClient> EngineWiring::loopsLink (AudioEngine& engine) { return std::make_unique<LoopsLink> (engine); }
} // namespace quorvelle
