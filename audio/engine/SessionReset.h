#pragma once

#include "audio/engine/EngineGraph.h"
#include "audio/transport/Playback.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace quorvelle
{
// What ending a session asks of the rest of the engine: the session's state, the workers that may
// still write into it, the pad slots and the preloaded song's slot.
struct SessionResetClient
{
    virtual ~SessionResetClient() = default;

    // The debug log (sent as an event and written to the log), and an event through the sink.
    virtual void log (const juce::String& line) = 0;
    virtual void sendEvent (const juce::var& event) = 0;

    // The session: whether its stems carry the stretcher's delay, the song the last stretch was for.
    virtual bool stemsCarryStftDelay() = 0;
    virtual juce::String stretchSongId() = 0;
    // The session is no longer ready, the active song id cleared unless kept, the stretch ticket moved.
    virtual void endSession (bool keepActiveSong) = 0;
    // A new load ticket (results of the running load are dropped) and no song loading.
    virtual void newLoadTicket() = 0;
    virtual void clearLoadingSongId() = 0;
    // Destroys the loaded stems (their taps have left the buses).
    virtual void clearTracks() = 0;
    // Visits the loaded stems.
    virtual void forEachStem (const std::function<void (const LoadedTrack&)>& visit) = 0;

    // The workers (null when not made yet): the offline stretch, the peaks, the loader, the preloader.
    virtual juce::Thread* offlineStretchThread() = 0;
    virtual juce::Thread* peakThread() = 0;
    virtual bool loaderBusy() = 0;
    virtual void cancelLoaderRun() = 0;
    virtual void cancelPreloadRun() = 0;
    // A head-only activation's loader still writes into the active stems.
    virtual bool headOnlyLoadRunning() = 0;

    // One pad slot (1 or 2): kept playing, faded out or silenced by its flags.
    virtual void resetPadSlot (int slot) = 0;

    // The preloaded song's slot, and the one-shot mark that keeps it through the next reset.
    virtual bool hasPreloadedSession() = 0;
    virtual juce::String preloadedSongId() = 0;
    virtual bool takePreserveSessionArmed() = 0;
    virtual void dropPreloadedSession() = 0;
};

// Ending the active session: `reset` (workers signalled and waited for, transport stopped, the song
// chain taken apart, pads by their continue flags, the preloaded song unless preserved), the fast
// variant of a song-to-song activation, and cancelling a song load still running.
//
// Threads: message thread only. The waits are bounded: the offline stretch and the peaks 2000 ms,
// a head-only load's loader 3000 ms and then the caller's retry.
// Owns: nothing; the session's state is the engine's, the graph's objects the graph's.
class SessionReset final
{
public:
    SessionReset (SessionResetClient& clientToUse, EngineGraph& graphToUse, Playback& operationsToUse) noexcept
        : client (clientToUse), graph (graphToUse), operations (operationsToUse)
    {
    }
    SessionReset (const SessionReset&) = delete;
    SessionReset& operator= (const SessionReset&) = delete;

    void reset();
    // Keeps the active song id and the preloaded slot for a song-to-song activation.
    void resetFast();
    // The two halves of the reset (the full one, or the fast one) of a song that the next song
    // replaces while it plays: first the workers let go of the song (its music plays on meanwhile);
    // then, once the next song's stems are the heard ones, the song's stems leave their buses and
    // go, without a stop: the transport, the chain and the next song's stems stay as they are.
    void letWorkersGo (bool fast);
    void retireUnderNextSong (bool fast);
    void cancelLoad();

private:
    // Signals the loader, peak and preload workers; a head-only load's loader is waited for
    // (3000 ms, then `retryMs`) because it writes into the tracks about to be freed.
    void signalWorkersForReset (const juce::String& caller, int retryMs);
    // The offline stretcher let go and waited for (2 s), the workers signalled, the peak generator
    // waited for (2 s); the line that says so ends with `tail`.
    void waitOutWorkers (const juce::String& tail);
    bool waitUntilLoaderIdle (int timeoutMs);
    // The song stopped, then the chain and the stems taken apart (`takeSongChainApart`: the song
    // stopped already).
    void stopSongChain();
    void takeSongChainApart();
    void resetPreloadedSession();

    SessionResetClient& client;
    EngineGraph& graph;
    Playback& operations;
};
} // namespace quorvelle
