// Loops: the loop region, loop seeks and boundary seeks live in `loops`, which reaches back into the
// engine through the link below (the loop-region source, the session rate, the master transport,
// the buses' keep-state marks, the crossfade, the click and cue positions and the counts).
#include "audio/engine/EngineWiring.h"
#include "audio/transport/CountStep.h"

namespace quorvelle
{
struct EngineWiring::LoopsLink final : LoopsClient
{
    LoopsLink (AudioEngine& owner, EngineWiring::LoopsParts partsToUse) : engine (owner), parts (partsToUse) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& payload) override { engine.sendEvent (payload); }
    LoopRegionSource* loopRegion() noexcept override { return &parts.graph.getLoopRegion(); }
    double sessionRate() noexcept override { return parts.session.getSampleRate(); }

    bool songChainReady() override { return parts.graph.getSongResampler() != nullptr && parts.devices.getDeviceSampleRate() > 0.0; }
    bool setTransportPosition (double transportSeconds, bool inBlock) noexcept override
    {
        auto& master = parts.graph.getMasterTransport();
        if (inBlock)
            return master.setPositionIfFree (transportSeconds);
        master.setPosition (transportSeconds);
        return true;
    }
    void publishTransport() override { parts.playback.publishTransportNow(); }

    void setKeepStateOnSeek (bool keep) noexcept override { parts.graph.setBusesKeepStateOnSeek (keep); }
    void setLeadInOnSeek (bool leadIn) noexcept override { parts.graph.setBusesLeadInOnSeek (leadIn); }
    bool hasCrossfade() override { return parts.graph.musicCrossfadeSlot() != nullptr; }
    void triggerCrossfade() noexcept override
    {
        if (parts.graph.musicCrossfadeSlot() != nullptr)
            parts.graph.musicCrossfadeSlot()->trigger();
    }

    void setClickLoopEnd (double songTime) override
    {
        if (parts.graph.metronomeSlot() != nullptr)
            parts.graph.setMetronomeLoopEndBoundary (songTime);
    }
    void setClickJumpBoundary (double songTime) noexcept override
    {
        if (parts.graph.metronomeSlot() != nullptr)
            parts.graph.setMetronomeJumpBoundary (songTime);
    }
    void clearSongLockedDelay() noexcept override { parts.graph.getRouter().clearSongLockedDelay(); }
    void takeSongSwitch() noexcept override
    {
        // What the message thread converts from here on is the next song's.
        if (const auto rate = parts.graph.takeRateAtSongSwitch(); rate > 0.0)
            parts.session.setSampleRate (rate);
        parts.graph.takeBypassAtSongSwitch();
        parts.graph.takeTimingAtSongSwitch();
    }
    void leadSongLockedSources (int deviceSamples) noexcept override { parts.graph.getRouter().leadSongLockedSources (deviceSamples); }
    void setClickBpm (double bpm) noexcept override
    {
        if (auto* metronome = parts.graph.metronomeSlot().get())
            metronome->setBpm (bpm);
        if (auto* cue = parts.graph.getCueSource())
            cue->setBpm (bpm);
    }
    // Where the song moved: the click to the song time, the cue source to its transport position.
    void syncClickTo (double songTime, double transportSeconds) noexcept override
    {
        if (auto* metronome = parts.graph.metronomeSlot().get())
            metronome->seekToTime (songTime);
        if (auto* cue = parts.graph.getCueSource())
            if (const auto rate = cue->getSampleRate(); rate > 0.0)
                cue->setNextReadPosition ((juce::int64) (transportSeconds * rate));
    }
    void songMoved (int64_t position, double songTime, double transportSeconds, double tailSeconds) noexcept override
    {
        parts.counts.step().onCountPosition (position, songTime);
        if (parts.graph.metronomeSlot() != nullptr)
        {
            parts.graph.setMetronomeJumpBoundary (-1.0);
            parts.graph.setMetronomePendingSeek (songTime, tailSeconds);
        }
        if (parts.graph.getCueSource() != nullptr)
            parts.graph.setCuePendingSeek (transportSeconds);
    }

    // The song chain as the transport's machine moves it through the loop step (audio thread, or the
    // posting thread while nothing renders).
    void setLoop (int64_t start, int64_t end, bool active) noexcept override { parts.graph.getLoopRegion().setLoopRegion (start, end, active); }
    void setJump (int64_t trigger, int64_t target, bool armed) noexcept override { parts.graph.getLoopRegion().setJump (trigger, target, armed); }
    void jumpUnderCrossfade (int64_t target) noexcept override
    {
        // As a loop seek: the stretchers keep their state across the jump, which the crossfade covers;
        // the click, the cues and the counts follow through the position callback.
        parts.graph.setBusesKeepStateOnSeek (true);
        parts.graph.getLoopRegion().requestSeek (target, false);
        if (parts.graph.musicCrossfadeSlot() != nullptr)
            parts.graph.musicCrossfadeSlot()->trigger();
    }

    AudioEngine& engine;
    const EngineWiring::LoopsParts parts;
};

std::unique_ptr<LoopsClient> EngineWiring::loopsLink (AudioEngine& engine, LoopsParts parts)
{
    return std::make_unique<LoopsLink> (engine, parts);
}
} // namespace quorvelle
