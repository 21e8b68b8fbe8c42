// The transcoder with its own format manager and a storage root in a temporary folder: where
// each import lands, what it holds, the raw fallback, cancellation and failing writes.
#include "audio/loading/Transcoder.h"
#include "audio/loading/AudioFormats.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemReaders.h"
#include "audio/loading/WatchedWork.h"

#include "platform/CheckedWrite.h"
#include "platform/TestLauncherSettings.h"
#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/HoldingFormat.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualWatchClock.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadGate.h"
#include "tests/support/WaitUntil.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include <mutex>

namespace quorvelle::test
{
namespace
{
class Transcoder : public ::testing::Test
{
protected:
    Transcoder()
    {
        formats.registerBasicFormats();
        root = temp / "root";
        thread = std::make_unique<TranscoderThread> (formats, [this] { return root; }, [this] (const juce::var& event)
        {
            std::scoped_lock sl (lock);
            if (observe != nullptr)
                observe (event);
            events.push_back (event);
        });
    }
    ~Transcoder() override
    {
        thread.reset();
        platform::setWriteFailureAtByteForTesting (-1);
        platform::setFlushHoldForTesting ({});
    }

    TranscodeJob pathJob (const juce::String& id, const juce::File& source, const juce::String& trackId, const juce::String& subfolder = {})
    {
        TranscodeJob job;
        job.id = id;
        job.trackId = trackId;
        job.subfolder = subfolder;
        job.filename = source.getFileName();
        job.sourcePath = source.getFullPathName();
        return job;
    }

    std::vector<juce::var> eventsFor (const juce::String& id, const juce::String& action) const
    {
        std::scoped_lock sl (lock);
        std::vector<juce::var> found;
        for (const auto& e : events)
            if (e.getProperty ("id", {}).toString() == id && e.getProperty ("action", {}).toString() == action)
                found.push_back (e);
        return found;
    }

    // The job's TRANSCODE_COMPLETE, once it arrived (bounded wait).
    juce::var completion (const juce::String& id)
    {
        for (int i = 0; i < 3000; ++i)
        {
            if (const auto found = eventsFor (id, "TRANSCODE_COMPLETE"); ! found.empty())
                return found.front();
            juce::Thread::sleep (10);
        }
        return {};
    }

    juce::var run (TranscodeJob job)
    {
        const auto id = job.id;
        thread->enqueue (std::move (job));
        return completion (id);
    }

    TempFolder temp;
    juce::File root;
    CapturingLogger logger;
    juce::AudioFormatManager formats;
    mutable std::mutex lock;
    std::vector<juce::var> events;
    // Sees each event as the transcoder sends it, on the transcoder's thread (under `lock`).
    std::function<void (const juce::var&)> observe;
    // The watch's clock of a test that moves it: it outlives every transcoder (the destructor ends
    // the transcoder first), whose watch reads it until its last turn, however the test ends.
    ManualWatchClock clock;
    std::unique_ptr<TranscoderThread> thread;
};

juce::String sha256 (const juce::File& file)
{
    juce::FileInputStream in (file);
    return juce::SHA256 (in).toHexString();
}

TEST_F (Transcoder, TargetsAreNamedAfterTheFileAndTrackAndStayBelowTheRoot)
{
    const auto tone = makeSine (2, 4410, 44100.0, 440.0, 0.5f);
    const struct { const char* sourceName; const char* trackId; const char* subfolder; juce::String expected; } cases[] = {
        { "Intro Mix B.wav", "t1", "", "Intro Mix B_t1.flac" },
        { "*?.wav", "t2", "", "t2.flac" },
        { "noext", "t3", "Songs//abc\\stems", "Songs/abc/stems/noext_t3.flac" },
        { "x.wav", "../../x", "a/../../b", "a/b/x_....x.flac" },
        { "long.wav", "t4", "", juce::String::repeatedString ("L", 64) + "_t4.flac" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sourceName);
        auto source = (temp / "sources").getChildFile (c.sourceName);
        if (juce::String (c.sourceName) == "long.wav")
            source = (temp / "sources").getChildFile (juce::String::repeatedString ("L", 100) + ".wav");
        ASSERT_TRUE (source.getParentDirectory().createDirectory());
        ASSERT_TRUE (writeAudioFile (source, tone, 44100.0, FixtureFormat::wav16));

        const auto event = run (pathJob (c.trackId, source, c.trackId, c.subfolder));
        ASSERT_TRUE (event.isObject());
        EXPECT_TRUE (static_cast<bool> (event.getProperty ("transcoded", {}))) << juce::JSON::toString (event);
        const auto expected = root.getChildFile (c.expected);
        EXPECT_EQ (event.getProperty ("path", {}).toString(), expected.getFullPathName());
        EXPECT_TRUE (expected.existsAsFile());
        EXPECT_TRUE (source.existsAsFile()) << "a source is deleted only when asked";
    }
    EXPECT_EQ (temp.folder().findChildFiles (juce::File::findFiles, false, "*").size(), 0) << "nothing lands beside the root";
}

TEST_F (Transcoder, ConvertsToCdRateAndKeepsCdAudioBitExact)
{
    const auto at48 = temp / "a48.wav";
    const int n48 = 48000 * 2 + 17;
    ASSERT_TRUE (writeAudioFile (at48, makeSine (2, n48, 48000.0, 1000.0, 0.5f), 48000.0, FixtureFormat::wav16));
    auto event = run (pathJob ("r", at48, "t1"));
    ASSERT_TRUE (static_cast<bool> (event.getProperty ("transcoded", {}))) << juce::JSON::toString (event);
    double rate = 0;
    const auto converted = readAudioFile (juce::File (event.getProperty ("path", {}).toString()), &rate);
    EXPECT_EQ (rate, 44100.0);
    EXPECT_EQ (converted.getNumSamples(), (int) ((juce::int64) n48 * 44100 / 48000));
    EXPECT_EQ (converted.getNumChannels(), 2);
    EXPECT_EQ (static_cast<double> (event.getProperty ("sampleRate", {})), 44100.0);
    EXPECT_EQ (static_cast<int> (event.getProperty ("bitDepth", {})), 16);
    EXPECT_EQ (event.getProperty ("outputFormat", {}).toString(), "flac");
    EXPECT_EQ (event.getProperty ("contentHash", {}).toString(), sha256 (juce::File (event.getProperty ("path", {}).toString())));
    EXPECT_TRUE (logger.text().contains ("Transcoder: a48.wav | 48000Hz -> 44100Hz | 16bit -> 16bit | ch=2 | resample=yes"));

    // The import converts as a stem load does: the same samples, from the same first sample, within
    // the 16-bit writer's rounding.
    auto expected = readAudioFile (at48);
    ASSERT_TRUE (convertSampleRate (expected, 48000.0, 44100.0, StopCheck {}));
    ASSERT_GE (expected.getNumSamples(), converted.getNumSamples());
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < converted.getNumSamples(); ++i)
            ASSERT_NEAR (converted.getSample (c, i), expected.getSample (c, i), 1.01 / 32768.0) << c << " " << i;

    // Progress climbs from 10 to 95 through the resampled blocks.
    const auto progress = eventsFor ("r", "TRANSCODE_PROGRESS");
    ASSERT_FALSE (progress.empty());
    EXPECT_EQ (static_cast<int> (progress.front().getProperty ("progress", {})), 10);
    EXPECT_EQ (static_cast<int> (progress.back().getProperty ("progress", {})), 95);
    EXPECT_EQ (progress.back().getProperty ("message", {}).toString(), "Finalizando...");

    const auto cd = temp / "cd.wav";
    const auto noise = makeNoise (2, 44100 + 5, 0.7f, 4);
    ASSERT_TRUE (writeAudioFile (cd, noise, 44100.0, FixtureFormat::wav16));
    event = run (pathJob ("cd", cd, "t2"));
    const auto original = readAudioFile (cd);
    const auto copy = readAudioFile (juce::File (event.getProperty ("path", {}).toString()));
    ASSERT_EQ (copy.getNumSamples(), original.getNumSamples());
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < original.getNumSamples(); ++i)
            ASSERT_EQ (copy.getSample (c, i), original.getSample (c, i)) << c << ":" << i;
}

TEST_F (Transcoder, UnreadableImportsAreKeptAsTheyCame)
{
    const auto garbage = temp / "voice memo.m4a";
    ASSERT_TRUE (garbage.replaceWithText ("this is no audio at all"));
    auto event = run (pathJob ("g", garbage, "t1"));
    const auto kept = root.getChildFile ("t1_voice memo.m4a");
    EXPECT_EQ (event.getProperty ("path", {}).toString(), kept.getFullPathName());
    EXPECT_EQ (event.getProperty ("error", {}).toString(), "Transcode fallback: reader_null (formato no soportado o archivo corrupto)");
    EXPECT_FALSE (static_cast<bool> (event.getProperty ("transcoded", {})));
    EXPECT_EQ (event.getProperty ("outputFormat", {}).toString(), "m4a");
    EXPECT_EQ (event.getProperty ("contentHash", {}).toString(), sha256 (garbage));
    EXPECT_EQ (static_cast<juce::int64> (event.getProperty ("sizeBytes", {})), garbage.getSize());
    EXPECT_EQ (kept.loadFileAsString(), "this is no audio at all");

    // A Base64 job: bad text, and text holding the same unreadable bytes.
    TranscodeJob bad;
    bad.id = "b1";
    bad.trackId = "t2";
    bad.filename = "x.wav";
    bad.base64 = "not base64!";
    event = run (bad);
    EXPECT_EQ (juce::JSON::toString (event, true),
               "{\"action\": \"TRANSCODE_COMPLETE\", \"id\": \"b1\", \"trackId\": \"t2\", \"url\": \"\", \"path\": \"\", \"urlB64\": \"\", \"pathB64\": \"\", "
               "\"transcoded\": false, \"outputFormat\": \"\", \"error\": \"Base64 decode failed\"}");

    TranscodeJob raw = bad;
    raw.id = "b2";
    raw.filename = "../../raw.mp3";
    raw.base64 = juce::Base64::toBase64 ("ID3 junk", 8);
    event = run (raw);
    EXPECT_EQ (event.getProperty ("path", {}).toString(), root.getChildFile ("t2_....raw.mp3").getFullPathName());
    EXPECT_EQ (root.getChildFile ("t2_....raw.mp3").loadFileAsString(), "ID3 junk");
}

// An import whose header lies about its length becomes the audio its bytes hold, by path and as
// Base64: a 52-byte 8-bit WAV whose data chunk claims 4 GiB is a FLAC of no more than 52 samples,
// answered at once.
TEST_F (Transcoder, AnImportThatClaimsMoreThanItHoldsBecomesTheAudioItHolds)
{
    std::string bytes = "RIFF";
    for (const int b : { 44, 0, 0, 0 })
        bytes.push_back ((char) b);
    bytes += "WAVEfmt ";
    for (const int b : { 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xbb, 0, 0, 0x80, 0xbb, 0, 0, 1, 0, 8, 0 })
        bytes.push_back ((char) b);
    bytes += "data";
    bytes.append (4, '\xff');
    bytes.append (8, '\x80');
    const auto source = temp / "past.wav";
    ASSERT_TRUE (source.replaceWithData (bytes.data(), bytes.size()));

    TranscodeJob base64 = pathJob ("b", source, "t2");
    base64.sourcePath = {};
    base64.base64 = juce::Base64::toBase64 (bytes.data(), bytes.size());
    for (auto job : { pathJob ("p", source, "t1"), base64 })
    {
        SCOPED_TRACE (job.id);
        const auto event = run (job);
        ASSERT_TRUE (event.isObject()) << "no answer";
        EXPECT_TRUE (static_cast<bool> (event.getProperty ("transcoded", {}))) << juce::JSON::toString (event);
        const auto duration = static_cast<double> (event.getProperty ("duration", {}));
        EXPECT_GT (duration, 0.0);
        EXPECT_LE (duration, 52.0 / 48000.0 * 1.01);
    }
}

TEST_F (Transcoder, TemporarySourcesGoAfterEveryOutcome)
{
    const auto good = temp / "good.wav";
    ASSERT_TRUE (writeAudioFile (good, makeSine (1, 4410, 44100.0, 440.0, 0.3f), 44100.0, FixtureFormat::wav16));
    const auto bad = temp / "bad.ogg";
    ASSERT_TRUE (bad.replaceWithText ("junk"));
    for (const auto& source : { good, bad })
    {
        // The source is still there when the answer leaves, and gone once the job has ended.
        std::optional<bool> existedAtAnswer;
        {
            std::scoped_lock sl (lock);
            observe = [&] (const juce::var& event)
            {
                if (event.getProperty ("action", {}).toString() == "TRANSCODE_COMPLETE")
                    existedAtAnswer = source.exists();
            };
        }
        auto job = pathJob (source.getFileName(), source, "t");
        job.deleteSourceAfter = true;
        const auto event = run (job);
        EXPECT_TRUE (juce::File (event.getProperty ("path", {}).toString()).existsAsFile());
        for (int i = 0; i < 2000 && source.exists(); ++i)
            juce::Thread::sleep (5);
        EXPECT_FALSE (source.exists()) << source.getFileName();
        std::scoped_lock sl (lock);
        EXPECT_EQ (existedAtAnswer, std::optional<bool> (true)) << source.getFileName();
        observe = nullptr;
    }
}

// A source to delete after reading is deleted only once all of it is kept: when neither a FLAC
// file nor a raw copy of it could be written, it stays where it was.
TEST_F (Transcoder, ATemporarySourceStaysWhenNothingOfItWasKept)
{
    const auto source = temp / "only.wav";
    ASSERT_TRUE (writeAudioFile (source, makeNoise (2, 44100 * 2, 0.5f, 8), 44100.0, FixtureFormat::wav16));
    const auto before = sha256 (source);
    auto job = pathJob ("only", source, "t1");
    job.deleteSourceAfter = true;
    platform::setWriteFailureAtByteForTesting (1000);
    const auto event = run (job);
    platform::setWriteFailureAtByteForTesting (-1);

    ASSERT_TRUE (event.isObject()) << "no answer";
    EXPECT_FALSE (static_cast<bool> (event.getProperty ("transcoded", {})));
    EXPECT_EQ (event.getProperty ("path", {}).toString(), "");
    ASSERT_TRUE (source.existsAsFile());
    EXPECT_EQ (sha256 (source), before);
}

// A FLAC whose header leaves its length out, imported while memory is short (room for half of it
// as a whole decode): the import streams it, so it is counted to its end and written whole before
// its temporary source goes.
TEST_F (Transcoder, AFlacWithoutItsLengthIsImportedWholeWhileMemoryIsShort)
{
    formats.clearFormats();
    registerAudioFormats (formats);
    const int64_t mib = 1048576;
    // 605 MiB free on a 4 GiB machine with its 600 MiB reserve: 5 MiB, half a minute of stereo.
    setDecodeMemoryProbesForTesting ([=] { return 605 * mib; }, [=] { return 4096 * mib - 1; });
    const int64_t length = 60 * 44100;
    const auto source = temp / "piped.flac";
    ASSERT_TRUE (hostile::writeBytes (source, hostile::constantFlac (2, (uint64_t) length, false)));
    auto job = pathJob ("piped", source, "t1");
    job.deleteSourceAfter = true;
    const auto event = run (job);
    setDecodeMemoryProbesForTesting ({}, {});

    ASSERT_TRUE (event.isObject()) << "no answer";
    EXPECT_TRUE (static_cast<bool> (event.getProperty ("transcoded", {}))) << juce::JSON::toString (event);
    EXPECT_DOUBLE_EQ (static_cast<double> (event.getProperty ("duration", {})), 60.0);
    const juce::File written (event.getProperty ("path", {}).toString());
    auto reader = openRegularFileReader (sharedStemFormats(), written);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, length);
    juce::AudioBuffer<float> tail (2, 1024);
    ASSERT_TRUE (reader->read (&tail, 0, 1024, length - 1024, true, true));
    EXPECT_NEAR (tail.getSample (1, 1023), 1000.0f / 32768.0f, 1.0e-6f) << "the last samples are the source's";
    EXPECT_FALSE (source.exists());
}

TEST_F (Transcoder, AFailedWriteKeepsTheEarlierFlac)
{
    const auto source = temp / "song.wav";
    ASSERT_TRUE (writeAudioFile (source, makeNoise (2, 44100 * 2, 0.5f, 8), 44100.0, FixtureFormat::wav16));
    const auto first = run (pathJob ("first", source, "t1"));
    const juce::File flac (first.getProperty ("path", {}).toString());
    ASSERT_TRUE (flac.existsAsFile());
    const auto before = sha256 (flac);

    ASSERT_TRUE (writeAudioFile (source, makeNoise (2, 44100 * 2, 0.5f, 9), 44100.0, FixtureFormat::wav16));
    platform::setWriteFailureAtByteForTesting (1000);
    const auto second = run (pathJob ("second", source, "t1"));
    platform::setWriteFailureAtByteForTesting (-1);

    EXPECT_EQ (second.getProperty ("error", {}).toString(), "Transcode fallback: write_failed");
    EXPECT_EQ (second.getProperty ("path", {}).toString(), "") << "the raw copy could not be written either";
    EXPECT_EQ (sha256 (flac), before);
    EXPECT_EQ (root.findChildFiles (juce::File::findFiles, true, "*").size(), 1) << "no temporary or partial file is left";
}

TEST_F (Transcoder, CancelReportsEveryQueuedJobAtOnce)
{
    // The first job holds while its reader is being made, until the test lets it go. (A FIFO no
    // longer holds a job: a source that is not a regular file is refused at once, and the queued
    // jobs would then race the cancel into the next batch.)
    auto gate = std::make_shared<ThreadGate>();
    formats.registerFormat (new HoldingFormat (gate, ".bin"), false);
    const auto held = temp / "held.bin";
    ASSERT_TRUE (held.replaceWithText ("not audio"));

    thread->enqueue (pathJob ("held", held, "t0"));
    ASSERT_TRUE (gate->waitUntilReached());
    ASSERT_FALSE (eventsFor ("held", "TRANSCODE_PROGRESS").empty());

    const auto queued = temp / "queued.wav";
    ASSERT_TRUE (writeAudioFile (queued, makeSine (1, 441, 44100.0, 440.0, 0.3f), 44100.0, FixtureFormat::wav16));
    for (const char* id : { "q1", "q2", "q3" })
    {
        auto job = pathJob (id, queued, id);
        job.deleteSourceAfter = juce::String (id) == "q3";
        thread->enqueue (job);
    }
    thread->cancelAll();
    for (const char* id : { "q1", "q2", "q3" })
    {
        SCOPED_TRACE (id);
        const auto done = eventsFor (id, "TRANSCODE_COMPLETE");
        ASSERT_EQ (done.size(), 1u) << "reported by the cancel itself";
        EXPECT_EQ (done[0].getProperty ("error", {}).toString(), "Cancelled");
        EXPECT_FALSE (done[0].hasProperty ("contentHash"));
    }
    EXPECT_TRUE (waitUntil ([&] { return ! queued.exists(); })) << "a temporary source goes with its cancelled job";

    gate->open();
    EXPECT_TRUE (completion ("held").isObject());
    for (const char* name : { "queued_q1.flac", "queued_q2.flac", "queued_q3.flac" })
        EXPECT_FALSE (root.getChildFile (name).exists()) << "cancelled jobs write nothing";
}

// A cancel applies to the jobs it found, never to one that came after it, even while the cancelled
// job is still held in a read that sees no stop: that job is let go as cancelled, and the new one
// is imported and its temporary source goes once it is kept.
TEST_F (Transcoder, ACancelLeavesTheImportsThatCameAfterIt)
{
    auto gate = std::make_shared<ThreadGate>();
    formats.registerFormat (new HoldingFormat (gate, ".bin"), false);
    const auto held = temp / "held.bin";
    ASSERT_TRUE (held.replaceWithText ("not audio"));
    thread->enqueue (pathJob ("held", held, "t0"));
    ASSERT_TRUE (gate->waitUntilReached());

    thread->cancelAll();
    const auto after = temp / "after.wav";
    ASSERT_TRUE (writeAudioFile (after, makeSine (2, 44100, 44100.0, 440.0, 0.3f), 44100.0, FixtureFormat::wav16));
    auto job = pathJob ("after", after, "t1");
    job.deleteSourceAfter = true;
    const auto done = run (job);

    ASSERT_TRUE (done.isObject()) << "no answer";
    EXPECT_TRUE (static_cast<bool> (done.getProperty ("transcoded", {}))) << juce::JSON::toString (done);
    EXPECT_FALSE (done.hasProperty ("error"));
    EXPECT_TRUE (waitUntil ([&] { return ! after.exists(); })) << "the source stayed after its answer";
    const auto cancelled = eventsFor ("held", "TRANSCODE_COMPLETE");
    ASSERT_EQ (cancelled.size(), 1u);
    EXPECT_EQ (cancelled[0].getProperty ("error", {}).toString(), "Cancelled");

    gate->open();
    for (int i = 0; i < 2000 && workersStillStuck() > 0; ++i)
        juce::Thread::sleep (10);
    EXPECT_EQ (eventsFor ("held", "TRANSCODE_COMPLETE").size(), 1u) << "the held job, once its read returns, says nothing more";
}

// The end of the transcoder (the quit) is no cancel: it returns while a job is held in a read,
// answers nothing, keeps every temporary source of an import that did not finish (the held one,
// one in the middle of its copy, one still queued) and leaves no partial output.
TEST_F (Transcoder, TheEndKeepsEverySourceOfAnUnfinishedImport)
{
    auto gate = std::make_shared<ThreadGate>();
    formats.registerFormat (new HoldingFormat (gate, ".bin"), false);
    const auto held = temp / "held.bin";
    ASSERT_TRUE (held.replaceWithText ("not audio"));
    const auto longSource = temp / "long.wav";
    ASSERT_TRUE (writeAudioFile (longSource, makeNoise (2, 48000 * 120, 0.5f, 3), 48000.0, FixtureFormat::wav16));
    const auto queuedSource = temp / "queued.wav";
    ASSERT_TRUE (longSource.copyFileTo (queuedSource));
    const auto importOf = [this] (const char* id, const juce::File& source)
    {
        auto job = pathJob (id, source, id);
        job.deleteSourceAfter = true;
        thread->enqueue (job);
    };
    importOf ("held", held);
    importOf ("long", longSource);
    ASSERT_TRUE (gate->waitUntilReached());
    // Queued behind the batch the held job keeps running.
    importOf ("queued", queuedSource);
    thread.reset();

    for (const auto& [id, source] : { std::pair { "held", held }, std::pair { "long", longSource }, std::pair { "queued", queuedSource } })
    {
        SCOPED_TRACE (id);
        const auto answers = eventsFor (id, "TRANSCODE_COMPLETE");
        if (answers.empty())
            EXPECT_TRUE (source.existsAsFile()) << "an import the end interrupted keeps its source";
        else
            EXPECT_TRUE (static_cast<bool> (answers[0].getProperty ("transcoded", {}))) << "the end answers no import with a failure or a cancel";
    }
    EXPECT_TRUE (eventsFor ("held", "TRANSCODE_COMPLETE").empty());
    EXPECT_TRUE (eventsFor ("queued", "TRANSCODE_COMPLETE").empty());
    const auto kept = root.findChildFiles (juce::File::findFiles, true, "*");
    EXPECT_EQ (kept.size(), eventsFor ("long", "TRANSCODE_COMPLETE").size()) << "no partial output is left";

    gate->open();
    for (int i = 0; i < 2000 && workersStillStuck() > 0; ++i)
        juce::Thread::sleep (10);
    EXPECT_EQ (workersStillStuck(), 0);
}

// A read that stops showing signs of life answers its import as failed with that reason; the
// temporary source stays. Without a thread for its job an import is answered with that reason.
TEST_F (Transcoder, AStalledOrThreadlessImportIsAnsweredAndKeepsItsSource)
{
    auto gate = std::make_shared<ThreadGate>();
    formats.registerFormat (new HoldingFormat (gate, ".bin"), false);
    thread->setStallLimitForTesting (300.0);
    const auto held = temp / "held.bin";
    ASSERT_TRUE (held.replaceWithText ("not audio"));
    auto job = pathJob ("held", held, "t0");
    job.deleteSourceAfter = true;
    const auto stalled = run (job);
    ASSERT_TRUE (stalled.isObject()) << "no answer";
    EXPECT_FALSE (static_cast<bool> (stalled.getProperty ("transcoded", true)));
    EXPECT_TRUE (stalled.getProperty ("error", {}).toString().startsWith ("import stalled: no progress in")) << juce::JSON::toString (stalled);
    EXPECT_TRUE (held.existsAsFile());
    gate->open();

    thread = std::make_unique<TranscoderThread> (formats, [this] { return root; }, [this] (const juce::var& event)
    {
        std::scoped_lock sl (lock);
        events.push_back (event);
    });
    thread->setLauncherForTesting ([] (std::function<void()>) { return false; });
    const auto source = temp / "source.wav";
    ASSERT_TRUE (writeAudioFile (source, makeSine (1, 4410, 44100.0, 440.0, 0.3f), 44100.0, FixtureFormat::wav16));
    auto refusedJob = pathJob ("refused", source, "t1");
    refusedJob.deleteSourceAfter = true;
    const auto refused = run (refusedJob);
    ASSERT_TRUE (refused.isObject()) << "no answer";
    EXPECT_TRUE (refused.getProperty ("error", {}).toString().startsWith ("no thread to transcode it (")) << juce::JSON::toString (refused);
    EXPECT_TRUE (source.existsAsFile());
    for (int i = 0; i < 2000 && workersStillStuck() > 0; ++i)
        juce::Thread::sleep (10);
}

// The raw copy of a file no format reads, from a share that hangs part-way (the test setting that
// makes reads of a file of one size hang): a stall answers the import as failed and leaves no
// partial copy; the end of the transcoder returns while the copy is held, keeping the source.
TEST_F (Transcoder, AHeldRawCopyIsAnsweredOrEndedAndLeavesNoPartialCopy)
{
    formats.clearFormats();
    const auto source = temp / "memo.bin";
    juce::MemoryBlock bytes (3u << 20);
    std::memset (bytes.getData(), 7, bytes.getSize());
    ASSERT_TRUE (source.replaceWithData (bytes.getData(), bytes.getSize()));
    ::setenv ("QUORVELLE_TEST_HUNG_READ_SIZE", juce::String ((juce::int64) bytes.getSize()).toRawUTF8(), 1);
    ::setenv ("QUORVELLE_TEST_HUNG_READ_FROM", "1048576", 1);
    if (platform::testLauncherNumber ("QUORVELLE_TEST_HUNG_READ_SIZE") == std::nullopt)
        GTEST_SKIP() << "runs under the test launcher only";

    thread->setStallLimitForTesting (300.0);
    auto job = pathJob ("stalled", source, "t1");
    job.deleteSourceAfter = true;
    const auto stalled = run (job);
    ASSERT_TRUE (stalled.isObject()) << "no answer";
    EXPECT_TRUE (stalled.getProperty ("error", {}).toString().startsWith ("import stalled: no progress in")) << juce::JSON::toString (stalled);
    EXPECT_TRUE (source.existsAsFile());
    EXPECT_EQ (root.findChildFiles (juce::File::findFiles, true, "*").size(), 0) << "no partial copy is left";

    const auto hungBefore = logger.count ("RegularFile: a read hangs at byte");
    thread->enqueue (pathJob ("ended", source, "t2"));
    for (int i = 0; i < 3000 && logger.count ("RegularFile: a read hangs at byte") == hungBefore; ++i)
        juce::Thread::sleep (10);
    ASSERT_GT (logger.count ("RegularFile: a read hangs at byte"), hungBefore);
    thread.reset();
    EXPECT_TRUE (eventsFor ("ended", "TRANSCODE_COMPLETE").empty());
    EXPECT_TRUE (source.existsAsFile());
    EXPECT_EQ (root.findChildFiles (juce::File::findFiles, true, "*").size(), 0) << "no partial copy is left";
}
// The flush to disk of the imports' FLAC files held until the test opens the gate, and opened
// whatever way the test ends, so that no job held there outlives what it holds. A disk that moves
// takes the file's pieces all along (the flush's progress is asked every few milliseconds, and the
// hold ends when the flush stops); a stopped one takes nothing (a share that no longer answers).
struct HeldFlush
{
    explicit HeldFlush (bool moving)
    {
        platform::setFlushHoldForTesting ([held = gate, moving] (const juce::File& target, const std::function<bool()>& progress)
        {
            if (! target.hasFileExtension ("flac"))
                return;
            if (! moving)
                return held->pass();
            held->arrive();
            while (! held->isOpen() && progress != nullptr && progress())
                juce::Thread::sleep (5);
        });
    }
    ~HeldFlush()
    {
        gate->open();
        platform::setFlushHoldForTesting ({});
    }

    std::shared_ptr<ThreadGate> gate = std::make_shared<ThreadGate>();
};

// The flush of an import's FLAC file held far longer than the stall limit on the watch's clock: on
// a disk that moves (a slow one: a 50 MB file takes seconds to reach it) the import is no stall,
// ends done, and its temporary source goes only after its answer; on a disk that takes nothing
// (a flush that never returns) the import is answered as failed once a medium may take no longer
// to answer (six stall limits), with its source kept and no file left.
TEST_F (Transcoder, AHeldFlushIsASlowDiskWhileItMovesAndAFailureWhenItDoesNot)
{
    const auto original = temp / "original.wav";
    ASSERT_TRUE (writeAudioFile (original, makeNoise (2, 44100 * 2, 0.5f, 4), 44100.0, FixtureFormat::wav16));
    for (const bool moving : { true, false })
    {
        SCOPED_TRACE (moving ? "a disk that moves" : "a disk that takes nothing");
        thread = std::make_unique<TranscoderThread> (formats, [this] { return root; }, [this] (const juce::var& event)
        {
            std::scoped_lock sl (lock);
            if (observe != nullptr)
                observe (event);
            events.push_back (event);
        });
        thread->setClockForTesting (clock.reader());
        thread->setStallLimitForTesting (2000.0);
        HeldFlush flush (moving);
        const auto source = temp / "set.wav";
        ASSERT_TRUE (original.copyFileTo (source));
        const juce::String id = moving ? "moving" : "stopped";
        std::optional<bool> sourceAtAnswer;
        {
            std::scoped_lock sl (lock);
            observe = [&] (const juce::var& event)
            {
                if (event.getProperty ("action", {}).toString() == "TRANSCODE_COMPLETE")
                    sourceAtAnswer = source.existsAsFile();
            };
        }
        auto job = pathJob (id, source, "t1");
        job.deleteSourceAfter = true;
        thread->enqueue (job);
        ASSERT_TRUE (flush.gate->waitUntilReached());

        ASSERT_TRUE (clock.advance (14000.0, [&] { return ! eventsFor (id, "TRANSCODE_COMPLETE").empty(); }));
        if (moving)
        {
            EXPECT_TRUE (eventsFor (id, "TRANSCODE_COMPLETE").empty()) << juce::JSON::toString (eventsFor (id, "TRANSCODE_COMPLETE").front());
            EXPECT_TRUE (source.existsAsFile()) << "the source went before its file was on the disk";
            EXPECT_EQ (logger.count ("WatchedWork:"), 0);
            flush.gate->open();
        }
        const auto done = completion (id);
        ASSERT_TRUE (done.isObject()) << "no answer";
        flush.gate->open();
        thread.reset();
        {
            std::scoped_lock sl (lock);
            observe = nullptr;
            EXPECT_EQ (sourceAtAnswer, std::optional<bool> (true)) << "the source is deleted only once the answer is out";
        }
        EXPECT_EQ (eventsFor (id, "TRANSCODE_COMPLETE").size(), 1u);
        const auto kept = root.findChildFiles (juce::File::findFiles, true, "*");
        if (moving)
        {
            EXPECT_TRUE (static_cast<bool> (done.getProperty ("transcoded", {}))) << juce::JSON::toString (done);
            ASSERT_EQ (kept.size(), 1);
            EXPECT_EQ (done.getProperty ("path", {}).toString(), kept[0].getFullPathName());
            EXPECT_FALSE (source.exists());
            EXPECT_EQ (logger.count ("Transcoder: Success -> " + kept[0].getFullPathName()), 1);
            kept[0].deleteFile();
        }
        else
        {
            EXPECT_TRUE (done.getProperty ("error", {}).toString().startsWith ("import stalled: no progress in")) << juce::JSON::toString (done);
            EXPECT_EQ (done.getProperty ("path", {}).toString(), "") << juce::JSON::toString (done);
            EXPECT_EQ (kept.size(), 0) << kept[0].getFullPathName();
            EXPECT_TRUE (source.existsAsFile());
            EXPECT_EQ (logger.count ("Transcoder: set.wav failed: stalled: no progress in"), 1) << logger.text();
            source.deleteFile();
        }
    }
}

// What comes while an import's flush is held, after its last read: a cancel is answered
// "Cancelled" and leaves no file; the end lets a flush that moves finish and answer within the
// end's bound, stops it past that bound (unanswered, its source kept, its temporary file removed),
// and lets go of a flush that takes nothing at the same bound (3.5 s on the watch's clock: a slow
// disk's flush is not let go after the second's grace a held read gets) the same way. The answer,
// the log, the source and the song folder agree each time.
TEST_F (Transcoder, WhatComesDuringAHeldFlushLeavesAnswerSourceAndFileAgreeing)
{
    enum class Then { cancel, theEndWithinItsBound, theEndPastItsBound, theEndOfAStoppedFlush };
    struct Case
    {
        const char* name;
        Then then;
        bool moving;
        const char* answer; // the answer's error ("" for a success; null: no answer)
        const char* logged; // the log line that says what became of it
        bool fileKept, sourceKept;
    };
    const Case cases[] = {
        { "a cancel", Then::cancel, true, "Cancelled", "cancelled; no file written; its source is deleted", false, false },
        { "the end, the flush within its bound", Then::theEndWithinItsBound, true, "", "; its source is deleted", true, false },
        { "the end, the flush past its bound", Then::theEndPastItsBound, true, nullptr, "not imported (the program ends); its source is kept", false, true },
        { "the end, a flush that takes nothing", Then::theEndOfAStoppedFlush, false, nullptr, "not imported (the program ends); its source is kept", false,
          true },
    };
    const auto original = temp / "original.wav";
    ASSERT_TRUE (writeAudioFile (original, makeNoise (2, 44100 * 2, 0.5f, 6), 44100.0, FixtureFormat::wav16));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        thread = std::make_unique<TranscoderThread> (formats, [this] { return root; }, [this] (const juce::var& event)
        {
            std::scoped_lock sl (lock);
            events.push_back (event);
        });
        thread->setClockForTesting (clock.reader());
        HeldFlush flush (c.moving);
        const auto source = temp / "show.wav";
        ASSERT_TRUE (original.copyFileTo (source));
        const auto logged = logger.count (c.logged);
        auto job = pathJob (c.name, source, "imp1", "Songs/s1");
        job.deleteSourceAfter = true;
        thread->enqueue (job);
        ASSERT_TRUE (flush.gate->waitUntilReached());
        ASSERT_FALSE (eventsFor (c.name, "TRANSCODE_PROGRESS").empty());
        EXPECT_EQ ((int) eventsFor (c.name, "TRANSCODE_PROGRESS").back().getProperty ("progress", {}), 95) << "the last step is under way";

        std::thread ender;
        // Whatever way the case ends, the flush is let through before the end is waited for.
        struct JoinAtEnd
        {
            HeldFlush& flush;
            std::thread& ender;
            ~JoinAtEnd()
            {
                flush.gate->open();
                if (ender.joinable())
                    ender.join();
            }
        } joinAtEnd { flush, ender };
        std::atomic<bool> ended { false };
        if (c.then == Then::cancel)
            thread->cancelAll();
        else
            ender = std::thread ([this, &ended] { thread.reset(); ended = true; });
        switch (c.then)
        {
            case Then::cancel:
                ASSERT_TRUE (completion (c.name).isObject()) << "no answer";
                break;
            case Then::theEndWithinItsBound:
                flush.gate->open();
                ender.join();
                break;
            case Then::theEndPastItsBound:
                // The end returns by itself, the flush still moving.
                ender.join();
                EXPECT_FALSE (flush.gate->isOpen());
                break;
            case Then::theEndOfAStoppedFlush:
                static_assert (WatchedWork::ownWorkStopBoundMs == 3500.0);
                ASSERT_TRUE (clock.advance (1500.0, [&] { return ended.load(); }));
                EXPECT_FALSE (ended.load()) << "a flush at the end was let go after a held read's grace";
                ASSERT_TRUE (clock.advance (2500.0, [&] { return ended.load(); }));
                ender.join(); // the end returned while the flush is still held
                break;
        }
        flush.gate->open();
        thread.reset();
        for (int i = 0; i < 2000 && workersStillStuck() > 0; ++i)
            juce::Thread::sleep (10);

        const auto answers = eventsFor (c.name, "TRANSCODE_COMPLETE");
        ASSERT_EQ (answers.size(), c.answer != nullptr ? 1u : 0u);
        const auto kept = root.findChildFiles (juce::File::findFiles, true, "*");
        if (c.answer != nullptr)
        {
            EXPECT_EQ (answers[0].getProperty ("error", {}).toString(), juce::String (c.answer)) << juce::JSON::toString (answers[0]);
            EXPECT_EQ ((bool) answers[0].getProperty ("transcoded", {}), c.fileKept);
            if (c.fileKept)
            {
                ASSERT_EQ (kept.size(), 1);
                EXPECT_EQ (answers[0].getProperty ("path", {}).toString(), kept[0].getFullPathName());
            }
        }
        EXPECT_EQ (kept.size(), c.fileKept ? 1 : 0) << (kept.isEmpty() ? juce::String() : kept[0].getFullPathName());
        EXPECT_EQ (source.existsAsFile(), c.sourceKept);
        EXPECT_EQ (logger.count (c.logged), logged + 1) << logger.text();
        for (const auto& file : kept)
            file.deleteFile();
        source.deleteFile();
    }
}

// What the answer says of the file (its hash, size and shape) is what is on the disk, without
// the file being read back: a FLAC file at 44.1 kHz, 16 bits, its length announced in its header,
// and a raw copy by path and from Base64 bytes, whose shape is the one a reader found in them.
TEST_F (Transcoder, TheAnswerDescribesTheFileAsWritten)
{
    const auto at48 = temp / "a48.wav";
    ASSERT_TRUE (writeAudioFile (at48, makeNoise (1, 48000 + 480, 0.5f, 11), 48000.0, FixtureFormat::wav24));
    const auto memo = temp / "memo.xyz";
    ASSERT_TRUE (memo.replaceWithText ("a memo no format reads"));
    TranscodeJob bytes;
    bytes.id = "bytes";
    bytes.trackId = "t3";
    bytes.filename = "clip.raw";
    bytes.base64 = juce::Base64::toBase64 ("raw bytes", 9);
    const juce::int64 converted = (48000 + 480) * 441 / 480; // the whole source at 44.1 kHz
    const struct
    {
        TranscodeJob job;
        bool transcoded;
        double rate, duration;
        int channels, bitDepth;
    } cases[] = {
        { pathJob ("flac", at48, "t1"), true, 44100.0, (double) converted / 44100.0, 1, 16 },
        { pathJob ("raw", memo, "t2"), false, 0.0, 0.0, 0, 0 },
        { bytes, false, 0.0, 0.0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.job.id);
        const auto answer = run (c.job);
        ASSERT_TRUE (answer.isObject()) << "no answer";
        EXPECT_EQ (static_cast<bool> (answer.getProperty ("transcoded", {})), c.transcoded) << juce::JSON::toString (answer);
        const juce::File file (answer.getProperty ("path", {}).toString());
        ASSERT_TRUE (file.existsAsFile()) << juce::JSON::toString (answer);
        EXPECT_EQ (answer.getProperty ("contentHash", {}).toString(), sha256 (file));
        EXPECT_EQ (static_cast<juce::int64> (answer.getProperty ("sizeBytes", {})), file.getSize());
        EXPECT_EQ (static_cast<double> (answer.getProperty ("sampleRate", {})), c.rate);
        EXPECT_EQ (static_cast<int> (answer.getProperty ("channels", {})), c.channels);
        EXPECT_EQ (static_cast<int> (answer.getProperty ("bitDepth", {})), c.bitDepth);
        EXPECT_NEAR (static_cast<double> (answer.getProperty ("duration", {})), c.duration, 1.0 / 44100.0);
        if (c.transcoded)
        {
            // The header announces what the file holds, and an outside decoder agrees.
            auto reader = openRegularFileReader (sharedStemFormats(), file);
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->lengthInSamples, converted);
        }
    }
}

// The temporary files an earlier run left beside its targets (a quit in a hung flush or rename)
// go when the next import into their folder begins; other hidden files, and files of other
// folders, stay.
TEST_F (Transcoder, ANewImportRemovesTheTemporaryFilesAnEarlierRunLeftInItsFolder)
{
    const auto folder = root.getChildFile ("Songs/s1");
    ASSERT_TRUE (folder.createDirectory());
    const auto stale = folder.getChildFile (".old_t1.flac.0123456789abcdef.importing");
    const auto staleRaw = folder.getChildFile (".t2_memo.m4a.fedcba9876543210.importing");
    const auto notOurs = folder.getChildFile (".settings.json.0123456789abcdef.tmp");
    const auto elsewhere = root.getChildFile ("Songs/s2/.old_t1.flac.0123456789abcdef.importing");
    for (const auto& file : { stale, staleRaw, notOurs, elsewhere })
        ASSERT_TRUE (file.create() && file.replaceWithText ("left"));
    const auto source = temp / "new.wav";
    ASSERT_TRUE (writeAudioFile (source, makeSine (1, 4410, 44100.0, 440.0, 0.3f), 44100.0, FixtureFormat::wav16));
    const auto answer = run (pathJob ("new", source, "t3", "Songs/s1"));
    ASSERT_TRUE (static_cast<bool> (answer.getProperty ("transcoded", {}))) << juce::JSON::toString (answer);
    EXPECT_FALSE (stale.exists());
    EXPECT_FALSE (staleRaw.exists());
    EXPECT_TRUE (notOurs.existsAsFile());
    EXPECT_TRUE (elsewhere.existsAsFile());
    EXPECT_EQ (logger.count ("Transcoder: removed a temporary file an earlier run left: "), 2);
}

// The sweep the program runs as it starts: the imports' own temporary files that earlier runs left
// at any depth below the root go; names that only look like theirs, a link named as one, a file
// that a link out of the root leads to, and the temporary file of an import writing now stay, and
// that import finishes into its file.
TEST_F (Transcoder, TheSweepAtTheStartRemovesTheLeftoversBelowTheRootAndNothingElse)
{
    const juce::String hex = "0123456789abcdef";
    const juce::File leftovers[] = {
        root.getChildFile (".top.flac." + hex + ".importing"),
        root.getChildFile ("Songs/s1/.old_t1.flac." + hex + ".importing"),
        root.getChildFile ("Songs/s1/takes/2024/.t2_memo.m4a.fedcba9876543210.importing"),
        root.getChildFile (".hidden/.t3.flac." + hex + ".importing"),
    };
    const juce::File lookAlikes[] = {
        root.getChildFile ("Songs/s1/.settings.json." + hex + ".tmp"),
        root.getChildFile ("Songs/s1/old_t1.flac." + hex + ".importing"),
        root.getChildFile ("Songs/s1/.old_t1.flac.0123456789ABCDEF.importing"),
        root.getChildFile ("Songs/s1/.old_t1.flac.0123456789abcde.importing"),
        root.getChildFile ("Songs/s1/." + hex + ".importing"),
        root.getChildFile ("Songs/s1/.old_t1.flac." + hex + ".importing.bak"),
    };
    const auto outside = temp / "outside";
    const auto outsideLeftover = outside.getChildFile (".away.flac." + hex + ".importing");
    for (const auto& file : leftovers)
        ASSERT_TRUE (file.create() && file.replaceWithText ("left"));
    for (const auto& file : lookAlikes)
        ASSERT_TRUE (file.create() && file.replaceWithText ("mine"));
    ASSERT_TRUE (outsideLeftover.create() && outsideLeftover.replaceWithText ("not below the root"));
    const auto folderLink = root.getChildFile ("Songs/elsewhere");
    const auto fileLink = root.getChildFile ("Songs/s1/.linked.flac." + hex + ".importing");
    ASSERT_TRUE (outside.createSymbolicLink (folderLink, true));
    ASSERT_TRUE (outsideLeftover.createSymbolicLink (fileLink, true));

    // An import holding its temporary file in a folder of its own while the sweep runs.
    HeldFlush flush (true);
    const auto source = temp / "live.wav";
    ASSERT_TRUE (writeAudioFile (source, makeSine (1, 4410, 44100.0, 440.0, 0.3f), 44100.0, FixtureFormat::wav16));
    thread->enqueue (pathJob ("live", source, "t9", "Songs/live"));
    ASSERT_TRUE (flush.gate->waitUntilReached());
    const auto writing = root.getChildFile ("Songs/live").findChildFiles (juce::File::findFiles, false, ".*.importing");
    ASSERT_EQ (writing.size(), 1);

    thread->sweepLeftovers();
    ASSERT_TRUE (waitUntil ([&] { return logger.count ("Transcoder: swept ") == 1; })) << logger.text();
    EXPECT_EQ (logger.count ("Transcoder: swept " + root.getFullPathName() + " for temporary files of earlier runs: 4 removed"), 1)
        << logger.text();
    for (const auto& file : leftovers)
        EXPECT_FALSE (file.exists()) << file.getFullPathName();
    for (const auto& file : lookAlikes)
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
    EXPECT_TRUE (outsideLeftover.existsAsFile());
    EXPECT_TRUE (fileLink.isSymbolicLink());
    EXPECT_TRUE (writing[0].existsAsFile()) << "the temporary file of an import writing now was removed";
    EXPECT_EQ (logger.count ("Transcoder: removed a temporary file an earlier run left: "), 4) << logger.text();

    flush.gate->open();
    const auto answer = completion ("live");
    ASSERT_TRUE (static_cast<bool> (answer.getProperty ("transcoded", {}))) << juce::JSON::toString (answer);
    EXPECT_TRUE (juce::File (answer.getProperty ("path", {}).toString()).existsAsFile());
}

// A storage root on a share that stops answering as the sweep begins holds only the sweep's own
// thread: the end of the transcoder returns while it is held, and the sweep says nothing after.
TEST_F (Transcoder, ASweepHeldByAHungShareHoldsNoEnd)
{
    auto gate = std::make_shared<ThreadGate>();
    thread = std::make_unique<TranscoderThread> (formats, [this, gate]
    {
        gate->pass();
        return root;
    }, [] (const juce::var&) {});
    const auto leftover = root.getChildFile ("Songs/s1/.old_t1.flac.0123456789abcdef.importing");
    ASSERT_TRUE (leftover.create());
    thread->sweepLeftovers();
    ASSERT_TRUE (gate->waitUntilReached());
    std::atomic<bool> ended { false };
    std::thread ender ([this, &ended] { thread.reset(); ended = true; });
    const bool endedWhileHeld = waitUntil ([&] { return ended.load(); });
    gate->open();
    ender.join();
    EXPECT_TRUE (endedWhileHeld) << "the end waited for the hung share";
    EXPECT_TRUE (waitUntil ([] { return workersStillStuck() == 0; }));
    EXPECT_EQ (logger.count ("Transcoder: swept "), 0) << logger.text();
    EXPECT_TRUE (leftover.existsAsFile()) << "the sweep went on after the end let it go";
    EXPECT_EQ (logger.count ("WatchedWork: a job to transcode it stopped: no sign of life for"), 1) << logger.text();
}

// A source gone by the time its job opens it, or one that is no regular file, is a failure naming
// no file: the job writes no raw copy and leaves what is there where it was.
TEST_F (Transcoder, ASourceThatIsGoneOrNoFileIsNotFoundAndNamesNoFile)
{
    const auto gone = temp / "gone.wav";
    const auto fifo = temp / "pipe.wav";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto folder = temp / "folder.wav";
    ASSERT_TRUE (folder.createDirectory());
    for (const auto& source : { gone, fifo, folder })
    {
        SCOPED_TRACE (source.getFileName());
        auto job = pathJob (source.getFileName(), source, "t1");
        job.deleteSourceAfter = true;
        const auto event = run (job);
        ASSERT_TRUE (event.isObject()) << "no answer";
        EXPECT_FALSE (static_cast<bool> (event.getProperty ("transcoded", true)));
        EXPECT_EQ (event.getProperty ("error", {}).toString(), "Source file not found: " + source.getFullPathName());
        EXPECT_FALSE (event.hasProperty ("path")) << juce::JSON::toString (event);
        EXPECT_TRUE (root.findChildFiles (juce::File::findFiles, true, "*").isEmpty());
    }
    EXPECT_TRUE (fifo.exists());
    EXPECT_TRUE (folder.isDirectory());
}
} // namespace
} // namespace quorvelle::test
