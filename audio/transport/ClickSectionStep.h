#pragma once

#include "audio/graph/MetronomeAudioSource.h"
#include "audio/transport/TransportInbox.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvelle
{
// One phase for the whole life of a section: Playing runs passes (a fixed section ends after its
// last, a loop wraps), ExitPending lets a loop finish its pass, ExitWarning plays the one bar that
// announces the way out.
enum class ClickSectionPhase : int { Inactive = 0, Playing = 1, ExitPending = 2, ExitWarning = 3 };

struct ClickSectionIndication
{
    int64_t offsetSamples = 0; // from the start of a pass, at the metronome's rate
    juce::String indicationId, markerId;
};

// What the audio thread speaks during a section. Never changed once built: the message thread
// builds a new one for a new next target and posts it; the one the step lets go of comes back to
// the message thread to be freed.
struct ClickSectionTexts
{
    std::vector<ClickSectionIndication> indications; // sorted by offset
    juce::String warningIndicationId, warningSectionName, warningSelfIndicationId, warningSelfSectionName;
};

// The lengths and the clock of one section, fixed when it starts (at the metronome's rate).
struct ClickSectionPlan
{
    bool loop = false;
    int64_t totalSamples = 0;  // one pass: two bars of a loop, every bar of a fixed section
    int64_t samplesPerBar = 0;
    int64_t ticksPerPass = 0;  // the grid points of one pass (bars per pass x numerator x 4)
    int repeat = 0;            // passes still owed after the first (a fixed section's repeat)
    double bpm = 0.0;
    int numerator = 0, denominator = 0;
    bool suppressFirstFire = false;
    bool transportRunning = false; // the transport played when the section started
    int64_t seekSample = -1;       // the landing in transport samples, -1 for none
};

// What a section asks of the rest of the engine. The message-thread hooks run on the message
// thread; the noexcept ones run on the audio thread inside the metronome block and must not block.
struct ClickSectionsClient
{
    virtual ~ClickSectionsClient() = default;

    virtual void log (const juce::String& line) = 0;
    virtual void sendEvent (const juce::var& event) = 0; // dropped when no one listens
    virtual bool transportPlays() = 0;
    // The transport sample at which a song time lies, or -1 for none.
    virtual int64_t transportSampleFor (double songTime) = 0;
    virtual void clearRateChange() = 0;
    virtual void setCueClickSectionFlag (bool on) = 0;
    virtual void setPlaybackGate (bool open) = 0;
    virtual void setCountHold (bool held) = 0;
    virtual void setMusicGain (float gain) = 0; // a short ramp; nothing without a music path
    // A cancelled section gives the music back: now when the transport runs, else at the next start.
    virtual void restoreMusicAfterCancel (bool transportRunning) = 0;
    virtual void seekQuietly (double songTime) = 0;

    virtual bool canSpeak() const noexcept = 0;
    virtual bool triggerIndication (const juce::String& indicationId, const juce::String& markerId) noexcept = 0;
    virtual void triggerCueByName (const juce::String& name) noexcept = 0;
    virtual void auditLine (const char* line) noexcept = 0;
    virtual void seekToLanding (int64_t transportSample) noexcept = 0;
    virtual void rampMusicUp() noexcept = 0;
};

// A steering of the running section, posted by the message thread in the order it was asked.
struct ClickSectionCommand
{
    enum class Kind : uint8_t
    {
        start,          // `plan` and `texts` replace whatever runs; the counters start from 0
        cancel,         // the section ends at once and the fixed clock stops
        end,            // the message thread took the section's completion: its state goes
        deactivateLoop, // Playing -> ExitPending
        reactivateLoop, // ExitPending -> Playing
        repeat,         // the passes still owed (`value`)
        loopFixed,      // the fixed section's loop switch (`on`)
        nextTarget,     // `texts` replace the spoken ones; `value` is the new landing
        running,        // the transport runs (`on`): a completion gives the music back
    };
    Kind kind = Kind::cancel;
    const ClickSectionPlan* plan = nullptr;   // start: the step owns it from here
    const ClickSectionTexts* texts = nullptr; // start, nextTarget: the step owns it from here
    uint32_t generation = 0;                  // start: the number of the section
    int64_t value = 0;
    bool on = false;
};

// A mark of the step for the message thread's tick, or a plan or texts it let go of.
struct ClickSectionNotice
{
    enum class Kind : uint8_t
    {
        warningStarted, // a loop entered its warning bar
        repeatFired,    // a fixed section started its repeated pass
        completed,      // the section reached its end (landing sought, music given back)
        release,        // `plan` and/or `texts` are to be freed on the message thread
    };
    Kind kind = Kind::release;
    uint32_t generation = 0;
    const ClickSectionPlan* plan = nullptr;
    const ClickSectionTexts* texts = nullptr;
};

// The step's running values, as the message thread reads them at any moment.
struct ClickSectionProgress
{
    uint32_t generation = 0;
    ClickSectionPhase phase = ClickSectionPhase::Inactive;
    int64_t sample = 0, loopIteration = 0;
    int repeatRemaining = 0;
};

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
    void mark (ClickSectionNotice::Kind kind) noexcept;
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
