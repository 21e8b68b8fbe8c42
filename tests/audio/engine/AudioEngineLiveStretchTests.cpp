// Live tempo and pitch: SET_BPM and SET_PITCH on the buses' stretchers, the rule that switches live
// stretch on and off, the song time and armed loop across a tempo change, and what the stretched
// stems sound like (click-train spacing, transposed frequency) on rendered samples.
#include "EngineTransportFixture.h"
#include "tests/audio/engine/BurstStarts.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/LiveStretch.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/transport/Transport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FittedSpacing.h"
#include "tests/support/ThreadClasses.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvelle::test
{
namespace
{
// The energy centre of each burst that starts at `starts` (over the tenth of a second from a
// millisecond before its start): where the burst sits, steadier than the sample its edge crosses a
// threshold, which the stretcher's hops move by tens of samples.
std::vector<double> burstCentres (const std::vector<float>& y, const std::vector<int64_t>& starts, double rate)
{
    std::vector<double> centres;
    for (const auto start : starts)
    {
        double weight = 0.0, moment = 0.0;
        const auto from = std::max<int64_t> (0, start - (int64_t) (0.001 * rate));
        const auto to = std::min<int64_t> ((int64_t) y.size(), start + (int64_t) (0.1 * rate));
        for (auto i = from; i < to; ++i)
        {
            const double energy = (double) y[(size_t) i] * y[(size_t) i];
            weight += energy;
            moment += energy * (double) i;
        }
        centres.push_back (weight > 0.0 ? moment / weight : (double) start);
    }
    return centres;
}

} // namespace

class EngineLiveStretch : public EngineTransportTest
{
protected:
    // The count device (8 outputs, 48 kHz) at `block`, the click silenced, each of `buses` on its
    // own output from 2 on, carrying `audio`; the song at 120 bpm, stopped.
    void setUpSong (int block, const juce::AudioBuffer<float>& audio, const juce::StringArray& buses)
    {
        defineCountDevice();
        openDevice (countDevice, block, 8);
        engine.setMetronomeVolume (-100.0f);
        for (int i = 0; i < buses.size(); ++i)
        {
            engine.getRouter().setRouting (buses[i], 2 + i, false);
            addStem ("t-" + buses[i], buses[i], audio);
        }
        activate (120.0, 60.0);
        devices().clearCaptured (deviceName);
        events.clear();
    }

    void playFrom (double songTime) { engine.play (false, false, songTime, {}, false, -1, -1, -1, -1); }

    double tickTime()
    {
        events.clear();
        engine.timerCallback();
        return (double) lastUpdate().getProperty ("time", -1.0);
    }

    float busSemitones (const juce::String& bus) { return engine.getGraphForTesting().getGroupBus (bus)->stretch->semitones.load(); }
};

//==============================================================================
// The rule, the clamps and the refusals, step by step on one engine (each step starts where the
// previous left it).
TEST_F (EngineLiveStretch, TempoAndPitchStepsDecideLiveStretchAndClampToTheStretchersRange)
{
    setUpSong (512, constant (2.0, 0.1f), { "drums", "bass" });
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    struct Step
    {
        const char* what;
        bool tempo; // else pitch
        double value;
        double bpm;         // currentBpm after the step
        float bassSemitones; // the pitched bus after the step ("drums" stays 0)
        bool live;
        const char* logLine; // the one refusal or clamp line, or null
    };
    const Step steps[] = {
        { "ratio 1.1", true, 132.0, 132.0, 0.0f, true, nullptr },
        { "back to the song's tempo", true, 120.0, 120.0, 0.0f, false, nullptr },
        { "+2 semitones", false, 2.0, 120.0, 2.0f, true, nullptr },
        { "-2 semitones", false, -2.0, 120.0, -2.0f, true, nullptr },
        { "neutral again", false, 0.0, 120.0, 0.0f, false, nullptr },
        { "ratio 3 is clamped to 2", true, 360.0, 240.0, 0.0f, true, "clamped to 240" },
        { "NaN tempo is ignored", true, nan, 240.0, 0.0f, true, "setBpm ignored" },
        { "infinite tempo is ignored", true, std::numeric_limits<double>::infinity(), 240.0, 0.0f, true, "setBpm ignored" },
        { "zero tempo does nothing", true, 0.0, 240.0, 0.0f, true, nullptr },
        { "negative tempo does nothing", true, -5.0, 240.0, 0.0f, true, nullptr },
        { "ratio 0.25 is clamped to 0.5", true, 30.0, 60.0, 0.0f, true, "clamped to 60" },
        { "pitch 20 is clamped to 12", false, 20.0, 60.0, 12.0f, true, "clamped to 12" },
        { "pitch -20 is clamped to -12", false, -20.0, 60.0, -12.0f, true, "clamped to -12" },
        { "NaN pitch is ignored", false, nan, 60.0, -12.0f, true, "setPitch ignored" },
        { "all neutral", true, 120.0, 120.0, -12.0f, true, nullptr },
        { "and untransposed", false, 0.0, 120.0, 0.0f, false, nullptr },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        events.clear();
        if (step.tempo)
            engine.setBpm (step.value);
        else
            engine.setPitch ((float) step.value);
        ASSERT_TRUE (liveStretchInForce (engine));
        render (1); // the router applies its delay at its next block

        EXPECT_EQ (engine.getCurrentBpm(), step.bpm);
        EXPECT_DOUBLE_EQ (engine.getGraphForTesting().getMetronome().getBpm(), step.bpm) << "the click follows the clamped tempo";
        EXPECT_FLOAT_EQ (engine.getGraphForTesting().getGroupBus ("bass")->stretch->rate.load(), (float) (step.bpm / 120.0));
        EXPECT_FLOAT_EQ (engine.getGraphForTesting().getGroupBus ("drums")->stretch->rate.load(), (float) (step.bpm / 120.0));
        EXPECT_FLOAT_EQ (busSemitones ("bass"), step.bassSemitones);
        EXPECT_EQ (busSemitones ("drums"), 0.0f);
        EXPECT_EQ (engine.getLiveStretchForTesting().isStretchBypassed(), ! step.live);
        for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
            EXPECT_EQ (bus->stretch->bypass.load(), ! step.live) << name;
        EXPECT_EQ (engine.getRouter().getSongLockedDelay(), step.live ? engine.getLiveStretchForTesting().getLiveStretchLatencySamples() : 0);
        if (step.logLine != nullptr)
            EXPECT_EQ (countDebugLines (step.logLine), 1);
        else
            EXPECT_EQ (countDebugLines ("ignored") + countDebugLines ("clamped"), 0);
        EXPECT_EQ (countDebugLines ("re-armed"), 0) << "nothing armed, nothing re-armed";
    }
    ASSERT_GT (engine.getLiveStretchForTesting().getLiveStretchLatencySamples(), 0);
}

// SET_BPM while playing changes nothing; after PAUSE it applies, the song time stays where it was,
// an armed loop is re-armed in samples of the new tempo, and RESUME continues at the new tempo.
TEST_F (EngineLiveStretch, TempoChangeWhilePausedKeepsSongTimeAndTheArmedLoop)
{
    setUpSong (441, constant (30.0, 0.1f), { "drums" });
    engine.setLoopRegion (3.0, 4.0, true);
    playFrom (2.0);
    render (50);

    engine.setBpm (132.0);
    engine.setPitch (3.0f);
    EXPECT_EQ (engine.getCurrentBpm(), 120.0) << "dropped while playing";
    EXPECT_EQ (busSemitones ("bass"), 0.0f);
    EXPECT_TRUE (engine.getLiveStretchForTesting().isStretchBypassed());

    whileRendering ([&] { engine.pause(); });
    const auto before = tickTime();
    EXPECT_GT (before, 2.4);
    engine.setBpm (132.0);
    ASSERT_TRUE (liveStretchInForce (engine));
    EXPECT_EQ (engine.getCurrentBpm(), 132.0);
    EXPECT_FALSE (engine.getLiveStretchForTesting().isStretchBypassed());
    EXPECT_EQ (countDebugLines ("re-armed loop region"), 1);
    EXPECT_NEAR (tickTime(), before, 1.1 / rate) << "the song time survives the tempo change";

    engine.resume();
    auto& loop = engine.getGraphForTesting().getLoopRegion();
    int blocks = 0;
    for (; blocks < 400 && ! loop.loopFired.load(); ++blocks)
        render (1);
    ASSERT_TRUE (loop.loopFired.load());
    // The loop's samples at ratio 1.1 (transport = song time / 1.1), and the time the song took
    // to reach its end: (4 - before) / 1.1 seconds of output.
    EXPECT_EQ (loop.lastLoopStart.load(), (int64_t) (3.0 / 1.1 * rate));
    EXPECT_EQ (loop.lastLoopAt.load(), (int64_t) (4.0 / 1.1 * rate));
    EXPECT_NEAR (blocks * 441 / rate, (4.0 - before) / 1.1, 441 / rate);
    events.clear();
    engine.timerCallback();
    const auto trigger = findAction ("LOOP_TRIGGERED");
    ASSERT_TRUE (trigger.has_value());
    EXPECT_NEAR ((double) events[*trigger].getProperty ("newPosition", -1.0), 3.0, 1.1 / rate);
}

// The song time is read back from the chain's whole sample and set again on every tempo change (and
// once more when the stretchers switch in): it stays within half a sample of where the song stood,
// and the same tempo set again leaves it exactly where it is. The positions are ones where a seek
// that truncated lost a sample on the way back.
TEST_F (EngineLiveStretch, TempoChangeWhileStoppedKeepsTheSongTimeToHalfASample)
{
    setUpSong (441, constant (30.0, 0.1f), { "drums" });
    for (const int64_t sample : { 103938, 125988, 143187 })
    {
        SCOPED_TRACE (sample);
        engine.setBpm (120.0);
        ASSERT_TRUE (liveStretchInForce (engine));
        engine.seek ((double) sample / rate);
        const auto before = tickTime();
        ASSERT_NEAR (before, (double) sample / rate, 1.0 / rate);

        engine.setBpm (132.0);
        ASSERT_TRUE (liveStretchInForce (engine));
        ASSERT_FALSE (engine.getLiveStretchForTesting().isStretchBypassed());
        const auto kept = tickTime();
        EXPECT_NEAR (kept, before, 0.6 / rate);
        engine.setBpm (132.0);
        EXPECT_EQ (tickTime(), kept) << "the same tempo again moves nothing";
    }
}

// A click-train stem at ratio 1.1: bursts T / 1.1 apart within one stretcher hop.
TEST_F (EngineLiveStretch, ClickTrainAtRatio1_1HasItsBurstsCloser)
{
    constexpr double period = 0.5;
    juce::AudioBuffer<float> train (2, (int) (12.0 * rate));
    train.clear();
    const auto burst = makeKeyTone (2, 200, rate, 1500.0, 0.6f);
    for (int k = 0; k < 24; ++k)
        for (int c = 0; c < 2; ++c)
            train.copyFrom (c, (int) (k * period * rate), burst, c, 0, burst.getNumSamples());
    setUpSong (512, train, { "drums" });

    engine.setBpm (132.0);
    ASSERT_TRUE (liveStretchInForce (engine));
    playFrom (0.0);
    render ((int) (6.0 * rate / 512));

    const auto starts = burstStarts (devices().getCaptured (deviceName, 2), 0.2f, (int) (0.2 * rate));
    ASSERT_GE (starts.size(), 10u);
    const auto hop = 0.03 * rate;
    for (size_t i = 2; i < starts.size(); ++i)
        EXPECT_NEAR ((double) (starts[i] - starts[i - 1]), period / 1.1 * rate, hop) << "burst " << i;
}

// A tempo (and key) set while stopped, then PLAY or RESUME at once, before the stretchers the tempo
// asked for have been built: the start is held (the message thread goes on) until they are in place,
// so the song plays at 150 bpm from its first block (a click-train stem of one burst per 120-bpm beat comes out 0.4 s apart, not 0.5 s), with
// the click, delayed by the stretchers' latency like the stems, on the same beats.
struct StartRow
{
    const char* name;
    bool resume;     // else PLAY from the top
    float semitones; // 0: no SET_PITCH
};

class EngineLiveStretchStart : public EngineLiveStretch, public testing::WithParamInterface<StartRow>
{
};

TEST_P (EngineLiveStretchStart, TempoSetRightBeforeTheStartPlaysStretchedFromTheFirstBlock)
{
    const auto row = GetParam();
    constexpr int block = 512;
    constexpr double beat = 0.5; // the stem's beat at 120 bpm
    const auto spacing = beat / 1.25 * rate;
    const auto hop = 0.03 * rate;

    juce::AudioBuffer<float> train (2, (int) (20.0 * rate));
    train.clear();
    const auto burst = makeKeyTone (2, 200, rate, 1500.0, 0.6f);
    for (int k = 0; k * beat < 19.0; ++k)
        for (int c = 0; c < 2; ++c)
            train.copyFrom (c, (int) (k * beat * rate), burst, c, 0, burst.getNumSamples());
    setUpSong (block, train, { "drums", "keys" });
    loadCountSamples();
    engine.setMetronomeVolume (0.0f);
    engine.setCountInEnabled (false);
    ASSERT_FALSE (engine.getLiveStretchForTesting().liveStretchersReady()) << "nothing built the stretchers yet";

    double songTimeAtStart = 0.0;
    if (row.resume)
    {
        playFrom (0.0);
        render ((int) (1.1 * rate / block));
        whileRendering ([&] { engine.pause(); });
        songTimeAtStart = tickTime();
    }
    devices().clearCaptured (deviceName);

    engine.setBpm (150.0);
    if (row.semitones != 0.0f)
        engine.setPitch (row.semitones);
    if (row.resume)
        engine.resume();
    else
        playFrom (0.0);

    // Held, not waited for: the stretchers are handed over on the message thread, which this call
    // returned to without them.
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    // (After the pause on the stepping thread, the machine takes the hold at that device's next block.)
    if (! row.resume)
        EXPECT_EQ (engine.getTransportForTesting().getMachine().state(), TransportState::awaitingStretchers);
    ASSERT_TRUE (liveStretchInForce (engine));
    // The start the stretchers' hand-over posts may find the stepping thread's last block so recent
    // that it waits for the next block, which only the program's tick carries out once no block
    // comes (this test renders none meanwhile): the tick's part of it is done here.
    ASSERT_TRUE (runMessageLoopUntil ([&]
    {
        engine.getTransportForTesting().getMachine().catchUp();
        return engine.getGraphForTesting().getMasterTransport().isPlaying();
    }, 30000));
    EXPECT_EQ (engine.getTransportForTesting().getMachine().state(), TransportState::rolling);

    // In force before the first block.
    const auto stretchLines = [&]
    {
        juce::String lines;
        for (const auto& e : events)
            if (const auto message = e.getProperty ("message", {}).toString(); message.contains ("live stretchers"))
                lines << message << "\n";
        return lines;
    };
    const auto startLines = stretchLines();
    ASSERT_FALSE (engine.getLiveStretchForTesting().isStretchBypassed()) << startLines;
    for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
        ASSERT_FALSE (bus->stretch->bypass.load()) << name;
    render ((int) (10.0 * rate / block));
    const auto latency = engine.getLiveStretchForTesting().getLiveStretchLatencySamples();
    EXPECT_EQ (engine.getRouter().getSongLockedDelay(), latency) << "the click and cues wait for the stretched stems";
    EXPECT_NEAR (tickTime(), songTimeAtStart + (double) captured() / rate * 1.25, 2.0 * block / rate) << "song time runs at 150/120";

    // The first burst due after the start, where the stretched stem puts it: its song time from the
    // start at 1.25 times the speed, plus the latency.
    const auto firstBeat = std::ceil (songTimeAtStart / beat) * beat;
    const auto firstExpected = (firstBeat - songTimeAtStart) / 1.25 * rate + latency;
    const auto clicks = burstStarts (devices().getCaptured (deviceName, 0), 0.05f, (int) (0.2 * rate));
    double heardHz[2] {}, firstHz[2] {}; // drums, keys
    for (const int output : { 2, 3 })
    {
        SCOPED_TRACE (output == 2 ? "drums" : "keys");
        const auto captured = devices().getCaptured (deviceName, output);
        const auto starts = burstStarts (captured, 0.2f, (int) (0.2 * rate));
        ASSERT_GE (starts.size(), 20u);
        EXPECT_NEAR ((double) starts[0], firstExpected, hop);
        // Each burst a beat at 150 bpm after the one before (the stretcher places a burst within a
        // few milliseconds), and over the take, a beat at 150 bpm to within a few samples (the
        // bursts' line fitted from the first on).
        const auto centres = burstCentres (captured, starts, rate);
        for (size_t i = 1; i < centres.size(); ++i)
            EXPECT_NEAR (centres[i] - centres[i - 1], spacing, 0.005 * rate) << "burst " << i << " at " << starts[i];
        EXPECT_NEAR (fittedSpacing (centres), spacing, 4.0) << centres.size() << " bursts";
        // Each burst has its click within a hop.
        size_t matched = 0;
        for (const auto start : starts)
            matched += std::any_of (clicks.begin(), clicks.end(), [&] (int64_t c) { return std::abs ((double) (c - start)) <= hop; }) ? 1 : 0;
        EXPECT_EQ (matched, starts.size()) << clicks.size() << " clicks";
        // The key heard: each burst's frequency over its first 128 samples, averaged over the take
        // (a burst of a few milliseconds through the stretcher's windows measures tens of hertz
        // off on its own, alike on both buses).
        double sum = 0.0;
        for (const auto start : starts)
            sum += measureFrequency (captured, start, start + 128, rate);
        heardHz[output == 2 ? 0 : 1] = sum / (double) starts.size();
        firstHz[output == 2 ? 0 : 1] = measureFrequency (captured, starts[0], starts[0] + 128, rate);
    }
    // The keys play in the key asked for, against the drums, which keep theirs (1500 Hz):
    // 2^(semitones/12) times their frequency over the take to within a quarter of a semitone, and
    // already in the first burst to within half of one.
    const auto ratio = std::pow (2.0, row.semitones / 12.0);
    EXPECT_NEAR (heardHz[0], 1500.0, 0.05 * 1500.0) << "drums";
    EXPECT_NEAR (heardHz[1] / heardHz[0], ratio, 0.015) << heardHz[1] << " Hz against " << heardHz[0] << " Hz";
    EXPECT_NEAR (firstHz[1] / firstHz[0], ratio, 0.03) << "first burst: " << firstHz[1] << " Hz against " << firstHz[0] << " Hz";
    whileRendering ([&] { engine.stop(); });
}

// A start held for the stretchers is dropped by a stop or a pause before they arrive: the song stays
// where it stood when they are handed over. A second PLAY while one is held replaces it.
class EngineLiveStretchHeldStart : public EngineLiveStretch, public testing::WithParamInterface<bool>
{
};

TEST_P (EngineLiveStretchHeldStart, AStopOrPauseDropsIt)
{
    const bool byPause = GetParam();
    juce::AudioBuffer<float> tone (2, (int) (4.0 * rate));
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (tone.getWritePointer (c), 0.1f, tone.getNumSamples());
    setUpSong (512, tone, { "drums" });
    engine.setCountInEnabled (false);
    ASSERT_FALSE (engine.getLiveStretchForTesting().liveStretchersReady());

    engine.setBpm (150.0);
    playFrom (0.5);
    playFrom (1.0); // the last start asked wins
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    EXPECT_EQ (engine.getTransportForTesting().getMachine().state(), TransportState::awaitingStretchers);
    if (byPause)
        engine.pause();
    else
        engine.stop();
    EXPECT_EQ (engine.getTransportForTesting().getMachine().state(), TransportState::stopped);

    ASSERT_TRUE (liveStretchInForce (engine));
    render (4);
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "the dropped start stays dropped";
    EXPECT_EQ (peak (2, 0, captured()), 0.0f);
    EXPECT_FALSE (findDebugLine ("AudioEngine: start waited").has_value());
}

INSTANTIATE_TEST_SUITE_P (Drops, EngineLiveStretchHeldStart, testing::Values (false, true),
                          [] (const testing::TestParamInfo<bool>& info) { return info.param ? "Pause" : "Stop"; });

INSTANTIATE_TEST_SUITE_P (Starts, EngineLiveStretchStart,
                          testing::Values (StartRow { "PlayAfterTempo", false, 0.0f }, StartRow { "PlayAfterTempoAndPitch", false, 2.0f },
                                           StartRow { "ResumeAfterTempoWhilePaused", true, 0.0f }),
                          [] (const testing::TestParamInfo<StartRow>& info) { return std::string (info.param.name); });

// On the Virtual device's real-time clock (the part a sound card's driver thread plays), live-stretched:
// every thread of this process sits below the clock thread that the bus workers feed, as the kernel
// reports them, and the workers that worked for it run one real-time step below it.
TEST_F (EngineLiveStretch, OnTheRealTimeClockEveryThreadRunsBelowTheClockThread)
{
    setUpSong (512, constant (30.0, 0.1f), { "drums", "bass", "keys", "vocals" });
    engine.setBpm (132.0);
    ASSERT_TRUE (liveStretchInForce (engine));
    auto& pool = engine.getGraphForTesting().getRenderPool();
    devices().setClock (platform::VirtualAudioDevices::Clock::realTime);
    playFrom (0.0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return pool.aheadRunsByWorkers.load() > 400; }, 30000));

    const auto threads = threadClasses();
    const auto clock = std::find_if (threads.begin(), threads.end(), [] (const ThreadClass& t) { return t.name == "virtual clock"; });
    ASSERT_NE (clock, threads.end());
    int workers = 0, workedForIt = 0;
    for (const auto& thread : threads)
    {
        const bool worker = thread.name.rfind ("Bus render", 0) == 0;
        workers += worker ? 1 : 0;
        workedForIt += worker && thread.realtime() ? 1 : 0;
        if (thread.tid != clock->tid && (worker || clock->realtime()))
        {
            EXPECT_TRUE (thread.below (*clock)) << thread.describe() << " against " << clock->describe();
        }
        if (worker && thread.realtime())
        {
            EXPECT_EQ (thread.realtimePriority, clock->realtimePriority - 1) << thread.describe();
        }
    }
    EXPECT_EQ (workers, pool.workerCount());
    if (clock->realtime() && workers > 0)
    {
        EXPECT_GE (workedForIt, 1);
    }

    devices().setClock (platform::VirtualAudioDevices::Clock::manual);
    whileRendering ([&] { engine.stop(); });
}

// +2 semitones moves 440 Hz to 493.9 Hz on the pitched buses, not on "drums" or "click".
TEST_F (EngineLiveStretch, PitchMovesOnlyThePitchedBuses)
{
    const juce::StringArray buses { "bass", "keys", "vocals", "drums", "click" };
    setUpSong (512, makeKeyTone (2, (int) (6.0 * rate), rate, 440.0, 0.5f), buses);
    engine.setPitch (2.0f);
    ASSERT_TRUE (liveStretchInForce (engine));
    playFrom (0.0);
    render ((int) (3.0 * rate / 512));

    const auto shifted = 440.0 * std::pow (2.0, 2.0 / 12.0);
    for (int i = 0; i < buses.size(); ++i)
    {
        const bool pitched = i < 3;
        const auto found = measureFrequency (devices().getCaptured (deviceName, 2 + i), (int64_t) rate, (int64_t) (2.5 * rate), rate);
        EXPECT_NEAR (found, pitched ? shifted : 440.0, 1.0) << buses[i];
    }
}

// The per-track switch: a percussive track keeps its key unless forced; others always follow.
TEST_F (EngineLiveStretch, TransposeOverrideSetsSkipTransposeFromPercussiveAndForce)
{
    setUpSong (512, constant (1.0, 0.1f), {});
    auto& drums = addStem ("perc", "drums", constant (1.0, 0.1f));
    drums.isPercussive = true;
    auto& keys = addStem ("melodic", "keys", constant (1.0, 0.1f));

    struct Case
    {
        const char* track;
        bool force, skip;
    };
    for (const auto& c : { Case { "perc", true, false }, Case { "perc", false, true }, Case { "melodic", true, false },
                           Case { "melodic", false, false } })
    {
        SCOPED_TRACE (juce::String (c.track) + (c.force ? " forced" : ""));
        engine.transposeOverride (c.track, c.force);
        EXPECT_EQ ((juce::String (c.track) == "perc" ? drums : keys).skipTranspose, c.skip);
    }
    events.clear();
    engine.transposeOverride ("unknown", true);
    EXPECT_TRUE (events.empty());
    EXPECT_TRUE (drums.skipTranspose) << "an unknown id touches nothing";
}
} // namespace quorvelle::test
