// The mixer, pad, device, routing, MIDI, import, automation, diagnostics and export rows, through
// the dispatcher, over a recording engine: each request reaches its operation with its fields, its
// defaults and its refusals.
#include "tests/bridge/RecordingRowsFixture.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
using EngineRows = RecordingRowsFixture;

// An empty `expected` is a case of its own: the request must reach no operation at all.
struct RowCase
{
    const char* request;
    Calls expected;
};

// Sends each request by itself and compares the complete list of operations, so an extra call
// fails just as a missing one does.
void expectRows (EngineRows& fixture, RecordingEngineOperations& engine, std::initializer_list<RowCase> cases,
                 const std::function<void (const juce::String&)>& send)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        // Cleared before the request and not after it, so the last case's calls are still there
        // for the test to look at once this returns.
        engine.clear();
        send (c.request);
        // operations() leaves out the log lines, which stay in `calls` and are read through
        // logs().
        EXPECT_EQ (engine.operations(), c.expected);
    }
}
} // namespace

// A flag missing from the request counts as false: SET_TRACK_SOLO without "soloed" sends false,
// and UPDATE_GUIDE_STATE fills its second flag the same way. UPDATE_METRONOME is split into one
// operation for the volume and one for the sound, in that order.
TEST_F (EngineRows, MixerRows)
{
    expectRows (*this, engine, {
        { R"({"action": "SET_TRACK_VOLUME", "id": "bass", "volume": -6.5})", { "setTrackVolume|bass|-6.5" } },
        { R"({"action": "SET_TRACK_MUTE", "id": "bass", "muted": true})", { "setTrackMute|bass|true" } },
        { R"({"action": "SET_TRACK_SOLO", "id": "bass"})", { "setTrackSolo|bass|false" } },
        { R"({"action": "SET_MASTER_VOLUME", "volume": 3})", { "setMasterVolume|3" } },
        // Internal only for "INT", exactly.
        { R"({"action": "SET_CLICK_SOURCE", "source": "INT"})", { "setClickSource|true" } },
        { R"({"action": "SET_CLICK_SOURCE", "source": "int"})", { "setClickSource|false" } },
        { R"({"action": "SET_GUIDE_SOURCE", "source": "INT"})", { "setGuideSource|true" } },
        { R"({"action": "SET_METRONOME_MUTE", "muted": true})", { "setMetronomeMute|true" } },
        { R"({"action": "SET_METRONOME_SOLO", "soloed": true})", { "setMetronomeSolo|true" } },
        { R"({"action": "SET_GUIDE_VOLUME", "volume": -12})", { "setGuideVolume|-12" } },
        { R"({"action": "SET_GUIDE_MUTE", "muted": true})", { "setGuideMute|true" } },
        { R"({"action": "SET_GUIDE_SOLO", "soloed": true})", { "setGuideSolo|true" } },
        { R"({"action": "UPDATE_GUIDE_STATE", "looping": true, "queuedSection": "Coro"})", { "updateGuideState|true|false|Coro" } },
        { R"({"action": "SET_BUS_VOLUME", "groupId": "drums", "volume": -3})", { "setBusVolume|drums|-3" } },
        { R"({"action": "UPDATE_METRONOME", "volume": -2, "sound": "wood"})", { "setMetronomeVolume|-2", "setMetronomeSound|wood" } },
    }, [this] (const juce::String& r) { send (r); });
}

// The two pad updates take the engine first, by cancelling an export and settling a pending song
// change, while the level, filter, release and preload rows leave an export running. UPDATE_PAD2
// shows the defaults: not enabled, volume 0, fade 0. PRELOAD_PAD forgets an earlier failure of the
// file before it asks for the decode, and the order of the two is part of the expectation.
TEST_F (EngineRows, PadRows)
{
    expectRows (*this, engine, {
        { R"({"action": "UPDATE_PAD", "enabled": true, "file": "/p/a.wav", "volume": -6, "fadeTime": 2})",
          { "cancelExportAndWait", "settlePendingSongChange", "updatePad|true|/p/a.wav|-6|2" } },
        { R"({"action": "UPDATE_PAD2", "file": "/p/b.wav"})", { "cancelExportAndWait", "settlePendingSongChange", "updatePad2|false|/p/b.wav|0|0" } },
        { R"({"action": "SET_CONTINUE_PAD", "pad1": true, "pad2": false})", { "setContinuePad|true|false" } },
        { R"({"action": "SET_PAD_MASTER_VOLUME", "volume": -4})", { "setPadMasterVolume|-4" } },
        { R"({"action": "SET_PAD_MASTER_LPF", "frequency": 8000})", { "setPadMasterLowPass|8000" } },
        { R"({"action": "SET_PAD_MASTER_HPF", "frequency": 80})", { "setPadMasterHighPass|80" } },
        { R"({"action": "RELEASE_PAD", "file": "/p/a.wav"})", { "releasePad|/p/a.wav" } },
        { R"({"action": "RELEASE_ALL_PADS"})", { "releaseAllPads" } },
        { R"({"action": "PRELOAD_PAD", "file": "/p/c.wav"})", { "forgetFailedPadFile|/p/c.wav", "requestPadDecode|/p/c.wav|true" } },
        { R"({"action": "SET_PERFORMANCE_LEVEL", "level": "low"})", { "setPerformanceLevel|low" } },
    }, [this] (const juce::String& r) { send (r); });
}

// A rate or size out of range is refused in the row: logged, and nothing reaches the engine.
TEST_F (EngineRows, DeviceAndRoutingRows)
{
    // A refused rate or size has an empty list, so the check comes before the takeover and a bad
    // number does not cost the user a running export. A routing that is refused is different: the
    // engine has been taken by then, and the refusal travels to setBusRouting as its argument.
    // Routing that is no object at all takes the engine and sets nothing. "needs" is the highest
    // channel index plus one: click on 5 needs 6, bass on 2 and 7 needs 8, so the pair needs 8. A
    // route without "channels" starts at 0, one without "mode" is stereo, and "MONO" is read as
    // mono.
    expectRows (*this, engine, {
        { R"({"action": "GET_AUDIO_DEVICES"})", { "sendAudioDeviceList" } },
        { R"({"action": "SET_AUDIO_DRIVER", "driver": "JACK"})", { "cancelExportAndWait", "settlePendingSongChange", "setAudioDriver|JACK" } },
        { R"({"action": "SET_AUDIO_DEVICE", "device": "Virtual"})", { "cancelExportAndWait", "settlePendingSongChange", "setAudioDevice|Virtual" } },
        { R"({"action": "SET_SAMPLE_RATE", "sampleRate": 48000})", { "cancelExportAndWait", "settlePendingSongChange", "setDeviceSampleRate|48000" } },
        { R"({"action": "SET_SAMPLE_RATE", "sampleRate": -1})", {} },
        { R"({"action": "SET_BUFFER_SIZE", "bufferSize": 256.7})", { "cancelExportAndWait", "settlePendingSongChange", "setDeviceBufferSize|256" } },
        { R"({"action": "SET_BUFFER_SIZE", "bufferSize": "big"})", {} },
        { R"({"action": "OPEN_ASIO_PANEL"})", { "cancelExportAndWait", "settlePendingSongChange", "showDeviceControlPanel" } },
        // The routing is read once, at the bridge: its routes, the outputs they need, or its refusal.
        { R"({"action": "SET_BUS_ROUTING", "routing": {"drums": {"mode": "stereo"}}})",
          { "cancelExportAndWait", "settlePendingSongChange", "setBusRouting|drums@0:stereo|needs=2" } },
        { R"({"action": "SET_BUS_ROUTING", "routing": {"click": {"mode": "MONO", "channels": [5]}, "bass": {"channels": [2, 7]}}})",
          { "cancelExportAndWait", "settlePendingSongChange", "setBusRouting|click@5:mono,bass@2:stereo|needs=8" } },
        { R"({"action": "SET_BUS_ROUTING", "routing": {"bass": {"channels": [-3]}}})",
          { "cancelExportAndWait", "settlePendingSongChange", "setBusRouting|refused|Routing inv\xc3\xa1lido: canal -3 en bass" } },
        { R"({"action": "SET_BUS_ROUTING", "routing": [1, 2]})", { "cancelExportAndWait", "settlePendingSongChange" } },
        { R"({"action": "SET_CHANNEL_OVERRIDES", "overrides": {"DRUMS": "bass"}})",
          { "cancelExportAndWait", "settlePendingSongChange", R"(setChannelOverrides|{"DRUMS": "bass"})" } },
        { R"({"action": "SET_SPLIT_MONITOR", "enabled": true})", { "cancelExportAndWait", "settlePendingSongChange", "setSplitMonitor|true" } },
    }, [this] (const juce::String& r) { send (r); });
    // SET_SPLIT_MONITOR was the last case, so its calls have not been cleared. The log line is
    // searched for in `calls` because operations() does not show it.
    EXPECT_NE (std::find_if (engine.calls.begin(), engine.calls.end(), [] (const std::string& c) { return c.find ("[BRIDGE-IN] SET_SPLIT_MONITOR") != std::string::npos; }),
               engine.calls.end());

    engine.clear();
    send (R"({"action": "SET_SAMPLE_RATE", "sampleRate": 0})");
    // The refusal is the only line logged, and it carries the rejected value as it was sent.
    EXPECT_EQ (engine.logs(), (Calls { "[CFG-FIX] SET_SAMPLE_RATE ignorado: rate invalido=0" }));
}

TEST_F (EngineRows, MidiRows)
{
    // A request without "buses" does nothing, but an empty "cues" array is passed on as "[]", so
    // an empty list can replace the cues in force. SEND_MIDI_CUE_NOW without "subValue" sends 0.
    expectRows (*this, engine, {
        { R"({"action": "GET_MIDI_DEVICES"})", { "sendMidiDevicesList" } },
        { R"({"action": "GET_MIDI_INPUT_DEVICES"})", { "sendMidiInputDevicesList" } },
        { R"({"action": "SET_MIDI_MASTER", "enabled": true})", { "setMidiMaster|true" } },
        { R"({"action": "SET_MIDI_BUSES", "buses": [{"busId": "b1"}]})", { R"(setMidiBuses|[{"busId": "b1"}])" } },
        { R"({"action": "SET_MIDI_BUSES"})", {} },
        { R"({"action": "UPDATE_MIDI_CUES", "cues": []})", { "updateMidiCues|[]" } },
        { R"({"action": "ENABLE_MIDI_INPUT", "deviceId": "in-1"})", { "enableMidiInput|in-1" } },
        { R"({"action": "DISABLE_MIDI_INPUT", "deviceId": "in-1"})", { "disableMidiInput|in-1" } },
        { R"({"action": "SEND_MIDI_MESSAGE", "channel": 10, "type": "cc", "value": 7, "subValue": 100})", { "sendMidiMessage|10|cc|7|100" } },
        { R"({"action": "SEND_MIDI_CUE_NOW", "busId": "b1", "messageType": "note", "value": 60})", { "sendMidiCueNow|b1|note|60|0" } },
    }, [this] (const juce::String& r) { send (r); });
}

// Automation text that does not parse leaves the automation in force as it is.
TEST_F (EngineRows, AutomationDiagnosticsAndExportRows)
{
    // Has to be in place before DUMP_NATIVE_STATE is sent, since the answer checked below is built
    // from it.
    engine.nativeStateSnapshot = parseJson (R"({"playing": false})");
    // The cues arrive as JSON text inside JSON and are parsed on the way, so the space in {"cues":
    // []} is gone when they reach the engine. An export from 0 to 0 is an empty range and starts
    // nothing.
    expectRows (*this, engine, {
        { R"({"action": "SET_AUTOMATION_CUES", "payloadJson": "{\"cues\": []}"})", { R"(setAutomationCues|{"cues":[]})" } },
        { R"({"action": "SET_AUTOMATION_CUES", "payloadJson": "{cues"})", {} },
        { R"({"action": "SET_USE_CORE_AUTOMATION", "enabled": true})", { "setUseCoreAutomation|true" } },
        { R"({"action": "DUMP_NATIVE_STATE", "id": "d1"})", { "getNativeStateSnapshot" } },
        { R"({"action": "CANCEL_TRANSCODES"})", { "cancelTranscodes" } },
        { R"({"action": "EXPORT_MIX_CANCEL"})", { "cancelExportMix" } },
        { R"({"action": "EXPORT_MIX", "songId": "s", "format": "wav", "filename": "m.wav", "sourceStartTimeSec": 0, "sourceEndTimeSec": 0})", {} },
    }, [this] (const juce::String& r) { send (r); });

    // The dump leaves through the host as a JSON event; the engine only sees the request for the
    // snapshot. Collecting the matching events first lets the test insist on exactly one.
    std::vector<juce::var> dumps;
    for (const auto& e : host.events())
        if (e.payload.getProperty ("action", {}).toString() == "NATIVE_STATE_DUMP")
            dumps.push_back (e.payload);
    ASSERT_EQ (dumps.size(), 1u);
    EXPECT_EQ (dumps[0]["id"].toString(), "d1");
    // Reads back the snapshot set at the top, which shows that the state is nested under "state"
    // and not merged into the answer.
    EXPECT_FALSE ((bool) dumps[0]["state"]["playing"]);

    // A range without a plan: the job carries the song, format, range and the file's path.
    engine.clear();
    // The same request as the refused one apart from its range, 1 to 3, so the range alone decides
    // whether the job starts.
    send (R"({"action": "EXPORT_MIX", "songId": "s", "format": "wav", "filename": "m.wav", "sourceStartTimeSec": 1, "sourceEndTimeSec": 3})");
    const auto ops = engine.operations();
    ASSERT_EQ (ops.size(), 1u);
    // The record is checked in two pieces because the folder in front of the file name is not
    // fixed by the test: first the operation, song and format, then the name with start 1 and end
    // 3.
    EXPECT_EQ (ops[0].rfind ("startExportMix|s|wav|", 0), 0u) << ops[0];
    EXPECT_NE (ops[0].find ("/m.wav|1|3|0|false|false"), std::string::npos) << ops[0];
}
} // namespace quorvelle::test
