#pragma once

#include "audio/graph/ChainSources.h"
#include "audio/transport/TransportMachine.h"

#include <atomic>
#include <cstdint>

namespace quorvelle
{
struct LoopsClient;

// The song chain's moves on the thread that renders: the transport's machine arms the loop and the
// sample-exact jump through it, and moves the song for a seek, a loop seek and a boundary seek; the
// loop-region source calls its position callback after every wrap, jump and pending seek, and its
// reports of those moves go to the message thread's tick as the machine's reports.
//
// Threads: the audio thread (inside the router's block; the machine's moves also on the posting
// thread while nothing renders elsewhere, under the machine's claim), except
// `setPositionTempoRatio`, which the message thread's tick and tempo changes call. It never waits
// (the song's transport is moved only when free) and never allocates.
// Owns: whether a loop is armed in the loop-region source (`loopArmed`: while it is, or while the
// source holds an armed jump, the stretchers keep their state across the next wrap), and the tempo
// ratio the position callback maps with (`positionTempoRatio`).
class LoopStep final : public SongChainMoves
{
public:
    LoopStep (TransportMachine& machineToReportTo, LoopsClient& clientToUse) noexcept : machine (machineToReportTo), client (clientToUse) {}
    LoopStep (const LoopStep&) = delete;
    LoopStep& operator= (const LoopStep&) = delete;

    // The machine's moves.
    void setLoop (int64_t start, int64_t end, bool active) noexcept override;
    void setJump (int64_t trigger, int64_t target, bool armed) noexcept override;
    void jumpUnderCrossfade (int64_t target) noexcept override;
    bool moveSong (const SongMove& move, bool inBlock) noexcept override;
    int64_t songPosition() noexcept override;

    // The loop-region source moved the song chain to `position` at `rate`, with `samplesFromThere`
    // samples at the end of the block coming from there.
    void onTransportPosition (int64_t position, double rate, int samplesFromThere) noexcept;
    // The loop-region source's report of a move (a wrap, the sample-exact jump, a pending immediate
    // seek), for the tick.
    void reportMove (LoopRegionSource::Move move, int64_t from, int64_t to) noexcept;

    // Message thread: the ratio song time is mapped with (the tick's copy, or one a tempo change gives).
    void setPositionTempoRatio (double ratio) noexcept { positionTempoRatio.store (ratio); }

private:
    // Only an armed loop or jump keeps the stretchers' state for its next wrap.
    void keepStretchStateForArmedMoves() noexcept;
    // A move that brings the click and the cues a new tempo gives it to them before they move.
    void setClickTempo (const SongMove& move) noexcept;

    TransportMachine& machine;
    LoopsClient& client;
    std::atomic<bool> loopArmed { false };
    std::atomic<double> positionTempoRatio { 1.0 };
};
} // namespace quorvelle
