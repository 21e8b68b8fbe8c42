// The bridge frame in-process: acknowledgement and deduplication, the engine gate, the dispatch
// modes, event routing and the quit handshake's request side, on a recording front-end host.
#include "BridgeTestSupport.h"

#include "bridge/JsonBridge.h"
#include "bridge/TypedEventMapping.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace quorvelle::test
{
namespace
{
// Drives a real component through the fixture: a test calls make, feeds messages in with deliver,
// then reads the result from the recording host, the log, the typed recorder or a counter that its
// own handler raises. Handlers go into the component's dispatch table, so make has to come first.
// Passing false to make leaves the engine not ready until markEngineReadyForTesting. The host
// keeps adding to its event list, which is why looped cases clear it before each delivery. Posted
// and job work needs the message loop to run, so tests first check what has not happened yet and
// then pump the loop.
class BridgeFrame : public MainComponentFixture
{
protected:

    // Matches the action as exact text over everything recorded since the last clear. The events
    // are copied into the result, so the list stays usable after host.clearEvents().
    std::vector<platform::RecordingFrontEndHost::Event> withAction (const juce::String& action) const
    {
        std::vector<platform::RecordingFrontEndHost::Event> found;
        for (auto& e : host.events())
            if (e.payload.getProperty ("action", {}).toString() == action)
                found.push_back (e);
        return found;
    }

    // The isInt test comes before the comparison because a missing id converts to 0; without it,
    // acksFor (0) would also count an acknowledgement that carries no id.
    int acksFor (int messageId) const
    {
        int n = 0;
        for (auto& e : withAction ("MESSAGE_ACK"))
            if (e.payload.getProperty ("messageId", {}).isInt() && (int) e.payload.getProperty ("messageId", {}) == messageId)
                ++n;
        return n;
    }

    // Registers an inline action that counts its runs.
    std::shared_ptr<int> countingAction (const juce::String& name)
    {
        // The count is shared with the handler because the handler stays in the component's table,
        // which can outlive the local variables of the test body.
        auto runs = std::make_shared<int> (0);
        // Inline dispatch means the count is already raised when deliver returns, so callers can
        // check it without running the message loop.
        component->getDispatchTable().add (name, DispatchMode::inlineCall, [runs] (const juce::var&) { ++*runs; });
        return runs;
    }
};

TEST_F (BridgeFrame, TestConnectionAnswersWithoutActionOrAcknowledgement)
{
    make();
    deliver (makeObject ({ { "action", "TEST_CONNECTION" }, { "messageId", 4 } }));

    const auto events = host.events();
    // A single event proves that id 4 drew no MESSAGE_ACK, which would have been a second one. The
    // assertion also guards the indexing below.
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].name, "fromNative");
    EXPECT_EQ (events[0].payload.getProperty ("status", {}).toString(), "CONNECTED");
    // A millisecond clock value does not fit in 32 bits; the test pins that it travels as a double
    // and not as an integer type.
    EXPECT_TRUE (events[0].payload.getProperty ("serverTime", {}).isDouble());
    EXPECT_NEAR ((double) events[0].payload.getProperty ("serverTime", {}), (double) juce::Time::currentTimeMillis(), 5000.0);
    EXPECT_FALSE (events[0].payload.getDynamicObject()->hasProperty ("action"));
    EXPECT_EQ (logger.count ("Received Frontend Action: TEST_CONNECTION"), 1);
}

TEST_F (BridgeFrame, NonObjectPayloadsAreIgnoredSilently)
{
    make();
    // A payload wrongly taken for a message would have an action that reads as empty text, so a
    // handler under the empty name would catch it.
    auto runs = countingAction ("");
    for (const auto& payload : { juce::var ("TEST_CONNECTION"), juce::var (12), parseJson ("[{\"action\":\"TEST_CONNECTION\"}]"), juce::var() })
        deliver (payload);

    EXPECT_TRUE (host.events().empty());
    EXPECT_EQ (*runs, 0);
    EXPECT_EQ (logger.count ("Received Frontend Action"), 0);
}

TEST_F (BridgeFrame, MessageIdForms)
{
    make();
    // A void id stands for a message with no messageId at all, and an expectedAck of -1 for no
    // acknowledgement.
    struct Case { juce::var id; int expectedAck; };
    // Text is parsed, numbers truncated; -1 and absence take no part.
    const std::vector<Case> cases { { 0, 0 }, { "12", 12 }, { 30.9, 30 }, { -1, -1 }, { juce::var(), -1 } };
    auto runs = countingAction ("PING_ACTION");

    for (const auto& c : cases)
    {
        host.clearEvents();
        auto message = makeObject ({ { "action", "PING_ACTION" } });
        // The property is left out instead of being set to void: a messageId that is present but
        // void is refused, as MessageIdsThatAreNoNumberAreRefused checks, while an absent one
        // runs.
        if (! c.id.isVoid())
            message.getDynamicObject()->setProperty ("messageId", c.id);
        deliver (message);

        const auto acks = withAction ("MESSAGE_ACK");
        if (c.expectedAck < 0)
            EXPECT_TRUE (acks.empty()) << c.id.toString();
        else
        {
            ASSERT_EQ (acks.size(), 1u) << c.id.toString();
            // The acknowledgement carries a plain int whatever form the id came in, so "12" comes
            // back as 12 and 30.9 as 30.
            EXPECT_TRUE (acks[0].payload.getProperty ("messageId", {}).isInt());
            EXPECT_EQ ((int) acks[0].payload.getProperty ("messageId", {}), c.expectedAck);
        }
    }
    // All five cases run, including -1 and the missing id: taking no part in acknowledgement does
    // not stop the action.
    EXPECT_EQ (*runs, 5);

    // Repeats of 0 and of 12 (now as a number) are acknowledged and not run; repeats without an id run.
    host.clearEvents();
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 0 } }));
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 12 } }));
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", -1 } }));
    // Ids 0 and 12 were remembered in the loop, so of these three messages just the one with -1
    // adds a run: 5 + 1 = 6.
    EXPECT_EQ (*runs, 6);
    EXPECT_EQ (acksFor (0), 1);
    EXPECT_EQ (acksFor (12), 1);
    EXPECT_EQ (withAction ("MESSAGE_ACK").size(), 2u);
}

// An id with no 32-bit reading is neither acknowledged nor run (a front end that repeats it would
// otherwise run it twice), and says so in the log; ids at the edges of the range read as usual.
TEST_F (BridgeFrame, MessageIdsOutsideTheIntRangeAreRefused)
{
    make();
    auto runs = countingAction ("PING_ACTION");
    // Both markers are negative, so one test for expected < 0 covers every case without an
    // acknowledgement. They differ in the run: refused means no run and one log line,
    // notAcknowledged means the action still runs. A value of 0 or more is the id to be
    // acknowledged.
    constexpr int refused = -2, notAcknowledged = -1;
    struct Case { const char* name; juce::var id; int expected; };
    // The accepted non-negative ids all differ once read (2147483647, 2147483645, 2147483646, 41
    // and 17), so none is dropped as a repeat. A new row must keep to that or the run count goes
    // wrong. The two rows that read as -2147483648 may share a value, since negative ids are not
    // deduplicated.
    const std::vector<Case> cases {
        { "1e300", 1e300, refused },
        { "-1e300", -1e300, refused },
        { "2^31", juce::var ((juce::int64) 2147483648LL), refused },
        { "-2^31 - 1", juce::var ((juce::int64) -2147483649LL), refused },
        { "2^32 + 5", juce::var ((juce::int64) 4294967301LL), refused },
        { "2^31 as a double", 2147483648.0, refused },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), refused },
        { "infinity", std::numeric_limits<double>::infinity(), refused },
        { "text past the range", "2147483648", refused },
        { "text that wraps to a small id", "4294967301", refused },
        { "a long run of digits", juce::String::repeatedString ("9", 400), refused },
        { "largest int", std::numeric_limits<int>::max(), std::numeric_limits<int>::max() },
        { "an int64 within the range", juce::var ((juce::int64) 2147483645LL), 2147483645 },
        { "fraction below 2^31", 2147483646.9, 2147483646 },
        { "fraction", 41.7, 41 },
        { "negative fraction that truncates into the range", -2147483648.5, notAcknowledged },
        { "smallest int as text", "-2147483648", notAcknowledged },
        { "fractional text", " 17.9", 17 },
        { "-1", -1, notAcknowledged },
    };

    // The handler's counter is never reset, so the expected total grows along with it over the
    // cases.
    int expectedRuns = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.clearEvents();
        // The log is not cleared between cases, so each one compares against the count taken just
        // before its own delivery.
        const auto linesBefore = logger.count ("[BRIDGE] request refused: messageId out of range (action=PING_ACTION");
        deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", c.id } }));
        // A negative id that fits the range counts as a run too, although nothing is acknowledged
        // for it.
        if (c.expected != refused)
            ++expectedRuns;

        const auto acks = withAction ("MESSAGE_ACK");
        EXPECT_EQ (*runs, expectedRuns);
        EXPECT_EQ (logger.count ("[BRIDGE] request refused: messageId out of range (action=PING_ACTION"), linesBefore + (c.expected == refused ? 1 : 0));
        if (c.expected < 0)
            EXPECT_TRUE (acks.empty());
        else
        {
            ASSERT_EQ (acks.size(), 1u);
            EXPECT_EQ ((int) acks[0].payload.getProperty ("messageId", {}), c.expected);
        }
    }

    // A refused id is never remembered: a repeat is refused again, and a later valid request runs.
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 1e300 } }));
    // 5 is also what 4294967301 (2^32 + 5) becomes when cut to 32 bits. That this request runs
    // shows that neither the number nor the text form above was remembered as 5.
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 5 } }));
    // The extra run belongs to id 5 alone; the repeated 1e300 before it adds none.
    EXPECT_EQ (*runs, expectedRuns + 1);
    EXPECT_EQ (acksFor (5), 1);
}

// An id that is neither a number nor numeric text has no reading either: read as 1 or 0 it took
// the request for a repeat, and a later request with that id went unrun. It is refused as an id
// out of range is, and never remembered.
TEST_F (BridgeFrame, MessageIdsThatAreNoNumberAreRefused)
{
    make();
    auto runs = countingAction ("PING_ACTION");
    // The "null" row sends a messageId property that holds a void value, which is not the same as
    // sending no messageId.
    const std::vector<std::pair<const char*, juce::var>> ids {
        { "true", true }, { "false", false }, { "null", juce::var() }, { "an array", parseJson ("[1,2]") }, { "an object", parseJson ("{\"x\":1}") },
        { "an empty array", parseJson ("[]") },
    };
    for (const auto& [name, id] : ids)
    {
        SCOPED_TRACE (name);
        host.clearEvents();
        const auto linesBefore = logger.count ("[BRIDGE] request refused: messageId out of range (action=PING_ACTION");
        deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", id } }));
        // The count stays at 0 through the whole loop, as no row here may run.
        EXPECT_EQ (*runs, 0);
        EXPECT_TRUE (withAction ("MESSAGE_ACK").empty());
        EXPECT_EQ (logger.count ("[BRIDGE] request refused: messageId out of range (action=PING_ACTION"), linesBefore + 1);
    }

    // The ids those would have been read as are still free.
    host.clearEvents();
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 1 } }));
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 0 } }));
    // Both requests must run; a refused id stored as 1 or 0 would have turned one of them into an
    // acknowledged repeat.
    EXPECT_EQ (*runs, 2);
    EXPECT_EQ (acksFor (1), 1);
    EXPECT_EQ (acksFor (0), 1);
}

TEST_F (BridgeFrame, DeduplicationKeepsTheHundredLargestIds)
{
    make();
    auto runs = countingAction ("PING_ACTION");
    for (int id = 1000; id < 1100; ++id)
        deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", id } }));
    // Ids 1000 to 1099 fill the memory to exactly one hundred entries, so from here on each new id
    // forces one out.
    ASSERT_EQ (*runs, 100);

    // Smaller than every remembered id: run, and forgotten at once, so a repeat runs again.
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 5 } }));
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 5 } }));
    // Each delivery of 5 makes it the 101st entry and, as the smallest, the one dropped: 100 + 2 =
    // 102 runs.
    EXPECT_EQ (*runs, 102);
    EXPECT_EQ (acksFor (5), 2);

    // A new larger id pushes out the smallest (1000), which then runs again; 1001 is still known.
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 5000 } }));
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 1000 } }));
    deliver (makeObject ({ { "action", "PING_ACTION" }, { "messageId", 1001 } }));
    // After 5000 the memory holds 1001 to 1099 and 5000. Id 1000 runs and, being the smallest, is
    // dropped again, so it does not push out 1001, which is then recognised as a repeat. That
    // gives 102 + 2 = 104.
    EXPECT_EQ (*runs, 104);
}

TEST_F (BridgeFrame, UnknownActionOnlyAcknowledged)
{
    make();
    deliver (makeObject ({ { "action", "NO_SUCH_ACTION" }, { "messageId", 9 } }));
    // A message without any action is still acknowledged by its id.
    deliver (makeObject ({ { "messageId", 10 } }));
    // Pumping the loop gives any reply that was posted for later the chance to show up before the
    // events are counted.
    runMessageLoopFor (30);

    const auto events = host.events();
    // Two events in total, both accounted for by the acknowledgements below, so no error reply was
    // sent for either message.
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (acksFor (9), 1);
    EXPECT_EQ (acksFor (10), 1);
}

TEST_F (BridgeFrame, GateHoldsTypedMessageUntilReadyThenRunsItOnce)
{
    make (false);
    deliver (makeObject ({ { "action", "TYPED_BRIDGE_V1" }, { "messageId", 7 }, { "data", "QUJD" } }));
    // The acknowledgement is sent on arrival, not when the held message finally runs; the same
    // count is checked again after the release.
    EXPECT_EQ (acksFor (7), 1);
    EXPECT_TRUE (typed->dispatched.empty());

    // An ungated action runs at once meanwhile.
    auto runs = countingAction ("PING_ACTION");
    deliver (makeObject ({ { "action", "PING_ACTION" } }));
    EXPECT_EQ (*runs, 1);

    // The loop runs while the engine is still not ready, so a gate that let go merely because time
    // passed would be caught by the next check.
    runMessageLoopFor (300);
    EXPECT_TRUE (typed->dispatched.empty());
    EXPECT_EQ (logger.count ("[BRIDGE-GATE] DEFERRING action=TYPED_BRIDGE_V1"), 1);
    EXPECT_EQ (logger.count ("deferidos=1"), 1);

    component->markEngineReadyForTesting();
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! typed->dispatched.empty(); }, 20000));
    // The wait above ends at the first dispatch; this further pumping would bring out a second
    // one.
    runMessageLoopFor (200);

    ASSERT_EQ (typed->dispatched.size(), 1u);
    EXPECT_EQ (typed->dispatched[0], "QUJD");
    EXPECT_EQ (acksFor (7), 1);
    EXPECT_EQ (logger.count ("[BRIDGE-GATE] gate liberado"), 1);
    // Counting the bare word shows that the held message was logged once over its whole wait and
    // that PING_ACTION was never deferred.
    EXPECT_EQ (logger.count ("DEFERRING"), 1);
}

TEST_F (BridgeFrame, GatedActionsList)
{
    make();
    const auto& table = component->getDispatchTable();
    for (auto* gated : { "LOAD_SONG", "TRANSPORT_CONTROL", "EXPORT_MIX", "TYPED_BRIDGE_V1", "SET_CLICK_SECTION_NEXT_SEEK_TARGET", "OPEN_ASIO_PANEL" })
        EXPECT_TRUE (table.isGated (gated)) << gated;
    // The lookup is by exact text: the lower-case name and the one with a trailing space are not
    // taken for LOAD_SONG.
    for (auto* open : { "CORE_INVOKE", "FRONTEND_READY", "load_song", "LOAD_SONG ", "", "SET_MASTER_VOLUME" })
        EXPECT_FALSE (table.isGated (open)) << open;
    // Every one of the 24 rows the gate holds, wherever its family registers it.
    for (auto* gated : { "LOAD_SONG", "TRANSPORT_CONTROL", "PRELOAD_SONG", "PRELOAD_PAD", "RELEASE_PAD", "SET_BPM", "SET_PITCH",
                         "SET_BUS_ROUTING", "SET_SPLIT_MONITOR", "SET_PERFORMANCE_LEVEL", "SET_AUDIO_DRIVER", "SET_AUDIO_DEVICE",
                         "SET_SAMPLE_RATE", "SET_BUFFER_SIZE", "OPEN_ASIO_PANEL", "START_CLICK_SECTION", "CANCEL_CLICK_SECTION",
                         "CLICK_SECTION_DEACTIVATE_LOOP", "CLICK_SECTION_REACTIVATE_LOOP", "SET_CLICK_SECTION_REPEAT",
                         "SET_CLICK_SECTION_LOOP", "SET_CLICK_SECTION_NEXT_SEEK_TARGET", "EXPORT_MIX", "TYPED_BRIDGE_V1" })
        EXPECT_TRUE (table.isGated (gated)) << gated;
}

TEST_F (BridgeFrame, DispatchModes)
{
    make();
    // The flags are atomic because the job handler writes them on another thread while the test
    // polls them.
    std::atomic<bool> inlineRan { false }, postedRan { false }, jobRan { false };
    // Each flag starts at the value that fails its check, so a handler that never records its
    // thread cannot pass by default.
    std::atomic<bool> postedOnMessageThread { false }, jobOnMessageThread { true };
    auto& table = component->getDispatchTable();
    table.add ("MODE_INLINE", DispatchMode::inlineCall, [&] (const juce::var&) { inlineRan = true; });
    table.add ("MODE_POSTED", DispatchMode::posted, [&] (const juce::var&)
    {
        postedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        // Set last, because the wait below ends as soon as this flag is true and the thread result
        // must be stored by then.
        postedRan = true;
    });
    table.add ("MODE_JOB", DispatchMode::job, [&] (const juce::var& message)
    {
        jobOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        // Doubles as a check of the content: the job reads the message on its own thread, and the
        // wait succeeds only if the value is still there.
        jobRan = message.getProperty ("value", {}).toString() == "copied";
    });

    deliver (makeObject ({ { "action", "MODE_INLINE" } }));
    EXPECT_TRUE (inlineRan);

    deliver (makeObject ({ { "action", "MODE_POSTED" } }));
    // No message loop has run since the delivery, so a posted handler cannot have been called yet.
    EXPECT_FALSE (postedRan);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return postedRan.load(); }, 20000));
    EXPECT_TRUE (postedOnMessageThread);

    deliver (makeObject ({ { "action", "MODE_JOB" }, { "value", "copied" } }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return jobRan.load(); }, 20000));
    EXPECT_FALSE (jobOnMessageThread);
}

// The reader runs inside the dispatcher; its call runs later, in posting order with the posted
// entries, and a refused request posts nothing.
TEST_F (BridgeFrame, ReadThenPostReadsAtDispatchAndPostsTheCall)
{
    make();
    std::vector<std::string> order;
    auto& table = component->getDispatchTable();
    // The reader returns the call to post, and an empty function means there is nothing to post.
    table.addReadThenPost ("MODE_READ", [&] (const juce::var& message) -> std::function<void()>
    {
        const auto value = message.getProperty ("value", {}).toString().toStdString();
        order.push_back ("read " + value);
        if (value == "refused")
            return {};
        // The value is captured by copy since the reader has returned by the time this runs; order
        // is captured by reference and outlives the wait below.
        return [&order, value] { order.push_back ("call " + value); };
    });
    table.add ("MODE_POSTED", DispatchMode::posted, [&] (const juce::var&) { order.push_back ("posted"); });

    deliver (makeObject ({ { "action", "MODE_READ" }, { "value", "a" } }));
    deliver (makeObject ({ { "action", "MODE_READ" }, { "value", "refused" } }));
    deliver (makeObject ({ { "action", "MODE_POSTED" } }));
    deliver (makeObject ({ { "action", "MODE_READ" }, { "value", "b" } }));
    // All three reads took place inside deliver, before the loop ran and before any call.
    EXPECT_EQ (order, (std::vector<std::string> { "read a", "read refused", "read b" }));

    // Six entries are three reads, two calls and one posted handler; the refused request adds just
    // its read.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return order.size() >= 6; }, 20000));
    // "posted" stands between the two calls, which shows that both kinds of entry share one queue
    // and keep the order of delivery.
    EXPECT_EQ (order, (std::vector<std::string> { "read a", "read refused", "read b", "call a", "posted", "call b" }));
}

TEST_F (BridgeFrame, NothingPostedRunsAfterTheComponentIsGone)
{
    make();
    std::atomic<int> postedRuns { 0 };
    component->getDispatchTable().add ("MODE_POSTED", DispatchMode::posted, [&] (const juce::var&) { ++postedRuns; });
    // The loop is not run before the reset below, so this entry is still pending when the
    // component goes.
    deliver (makeObject ({ { "action", "MODE_POSTED" } }));

    // A worker's event and a job's poster, both pending when the component goes: the event is sent
    // as the component closes (an answer is never lost to the quit), the posted work never runs.
    std::thread worker ([this] { component->sendEvent ("fromNative", makeObject ({ { "action", "PLAYBACK_UPDATE" } })); });
    // Joined before the reset, so the worker is done with the component pointer by the time the
    // component is destroyed.
    worker.join();
    auto poster = component->makePoster();

    component.reset();
    std::atomic<bool> lateWorkRan { false };
    // The poster is called after its component is gone; it must drop the work rather than queue it
    // or reach for the component.
    poster ([&] { lateWorkRan = true; });
    // Anything still queued would run here, so the zero counts below are not merely a matter of
    // too little time.
    runMessageLoopFor (200);

    EXPECT_EQ (postedRuns.load(), 0);
    EXPECT_FALSE (lateWorkRan);
    // The worker's event was sent once, by the closing component, and nothing of it ran later.
    EXPECT_EQ (withAction ("PLAYBACK_UPDATE").size(), 1u);
}

TEST_F (BridgeFrame, SendEventFromAWorkerArrivesLaterOnTheMessageThread)
{
    make();
    std::thread worker ([this] { component->sendEvent ("fromNative", makeObject ({ { "action", "PLAYBACK_UPDATE" }, { "n", 1 } })); });
    worker.join();
    // The worker has finished and still nothing is recorded: an event sent off the message thread
    // waits for the loop.
    EXPECT_TRUE (host.events().empty());
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! host.events().empty(); }, 20000));

    // Sent from the test's own thread, the event is recorded before the call returns, so no
    // pumping is needed before the check.
    component->sendEvent ("fromNative", makeObject ({ { "action", "PLAYBACK_UPDATE" }, { "n", 2 } }));
    const auto events = withAction ("PLAYBACK_UPDATE");
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ ((int) events[1].payload.getProperty ("n", {}), 2);
}

TEST_F (BridgeFrame, EmitFromNativeRouting)
{
    make();
    struct Case
    {
        juce::String eventName;
        juce::var payload;
        std::vector<juce::String> expected; // host timeline: "name:action" for JSON, "TYPED:<sender>" for typed
    };
    // DEBUG_LOG goes out as a typed call alone, WAVEFORM_UPDATE and SESSION_LOADED as JSON first
    // and typed second, and the other actions as JSON. The typed route needs the event name
    // fromNative, an object payload and the exact spelling of the action; the rows with
    // otherEvent, debug_log, plain text and an array each break one of these and stay on JSON.
    const std::vector<Case> cases {
        { "fromNative", makeObject ({ { "action", "PLAYBACK_UPDATE" } }), { "fromNative:PLAYBACK_UPDATE" } },
        { "fromNative", makeObject ({ { "action", "BACKEND_READY" } }), { "fromNative:BACKEND_READY" } },
        { "fromNative", makeObject ({ { "action", "DEBUG_LOG" }, { "message", "hi" } }), { "fromNative:TYPED:sendDebugLog" } },
        { "fromNative", makeObject ({ { "action", "WAVEFORM_UPDATE" }, { "songId", "s" } }),
          { "fromNative:WAVEFORM_UPDATE", "fromNative:TYPED:sendWaveformUpdate" } },
        { "fromNative", makeObject ({ { "action", "SESSION_LOADED" } }), { "fromNative:SESSION_LOADED", "fromNative:TYPED:sendSessionLoaded" } },
        { "otherEvent", makeObject ({ { "action", "DEBUG_LOG" }, { "message", "hi" } }), { "otherEvent:DEBUG_LOG" } },
        { "fromNative", makeObject ({ { "action", "debug_log" } }), { "fromNative:debug_log" } },
        { "fromNative", makeObject ({ { "status", "x" } }), { "fromNative:" } },
        { "fromNative", juce::var ("DEBUG_LOG"), { "fromNative:" } },
        { "fromNative", juce::var (3), { "fromNative:" } },
        { "fromNative", parseJson ("[{\"action\":\"DEBUG_LOG\"}]"), { "fromNative:" } },
    };

    for (const auto& c : cases)
    {
        host.clearEvents();
        component->emitFromNative (c.eventName, c.payload);
        std::vector<juce::String> timeline;
        for (auto& e : host.events())
            timeline.push_back (e.name + ":" + e.payload.getProperty ("action", {}).toString());
        // The whole sequence is compared, so a typed call made ahead of its JSON event fails as
        // well as a missing one.
        EXPECT_EQ (timeline, c.expected) << c.eventName << " " << juce::JSON::toString (c.payload, true);
    }

    // Payloads that are not objects travel unchanged.
    host.clearEvents();
    // The timeline above shows a payload without an action as just "fromNative:", so the value
    // itself needs this separate check.
    component->emitFromNative ("fromNative", juce::var (3));
    ASSERT_EQ (host.events().size(), 1u);
    EXPECT_EQ ((int) host.events()[0].payload, 3);
}

TEST_F (BridgeFrame, InvisibleFrontEndGetsNothingOnAnyRoute)
{
    make();
    // The host records whatever it is handed, hidden or not: the program itself holds back.
    const auto typedCalls = typed->calls.size();
    host.setVisible (false);
    component->emitFromNative ("fromNative", makeObject ({ { "action", "PLAYBACK_UPDATE" } }));
    component->emitFromNative ("fromNative", makeObject ({ { "action", "WAVEFORM_UPDATE" } }));
    component->emitFromNative ("fromNative", makeObject ({ { "action", "DEBUG_LOG" }, { "message", "typed only" } }));
    component->sendDirect (makeObject ({ { "action", "BACKEND_READY" } }));
    component->notifyUpdateAvailable ("");
    deliver (makeObject ({ { "action", "TEST_CONNECTION" } }));
    // Visibility returns before the loop runs, so messages that had been queued while hidden,
    // rather than dropped, would appear now.
    host.setVisible (true);
    runMessageLoopFor (30);
    EXPECT_TRUE (host.events().empty());
    EXPECT_EQ (typed->calls.size(), typedCalls) << "nothing on the typed road either";

    // The same call that was silent above now gets through, which ties the silence to visibility.
    component->notifyUpdateAvailable ("");
    const auto updates = withAction ("UPDATE_AVAILABLE");
    ASSERT_EQ (updates.size(), 1u);
    // A missing property would also read as empty text in the next check, so its presence is
    // tested on its own.
    EXPECT_TRUE (updates[0].payload.getDynamicObject()->hasProperty ("version"));
    EXPECT_EQ (updates[0].payload.getProperty ("version", {}).toString(), "");
}

TEST_F (BridgeFrame, QuitRequestIsSentOnce)
{
    make();
    deliver (makeObject ({ { "action", "WINDOW_CLOSE" }, { "messageId", 1 } }));
    // A different messageId keeps deduplication from swallowing this second close, so it is the
    // quit request itself that has to recognise the repeat.
    deliver (makeObject ({ { "action", "WINDOW_CLOSE" }, { "messageId", 2 } }));
    component->requestQuit();
    EXPECT_TRUE (component->isQuitRequested());
    EXPECT_EQ (std::count (typed->calls.begin(), typed->calls.end(), "sendAppQuitRequest"), 1);

    deliver (makeObject ({ { "action", "APP_QUIT_HOLD" } }));
    EXPECT_TRUE (component->isQuitOnHold());
    // Cancelling clears both the request and the hold; a request flag left set would keep the next
    // requestQuit from asking again.
    deliver (makeObject ({ { "action", "APP_QUIT_CANCELLED" } }));
    EXPECT_FALSE (component->isQuitRequested());
    EXPECT_FALSE (component->isQuitOnHold());

    // A fresh request after the cancel asks the front end again.
    component->requestQuit();
    // The recorded calls are never cleared, so 2 means one request before the cancel and one after
    // it.
    EXPECT_EQ (std::count (typed->calls.begin(), typed->calls.end(), "sendAppQuitRequest"), 2);
    EXPECT_EQ (logger.count ("APP_QUIT_HOLD: frontend is showing a quit dialog, waiting"), 1);
    EXPECT_EQ (logger.count ("APP_QUIT_CANCELLED: frontend vetoed close, staying open"), 1);
}

TEST_F (BridgeFrame, FrontendReadyResendsBackendReadyOnlyOnceReady)
{
    make (false);
    deliver (makeObject ({ { "action", "FRONTEND_READY" } }));
    EXPECT_TRUE (withAction ("BACKEND_READY").empty());
    EXPECT_EQ (logger.count ("[FRONTEND-READY] received from JS | initialiseComplete=N"), 1);

    component->markEngineReadyForTesting();
    deliver (makeObject ({ { "action", "FRONTEND_READY" } }));
    // Neither message carries a messageId, so the second is no repeat and gets its own
    // BACKEND_READY.
    deliver (makeObject ({ { "action", "FRONTEND_READY" } }));
    const auto ready = withAction ("BACKEND_READY");
    // Exactly two: one for each FRONTEND_READY after the engine became ready, and none made up for
    // the earlier one.
    ASSERT_EQ (ready.size(), 2u);

    const auto& event = ready[0].payload;
    const juce::StringArray keys { "action", "deviceSampleRate", "systemMemoryMB", "deviceId", "schemaHash", "storageRoot", "storageRootB64",
                                   "storageRootNeedsChoice" };
    juce::StringArray actualKeys;
    for (auto& p : event.getDynamicObject()->getProperties())
        actualKeys.add (p.name.toString());
    // The arrays are compared in order and the object keeps its properties in the order they were
    // set, so adding, dropping or moving a field fails here.
    EXPECT_EQ (actualKeys, keys);
    EXPECT_EQ (event.getProperty ("schemaHash", {}).toString(), "dbaf31540c7226f3");
    EXPECT_EQ ((double) event.getProperty ("deviceSampleRate", {}), 44100.0);
    const auto root = event.getProperty ("storageRoot", {}).toString();
    juce::MemoryOutputStream decoded;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, event.getProperty ("storageRootB64", {}).toString()));
    // The Base64 field must decode to the same UTF-8 text as the plain storageRoot beside it.
    EXPECT_EQ (decoded.toUTF8(), root);
    EXPECT_EQ (logger.count ("[FRONTEND-READY] re-emitted BACKEND_READY"), 2);
}

TEST_F (BridgeFrame, ExceedsBridgeLimitCountsCharactersNotBytes)
{
    const auto accented = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9\xc3\xa9\xc3\xa9")); // three characters, six bytes
    // The limit is inclusive: three characters against a cap of 3 pass, and against a cap of 2
    // they do not.
    EXPECT_FALSE (exceedsBridgeLimit (accented, 3, "TEST_LABEL"));
    EXPECT_TRUE (exceedsBridgeLimit (accented, 2, "TEST_LABEL"));
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT] payload rechazado: TEST_LABEL len=3 cap=2"), 1);
    // One line in all, so the call that passed logged nothing.
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT]"), 1);
}

TEST_F (BridgeFrame, CoreInvokeAnswersEveryRequestOnce)
{
    make();
    struct Case { juce::String payloadJson; juce::String errorPrefix; };
    // The method is unknown in every row, yet the first three report a parse error: the payload is
    // parsed before the method is looked up. Text left over after a complete object counts as a
    // parse error too.
    const std::vector<Case> cases {
        { "", "payloadJson parse error: " },
        { "{\"a\": ", "payloadJson parse error: " },
        { "{} // comment", "payloadJson parse error: " },
        { "{}", "unknown method: NO_SUCH_METHOD" },
    };
    for (const auto& c : cases)
    {
        host.clearEvents();
        deliver (makeObject ({ { "action", "CORE_INVOKE" }, { "id", "req" }, { "method", "NO_SUCH_METHOD" }, { "payloadJson", c.payloadJson } }));
        const auto responses = withAction ("CORE_INVOKE_RESPONSE");
        ASSERT_EQ (responses.size(), 1u) << c.payloadJson;
        EXPECT_EQ (responses[0].payload.getProperty ("id", {}).toString(), "req");
        // responseJson is JSON held as text inside the event, so it has to be parsed a second
        // time.
        const auto response = parseJson (responses[0].payload.getProperty ("responseJson", {}).toString());
        // The default is true, so a response without an ok field fails the check instead of
        // passing as an error.
        EXPECT_FALSE ((bool) response.getProperty ("ok", true)) << c.payloadJson;
        // Compared by its start, since the wording after "parse error: " comes from the parser.
        EXPECT_TRUE (response.getProperty ("error", {}).toString().startsWith (c.errorPrefix))
            << response.getProperty ("error", {}).toString();
    }
}
} // namespace
} // namespace quorvelle::test
