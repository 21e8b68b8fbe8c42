#pragma once

#include "platform/MidiPorts.h"

#include <array>
#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelle::platform
{
// Nanoseconds of the steady clock: the time base of the timed MIDI road.
int64_t steadyNanos() noexcept;

// One MIDI message stamped with the device sample of its event and the steady-clock time it is due
// at the port (the audio thread works both out when it makes the message).
struct StampedMidiMessage
{
    static constexpr int maxBytes = 10; // a full-frame timecode message is the longest
    int64_t sample = 0;
    int64_t dueNanos = 0;
    uint8_t size = 0;
    std::array<uint8_t, maxBytes> bytes {};
};

// A ring of stamped messages between one producer (the audio thread) and one consumer (the MIDI
// thread). Fixed capacity, allocated once; push and pop neither lock nor allocate.
class StampedMidiQueue
{
public:
    explicit StampedMidiQueue (int capacityPowerOfTwo);
    // Producer: false when the ring is full (the message is dropped and counted).
    bool push (const StampedMidiMessage& message) noexcept;
    // Consumer: the oldest message, or null; pop drops it.
    const StampedMidiMessage* peek() const noexcept;
    void pop() noexcept;
    int64_t dropped() const noexcept { return droppedCount.load(); }

private:
    std::vector<StampedMidiMessage> ring;
    const uint32_t mask;
    std::atomic<uint32_t> head { 0 }, tail { 0 };
    std::atomic<int64_t> droppedCount { 0 };
};

// The timed MIDI road: a fixed set of output slots, each with its port and the queue the audio
// thread fills, and one MIDI thread that sends every message at its due time less the port's own
// latency (a port that sounds late gets its messages that much earlier).
//
// Threads: `setOutput` and the readers run on any thread but the audio thread; `push` and `isOpen`
// run on the audio thread (no lock, no allocation, no wait). The MIDI thread waits on the steady
// clock until the next message is due and wakes at least every millisecond, so the destructor
// stops it within a few milliseconds.
class TimedMidiSender
{
public:
    static constexpr int maxOutputs = 8;
    static constexpr int queueCapacity = 4096;

    TimedMidiSender();
    ~TimedMidiSender();

    // Puts `port` into `slot` (null empties it); messages still queued for an emptied slot are
    // dropped. `latencyNanos` is the port's own delay.
    void setOutput (int slot, std::unique_ptr<MidiOutputPort> port, int64_t latencyNanos);
    void setLatency (int slot, int64_t latencyNanos) noexcept;
    // Audio thread.
    bool isOpen (int slot) const noexcept;
    bool push (int slot, const StampedMidiMessage& message) noexcept;

    // The largest delay seen between a message's send time and the moment it left (ns), and how
    // many messages were dropped because a ring was full.
    int64_t worstLatenessNanos() const noexcept { return worstLateness.load(); }
    int64_t droppedMessages() const noexcept;
    // Waits (bounded) until every queue is empty; true when they are.
    bool waitUntilSent (int timeoutMs);

private:
    struct Slot
    {
        StampedMidiQueue queue { queueCapacity };
        std::atomic<bool> open { false };
        std::atomic<int64_t> latencyNanos { 0 };
        std::unique_ptr<MidiOutputPort> port; // under portLock
    };

    void run();
    // Audio thread: notes the class of the thread that pushes (once per thread).
    void readProducerClass() noexcept;
    // MIDI thread: follows the pushing thread's class, one real-time step below it.
    void followProducerClass (uint32_t& seenVersion) noexcept;

    std::array<Slot, maxOutputs> slots;
    pthread_t producerThread {}; // audio thread only
    bool producerRead = false;   // audio thread only
    std::atomic<int> producerPolicy { SCHED_OTHER }, producerPriority { 0 };
    std::atomic<uint32_t> producerClassVersion { 0 };
    std::mutex portLock;
    std::atomic<bool> quit { false };
    std::atomic<int64_t> worstLateness { 0 };
    std::thread thread;
};

// A port that keeps every message sent to it with its sample stamp and the steady-clock time it
// left; made for the tests of whatever sends through the timed road.
class RecordingMidiOutputPort final : public MidiOutputPort
{
public:
    struct Sent
    {
        int64_t sample = -1; // -1: sent without a stamp
        int64_t sentNanos = 0;
        std::vector<juce::uint8> bytes;
    };

    explicit RecordingMidiOutputPort (MidiPortInfo infoToUse = { "recording", "Recording" }) : info (std::move (infoToUse)) {}

    MidiPortInfo getDeviceInfo() const override { return info; }
    void startBackgroundThread() override {}
    bool sendMessageNow (const juce::MidiMessage& message) override;
    bool sendStamped (const juce::uint8* data, int size, int64_t sampleStamp) override;

    std::vector<Sent> sent() const;
    // Waits (bounded) until at least `count` messages were sent; true when they were.
    bool waitForCount (size_t count, int timeoutMs) const;

private:
    void keep (const juce::uint8* data, int size, int64_t sample);

    const MidiPortInfo info;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Sent> messages;
};
} // namespace quorvelle::platform
