// The peak generator on its own, without an engine: its requests' stems read from disk or from
// fetched bytes, the stems it leaves out, the hand-back on the message thread with the ticket, and
// a request that replaces the one in progress.
#include "audio/loading/PeakGenerator.h"

#include "audio/loading/AudioFormats.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

using namespace quorvelle;

namespace
{
struct Delivered
{
    WaveformPeaks peaks;
    int ticket = 0;
    bool onMessageThread = false;
};

class PeakGeneratorTest : public ::testing::Test
{
protected:
    PeakGeneratorTest()
    {
        registerAudioFormats (formats);
        const LoadClient client { [] (std::function<void()> work) { juce::MessageManager::callAsync (std::move (work)); },
                                  [this] (const juce::String& line)
                                  {
                                      const std::scoped_lock lock (linesLock);
                                      lines.add (line);
                                  },
                                  [] (const juce::var&) {}, &formats };
        generator = std::make_unique<PeakGenerator> (client, [] { return 0.0; }, [this] (const WaveformPeaks& peaks, int ticket)
        {
            delivered.push_back ({ peaks, ticket, juce::MessageManager::getInstance()->isThisTheMessageThread() });
        });
    }
    ~PeakGeneratorTest() override { generator->stopWithin (30000); }

    juce::String wav (const juce::String& name, int samples, float amplitude)
    {
        const auto file = temp / name;
        EXPECT_TRUE (test::writeAudioFile (file, test::makeSine (2, samples, 44100.0, 440.0, amplitude), 44100.0, test::FixtureFormat::wav16));
        return file.getFullPathName();
    }
    static juce::var track (const juce::String& url, const juce::String& type = "MELODIC", double volume = 0.0)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("url", url);
        object->setProperty ("instrumentType", type);
        object->setProperty ("volume", volume);
        return juce::var (object);
    }
    bool logged (const juce::String& fragment)
    {
        const std::scoped_lock lock (linesLock);
        for (const auto& line : lines)
            if (line.contains (fragment))
                return true;
        return false;
    }

    test::TempFolder temp;
    juce::AudioFormatManager formats;
    std::mutex linesLock;
    juce::StringArray lines;
    std::vector<Delivered> delivered;
    std::unique_ptr<PeakGenerator> generator;
};
} // namespace

// The stems that open give the peaks (the click and a missing file are left out), handed back once
// on the message thread under the request's ticket; a request whose stems all fail hands back
// empty peaks; an empty list hands back empty peaks too.
TEST_F (PeakGeneratorTest, HandsBackThePeaksOfTheStemsThatOpenUnderTheTicket)
{
    const auto loud = wav ("loud.wav", 44100, 0.8f);
    const auto quiet = wav ("quiet.wav", 22050, 0.1f);
    const auto missing = (temp / "missing.wav").getFullPathName();
    struct Case
    {
        const char* name;
        juce::Array<juce::var> tracks;
        bool expectPeaks;
    };
    const std::vector<Case> cases {
        { "two stems, a click and a missing file", { track (loud), track (quiet), track (loud, "CLICK"), track (missing) }, true },
        { "only a missing file", { track (missing) }, false },
        { "no stems", {}, false },
    };
    int ticket = 10;
    for (const auto& c : cases)
    {
        delivered.clear();
        generator->startFromCache (SongTrackList::fromList (c.tracks), {}, 200, ++ticket);
        ASSERT_TRUE (test::runMessageLoopUntil ([&] { return ! delivered.empty(); }, 30000)) << c.name;
        test::runMessageLoopFor (50);
        ASSERT_EQ (delivered.size(), 1u) << c.name;
        EXPECT_EQ (delivered[0].ticket, ticket) << c.name;
        EXPECT_TRUE (delivered[0].onMessageThread) << c.name;
        EXPECT_EQ (delivered[0].peaks.peaks.size(), c.expectPeaks ? 200u : 0u) << c.name;
        if (c.expectPeaks)
        {
            // The loud stem lasts the whole overview, the quiet one half of it: the first half is louder.
            const auto& peaks = delivered[0].peaks.peaks;
            EXPECT_GT (peaks[10], peaks[190]) << c.name;
            EXPECT_GT (peaks[190], 0.04f) << c.name;
        }
    }
    EXPECT_TRUE (logged ("generatePeaks READER FAILED | idx=3"));
    EXPECT_TRUE (logged ("skippedClickCues=1"));
}

// A stem fetched earlier is read from its bytes: its url need not exist anywhere.
TEST_F (PeakGeneratorTest, ReadsAStemFromItsFetchedBytes)
{
    const auto file = juce::File (wav ("fetched.wav", 44100, 0.5f));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    ASSERT_TRUE (file.deleteFile());
    const juce::String url = "http://127.0.0.1:9/gone.wav";

    std::vector<DownloadedSource> fetched;
    fetched.push_back ({ url, bytes });
    generator->startFromCache (SongTrackList::fromList (juce::Array<juce::var> { track (url) }), std::move (fetched), 100, 7);
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return ! delivered.empty(); }, 30000));
    EXPECT_EQ (delivered[0].ticket, 7);
    EXPECT_EQ (delivered[0].peaks.peaks.size(), 100u);
}

// A new request stops the run in progress: only the newest ticket's peaks come back.
TEST_F (PeakGeneratorTest, ANewRequestReplacesTheRunInProgress)
{
    // Long stems, so that the first run is very likely still reading when the second comes (if it
    // has already ended, its peaks came back first and the newest still comes back last).
    const auto longStem = wav ("long.wav", 44100 * 120, 0.5f);
    const auto tracks = SongTrackList::fromList (juce::Array<juce::var> { track (longStem), track (longStem), track (longStem) });
    generator->startFromCache (tracks, {}, 4000, 1);
    generator->startFromCache (tracks, {}, 4000, 2);
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return ! delivered.empty() && delivered.back().ticket == 2; }, 30000));
    test::runMessageLoopFor (100);
    EXPECT_EQ (delivered.back().ticket, 2);
    EXPECT_EQ (delivered.back().peaks.peaks.size(), 4000u);
    for (const auto& d : delivered)
        EXPECT_TRUE (d.ticket == 1 || d.ticket == 2);
    EXPECT_LE (delivered.size(), 2u);
}
