// The song's transport with no device asking for blocks: a stop does not wait for a block that
// never comes, and a seek past the end stops as the next block of a device would.
#include "audio/graph/SongTransportSource.h"

#include <gtest/gtest.h>

#include "tests/support/ThreadGate.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr double rate = 48000.0;

// The song's samples under the transport, which can hold the device thread at one point of one of
// its blocks until the test opens the gate: before the device asks for the block (the device loop
// passes the gate itself), while the source renders it, or when the transport next asks the source
// where it is after the rendering (it asks to find the song's end). Other threads pass freely.
class HeldSource final : public juce::PositionableAudioSource
{
public:
    enum class Point { none, beforeBlock, inBlock, afterBlock };

    explicit HeldSource (juce::AudioBuffer<float>& audio) : samples (audio, false) {}

    // Holds the device thread at `point` of its block `index` (counted from 0 from now on).
    void holdDevice (Point point, int index)
    {
        gate.close();
        deviceThread = std::thread::id();
        heldPoint = point;
        heldIndex = index;
        blocksSeen = 0;
        afterPending = false;
    }
    void setDeviceThread (std::thread::id id) { deviceThread = id; }

    void prepareToPlay (int samplesPerBlock, double sampleRate) override { samples.prepareToPlay (samplesPerBlock, sampleRate); }
    void releaseResources() override { samples.releaseResources(); }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        samples.getNextAudioBlock (info);
        if (info.numSamples == 0 || std::this_thread::get_id() != deviceThread.load())
            return;
        if (blocksSeen++ != heldIndex)
            return;
        if (heldPoint == Point::inBlock)
            gate.pass();
        else if (heldPoint == Point::afterBlock)
            afterPending = true;
    }

    void setNextReadPosition (juce::int64 position) override { samples.setNextReadPosition (position); }
    juce::int64 getNextReadPosition() const override
    {
        holdAfterBlock();
        return samples.getNextReadPosition();
    }
    juce::int64 getTotalLength() const override
    {
        holdAfterBlock();
        return samples.getTotalLength();
    }
    bool isLooping() const override
    {
        holdAfterBlock();
        return samples.isLooping();
    }
    void setLooping (bool shouldLoop) override { samples.setLooping (shouldLoop); }

    mutable ThreadGate gate { false };

private:
    void holdAfterBlock() const
    {
        if (std::this_thread::get_id() == deviceThread.load() && afterPending.exchange (false))
            gate.pass();
    }

    juce::MemoryAudioSource samples;
    std::atomic<std::thread::id> deviceThread {};
    Point heldPoint = Point::none;
    int heldIndex = -1, blocksSeen = 0; // the device thread's, between holdDevice calls
    mutable std::atomic<bool> afterPending { false };
};

// True while the thread `tid` of this process sleeps (in a wait or a sleep of its own).
bool threadIsAsleep (pid_t tid)
{
    const auto stat = juce::File ("/proc/self/task/" + juce::String (tid) + "/stat").loadFileAsString();
    const auto state = stat.fromLastOccurrenceOf (")", false, false).trimStart();
    return state.startsWithChar ('S');
}

class SongTransportSourceTest : public testing::Test
{
protected:
    // Ten seconds at 0.5.
    static juce::AudioBuffer<float> makeAudio()
    {
        juce::AudioBuffer<float> buffer (2, (int) (10 * rate));
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, buffer.getNumSamples());
        return buffer;
    }

    void SetUp() override
    {
        transport.setSource (&source);
        transport.prepareToPlay (512, rate);
    }

    void TearDown() override
    {
        transport.setSource (nullptr);
    }

    // One block as a device would ask for it.
    juce::AudioBuffer<float> renderBlock()
    {
        juce::AudioBuffer<float> block (2, 512);
        transport.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        return block;
    }

    juce::AudioBuffer<float> audio = makeAudio();
    HeldSource source { audio }; // refers to `audio`
    // A device thread of the test may be held off for longer than a real device's silence limit
    // on a busy machine; it counts as gone only after a minute without a block.
    SongTransportSource transport { std::chrono::minutes (1) };
};

TEST_F (SongTransportSourceTest, ASeekPastTheEndStopsWithoutADevice)
{
    transport.start();
    transport.setPosition (0.5);
    EXPECT_TRUE (transport.isPlaying()) << "a seek inside the song goes on playing";
    EXPECT_EQ (transport.getNextReadPosition(), (juce::int64) (0.5 * rate)) << "the empty block moves nothing";

    transport.setPosition (50.0);
    EXPECT_FALSE (transport.isPlaying());
}

// Without a device JUCE's stop waited about a second for each stop; two hundred of them would have
// taken minutes. The bound only catches that wait.
TEST_F (SongTransportSourceTest, StopsWithoutADeviceEndAtOnceAndKeepThePosition)
{
    std::atomic<bool> done { false };
    std::thread cycles ([this, &done]
    {
        for (int i = 0; i < 200; ++i)
        {
            transport.start();
            transport.stop();
        }
        done = true;
    });
    for (int i = 0; i < 3000 && ! done.load(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    const bool ended = done.load();
    cycles.join();
    ASSERT_TRUE (ended);
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_EQ (transport.getNextReadPosition(), 0) << "no samples were taken from the source";
}

// The device's stop at each moment of a block: the device thread is held at one point of its third
// block (before it asks for the block, inside the source's rendering of it, or when the transport
// asks the source where it is after the block was rendered), the stop is called from another thread
// and has begun its wait, and then the device goes on. Whatever the moment, the blocks are full
// ones, then one that fades the music out, then silent ones. A stop that cleared the playing flag
// after the block in flight had chose not to fade, but before the block marked the transport
// stopped, cut the music off without a fade (heard as a click): the moment after the source's
// rendering is the one that met it.
// A stop asked with a device behind whose fade no block rendered (the song's blocks were no longer
// asked for), then the source taken away: the transport stands, and the next song's source set on it
// stays silent until a start, where its first block sounded under the old stop's fade.
TEST_F (SongTransportSourceTest, ASourceSetAfterAStopNoBlockRenderedStaysSilent)
{
    transport.start();
    renderBlock();
    transport.stopWithoutWaiting();
    ASSERT_TRUE (transport.isStopping());
    transport.setSource (nullptr);
    EXPECT_FALSE (transport.isStopping());

    auto nextAudio = makeAudio();
    HeldSource next { nextAudio };
    transport.setSource (&next);
    EXPECT_EQ (renderBlock().getMagnitude (0, 512), 0.0f) << "the next source sounded before a start";
    transport.start();
    EXPECT_GT (renderBlock().getMagnitude (0, 512), 0.49f) << "a start plays it";
    transport.setSource (nullptr);
}

TEST_F (SongTransportSourceTest, WithADeviceTheStopFadesTheNextBlockWhereverItLands)
{
    enum Kind { full, fade, silent, other };
    constexpr int heldBlock = 2;
    const struct
    {
        const char* name;
        HeldSource::Point point;
    } rows[] = { { "between blocks", HeldSource::Point::beforeBlock },
                 { "while the source renders", HeldSource::Point::inBlock },
                 { "after the source rendered", HeldSource::Point::afterBlock } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        transport.setPosition (0.0);
        transport.start();
        ASSERT_TRUE (transport.isPlaying());
        source.holdDevice (row.point, heldBlock);
        const auto passed = source.gate.reached();

        std::atomic<bool> stopReturned { false }, quit { false };
        std::atomic<pid_t> stopperTid { 0 };
        std::vector<juce::AudioBuffer<float>> blocks;
        std::thread device ([&]
        {
            source.setDeviceThread (std::this_thread::get_id());
            for (int index = 0, after = 0; ! quit.load() && after < 3; ++index)
            {
                if (row.point == HeldSource::Point::beforeBlock && index == heldBlock)
                    source.gate.pass();
                blocks.push_back (renderBlock());
                after += stopReturned.load() ? 1 : 0;
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });
        std::optional<std::thread> stopper;
        // Lets the device go on; it ends three blocks after the stop has returned, or at once on `abort`.
        const auto finish = [&] (bool abort)
        {
            quit = abort;
            source.gate.open();
            if (stopper)
                stopper->join();
            device.join();
        };

        if (! source.gate.waitUntilReached (passed + 1))
        {
            finish (true);
            FAIL() << "the device thread never reached the held point";
        }
        stopper.emplace ([&]
        {
            stopperTid = (pid_t) ::gettid();
            transport.stop();
            stopReturned = true;
        });
        // The stop has done what it does before it waits for the device: it has returned, or its
        // thread sleeps inside it.
        bool stopWaiting = false;
        for (int n = 0; n < 20000 && ! stopWaiting; ++n)
        {
            const auto tid = stopperTid.load();
            stopWaiting = stopReturned.load() || (tid != 0 && threadIsAsleep (tid));
            if (! stopWaiting)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        finish (! stopWaiting);
        ASSERT_TRUE (stopWaiting) << "the stop neither returned nor waited";
        ASSERT_TRUE (stopReturned.load());

        std::vector<Kind> kinds;
        for (const auto& b : blocks)
        {
            const auto first = b.getSample (0, 0), late = b.getMagnitude (0, 300, 212);
            kinds.push_back (first > 0.49f && late > 0.49f ? full : first > 0.49f && late == 0.0f ? fade : b.getMagnitude (0, 512) == 0.0f ? silent : other);
        }
        std::string shown;
        for (const auto k : kinds)
            shown += "FfS?"[k];
        const auto firstFade = std::find (kinds.begin(), kinds.end(), fade);
        ASSERT_NE (firstFade, kinds.end()) << "no block faded the music out: " << shown;
        EXPECT_GE (firstFade - kinds.begin(), heldBlock) << shown;
        EXPECT_TRUE (std::all_of (kinds.begin(), firstFade, [] (Kind k) { return k == full; })) << shown;
        EXPECT_TRUE (std::all_of (firstFade + 1, kinds.end(), [] (Kind k) { return k == silent; })) << shown;
        EXPECT_GE (kinds.end() - firstFade, 3) << shown;
        EXPECT_FALSE (transport.isPlaying());
        EXPECT_EQ (transport.getNextReadPosition(), (juce::int64) (firstFade - kinds.begin() + 1) * 512)
            << "the position is where the fading block left it";
    }
}
} // namespace
} // namespace quorvelle::test
