#pragma once

#include "audio/transport/ClickSectionStateMachine.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// What the click section's planner (message thread) and its step (audio thread) hand each other:
// plain records, built on one thread and read on the other after they crossed a queue.
namespace quorvelle
{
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
        phaseCheck,     // answer with the phase at this point of the steering (`value`: the check's number)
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
        phaseAnswer,    // the step's `phase` where the steering asked for it (`check`: the check's number)
    };
    Kind kind = Kind::release;
    uint32_t generation = 0;
    uint32_t check = 0;
    ClickSectionPhase phase = ClickSectionPhase::Inactive;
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

} // namespace quorvelle
