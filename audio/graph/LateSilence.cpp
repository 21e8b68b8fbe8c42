/*
 * Turns running totals into two coarser views: blocks that held silence for lateness, and
 * stretches of such blocks in the log. Spans noted while rendering raise a total per cause; once a
 * block is done, each total is compared with the value seen last and adds at most one block to
 * that cause's tally. The message-thread tick compares the tallies with those of the tick before
 * to find where a stretch begins and ends. Each reader keeps its own last value, so no total has
 * to be cleared across threads.
 */
#include "audio/graph/LateSilence.h"

namespace quorvelle
{
namespace
{
// By cause, in the order of LateSilence::Cause: what the log says of it, and its part of the metrics keys.
constexpr struct
{
    const char* description;
    const char* key;
} causeNames[LateSilence::numCauses] = {
    { "a stretch stage's stretcher being handed over", "StretcherHandOver" },
    { "a live stretch stage without a stretcher for its rate", "NoStretcher" },
    { "a stem's chunk not decoded yet", "StemNotDecoded" },
};
} // namespace

const char* LateSilence::describe (Cause cause) noexcept { return causeNames[index (cause)].description; }

const char* LateSilence::key (Cause cause) noexcept { return causeNames[index (cause)].key; }

int64_t LateSilence::spanCount (int cause) const noexcept
{
    const auto* counter = outside[cause].load (std::memory_order_relaxed);
    return spans[cause].load (std::memory_order_relaxed) + (counter != nullptr ? counter->load (std::memory_order_relaxed) : 0);
}

void LateSilence::blockRendered (int numSamples) noexcept
{
    for (int c = 0; c < numCauses; ++c)
    {
        // Read once and kept: a span noted after this load is still missing from `seen`, so the
        // next block counts it.
        const auto count = spanCount (c);
        if (count != seen[c])
        {
            // However many spans were noted, the block counts once: seen 4 and count 7 add one
            // block, and seen becomes 7.
            seen[c] = count;
            tallies[c].add (numSamples);
        }
    }
}

void BlockStretchLog::follow (const BlockTally& tally, double deviceRate, const std::function<void (const juce::String&)>& log)
{
    const auto blocks = tally.blocks.load (std::memory_order_relaxed);
    const auto samples = tally.samples.load (std::memory_order_relaxed);
    const bool grew = blocks != lastBlocks;

    if (grew && ! open)
    {
        open = true;
        ++started;
        // Taken from the tick before, so the blocks that opened the stretch are in its length:
        // totals 10, 12, 13, 13 end it after 3 blocks.
        firstBlocks = lastBlocks;
        firstSamples = lastSamples;
        if (log)
            log (subject + ": began");
    }
    else if (! grew && open)
    {
        open = false;
        const auto length = blocks - firstBlocks;
        juce::String line = subject + ": ended after " + juce::String (length) + (length == 1 ? " block" : " blocks");
        if (deviceRate > 0.0)
            line << " (" << juce::String ((double) (samples - firstSamples) / deviceRate, 3) << " s)";
        if (log)
            log (line);
    }
    lastBlocks = blocks;
    lastSamples = samples;
}

RenderFaultLog::RenderFaultLog() : guard ("Output guard (device outputs past full scale or not finite, held within full scale)")
{
    // Filled in the order of `causes`, as `tick` and `counts` use one index for both.
    for (const auto cause : LateSilence::causes)
        late.emplace_back (juce::String ("Silence for lateness (") + LateSilence::describe (cause) + ")");
}

void RenderFaultLog::tick (const BlockTally& outputGuard, const LateSilence& lateSilence, double deviceRate,
                           const std::function<void (const juce::String&)>& log)
{
    guard.follow (outputGuard, deviceRate, log);
    for (int c = 0; c < LateSilence::numCauses; ++c)
        late[(size_t) c].follow (lateSilence.tally (LateSilence::causes[c]), deviceRate, log);
}

RenderFaultCounts RenderFaultLog::counts (const BlockTally& outputGuard, const LateSilence& lateSilence) const
{
    RenderFaultCounts counts;
    // Stretches advance only in `tick`, so blocks added since then show here before their stretch
    // does.
    counts.outputGuard = { outputGuard.blocks.load(), guard.stretches() };
    for (int c = 0; c < LateSilence::numCauses; ++c)
        counts.late[c] = { lateSilence.tally (LateSilence::causes[c]).blocks.load(), late[(size_t) c].stretches() };
    return counts;
}
} // namespace quorvelle
