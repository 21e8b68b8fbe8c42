// The device callback neither allocates nor frees: whole blocks of the virtual device (JUCE's
// device manager, the engine's player, the router and the graph) rendered on a thread of their own
// with the allocation counter armed, stems on several buses, a loop wrapping inside blocks, with the
// stretchers bypassed and live.
#include "EngineTransportFixture.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/LiveStretch.h"
#include "tests/support/AllocationCounter.h"

#include <thread>

namespace quorvelle::test
{
namespace
{
struct Case
{
    const char* name;
    double bpm;
    float semitones;
};

class EngineBlockAllocation : public EngineTransportTest, public ::testing::WithParamInterface<Case>
{
};
} // namespace

TEST_P (EngineBlockAllocation, NoBlockAllocatesOrFrees)
{
    const auto c = GetParam();
    defineCountDevice();
    openDevice (countDevice, 512, 8);
    ASSERT_FALSE (HasFatalFailure());
    const auto audio = constant (8.0, 0.1f);
    for (const auto* bus : { "drums", "bass", "keys", "vocals", "click" })
        addStem (juce::String ("t-") + bus, bus, audio);
    activate (120.0, 8.0);
    engine.setBpm (c.bpm);
    engine.setPitch (c.semitones);
    ASSERT_TRUE (liveStretchInForce (engine));
    ASSERT_EQ (engine.getLiveStretchForTesting().isStretchBypassed(), c.bpm == 120.0 && c.semitones == 0.0f);
    // 1.0..1.5 s of song: the wrap falls inside a block at 48 kHz and 512 frames.
    engine.setLoopRegion (1.0, 1.5, true);
    engine.play (false, false, 0.0, {}, false, -1, -1, -1, -1);
    render (100); // the first blocks after the start
    // The virtual device's recorder grows its own store as it captures: not part of the callback.
    devices().setCaptureEnabled (false);

    auto& loop = engine.getGraphForTesting().getLoopRegion();
    loop.loopFired = false;
    long long allocations = 0, frees = 0, rendered = 0, wraps = 0;
    std::thread audioThread ([&]
    {
        for (int i = 0; i < 1000; ++i)
        {
            AllocationCounter counter;
            rendered += devices().renderBlocks (1, deviceName);
            allocations += counter.allocations();
            frees += counter.frees();
            wraps += loop.loopFired.exchange (false) ? 1 : 0;
        }
    });
    audioThread.join();
    ASSERT_EQ (rendered, 1000);
    EXPECT_GT (wraps, 5) << "the loop wrapped";
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
}

INSTANTIATE_TEST_SUITE_P (Stretch, EngineBlockAllocation,
                          ::testing::Values (Case { "bypassed", 120.0, 0.0f }, Case { "live_1_1_plus2", 132.0, 2.0f }),
                          [] (const ::testing::TestParamInfo<Case>& info) { return std::string (info.param.name); });
} // namespace quorvelle::test
