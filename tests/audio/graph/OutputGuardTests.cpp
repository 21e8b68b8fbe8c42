// The router's last pass over the device outputs: a NaN or an infinity made anywhere in the graph
// leaves as 0 and a value past full scale as full scale, without touching the outputs a clean bus
// feeds, without silencing a loud mix, and without allocating or locking. Each block it changed is
// counted.
#include "GraphTestSources.h"

#include "audio/graph/MultiBusRouter.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Two buses: "drums" renders what the test sets (by default (NaN, +Inf), as a broken stretcher or
// filter would), "bass" is clean.
struct BrokenBusGraph : RouterFlags
{
    ConstantSource drums { kNaN, kInf }, bass { 0.25f, -0.5f };
    TapAudioSource drumsTap { &drums }, bassTap { &bass };
    PositionableMixerSource music;
    MultiBusRouter router;

    BrokenBusGraph()
    {
        music.addInputSource (&drumsTap);
        music.addInputSource (&bassTap);
        router.mainSource = &music;
        bind (router);
        router.addBus ("drums", &drumsTap);
        router.addBus ("bass", &bassTap);
        router.addDirectSource ("countIn", &countIn);
        router.prepareToPlay (256, 48000.0);
    }

    // One device block of `channels` outputs, rendered without allocating; every output is checked
    // within full scale.
    juce::AudioBuffer<float> render (int channels)
    {
        juce::AudioBuffer<float> out (channels, 256);
        AllocationCounter counter;
        router.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 256));
        EXPECT_EQ (counter.allocations(), 0);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 256; ++i)
            {
                const float v = out.getSample (c, i);
                EXPECT_TRUE (std::isfinite (v) && std::abs (v) <= 1.0f) << "channel " << c << " sample " << i << ": " << v;
            }
        return out;
    }

    // Each bus on outputs of its own (bass on 0-1, drums on 2-3), one block: bass's outputs hold
    // its clean values untouched, drums' what the guard leaves of its values.
    void expectEachBusOnItsOwnOutputs (float drumsLeft, float drumsRight)
    {
        router.setRouting ("drums", 2, true);
        router.setRouting ("bass", 0, true);
        const auto out = render (4);
        for (int i = 0; i < 256; ++i)
        {
            ASSERT_EQ (out.getSample (0, i), 0.25f);
            ASSERT_EQ (out.getSample (1, i), -0.5f);
            ASSERT_EQ (out.getSample (2, i), drumsLeft);
            ASSERT_EQ (out.getSample (3, i), drumsRight);
        }
    }

    int64_t guardedBlocks() const { return router.outputGuard.blocks.load(); }
};

bool sameBits (float a, float b) { return std::memcmp (&a, &b, sizeof a) == 0; }
} // namespace

TEST (OutputGuard, HoldsEverySampleWithinFullScaleAndTellsWhetherItChangedOne)
{
    const float denormal = std::numeric_limits<float>::denorm_min();
    const float justOver = std::nextafter (1.0f, 2.0f);
    const struct
    {
        float in, out;
        bool changed;
    } cases[] = { { kNaN, 0.0f, true },      { -kNaN, 0.0f, true },  { kInf, 0.0f, true },
                  { -kInf, 0.0f, true },     { 3.0f, 1.0f, true },   { -3.0f, -1.0f, true },
                  { justOver, 1.0f, true },  { -justOver, -1.0f, true },
                  { std::numeric_limits<float>::max(), 1.0f, true }, { std::numeric_limits<float>::lowest(), -1.0f, true },
                  { 1.0f, 1.0f, false },     { -1.0f, -1.0f, false }, { 0.5f, 0.5f, false },
                  { 0.0f, 0.0f, false },     { -0.0f, -0.0f, false }, { denormal, denormal, false } };

    // Each case alone, and at several places of a longer run of clean samples (the vectorised
    // body and the scalar tail of the loop).
    for (const auto& c : cases)
        for (const int at : { 0, 5, 512, 1022 })
        {
            SCOPED_TRACE (testing::Message() << c.in << " at " << at);
            std::vector<float> samples (1023);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.9f * std::sin (0.01f * (float) i);
            const auto clean = samples;
            samples[(size_t) at] = c.in;

            EXPECT_EQ (MultiBusRouter::guardOutput (samples.data(), (int) samples.size()), c.changed);
            for (size_t i = 0; i < samples.size(); ++i)
                ASSERT_TRUE (sameBits (samples[i], (int) i == at ? c.out : clean[i])) << "sample " << i << " is " << samples[i];
        }
}

TEST (OutputGuard, ANonFiniteBusNeverReachesTheOutputsOnAnyPath)
{
    BrokenBusGraph graph;

    // The stereo mix holds the broken bus: every output is silence, never noise.
    auto out = graph.render (2);
    EXPECT_EQ (out.getMagnitude (0, 256), 0.0f);
    EXPECT_EQ (graph.guardedBlocks(), 1);

    // Each bus on its own outputs: the clean bus's outputs are untouched.
    ASSERT_NO_FATAL_FAILURE (graph.expectEachBusOnItsOwnOutputs (0.0f, 0.0f));
    EXPECT_EQ (graph.guardedBlocks(), 2);
}

// A bus that renders values past full scale (memory that is not audio read as floats, a runaway
// filter) is held at full scale on every path, and each block it reaches the outputs in is counted;
// a loud mix keeps its sound, and clean blocks are not counted.
TEST (OutputGuard, ABusPastFullScaleLeavesTheOutputsWithinFullScaleAndIsCounted)
{
    BrokenBusGraph graph;
    graph.drums.left = 3.0f;
    graph.drums.right = -31950.0f;

    auto out = graph.render (2);
    for (int i = 0; i < 256; ++i)
    {
        ASSERT_EQ (out.getSample (0, i), 1.0f); // 3.25: held, not silenced
        ASSERT_EQ (out.getSample (1, i), -1.0f);
    }
    out = graph.render (2);
    EXPECT_EQ (graph.guardedBlocks(), 2);
    EXPECT_EQ (graph.router.outputGuard.samples.load(), 512);

    // Within full scale again: the mix passes unchanged and nothing more is counted.
    graph.drums.left = 0.5f;
    graph.drums.right = 0.25f;
    out = graph.render (2);
    EXPECT_EQ (out.getSample (0, 100), 0.75f);
    EXPECT_EQ (out.getSample (1, 100), -0.25f);
    EXPECT_EQ (graph.guardedBlocks(), 2);

    // On outputs of its own, the bus past full scale is held there and the clean bus is untouched.
    graph.drums.left = 1.5f;
    graph.drums.right = -2.0f;
    ASSERT_NO_FATAL_FAILURE (graph.expectEachBusOnItsOwnOutputs (1.0f, -1.0f));
    EXPECT_EQ (graph.guardedBlocks(), 3);
}
