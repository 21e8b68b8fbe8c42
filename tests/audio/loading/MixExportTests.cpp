// The mix export on its own, over a scripted graph whose every sample tells the transport time it
// was rendered at: the file against that time line (spans, tempo ratio, the song's end, the
// latency dropped), the lengths with a count-in prelude, the progress and the final events, the
// takeover and give-back around the render, a cancel, and the work queued behind an export.
#include "audio/loading/MixExport.h"

#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "tests/audio/loading/RecordingLoadClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace quorvelle;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480;

// A sample's value from the transport sample it was rendered at: a ramp that wraps every 16384
// samples, left positive and right negative, so that a wrong offset shows at once.
float valueAt (int64_t transportSample, int channel)
{
    const auto v = (float) (transportSample % 16384) / 32768.0f;
    return channel == 0 ? v : -v;
}

struct ScriptedGraph final : ExportGraph
{
    void takeOver (ExportTakeover& saved) override
    {
        saved.rate = rate;
        saved.block = block;
        saved.latency = latency;
        saved.transportSeconds = 12.5;
        ++takeOvers;
    }
    void giveBack (const ExportTakeover& saved) override
    {
        givenBackSeconds = saved.transportSeconds;
        ++giveBacks;
    }
    double tempoRatio() override { return ratio; }
    double songTimeOffset() override { return offset; }
    double songLengthSeconds() override { return songLength; }
    int64_t startPrelude (const ExportJob::Prelude&, double) override
    {
        preludeRunning = true;
        return preludeSamples;
    }
    void endPrelude() override { preludeRunning = false; }
    void startRegionVoice (const ExportJob::RegionVoice& voice, double) override { voiceStarts.push_back (voice.regionStartSec); }
    void clearRegionOverlay() override { ++overlayClears; }
    void positionSpan (double songStart, double transportSeconds, const juce::String& next) override
    {
        spans.push_back ({ songStart, transportSeconds, next });
        position = juce::roundToInt (transportSeconds * rate);
    }
    void renderBlock (juce::AudioBuffer<float>& buffer, int numSamples) override
    {
        for (int i = 0; i < numSamples; ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample (c, i, preludeRunning ? 0.25f : valueAt (position + i, c));
        if (! preludeRunning)
            position += numSamples;
    }

    struct Span
    {
        double songStart, transportSeconds;
        juce::String next;
    };
    double ratio = 1.0, offset = 0.0, songLength = 0.0;
    int latency = 0;
    int64_t preludeSamples = 0, position = 0;
    bool preludeRunning = false;
    std::vector<Span> spans;
    std::vector<double> voiceStarts;
    int overlayClears = 0, takeOvers = 0, giveBacks = 0;
    double givenBackSeconds = 0.0;
};

class MixExportTest : public ::testing::Test, protected test::RecordingLoadClient
{
protected:
    MixExportTest()
    {
        const auto client = recordingClient();
        exporter = std::make_unique<MixExport> (client, graph);
    }
    ~MixExportTest() override { exporter->shutDownExport(); }

    static juce::String actionOf (const juce::var& event) { return event.getProperty ("action", {}).toString(); }

    juce::var finalEvent() const
    {
        for (const auto& e : events)
            if (const auto a = actionOf (e); a == "EXPORT_MIX_COMPLETE" || a == "EXPORT_MIX_CANCELLED" || a == "EXPORT_MIX_ERROR")
                return e;
        return {};
    }

    ExportJob job (const juce::String& name, double start, double end, const juce::String& format = "wav") const
    {
        ExportJob j;
        j.outputPath = (out / name).getFullPathName();
        j.format = format;
        j.sourceStartSec = start;
        j.sourceEndSec = end;
        return j;
    }

    juce::var run (ExportJob j)
    {
        events.clear();
        {
            const std::scoped_lock lock (linesLock);
            lines.clear();
        }
        exporter->startExportMix (std::move (j));
        EXPECT_TRUE (test::runMessageLoopUntil ([this] { return ! finalEvent().isVoid(); }, 30000));
        return finalEvent();
    }

    static juce::AudioBuffer<float> readWav (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        juce::AudioBuffer<float> audio;
        if (reader == nullptr)
            return audio;
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
        return audio;
    }

    bool logged (const juce::String& line)
    {
        const std::scoped_lock lock (linesLock);
        return lines.contains (line);
    }
    bool loggedContaining (const juce::String& fragment)
    {
        const std::scoped_lock lock (linesLock);
        for (const auto& line : lines)
            if (line.contains (fragment))
                return true;
        return false;
    }

    test::TempFolder out;
    ScriptedGraph graph;
    std::unique_ptr<MixExport> exporter;
};
} // namespace

// A plan of two spans at ratio 1.25 with a song offset and a latency: each span starts the
// transport at start / ratio + offset, the latency's first samples are dropped, the next span's
// section is announced, and the file holds exactly the graph's samples from those times.
TEST_F (MixExportTest, TheFileHoldsTheGraphFromEachSpansTransportTimeWithTheLatencyDropped)
{
    graph.ratio = 1.25;
    graph.offset = 0.5;
    graph.latency = 700;
    auto j = job ("plan.wav", 0.0, 0.0);
    j.renderPlan = { { 1.0, 2.0, 1.0, "A" }, { 5.0, 5.5, 0.5, "B" } };
    j.regionVoice.enabled = true;
    j.regionVoice.regionStartSec = 5.0;
    const auto final = run (j);
    ASSERT_EQ (actionOf (final), "EXPORT_MIX_COMPLETE");
    EXPECT_EQ (final.getProperty ("filePath", {}).toString(), j.outputPath);

    ASSERT_EQ (graph.spans.size(), 2u);
    EXPECT_DOUBLE_EQ (graph.spans[0].transportSeconds, 1.0 / 1.25 + 0.5);
    EXPECT_DOUBLE_EQ (graph.spans[1].transportSeconds, 5.0 / 1.25 + 0.5);
    EXPECT_EQ (graph.spans[0].next, "B");
    EXPECT_EQ (graph.spans[1].next, "");
    EXPECT_EQ (graph.voiceStarts, std::vector<double> ({ 5.0 })) << "the region voice starts with the span at its region";
    EXPECT_EQ (graph.overlayClears, 1);

    const auto audio = readWav (out / "plan.wav");
    const int first = (int) (1.0 / 1.25 * rate), second = (int) (0.5 / 1.25 * rate);
    ASSERT_EQ (audio.getNumSamples(), first + second);
    const int64_t starts[] = { juce::roundToInt (1.3 * rate) + 700, juce::roundToInt (4.5 * rate) + 700 };
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto transportSample = i < first ? starts[0] + i : starts[1] + (i - first);
            worst = std::max (worst, std::abs (audio.getSample (c, i) - valueAt (transportSample, c)));
        }
    EXPECT_LE (worst, 1.5f / 32768.0f);
    EXPECT_EQ (out.folder().getNumberOfChildFiles (juce::File::findFiles), 1) << "no temporary file is left";
}

// The rendered length: the range over the ratio, clamped at the song's end, after a prelude of the
// length the count gives, which is asked for only with a whole metre.
TEST_F (MixExportTest, LengthsFollowTheRatioTheSongsEndAndThePrelude)
{
    const struct
    {
        const char* name;
        double ratio, songLength, start, end;
        bool prelude;
        int denominator;
        int64_t expected;
        bool preludeAsked;
    } cases[] = {
        { "range at ratio 2", 2.0, 0.0, 0.0, 3.0, false, 4, 72000, false },
        { "range past the song's end", 1.0, 2.0, 1.0, 5.0, false, 4, 48000, false },
        { "prelude before the range", 1.0, 0.0, 0.0, 1.0, true, 4, 48000 + 30000, true },
        { "prelude without a denominator", 1.0, 0.0, 0.0, 1.0, true, 0, 48000, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        graph.takeOvers = graph.giveBacks = 0;
        graph.ratio = c.ratio;
        graph.songLength = c.songLength;
        graph.preludeSamples = 30000;
        auto j = job (juce::String (c.name).replaceCharacter (' ', '_').replaceCharacter ('\'', '_') + ".wav", c.start, c.end);
        j.prelude = { c.prelude, 120.0, 4, c.denominator, "intro", true, true, 0.0 };
        ASSERT_EQ (actionOf (run (j)), "EXPORT_MIX_COMPLETE");
        const auto audio = readWav (juce::File (j.outputPath));
        EXPECT_EQ (audio.getNumSamples(), c.expected);
        EXPECT_EQ (loggedContaining ("[EXPORT] count-in prelude | 30000 samples ("), c.preludeAsked);
        EXPECT_FALSE (graph.preludeRunning) << "the count-in is ended before the song";
        if (c.preludeAsked)
        {
            EXPECT_NEAR (audio.getSample (0, 0), 0.25f, 1.0f / 16384.0f);
            EXPECT_NEAR (audio.getSample (0, 29999), 0.25f, 1.0f / 16384.0f);
            EXPECT_NEAR (audio.getSample (0, 30000), 0.0f, 1.0f / 16384.0f) << "the song starts right after the count";
        }
        EXPECT_EQ (graph.takeOvers, 1);
        EXPECT_EQ (graph.giveBacks, 1);
    }
}

// Progress starts at 0, steps by a quarter second of output at least, and ends at 100 just
// before EXPORT_MIX_COMPLETE; the MP3 road reports the same way.
TEST_F (MixExportTest, ProgressStepsAQuarterSecondAndEndsAtAHundredBeforeTheFinalEvent)
{
    for (const auto* format : { "wav", "mp3" })
    {
        SCOPED_TRACE (format);
        const auto final = run (job (juce::String ("p.") + format, 0.0, 4.0, format));
        ASSERT_EQ (actionOf (final), "EXPORT_MIX_COMPLETE");
        std::vector<double> percents;
        for (const auto& e : events)
            if (actionOf (e) == "EXPORT_MIX_PROGRESS")
                percents.push_back ((double) e["percent"]);
        ASSERT_GE (percents.size(), 3u);
        EXPECT_EQ (percents.front(), 0.0);
        EXPECT_EQ (percents.back(), 100.0);
        for (size_t i = 1; i + 1 < percents.size(); ++i)
            EXPECT_GE (percents[i] - percents[i - 1], 0.25 / 4.0 * 100.0 - 1.0e-3) << "report " << i;
        EXPECT_EQ (actionOf (events.back()), "EXPORT_MIX_COMPLETE");
        EXPECT_EQ (actionOf (events[events.size() - 2]), "EXPORT_MIX_PROGRESS");
        EXPECT_GT ((out / (juce::String ("p.") + format)).getSize(), 0);
    }
}

// While an export is held on its render: a second job is dropped with its log line, work is
// queued, and `cancelExportAndWait` returns with the graph given back, the queued work run before
// EXPORT_MIX_CANCELLED, the earlier file kept and no late progress after the final event.
TEST_F (MixExportTest, CancelAndWaitGivesBackRunsTheQueuedWorkAndKeepsTheEarlierFile)
{
    const auto file = out / "held.wav";
    ASSERT_TRUE (file.replaceWithText ("earlier"));
    std::atomic<int> blocks { 0 };
    exporter->blockHookForTesting = [&blocks] (const std::atomic<bool>& cancel)
    {
        blocks.fetch_add (1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! cancel.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };
    exporter->startExportMix (job ("held.wav", 0.0, 4.0));
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return blocks.load() > 0; }, 30000));
    EXPECT_TRUE (exporter->isExportInFlight());

    exporter->startExportMix (job ("second.wav", 0.0, 1.0));
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("[EXPORT] startJob rejected \xe2\x80\x94 already running")));
    EXPECT_EQ (graph.takeOvers, 1);

    bool ran = false;
    exporter->runAfterExport ([&]
    {
        ran = true;
        EXPECT_EQ (graph.giveBacks, 1) << "the graph is back when the work runs";
        EXPECT_TRUE (finalEvent().isVoid()) << "the work runs before the final event";
    });
    EXPECT_FALSE (ran);

    exporter->cancelExportAndWait();
    EXPECT_TRUE (ran);
    EXPECT_FALSE (exporter->isExportInFlight());
    EXPECT_EQ (graph.giveBacks, 1);
    EXPECT_EQ (graph.givenBackSeconds, 12.5) << "the give-back receives what the takeover saved";
    EXPECT_EQ (actionOf (finalEvent()), "EXPORT_MIX_CANCELLED");
    EXPECT_TRUE (logged ("[EXPORT] cancelled"));

    test::runMessageLoopFor (200); // the render's own end and late progress arrive and are dropped
    EXPECT_EQ (actionOf (events.back()), "EXPORT_MIX_CANCELLED");
    EXPECT_EQ (graph.giveBacks, 1);
    EXPECT_EQ (file.loadFileAsString(), "earlier");
    EXPECT_FALSE ((out / "second.wav").exists());

    bool ranAtOnce = false;
    exporter->runAfterExport ([&] { ranAtOnce = true; });
    EXPECT_TRUE (ranAtOnce) << "with no export in flight, work runs at once";
}

TEST_F (MixExportTest, ARelativePathIsAnErrorThatNamesTheWriterOfItsFormat)
{
    for (const auto* format : { "wav", "MP3" })
    {
        SCOPED_TRACE (format);
        auto j = job ("x", 0.0, 1.0, format);
        j.outputPath = "exports/a.wav";
        const auto final = run (j);
        ASSERT_EQ (actionOf (final), "EXPORT_MIX_ERROR");
        const juce::String expected = juce::String (format) == "wav" ? "No se pudo crear el archivo de destino" : "No se pudo crear el MP3 writer";
        EXPECT_EQ (final.getProperty ("message", {}).toString(), expected);
        EXPECT_TRUE (logged ("[EXPORT] ERROR: " + expected));
    }
    EXPECT_EQ (graph.giveBacks, 2);
}
