// Preloads on real files: the admission's skip, the preloader's workers with their events, head
// windows, mixed rates, failures and replaced runs, the premix, and the slot operations.
#include "audio/engine/EngineHandle.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/graph/ChainSources.h"
#include "audio/loading/Preloader.h"

#include "audio/graph/GraphUtils.h"
#include "audio/loading/StretchCache.h"
#include "tests/audio/engine/EngineSongFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace quorvelle::test
{
namespace
{
// Drives song preloads through the engine and checks three traces of them: the events posted, the
// log lines written and the session record left in the preload slot. A typical test writes stems
// to a temporary folder, starts a preload, pumps the message loop until the answer arrives and
// then reads the slot. Events pile up between requests, so loops over several rows clear them
// first. The derived stretching fixture adds a tempo or key change and empties the stretch cache
// around each test. The count overlay mix is also tested alone, on hand-made tracks with no
// engine.
class EnginePreload : public EngineSongTest
{
protected:
    // Counts events of whatever action for one song, so a result of 0 proves that a run stayed
    // silent, with no progress or error event either. The list is read under its lock, and the
    // song id is compared exactly.
    size_t eventCountFor (const juce::String& songId) const
    {
        const std::scoped_lock lock (eventLock);
        return (size_t) std::count_if (events.begin(), events.end(), [&] (const juce::var& e) { return e["songId"].toString() == songId; });
    }
    // Joins the property names in the order they were added, which the JUCE object keeps.
    // Comparing the result with a literal therefore pins both the set of keys and their order. A
    // value that is not an object gives an empty string.
    static juce::String keysOf (const juce::var& e)
    {
        juce::StringArray keys;
        if (auto* object = e.getDynamicObject())
            for (const auto& p : object->getProperties())
                keys.add (p.name.toString());
        return keys.joinIntoString (",");
    }

    // Test tables fill this struct by position, so the field order is part of their meaning: a
    // field inserted in the middle would shift the values in those rows. A negative overlay start
    // and end ask for no overlay, a negative head start means the song's beginning, and a stretch
    // tempo of 0 leaves the tempo alone.
    struct Options
    {
        double bpm = 120.0;
        double countOverlayStartSec = -1.0, countOverlayEndSec = -1.0;
        double durationSec = 0.0;
        bool headOnly = false;
        double headStartSec = -1.0, headLengthSec = 4.0;
        double stretchBpm = 0.0, stretchSemitones = 0.0;
        bool cacheOnly = false;
    };
    // Parses the track list here, so the text "null" reaches the engine as a value without tracks.
    // The stretch ratio comes from two of these options: a stretch tempo of 150 over the default
    // 120 gives 1.25.
    void preload (const juce::String& tracksJson, const juce::String& songId, const Options& o)
    {
        engine.startPreload (juce::JSON::parse (tracksJson), juce::var(), o.bpm, juce::var(), 64, songId, juce::JSON::parse ("[4, 4]"),
                             o.stretchBpm, o.stretchSemitones, o.cacheOnly, juce::var(), o.countOverlayStartSec, o.countOverlayEndSec, o.durationSec, o.headOnly,
                             o.headStartSec, o.headLengthSec, 0.0);
    }
    void preload (const juce::String& tracksJson, const juce::String& songId = "song-b") { preload (tracksJson, songId, Options {}); }
    // Pumps the message loop, since the events are awaited on it. An event left from an earlier
    // request ends the wait at once, hence the clearing before a repeated request. A timeout is
    // recorded as a failure but does not stop the test, so the callers still assert on what they
    // read next.
    void waitFor (const juce::String& action, const juce::String& songId = "song-b")
    {
        EXPECT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf (action, songId).empty(); }, 60000)) << action;
    }
    // Needed before checking that something did not happen. The preloader may stop being busy
    // while its last messages are still queued; draining the queue afterwards delivers them, so a
    // late event would be seen and not missed.
    void waitUntilPreloaderIdle()
    {
        EXPECT_TRUE (runMessageLoopUntil ([this] { return ! engine.getPreloadSlotForTesting().getPreloader().isBusy(); }, 60000));
        drainMessageQueue();
    }

    // Samples are rounded to 16 bits on the way to disk. Tests that compare with the audio
    // therefore read the file back or allow a difference of one step, 1/32768.
    juce::File wav (const juce::String& name, const juce::AudioBuffer<float>& audio, double rate)
    {
        const auto file = temp / name;
        EXPECT_TRUE (writeAudioFile (file, audio, rate, FixtureFormat::wav16));
        return file;
    }
    // The fixed 440 Hz tone at half amplitude gives the stretch tests a known pitch and level to
    // measure after rendering.
    juce::File sine (const juce::String& name, double rate, int samples, int channels = 2)
    {
        return wav (name, makeSine (channels, samples, rate, 440.0, 0.5f), rate);
    }

    // Returns a pointer into the session's own track list, valid while that session is held, or
    // null when no track has the id.
    static const PreloadedTrack* trackOf (const PreloadedSession& session, const juce::String& id)
    {
        for (const auto& t : session.tracks)
            if (t.trackId == id)
                return &t;
        return nullptr;
    }
    // A track carries its audio either as a float buffer or as 16-bit channels, and this reads the
    // length from whichever is there. With neither, or with an empty channel list, it returns -1,
    // which no expected length equals.
    static juce::int64 lengthOf (const PreloadedTrack& t)
    {
        if (t.samples->buffer != nullptr)
            return t.samples->buffer->getNumSamples();
        return t.samples->int16Channels != nullptr && ! t.samples->int16Channels->empty() ? t.samples->int16Channels->front().numSamples : -1;
    }
};
} // namespace

// Five stems are requested and one file does not exist. A missing file costs its own track and an
// error event, while the rest of the song still completes.
TEST_F (EnginePreload, FourStemsReportProgressInFinishingOrderAndFillTheSlot)
{
    const auto a = sine ("a.wav", 48000.0, 24000);
    const auto missing = temp / "missing.wav";
    preload ("[" + stem ("a", a, "MELODIC", ", \"volume\": -3.5, \"overlayVolumeDb\": -12") + ","
             + stem ("b", sine ("b.wav", 48000.0, 12000, 1), "DRUMS") + ","
             + stem ("c", sine ("c.wav", 48000.0, 6000), "DRUMS", ", \"transposeWithSong\": true") + "," + stem ("gone", missing) + ","
             + stem ("d", sine ("d.wav", 48000.0, 3000), "", ", \"busOverride\": \"aux\"") + "]");
    waitFor ("PRELOAD_COMPLETE");

    // The index counts finished stems, not places in the request, and the total still includes the
    // missing one. The percentages are thus 20, 40, 60 and 80: progress events stop short of 100
    // here, and the completion event is what marks the end.
    const auto progress = eventsOf ("PRELOAD_PROGRESS");
    ASSERT_EQ (progress.size(), 4u);
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (keysOf (progress[(size_t) i]), "action,songId,trackIndex,totalTracks,progress");
        EXPECT_EQ ((int) progress[(size_t) i]["trackIndex"], i);
        EXPECT_EQ ((int) progress[(size_t) i]["totalTracks"], 5);
        EXPECT_EQ ((int) progress[(size_t) i]["progress"], (int) ((float) (i + 1) / 5.0f * 100.0f));
    }
    const auto errors = eventsOf ("TRACK_LOAD_ERROR");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (keysOf (errors[0]), "action,songId,trackId,trackName,url,urlB64,diag");
    EXPECT_EQ (errors[0]["trackId"].toString(), "gone");
    EXPECT_EQ (errors[0]["diag"].toString(), "preload: reader=null (archivo faltante o ilegible)");

    const auto complete = eventsOf ("PRELOAD_COMPLETE");
    ASSERT_EQ (complete.size(), 1u);
    EXPECT_EQ (keysOf (complete[0]), "action,songId,trackCount,sampleRate");
    EXPECT_EQ ((int) complete[0]["trackCount"], 4);
    EXPECT_EQ ((double) complete[0]["sampleRate"], 48000.0);

    const auto session = engine.getPreloadSlotForTesting().getPreloadedSession();
    ASSERT_NE (session, nullptr);
    EXPECT_EQ (engine.getPreloadedSongId(), "song-b");
    ASSERT_EQ (session->tracks.size(), 4u);
    const char* order[] = { "a", "b", "c", "d" };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (session->tracks[i].trackId, order[i]) << "request order, whatever finished first";

    // The second channel is compared at its first, an inner and its last sample, so a swapped
    // channel, an offset or a cut end would show. Dividing by 32768 turns the stored integers into
    // the scale of the file read back as float.
    const auto& ta = *trackOf (*session, "a");
    EXPECT_FLOAT_EQ (ta.volumeDb, -3.5f);
    EXPECT_FLOAT_EQ (ta.overlayVolumeDb, -12.0f);
    ASSERT_NE (ta.samples->int16Channels, nullptr) << "a 16-bit source stays 16-bit";
    const auto fileAudio = readAudioFile (a);
    for (int i : { 0, 100, 23999 })
        EXPECT_NEAR ((*ta.samples->int16Channels)[1].samples[(size_t) i] / 32768.0f, fileAudio.getSample (1, i), 1.0f / 32768.0f);
    EXPECT_FALSE (ta.isHeadOnly);

    // Defaults for a stem that states no levels: 0 dB, and an overlay level of -999, which stands
    // for "not set" and lets the overlay mix fall back to the normal volume. Drums skip
    // transposition unless the request says they follow the song, as stem c does. An empty
    // instrument type becomes MELODIC.
    const auto& tb = *trackOf (*session, "b");
    EXPECT_TRUE (tb.isPercussive);
    EXPECT_TRUE (tb.skipTranspose);
    EXPECT_FLOAT_EQ (tb.volumeDb, 0.0f);
    EXPECT_FLOAT_EQ (tb.overlayVolumeDb, -999.0f);
    EXPECT_TRUE (trackOf (*session, "c")->isPercussive);
    EXPECT_FALSE (trackOf (*session, "c")->skipTranspose);
    EXPECT_EQ (trackOf (*session, "d")->instrumentType, "MELODIC");
    EXPECT_EQ (trackOf (*session, "d")->busOverride, "aux");
}

// A request without tracks is a success, not an error: it fills the slot with a session of no
// tracks. With no stem to set the session rate, the rate is the device's 48 kHz.
TEST_F (EnginePreload, NoTracksCompletesAtTheDeviceRateAndBadTempiBecome120)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct { double bpm; double expected; bool logged; } rows[] = {
        { 0.0, 120.0, true }, { -1.0, 120.0, true }, { nan, 120.0, true },
        { std::numeric_limits<double>::infinity(), 120.0, true }, { 96.5, 96.5, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.bpm);
        clearEvents();
        // The log keeps growing across the rows, so each row compares with the count taken before
        // its own request.
        const auto linesBefore = log.count ("PRELOAD_SONG: invalid bpm=");
        Options o;
        o.bpm = row.bpm;
        preload ("null", "song-b", o);
        waitFor ("PRELOAD_COMPLETE");
        const auto complete = eventsOf ("PRELOAD_COMPLETE");
        ASSERT_EQ (complete.size(), 1u);
        EXPECT_EQ ((int) complete[0]["trackCount"], 0);
        EXPECT_EQ ((double) complete[0]["sampleRate"], 48000.0);
        ASSERT_NE (engine.getPreloadSlotForTesting().getPreloadedSession(), nullptr);
        EXPECT_EQ (engine.getPreloadSlotForTesting().getPreloadedSession()->bpm, row.expected);
        EXPECT_EQ (log.count ("PRELOAD_SONG: invalid bpm="), linesBefore + (row.logged ? 1 : 0));
    }
    // Matches the first row alone: the text continues right after the 0, so the lines for -1, NaN
    // and infinity do not count.
    EXPECT_EQ (log.count ("PRELOAD_SONG: invalid bpm=0 in payload, using 120"), 1);
}

TEST_F (EnginePreload, AStemAtAnotherRateIsConvertedToTheSessionRate)
{
    // One second each: whichever opens first sets the rate, the other is converted to it.
    preload ("[" + stem ("fast", sine ("fast.wav", 48000.0, 48000)) + "," + stem ("slow", sine ("slow.wav", 44100.0, 44100)) + "]");
    waitFor ("PRELOAD_COMPLETE");
    const auto session = engine.getPreloadSlotForTesting().getPreloadedSession();
    ASSERT_NE (session, nullptr);
    ASSERT_EQ (session->tracks.size(), 2u);
    EXPECT_TRUE (session->sampleRate == 48000.0 || session->sampleRate == 44100.0) << session->sampleRate;
    for (const auto& t : session->tracks)
    {
        // Both stems last one second, so their lengths must agree whichever rate wins. At 48 kHz
        // the 44,100 samples of the slow stem become about 48,000; at 44.1 kHz the fast one
        // shrinks to about 44,100. One sample of rounding is allowed.
        SCOPED_TRACE (t.trackId);
        EXPECT_NEAR ((double) lengthOf (t), session->sampleRate, 1.0) << "one second at the session rate";
        EXPECT_FALSE (t.isHeadOnly);
    }
}

// Contrast with a file that is missing: that costs one track, while a read that breaks after
// decoding has begun fails the whole preload. No completion is sent, and the slot is not touched.
TEST_F (EnginePreload, AReadFailingMidDecodeFailsThePreloadAndKeepsTheSlot)
{
    // Puts a known session in the slot before the run. The last check compares pointers, so even
    // an equal copy in its place would fail.
    auto previous = std::make_shared<PreloadedSession>();
    previous->songId = "song-a";
    engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (previous);

    preload ("[" + stem ("breaks", writeScriptedStem (temp / "breaks.scripted", 48000.0, 16, 300000, 140000)) + "]");
    waitFor ("PRELOAD_FAILED");
    waitUntilPreloaderIdle();

    const auto errors = eventsOf ("TRACK_LOAD_ERROR");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["diag"].toString(), "preload: read FAILED a mitad de decode");
    const auto failed = eventsOf ("PRELOAD_FAILED");
    ASSERT_EQ (failed.size(), 1u);
    EXPECT_EQ (keysOf (failed[0]), "action,songId,reason");
    EXPECT_EQ (failed[0]["reason"].toString(), "read-failed");
    EXPECT_TRUE (eventsOf ("PRELOAD_COMPLETE").empty());
    EXPECT_EQ (engine.getPreloadSlotForTesting().getPreloadedSession(), previous);
}

// The replaced run is held to complete silence: no progress, no error, no completion and no
// failure under its song id. The wait for idle comes before the count, so the old run has had its
// chance to post.
TEST_F (EnginePreload, ANewRequestSilencesTheRunItReplaces)
{
    // A long scripted stem keeps the first run decoding when the second request comes.
    const auto slow = writeScriptedStem (temp / "slow.scripted", 48000.0, 16, 40000000, -1);
    preload ("[" + stem ("s1", slow) + "," + stem ("s2", slow) + "]", "song-old");
    preload ("[" + stem ("b", sine ("b.wav", 48000.0, 4800)) + "]", "song-b");
    waitFor ("PRELOAD_COMPLETE");
    waitUntilPreloaderIdle();

    EXPECT_EQ (eventCountFor ("song-old"), 0u);
    EXPECT_EQ (engine.getPreloadedSongId(), "song-b");
}

TEST_F (EnginePreload, HeadWindowsDecodeOnlyTheirChunks)
{
    // Mono 8 kHz, 60 s: 480,000 samples in chunks of 131,072 (0..3).
    const double rate = 8000.0;
    const auto file = wav ("long.wav", makeNoise (1, 480000, 0.5f, 7), rate);
    const auto fileAudio = readAudioFile (file);
    // Rows worked at 8,000 samples per second. A head at 10 s for 2 s is 80,000..96,000, inside
    // chunk 0. One at 40 s for 4 s ends at 352,000, inside chunk 2 (262,144..393,215). The third
    // row joins a 30 s head, 0..240,000 in chunks 0 and 1, with an overlay up to 320,000 in chunk
    // 2, and the later end counts. A head starting at 100 s lies past the song: its end is clamped
    // to 480,000 and nothing is decoded.
    const struct { const char* name; Options o; juce::int64 headEnd; bool chunks[4]; } rows[] = {
        { "a head at 10 s", { 120.0, -1.0, -1.0, 0.0, true, 10.0, 2.0 }, 96000, { true, false, false, false } },
        { "a head at 40 s", { 120.0, -1.0, -1.0, 0.0, true, 40.0, 4.0 }, 352000, { false, false, true, false } },
        { "an overlay at 28..40 s from the start", { 120.0, 28.0, 40.0, 0.0, true, -1.0, 30.0 }, 320000, { true, true, true, false } },
        { "a head past the end", { 120.0, -1.0, -1.0, 0.0, true, 100.0, 4.0 }, 480000, { false, false, false, false } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        clearEvents();
        preload ("[" + stem ("h", file) + "]", "song-b", row.o);
        waitFor ("PRELOAD_COMPLETE");
        const auto session = engine.getPreloadSlotForTesting().getPreloadedSession();
        ASSERT_NE (session, nullptr);
        ASSERT_EQ (session->tracks.size(), 1u);
        const auto& t = session->tracks[0];
        EXPECT_TRUE (t.isHeadOnly);
        EXPECT_EQ (t.headEndSample, row.headEnd);
        EXPECT_EQ (t.totalSamples, 480000);
        EXPECT_EQ (lengthOf (t), 480000) << "the full length is allocated";
        // The record names where the samples outside the head can be read from. Here that is the
        // original stem as a file URL; a head taken from the stretch cache names the cached file
        // instead.
        EXPECT_EQ (t.complementSource, "file://" + file.getFullPathName());
        EXPECT_FALSE (t.complementFromCache);
        // Only the decoded chunks take memory: the rest of the stem is allocated but never backed.
        const auto decodedChunks = std::count (std::begin (row.chunks), std::end (row.chunks), true);
        // One chunk is 131,072 × 2 = 262,144 bytes. In the overlay row three chunks must be
        // resident, 786,432 of the 960,000 bytes allocated, and in the last row none at all.
        EXPECT_EQ (residentBytesOf ((*t.samples->int16Channels)[0].samples.get(), 480000 * sizeof (int16_t)),
                   decodedChunks * 131072 * (juce::int64) sizeof (int16_t));
        for (int c = 0; c < 4; ++c)
        {
            EXPECT_EQ (t.samples->loadMap.isLoaded (c), row.chunks[c]) << "chunk " << c;
            if (row.chunks[c])
            {
                // Looks a few samples into the chunk, at 262,149 for chunk 2, and compares with
                // the same position in the file. This shows that a chunk lands at its own place in
                // the full-length buffer and not at the buffer's start.
                const auto at = c * 131072 + 5;
                EXPECT_NEAR ((*t.samples->int16Channels)[0].samples[(size_t) at] / 32768.0f, fileAudio.getSample (0, at), 1.0f / 32768.0f);
            }
        }
    }
    // The flag still reads true although the last head-only run has completed, so it cannot be
    // used to ask whether the preloader is working. The preloader's own busy state answers that.
    EXPECT_TRUE (engine.getPreloadSlotForTesting().headOnlyLoadRunning);
}

// The window of 1..2 s gives 48,000 samples, and premix sample i must equal file sample 48,000 + i
// times the stem's gain. -6 dB is a factor of about 0.501.
TEST_F (EnginePreload, ThePremixMixesTheMusicOfTheOverlayWindow)
{
    const double rate = 48000.0;
    const auto music = makeNoise (2, 3 * 48000, 0.25f, 3);
    const auto click = makeClickTrain (1, 3 * 48000, 4800);
    Options o;
    o.countOverlayStartSec = 1.0;
    o.countOverlayEndSec = 2.0;
    preload ("[" + stem ("m", wav ("m.wav", music, rate), "MELODIC", ", \"volume\": -6") + "," + stem ("k", wav ("k.wav", click, rate), "CLICK")
             + "]",
             "song-b", o);
    waitFor ("PRELOAD_COMPLETE");
    const auto session = engine.getPreloadSlotForTesting().getPreloadedSession();
    ASSERT_NE (session, nullptr);
    ASSERT_NE (session->premix, nullptr);
    EXPECT_EQ (session->premixStartSec, 1.0);
    EXPECT_EQ (session->premixEndSec, 2.0);
    ASSERT_EQ (session->premix->getNumChannels(), 2);
    ASSERT_EQ (session->premix->getNumSamples(), 48000);
    const float gain = std::pow (10.0f, -6.0f / 20.0f);
    // Compares with the file read back, not with the generated noise. The 16-bit rounding is then
    // on both sides, which allows the tight tolerance. Samples 0 and 4,800 of the window are song
    // samples 48,000 and 52,800, both multiples of the click period, so a click stem leaking into
    // the music mix would show there.
    const auto musicBack = readAudioFile (temp / "m.wav");
    for (int c = 0; c < 2; ++c)
        for (int i : { 0, 4800, 47999 })
            EXPECT_NEAR (session->premix->getSample (c, i), gain * musicBack.getSample (c, 48000 + i), 1.0e-6f) << c << "/" << i;
    EXPECT_EQ (log.count ("[COUNT-OVERLAY] pre-mixed song=song-b region=[1.00..2.00]s samples=48000"), 1);
}

// The song id becomes part of the dump's file name. Slashes are dropped and dots stay, so
// "../../escape" turns into "....escape" and the file lands directly in the debug folder. For the
// id ".." no dump is written.
TEST_F (EnginePreload, ThePremixDumpStaysInsideTheDebugFolder)
{
    const auto debugFolder = getStorageRoot().getChildFile ("_debug");
    const auto audio = sine ("m.wav", 48000.0, 48000);
    verboseDiagnostics = true;
    const struct { const char* songId; const char* fileName; } rows[] = {
        { "plain-id", "countoverlay_plain-id.wav" },
        { "../../escape", "countoverlay_....escape.wav" },
        { "..", nullptr },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.songId);
        clearEvents();
        const auto dumpsBefore = log.count ("[COUNT-OVERLAY] dumped WAV");
        Options o;
        o.countOverlayStartSec = 0.0;
        o.countOverlayEndSec = 0.5;
        preload ("[" + stem ("m", audio) + "]", row.songId, o);
        waitFor ("PRELOAD_COMPLETE", row.songId);
        // The dump can be checked right after the completion event, without another wait. The
        // half-second window at 48 kHz makes 24,000 samples. Deleting the file afterwards keeps a
        // later run from passing on this one's output.
        if (row.fileName != nullptr)
        {
            const auto file = debugFolder.getChildFile (row.fileName);
            EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
            EXPECT_EQ (readAudioFile (file).getNumSamples(), 24000);
            file.deleteFile();
        }
        else
        {
            EXPECT_EQ (log.count ("[COUNT-OVERLAY] dumped WAV"), dumpsBefore);
        }
    }
    verboseDiagnostics = false;
    EXPECT_FALSE (getStorageRoot().getParentDirectory().getChildFile ("escape.wav").exists());
}

// A memory probe that reports 0 bytes free makes the admission refuse each request. The estimate
// follows the requested length and not the file: the stem on disk lasts 0.1 s, yet 25 s gives 4
// MB. The huge head shows the upper bound of the estimate, 1,048,576 MB, so an absurd length
// cannot overflow it.
TEST_F (EnginePreload, RefusedPreloadsAreSkippedAtOnce)
{
    engine.setMemoryProbe ([] { return (juce::uint64) 0; });
    const auto file = sine ("a.wav", 48000.0, 4800);
    const struct { const char* name; Options o; juce::int64 estimatedMb; } rows[] = {
        { "a 25 s song without memory", { 120.0, -1.0, -1.0, 25.0, false, -1.0, 4.0 }, 4 },
        { "a head of 1e9 s reaches the cap", { 120.0, -1.0, -1.0, 0.0, true, -1.0, 1.0e9 }, 1048576 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        clearEvents();
        preload ("[" + stem ("a", file) + "]", "song-b", row.o);
        // Read without pumping the message loop. A refused request never starts the preloader, so
        // waiting for a completion here would run into the timeout.
        const auto skipped = eventsOf ("PRELOAD_SKIPPED");
        ASSERT_EQ (skipped.size(), 1u) << "sent before the call returns";
        EXPECT_EQ (keysOf (skipped[0]), "action,songId,cacheOnly,estimatedMb,availableMb,reserveMb");
        EXPECT_EQ ((juce::int64) skipped[0]["estimatedMb"], row.estimatedMb);
        EXPECT_EQ ((int) skipped[0]["availableMb"], 0);
        EXPECT_GE ((int) skipped[0]["reserveMb"], 600);
        EXPECT_FALSE (engine.getPreloadSlotForTesting().getPreloader().isBusy());
    }
    EXPECT_TRUE (engine.getPreloadSlotForTesting().headOnlyLoadRunning) << "a head-only request sets the flag before its admission";
    EXPECT_EQ (log.count ("[ADMISSION] PRELOAD_SKIPPED song=song-b | est=4MB avail=0MB"), 1);
}

// These steps build on one another and share one slot and one preserve flag, so their order
// matters: cancel while idle, evict, evict when empty, evict while preserved, then cancel during a
// run.
TEST_F (EnginePreload, TheSlotOperations)
{
    // Puts a finished session straight into the slot, without a preload. The preloader stays idle,
    // which is the state the first cancel needs.
    const auto filled = [this] (const juce::String& id)
    {
        auto session = std::make_shared<PreloadedSession>();
        session->songId = id;
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (session);
        return session;
    };

    filled ("song-long-id-1");
    engine.cancelPreload();
    EXPECT_EQ (engine.getPreloadedSongId(), "song-long-id-1") << "cancel while idle keeps a finished preload";
    EXPECT_EQ (log.count ("[TRACK-AUDIT] cancelPreload NO-OP (preloader not running) | kept session=song-lon"), 1);

    engine.evictPreloadedSession ("ts-request");
    EXPECT_FALSE (engine.getPreloadSlotForTesting().hasPreloadedSession());
    const auto evicted = eventsOf ("PRELOAD_EVICTED");
    ASSERT_EQ (evicted.size(), 1u);
    EXPECT_EQ (keysOf (evicted[0]), "action,songId,reason");
    EXPECT_EQ (evicted[0]["songId"].toString(), "song-long-id-1");
    EXPECT_EQ (evicted[0]["reason"].toString(), "ts-request");

    engine.evictPreloadedSession ("memory");
    EXPECT_EQ (eventsOf ("PRELOAD_EVICTED").size(), 1u) << "an empty slot sends nothing";

    // With the flag armed an evict is refused, whatever its reason: the session stays, a log line
    // is written and no eviction event goes out.
    filled ("song-kept");
    engine.armPreserveSession();
    engine.evictPreloadedSession ("memory");
    EXPECT_EQ (engine.getPreloadedSongId(), "song-kept");
    EXPECT_EQ (log.count ("[TRACK-AUDIT] evictPreloadedSession SKIP (preserve flag armado) | reason=memory"), 1);

    // A cancel during a run empties the slot, and the run posts nothing.
    const auto slow = writeScriptedStem (temp / "slow.scripted", 48000.0, 16, 40000000, -1);
    // The slot still holds the preserved session when this run starts. A failed run would leave it
    // there, but a cancel during a run clears the slot. The emptiness is checked twice, at once
    // and again after the worker has stopped, because a run that ended late could otherwise fill
    // the slot again.
    preload ("[" + stem ("s", slow) + "]", "song-cancelled");
    engine.cancelPreload();
    EXPECT_FALSE (engine.getPreloadSlotForTesting().hasPreloadedSession());
    waitUntilPreloaderIdle();
    EXPECT_EQ (eventCountFor ("song-cancelled"), 0u);
    EXPECT_FALSE (engine.getPreloadSlotForTesting().hasPreloadedSession());
}

// Follows one session record through its life: built from the playing song, protected from an
// evict, kept by one reset and released by the next.
TEST_F (EnginePreload, PreserveTurnsTheActiveSongIntoThePreloadAndSurvivesOneReset)
{
    engine.preserveActiveAsPreload();
    EXPECT_FALSE (engine.getPreloadSlotForTesting().hasPreloadedSession()) << "no active song";
    EXPECT_EQ (log.count ("preserveActiveAsPreload: nothing to preserve (no active session)"), 1);

    const auto a = sine ("a.wav", 48000.0, 4800);
    engine.loadSession (juce::JSON::parse ("[" + stem ("a", a) + "," + stem ("b", sine ("b.wav", 48000.0, 4800), "DRUMS") + "]"),
                        juce::JSON::parse ("[{\"name\": \"Intro\"}]"), juce::var(), juce::JSON::parse ("[3, 4]"), juce::var(), 120.0, 64,
                        "song-a", true, 0.0);
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! eventsOf ("SESSION_LOADED").empty(); }, 60000));
    // One track gets a new level and the other is muted, so the record built next must show the
    // mixer's present state and not the values the song was loaded with.
    engine.setTrackVolume ("a", -6.0f);
    engine.setTrackMute ("b", true);
    // Remembers the address of the samples that are playing. Finding the same address in the
    // record later proves that the audio was shared and not copied.
    const auto* playing = engine.getSessionForTesting().stems().at ("a")->samples.get();

    engine.preserveActiveAsPreload();
    auto session = engine.getPreloadSlotForTesting().getPreloadedSession();
    ASSERT_NE (session, nullptr);
    EXPECT_EQ (session->songId, "song-a");
    EXPECT_EQ (session->sampleRate, 48000.0);
    EXPECT_EQ (session->numBars, 64);
    ASSERT_EQ (session->sections.size(), 1u);
    EXPECT_EQ (session->sections[0].name, "Intro");
    EXPECT_FALSE (session->wasPreStretched);
    ASSERT_EQ (session->tracks.size(), 2u);
    EXPECT_EQ (session->tracks[0].trackId, "a");
    // The levels are compared with a small tolerance. An audible track's overlay level equals its
    // volume. A muted one keeps its 0 dB volume but gets -100 dB for the overlay, which is below
    // the level at which the overlay mix drops a track.
    EXPECT_NEAR (session->tracks[0].volumeDb, -6.0f, 0.01f);
    EXPECT_NEAR (session->tracks[0].overlayVolumeDb, -6.0f, 0.01f);
    EXPECT_EQ (session->tracks[0].samples.get(), playing) << "the chain and the record share the samples";
    EXPECT_NEAR (session->tracks[1].volumeDb, 0.0f, 0.01f) << "a muted track keeps its level";
    EXPECT_EQ (session->tracks[1].overlayVolumeDb, -100.0f);

    // The evict is refused while armed; the first full reset keeps the slot, the second releases it.
    engine.evictPreloadedSession ("ts-request");
    EXPECT_TRUE (engine.getPreloadSlotForTesting().hasPreloadedSession());
    EXPECT_TRUE (eventsOf ("PRELOAD_EVICTED").empty());
    // The armed flag covers a single full reset, which uses it up. Nothing arms it again before
    // the second reset, so that one empties the slot.
    engine.reset();
    EXPECT_EQ (engine.getPreloadedSongId(), "song-a");
    engine.reset();
    EXPECT_FALSE (engine.getPreloadSlotForTesting().hasPreloadedSession());
    // Both the song chain and the slot must have let go of the record by now. A count above 1
    // would mean that something still keeps the song's samples in memory.
    EXPECT_EQ (session.use_count(), 1) << "the test's copy is the last holder";
}

TEST (CountOverlayBuffer, MixesTheSelectedTracksOfAWindow)
{
    const double rate = 1000.0;
    // Makes ten seconds of constant signal at 1,000 samples per second, so window times turn into
    // sample counts at sight. The second channel holds twice the value of the first, which makes
    // swapped or merged sides visible in the sums.
    const auto floatTrack = [rate] (const juce::String& type, int channels, float value, float volumeDb, float overlayDb = -999.0f)
    {
        PreloadedTrack t;
        t.trackId = type;
        t.instrumentType = type;
        t.volumeDb = volumeDb;
        t.overlayVolumeDb = overlayDb;
        t.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (channels, (int) (10 * rate));
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (t.samples->buffer->getWritePointer (c), value * (float) (c + 1), (int) (10 * rate));
        return t;
    };
    PreloadedSession session;
    session.sampleRate = rate;
    session.tracks.push_back (floatTrack ("MELODIC", 1, 0.5f, 0.0f));                 // mono: both sides
    session.tracks.push_back (floatTrack ("DRUMS", 2, 0.1f, -80.0f, 0.0f));          // the overlay level wins
    session.tracks.push_back (floatTrack ("BASS", 2, 0.3f, 0.0f, -70.0f));           // below -60 dB: left out
    session.tracks.push_back (floatTrack ("CLICK", 1, 0.25f, -6.0f));
    PreloadedTrack cues;
    cues.instrumentType = "CUES";
    cues.volumeDb = 0.0f;
    // One channel of 16-bit audio: 16,384 / 32,768 is 0.5, and being mono it must reach both
    // sides. It checks that the mix reads the integer form as well as float buffers.
    cues.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (1);
    (*cues.samples->int16Channels)[0].allocate (10000);
    std::fill_n ((*cues.samples->int16Channels)[0].samples.get(), 10000, (int16_t) 16384);
    session.tracks.push_back (std::move (cues));

    using Kind = PreloadSlot::OverlayKind;
    // For music, the melodic track gives 0.5 on both sides and the drums add 0.1 left and 0.2
    // right, so 0.6 and 0.7; the bass is too quiet and the click and cue tracks belong to other
    // kinds. A window of -2..1 s is cut to 0..1 s, so 1,000 samples and not 3,000. The window
    // 9.5..11 s keeps its full 1,500 samples although the tracks end after the first 500.
    const struct { const char* name; double start, end; Kind kind; int length; float left, right; } rows[] = {
        { "music", 1.0, 3.0, Kind::music, 2000, 0.5f + 0.1f, 0.5f + 0.2f },
        { "click", 1.0, 3.0, Kind::click, 2000, 0.25f * std::pow (10.0f, -6.0f / 20.0f), 0.25f * std::pow (10.0f, -6.0f / 20.0f) },
        { "guide from 16-bit", 0.0, 1.0, Kind::guide, 1000, 0.5f, 0.5f },
        { "a negative start reads from 0", -2.0, 1.0, Kind::music, 1000, 0.6f, 0.7f },
        { "past the tracks' end: zeros after it", 9.5, 11.0, Kind::music, 1500, 0.6f, 0.7f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto buffer = PreloadSlot::buildCountOverlayBuffer (session, row.start, row.end, row.kind);
        ASSERT_NE (buffer, nullptr);
        ASSERT_EQ (buffer->getNumChannels(), 2);
        ASSERT_EQ (buffer->getNumSamples(), row.length);
        EXPECT_NEAR (buffer->getSample (0, 0), row.left, 1.0e-5f);
        EXPECT_NEAR (buffer->getSample (1, 0), row.right, 1.0e-5f);
    }
    // Sample 600 of this window is at 10.1 s, a tenth of a second after the tracks end.
    const auto tail = PreloadSlot::buildCountOverlayBuffer (session, 9.5, 11.0, Kind::music);
    EXPECT_EQ (tail->getSample (0, 600), 0.0f) << "samples past the tracks stay silent";

    // A refused window gives null, not an empty or shortened buffer, so callers have to check. A
    // window of 120 s is already too long, while the 119.9 s one tried below still passes.
    const struct { const char* name; double start, end; } refused[] = {
        { "no end", 1.0, 0.0 }, { "an empty window", 3.0, 3.0 }, { "120 s", 0.0, 120.0 }, { "start after end", 4.0, 2.0 },
    };
    for (const auto& row : refused)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (PreloadSlot::buildCountOverlayBuffer (session, row.start, row.end, Kind::music), nullptr);
    }
    EXPECT_NE (PreloadSlot::buildCountOverlayBuffer (session, 0.0, 119.9, Kind::music), nullptr);

    // A track at exactly -60 dB counts as silent: it has to be above that level to be mixed. When
    // no track of the wanted kind sounds, the result is null and not a buffer of zeros. The click
    // request ends the same way because this session has no click track.
    PreloadedSession quiet;
    quiet.tracks.push_back (floatTrack ("MELODIC", 1, 0.5f, -60.0f));
    EXPECT_EQ (PreloadSlot::buildCountOverlayBuffer (quiet, 0.0, 1.0, Kind::music), nullptr) << "no track sounds";
    EXPECT_EQ (PreloadSlot::buildCountOverlayBuffer (quiet, 0.0, 1.0, Kind::click), nullptr);
}
} // namespace quorvelle::test

namespace quorvelle::test
{
namespace
{
// Preloads at another tempo or key: the pre-stretch of the stems, on one worker unless a test says
// otherwise, and the stretch cache it writes and reads.
class EnginePreStretch : public EnginePreload
{
protected:
    // The base fixture is set up first, because its engine is used here. Cache files left from an
    // earlier run would turn renders into hits and change the counts the tests read from the log.
    // A thread count of 3 gives one stretch worker, which makes the order of finished stems
    // predictable.
    void SetUp() override
    {
        EnginePreload::SetUp();
        songsFolder().deleteRecursively();
        engine.getPreloadSlotForTesting().getPreloader().stretchHardwareThreads = 3;
    }
    void TearDown() override
    {
        songsFolder().deleteRecursively();
        EnginePreload::TearDown();
    }
    static juce::File songsFolder() { return getStorageRoot().getChildFile ("Songs"); }
    // The song, track, ratio, semitones and sample rate together choose the file. Changing one of
    // them points to another cache entry, which the tests use to prepare a file at a different
    // rate or to look for an unpitched stem.
    static juce::File cacheFile (const juce::String& track, double ratio, float semitones)
    {
        return stretchCachePath (getStorageRoot(), "song-b", track, ratio, semitones, 48000.0);
    }
    static int wavFilesUnder (const juce::File& folder) { return folder.findChildFiles (juce::File::findFiles, true, "*.wav").size(); }

    // Preloads song-b and waits for its answer; a session reaches the slot only on success.
    std::shared_ptr<const PreloadedSession> stretchedPreload (const juce::String& tracksJson, const Options& o)
    {
        // The events are cleared first, or the answer to an earlier request would end the wait.
        // Either completion or failure ends it, and rendering gets a longer limit than plain
        // decoding. The slot is read only once the preloader is idle. A failed run leaves the slot
        // as it was, so a null result shows failure only when the slot was empty before the call.
        clearEvents();
        preload (tracksJson, "song-b", o);
        EXPECT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("PRELOAD_COMPLETE").empty() || ! eventsOf ("PRELOAD_FAILED").empty(); },
                                          120000));
        waitUntilPreloaderIdle();
        return engine.getPreloadSlotForTesting().getPreloadedSession();
    }
    // A tempo of 0 changes the key alone, and 0 semitones the tempo alone. The song's own tempo
    // stays at the default 120, so 150 here means a ratio of 1.25.
    static Options at (double stretchBpm, double semitones)
    {
        Options o;
        o.stretchBpm = stretchBpm;
        o.stretchSemitones = semitones;
        return o;
    }
};
} // namespace

TEST_F (EnginePreStretch, ProgressIsWeightedByLengthAndUnpitchedStemsStayAsTheyAre)
{
    // Ratio 1 and +2 semitones over drum stems that do not follow the key: nothing to render.
    const auto json = "[" + stem ("short", wav ("short.wav", makeNoise (1, 1000000, 0.1f), 48000.0), "DRUMS") + ","
                      + stem ("long", wav ("long.wav", makeNoise (1, 9000000, 0.1f), 48000.0), "PERC") + "]";
    // The session is marked as stretched even though no stem needed rendering: the mark says that
    // the request was fulfilled, not that audio was changed. The stems keep their original lengths
    // and no cache file appears.
    const auto session = stretchedPreload (json, at (0.0, 2.0));
    ASSERT_NE (session, nullptr);
    EXPECT_TRUE (session->wasPreStretched);
    EXPECT_EQ (session->stretchSemitones, 2.0);
    EXPECT_EQ (session->stretchBpm, 0.0);
    ASSERT_EQ (session->tracks.size(), 2u);
    EXPECT_EQ (lengthOf (session->tracks[0]), 1000000);
    EXPECT_EQ (lengthOf (session->tracks[1]), 9000000);
    EXPECT_EQ (wavFilesUnder (songsFolder()), 0);
    EXPECT_EQ (log.count ("(hits=0 noop=2 procesados=0)"), 1);
    EXPECT_EQ (log.count ("| workers=1"), 1);

    // The last report of each finished count: 1 M of 10 M samples, then all of them.
    std::map<int, int> percentWhenDone;
    for (const auto& e : eventsOf ("PRELOAD_STRETCH_PROGRESS"))
    {
        EXPECT_EQ (keysOf (e), "action,songId,done,total,percent");
        EXPECT_EQ ((int) e["total"], 2);
        percentWhenDone[(int) e["done"]] = (int) e["percent"];
    }
    EXPECT_EQ (percentWhenDone, (std::map<int, int> { { 1, 10 }, { 2, 100 } }));
}

TEST_F (EnginePreStretch, RenderedStemsHaveTheirExactLengthFromSampleZeroAndComeFromTheCacheNextTime)
{
    // 48004 / 1.25 = 38403.2 samples: rounded, not raised.
    constexpr int length = 48004, period = 4800;
    constexpr double ratio = 1.25;
    const auto json = "[" + stem ("keys", sine ("keys.wav", 48000.0, length)) + ","
                      + stem ("drums", wav ("drums.wav", makeClickTrain (1, length, period, 8), 48000.0), "DRUMS") + "]";

    // The same request runs twice. The first pass renders both stems and writes the cache, the
    // second must find both there. The summary texts differ between the passes, so each is
    // expected once in the whole log.
    for (const bool repeat : { false, true })
    {
        SCOPED_TRACE (repeat ? "repeat" : "first");
        const auto session = stretchedPreload (json, at (150.0, 2.0));
        ASSERT_NE (session, nullptr);
        EXPECT_TRUE (session->wasPreStretched);
        EXPECT_EQ (session->stretchBpm, 150.0);
        EXPECT_EQ (log.count (repeat ? "(hits=2 noop=0 procesados=0)" : "(hits=0 noop=0 procesados=2)"), 1);
        if (repeat)
        {
            EXPECT_EQ (log.count ("cache HIT (disco, int16) | read="), 2);
        }

        const auto* keys = trackOf (*session, "keys");
        const auto* drums = trackOf (*session, "drums");
        ASSERT_TRUE (keys != nullptr && drums != nullptr);
        EXPECT_EQ (lengthOf (*keys), 38403);
        EXPECT_EQ (lengthOf (*drums), 38403);
        // A cached read stays 16-bit; compare both forms as float.
        const auto asFloat = [] (const PreloadedTrack& t)
        {
            if (t.samples->buffer != nullptr)
                return *t.samples->buffer;
            const auto& channels = *t.samples->int16Channels;
            juce::AudioBuffer<float> b ((int) channels.size(), (int) channels.front().numSamples);
            for (int c = 0; c < b.getNumChannels(); ++c)
                for (int i = 0; i < b.getNumSamples(); ++i)
                    b.setSample (c, i, channels[(size_t) c].samples[(size_t) i] / 32768.0f);
            return b;
        };
        // Tells the passes apart by storage: a fresh render is float and a cached stem is 16-bit.
        // It also proves that the second pass did not just read the first session left in the
        // slot.
        EXPECT_EQ (repeat, keys->samples->int16Channels != nullptr);
        const auto k = asFloat (*keys);
        EXPECT_EQ (k.getNumChannels(), 2);
        // Two semitones up from 440 Hz is about 493.9 Hz, measured away from the stem's start. The
        // last 4,800 samples are then checked for level: a sine of amplitude 0.5 has an RMS of
        // about 0.35, so a tail that was cut or faded to silence falls below 0.2.
        EXPECT_NEAR (measureFrequency (k, 9600, 19200, 48000.0), 440.0 * std::pow (2.0, 2.0 / 12.0), 1.0);
        EXPECT_GT (k.getRMSLevel (0, k.getNumSamples() - 4800, 4800), 0.2f) << "the end of the stem is kept";

        // The drums follow the tempo only, each click on its stretched beat.
        const auto d = asFloat (*drums);
        // Clicks every 4,800 samples move to every 3,840. The loudest sample is searched within
        // 1,600 samples of the expected place, too near to reach the neighbouring click. The
        // search starts at the window's left edge, so from beat 1 on a window with no click
        // reports a distance of 1,600 and fails the limit of 1,440, which is 30 ms. The last beat,
        // at 38,400, has only three samples left after it.
        for (int beat = 0; beat * period < length; ++beat)
        {
            const int expected = (int) std::lround (beat * period / ratio);
            int at = std::max (0, expected - period / 3);
            for (int i = at; i < std::min (d.getNumSamples(), expected + period / 3); ++i)
                if (std::abs (d.getSample (0, i)) > std::abs (d.getSample (0, at)))
                    at = i;
            EXPECT_NEAR (at, expected, 1440) << "beat " << beat;
        }

        // The request asked for +2 semitones, yet the drums are cached under 0, because they do
        // not follow the key. The exact length must hold in the file as well, and no temporary
        // file may remain beside it.
        for (const auto& [id, semitones] : { std::pair<const char*, float> { "keys", 2.0f }, { "drums", 0.0f } })
        {
            const auto file = cacheFile (id, ratio, semitones);
            ASSERT_TRUE (file.existsAsFile()) << id;
            juce::WavAudioFormat wav;
            // The stream's ownership passes to the reader, or is given up if opening fails, so it
            // must be released from its own pointer first.
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->lengthInSamples, 38403);
            EXPECT_EQ (reader->bitsPerSample, 16u);
            EXPECT_FALSE (file.withFileExtension ("wav.tmp").exists());
        }
    }
}

// The ratio 480 / 120 = 4, a shift of 13 semitones and the two values that are not finite are
// refused before decoding, so no progress is reported and no cache file is written. The null
// session is meaningful because none of the rows ever fills the slot.
TEST_F (EnginePreStretch, ValuesTheStretcherCannotRenderFailThePreload)
{
    const auto json = "[" + stem ("keys", sine ("keys.wav", 48000.0, 4800)) + "]";
    const struct { const char* name; double stretchBpm, semitones; } rows[] = {
        { "four times the tempo", 480.0, 0.0 },
        { "13 semitones", 0.0, 13.0 },
        { "endless tempo", std::numeric_limits<double>::infinity(), 0.0 },
        { "NaN key", 0.0, std::numeric_limits<double>::quiet_NaN() },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto session = stretchedPreload (json, at (row.stretchBpm, row.semitones));
        EXPECT_EQ (session, nullptr);
        const auto failed = eventsOf ("PRELOAD_FAILED");
        ASSERT_EQ (failed.size(), 1u);
        EXPECT_EQ (failed[0]["reason"].toString(), "invalidArgs");
        EXPECT_TRUE (eventsOf ("PRELOAD_PROGRESS").empty()) << "nothing decoded";
        EXPECT_EQ (wavFilesUnder (songsFolder()), 0);
    }
}

TEST_F (EnginePreStretch, ACancelDuringTheRenderLeavesNoSessionAndNoCacheFile)
{
    // A stem long enough to be still rendering when the cancel comes.
    const auto json = "[" + stem ("keys", wav ("keys.wav", makeNoise (1, 8000000, 0.1f), 48000.0)) + "]";
    preload (json, "song-b", at (150.0, 2.0));
    // Waits for the log line that opens the stretch phase. A cancel sent straight after the
    // request could land while the stem is still being decoded and would not test the render.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count ("[PRELOAD-PERF] stretch phase START | song=song-b") == 1; }, 60000));
    engine.cancelPreload();
    waitUntilPreloaderIdle();

    EXPECT_EQ (engine.getPreloadSlotForTesting().getPreloadedSession(), nullptr);
    EXPECT_TRUE (eventsOf ("PRELOAD_COMPLETE").empty());
    // Together with the missing completion event, this shows that the render was abandoned and not
    // merely finished in silence.
    EXPECT_EQ (log.count ("stretch phase DONE"), 0);
    EXPECT_EQ (songsFolder().findChildFiles (juce::File::findFiles, true, "*").size(), 0) << "no cache file, no temporary file";
}

TEST_F (EnginePreStretch, ACompleteCacheEndsACacheOnlyPreloadAndHeadOnlyStemsAreReadFromIt)
{
    // The cache holds the song at 44.1 kHz only; the device runs at 48 kHz. The original is what
    // the head-only preload's cached file below holds the whole of, stretched.
    const auto keysFile = sine ("keys.wav", 48000.0, 500000);
    const auto json = "[" + stem ("keys", keysFile) + "]";
    // Writes the entry under its 44.1 kHz path, with audio of the same rate. The cache-only
    // request must accept it although the device runs at another rate, and the completion event
    // then reports the rate of the cache.
    ASSERT_TRUE (writeStretchCacheFile (stretchCachePath (getStorageRoot(), "song-b", "keys", 1.25, 2.0f, 44100.0), "keys",
                                        makeSine (2, 20000, 44100.0, 440.0, 0.5f), 44100.0, {}));
    auto o = at (150.0, 2.0);
    o.cacheOnly = true;
    EXPECT_EQ (stretchedPreload (json, o), nullptr) << "a cache-only session never reaches the slot";
    const auto complete = eventsOf ("PRELOAD_COMPLETE");
    ASSERT_EQ (complete.size(), 1u);
    EXPECT_EQ ((int) complete[0]["trackCount"], 0);
    EXPECT_EQ ((double) complete[0]["sampleRate"], 44100.0);
    EXPECT_EQ (log.count ("[OFFLINE-STRETCH] preload SKIP (cache complete) song=song-b tracks=1"), 1);
    EXPECT_TRUE (eventsOf ("PRELOAD_PROGRESS").empty());

    // A head-only preload at the device rate finds the stem's stretched file and decodes only its head.
    ASSERT_TRUE (writeStretchCacheFile (cacheFile ("keys", 1.25, 2.0f), "keys", makeSine (2, 400000, 48000.0, 440.0, 0.5f), 48000.0, {}));
    auto head = at (150.0, 2.0);
    head.headOnly = true;
    head.headStartSec = -1.0;
    head.headLengthSec = 1.0;
    const auto session = stretchedPreload (json, head);
    ASSERT_NE (session, nullptr);
    ASSERT_EQ (session->tracks.size(), 1u);
    const auto& keys = session->tracks[0];
    EXPECT_TRUE (keys.servedFromCache);
    EXPECT_TRUE (keys.isHeadOnly);
    EXPECT_TRUE (keys.complementFromCache);
    // The rest of the stem is to come from the cached file, named by its plain path and not by a
    // file URL as for an original stem.
    EXPECT_EQ (keys.complementSource, cacheFile ("keys", 1.25, 2.0f).getFullPathName());
    EXPECT_EQ (keys.totalSamples, 400000);
    EXPECT_EQ (keys.headEndSample, 38400); // 1 s of song time at 1.25 × the tempo
    EXPECT_EQ (lengthOf (keys), 400000);
    // The head of 38,400 samples fits in chunk 0. Chunk 2 starts at 262,144, well inside the
    // 400,000 samples, so it exists but must not be loaded.
    EXPECT_TRUE (keys.samples->loadMap.isLoaded (0));
    EXPECT_FALSE (keys.samples->loadMap.isLoaded (2));
    EXPECT_EQ (log.count ("cache HIT (disco, int16, HEAD)"), 1);
}
} // namespace quorvelle::test
