// Click sections: the rows forward to `clickSections`, which reaches back into the engine through
// the link below (the music gain, the transport, the count hold, the cue voice and the events).
#include "audio/engine/EngineWiring.h"

#include <cmath>

namespace quorvelle
{
struct EngineWiring::ClickSectionsLink final : ClickSectionsClient
{
    explicit ClickSectionsLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    bool transportPlays() override { return engine.graph.getMasterTransport().isPlaying(); }
    int64_t transportSampleFor (double songTime) override
    {
        const auto rate = engine.session.getSampleRate();
        if (! (songTime >= 0.0) || ! (rate > 0.0))
            return -1;
        const auto position = engine.transport.transportSecondsForSongTime (songTime) * rate;
        return std::isfinite (position) && position < 9.0e18 ? (int64_t) std::trunc (position) : -1;
    }
    void clearRateChange() override { engine.graph.clearDeviceRateChangedDuringClickSection(); }
    void setCueClickSectionFlag (bool on) override { engine.graph.setCueClickSection (on); }
    void setPlaybackGate (bool open) override { engine.graph.setPlaybackGate (open); }
    void setCountHold (bool held) override { engine.graph.setCountHold (held); }
    void setMusicGain (float gain) override { engine.transport.musicGate.muteForClickSection (gain); }
    void restoreMusicAfterCancel (bool transportRunning) override { engine.transport.musicGate.restoreAfterClickSectionCancel (transportRunning); }
    void seekQuietly (double songTime) override
    {
        engine.playback.quietSeek = true;
        engine.seek (songTime);
        engine.playback.quietSeek = false;
    }

    bool canSpeak() const noexcept override { return engine.graph.getCueSource() != nullptr; }
    bool triggerIndication (const juce::String& indicationId, const juce::String& markerId) noexcept override
    {
        return engine.graph.getCueSource()->triggerIndication (indicationId, markerId);
    }
    void triggerCueByName (const juce::String& name) noexcept override { engine.graph.getCueSource()->triggerCueByName (name); }
    void auditLine (const char* line) noexcept override { engine.graph.auditLine (line); }
    void seekToLanding (int64_t transportSample) noexcept override { engine.graph.seekToLanding (transportSample); }
    void rampMusicUp() noexcept override { engine.transport.musicGate.rampUpForClickSection(); }

    AudioEngine& engine;
};

std::unique_ptr<ClickSectionsClient> EngineWiring::clickSectionsLink (AudioEngine& engine) { return std::make_unique<ClickSectionsLink> (engine); }

void AudioEngine::startClickSection (const juce::String& entryId, const juce::String& mode, double bpm, int newNumerator, int newDenominator,
                                     int bars, double nextSeekTarget, const juce::var& indications, const juce::String& warningIndicationId,
                                     const juce::String& warningSectionName, const juce::String& warningSelfIndicationId,
                                     const juce::String& warningSelfSectionName, bool repeatOnce, bool suppressFirstFire)
{
    clickSections.start ({ entryId, mode, bpm, newNumerator, newDenominator, bars, nextSeekTarget, indications, warningIndicationId,
                           warningSectionName, warningSelfIndicationId, warningSelfSectionName, repeatOnce, suppressFirstFire });
}

} // namespace quorvelle
