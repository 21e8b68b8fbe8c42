// The offline stretch jobs on their own, without an engine: the request's checks in their order,
// the memory admission's rejection, and a job from STRETCH_STARTED through its progress to the
// hand-back on the message thread, where only the current ticket gets the outputs.
#include "audio/loading/StretchJobs.h"

#include "tests/support/MessageLoop.h"

#include <juce_events/juce_events.h>

#include "tests/audio/loading/RecordingLoadClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

using namespace quorvelle;

namespace
{
class StretchJobsTest : public ::testing::Test, protected test::RecordingLoadClient
{
protected:
    StretchJobsTest()
    {
        const auto client = recordingClient();
        jobs = std::make_unique<StretchJobs> (client, [this] { return available.load(); }, [this] (std::shared_ptr<StretchJobs::Result> result)
        {
            results.push_back (result);
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        });
    }
    ~StretchJobsTest() override { jobs->cancelAndWait(); }

    static juce::String actionOf (const juce::var& event) { return event.getProperty ("action", {}).toString(); }

    int linesContaining (const juce::String& fragment)
    {
        const std::scoped_lock lock (linesLock);
        int n = 0;
        for (const auto& line : lines)
            n += line.contains (fragment) ? 1 : 0;
        return n;
    }

    static OfflineStretchProcessor::TrackInput track (const juce::String& id, int samples)
    {
        juce::AudioBuffer<float> audio (2, samples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples; ++i)
                audio.setSample (c, i, 0.3f * (float) std::sin (i * 0.05 * (c + 1)));
        OfflineStretchProcessor::TrackInput input;
        input.trackId = id;
        input.samples = std::make_shared<StemSamples>();
        input.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (audio);
        input.samplesAreOriginal = true;
        input.weight = samples;
        input.bytes = stretchTrackBytes (2, samples);
        return input;
    }

    std::vector<std::shared_ptr<StretchJobs::Result>> results;
    bool onMessageThread = false;
    std::atomic<juce::int64> available { -1 };
    std::unique_ptr<StretchJobs> jobs;
};
} // namespace

// The first failing check names the rejection: playing, then no stems, then the arguments.
TEST (StretchJobsRules, TheFirstFailingCheckNamesTheRejection)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        const char* name;
        bool playing, hasTracks;
        double bpm, ratio;
        float semitones;
        const char* reason;
    } cases[] = {
        { "playing before everything", true, false, 0.0, 0.0, 20.0f, "isPlaying" },
        { "no stems before bad arguments", false, false, 0.0, 0.0, 0.0f, "emptyTracks" },
        { "a tempo of 0", false, true, 0.0, 1.0, 0.0f, "invalidArgs" },
        { "a tempo that is not a number", false, true, nan, nan, 0.0f, "invalidArgs" },
        { "a ratio beyond 2", false, true, 250.0, 2.5, 0.0f, "invalidArgs" },
        { "a ratio below 0.5", false, true, 40.0, 0.4, 0.0f, "invalidArgs" },
        { "more than an octave", false, true, 120.0, 1.0, 12.5f, "invalidArgs" },
        { "the range's edges", false, true, 240.0, 2.0, -12.0f, "" },
        { "an ordinary change", false, true, 132.0, 1.1, 2.0f, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (StretchJobs::rejectionOf (c.playing, c.hasTracks, c.bpm, c.ratio, c.semitones), juce::String (c.reason)) << c.name;
}

// Without the memory for one worker the request is rejected with "lowMemory" (its log line and
// STRETCH_REJECTED for the song); with the memory unknown it is admitted and nothing is sent.
TEST_F (StretchJobsTest, AJobWithoutMemoryForOneWorkerIsRejectedWithLowMemory)
{
    const std::vector<juce::int64> trackBytes (4, (juce::int64) 200 * 1024 * 1024);
    available = (juce::int64) 64 * 1024 * 1024;
    EXPECT_FALSE (jobs->admit ("song-1", trackBytes, 132.0, 1.0f, 1.1));
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (actionOf (events[0]), "STRETCH_REJECTED");
    EXPECT_EQ (events[0].getProperty ("songId", {}).toString(), "song-1");
    EXPECT_EQ (events[0].getProperty ("reason", {}).toString(), "lowMemory");
    EXPECT_EQ ((double) events[0].getProperty ("bpm", 0.0), 132.0);
    EXPECT_EQ (linesContaining ("[ADMISSION] APPLY_STRETCH rechazado por memoria"), 1);
    EXPECT_EQ (linesContaining ("[APPLY-STRETCH-REJECTED] reason=lowMemory"), 1);

    events.clear();
    available = -1;
    EXPECT_TRUE (jobs->admit ("song-1", trackBytes, 132.0, 1.0f, 1.1));
    EXPECT_TRUE (events.empty());
}

// A job sends STRETCH_STARTED with its track count, its progress arrives posted, and the result
// reaches the owner on the message thread. Only the current ticket gets the outputs, by track id,
// each of the stretched length; a passed ticket gets nothing. Both hand-backs are logged.
TEST_F (StretchJobsTest, AFinishedJobIsHandedBackAndOnlyTheCurrentTicketGetsItsOutputs)
{
    StretchJobs::Job job;
    job.songId = "song-1";
    job.ratio = 1.25;
    job.ticket = 7;
    job.sampleRate = 44100.0;
    job.tracks = { track ("a", 44100), track ("b", 22050) };
    jobs->start (std::move (job));
    ASSERT_FALSE (events.empty());
    EXPECT_EQ (actionOf (events[0]), "STRETCH_STARTED");
    EXPECT_EQ (events[0].getProperty ("songId", {}).toString(), "song-1");
    EXPECT_EQ ((int) events[0].getProperty ("totalTracks", 0), 2);

    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! results.empty(); }, 30000));
    EXPECT_TRUE (onMessageThread);
    int lastPercent = -1;
    for (const auto& e : events)
        if (actionOf (e) == "STRETCH_PROGRESS")
            lastPercent = (int) e.getProperty ("percent", -1);
    EXPECT_GE (lastPercent, 0) << "progress was sent";

    auto& result = *results.front();
    EXPECT_FALSE (jobs->accept (result, 8, "song-1-long-id").has_value());
    EXPECT_EQ (linesContaining ("[TRANSITION] finalizeStretch | ticket=7 | currentTicket=8 | match=NO | songId=song-1-l"), 1);

    const auto outputs = jobs->accept (result, 7, "song-1");
    ASSERT_TRUE (outputs.has_value());
    ASSERT_EQ (outputs->size(), 2u);
    EXPECT_EQ ((*outputs->at ("a"))->getNumSamples(), stretchedLength (44100, 1.25));
    EXPECT_EQ ((*outputs->at ("b"))->getNumSamples(), stretchedLength (22050, 1.25));
    EXPECT_EQ (linesContaining ("match=YES"), 1);
}

TEST_F (StretchJobsTest, CompleteAndRejectSendTheirEvents)
{
    jobs->complete ("bypass");
    jobs->reject ("song-2", "isPlaying", 100.0, -1.5f);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (actionOf (events[0]), "STRETCH_COMPLETE");
    EXPECT_EQ (events[0].getProperty ("songId", {}).toString(), "bypass");
    EXPECT_EQ (actionOf (events[1]), "STRETCH_REJECTED");
    EXPECT_EQ ((double) events[1].getProperty ("semitones", 0.0), -1.5);
    EXPECT_EQ (linesContaining ("[APPLY-STRETCH-REJECTED] reason=isPlaying | bpm=100 semi=-1.5"), 1);
    EXPECT_EQ (jobs->getThread(), nullptr) << "no processor before the first job";
}
