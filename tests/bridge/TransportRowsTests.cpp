// The transport, song, click-section, count and timing-data rows and their two executors, through
// the dispatcher, over a recording engine.
#include "platform/StorageRoot.h"
#include "tests/bridge/BridgeTestSupport.h"
#include "tests/bridge/RecordingEngineOperations.h"
#include "tests/bridge/RecordingRowsFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvelle::test
{
namespace
{
using TransportRows = RecordingRowsFixture;
} // namespace

// Walks a table of requests and compares the operations each one leaves, both with the fields
// given and with them missing. It fixes how values are read: "96" is accepted as a tempo and "1.5"
// as a beat time, and 1 counts as true for a flag. Some rows hand over one field, while the
// announcement overrides and accent ranges hand over the whole request. Rows that expect the pair
// "cancelExportAndWait", "settlePendingSongChange" must run it ahead of their own operation.
TEST_F (TransportRows, EachRowReachesItsOperationWithItsFieldsAndDefaults)
{
    // The third argument of loadIndicationToRam is not in the request: the row builds it from the
    // indication id under the storage root. The path depends on the machine, so it is worked out
    // here and not written as a literal.
    const auto fallback = getStorageRoot().getChildFile ("indications/intro.wav").getFullPathName().toStdString();
    const struct
    {
        const char* request;
        // An empty list means that the request must reach no operation, as for a time signature
        // map that is an object or is absent. That differs from a beat map of the wrong type,
        // which still calls its operation with "[]".
        Calls expected;
    } cases[] = {
        { R"({"action": "SET_BPM", "bpm": 128.5})", { "cancelExportAndWait", "settlePendingSongChange", "setBpm|128.5" } },
        { R"({"action": "SET_BPM", "bpm": "96"})", { "cancelExportAndWait", "settlePendingSongChange", "setBpm|96" } },
        { R"({"action": "SET_PITCH", "pitch": -2})", { "cancelExportAndWait", "settlePendingSongChange", "setPitch|-2" } },
        { R"({"action": "APPLY_STRETCH"})", { "cancelExportAndWait", "settlePendingSongChange", "applyStretch|120|0" } },
        { R"({"action": "APPLY_STRETCH", "bpm": 90, "semitones": 1.5})", { "cancelExportAndWait", "settlePendingSongChange", "applyStretch|90|1.5" } },
        { R"({"action": "EVICT_PRELOADED"})", { "evictPreloadedSession|ts-request" } },
        { R"({"action": "EVICT_PRELOADED", "reason": "memory"})", { "evictPreloadedSession|memory" } },
        { R"({"action": "CANCEL_PRELOAD"})", { "cancelPreload" } },
        { R"({"action": "CANCEL_LOAD"})", { "cancelExportAndWait", "settlePendingSongChange", "cancelLoad" } },
        { R"({"action": "PRESERVE_SESSION"})", { "cancelExportAndWait", "settlePendingSongChange", "preserveActiveAsPreload" } },
        { R"({"action": "FULL_RESET"})", { "cancelExportAndWait", "settlePendingSongChange", "fullReset" } },
        // A text seek target is not a number: -1. Without "mode" the mode is "fixed".
        { R"({"action": "START_CLICK_SECTION", "entryId": "e1", "bpm": 100, "numerator": 3, "denominator": 4, "bars": 8, "nextSeekTarget": "12.5"})",
          { "cancelExportAndWait", "settlePendingSongChange", "startClickSection|e1|fixed|100|3|4|8|-1||||||false|false" } },
        { R"({"action": "START_CLICK_SECTION", "entryId": "e2", "mode": "loop", "bpm": 90.5, "numerator": 6, "denominator": 8, "bars": 2,
              "nextSeekTarget": 12.5, "indications": [{"id": "a"}], "warningIndicationId": "w", "warningSectionName": "Coro",
              "warningSelfIndicationId": "ws", "warningSelfSectionName": "Verso", "repeatOnce": true, "suppressFirstFire": true})",
          { "cancelExportAndWait", "settlePendingSongChange", R"(startClickSection|e2|loop|90.5|6|8|2|12.5|[{"id": "a"}]|w|Coro|ws|Verso|true|true)" } },
        { R"({"action": "CANCEL_CLICK_SECTION"})", { "cancelClickSection" } },
        { R"({"action": "CLICK_SECTION_DEACTIVATE_LOOP"})", { "deactivateLoop" } },
        { R"({"action": "CLICK_SECTION_REACTIVATE_LOOP"})", { "reactivateLoop" } },
        { R"({"action": "SET_CLICK_SECTION_REPEAT", "entryId": "e", "repeat": true})", { "setRepeat|e|true" } },
        { R"({"action": "SET_CLICK_SECTION_LOOP", "entryId": "e", "enabled": 1})", { "setLoopFixed|e|true" } },
        { R"({"action": "SET_CLICK_SECTION_NEXT_SEEK_TARGET", "entryId": "e"})", { "setNextSeekTarget|e|-1||" } },
        { R"({"action": "SET_CLICK_SECTION_NEXT_SEEK_TARGET", "entryId": "e", "target": 64, "warningIndicationId": "i", "warningSectionName": "s"})",
          { "setNextSeekTarget|e|64|i|s" } },
        { R"({"action": "SET_COUNT_IN", "enabled": true})", { "setCountInEnabled|true" } },
        { R"({"action": "STOP_COUNT_IN"})", { "cancelStandaloneCountIn" } },
        { R"({"action": "SET_COUNT_IN_LOOP", "remaining": -1})", { "setCountInLoopsRemaining|-1" } },
        { R"({"action": "SET_COUNT_IN_LOOP"})", { "setCountInLoopsRemaining|0" } },
        { R"({"action": "SET_BOUNDARY_COUNT_JUMP"})", { "setBoundaryCountJump|false" } },
        { R"({"action": "SET_BOUNDARY_COUNT_JUMP", "active": true})", { "setBoundaryCountJump|true" } },
        { R"({"action": "UPDATE_COUNT_JUMP_SEEK_TARGET"})", { "updateCountJumpSeekTarget|-1" } },
        { R"({"action": "UPDATE_COUNT_JUMP_SEEK_TARGET", "timeSeconds": 42.25})", { "updateCountJumpSeekTarget|42.25" } },
        { R"({"action": "UPDATE_COUNT_IN_SECTION", "sectionName": "Coro"})", { "updateCountInSection|Coro" } },
        { R"({"action": "SET_COUNT_JUMP_TEMPO"})", { "setCountJumpTempo|0|0|0|0" } },
        { R"({"action": "SET_COUNT_JUMP_TEMPO", "bpm": 140, "numerator": 6, "denominator": 8, "truncateSec": 1.5})",
          { "setCountJumpTempo|140|6|8|1.5" } },
        { R"({"action": "SET_TIME_SIGNATURE", "numerator": 7, "denominator": 8})", { "setTimeSignature|7|8" } },
        { R"({"action": "SET_TIME_SIGNATURE_MAP", "map": [{"time": 0, "numerator": 3, "denominator": 4}]})",
          { R"(setTimeSignatureMap|[{"time": 0, "numerator": 3, "denominator": 4}])" } },
        { R"({"action": "SET_TIME_SIGNATURE_MAP", "map": {"time": 0}})", {} },
        { R"({"action": "SET_TIME_SIGNATURE_MAP"})", {} },
        { R"({"action": "SET_CUE_BEATMAP", "times": [0.5, 1, "1.5"]})", { "setCueBeatmap|[0.5,1,1.5]" } },
        { R"({"action": "SET_CUE_BEATMAP", "times": "0.5"})", { "setCueBeatmap|[]" } },
        { R"({"action": "UPDATE_LIVE_BEATMAP", "beatmap": [{"time": 0.5, "beatNum": 1}, {"time": 1.0, "beatNum": 2}]})",
          { "setLiveBeatmap|[0.5,1]|[1,2]" } },
        { R"({"action": "UPDATE_LIVE_BEATMAP", "beatmap": []})", { "setLiveBeatmap|[]|[]" } },
        { R"({"action": "UPDATE_LIVE_BEATMAP"})", { "setLiveBeatmap|[]|[]" } },
        { R"({"action": "UPDATE_SECTIONS", "sections": [{"name": "A", "start": 1}]})", { R"(updateCueSections|[{"name": "A", "start": 1}])" } },
        { R"({"action": "SET_SECTION_ANNOUNCEMENT_OVERRIDES", "overrides": [1]})",
          { R"(updateSectionAnnouncementOverrides|{"action": "SET_SECTION_ANNOUNCEMENT_OVERRIDES", "overrides": [1]})" } },
        { R"({"action": "SET_CLICK_ACCENT_SUPPRESS_RANGES", "ranges": [{"start": 1, "end": 2}]})",
          { R"(setClickAccentSuppressRanges|{"action": "SET_CLICK_ACCENT_SUPPRESS_RANGES", "ranges": [{"start": 1, "end": 2}]})" } },
        { R"({"action": "SET_SECTION_ANNOUNCE_FULLBAR", "enabled": true})", { "setSectionAnnounceFullBar|true" } },
        { R"({"action": "SET_QUEUED_IS_LINEAR_SONGMAP", "value": true})", { "setQueuedIsLinearSongMap|true" } },
        { R"({"action": "LOAD_INDICATION_TO_RAM", "indicationId": "intro", "filePath": "/x/a.wav"})",
          { "loadIndicationToRam|intro|/x/a.wav|" + fallback } },
        { R"({"action": "UNLOAD_INDICATION_FROM_RAM", "indicationId": "intro"})", { "unloadIndicationFromRam|intro" } },
        { R"({"action": "CLEAR_INDICATIONS"})", { "clearIndications" } },
        { R"({"action": "SET_INDICATION_SCHEDULE", "schedule": [{"t": 1}]})", { R"(setIndicationSchedule|[{"t": 1}])" } },
        { R"({"action": "SET_INDICATION_SCHEDULE"})", {} },
        { R"({"action": "SET_TRACK_TRANSPOSE_OVERRIDE", "trackId": "drums", "force": true})", { "transposeOverride|drums|true" } },
        { R"({"action": "SET_TRACK_TRANSPOSE_OVERRIDE", "trackId": "drums"})", { "transposeOverride|drums|false" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        // Drops what the case before left, so each comparison starts from an empty timeline.
        engine.clear();
        // Waits for the marker, so the comparison below holds both for rows that run at once and
        // for rows that are posted.
        send (c.request);
        // Compares operations alone; log lines have a test of their own.
        EXPECT_EQ (engine.operations(), c.expected);
    }
}

TEST_F (TransportRows, RowsWriteTheirLogLines)
{
    // Picked so that rounding shows: the SET_BPM line prints the engine's tempo with one decimal,
    // and 119.96 must come out as "120.0".
    engine.currentBpm = 119.96;
    const struct
    {
        const char* request;
        // The expected text without the "log|" prefix, which logs() removes. In the click section
        // line the two indications appear as their count, and the seek target has three decimals:
        // 12.5 is written "12.500".
        Calls expected;
    } cases[] = {
        { R"({"action": "SET_BPM", "bpm": "128.5"})", { "[BPM-INCOMING] frontend SET_BPM=128.5 | engineCurBpm=120.0", "Native: SET_BPM 128.5" } },
        { R"({"action": "SET_PITCH", "pitch": 1.5})", { "Native: SET_PITCH 1.5" } },
        { R"({"action": "APPLY_STRETCH", "bpm": 90.5, "semitones": -2.5})", { "Native: APPLY_STRETCH bpm=90.5 semitones=-2.5" } },
        { R"({"action": "START_CLICK_SECTION", "entryId": "e", "bpm": 100.5, "numerator": 6, "denominator": 8, "bars": 4,
              "indications": [1, 2], "warningIndicationId": "w", "warningSelfSectionName": "Coro", "repeatOnce": true, "nextSeekTarget": 12.5})",
          { R"(Native: START_CLICK_SECTION entryId=e mode=fixed bpm=100.5 ts=6/8 bars=4 indications=2 warnNext=ind="w" sec="" warnSelf=ind="" sec="Coro" repeat=true suppressFirstFire=false seek=12.500)" } },
        { R"({"action": "CANCEL_CLICK_SECTION"})", { "Native: CANCEL_CLICK_SECTION" } },
        { R"({"action": "CLICK_SECTION_DEACTIVATE_LOOP"})", { "Native: CLICK_SECTION_DEACTIVATE_LOOP" } },
        { R"({"action": "CLICK_SECTION_REACTIVATE_LOOP"})", { "Native: CLICK_SECTION_REACTIVATE_LOOP" } },
        { R"({"action": "SET_CLICK_SECTION_REPEAT", "entryId": "e", "repeat": false})", { "Native: SET_CLICK_SECTION_REPEAT entryId=e value=false" } },
        { R"({"action": "SET_CLICK_SECTION_LOOP", "entryId": "e", "enabled": true})", { "Native: SET_CLICK_SECTION_LOOP entryId=e value=true" } },
        { R"({"action": "SET_CLICK_SECTION_NEXT_SEEK_TARGET", "entryId": "e", "target": 7.25, "warningSectionName": "Puente"})",
          { R"(Native: SET_CLICK_SECTION_NEXT_SEEK_TARGET entryId=e target=7.250 warnInd="" warnSec="Puente")" } },
        { R"({"action": "SET_TIME_SIGNATURE", "numerator": 5, "denominator": 4})", { "[CLICK-CPP] SET_TIME_SIGNATURE received: 5/4" } },
        { R"({"action": "TRANSPORT_CONTROL", "command": "STOP"})",
          { "Native: TRANSPORT_CONTROL STOP",
            "[BRIDGE-IN] TRANSPORT_CONTROL STOP arrived (correlates with [INIT-FLOW] timestamps to detect race with initialise())" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        engine.clear();
        send (c.request);
        EXPECT_EQ (engine.logs(), c.expected);
    }

    // The time signature is applied before its line is written.
    engine.clear();
    send (R"({"action": "SET_TIME_SIGNATURE", "numerator": 3, "denominator": 4})");
    // Compares calls itself, because operations() and logs() each give one kind and cannot show
    // which of the two came first.
    EXPECT_EQ (engine.calls, (Calls { "setTimeSignature|3|4", "log|[CLICK-CPP] SET_TIME_SIGNATURE received: 3/4" }));
}

// Mixes rows that run inside the dispatcher with rows that are posted, and checks the timeline
// once before and once after the message loop has run. The requests go through deliver and not
// send, since send would run the loop after each one.
TEST_F (TransportRows, InlineRowsRunAtOncePostedRowsLaterWithTheValuesOfDispatch)
{
    // Kept in a variable so that it can be changed after dispatch. A juce::var holding an object
    // shares it with its copies, so a closure that read the field late would see the new value.
    const auto loop = parseJson (R"({"action": "SET_COUNT_IN_LOOP", "remaining": 3})");
    deliver (parseJson (R"({"action": "TRANSPORT_CONTROL", "command": "SEEK", "position": 4})"));
    deliver (loop);
    deliver (parseJson (R"({"action": "SET_BPM", "bpm": 100})"));
    deliver (parseJson (R"({"action": "STOP_COUNT_IN"})"));
    deliver (parseJson (R"({"action": "SET_COUNT_IN", "enabled": false})"));
    deliver (parseJson (R"({"action": "SET_TRACK_TRANSPOSE_OVERRIDE", "trackId": "bass", "force": true})"));
    // Changed after dispatch: the posted closure keeps what it read.
    loop.getDynamicObject()->setProperty ("remaining", 9);

    // Only the third and fifth requests have run so far. The seek came first but is still waiting,
    // and so is its export guard, which belongs to the posted part.
    EXPECT_EQ (engine.operations(), (Calls { "cancelExportAndWait", "settlePendingSongChange", "setBpm|100", "setCountInEnabled|false" }));
    settle();
    // The posted rows follow in the order they were delivered. The loop count is 3, the value at
    // dispatch, and not the 9 written afterwards.
    EXPECT_EQ (engine.operations(), (Calls { "cancelExportAndWait", "settlePendingSongChange", "setBpm|100", "setCountInEnabled|false", "cancelExportAndWait", "settlePendingSongChange", "seek|4",
                                             "setCountInLoopsRemaining|3", "cancelStandaloneCountIn", "transposeOverride|bass|true" }));
}

TEST_F (TransportRows, GatedRowsWaitForTheEngineOthersRunAtOnce)
{
    // SetUp has already made a component with a ready engine. It is destroyed first, then start
    // builds one whose engine is not ready and clears the timeline again.
    component.reset();
    start (false);

    deliver (parseJson (R"({"action": "TRANSPORT_CONTROL", "command": "STOP"})"));
    deliver (parseJson (R"({"action": "SET_BPM", "bpm": 100})"));
    deliver (parseJson (R"({"action": "APPLY_STRETCH"})"));
    deliver (parseJson (R"({"action": "SET_COUNT_IN", "enabled": true})"));
    // Works before the engine is ready because the marker's own row is not held back. If it were,
    // this wait would run out.
    settle();
    // STOP and SET_BPM were delivered first but are missing here: both are held until the engine
    // is ready, while the stretch and the count-in setting go through.
    EXPECT_EQ (engine.operations(), (Calls { "cancelExportAndWait", "settlePendingSongChange", "applyStretch|120|0", "setCountInEnabled|true" }));

    component->markEngineReadyForTesting();
    // Waits for both operations by name. settle would not do, since its marker says nothing about
    // requests that sit on timers.
    ASSERT_TRUE (runMessageLoopUntil ([this] { return contains (engine.operations(), "stop") && contains (engine.operations(), "setBpm|100"); }));
    // Each held request is re-dispatched on its own timer, so the two may land in either order.
    const auto ops = engine.operations();
    // Four operations from before, plus two held requests with three each: the guard pair and the
    // operation itself. The size also rules out a request that was dispatched twice.
    ASSERT_EQ (ops.size(), 10u);
    // The operations from before readiness must still lead the timeline; what was held may only be
    // added after them.
    EXPECT_EQ (Calls (ops.begin(), ops.begin() + 4), (Calls { "cancelExportAndWait", "settlePendingSongChange", "applyStretch|120|0", "setCountInEnabled|true" }));
    // Takes the two entries directly before "stop", so the guard pair must belong to this
    // operation and not merely appear somewhere. The same check for setBpm follows, and together
    // they show that the two requests do not interleave, whichever lands first.
    EXPECT_EQ (Calls (ops.begin() + indexOf (ops, "stop") - 2, ops.begin() + indexOf (ops, "stop")), (Calls { "cancelExportAndWait", "settlePendingSongChange" }));
    EXPECT_EQ (Calls (ops.begin() + indexOf (ops, "setBpm|100") - 2, ops.begin() + indexOf (ops, "setBpm|100")),
               (Calls { "cancelExportAndWait", "settlePendingSongChange" }));
}

// Each case is the inside of one TRANSPORT_CONTROL request. The table fixes the defaults (-1 for a
// play position or count value that is absent, 0 for a seek) and shows that command names are
// matched by case: "PLAY" plays and "play" does nothing.
TEST_F (TransportRows, TransportCommandsMakeOneEngineCallEach)
{
    const struct
    {
        // A piece of JSON without braces; the loop below puts the action in front of it and closes
        // the object.
        const char* fields;
        // The numerator 6.9 in the second case arrives as 6: it is cut to a whole number, not
        // rounded.
        Calls expected; // after the export guard
    } cases[] = {
        { R"("command": "PLAY")", { "play|false|false|-1||false|-1|-1|-1|-1" } },
        { R"("command": "PLAY", "fromStart": true, "forceCountIn": true, "startPosition": 12.5, "sectionKey": "coro", "sectionPreRoll": true,
             "countInBpm": 96, "countInNumerator": 6.9, "countInDenominator": 8, "countInTruncateSec": 1.5)",
          { "play|true|true|12.5|coro|true|96|6|8|1.5" } },
        { R"("command": "STOP")", { "stop" } },
        { R"("command": "PAUSE")", { "pause" } },
        { R"("command": "RESUME")", { "resume" } },
        { R"("command": "SEEK")", { "seek|0" } },
        { R"("command": "SEEK", "position": "30")", { "seek|30" } },
        { R"("command": "LOOP_SEEK", "position": 8.5)", { "loopSeek|8.5" } },
        { R"("command": "SET_LOOP_REGION", "active": false)", { "setLoopRegion|0|0|false" } },
        { R"("command": "SET_LOOP_REGION", "start": 4, "end": 8, "active": true)", { "setLoopRegion|4|8|true" } },
        { R"("command": "SET_BOUNDARY_SEEK", "triggerTime": 60, "targetPosition": 12, "active": true)", { "setBoundarySeek|60|12|true" } },
        { R"("command": "SET_BOUNDARY_SEEK_SA", "triggerTime": 60, "targetPosition": 12, "active": true)", { "setBoundarySeekSA|60|12|true" } },
        { R"("command": "FADE_OUT", "duration": 2.5)", { "emitFadeDiag|true|2.5" } },
        { R"("command": "FADE_IN")", { "emitFadeDiag|false|0" } },
        { R"("command": "play")", {} },
        { R"("command": "")", {} },
        { R"("other": 1)", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fields);
        engine.clear();
        send (juce::String (R"({"action": "TRANSPORT_CONTROL", )") + c.fields + "}");
        // A copy, because the case is const and the guard pair has to be put in front.
        auto expected = c.expected;
        // A command that is not known stops before the guard, so its list must stay empty. Adding
        // the pair there would expect an export to be cancelled for nothing.
        if (! expected.empty())
            expected.insert (expected.begin(), { "cancelExportAndWait", "settlePendingSongChange" });
        EXPECT_EQ (engine.operations(), expected);
        EXPECT_EQ (engine.logs().size(), 2u); // the two dispatch lines, also for a command that does nothing
    }
}

// Follows whole loads through loadSong and fixes the sequence: guard pair, time signature if there
// is one, pending song, session, cues. The first case gives nearly every field and the second
// gives none.
TEST_F (TransportRows, LoadSongTakesTheLoaderRoadWithTheRequestsValues)
{
    const struct
    {
        const char* request;
        // The first case shows what reading does to the lists. A section with only a name comes
        // back with startTime, type and triggerTime filled in, and a volume of -3 is printed as
        // -3.0. The start position of 30 is in the request but in none of these lines.
        Calls operations;
        // Checked separately from the operations, so this test does not fix where the log lines
        // fall between them.
        Calls logs;
    } cases[] = {
        { R"({"action": "LOAD_SONG", "name": "Tema", "songId": "s1", "bpm": 96, "numBars": 64, "timeSignature": [6, 8],
              "tracks": [{"id": "bass"}], "sections": [{"name": "A"}], "beatmap": [{"time": 0.5, "beatNum": 1}],
              "peakTracks": [{"id": "bass", "url": "file:///b.wav", "volume": -3}], "skipPeaks": true, "audioLeadPadSec": 0.25,
              "startPositionSec": 30, "midiCues": [{"note": 60}]})",
          { "cancelExportAndWait", "settlePendingSongChange", "setTimeSignature|6|8", R"(setPendingLoad|96|[{"id": "bass"}])",
            R"(loadSession|[{"id": "bass"}]|[{"name": "A", "startTime": 0.0, "type": "", "triggerTime": 0.0}]|)"
            R"([{"time": 0.5, "beatNum": 1}]|[6, 8]|[{"id": "bass", "url": "file:///b.wav", "volume": -3.0}]|96|64|s1|true|0.25)",
            R"(updateMidiCues|[{"note": 60}])" },
          { "Native: LOAD_SONG. Name: Tema BPM: 96 numBars: 64",
            "LOAD_SONG cache check: songId=s1 stretchBpm=0 stretchSemi=0 skipPeaks=true peakTracks=1" } },
        // Without fields: 120 bpm, 800 bars, no time signature, no cues (which clears the old ones).
        { R"({"action": "LOAD_SONG"})",
          { "cancelExportAndWait", "settlePendingSongChange", "setPendingLoad|120|", "loadSession||||||120|800||false|0", "updateMidiCues|[]" },
          { "Native: LOAD_SONG. Name:  BPM: 120 numBars: 800",
            "LOAD_SONG cache check: songId= stretchBpm=0 stretchSemi=0 skipPeaks=false peakTracks=0" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        engine.clear();
        send (c.request);
        EXPECT_EQ (engine.operations(), c.operations);
        EXPECT_EQ (engine.logs(), c.logs);
    }
}

// A tempo must be a number, or text that reads as one, above zero; otherwise 120 is loaded and a
// line names the value refused. A missing tempo also gives 120 but without that line. A time
// signature counts only as a list with two usable numbers: [0, 4], [3] and "6/8" are passed over
// and the load goes on.
TEST_F (TransportRows, LoadSongTempoAndTimeSignatureRules)
{
    const struct
    {
        const char* fields;
        // Text and not a number, because it is searched for inside the recorded line.
        const char* loadedBpm;
        const char* invalidLine; // the line that names a tempo refused; "" when none comes
        bool signatureApplied;
    } cases[] = {
        { R"("bpm": 0)", "120", "LOAD_SONG: invalid bpm=0 in payload, using 120", false },
        { R"("bpm": -5)", "120", "LOAD_SONG: invalid bpm=-5 in payload, using 120", false },
        { R"("bpm": "abc")", "120", "LOAD_SONG: invalid bpm=abc in payload, using 120", false },
        { R"("bpm": "90")", "90", "", false },
        { R"("timeSignature": [6, 8])", "120", "", true },
        { R"("timeSignature": [0, 4])", "120", "", false },
        { R"("timeSignature": [3])", "120", "", false },
        { R"("timeSignature": "6/8")", "120", "", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fields);
        engine.clear();
        send (juce::String (R"({"action": "LOAD_SONG", )") + c.fields + "}");
        const auto ops = engine.operations();
        const auto load = indexOf (ops, "loadSession|");
        // indexOf answers with the size of the list when nothing matches, so this must stop the
        // test before ops[load] reads past the end.
        ASSERT_LT (load, ops.size());
        // The tempo is looked up together with the default of 800 bars behind it, so a number
        // elsewhere in the line cannot match by chance. For a refused tempo the text is
        // "|120|800|".
        EXPECT_NE (ops[load].find (std::string ("|") + c.loadedBpm + "|800|"), std::string::npos) << ops[load];

        // Collects just the lines about a bad tempo; the other lines of a load are covered
        // elsewhere. Comparing the whole list also catches a line that is written twice.
        Calls invalid;
        for (const auto& line : engine.logs())
            if (line.rfind ("LOAD_SONG: invalid bpm=", 0) == 0)
                invalid.push_back (line);
        EXPECT_EQ (invalid, *c.invalidLine != '\0' ? Calls { c.invalidLine } : Calls {});
        const auto signature = indexOf (ops, "setTimeSignature|");
        // An index below the size means that the operation was found, so this compares "was
        // applied" with what the case expects.
        EXPECT_EQ (signature < ops.size(), c.signatureApplied);
        if (c.signatureApplied)
            EXPECT_LT (signature, load);
    }

}

// Two choices within a load are checked here. The stretch cache is tried when a stretch is asked
// for, and a hit takes the place of loadSession, while a miss falls through to it. Separately,
// keepPreload arms the session to be kept, but only when some song is preloaded and it is not the
// one being loaded.
TEST_F (TransportRows, LoadSongStretchRoadAndKeptPreload)
{
    const struct
    {
        // A shift of 0.0005 semitones is treated as none and skips the cache, while -2 tries it. A
        // stretch tempo alone, as in the fourth case, is enough to try it too.
        const char* fields;
        bool cacheHit;
        // The request loads "s1" in each case, so "next" is another song, "s1" is the same one and
        // "" means that nothing is preloaded.
        const char* preloaded;
        // The three outcomes in turn: an activateFromStretchCache line, a loadSession line and an
        // armPreserveSession line. The third case has the first without the second, which is the
        // cache hit.
        bool triesCache, loads, arms;
    } cases[] = {
        { R"("stretchSemitones": 0.0005)", false, "", false, true, false },
        { R"("stretchSemitones": -2)", false, "", true, true, false },
        { R"("stretchSemitones": -2)", true, "", true, false, false },
        { R"("stretchBpm": 110)", true, "", true, false, false },
        { R"("keepPreload": true)", false, "next", false, true, true },
        { R"("keepPreload": true)", false, "s1", false, true, false },
        { R"("keepPreload": true)", false, "", false, true, false },
        { R"("keepPreload": false)", false, "next", false, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.fields) + " hit=" + (c.cacheHit ? "y" : "n") + " preloaded=" + c.preloaded);
        engine.clear();
        // Both answers are assigned for each case because clear leaves them alone; otherwise a hit
        // from one case would leak into the next.
        engine.stretchCacheHit = c.cacheHit;
        engine.preloadedSongId = c.preloaded;
        send (juce::String (R"({"action": "LOAD_SONG", "songId": "s1", "tracks": [], )") + c.fields + "}");

        const auto ops = engine.operations();
        // When an operation is missing the index equals ops.size(). That lets the order check
        // below take the smaller of the two roads' positions without asking which road was taken.
        const auto tried = indexOf (ops, "activateFromStretchCache|");
        const auto load = indexOf (ops, "loadSession|");
        EXPECT_EQ (tried < ops.size(), c.triesCache);
        EXPECT_EQ (load < ops.size(), c.loads);
        EXPECT_EQ (contains (ops, "armPreserveSession"), c.arms);
        // The hit line needs both conditions: a load that skips the cache must not claim a hit
        // even if the engine would have given one.
        EXPECT_EQ (contains (engine.logs(), "Native: LOAD_SONG cache HIT for s1"), c.triesCache && c.cacheHit);
        // The pending song is stored before the cache road reads it; the cues come last on both roads.
        EXPECT_LT (indexOf (ops, "setPendingLoad|"), std::min (tried, load));
        // No case sends cues, so the empty list must arrive to clear the old ones, also after a
        // cache hit.
        EXPECT_EQ (ops.back(), "updateMidiCues|[]");
    }
}
// The count and overlap executors: posted with their requests, each calls the engine once with the
// defaults and clamps of its fields; the overlay only when asked for, and after the scheduling.
TEST_F (TransportRows, CountAndOverlapExecutorsApplyTheirDefaultsAndClamps)
{
    // The count-in corrects its fields: a tempo of -10 becomes 120, and a numerator or denominator
    // of 0 or below becomes 4. A missing section key becomes "intro", but an empty one given on
    // purpose stays empty. The region voice corrects nothing, so its numerator 0 and denominator
    // -2 reach the engine unchanged.
    const struct
    {
        const char* request;
        // Written without the guard pair, which the loop adds. The fade length of 5 in the overlap
        // lines is the default for a request that gives none.
        Calls expected;
    } cases[] = {
        { R"({"action": "START_COUNT_IN"})", { "startStandaloneCountIn|120|4|4|intro|true|true|-1|-1" } },
        { R"({"action": "START_COUNT_IN", "bpm": -10, "numerator": 0, "denominator": 8})", { "startStandaloneCountIn|120|4|8|intro|true|true|-1|-1" } },
        { R"({"action": "START_COUNT_IN", "bpm": 96.5, "numerator": 7, "denominator": 8, "sectionKey": "Coro", "renderClicks": false,
              "renderVoice": false, "clickGain": 0.25, "voiceGain": 1.5})",
          { "startStandaloneCountIn|96.5|7|8|Coro|false|false|0.25|1.5" } },
        { R"({"action": "START_COUNT_IN", "bpm": "100", "numerator": -3, "denominator": 0, "sectionKey": ""})",
          { "startStandaloneCountIn|100|4|4||true|true|-1|-1" } },
        { R"({"action": "START_COUNT_REGION_VOICE"})", { "startCountRegionVoice|0|4|4|-1|-1|0|-1|false||-1" } },
        { R"({"action": "START_COUNT_REGION_VOICE", "bpm": 140, "numerator": 0, "denominator": -2, "regionStartSec": 12, "regionEndSec": 20.5,
              "voiceDelaySec": -0.25, "voiceSpanSec": 2, "armAfterCountIn": true, "sectionKey": "Puente"})",
          { "startCountRegionVoice|140|0|-2|12|20.5|-0.25|2|true|Puente|-1" } },
        { R"({"action": "SCHEDULE_OVERLAP_TRANSITION"})", { "scheduleOverlapTransition||0|0|false|5|false" } },
        { R"({"action": "SCHEDULE_OVERLAP_TRANSITION", "songId": "b", "startPosition": 3.5, "songEndTime": 181.25, "fadeIn": true,
              "fadeDuration": 2, "startImmediately": true})",
          { "scheduleOverlapTransition|b|3.5|181.25|true|2|true" } },
        { R"({"action": "SCHEDULE_OVERLAP_TRANSITION", "songId": "b", "playCountOverlay": false, "countOverlayStartSec": 170,
              "countOverlayEndSec": 178, "overlayDrivesHandoff": true})",
          { "scheduleOverlapTransition|b|0|0|false|5|false" } },
        { R"({"action": "SCHEDULE_OVERLAP_TRANSITION", "songId": "b", "playCountOverlay": true})",
          { "scheduleOverlapTransition|b|0|0|false|5|false", "startCountOverlay|0|0|false" } },
        { R"({"action": "SCHEDULE_OVERLAP_TRANSITION", "songId": "b", "songEndTime": 180, "playCountOverlay": true, "countOverlayStartSec": 170,
              "countOverlayEndSec": 178.5, "overlayDrivesHandoff": true})",
          { "scheduleOverlapTransition|b|0|180|false|5|false", "startCountOverlay|170|178.5|true" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        engine.clear();
        send (c.request);
        auto expected = c.expected;
        // Every count and overlap start passes the export guard.
        expected.insert (expected.begin(), { "cancelExportAndWait", "settlePendingSongChange" });
        // Compares calls and not operations(), so a log line would fail the case as well.
        EXPECT_EQ (engine.calls, expected) << "no log line, no other call";
    }
}

// Preloading and activating are compared with their log lines in place. Both write their line
// first, but only the activation goes through the export guard: a preload reaches the engine
// without cancelling an export.
TEST_F (TransportRows, PreloadAndActivationExecutorsPassTheirFieldsAndLog)
{
    const struct
    {
        // Three inputs deserve care. An overlay of 3 to 0 is handed on as given, but its span is
        // left out of the log line; an overlay that is a list counts as absent and gives -1 twice.
        // And a click volume of 0 still turns the count strip on, since it is the presence of the
        // field that decides.
        const char* request;
        Calls expected;
    } cases[] = {
        // "bpm" passes unchecked; the engine replaces a tempo that is not positive.
        { R"({"action": "PRELOAD_SONG"})",
          { "log|Native: PRELOAD_SONG for  peakTracks=0", "startPreload|||120||800|||0|0|false||-1|-1|0|false|-1|4|0" } },
        // A section, a beat or a track that is not an object is read with its fields empty or 0.
        { R"({"action": "PRELOAD_SONG", "songId": "b", "bpm": 0, "tracks": [{"id": "t"}], "sections": [1], "beatmap": [2], "numBars": 64,
              "timeSignature": [3, 4], "stretchBpm": 90, "stretchSemitones": -2, "cacheOnly": true, "peakTracks": ["t", "u"],
              "countOverlay": {"startSec": 180.5, "endSec": 184.25}, "durationSec": 200, "headOnly": true, "headStartSec": 10,
              "headLengthSec": 30, "audioLeadPadSec": 0.5})",
          { "log|Native: PRELOAD_SONG for b (stretch bpm=90 semi=-2) [cacheOnly] peakTracks=2 countOverlay=[180.50..184.25]s",
            R"(startPreload|[{"id": "t"}]|[{"name": "", "startTime": 0.0, "type": "", "triggerTime": 0.0}]|0|[{"time": 0.0, "beatNum": 0}]|)"
            R"(64|b|[3, 4]|90|-2|true|[{}, {}]|180.5|184.25|200|true|10|30|0.5)" } },
        { R"({"action": "PRELOAD_SONG", "songId": "b", "countOverlay": {"startSec": 3, "endSec": 0}})",
          { "log|Native: PRELOAD_SONG for b peakTracks=0", "startPreload|||120||800|b||0|0|false||3|0|0|false|-1|4|0" } },
        { R"({"action": "PRELOAD_SONG", "songId": "b", "countOverlay": [1, 2]})",
          { "log|Native: PRELOAD_SONG for b peakTracks=0", "startPreload|||120||800|b||0|0|false||-1|-1|0|false|-1|4|0" } },
        { R"({"action": "ACTIVATE_PRELOADED", "songId": "b"})",
          { "log|Native: ACTIVATE_PRELOADED for b", "cancelExportAndWait", "settlePendingSongChange", "activatePreloaded|b|false|-1|false|false||-1|-1|-1|-1|false|-1|-1|false|false|0|false|0|false|0|-1" } },
        { R"({"action": "ACTIVATE_PRELOADED", "songId": "b", "countClickVolumeDb": 0})",
          { "log|Native: ACTIVATE_PRELOADED for b [countStrip]", "cancelExportAndWait", "settlePendingSongChange",
            "activatePreloaded|b|false|-1|false|false||-1|-1|-1|-1|false|-1|-1|false|true|0|false|0|false|0|-1" } },
        { R"({"action": "ACTIVATE_PRELOADED", "songId": "b", "autoPlay": true, "startPosition": 12, "fastReset": true, "countIn": true,
              "countInStartPosition": 8, "countInSectionKey": "Coro", "countInBpm": 100, "countInNumerator": 3, "countInDenominator": 4,
              "countInRegion": true, "regionStartPos": 8, "regionEndPos": 12, "regionVoiceInt": true, "regionVoiceDelaySec": 0.25,
              "regionVoiceSpanSec": 2, "countClickVolumeDb": -6, "countClickMuted": true, "countGuideVolumeDb": -3, "countGuideMuted": true})",
          { "log|Native: ACTIVATE_PRELOADED for b [autoPlay] [fastReset] [countIn] [countInRegion] [countStrip]", "cancelExportAndWait", "settlePendingSongChange",
            "activatePreloaded|b|true|12|true|true|Coro|8|100|3|4|true|8|12|true|true|-6|true|-3|true|0.25|2" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        engine.clear();
        send (c.request);
        // The whole timeline is compared, so the place of the log line before the guard pair is
        // part of what is checked.
        EXPECT_EQ (engine.calls, c.expected);
    }
}

// The executors read the request when they run (posted), and wait for no engine readiness.
TEST_F (TransportRows, CountExecutorsArePostedAndNotGated)
{
    // Replaces the ready component from SetUp with one whose engine is not ready, and nothing in
    // this test makes it ready later.
    component.reset();
    start (false);
    deliver (parseJson (R"({"action": "START_COUNT_IN", "bpm": 90})"));
    EXPECT_TRUE (engine.calls.empty()) << "posted, not run inside the dispatcher";
    // Runs the message loop until the marker arrives, by which time the count-in posted before it
    // has run.
    settle();
    // The start went through although the engine was not ready, with the tempo from the request
    // and defaults for the rest.
    EXPECT_EQ (engine.operations(), (Calls { "cancelExportAndWait", "settlePendingSongChange", "startStandaloneCountIn|90|4|4|intro|true|true|-1|-1" }));
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A list at its cap reaches its operation; one element more and nothing of the request reaches the
// engine (a bus routing over its cap is answered with its configuration error alone). The song
// requests check their song id and every list before anything else happens.
TEST_F (TransportRows, ListsOverTheirCapsReachNothingOfTheEngine)
{
    // Repeats one element count times and joins the copies with commas, so list (2, "0.5") gives
    // "[0.5,0.5]". Only the length matters to a cap, so equal elements will do.
    const auto list = [] (int count, const std::string& element)
    {
        std::string out = "[";
        for (int i = 0; i < count; ++i)
            out += (i > 0 ? "," : "") + element;
        return out + "]";
    };
    // Routing is an object and not a list, so each route needs a key of its own (r0, r1, ...).
    // Equal keys would collapse into one and the count would fall short of the cap.
    const auto routes = [] (int count)
    {
        std::string out = "{";
        for (int i = 0; i < count; ++i)
            out += (i > 0 ? ",\"r" : "\"r") + std::to_string (i) + R"(":{"channels":[0,1]})";
        return out + "}";
    };
    // Here the cap is on the length of a text: n plain letters take n bytes and n characters, so
    // the limit is met exactly.
    const auto songId = [] (int bytes) { return "\"" + std::string ((size_t) bytes, 'i') + "\""; };

    const struct
    {
        const char* name;
        // The lambdas capture the three helpers above by reference, which holds because the table
        // and the helpers live in the same scope.
        std::function<std::string (int)> request; // the request with its list of `n` elements
        int cap;
        // Ends in '|' so that the search stops at the full name: "setTimeSignature|" would not
        // match "setTimeSignatureMap|".
        const char* reached;                      // the operation the list reaches at its cap
        // Empty unless a row says otherwise, so most rows demand complete silence, without even
        // the guard pair. Routing is the exception: one route over gives the error with its
        // counts, 257 against 256.
        Calls refused {};                         // what the engine gets over the cap
    } rows[] = {
        { "LOAD_SONG.songId", [&] (int n) { return R"({"action":"LOAD_SONG","songId":)" + songId (n) + "}"; }, 256, "loadSession|" },
        { "LOAD_SONG.tracks", [&] (int n) { return R"({"action":"LOAD_SONG","tracks":)" + list (n, R"({"id":"t"})") + "}"; }, 512, "loadSession|" },
        { "LOAD_SONG.peakTracks", [&] (int n) { return R"({"action":"LOAD_SONG","peakTracks":)" + list (n, R"("t")") + "}"; }, 512, "loadSession|" },
        { "LOAD_SONG.beatmap", [&] (int n) { return R"({"action":"LOAD_SONG","beatmap":)" + list (n, R"({"time":0.5,"beatNum":1})") + "}"; }, 100'000,
          "loadSession|" },
        { "LOAD_SONG.sections", [&] (int n) { return R"({"action":"LOAD_SONG","sections":)" + list (n, R"({"name":"A"})") + "}"; }, 10'000,
          "loadSession|" },
        { "LOAD_SONG.midiCues", [&] (int n) { return R"({"action":"LOAD_SONG","midiCues":)" + list (n, R"({"time":1})") + "}"; }, 20'000,
          "updateMidiCues|" },
        { "PRELOAD_SONG.songId", [&] (int n) { return R"({"action":"PRELOAD_SONG","songId":)" + songId (n) + "}"; }, 256, "startPreload|" },
        { "PRELOAD_SONG.tracks", [&] (int n) { return R"({"action":"PRELOAD_SONG","songId":"p","tracks":)" + list (n, R"({"id":"t"})") + "}"; }, 512,
          "startPreload|" },
        { "PRELOAD_SONG.beatmap",
          [&] (int n) { return R"({"action":"PRELOAD_SONG","songId":"p","beatmap":)" + list (n, R"({"time":0.5,"beatNum":1})") + "}"; }, 100'000,
          "startPreload|" },
        { "UPDATE_MIDI_CUES.cues", [&] (int n) { return R"({"action":"UPDATE_MIDI_CUES","cues":)" + list (n, R"({"time":1})") + "}"; }, 20'000,
          "updateMidiCues|" },
        { "SET_TIME_SIGNATURE_MAP.map", [&] (int n) { return R"({"action":"SET_TIME_SIGNATURE_MAP","map":)" + list (n, R"({"time":0})") + "}"; },
          10'000, "setTimeSignatureMap|" },
        { "SET_CUE_BEATMAP.times", [&] (int n) { return R"({"action":"SET_CUE_BEATMAP","times":)" + list (n, "0.5") + "}"; }, 100'000,
          "setCueBeatmap|" },
        { "UPDATE_LIVE_BEATMAP.beatmap", [&] (int n) { return R"({"action":"UPDATE_LIVE_BEATMAP","beatmap":)" + list (n, R"({"time":0.5})") + "}"; },
          100'000, "setLiveBeatmap|" },
        { "UPDATE_SECTIONS.sections", [&] (int n) { return R"({"action":"UPDATE_SECTIONS","sections":)" + list (n, R"({"name":"A"})") + "}"; },
          10'000, "updateCueSections|" },
        { "SET_BUS_ROUTING.routing", [&] (int n) { return R"({"action":"SET_BUS_ROUTING","routing":)" + routes (n) + "}"; }, 256, "setBusRouting|",
          { "sendAudioConfigError|setBusRouting|Routing refused: 257 routes, at most 256" } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        engine.clear();
        // Exactly at the cap, the largest request that must still be taken. Together with the one
        // below it pins the limit from both sides.
        send (row.request (row.cap));
        // Looks for the name only. Spelling out the expected line would mean comparing as many as
        // 100,000 elements.
        EXPECT_LT (indexOf (engine.operations(), row.reached), engine.operations().size()) << "at the cap the list is taken";

        engine.clear();
        send (row.request (row.cap + 1));
        // Compares the full list, so an oversized request that ran the guard, set a signature or
        // stored a pending song before it was refused would fail here.
        EXPECT_EQ (engine.operations(), row.refused);
    }
}
} // namespace quorvelle::test
