// Click sections: the rows forward to `clickSections`, which reaches back into the engine through
// the link below (the music gain, the transport, the count hold, the cue voice and the events).
#include "audio/engine/EngineWiring.h"

#include <cmath>

namespace quorvelle
{
// Adapts the ClickSectionsClient interface to the engine: each override passes straight to the
// engine, the graph, the transport or the playback state, and the link adds little logic of its
// own. The exceptions are the conversion from song time to a transport sample and the seek made
// under a flag. It holds the engine by reference, so the engine must outlive it. The overrides
// marked noexcept must not let an exception escape, since that would end the program.
struct EngineWiring::ClickSectionsLink final : ClickSectionsClient
{
    ClickSectionsLink (AudioEngine& owner, EngineWiring::ClickSectionsParts partsToUse) : engine (owner), parts (partsToUse) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    bool transportPlays() override { return parts.graph.getMasterTransport().isPlaying(); }
    int64_t transportSampleFor (double songTime) override
    {
        const auto rate = parts.session.getSampleRate();
        // The negated comparisons also reject NaN, which `songTime < 0.0` would let through; -1
        // stands for no usable sample.
        if (! (songTime >= 0.0) || ! (rate > 0.0))
            return -1;
        const auto position = parts.transport.transportSecondsForSongTime (songTime) * rate;
        // The bound lies just under the int64_t maximum of about 9.22e18, so the cast cannot
        // overflow upwards. A transport position of 2.5 s at 48000 Hz gives sample 120000.
        return std::isfinite (position) && position < 9.0e18 ? (int64_t) std::trunc (position) : -1;
    }
    void clearRateChange() override { parts.graph.clearDeviceRateChangedDuringClickSection(); }
    void setCueClickSectionFlag (bool on) override { parts.graph.setCueClickSection (on); }
    void setPlaybackGate (bool open) override { parts.graph.setPlaybackGate (open); }
    void setCountHold (bool held) override { parts.graph.setCountHold (held); }
    void setMusicGain (float gain) override { parts.transport.muteMusicForClickSection (gain); }
    void restoreMusicAfterCancel (bool transportRunning) override { parts.transport.restoreMusicAfterClickSectionCancel (transportRunning); }
    void seekQuietly (double songTime) override
    {
        // The flag covers only the synchronous part of the seek; anything seek() leaves for later
        // finds it false again.
        parts.playback.quietSeek = true;
        engine.seek (songTime);
        parts.playback.quietSeek = false;
    }

    bool canSpeak() const noexcept override { return parts.graph.getCueSource() != nullptr; }
    bool triggerIndication (const juce::String& indicationId, const juce::String& markerId) noexcept override
    {
        // The cue source is dereferenced unchecked, here and in triggerCueByName(), so canSpeak()
        // must hold first.
        return parts.graph.getCueSource()->triggerIndication (indicationId, markerId);
    }
    void triggerCueByName (const juce::String& name) noexcept override { parts.graph.getCueSource()->triggerCueByName (name); }
    void auditLine (const char* line) noexcept override { parts.graph.auditLine (line); }
    void seekToLanding (int64_t transportSample) noexcept override { parts.graph.seekToLanding (transportSample); }
    void rampMusicUp() noexcept override { parts.transport.musicGateForAudio().rampUpForClickSection(); }

    AudioEngine& engine;
    const EngineWiring::ClickSectionsParts parts;
};

std::unique_ptr<ClickSectionsClient> EngineWiring::clickSectionsLink (AudioEngine& engine, ClickSectionsParts parts)
{
    return std::make_unique<ClickSectionsLink> (engine, parts);
}
} // namespace quorvelle
