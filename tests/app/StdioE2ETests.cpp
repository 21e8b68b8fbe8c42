// The whole program driven through `--bridge-stdio`, as scripts and the front end's tests do.
#include "ProgramProcess.h"
#include "TypedDebugLog.h"

#include <gtest/gtest.h>

#include <csignal>

namespace quorvelle::test
{
namespace
{
// Talks to the running program in lines of JSON: requests go in on stdin, events come back on
// stdout and log text on stderr. A wait returns the index of the matching event, which is then
// read from events() at that index. roundTrip serves as a barrier: once its answer is in, the
// effects of earlier requests can be counted or ruled out. Positions in lines() and events()
// correspond, so a line count taken before a send marks where the later events begin.
constexpr int startupMs = 45000;

// isInt() comes before the cast because a missing or textual messageId would also convert to some
// number; a missing one becomes 0 and would pass for id 0.
bool isAck (const juce::var& v, int id)
{
    return actionOf (v) == "MESSAGE_ACK" && v.getProperty ("messageId", {}).isInt() && (int) v.getProperty ("messageId", {}) == id;
}

// Recognised by its status, because this answer carries no action property.
bool isConnected (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }

// The method does not exist, so a request that gets through ends in an "unknown method" error and
// changes nothing. payloadJson is JSON text held in a string, which lets a test break the payload
// while the outer line stays valid. messageId is a var so that it can be sent as a number or as
// text, and is left out when void.
juce::var coreInvoke (const juce::String& id, const juce::String& payloadJson, juce::var messageId = {})
{
    auto message = makeObject ({ { "action", "CORE_INVOKE" }, { "id", id }, { "method", "NO_SUCH_METHOD" }, { "payloadJson", payloadJson } });
    if (! messageId.isVoid())
        message.getDynamicObject()->setProperty ("messageId", messageId);
    return message;
}

// Matches on the request's id, so use a different id for each request in a test. The result is
// itself JSON text inside the event and is parsed a second time; nullopt means that the wait timed
// out.
std::optional<juce::var> responseFor (ProgramProcess& program, const juce::String& id, int timeoutMs)
{
    const auto index = program.waitForEvent ([&] (const juce::var& v)
    { return actionOf (v) == "CORE_INVOKE_RESPONSE" && v.getProperty ("id", {}).toString() == id; }, timeoutMs);
    if (! index.has_value())
        return std::nullopt;
    return juce::JSON::parse (program.events()[*index].getProperty ("responseJson", {}).toString());
}

// Sends TEST_CONNECTION and waits for its answer: every earlier line has been handled by then.
std::optional<size_t> roundTrip (ProgramProcess& program, int timeoutMs = 30000)
{
    // Taken before sending, so that the CONNECTED answer of an earlier round trip is not mistaken
    // for this one.
    const auto before = program.lines().size();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    return program.waitForEvent (isConnected, timeoutMs, before);
}

TEST (StdioProgram, TestConnectionAnswersConnected)
{
    ProgramProcess program;
    ASSERT_TRUE (program.started());
    program.send (makeObject ({ { "action", "TEST_CONNECTION" }, { "messageId", 5 } }));
    const auto index = program.waitForEvent (isConnected, startupMs);
    ASSERT_TRUE (index.has_value()) << program.stderrText();

    const auto answer = program.events()[*index];
    // TEST_CONNECTION is answered directly, without an action and, as the loop below checks,
    // without a MESSAGE_ACK for its id 5.
    EXPECT_FALSE (answer.getDynamicObject()->hasProperty ("action"));
    EXPECT_NEAR ((double) answer.getProperty ("serverTime", {}), (double) juce::Time::currentTimeMillis(), 60000.0);

    // A later request with its own answer gives a stray ACK time to show up before the events are
    // searched for one.
    program.send (coreInvoke ("marker", "{}"));
    ASSERT_TRUE (responseFor (program, "marker", 10000).has_value());
    for (const auto& v : program.events())
        EXPECT_FALSE (isAck (v, 5));

    // Nothing but JSON lines reaches stdout; log lines go to stderr.
    for (const auto& line : program.lines())
        EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (line.c_str())).isObject()) << line.substr (0, 80);
    // The log line travels on stderr, read by its own thread: wait for it.
    EXPECT_TRUE (program.waitForStderr ("Received Frontend Action: TEST_CONNECTION", 20000)) << program.stderrText();
}

TEST (StdioProgram, BackendReadyCarriesItsFields)
{
    ProgramProcess program;
    const auto index = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (index.has_value()) << program.stderrText();
    const auto ready = program.events()[*index];

    // A missing property converts to 0, so the two checks for more than zero also prove that the
    // fields are present.
    EXPECT_GT ((double) ready.getProperty ("deviceSampleRate", {}), 0.0);
    EXPECT_GT ((int) ready.getProperty ("systemMemoryMB", {}), 0);
    EXPECT_EQ (ready.getProperty ("deviceId", {}).toString().length(), 36);
    // Pinned as a literal: the test fails as soon as the program reports another hash, and the
    // value here must then change with it.
    EXPECT_EQ (ready.getProperty ("schemaHash", {}).toString(), "dbaf31540c7226f3");
    const auto root = ready.getProperty ("storageRoot", {}).toString();
    EXPECT_TRUE (root.startsWith (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName())) << root;
    // The Base64 field must decode to the same UTF-8 text as the plain storageRoot.
    juce::MemoryOutputStream decoded;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, ready.getProperty ("storageRootB64", {}).toString()));
    EXPECT_EQ (decoded.toUTF8(), root);
    EXPECT_TRUE ((bool) ready.getProperty ("storageRootNeedsChoice", {}));
}

TEST (StdioProgram, RepeatedMessageIdRunsOnce)
{
    ProgramProcess program;
    ASSERT_TRUE (roundTrip (program, startupMs).has_value()) << program.stderrText();

    // The same id once as text and once as a number. Both are acknowledged as the integer 12, but
    // only the first request runs, so the counts below are 2 ACKs and 1 response, for "first".
    program.send (coreInvoke ("first", "{}", "12"));
    program.send (coreInvoke ("second", "{}", 12));
    // Both requests have been handled after this, so a second response would already be among the
    // events.
    ASSERT_TRUE (roundTrip (program).has_value());

    int acks = 0, responses = 0;
    juce::String answeredId;
    for (const auto& v : program.events())
    {
        acks += isAck (v, 12) ? 1 : 0;
        if (actionOf (v) == "CORE_INVOKE_RESPONSE")
        {
            ++responses;
            answeredId = v.getProperty ("id", {}).toString();
        }
    }
    EXPECT_EQ (acks, 2);
    EXPECT_EQ (responses, 1);
    EXPECT_EQ (answeredId, "first");
}

TEST (StdioProgram, BadCorePayloadAnswersOnceAndTheBridgeGoesOn)
{
    ProgramProcess program;
    // Only the inner payload is malformed; the line around it parses, so the error can be returned
    // under the request's id.
    program.send (coreInvoke ("bad", "{this is not json"));
    const auto response = responseFor (program, "bad", startupMs);
    ASSERT_TRUE (response.has_value()) << program.stderrText();
    // The default is true, so a response without "ok" fails as well.
    EXPECT_FALSE ((bool) response->getProperty ("ok", true));
    EXPECT_TRUE (response->getProperty ("error", {}).toString().startsWith ("payloadJson parse error: "));

    // A line that is not JSON at all is skipped with a log line.
    program.send (std::string ("this line is not json"));
    ASSERT_TRUE (roundTrip (program).has_value());
    EXPECT_TRUE (program.waitForStderr ("[STDIO-BRIDGE] line is not valid JSON", 20000));

    // The line that was not JSON had no id to answer to, so the single response is the one for
    // "bad".
    int responses = 0;
    for (const auto& v : program.events())
        responses += actionOf (v) == "CORE_INVOKE_RESPONSE" ? 1 : 0;
    EXPECT_EQ (responses, 1);
}

TEST (StdioProgram, TypedDataOverTheCapIsDroppedWithItsLogLine)
{
    ProgramProcess program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    // The start-up thread's last log line may follow BACKEND_READY; nothing is sent after it.
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v)
    {
        // rfind with position 0 can match only at the start of the text, which makes it a prefix
        // test.
        const auto text = typedDebugLog (v);
        return text.has_value() && text->rfind ("[INIT-FLOW] BG thread DONE", 0) == 0;
    }, startupMs).has_value()) << program.stderrText();

    // Counted once start-up has gone quiet, so the loop below looks only at events that came after
    // the oversized line.
    const auto before = program.lines().size();
    // The cap is 64 x 1024 x 1024 = 67,108,864 characters of data; this is one more.
    program.send ("{\"action\":\"TYPED_BRIDGE_V1\",\"messageId\":77,\"data\":\"" + std::string (67'108'865, 'A') + "\"}");
    // A refused message is still acknowledged, so the sender sees an ACK even though the data is
    // dropped.
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v) { return isAck (v, 77); }, 60000, before).has_value());
    ASSERT_TRUE (roundTrip (program, 60000).has_value());
    EXPECT_TRUE (program.waitForStderr ("[BRIDGE-LIMIT] payload rechazado: TYPED_BRIDGE_V1 len=67108865 cap=67108864\n", 30000));

    // The engine's timer reports the playback state on every tick, and the live stretchers built
    // ahead after start-up report themselves when they are ready; nothing else may follow the line.
    const auto events = program.events();
    const auto stretchersReady = [] (const juce::var& v)
    {
        const auto text = typedDebugLog (v);
        return text.has_value() && text->rfind ("AudioEngine: live stretchers ready at ", 0) == 0;
    };
    for (size_t i = before; i < events.size(); ++i)
        EXPECT_TRUE (isAck (events[i], 77) || isConnected (events[i]) || actionOf (events[i]) == "PLAYBACK_UPDATE" || stretchersReady (events[i]))
            << program.lines()[i].substr (0, 120);
    // Must be checked before the next send, which is expected to produce this very log tag.
    EXPECT_EQ (program.stderrText().find ("[TypedBridge]"), std::string::npos);

    // Exactly at the cap the data goes on to the typed bridge.
    program.send ("{\"action\":\"TYPED_BRIDGE_V1\",\"data\":\"" + std::string (67'108'864, 'A') + "\"}");
    ASSERT_TRUE (roundTrip (program, 60000).has_value());
    EXPECT_TRUE (program.waitForStderr ("[TypedBridge]", 30000));
    // The trailing space and "len=" keep this from matching the earlier refusal, whose line
    // contains "cap=67108864".
    EXPECT_EQ (program.stderrText().find ("len=67108864 "), std::string::npos);
}

TEST (StdioProgram, CorePayloadCapIsInclusive)
{
    // Each 64 MiB line costs about 10 s of parsing and page faults alone (20 s for the case on an
    // idle machine, 94 s beside seven other cases): the waits only catch a hang.
    constexpr int bigLineMs = 180000;
    ProgramProcess program;
    // One character over the cap: refused without parsing.
    program.send (coreInvoke ("over", juce::String::repeatedString ("a", 67'108'865)));
    // The payload of bare letters is not valid JSON either, so had it been parsed the error would
    // begin with "payloadJson parse error: ".
    auto response = responseFor (program, "over", bigLineMs);
    ASSERT_TRUE (response.has_value()) << program.stderrText();
    EXPECT_FALSE ((bool) response->getProperty ("ok", true));
    EXPECT_EQ (response->getProperty ("error", {}).toString(), "payloadJson too large (bridge limit)");
    EXPECT_TRUE (program.waitForStderr ("[BRIDGE-LIMIT] payload rechazado: CORE_INVOKE len=67108865 cap=67108864", 30000));

    // Exactly at the cap: a JSON text that is parsed and reaches the core.
    program.send (coreInvoke ("at", "\"" + juce::String::repeatedString ("a", 67'108'862) + "\""));
    // The two quotation marks count towards the cap: 67,108,862 + 2 = 67,108,864. The backslashes
    // that escape them in the outer line do not.
    response = responseFor (program, "at", bigLineMs);
    ASSERT_TRUE (response.has_value());
    // This error comes from looking up the method, which shows that the payload passed both the
    // size check and the parser.
    EXPECT_EQ (response->getProperty ("error", {}).toString(), "unknown method: NO_SUCH_METHOD");
}

TEST (StdioProgram, QuitFallsBackAfterThreeSecondsWithoutAnAnswer)
{
    ProgramProcess program;
    ASSERT_TRUE (roundTrip (program, startupMs).has_value()) << program.stderrText();

    // The fallback timer starts when the program reads the request: before the test reads the ACK.
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    // stdin stays open and no quit answer is sent, so the fallback is what ends the program.
    program.send (makeObject ({ { "action", "WINDOW_CLOSE" }, { "messageId", 1 } }));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v) { return isAck (v, 1); }, 20000).has_value());

    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (*status, 0);
    // The bound is 2.5 s rather than the full 3 s, which leaves room for timer inaccuracy while
    // still catching an immediate exit.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - sentAt, 2500.0) << "ended before the fallback";
    EXPECT_NE (program.stderrText().find ("APP_QUIT_REQUEST: no frontend response in 3s, quitting"), std::string::npos);
}

TEST (StdioProgram, QuitHoldWaitsForConfirmation)
{
    ProgramProcess program;
    ASSERT_TRUE (roundTrip (program, startupMs).has_value()) << program.stderrText();

    program.send (makeObject ({ { "action", "WINDOW_CLOSE" } }));
    program.send (makeObject ({ { "action", "APP_QUIT_HOLD" } }));
    // Makes sure the hold has been handled before the wait starts.
    ASSERT_TRUE (roundTrip (program).has_value());

    // Four seconds outlast the 3 s fallback, so a hold that failed to stop it would show as an
    // exit here.
    EXPECT_FALSE (program.waitForExit (4000).has_value());
    EXPECT_EQ (program.stderrText().find ("APP_QUIT_REQUEST: no frontend response"), std::string::npos);

    // The hold has no effect on a confirmation: this ends the program, and the log must name the
    // confirmation and not the fallback as the reason.
    program.send (makeObject ({ { "action", "APP_QUIT_CONFIRMED" } }));
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (*status, 0);
    EXPECT_NE (program.stderrText().find ("APP_QUIT_CONFIRMED: frontend cleared close, quitting"), std::string::npos);
    EXPECT_EQ (program.stderrText().find ("APP_QUIT_REQUEST: no frontend response"), std::string::npos);
}

TEST (StdioProgram, CancelledHoldLeavesTheNextCloseAWorkingFallback)
{
    ProgramProcess program;
    ASSERT_TRUE (roundTrip (program, startupMs).has_value()) << program.stderrText();

    // Close, hold and cancel go out back to back, well within the first request's 3 s, so its
    // timer is still pending when the cancel is handled.
    program.send (makeObject ({ { "action", "WINDOW_CLOSE" } }));
    program.send (makeObject ({ { "action", "APP_QUIT_HOLD" } }));
    program.send (makeObject ({ { "action", "APP_QUIT_CANCELLED" } }));
    ASSERT_TRUE (roundTrip (program).has_value());

    // The first request's fallback fires into a settled state and does nothing.
    EXPECT_FALSE (program.waitForExit (3500).has_value());

    // No hold follows this time. The program was still running after the first timer's 3 s, so the
    // fallback line checked below belongs to this second request.
    program.send (makeObject ({ { "action", "WINDOW_CLOSE" } }));
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (*status, 0);
    EXPECT_NE (program.stderrText().find ("APP_QUIT_REQUEST: no frontend response in 3s, quitting"), std::string::npos);
}

TEST (StdioProgram, EndOfInputQuitsAfterAnsweringWhatWasRead)
{
    ProgramProcess program;
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    program.send (coreInvoke ("last", "{}"));
    // Closed without waiting for any answer, so the requests may still be unread when the input
    // ends; they must be answered before the exit.
    program.closeStdin();

    const auto status = program.waitForExit (45000);
    ASSERT_TRUE (status.has_value()) << program.stderrText();
    EXPECT_EQ (*status, 0);
    // Looked up after the exit: output already written can still be collected from the ended
    // process.
    EXPECT_TRUE (program.waitForEvent (isConnected, 10000).has_value());
    EXPECT_TRUE (responseFor (program, "last", 10000).has_value());
}

TEST (StdioProgram, TerminationSignalQuits)
{
    // One program per signal; the first has exited before the second starts, so the two do not
    // meet as a second launch.
    for (int sig : { SIGTERM, SIGINT })
    {
        ProgramProcess program;
        // The program must be up and answering before the signal, as one that arrived before it
        // was handled would kill the process by default action.
        ASSERT_TRUE (roundTrip (program, startupMs).has_value()) << program.stderrText();
        program.signal (sig);
        const auto status = program.waitForExit (30000);
        ASSERT_TRUE (status.has_value()) << sig;
        // Status 0 means an orderly quit and not a death by signal.
        EXPECT_EQ (*status, 0) << sig;
    }
}

TEST (StdioProgram, SecondLaunchHandsOverAndExits)
{
    ProgramProcess first;
    // The first program must be fully started, so that the second finds an instance able to answer
    // it.
    ASSERT_TRUE (first.waitForAction ("BACKEND_READY", startupMs).has_value()) << first.stderrText();

    ProgramProcess second;
    // The second exits by itself with its stdin still open, and in far less time than a normal
    // start is allowed.
    const auto status = second.waitForExit (10000);
    ASSERT_TRUE (status.has_value()) << second.stderrText();
    EXPECT_EQ (*status, 0);
    // Not even BACKEND_READY may appear on stdout, so a script reading it cannot take this launch
    // for a usable bridge.
    EXPECT_TRUE (second.lines().empty());
    EXPECT_NE (second.stderrText().find ("already running"), std::string::npos);

    // The hand-over must leave the first program running and its bridge still answering.
    EXPECT_TRUE (first.isRunning());
    EXPECT_TRUE (roundTrip (first).has_value());
}
} // namespace
} // namespace quorvelle::test
