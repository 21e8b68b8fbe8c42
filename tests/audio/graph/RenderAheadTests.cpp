// The group chains rendering ahead of the device (RenderAheadStage on the render pool): the song
// under live stretch, at tempo ratios 1, 1.1 and 0.8, with loop wraps inside blocks that keep the
// stretchers' state and a seek that resets them, comes out as the same samples rendered without the
// stage, D samples later, whether the workers render ahead (two blocks deep, as the engine sets it,
// or one), workers that stall now and then leave pulls to wait or render, or every pull renders its
// own work (then the very same samples); a resetting seek drops what the stages hold (D samples of
// silence, then the new place). Away from 1 a live stretcher renders other samples when it is fed
// in other pieces, so equality there also shows that the stage pulls its chain in the device's
// blocks, and that no sample is dropped, repeated or moved at a block's edge. A pull whose samples
// are rendered does not wait for a worker stalled in a later block's work; one whose samples are
// missing runs only the oldest work, as much as they need.

#include "SongGraphFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr int ahead = 2 * block + 16; // the engine's depth
constexpr int oneBlockAhead = block + 16;
constexpr int blocks = 900;     // 4.8 s
constexpr int seekBlock = 640;  // the seek, at the start of a block
constexpr double seekSeconds = 2.0;

// 24 stems in 16 buses, live stretch at `ratio` and +2 semitones, a loop from 0.5 s to 3.0 s (a
// wrap inside block 562), a seek to 2.0 s at `seekBlock` that starts the stretchers afresh, and
// the loop's wrap again inside block 827. As the engine does, every block but the seek's keeps the
// stretchers' state across a seek.
struct AheadSong
{
    // `stageSamples` 0: the stages pass through (the song as it was rendered before).
    // `stallEvery` > 0: every so many wakes, a worker sleeps 2 ms before it takes any work.
    AheadSong (int workers, int stageSamples, float ratio = 1.0f, int stallEvery = 0) : graph (24, rate, rate, 4.0)
    {
        if (stallEvery > 0)
            graph.pool.onWorkerWake = [this, stallEvery] (int)
            {
                if (wakes.fetch_add (1) % stallEvery == stallEvery - 1)
                    std::this_thread::sleep_for (std::chrono::milliseconds (2));
            };
        // The music alone reaches the outputs.
        for (auto* level : { &graph.clickLevel, &graph.cueLevel, &graph.padLevel })
            level->left = level->right = 0.0f;
        graph.pool.setWorkerCount (workers);
        graph.setBypass (false);
        graph.setStretch (ratio, 2.0f);
        std::vector<BusRenderPool::AheadWork*> items;
        for (auto& group : graph.groups)
        {
            group.ahead->setRenderPool (&graph.pool);
            group.ahead->setAheadSamples (stageSamples);
            items.push_back (group.ahead.get());
        }
        graph.pool.setAheadWork (std::move (items));
        graph.router.blockRenderedCallback = [this] { graph.pool.dispatchAhead(); };
        graph.prepare (block, rate);
        graph.loop.setLoopRegion ((int64_t) (0.5 * rate), (int64_t) (3.0 * rate), true);
    }

    // Both channels of the router's first two outputs, block after block.
    std::vector<float> render()
    {
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, block);
        for (int b = 0; b < blocks; ++b)
        {
            for (auto& group : graph.groups)
                group.stretch->keepStateOnSeek = b != seekBlock;
            if (b == seekBlock)
                graph.loop.requestSeek ((int64_t) (seekSeconds * rate));
            graph.router.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
            for (int c = 0; c < 2; ++c)
                out.insert (out.end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + block);
        }
        return out;
    }

    int64_t renderedInPull() const
    {
        int64_t sum = 0;
        for (const auto& group : graph.groups)
            sum += group.ahead->renderedInPull.load();
        return sum;
    }

    std::atomic<int> wakes { 0 };
    SongGraphFixture graph;
};

// Channel c's sample at output time t of what `render` returned.
float at (const std::vector<float>& out, int c, int64_t t)
{
    return out[(size_t) ((t / block) * 2 * block + c * block + t % block)];
}

// First output time in [from, to) where `later` is not `earlier` delayed by `delay` (bit for bit,
// both channels), or -1.
int64_t firstMismatch (const std::vector<float>& later, const std::vector<float>& earlier, int64_t delay, int64_t from, int64_t to)
{
    for (int64_t t = from; t < to; ++t)
        for (int c = 0; c < 2; ++c)
        {
            const float a = at (later, c, t), b = at (earlier, c, t - delay);
            if (std::memcmp (&a, &b, sizeof (float)) != 0)
                return t;
        }
    return -1;
}
} // namespace

TEST (RenderAhead, TheSongComesOutTheSameSamplesDSamplesLaterThroughWrapsAndSeeks)
{
    const int64_t seekAt = (int64_t) seekBlock * block;
    const int64_t end = (int64_t) blocks * block;

    struct Case
    {
        const char* name;
        int workers, delay, stallEvery;
        bool everyRatio; // else only at 1.1, the ratio most sensitive to the pieces
    };
    const Case cases[] = {
        { "rendered by the workers", 3, ahead, 0, true },
        { "rendered in the pulls", 0, ahead, 0, true },
        { "workers that stall now and then", 3, ahead, 5, false },
        { "one block deep", 3, oneBlockAhead, 0, false },
    };

    for (const float ratio : { 1.0f, 1.1f, 0.8f })
    {
        SCOPED_TRACE ("ratio " + std::to_string (ratio));
        AheadSong plain (3, 0, ratio);
        const auto reference = plain.render();

        std::vector<std::vector<float>> outputs;
        for (const auto& c : cases)
        {
            if (! c.everyRatio && ratio != 1.1f)
                continue;
            SCOPED_TRACE (c.name);
            AheadSong song (c.workers, c.delay, ratio, c.stallEvery);
            const auto out = song.render();
            ASSERT_EQ (out.size(), reference.size());
            for (const auto& group : song.graph.groups)
                EXPECT_TRUE (group.ahead->rendersAhead());

            // Straight play and the wrap inside block 562: the same samples, D later, and not a
            // sample off.
            EXPECT_EQ (firstMismatch (out, reference, c.delay, c.delay, seekAt), -1);
            for (const auto shifted : { c.delay - 1, c.delay + 1 })
                EXPECT_NE (firstMismatch (out, reference, shifted, seekAt - 4096, seekAt), -1);
            // The reset: silence where the dropped music was held, then the new place, D later,
            // through the second wrap to the end.
            for (int64_t t = seekAt; t < seekAt + c.delay; ++t)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ (at (out, ch, t), 0.0f) << "t=" << t;
            EXPECT_NE (at (reference, 0, seekAt - 1), 0.0f); // there was music to drop
            EXPECT_EQ (firstMismatch (out, reference, c.delay, seekAt + c.delay, end), -1);

            if (c.workers == 0)
                EXPECT_GT (song.renderedInPull(), 0);
            if (c.delay == ahead)
                outputs.push_back (out);
        }
        // Whoever renders ahead, the chains are pulled in the same pieces: the same samples.
        for (size_t i = 1; i < outputs.size(); ++i)
            EXPECT_EQ (outputs[i], outputs[0]);
    }
}

namespace
{
// A ramp (sample i is i / 2^20 on both channels) whose render can be held: once armed, the next
// render signals that it entered and waits until released.
class GatedRamp final : public juce::PositionableAudioSource
{
public:
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        if (armed.exchange (false))
        {
            entered.set_value();
            released.wait();
        }
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            for (int i = 0; i < info.numSamples; ++i)
                info.buffer->setSample (c, info.startSample + i, value (next + i));
        next += info.numSamples;
    }
    void setNextReadPosition (juce::int64 p) override { next = p; }
    juce::int64 getNextReadPosition() const override { return next; }
    juce::int64 getTotalLength() const override { return 1 << 30; }
    bool isLooping() const override { return false; }

    static float value (int64_t i) { return (float) i / (float) (1 << 20); }

    std::atomic<bool> armed { false };
    std::promise<void> enteredPromise, releasePromise;
    std::future<void> enteredFuture = enteredPromise.get_future();
    std::shared_future<void> released = releasePromise.get_future().share();
    std::promise<void>& entered = enteredPromise;

private:
    int64_t next = 0;
};

// One stage, D = two blocks + 16, over a gated ramp (its stretch stage bypassed), with a pool of one
// worker (not started); pulls of one block append channel 0 to `out`.
struct GatedStage
{
    GatedStage()
    {
        stretch.bypass = true;
        pool.setWorkerCount (1);
        pool.setAheadWork ({ &stage });
        stage.setRenderPool (&pool);
        stage.setAheadSamples (ahead);
        stage.prepareToPlay (block, rate);
    }

    void pull()
    {
        stage.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
    }

    // Every sample pulled is the ramp, D samples late.
    void expectTheRampDLater() const
    {
        for (int64_t t = 0; t < (int64_t) out.size(); ++t)
            ASSERT_EQ (out[(size_t) t], t < ahead ? 0.0f : GatedRamp::value (t - ahead)) << "t=" << t;
    }

    GatedRamp ramp;
    StretchAudioSource stretch { &ramp };
    RenderAheadStage stage { &stretch, &stretch };
    BusRenderPool pool;
    juce::AudioBuffer<float> buffer { 2, block };
    std::vector<float> out;
};
} // namespace

TEST (RenderAhead, APullDoesNotWaitForAWorkerStalledInTheBlockBefore)
{
    GatedStage g;
    g.pool.start (4 * block);

    // Each block's work done before the next pull, so every pull finds its samples rendered.
    for (int b = 0; b < 4; ++b)
    {
        g.pull();
        g.pool.dispatchAhead();
        while (g.stage.hasAheadWork())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // The worker takes the next block's work and stalls in it.
    g.ramp.armed = true;
    g.pull();
    g.pool.dispatchAhead();
    g.ramp.enteredFuture.wait();

    // The next block's samples were rendered two blocks ago: the pull hands them out at once.
    auto next = std::async (std::launch::async, [&g] { g.pull(); });
    const bool done = next.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
    EXPECT_TRUE (done) << "the pull waited for the stalled worker";
    EXPECT_TRUE (g.stage.hasAheadWork());

    // Released, the worker finishes; the block after needs that work and gets it.
    g.ramp.releasePromise.set_value();
    next.wait();
    g.pool.dispatchAhead();
    for (int b = 0; b < 3; ++b)
    {
        g.pull();
        g.pool.dispatchAhead();
    }
    g.pool.stop();
    g.expectTheRampDLater();
}

// When its samples are missing, a pull runs only the oldest work, up to what it hands out: with no
// worker at all, each dry pull renders one block and leaves the next to the workers. When a worker
// holds the stage, the pull waits for that worker's current render only: the worker lets go before
// the next one.
TEST (RenderAhead, ADryPullRunsOnlyTheWorkItsSamplesNeed)
{
    GatedStage g;

    // No worker yet: the first two pulls hand out the D zeros, each later one renders one block.
    for (int b = 0; b < 5; ++b)
    {
        g.pull();
        EXPECT_EQ (g.stage.renderedInPull.load(), (int64_t) juce::jmax (0, b - 1) * block) << "pull " << b;
        EXPECT_EQ (g.ramp.getNextReadPosition(), (int64_t) juce::jmax (0, b - 1) * block) << "pull " << b;
    }
    EXPECT_TRUE (g.stage.hasAheadWork());

    // The worker takes the two blocks recorded and is held in the first; the next pull needs that
    // one alone.
    g.pool.start (4 * block);
    g.ramp.armed = true;
    ASSERT_TRUE (g.pool.dispatchAhead());
    ASSERT_EQ (g.ramp.enteredFuture.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    auto next = std::async (std::launch::async, [&g] { g.pull(); });
    while (! g.stage.isPullWaiting())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    g.ramp.releasePromise.set_value();
    ASSERT_EQ (next.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    // The worker rendered its first block and let the pull in; the pull needed nothing more, and
    // the second block is still recorded.
    EXPECT_EQ (g.stage.renderedInPull.load(), 3 * block);
    EXPECT_EQ (g.ramp.getNextReadPosition(), 4 * block);
    EXPECT_TRUE (g.stage.hasAheadWork());

    for (int b = 0; b < 4; ++b)
    {
        g.pool.dispatchAhead();
        g.pull();
    }
    g.pool.stop();
    g.expectTheRampDLater();
}

TEST (RenderAhead, ZeroSamplesPassesThroughWithNoLatency)
{
    AheadSong plain (3, 0);
    AheadSong again (3, ahead);
    for (auto& group : again.graph.groups)
        group.ahead->setAheadSamples (0);
    const auto reference = plain.render();
    const auto out = again.render();
    EXPECT_EQ (firstMismatch (out, reference, 0, 0, (int64_t) blocks * block), -1);
    for (const auto& group : again.graph.groups)
        EXPECT_FALSE (group.ahead->rendersAhead());
}


// A stage holding fewer samples than a pull (a device block longer than the one it was set for)
// hands out what it holds, renders the pull's first part, and so on: still the plain render, D
// samples later (at ratio 1, where cutting the chain's pulls changes no sample).
TEST (RenderAhead, ADelayShorterThanThePullStillDelaysExactly)
{
    constexpr int shortDelay = 100;
    AheadSong plain (3, 0);
    AheadSong song (3, shortDelay);
    const auto reference = plain.render();
    const auto out = song.render();
    const int64_t seekAt = (int64_t) seekBlock * block;
    EXPECT_EQ (firstMismatch (out, reference, shortDelay, shortDelay, seekAt), -1);
    EXPECT_EQ (firstMismatch (out, reference, shortDelay, seekAt + shortDelay, (int64_t) blocks * block), -1);
}
