// The playback graph alone, with no engine and no device: what `build` hands back through its links
// while the router renders, and the setters that reach every bus.
#include "audio/engine/EngineGraph.h"

#include "tests/audio/engine/QuietGraphLinks.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace quorvelle;

namespace
{
// The links hold a lambda that captures this, so the object has to stay at one address after
// construction; its atomic members already rule out copying and moving.
struct BuiltGraph
{
    EngineGraph graph;
    CountInState countInState;
    std::atomic<bool> countJumpArmed { false };
    std::atomic<int> blocksRendered { 0 };

    BuiltGraph()
    {
        auto links = test::quietGraphLinks (countInState, countJumpArmed);
        links.blockRendered = [this] { ++blocksRendered; };
        links.metronomeGain = 0.5f;
        links.guideGain = 0.25f;
        links.stretchBypassed = true;
        // The links are moved into the graph here, so every override must be set before this call.
        graph.build (std::move (links));
    }
};
} // namespace

TEST (EngineGraph, RendersThroughItsRouterAndReportsEveryBlock)
{
    BuiltGraph built;
    auto& graph = built.graph;
    ASSERT_EQ (graph.getGroupBuses().size(), 16u);
    // The player is already wired to the router after build, so the direct pulls below exercise
    // the same source that the player would pull.
    EXPECT_EQ (graph.getPlayer().getCurrentSource(), &graph.getRouter());

    graph.getRouter().prepareToPlay (256, 48000.0);
    // JUCE leaves a new buffer's samples undefined, so the zero magnitude checked at the end has
    // to come from the router writing silence. Each pass starts again at sample 0, so that check
    // sees the fourth block only.
    juce::AudioBuffer<float> out (2, 256);
    for (int block = 0; block < 4; ++block)
    {
        juce::AudioSourceChannelInfo info (&out, 0, out.getNumSamples());
        graph.getRouter().getNextAudioBlock (info);
    }
    graph.getRouter().releaseResources();

    EXPECT_EQ (built.blocksRendered.load(), 4);
    // Nothing plays: the gate is shut and no song is present, so the router renders silence.
    EXPECT_FALSE (graph.isPlaybackGateOpen());
    EXPECT_EQ (out.getMagnitude (0, out.getNumSamples()), 0.0f);
}

TEST (EngineGraph, BusSettersReachEveryBusAndLeaveUnpitchedBusesAtTheirKey)
{
    BuiltGraph built;
    auto& graph = built.graph;
    graph.setBusesStretchRate (1.25f);
    graph.setBusesSemitones (3.0f);
    graph.setBusesKeepStateOnSeek (true);

    struct Row
    {
        const char* bus;
        float semitones;
    };
    // The first four buses stay at 0 semitones after a request for 3, yet must still take the 1.25
    // rate and the seek flag.
    for (const auto& row : { Row { "click", 0.0f }, Row { "guide", 0.0f }, Row { "drums", 0.0f }, Row { "fx", 0.0f },
                             Row { "bass", 3.0f }, Row { "keys", 3.0f }, Row { "vocals", 3.0f }, Row { "aux", 3.0f } })
    {
        SCOPED_TRACE (row.bus);
        const auto* bus = graph.getGroupBus (row.bus);
        ASSERT_NE (bus, nullptr);
        EXPECT_EQ (bus->stretch->semitones.load(), row.semitones);
        EXPECT_EQ (bus->stretch->rate.load(), 1.25f);
        EXPECT_TRUE (bus->stretch->keepStateOnSeek.load());
    }
    // An unknown name gives null, so callers must check before dereferencing.
    EXPECT_EQ (graph.getGroupBus ("no such bus"), nullptr);

    // Lowered after being raised, then checked over the whole map, not just the eight buses listed
    // above.
    graph.setBusesKeepStateOnSeek (false);
    for (const auto& [name, bus] : graph.getGroupBuses())
        EXPECT_FALSE (bus->stretch->keepStateOnSeek.load()) << name;
}
