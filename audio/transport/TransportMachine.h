#pragma once

#include "audio/graph/SongGate.h"
#include "audio/graph/SongTransportSource.h"
#include "audio/transport/TransportInbox.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace quorvelle
{
// The transport's motion as one named state.
enum class TransportState : uint8_t
{
    stopped,            // nothing moves (never started, paused or stopped)
    awaitingStretchers, // a play waits for the live stretchers being built; nothing moves yet
    awaitingBar,        // a start waits for a bar outside the program (a Link session's); nothing moves yet
    countingIn,         // a count-in speaks; its end starts the song
    preRoll,            // a section's pre-roll speaks; its end starts the song
    rolling,            // the song plays
    fadingToStop,       // a pause or a stop: the device's next block fades the song out
};
const char* nameOf (TransportState state) noexcept;

// What the machine asks of the graph when it starts the song: the click and the cues begin
// `offset` samples into the block being rendered, where the song begins. Must not block.
struct TransportClient
{
    virtual ~TransportClient() = default;
    virtual void alignClickAndCuesAt (int offset) noexcept = 0;
    // The count-in built (not started) for the song that takes over begins with this block: it
    // speaks, and the song holds until it ends. Must not block.
    virtual void startBuiltCount() noexcept = 0;
    // The region voices built (not started) for the song that takes over begin with this block.
    virtual void startRegionVoices() noexcept = 0;
};

// Holds a start until a moment outside the program (the next bar of a Link session shared with
// other players). Asked at the top of every block while a start waits, on the thread that renders.
struct TransportStartHold
{
    virtual ~TransportStartHold() = default;
    // Any thread: whether starts wait for the hold now.
    virtual bool holdsStarts() const noexcept = 0;
    // Audio thread, at the top of a block (`first`: the start's first block): where in this block the
    // song starts (samples from its first), or -1 when not in this block. Must not block.
    virtual int startOffsetInBlock (bool first) noexcept = 0;
};

// The song chain as the machine moves it: the loop-region source's loop, its sample-exact jump, a
// jump under the music crossfade, and the seeks. Called on the thread that carries the commands out
// (the audio thread at the top of a block, or the posting thread while nothing renders); none may
// block.
struct SongChainMoves
{
    virtual ~SongChainMoves() = default;
    // Session-rate samples of the song chain.
    virtual void setLoop (int64_t start, int64_t end, bool active) noexcept = 0;
    virtual void setJump (int64_t trigger, int64_t target, bool armed) noexcept = 0;
    // The chain moves to `target` from the start of its next block, with the stretchers' state kept
    // and the music crossfaded from what played before.
    virtual void jumpUnderCrossfade (int64_t target) noexcept = 0;
    // A seek or a loop seek as the machine carries it out.
    struct SongMove
    {
        double transportSeconds = 0.0, songTime = 0.0;
        // A loop seek: the stretchers' state kept and the music crossfaded.
        bool crossfaded = false;
        // The song's transport moves (false: no song chain stands behind it; the click and cues
        // move alone).
        bool moveTransport = true;
        // The song plays (the move is heard).
        bool heard = false;
        // The live stretchers switch in under the playing song: the music goes on from where it is
        // while they fill, and the song-locked sources are led in by `leadDeviceSamples`.
        bool leadIn = false;
        int leadDeviceSamples = 0;
        // The switch to the song made ready under the playing one: a bypass staged for it is taken
        // (see EngineGraph::stageBypassAtSongSwitch).
        bool songSwitch = false;
        // The click's and the cues' tempo from the move on (0: as they are), taken after a lead-in.
        double clickBpm = 0.0;
    };
    // The song moves to `move.transportSeconds` and the click and cues to `move.songTime`, where this
    // block begins. `inBlock`: on the audio thread at the top of its block, where the move never
    // waits: false when another thread holds the song's transport (a source change), and the machine
    // moves it at the next block.
    virtual bool moveSong (const SongMove& move, bool inBlock) noexcept = 0;
    // The song chain's position (session-rate samples).
    virtual int64_t songPosition() noexcept = 0;
};

// The graph's parts the machine acts on: the song's transport, and the flags the click, the cues and
// the count read.
struct TransportActions
{
    SongTransportSource& song;
    std::atomic<bool>& playbackGate;
    std::atomic<int>& countInPhase;
    TransportClient& client;
};

// The transport's state machine: one inbox of commands from the message thread, carried out by the
// thread that renders the device's blocks at the top of its next block, and one queue of notices back,
// which the message thread's tick takes. The one start of the song is here (`roll`): a play, a resume,
// an auto-play, the end of a count-in and a song-to-song hand-off all start it through it. The one
// stop is here too (`halt`): at the top of a block the song's transport is asked to stop, and that
// block renders the music and fades it out (`fadingToStop`), so no block is ever in flight when the
// stop is asked. The seeks, the loop seeks, the loop region and the boundary seeks move the song chain
// through its narrow interface (`SongChainMoves`) at the top of the next block: the sample-exact jump
// is armed in the loop-region source, and the block-accurate one is decided here, at the top of every
// block the song plays, jumping under the music crossfade once the song has reached its trigger. What
// the machine did goes back as notices, with the loop-region source's own moves (`report`).
//
// Threads: `post`, `halt`, `noteReposition`, `takeNotices` and the planner's reads run on the message
// thread; `halt` alone waits, for the device's next block (a block or two), and not without a device.
// `beginBlock`, `startInBlock`, `report` and `publish` run on the thread that renders (the audio
// thread inside the router's block); they never wait (the drain is claimed with one exchange; a block
// that finds it claimed leaves the commands to the next block) and never allocate. A command posted
// while no device renders, or posted by the thread that renders the blocks itself (a device driven
// from the message thread), is carried out at once by the posting thread under the same claim, as a
// block boundary; the overlap's step takes its own commands the same way and then calls
// `startInBlock` on that thread. A renderer that stops says so (`renderingStopped`: a device's stop,
// an export's end): what it left queued is carried out there and then, and nothing waits for its next
// block; one that stops giving blocks without a word counts as rendering for `silenceLimit` after its
// last block, and the tick then carries out what it left (`catchUp`). `snapshot`, `state` and
// `rendersOnAnotherThread` are read on any thread.
// Owns: the inbox, the notices and the reports, the state, the running flag, the halts counted (a
// start posted before a halt is dropped), the starts posted and carried out, the repositions counted
// (a seek posted before one is dropped), the armed block-accurate boundary seek, and the published
// snapshot of the song's position.
class TransportMachine final
{
public:
    // A device counts as rendering while its last block began less than `silenceLimit` ago.
    explicit TransportMachine (const TransportActions& actionsToUse,
                               std::chrono::milliseconds silenceLimit = SongTransportSource::deviceSilenceLimit) noexcept
        : actions (actionsToUse), silenceTicks (std::chrono::duration_cast<Clock::duration> (silenceLimit).count())
    {
    }
    TransportMachine (const TransportMachine&) = delete;
    TransportMachine& operator= (const TransportMachine&) = delete;

    // Message thread: queues a command; carries it (and any before it) out at once when no other
    // thread renders the blocks. True when the queue took it.
    bool post (TransportCommand command);
    // Message thread: the pause and the stop of the song. Every start posted so far is dropped and
    // the machine counts as not running at once; the song stops at the top of the device's next block,
    // whose music fades out, and the call returns once that block has rendered (a block or two). With
    // nothing rendering elsewhere the song stops at once, and a device that stops giving blocks
    // meanwhile (none for four of its periods, and at least 20 ms) leaves the stop to this thread;
    // the song's fade then waits for that device's next block, and so does the call, while the
    // device still counts as rendering (at most a second).
    // `closeGate`: the click's and the cues' gate closes with the song (see TransportCommand::closesGate);
    // it is closed when the call returns.
    void halt (bool closeGate = false);
    // Message thread: returns once `owed` (what the device's next block still owes, a stop's fade)
    // no longer holds, once no device renders elsewhere, or after a second; looks every millisecond.
    void waitForDeviceWhile (const std::function<bool()>& owed) const;
    // Message thread: as `halt`, without waiting for the block that fades the song out; the commands
    // posted after it are carried out behind it.
    void postHalt (bool closeGate = false);
    // Message thread, around a halt of the machine alone (the song does not play): before it, every
    // start posted so far is dropped and the machine counts as not running; after it, it stands.
    void beginHalt() noexcept { halts.fetch_add (1); }
    void endHalt() { post ({ TransportCommand::Kind::halted }); }
    // Message thread: hands every notice to `take`, in order, then the reports of the loop-region
    // source's moves, in order.
    void takeNotices (const std::function<void (const TransportNotice&)>& take);
    // Message thread (the tick): carries out what is still queued when no other thread renders any
    // more (a device that stopped giving blocks after the commands were posted).
    void catchUp() noexcept
    {
        if (! rendersElsewhere())
            drain (Where::atOnce);
    }
    // The thread that rendered the blocks renders none any more (a device stopped, an export's render
    // ended), and its last block has returned: until a block begins again, every command is carried
    // out by the thread that posts it, and those still queued are carried out now, on this thread.
    // Not on the thread that renders.
    void renderingStopped() noexcept;
    // Message thread: the song chain was positioned here, at once; a seek still queued is dropped.
    void noteReposition() noexcept { repositions.fetch_add (1); }
    uint32_t repositionCount() const noexcept { return repositions.load(); }
    // The thread that renders: a move of the loop-region source for the message thread's tick.
    bool report (const TransportNotice& notice) noexcept { return reports.push (notice); }
    // The number of the sample-exact jump's arming the machine last handed the song chain (its
    // reports carry it, so the tick can tell a jump that fired from an arming still on its way).
    uint32_t jumpArmingInForce() const noexcept { return jumpArming.load (std::memory_order_relaxed); }
    // Message thread: a start posted, not yet carried out, and not dropped by a halt begun since.
    bool startPending() const noexcept { return lastStart != lastStartDone.load() && lastStartHalts == halts.load(); }

    // Audio thread, at the top of the router's block: carries out the queued commands.
    void beginBlock() noexcept;
    // Audio thread, inside the router's block: the song starts `offset` samples into this block (the
    // end of a count-in, a hand-off).
    void startInBlock (int offset) noexcept;
    // The thread that renders, inside the router's block once the song chain has rendered, when the
    // song's transport played before and stands stopped after (it reached the song's end): a song
    // the machine rolled leaves the machine standing there, as a pause at that position would. The
    // gate shuts, so the click, the cues and everything else it lets through are silent from this
    // block on, unless `gateHeldOpen` (a click section, whose click goes on over the stopped song
    // until the section ends); the running flag goes, and a later play or resume starts the song as
    // from a pause. A song stopped by a halt is the halt's (the machine no longer rolls it). Never
    // waits.
    void songStopped (bool gateHeldOpen = false) noexcept;
    // Any thread: the song stands where it stopped by itself (its end, or a seek past it), and
    // nothing has started or halted it since; how many milliseconds ago that was (hi-res counter),
    // or a negative value when it does not stand so.
    double msSinceSongEnded() const noexcept;

    // Message thread, before the device renders: the hold every start waits for when it holds.
    void setStartHold (TransportStartHold* hold) noexcept { startHold.store (hold); }
    // Before the device renders: the song chain the loop and boundary-seek commands move.
    void setSongChain (SongChainMoves* chain) noexcept { songChain.store (chain); }
    // The gate a song switch (a seek with a song tag) opens; not owned.
    void setSongGate (SongGate* gate) noexcept { songGate.store (gate); }

    // The thread that renders, after every block (and the message thread after it moved the song
    // itself): the song chain's played position at `sampleRate`, and whether the song runs.
    void publish (int64_t positionSamples, double sampleRate, bool playing) noexcept
    {
        publishedPositionSamples.store (positionSamples);
        publishedSampleRate.store (sampleRate);
        publishedPlaying.store (playing);
    }
    // Message thread: the tempo the snapshot carries.
    void publishBpm (double bpm) noexcept { publishedBpm.store (bpm); }

    // Any thread.
    TransportState state() const noexcept { return current.load(); }
    struct Snapshot
    {
        int64_t positionSamples = 0;
        double sampleRate = 0.0;
        bool playing = false;
        double bpm = 120.0;
    };
    Snapshot snapshot() const noexcept
    {
        return { publishedPositionSamples.load(), publishedSampleRate.load(), publishedPlaying.load(), publishedBpm.load() };
    }
    // A device renders the blocks on a thread other than the caller's: what waits for the top of a
    // block is carried out there (else the caller carries it out at once).
    bool rendersOnAnotherThread() const noexcept { return rendersElsewhere(); }
    // The song was started and no halt has begun since.
    bool isRunning() const noexcept { return running.load() && halts.load() == haltsSeen.load(); }
    // How many counts or region voices built for a song switch began with it (a pause or a stop
    // asked before its block keeps them silent): the message thread tells by a change.
    uint32_t countsBegunWithSwitch() const noexcept { return switchCountsBegun.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // Where the commands are carried out: at the top of the audio thread's block, at once by the
    // posting thread while no other thread renders, or by a halting thread whose device stopped
    // giving blocks.
    enum class Where : uint8_t
    {
        inBlock,
        atOnce,
        takingOver,
    };
    void drain (Where where) noexcept;
    void releaseHeldStart() noexcept;
    // False when the command could not be carried out in this block (a seek that met the song's
    // transport busy): it is kept and carried out first at the next block.
    bool carryOut (const TransportCommand& command, Where where) noexcept;
    bool carryOutSeek (const TransportCommand& command, Where where) noexcept;
    // At the top of a block the song plays in: the armed block-accurate boundary seek fires once the
    // song has reached its trigger.
    void fireBoundarySeekIfDue() noexcept;
    // The halt's command carried out and the song's fade rendered.
    bool halted() const noexcept { return haltsSeen.load() == halts.load() && current.load() != TransportState::fadingToStop; }
    // Under the drain's claim: a pause's gate closes once the song's transport has rendered its fade
    // (or stopped without one), wherever that block renders.
    void closeGateOnceFaded() noexcept;
    void roll (int offset, bool alignInBlock) noexcept;
    bool rendersElsewhere() const noexcept { return rendersElsewhere (silenceTicks); }
    // A halt's wait: the device gave no block for four of its periods (and at least 20 ms).
    bool deviceGone() const noexcept;
    bool rendersElsewhere (Clock::rep limit) const noexcept;

    TransportActions actions;
    const Clock::rep silenceTicks;
    // When the last block began (0: no block yet), and the time from the block before to it.
    std::atomic<Clock::rep> lastBlockTicks { 0 }, blockPeriodTicks { 0 };
    SpscQueue<TransportCommand, 64> inbox;
    SpscQueue<TransportNotice, 64> notices;
    std::atomic<bool> draining { false };
    std::atomic<TransportState> current { TransportState::stopped };
    std::atomic<bool> running { false };
    // When the song last stopped by itself (hi-res milliseconds; 0: it does not stand so).
    std::atomic<double> songEndedMs { 0.0 };
    std::atomic<uint32_t> halts { 0 }, haltsSeen { 0 };
    std::atomic<uint32_t> switchCountsBegun { 0 };
    // The last start posted and the halts begun before it (message thread), and the last start the
    // machine has taken (carried out or dropped).
    uint32_t lastStart = 0, lastStartHalts = 0;
    std::atomic<uint32_t> lastStartDone { 0 };
    std::atomic<std::thread::id> renderThread {};
    // A start waiting for the hold (under the drain's claim), and whether it has asked the hold yet.
    std::atomic<TransportStartHold*> startHold { nullptr };
    TransportCommand heldStart {};
    bool holding = false, holdAsked = false;
    std::atomic<SongChainMoves*> songChain { nullptr };
    std::atomic<SongGate*> songGate { nullptr };
    std::atomic<uint32_t> repositions { 0 };
    // Under the drain's claim: a seek kept for the next block, and the block-accurate boundary seek
    // (session-rate samples of the song chain).
    TransportCommand keptSeek {};
    bool seekKept = false;
    // Under the drain's claim: a pause's gate waits for the song's fade (see TransportCommand::closesGate).
    bool gateClosesAfterFade = false;
    int64_t boundaryTrigger = 0, boundaryTarget = 0;
    uint32_t boundaryArming = 0;
    bool boundaryArmed = false;
    std::atomic<uint32_t> jumpArming { 0 };
    // The moves the loop-region source made, from the thread that renders.
    SpscQueue<TransportNotice, 64> reports;
    std::atomic<int64_t> publishedPositionSamples { 0 };
    std::atomic<double> publishedSampleRate { 0.0 }, publishedBpm { 120.0 };
    std::atomic<bool> publishedPlaying { false };
};
} // namespace quorvelle
