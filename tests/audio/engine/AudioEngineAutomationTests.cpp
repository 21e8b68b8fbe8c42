// The engine's automation records: what `setAutomationCues` stores from each payload, and what the
// tick reports of them in PLAYBACK_UPDATE.
#include "EngineTransportFixture.h"

#include "audio/engine/EngineHandle.h"
#include "audio/transport/AutomationPlayer.h"
#include "audio/transport/Counts.h"
#include "core/Automation.h"

#include <gtest/gtest.h>

namespace quorvelle
{
namespace
{
using core::Json;

// The four records in one comparable text: cues with their actions, base state, overrides and
// the song map.
std::string describeRecords (EngineHandle& engine)
{
    // Strings are printed in quotes so that the text 'true' cannot pass for the boolean true. The
    // last line uses std::get, which throws unless the value is a string, so another alternative
    // added to AutomationValue needs a branch before it.
    const auto value = [] (const core::AutomationValue& v) -> std::string
    {
        if (const auto* d = std::get_if<double> (&v)) return std::to_string (*d);
        if (const auto* b = std::get_if<bool> (&v)) return *b ? "true" : "false";
        return "'" + std::get<std::string> (v) + "'";
    };

    std::string out = "cues:";
    for (const auto& cue : engine.getAutomationPlayerForTesting().getAutomationCues())
    {
        // std::to_string writes a floating-point value with six decimals, so a time of 1.5 reads
        // 1.500000. Expected texts must use that form, and differences below the sixth decimal do
        // not show.
        out += "[" + cue.id + "@" + std::to_string (cue.time) + "/" + std::to_string (cue.transitionBeats);
        // Each action goes inside its cue's brackets in stored order, so an action under the wrong
        // cue or in another order changes the text.
        for (const auto& a : cue.actions)
            out += " " + a.targetId + "." + a.control + "=" + value (a.value);
        out += "]";
    }
    out += " base:";
    // Entries come in the container's own iteration order, which the expected text has to match.
    for (const auto& [key, v] : engine.getAutomationPlayerForTesting().getAutomationBaseState())
        out += "[" + key + "=" + value (v) + "]";
    out += " overrides:";
    for (const auto& o : engine.getAutomationPlayerForTesting().getAutomationOverrides())
        out += "[" + o.targetId + "." + o.control + "]";
    const auto& map = engine.getAutomationPlayerForTesting().getAutomationSongMap();
    // The index is printed even when the map is off, so a payload with an index of 3 and no active
    // flag reads "map:off,3".
    out += " map:" + std::string (map.active ? "on" : "off") + "," + std::to_string (map.index);
    for (const auto& e : map.entries)
        out += "[" + e.sectionId + " " + std::to_string (e.trimStart) + "-" + std::to_string (e.trimEnd) + "]";
    for (const auto& s : map.sections)
        out += "{" + s.id + " " + std::to_string (s.startTime) + "+" + std::to_string (s.duration) + "}";
    return out;
}

// Covers number, boolean and string values, and c2 leaves out transitionBeats. Base keys join
// target and control with a colon, while actions and overrides carry them as two members.
const char* const fullPayload = R"({
  "cues": [ { "id": "c1", "time": 1.5, "transitionBeats": 2,
              "actions": [ { "targetId": "t1", "control": "volume", "value": 0.5 },
                           { "targetId": "t2", "control": "mute", "value": true } ] },
            { "id": "c2", "time": 4, "actions": [ { "targetId": "fx", "control": "preset", "value": "Hall" } ] } ],
  "baseState": { "t1:volume": 1, "t2:mute": false },
  "overrides": [ { "targetId": "t1", "control": "volume" } ],
  "songMap": { "active": true, "index": 1, "entries": [ { "sectionId": "s1", "trimStart": 0.5, "trimEnd": 8 } ],
               "sections": [ { "id": "s1", "startTime": 0, "duration": 10 } ] } })";

// The missing transitionBeats of c2 reads as 0, and whole JSON numbers come back as floating
// point: the base volume 1 is 1.000000.
const std::string fullRecords =
    "cues:[c1@1.500000/2.000000 t1.volume=0.500000 t2.mute=true][c2@4.000000/0.000000 fx.preset='Hall']"
    " base:[t1:volume=1.000000][t2:mute=false] overrides:[t1.volume]"
    " map:on,1[s1 0.500000-8.000000]{s1 0.000000+10.000000}";

// Without a song map the index is -1, distinct from an explicit 0.
const std::string emptyRecords = "cues: base: overrides: map:off,-1";

TEST (AudioEngineAutomation, StartsEmptyWithCoreAutomationOff)
{
    const auto engineOwned = createAudioEngine ({}, [] { return juce::File(); });
    auto& engine = *engineOwned;
    EXPECT_EQ (describeRecords (engine), emptyRecords);
    EXPECT_FALSE (engine.getAutomationPlayerForTesting().isUsingCoreAutomation());
}

TEST (AudioEngineAutomation, EachPayloadReplacesAllFourRecords)
{
    struct Case
    {
        const char* payload;
        std::string expected;
    };
    // Each case starts from the full records: a member that is missing, of another type, or a
    // payload that is not an object, leaves that record empty rather than keeping the old one.
    const std::vector<Case> cases {
        { fullPayload, fullRecords },
        { "{}", emptyRecords },
        { R"({"cues": [{"id": "only", "time": 2}]})", "cues:[only@2.000000/0.000000] base: overrides: map:off,-1" },
        { R"({"baseState": {"m:volume": 0.25}, "songMap": {"index": 3}})", "cues: base:[m:volume=0.250000] overrides: map:off,3" },
        { R"({"cues": {"id": "x"}, "baseState": [1], "overrides": "t1", "songMap": []})", emptyRecords },
        { "[1, 2]", emptyRecords },
        { "null", emptyRecords },
        { "7", emptyRecords },
    };

    for (const auto& c : cases)
    {
        // A new engine for each row keeps the records of one row from reaching the next.
        const auto engineOwned = createAudioEngine ({}, [] { return juce::File(); });
        auto& engine = *engineOwned;
        engine.setAutomationCues (Json::parse (fullPayload));
        // In the first row this stores the same payload twice: if cues were appended instead of
        // replaced, the text would list four of them, not two.
        engine.setAutomationCues (Json::parse (c.payload));
        EXPECT_EQ (describeRecords (engine), c.expected) << c.payload;
    }
}
//==============================================================================
// The tick's "coreAutomationState": the records resolved at the tick's song time, as JSON text.
class AutomationTick : public test::EngineTransportTest
{
protected:
    juce::var tickUpdate()
    {
        // Clearing first means lastUpdate() cannot return an update from an earlier tick.
        events.clear();
        engine.timerCallback();
        return lastUpdate();
    }
};

// All rows share one engine, so each one sets both the records and the on/off flag before its tick
// and relies on nothing left by the row before.
TEST_F (AutomationTick, NormalUpdatesCarryTheResolvedStateWhileOnAndNeverTheCountInForm)
{
    struct Case
    {
        const char* what;
        const char* payload;
        bool on;
        const char* expected; // null: the key is absent
    };
    // In the override row, the base volume 1 becomes 0.5 through the cue, then the override drops
    // the key altogether instead of falling back to 1, leaving only b:mute. Empty records while on
    // still give "{}", which is not the same as an absent key.
    const Case cases[] = {
        { "off", R"({"baseState": {"a:volume": 1}})", false, nullptr },
        { "on, no cues: the base state", R"({"baseState": {"a:volume": 1, "b:mute": false}})", true, R"({"a:volume":1.0,"b:mute":false})" },
        { "a cue passed at song time 0", R"({"cues": [{"id": "c", "time": 0, "actions": [{"targetId": "a", "control": "volume", "value": 0.5}]}],
                                            "baseState": {"a:volume": 1}})", true, R"({"a:volume":0.5})" },
        { "an override removes its key", R"({"cues": [{"id": "c", "time": 0, "actions": [{"targetId": "a", "control": "volume", "value": 0.5}]}],
                                            "baseState": {"a:volume": 1, "b:mute": true}, "overrides": [{"targetId": "a", "control": "volume"}]})",
          true, R"({"b:mute":true})" },
        { "empty records", "{}", true, "{}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        engine.setAutomationCues (Json::parse (c.payload));
        engine.setUseCoreAutomation (c.on);
        const auto update = tickUpdate();
        ASSERT_EQ (actionOf (update), "PLAYBACK_UPDATE");
        if (c.expected == nullptr)
        {
            EXPECT_FALSE (update.hasProperty ("coreAutomationState"));
            continue;
        }
        // If the key is missing, the default is a void var, which is not a string, so the next
        // check fails.
        const auto state = update.getProperty ("coreAutomationState", {});
        EXPECT_TRUE (state.isString()) << "text, not a nested object";
        // The comparison is on exact text: key order counts, and a volume given as 1 is written
        // 1.0.
        EXPECT_EQ (state.toString(), juce::String (c.expected));
    }

    // While a count speaks the tick sends the count-in form: never with the state.
    loadCountSamples();
    openDevice ("Virtual 2", 512, 2);
    addStem ("d", "drums", constant (2.0, 0.1f));
    activate();
    // The last row left the records empty. With a base value stored and the flag on, a normal
    // update would carry the state, so its absence below is due to the count.
    engine.setAutomationCues (Json::parse (R"({"baseState": {"a:volume": 1}})"));
    engine.setUseCoreAutomation (true);
    engine.play (true, true, -1.0, {}, false, -1, -1, -1, -1);
    // Stops here if no count is running, since the tick would then send the normal form and the
    // checks below would judge the wrong update.
    ASSERT_EQ (engine.getCountsForTesting().countPhase(), 1);
    const auto counting = tickUpdate();
    // The default of false makes a missing key fail this check.
    EXPECT_TRUE ((bool) counting.getProperty ("isCountingIn", false));
    EXPECT_FALSE (counting.hasProperty ("coreAutomationState"));
}
} // namespace
} // namespace quorvelle
