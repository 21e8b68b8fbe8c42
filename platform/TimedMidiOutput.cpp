/*
 * Carries stamped MIDI messages from the audio thread to output ports and sends them at their due
 * time less the port's latency. push() copies a message into its slot's ring without a lock;
 * run(), on the sender's own thread, peeks at the oldest one, sleeps until it is due, sends it and
 * only then pops it. The mutex portLock guards only the ports, so replacing a port waits for a
 * send in progress while pushing does not. The sender's scheduling class follows the pushing
 * thread through three atomics and a version number.
 */
#include "platform/TimedMidiOutput.h"

#include "platform/RealtimeThread.h"

#include <chrono>

namespace quorvelle::platform
{
int64_t steadyNanos() noexcept
{
    // run() turns such a count back into a steady_clock time point to sleep on, so both must stay
    // on the same clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

//==============================================================================
StampedMidiQueue::StampedMidiQueue (int capacityPowerOfTwo)
    : ring ((size_t) capacityPowerOfTwo), mask ((uint32_t) capacityPowerOfTwo - 1)
{
    // Masking finds the right cell only for a power of two: with 4096 cells the mask is 4095 and
    // index 4097 lands in cell 1.
    jassert (capacityPowerOfTwo > 0 && (capacityPowerOfTwo & (capacityPowerOfTwo - 1)) == 0);
}

bool StampedMidiQueue::push (const StampedMidiMessage& message) noexcept
{
    const auto h = head.load (std::memory_order_relaxed);
    // Both indices run on without being reduced and may wrap; their unsigned difference is still
    // the fill count. With 4096 cells a difference of 4096 exceeds the mask and means full. The
    // acquire pairs with the release in pop(), so a cell is overwritten only after the consumer is
    // done with it.
    if (h - tail.load (std::memory_order_acquire) > mask)
    {
        droppedCount.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    ring[h & mask] = message;
    // The release makes the copied message visible before the new head; stored earlier, the
    // consumer could read a half-written cell.
    head.store (h + 1, std::memory_order_release);
    return true;
}

const StampedMidiMessage* StampedMidiQueue::peek() const noexcept
{
    const auto t = tail.load (std::memory_order_relaxed);
    if (t == head.load (std::memory_order_acquire))
        return nullptr;
    // The pointer stays good until pop(), because the producer cannot reuse the cell while the
    // tail has not passed it.
    return &ring[t & mask];
}

void StampedMidiQueue::pop() noexcept { tail.store (tail.load (std::memory_order_relaxed) + 1, std::memory_order_release); }

//==============================================================================
TimedMidiSender::TimedMidiSender()
{
    // Started in the body, when the slots, the lock and the flags that run() reads are already
    // built.
    thread = std::thread ([this] { run(); });
}

TimedMidiSender::~TimedMidiSender()
{
    // run() looks at this once per round, so the join waits for the current round and its sleep;
    // messages still queued then are not sent.
    quit.store (true);
    thread.join();
}

void TimedMidiSender::setOutput (int slot, std::unique_ptr<MidiOutputPort> port, int64_t latencyNanos)
{
    if (slot < 0 || slot >= maxOutputs)
        return;
    auto& s = slots[(size_t) slot];
    std::unique_ptr<MidiOutputPort> old;
    {
        const std::lock_guard<std::mutex> g (portLock);
        // Closed during the swap so that push() refuses new messages. The queue itself is not
        // cleared: what it still holds goes to the new port, if there is one.
        s.open.store (false);
        old = std::move (s.port);
        s.port = std::move (port);
        s.latencyNanos.store (latencyNanos);
        s.open.store (s.port != nullptr);
    }
    // The old port closes here, off the MIDI thread and outside the lock.
}

void TimedMidiSender::setLatency (int slot, int64_t latencyNanos) noexcept
{
    if (slot >= 0 && slot < maxOutputs)
        slots[(size_t) slot].latencyNanos.store (latencyNanos);
}

bool TimedMidiSender::isOpen (int slot) const noexcept { return slot >= 0 && slot < maxOutputs && slots[(size_t) slot].open.load(); }

bool TimedMidiSender::push (int slot, const StampedMidiMessage& message) noexcept
{
    if (! isOpen (slot))
        return false;
    // The system is asked for the class on the first push and again only when another thread
    // pushes.
    if (! producerRead || ! pthread_equal (pthread_self(), producerThread))
        readProducerClass();
    return slots[(size_t) slot].queue.push (message);
}

void TimedMidiSender::readProducerClass() noexcept
{
    producerRead = true;
    producerThread = pthread_self();
    int policy = 0;
    sched_param param {};
    if (pthread_getschedparam (producerThread, &policy, &param) != 0)
        return;
    const bool realtime = policy == SCHED_FIFO || policy == SCHED_RR;
    // The two relaxed stores come before the release increment, so a reader that sees the new
    // version also sees this policy and priority.
    producerPolicy.store (realtime ? policy : SCHED_OTHER, std::memory_order_relaxed);
    producerPriority.store (realtime ? param.sched_priority : 0, std::memory_order_relaxed);
    producerClassVersion.fetch_add (1, std::memory_order_release);
}

void TimedMidiSender::followProducerClass (uint32_t& seenVersion) noexcept
{
    const auto version = producerClassVersion.load (std::memory_order_acquire);
    if (version == seenVersion)
        return;
    seenVersion = version;
    // A sender in the ordinary class waits behind every busy process and its messages leave
    // milliseconds late; above the audio thread it would take the core the audio needs. So it
    // runs one real-time step below the thread that fills its queues, and in the ordinary class
    // when that thread is ordinary (or at the class's lowest step).
    const auto priority = producerPriority.load (std::memory_order_relaxed) - 1;
    // A producer at priority 70 gives 69 here; one at 1 gives 0 and falls through. So does a raise
    // that returns false, and the calls below then also undo a real-time class taken for an
    // earlier producer.
    if (producerPolicy.load (std::memory_order_relaxed) != SCHED_OTHER && priority >= 1 && tryRaiseToRealtime (priority))
        return;
    sched_param ordinary {};
    pthread_setschedparam (pthread_self(), SCHED_OTHER, &ordinary);
}

int64_t TimedMidiSender::droppedMessages() const noexcept
{
    int64_t total = 0;
    for (const auto& s : slots)
        total += s.queue.dropped();
    return total;
}

bool TimedMidiSender::waitUntilSent (int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        bool empty = true;
        // The pointer is only compared with null, never read through, since the MIDI thread may
        // pop the message meanwhile. As run() pops after sending, an empty queue means its last
        // send has returned.
        for (const auto& s : slots)
            empty = empty && s.queue.peek() == nullptr;
        if (empty)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void TimedMidiSender::run()
{
    constexpr int64_t tick = 1'000'000; // the longest sleep: a new message is looked at within 1 ms
    uint32_t seenClassVersion = 0;
    while (! quit.load())
    {
        followProducerClass (seenClassVersion);
        auto now = steadyNanos();
        int64_t wakeAt = now + tick;
        {
            const std::lock_guard<std::mutex> g (portLock);
            for (auto& s : slots)
            {
                while (const auto* m = s.queue.peek())
                {
                    // Dropped whatever its due time, so a slot without a port cannot fill up or
                    // keep waitUntilSent() waiting.
                    if (s.port == nullptr)
                    {
                        s.queue.pop();
                        continue;
                    }
                    // Due at 5 ms with a latency of 2 ms, a message goes out at 3 ms. Looked at
                    // when now is 2.5 ms, it pulls the wake time from 3.5 ms to 3 ms. The break
                    // then leaves the rest of the slot waiting: messages leave in queue order,
                    // even if a later one is due sooner.
                    const auto sendAt = m->dueNanos - s.latencyNanos.load();
                    if (sendAt > now)
                    {
                        wakeAt = std::min (wakeAt, sendAt);
                        break;
                    }
                    s.port->sendStamped (m->bytes.data(), m->size, m->sample);
                    // The clock is read after the send returns, so the time spent inside the port
                    // counts as lateness too.
                    const auto late = steadyNanos() - sendAt;
                    auto worst = worstLateness.load();
                    while (late > worst && ! worstLateness.compare_exchange_weak (worst, late))
                    {
                    }
                    // Popped only after the send, because m points into the ring.
                    s.queue.pop();
                    now = steadyNanos();
                }
            }
        }
        // Sleeps outside the lock so that setOutput() can get in; a wake time already past returns
        // at once.
        std::this_thread::sleep_until (std::chrono::steady_clock::time_point (std::chrono::nanoseconds (wakeAt)));
    }
}

//==============================================================================
bool RecordingMidiOutputPort::sendMessageNow (const juce::MidiMessage& message)
{
    keep (message.getRawData(), message.getRawDataSize(), -1);
    return true;
}

bool RecordingMidiOutputPort::sendStamped (const juce::uint8* data, int size, int64_t sampleStamp)
{
    keep (data, size, sampleStamp);
    return true;
}

void RecordingMidiOutputPort::keep (const juce::uint8* data, int size, int64_t sample)
{
    {
        const std::lock_guard<std::mutex> g (lock);
        // The bytes are copied, since the caller's buffer may be a ring cell that is reused after
        // the call.
        messages.push_back ({ sample, steadyNanos(), std::vector<juce::uint8> (data, data + size) });
    }
    changed.notify_all();
}

std::vector<RecordingMidiOutputPort::Sent> RecordingMidiOutputPort::sent() const
{
    const std::lock_guard<std::mutex> g (lock);
    return messages;
}

bool RecordingMidiOutputPort::waitForCount (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lk (lock);
    // The condition is tested before waiting, so a count already reached returns at once; after a
    // timeout the result is its last test.
    return changed.wait_for (lk, std::chrono::milliseconds (timeoutMs), [&] { return messages.size() >= count; });
}
} // namespace quorvelle::platform
