// The end of a session's way back into the engine: the session's state, the workers, the pads and
// the preloaded song's slot.
#include "audio/engine/EngineWiring.h"
#include "audio/engine/SessionReset.h"

namespace quorvelle
{
struct EngineWiring::SessionResetLink final : SessionResetClient
{
    explicit SessionResetLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }

    bool stemsCarryStftDelay() override { return engine.session.buffersHaveStftDelay; }
    juce::String stretchSongId() override { return engine.loads.currentSongIdForStretch; }
    void endSession (bool keepActiveSong) override
    {
        engine.session.isSessionReady = false;
        if (! keepActiveSong)
            engine.session.setActiveSongId ({});
        ++engine.stemStretch.stretchTicket;
    }
    void newLoadTicket() override { ++engine.loads.loadTicket; }
    void clearLoadingSongId() override { engine.session.currentLoadingSongId.clear(); }
    void clearTracks() override { engine.session.tracks.clear(); }

    juce::Thread* offlineStretchThread() override { return engine.stemStretch.getOfflineStretchThread(); }
    juce::Thread* peakThread() override { return engine.loads.peakGenerator.get(); }
    bool loaderBusy() override { return engine.loads.trackLoader->isBusy(); }
    void cancelLoaderRun() override { engine.loads.trackLoader->cancelRun(); }
    void cancelPreloadRun() override
    {
        if (engine.preloadSlot.preloader != nullptr)
            engine.preloadSlot.preloader->cancelRun();
    }
    bool headOnlyLoadRunning() override { return engine.preloadSlot.headOnlyLoadRunning; }

    void resetPadSlot (int slot) override { engine.pads.resetPadSlot (slot); }

    bool hasPreloadedSession() override { return engine.preloadSlot.hasPreloadedSession(); }
    juce::String preloadedSongId() override { return engine.getPreloadedSongId(); }
    bool takePreserveSessionArmed() override { return std::exchange (engine.preloadSlot.preserveSessionArmed, false); }
    void dropPreloadedSession() override { engine.preloadSlot.preloadedSession.reset(); }

    AudioEngine& engine;
};

void AudioEngine::reset()
{
    EngineWiring::SessionResetLink link (*this);
    SessionReset (link, graph, playback).reset();
}

void AudioEngine::resetFast()
{
    EngineWiring::SessionResetLink link (*this);
    SessionReset (link, graph, playback).resetFast();
}

void AudioEngine::cancelLoad()
{
    EngineWiring::SessionResetLink link (*this);
    SessionReset (link, graph, playback).cancelLoad();
}
} // namespace quorvelle
