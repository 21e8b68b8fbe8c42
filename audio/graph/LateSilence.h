#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvelle
{
// Device blocks of one kind (silence handed out for a late worker, the output guard at work): the
// device's audio thread adds them, any thread reads them. Never reset.
struct BlockTally
{
    std::atomic<int64_t> blocks { 0 }, samples { 0 };

    void add (int numSamples) noexcept
    {
        blocks.fetch_add (1, std::memory_order_relaxed);
        samples.fetch_add (numSamples, std::memory_order_relaxed);
    }
};

// Silence the graph chooses to hand out because something it waits for is not there yet: a stretch
// stage whose stretcher is being handed over, or that has none built for the rate it was prepared
// at, and a head-only stem whose chunk is not decoded yet. That silence is counted here by cause, so
// that a silence nothing counts is known to be a fault.
//
// Threads: `noteSpan` on any thread that renders (the device's audio thread, the render pool's
// workers); `blockRendered` on the device's audio thread after each block; `countSpansFrom` before
// any device runs; the tallies on any thread. Lock-free, no allocation.
class LateSilence
{
public:
    enum class Cause
    {
        stretcherHandOver, // a live stretch stage found its stretcher taken by a hand-over
        noStretcher,       // a live stretch stage has no stretcher built for its prepared rate
        stemNotDecoded     // a head-only stem played a chunk not decoded yet
    };
    static constexpr int numCauses = 3;
    static constexpr Cause causes[numCauses] = { Cause::stretcherHandOver, Cause::noStretcher, Cause::stemNotDecoded };

    // What the log says of the cause, and the cause's part of the metrics keys.
    static const char* describe (Cause cause) noexcept;
    static const char* key (Cause cause) noexcept;

    // A source rendered a span silent for `cause`.
    void noteSpan (Cause cause) noexcept { spans[index (cause)].fetch_add (1, std::memory_order_relaxed); }
    // Spans of `cause` that a counter of the caller's counts too (the head-only stems' chunk misses);
    // the counter must outlive the device's run.
    void countSpansFrom (Cause cause, const std::atomic<int64_t>* counter) noexcept { outside[index (cause)].store (counter); }
    // A block of `numSamples` was rendered: each cause with a silent span since the last block counts it.
    void blockRendered (int numSamples) noexcept;

    const BlockTally& tally (Cause cause) const noexcept { return tallies[index (cause)]; }

private:
    static int index (Cause cause) noexcept { return (int) cause; }
    int64_t spanCount (int cause) const noexcept;

    std::atomic<int64_t> spans[numCauses] {};
    std::atomic<const std::atomic<int64_t>*> outside[numCauses] {};
    int64_t seen[numCauses] {}; // the device's audio thread
    BlockTally tallies[numCauses];
};

// Follows a tally from tick to tick on the message thread and logs it as stretches: a stretch begins
// at the tick that finds new blocks and ends at the first tick that finds none, so blocks a tick or
// less apart belong to one stretch. One line when it begins, one when it ends with its length.
class BlockStretchLog
{
public:
    // `what` names the blocks in both lines: "<what>: began", "<what>: ended after 3 blocks (0.016 s)".
    explicit BlockStretchLog (juce::String what) : subject (std::move (what)) {}

    // Message thread, once a tick: `deviceRate` turns the samples into seconds (0: not known).
    void follow (const BlockTally& tally, double deviceRate, const std::function<void (const juce::String&)>& log);

    int64_t stretches() const noexcept { return started; }

private:
    juce::String subject;
    int64_t lastBlocks = 0, lastSamples = 0;
    int64_t firstBlocks = 0, firstSamples = 0; // the tally before the open stretch
    int64_t started = 0;
    bool open = false;
};

// What the tick has seen of the output guard and of the silence for lateness, since the start.
struct RenderFaultCounts
{
    struct Count
    {
        int64_t blocks = 0, stretches = 0;
    };
    Count outputGuard;
    Count late[LateSilence::numCauses];
};

// The engine's report of the router's output guard and of the silence handed out for lateness, on
// the message thread once a tick: a line when a stretch of such blocks begins and one when it ends
// (each cause of lateness on its own), and the counts the metrics report.
class RenderFaultLog
{
public:
    RenderFaultLog();

    // `deviceRate` turns the blocks' samples into seconds (0: not known).
    void tick (const BlockTally& outputGuard, const LateSilence& lateSilence, double deviceRate,
               const std::function<void (const juce::String&)>& log);
    RenderFaultCounts counts (const BlockTally& outputGuard, const LateSilence& lateSilence) const;

private:
    BlockStretchLog guard;
    std::vector<BlockStretchLog> late; // by cause
};
} // namespace quorvelle
