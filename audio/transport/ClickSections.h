#pragma once

#include "audio/graph/MetronomeAudioSource.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
// swaps in a new one under the metronome's lock (which the audio thread holds while it reads) and
// frees the old one after releasing it.
struct ClickSectionTexts
{
    std::vector<ClickSectionIndication> indications; // sorted by offset
    juce::String warningIndicationId, warningSectionName, warningSelfIndicationId, warningSelfSectionName;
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

struct ClickSectionStart
{
    juce::String entryId, mode;
    double bpm = 0.0;
    int numerator = 0, denominator = 0, bars = 0;
    double nextSeekTarget = -1.0;
    juce::var indications;
    juce::String warningIndicationId, warningSectionName, warningSelfIndicationId, warningSelfSectionName;
    bool repeatOnce = false, suppressFirstFire = false;
};

// Click sections: the music muted under a fixed-tempo click with spoken indications, an announcement
// one bar before the end and a jump to the next target. One record and one phase: the rows steer it,
// the metronome's block observer advances it, the tick reports it.
//
// Threads: the message thread starts, steers, completes and reports a section; `advance` runs on the
// audio thread after every metronome block with the metronome's lock held. Everything the audio
// thread reads and the message thread writes either is an atomic or changes only while the message
// thread holds the metronome's lock, so the advance never sees half of a change.
// Owns: the entry, its loop switch and next target (under `clickSectionLock`), the phase, the pass
// counters and pending marks, the texts and their cursor, the count hold it set.
class ClickSections final
{
public:
    explicit ClickSections (ClickSectionsClient& clientToUse) : client (clientToUse) {}
    ClickSections (const ClickSections&) = delete;
    ClickSections& operator= (const ClickSections&) = delete;

    // The metronome whose clock a section drives (message thread, before the first section).
    void attachMetronome (MetronomeAudioSource* clock) noexcept { metronome = clock; }

    void start (const ClickSectionStart& request);
    void cancel();
    void deactivateLoop();
    void reactivateLoop();
    void setRepeat (const juce::String& entryId, bool repeat);
    void setLoopFixed (const juce::String& entryId, bool enabled);
    void setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName);
    // The transport runs or not; running releases the count hold a stopped start set.
    void setRunning (bool running);
    // The tick's branch: the warning, the completion and the repeat the audio thread marked.
    void handleTickMarks();
    void addFields (juce::DynamicObject& object) const;

    // Audio thread, the metronome's lock held.
    void advance (int numSamples) noexcept;

    bool isActive() const noexcept { return phase() != ClickSectionPhase::Inactive; }
    ClickSectionPhase phase() const noexcept { return (ClickSectionPhase) clickSectionPhase.load(); }
    juce::String entryId() const;
    int64_t sample() const noexcept { return clickSectionSample.load(); }
    int64_t loopIteration() const noexcept { return clickSectionLoopIteration.load(); }
    int repeatRemaining() const noexcept { return clickSectionRepeatRemaining.load(); }
    bool loopFixed() const noexcept { return clickSectionLoopFixed.load(); }
    bool transportRunning() const noexcept { return clickSectionTransportRunning.load(); }
    bool holdsCountNow() const noexcept { return holdsCount; }

private:
    bool steersFixedSection (const char* row, const juce::String& entryId);
    std::unique_ptr<ClickSectionTexts> makeTexts (const ClickSectionStart& request, double rate, int64_t totalSamples) const;
    void installSection (const ClickSectionStart& request, std::unique_ptr<const ClickSectionTexts>& texts, bool loop, int barsPerPass,
                         int64_t samplesPerBar, int repeat, bool transportPlays);
    void announceStart (const ClickSectionStart& request, int64_t samplesPerBar, int64_t totalSamples, int repeat);
    void complete();
    void startWarning();
    // Ends the section's state (both ends: completion and cancel); returns the entry id it had.
    juce::String clearState (bool turnClockOff);
    void releaseCountHold();
    void finishEnd();

    // The audio thread's steps.
    void advancePlaying (int64_t old, int64_t f, const ClickSectionTexts* texts) noexcept;
    void advanceExitPending (int64_t f, const ClickSectionTexts* texts) noexcept;
    void speakIndications (const ClickSectionTexts& texts, int64_t from, int64_t to) noexcept;
    void announceFixedPassEnd (const ClickSectionTexts& texts) noexcept;
    void announceLoopExit (const ClickSectionTexts& texts) noexcept;
    void realignFixedClock (int64_t overshoot, int64_t limit) noexcept;
    void completeFromAudio() noexcept;

    ClickSectionsClient& client;
    MetronomeAudioSource* metronome = nullptr;

    // The message thread's view, under the lock.
    mutable juce::SpinLock clickSectionLock;
    juce::String clickSectionEntryId;
    bool clickSectionIsLoop = false;
    double clickSectionNextSeekTarget = -1.0;
    // Read by the audio thread.
    std::atomic<int> clickSectionPhase { 0 };
    std::atomic<bool> loopMode { false };
    std::atomic<int64_t> clickSectionTotalSamples { 0 }, clickSectionSamplesPerIteration { 0 }, clickSectionSamplesPerBar { 0 };
    std::atomic<int64_t> clickSectionSample { 0 }, clickSectionLoopIteration { 0 };
    std::atomic<bool> clickSectionCompletePending { false }, clickSectionWarningPending { false }, clickSectionRepeatFiredPending { false };
    std::atomic<int64_t> clickSectionSeekSample { -1 };
    std::atomic<int> clickSectionRepeatRemaining { 0 };
    std::atomic<bool> clickSectionLoopFixed { false };
    std::atomic<bool> clickSectionTransportRunning { false }, restoreMusicOnComplete { false }, clickSectionAudioCompleted { false };
    // The grid points of one pass (bars per pass x numerator x 4).
    std::atomic<int64_t> ticksPerPass { 0 };
    // The audio thread's own; the message thread writes them only under the metronome's lock.
    std::unique_ptr<const ClickSectionTexts> texts;
    int clickSectionIndicationCursor = 0;
    bool clickSectionWarningFired = false;
    // Message thread: the section set the count hold (started while stopped) and releases it.
    bool holdsCount = false;
};
} // namespace quorvelle
