#pragma once

#include "audio/graph/CountIn.h"
#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/SongTransportSource.h"
#include "audio/transport/CountPlan.h"
#include "audio/transport/TransportInbox.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace quorvelle
{
// A snapshot the step publishes and the message thread reads whole: a sequence number, odd while the
// step changes the fields. The writer never waits; the reader tries again when it saw a change.
class PublishedCountJump final
{
public:
    void publish (const CountJumpView& view) noexcept;
    CountJumpView read() const noexcept;

private:
    enum Flag : uint32_t
    {
        boundaryFlag = 1,
        primedFlag = 2,
        armedFlag = 4,
        fallbackFlag = 8,
        rearmFlag = 16,
    };
    std::atomic<uint64_t> sequence { 0 };
    std::atomic<uint32_t> applied { 0 }, jumpsStarted { 0 }, primedGeneration { 0 }, flags { 0 };
    std::atomic<int64_t> landing { -1 };
    std::atomic<double> regionStart { -1.0 }, regionEnd { -1.0 };
};

// The two queues between the counts on the message thread and the step on the audio thread, and the
// published view of the jump.
struct CountChannel
{
    SpscQueue<CountCommand, 256> commands;
    SpscQueue<CountNotice, 256> notices;
    PublishedCountJump published;
};

// The count jump's audio-thread half: the boundary arm, the primed count, the jump that holds the
// music with its landing, the fallback request and the region's voices. It takes the counts'
// commands at the top of the router's block (and before it handles a move of the loop region or the
// router's end of a jump, so a command posted while a block renders counts from that moment, as a
// flag set then would have), starts a jump at the wrap, jump or seek of the loop
// region that finds the arm set, and ends it when the router sees its count end, on a stop, or when
// the fallback cannot count; what the message thread must act on or report goes back as notices,
// and the view of the jump is published after every change. It never allocates or waits.
//
// Threads: the audio thread (`beginBlock` at the top of the router's block, `onCountPosition` from
// the loop region's position callback, `finishCountJump` from the router). While no other thread
// renders (no device, or a device driven by the posting thread itself) the message thread carries
// the commands out at once (`carryOutAtOnce`), as a block boundary. One claim, taken with one
// exchange, keeps two threads out of the step at once: a thread that finds it taken does not wait
// (the commands stay for the next block, a position waits for the claimant to take it, the router
// asks again at its next block).
// Owns: the arm, the primed mark, the armed jump, its landing, the fallback request, the region and
// the deferred re-arm of its voices, the stops taken and the jumps started, the claim and the clock
// of the last block.
class CountStep final
{
public:
    CountStep (CountStepClient& clientToUse, CountChannel& channelToUse, CountInState& stateToUse, std::atomic<int>& countPhase,
               const std::atomic<uint32_t>& countGeneration) noexcept
        : client (clientToUse), channel (channelToUse), countInState (stateToUse), phase (countPhase), generation (countGeneration)
    {
    }
    CountStep (const CountStep&) = delete;
    CountStep& operator= (const CountStep&) = delete;

    // Message thread, before the audio starts.
    void attach (CountInAudioSource* source) noexcept { countIn = source; }

    // Audio thread, at the top of the router's block: carries out the queued commands.
    void beginBlock() noexcept;
    // Audio thread: a wrap, jump or seek of the loop region reached `position` (song time `songTime`).
    void onCountPosition (int64_t position, double songTime) noexcept;
    // Audio thread: the router saw the armed jump's count end; the music comes back on its landing,
    // the count phase is 2.
    void finishCountJump() noexcept;
    // The router reads it: the jump's count speaks and the router ends the jump when it ends.
    const std::atomic<bool>& armedFlag() const noexcept { return armedForRouter; }

    // Message thread: whether another thread renders the blocks now (its block came less than the
    // silence limit ago); when none does, the poster carries the commands out itself.
    bool rendersElsewhere() const noexcept;
    // Carries the queued commands out now, unless another thread holds the claim (as a block's top).
    void carryOutAtOnce() noexcept;
    // The thread that rendered the blocks renders none any more and its last block has returned:
    // the queued commands are carried out now, and later ones by their poster until a block begins.
    void renderingStopped() noexcept;

private:
    bool claim() noexcept { return ! busy.exchange (true, std::memory_order_acquire); }
    void unclaim() noexcept { busy.store (false, std::memory_order_release); }
    // The claim held: the commands queued so far; with a parked position after them.
    void applyQueued() noexcept;
    void takeCommands() noexcept;
    void apply (const CountCommand& command) noexcept;
    void reach (int64_t position, double songTime) noexcept;
    void startArmedCountJump (int64_t landingAt) noexcept;
    bool endJump() noexcept;
    void silenceLateCount() noexcept;
    void notify (CountNotice::Kind kind, CountNotice::How how = CountNotice::How::stopped) noexcept;
    void publish() noexcept;
    bool holdsMusic() const noexcept { return armed || fallbackRequested; }

    using Clock = std::chrono::steady_clock;

    CountStepClient& client;
    CountChannel& channel;
    CountInState& countInState;
    std::atomic<int>& phase;
    // A new count that takes the source over moves it: the primed count is gone.
    const std::atomic<uint32_t>& generation;
    CountInAudioSource* countIn = nullptr;

    uint32_t applied = 0, stops = 0, jumpsStarted = 0, primedGeneration = 0;
    bool boundary = false, primed = false, armed = false, fallbackRequested = false, regionRearm = false;
    int64_t landing = -1;
    double regionStart = -1.0, regionEnd = -1.0;

    std::atomic<bool> armedForRouter { false };
    std::atomic<bool> busy { false };
    // A position reached while another thread held the claim, for the claimant or the next block.
    std::atomic<bool> parked { false };
    std::atomic<int64_t> parkedPosition { 0 };
    std::atomic<double> parkedSongTime { 0.0 };
    // When the last block began (0: none yet), and the thread that rendered it.
    std::atomic<Clock::rep> lastBlockTicks { 0 };
    std::atomic<std::thread::id> renderThread {};
};
} // namespace quorvelle
