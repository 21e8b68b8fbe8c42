// Silence handed out because a worker is late, and the output guard at work: the router counts the
// blocks by cause, and the tick's log turns them into stretches, one line when a stretch begins and
// one when it ends with its length.
#include "GraphTestSources.h"

#include "audio/graph/LateSilence.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/graph/StretchAudioSource.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr int block = 256;
constexpr double rate = 48000.0;

// One bus whose live stretch stage gets its stretcher from its owner, as the engine's do: until one
// is handed over for the prepared rate the bus renders silence for lateness. Its tone is past full
// scale, so that the bus bypassed sets the output guard to work.
struct LateStretchGraph : RouterFlags
{
    ConstantSource tone { 3.0f, 3.0f };
    StretchAudioSource stretch { &tone, StretchAudioSource::Setup::byOwner };
    TapAudioSource tap { &stretch };
    PositionableMixerSource music;
    MultiBusRouter router;
    RenderFaultLog faults;
    std::vector<juce::String> lines;

    LateStretchGraph()
    {
        stretch.lateSilence = &router.lateSilence;
        music.addInputSource (&tap);
        router.mainSource = &music;
        bind (router);
        router.addBus ("keys", &tap);
        router.addDirectSource ("countIn", &countIn);
        router.prepareToPlay (block, rate);
    }

    void render (int blocks)
    {
        juce::AudioBuffer<float> out (2, block);
        for (int b = 0; b < blocks; ++b)
        {
            AllocationCounter counter;
            router.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, block));
            ASSERT_EQ (counter.allocations(), 0);
        }
    }

    void tick()
    {
        faults.tick (router.outputGuard, router.lateSilence, rate, [this] (const juce::String& line) { lines.push_back (line); });
    }

    // The lines logged since the last call.
    std::vector<juce::String> takeLines() { return std::exchange (lines, {}); }

    RenderFaultCounts::Count late (LateSilence::Cause cause) const
    {
        return faults.counts (router.outputGuard, router.lateSilence).late[(int) cause];
    }
};
} // namespace

// A live stretch stage without a stretcher for its prepared rate: each silent block is counted under
// that cause alone; the tick logs the stretch once when it begins and once when it ends, with its
// length; the stage with its stretcher counts nothing more.
TEST (LateSilence, AStretchStageWithoutItsStretcherIsCountedAndLoggedOncePerStretch)
{
    LateStretchGraph graph;
    using Cause = LateSilence::Cause;
    const juce::String subject = "Silence for lateness (a live stretch stage without a stretcher for its rate)";

    graph.tick();
    EXPECT_TRUE (graph.takeLines().empty()) << "nothing late, nothing logged";

    // The stretch: blocks over three ticks, then a tick that finds none ends it.
    graph.render (3);
    graph.tick();
    EXPECT_EQ (graph.takeLines(), std::vector<juce::String> { subject + ": began" });
    graph.render (2);
    graph.tick();
    graph.render (1);
    graph.tick();
    EXPECT_TRUE (graph.takeLines().empty()) << "one line when it begins, not one a tick";
    graph.tick();
    EXPECT_EQ (graph.takeLines(), std::vector<juce::String> { subject + ": ended after 6 blocks (0.032 s)" });
    graph.tick();
    EXPECT_TRUE (graph.takeLines().empty());

    EXPECT_EQ (graph.router.lateSilence.tally (Cause::noStretcher).blocks.load(), 6);
    EXPECT_EQ (graph.router.lateSilence.tally (Cause::noStretcher).samples.load(), 6 * block);
    EXPECT_EQ (graph.late (Cause::noStretcher).stretches, 1);
    EXPECT_EQ (graph.late (Cause::noStretcher).blocks, 6);
    for (const auto other : { Cause::stretcherHandOver, Cause::stemNotDecoded })
        EXPECT_EQ (graph.late (other).blocks, 0);

    // A second stretch is a second count and a second pair of lines.
    graph.render (1);
    graph.tick();
    graph.tick();
    EXPECT_EQ (graph.takeLines(), (std::vector<juce::String> { subject + ": began", subject + ": ended after 1 block (0.005 s)" }));
    EXPECT_EQ (graph.late (Cause::noStretcher).stretches, 2);

    // With its stretcher the stage sounds: nothing is late any more.
    graph.stretch.installStretcher (StretchAudioSource::buildStretcher (rate), rate);
    graph.render (4);
    graph.tick();
    EXPECT_TRUE (graph.takeLines().empty());
    EXPECT_EQ (graph.late (Cause::noStretcher).blocks, 7);
    EXPECT_EQ (graph.late (Cause::noStretcher).stretches, 2);

    // A bypassed stage is never late, however long it plays.
    graph.stretch.prepareToPlay (block, 44100.0);
    graph.stretch.bypass = true;
    graph.render (4);
    EXPECT_EQ (graph.late (Cause::noStretcher).blocks, 7);
}

// Spans a source's own counter counts (the head-only stems' chunk misses) are blocks of their cause
// too: a block with any number of them counts once, a block with none not at all.
TEST (LateSilence, SpansOfAnOutsideCounterCountOncePerBlock)
{
    LateSilence late;
    std::atomic<int64_t> misses { 0 };
    late.countSpansFrom (LateSilence::Cause::stemNotDecoded, &misses);

    const struct
    {
        int spans;
        int64_t blocksAfter;
    } steps[] = { { 0, 0 }, { 1, 1 }, { 5, 2 }, { 0, 2 }, { 2, 3 } };
    for (const auto& step : steps)
    {
        misses += step.spans;
        late.blockRendered (block);
        EXPECT_EQ (late.tally (LateSilence::Cause::stemNotDecoded).blocks.load(), step.blocksAfter) << step.spans;
    }
    late.noteSpan (LateSilence::Cause::stretcherHandOver);
    late.blockRendered (block);
    EXPECT_EQ (late.tally (LateSilence::Cause::stretcherHandOver).blocks.load(), 1);
    EXPECT_EQ (late.tally (LateSilence::Cause::stemNotDecoded).blocks.load(), 3);
}

// The output guard's blocks are logged as stretches the same way, and its counts reach the report.
TEST (LateSilence, TheOutputGuardIsLoggedOncePerStretch)
{
    LateStretchGraph graph;
    graph.stretch.bypass = true; // the tone past full scale reaches the outputs
    const juce::String subject = "Output guard (device outputs past full scale or not finite, held within full scale)";

    graph.render (2);
    graph.tick();
    graph.render (2);
    graph.tick();
    graph.tick();
    EXPECT_EQ (graph.takeLines(), (std::vector<juce::String> { subject + ": began", subject + ": ended after 4 blocks (0.021 s)" }));

    const auto counts = graph.faults.counts (graph.router.outputGuard, graph.router.lateSilence);
    EXPECT_EQ (counts.outputGuard.blocks, 4);
    EXPECT_EQ (counts.outputGuard.stretches, 1);
    EXPECT_EQ (counts.late[(int) LateSilence::Cause::noStretcher].blocks, 0) << "a bypassed stage is not late";
}
