// The timed MIDI road: what the audio thread queues leaves in order, never before its time less the
// port's latency, with its sample stamp, from a sender that follows the producer's real-time class;
// a full ring drops and counts; an emptied slot sends nothing. How late it leaves is measured by
// audio_engine_SyncTimingBench, not asserted.
#include "platform/TimedMidiOutput.h"
#include "tests/support/RealtimeProbe.h"
#include "tests/support/ThreadClasses.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

using namespace quorvelle::platform;

namespace
{
StampedMidiMessage message (int64_t sample, int64_t due, uint8_t status)
{
    StampedMidiMessage m;
    m.sample = sample;
    m.dueNanos = due;
    m.size = 1;
    m.bytes[0] = status;
    return m;
}
} // namespace

TEST (TimedMidiSender, SendsEachMessageAtItsTimeLessThePortLatencyWithItsStamp)
{
    TimedMidiSender sender;
    auto port = std::make_unique<RecordingMidiOutputPort>();
    auto* recording = port.get();
    const int64_t latency = 3'000'000;
    sender.setOutput (2, std::move (port), latency);
    ASSERT_TRUE (sender.isOpen (2));
    EXPECT_FALSE (sender.isOpen (0));

    // Pushed from a thread of its own, as the audio thread does: in the real-time class where the
    // system grants it, which the sender follows one step below, so that a busy machine does not
    // hold it back.
    const bool realtime = quorvelle::test::systemGrantsRealtime (20).granted;
    const auto base = steadyNanos() + 100'000'000;
    std::thread producer ([&]
    {
        if (realtime)
        {
            sched_param param {};
            param.sched_priority = 20;
            EXPECT_EQ (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param), 0);
        }
        for (int i = 0; i < 40; ++i)
            EXPECT_TRUE (sender.push (2, message (1000 + i * 480, base + i * 1'000'000, (uint8_t) (0xf8))));
    });
    producer.join();
    EXPECT_FALSE (sender.push (1, message (0, base, 0xfa))) << "an empty slot takes nothing";
    // The sender takes the producer's class at its next look at the queues: seen here once the
    // kernel reports a thread one real-time step below the producer.
    if (realtime)
    {
        ASSERT_TRUE (quorvelle::test::waitUntil ([&]
        {
            for (const auto& thread : quorvelle::test::threadClasses())
                if (thread.policy == SCHED_FIFO && thread.realtimePriority == 19)
                    return true;
            return false;
        }, 10000, 1));
    }

    // Waited for on the sender's queue, not on the recording port: a waiter on the port's lock,
    // held off on a busy machine while it holds it, would hold the sender back with it.
    ASSERT_TRUE (sender.waitUntilSent (10000));
    ASSERT_TRUE (recording->waitForCount (40, 10000));
    const auto sent = recording->sent();
    ASSERT_EQ (sent.size(), 40u);
    // How late each message leaves depends on how the machine schedules the sender, which a test
    // cannot promise: audio_engine_SyncTimingBench reports the road's lateness (worst, 99th
    // percentile, median). Here: order, stamps, never early, and the sender's own account.
    int64_t latest = 0;
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const auto sendAt = base + (int64_t) i * 1'000'000 - latency;
        EXPECT_EQ (sent[i].sample, 1000 + (int64_t) i * 480);
        EXPECT_EQ (sent[i].bytes, std::vector<juce::uint8> { 0xf8 });
        EXPECT_GE (sent[i].sentNanos, sendAt) << "never before its time";
        latest = std::max (latest, sent[i].sentNanos - sendAt);
    }
    // The sender's own account of its lateness covers what the port saw.
    EXPECT_GE (sender.worstLatenessNanos(), latest);
}

TEST (TimedMidiSender, AFullRingDropsAndCountsAndAnEmptiedSlotSendsNothingMore)
{
    TimedMidiSender sender;
    sender.setOutput (0, std::make_unique<RecordingMidiOutputPort>(), 0);

    // Due in an hour: nothing leaves, so the ring fills.
    const auto later = steadyNanos() + 3'600'000'000'000;
    int accepted = 0;
    for (int i = 0; i < TimedMidiSender::queueCapacity + 10; ++i)
        accepted += sender.push (0, message (i, later, 0xf8)) ? 1 : 0;
    EXPECT_EQ (accepted, TimedMidiSender::queueCapacity);
    EXPECT_EQ (sender.droppedMessages(), 10);

    // Emptying the slot drops what it still held (and closes the port outside the MIDI thread).
    sender.setOutput (0, nullptr, 0);
    EXPECT_TRUE (sender.waitUntilSent (5000));
    EXPECT_FALSE (sender.push (0, message (0, steadyNanos(), 0xfc)));
}

TEST (TimedMidiSender, AMessageAlreadyDueLeavesAtOnceAndLongMessagesKeepTheirBytes)
{
    TimedMidiSender sender;
    auto port = std::make_unique<RecordingMidiOutputPort>();
    auto* recording = port.get();
    sender.setOutput (7, std::move (port), 0);

    StampedMidiMessage fullFrame;
    fullFrame.sample = 77;
    fullFrame.dueNanos = steadyNanos() - 5'000'000;
    const uint8_t bytes[] = { 0xf0, 0x7f, 0x7f, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xf7 };
    fullFrame.size = sizeof (bytes);
    std::copy (std::begin (bytes), std::end (bytes), fullFrame.bytes.begin());
    ASSERT_TRUE (sender.push (7, fullFrame));
    ASSERT_TRUE (recording->waitForCount (1, 10000));
    const auto sent = recording->sent();
    EXPECT_EQ (sent[0].sample, 77);
    EXPECT_EQ (sent[0].bytes, std::vector<juce::uint8> (std::begin (bytes), std::end (bytes)));
}
