#include "audio/transport/ClickSections.h"

#include "audio/transport/ClickSectionStep.h"

#include "core/LogText.h"
#include "platform/Utf8Text.h"
#include "platform/VarNumber.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvelle
{
namespace
{
using Phase = ClickSectionPhase;
using Command = ClickSectionCommand;

juce::String utf8 (const char* text) { return platform::textFromCString (text); }

juce::var makeEvent (std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : fields)
        object->setProperty (name, value);
    return juce::var (object);
}

Command command (Command::Kind kind, int64_t value = 0, bool on = false)
{
    Command made;
    made.kind = kind;
    made.value = value;
    made.on = on;
    return made;
}

const char* updatePhaseName (Phase phase)
{
    switch (phase)
    {
        case Phase::Playing: return "playing";
        case Phase::ExitPending: return "exit-pending";
        case Phase::ExitWarning: return "exit-warning";
        case Phase::Inactive: break;
    }
    return "inactive";
}

// The names a drift line gives the two phases.
const char* stepPhaseName (Phase phase)
{
    switch (phase)
    {
        case Phase::Playing: return "Playing";
        case Phase::ExitPending: return "ExitPending";
        case Phase::ExitWarning: return "ExitWarning";
        case Phase::Inactive: break;
    }
    return "Inactive";
}

const char* machinePhaseName (Phase phase)
{
    switch (phase)
    {
        case Phase::Inactive: return "Inactive";
        case Phase::Playing: return "Playing";
        case Phase::ExitPending: return "ExitPending";
        case Phase::ExitWarning: return "ExitWarning";
    }
    return "Unknown";
}
} // namespace

ClickSections::ClickSections (ClickSectionsClient& clientToUse)
    : client (clientToUse), channel (std::make_unique<ClickSectionChannel>()), audioStep (std::make_unique<ClickSectionStep> (clientToUse, *channel))
{
}

void ClickSections::attachMetronome (MetronomeAudioSource* clock) noexcept
{
    metronome = clock;
    audioStep->attachMetronome (clock);
}

ClickSections::~ClickSections()
{
    // The audio has stopped: the plans and texts still in the queues or held by the step go here.
    const auto free = [] (const ClickSectionPlan* plan, const ClickSectionTexts* texts)
    {
        delete plan;
        delete texts;
    };
    for (const auto& waitingCommand : waiting)
        free (waitingCommand.plan, waitingCommand.texts);
    ClickSectionCommand queued;
    while (channel->commands.pop (queued))
        free (queued.plan, queued.texts);
    ClickSectionNotice notice;
    while (channel->notices.pop (notice))
        free (notice.plan, notice.texts);
    audioStep->takeHeld (free);
}

//==============================================================================
// The queues to and from the step.

namespace
{
// Steering that only sets a value: of two in a row the later one is all the step needs.
bool setsAValue (ClickSectionCommand::Kind kind) noexcept
{
    using Kind = ClickSectionCommand::Kind;
    return kind == Kind::nextTarget || kind == Kind::repeat || kind == Kind::loopFixed || kind == Kind::running;
}
} // namespace

void ClickSections::post (const ClickSectionCommand& steering)
{
    postWaiting();
    if (waiting.empty() && channel->commands.push (steering))
        return;
    // A stream of settings faster than the step takes them must not pile up: the one waiting last
    // is replaced by its newer value (the step never saw it, so its texts go here), and a start or a
    // cancel behind them is taken at the next block, not behind thousands of old values.
    if (! waiting.empty() && setsAValue (steering.kind) && waiting.back().kind == steering.kind)
    {
        delete waiting.back().texts;
        waiting.back() = steering;
        return;
    }
    waiting.push_back (steering);
}

void ClickSections::postWaiting()
{
    while (! waiting.empty() && channel->commands.push (waiting.front()))
        waiting.pop_front();
}

void ClickSections::takeNotices()
{
    ClickSectionNotice notice;
    while (channel->notices.pop (notice))
    {
        const bool current = notice.generation == generation && isActive();
        switch (notice.kind)
        {
            case ClickSectionNotice::Kind::release:
                delete notice.plan;
                delete notice.texts;
                break;
            case ClickSectionNotice::Kind::warningStarted:
                if (current)
                {
                    phaseSeen = Phase::ExitWarning;
                    warningPending = true;
                }
                break;
            case ClickSectionNotice::Kind::completed: completePending = completePending || current; break;
            case ClickSectionNotice::Kind::repeatFired: repeatFiredPending = repeatFiredPending || current; break;
            case ClickSectionNotice::Kind::phaseAnswer: answerDriftCheck (notice); break;
        }
    }
}

bool ClickSections::currentProgress (ClickSectionProgress& progress) const noexcept
{
    if (! isActive())
        return false;
    progress = channel->progress.read();
    return progress.generation == generation && progress.phase != Phase::Inactive;
}

int64_t ClickSections::sample() const noexcept
{
    ClickSectionProgress progress;
    return currentProgress (progress) ? progress.sample : 0;
}

int64_t ClickSections::loopIteration() const noexcept
{
    ClickSectionProgress progress;
    return currentProgress (progress) ? progress.loopIteration : 0;
}

int ClickSections::repeatRemaining() const noexcept
{
    ClickSectionProgress progress;
    return currentProgress (progress) ? progress.repeatRemaining : (isActive() ? repeatSet : 0);
}

//==============================================================================
// Message thread: start and steering.

void ClickSections::start (const ClickSectionStart& request)
{
    // The lengths below are taken at the rate in force: a rate change reported before this start
    // does not concern the new section.
    client.clearRateChange();
    const double sr = metronome != nullptr ? metronome->getPreparedRate() : 0.0;
    const auto& bpm = request.bpm;
    const auto& bars = request.bars;
    const auto mode = clickSectionModeFromString (request.mode.toStdString());
    const bool loop = mode == ClickSectionMode::Loop;
    const int barsPerPass = loop ? 2 : bars;

    // A bar shorter than one sample, or a pass too long to count, is refused like the other invalid
    // values: such a section would never reach its end.
    const double barLength = sr > 0.0 && bpm > 0.0 && request.denominator >= 2
                                 ? 4.0 / request.denominator * 60.0 / bpm * request.numerator * sr
                                 : 0.0;
    const bool countable = std::isfinite (barLength) && barLength >= 1.0 && barLength * (double) juce::jmax (1, barsPerPass) < 9.0e18;
    if (! (sr > 0.0) || ! (bpm > 0.0) || request.numerator <= 0 || request.denominator < 2 || bars <= 0 || ! countable)
    {
        client.log ("[CLICK-SECTION] startClickSection: invalid args bpm=" + juce::String (bpm) + " ts=" + juce::String (request.numerator)
                    + "/" + juce::String (request.denominator) + " bars=" + juce::String (bars) + " effSR=" + juce::String (sr));
        return;
    }

    const auto samplesPerBar = (int64_t) std::trunc (barLength);
    const auto totalSamples = (int64_t) barsPerPass * samplesPerBar;
    auto fresh = makeTexts (request, sr, totalSamples);

    clickSectionEntryId = request.entryId;
    clickSectionIsLoop = loop;
    clickSectionNextSeekTarget = request.nextSeekTarget;
    client.log ("[CLICK-WARN] startClickSection | next=ind=" + request.warningIndicationId + " name=" + request.warningSectionName
                + " | self=ind=" + request.warningSelfIndicationId + " name=" + request.warningSelfSectionName);

    const int repeat = request.repeatOnce && ! loop ? 1 : 0;
    const bool transportPlays = client.transportPlays();

    // The plan of the section; the step puts it and the texts in force at the top of the audio
    // thread's next metronome pull, with the clock (the replaced section ends there without an end).
    auto plan = std::make_unique<ClickSectionPlan>();
    plan->loop = loop;
    plan->totalSamples = totalSamples;
    plan->samplesPerBar = samplesPerBar;
    plan->ticksPerPass = (int64_t) barsPerPass * request.numerator * 4;
    plan->repeat = repeat;
    plan->bpm = request.bpm;
    plan->numerator = request.numerator;
    plan->denominator = request.denominator;
    plan->suppressFirstFire = request.suppressFirstFire;
    plan->transportRunning = transportPlays;
    plan->seekSample = client.transportSampleFor (request.nextSeekTarget);

    ++generation;
    phaseSeen = Phase::Playing;
    repeatSet = repeat;
    // A new section does not inherit the loop switch of the one it replaces, nor its marks.
    clickSectionLoopFixed = false;
    clickSectionTransportRunning = transportPlays;
    warningPending = completePending = repeatFiredPending = false;
    textsInForce = *fresh;

    auto started = command (Command::Kind::start);
    started.plan = plan.release();
    started.texts = fresh.release();
    started.generation = generation;
    post (started);

    client.setMusicGain (0.0f);
    client.setCueClickSectionFlag (true);

    client.setPlaybackGate (true);
    if (! transportPlays)
    {
        // The click waits for play: the count hold keeps the metronome silent until then.
        client.setCountHold (true);
        holdsCount = true;
    }
    announceStart (request, samplesPerBar, totalSamples, repeat);

    ClickSectionStartArgs args;
    args.entryId = request.entryId.toStdString();
    args.mode = mode;
    args.totalSamples = (uint64_t) totalSamples;
    args.samplesPerBar = (uint64_t) samplesPerBar;
    args.samplesPerIteration = (uint64_t) totalSamples;
    args.loopFixed = false;
    args.repeat = repeat;
    args.running = transportPlays;
    clickSectionMachine.start (args);
    checkClickSectionDrift ("start");
}

std::unique_ptr<ClickSectionTexts> ClickSections::makeTexts (const ClickSectionStart& request, double rate, int64_t totalSamples) const
{
    auto made = std::make_unique<ClickSectionTexts>();
    if (const auto* list = request.indications.getArray())
    {
        for (const auto& element : *list)
        {
            if (element.getDynamicObject() == nullptr)
                continue;
            const auto offset = std::trunc (platform::numberOf (element.getProperty ("offsetSamples", 0.0)) * rate / 44100.0);
            const auto id = element.getProperty ("indicationId", {}).toString();
            if (offset >= 0.0 && offset < (double) totalSamples && id.isNotEmpty())
                made->indications.push_back ({ (int64_t) offset, id, element.getProperty ("markerId", {}).toString() });
        }
    }
    std::stable_sort (made->indications.begin(), made->indications.end(),
                      [] (const ClickSectionIndication& a, const ClickSectionIndication& b) { return a.offsetSamples < b.offsetSamples; });
    made->warningIndicationId = request.warningIndicationId;
    made->warningSectionName = request.warningSectionName;
    made->warningSelfIndicationId = request.warningSelfIndicationId;
    made->warningSelfSectionName = request.warningSelfSectionName;
    return made;
}

void ClickSections::announceStart (const ClickSectionStart& request, int64_t samplesPerBar, int64_t totalSamples, int repeat)
{
    client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_STARTED" },
                                   { "entryId", request.entryId },
                                   { "mode", request.mode },
                                   { "totalSamples", (juce::int64) totalSamples },
                                   { "samplesPerIteration", (juce::int64) totalSamples },
                                   { "samplesPerBar", (juce::int64) samplesPerBar } }));

    client.log ("[CLICK-SECTION] START entryId=" + request.entryId + " mode=" + request.mode + " bpm=" + juce::String (request.bpm, 1)
                + " ts=" + juce::String (request.numerator) + "/" + juce::String (request.denominator) + " bars=" + juce::String (request.bars)
                + " spb=" + juce::String (samplesPerBar) + " spi=" + juce::String (totalSamples) + " warn="
                + (request.warningIndicationId.isNotEmpty() ? request.warningIndicationId : juce::String ("(none)"))
                + " repeat=" + logText::YN (repeat > 0) + " seek=" + juce::String (request.nextSeekTarget, 3));
}

// A repeat or loop switch applies to the running Fixed section it names; otherwise it logs why not.
bool ClickSections::steersFixedSection (const char* row, const juce::String& entryId)
{
    const auto& active = clickSectionEntryId;
    const bool loop = clickSectionIsLoop;
    const bool named = isActive() && entryId == active;
    if (! named || loop)
        client.log ("[CLICK-SECTION] " + juce::String (row)
                    + (named ? utf8 (" ignored \xe2\x80\x94 Loop mode entryId=") + entryId
                             : utf8 (" skipped \xe2\x80\x94 active=") + active + " requested=" + entryId));
    return named && ! loop;
}

void ClickSections::setRepeat (const juce::String& entryId, bool repeat)
{
    if (! steersFixedSection ("SET_REPEAT", entryId))
        return;
    repeatSet = repeat ? 1 : 0;
    post (command (Command::Kind::repeat, repeatSet));
    client.log ("[CLICK-SECTION] SET_REPEAT entryId=" + entryId + " value=" + logText::YN (repeat));
    clickSectionMachine.setRepeat ((uint32_t) repeatSet);
    checkClickSectionDrift ("setRepeat");
}

void ClickSections::setLoopFixed (const juce::String& entryId, bool enabled)
{
    if (! steersFixedSection ("SET_LOOP", entryId))
        return;
    clickSectionLoopFixed = enabled;
    post (command (Command::Kind::loopFixed, 0, enabled));
    client.log ("[CLICK-SECTION] SET_LOOP entryId=" + entryId + " value=" + logText::YN (enabled));
    clickSectionMachine.setLoopFixed (enabled);
    checkClickSectionDrift ("setLoopFixed");
}

void ClickSections::setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                                       const juce::String& warningSectionName)
{
    const auto& active = clickSectionEntryId;
    const bool activeNow = isActive();
    if (! (activeNow && entryId == active))
    {
        client.log (activeNow ? utf8 ("[CLICK-SECTION] SET_NEXT_SEEK skipped \xe2\x80\x94 active=") + active + " requested=" + entryId
                              : utf8 ("[CLICK-SECTION] SET_NEXT_SEEK skipped \xe2\x80\x94 phase=Inactive entryId=") + entryId);
        return;
    }
    const auto oldTarget = std::exchange (clickSectionNextSeekTarget, target);

    auto fresh = std::make_unique<ClickSectionTexts> (textsInForce);
    const auto oldName = fresh->warningSectionName;
    fresh->warningIndicationId = warningIndicationId;
    fresh->warningSectionName = warningSectionName;
    const auto seekSample = client.transportSampleFor (target);
    textsInForce = *fresh;

    auto changed = command (Command::Kind::nextTarget, seekSample);
    changed.texts = fresh.release();
    post (changed);

    client.log ("[CLICK-SECTION] SET_NEXT_SEEK entryId=" + entryId + " target=" + juce::String (oldTarget, 3) + utf8 ("\xe2\x86\x92")
                + juce::String (target, 3) + " name=" + oldName + utf8 ("\xe2\x86\x92") + warningSectionName
                + " | atomicSample=" + juce::String (seekSample));
}

void ClickSections::deactivateLoop()
{
    if (! clickSectionIsLoop || phaseSeen != Phase::Playing)
        return;
    phaseSeen = Phase::ExitPending;
    post (command (Command::Kind::deactivateLoop));
    client.log ("[CLICK-SECTION] DEACTIVATE_LOOP entryId=" + clickSectionEntryId + utf8 (" (Playing \xe2\x86\x92 ExitPending)"));
    clickSectionMachine.deactivateLoop();
    checkClickSectionDrift ("deactivateLoop");
}

void ClickSections::reactivateLoop()
{
    // Too late once the step has played the pass out (its warning mark is on its way).
    ClickSectionProgress progress;
    if (phaseSeen != Phase::ExitPending || (currentProgress (progress) && progress.phase == Phase::ExitWarning))
        return;
    phaseSeen = Phase::Playing;
    post (command (Command::Kind::reactivateLoop));
    client.log ("[CLICK-SECTION] REACTIVATE_LOOP entryId=" + entryId() + utf8 (" (ExitPending \xe2\x86\x92 Playing)"));
    clickSectionMachine.reactivateLoop();
    checkClickSectionDrift ("reactivateLoop");
}

void ClickSections::setRunning (bool running)
{
    clickSectionTransportRunning = running;
    post (command (Command::Kind::running, 0, running));
    if (running)
        releaseCountHold();
}

void ClickSections::transportStarted (const char* tag)
{
    clickSectionMachine.resume();
    checkClickSectionDrift (tag);
}

void ClickSections::transportPaused()
{
    clickSectionMachine.pause();
    checkClickSectionDrift ("pause");
}

void ClickSections::transportStopped()
{
    clickSectionMachine.reset();
    checkClickSectionDrift ("stop");
}

void ClickSections::releaseCountHold()
{
    if (std::exchange (holdsCount, false))
        client.setCountHold (false);
}

//==============================================================================
// Both ends of a section: completion and cancel.

juce::String ClickSections::clearState (bool turnClockOff)
{
    const auto id = std::exchange (clickSectionEntryId, juce::String());
    clickSectionIsLoop = false;
    // The step lets the section go (and stops its clock on a cancel) at the top of the next pull;
    // whatever it still marks for this section is dropped.
    post (command (turnClockOff ? Command::Kind::cancel : Command::Kind::end));
    ++generation;
    phaseSeen = Phase::Inactive;
    warningPending = completePending = repeatFiredPending = false;
    repeatSet = 0;
    clickSectionLoopFixed = false;
    textsInForce = {};
    client.setCueClickSectionFlag (false);
    releaseCountHold();
    return id;
}

// The gate follows the transport the section saw, unless the song stopped under the section (it
// reached its end): the click that went on over it stops with the section. The section's own flags go.
void ClickSections::finishEnd()
{
    client.setPlaybackGate (clickSectionTransportRunning && client.transportPlays());
    clickSectionTransportRunning = false;
}

void ClickSections::cancel()
{
    if (! isActive())
        return;
    const auto id = clearState (true);
    client.restoreMusicAfterCancel (clickSectionTransportRunning);
    finishEnd();
    client.log ("[CLICK-SECTION] CANCEL entryId=" + id);
    clickSectionMachine.cancel();
    checkClickSectionDrift ("cancel");
}

// The step reached the section's end: it sought the landing and gave the music back itself.
void ClickSections::complete()
{
    if (! isActive())
        return;
    const auto target = clickSectionNextSeekTarget;
    const auto id = clearState (false);

    client.log ("[CLICK-SECTION] COMPLETE entryId=" + id
                + (target >= 0.0 ? utf8 (" seek\xe2\x86\x92") + juce::String (target, 3) : juce::String (" (no seek target)"))
                + " [audio-thread-fired]");
    finishEnd();
    client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_COMPLETE" }, { "entryId", id } }));
    clickSectionMachine.reset();
    checkClickSectionDrift ("completeClickSection");
}

void ClickSections::startWarning()
{
    const auto id = entryId();
    client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_WARNING_START" }, { "entryId", id } }));
    client.log ("[CLICK-SECTION] WARNING_START entryId=" + id);
}

//==============================================================================
// The drift check: the machine's phase now against the step's where it takes the steering up to here.

void ClickSections::checkClickSectionDrift (const char* tag)
{
    // With no audio running nothing answers: the questions asked so far wait, and a check past
    // them is not asked at all (nor kept for later), so the queue to the step holds at most that
    // many. Running audio answers at every block; the tick takes the answers.
    if (driftChecks.size() >= driftQuestionsAtMost)
    {
        // Every question was taken by the step and every answer read, yet some went unanswered:
        // their answers found no room in the queue back. They are given up, not waited for.
        if (! waiting.empty() || ! channel->commands.empty() || ! channel->notices.empty())
            return;
        driftChecks.clear();
    }
    driftChecks.push_back ({ ++driftChecksMade, tag, clickSectionMachine.peekSnapshot().phase });
    post (command (Command::Kind::phaseCheck, driftChecksMade));
}

void ClickSections::answerDriftCheck (const ClickSectionNotice& answer)
{
    // The step answers in the order the checks were made: an older check whose answer found no room
    // in the queue goes unlogged.
    while (! driftChecks.empty() && (int32_t) (driftChecks.front().number - answer.check) < 0)
        driftChecks.pop_front();
    if (driftChecks.empty() || driftChecks.front().number != answer.check)
        return;
    const auto check = driftChecks.front();
    driftChecks.pop_front();
    if (check.machinePhase != answer.phase)
        client.log ("[CLICK-SM-DRIFT] at=" + juce::String (check.tag) + " legacy=" + stepPhaseName (answer.phase)
                    + " sm=" + machinePhaseName (check.machinePhase));
}

//==============================================================================
// The tick's branches and PLAYBACK_UPDATE.

void ClickSections::handleTickMarks()
{
    postWaiting();
    takeNotices();
    if (std::exchange (warningPending, false))
        startWarning();
    if (std::exchange (completePending, false))
        complete();
    if (std::exchange (repeatFiredPending, false))
    {
        const auto id = entryId();
        if (id.isNotEmpty())
            client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_REPEAT_FIRED" }, { "entryId", id } }));
        client.log ("[CLICK-SECTION] REPEAT_FIRED entryId=" + id);
    }
}

void ClickSections::addFields (juce::DynamicObject& object) const
{
    ClickSectionProgress progress;
    const bool running = currentProgress (progress);
    const auto position = running ? progress.sample : 0;
    const auto rate = metronome != nullptr ? metronome->getPreparedRate() : 0.0;
    object.setProperty ("clickSectionEntryId", entryId());
    object.setProperty ("clickSectionSample", (juce::int64) position);
    object.setProperty ("clickSectionSec", rate > 0.0 ? (double) position / rate : 0.0);
    object.setProperty ("clickSectionPhase", updatePhaseName (phaseSeen));
    object.setProperty ("clickSectionLoopIteration", (juce::int64) (running ? progress.loopIteration : 0));
}
} // namespace quorvelle
