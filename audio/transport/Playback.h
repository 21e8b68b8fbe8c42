#pragma once

#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/SongTransportSource.h"
#include "audio/transport/ClickSections.h"
#include "audio/transport/Counts.h"
#include "audio/transport/Overlap.h"
#include "audio/transport/PlaybackStep.h"
#include "audio/transport/Transport.h"
#include "audio/transport/TransportRequests.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvelle
{
// What the transport operations ask of the rest of the engine, beyond what the transport itself
// asks: the session they play, the log and the events, and the few graph writes and engine steps
// that are not theirs. Only the noexcept hooks are called on the audio thread (by the playback step
// and the machine), and they must not block.
struct PlaybackClient : TransportClient
{

    // The debug log (sent as an event and written to the log), and an event through the sink.
    virtual void log (const juce::String& line) = 0;
    virtual void sendEvent (const juce::var& event) = 0;

    // The active session: ready to play, its stem count, its metre, and whether its stems carry the
    // stretcher's delay.
    virtual bool sessionReady() = 0;
    virtual int trackCount() = 0;
    virtual int numerator() = 0;
    virtual int denominator() = 0;
    virtual bool stemsCarryStftDelay() = 0;
    virtual double deviceRate() = 0;
    // Any thread: the session's sample rate.
    virtual double sessionRate() noexcept = 0;
    // Any thread, lock-free: the song chain's played position at the session rate.
    virtual int64_t playedPositionSamples() noexcept = 0;
    // Audio thread, lock-free: queues one line for the debug log.
    virtual void auditLine (const char* line) noexcept = 0;

    // Positions the master transport (seconds) at once, as a reposition of the song chain.
    virtual void setSongChainPosition (double transportSeconds) = 0;
    // The router drops the click, cues and count it delays with the music (the stretchers' latency).
    virtual void clearSongLockedDelay() = 0;
    // The count-in's tempo, metre and voice rate, and its eighth and sixteenth click levels.
    virtual void setCountInTiming (double bpm, int numerator, int denominator, double voiceSampleRate) = 0;
    virtual void setCountInSubdivisionLevels (float eighth, float sixteenth) = 0;

    // The tick's song time (the click's position while a song plays).
    virtual double tickSongTime() = 0;
    // The click and cue setup an activation kept for later: a plain activation's at once, or what
    // is left of any stored one; the click goes to `songPosition`.
    virtual void applyPlainDeferredSetupNow (double songPosition) = 0;
    virtual void applyDeferredSetup (double songPosition) = 0;
    // A resume started the transport: the tick logs closely for a while.
    virtual void transportResumed() = 0;
    // The full reset's silence beyond the transport: the pads, the pad bus and the click.
    virtual void silenceForFullReset() = 0;
};

// The graph's parts the transport operations drive. The slots are the graph's and stay empty until
// it is built; the flags are the graph's record of what the sources read.
struct PlaybackGraph
{
    SongTransportSource& masterTransport;
    const std::unique_ptr<MetronomeAudioSource>& metronome;
    const std::unique_ptr<CueAudioSource>& cue;
    const std::unique_ptr<CountInAudioSource>& countIn;
    std::atomic<bool>& playbackGate;
    std::atomic<bool>& countInRunning;
    std::atomic<bool>& standaloneCountInActive;
};

// The transport operations: play (plainly, after a count-in or after a section's pre-roll), pause,
// resume, stop, seek, the music fades and the full reset. Each operation leaves the gate, the count
// phase, the count hold, the click section and the published snapshot in agreement; the one start
// is the transport machine's. A plain play, a resume and a seek post their command to the machine:
// while a device renders on its own thread the machine carries it out at the top of its next block,
// and the lines that report it ("Play command executed", RESUME_POST and "Resume called", SEEK_POST
// and the click's beat lines) come with the tick that takes the machine's notice; otherwise it is
// carried out at once and reported in the same call. SEEK_PRE and RESUME_PRE are written when the
// command is posted.
//
// Threads: the message thread only. Its audio half is the playback step (`step()`): the count-in's
// completion that starts the song inside the router's block, and the snapshot published after every
// block.
// Owns: the switch of the count-in before a play from the top (`countInEnabled`), the quiet mark of
// a click section's own seek (`quietSeek`) and the step. The transport, the counts, the overlap and
// the click sections are the engine's parts it drives; the graph's parts are handed in at
// construction.
class Playback final : private Transport::NoticeTaker
{
public:
    // The play command (TransportRequests.h).
    using PlayRequest = ::quorvelle::PlayRequest;

    Playback (PlaybackClient& clientToUse, const PlaybackGraph& graphParts, Transport& transportPart, Counts& countsPart,
              Overlap& overlapPart, ClickSections& clickSectionsPart) noexcept
        : client (clientToUse), graph (graphParts), transport (transportPart), counts (countsPart), overlap (overlapPart),
          clickSections (clickSectionsPart), audioStep (clientToUse, transportPart.getMachine(), countsPart, graphParts.countInRunning)
    {
        transport.setNoticeTakers (this, nullptr);
    }
    Playback (const Playback&) = delete;
    Playback& operator= (const Playback&) = delete;

    // Refused (logged) while no session is ready. A play while the song plays or counts is refused,
    // unless it asks for a count-in or a start position: the stale play is stopped first.
    void play (const PlayRequest& request);
    void pause();
    void resume();
    void stop();
    void seek (double songTime);
    // A request that moves the song (a loop seek, a play from a position) while a hand-off leads
    // into the next song, which does not play yet, is that song's seek: taken as one, and true.
    // Otherwise false: the request goes its own way.
    bool seekNextSong (double songTime);
    // The live stretchers switch in under the playing song: a seek taken where the song stands at
    // the device's next block, `leadSamples` further on (session-rate samples at the recorded
    // tempo, which the music plays on through while the stretchers fill), mapped at `tempoRatio`;
    // the song-locked sources are led in by `leadDeviceSamples`. `songTime`: the message thread's
    // estimate, used where no block renders.
    // `clickBpm` > 0: the click's and the cues' tempo from the switch on.
    void seekUnderLeadIn (double songTime, int64_t leadSamples, int leadDeviceSamples, double sessionRate, double tempoRatio, double clickBpm);
    // The song made ready under the playing one (its stems gated by `songTag`) takes over where the
    // device's next block begins: the click moves to `songTime`, the song chain and the cues to
    // `transportSeconds` (the same place in the next song's tempo mapping) and its stems become the
    // heard ones in that block.
    // `startsRegionVoices`: the region voices built for the next song begin with that block.
    void switchSong (double songTime, double transportSeconds, uint32_t songTag, bool startsRegionVoices = false);
    // The song before's region count: its voices end, and its region no longer re-arms them.
    void dropCountRegion();
    // A count-in before the song made ready under the playing one: built in the count source for
    // `count`, where it gives no tempo or metre the next song's (`songBpm`, `songSignature`), on
    // `sectionKey` (else `firstSection`), and not started. The key it speaks, or empty (nothing
    // built) when no count can be built or one speaks or is set up.
    juce::String buildCountForSongSwitch (const PlayRequest::Count& count, double songBpm, std::pair<int, int> songSignature,
                                          const juce::String& sectionKey, const juce::String& firstSection);
    // As `switchSong`, behind a stop of the song before: its music fades out over the device's next
    // block, the switch comes at the block after, and the count built for the next song begins
    // there (its end starts the song). With `autoPlay` the transport starts behind the switch, as
    // a play does behind a count's start.
    void switchSongWithCount (double songTime, double transportSeconds, uint32_t songTag, bool autoPlay);
    // The log of a count that began with a switch (`key`, spoken for `sectionUsed`).
    void announceSwitchedCount (const juce::String& key, const juce::String& sectionUsed);
    // FADE_IN / FADE_OUT: the music gate's fade, reported as FADE_DIAG.
    void emitFadeDiag (bool fadeOut, float durationSeconds);
    void fullReset();

    // Moves the click to a song time and the cue source to its transport position.
    void syncMetronomePosition (double songTime);
    // The click and the cue source moved to where the song stands, before a start that goes on from
    // there (a resume, a restart after the outputs changed): a device started again meanwhile
    // prepares them at their start while the song keeps its place.
    void syncMetronomeToSong();
    // One debug line of the transport's timing ("[STRETCH-DIAG] " + tag); changes nothing.
    void logStretchDiagnostics (const juce::String& tag);
    // Stores the transport's state for the snapshot now (the message thread moved it).
    void publishTransportNow();

    // The tick (and the operations right after their command): reports the starts and seeks the
    // transport's machine carried out since ("Play command executed", RESUME_POST and "Resume
    // called", SEEK_POST), and hands the machine's other notices to their owners.
    void takeTransportNotices() { transport.takeNotices(); }

    // The audio half.
    PlaybackStep& step() noexcept { return audioStep; }

    // A play from the top counts in (the setting, saved by the engine).
    bool countInEnabled = true;
    // A click section's own seek writes no stretch diagnostics.
    bool quietSeek = false;

private:
    // A seek to `songTime` as the machine takes it (SEEK_PRE logged), and its posting.
    TransportCommand seekCommand (double songTime);
    // A count speaks: a play's own, or one that holds the song started under it (an activation's
    // auto-play starts the transport behind its count).
    bool countRuns() const noexcept { return counts.countSpeaks() || graph.countInRunning.load(); }
    // The seek that switches to the song tagged `songTag` (quiet, the song active).
    TransportCommand switchCommand (double songTime, double transportSeconds, uint32_t songTag);
    void postSeek (const TransportCommand& command);
    void startPlainTransport (double songTime);
    void takeNotice (const TransportNotice& notice) override;
    void reportStart (const TransportNotice& notice);
    void reportSeek (const TransportNotice& notice);
    // Play's steps: a play while playing or counting stops the stale state first (false: refused);
    // the song positioned for a count or pre-roll (returns the count's key); the count's parameters;
    // the lines that say a count or a pre-roll started (and the count's truncation).
    bool clearStalePlay (bool forceCountIn, double startPosition);
    void startCount (const PlayRequest& request, bool runCountIn);
    juce::String positionForCount (bool runCountIn, double startSongTime, juce::String& sectionUsed);
    void setPlayCountParameters (const PlayRequest::Count& count, double songBpm, std::pair<int, int> songSignature);
    void announceCountIn (const juce::String& key, const juce::String& sectionUsed, double countInTruncateSec);
    void logCountBuilt (const juce::String& sectionUsed);
    void announcePreRoll (const juce::String& key, const juce::String& sectionKey, double startSongTime);
    // Play's and resume's click-section step (`tag`: which of the two).
    void resumeClickSection (const char* tag);
    // Pause's step: a count, an overlay or a transition in progress is given up.
    void cancelTransitionForPause (double songTime);
    void logSeekBeats (double songTime);
    // A line the log already has under its "AudioEngine:" wording, written to the log and sent to
    // the front end without that prefix.
    void logAndSend (const juce::String& line);

    PlaybackClient& client;
    PlaybackGraph graph;
    Transport& transport;
    Counts& counts;
    Overlap& overlap;
    ClickSections& clickSections;
    PlaybackStep audioStep;
};
} // namespace quorvelle
