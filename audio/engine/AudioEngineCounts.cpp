// Counts: the rows forward to `counts`, which reaches back into the engine through the link below
// (the rates, the song's tempo, the count hold and the standalone flag, the gate, the landing seek
// and the music gain).
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
struct AudioEngine::CountsLink final : CountsClient
{
    explicit CountsLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    double deviceRate() override { return engine.deviceSampleRate.load(); }
    double sessionRate() override { return engine.session.sessionSampleRate.load(); }
    CountJumpTempo songTempo() override { return { engine.transport.currentBpm.load(), engine.session.numerator, engine.session.denominator, 0.0 }; }
    int64_t transportSampleForSongTime (double seconds) override
    {
        return (int64_t) ((seconds / engine.getTempoRatio() + engine.transport.songTimeOffset) * engine.session.sessionSampleRate.load());
    }
    bool transportRunning() override { return engine.transport.isRunning(); }
    void shutPlaybackGate() override { engine.graph.flags.playbackGate = false; }
    void callAfter (int delayMs, std::function<void()> work) override
    {
        juce::Timer::callAfterDelay (delayMs, [weak = std::weak_ptr<Liveness> (engine.liveness), work = std::move (work)]
        {
            if (weak.lock() != nullptr)
                work();
        });
    }

    void setCountHold (bool held) noexcept override { engine.graph.flags.countInRunning = held; }
    void setStandaloneActive (bool active) noexcept override { engine.graph.flags.standaloneCountInActive = active; }
    void seekToLanding (int64_t transportSample) noexcept override { engine.seekToLandingNow (transportSample); }
    void rampMusic (float target) noexcept override { engine.transport.musicGate.holdForCount (target < 0.5f); }

    AudioEngine& engine;
};

std::unique_ptr<CountsClient> AudioEngine::makeCountsLink() { return std::make_unique<CountsLink> (*this); }

void AudioEngine::seekToLandingNow (int64_t transportSample) noexcept
{
    if (graph.loopRegion == nullptr)
        return;
    graph.setBusesKeepStateOnSeek (false);
    graph.loopRegion->requestSeek (transportSample);
}

void AudioEngine::startStandaloneCountIn (double bpm, int newNumerator, int newDenominator, const juce::String& sectionKey,
                                          bool renderClicks, bool renderVoice, float clickGain, float voiceGain)
{
    counts.beginStandaloneCount (bpm, newNumerator, newDenominator, sectionKey, renderClicks, renderVoice, clickGain, voiceGain);
}

void AudioEngine::startCountRegionVoice (double bpm, int newNumerator, int newDenominator, double regionStartSec, double regionEndSec,
                                         double voiceDelaySec, double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey,
                                         double sampleRate)
{
    counts.startCountRegionVoice (bpm, newNumerator, newDenominator, regionStartSec, regionEndSec, voiceDelaySec, voiceSpanSec,
                                  armAfterCountIn, sectionKey, sampleRate);
}

void AudioEngine::primeCountJump (double bpm, int newNumerator, int newDenominator, double truncateSec)
{
    counts.primeCountJump (bpm, newNumerator, newDenominator, truncateSec);
}

void AudioEngine::onCountPosition (int64_t position, double songTime) noexcept { counts.onCountPosition (position, songTime); }
void AudioEngine::onCountJumpEnd() noexcept { counts.finishCountJump(); }
void AudioEngine::updateCountJumpSeekTarget (double timeSeconds) { counts.updateCountJumpSeekTarget (timeSeconds); }
void AudioEngine::handleCountTickMarks() { counts.handleTickMarks(); }
} // namespace quorvelle
