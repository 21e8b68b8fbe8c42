// The preloader on its own, without an engine: a session handed back through its hook with the
// events of its run, the count-overlay premix asked of its hook, a cancelled run that hands back
// nothing, a pre-stretch that writes into the storage root's cache and reads it back (an older
// build's file gaining its record), and a head-only pre-stretch of stems of two rates.
#include "audio/loading/Preloader.h"

#include "audio/loading/MemoryAdmission.h"
#include "audio/loading/StretchCache.h"
#include "platform/SystemProbes.h"
#include "tests/audio/loading/LoaderTestClient.h"
#include "tests/support/MessageLoop.h"

#include <cstring>

using namespace quorvelle;
using test::FixtureFormat;

namespace
{
class PreloaderTest : public ::testing::Test
{
protected:
    PreloaderTest()
    {
        Preloader::Hooks hooks;
        hooks.onSession = [this] (std::shared_ptr<PreloadedSession> session)
        {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            sessions.push_back (std::move (session));
        };
        hooks.storageRoot = [this] { return root; };
        hooks.musicPremix = [this] (const PreloadedSession& session, double startSec, double endSec)
        {
            premixAsks.push_back ({ (int) session.tracks.size(), startSec, endSec });
            return std::make_unique<juce::AudioBuffer<float>> (2, (int) ((endSec - startSec) * session.sampleRate));
        };
        preloader = std::make_unique<Preloader> (client.make(), std::move (hooks));
    }
    ~PreloaderTest() override { preloader->stopWithin (30000); }

    PreloadRequest request (juce::Array<juce::var> stems)
    {
        PreloadRequest r;
        r.songId = "next-song";
        r.bpm = 120.0;
        r.numBars = 12;
        r.deviceSampleRate = 48000.0;
        r.tracks = SongTrackList::fromList (stems);
        return r;
    }

    struct PremixAsk
    {
        int tracks;
        double startSec, endSec;
    };
    test::LoaderTestClient client;
    juce::File root { client.temp / "root" };
    std::vector<std::shared_ptr<PreloadedSession>> sessions;
    std::vector<PremixAsk> premixAsks;
    std::unique_ptr<Preloader> preloader;
};
} // namespace

// Two stems that open and one that does not: the session carries the request's song and the two
// stems, the missing one answers TRACK_LOAD_ERROR and is left out of the progress, the premix of
// the overlay window comes from the hook, and every event is sent on the message thread.
TEST_F (PreloaderTest, APreloadHandsBackItsSessionWithItsEventsAndThePremixOfItsHook)
{
    auto r = request ({ client.stem ("a", client.stemFile ("a.wav", 2, 1.0, 44100.0, FixtureFormat::wav16)),
                        client.stem ("gone", (client.temp / "gone.wav").getFullPathName()),
                        client.stem ("b", client.stemFile ("b.wav", 1, 0.5, 44100.0, FixtureFormat::wav24)) });
    r.countOverlayStartSec = 0.25;
    r.countOverlayEndSec = 0.75;
    preloader->startPreload (r);
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! sessions.empty(); }, 30000));

    const auto& session = *sessions[0];
    EXPECT_EQ (session.songId, "next-song");
    EXPECT_EQ (session.numBars, 12);
    EXPECT_EQ (session.sampleRate, 44100.0);
    ASSERT_EQ (session.tracks.size(), 2u);
    EXPECT_EQ (session.tracks[0].trackId, "a");
    EXPECT_NE (session.tracks[0].samples->int16Channels, nullptr);
    EXPECT_EQ (session.tracks[1].trackId, "b");
    ASSERT_NE (session.tracks[1].samples->buffer, nullptr);
    EXPECT_EQ (session.tracks[1].samples->buffer->getNumSamples(), 22050);

    ASSERT_EQ (premixAsks.size(), 1u);
    EXPECT_EQ (premixAsks[0].tracks, 2);
    EXPECT_EQ (premixAsks[0].startSec, 0.25);
    EXPECT_EQ (premixAsks[0].endSec, 0.75);
    ASSERT_NE (session.premix, nullptr);
    EXPECT_EQ (session.premix->getNumSamples(), 22050);
    EXPECT_EQ (session.premixStartSec, 0.25);
    EXPECT_EQ (session.premixEndSec, 0.75);

    EXPECT_TRUE (client.everyEventOnMessageThread());
    const auto errors = client.eventsOf ("TRACK_LOAD_ERROR");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["trackId"].toString(), "gone");
    EXPECT_EQ (client.eventsOf ("PRELOAD_PROGRESS").size(), 2u);
}

// A run cancelled before the message loop turns hands back neither its session nor its events,
// whether it had finished by then or not.
TEST_F (PreloaderTest, ACancelledRunHandsBackNothing)
{
    preloader->startPreload (request ({ client.stem ("a", client.stemFile ("a.wav", 2, 1.0, 44100.0, FixtureFormat::wav16)) }));
    const auto end = juce::Time::getMillisecondCounter() + 30000;
    while (preloader->isBusy() && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (5);
    ASSERT_FALSE (preloader->isBusy());
    preloader->cancelRun();
    test::runMessageLoopFor (200);
    EXPECT_TRUE (sessions.empty());
    EXPECT_TRUE (client.events.empty());

    // The next request is served as usual.
    preloader->startPreload (request ({ client.stem ("a", (client.temp / "a.wav").getFullPathName()) }));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! sessions.empty(); }, 30000));
    EXPECT_EQ (sessions[0]->tracks.size(), 1u);
}

// A tempo change renders each stem to its new length and writes it into the cache under the hook's
// storage root; the same request again reads the stems back from there.
TEST_F (PreloaderTest, APreStretchWritesTheStorageRootsCacheAndReadsItBackNextTime)
{
    auto r = request ({ client.stem ("a", client.stemFile ("a.wav", 2, 1.0, 44100.0, FixtureFormat::wav16)) });
    r.stretchBpm = 150.0; // 1.25 times faster
    const auto expectedLength = (int) std::llround (44100.0 / 1.25);
    const auto cacheFile = stretchCachePath (root, "next-song", "a", 1.25, 0.0f, 44100.0);

    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE (pass == 0 ? "rendered" : "from the cache");
        preloader->startPreload (r);
        ASSERT_TRUE (test::runMessageLoopUntil ([&] { return (int) sessions.size() == pass + 1; }, 60000));
        const auto& session = *sessions.back();
        EXPECT_TRUE (session.wasPreStretched);
        EXPECT_EQ (session.stretchBpm, 150.0);
        ASSERT_EQ (session.tracks.size(), 1u);
        const auto& samples = *session.tracks[0].samples;
        const auto length = samples.buffer != nullptr ? samples.buffer->getNumSamples()
                                                      : (samples.int16Channels != nullptr ? (int) samples.int16Channels->front().numSamples : -1);
        EXPECT_EQ (length, expectedLength);
        EXPECT_TRUE (isStretchCacheFilePresent (cacheFile));
    }
    EXPECT_TRUE (client.logged ("cache HIT"));
    EXPECT_FALSE (client.eventsOf ("PRELOAD_STRETCH_PROGRESS").empty());
}

// A pre-stretch that finds the cache file an older build left (no record): a whole one is read
// back and gains its record; one whose last 0.1 s are zeros where its stem sounds is rendered
// again and written anew, with a record of its own.
TEST_F (PreloaderTest, APreStretchGivesAnOlderBuildsWholeCacheFileItsRecordAndRendersAZeroedTailAgain)
{
    auto r = request ({ client.stem ("a", client.stemFile ("a.wav", 2, 1.0, 44100.0, FixtureFormat::wav16)) });
    r.stretchBpm = 150.0; // 1.25 times faster
    const auto expectedLength = (int) std::llround (44100.0 / 1.25);
    const auto cacheFile = stretchCachePath (root, "next-song", "a", 1.25, 0.0f, 44100.0);
    preloader->startPreload (r);
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return sessions.size() == 1; }, 60000));
    juce::MemoryBlock written;
    ASSERT_TRUE (cacheFile.loadFileAsData (written));

    const struct
    {
        const char* name;
        size_t zeroedBytes;
        const char* line;
    } rows[] = {
        { "whole", 0, "record written for " },
        { "its last 0.1 s zeroed", (size_t) (0.1 * 44100.0) * 4, "s are zeros where its original sounds" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        juce::MemoryBlock older (written);
        std::memset (static_cast<char*> (older.getData()) + older.getSize() - row.zeroedBytes, 0, row.zeroedBytes);
        ASSERT_TRUE (cacheFile.replaceWithData (older.getData(), older.getSize()));
        ASSERT_TRUE (stretchCacheRecordFile (cacheFile).deleteFile());

        const auto before = sessions.size();
        preloader->startPreload (r);
        ASSERT_TRUE (test::runMessageLoopUntil ([&] { return sessions.size() == before + 1; }, 60000));
        EXPECT_TRUE (client.logged (row.line));
        const auto& samples = *sessions.back()->tracks[0].samples;
        juce::AudioBuffer<float> audio;
        if (samples.buffer != nullptr)
            audio.makeCopyOf (*samples.buffer);
        else if (samples.int16Channels != nullptr)
            audio = std::move (*floatFromInt16 (*samples.int16Channels));
        ASSERT_EQ (audio.getNumSamples(), expectedLength);
        EXPECT_GT (audio.getMagnitude (0, expectedLength - 2205, 2205), 0.1f) << "the stem sounds to its end";
        const auto record = readStretchCacheRecord (cacheFile);
        ASSERT_TRUE (record.has_value());
        EXPECT_EQ (record->fileBytes, cacheFile.getSize());
        EXPECT_EQ (record->samples, expectedLength);
    }
    EXPECT_FALSE (client.logged ("no record written"));
}

// A head-only tempo change of a song whose stems have two rates: each stem's cache was written
// when it was a song of its own (at its own rate). The stem at the session's rate starts from its
// cached head; the other one's cache is at another rate than the session plays, so it is rendered
// again at the session's rate, not served from a file the session never reads (which left it
// without any audio, dropped from the song). Whichever stem settles the session's rate, both hold
// audio of the stretched length at that rate.
TEST_F (PreloaderTest, AHeadOnlyStretchServesFromTheCacheOnlyWhatIsCachedAtTheSessionRate)
{
    const auto a = client.stem ("a", client.stemFile ("a.wav", 2, 1.0, 48000.0, FixtureFormat::wav16));
    const auto b = client.stem ("b", client.stemFile ("b.wav", 2, 1.0, 44100.0, FixtureFormat::wav16));
    for (const auto& alone : { a, b })
    {
        auto r = request ({ alone });
        r.stretchBpm = 150.0;
        preloader->startPreload (r);
        const auto expected = sessions.size() + 1;
        ASSERT_TRUE (test::runMessageLoopUntil ([&] { return sessions.size() == expected; }, 60000));
    }
    ASSERT_TRUE (isStretchCacheFilePresent (stretchCachePath (root, "next-song", "a", 1.25, 0.0f, 48000.0)));
    ASSERT_TRUE (isStretchCacheFilePresent (stretchCachePath (root, "next-song", "b", 1.25, 0.0f, 44100.0)));

    auto r = request ({ a, b });
    r.stretchBpm = 150.0;
    r.headOnly = true;
    r.headLengthSec = 0.5;
    preloader->startPreload (r);
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return sessions.size() == 3; }, 60000));
    const auto& session = *sessions.back();
    ASSERT_TRUE (session.sampleRate == 44100.0 || session.sampleRate == 48000.0) << session.sampleRate;
    ASSERT_EQ (session.tracks.size(), 2u);
    for (const auto& track : session.tracks)
    {
        SCOPED_TRACE (track.trackId.toStdString());
        ASSERT_TRUE (track.holdsAudio());
        EXPECT_NEAR ((double) track.samples->numSamples(), session.sampleRate / 1.25, 2.0);
    }
}

// What the preloader does with its admission's answer: a request that does not fit answers
// PRELOAD_SKIPPED at once and never runs, one whose head fits runs as a head-only preload, and one
// with free memory unknown runs as asked. The free memory of each row is set around the reserve
// the admission asks on this machine.
TEST_F (PreloaderTest, TheAdmissionSkipsDegradesOrStartsTheRequest)
{
    const auto path = client.stemFile ("a.wav", 2, 2.0, 44100.0, FixtureFormat::wav16);
    PreloadAdmissionInput probe;
    probe.trackCount = 1;
    probe.durationSec = 600.0;
    probe.availableBytes = 0;
    probe.totalPhysicalBytes = admissionTotalPhysicalBytes (platform::totalPhysicalMemoryBytes());
    const auto refused = decidePreloadAdmission (probe);
    ASSERT_FALSE (refused.start);
    const auto headFits = refused.reserveBytes + (refused.estimatedBytes / 20 + refused.estimatedBytes) / 2;

    const struct
    {
        const char* name;
        juce::int64 available;
        Preloader::Admission admission;
        bool headOnly;
    } rows[] = {
        { "nothing free", 0, Preloader::Admission::skipped, false },
        { "only the head fits", headFits, Preloader::Admission::degradedToHeadOnly, true },
        { "free memory unknown", -1, Preloader::Admission::started, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        sessions.clear();
        client.events.clear();
        auto r = request ({ client.stem ("a", path) });
        r.songId = row.name;
        EXPECT_EQ (preloader->admitAndStart (r, 600.0, row.available), row.admission);
        const auto skipped = client.eventsOf ("PRELOAD_SKIPPED");
        if (row.admission == Preloader::Admission::skipped)
        {
            ASSERT_EQ (skipped.size(), 1u) << "sent before the call returns";
            EXPECT_EQ (skipped[0]["songId"].toString(), row.name);
            EXPECT_FALSE (preloader->isBusy());
            test::runMessageLoopFor (100);
            EXPECT_TRUE (sessions.empty());
            continue;
        }
        EXPECT_TRUE (skipped.empty());
        ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! sessions.empty(); }, 30000));
        ASSERT_EQ (sessions[0]->tracks.size(), 1u);
        EXPECT_EQ (sessions[0]->tracks[0].isHeadOnly, row.headOnly);
    }
}

// With no thread to spare a preload says so: PRELOAD_FAILED "no-thread", whether the preloader
// itself or every stem's worker found none, never "read-failed".
TEST_F (PreloaderTest, WithoutAThreadAPreloadFailsWithThatReason)
{
    const auto stem = client.stem ("a", client.stemFile ("a.wav", 2, 0.5, 44100.0, FixtureFormat::wav16));
    const auto reasons = [this]
    {
        std::vector<juce::String> found;
        for (const auto& e : client.eventsOf ("PRELOAD_FAILED"))
            found.push_back (e["reason"].toString());
        return found;
    };

    preloader->setPoolThreadStartForTesting ([] (const std::function<void()>&) -> std::thread
    { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); });
    preloader->startPreload (request ({ stem }));
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return ! reasons().empty(); }, 30000));
    EXPECT_EQ (reasons(), std::vector<juce::String> { "no-thread" });
    ASSERT_EQ (client.eventsOf ("TRACK_LOAD_ERROR").size(), 1u);
    EXPECT_TRUE (client.eventsOf ("TRACK_LOAD_ERROR")[0]["diag"].toString().contains ("no thread to decode it")) << client.eventsOf ("TRACK_LOAD_ERROR")[0]["diag"].toString();
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return ! preloader->isBusy(); }, 30000));

    preloader->stopWithin (30000);
    preloader->setThreadRefusalForTesting (true);
    preloader->startPreload (request ({ stem }));
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return reasons().size() == 2; }, 30000));
    EXPECT_EQ (reasons()[1], "no-thread");
    EXPECT_TRUE (sessions.empty());
}
