// The analysis and automation rows of the dispatcher, and the sign-in callback event, on a
// recording front-end host: what each stores, logs and sends.
#include "BridgeTestSupport.h"

#include "audio/engine/EngineHandle.h"
#include "audio/transport/AutomationPlayer.h"

#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
// Feeds messages to the dispatcher through the shared fixture and reads the effects from the
// engine's automation player, the log, the typed bridge's calls and the host's JSON events. The
// automation and sign-in tests begin with make (true). The job test uses make (false) to show that
// jobs are answered before the engine has finished starting. Typed calls are checked beside the
// JSON events, since an answer sent over the wrong one of the two would otherwise pass unnoticed.
class AnalysisActions : public MainComponentFixture
{
protected:
    EngineHandle& engine() { return component->getAudioEngine(); }

    // The events sent as JSON (the recording typed bridge leaves "TYPED:" markers beside them).
    std::vector<juce::var> jsonEvents() const
    {
        // An event without an action is kept as well, because its empty action does not start with
        // the marker. An unexpected event therefore makes the "empty" checks fail instead of being
        // filtered away.
        std::vector<juce::var> found;
        for (const auto& e : host.events())
            if (! e.payload.getProperty ("action", {}).toString().startsWith ("TYPED:"))
                found.push_back (e.payload);
        return found;
    }

    // The payload travels as a string inside the message, not as a nested object. The outer
    // message stays well formed even when the payload is not, so the tests reach the handler's own
    // parse step.
    juce::var automationCues (const juce::String& payloadJson)
    {
        return makeObject ({ { "action", "SET_AUTOMATION_CUES" }, { "payloadJson", payloadJson } });
    }
};

TEST_F (AnalysisActions, AutomationCuesAreReplacedByValidJsonAndKeptOnAParseError)
{
    make (true);
    deliver (automationCues (R"({"cues": [{"id": "c1", "time": 1.5, "actions": [{"targetId": "t1", "control": "volume", "value": 0.5}]}],
                                "baseState": {"t1:volume": 1}, "overrides": [{"targetId": "t2", "control": "mute"}],
                                "songMap": {"active": true, "index": 0, "entries": [{"sectionId": "s1"}]}})"));
    // The size is asserted, not just expected, because the next line indexes the first element.
    ASSERT_EQ (engine().getAutomationPlayerForTesting().getAutomationCues().size(), 1u);
    EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationCues()[0].id, "c1");
    EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationBaseState().size(), 1u);
    ASSERT_EQ (engine().getAutomationPlayerForTesting().getAutomationOverrides().size(), 1u);
    EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationOverrides()[0].control, "mute");
    EXPECT_TRUE (engine().getAutomationPlayerForTesting().getAutomationSongMap().active);
    EXPECT_TRUE (jsonEvents().empty()) << "stored silently";
    EXPECT_TRUE (typed->calls.empty());

    // Text that is not JSON (an empty one included) changes nothing and logs the parser's own
    // message, also to the front end as DEBUG_LOG.
    for (const juce::String bad : { "", "{\"cues\": [", "not json", "{} {}", "{/* no comments */}" })
    {
        // Calls from the previous round are dropped, so the comparison below proves that this
        // payload caused exactly one typed call.
        typed->calls.clear();
        std::string parserMessage;
        try
        {
            // The expected text comes from the parser itself, so the test does not depend on its
            // wording. The third argument makes it throw and the fourth keeps comments illegal,
            // which is why the payload holding only a comment belongs in this list.
            const auto parsed = core::Json::parse (bad.toStdString(), nullptr, true, false);
            ADD_FAILURE() << bad << " parsed as " << parsed.dump();
        }
        catch (const core::Json::exception& e)
        {
            parserMessage = e.what();
        }
        ASSERT_FALSE (parserMessage.empty()) << bad;

        deliver (automationCues (bad));
        const auto line = "[AUTO-CORE] payloadJson parse error: " + parserMessage;
        EXPECT_EQ (logger.count (juce::String (line)), 1) << bad;
        EXPECT_EQ (typed->calls, std::vector<std::string> { "sendDebugLog|" + line }) << bad;
        // The state from the first payload must survive each bad text. All four records are
        // checked, since a handler that cleared them before parsing would lose some of them.
        ASSERT_EQ (engine().getAutomationPlayerForTesting().getAutomationCues().size(), 1u) << bad;
        EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationCues()[0].id, "c1");
        EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationBaseState().size(), 1u);
        EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationOverrides().size(), 1u);
        EXPECT_TRUE (engine().getAutomationPlayerForTesting().getAutomationSongMap().active);
    }

    // A valid payload replaces all four records, also those it does not name.
    deliver (automationCues (R"({"cues": [{"id": "c2"}, {"id": "c3"}]})"));
    // The first payload had set one base value, one override and an active song map with index 0.
    // This one names only cues, so the others must fall back to empty, empty, inactive and -1.
    ASSERT_EQ (engine().getAutomationPlayerForTesting().getAutomationCues().size(), 2u);
    EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationCues()[1].id, "c3");
    EXPECT_TRUE (engine().getAutomationPlayerForTesting().getAutomationBaseState().empty());
    EXPECT_TRUE (engine().getAutomationPlayerForTesting().getAutomationOverrides().empty());
    EXPECT_FALSE (engine().getAutomationPlayerForTesting().getAutomationSongMap().active);
    EXPECT_EQ (engine().getAutomationPlayerForTesting().getAutomationSongMap().index, -1);
    EXPECT_TRUE (jsonEvents().empty());
}

TEST_F (AnalysisActions, UseCoreAutomationIsOnOnlyForEnabledTrue)
{
    make (true);
    struct Case
    {
        juce::var message;
        bool expected;
    };
    // From on, each case says where the flag ends; a missing "enabled" switches it off.
    const std::vector<Case> cases {
        { makeObject ({ { "action", "SET_USE_CORE_AUTOMATION" }, { "enabled", true } }), true },
        { makeObject ({ { "action", "SET_USE_CORE_AUTOMATION" }, { "enabled", false } }), false },
        { makeObject ({ { "action", "SET_USE_CORE_AUTOMATION" } }), false },
    };

    for (const auto& c : cases)
    {
        // Starting from on makes the two "off" rows prove a change. The first row starts and ends
        // on, so there it is the debug line that shows the message was handled.
        engine().setUseCoreAutomation (true);
        typed->calls.clear();
        deliver (c.message);
        const auto line = std::string ("[AUTO-CORE] useCoreAutomation=") + (c.expected ? "ON" : "OFF");
        EXPECT_EQ (engine().getAutomationPlayerForTesting().isUsingCoreAutomation(), c.expected) << juce::JSON::toString (c.message, true);
        EXPECT_EQ (typed->calls, std::vector<std::string> { "sendDebugLog|" + line });
    }
    // The logger is not cleared between rows, unlike the typed calls, so it holds the sum of the
    // loop: one row ends on and two end off.
    EXPECT_EQ (logger.count ("[AUTO-CORE] useCoreAutomation=ON"), 1);
    EXPECT_EQ (logger.count ("[AUTO-CORE] useCoreAutomation=OFF"), 2);
    EXPECT_TRUE (jsonEvents().empty()) << "the debug line goes typed only";
}

TEST_F (AnalysisActions, OAuthCallbackTravelsAsJsonWithTheUrlUnchanged)
{
    make (true);
    // The escaped space and the ampersand are there to show that the address is neither decoded
    // nor escaped again on its way to the front end.
    const juce::String url = "http://127.0.0.1:53682/callback?code=a%20b&state=s";
    component->emitOAuthCallback (url);

    const auto events = host.events();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].name, "fromNative");
    // Comparing the one-line text also fixes the order of the properties and rules out extra ones.
    EXPECT_EQ (juce::JSON::toString (events[0].payload, true),
               R"({"action": "OAUTH_CALLBACK", "url": "http://127.0.0.1:53682/callback?code=a%20b&state=s"})");
    EXPECT_TRUE (typed->calls.empty());

    // The routed path drops it while the front end is not visible.
    host.clearEvents();
    // Visibility is restored before the events are read, so the check also covers an event that
    // was held back and sent later.
    host.setVisible (false);
    component->emitOAuthCallback (url);
    host.setVisible (true);
    EXPECT_TRUE (host.events().empty());
}

TEST_F (AnalysisActions, JobsRunWhileTheEngineStartsAndAnswerDirectlyWithTheirIds)
{
    make (false); // the gate stays closed throughout
    // Each of the four requests lacks usable input, so the jobs end quickly without audio
    // fixtures. The number 7 is sent as an id to show that it comes back as the text "7".
    deliver (makeObject ({ { "action", "FINGERPRINT_AUDIO_FILE" }, { "id", 7 }, { "path", (temp / "missing.wav").getFullPathName() } }));
    deliver (makeObject ({ { "action", "MEASURE_GROUP_LOUDNESS" }, { "groupId", "g" }, { "paths", "not an array" } }));
    deliver (makeObject ({ { "action", "MIX_STEMS_FOR_BPM" }, { "id", "mix" }, { "outPath", (temp / "out.wav").getFullPathName() } }));
    deliver (makeObject ({ { "action", "SUBTRACT_STEMS" }, { "id", "sub" }, { "messageId", 3 } }));

    // Acknowledgements are left out because they are not job results; the last request carries a
    // messageId.
    const auto results = [this]
    {
        std::vector<juce::var> found;
        for (const auto& e : host.events())
            if (e.payload.getProperty ("action", {}).toString() != "MESSAGE_ACK")
                found.push_back (e.payload);
        return found;
    };
    // Waiting for at least four results lets the loop end even if too many arrive; the exact count
    // is checked further down.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return results().size() >= 4; }, 20000)) << results().size();

    // Order of arrival is the order the jobs finish: compare them by action.
    std::map<juce::String, juce::String> byAction;
    for (const auto& r : results())
    {
        auto* o = r.getDynamicObject();
        ASSERT_NE (o, nullptr);
        // The count is asserted first because the next lines read properties by position. The
        // action and id have to be the first two.
        ASSERT_GE (o->getProperties().size(), 3);
        EXPECT_EQ (o->getProperties().getName (0).toString(), "action");
        EXPECT_EQ (o->getProperties().getName (1).toString(), "id");
        // A second result with the same action would overwrite the first here. The four lookups
        // together with the total of four prove one result for each job.
        byAction[r.getProperty ("action", {}).toString()] = juce::JSON::toString (r, true);
    }
    // A missing file is an error for the fingerprint. For loudness, "paths" that is not an array
    // counts as an empty list, so the job succeeds with valid false and nothing decoded, and its
    // absent id becomes empty text.
    EXPECT_EQ (byAction["FINGERPRINT_AUDIO_RESULT"], R"({"action": "FINGERPRINT_AUDIO_RESULT", "id": "7", "ok": false, "error": "file_not_found"})");
    EXPECT_EQ (byAction["LOUDNESS_RESULT"],
               R"({"action": "LOUDNESS_RESULT", "id": "", "groupId": "g", "ok": true, "valid": false, "loudnessLufs": 0.0, "decoded": 0})");
    // Only the start is compared, which leaves the error text open while still fixing the id and
    // the failure.
    EXPECT_TRUE (byAction["MIX_FOR_BPM_COMPLETE"].startsWith (R"({"action": "MIX_FOR_BPM_COMPLETE", "id": "mix", "ok": false,)"))
        << byAction["MIX_FOR_BPM_COMPLETE"];
    EXPECT_TRUE (byAction["SUBTRACT_COMPLETE"].startsWith (R"({"action": "SUBTRACT_COMPLETE", "id": "sub", "ok": false,)"))
        << byAction["SUBTRACT_COMPLETE"];

    EXPECT_EQ (results().size(), 4u);
    EXPECT_TRUE (typed->calls.empty()) << "results are never typed";
    EXPECT_EQ (logger.count ("[BRIDGE-GATE]"), 0);
    EXPECT_FALSE (engine().isInitialiseComplete());
}
} // namespace
} // namespace quorvelle::test
