#pragma once

#include "audio/engine/EngineRequests.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/Routing.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/SongGate.h"
#include "audio/graph/SongTimingUpdate.h"
#include "audio/loading/PeakGenerator.h"
#include "audio/loading/SongLoader.h"
#include "audio/transport/Overlap.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvelle
{
// What an activation of the preloaded song asks of the engine.
struct PreloadActivationClient
{
    virtual ~PreloadActivationClient() = default;

    virtual void debugLog (const juce::String& line) = 0; // the engine's debug log
    virtual void sendEvent (const juce::var& event) = 0;

    // The song that becomes active, the end of the one before it, and the install.
    virtual int nextLoadTicket() = 0;
    virtual void setLoadingSongId (const juce::String& songId) = 0;
    virtual void setActiveSongId (const juce::String& songId) = 0;
    virtual void setAudioLeadPadSec (double seconds) = 0;
    // The full reset, or the fast one of a song-to-song activation.
    virtual void reset (bool fast) = 0;
    virtual bool sessionReady() = 0;
    // Installs through the session installer on the preload road; true when the timing was deferred.
    virtual bool install (SongSession session) = 0;

    // The stems and what builds them.
    virtual StemMap& tracks() = 0;
    // A described stem's bus, recorded in it (Routing::routeStem).
    virtual TrackBus routeStem (LoadedTrack& track) = 0;
    virtual void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float rampSeconds) = 0;
    virtual SongLoader* loader() = 0;
    virtual PeakGenerator* peaks() = 0;

    // The standalone count and the counts an activation starts.
    virtual bool standaloneCountActive() = 0;
    virtual void setStandaloneCountActive() = 0;
    virtual bool countInSourceActive() = 0;
    // The click and guide levels and mutes the count speaks at, through the mixer's setters.
    virtual void setCountStrip (float clickDb, bool clickMuted, float guideDb, bool guideMuted) = 0;
    virtual void play (bool fromStart, bool forceCountIn, double startPosition, const juce::String& sectionKey, bool sectionPreRoll,
                       double countInBpm, int countInNumerator, int countInDenominator, double countInTruncateSec) = 0;
    virtual void startCountRegionVoice (double bpm, int numerator, int denominator, double regionStartSec, double regionEndSec,
                                        double voiceDelaySec, double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey,
                                        double sampleRate) = 0;

    // The click and the cues.
    virtual MetronomeAudioSource& metronome() = 0;
    virtual CueAudioSource* cue() = 0;
    virtual bool setTimeSignature (int numerator, int denominator) = 0;
    virtual std::pair<int, int> timeSignature() = 0;
    virtual double currentBpm() = 0;

    // The transport.
    virtual double transportSecondsForSongTime (double songTime) = 0;
    virtual void setSongChainPosition (double transportSeconds) = 0;
    virtual void syncMetronomePosition (double songTime) = 0;
    virtual void startTransportForAutoPlay() = 0;
    virtual void publishTransport() = 0;
    virtual bool transportPlaying() = 0;
    virtual double tickSongTime() = 0;

    // The overlap transition: one scheduled, and its first phase activating B.
    virtual bool transitionScheduled() = 0;
    virtual bool transitionPreActivating() = 0;

    // The song change the renderer carries out in one block while the song before plays on: asked
    // with auto-play, a count-in or a region count, the song before playing at the device with
    // nothing counting (through live stretchers that can stop at the switch, or bypassed ones), the
    // next song at any rate (`sessionRate`: the next song's).
    virtual bool canSwitchUnderPlayingSong (const PreloadActivationRequest& request, double sessionRate) = 0;
    // The count-in asked before the next song, built for its tempo and metre and not started
    // (Playback::buildCountForSongSwitch): the key it speaks and the section it was chosen for; empty
    // when none can be built.
    struct SwitchCount
    {
        juce::String key, section;
        bool region = false; // a region count: the next song plays from the region under its voices
        bool begins = false; // a count or voices that the block of the switch starts
        bool silenced = false; // which a pause or a stop asked before that block kept silent
    };
    virtual std::optional<SwitchCount> buildCountForSwitch (const PreloadActivationRequest& request, const PreloadedSession& session) = 0;
    // Posts the switch behind a stop of the song before, with the count built for it
    // (Playback::switchSongWithCount), and its log once it was heard.
    virtual void switchSongWithCount (double songTime, double transportSeconds, uint32_t songTag, bool autoPlay) = 0;
    virtual void announceSwitchedCount (const SwitchCount& count) = 0;
    // The region voices asked (regionVoiceInt), built to begin with the block of the switch
    // (Counts::startCountRegionVoice); and the song before's region count, which ends there.
    virtual void buildRegionVoicesForSwitch (const PreloadActivationRequest& request) = 0;
    virtual void dropCountRegion() = 0;
    // TransportMachine::countsBegunWithSwitch.
    virtual uint32_t countsBegunWithSwitch() = 0;
    // The live stretchers in force stop at the block of the switch (LiveStretch::stopAtSongSwitch),
    // and what is left of them once the switch was carried out or dropped (afterSongSwitch).
    virtual void stopLiveStretchAtSwitch() = 0;
    // The next song's rate, where it is another than the one in force, taken by the block of the
    // switch (EngineGraph::stageRateAtSongSwitch); a dropped switch unstages it.
    virtual void stageRateAtSwitch (double songRate) = 0;
    // The next song's click and cue timing, taken by the block of the switch before the click and
    // the cues move to its start (EngineGraph::stageTimingAtSongSwitch); a dropped switch unstages it.
    virtual void stageTimingAtSwitch (SongTimingUpdate click, SongTimingUpdate cues) = 0;
    virtual void afterSwitch (bool switched) = 0;
    // The halves of the reset (SessionReset::letWorkersGo, retireUnderNextSong).
    virtual void letSongWorkersGo (bool fast) = 0;
    virtual void retireSongUnderNext (bool fast) = 0;
    virtual SongGate& songGate() = 0;
    // Posts the switch (Playback::switchSong): the next song from `songTime`, `transportSeconds` in
    // its own tempo mapping.
    // `startsRegionVoices`: the region voices built for the next song begin with that block.
    virtual void switchSong (double songTime, double transportSeconds, uint32_t songTag, bool startsRegionVoices) = 0;
    // A device renders blocks on its own thread (a posted switch waits for its next block); and the
    // commands a device that stopped giving blocks left queued, carried out here (the tick's catch-up).
    virtual bool rendersBlocks() = 0;
    virtual void catchUpTransport() = 0;
    virtual void detachStem (const LoadedTrack& track) = 0;
    // Installs the song that took over, its chain kept; true when the timing was deferred.
    virtual bool installTakenOver (SongSession session) = 0;
};

// Activation of the preloaded song: the session in the slot becomes the active song without touching
// the disk (its samples are handed to new loaded tracks, never copied), through the session
// installer; then its start position, auto-play and counts. Also the click and cue setup that
// waits while a standalone count speaks (the overlap's `deferred` record): stored at activation,
// applied by the tick once the count has ended, at once on pause and stop, or by the hand-off.
//
// Threads: message thread only; the audio thread never reads the deferred setup (the overlap's first
// phase stages its click part for the hand-off, whose report clears `clickWaiting`).
// The audio thread's part of a switch under the playing song is the transport machine's (SongGate).
// Owns: the switch under the playing song until it completes or goes (the session it consumed and
// the stems waiting in their buses); nothing else between activations; the slot's session it
// consumes belongs to `slot`, the deferred setup to the overlap.
class PreloadActivation final
{
public:
    // One activation (EngineRequests.h).
    using Request = PreloadActivationRequest;

    PreloadActivation (PreloadSlot& slotToUse, DeferredSetup& deferredSetup, PreloadActivationClient& clientToUse)
        : slot (slotToUse), deferred (deferredSetup), client (clientToUse)
    {
    }

    // Makes the preloaded song the active one. False (ACTIVATE_PRELOADED_FAILED sent, nothing
    // changed) when the slot does not hold `request.songId`.
    //
    // While the song before plays and the request asks for auto-play with no count, the next song
    // is made ready under it instead: the workers let go of the song before, the next song's stems
    // join their buses silent (SongGate), and a switch is posted that the device's next block
    // carries out: the song chain, the click and the cues move to the next song's start and its
    // stems sound in place of the others, in one block. The song before plays until then, however
    // long the message thread takes; the tick (`completeSwitchIfTaken`) then makes the next song the
    // active one (SESSION_LOADED) and lets the song before go.
    bool activatePreloadedSong (const Request& request);

    // The tick's step: completes a switch the renderer has carried out; nothing otherwise.
    void completeSwitchIfTaken();
    // Before anything else changes the active song (another activation, a reset): a posted switch
    // takes over and completes, waited for up to `settleWaitMs` while a device renders, and carried
    // out here once none does; one that a rendering device still left undone then goes (its stems
    // leave their buses unheard, the song before plays on, ACTIVATE_PRELOADED_FAILED for it).
    void settleSwitch();
    bool switchPending() const noexcept { return pending.has_value(); }
    static constexpr int settleWaitMs = 500;

    // The installer's timing step: a preloaded song's click and cue setup, or its deferral while a
    // standalone count speaks (the song then starts at `startPosition`).
    void installPreloadedTiming (const SongTiming& timing, bool defer, double startPosition);

    // Applies what is left of a stored setup; the click goes to `songPosition`.
    void applyDeferredSetup (double songPosition);
    // The tick's step: a plain activation's setup once its count has ended.
    void applyDeferredSetupAfterCount();
    // Pause and stop: a plain activation's setup applies at once (the count it waited for ends).
    void applyPlainDeferredSetupNow (double songPosition);

private:
    PreloadSlot& slot;
    DeferredSetup& deferred;
    PreloadActivationClient& client;

    // A song made ready under the playing one, until its switch completes or goes.
    struct PendingSwitch
    {
        std::shared_ptr<PreloadedSession> session;
        Request request;
        int ticket = 0;
        uint32_t songTag = 0;
        std::vector<SessionStem> stems;
        std::vector<ComplementFillJob> fills;
        // The count-in or the region voices built to begin with the switch, and the machine's
        // tally of such beginnings when it was posted.
        std::optional<PreloadActivationClient::SwitchCount> count;
        uint32_t countsBegunBefore = 0;
    };
    std::optional<PendingSwitch> pending;
    // The count of the switch being installed, announced in place of a count's start.
    std::optional<PreloadActivationClient::SwitchCount> switchedCount;

    bool refuseUnlessPreloaded (const juce::String& songId);
    bool switchUnderPlayingSong (const Request& request);
    void completeSwitch();
    void dropSwitch();
    void resetForActivation (const Request& request);
    // The preloaded song as a session to install, with its own steps for `request`.
    // `builtFills`: the stems were built already (a switch under the playing song), with these fills.
    SongSession preloadedSongSession (const std::shared_ptr<PreloadedSession>& session, const Request& request, int ticket,
                                      std::optional<std::vector<ComplementFillJob>> builtFills = std::nullopt);
    // `songTag` (non-zero): the stems join their buses gated by it.
    void buildPreloadedTracks (PreloadedSession& session, std::vector<SessionStem>& stems, std::vector<ComplementFillJob>& fills,
                               uint32_t songTag = 0);
    void startComplementFill (std::vector<ComplementFillJob>& fills);
    // The next song's tempo, beat map and time signature for the click and the cues, staged for the
    // block that switches to it.
    void stageSongTimingForSwitch (const PreloadedSession& session);
    void logPreloadedTempo (const PreloadedSession& session);
    void logActivated (const PreloadedSession& session, const Request& request);
    void startPreloadedPeaks (PreloadedSession& session, int ticket);
    void startPreloadedCounts (const Request& request);
    void applyCountStrip (const Request& request);
    void finishPreloadedActivation (const Request& request, bool timingDeferred);
    void installClickBeatmap (const SongTiming& timing);
    void installCueTiming (const SongTiming& timing);
    void storeDeferredSetup (const SongTiming& timing);
    void applyDeferredClick (double songPosition);
};
} // namespace quorvelle
