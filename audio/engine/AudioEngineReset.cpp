// The end of a session's way back into the engine: the session's state, the workers, the pads and
// the preloaded song's slot.
#include "audio/engine/EngineWiring.h"
#include "audio/engine/SessionReset.h"

namespace quorvelle
{
// Lets the session reset work through the SessionResetClient interface, with calls passed on to
// the engine or to the part that owns the state. Most are plain forwards, but endSession changes
// three pieces of state together, and takePreserveSessionArmed lowers the flag it reads. The link
// owns neither the engine nor the parts, so both must outlive it.
struct EngineWiring::SessionResetLink final : SessionResetClient
{
    SessionResetLink (AudioEngine& owner, EngineWiring::SessionResetParts partsToUse) : engine (owner), parts (partsToUse) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }

    bool stemsCarryStftDelay() override { return parts.session.stemsCarryStftDelay(); }
    juce::String stretchSongId() override { return parts.loads.getCurrentSongIdForStretch(); }
    void endSession (bool keepActiveSong) override
    {
        // Readiness goes first, before the song id and the stretch ticket change under anyone who
        // asks for it.
        parts.session.setReady (false);
        if (! keepActiveSong)
            parts.session.setActiveSongId ({});
        ++parts.stemStretch.stretchTicket;
    }
    void newLoadTicket() override { parts.loads.nextLoadTicket(); }
    void clearLoadingSongId() override { parts.session.currentLoadingSongId.clear(); }
    void clearTracks() override { parts.session.clearTracks(); }
    void forEachStem (const std::function<void (const LoadedTrack&)>& visit) override
    {
        // The visitor gets the stems read-only and without their ids.
        parts.session.forEachTrack ([&visit] (const juce::String&, const LoadedTrack& track) { visit (track); });
    }

    // This thread and the peak thread are lent as raw pointers; their owners keep them.
    juce::Thread* offlineStretchThread() override { return parts.stemStretch.getOfflineStretchThread(); }
    juce::Thread* peakThread() override { return parts.loads.peakGenerator.get(); }
    bool loaderBusy() override { return parts.loads.getLoader()->isBusy(); }
    void cancelLoaderRun() override { parts.loads.getLoader()->cancelRun(); }
    void cancelPreloadRun() override
    {
        parts.preloadSlot.getPreloader().cancelRun();
    }
    bool headOnlyLoadRunning() override { return parts.preloadSlot.headOnlyLoadRunning; }

    void resetPadSlot (int slot) override { parts.pads.resetPadSlot (slot); }

    bool hasPreloadedSession() override { return parts.preloadSlot.hasPreloadedSession(); }
    juce::String preloadedSongId() override { return engine.getPreloadedSongId(); }
    // Read and lowered in one step: after preserveActiveAsPreload the first call gives true, the
    // next one false, and evictions work again.
    bool takePreserveSessionArmed() override { return std::exchange (parts.preloadSlot.preserveSessionArmed, false); }
    void dropPreloadedSession() override { parts.preloadSlot.dropPreloadedSession(); }

    AudioEngine& engine;
    // The struct is const, but its references still allow the parts themselves to be changed.
    const EngineWiring::SessionResetParts parts;
};

std::unique_ptr<SessionResetClient> EngineWiring::sessionResetLink (AudioEngine& engine, SessionResetParts parts)
{
    return std::make_unique<SessionResetLink> (engine, parts);
}
} // namespace quorvelle
