// What the count-row tests read back of the counts, the transition and the preloaded slot, and the
// flags they raise. Message thread.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// Copies the count, transition, preload and graph flags into a plain struct by value, so a test
// can compare them without touching the live state. Each atomic is loaded on its own, so values
// that another thread changes meanwhile may come from different moments.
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
    // Two names differ from their source: this one reports the voice rearm flag, and
    // countJumpActive above reports countJumpArmed.
    probe.overlayDeferred = counts.regionVoiceRearm.load();
    probe.countJumpLanding = counts.countJumpLanding.load();
    probe.countRegionStart = counts.countRegionStart.load();
    probe.countRegionEnd = counts.countRegionEnd.load();
    return probe;
}

// Overwrites all three flags on each call, so pass the current value for one that should stay.
void AudioEngine::setCountFlagsForTesting (bool standaloneActive, bool running, bool primed)
{
    graph.flags.standaloneCountInActive.store (standaloneActive);
    graph.flags.countInRunning.store (running);
    counts.countJumpPrimed = primed;
}
} // namespace quorvelle
