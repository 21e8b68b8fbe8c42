// The mix export on the Virtual device: the file against a direct mix of the stems, the render's
// lengths, its events, cancellation, failing outputs that keep an earlier file, and the export
// guard (a command cancels a running export; a completion waits for it).
#include "EngineTransportFixture.h"
#include "RecordedEvents.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/LiveStretch.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/loading/MixExport.h"
#include "audio/transport/Transport.h"

#include "platform/CheckedWrite.h"
#include "tests/support/TempFolder.h"

#include <chrono>

namespace quorvelle::test
{
namespace
{
// Runs whole export jobs through the engine and judges them by the file on disk and the events
// sent. A job goes to the engine on the test's thread; the message loop then runs until a final
// event appears in the locked event log, and the WAV is read back for its samples and length.
// Cases that act during a render first install a latch as the block hook, which holds the render
// still. Cases that export more than once clear the log in between. The literal below is split
// because the `d` of "disco" would otherwise be read as part of the hex escape.
const juce::String diskFull = juce::String::fromUTF8 ("Error de escritura al archivo (\xc2\xbf" "disco lleno?)");

// A stem whose samples differ everywhere: a slow ramp plus a tone, scaled per channel.
juce::AudioBuffer<float> varied (double seconds, double rate, float scale)
{
    juce::AudioBuffer<float> audio (2, (int) (seconds * rate));
    // The ramp restarts every 4800 samples, and the right channel is the left times -0.5, so a
    // shifted range or swapped channels change the result. Peaks stay below 0.5 at scale 1, which
    // leaves room to sum two stems without clipping.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (c, i, scale * (c == 0 ? 1.0f : -0.5f) * (0.3f * (float) std::sin (i * 0.013) + 0.2f * (float) (i % 4800) / 4800.0f));
    return audio;
}

// What a WAV on disk holds, with its header values beside the samples as floats, so that tests can
// check both.
struct WavContent
{
    double rate = 0.0;
    int bits = 0, channels = 0;
    juce::AudioBuffer<float> audio;
};

std::optional<WavContent> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // `release()` hands the stream over, and `true` has the format delete it when no reader can be
    // made, so a file that isn't a WAV leaks nothing and gives nullopt.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;
    WavContent content { reader->sampleRate, (int) reader->bitsPerSample, (int) reader->numChannels, {} };
    // The length is narrowed to int, which suits the short files exported here; the longest has
    // 3840000 samples.
    content.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&content.audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return content;
}

// Waits on the render thread, without bound on the cancel flag, until the test lets it go.
struct RenderLatch
{
    // Counts the hook's calls. A value above zero tells the test that the render has reached its
    // blocks and is now held.
    std::atomic<int> blocks { 0 };
    // Once set it stays set, so the held block and those after it pass without waiting.
    std::atomic<bool> released { false };

    // The returned function keeps a pointer to this latch, so the latch must outlive every render
    // that can call the hook.
    std::function<void (const std::atomic<bool>&)> hook()
    {
        return [this] (const std::atomic<bool>& cancel)
        {
            blocks.fetch_add (1);
            // The deadline is taken anew per call, so a test that fails before releasing the latch
            // holds a block for 30 s at most instead of hanging the run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
            while (! released.load() && ! cancel.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        };
    }
};

class MixExport : public EngineTransportTest
{
protected:
    void SetUp() override
    {
        EngineTransportTest::SetUp();
        // Not merely a device to play on: later checks look for this name to see that the same
        // device was reopened after an export.
        openDevice ("Virtual 2", 512, 2);
        // Click and guide are kept out so that the file can be compared with the stems alone. The
        // count-in prelude still sounds with both muted.
        engine.setMetronomeMute (true);
        engine.setGuideMute (true);
    }

    void TearDown() override
    {
        // -1 means that no write fails. Resetting here keeps an injected failure from reaching the
        // next test.
        platform::setWriteFailureAtByteForTesting (-1);
        // The hook may point to a latch on the finished test's stack, so it is removed before the
        // base class takes the engine down.
        engine.getMixExportForTesting().blockHookForTesting = nullptr;
        EngineTransportTest::TearDown();
    }

    // Start and end are seconds of the source song, not of the output: at a tempo ratio of 1.25,
    // 100 s of source give an 80 s file. Fields not set here keep the job's defaults.
    static ExportJob range (const juce::File& output, double start, double end, const juce::String& format = "wav")
    {
        ExportJob job;
        job.songId = "song-1";
        job.outputPath = output.getFullPathName();
        job.format = format;
        job.sourceStartSec = start;
        job.sourceEndSec = end;
        return job;
    }

    // Needed before a second export in the same test, since `terminalEvent` returns the first
    // final event it finds and would answer with the earlier job's.
    void clearEvents()
    {
        const std::scoped_lock sl (eventsLock);
        events.clear();
    }

    juce::var terminalEvent()
    {
        // Events are read under the same lock as they are cleared, and the match is returned as a
        // `juce::var`, so the caller needs no lock. A void var means that the job has not ended
        // yet.
        const std::scoped_lock sl (eventsLock);
        for (const auto& e : events)
            if (const auto a = actionOf (e); a == "EXPORT_MIX_COMPLETE" || a == "EXPORT_MIX_CANCELLED" || a == "EXPORT_MIX_ERROR")
                return e;
        return {};
    }

    // Starts the job and runs the message loop until its final event has been sent.
    juce::var runExport (ExportJob job)
    {
        // The log is not cleared here; a caller that runs several jobs does so first, or the wait
        // below ends at once on the old event.
        engine.startExportMix (std::move (job));
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a timeout the void result fails the caller's check of the action.
        EXPECT_TRUE (runMessageLoopUntil ([this] { return ! terminalEvent().isVoid(); }, 60000));
        return terminalEvent();
    }

    std::vector<double> progress()
    {
        const std::scoped_lock sl (eventsLock);
        // Keeps the order of the log. A report without a percent becomes -1, which breaks the
        // checks on the first value and on the steps instead of passing unseen.
        std::vector<double> out;
        for (const auto& e : events)
            if (actionOf (e) == "EXPORT_MIX_PROGRESS")
                out.push_back ((double) e.getProperty ("percent", -1.0));
        return out;
    }

    // The files in the output folder besides `keep` (temporary files left behind would show here).
    static juce::StringArray strayFiles (const juce::File& folder, const juce::File& keep)
    {
        // Looks at the folder's own files, not at subfolders. With an empty `keep` nothing is left
        // out, which gives the complete list of files.
        juce::StringArray names;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
            if (f != keep)
                names.add (f.getFileName());
        return names;
    }

    TempFolder out;
};
} // namespace

TEST_F (MixExport, TheWavFileIsTheStemsMixedWithTheirGains)
{
    // Different scales, and a gain on one stem only, make a swapped or missing gain visible. The
    // summed peak stays below 0.5 + 0.35 * 0.501, about 0.68, so no sample clips.
    const auto a = varied (4.0, rate, 1.0f), b = varied (4.0, rate, 0.7f);
    addStem ("a", "drums", a);
    addStem ("b", "bass", b);
    activate();
    engine.setTrackVolume ("b", -6.0f);
    const auto gainB = juce::Decibels::decibelsToGain (-6.0f);

    const auto file = out / "mix.wav";
    const auto final = runExport (range (file, 1.0, 3.0));
    ASSERT_EQ (actionOf (final), "EXPORT_MIX_COMPLETE");
    EXPECT_EQ (final.getProperty ("filePath", {}).toString(), file.getFullPathName());
    // The Base64 form encodes the path's UTF-8 bytes without the terminating null, so non-ASCII
    // paths can be compared byte for byte.
    EXPECT_EQ (final.getProperty ("filePathB64", {}).toString(),
               juce::Base64::toBase64 (file.getFullPathName().toRawUTF8(), file.getFullPathName().getNumBytesAsUTF8()));

    const auto content = readWav (file);
    ASSERT_TRUE (content.has_value());
    EXPECT_EQ (content->rate, rate);
    EXPECT_EQ (content->bits, 16);
    EXPECT_EQ (content->channels, 2);
    // Two seconds of source at tempo ratio 1: (3.0 - 1.0) * 48000 = 96000.
    ASSERT_EQ (content->audio.getNumSamples(), 96000);

    // Past the gain stages' first ramp, every sample is the sum within one 16-bit step.
    const auto lsb = 1.0f / 32768.0f;
    // Kept for the message alone: one failure naming the worst sample instead of thousands of
    // failed lines.
    int worst = -1;
    float worstError = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 4800; i < 96000; ++i)
        {
            // The range starts at 1.0 s, so sample i of the file is sample 48000 + i of the stems.
            // The loop starts at 4800, skipping the first 0.1 s.
            const auto expected = a.getSample (c, 48000 + i) + gainB * b.getSample (c, 48000 + i);
            const auto error = std::abs (content->audio.getSample (c, i) - expected);
            if (error > worstError)
                worstError = error, worst = i;
        }
    // One and a half steps, about 4.6e-5, leave room for rounding to 16 bits and for float error
    // in the sum.
    EXPECT_LE (worstError, 1.5f * lsb) << "at sample " << worst;
    EXPECT_TRUE (strayFiles (out.folder(), file).isEmpty()) << strayFiles (out.folder(), file).joinIntoString (", ");
}

// While live stretch is on, the graph lags by the stretchers' latency: the export renders that
// much more and drops it, so the stretched stem's bursts land on their output times from sample 0
// and the length is exact.
TEST_F (MixExport, LiveStretchLatencyIsRenderedAndDropped)
{
    constexpr double period = 0.5, tempo = 1.1;
    // Sixteen 10 ms bursts of 1 kHz, one every half second, with silence between them. Each fades
    // linearly to zero, so it ends without a click that would add energy of its own.
    juce::AudioBuffer<float> bursts (2, (int) (8.0 * rate));
    bursts.clear();
    for (int k = 0; k < 16; ++k)
        for (int i = 0; i < 480; ++i)
            for (int c = 0; c < 2; ++c)
                bursts.setSample (c, (int) (k * period * rate) + i,
                                  0.8f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / rate) * (1.0f - (float) i / 480.0f));
    addStem ("click", "drums", bursts);
    activate (120.0);
    // The song was activated at 120 bpm, so a current tempo of 132 gives the ratio 1.1. The buses'
    // stretch rate is set to the same value below; were the two to differ, burst times and file
    // length would not agree.
    engine.getTransportForTesting().setCurrentBpm (120.0 * tempo);
    for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
        bus->stretch->rate = (float) tempo;
    engine.getLiveStretchForTesting().setStretchBypass (false);
    // These two checks guard the test itself: with the stretch bypassed or its latency at zero,
    // there would be nothing to drop and the timing below would prove nothing.
    ASSERT_TRUE (liveStretchInForce (engine));
    ASSERT_GT (engine.getLiveStretchForTesting().getLiveStretchLatencySamples(), 0);

    const auto file = out / "live.wav";
    ASSERT_EQ (actionOf (runExport (range (file, 0.0, 4.0))), "EXPORT_MIX_COMPLETE");
    const auto content = readWav (file);
    ASSERT_TRUE (content.has_value());
    // 4.0 / 1.1 * 48000 = 174545.45, cut to 174545 samples. Latency left in the file would make it
    // longer.
    ASSERT_EQ (content->audio.getNumSamples(), (int) (4.0 / tempo * rate));

    // The centre of each burst's energy against k * period / tempo; one hop is 30 ms.
    const auto hop = (int) (0.03 * rate);
    const auto* y = content->audio.getReadPointer (0);
    // Stops one hop before the end, where a burst would be cut off. Here k runs from 0 to 7; burst
    // 8 would start right at the end of the file.
    for (int k = 0; k * period / tempo * rate < content->audio.getNumSamples() - hop; ++k)
    {
        const auto expected = (int) (k * period / tempo * rate);
        double weighted = 0.0, energy = 0.0;
        // The window reaches two hops, about 2880 samples, to either side and is clipped to the
        // file. Bursts lie about 21818 samples apart, so a neighbour's energy never enters the
        // average.
        for (int i = std::max (0, expected - 2 * hop); i < std::min (content->audio.getNumSamples(), expected + 2 * hop); ++i)
        {
            weighted += (double) i * y[i] * y[i];
            energy += (double) y[i] * y[i];
        }
        // Must stop the test, since the division below needs energy above zero.
        ASSERT_GT (energy, 1.0e-3) << "no burst near " << expected;
        const auto centre = weighted / energy;
        // The 480-sample burst lasts about 436 samples at this tempo, so its middle lies about 218
        // after its start. A tolerance of one hop covers the fade's earlier centre and the
        // stretcher's spread.
        EXPECT_NEAR (centre, expected + 240.0 / tempo, hop) << "burst " << k;
    }
}

TEST_F (MixExport, ProgressStartsAtZeroStepsAQuarterSecondAndEndsAtAHundredBeforeComplete)
{
    addStem ("a", "drums", constant (6.0, 0.1f));
    activate();
    runExport (range (out / "p.wav", 0.0, 5.0));

    const auto percents = progress();
    // At least one report must lie between 0 and 100, or the loop over the steps would check
    // nothing.
    ASSERT_GE (percents.size(), 3u);
    EXPECT_EQ (percents.front(), 0.0);
    EXPECT_EQ (percents.back(), 100.0);
    // A quarter second of a 5 s export is 5 percent. The loop leaves out the last step, because
    // the closing 100 may follow the report before it sooner than that.
    const auto quarterSecond = 0.25 / 5.0 * 100.0;
    for (size_t i = 1; i + 1 < percents.size(); ++i)
        EXPECT_GE (percents[i] - percents[i - 1], quarterSecond - 1.0e-3) << "report " << i;
    const auto complete = findAction ("EXPORT_MIX_COMPLETE");
    // Both searches give positions in the event log, so comparing them compares the order of
    // sending.
    const auto last = find ([] (const juce::var& e) { return actionOf (e) == "EXPORT_MIX_PROGRESS" && (double) e["percent"] == 100.0; });
    ASSERT_TRUE (complete.has_value() && last.has_value());
    EXPECT_LT (*last, *complete);
}

// The rendered length: song time over the tempo ratio, clamped at the song's end; a plan sums its
// spans; a count-in prelude comes first, cut by its truncation and skipped without a metre.
TEST_F (MixExport, LengthsFollowTheRatioThePlanTheSongsEndAndThePrelude)
{
    // The prelude is built from these samples; this test adds no stems, so they are the one source
    // of sound in it.
    loadCountSamples();
    using Job = ExportJob;
    const struct
    {
        const char* name;
        double bpm, songSeconds;
        std::function<void (Job&)> shape;
        // Samples at 48 kHz. First row: 150 / 120 = 1.25, and 100 s / 1.25 = 80 s, so 3840000.
        // Second row: the end at 20 s is clamped to the 10 s song, leaving 5 s, so 240000.
        int64_t expected;
    } cases[] = {
        { "ratio 1.25 over 100 s", 150.0, 120.0, [] (Job& j) { j.sourceEndSec = 100.0; }, 3840000 },
        { "a range past the end", 120.0, 10.0, [] (Job& j) { j.sourceStartSec = 5.0; j.sourceEndSec = 20.0; }, 240000 },
        { "a plan of two spans", 120.0, 10.0, [] (Job& j)
          {
              // Spans of 1.0 s and 0.5 s make 1.5 s, or 72000 samples. The job's own range stays 0
              // to 0, so the length can come from the plan alone.
              j.renderPlan = { { 1.0, 2.0, 1.0, "A" }, { 4.0, 4.5, 0.5, "B" } };
          },
          72000 },
        { "prelude cut at 1.5 s", 120.0, 10.0, [] (Job& j)
          {
              j.sourceEndSec = 1.0;
              // The last value cuts the prelude at 1.5 s, 72000 samples, which come before the
              // 48000 of the one-second range.
              j.prelude = { true, 120.0, 4, 4, "intro", true, true, 1.5 };
          },
          72000 + 48000 },
        { "prelude without a denominator", 120.0, 10.0, [] (Job& j)
          {
              j.sourceEndSec = 1.0;
              // With a denominator of 0 no beat length can be worked out; the prelude adds nothing
              // and the range's 48000 samples remain.
              j.prelude = { true, 120.0, 4, 0, "intro", true, true, 0.0 };
          },
          48000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        activate (120.0, c.songSeconds);
        engine.getTransportForTesting().setCurrentBpm (c.bpm);
        clearEvents();
        const auto file = out / (juce::String (c.name).replaceCharacter (' ', '_') + ".wav");
        // The empty range is a blank for `shape`, which fills in what its row is about.
        auto job = range (file, 0.0, 0.0);
        c.shape (job);
        ASSERT_EQ (actionOf (runExport (job)), "EXPORT_MIX_COMPLETE");
        const auto content = readWav (file);
        ASSERT_TRUE (content.has_value());
        EXPECT_EQ (content->audio.getNumSamples(), c.expected);
        if (job.prelude.enabled && job.prelude.denominator > 0)
        {
            // 72000 samples are exactly the 1.5 s prelude, so sound found here cannot come from
            // the range after it.
            EXPECT_GT (content->audio.getMagnitude (0, 72000), 0.1f) << "the count's clicks and voice are in the prelude";
        }
    }
}

TEST_F (MixExport, ACancelDropsTheRenderKeepsTheEarlierFileAndGivesTheEngineBack)
{
    addStem ("a", "drums", constant (10.0, 0.1f));
    activate();
    // Split monitor is switched on and the song moved off zero so that a lost setting or position
    // shows after the export; default values would hide it.
    engine.setSplitMonitor (true);
    engine.seek (2.5);
    const auto positionBefore = engine.getGraphForTesting().getMasterTransport().getCurrentPosition();
    const bool gateBefore = engine.getGraphForTesting().isPlaybackGateOpen();

    const auto file = out / "keep.wav";
    // Text instead of audio, so that even a partly written export could not pass for the earlier
    // file.
    ASSERT_TRUE (file.replaceWithText ("an earlier export"));

    RenderLatch latch;
    engine.getMixExportForTesting().blockHookForTesting = latch.hook();
    engine.startExportMix (range (file, 0.0, 8.0));
    // Cancelling before the first block would test a job that has not begun to render.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return latch.blocks.load() > 0; }));
    EXPECT_TRUE (engine.getMixExportForTesting().isExportInFlight());
    EXPECT_EQ (engine.getDeviceManager().getCurrentAudioDevice(), nullptr) << "the device is closed while the export renders";
    EXPECT_FALSE (engine.getRouter().splitMonitor.load());

    // The latch is never released here: the held block leaves its wait because it sees the cancel
    // flag.
    engine.cancelExportMix();
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! terminalEvent().isVoid(); }));
    EXPECT_EQ (actionOf (terminalEvent()), "EXPORT_MIX_CANCELLED");
    // Lets messages still in the queue arrive, so that a late progress report of 100 would be in
    // the log for the check below.
    drainPostedMessages();
    for (const auto percent : progress())
        EXPECT_LT (percent, 100.0);
    EXPECT_EQ (file.loadFileAsString(), "an earlier export");
    EXPECT_TRUE (strayFiles (out.folder(), file).isEmpty()) << strayFiles (out.folder(), file).joinIntoString (", ");

    EXPECT_FALSE (engine.getMixExportForTesting().isExportInFlight());
    EXPECT_EQ (currentDeviceName(), "Virtual 2");
    EXPECT_TRUE (engine.getRouter().splitMonitor.load());
    EXPECT_FALSE (engine.getRouter().offline.load());
    EXPECT_EQ (engine.getGraphForTesting().isPlaybackGateOpen(), gateBefore);
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    // Within one sample of the position before the export, though the render was set to start at
    // 0.
    EXPECT_NEAR (engine.getGraphForTesting().getMasterTransport().getCurrentPosition(), positionBefore, 1.0 / rate);
}

// Without a device the export's render thread was the last to render the blocks: the transport's
// commands given right after it (well within the time a silent device still counts as rendering)
// are carried out at once, in order, not left for a next block that never comes.
TEST_F (MixExport, WithoutADeviceTheTransportTakesTheCommandsGivenRightAfterTheRender)
{
    addStem ("a", "drums", constant (8.0, 0.1f));
    activate();
    engine.getDeviceManager().closeAudioDevice();
    ASSERT_EQ (engine.getDeviceManager().getCurrentAudioDevice(), nullptr);
    auto& song = engine.getGraphForTesting().getMasterTransport();
    // One shared call, so that the rows differ in the order of their commands and not in how
    // playback is started.
    const auto play = [this] { engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1); };

    const struct
    {
        const char* name;
        std::function<void()> commands;
        bool playing;
        double position;
    } cases[] = {
        { "play", [&] { play(); }, true, 0.0 },
        { "play, seek", [&] { play(); engine.seek (2.5); }, true, 2.5 },
        { "play, seek, pause", [&] { play(); engine.seek (2.5); engine.pause(); }, false, 2.5 },
        { "play, pause, seek, resume", [&] { play(); engine.pause(); engine.seek (2.5); engine.resume(); }, true, 2.5 },
        { "play, seek, stop, play", [&] { play(); engine.seek (2.5); engine.stop(); play(); }, true, 0.0 },
    };
    // The rows share one engine, so each ends with a stop, and the next export starts from a
    // stopped transport.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearEvents();
        ASSERT_EQ (actionOf (runExport (range (out / "mix.wav", 0.0, 1.0))), "EXPORT_MIX_COMPLETE");
        // No message loop runs between the commands and the checks, so a command left for later
        // would show as a wrong state or position.
        c.commands();
        EXPECT_EQ (song.isPlaying(), c.playing);
        EXPECT_NEAR (song.getCurrentPosition(), c.position, 1.0e-3);
        engine.stop();
        ASSERT_FALSE (song.isPlaying());
    }
}

// A failing output never reaches the path: an earlier file there stays as it was, no temporary
// file is left, and the error names the failure.
TEST_F (MixExport, FailingOutputsAnswerTheirErrorAndKeepTheEarlierFile)
{
    addStem ("a", "drums", constant (4.0, 0.2f));
    activate();
    // A plain file used as a parent folder: nothing can be created below it, whatever rights the
    // test runs with.
    const auto blocker = out / "not-a-folder";
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    const struct
    {
        const char* name;
        juce::String path, format;
        // The byte at which writing starts to fail, or -1 for no failure. The WAV would take 3 s *
        // 48000 * 4 = 576000 bytes, so byte 100000 falls in the middle of its samples.
        juce::int64 failAtByte;
        juce::String message;
    } cases[] = {
        { "wav below a file", blocker.getChildFile ("a.wav").getFullPathName(), "wav", -1, "No se pudo crear el archivo de destino" },
        { "mp3 below a file", blocker.getChildFile ("a.mp3").getFullPathName(), "MP3", -1, "No se pudo crear el MP3 writer" },
        { "relative path", "exports/a.wav", "wav", -1, "No se pudo crear el archivo de destino" },
        { "wav, disk full", (out / "full.wav").getFullPathName(), "wav", 100000, diskFull },
        { "mp3, disk full", (out / "full.mp3").getFullPathName(), "mp3", 50000, diskFull },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearEvents();
        // `juce::File` expects an absolute path, so the relative row gets an empty target here and
        // its path is handed to the job as text.
        const juce::File target (juce::File::isAbsolutePath (c.path) ? c.path : juce::String());
        // True for the two disk-full rows, whose parent is a real folder. In the others there is
        // no place for an earlier file.
        const bool hasEarlier = target != juce::File() && target.getParentDirectory().isDirectory();
        if (hasEarlier)
        {
            ASSERT_TRUE (target.replaceWithText ("earlier"));
        }
        // Armed after the earlier file is written, so that the failure strikes the export and not
        // the preparation.
        platform::setWriteFailureAtByteForTesting (c.failAtByte);

        auto job = range (juce::File(), 0.0, 3.0, c.format);
        job.outputPath = c.path;
        const auto final = runExport (job);
        platform::setWriteFailureAtByteForTesting (-1);

        EXPECT_EQ (actionOf (final), "EXPORT_MIX_ERROR");
        EXPECT_EQ (final.getProperty ("message", {}).toString(), c.message);
        EXPECT_TRUE (findDebugLine ("[EXPORT] ERROR: " + c.message).has_value());
        if (hasEarlier)
        {
            EXPECT_EQ (target.loadFileAsString(), "earlier");
        }
        EXPECT_EQ (currentDeviceName(), "Virtual 2");
    }
    // The empty `keep` lists everything. The two `full` files are the earlier texts checked above,
    // so another name here would be a leftover.
    auto left = strayFiles (out.folder(), {});
    left.sort (false);
    EXPECT_EQ (left, juce::StringArray ({ "full.mp3", "full.wav", "not-a-folder" }));
}

TEST_F (MixExport, ASongWithoutStemsRendersSilenceOfThePlannedLength)
{
    // A song length of 0 does not clamp the range to nothing: the requested second is still
    // rendered, unlike the range past the end of a 10 s song.
    activate (120.0, 0.0);
    const auto file = out / "empty.wav";
    ASSERT_EQ (actionOf (runExport (range (file, 0.0, 1.0))), "EXPORT_MIX_COMPLETE");
    const auto content = readWav (file);
    ASSERT_TRUE (content.has_value());
    EXPECT_EQ (content->audio.getNumSamples(), 48000);
    // Exactly zero: neither noise nor the muted click and guide may reach the file.
    EXPECT_EQ (content->audio.getMagnitude (0, content->audio.getNumSamples()), 0.0f);
}

TEST_F (MixExport, ASecondJobDuringARenderIsDroppedWithItsLogLineOnly)
{
    addStem ("a", "drums", constant (4.0, 0.1f));
    activate();
    RenderLatch latch;
    engine.getMixExportForTesting().blockHookForTesting = latch.hook();
    engine.startExportMix (range (out / "first.wav", 0.0, 2.0));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return latch.blocks.load() > 0; }));

    // The latch holds the first render, so the second job surely arrives while that one is in
    // flight.
    engine.startExportMix (range (out / "second.wav", 0.0, 2.0));
    EXPECT_TRUE (findDebugLine (juce::String::fromUTF8 ("[EXPORT] startJob rejected \xe2\x80\x94 already running")).has_value());
    latch.released = true;
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! terminalEvent().isVoid(); }));
    EXPECT_EQ (actionOf (terminalEvent()), "EXPORT_MIX_COMPLETE");
    // The sum covers the three final events, so an answer to the dropped job of whichever kind
    // would make it 2.
    EXPECT_EQ (countAction ("EXPORT_MIX_COMPLETE") + countAction ("EXPORT_MIX_ERROR") + countAction ("EXPORT_MIX_CANCELLED"), 1);
    EXPECT_TRUE ((out / "first.wav").existsAsFile());
    EXPECT_FALSE ((out / "second.wav").existsAsFile());
}

// The guard: a command cancels the held export and returns once the engine is back and
// EXPORT_MIX_CANCELLED is sent; a completion of an earlier request waits for the give-back and
// lets the export complete.
TEST_F (MixExport, TheGuardCancelsAndWaitsACompletionRunsAfterTheGiveBack)
{
    addStem ("a", "drums", constant (4.0, 0.1f));
    activate();
    const auto file = out / "guarded.wav";
    ASSERT_TRUE (file.replaceWithText ("earlier"));

    {
        RenderLatch latch;
        engine.getMixExportForTesting().blockHookForTesting = latch.hook();
        engine.startExportMix (range (file, 0.0, 3.0));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return latch.blocks.load() > 0; }));

        // The latch stays closed, so the call must itself set the cancel flag and wait. The event
        // is checked straight after it, with no message loop in between.
        engine.cancelExportAndWait();
        EXPECT_FALSE (engine.getMixExportForTesting().isExportInFlight());
        EXPECT_EQ (actionOf (terminalEvent()), "EXPORT_MIX_CANCELLED") << "sent before the command goes on";
        EXPECT_EQ (currentDeviceName(), "Virtual 2");
        EXPECT_EQ (file.loadFileAsString(), "earlier");
        engine.cancelExportAndWait(); // nothing runs: returns at once
        EXPECT_EQ (countAction ("EXPORT_MIX_CANCELLED"), 1);
        // The latch ends with this block, so the hook that points to it is removed first.
        engine.getMixExportForTesting().blockHookForTesting = nullptr;
    }

    // Without this, `terminalEvent` would find the cancellation above and end the second wait at
    // once.
    clearEvents();
    RenderLatch latch;
    engine.getMixExportForTesting().blockHookForTesting = latch.hook();
    engine.startExportMix (range (file, 0.0, 3.0));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return latch.blocks.load() > 0; }));

    bool ran = false;
    engine.runAfterExport ([&]
    {
        ran = true;
        EXPECT_FALSE (engine.getMixExportForTesting().isExportInFlight());
        EXPECT_NE (engine.getDeviceManager().getCurrentAudioDevice(), nullptr) << "the engine is back when the work runs";
        // A marker in the same log as the engine's own events, so that the order of the work and
        // the completion can be compared.
        engine.sendEvent (makeObject ({ { "action", "WORK_RAN" } }));
    });
    EXPECT_FALSE (ran) << "held until the export ends";

    latch.released = true;
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! terminalEvent().isVoid(); }));
    EXPECT_TRUE (ran);
    const auto work = findAction ("WORK_RAN"), complete = findAction ("EXPORT_MIX_COMPLETE");
    ASSERT_TRUE (work.has_value() && complete.has_value());
    // The work comes first: whoever receives the completion can rely on the waiting work having
    // run.
    EXPECT_LT (*work, *complete);
    EXPECT_GT (readWav (file)->audio.getNumSamples(), 0);

    bool direct = false;
    // The flag is checked right after the call, so the work must run inside it and not as a posted
    // message.
    engine.runAfterExport ([&] { direct = true; });
    EXPECT_TRUE (direct) << "no export: the work runs at once";
}
} // namespace quorvelle::test
