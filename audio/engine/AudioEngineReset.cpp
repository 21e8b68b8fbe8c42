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

    bool stemsCarryStftDelay() override { return engine.session.stemsCarryStftDelay(); }
    juce::String stretchSongId() override { return engine.loads.getCurrentSongIdForStretch(); }
    void endSession (bool keepActiveSong) override
    {
        engine.session.setReady (false);
        if (! keepActiveSong)
            engine.session.setActiveSongId ({});
        ++engine.stemStretch.stretchTicket;
    }
    void newLoadTicket() override { engine.loads.nextLoadTicket(); }
    void clearLoadingSongId() override { engine.session.currentLoadingSongId.clear(); }
    void clearTracks() override { engine.session.tracks.clear(); }

    juce::Thread* offlineStretchThread() override { return engine.stemStretch.getOfflineStretchThread(); }
    juce::Thread* peakThread() override { return engine.loads.peakGenerator.get(); }
    bool loaderBusy() override { return engine.loads.getLoader()->isBusy(); }
    void cancelLoaderRun() override { engine.loads.getLoader()->cancelRun(); }
    void cancelPreloadRun() override
    {
        engine.preloadSlot.getPreloader().cancelRun();
    }
    bool headOnlyLoadRunning() override { return engine.preloadSlot.headOnlyLoadRunning; }

    void resetPadSlot (int slot) override { engine.pads.resetPadSlot (slot); }

    bool hasPreloadedSession() override { return engine.preloadSlot.hasPreloadedSession(); }
    juce::String preloadedSongId() override { return engine.getPreloadedSongId(); }
    bool takePreserveSessionArmed() override { return std::exchange (engine.preloadSlot.preserveSessionArmed, false); }
    void dropPreloadedSession() override { engine.preloadSlot.dropPreloadedSession(); }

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
