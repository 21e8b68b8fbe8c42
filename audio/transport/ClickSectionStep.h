#pragma once

#include "audio/graph/MetronomeAudioSource.h"
#include "audio/transport/ClickSectionPlan.h"
#include "audio/transport/TransportInbox.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace quorvelle
{
// A snapshot one thread publishes and another reads whole: a sequence number, odd while the writer
// changes the fields. The writer never waits; the reader tries again when it saw a change begin or end.
class PublishedClickSectionProgress final
{
public:
    void publish (const ClickSectionProgress& progress) noexcept
    {
        const auto before = sequence.load (std::memory_order_relaxed);
        sequence.store (before + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        generation.store (progress.generation, std::memory_order_relaxed);
        phase.store ((int) progress.phase, std::memory_order_relaxed);
        sample.store (progress.sample, std::memory_order_relaxed);
        loopIteration.store (progress.loopIteration, std::memory_order_relaxed);
        repeatRemaining.store (progress.repeatRemaining, std::memory_order_relaxed);
        sequence.store (before + 2, std::memory_order_release);
    }

    ClickSectionProgress read() const noexcept
    {
        for (;;)
        {
            const auto before = sequence.load (std::memory_order_acquire);
            ClickSectionProgress progress;
            progress.generation = generation.load (std::memory_order_relaxed);
            progress.phase = (ClickSectionPhase) phase.load (std::memory_order_relaxed);
            progress.sample = sample.load (std::memory_order_relaxed);
            progress.loopIteration = loopIteration.load (std::memory_order_relaxed);
            progress.repeatRemaining = repeatRemaining.load (std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_acquire);
            if ((before & 1) == 0 && sequence.load (std::memory_order_relaxed) == before)
                return progress;
        }
    }

private:
    std::atomic<uint64_t> sequence { 0 };
    std::atomic<uint32_t> generation { 0 };
    std::atomic<int> phase { 0 };
    std::atomic<int64_t> sample { 0 }, loopIteration { 0 };
    std::atomic<int> repeatRemaining { 0 };
};

// The two queues between the message thread's planner and the audio thread's step, and the
// published progress. Commands go one way, notices the other.
struct ClickSectionChannel
{
    static constexpr size_t commandCapacity = 256, noticeCapacity = 1024;
    SpscQueue<ClickSectionCommand, commandCapacity> commands;
    SpscQueue<ClickSectionNotice, noticeCapacity> notices;
    PublishedClickSectionProgress progress;
};

// The running section on the audio thread: its phase, counters, indication cursor and the plan and
// texts it plays. It takes the message thread's commands at the top of every metronome pull and
// advances after every rendered metronome block; it reports its marks and hands back whatever it
// lets go of through the notice queue. It never allocates, frees or waits; the only lock it takes is
// the metronome's own (the render's lock), which no click-section call on the message thread takes.
//
// Threads: the audio thread only (the message thread constructs it and, once the audio has stopped,
// takes back what it still holds).
class ClickSectionStep final
{
public:
    ClickSectionStep (ClickSectionsClient& clientToUse, ClickSectionChannel& channelToUse) noexcept
        : client (clientToUse), channel (channelToUse)
    {
    }
    ClickSectionStep (const ClickSectionStep&) = delete;
    ClickSectionStep& operator= (const ClickSectionStep&) = delete;

    // The metronome whose clock a section drives (message thread, before the audio starts).
    void attachMetronome (MetronomeAudioSource* clock) noexcept { metronome = clock; }

    // The top of every metronome pull, the metronome's lock not held: applies the waiting commands
    // (taking the lock only when there are some).
    void beginBlock() noexcept;
    // After every rendered metronome block, the metronome's lock held.
    void advance (int numSamples) noexcept;

    // Once the audio has stopped (message thread, destruction): hands `free (plan, texts)` whatever
    // it still holds, the releases the notice queue had no room for included.
    template <typename Free>
    void takeHeld (Free&& free)
    {
        free (std::exchange (plan, nullptr), std::exchange (texts, nullptr));
        for (int i = 0; i < unsent.count; ++i)
            if (unsent.notices[i].kind == ClickSectionNotice::Kind::release)
                free (unsent.notices[i].plan, unsent.notices[i].texts);
        unsent.count = 0;
        phase = ClickSectionPhase::Inactive;
    }

private:
    void applyCommands() noexcept; // the metronome's lock held
    void apply (const ClickSectionCommand& command) noexcept;
    void startSection (const ClickSectionCommand& command) noexcept;
    void clearSection (bool turnClockOff) noexcept;
    void release (const ClickSectionPlan* oldPlan, const ClickSectionTexts* oldTexts) noexcept;
    bool flushReleases() noexcept;
    void send (const ClickSectionNotice& notice) noexcept;
    void mark (ClickSectionNotice::Kind kind) noexcept;
    void answerPhaseCheck (uint32_t check) noexcept;
    void publish() noexcept;

    void advancePlaying (int64_t old, int64_t f) noexcept;
    void advanceExitPending (int64_t f) noexcept;
    void speakIndications (int64_t from, int64_t to) noexcept;
    void announceFixedPassEnd() noexcept;
    void announceLoopExit() noexcept;
    void realignFixedClock (int64_t overshoot, int64_t limit) noexcept;
    void completeFromAudio() noexcept;

    ClickSectionsClient& client;
    ClickSectionChannel& channel;
    MetronomeAudioSource* metronome = nullptr;

    const ClickSectionPlan* plan = nullptr;
    const ClickSectionTexts* texts = nullptr;
    uint32_t generation = 0;
    ClickSectionPhase phase = ClickSectionPhase::Inactive;
    int64_t sample = 0, loopIteration = 0;
    int repeatRemaining = 0;
    bool loopFixed = false;
    bool restoreMusicOnComplete = false;
    bool audioCompleted = false;
    int64_t seekSample = -1;
    int indicationCursor = 0;
    bool warningFired = false;

    // Releases and marks the full notice queue could not take yet; the commands wait behind them.
    struct Unsent
    {
        ClickSectionNotice notices[8];
        int count = 0;
    } unsent;
};
} // namespace quorvelle
