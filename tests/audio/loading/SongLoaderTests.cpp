// The song loader on its own, without an engine: a song load handed back through its hook with the
// song id and the lead silence the hooks give, its events sent on the message thread, the
// complement fill of head-only stems, and a load of stretch-cache files.
#include "audio/loading/SongLoader.h"

#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/audio/loading/LoaderTestClient.h"
#include "tests/support/HoldingFormat.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadGate.h"
#include "platform/ThreadsLetGo.h"
#include "audio/loading/WatchedWork.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvelle;
using test::FixtureFormat;

namespace
{
struct SongLoaded
{
    std::shared_ptr<TrackLoadResult> result;
    int ticket = 0;
    bool onMessageThread = false;
};

class SongLoaderTest : public ::testing::Test
{
protected:
    SongLoaderTest()
    {
        hooks.loadingSongId = [] { return juce::String ("song-under-test"); };
        hooks.leadPadSeconds = [this] { return leadPadSeconds; };
        hooks.onSongLoaded = [this] (std::shared_ptr<TrackLoadResult> result, int ticket)
        { loaded.push_back ({ std::move (result), ticket, juce::MessageManager::getInstance()->isThisTheMessageThread() }); };
        hooks.onCacheLoaded = [this] (std::shared_ptr<StretchCacheActivation> activation, int ticket)
        {
            cacheLoaded.push_back (std::move (activation));
            cacheTickets.push_back (ticket);
        };
        hooks.onStemsCompleted = [this] (const std::vector<std::shared_ptr<StemSamples>>& samples) { completed.push_back (samples); };
        loader = std::make_unique<SongLoader> (client.make(), hooks);
    }
    ~SongLoaderTest() override
    {
        if (loader != nullptr)
            loader->stopWithin (30000);
    }

    // The whole file as 16-bit samples, read the way the loader reads it.
    std::vector<Int16ChannelData> reference (const juce::String& path)
    {
        std::vector<Int16ChannelData> channels;
        auto reader = openLocalReader (client.formats, path);
        EXPECT_NE (reader, nullptr);
        if (reader != nullptr)
        {
            EXPECT_TRUE (readAllToInt16 (reader.get(), channels, StopCheck {}));
        }
        return channels;
    }

    test::LoaderTestClient client;
    SongLoader::Hooks hooks;
    double leadPadSeconds = 0.0;
    std::vector<SongLoaded> loaded;
    std::vector<std::shared_ptr<StretchCacheActivation>> cacheLoaded;
    std::vector<int> cacheTickets;
    std::vector<std::vector<std::shared_ptr<StemSamples>>> completed;
    std::unique_ptr<SongLoader> loader;
};

// A stereo stem of `length` samples of which only the head is loaded yet: nothing decoded.
std::shared_ptr<StemSamples> headOnlySamples (juce::int64 length)
{
    auto samples = std::make_shared<StemSamples>();
    samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (2);
    for (auto& channel : *samples->int16Channels)
        channel.allocate (length, platform::ZeroedPageUse::sparse);
    samples->loadMap.reset (length);
    return samples;
}

// The fill of such a stem from a quarter of its length on, from `url`, marked complete once filled.
ComplementFillJob fillJob (const juce::String& id, const juce::String& url, juce::int64 length)
{
    ComplementFillJob job;
    job.samples = headOnlySamples (length);
    job.sourceUrl = url;
    job.trackId = id;
    job.trackName = id + " name";
    job.fromSample = length / 4;
    job.toSample = length;
    job.markComplete = true;
    return job;
}
} // namespace

// Four stems, one missing: the three that open come back in request order under the request's
// ticket, each on the road its bits ask for and with the hooks' lead silence before it; the stem at
// another rate is converted to the first stem's; every event carries the hooks' song id and is
// sent on the message thread.
TEST_F (SongLoaderTest, ASongLoadHandsBackItsStemsInOrderWithItsEventsOnTheMessageThread)
{
    leadPadSeconds = 0.5;
    loader->setCpuCountForTesting (1); // the first stem settles the song's rate
    juce::Array<juce::var> stems { client.stem ("a", client.stemFile ("a.wav", 2, 1.0, 44100.0, FixtureFormat::wav16), -6.0),
                                   client.stem ("b", client.stemFile ("b.wav", 1, 0.5, 44100.0, FixtureFormat::wav24)),
                                   client.stem ("c", (client.temp / "missing.wav").getFullPathName()),
                                   client.stem ("d", client.stemFile ("d.wav", 2, 0.25, 48000.0, FixtureFormat::wav16)) };
    loader->startLoad (SongTrackList::fromList (stems), 48000.0, 7, SongTrackList::fromList (juce::JSON::parse (R"([{"id": "peaks"}])")));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! loaded.empty(); }, 30000));

    ASSERT_EQ (loaded.size(), 1u);
    EXPECT_EQ (loaded[0].ticket, 7);
    EXPECT_TRUE (loaded[0].onMessageThread);
    const auto& result = *loaded[0].result;
    EXPECT_EQ (result.sampleRate, 44100.0);
    ASSERT_EQ (result.peakTracks.size(), 1);
    EXPECT_EQ (result.peakTracks[0].id, "peaks");
    ASSERT_EQ (result.tracks.size(), 3u);
    struct Expected
    {
        const char* id;
        bool int16;
        int channels, samples;
    };
    const Expected expected[] = { { "a", true, 2, 44100 + 22050 },
                                  { "b", false, 1, 22050 + 22050 },
                                  { "d", true, 2, (int) std::lround ((12000 + 24000) * 44100.0 / 48000.0) } };
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (expected[i].id);
        const auto& entry = result.tracks[i];
        EXPECT_EQ (entry.trackId, expected[i].id);
        EXPECT_EQ (entry.track->isInt16, expected[i].int16);
        EXPECT_EQ (entry.track->samples->int16Channels != nullptr, expected[i].int16);
        EXPECT_EQ (entry.track->getNumChannels(), expected[i].channels);
        EXPECT_NEAR (entry.track->getNumSamples(), expected[i].samples, 2);
        EXPECT_NE (entry.track->tap, nullptr);
    }
    EXPECT_NEAR (result.tracks[0].track->volume, std::pow (10.0f, -6.0f / 20.0f), 1e-6);

    EXPECT_TRUE (client.everyEventOnMessageThread());
    const auto errors = client.eventsOf ("TRACK_LOAD_ERROR");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["trackId"].toString(), "c");
    EXPECT_EQ (errors[0]["songId"].toString(), "song-under-test");
    const auto progress = client.eventsOf ("LOAD_PROGRESS");
    ASSERT_EQ (progress.size(), 4u); // the failed stem counts too
    for (size_t i = 0; i < progress.size(); ++i)
    {
        EXPECT_EQ ((int) progress[i]["trackIndex"], (int) i);
        EXPECT_EQ (progress[i]["songId"].toString(), "song-under-test");
    }
    EXPECT_EQ ((int) progress.back()["progress"], 100);
}

// A length the load had to find by decoding (a FLAC without its length) goes with its result, so
// that the peaks of the song do not count it again; a stem whose header gave its length, none.
TEST_F (SongLoaderTest, TheLengthsASongLoadCountedGoWithItsResultForThePeaks)
{
    const auto counted = client.temp / "piped.flac";
    ASSERT_TRUE (test::hostile::writeBytes (counted, test::hostile::constantFlac (2, 2 * 44100, false)));
    juce::Array<juce::var> stems { client.stem ("flac", counted.getFullPathName()),
                                   client.stem ("wav", client.stemFile ("stated.wav", 2, 1.0, 44100.0, FixtureFormat::wav16)) };
    loader->startLoad (SongTrackList::fromList (stems), 44100.0, 1, {});
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! loaded.empty(); }, 30000));

    const auto& result = *loaded[0].result;
    ASSERT_EQ (result.tracks.size(), 2u);
    ASSERT_EQ (result.downloads.size(), 1u);
    EXPECT_EQ (result.downloads[0].url, counted.getFullPathName());
    EXPECT_TRUE (result.downloads[0].data.isEmpty());
    EXPECT_EQ (result.downloads[0].countedLength, 2 * 44100);
}

// The fill writes the rest of each head-only stem, sample for sample as a whole decode, and hands
// back only the samples of the jobs that asked to be marked complete.
TEST_F (SongLoaderTest, TheComplementFillCompletesEachStemAndReportsOnlyTheMarkedOnes)
{
    const auto path = client.stemFile ("whole.wav", 2, 2.0, 44100.0, FixtureFormat::wav16);
    const auto whole = reference (path);
    ASSERT_EQ (whole.size(), 2u);
    const auto length = whole[0].numSamples;

    std::vector<ComplementFillJob> jobs (2);
    jobs[0].samples = headOnlySamples (length);
    jobs[0].sourceUrl = path;
    jobs[0].toSample = length;
    jobs[0].markComplete = true;
    jobs[1].samples = headOnlySamples (length);
    jobs[1].sourceUrl = "file://" + path;
    jobs[1].fromSample = length / 2;
    jobs[1].toSample = length;
    const auto marked = jobs[0].samples, unmarked = jobs[1].samples;

    loader->startComplementFill (std::move (jobs));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! completed.empty(); }, 30000));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! loader->isBusy(); }, 30000));
    test::runMessageLoopFor (50);

    ASSERT_EQ (completed.size(), 1u);
    ASSERT_EQ (completed[0].size(), 1u);
    EXPECT_EQ (completed[0][0], marked);
    for (int c = 0; c < 2; ++c)
    {
        const auto& want = whole[(size_t) c].samples;
        const auto& full = (*marked->int16Channels)[(size_t) c].samples;
        const auto& half = (*unmarked->int16Channels)[(size_t) c].samples;
        EXPECT_TRUE (std::equal (full.get(), full.get() + length, want.get())) << "channel " << c;
        EXPECT_TRUE (std::equal (half.get() + length / 2, half.get() + length, want.get() + length / 2)) << "channel " << c;
    }
}

// A head-only stem the fill cannot complete is named with its reason (TRACK_LOAD_ERROR, worded as
// a song load words it) and keeps its head; the stem it can complete beside them is completed.
TEST_F (SongLoaderTest, AStemTheFillCannotCompleteIsNamedWithItsReason)
{
    const auto path = client.stemFile ("whole.wav", 2, 1.0, 44100.0, FixtureFormat::wav16);
    const auto whole = reference (path);
    ASSERT_EQ (whole.size(), 2u);
    const auto length = whole[0].numSamples;
    // The file a stem's head came from, cut to half its length since.
    const auto shorter = client.stemFile ("shorter.wav", 2, 0.5, 44100.0, FixtureFormat::wav16);
    const auto missing = (client.temp / "missing.wav").getFullPathName();

    const struct
    {
        const char* id;
        juce::String url;
        juce::String diag; // empty: completed
    } rows[] = {
        { "whole", "file://" + path, {} },
        { "missing", "file://" + missing, "exists=NO path=" + missing },
        { "changed", "file://" + shorter,
          "refused: the file is 2 channels of " + juce::String (length / 2) + " samples, the stem loaded from it 2 of " + juce::String (length) },
    };
    std::vector<ComplementFillJob> jobs;
    for (const auto& row : rows)
        jobs.push_back (fillJob (row.id, row.url, length));
    loader->startComplementFill (std::move (jobs));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! completed.empty(); }, 30000));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! loader->isBusy(); }, 30000));
    test::runMessageLoopFor (50);

    ASSERT_EQ (completed.size(), 1u);
    EXPECT_EQ (completed[0].size(), 1u) << "only the whole stem is complete";
    const auto errors = client.eventsOf ("TRACK_LOAD_ERROR");
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        std::vector<juce::var> named;
        for (const auto& e : errors)
            if (e["trackId"].toString() == row.id)
                named.push_back (e);
        if (row.diag.isEmpty())
        {
            EXPECT_TRUE (named.empty());
            continue;
        }
        ASSERT_EQ (named.size(), 1u);
        EXPECT_EQ (named[0]["diag"].toString(), row.diag);
        EXPECT_EQ (named[0]["trackName"].toString(), juce::String (row.id) + " name");
        EXPECT_EQ (named[0]["url"].toString(), row.url);
        EXPECT_EQ (named[0]["songId"].toString(), "song-under-test");
    }
    EXPECT_TRUE (client.everyEventOnMessageThread());
}

// The fill takes a length the preload counted (a FLAC without its length) only for the file it
// was counted from: a stream of another length put at the same path since, rewritten in place or
// renamed over it, is counted anew and refused for its shape; the file left as it was is filled.
TEST_F (SongLoaderTest, TheFillTakesACountedLengthOnlyForTheFileItWasCountedFrom)
{
    const juce::int64 length = 2 * 44100;
    const struct
    {
        const char* id;
        std::function<bool (const juce::File&)> change; // null: left as it was
        juce::int64 lengthNow;
    } rows[] = {
        { "unchanged", nullptr, length },
        { "rewritten-in-place", [] (const juce::File& f)
          {
              const auto bytes = test::hostile::constantFlac (2, (uint64_t) length / 2, false, 2000);
              juce::FileOutputStream out (f);
              return out.openedOk() && out.setPosition (0) && out.truncate().wasOk() && out.write (bytes.data(), bytes.size());
          },
          length / 2 },
        { "renamed-over", [this] (const juce::File& f)
          {
              const auto next = client.temp / "next.flac";
              return test::hostile::writeBytes (next, test::hostile::constantFlac (2, (uint64_t) length * 2, false, 3000)) && next.moveFileTo (f);
          },
          length * 2 },
    };
    std::vector<ComplementFillJob> jobs;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        const auto file = client.temp / (juce::String (row.id) + ".flac");
        ASSERT_TRUE (test::hostile::writeBytes (file, test::hostile::constantFlac (2, (uint64_t) length, false)));
        // The preload's open counts the length.
        StemOpenOptions preload;
        ASSERT_NE (openLocalReader (client.formats, file.getFullPathName(), nullptr, &preload), nullptr);
        ASSERT_EQ (preload.countedLength, length);
        if (row.change != nullptr)
        {
            ASSERT_TRUE (row.change (file));
        }
        auto job = fillJob (row.id, file.getFullPathName(), length);
        job.fromSample = 0;
        job.countedLength = preload.countedLength;
        job.countedOf = preload.countedOf;
        jobs.push_back (std::move (job));
    }
    const auto unchanged = jobs[0].samples;
    loader->startComplementFill (std::move (jobs));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! completed.empty(); }, 30000));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! loader->isBusy(); }, 30000));
    test::runMessageLoopFor (50);

    ASSERT_EQ (completed.size(), 1u);
    ASSERT_EQ (completed[0].size(), 1u);
    EXPECT_EQ (completed[0][0], unchanged);
    EXPECT_EQ ((*unchanged->int16Channels)[0].samples[length - 1], 1000);
    const auto errors = client.eventsOf ("TRACK_LOAD_ERROR");
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        std::vector<juce::String> diags;
        for (const auto& e : errors)
            if (e["trackId"].toString() == row.id)
                diags.push_back (e["diag"].toString());
        const std::vector<juce::String> expected { "refused: the file is 2 channels of " + juce::String (row.lengthNow)
                                                   + " samples, the stem loaded from it 2 of " + juce::String (length) };
        EXPECT_EQ (diags, row.change == nullptr ? std::vector<juce::String>() : expected);
    }
}

// A stretched file at the matched rate, an original at another rate (converted, with the
// activation's lead silence), a missing file and a file that is not audio: the two that read land
// in their own slots, the others stay empty, and the activation comes back under its ticket.
TEST_F (SongLoaderTest, ACacheLoadFillsTheSlotsOfTheFilesThatReadAndLeavesTheOthersEmpty)
{
    auto activation = std::make_shared<StretchCacheActivation>();
    activation->songId = "cached";
    activation->matchedRate = 44100.0;
    activation->leadPadSeconds = 0.25;
    const auto notAudio = client.temp / "notes.wav";
    ASSERT_TRUE (notAudio.replaceWithText ("not a wave file"));
    const auto file = [] (const juce::String& path, bool unchanged)
    {
        StretchCacheStem stem;
        stem.file = path;
        stem.unchanged = unchanged;
        return stem;
    };
    activation->stems = { file (client.stemFile ("stretched.wav", 2, 1.0, 44100.0, FixtureFormat::wav16), false),
                          file (client.stemFile ("original.wav", 1, 0.5, 48000.0, FixtureFormat::wav24), true),
                          file ((client.temp / "gone.wav").getFullPathName(), false), file (notAudio.getFullPathName(), false) };

    loader->startCacheLoad (activation, 3);
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! cacheLoaded.empty(); }, 30000));

    ASSERT_EQ (cacheLoaded.size(), 1u);
    EXPECT_EQ (cacheLoaded[0], activation);
    EXPECT_EQ (cacheTickets[0], 3);
    const auto& decoded = activation->decoded;
    ASSERT_EQ (decoded.size(), 4u);
    ASSERT_NE (decoded[0], nullptr);
    EXPECT_NE (decoded[0]->samples->int16Channels, nullptr);
    EXPECT_EQ (decoded[0]->getNumSamples(), 44100);
    ASSERT_NE (decoded[1], nullptr);
    EXPECT_NE (decoded[1]->samples->buffer, nullptr);
    EXPECT_NEAR (decoded[1]->getNumSamples(), (int) std::lround ((24000 + 12000) * 44100.0 / 48000.0), 2);
    EXPECT_EQ (decoded[2], nullptr);
    EXPECT_EQ (decoded[3], nullptr);
    EXPECT_TRUE (client.logged ("activateFromStretchCache: FAILED to open/read (or empty): " + (client.temp / "gone.wav").getFullPathName()));
}

namespace
{
std::vector<juce::var> errorsOf (const test::LoaderTestClient& client, const juce::String& trackId)
{
    std::vector<juce::var> named;
    for (const auto& e : client.eventsOf ("TRACK_LOAD_ERROR"))
        if (e["trackId"].toString() == trackId)
            named.push_back (e);
    return named;
}
} // namespace

// A fill whose read stops showing signs of life names its stem with that reason, while the other
// stem of the fill is completed; the run ends without waiting for the read.
TEST_F (SongLoaderTest, AStalledFillNamesItsStemAndTheOthersAreFilled)
{
    auto gate = std::make_shared<test::ThreadGate>();
    client.formats.registerFormat (new test::HoldingFormat (gate, ".hold"), false);
    loader->setFillStallLimitForTesting (300.0);
    const auto path = client.stemFile ("whole.wav", 2, 1.0, 44100.0, FixtureFormat::wav16);
    const auto length = reference (path)[0].numSamples;
    const auto held = client.temp / "share.hold";
    ASSERT_TRUE (held.replaceWithText ("bytes of a hung share"));

    std::vector<ComplementFillJob> jobs;
    jobs.push_back (fillJob ("held", "file://" + held.getFullPathName(), length));
    jobs.push_back (fillJob ("whole", "file://" + path, length));
    loader->startComplementFill (std::move (jobs));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! completed.empty(); }, 30000));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! errorsOf (client, "held").empty(); }, 30000));
    EXPECT_TRUE (test::runMessageLoopUntil ([this] { return ! loader->isBusy(); }, 30000)) << "the run waits for the held read";

    EXPECT_EQ (completed[0].size(), 1u) << "the whole stem is complete";
    const auto named = errorsOf (client, "held");
    ASSERT_EQ (named.size(), 1u);
    EXPECT_TRUE (named[0]["diag"].toString().startsWith ("fill stalled: no progress in")) << named[0]["diag"].toString();
    EXPECT_EQ (named[0]["trackName"].toString(), "held name");
    EXPECT_TRUE (errorsOf (client, "whole").empty());

    gate->open();
    for (int i = 0; i < 2000 && workersStillStuck() > 0; ++i)
        juce::Thread::sleep (10);
    test::runMessageLoopFor (50);
    EXPECT_EQ (errorsOf (client, "held").size(), 1u) << "the held read, once it returns, says nothing more";
}

// A cache load whose read of one stem's file never returns (a hung share): the stalled read leaves
// that stem out as a failed read does and the others load; and a loader destroyed while such a read
// is held returns without waiting for it, posting nothing.
TEST_F (SongLoaderTest, AHeldCacheReadLeavesItsStemOutAndNeverHoldsTheEnd)
{
    auto gate = std::make_shared<test::ThreadGate>();
    client.formats.registerFormat (new test::HoldingFormat (gate, ".hold"), false);
    // Whatever happens below, the held reads are let go before the fixture goes.
    struct OpenAtEnd
    {
        std::shared_ptr<test::ThreadGate> gate;
        ~OpenAtEnd()
        {
            gate->open();
            for (int i = 0; i < 2000 && workersStillStuck() > 0; ++i)
                juce::Thread::sleep (10);
        }
    } openAtEnd { gate };
    const auto held = (client.temp / "share.hold").getFullPathName();
    ASSERT_TRUE (juce::File (held).replaceWithText ("bytes of a hung share"));
    const auto cacheLoadOf = [] (std::vector<std::pair<juce::String, bool>> files)
    {
        auto activation = std::make_shared<StretchCacheActivation>();
        activation->songId = "cached";
        activation->matchedRate = 44100.0;
        for (const auto& [path, unchanged] : files)
        {
            StretchCacheStem stem;
            stem.file = path;
            stem.unchanged = unchanged;
            activation->stems.push_back (stem);
        }
        return activation;
    };

    // The stall: the held stem is left out, the stems around it load (the long one in pieces).
    loader->setCacheStallLimitForTesting (300.0);
    const auto stretched = client.stemFile ("stretched.wav", 2, 30.0, 44100.0, FixtureFormat::wav16);
    auto activation = cacheLoadOf ({ { stretched, false },
                                     { held, true },
                                     { client.stemFile ("original.wav", 1, 0.5, 44100.0, FixtureFormat::wav16), true } });
    loader->startCacheLoad (activation, 4);
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! cacheLoaded.empty(); }, 20000)) << "the load waits for the held read";
    EXPECT_EQ (cacheTickets[0], 4);
    ASSERT_EQ (activation->decoded.size(), 3u);
    ASSERT_NE (activation->decoded[0], nullptr);
    EXPECT_EQ (activation->decoded[0]->getNumSamples(), 30 * 44100);
    const auto whole = reference (stretched);
    ASSERT_NE (activation->decoded[0]->samples->int16Channels, nullptr);
    for (size_t c = 0; c < 2; ++c)
    {
        const auto& read = (*activation->decoded[0]->samples->int16Channels)[c].samples;
        EXPECT_TRUE (std::equal (read.get(), read.get() + 30 * 44100, whole[c].samples.get())) << "channel " << c;
    }
    EXPECT_EQ (activation->decoded[1], nullptr);
    ASSERT_NE (activation->decoded[2], nullptr);
    EXPECT_EQ (activation->decoded[2]->getNumSamples(), 22050);
    EXPECT_TRUE (client.logged ("activateFromStretchCache: FAILED to open/read (or empty): " + held));

    // The end: a loader whose only stall answer is its stop is destroyed while its read is held.
    loader->stopWithin (30000);
    cacheLoaded.clear();
    loader = std::make_unique<SongLoader> (client.make(), hooks);
    loader->setCacheStallLimitForTesting (600000.0);
    loader->startCacheLoad (cacheLoadOf ({ { held, true } }), 5);
    ASSERT_TRUE (gate->waitUntilReached (2));
    // Bounds the wait: were the destructor to wait on the held read, the gate is opened after 20 s.
    std::mutex watchdogLock;
    std::condition_variable destroyed;
    bool done = false, watchdogOpened = false;
    std::thread watchdog ([&]
    {
        std::unique_lock lock (watchdogLock);
        if (! destroyed.wait_for (lock, std::chrono::seconds (20), [&] { return done; }))
        {
            watchdogOpened = true;
            gate->open();
        }
    });
    loader.reset();
    {
        const std::scoped_lock lock (watchdogLock);
        done = true;
        destroyed.notify_all();
    }
    watchdog.join();
    EXPECT_FALSE (watchdogOpened) << "the destructor waited on the held read";
    test::runMessageLoopFor (50);
    EXPECT_TRUE (cacheLoaded.empty());
}

// With no thread for the loader (a thread limit), a song load is answered at once: each stem
// named with the reason and the load's result without them; a fill names each of its stems.
TEST_F (SongLoaderTest, WithoutAThreadEveryRequestIsAnsweredWithTheReason)
{
    loader->setThreadRefusalForTesting (true);
    juce::Array<juce::var> stems { client.stem ("a", client.stemFile ("a.wav", 2, 0.5, 44100.0, FixtureFormat::wav16)),
                                   client.stem ("b", client.stemFile ("b.wav", 2, 0.5, 44100.0, FixtureFormat::wav16)) };
    loader->startLoad (SongTrackList::fromList (stems), 48000.0, 3, {});
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! loaded.empty(); }, 30000));
    EXPECT_EQ (loaded[0].ticket, 3);
    EXPECT_TRUE (loaded[0].result->tracks.empty());
    for (const char* id : { "a", "b" })
    {
        const auto named = errorsOf (client, id);
        ASSERT_EQ (named.size(), 1u) << id;
        EXPECT_TRUE (named[0]["diag"].toString().startsWith ("no thread to load it (")) << named[0]["diag"].toString();
    }
    EXPECT_EQ (client.eventsOf ("LOAD_PROGRESS").size(), 2u);

    std::vector<ComplementFillJob> jobs;
    jobs.push_back (fillJob ("f", "file://" + client.stemFile ("f.wav", 2, 0.5, 44100.0, FixtureFormat::wav16), 22050));
    loader->startComplementFill (std::move (jobs));
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! errorsOf (client, "f").empty(); }, 30000));
    EXPECT_TRUE (errorsOf (client, "f")[0]["diag"].toString().startsWith ("no thread to fill it (")) << errorsOf (client, "f")[0]["diag"].toString();
    EXPECT_FALSE (loader->isBusy());
}

namespace
{
// A loading worker whose run waits in the system, in the open of a named pipe no one writes to (as
// a look or an open on a share that hangs does), or on a condition of the program for a while.
class WaitingWorker final : public LoadWorkerThread
{
public:
    WaitingWorker (juce::File pipeToOpen, int waitMs) : LoadWorkerThread ("WaitingWorker"), pipe (std::move (pipeToOpen)), ms (waitMs) {}
    ~WaitingWorker() override { stopWithin (30000); }
    void run() override
    {
        noteRunningThread();
        started.signal();
        if (pipe != juce::File())
        {
            const int fd = ::open (pipe.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close (fd);
        }
        else
            juce::WaitableEvent().wait (ms); // deaf to the stop, as a long run's step is
    }
    juce::WaitableEvent started;

private:
    juce::File pipe;
    int ms;
};
} // namespace

// The program's end lets a worker go that the system holds in a call on a file past the bound,
// counted for the end; one that is only slow to end its run is waited for, never let go.
TEST (LoadWorkerThreadEnd, LetsGoOnlyAWorkerTheSystemHoldsInACallOnAFile)
{
    quorvelle::test::TempFolder temp;
    const auto pipe = temp / "share.wav";
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto letGoBefore = platform::threadsLetGo();

    auto held = std::make_unique<WaitingWorker> (pipe, 0);
    ASSERT_TRUE (held->startThread());
    ASSERT_TRUE (held->started.wait (10000));
    EXPECT_FALSE (held->stopWithin (100));
    EXPECT_TRUE (held->wasLetGo());
    EXPECT_EQ (platform::threadsLetGo(), letGoBefore + 1);
    // The medium answers: the thread returns, and its object can go.
    const int writer = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE (writer, 0);
    EXPECT_TRUE (held->waitForThreadToExit (10000));
    ::close (writer);
    held.reset();

    WaitingWorker slow ({}, 2500);
    ASSERT_TRUE (slow.startThread());
    ASSERT_TRUE (slow.started.wait (10000));
    EXPECT_TRUE (slow.stopWithin (100));
    EXPECT_FALSE (slow.wasLetGo());
    EXPECT_EQ (platform::threadsLetGo(), letGoBefore + 1);
}
