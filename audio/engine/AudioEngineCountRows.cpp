// The small engine operations behind the bridge's count, count-jump and beat-list rows. Message
// thread; the sources they reach take their own locks.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
void AudioEngine::cancelStandaloneCountIn() { counts.cancelStandaloneCountIn(); }
void AudioEngine::setCountInLoopsRemaining (int remaining) { counts.setCountInLoopsRemaining (remaining); }
void AudioEngine::updateCountInSection (const juce::String& sectionName) { counts.updateCountInSection (sectionName); }
void AudioEngine::setBoundaryCountJump (bool active) { counts.setBoundaryCountJump (active); }

void AudioEngine::setCountJumpTempo (double bpm, int newNumerator, int newDenominator, double truncateSec)
{
    counts.setCountJumpTempo (bpm, newNumerator, newDenominator, truncateSec);
}

void AudioEngine::setCueBeatmap (const std::vector<double>& times)
{
    if (graph.cue != nullptr)
        graph.cue->setBeatmap (times);
}

void AudioEngine::setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beatNumbers)
{
    if (graph.metronome != nullptr)
    {
        if (times.empty() && beatNumbers.empty())
            graph.metronome->clearBeatmap();
        else
            graph.metronome->setBeatmap (times, std::vector<int32_t> (beatNumbers.begin(), beatNumbers.end()));
    }
    if (graph.cue != nullptr)
        graph.cue->setBeatmap (times);
}

void AudioEngine::setQueuedIsLinearSongMap (bool linear)
{
    overlap.queuedIsLinearSongMap.store (linear);
}

void AudioEngine::armPreserveSession()
{
    preloadSlot.armPreserveSession();
}

AudioEngine::CountRowsProbe AudioEngine::getCountRowsProbeForTesting() const
{
    CountRowsProbe probe;
    probe.boundaryCountJump = counts.boundaryCountJump;
    probe.countJumpPrimed = counts.countJumpPrimed;
    probe.queuedIsLinearSongMap = overlap.queuedIsLinearSongMap.load();
    probe.preserveSessionArmed = preloadSlot.preserveSessionArmed;
    probe.standaloneCountInActive = graph.flags.standaloneCountInActive.load();
    probe.countInRunning = graph.flags.countInRunning.load();
    probe.countJumpTempo = counts.countJumpTempo;
    probe.countJumpActive = counts.countJumpArmed.load();
    probe.countJumpFallbackRequested = counts.countJumpFallbackRequested.load();
    probe.overlayDeferred = counts.regionVoiceRearm.load();
    probe.countJumpLanding = counts.countJumpLanding.load();
    probe.countRegionStart = counts.countRegionStart.load();
    probe.countRegionEnd = counts.countRegionEnd.load();
    return probe;
}

void AudioEngine::setCountFlagsForTesting (bool standaloneActive, bool running, bool primed)
{
    graph.flags.standaloneCountInActive.store (standaloneActive);
    graph.flags.countInRunning.store (running);
    counts.countJumpPrimed = primed;
}
} // namespace quorvelle
