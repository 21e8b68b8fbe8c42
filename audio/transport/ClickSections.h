#pragma once

#include "audio/transport/ClickSectionPlan.h"
#include "audio/transport/ClickSectionStateMachine.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <memory>

namespace quorvelle
{
class MetronomeAudioSource;
class ClickSectionStep;
struct ClickSectionChannel;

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
// one bar before the end and a jump to the next target. This is the planner: the rows steer it, it
// builds each section's plan and texts and posts them with every steering to the audio thread's
// step (`ClickSectionStep`), which advances the section after every metronome block; the tick takes
// the step's marks back and reports them.
//
// Threads: the message thread only. It owns the step, which runs on the audio thread alone; the two
// meet only through `channel` (two single-producer queues and the published progress). Plans and
// texts the step lets go of come back through the notices and are freed here.
// Owns: the entry, its mode, loop switch and next target, the phase as last reported, the pending
// marks, the texts in force (a copy to build the next ones from), the count hold it set, and the
// click-section state machine with the drift checks waiting for the step's answer.
class ClickSections final
{
public:
    explicit ClickSections (ClickSectionsClient& clientToUse);
    ~ClickSections();
    ClickSections (const ClickSections&) = delete;
    ClickSections& operator= (const ClickSections&) = delete;

    // The metronome whose clock a section drives (before the audio starts and the first section).
    void attachMetronome (MetronomeAudioSource* clock) noexcept;
    // The audio thread's half: its `beginBlock` runs at the top of every metronome pull, its
    // `advance` after every rendered metronome block.
    ClickSectionStep& step() noexcept { return *audioStep; }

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
    // The transport's turns as the state machine follows them: play or resume (`tag` "play" or
    // "resume"), pause and stop; each with its drift check.
    void transportStarted (const char* tag);
    void transportPaused();
    void transportStopped();
    // Compares the state machine's phase with the step's at this point of the steering: the step
    // answers at the top of its next block, and the tick that takes the answer logs a difference.
    // At most `driftQuestionsAtMost` questions wait for the step (no audio runs, none is answered):
    // a check past them is dropped, not asked later.
    void checkClickSectionDrift (const char* tag);
    static constexpr size_t driftQuestionsAtMost = 8;
    // The tick's branch: frees what the step let go of and logs the drifts it answered, then
    // reports the warning, the completion and the repeat it marked.
    void handleTickMarks();
    void addFields (juce::DynamicObject& object) const;

    bool isActive() const noexcept { return phaseSeen != ClickSectionPhase::Inactive; }
    // As last reported: set by the steering here, moved to ExitWarning and Inactive by the marks.
    ClickSectionPhase phase() const noexcept { return phaseSeen; }
    juce::String entryId() const { return clickSectionEntryId; }
    // The step's counters for this section (0 until it took the start).
    int64_t sample() const noexcept;
    int64_t loopIteration() const noexcept;
    int repeatRemaining() const noexcept;
    bool loopFixed() const noexcept { return clickSectionLoopFixed; }
    bool transportRunning() const noexcept { return clickSectionTransportRunning; }
    bool holdsCountNow() const noexcept { return holdsCount; }
    // The state machine itself, to put it out of step on purpose.
    ClickSectionStateMachine& stateMachineForTesting() noexcept { return clickSectionMachine; }

private:
    bool steersFixedSection (const char* row, const juce::String& entryId);
    std::unique_ptr<ClickSectionTexts> makeTexts (const ClickSectionStart& request, double rate, int64_t totalSamples) const;
    void announceStart (const ClickSectionStart& request, int64_t samplesPerBar, int64_t totalSamples, int repeat);
    void complete();
    void startWarning();
    // Ends the section's state (both ends: completion and cancel); returns the entry id it had.
    juce::String clearState (bool turnClockOff);
    void releaseCountHold();
    void finishEnd();

    // Posts in order; what the full queue cannot take waits here and goes first at the next post or
    // tick. A setting that waits replaces the same setting waiting just before it.
    void post (const ClickSectionCommand& command);
    void postWaiting();
    void takeNotices();
    void answerDriftCheck (const ClickSectionNotice& answer);
    // The step's progress when it runs this section, else nothing.
    bool currentProgress (ClickSectionProgress& progress) const noexcept;

    ClickSectionsClient& client;
    MetronomeAudioSource* metronome = nullptr;
    const std::unique_ptr<ClickSectionChannel> channel;
    const std::unique_ptr<ClickSectionStep> audioStep;
    std::deque<ClickSectionCommand> waiting;

    juce::String clickSectionEntryId;
    bool clickSectionIsLoop = false;
    double clickSectionNextSeekTarget = -1.0;
    ClickSectionPhase phaseSeen = ClickSectionPhase::Inactive;
    uint32_t generation = 0; // of the section in force; a new one for each start and each end
    int repeatSet = 0;
    bool clickSectionLoopFixed = false;
    bool clickSectionTransportRunning = false;
    ClickSectionTexts textsInForce;
    // The step's marks for this section, taken from the notices and not yet reported.
    bool warningPending = false, completePending = false, repeatFiredPending = false;
    // The section set the count hold (started while stopped) and releases it.
    bool holdsCount = false;

    // The reference the phase is checked against: it follows the steering and the transport, not
    // the audio thread.
    ClickSectionStateMachine clickSectionMachine;
    // Checks the step has not answered yet, oldest first, with the machine's phase when each was
    // made; at most `driftQuestionsAtMost`.
    struct DriftCheck
    {
        uint32_t number = 0;
        const char* tag = "";
        ClickSectionPhase machinePhase = ClickSectionPhase::Inactive;
    };
    std::deque<DriftCheck> driftChecks;
    uint32_t driftChecksMade = 0;
};
} // namespace quorvelle
