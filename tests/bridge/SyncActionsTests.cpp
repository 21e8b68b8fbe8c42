// The sync rows through the dispatch table: each answers with SYNC_STATE, opens the outputs asked
// for and names those it could not open, and a request it cannot read changes nothing.
#include "bridge/SyncActions.h"

#include <gtest/gtest.h>

using namespace quorvelle;

namespace
{
// Builds a dispatch table with the sync rows over an in-memory MIDI system that knows two outputs,
// "a" and "b". The rows report through a callback that collects payloads in sent. Handlers are
// called directly from run, so no message loop takes part and the event must be there when the
// handler returns.
class SyncRows : public testing::Test
{
protected:
    SyncRows()
    {
        // Runs after the members below are built, so sync already holds the port system when the
        // two outputs appear in it.
        ports->addOutput ("a", "Drum machine");
        ports->addOutput ("b", "Lights");
        registerSyncActions (table, sync, [this] (const juce::String& name, const juce::var& payload)
        {
            EXPECT_EQ (name, "fromNative");
            sent.push_back (payload);
        });
    }

    // Runs the row of the request's action (given as JSON) and returns the one event it sent.
    juce::var run (const char* json)
    {
        const auto request = juce::JSON::parse (juce::String (json));
        const auto* entry = table.find (request["action"].toString());
        // EXPECT rather than ASSERT, because an ASSERT can be used only in a function that returns
        // void. The handler call is therefore guarded separately.
        EXPECT_NE (entry, nullptr);
        // Drops the events of earlier requests, so the size check below counts this one's alone.
        sent.clear();
        if (entry != nullptr)
            entry->handler (request);
        EXPECT_EQ (sent.size(), 1u);
        return sent.empty() ? juce::var() : sent.back();
    }

    std::shared_ptr<platform::InMemoryMidiPortSystem> ports = std::make_shared<platform::InMemoryMidiPortSystem>();
    std::unique_ptr<MetronomeAudioSource> click = std::make_unique<MetronomeAudioSource>();
    std::unique_ptr<CountInAudioSource> count = std::make_unique<CountInAudioSource>();
    // Initialised from the three members above, so it must be declared after them. It is also
    // destroyed before them.
    SyncOut sync { ports, click, count };
    DispatchTable table;
    std::vector<juce::var> sent;
};
} // namespace

TEST_F (SyncRows, OutputsOpenAndTheStateNamesThemAndWhatCouldNotOpen)
{
    // Three ports are asked for, and "gone" is not in the system. The two that open close up the
    // gap: "b" is third in the request but second in the state, and the sender holds it at index
    // 1.
    const auto state = run (R"({"action":"SET_SYNC_OUTPUTS","outputs":[{"portId":"a","clock":true,"latencyMs":3.5},)"
                            R"({"portId":"gone","clock":true},{"portId":"b","timecode":true}]})");
    EXPECT_EQ (state["action"].toString(), "SYNC_STATE");
    // Stops the test on a wrong size, since the lines below index into the list.
    ASSERT_EQ (state["outputs"].size(), 2);
    EXPECT_EQ (state["outputs"][0]["portId"].toString(), "a");
    EXPECT_TRUE ((bool) state["outputs"][0]["clock"]);
    EXPECT_FALSE ((bool) state["outputs"][0]["timecode"]);
    EXPECT_EQ ((double) state["outputs"][0]["latencyMs"], 3.5);
    EXPECT_EQ (state["outputs"][1]["portId"].toString(), "b");
    ASSERT_EQ (state["failedPorts"].size(), 1);
    EXPECT_EQ (state["failedPorts"][0].toString(), "gone");
    EXPECT_EQ (state["availablePorts"].size(), 2);
    EXPECT_TRUE (sync.getSender().isOpen (0));
    EXPECT_TRUE (sync.getSender().isOpen (1));
    EXPECT_FALSE (sync.getSender().isOpen (2));

    // An empty list closes them.
    EXPECT_EQ (run (R"({"action":"SET_SYNC_OUTPUTS","outputs":[]})")["outputs"].size(), 0);
    EXPECT_FALSE (sync.getSender().isOpen (0));
}

TEST_F (SyncRows, TimecodeFormatTakesEachRateAndAnOffset)
{
    // A rate may come as text or as a number, and the state reports one spelling for both: the
    // number 29.97 and the text "29.97df" both read back as "29.97df".
    const struct
    {
        const char* json;
        const char* frameRate;
    } rows[] = {
        { R"({"action":"SET_TIMECODE_FORMAT","frameRate":"24"})", "24" },
        { R"({"action":"SET_TIMECODE_FORMAT","frameRate":"29.97df"})", "29.97df" },
        { R"({"action":"SET_TIMECODE_FORMAT","frameRate":30})", "30" },
        { R"({"action":"SET_TIMECODE_FORMAT","frameRate":29.97})", "29.97df" },
        { R"({"action":"SET_TIMECODE_FORMAT","frameRate":"25","offsetSeconds":-2.5})", "25" },
    };
    for (const auto& row : rows)
    {
        const auto state = run (row.json);
        EXPECT_EQ (state["frameRate"].toString(), row.frameRate) << row.json;
        EXPECT_FALSE (state.hasProperty ("error")) << row.json;
    }
    // The offset comes from the last row of the table, the only one that sends it. A row added
    // after it with another offset would change this value.
    EXPECT_EQ (sync.getTimecodeOffset(), -2.5);
}

TEST_F (SyncRows, ARequestThatCannotBeReadChangesNothing)
{
    // Sets one output, rate 30 and offset 1 as the baseline that each bad request below must leave
    // as it is.
    run (R"({"action":"SET_SYNC_OUTPUTS","outputs":[{"portId":"a","clock":true}]})");
    run (R"({"action":"SET_TIMECODE_FORMAT","frameRate":"30","offsetSeconds":1})");
    // Covers an object where a list belongs, a latency of 5000, a missing port id, nine entries,
    // two unknown rates and a text offset. The last one pairs the readable rate 24 with "soon",
    // and the rate still reads 30, so a request is applied whole or not at all.
    for (const auto* json : { R"({"action":"SET_SYNC_OUTPUTS","outputs":{"portId":"a"}})",
                              R"({"action":"SET_SYNC_OUTPUTS","outputs":[{"portId":"b","latencyMs":5000}]})",
                              R"({"action":"SET_SYNC_OUTPUTS","outputs":[{"clock":true}]})",
                              R"({"action":"SET_SYNC_OUTPUTS","outputs":[1,2,3,4,5,6,7,8,9]})",
                              R"({"action":"SET_TIMECODE_FORMAT","frameRate":"23.976"})",
                              R"({"action":"SET_TIMECODE_FORMAT","frameRate":24.5})",
                              R"({"action":"SET_TIMECODE_FORMAT","frameRate":"24","offsetSeconds":"soon"})" })
    {
        const auto state = run (json);
        EXPECT_TRUE (state["error"].toString().isNotEmpty()) << json;
        ASSERT_EQ (state["outputs"].size(), 1) << json;
        EXPECT_EQ (state["outputs"][0]["portId"].toString(), "a") << json;
        EXPECT_EQ (state["frameRate"].toString(), "30") << json;
        EXPECT_EQ ((double) state["offsetSeconds"], 1.0) << json;
    }
    EXPECT_EQ (run (R"({"action":"GET_SYNC_STATE"})")["outputs"].size(), 1);
}

// The Link row's settings, without joining a session: each field taken alone, the state reporting
// them, and an unreadable quantum changing nothing.
TEST_F (SyncRows, LinkSettingsAreTakenAndReportedAndABadQuantumChangesNothing)
{
    auto state = run (R"({"action":"GET_LINK_STATE"})");
    EXPECT_EQ (state["action"].toString(), "LINK_STATE");
    EXPECT_FALSE ((bool) state["enabled"]);
    EXPECT_FALSE ((bool) state["startStopSync"]);
    EXPECT_FALSE ((bool) state["followTempo"]) << "following the session's tempo is off unless asked";

    state = run (R"({"action":"SET_LINK","quantum":3,"startStopSync":true})");
    EXPECT_EQ ((double) state["quantum"], 3.0);
    EXPECT_TRUE ((bool) state["startStopSync"]);
    EXPECT_FALSE ((bool) state["followTempo"]);
    // Sends followTempo alone; startStopSync from the request before must survive.
    state = run (R"({"action":"SET_LINK","followTempo":true})");
    EXPECT_TRUE ((bool) state["followTempo"]);
    EXPECT_TRUE ((bool) state["startStopSync"]);

    // followTempo is valid here but sits beside the bad quantum, so it must stay true along with
    // the old quantum of 3.
    state = run (R"({"action":"SET_LINK","quantum":-1,"followTempo":false})");
    EXPECT_TRUE (state["error"].toString().isNotEmpty());
    EXPECT_EQ ((double) state["quantum"], 3.0);
    EXPECT_TRUE ((bool) state["followTempo"]);
}
