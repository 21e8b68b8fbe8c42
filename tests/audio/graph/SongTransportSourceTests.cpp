// The song's transport with no device asking for blocks: a stop does not wait for a block that
// never comes, and a seek past the end stops as the next block of a device would.
#include "audio/graph/SongTransportSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorvelle::test
{
namespace
{
constexpr double rate = 48000.0;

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
    juce::MemoryAudioSource source { audio, false }; // refers to `audio`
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

// With blocks coming, of the blocks a device renders the full ones are followed by one that fades
// the music out and then by silent ones. A stop that landed while a block was being rendered could
// cut the music off without the fade, so the stop is taken many times over.
TEST_F (SongTransportSourceTest, WithADeviceTheStopFadesTheNextBlock)
{
    enum Kind { full, fade, silent, other };
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE (round);
        transport.setPosition (0.0);
        transport.start();
        std::atomic<bool> stopped { false };
        std::atomic<int> rendered { 0 };
        std::vector<juce::AudioBuffer<float>> blocks;
        std::thread device ([&]
        {
            for (int after = 0; after < 3;)
            {
                blocks.push_back (renderBlock());
                ++rendered;
                after += stopped.load() ? 1 : 0;
                std::this_thread::sleep_for (std::chrono::microseconds (200 + 100 * (round % 9)));
            }
        });
        while (rendered.load() < 1 + round % 4)
            std::this_thread::yield();
        transport.stop();
        stopped = true;
        device.join();

        std::vector<Kind> kinds;
        for (const auto& b : blocks)
        {
            const auto first = b.getSample (0, 0), late = b.getMagnitude (0, 300, 212);
            kinds.push_back (first > 0.49f && late > 0.49f ? full : first > 0.49f && late == 0.0f ? fade : b.getMagnitude (0, 512) == 0.0f ? silent : other);
        }
        const auto firstFade = std::find (kinds.begin(), kinds.end(), fade);
        ASSERT_NE (firstFade, kinds.end());
        EXPECT_TRUE (std::all_of (kinds.begin(), firstFade, [] (Kind k) { return k == full; }));
        EXPECT_TRUE (std::all_of (firstFade + 1, kinds.end(), [] (Kind k) { return k == silent; }));
        EXPECT_FALSE (transport.isPlaying());
        EXPECT_EQ (transport.getNextReadPosition(), (juce::int64) (firstFade - kinds.begin() + 1) * 512)
            << "the position is where the fading block left it";
    }
}
} // namespace
} // namespace quorvelle::test
