#pragma once

#include "audio/graph/ChainSources.h"
#include "audio/transport/LoopStep.h"
#include "audio/transport/Transport.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace quorvelle
{
// What the loop region and the seeks ask of the rest of the engine. The noexcept hooks are called on
// the audio thread (by the loop step: the machine's moves and the loop-region source's position
// callback), and on the posting thread while nothing renders elsewhere; they must not block.
struct LoopsClient
{
    virtual ~LoopsClient() = default;

    // The debug log (sent as an event and written to the log).
    virtual void log (const juce::String& line) = 0;
    virtual void sendEvent (const juce::var& payload) = 0;

    // The song chain's loop-region source (null until the graph is built) and the rate its samples
    // are counted at (the session rate).
    virtual LoopRegionSource* loopRegion() noexcept = 0;
    virtual double sessionRate() noexcept = 0;

    // The master transport: whether a song chain stands behind it that a loop seek may move (its
    // resampler is in place and the device rate is known), and moving it (transport seconds;
    // `inBlock`: at the top of the audio thread's block, only when nothing else holds it: false when
    // it did not move).
    virtual bool songChainReady() = 0;
    virtual bool setTransportPosition (double transportSeconds, bool inBlock) noexcept = 0;
    // Publishes the transport's state for other threads at once.
    virtual void publishTransport() = 0;

    // The buses' stretchers keep their state across their next seek.
    virtual void setKeepStateOnSeek (bool keep) noexcept = 0;
    // The live stretchers switch in under the playing song at the next seek (see
    // StretchAudioSource::leadInOnSeek), or no longer.
    virtual void setLeadInOnSeek (bool leadIn) noexcept = 0;
    // The music crossfade that covers a loop seek's jump: whether there is one, and starting it.
    virtual bool hasCrossfade() = 0;
    virtual void triggerCrossfade() noexcept = 0;
    // The router drops the click, cues and count it delays with the music (the stretchers' latency).
    virtual void clearSongLockedDelay() noexcept = 0;
    // What was staged for a switch to the song made ready under the playing one, taken before the
    // chain moves: its rate and the bypass of the stretchers (see EngineGraph::stageRateAtSongSwitch
    // and EngineGraph::stageBypassAtSongSwitch).
    virtual void takeSongSwitch() noexcept = 0;
    // Audio thread, at the top of a block: the song-locked sources render `deviceSamples` ahead into
    // the router's delay, which then holds them in place of silence.
    virtual void leadSongLockedSources (int deviceSamples) noexcept = 0;
    // Audio thread: the click's and the cues' tempo.
    virtual void setClickBpm (double bpm) noexcept = 0;

    // The click: where the loop ends and where an armed jump cuts (-1: none), in song time.
    virtual void setClickLoopEnd (double songTime) = 0;
    virtual void setClickJumpBoundary (double songTime) noexcept = 0;
    // Moves the click to a song time and the cue source to its transport position.
    virtual void syncClickTo (double songTime, double transportSeconds) noexcept = 0;
    // Audio thread, after the song chain moved: the counts see the new position first, then the
    // click moves to `songTime` with `tailSeconds` of the block from there, and the cue source to
    // `transportSeconds`.
    virtual void songMoved (int64_t position, double songTime, double transportSeconds, double tailSeconds) noexcept = 0;

    // The loop-region source's settings and its pending seek (session-rate samples).
    virtual void setLoop (int64_t start, int64_t end, bool active) noexcept = 0;
    virtual void setJump (int64_t trigger, int64_t target, bool armed) noexcept = 0;
    // The chain moves to `target` from the start of its next block, with the stretchers' state kept
    // and the music crossfaded from what played before.
    virtual void jumpUnderCrossfade (int64_t target) noexcept = 0;
};

// The loop region, the loop seek and the boundary seeks, as the message thread plans them. Requests
// are kept in song time and handed to the transport's machine in session-rate samples of the stems
// that play, so they are armed again whenever the tempo mapping or the stems change
// (`rearmAfterStftFlip`). Both boundary seeks take one road (`armBoundarySeek`), and the machine
// carries out both jumps on the audio thread: the sample-exact one is armed in the loop-region
// source, which cuts it on its trigger's sample; the crossfaded one is armed in the machine, which
// jumps at the top of the first block the song plays from its trigger on, under the music crossfade,
// as a loop seek. A loop seek is posted to the machine too, and one asked for while another is in
// flight (posted, not yet reported done) waits behind it: the latest target runs once more when the
// first is done. While a loop or a sample-exact jump is armed the buses' stretchers keep their state
// across a wrap; any other reposition resets them.
//
// Threads: the message thread only. Its audio half is the loop step (`step()`), which the machine
// moves the song chain through and the loop-region source calls after every wrap, jump and pending
// seek; their reports, and the machine's of the loop seeks and the boundary seek, reach `takeNotice`
// through the transport's notices, and the tick's `handleLoopAndBoundaryBranches` acts on them.
// Owns: the loop seek in flight and the one queued behind it (`loopSeekPending`, `loopSeekQueued`,
// `queuedLoopSeekTime`), the loop region (`loopRegionStart`, `loopRegionEnd`, `loopRegionActive`,
// `loopRegionFired`), the crossfaded boundary seek (`boundarySeekTriggerTime`,
// `boundarySeekTargetPos`, `boundarySeekActive`, `boundarySeekFired`, its armings counted) and the
// sample-exact one (`sampleSeekTriggerTime`, `sampleSeekTargetPos`, `sampleSeekArmed`), the reports
// not yet acted on, and the step. The tempo mapping is the transport's, handed in.
class Loops final : private Transport::NoticeTaker
{
public:
    // The transport's machine moves the song chain through the step from here on, and the
    // transport hands this its notices.
    Loops (Transport& tempoMapping, LoopsClient& clientToUse) noexcept
        : transport (tempoMapping), client (clientToUse), audioStep (tempoMapping.getMachine(), clientToUse)
    {
        transport.getMachine().setSongChain (&audioStep);
        transport.setNoticeTakers (nullptr, this);
    }
    Loops (const Loops&) = delete;
    Loops& operator= (const Loops&) = delete;

    // Requests (message thread).
    // A jump to `target` (song time) under the music crossfade. A seek asked for while one is in
    // flight is queued: the one in flight runs once more with the latest target.
    void loopSeek (double target);
    void setLoopRegion (double start, double end, bool active);
    // How a boundary seek's jump is cut: at the top of the first block from its trigger on, under the
    // music crossfade, as a loop seek; or on the trigger's exact sample.
    enum class BoundarySeekCut : uint8_t
    {
        crossfaded,
        sampleExact,
    };
    // A one-shot jump to `targetPosition` once the song reaches `triggerTime` (song times), cut as
    // `cut` says; armed again, or cleared with `active` false, by a new request.
    void armBoundarySeek (BoundarySeekCut cut, double triggerTime, double targetPosition, bool active);
    void setBoundarySeek (double triggerTime, double targetPosition, bool active)
    {
        armBoundarySeek (BoundarySeekCut::crossfaded, triggerTime, targetPosition, active);
    }
    void setBoundarySeekSA (double triggerTime, double targetPosition, bool active)
    {
        armBoundarySeek (BoundarySeekCut::sampleExact, triggerTime, targetPosition, active);
    }
    // After the stems or the tempo changed: the armed loop region and boundary seeks are armed
    // again in samples of the stems now playing.
    void rearmAfterStftFlip();

    // Positions the master transport (seconds) at once, as a reposition: the stretchers reset there,
    // an armed loop or jump keeps their state for its next wrap again, and a seek still queued in the
    // machine is dropped.
    void setSongChainPosition (double transportSeconds);
    // The stretchers' keep-state mark, armed again while a loop or a jump is armed.
    void armStretchKeepStateForLoops() noexcept;

    // The tick's step: takes the machine's notices, then acts on the loop-region source's reports of
    // a wrap, a jump and a pending seek, and on a crossfaded boundary seek that fired. Returns the
    // song time the tick goes on with.
    double handleLoopAndBoundaryBranches (double songTime);

    // The audio half.
    LoopStep& step() noexcept { return audioStep; }

    // Tests: runs after every iteration of a loop seek is posted (with the iteration).
    std::function<void (int)> loopSeekApplyHook;

    bool loopSeekPending = false, loopSeekQueued = false;
    double queuedLoopSeekTime = 0.0;
    double loopRegionStart = 0.0, loopRegionEnd = 0.0;
    bool loopRegionActive = false;
    bool loopRegionFired = false;
    double boundarySeekTriggerTime = 0.0, boundarySeekTargetPos = 0.0;
    bool boundarySeekActive = false, boundarySeekFired = false;
    double sampleSeekTriggerTime = 0.0, sampleSeekTargetPos = 0.0;
    bool sampleSeekArmed = false;

private:
    // A report of the loop-region source or the machine, kept for the tick: the last one of its kind.
    struct Report
    {
        bool due = false;
        int64_t from = 0, to = 0;
        uint32_t sequence = 0;
    };

    void takeNotice (const TransportNotice& notice) override;
    // A song time as a sample of the loop-region source (session rate), truncated; and back.
    int64_t sessionSampleForSongTime (double songTime) const noexcept;
    double songTimeForSessionSeconds (double seconds) const noexcept;
    void setStretchKeepState (bool keep) noexcept { client.setKeepStateOnSeek (keep); }
    // One iteration of a loop seek: posted to the machine, which moves the chain, the click and the
    // crossfade to `songTime`.
    void applyLoopSeek (double songTime, int iteration);
    // The machine carried out (or dropped) an iteration: the queued target goes next, or the seek ends.
    void loopSeekApplied (const TransportNotice& notice);
    // The tick's branches, each on a report.
    double takeLoopWrap (double rate, double songTime);
    double takeJump (LoopRegionSource& region, double rate, double songTime);
    void takePendingSeek (double rate);
    double takeBoundarySeek (double songTime);
    // Hands the loop region and the boundary seeks to the machine in samples of the stems that play
    // (nothing while there is no song chain or session rate).
    void postLoopRegion();
    void postSampleJump();
    void postBoundarySeek();
    void postSpan (TransportCommand::Kind kind, double fromSongTime, double toSongTime, bool active, uint32_t sequence = 0);
    void sendLoopAudit (const char* what, int64_t from, int64_t to, double newSongTime, bool withRatio);

    Transport& transport;
    LoopsClient& client;
    LoopStep audioStep;
    Report wrapReport, jumpReport, pendingSeekReport, boundaryReport;
    uint32_t boundarySeekArmings = 0;
    // The sample-exact jump's armings posted (each arming or clearing is a new one; its re-posts
    // after a tempo or stem change keep its number).
    uint32_t sampleSeekArmings = 0;
};
} // namespace quorvelle
