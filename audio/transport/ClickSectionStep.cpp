#include "audio/transport/ClickSectionStep.h"

#include "audio/graph/AudioLogLine.h"

#include <iterator>

namespace quorvelle
{
namespace
{
// Speaks the way out of a section: the indication, or the section's name when there is no such
// indication; false when there is nothing to say (or no voice to say it).
bool speakWayOut (ClickSectionsClient& client, AudioLogLine& line, const juce::String& id, const juce::String& name) noexcept
{
    if (! client.canSpeak() || (id.isEmpty() && name.isEmpty()))
        return false;
    const bool fired = id.isNotEmpty() && client.triggerIndication (id, juce::String());
    if (! fired && name.isNotEmpty())
        client.triggerCueByName (name);
    line << " tsFired=" << (fired ? "Y" : "N") << " name=" << name;
    client.auditLine (line.c_str());
    return true;
}
} // namespace

//==============================================================================
// Commands and notices.

void ClickSectionStep::beginBlock() noexcept
{
    if (metronome == nullptr || (channel.commands.empty() && unsent.count == 0))
        return;
    const juce::SpinLock::ScopedLockType lock (metronome->stateLock);
    applyCommands();
}

void ClickSectionStep::applyCommands() noexcept
{
    // A command that lets go of a plan or texts waits while earlier notices still wait for room:
    // what it releases must reach the message thread, never be freed here.
    ClickSectionCommand command;
    while (flushReleases() && channel.commands.pop (command))
        apply (command);
    publish();
}

bool ClickSectionStep::flushReleases() noexcept
{
    int sent = 0;
    while (sent < unsent.count && channel.notices.push (unsent.notices[sent]))
        ++sent;
    for (int i = sent; i < unsent.count; ++i)
        unsent.notices[i - sent] = unsent.notices[i];
    unsent.count -= sent;
    return unsent.count == 0;
}

void ClickSectionStep::send (const ClickSectionNotice& notice) noexcept
{
    // In order: behind the notices that already wait; with the queue full it waits with them (while
    // there is room).
    if ((unsent.count > 0 || ! channel.notices.push (notice)) && unsent.count < (int) std::size (unsent.notices))
        unsent.notices[unsent.count++] = notice;
}

void ClickSectionStep::release (const ClickSectionPlan* oldPlan, const ClickSectionTexts* oldTexts) noexcept
{
    if (oldPlan == nullptr && oldTexts == nullptr)
        return;
    ClickSectionNotice notice;
    notice.kind = ClickSectionNotice::Kind::release;
    notice.plan = oldPlan;
    notice.texts = oldTexts;
    send (notice);
}

void ClickSectionStep::mark (ClickSectionNotice::Kind kind) noexcept
{
    ClickSectionNotice notice;
    notice.kind = kind;
    notice.generation = generation;
    send (notice);
}

void ClickSectionStep::answerPhaseCheck (uint32_t check) noexcept
{
    ClickSectionNotice notice;
    notice.kind = ClickSectionNotice::Kind::phaseAnswer;
    notice.generation = generation;
    notice.check = check;
    notice.phase = phase;
    send (notice);
}

void ClickSectionStep::publish() noexcept
{
    channel.progress.publish ({ generation, phase, sample, loopIteration, repeatRemaining });
}

void ClickSectionStep::apply (const ClickSectionCommand& command) noexcept
{
    using Kind = ClickSectionCommand::Kind;
    switch (command.kind)
    {
        case Kind::start: startSection (command); break;
        case Kind::cancel: clearSection (true); break;
        case Kind::end: clearSection (false); break;
        case Kind::deactivateLoop:
            if (phase == ClickSectionPhase::Playing && plan != nullptr && plan->loop)
                phase = ClickSectionPhase::ExitPending;
            break;
        case Kind::reactivateLoop:
            if (phase == ClickSectionPhase::ExitPending)
                phase = ClickSectionPhase::Playing;
            break;
        case Kind::repeat: repeatRemaining = (int) command.value; break;
        case Kind::loopFixed: loopFixed = command.on; break;
        case Kind::nextTarget:
            release (nullptr, texts);
            texts = command.texts;
            seekSample = command.value;
            break;
        case Kind::running: restoreMusicOnComplete = command.on; break;
        case Kind::phaseCheck: answerPhaseCheck ((uint32_t) command.value); break;
    }
}

void ClickSectionStep::startSection (const ClickSectionCommand& command) noexcept
{
    release (plan, texts);
    plan = command.plan;
    texts = command.texts;
    generation = command.generation;

    // The clock, the section counter and the texts change together, before the block renders: a
    // section started over a running one never advances the new counter on the old clock.
    metronome->setFixedClockLocked (true, plan->bpm, plan->numerator, plan->denominator, plan->totalSamples, plan->suppressFirstFire);
    indicationCursor = 0;
    warningFired = false;
    sample = 0;
    loopIteration = 0;
    repeatRemaining = plan->repeat;
    // A new section does not inherit the loop switch of the one it replaces.
    loopFixed = false;
    restoreMusicOnComplete = plan->transportRunning;
    audioCompleted = false;
    seekSample = plan->seekSample;
    // A clock-off request that a finished section left unconsumed (its transport paused) would end
    // this clock at its first block.
    metronome->fixedClockStopRequest = false;
    phase = ClickSectionPhase::Playing;
}

void ClickSectionStep::clearSection (bool turnClockOff) noexcept
{
    release (plan, texts);
    plan = nullptr;
    texts = nullptr;
    if (turnClockOff)
        metronome->setFixedClockLocked (false, 0.0, 0, 0, 0, false);
    indicationCursor = 0;
    warningFired = false;
    phase = ClickSectionPhase::Inactive;
    sample = 0;
    loopIteration = 0;
    repeatRemaining = 0;
    loopFixed = false;
    restoreMusicOnComplete = false;
    audioCompleted = false;
    seekSample = -1;
}

//==============================================================================
// The advance after every metronome block (the metronome's lock is held).

void ClickSectionStep::speakIndications (int64_t from, int64_t to) noexcept
{
    if (! client.canSpeak())
        return;
    auto& cursor = indicationCursor;
    const auto& list = texts->indications;
    for (; cursor < (int) list.size() && list[(size_t) cursor].offsetSamples < to; ++cursor)
    {
        const auto& indication = list[(size_t) cursor];
        if (indication.offsetSamples >= from)
            client.triggerIndication (indication.indicationId, indication.markerId);
    }
}

void ClickSectionStep::announceFixedPassEnd() noexcept
{
    const bool self = repeatRemaining > 0 || loopFixed;
    const auto& id = self ? texts->warningSelfIndicationId : texts->warningIndicationId;
    AudioLogLine line ("[CLICK-WARN] Fixed | path=");
    line << (self ? "self(repeat)" : "next") << " ind=" << id;
    if (speakWayOut (client, line, id, self ? texts->warningSelfSectionName : texts->warningSectionName))
        warningFired = true;
}

void ClickSectionStep::announceLoopExit() noexcept
{
    AudioLogLine line ("[CLICK-WARN] Loop | indId=");
    line << texts->warningIndicationId;
    if (speakWayOut (client, line, texts->warningIndicationId, texts->warningSectionName))
        warningFired = true;
}

void ClickSectionStep::realignFixedClock (int64_t overshoot, int64_t limit) noexcept
{
    // The crossing block played the old grid to its end. The new bar's first grid point is the old
    // grid's point `ticksPerPass`: it sounded there at its grid position (the clock then moves on
    // from the overshoot without sounding it again), or it still lies ahead (a pass that is not a
    // whole number of samples, or a limit that held it back) and is owed to the next block's start.
    auto& clock = *metronome;
    const auto firstOfNewBar = plan->ticksPerPass;
    const bool sounded = clock.fixedLastTick >= firstOfNewBar;
    clock.fixedLastTick = sounded ? clock.fixedLastTick - firstOfNewBar : -1;
    clock.fixedDownbeatOwed = ! sounded && overshoot > 0;
    clock.fixedElapsedSamples.store (overshoot);
    clock.fixedLimitSamples = limit;
}

void ClickSectionStep::completeFromAudio() noexcept
{
    audioCompleted = true;
    if (seekSample >= 0)
        client.seekToLanding (seekSample);
    metronome->fixedClockStopRequest = true;
    if (restoreMusicOnComplete)
        client.rampMusicUp();
    mark (ClickSectionNotice::Kind::completed);
}

void ClickSectionStep::advance (int numSamples) noexcept
{
    if (phase == ClickSectionPhase::Inactive || plan == nullptr || numSamples <= 0)
        return;

    const int64_t old = sample;
    const int64_t f = old + numSamples;
    sample = f;

    if (phase == ClickSectionPhase::Playing)
        advancePlaying (old, f);
    else if (phase == ClickSectionPhase::ExitPending)
        advanceExitPending (f);
    else if (phase == ClickSectionPhase::ExitWarning && plan->samplesPerBar > 0 && plan->samplesPerBar <= f && ! audioCompleted)
        completeFromAudio();
    publish();
}

void ClickSectionStep::advancePlaying (int64_t old, int64_t f) noexcept
{
    const auto total = plan->totalSamples;
    const auto perPass = plan->totalSamples;
    const auto perBar = plan->samplesPerBar;
    if (texts != nullptr)
        speakIndications (old, f);

    int64_t overshoot = -1;
    if (plan->loop)
    {
        if (perPass > 0 && f >= perPass)
        {
            overshoot = f - perPass;
            ++loopIteration;
        }
    }
    else
    {
        if (texts != nullptr && ! warningFired && perPass > 0 && perBar > 0 && old < perPass - perBar && perPass - perBar <= f)
            announceFixedPassEnd();

        // f - total may still hold a whole pass when a block is longer than the pass: the end is
        // taken as soon as the counter reaches it, once.
        if (total <= f && ! audioCompleted)
        {
            if (! loopFixed && repeatRemaining < 1)
            {
                completeFromAudio();
                return;
            }
            if (! loopFixed)
            {
                --repeatRemaining;
                mark (ClickSectionNotice::Kind::repeatFired);
            }
            overshoot = f - total;
            warningFired = false;
        }
    }

    if (overshoot >= 0)
    {
        sample = overshoot;
        indicationCursor = 0;
        realignFixedClock (overshoot, 0);
        // The new pass's indications that fall inside this block's overshoot speak now: the next
        // block starts past them.
        if (texts != nullptr)
            speakIndications (0, overshoot);
    }

    // The limit for the next block: none while another pass follows this one (its downbeat
    // sounds at the boundary), the pass length when this pass ends the section.
    const bool anotherPass = plan->loop || loopFixed || repeatRemaining > 0;
    metronome->fixedLimitSamples = anotherPass ? 0 : total;
}

void ClickSectionStep::advanceExitPending (int64_t f) noexcept
{
    const auto perPass = plan->totalSamples;
    if (perPass > 0 && f >= perPass)
    {
        const auto overshoot = f - perPass;
        sample = overshoot;
        realignFixedClock (overshoot, plan->samplesPerBar);
        phase = ClickSectionPhase::ExitWarning;
        mark (ClickSectionNotice::Kind::warningStarted);
        if (texts != nullptr)
        {
            indicationCursor = (int) texts->indications.size();
            if (! warningFired)
                announceLoopExit();
        }
        return;
    }
    metronome->fixedLimitSamples = 0; // the warning bar follows this pass
}
} // namespace quorvelle
