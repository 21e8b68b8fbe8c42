#include "audio/engine/EngineGraph.h"
#include "audio/engine/EngineHandle.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/loading/DecodeMemory.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

using namespace quorvelle;

namespace
{
constexpr int answerMs = 20000; // a decode answers at once: this only turns a hang into a failure

// Waits until the log holds `fragment` `times` times, turning the message loop meanwhile.
bool waitForLog (const test::CapturingLogger& log, const juce::String& fragment, int times = 1)
{
    return test::runMessageLoopUntil ([&] { return log.count (fragment) >= times; }, answerMs);
}
} // namespace

// The engine's indication entry points reach its cue source: loading from the given path or the
// id's fallback file (decoded off the message thread, installed once ready), unloading, clearing.
TEST (AudioEngineIndications, LoadFallbackUnloadAndClear)
{
    test::TempFolder tmp;
    const auto given = tmp / "given.wav";
    const auto fallback = tmp / "indications/intro.wav";
    ASSERT_TRUE (test::writeAudioFile (given, test::makeSine (1, 4410, 44100.0, 440.0, 0.5f), 44100.0, test::FixtureFormat::wav16));
    ASSERT_TRUE (test::writeAudioFile (fallback, test::makeSine (1, 4410, 44100.0, 660.0, 0.5f), 44100.0, test::FixtureFormat::wav16));

    test::CapturingLogger log;

    const auto engineOwned = createAudioEngine ({}, [&tmp] { return tmp.folder(); });
    auto& engine = *engineOwned;
    auto* cues = engine.getGraphForTesting().getCueSource();
    ASSERT_NE (cues, nullptr);
    cues->prepareToPlay (512, 44100.0);

    engine.loadIndicationToRam ("direct", given.getFullPathName(), {});
    ASSERT_TRUE (waitForLog (log, "Indication loaded: direct (4410 samples, 44100")) << log.text();
    EXPECT_TRUE (cues->triggerIndication ("direct", "m1"));

    engine.loadIndicationToRam ("intro", (tmp / "missing.wav").getFullPathName(), fallback.getFullPathName());
    ASSERT_TRUE (waitForLog (log, "Indication loaded: intro")) << log.text();
    EXPECT_TRUE (log.text().contains ("Indication load: path not found, using id fallback " + fallback.getFullPathName())) << log.text();
    EXPECT_TRUE (cues->triggerIndication ("intro", "m2"));

    engine.loadIndicationToRam ("none", (tmp / "missing.wav").getFullPathName(), (tmp / "also-missing.wav").getFullPathName());
    ASSERT_TRUE (waitForLog (log, "Indication load FAILED (file not found): " + (tmp / "missing.wav").getFullPathName())) << log.text();
    EXPECT_FALSE (cues->triggerIndication ("none", "m3"));

    engine.unloadIndicationFromRam ("intro");
    EXPECT_FALSE (cues->triggerIndication ("intro", "m2"));
    EXPECT_TRUE (cues->triggerIndication ("direct", "m1"));

    engine.clearIndications();
    EXPECT_FALSE (cues->triggerIndication ("direct", "m1"));
}

// A recording still decoding when a newer load of its id, its unload or a clear of every
// indication comes is dropped when it is ready: the later request has the last word, whichever
// decode ends first. The file that no format reads, the one whose data size runs past its end and
// one not a regular file are answered on the log, and the engine goes on.
TEST (AudioEngineIndications, TheLastRequestForAnIdWinsAndHostileFilesAreAnsweredOnTheLog)
{
    test::TempFolder tmp;
    const auto longer = tmp / "long.wav", shorter = tmp / "short.wav";
    ASSERT_TRUE (test::writeAudioFile (longer, test::makeSine (1, 48000 * 20, 48000.0, 440.0, 0.5f), 48000.0, test::FixtureFormat::wav16));
    ASSERT_TRUE (test::writeAudioFile (shorter, test::makeSine (1, 4800, 48000.0, 660.0, 0.5f), 48000.0, test::FixtureFormat::wav16));

    const auto engineOwned = createAudioEngine ({}, [&tmp] { return tmp.folder(); });
    auto& engine = *engineOwned;
    auto* cues = engine.getGraphForTesting().getCueSource();
    ASSERT_NE (cues, nullptr);
    cues->prepareToPlay (512, 48000.0);

    const struct
    {
        const char* name;
        std::function<void()> after; // what follows the load of the long recording as "x"
        bool held;                   // "x" is in the cue source afterwards (the short recording)
    } rows[] = {
        { "a newer load of the same id", [&] { engine.loadIndicationToRam ("x", shorter.getFullPathName(), {}); }, true },
        { "its unload", [&] { engine.unloadIndicationFromRam ("x"); }, false },
        { "a clear of every indication", [&] { engine.clearIndications(); }, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        engine.clearIndications();
        test::CapturingLogger log;
        engine.loadIndicationToRam ("x", longer.getFullPathName(), {});
        row.after();
        ASSERT_TRUE (waitForLog (log, "Indication load of x dropped")) << log.text();
        if (row.held)
            ASSERT_TRUE (waitForLog (log, "Indication loaded: x (4800 samples")) << log.text();
        test::runMessageLoopFor (50);
        EXPECT_EQ (log.count ("Indication loaded: x (960000 samples"), 0) << log.text();
        EXPECT_EQ (cues->hasIndication ("x"), row.held);
    }

    // Files that give no recording are answered on the log; a FIFO never blocks the decode.
    const auto notAudio = tmp / "text.wav";
    ASSERT_TRUE (notAudio.replaceWithText ("not audio"));
    const auto fifo = tmp / "fifo.wav";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    // 8-bit mono whose data chunk claims 4 GiB but holds 8 bytes: no more than its 52 bytes hold.
    const auto pastTheEnd = tmp / "past.wav";
    const unsigned char bytes[] = { 'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                                    0x80, 0xbb, 0, 0, 0x80, 0xbb, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a', 0xff, 0xff, 0xff, 0xff,
                                    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80 };
    ASSERT_TRUE (pastTheEnd.replaceWithData (bytes, sizeof (bytes)));
    const struct
    {
        const char* id;
        juce::File file;
        juce::String answer;
    } files[] = {
        { "text", notAudio, "Indication load FAILED (no reader): text at " + notAudio.getFullPathName() },
        { "fifo", fifo, "Indication load FAILED (no reader): fifo at " + fifo.getFullPathName() },
        { "past", pastTheEnd, "Indication loaded: past (" },
    };
    test::CapturingLogger log;
    for (const auto& f : files)
        engine.loadIndicationToRam (f.id, f.file.getFullPathName(), {});
    for (const auto& f : files)
    {
        SCOPED_TRACE (f.id);
        EXPECT_TRUE (waitForLog (log, f.answer)) << log.text();
    }
    EXPECT_TRUE (cues->hasIndication ("past"));
    const auto pastLine = log.text().fromFirstOccurrenceOf ("Indication loaded: past (", false, false);
    EXPECT_LE (pastLine.getLargeIntValue(), 52) << pastLine;
    EXPECT_FALSE (cues->hasIndication ("text"));
    EXPECT_FALSE (cues->hasIndication ("fifo"));
}

// A burst of loads of one id with free memory for one recording: each newer load replaces the
// queued one and stops the running one, whose claim is gone before the next decode of the id
// claims, so the newest is installed and none is refused for memory that superseded decodes held.
// A recording decoded for a rate that changed before it was installed is converted again off the
// message thread and installed at the new rate.
TEST (AudioEngineIndications, TheNewestOfABurstLoadsWhenMemoryHoldsOneRecording)
{
    test::TempFolder tmp;
    const auto a = tmp / "a.wav", b = tmp / "b.wav", newest = tmp / "newest.wav";
    ASSERT_TRUE (test::writeAudioFile (a, test::makeSine (1, 20 * 48000, 48000.0, 440.0, 0.5f), 48000.0, test::FixtureFormat::wav16));
    ASSERT_TRUE (test::writeAudioFile (b, test::makeSine (1, 19 * 48000, 48000.0, 550.0, 0.5f), 48000.0, test::FixtureFormat::wav16));
    ASSERT_TRUE (test::writeAudioFile (newest, test::makeSine (1, 18 * 48000, 48000.0, 660.0, 0.5f), 48000.0, test::FixtureFormat::wav16));

    // Free memory leaves the reserve (600 MiB of a 2 GiB machine) and room for one 20 s recording.
    constexpr int64_t mib = 1024 * 1024;
    struct OneRecordingFree
    {
        OneRecordingFree() { setDecodeMemoryProbesForTesting ([] { return 600 * mib + 20 * 48000 * 4 + mib; }, [] { return 2048 * mib; }); }
        ~OneRecordingFree() { setDecodeMemoryProbesForTesting (nullptr, nullptr); }
    };
    std::optional<OneRecordingFree> oneRecordingFree;
    oneRecordingFree.emplace();

    const auto engineOwned = createAudioEngine ({}, [&tmp] { return tmp.folder(); });
    auto& engine = *engineOwned;
    auto* cues = engine.getGraphForTesting().getCueSource();
    ASSERT_NE (cues, nullptr);
    cues->prepareToPlay (512, 48000.0);

    test::CapturingLogger log;
    for (int i = 0; i < 100; ++i)
        engine.loadIndicationToRam ("x", (i % 2 == 0 ? a : b).getFullPathName(), {});
    engine.loadIndicationToRam ("x", newest.getFullPathName(), {});
    ASSERT_TRUE (waitForLog (log, "Indication loaded: x (864000 samples")) << log.text();
    EXPECT_EQ (log.count ("Indication loaded: x ("), 1) << log.text();
    EXPECT_EQ (log.count ("not enough memory"), 0) << log.text();
    EXPECT_EQ (log.count ("Indication load of x dropped"), 100);
    oneRecordingFree.reset();

    // Decoded at 48 kHz while the device moves to 44.1 kHz before it is installed: the recording
    // is converted again and installed at 44.1 kHz.
    engine.loadIndicationToRam ("y", b.getFullPathName(), {});
    cues->prepareToPlay (512, 44100.0);
    ASSERT_TRUE (waitForLog (log, "Indication loaded: y (912000 samples")) << log.text();
    EXPECT_TRUE (cues->hasIndication ("y"));
}

// The engine reports through the sink and the storage root it was given.
TEST (AudioEngineIndications, BackendReadyGoesToTheGivenSinkWithTheGivenRoot)
{
    test::TempFolder tmp;
    juce::StringArray events;
    juce::var last;
    const auto engineOwned = createAudioEngine ([&] (const juce::String& name, const juce::var& payload) { events.add (name); last = payload; },
                                                [&tmp] { return tmp / "chosen"; });
    auto& engine = *engineOwned;
    engine.sendEvent (engine.makeBackendReadyEvent());
    ASSERT_EQ (events, juce::StringArray ("fromNative"));
    EXPECT_EQ (last["action"].toString(), "BACKEND_READY");
    EXPECT_EQ (last["storageRoot"].toString(), (tmp / "chosen").getFullPathName());
}
