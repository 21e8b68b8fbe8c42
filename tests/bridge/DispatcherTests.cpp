// The dispatcher's columns on a table of its own: the engine gate holds a gated row (and the
// program's own road to it) until the engine has started, then runs it once; a row that takes the
// engine takes it back from an export before its work, in every mode, and a refused read takes
// nothing.
#include "bridge/Dispatcher.h"

#include "platform/EventSink.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <string>
#include <vector>

namespace quorvelle::test
{
namespace
{
// The rows' work and the takeover service write to the same `order` list, so one comparison shows
// both what ran and in which order.
class DispatcherColumns : public ::testing::Test
{
protected:
    // The values are given by position and must follow the order of the struct's members.
    // Readiness is read through `this` at each call, so a test can flip `ready` after the
    // dispatcher is built. Posted work goes through the message loop and runs only while the test
    // pumps it; jobs run at once.
    DispatcherServices services()
    {
        return { [this] { return ready; },
                 [this] (const juce::String& line) { logLines.push_back (line.toStdString()); },
                 [] (const juce::var&) {},
                 [this] (std::function<void()> work) { juce::MessageManager::callAsync ([work = std::move (work)] { work(); }); },
                 [] (std::function<void()> job) { job(); },
                 [this] { order.push_back ("takeover"); } };
    }

    // A readThenPost row gets a reader and no handler, and the other modes the reverse. The reader
    // returns the work to post, or an empty function to refuse, which a test asks for with
    // "refuse".
    void row (const char* name, DispatchMode mode, EngineGate gate, ExportRule rule)
    {
        const DispatchTable::Handler handler = [this, name] (const juce::var&) { order.push_back (name); };
        const DispatchTable::Reader read = [this, name] (const juce::var& m) -> std::function<void()>
        {
            if (m.getProperty ("refuse", false))
                return {};
            return [this, name] { order.push_back (name); };
        };
        table.add ({ name, mode, gate, rule, mode == DispatchMode::readThenPost ? DispatchTable::Handler() : handler,
                     mode == DispatchMode::readThenPost ? read : DispatchTable::Reader() });
    }

    bool ready = true;
    std::vector<std::string> order, logLines;
    DispatchTable table;
};

TEST_F (DispatcherColumns, TakeoverComesFirstInEveryModeAndNotForARefusedRead)
{
    row ("INLINE_TAKES", DispatchMode::inlineCall, EngineGate::open, ExportRule::takesEngine);
    row ("POSTED_TAKES", DispatchMode::posted, EngineGate::open, ExportRule::takesEngine);
    row ("READ_TAKES", DispatchMode::readThenPost, EngineGate::open, ExportRule::takesEngine);
    row ("LEAVES", DispatchMode::inlineCall, EngineGate::open, ExportRule::leavesExport);
    Dispatcher dispatcher (table, services());

    dispatcher.dispatch (makeObject ({ { "action", "INLINE_TAKES" } }));
    dispatcher.dispatch (makeObject ({ { "action", "LEAVES" } }));
    dispatcher.dispatch (makeObject ({ { "action", "READ_TAKES" }, { "refuse", true } }));
    dispatcher.dispatch (makeObject ({ { "action", "POSTED_TAKES" } }));
    dispatcher.dispatch (makeObject ({ { "action", "READ_TAKES" } }));
    // Three accepted taking rows give two entries each and LEAVES gives one, so seven in all. The
    // refused read adds none, and its absence is checked by the exact list below.
    ASSERT_TRUE (runMessageLoopUntil ([this] { return order.size() >= 7; }));
    EXPECT_EQ (order, (std::vector<std::string> { "takeover", "INLINE_TAKES", "LEAVES", "takeover", "POSTED_TAKES", "takeover", "READ_TAKES" }));
}

TEST_F (DispatcherColumns, TheGateHoldsTheFrontEndsAndTheProgramsOwnRoadsUntilTheEngineStarts)
{
    row ("GATED", DispatchMode::inlineCall, EngineGate::holds, ExportRule::takesEngine);
    row ("OPEN", DispatchMode::inlineCall, EngineGate::open, ExportRule::leavesExport);
    // Set before the first dispatch, so that GATED is held while OPEN runs at once.
    ready = false;
    Dispatcher dispatcher (table, services());

    dispatcher.dispatch (makeObject ({ { "action", "GATED" } }));
    // Work the program runs under a row's name waits behind the same gate, and later gets the same
    // takeover before it.
    dispatcher.runAs ("GATED", [this] { order.push_back ("own road"); });
    dispatcher.dispatch (makeObject ({ { "action", "OPEN" } }));
    EXPECT_EQ (order, (std::vector<std::string> { "OPEN" }));
    ASSERT_FALSE (logLines.empty());
    // rfind from position 0 tests for a prefix, so the rest of the log line is free to change.
    EXPECT_EQ (logLines[0].rfind ("[BRIDGE-GATE] DEFERRING action=GATED", 0), 0u) << logLines[0];

    ready = true;
    ASSERT_TRUE (runMessageLoopUntil ([this] { return order.size() >= 5; }));
    // Five entries satisfy the wait above as soon as they arrive. Pumping on for a while gives a
    // held row that ran twice the time to show up as a sixth entry.
    runMessageLoopFor (150);
    EXPECT_EQ (order, (std::vector<std::string> { "OPEN", "takeover", "GATED", "takeover", "own road" }));
    EXPECT_EQ (table.isGated ("GATED"), true);
    EXPECT_EQ (table.takesEngineFromExport ("OPEN"), false);
}
} // namespace
} // namespace quorvelle::test
