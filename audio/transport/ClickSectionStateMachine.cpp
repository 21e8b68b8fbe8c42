/*
 * Keeps the phase and settings of a click section and answers each steering call with a snapshot.
 * Mutators end in takeSnapshot, which hands over one-shot events and clears them, while
 * peekSnapshot leaves them pending. A cancel made during a pause is held back until resume reports
 * it.
 */
#include "audio/transport/ClickSectionStateMachine.h"

#include <utility>

namespace quorvelle
{
// Matching is exact and case-sensitive; any other text, even an empty one, means Fixed.
ClickSectionMode clickSectionModeFromString (const std::string& mode)
{
    return mode == "loop" ? ClickSectionMode::Loop : ClickSectionMode::Fixed;
}

ClickSectionSnapshot ClickSectionStateMachine::peekSnapshot() const
{
    ClickSectionSnapshot snapshot;
    snapshot.phase = phase;
    snapshot.entryId = entryId;
    snapshot.sample = sample;
    snapshot.loopIteration = loopIteration;
    snapshot.repeat = repeat;
    snapshot.loopFixed = loopFixed;
    snapshot.active = phase != ClickSectionPhase::Inactive;
    return snapshot;
}

ClickSectionSnapshot ClickSectionStateMachine::takeSnapshot()
{
    auto snapshot = peekSnapshot();
    // The exchange reports a cancel once: the next snapshot has it false again unless another
    // cancel was raised.
    snapshot.cancelled = std::exchange (cancelled, false);
    snapshot.reservedEvents = std::exchange (reservedEvents, {});
    return snapshot;
}

ClickSectionSnapshot ClickSectionStateMachine::start (const ClickSectionStartArgs& args)
{
    phase = ClickSectionPhase::Playing;
    mode = args.mode;
    entryId = args.entryId;
    repeat = (uint32_t) args.repeat;
    totalSamples = args.totalSamples;
    samplesPerBar = args.samplesPerBar;
    samplesPerIteration = args.samplesPerIteration;
    loopFixed = args.loopFixed;
    running = args.running;
    sample = 0;
    loopIteration = 0;
    // Drops a cancel held from a pause, or the next resume would report the old section's cancel
    // against this new one.
    cancelHeld = false;
    // An event still pending belonged to the section this one replaces.
    cancelled = false;
    reservedEvents = {};
    return takeSnapshot();
}

ClickSectionSnapshot ClickSectionStateMachine::cancel()
{
    if (phase != ClickSectionPhase::Inactive)
    {
        // While running, the snapshot returned below already carries the cancel. While paused it
        // shows only the inactive phase, and resume delivers the event. A second cancel finds the
        // phase Inactive and raises nothing more.
        if (running)
            cancelled = true;
        else
            cancelHeld = true;
    }
    phase = ClickSectionPhase::Inactive;
    entryId.clear();
    sample = 0;
    loopIteration = 0;
    repeat = 0;
    totalSamples = 0;
    samplesPerBar = 0;
    samplesPerIteration = 0;
    loopFixed = false;
    return takeSnapshot();
}

ClickSectionSnapshot ClickSectionStateMachine::deactivateLoop()
{
    if (mode == ClickSectionMode::Loop && phase == ClickSectionPhase::Playing)
        phase = ClickSectionPhase::ExitPending;
    return takeSnapshot();
}

ClickSectionSnapshot ClickSectionStateMachine::reactivateLoop()
{
    if (mode == ClickSectionMode::Loop && phase == ClickSectionPhase::ExitPending)
        phase = ClickSectionPhase::Playing;
    return takeSnapshot();
}

ClickSectionSnapshot ClickSectionStateMachine::pause()
{
    if (phase != ClickSectionPhase::Inactive)
        running = false;
    return takeSnapshot();
}

ClickSectionSnapshot ClickSectionStateMachine::resume()
{
    // Checked apart from the phase, since the cancel that set it has already made the phase
    // Inactive.
    if (std::exchange (cancelHeld, false))
        cancelled = true;
    if (phase != ClickSectionPhase::Inactive)
        running = true;
    return takeSnapshot();
}

ClickSectionSnapshot ClickSectionStateMachine::setRepeat (uint32_t value)
{
    // The mode outlives a cancel, so after a cancelled loop this still ignores the value until a
    // Fixed start or a reset.
    if (mode != ClickSectionMode::Loop)
        repeat = value;
    return takeSnapshot();
}

ClickSectionSnapshot ClickSectionStateMachine::setLoopFixed (bool value)
{
    if (mode != ClickSectionMode::Loop)
        loopFixed = value;
    return takeSnapshot();
}

// Unlike cancel, this also discards a held or pending cancel, so no later resume reports it.
ClickSectionSnapshot ClickSectionStateMachine::reset()
{
    *this = ClickSectionStateMachine();
    return takeSnapshot();
}
} // namespace quorvelle
