// APPLY_STRETCH on a loaded song: the checks and their answers, the bypass, a finished job swapped
// into the tracks, the cache on the way, and the races with newer requests, bypasses and resets.
#include "audio/engine/EngineGraph.h"
#include "audio/engine/EngineHandle.h"
#include "audio/engine/LiveStretch.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/StemStretch.h"
#include "audio/loading/LoadedTrack.h"

#include "audio/loading/StretchCache.h"
#include "tests/audio/engine/EngineSongFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ThreadGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

namespace quorvelle::test
{
namespace
{
// At 48 kHz a stem of 96000 samples lasts two seconds. The tests derive a stretched length as the
// ceiling of stemSamples divided by the requested tempo over the song's 120 bpm: 132 bpm gives
// 1.1, and 96000 / 1.1 = 87272.7 becomes 87273 samples.
constexpr double rate = 48000.0;
constexpr int stemSamples = 96000;

// Requests are made on the message thread and answered by events. Rejections and bypasses have
// answered by the time applyStretch returns, while a job's result is handed back through the
// message loop, so a test must run that loop before it looks at the stems.
class EngineOfflineStretch : public EngineSongTest
{
protected:
    void SetUp() override
    {
        // Deleted on both sides of a test, and here before the engine is set up, so that files
        // left by one test, or by a run that broke off, are not found by the next.
        getStorageRoot().getChildFile ("Songs").deleteRecursively();
        EngineSongTest::SetUp();
    }
    void TearDown() override
    {
        getStorageRoot().getChildFile ("Songs").deleteRecursively();
        EngineSongTest::TearDown();
    }

    // Counts the DEBUG_LOG events since the last clearEvents() whose message holds the fragment.
    // An event without a message reads as an empty text and does not match.
    int linesContaining (const juce::String& fragment) const
    {
        int n = 0;
        for (const auto& e : eventsOf ("DEBUG_LOG"))
            n += e.getProperty ("message", {}).toString().contains (fragment) ? 1 : 0;
        return n;
    }

    // A song at 120 bpm of a 16-bit stereo 440 Hz stem and a 24-bit mono 330 Hz stem.
    void loadSong()
    {
        // The two formats differ on purpose: the 16-bit stem is held as int16 once loaded and the
        // 24-bit one is not, which the bypass test checks after restoring them.
        const auto stereo = temp / "keys.wav";
        const auto mono = temp / "bass.wav";
        ASSERT_TRUE (writeAudioFile (stereo, makeSine (2, stemSamples, rate, 440.0, 0.5f), rate, FixtureFormat::wav16));
        ASSERT_TRUE (writeAudioFile (mono, makeSine (1, stemSamples, rate, 330.0, 0.5f), rate, FixtureFormat::wav24));
        engine.loadSession (juce::JSON::parse ("[" + stem ("keys", stereo) + ", " + stem ("bass", mono) + "]"), {}, {},
                            juce::JSON::parse ("[4, 4]"), {}, 120.0, 8, "song-1", true, 0.0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED").empty(); }, 60000));
        ASSERT_EQ (engine.getSessionForTesting().stems().size(), 2u);
        // Drops the events of the load, so that each test counts its own from zero.
        clearEvents();
    }

    // The count covers every completion since the last clearEvents(). Clear the events before
    // asking again, or an earlier completion satisfies the wait at once.
    bool waitForComplete (size_t count = 1)
    {
        return runMessageLoopUntil ([&] { return eventsOf ("STRETCH_COMPLETE").size() >= count; }, 120000);
    }

    const LoadedTrack& track (const juce::String& id) { return *engine.getSessionForTesting().stems().at (id); }

    // Opens `gate` from another thread once the processor is asked to stop (a bypass or a reset
    // waits on the message thread for the held job to end).
    std::thread openWhenStopped (ThreadGate& gate)
    {
        // The thread keeps a reference to the gate, so the caller must join it before the gate
        // goes out of scope. The wait gives up after 20000 sleeps of a millisecond and opens the
        // gate anyway: a stop that is not asked for then shows as a failed check, not as a test
        // that hangs.
        return std::thread ([this, &gate]
        {
            auto& processor = engine.getStemStretchForTesting().getStretchProcessor();
            for (int i = 0; i < 20000 && ! processor.threadShouldExit(); ++i)
                juce::Thread::sleep (1);
            gate.open();
        });
    }
};
} // namespace

TEST_F (EngineOfflineStretch, RequestsOutsideTheRangeOrWithoutASongAreRejected)
{
    // The values are acceptable ones, so the missing song is the one reason left to refuse them.
    engine.applyStretch (132.0, 0.0f);
    ASSERT_EQ (eventsOf ("STRETCH_REJECTED").size(), 1u);
    EXPECT_EQ (eventsOf ("STRETCH_REJECTED")[0].getProperty ("reason", {}).toString(), "emptyTracks");

    loadSong();
    // Each row spoils one value and leaves the other acceptable, so a refusal can be put down to
    // that value. The infinite and NaN rows matter because a plain range comparison with NaN is
    // false whichever way it is written.
    const struct { double bpm; float semitones; } rows[] = {
        { 0.0, 0.0f }, { -5.0, 0.0f }, { 250.0, 0.0f }, { 120.0, 13.0f }, { INFINITY, 0.0f }, { 120.0, NAN }, { NAN, 1.0f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.bpm) + " bpm, " + juce::String (row.semitones) + " st");
        clearEvents();
        engine.applyStretch (row.bpm, row.semitones);
        const auto rejected = eventsOf ("STRETCH_REJECTED");
        ASSERT_EQ (rejected.size(), 1u);
        EXPECT_EQ (rejected[0].getProperty ("reason", {}).toString(), "invalidArgs");
        EXPECT_EQ (rejected[0].getProperty ("songId", {}).toString(), "song-1");
        EXPECT_TRUE (eventsOf ("STRETCH_STARTED").empty());
        EXPECT_EQ (linesContaining ("[APPLY-STRETCH-REJECTED] reason=invalidArgs"), 1);
    }

    clearEvents();
    // The transport is started directly, without the engine's own play, and stopped again before
    // the checks, so a failed assertion does not leave it running. The request itself is
    // acceptable, which leaves playing as the reason for the refusal.
    engine.getGraphForTesting().getMasterTransport().start();
    engine.applyStretch (132.0, 0.0f);
    engine.getGraphForTesting().getMasterTransport().stop();
    ASSERT_EQ (eventsOf ("STRETCH_REJECTED").size(), 1u);
    EXPECT_EQ (eventsOf ("STRETCH_REJECTED")[0].getProperty ("reason", {}).toString(), "isPlaying");
    EXPECT_EQ (engine.getCurrentBpm(), 120.0);
}

TEST_F (EngineOfflineStretch, TheSongsOwnTempoAndKeyIsABypass)
{
    loadSong();
    // A shift of 0.0005 semitones counts as no shift. The completion is expected without running
    // the message loop, since a bypass starts no job, and it carries "bypass" in place of the
    // song's id.
    for (const float semitones : { 0.0f, 0.0005f })
    {
        clearEvents();
        engine.applyStretch (120.0, semitones);
        ASSERT_EQ (eventsOf ("STRETCH_COMPLETE").size(), 1u);
        EXPECT_EQ (eventsOf ("STRETCH_COMPLETE")[0].getProperty ("songId", {}).toString(), "bypass");
        EXPECT_TRUE (eventsOf ("STRETCH_STARTED").empty());
        EXPECT_EQ (track ("keys").getNumSamples(), stemSamples);
        EXPECT_TRUE (engine.getLiveStretchForTesting().isStretchBypassed());
    }
}

TEST_F (EngineOfflineStretch, AJobSwapsTheStretchedStemsInAndABypassRestoresThem)
{
    loadSong();
    engine.applyStretch (132.0, 2.0f);
    const auto started = eventsOf ("STRETCH_STARTED");
    ASSERT_EQ (started.size(), 1u);
    EXPECT_EQ (started[0].getProperty ("songId", {}).toString(), "song-1");
    EXPECT_EQ ((int) started[0].getProperty ("totalTracks", {}), 2);
    ASSERT_TRUE (waitForComplete());

    // Progress from {0 done, 0 %} to {2 done, 100 %}, all before the completion with the song id.
    std::vector<juce::var> progress;
    // Keeps the index of the last completion. It stays 0 when there was none, and the check of
    // that event's action below then fails.
    size_t completeAt = 0;
    const auto all = allEvents();
    for (size_t i = 0; i < all.size(); ++i)
    {
        if (actionOf (all[i]) == "STRETCH_PROGRESS")
            progress.push_back (all[i]);
        if (actionOf (all[i]) == "STRETCH_COMPLETE")
            completeAt = i;
    }
    ASSERT_GE (progress.size(), 2u);
    EXPECT_EQ ((int) progress.front().getProperty ("tracksDone", {}), 0);
    EXPECT_EQ ((int) progress.front().getProperty ("percent", {}), 0);
    EXPECT_EQ ((int) progress.back().getProperty ("tracksDone", {}), 2);
    EXPECT_EQ ((int) progress.back().getProperty ("percent", {}), 100);
    EXPECT_EQ (actionOf (all[completeAt]), "STRETCH_COMPLETE");
    EXPECT_EQ (all[completeAt].getProperty ("songId", {}).toString(), "song-1");
    // The finished job logs whether it still belongs to the latest request. YES is the case in
    // which its stems are installed.
    EXPECT_EQ (linesContaining ("| match=YES"), 1);

    // 132 / 120 = 1.1, so both stems shrink from 96000 to 87273 samples.
    const int stretched = (int) std::ceil (stemSamples / 1.1);
    const struct { const char* id; int channels; double frequency; } rows[] = { { "keys", 2, 440.0 }, { "bass", 1, 330.0 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        const auto& t = track (row.id);
        ASSERT_NE (t.samples->buffer, nullptr);
        EXPECT_EQ (t.samples->buffer->getNumSamples(), stretched);
        EXPECT_EQ (t.samples->buffer->getNumChannels(), row.channels);
        // The result is a float buffer for both stems, also for keys, which was held as int16
        // before the job.
        EXPECT_EQ (t.samples->int16Channels, nullptr);
        // Two semitones multiply the frequency by 2^(2/12) = 1.1225: 440 Hz becomes 493.9 Hz and
        // 330 Hz becomes 370.4 Hz. The faster tempo must not shift the pitch any further.
        EXPECT_NEAR (measureFrequency (*t.samples->buffer, stretched / 4, stretched / 2, rate), row.frequency * std::pow (2.0, 2.0 / 12.0), 1.0);
        // The source that plays the stem has to report the new length too, not just the buffer
        // behind it.
        EXPECT_EQ (t.source->getTotalLength(), stretched);
        const auto file = stretchCachePath (getStorageRoot(), "song-1", row.id, 1.1, 2.0f, rate);
        // The name holds the ratio times 100000, the semitones times 1000 and the sample rate:
        // 1.1, 2 and 48000 give 110000_2000_48000.
        EXPECT_EQ (file.getFileName(), juce::String (row.id) + "_110000_2000_48000_v4.wav");
        EXPECT_TRUE (file.existsAsFile());
    }
    EXPECT_DOUBLE_EQ (engine.getCurrentBpm(), 132.0);
    // The tempo and key are already in the samples, so the live stretch has to stay bypassed, or
    // they would be applied twice.
    EXPECT_TRUE (engine.getLiveStretchForTesting().isStretchBypassed());

    // Back to the song's own tempo: the unstretched stems play again.
    clearEvents();
    engine.applyStretch (120.0, 0.0f);
    ASSERT_EQ (eventsOf ("STRETCH_COMPLETE").size(), 1u);
    EXPECT_EQ (eventsOf ("STRETCH_COMPLETE")[0].getProperty ("songId", {}).toString(), "bypass");
    for (const auto& row : rows)
    {
        // The stems are looked up anew here, because the bypass has changed what the session
        // plays.
        EXPECT_EQ (track (row.id).getNumSamples(), stemSamples) << row.id;
        EXPECT_EQ (track (row.id).getNumChannels(), row.channels) << row.id;
        EXPECT_EQ (track (row.id).source->getTotalLength(), stemSamples) << row.id;
    }
    // The restored stems have their first storage back, int16 for keys and float for bass, and are
    // not converted copies of the stretched ones.
    EXPECT_TRUE (track ("keys").isInt16);
    EXPECT_FALSE (track ("bass").isInt16);

    // The same request again comes from the cache.
    clearEvents();
    // The bypass left the cached files in place, so both stems are hits, one log line each. The
    // result still comes through a completion that has to be waited for.
    engine.applyStretch (132.0, 2.0f);
    ASSERT_TRUE (waitForComplete());
    EXPECT_EQ (linesContaining ("cache HIT (disco)"), 2);
    EXPECT_EQ (track ("bass").getNumSamples(), stretched);
}

TEST_F (EngineOfflineStretch, TheMemoryAdmissionRefusesOrNarrowsAJob)
{
    loadSong();
    // The song as float: keys 2 × 96000 × 4 + bass 1 × 96000 × 4 = 1,152,000 bytes. At 132 bpm the
    // job counts 1152000 / 1.1 = 1,047,272 bytes of audio and 3 × 768,000 per worker (keys is the
    // largest stem); with 8 hardware threads it wants 2 workers.
    constexpr juce::int64 reserve = 629145600, audio = 1047272, perWorker = 2304000;
    // Fixes the thread count, so that the number of workers wanted does not depend on the machine
    // that runs the test.
    engine.getStemStretchForTesting().getStretchProcessor().hardwareThreads = 8;
    std::atomic<juce::uint64> available { 0 };
    // The probe reads the variable by reference, so each row sets its own amount of memory without
    // installing another probe.
    engine.setMemoryProbe ([&] { return available.load(); });

    // The limits are tested to the byte. Two workers need 629145600 + 1047272 + 2 × 2304000 =
    // 634800872 bytes; one byte less leaves room for one, and one byte below 632496872 for none.
    // The messages cut to whole units of 1048576 bytes: the last two rows show 605MB and 603MB
    // available, and a peak of 1047272 + 2304000 = 3351272 bytes shows as 3MB. The all-ones value
    // stands for an unknown amount and sets no limit.
    const struct { const char* name; juce::uint64 available; const char* refusedOrDegraded; const char* jobLine; } rows[] = {
        { "unknown", ~juce::uint64 (0), nullptr, "workers=2 " },
        { "two workers fit", reserve + audio + 2 * perWorker, nullptr, "workers=2 " },
        { "one worker fits",
          reserve + audio + 2 * perWorker - 1,
          "[ADMISSION] APPLY_STRETCH degradado por memoria | workers=1/2 peak=3MB avail=605MB",
          "[ADMISSION] stretch workers clamped by memory: 1/2 (peak~3MB)" },
        { "nothing fits", reserve + audio + perWorker - 1,
          "[ADMISSION] APPLY_STRETCH rechazado por memoria | peak=3MB avail=603MB reserve=600MB (ni con 1 worker)", nullptr },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        clearEvents();
        available = row.available;
        engine.applyStretch (132.0, 1.0f);
        // A row without a job line is one where the request is refused: no job starts, and neither
        // the key nor the stems change.
        if (row.jobLine == nullptr)
        {
            const auto rejected = eventsOf ("STRETCH_REJECTED");
            ASSERT_EQ (rejected.size(), 1u);
            EXPECT_EQ (rejected[0].getProperty ("reason", {}).toString(), "lowMemory");
            EXPECT_EQ (linesContaining (row.refusedOrDegraded), 1);
            EXPECT_TRUE (eventsOf ("STRETCH_STARTED").empty());
            EXPECT_EQ (engine.getLiveStretchForTesting().getCurrentSemitones(), 0.0f);
            EXPECT_EQ (track ("keys").getNumSamples(), stemSamples);
            continue;
        }
        ASSERT_EQ (eventsOf ("STRETCH_STARTED").size(), 1u);
        // Both admission messages begin with this text, so the rows with enough memory are checked
        // to log neither of them.
        EXPECT_EQ (linesContaining ("[ADMISSION] APPLY_STRETCH"), row.refusedOrDegraded != nullptr ? 1 : 0);
        if (row.refusedOrDegraded != nullptr)
        {
            EXPECT_EQ (linesContaining (row.refusedOrDegraded), 1);
        }
        ASSERT_TRUE (waitForComplete());
        EXPECT_EQ (linesContaining (row.jobLine), 1);
        EXPECT_EQ (track ("keys").getNumSamples(), (int) std::ceil (stemSamples / 1.1));
        engine.applyStretch (120.0, 0.0f); // back to the unstretched stems for the next row
    }
}

TEST_F (EngineOfflineStretch, OfThreeQuickRequestsOnlyTheThirdIsInstalled)
{
    loadSong();
    ThreadGate gate;
    std::atomic<bool> holdNext { true };
    // The exchange lets one caller through to the gate, the first track of the first job. Later
    // tracks and jobs pass without waiting.
    engine.getStemStretchForTesting().getStretchProcessor().beforeTrackHook = [&] (const juce::String&)
    {
        if (holdNext.exchange (false))
            gate.pass();
    };
    engine.applyStretch (108.0, 0.0f);
    // The first job has to be inside a track before the other requests come, or it could be
    // replaced before it had begun.
    ASSERT_TRUE (gate.waitUntilReached());
    engine.applyStretch (132.0, 0.0f);
    engine.applyStretch (150.0, 1.0f);
    // Each request is announced at once, even the second, whose job does not run.
    EXPECT_EQ (eventsOf ("STRETCH_STARTED").size(), 3u);
    gate.open();

    // Two jobs come to their end: the first, at 108 bpm, finds itself out of date (match=NO), and
    // the third is installed (match=YES).
    ASSERT_TRUE (runMessageLoopUntil ([&] { return linesContaining ("finalizeStretch") >= 2; }, 120000));
    // Runs the loop a little longer, so that an unwanted third hand-back would be counted too.
    runMessageLoopFor (200);
    EXPECT_EQ (linesContaining ("finalizeStretch"), 2);
    EXPECT_EQ (linesContaining ("| match=NO"), 1);
    EXPECT_EQ (linesContaining ("| match=YES"), 1);
    EXPECT_EQ (linesContaining ("r=1.1000"), 0); // the second never ran
    EXPECT_DOUBLE_EQ (engine.getCurrentBpm(), 150.0);
    // 150 / 120 = 1.25, and 96000 / 1.25 = 76800 samples.
    EXPECT_EQ (track ("keys").getNumSamples(), (int) std::ceil (stemSamples / 1.25));
    ASSERT_EQ (eventsOf ("STRETCH_COMPLETE").size(), 1u);
}

TEST_F (EngineOfflineStretch, ABypassOrAResetDuringAJobInstallsNothing)
{
    const struct { const char* name; bool reset; const char* completion; } rows[] = { { "bypass", false, "bypass" }, { "reset", true, "cancelled" } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Loaded again for each row, since the stems and events of one row must not carry over
        // into the next.
        loadSong();
        ThreadGate gate;
        engine.getStemStretchForTesting().getStretchProcessor().beforeTrackHook = [&] (const juce::String&) { gate.pass(); };
        engine.applyStretch (132.0, 0.0f);
        ASSERT_TRUE (gate.waitUntilReached());

        // Has to be running before the call below. That call blocks this thread until the held job
        // ends, and the job cannot end until another thread opens the gate.
        auto opener = openWhenStopped (gate);
        if (row.reset)
            engine.reset();
        else
            engine.applyStretch (120.0, 0.0f);
        opener.join();
        // Gives a hand-back that was queued by mistake the chance to arrive before the counts are
        // checked.
        runMessageLoopFor (300);

        const auto complete = eventsOf ("STRETCH_COMPLETE");
        // The interrupted job is answered once, by what interrupted it: "bypass" for the return to
        // the song's tempo, "cancelled" for the reset.
        ASSERT_EQ (complete.size(), 1u);
        EXPECT_EQ (complete[0].getProperty ("songId", {}).toString(), row.completion);
        EXPECT_EQ (linesContaining ("finalizeStretch"), 0);
        EXPECT_EQ (linesContaining ("JOB DONE"), 0);
        EXPECT_EQ (engine.getCurrentBpm(), 120.0);
        // After a reset the session has no stems left to look up.
        if (! row.reset)
        {
            EXPECT_EQ (track ("keys").getNumSamples(), stemSamples);
        }
        // The hook refers to this row's gate, which is destroyed at the end of the row, so it must
        // be removed first.
        engine.getStemStretchForTesting().getStretchProcessor().beforeTrackHook = nullptr;
    }
}

TEST_F (EngineOfflineStretch, AResetAfterTheHandBackWasPostedLeavesItStale)
{
    loadSong();
    engine.applyStretch (132.0, 0.0f);
    // Waits without running the message loop: the finished job's hand-back stays queued.
    for (int i = 0; i < 120000 && linesContaining ("JOB DONE") == 0; ++i)
        juce::Thread::sleep (1);
    ASSERT_EQ (linesContaining ("JOB DONE"), 1);
    // The reset falls between the end of the job and the delivery of its result, where stopping
    // the job can no longer help.
    engine.reset();
    // The hand-back still runs after the reset. It must find that its request is out of date and
    // leave the emptied session and the tempo of 120 bpm alone.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return linesContaining ("finalizeStretch") == 1; }));
    EXPECT_EQ (linesContaining ("| match=NO"), 1);
    EXPECT_TRUE (engine.getSessionForTesting().stems().empty());
    EXPECT_EQ (engine.getCurrentBpm(), 120.0);
}
} // namespace quorvelle::test

namespace quorvelle::test
{
namespace
{
// Cached stems of song "cached" at 44.1 kHz for its own tempo, +2 semitones (the device runs at
// 48 kHz), beside a drum stem that does not follow the key and is read from its original.
class EngineStretchCacheRoad : public EngineOfflineStretch
{
protected:
    juce::var pendingTracks()
    {
        // 4800 samples at 48 kHz are a tenth of a second, which makes 4410 samples once converted
        // to 44.1 kHz.
        const auto drums = temp / "drums.wav";
        EXPECT_TRUE (writeAudioFile (drums, makeNoise (2, 4800, 0.5f), rate, FixtureFormat::wav16));
        // The originals are what the cached files hold the whole of (the ratio is 1).
        EXPECT_TRUE (writeAudioFile (temp / "keys.wav", makeSilence (2, 40000), 44100.0, FixtureFormat::wav16));
        EXPECT_TRUE (writeAudioFile (temp / "bass.wav", makeSilence (1, 30000), 44100.0, FixtureFormat::wav16));
        const auto cached = [] (const char* id, int channels, int samples)
        {
            // Cached at 44.1 kHz alone, so a search at the device's 48 kHz misses first. The ratio
            // is 1.0 because the song keeps its own tempo.
            const auto file = stretchCachePath (getStorageRoot(), "cached", id, 1.0, 2.0f, 44100.0);
            return writeStretchCacheFile (file, id, makeSine (channels, samples, 44100.0, 440.0, 0.5f), 44100.0, {});
        };
        EXPECT_TRUE (cached ("keys", 2, 40000));
        EXPECT_TRUE (cached ("bass", 1, 30000));
        const auto url = [this] (const char* name) { return "file://" + (temp / name).getFullPathName(); };
        // Bass alone has a volume, in decibels, and keys and drums leave it out, so that both ways
        // of reading it are covered.
        return juce::JSON::parse (R"([{"id": "keys", "name": "Keys", "instrumentType": "MELODIC", "url": ")" + url ("keys.wav") + R"("},
                                     {"id": "bass", "name": "Bass", "instrumentType": "BASS", "volume": -6, "url": ")" + url ("bass.wav") + R"("},
                                     {"id": "drums", "name": "Drums", "instrumentType": "DRUMS", "url": ")" + url ("drums.wav") + R"("}])");
    }
    // A tempo of 0 asks for the song's own. The result tells whether the search was started, not
    // whether it found anything: a request with nothing cached returns true as well and ends in
    // the normal load.
    bool activate (double stretchBpm, double semitones)
    {
        return engine.activateFromStretchCache ("cached", stretchBpm, semitones, {}, {}, 8, juce::JSON::parse ("[4, 4]"), true, {}, 0.0);
    }
};
} // namespace

TEST_F (EngineStretchCacheRoad, ACompleteCachedSetActivatesAtTheRateThatHoldsIt)
{
    // Supplies the tempo and the stems of the song, which the activation call itself does not
    // name.
    engine.setPendingLoad (120.0, pendingTracks());
    ASSERT_TRUE (activate (0.0, 2.0));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED").empty(); }));
    // The search at 48 kHz ends at keys, the first stem without a file, and 44.1 kHz then holds
    // the whole set. Drums count among the three tracks although they have no cached file, because
    // the key does not touch them.
    EXPECT_EQ (linesContaining ("activateFromStretchCache: MISS @48000 track=keys"), 1);
    EXPECT_EQ (linesContaining ("MISS @44100"), 0);
    EXPECT_EQ (linesContaining ("Full HIT for cached (3 tracks, sr=44100)"), 1);
    const auto loaded = eventsOf ("SESSION_LOADED")[0];
    EXPECT_EQ ((int) loaded.getProperty ("trackCount", {}), 3);
    EXPECT_EQ ((double) loaded.getProperty ("sampleRate", {}), 44100.0);
    // The fallback value is the wrong answer, here and in the next check, so an event that lacks
    // the property fails too.
    EXPECT_FALSE ((bool) loaded.getProperty ("wasPreloaded", true));
    EXPECT_TRUE ((bool) loaded.getProperty ("wasPreStretched", false));
    EXPECT_EQ (engine.getSessionForTesting().getSampleRate(), 44100.0);
    EXPECT_DOUBLE_EQ (engine.getCurrentBpm(), 120.0);

    // A volume of -6 dB is a gain of 10^(-6/20) = 0.5012. Keys and bass keep the lengths of their
    // cached files.
    const struct { const char* id; int samples; int channels; float volume; } rows[] = {
        { "keys", 40000, 2, 1.0f }, // no "volume": 0 dB
        { "bass", 30000, 1, 0.5012f },
        { "drums", 4410, 2, 1.0f }, // its 48 kHz original, untouched by the key, converted to the song's 44.1 kHz
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        ASSERT_EQ (engine.getSessionForTesting().stems().count (row.id), 1u);
        EXPECT_EQ (track (row.id).getNumSamples(), row.samples);
        EXPECT_EQ (track (row.id).getNumChannels(), row.channels);
        EXPECT_NEAR (track (row.id).volume, row.volume, 1e-3f);
        EXPECT_FALSE (track (row.id).isInt16);
    }
}

// Files missing, or a set of unchanged stems only: the look for them (off the message thread) ends
// in the song's own load from its stems. Values no cache name can hold are not looked for: the
// caller's normal load follows.
TEST_F (EngineStretchCacheRoad, MissingFilesUnchangedStemsAndBadValuesFallBackToTheNormalLoad)
{
    // 150 bpm is a ratio of 1.25 for which no file was written. The second row changes nothing
    // that would need a stretched file. 480 bpm is four times the song's tempo and is refused
    // before any search, as is the NaN key.
    const struct { const char* name; double bpm, semitones; bool lookedFor; const char* line; } rows[] = {
        { "not cached", 150.0, 2.0, true, "activateFromStretchCache: no cache found at any sample rate" },
        { "own tempo and key", 120.0, 0.0005, true, "todos los tracks son no-op" },
        { "bpm far above", 480.0, 0.0, false, "SKIP (invalidArgs)" },
        { "NaN key", 132.0, NAN, false, "SKIP (invalidArgs)" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        clearEvents();
        engine.setPendingLoad (120.0, pendingTracks());
        // False tells the caller that no load is under way and that it has to start one itself.
        EXPECT_EQ (activate (row.bpm, row.semitones), row.lookedFor);
        if (row.lookedFor)
        {
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED").empty(); }));
            // The request of this harness names no stems of its own: the normal load answers with none.
            EXPECT_FALSE ((bool) eventsOf ("SESSION_LOADED")[0].getProperty ("wasPreStretched", false));
        }
        else
            EXPECT_TRUE (engine.getSessionForTesting().stems().empty());
        EXPECT_EQ (linesContaining (row.line), 1);
    }
}

// A song of click and pads runs on its bars plus a tail; the song after it from the cache runs on
// its stems, not on that length.
TEST_F (EngineStretchCacheRoad, ACachedSongAfterAStemlessOneRunsOnItsOwnStems)
{
    // 32 bars of 4 beats at 120 bpm are 128 beats of half a second, or 64 s. With the tail that
    // makes 94 s, or 4512000 samples at 48 kHz.
    engine.loadSession (juce::JSON::parse ("[]"), {}, {}, juce::JSON::parse ("[4, 4]"), {}, 120.0, 32, "clickpad", true, 0.0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED").empty(); }, 60000));
    ASSERT_EQ (engine.getGraphForTesting().getMusicPathEnd().getTotalLength(), (juce::int64) (94.0 * rate)); // 64 s of bars and the 30 s tail
    clearEvents();

    engine.setPendingLoad (120.0, pendingTracks());
    ASSERT_TRUE (activate (0.0, 2.0));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED").empty(); }));
    // Far below the 4512000 samples of the song before, so a length left over from it would show
    // here.
    EXPECT_EQ (engine.getGraphForTesting().getMusicPathEnd().getTotalLength(), 40000); // the longest cached stem at 44.1 kHz
}
} // namespace quorvelle::test

namespace quorvelle::test
{
TEST_F (EngineOfflineStretch, ALoadSendsTheWaveformPeaksOfItsStemsButNotOfTheClick)
{
    // Both rows load the same sound under the same track id. The type alone decides whether the
    // stem contributes peaks.
    const struct { const char* name; const char* type; size_t peaks; } rows[] = { { "keys", "MELODIC", 8 }, { "click", "CLICK", 0 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        clearEvents();
        const auto file = temp / (juce::String (row.name) + ".wav");
        ASSERT_TRUE (writeAudioFile (file, makeSine (2, stemSamples, rate, 440.0, 0.5f), rate, FixtureFormat::wav16));
        const auto tracks = juce::JSON::parse (R"([{"id": "a", "name": "a", "instrumentType": ")" + juce::String (row.type) + R"(", "url": "file://)"
                                               + file.getFullPathName() + "\"}]");
        engine.loadSession (tracks, {}, {}, juce::JSON::parse ("[4, 4]"), {}, 120.0, 8, row.name, false, 0.0);
        // Waits for the waveform event itself and not for the end of the load. A song with nothing
        // but a click has to send one as well, with empty lists.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("WAVEFORM_UPDATE").empty(); }, 60000));
        const auto update = eventsOf ("WAVEFORM_UPDATE")[0];
        EXPECT_EQ (update.getProperty ("songId", {}).toString(), row.name);
        for (const char* key : { "peaks", "peaksMin", "peaksMax" })
        {
            // Tells an empty list from a missing property, which would have a size of 0 too.
            ASSERT_NE (update.getProperty (key, {}).getArray(), nullptr) << key;
            EXPECT_EQ ((size_t) update.getProperty (key, {}).size(), row.peaks) << key;
        }
    }
    // Counted once after both rows: the warning belongs to the click song, and the melodic one
    // must not add another.
    EXPECT_EQ (log.count ("PeakGenerator: WARNING - No valid tracks for waveform generation (all readers failed or empty)"), 1);
}
} // namespace quorvelle::test
