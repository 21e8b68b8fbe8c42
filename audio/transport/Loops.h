#pragma once

#include "audio/graph/ChainSources.h"
#include "audio/transport/Transport.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace quorvelle
{
// What the loop region and the seeks ask of the rest of the engine. The noexcept hooks are also
// called on the audio thread (from the loop-region source's position callback, and the song chain's
// moves from the transport's machine) and must not block.
struct LoopsClient : SongChainMoves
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
    // resampler is in place and the device rate is known), moving it (transport seconds), and
    // whether it plays.
    virtual bool songChainReady() = 0;
    virtual void setTransportPosition (double transportSeconds) = 0;
    virtual bool transportPlaying() = 0;
    // Publishes the transport's state for other threads at once.
    virtual void publishTransport() = 0;

    // The buses' stretchers keep their state across their next seek (audio or message thread).
    virtual void setKeepStateOnSeek (bool keep) noexcept = 0;
    // The music crossfade that covers a loop seek's jump: whether there is one, and starting it.
    virtual bool hasCrossfade() = 0;
    virtual void triggerCrossfade() = 0;

    // The click: where the loop ends and where an armed jump cuts (-1: none), in song time.
    virtual void setClickLoopEnd (double songTime) = 0;
    virtual void setClickJumpBoundary (double songTime) noexcept = 0;
    // Moves the click to a song time and the cue source to its transport position (message thread).
    virtual void syncClickTo (double songTime) = 0;
    // Audio thread, after the song chain moved: the counts see the new position first, then the
    // click moves to `songTime` with `tailSeconds` of the block from there, and the cue source to
    // `transportSeconds`.
    virtual void songMoved (int64_t position, double songTime, double transportSeconds, double tailSeconds) noexcept = 0;
};

// The loop region, the loop seek and the boundary seeks. Requests are kept in song time and handed to
// the transport's machine in session-rate samples of the stems that play, so they are armed again
// whenever the tempo mapping or the stems change (`rearmAfterStftFlip`). Both boundary seeks take one
// road (`armBoundarySeek`), and the machine carries out both jumps on the audio thread: the
// sample-exact one is armed in the loop-region source, which cuts it on its trigger's sample; the
// crossfaded one is fired by the tick at its first tick past the trigger while the song plays, and
// the song jumps at the top of the next block under the music crossfade, as a loop seek. While a loop
// or a sample-exact jump is armed the buses' stretchers keep their state across a wrap; any other
// reposition resets them.
//
// Threads: every request, `setSongChainPosition`, `rearmAfterStftFlip` and the tick's
// `handleLoopAndBoundaryBranches` run on the message thread, and every field below is the message
// thread's, except the marks `loopRegionActive` and `sampleSeekArmed`, which `onTransportPosition`
// reads on the audio thread (the loop-region source calls it after every wrap, jump and pending seek;
// it reads atomics only). The loop-region source's settings are written by the machine only.
// Owns: the loop seek in flight and the one queued behind it (`loopSeekPending`, `loopSeekQueued`,
// `queuedLoopSeekTime`), the loop region (`loopRegionStart`, `loopRegionEnd`, `loopRegionActive`,
// `loopRegionFired`), the crossfaded boundary seek (`boundarySeekTriggerTime`,
// `boundarySeekTargetPos`, `boundarySeekActive`, `boundarySeekFired`) and the sample-exact one
// (`sampleSeekTriggerTime`, `sampleSeekTargetPos`, `sampleSeekArmed`). The tempo mapping is the
// transport's, handed in; the tick's step copies its ratio for the audio thread (`positionTempoRatio`).
class Loops final
{
public:
    // The transport's machine moves the song chain through `clientToUse` from here on.
    Loops (Transport& tempoMapping, LoopsClient& clientToUse) noexcept : transport (tempoMapping), client (clientToUse)
    {
        transport.getMachine().setSongChain (&clientToUse);
    }
    Loops (const Loops&) = delete;
    Loops& operator= (const Loops&) = delete;

    // Requests (message thread).
    // A jump to `target` (song time) under the music crossfade. A seek asked for while one is being
    // applied is queued: the one applying runs once more with the latest target.
    void loopSeek (double target);
    void setLoopRegion (double start, double end, bool active);
    // How a boundary seek's jump is cut: at the top of the block after the tick that saw the song
    // reach the trigger, under the music crossfade, as a loop seek; or on the trigger's exact sample.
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
    // After the stems or the tempo changed: the armed loop region and sample-accurate jump are armed
    // again in samples of the stems now playing.
    void rearmAfterStftFlip();

    // Positions the master transport (seconds) as a reposition: the stretchers reset there, and an
    // armed loop or jump keeps their state for its next wrap again.
    void setSongChainPosition (double transportSeconds);
    // The stretchers' keep-state mark, armed again while a loop or a jump is armed.
    void armStretchKeepStateForLoops() noexcept;

    // Audio thread: the loop-region source moved the song chain to `position` at `rate`, with
    // `samplesFromThere` samples at the end of the block coming from there.
    void onTransportPosition (int64_t position, double rate, int samplesFromThere) noexcept;

    // The tick's step (message thread): takes the loop-region source's reports of a wrap, a jump and
    // a pending seek, and fires a due crossfaded boundary seek. Returns the song time the tick goes
    // on with.
    double handleLoopAndBoundaryBranches (double songTime);

    // Tests: runs inside every iteration of a loop seek's apply (with the iteration).
    std::function<void (int)> loopSeekApplyHook;

    std::atomic<bool> loopSeekPending { false }, loopSeekQueued { false };
    double queuedLoopSeekTime = 0.0;
    double loopRegionStart = 0.0, loopRegionEnd = 0.0;
    std::atomic<bool> loopRegionActive { false };
    bool loopRegionFired = false;
    double boundarySeekTriggerTime = 0.0, boundarySeekTargetPos = 0.0;
    bool boundarySeekActive = false, boundarySeekFired = false;
    double sampleSeekTriggerTime = 0.0, sampleSeekTargetPos = 0.0;
    std::atomic<bool> sampleSeekArmed { false };

private:
    // A song time as a sample of the loop-region source (session rate), truncated; and back.
    int64_t sessionSampleForSongTime (double songTime) const noexcept;
    double songTimeForSessionSeconds (double seconds) const noexcept;
    void setStretchKeepState (bool keep) noexcept { client.setKeepStateOnSeek (keep); }
    // One iteration of a loop seek: the chain, the click and the crossfade moved to `songTime`.
    void applyLoopSeek (double songTime, int iteration);
    // The tick's branches, each on a report the loop-region source raised.
    double takeLoopWrap (LoopRegionSource& region, double rate, double songTime);
    double takeJump (LoopRegionSource& region, double rate, double songTime);
    void takePendingSeek (LoopRegionSource& region, double rate);
    double fireBoundarySeek (double songTime);
    // Hands the loop region and the sample-exact seek to the machine in samples of the stems that
    // play (nothing while there is no song chain or session rate).
    void postLoopRegion();
    void postSampleJump();
    void postSpan (TransportCommand::Kind kind, double fromSongTime, double toSongTime, bool active);
    void sendLoopAudit (const char* what, int64_t from, int64_t to, double newSongTime, bool withRatio);

    Transport& transport;
    LoopsClient& client;
};
} // namespace quorvelle
