// Every action that has both a typed and a JSON road reaches the engine with the same record by
// either: each case sends the front end's JSON request, then the typed message that stands for it,
// and compares what the recording engine received. The typed messages are the committed ones the
// typed peer wrote, plus a few built here for actions that carry a record.
#include "tests/bridge/RecordingRowsFixture.h"

#include "typedbridge/TypedMessages_generated.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvelle::test
{
namespace
{
namespace fb = quorvelle::bridge;

// Maps each fixture's name to its Base64 message text. A file that is missing or doesn't hold a
// JSON array gives an empty map rather than an error here, so the caller has to check for that
// before using it.
std::map<std::string, std::string> peerMessages()
{
    std::map<std::string, std::string> byName;
    const auto fixtures = juce::JSON::parse (juce::File (QUORVELLE_TYPED_PEER_FIXTURES));
    // getArray returns null unless the root is an array, which skips the loop. If two entries
    // share a name, the later one replaces the earlier.
    if (const auto* list = fixtures.getArray())
        for (const auto& entry : *list)
            byName[entry["name"].toString().toStdString()] = entry["data"].toString().toStdString();
    return byName;
}

// Builds one typed message in the Base64 form the peer's fixtures use. The make callback writes
// the payload table into the builder and returns its offset through Union(), which drops the
// table's type. The compiler therefore can't tell whether type matches what make built; each case
// has to name the right pair itself.
template <typename Make>
std::string built (fb::ToNativePayload type, Make make)
{
    flatbuffers::FlatBufferBuilder b;
    // The payload has to be complete before the message around it is started, because FlatBuffers
    // can't build one table inside another.
    const auto payload = make (b);
    b.Finish (fb::CreateToNativeMessage (b, type, payload));
    // The pointer is valid only after Finish and refers to the builder's own memory, so the bytes
    // are encoded before b goes out of scope.
    return juce::Base64::toBase64 (b.GetBufferPointer(), b.GetSize()).toStdString();
}

// Both helpers end in the same send call, so the two roads differ only in the form of the request.
class TypedAndJsonRoads : public RecordingRowsFixture
{
protected:
    void SetUp() override
    {
        RecordingRowsFixture::SetUp();
        typed->decodes = true;
    }

    // Returns what the engine recorded for this request alone. SetUp runs once for the whole test,
    // so the cases share one engine in table order, and clearing the record first keeps an earlier
    // case or the other road out of the result.
    Calls operationsOf (const juce::String& request)
    {
        engine.clear();
        send (request);
        return engine.operations();
    }

    // The typed message travels inside a small JSON envelope, with its Base64 text under "data",
    // and then takes the same path as a plain request.
    Calls operationsOfTyped (const std::string& base64)
    {
        return operationsOf (juce::JSON::toString (makeObject ({ { "action", "TYPED_BRIDGE_V1" }, { "data", juce::String (base64) } }), true));
    }
};

TEST_F (TypedAndJsonRoads, BothRoadsReachTheEngineWithTheSameRecord)
{
    // Not const, because the table looks messages up with operator[]. A misspelt name doesn't fail
    // there: it inserts an empty string, which the loop's check on typed catches.
    auto peer = peerMessages();
    ASSERT_FALSE (peer.empty());

    const struct
    {
        std::string typed;
        // Numbers must equal what the typed field holds after widening. A float 0.1 reads back as
        // 0.10000000149011612, so the batch mix request writes that value, while -3.5 is exact as
        // a float and can be written plainly.
        const char* json;
        // The call's name and its arguments, joined by bars. Arguments can differ from the
        // request: the count-in with numerator 0 and no section key is expected as 4|4|intro. Null
        // means that no particular call is checked, only that the roads agree.
        const char* record; // one call the engine must have received
    } cases[] = {
        { peer["transport_play"],
          R"({"action": "TRANSPORT_CONTROL", "command": "PLAY", "fromStart": true, "startPosition": 0, "sectionKey": "verse", "countInBpm": 96,
              "countInNumerator": 3, "countInTruncateSec": 0.5})",
          "play|true|false|0|verse|false|96|3|-1|0.5" },
        { peer["transport_seek_defaults"], R"({"action": "TRANSPORT_CONTROL", "command": "SEEK", "position": 0})", "seek|0" },
        { peer["batch_mix_state"],
          R"({"action": "BATCH_MIX_STATE", "master": {"volume": -6}, "tracks": [{"id": "bass", "volume": 0.10000000149011612, "muted": false,
              "soloed": true}], "buses": [], "seqGuideOverrides": []})",
          "setMasterVolume|-6" },
        { peer["set_bus_routing"], R"({"action": "SET_BUS_ROUTING", "routing": {"drums": {"mode": "stereo", "channels": [3, 4]}}})",
          "setBusRouting|drums@3:stereo|needs=5" },
        // "gain" is no field of a track: the track reaches the engine with its id alone.
        { peer["load_song_json_text"], R"({"action": "LOAD_SONG", "songId": "peer-song", "tracks": [{"id": "t1", "gain": 0.5}]})",
          R"(setPendingLoad|120|[{"id": "t1"}])" },
        // Every field of a track, and an entry that is not an object, in the song's and the peaks' lists.
        { built (fb::ToNativePayload::LoadSong, [] (flatbuffers::FlatBufferBuilder& b)
                 {
                     // The song travels as JSON text inside the typed message, without an
                     // "action", since the payload type already says which it is. The entry "d" is
                     // expected as {}, so the list keeps its two places.
                     return fb::CreateLoadSongDirect (b, nullptr, R"({"songId": "s", "bpm": 96, "tracks": [{"id": "k", "name": "Keys", "url": "file:///s/k.flac", "instrumentType": "KEYS", "busOverride": "keys2", "volume": -6.5,
                         "transposeWithSong": true, "overlayVolumeDb": -12}, "d"],
                         "peakTracks": [{"id": "k", "url": "file:///s/k.flac", "volume": -6.5}]})")
                         .Union();
                 }),
          R"({"action": "LOAD_SONG", "songId": "s", "bpm": 96, "tracks": [{"id": "k", "name": "Keys", "url": "file:///s/k.flac", "instrumentType": "KEYS", "busOverride": "keys2", "volume": -6.5,
                         "transposeWithSong": true, "overlayVolumeDb": -12}, "d"],
              "peakTracks": [{"id": "k", "url": "file:///s/k.flac", "volume": -6.5}]})",
          R"(loadSession|[{"id": "k", "name": "Keys", "url": "file:///s/k.flac", "instrumentType": "KEYS", "busOverride": "keys2", )"
          R"("volume": -6.5, "transposeWithSong": true, "overlayVolumeDb": -12.0}, {}]||||[{"id": "k", "url": "file:///s/k.flac", )"
          R"("volume": -6.5}]|96|800|s|false|0)" },
        { peer["click_next_seek_target"],
          R"({"action": "SET_CLICK_SECTION_NEXT_SEEK_TARGET", "entryId": "e1", "target": -1, "warningSectionName": "Coro"})",
          "setNextSeekTarget|e1|-1||Coro" },
        { peer["update_pad_two"],
          R"({"action": "UPDATE_PAD2", "enabled": true, "file": "pads/C.wav", "volume": 0.5, "fadeTime": 1.5, "key": "C"})",
          "updatePad2|true|pads/C.wav|0.5|1.5" },
        // The typed road's seconds are doubles: the JSON request writes them as such, as the front end does.
        { peer["indication_schedule"],
          R"({"action": "SET_INDICATION_SCHEDULE", "schedule": [{"markerId": "m", "indicationId": "i", "playbackPositionSec": 2.0}]})",
          R"(setIndicationSchedule|[{"markerId": "m", "indicationId": "i", "playbackPositionSec": 2.0}])" },
        { peer["apply_stretch"], R"({"action": "APPLY_STRETCH", "bpm": 96.5, "semitones": -2})", "applyStretch|96.5|-2" },
        { peer["set_midi_buses"], R"({"action": "SET_MIDI_BUSES", "buses": {"main": {"portId": null, "channel": 10, "enabled": true}}})", nullptr },
        { peer["set_buffer_size"], R"({"action": "SET_BUFFER_SIZE", "bufferSize": 256})", "setDeviceBufferSize|256" },
        { peer["oracle_click_source_zero_written"], R"({"action": "SET_CLICK_SOURCE", "source": "INT"})", "setClickSource|true" },
        { peer["oracle_start_count_in_zero_numerator"], R"({"action": "START_COUNT_IN", "bpm": 120, "numerator": 0, "denominator": 4})",
          "startStandaloneCountIn|120|4|4|intro|true|true|-1|-1" },
        { built (fb::ToNativePayload::SetTrackVolume, [] (flatbuffers::FlatBufferBuilder& b)
                 { return fb::CreateSetTrackVolumeDirect (b, nullptr, "bass", -3.5f).Union(); }),
          R"({"action": "SET_TRACK_VOLUME", "id": "bass", "volume": -3.5})", "setTrackVolume|bass|-3.5" },
        { built (fb::ToNativePayload::StartClickSection, [] (flatbuffers::FlatBufferBuilder& b)
                 {
                     // The first six values in the record come from this text in order, with 90.5
                     // showing that the tempo isn't rounded. The remaining ones are what the
                     // engine receives for fields that neither request gives.
                     return fb::CreateStartClickSectionDirect (
                                b, nullptr, R"({"entryId": "e2", "mode": "loop", "bpm": 90.5, "numerator": 6, "denominator": 8, "bars": 2})")
                         .Union();
                 }),
          R"({"action": "START_CLICK_SECTION", "entryId": "e2", "mode": "loop", "bpm": 90.5, "numerator": 6, "denominator": 8, "bars": 2})",
          "startClickSection|e2|loop|90.5|6|8|2|-1||||||false|false" },
        { built (fb::ToNativePayload::StartCountIn, [] (flatbuffers::FlatBufferBuilder& b)
                 { return fb::CreateStartCountInDirect (b, nullptr, 96.5, 7, 8, "Coro").Union(); }),
          R"({"action": "START_COUNT_IN", "bpm": 96.5, "numerator": 7, "denominator": 8, "sectionKey": "Coro"})",
          "startStandaloneCountIn|96.5|7|8|Coro|true|true|-1|-1" },
        { built (fb::ToNativePayload::PreloadSong, [] (flatbuffers::FlatBufferBuilder& b)
                 {
                     // This text must stay in step with the JSON request below it. The nested
                     // countOverlay reaches the engine flattened, as the two arguments 10|12.5.
                     return fb::CreatePreloadSongDirect (b, nullptr, R"({"songId": "next", "bpm": 90, "numBars": 64,
                         "tracks": [{"id": "t", "url": "file:///s/t.wav", "instrumentType": "DRUMS", "overlayVolumeDb": -3.5}],
                         "timeSignature": [3, 4], "cacheOnly": true, "countOverlay": {"startSec": 10, "endSec": 12.5}, "headOnly": true,
                         "headStartSec": 30, "audioLeadPadSec": 0.5})")
                         .Union();
                 }),
          R"({"action": "PRELOAD_SONG", "songId": "next", "bpm": 90, "numBars": 64,
              "tracks": [{"id": "t", "url": "file:///s/t.wav", "instrumentType": "DRUMS", "overlayVolumeDb": -3.5}], "timeSignature": [3, 4],
              "cacheOnly": true, "countOverlay": {"startSec": 10, "endSec": 12.5}, "headOnly": true, "headStartSec": 30, "audioLeadPadSec": 0.5})",
          R"(startPreload|[{"id": "t", "url": "file:///s/t.wav", "instrumentType": "DRUMS", "overlayVolumeDb": -3.5}]||90||64|next|[3, 4]|)"
          R"(0|0|true||10|12.5|0|true|30|4|0.5)" },
        { built (fb::ToNativePayload::ActivatePreloaded, [] (flatbuffers::FlatBufferBuilder& b)
                 { return fb::CreateActivatePreloadedDirect (b, nullptr, "next", true, 12.5, true).Union(); }),
          R"({"action": "ACTIVATE_PRELOADED", "songId": "next", "autoPlay": true, "startPosition": 12.5, "fastReset": true})",
          "activatePreloaded|next|true|12.5|true|false||-1|-1|-1|-1|false|-1|-1|false|false|0|false|0|false|0|-1" },
    };

    for (const auto& c : cases)
    {
        // All cases fail on the same few lines, so the request is attached to show which one it
        // was.
        SCOPED_TRACE (c.json);
        // Stops the whole test, unlike the expectations below, which let the remaining cases run.
        ASSERT_FALSE (c.typed.empty());
        const auto json = operationsOf (c.json);
        // Without this, two roads that both did nothing would compare equal and pass.
        EXPECT_FALSE (json.empty());
        EXPECT_EQ (operationsOfTyped (c.typed), json);
        // Agreement alone would also hold if both roads were wrong in the same way, so a known
        // call is looked for too. Checking the JSON result is enough, as the comparison above ties
        // the typed one to it.
        if (c.record != nullptr)
            EXPECT_TRUE (contains (json, c.record)) << ::testing::PrintToString (json);
    }
}
} // namespace
} // namespace quorvelle::test
