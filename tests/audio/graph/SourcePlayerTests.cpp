// The player's device thread: a device type whose thread calls back at an ordinary priority has it
// moved into the real-time class on the first block; other types keep their thread as it is. The
// bus render workers it feeds run below it.
#include "audio/graph/BusRenderPool.h"
#include "audio/graph/SourcePlayer.h"
#include "platform/RealtimeThread.h"
#include "tests/support/RealtimeProbe.h"
#include "tests/support/ThreadClasses.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvelle
{
namespace
{
// A stand-in for an open device of a given type: the player asks it for its type, rate and block.
class TypedDevice final : public juce::AudioIODevice
{
public:
    explicit TypedDevice (const juce::String& type) : juce::AudioIODevice ("device", type) {}

    juce::StringArray getOutputChannelNames() override { return { "1", "2" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 64 }; }
    int getDefaultBufferSize() override { return 64; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 64; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
};

class ConstantSource final : public juce::AudioSource
{
public:
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (info.buffer->getWritePointer (c, info.startSample), 0.25f, info.numSamples);
    }
};

} // namespace

TEST (SourcePlayer, TheThreadOfADeviceTypeThatCallsBackAtAnOrdinaryPriorityIsRaisedOnItsFirstBlock)
{
    // The system's answer at the player's priority, not the answer of the code tested.
    const bool allowed = test::systemGrantsRealtime (SourcePlayer::deviceThreadPriority).granted;
    const struct
    {
        const char* type;
        bool raised;
    } cases[] = { { "ALSA", true }, { "JACK", false }, { "Virtual", false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        TypedDevice device (c.type);
        ConstantSource source;
        SourcePlayer player;
        player.setSource (&source);
        player.audioDeviceAboutToStart (&device);

        std::vector<float> left (64), right (64);
        float* outputs[] { left.data(), right.data() };
        bool realtimeAfterFirst = true, realtimeAfterSecond = true;
        std::thread deviceThread ([&]
                                  {
                                      player.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 64, {});
                                      realtimeAfterFirst = platform::isRealtimeThread();
                                      player.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 64, {});
                                      realtimeAfterSecond = platform::isRealtimeThread();
                                  });
        deviceThread.join();

        EXPECT_EQ (realtimeAfterFirst, c.raised && allowed);
        EXPECT_EQ (realtimeAfterSecond, c.raised && allowed);
        EXPECT_EQ (left[63], 0.25f) << "the block still renders";
        EXPECT_EQ (right[0], 0.25f);
        player.audioDeviceStopped();
        player.setSource (nullptr);
    }
    EXPECT_FALSE (platform::isRealtimeThread()) << "the thread that started the device is left alone";
}
} // namespace quorvelle

namespace quorvelle
{
namespace
{
// Work that is always there: every dispatch hands it to the workers.
class EndlessWork final : public BusRenderPool::AheadWork
{
public:
    bool hasAheadWork() const noexcept override { return true; }
    bool runAhead() noexcept override { return true; }
    bool rendersAhead() const noexcept override { return true; }
};

// The device's block as the engine's router ends it: the buses' next work goes to the pool.
class DispatchingSource final : public juce::AudioSource
{
public:
    explicit DispatchingSource (BusRenderPool& p) : pool (p) {}
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        info.clearActiveBufferRegion();
        pool.dispatchAhead();
    }

private:
    BusRenderPool& pool;
};
} // namespace

// An ALSA device's thread calls back in the ordinary class (JUCE starts it so); the player raises it
// on its first block, and the bus workers it feeds, which started below any audio thread, then run
// one real-time step below it, as the kernel reports them.
TEST (SourcePlayer, AnAlsaDeviceThreadRaisedOnItsFirstBlockHasTheBusWorkersBelowIt)
{
    if (const auto grant = test::systemGrantsRealtime (SourcePlayer::deviceThreadPriority); ! grant.granted)
        GTEST_SKIP() << "this system puts no thread of this process into the real-time class: " << grant.why;

    EndlessWork work;
    BusRenderPool pool;
    pool.setWorkerCount (2);
    pool.setAheadWork ({ &work });
    pool.start (64);
    const auto workers = [&]
    {
        std::vector<test::ThreadClass> found;
        for (const auto& thread : test::threadClasses())
            if (thread.name.rfind ("Bus render", 0) == 0)
                found.push_back (thread);
        return found;
    };
    const auto deviceTid = [] { return (int) syscall (SYS_gettid); };

    // Before the device's first block (each worker names itself as it starts): the workers sit in
    // the ordinary class.
    for (int i = 0; i < 2000 && workers().size() < 2; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_EQ (workers().size(), 2u);
    for (const auto& worker : workers())
        EXPECT_FALSE (worker.realtime()) << worker.describe();

    TypedDevice device ("ALSA");
    DispatchingSource source (pool);
    SourcePlayer player;
    player.setSource (&source);
    player.audioDeviceAboutToStart (&device);

    std::vector<float> left (64), right (64);
    float* outputs[] { left.data(), right.data() };
    std::atomic<bool> stop { false };
    std::atomic<int> tid { 0 };
    std::thread deviceThread ([&]
                              {
                                  tid = deviceTid();
                                  while (! stop.load())
                                  {
                                      player.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 64, {});
                                      std::this_thread::sleep_for (std::chrono::milliseconds (1));
                                  }
                              });

    // Each worker moves at its first wake after the raised thread dispatched (bounded wait).
    const auto allMoved = [&]
    {
        const auto now = workers();
        return now.size() == 2 && std::all_of (now.begin(), now.end(), [] (const test::ThreadClass& t) { return t.realtime(); });
    };
    for (int i = 0; i < 2000 && ! allMoved(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    const auto threads = test::threadClasses();
    const auto self = std::find_if (threads.begin(), threads.end(), [&] (const test::ThreadClass& t) { return t.tid == tid.load(); });
    ASSERT_NE (self, threads.end());
    EXPECT_TRUE (self->realtime()) << self->describe();
    EXPECT_EQ (self->realtimePriority, SourcePlayer::deviceThreadPriority);
    for (const auto& worker : workers())
    {
        EXPECT_TRUE (worker.below (*self)) << worker.describe() << " against " << self->describe();
        EXPECT_EQ (worker.realtimePriority, self->realtimePriority - 1) << worker.describe();
    }

    stop = true;
    deviceThread.join();
    player.audioDeviceStopped();
    player.setSource (nullptr);
    pool.stop();
}
} // namespace quorvelle
