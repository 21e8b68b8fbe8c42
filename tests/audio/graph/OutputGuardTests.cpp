// The router's last pass over the device outputs: a NaN or an infinity made anywhere in the graph
// leaves as 0, without touching the outputs a clean bus feeds, and without allocating or locking.
#include "GraphTestSources.h"

#include "audio/graph/MultiBusRouter.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Two buses: "drums" renders (NaN, +Inf) as a broken stretcher or filter would, "bass" is clean.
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
};
} // namespace

TEST (OutputGuard, ClearsEveryNonFiniteSampleAndKeepsTheRest)
{
    const float denormal = std::numeric_limits<float>::denorm_min();
    float samples[] = { kNaN, -kNaN, kInf, -kInf, 0.5f, -1.0f, 0.0f, -0.0f, denormal, std::numeric_limits<float>::max(), 3.0f };
    const float expected[] = { 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, -1.0f, 0.0f, -0.0f, denormal, std::numeric_limits<float>::max(), 3.0f };
    MultiBusRouter::clearNonFinite (samples, (int) std::size (samples));
    for (size_t i = 0; i < std::size (samples); ++i)
        EXPECT_EQ (samples[i], expected[i]) << "sample " << i;
}

TEST (OutputGuard, ANonFiniteBusNeverReachesTheOutputsOnAnyPath)
{
    BrokenBusGraph graph;
    const auto render = [&] (int channels)
    {
        juce::AudioBuffer<float> out (channels, 256);
        AllocationCounter counter;
        graph.router.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 256));
        EXPECT_EQ (counter.allocations(), 0);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 256; ++i)
                EXPECT_TRUE (std::isfinite (out.getSample (c, i))) << "channel " << c << " sample " << i;
        return out;
    };

    // The stereo mix holds the broken bus: every output is silence, never noise.
    auto out = render (2);
    EXPECT_EQ (out.getMagnitude (0, 256), 0.0f);

    // Each bus on its own outputs: the clean bus's outputs are untouched.
    graph.router.setRouting ("drums", 2, true);
    graph.router.setRouting ("bass", 0, true);
    out = render (4);
    for (int i = 0; i < 256; ++i)
    {
        ASSERT_EQ (out.getSample (0, i), 0.25f);
        ASSERT_EQ (out.getSample (1, i), -0.5f);
        ASSERT_EQ (out.getSample (2, i), 0.0f);
        ASSERT_EQ (out.getSample (3, i), 0.0f);
    }
}
