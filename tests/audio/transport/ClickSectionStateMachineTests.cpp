/*
 * Drives a ClickSectionStateMachine through its operations and checks the snapshot that each one
 * returns. Most of the checks are data: a script is a named list of steps, each step pairs a
 * callable with what must be seen after it, and one test plays the scripts. Steps of a script
 * share a machine, so their order matters, and a pending cancel or a running flag carries over
 * from one step to the next. Two further tests check what the snapshot does not show (mode,
 * lengths, transport flag) and how a text selects the mode.
 */
#include "audio/transport/ClickSectionStateMachine.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quorvelle
{
namespace
{
using Phase = ClickSectionPhase;
using Mode = ClickSectionMode;
using Machine = ClickSectionStateMachine;

// A four-bar section of 24000-sample bars.
ClickSectionStartArgs args (Mode mode, bool running, int32_t repeat = 0)
{
    // The braces fill the fields by position, so their order has to follow the declaration of
    // ClickSectionStartArgs. Four bars of 24000 samples give 96000, which is both the whole length
    // and one iteration.
    return { "entry-3", mode, 96000, 24000, 96000, false, repeat, running };
}

// What a step's snapshot shows, and the two flags a snapshot does not carry.
struct Expect
{
    // The one field without a default: a row such as { Phase::Inactive } also demands no event, no
    // repeat, a stopped transport and nothing held. The expected active flag and entry id are
    // derived from it as well.
    Phase phase;
    // True only for the step whose own snapshot hands the cancel over; the step after it must
    // expect false again.
    bool cancelled = false;
    uint32_t repeat = 0;
    bool loopFixed = false;
    bool running = false;
    // Last in the positional order, so a row that expects a held cancel has to spell out the five
    // values before it.
    bool cancelHeld = false;
};

struct Step
{
    const char* what;
    // Takes the machine by reference, so what a step changes is still there for the next one.
    std::function<ClickSectionSnapshot (Machine&)> run;
    Expect expect;
};

// The outer call only stores its arguments, and the machine is started later, when the script
// runs. The capture must be by value, since the parameters are gone by then.
const auto start = [] (Mode mode, bool running, int32_t repeat = 0)
{ return [=] (Machine& m) { return m.start (args (mode, running, repeat)); }; };
// Fits members that take no arguments and return a snapshot; operations with an argument need a
// wrapper of their own, as below.
const auto op = [] (ClickSectionSnapshot (Machine::*member)()) { return [=] (Machine& m) { return (m.*member)(); }; };
const auto cancel = op (&Machine::cancel);
const auto pause = op (&Machine::pause);
// Pause and resume move the running flag only while a section is active. After a cancel, a pause
// leaves it on and a resume leaves it off.
const auto resume = op (&Machine::resume);
const auto deactivate = op (&Machine::deactivateLoop);
const auto reactivate = op (&Machine::reactivateLoop);
const auto reset = op (&Machine::reset);
const auto take = op (&Machine::takeSnapshot);
const auto peek = [] (Machine& m) { return m.peekSnapshot(); };
const auto repeatTo = [] (uint32_t value) { return [=] (Machine& m) { return m.setRepeat (value); }; };
const auto loopFixedTo = [] (bool value) { return [=] (Machine& m) { return m.setLoopFixed (value); }; };

struct Script
{
    const char* name;
    std::vector<Step> steps;
};

// Expected values stand in the order phase, cancelled, repeat, loopFixed, running, cancelHeld, and
// omitted ones at the end take their defaults. The table copies the callables above, so it must
// stay below them. A cancel takes one of two paths: with the transport running, its own snapshot
// has cancelled true; with it stopped, cancelled stays false and cancelHeld turns true until a
// resume delivers the event or a new start or a reset drops it.
const Script scripts[] = {
    { "a loop leaves its loop and comes back; a second request of either kind changes nothing",
      { { "start", start (Mode::Loop, true), { Phase::Playing, false, 0, false, true } },
        { "deactivate", deactivate, { Phase::ExitPending, false, 0, false, true } },
        { "deactivate again", deactivate, { Phase::ExitPending, false, 0, false, true } },
        { "reactivate", reactivate, { Phase::Playing, false, 0, false, true } },
        { "reactivate again", reactivate, { Phase::Playing, false, 0, false, true } } } },
    { "a fixed section takes repeat and the loop switch, not the loop operations",
      { { "start with a repeat", start (Mode::Fixed, true, 1), { Phase::Playing, false, 1, false, true } },
        { "deactivate", deactivate, { Phase::Playing, false, 1, false, true } },
        { "reactivate", reactivate, { Phase::Playing, false, 1, false, true } },
        { "repeat off", repeatTo (0), { Phase::Playing, false, 0, false, true } },
        { "loop switch on", loopFixedTo (true), { Phase::Playing, false, 0, true, true } },
        { "repeat on", repeatTo (1), { Phase::Playing, false, 1, true, true } } } },
    { "a loop refuses repeat and the loop switch",
      { { "start", start (Mode::Loop, true), { Phase::Playing, false, 0, false, true } },
        { "repeat", repeatTo (1), { Phase::Playing, false, 0, false, true } },
        { "loop switch", loopFixedTo (true), { Phase::Playing, false, 0, false, true } } } },
    { "a cancel while running hands its event to its own snapshot, once",
      { { "start", start (Mode::Fixed, true, 1), { Phase::Playing, false, 1, false, true } },
        { "cancel", cancel, { Phase::Inactive, true, 0, false, true } },
        { "peek", peek, { Phase::Inactive, false, 0, false, true } },
        { "take", take, { Phase::Inactive, false, 0, false, true } },
        { "pause while inactive keeps the running flag", pause, { Phase::Inactive, false, 0, false, true } },
        { "resume", resume, { Phase::Inactive, false, 0, false, true } } } },
    { "a cancel while paused is held until the next resume",
      { { "start", start (Mode::Loop, true), { Phase::Playing, false, 0, false, true } },
        { "pause", pause, { Phase::Playing, false, 0, false, false } },
        { "cancel", cancel, { Phase::Inactive, false, 0, false, false, true } },
        { "a second cancel raises nothing and keeps the hold", cancel, { Phase::Inactive, false, 0, false, false, true } },
        { "peek", peek, { Phase::Inactive, false, 0, false, false, true } },
        { "resume releases it; the section is gone, so the transport flag stays off", resume, { Phase::Inactive, true, 0, false, false } },
        { "resume again", resume, { Phase::Inactive, false, 0, false, false } } } },
    { "a cancel on a new machine raises nothing and holds nothing",
      { { "cancel", cancel, { Phase::Inactive } }, { "resume", resume, { Phase::Inactive } } } },
    { "a start drops a held cancel",
      { { "start stopped", start (Mode::Fixed, false), { Phase::Playing } },
        { "cancel", cancel, { Phase::Inactive, false, 0, false, false, true } },
        { "start again", start (Mode::Fixed, false), { Phase::Playing } },
        { "resume runs it, with no event", resume, { Phase::Playing, false, 0, false, true } },
        { "pause", pause, { Phase::Playing } } } },
    { "a start replaces a running section whatever its phase",
      { { "start loop", start (Mode::Loop, true), { Phase::Playing, false, 0, false, true } },
        { "deactivate", deactivate, { Phase::ExitPending, false, 0, false, true } },
        { "start fixed, stopped", start (Mode::Fixed, false, 1), { Phase::Playing, false, 1 } },
        { "deactivate is a loop's", deactivate, { Phase::Playing, false, 1 } } } },
    { "reset ends a section with no event, held or not",
      { { "start", start (Mode::Loop, false), { Phase::Playing } },
        { "cancel while stopped", cancel, { Phase::Inactive, false, 0, false, false, true } },
        { "start", start (Mode::Loop, true), { Phase::Playing, false, 0, false, true } },
        { "deactivate", deactivate, { Phase::ExitPending, false, 0, false, true } },
        { "reset", reset, { Phase::Inactive } },
        { "resume", resume, { Phase::Inactive } } } },
};
} // namespace

TEST (ClickSectionStateMachine, Scripts)
{
    for (const auto& script : scripts)
    {
        // A new machine for each script keeps a held cancel or a running flag from leaking into
        // the next one.
        Machine machine;
        for (const auto& step : script.steps)
        {
            SCOPED_TRACE (testing::Message() << script.name << ": " << step.what);
            // Run once and kept: the cancel event shows in a single snapshot, so asking the
            // machine again for a later check would lose it.
            const auto snapshot = step.run (machine);
            const auto& e = step.expect;
            EXPECT_EQ (snapshot.phase, e.phase);
            // A loop asked to leave is still active: ExitPending counts like Playing here.
            EXPECT_EQ (snapshot.active, e.phase != Phase::Inactive);
            EXPECT_EQ (snapshot.entryId, e.phase != Phase::Inactive ? "entry-3" : "");
            EXPECT_EQ (snapshot.cancelled, e.cancelled);
            EXPECT_EQ (snapshot.repeat, e.repeat);
            EXPECT_EQ (snapshot.loopFixed, e.loopFixed);
            EXPECT_EQ (snapshot.reservedEvents, (std::array<bool, 4> {})) << "no operation raises them";
            // No step tells the machine that time has passed, so the position and the iteration
            // count stay at zero.
            EXPECT_EQ (snapshot.sample, 0u);
            EXPECT_EQ (snapshot.loopIteration, 0u);
            EXPECT_EQ (machine.isRunning(), e.running);
            EXPECT_EQ (machine.isCancelHeld(), e.cancelHeld);
        }
    }
}

// A cancel clears the section's lengths and keeps its mode and the transport flag; reset clears
// those too.
TEST (ClickSectionStateMachine, CancelKeepsTheModeAndResetClearsIt)
{
    Machine machine;
    // Loop and running are both the opposite of what reset leaves behind; a fixed, stopped section
    // could not show whether cancel keeps these values or clears them.
    machine.start (args (Mode::Loop, true));
    EXPECT_EQ (machine.getMode(), Mode::Loop);
    EXPECT_EQ (machine.getTotalSamples(), 96000u);
    EXPECT_EQ (machine.getSamplesPerBar(), 24000u);
    EXPECT_EQ (machine.getSamplesPerIteration(), 96000u);

    machine.cancel();
    EXPECT_EQ (machine.getMode(), Mode::Loop);
    EXPECT_TRUE (machine.isRunning());
    EXPECT_EQ (machine.getTotalSamples(), 0u);
    EXPECT_EQ (machine.getSamplesPerBar(), 0u);
    EXPECT_EQ (machine.getSamplesPerIteration(), 0u);

    // The section is already gone here, so this shows that reset also clears what a cancel leaves
    // in place.
    machine.reset();
    EXPECT_EQ (machine.getMode(), Mode::Fixed);
    EXPECT_FALSE (machine.isRunning());
    EXPECT_FALSE (machine.isCancelHeld());
}

// The match is exact: case and a trailing space count, and a text that is not "loop" gives a fixed
// section instead of an error.
TEST (ClickSectionStateMachine, OnlyLoopSelectsLoopMode)
{
    const struct { const char* text; Mode mode; } cases[] = {
        { "loop", Mode::Loop }, { "Loop", Mode::Fixed }, { "LOOP", Mode::Fixed }, { "loop ", Mode::Fixed },
        { "fixed", Mode::Fixed }, { "repeatOnce", Mode::Fixed }, { "", Mode::Fixed },
    };
    // The quotes around the text make a trailing space visible in the failure message.
    for (const auto& c : cases)
        EXPECT_EQ (clickSectionModeFromString (c.text), c.mode) << '"' << c.text << '"';
}
} // namespace quorvelle
