// Overlap transitions on the Virtual device's manual clock, on captured samples: song A (silence)
// hands over to song B, a 16-bit ramp in the preloaded slot (sample i holds i mod 32768), so a gap, a
// repeat or a shift of B shows as a wrong value on the exact sample.
#include "EngineTransportFixture.h"
#include "tests/audio/engine/BurstStarts.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/MixerOrders.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/graph/AudioThreadLog.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/graph/SourcePlayer.h"
#include "audio/loading/Preloader.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>
#include <thread>
#include <tuple>

namespace quorvelle::test
{
namespace
{
// Split monitoring: the song and the count overlay's music on output 0; the count, the click, the
// cues and the overlay's click and guide on output 1.
constexpr int musicChannel = 0, monitorChannel = 1;
const char* const overlapDevice = "Overlap 8";
const juce::String songB { "song-B" };

// The first sample from `from` on at `level` (B's ramp holds its position's level): where B is
// first heard from that position; -1 when it never is.
int64_t firstSampleAt (const std::vector<float>& heard, int64_t from, float level)
{
    for (auto i = std::max<int64_t> (0, from); i < (int64_t) heard.size(); ++i)
        if (std::abs (heard[(size_t) i] - level) < 1.0e-4f)
            return i;
    return -1;
}
} // namespace

class EngineOverlap : public EngineTransportTest
{
protected:
    // Each output of the device holds its value (within 0.001) in every sample from `mixed` (the
    // block after a mix was sent) up to `until`; the first three samples that do not are reported.
    void expectOutputsHoldFrom (int64_t mixed, int64_t until, std::initializer_list<std::pair<int, float>> outputs)
    {
        for (const auto& [channel, expected] : outputs)
        {
            const auto heard = devices().getCaptured (deviceName, channel);
            int wrong = 0;
            for (auto i = mixed; i < until && wrong < 3; ++i)
                if (std::abs (heard[(size_t) i] - expected) > 1.0e-3f)
                {
                    ADD_FAILURE() << "output " << channel + 1 << " holds " << heard[(size_t) i] << " " << i - mixed
                                  << " samples after the mix's block, " << expected << " expected";
                    ++wrong;
                }
        }
    }

    // Song C for a LOAD_SONG: 4 s of -0.25 on both channels, written in `temp`, as the tracks a load
    // takes (a non-array when it could not be written). A negative sample heard is C's.
    static juce::var writeSongC (const TempFolder& temp)
    {
        const auto file = temp / "c.wav";
        juce::AudioBuffer<float> c (2, (int) (4.0 * rate));
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (c.getWritePointer (ch), -0.25f, c.getNumSamples());
        if (! writeAudioFile (file, c, rate, FixtureFormat::wav16))
            return {};
        return juce::JSON::parse ("[{\"id\": \"c\", \"name\": \"c\", \"url\": \"file://" + file.getFullPathName()
                                  + "\", \"instrumentType\": \"DRUMS\"}]");
    }

    // What `channel` held from the last sample before a request (at `requested`) on: the largest step
    // between two samples, where it lay, and how many samples of song C were heard.
    struct AfterRequest
    {
        float largestStep = 0.0f;
        int64_t stepAt = -1, ofC = 0;
    };
    AfterRequest afterRequest (int channel, int64_t requested) const
    {
        const auto heard = devices().getCaptured (deviceName, channel);
        AfterRequest after;
        for (auto i = (size_t) requested; i < heard.size(); ++i)
        {
            if (const auto step = std::abs (heard[i] - heard[i - 1]); step > after.largestStep)
            {
                after.largestStep = step;
                after.stepAt = (int64_t) i - requested;
            }
            after.ofC += heard[i] < -1.0e-4f ? 1 : 0;
        }
        return after;
    }

    // The music ended with a fade (no step of 0.01 or more), nothing of C before a play, and the
    // last `silentBlocks` blocks of 512 silent.
    void expectFadedWithoutC (int channel, const AfterRequest& after, int silentBlocks) const
    {
        EXPECT_LT (after.largestStep, 0.01f) << "output " << channel + 1 << ": a jump " << after.stepAt << " samples after the request";
        EXPECT_EQ (after.ofC, 0) << "output " << channel + 1 << ": song C was heard before any play";
        EXPECT_EQ (peak (channel, captured() - silentBlocks * 512, captured()), 0.0f) << "output " << channel + 1 << ": silent at the end";
    }

    // Runs `operation` here while a device's thread renders a block every 2 ms or so. That thread runs
    // in the real-time class where the system grants it, as a device's does: an ordinary thread on a
    // loaded machine can miss the four periods after which the engine takes the device for stopped.
    // With `lateAfter` > 0 the device renders that many blocks, then none for `lateMs` (it is late),
    // then goes on; `operation` starts as it falls late.
    void whileDeviceRenders (const std::function<void()>& operation, int lateAfter = 0, int lateMs = 0)
    {
        std::atomic<bool> late { lateAfter <= 0 }, done { false };
        std::thread device ([&]
        {
            for (int rendered = 0; ! done.load(); ++rendered)
            {
                if (rendered == lateAfter && lateAfter > 0)
                {
                    late = true;
                    std::this_thread::sleep_for (std::chrono::milliseconds (lateMs));
                }
                devices().renderBlocks (1, deviceName);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });
        sched_param param {};
        param.sched_priority = SourcePlayer::deviceThreadPriority;
        pthread_setschedparam (device.native_handle(), SCHED_FIFO, &param);
        while (! late.load())
            std::this_thread::yield();
        operation();
        done = true;
        device.join();
    }

protected:
    void SetUp() override
    {
        EngineTransportTest::SetUp();
        defineDevice (overlapDevice, 8, rate, { 256, 441, 512 });
    }

    // Song A, `seconds` of `level` (silence by default) on the drums, playing on the overlap device
    // at `block`; the click silent. A case of a table first ends the song of the case before (B, its
    // tracks gone with the reset).
    void playSongA (int block, float level = 0.0f, double seconds = 30.0)
    {
        if (currentDeviceName() == overlapDevice)
        {
            whileRendering ([this] { engine.reset(); });
            engine.setDeviceBufferSize (block);
            devices().clearCaptured (deviceName);
            events.clear();
        }
        else
        {
            openDevice (overlapDevice, block, 8);
        }
        engine.setSplitMonitor (true);
        engine.setMetronomeVolume (-100.0f);
        songAAudio = constant (seconds, level);
        addStem ("a", "drums", songAAudio);
        activate (120.0);
        engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
        render (4);
    }

    // Song B in the preloaded slot: `seconds` of the 16-bit ramp, a beat every 0.6 s when `withBeats`
    // (not the tempo's 0.5 s grid, so a click that kept the tempo grid shows).
    std::shared_ptr<PreloadedSession> preloadSongB (double seconds = 8.0, bool withBeats = false)
    {
        return preloadRampSong (songB, seconds, withBeats ? 0.6 : 0.0);
    }

    static double rampLevel (int64_t bSample) { return (double) (bSample % 32768) / 32768.0; }

    float sampleAt (int channel, int64_t index) const { return devices().getCaptured (deviceName, channel)[(size_t) index]; }

    // Output `channel` from `at` on holds B's samples `from` ... from + count - 1, exactly.
    void expectSongBFrom (int64_t at, int64_t from, int count, int channel = musicChannel) const
    {
        const auto samples = devices().getCaptured (deviceName, channel);
        ASSERT_LE ((size_t) (at + count), samples.size());
        int wrong = 0;
        for (int j = 0; j < count && wrong < 5; ++j)
            if ((double) samples[(size_t) (at + j)] != rampLevel (from + j))
            {
                ADD_FAILURE() << "output " << at + j << " holds " << samples[(size_t) (at + j)] * 32768.0 << ", B's sample "
                              << (from + j) % 32768 << " expected";
                ++wrong;
            }
    }

    void tick() { tickRenderingTheStopBlock(); }

    // Renders until `predicate` holds, at most `limit` blocks; true when it held.
    bool renderUntil (const std::function<bool()>& predicate, int limit)
    {
        for (int i = 0; i < limit && ! predicate(); ++i)
            render (1);
        return predicate();
    }

    // The tick's debug lines sent since `from`.
    int linesSince (const juce::String& fragment, size_t from) const
    {
        int n = 0;
        for (size_t i = from; i < events.size(); ++i)
            n += actionOf (events[i]) == "DEBUG_LOG" && events[i].getProperty ("message", {}).toString().contains (fragment) ? 1 : 0;
        return n;
    }

    void stopAtEnd()
    {
        if (engine.getGraphForTesting().getMasterTransport().isPlaying())
            whileRendering ([this] { engine.stop(); });
    }

    juce::AudioBuffer<float> songAAudio;

    // A fresh run on the overlap device at 512 samples: the case before ended, `routing` set (empty:
    // split monitoring), the internal click silent, song A (30 s of -0.05 on the drums, so its last
    // sample shows) playing its last second.
    void playSongAsLastSecond (const char* routing)
    {
        if (currentDeviceName() == overlapDevice)
        {
            whileRendering ([this] { engine.reset(); });
            devices().clearCaptured (deviceName);
            events.clear();
        }
        else
        {
            openDevice (overlapDevice, 512, 8);
        }
        engine.setSplitMonitor (juce::String (routing).isEmpty());
        if (juce::String (routing).isNotEmpty())
            engine.setBusRouting (juce::JSON::parse (routing));
        engine.setMetronomeVolume (-100.0f);
        engine.setGuideVolume (-100.0f);
        songAAudio = constant (30.0, -0.05f);
        addStem ("a", "drums", songAAudio);
        activate (120.0);
        engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
        render (4);
        whileRendering ([this] { engine.play (false, false, 29.0, {}, false, -1, -1, -1, -1); });
    }

    // B in the slot: one mono stem per entry, `level` up to `step` seconds and `after` from there.
    struct Stem
    {
        const char* id;
        const char* type;
        const char* bus;
        float level;
        double step = 1.0e9;
        float after = 0.0f;
    };
    std::shared_ptr<PreloadedSession> preloadStems (std::initializer_list<Stem> stems, double seconds = 12.0)
    {
        auto session = preloadRampSong (songB, seconds);
        session->tracks.clear();
        for (const auto& stem : stems)
        {
            PreloadedTrack track;
            track.trackId = stem.id;
            track.instrumentType = stem.type;
            track.busOverride = stem.bus;
            track.volumeDb = 0.0f;
            const int length = (int) (seconds * rate), stepAt = (int) std::min<double> (length, stem.step * rate);
            track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, length);
            auto* samples = track.samples->buffer->getWritePointer (0);
            juce::FloatVectorOperations::fill (samples, stem.level, stepAt);
            juce::FloatVectorOperations::fill (samples + stepAt, stem.after, length - stepAt);
            session->tracks.push_back (std::move (track));
        }
        return session;
    }

    // What follows runs inside `whileDeviceRenders`: the device's thread renders a block every 2 ms
    // or so, and this thread is the message thread (its ticks).
    bool songAPlays() { return engine.getGraphForTesting().getMasterTransport().isPlaying() && engine.getSessionForTesting().getActiveSongId() != songB; }
    bool songBPlays() { return engine.getGraphForTesting().getMasterTransport().isPlaying() && engine.getSessionForTesting().getActiveSongId() == songB; }
    // Ticks every few milliseconds while `going` holds (at most 20 s); true when it stopped holding.
    bool tickWhile (const std::function<bool()>& going, bool ticking = true)
    {
        for (const auto end = juce::Time::getMillisecondCounter() + 20000; juce::Time::getMillisecondCounter() < end;)
        {
            if (! going())
                return true;
            if (ticking)
                engine.timerCallback();
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
        return ! going();
    }
    // Ticks until A stands 0.3 s from its end (the first phase, due from 0.4 s before it, has run),
    // then waits without a tick until A has ended: no tick has run since A's last sample. Returns the
    // samples captured then (a few blocks past A's end at most).
    int64_t tickUntilSongAEnds()
    {
        auto& transport = engine.getGraphForTesting().getMasterTransport();
        tickWhile ([&] { return transport.getCurrentPosition() < 29.7; });
        tickWhile ([&] { return transport.isPlaying() || transport.getCurrentPosition() < 29.99; }, false);
        return captured();
    }
    // Waits without a tick until `samples` have been captured.
    void waitForSamples (int64_t samples)
    {
        tickWhile ([&] { return captured() < samples; }, false);
    }
    // B's first sample: the one before the first sample with any sound after song A's last (A's last
    // negative sample on the mains). A fade-in starts from exact silence there, so it is where the
    // sound's first sample follows; without a fade B's first sample sounds itself.
    int64_t firstOfSongB (bool fades) const
    {
        const auto samples = devices().getCaptured (deviceName, 0);
        for (auto i = samples.size(); i-- > 0;)
            if (samples[i] < -1.0e-4f)
            {
                for (auto j = i + 1; j < samples.size(); ++j)
                    if (samples[j] != 0.0f)
                        return (int64_t) j - (fades ? 1 : 0);
                return -1;
            }
        return -1;
    }
};

//==============================================================================
// SEQ: the count overlay plays B[s, e) over A's end, and B's transport starts on the sample where the
// overlay ends, read from e. The overlay's end falls anywhere in a block: the router waits while more
// samples are left than the block holds (with 512-sample blocks and 3 x 512 + 188 samples of overlay,
// the block that starts with 700 left hands off at its sample 188).
TEST_F (EngineOverlap, OverlayDrivenHandOffContinuesBOnTheNextSample)
{
    const struct { int block; double startSec; int overlaySamples; } cases[] = {
        { 512, 1.0, 3 * 512 + 188 }, { 512, 2.0, 24000 }, { 441, 1.5, 20000 }, { 256, 0.25, 12000 + 77 }, { 441, 3.0, 441 * 30 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("block " + std::to_string (c.block) + ", overlay " + std::to_string (c.overlaySamples));
        playSongA (c.block);
        preloadSongB();
        const double endSec = c.startSec + c.overlaySamples / rate;
        const auto first = (int64_t) (c.startSec * rate), handOffSample = (int64_t) (endSec * rate);
        ASSERT_EQ (handOffSample - first, c.overlaySamples);

        engine.scheduleOverlapTransition (songB, endSec, 0.0, false, 5.0, false);
        const auto overlayStart = captured();
        engine.startCountOverlay (c.startSec, endSec, true);
        tick(); // the first phase: A's end is past, B activated and armed
        ASSERT_LT (captured(), overlayStart + c.overlaySamples) << "armed before the overlay ends";
        ASSERT_TRUE (engine.getSessionForTesting().getActiveSongId() == songB);

        render ((int) ((overlayStart + c.overlaySamples - captured()) / c.block) + 12);
        ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying());

        // The overlay inside its 5 ms (240-sample) edge fades, then B from e on the very next sample.
        const int fade = 240;
        expectSongBFrom (overlayStart + fade, first + fade, c.overlaySamples - 2 * fade);
        for (int j = 0; j < fade; ++j)
        {
            ASSERT_LE (std::abs (sampleAt (musicChannel, overlayStart + j)), rampLevel (first + j) + 1.0e-6) << j;
            ASSERT_LE (std::abs (sampleAt (musicChannel, overlayStart + c.overlaySamples - 1 - j)),
                       rampLevel (handOffSample - 1 - j) + 1.0e-6)
                << j;
        }
        expectSongBFrom (overlayStart + c.overlaySamples, handOffSample, 3 * c.block);

        // The next tick finishes the transition: the count overlays and the counts are done.
        const auto before = events.size();
        engine.timerCallback();
        EXPECT_EQ (linesSince ("[TRANSITION] overlap auto-start DONE -> Song B transport running | flag->countEnd=", before), 1);
        EXPECT_EQ (linesSince ("[TRANSITION] overlap-diag flagSet->ciEnd=", before), 1);
        stopAtEnd();
    }
}

// INT: a standalone count spoken over A's end; B's first sample is the one where the count ends,
// wherever that falls in a block.
TEST_F (EngineOverlap, StandaloneCountHandOffStartsBOnTheCountsEndSample)
{
    loadCountSamples();
    for (const int block : { 256, 441, 512 })
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        playSongA (block);
        preloadSongB();
        engine.scheduleOverlapTransition (songB, 0.0, 0.0, false, 5.0, false);
        const auto countStart = captured();
        engine.startStandaloneCountIn (240.0, 4, 4, "", true, true, -1.0f, -1.0f);
        const auto countEnd = countStart + engine.getGraphForTesting().getCountIn().getLength();
        tick();
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);

        render ((int) ((countEnd - captured()) / block) + 8);
        EXPECT_EQ (peak (musicChannel, countStart, countEnd), 0.0f) << "B waits for the count";
        expectSongBFrom (countEnd, 0, 4 * block);
        EXPECT_GT (peak (monitorChannel, countStart, countEnd), 0.0f) << "the count was heard";

        engine.timerCallback();
        EXPECT_FALSE (engine.getCountRowsProbeForTesting().standaloneCountInActive);
        EXPECT_FALSE (engine.getGraphForTesting().getCountIn().isActive());
        stopAtEnd();
    }
}

// The message thread held across the end of the standalone count that leads into B: the count has
// ended when the first phase's tick comes, and its release (the flag's clearing, a timer of the same
// thread) runs right after the tick. B starts at the top of the next block, whether A still plays
// (the tick comes within the margin) or has ended (the tick comes late), and a line says so.
TEST_F (EngineOverlap, ACountThatEndedBeforeTheFirstPhaseStartsBAtTheNextBlock)
{
    loadCountSamples();
    const struct
    {
        const char* name;
        double songASeconds;
        const char* line;
    } rows[] = {
        { "A still plays", 30.0, "[TRANSITION] late hand-off: the count ended before the first phase could run" },
        { "A has ended", 1.5, "[TRANSITION] late hand-off: song A ended" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        playSongA (512, 0.0f, row.songASeconds);
        preloadSongB();
        engine.scheduleOverlapTransition (songB, 0.0, 0.0, false, 5.0, false);
        engine.startStandaloneCountIn (480.0, 4, 4, "", true, true, -1.0f, -1.0f); // 1 s
        const auto countEnd = captured() + engine.getGraphForTesting().getCountIn().getLength();
        // No tick while the count (and, for a short A, A) plays out: the release is still to come.
        render ((int) ((std::max (countEnd, (int64_t) (row.songASeconds < 2.0 ? 2.0 * rate : 0.0)) - captured()) / 512) + 2);
        ASSERT_FALSE (engine.getGraphForTesting().getCountIn().isActive());
        ASSERT_TRUE (engine.getCountRowsProbeForTesting().standaloneCountInActive);
        ASSERT_EQ (engine.getGraphForTesting().getMasterTransport().isPlaying(), row.songASeconds > 2.0);

        const auto before = events.size();
        const auto beforeTick = captured();
        tick();
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
        ASSERT_TRUE (runMessageLoopUntil ([this] { return ! engine.getCountRowsProbeForTesting().standaloneCountInActive; }));
        EXPECT_TRUE (renderUntil ([this] { return engine.getGraphForTesting().getMasterTransport().isPlaying(); }, 2)) << "B never started";
        EXPECT_EQ (linesSince (row.line, before), 1);

        render (4);
        const auto samples = devices().getCaptured (deviceName, musicChannel);
        int64_t startedAt = -1;
        for (auto at = beforeTick; at + 2 < (int64_t) samples.size() && startedAt < 0; at += 512)
            if ((double) samples[(size_t) at + 1] == rampLevel (1) && (double) samples[(size_t) at + 2] == rampLevel (2))
                startedAt = at;
        EXPECT_GE (startedAt, 0) << "B was not heard";
        if (startedAt >= 0)
        {
            EXPECT_LE (startedAt, beforeTick + 2 * 512) << "B began later than the first blocks after the tick";
            expectSongBFrom (startedAt, 0, 3 * 512);
        }
        engine.timerCallback();
        EXPECT_EQ (linesSince ("overlap auto-start DONE", before), 1);
        stopAtEnd();
    }
}

// startImmediately: B starts with the first phase's tick (the next block the device renders begins
// with B's start position); the third phase runs on the next tick, not in the same one.
TEST_F (EngineOverlap, StartImmediatelyStartsBInTheFirstPhaseTick)
{
    playSongA (441);
    preloadSongB();
    engine.scheduleOverlapTransition (songB, 2.0, 100.0, false, 5.0, true);
    const auto before = events.size();
    const auto beforeTick = captured();
    tick();
    const auto afterTick = captured();
    // B starts at the top of the next block the device renders: one the tick's own stop made the
    // device render, or the first after the tick (in the tick itself, were the device silent by then).
    EXPECT_TRUE (renderUntil ([this] { return engine.getGraphForTesting().getMasterTransport().isPlaying(); }, 1));
    EXPECT_EQ (linesSince ("[TRANSITION] F4 region-as-count: B transport started immediately at trigger | song=song-B | pos=2.00s", before), 1);
    EXPECT_EQ (linesSince ("overlap auto-start DONE", before), 0);

    render ((int) ((afterTick + 7 * 441 - captured()) / 441));
    const auto samples = devices().getCaptured (deviceName, musicChannel);
    int64_t startedAt = -1;
    for (auto at = beforeTick; at <= afterTick && startedAt < 0; at += 441)
        if ((double) samples[(size_t) at] == rampLevel ((int64_t) (2.0 * rate)))
            startedAt = at;
    ASSERT_GE (startedAt, 0) << "B did not begin on a block's first sample by the first block after the tick";
    expectSongBFrom (startedAt, (int64_t) (2.0 * rate), 6 * 441);

    engine.timerCallback();
    EXPECT_EQ (linesSince ("overlap auto-start DONE", before), 1);
    engine.timerCallback();
    EXPECT_EQ (linesSince ("overlap auto-start DONE", before), 1) << "the third phase runs once";
    stopAtEnd();
}

// The hand-off lifts the internal click's mute and gives it the level the mixer's rules decide: its
// volume, or nothing while a solo elsewhere (the guide's) silences it; once the solo goes, the click
// comes back at its volume (its mute was lifted through the mixer, not around it).
TEST_F (EngineOverlap, HandOffTakesTheClicksLevelFromTheMixersRules)
{
    for (const bool guideSoloed : { false, true })
    {
        SCOPED_TRACE (guideSoloed ? "guide soloed" : "no solo");
        playSongA (441);
        engine.setMetronomeVolume (-6.0f);
        const auto volume = std::pow (10.0f, -6.0f / 20.0f);
        engine.setMetronomeMute (true);
        engine.setGuideSolo (guideSoloed);
        render (1);
        ASSERT_EQ (engine.getMixerProbeForTesting().metronomeVolume, 0.0f);

        preloadSongB();
        engine.scheduleOverlapTransition (songB, 2.0, 100.0, false, 5.0, true);
        tick();
        // B starts at the top of the device's next block, or in the tick itself when the device had
        // been silent by then (a busy machine): the level holds from B's first block.
        const auto afterTick = captured();
        ASSERT_TRUE (renderUntil ([this] { return engine.getGraphForTesting().getMasterTransport().isPlaying(); }, 1));
        if (captured() == afterTick)
            render (1);
        EXPECT_NEAR (engine.getMixerProbeForTesting().metronomeVolume, guideSoloed ? 0.0f : volume, 1.0e-6f) << "at the hand-off";
        engine.timerCallback(); // the third phase: the mutes lifted
        render (1);
        EXPECT_NEAR (engine.getMixerProbeForTesting().metronomeVolume, guideSoloed ? 0.0f : volume, 1.0e-6f);

        engine.setGuideSolo (false);
        render (1);
        EXPECT_NEAR (engine.getMixerProbeForTesting().metronomeVolume, volume, 1.0e-6f) << "the click's mute was lifted";
        stopAtEnd();
    }
}

// With the device silent at the tick, the tick hands off itself; a decision of the mixer made
// after it, before the device's next block, holds over the levels the hand-off gave: a solo asked
// for (or dropped) there silences (or brings back) the click from that block on.
TEST_F (EngineOverlap, AMixerDecisionAfterAHandOffTheTickCarriedOutHoldsOverIt)
{
    for (const bool guideSoloed : { false, true })
    {
        SCOPED_TRACE (guideSoloed ? "guide soloed at the hand-off" : "no solo at the hand-off");
        playSongA (441);
        engine.setMetronomeVolume (-6.0f);
        const auto volume = std::pow (10.0f, -6.0f / 20.0f);
        engine.setMetronomeMute (true);
        engine.setGuideSolo (guideSoloed);
        render (1);
        preloadSongB();
        engine.scheduleOverlapTransition (songB, 2.0, 100.0, false, 5.0, true);
        std::this_thread::sleep_for (SongTransportSource::deviceSilenceLimit + std::chrono::milliseconds (50));
        const auto beforeTick = captured();
        engine.timerCallback(); // no stepping thread: the device stays silent through the tick
        ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "the tick started B itself";
        ASSERT_EQ (captured(), beforeTick);
        engine.timerCallback(); // the third phase: the mutes lifted

        engine.setGuideSolo (! guideSoloed);
        render (1);
        EXPECT_NEAR (engine.getMixerProbeForTesting().metronomeVolume, guideSoloed ? volume : 0.0f, 1.0e-6f);
        render (1);
        EXPECT_NEAR (engine.getMixerProbeForTesting().metronomeVolume, guideSoloed ? volume : 0.0f, 1.0e-6f);
        engine.setGuideSolo (false);
        stopAtEnd();
    }
}

// Fade-in: B rises from silence on the raised cosine from the hand-off on, however late the third
// phase's tick comes (here 8 blocks): half its level 2.5 s after the hand-off, all of it 5 s after.
TEST_F (EngineOverlap, FadeInRisesFromTheHandOffOverItsDuration)
{
    playSongA (512);
    preloadSongB (12.0);
    engine.scheduleOverlapTransition (songB, 0.0, 100.0, true, 5.0, true);
    tick();
    const auto handOff = captured();
    render (8);
    engine.timerCallback();
    const auto rising = handOff;
    render ((int) (5.2 * rate) / 512 + 2);

    // The gain reached at output sample k: its value over B's sample there (B plays from 0 at handOff).
    const auto gainAt = [&] (int64_t k)
    {
        auto bSample = k - handOff;
        while (bSample % 32768 < 1000) // away from the ramp's wrap, where the level is near 0
            ++bSample, ++k;
        return (double) sampleAt (musicChannel, k) / rampLevel (bSample);
    };
    EXPECT_LT (gainAt (rising + 100), 0.01);
    EXPECT_NEAR (gainAt (rising + (int64_t) (2.5 * rate)), 0.5, 0.01);
    EXPECT_NEAR (gainAt (rising + (int64_t) (1.25 * rate)), 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * 0.25), 0.01);
    expectSongBFrom (rising + (int64_t) (5.0 * rate) + 512, rising + (int64_t) (5.0 * rate) + 512 - handOff, 2000);
    stopAtEnd();
}

// B's click starts on B's first beat sample, not at the start of the block that hands off: through
// the deferred setup swapped in on the audio thread (a standalone count leads in) and through the
// setup the activation applied at once (the overlay leads in).
TEST_F (EngineOverlap, BsFirstClickLandsOnBsFirstSample)
{
    loadCountSamples();
    for (const bool countLeads : { true, false })
    {
        SCOPED_TRACE (countLeads ? "standalone count" : "count overlay");
        playSongA (441);
        engine.setMetronomeVolume (0.0f);
        engine.setGuideVolume (-100.0f);
        preloadSongB (8.0, true);
        int64_t handOff = 0;
        if (countLeads)
        {
            engine.scheduleOverlapTransition (songB, 0.0, 0.0, false, 5.0, false);
            const auto countStart = captured();
            engine.startStandaloneCountIn (240.0, 4, 4, "", true, false, -1.0f, -1.0f);
            handOff = countStart + engine.getGraphForTesting().getCountIn().getLength();
        }
        else
        {
            // The overlay is B's 0.6 .. 1.2 s; B starts at its beat at 1.2 s.
            engine.scheduleOverlapTransition (songB, 1.2, 0.0, false, 5.0, false);
            handOff = captured() + (int64_t) (0.6 * rate);
            engine.startCountOverlay (0.6, 1.2, true);
        }
        tick();
        render ((int) ((handOff - captured()) / 441) + (int) (1.2 * rate) / 441);

        const auto samples = devices().getCaptured (deviceName, monitorChannel);
        std::vector<int64_t> clicks;
        for (const auto& onset : findOnsets (samples.data() + handOff - 100, (int) (samples.size() - (size_t) (handOff - 100))))
            clicks.push_back (handOff - 100 + onset.sample);
        ASSERT_GE (clicks.size(), 2u);
        ASSERT_NE (handOff % 441, 0) << "the hand-off falls inside a block";
        EXPECT_EQ (clicks[0], handOff) << "the first beat on B's first sample";
        EXPECT_NEAR ((double) clicks[1], (double) (handOff + (int64_t) (0.6 * rate)), 1.0) << "then B's beat map (beat times round to a sample)";
        engine.timerCallback();
        stopAtEnd();
    }
}

// The first phase waits until A is 0.4 s from its end; until B's SESSION_LOADED every update is
// A's. With nothing leading into B (no count, no overlay) B starts: the updates say it plays.
TEST_F (EngineOverlap, FirstPhaseRunsFourTenthsBeforeTheEndAndBStartsWithNothingLeadingIntoIt)
{
    openDevice (overlapDevice, 512, 8);
    engine.setSplitMonitor (true);
    activate (120.0, 200.0);
    preloadSongB();
    engine.play (false, false, 179.0, {}, false, -1, -1, -1, -1);
    engine.scheduleOverlapTransition (songB, 0.0, 180.0, false, 5.0, false);

    std::optional<size_t> loaded;
    for (int i = 0; i < 200 && ! loaded.has_value(); ++i)
    {
        render (1);
        tick();
        loaded = findAction ("SESSION_LOADED");
    }
    ASSERT_TRUE (loaded.has_value());
    int updatesOfA = 0;
    for (size_t i = 0; i < *loaded; ++i)
        if (actionOf (events[i]) == "PLAYBACK_UPDATE")
        {
            ++updatesOfA;
            EXPECT_LT ((double) events[i].getProperty ("time", 0.0), 179.6);
        }
    EXPECT_GT (updatesOfA, 10);

    for (int i = 0; i < 5; ++i)
    {
        render (2);
        engine.timerCallback();
        EXPECT_TRUE ((bool) lastUpdate().getProperty ("isPlaying", false)) << "B plays";
    }
    EXPECT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "no count, no overlay: B starts";
    engine.cancelOverlapTransition();
    render (2);
    engine.timerCallback();
    EXPECT_TRUE ((bool) lastUpdate().getProperty ("isPlaying", false)) << "a cancel after the hand-off leaves B playing";
    stopAtEnd();
}

// Phase 1 without B in the slot: ACTIVATE_PRELOADED_FAILED, A plays on at its level (the fade-out
// made for B's fade-in is undone), the count and the overlays stop, and nothing stays armed for a
// later song.
TEST_F (EngineOverlap, FirstPhaseAbortStopsTheCountAndTheOverlays)
{
    loadCountSamples();
    playSongA (512, 0.1f);
    auto other = preloadSongB();
    other->songId = "other-song";
    engine.scheduleOverlapTransition (songB, 0.0, 0.0, true, 5.0, false);
    engine.startStandaloneCountIn (240.0, 4, 4, "", true, true, -1.0f, -1.0f);
    engine.startCountOverlay (0.0, 1.0, true); // a session of another song: the overlay is skipped
    EXPECT_EQ (countDebugLines ("[COUNT-OVERLAY] GUARD SKIP -- preloadedSession de otra cancion"), 1);
    render (20);

    const auto before = events.size();
    tick();
    EXPECT_EQ (countAction ("ACTIVATE_PRELOADED_FAILED"), 1);
    EXPECT_EQ (linesSince ("[TRANSITION] GUARD Phase 1 ABORT", before), 1);
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-1");
    EXPECT_EQ (engine.getPreloadSlotForTesting().getPreloadedSession(), other);
    EXPECT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "A plays on";
    EXPECT_FALSE (engine.getCountRowsProbeForTesting().standaloneCountInActive);

    const auto after = captured();
    render (40);
    EXPECT_EQ (peak (monitorChannel, after + 512, captured()), 0.0f) << "the count stopped";
    EXPECT_EQ (sampleAt (musicChannel, captured() - 1), 0.1f) << "A sounds at its level";
    // A later count ending hands nothing off, and the tick runs no phase.
    engine.startStandaloneCountIn (240.0, 4, 4, "", true, true, -1.0f, -1.0f);
    render ((int) (engine.getGraphForTesting().getCountIn().getLength() / 512) + 4);
    const auto later = events.size();
    engine.timerCallback();
    EXPECT_EQ (linesSince ("[TRANSITION]", later), 0);
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-1");
    stopAtEnd();
}

// Cancel after the first phase: B stays loaded, the overlays fall silent and no hand-off follows;
// played later, B sounds at full level (its fade-in was given up with the transition).
TEST_F (EngineOverlap, CancelAfterTheFirstPhaseLeavesBLoadedAndUnstarted)
{
    playSongA (512);
    preloadSongB();
    engine.scheduleOverlapTransition (songB, 1.0, 0.0, true, 5.0, false);
    const auto overlayStart = captured();
    engine.startCountOverlay (0.5, 1.0, true);
    tick();
    ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
    render (4);
    ASSERT_GT (peak (musicChannel, overlayStart, captured()), 0.0f);

    engine.cancelOverlapTransition();
    const auto cancelled = captured();
    render (80);
    EXPECT_EQ (peak (musicChannel, cancelled, captured()), 0.0f);
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
    const auto before = events.size();
    engine.timerCallback();
    EXPECT_EQ (linesSince ("[TRANSITION]", before), 0);

    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1); // a plain play starts at 0
    const auto playedAt = captured();
    render (8);
    expectSongBFrom (playedAt + 1024, 1024, 2048);
    stopAtEnd();
}

// A pause after the first phase: B stays loaded and paused with its click and cue setup applied at
// once, its fade-in given up (full level on resume), and the count's end starts nothing.
TEST_F (EngineOverlap, PauseAfterTheFirstPhaseKeepsBPausedWithItsSetup)
{
    loadCountSamples();
    playSongA (512);
    preloadSongB (8.0, true);
    engine.scheduleOverlapTransition (songB, 0.0, 0.0, true, 5.0, false);
    const auto countStart = captured();
    engine.startStandaloneCountIn (240.0, 4, 4, "", true, true, -1.0f, -1.0f);
    const auto countEnd = countStart + engine.getGraphForTesting().getCountIn().getLength();
    tick();
    ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
    render (8);

    engine.pause();
    EXPECT_EQ (countDebugLines ("[TRANSITION] pause mid-transition -> count/overlay cancelled | B armed & paused (transition committed)"), 1);
    EXPECT_EQ (log.count ("AudioEngine: Deferred cue setup applied"), 1);
    EXPECT_EQ (countDebugLines ("[TRANSITION] deferred metronome FIRING (message thread, FALLBACK path) | bpm=120.0 | beatmap=14"), 1);

    render ((int) ((countEnd - captured()) / 512) + 8);
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    EXPECT_EQ (peak (musicChannel, countStart, captured()), 0.0f);
    const auto before = events.size();
    engine.timerCallback();
    EXPECT_EQ (linesSince ("[TRANSITION]", before), 0);

    // Resumed, B plays from its start at full level: no fade waits for a hand-off that will not come.
    engine.resume();
    const auto resumedAt = captured();
    render (8);
    expectSongBFrom (resumedAt + 1024, 1024, 2048);
    stopAtEnd();
}

// Which music the count overlay plays: the premix whole when it fits the window (or no window is
// given), the window rebuilt when the premix is more than 0.25 s longer, the window built from the
// tracks without a premix; B's click and guide stems play on their own players (the click source
// outside, so that B's click stem plays).
TEST_F (EngineOverlap, CountOverlayChoosesItsMusic)
{
    openDevice (overlapDevice, 512, 8);
    engine.setClickSource (false);
    auto session = preloadSongB (8.0);
    PreloadedTrack click;
    click.trackId = "c";
    click.instrumentType = "CLICK";
    click.volumeDb = 0.0f;
    click.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, (int) (8 * rate));
    click.samples->buffer->clear();
    click.samples->buffer->setSample (0, (int) (1.25 * rate), 1.0f);
    session->tracks.push_back (std::move (click));
    const auto premixOf = [&] (double seconds)
    {
        session->premix = std::make_unique<juce::AudioBuffer<float>> (2, (int) (seconds * rate));
        session->premix->clear();
    };

    const struct { double premixSeconds, start, end; const char* line; } cases[] = {
        { 2.1, 1.0, 3.0, "[COUNT-OVERLAY] playback started (pre-mixed music) [SEQ: overlay arranca B] | music=Y clickSEQ=Y guideSEQ=N | srcRate=48000 devRate=48000 dur=2.10s" },
        { 2.3, 1.0, 3.0, "[COUNT-OVERLAY] playback started (on-demand music) [SEQ: overlay arranca B] | music=Y clickSEQ=Y guideSEQ=N | srcRate=48000 devRate=48000 dur=2.00s" },
        { 2.3, 3.0, 3.0, "[COUNT-OVERLAY] playback started (pre-mixed music) [SEQ: overlay arranca B] | music=Y clickSEQ=N guideSEQ=N | srcRate=48000 devRate=48000 dur=2.30s" },
        { 0.0, 1.0, 1.5, "[COUNT-OVERLAY] playback started (on-demand music) [SEQ: overlay arranca B] | music=Y clickSEQ=Y guideSEQ=N | srcRate=48000 devRate=48000 dur=0.50s" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        if (c.premixSeconds > 0.0)
            premixOf (c.premixSeconds);
        else
            session->premix.reset();
        events.clear();
        engine.scheduleOverlapTransition (songB, c.end, 100.0, false, 5.0, false);
        engine.startCountOverlay (c.start, c.end, true);
        EXPECT_EQ (countDebugLines (c.line), 1);
        EXPECT_EQ (countDebugLines ("pre-mixed excede el lead"), c.premixSeconds > 2.2 && c.start < c.end ? 1 : 0);
    }

    // No session, or one of another song: skipped, and B starts at the first phase.
    events.clear();
    engine.scheduleOverlapTransition ("song-C", 1.0, 100.0, false, 5.0, false);
    engine.startCountOverlay (0.0, 1.0, true);
    EXPECT_EQ (countDebugLines ("[COUNT-OVERLAY] GUARD SKIP -- preloadedSession de otra cancion (session=song-B esperada=song-C); B arrancara en Phase 1 (sin overlay)"), 1);
    engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (nullptr);
    engine.startCountOverlay (0.0, 1.0, false);
    EXPECT_EQ (countDebugLines (juce::String::fromUTF8 ("[COUNT-OVERLAY] startCountOverlay \xe2\x80\x94 sin preloaded session")), 1);
    EXPECT_EQ (countDebugLines ("playback started"), 0);
}

// The hand-off block allocates and frees nothing on the audio thread, with B's deferred click and
// cue timing swapped in there; only the song transport's own lock is taken.
TEST_F (EngineOverlap, HandOffAllocatesNothingOnTheAudioThread)
{
    loadCountSamples();
    playSongA (512);
    preloadSongB (8.0, true);
    engine.scheduleOverlapTransition (songB, 0.0, 0.0, false, 5.0, false);
    engine.startStandaloneCountIn (240.0, 4, 4, "", true, true, -1.0f, -1.0f);
    const auto countLength = engine.getGraphForTesting().getCountIn().getLength();
    tick();
    ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);

    auto& router = engine.getRouter();
    auto& transport = engine.getGraphForTesting().getMasterTransport();
    long long allocations = 0, locks = 0;
    int handOffBlock = -1;
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (8, 512);
        const juce::AudioSourceChannelInfo info (block);
        for (int b = 0; b < countLength / 512 + 20; ++b)
        {
            AllocationCounter counter;
            router.getNextAudioBlock (info);
            allocations += counter.allocations() + counter.frees();
            locks += counter.locksOutside ({ AllocationCounter::locksOf (transport) });
            if (handOffBlock < 0 && transport.isPlaying())
                handOffBlock = b;
        }
    });
    audio.join();
    ASSERT_GE (handOffBlock, 0) << "B started";
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
    engine.timerCallback();
    AudioThreadLog::shared().drain();
    EXPECT_EQ (countDebugLines ("[TRANSITION] deferred metronome FIRING (audio thread, overlapStart) | bpm=120.0 | beatmap=14 | hasTs=Y"), 1);
    EXPECT_EQ (countDebugLines ("FALLBACK path"), 0);
    stopAtEnd();
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// B's click and guide stems in its count overlay reach the outputs the click and guide buses are
// routed to (here the in-ear outputs 3 and 4), at those buses' levels, never the mains; B has no
// other stem, so the mains stay silent. The click and guide sources are outside ones, under which
// the song plays those stems.
TEST_F (EngineOverlap, TheCountOverlaysClickAndGuideReachTheirBusesOutputs)
{
    openDevice (overlapDevice, 512, 8);
    engine.setClickSource (false);
    engine.setGuideSource (false);
    engine.setBusRouting (juce::JSON::parse (R"({"click": {"mode": "MONO", "channels": [2]}, "guide": {"mode": "MONO", "channels": [3]},
                                                "drums": {"mode": "STEREO", "channels": [0]}})"));
    engine.setBusVolume ("guide", -6.0f);
    engine.setMetronomeVolume (-100.0f);
    songAAudio = constant (30.0, 0.0f);
    addStem ("a", "drums", songAAudio);
    activate (120.0);
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    render (4);

    auto session = preloadRampSong (songB, 8.0);
    session->tracks.clear();
    for (const auto& [id, type, level] : { std::tuple { "c", "CLICK", 0.3f }, std::tuple { "g", "CUES", 0.4f } })
    {
        PreloadedTrack track;
        track.trackId = id;
        track.instrumentType = type;
        track.volumeDb = 0.0f;
        track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, (int) (8 * rate));
        juce::FloatVectorOperations::fill (track.samples->buffer->getWritePointer (0), level, track.samples->buffer->getNumSamples());
        session->tracks.push_back (std::move (track));
    }
    engine.scheduleOverlapTransition (songB, 2.0, 100.0, false, 5.0, false);
    const auto from = captured();
    engine.startCountOverlay (0.5, 1.5, false);
    render ((int) (0.5 * rate) / 512);

    const auto level = [&] (int channel) { return peak (channel, from + 1024, captured()); };
    EXPECT_EQ (level (0), 0.0f) << "nothing of B's click or guide on the mains";
    EXPECT_EQ (level (1), 0.0f);
    EXPECT_NEAR (level (2), 0.3f, 1.0e-4f) << "B's click stem on the click's output";
    EXPECT_NEAR (level (3), 0.4f * std::pow (10.0f, -6.0f / 20.0f), 1.0e-4f) << "B's guide stem on the guide's output, at its bus's level";
    engine.cancelOverlapTransition();
    stopAtEnd();
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// The music of B's count overlay (and of its opening, mixed the same way) plays on the main outputs
// each stem at its bus's level there: B's drums at full level, its bass left out (its bus at -100 dB),
// and its keys on the output their bus is routed to (the in-ear output 4) alone, where all three were
// mixed in on the mains.
TEST_F (EngineOverlap, TheCountOverlaysMusicPlaysEachStemAtItsBusesLevelOnTheMains)
{
    openDevice (overlapDevice, 512, 8);
    engine.setBusRouting (juce::JSON::parse (R"({"drums": {"mode": "STEREO", "channels": [0]}, "bass": {"mode": "STEREO", "channels": [0]},
                                                "keys": {"mode": "MONO", "channels": [3]}})"));
    engine.setBusVolume ("bass", -100.0f);
    engine.setBusVolume ("drums", -6.0f);
    engine.setMetronomeVolume (-100.0f);
    songAAudio = constant (30.0, 0.0f);
    addStem ("a", "drums", songAAudio);
    activate (120.0);
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    render (4);

    auto session = preloadRampSong (songB, 8.0);
    session->tracks.clear();
    for (const auto& [id, bus, level] : { std::tuple { "d", "drums", 0.1f }, std::tuple { "b", "bass", 0.3f }, std::tuple { "k", "keys", 0.2f } })
    {
        PreloadedTrack track;
        track.trackId = id;
        track.instrumentType = "OTHER";
        track.busOverride = bus;
        track.volumeDb = 0.0f;
        track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, (int) (8 * rate));
        juce::FloatVectorOperations::fill (track.samples->buffer->getWritePointer (0), level, track.samples->buffer->getNumSamples());
        session->tracks.push_back (std::move (track));
    }
    engine.scheduleOverlapTransition (songB, 2.0, 100.0, false, 5.0, false);
    const auto from = captured();
    engine.startCountOverlay (0.5, 1.5, false);
    render ((int) (0.5 * rate) / 512);

    const auto level = [&] (int channel) { return peak (channel, from + 1024, captured()); };
    const float drums = 0.1f * std::pow (10.0f, -6.0f / 20.0f);
    EXPECT_NEAR (level (0), drums, 1.0e-4f) << "the drums alone, at their bus's level";
    EXPECT_NEAR (level (1), drums, 1.0e-4f);
    EXPECT_NEAR (level (3), 0.2f, 1.0e-4f) << "the keys on their bus's output";
    engine.cancelOverlapTransition();
    stopAtEnd();
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// B's opening after an on-time hand-off plays each stem on its bus's outputs from B's first sample:
// the keys, their bus routed to the in-ear outputs 3 and 4 at -6 dB, are heard there through the
// opening and on after B takes over, never on the mains; the drums stay on the mains. A stem the
// preload marks silent (muted in B's saved mix) is never heard, before B's own mix comes or after.
// The count overlay's music does the same.
TEST_F (EngineOverlap, TheOpeningPlaysAStemOfABusRoutedToTheInEarOutputsThere)
{
    for (const bool countOverlay : { false, true })
    {
        SCOPED_TRACE (countOverlay ? "count overlay" : "opening");
        if (currentDeviceName() == overlapDevice)
        {
            whileRendering ([this] { engine.reset(); });
            devices().clearCaptured (deviceName);
        }
        else
        {
            openDevice (overlapDevice, 512, 8);
        }
        engine.setBusRouting (juce::JSON::parse (R"({"drums": {"mode": "STEREO", "channels": [0]}, "keys": {"mode": "STEREO", "channels": [2]}})"));
        engine.setBusVolume ("keys", -6.0f);
        engine.setMetronomeVolume (-100.0f);
        songAAudio = constant (30.0, 0.0f);
        addStem ("a", "drums", songAAudio);
        activate (120.0);
        engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
        render (4);

        auto session = preloadRampSong (songB, 8.0);
        session->tracks.clear();
        for (const auto& [id, bus, level] : { std::tuple { "d", "drums", 0.1f }, std::tuple { "k", "keys", 0.2f }, std::tuple { "m", "drums", 0.05f } })
        {
            PreloadedTrack track;
            track.trackId = id;
            track.instrumentType = "OTHER";
            track.busOverride = bus;
            track.volumeDb = 0.0f;
            if (juce::String (id) == "m")
                track.overlayVolumeDb = -100.0f; // muted in B's saved mix
            track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, (int) (8 * rate));
            juce::FloatVectorOperations::fill (track.samples->buffer->getWritePointer (0), level, track.samples->buffer->getNumSamples());
            session->tracks.push_back (std::move (track));
        }
        const auto from = captured();
        const float keys = 0.2f * std::pow (10.0f, -6.0f / 20.0f);
        if (countOverlay)
        {
            engine.scheduleOverlapTransition (songB, 2.0, 100.0, false, 5.0, false);
            engine.startCountOverlay (0.5, 1.5, false);
            render ((int) (0.5 * rate) / 512);
            const auto level = [&] (int channel) { return peak (channel, from + 1024, captured()); };
            EXPECT_NEAR (level (0), 0.1f, 1.0e-4f) << "the drums on the mains";
            EXPECT_NEAR (level (2), keys, 1.0e-4f) << "the keys on their bus's outputs";
            EXPECT_NEAR (level (3), keys, 1.0e-4f);
            engine.cancelOverlapTransition();
            stopAtEnd();
            continue;
        }

        // A plays its last half second; B's opening begins on the sample after A's end. The blocks
        // render on a thread of their own, as a device's do, so the opening waits for them.
        const auto renderElsewhere = [this] (int blocks) { std::thread ([&] { render (blocks); }).join(); };
        whileRendering ([this] { engine.play (false, false, 29.0, {}, false, -1, -1, -1, -1); });
        engine.scheduleOverlapTransition (songB, 0.0, 29.5, false, 5.0, false);
        int64_t first = -1;
        for (int i = 0; i < 200 && engine.getSessionForTesting().getActiveSongId() != songB; ++i)
        {
            renderElsewhere (1);
            if (first < 0)
                first = firstSound (0, from);
            tick();
        }
        ASSERT_GE (first, 0) << "B's opening sounded before B was made active";
        for (int i = 0; i < 100 && ! engine.getGraphForTesting().getMasterTransport().isPlaying(); ++i)
        {
            renderElsewhere (1);
            tick();
        }
        ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B took over";
        renderElsewhere (8);

        // Every sample from B's first on: the drums alone on the mains, the keys alone on 3 and 4.
        const auto until = captured();
        const auto samples = [&] (int channel) { return devices().getCaptured (deviceName, channel); };
        for (const auto& [channel, expected] : { std::pair { 0, 0.1f }, std::pair { 1, 0.1f }, std::pair { 2, keys }, std::pair { 3, keys } })
        {
            const auto heard = samples (channel);
            int wrong = 0;
            for (auto i = first; i < until && wrong < 3; ++i)
                if (std::abs (heard[(size_t) i] - expected) > 1.0e-4f)
                {
                    ADD_FAILURE() << "output " << channel + 1 << " holds " << heard[(size_t) i] << " at B's sample " << i - first << ", "
                                  << expected << " expected";
                    ++wrong;
                }
        }
        stopAtEnd();
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// B's saved mix, which the front end sends once B announces itself (SESSION_LOADED), holds over B's
// opening within a block: a stem muted in it, one at -100 dB, and, in the variant, every stem but the
// soloed one, are silent on every output from the block after the mix on, through the opening and
// after B takes over. The keys stay on their bus's outputs.
TEST_F (EngineOverlap, TheOpeningFollowsBsMixSentOnItsAnnouncement)
{
    enum class Mix { muteAndLevel, solo, batchWithBus };
    for (const auto mix : { Mix::muteAndLevel, Mix::solo, Mix::batchWithBus })
    {
        const bool solo = mix == Mix::solo;
        SCOPED_TRACE (solo ? "drums soloed" : mix == Mix::muteAndLevel ? "a stem muted, one at -100 dB" : "one message: a stem muted, one at -100 dB, the keys bus at -100 dB");
        if (currentDeviceName() == overlapDevice)
        {
            whileRendering ([this] { engine.reset(); });
            devices().clearCaptured (deviceName);
        }
        else
        {
            openDevice (overlapDevice, 512, 8);
        }
        engine.setBusRouting (juce::JSON::parse (R"({"drums": {"mode": "STEREO", "channels": [0]}, "keys": {"mode": "STEREO", "channels": [2]}})"));
        engine.setBusVolume ("keys", 0.0f);
        engine.setMetronomeVolume (-100.0f);
        songAAudio = constant (30.0, 0.0f);
        addStem ("a", "drums", songAAudio);
        activate (120.0);
        engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
        render (4);

        auto session = preloadRampSong (songB, 12.0);
        session->tracks.clear();
        for (const auto& [id, bus, level] : { std::tuple { "d", "drums", 0.1f }, std::tuple { "k", "keys", 0.2f },
                                              std::tuple { "m", "drums", 0.05f }, std::tuple { "q", "drums", 0.03f } })
        {
            PreloadedTrack track;
            track.trackId = id;
            track.instrumentType = "OTHER";
            track.busOverride = bus;
            track.volumeDb = 0.0f;
            track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, (int) (12 * rate));
            juce::FloatVectorOperations::fill (track.samples->buffer->getWritePointer (0), level, track.samples->buffer->getNumSamples());
            session->tracks.push_back (std::move (track));
        }

        const auto renderElsewhere = [this] (int blocks) { std::thread ([&] { render (blocks); }).join(); };
        whileRendering ([this] { engine.play (false, false, 29.0, {}, false, -1, -1, -1, -1); });
        engine.scheduleOverlapTransition (songB, 0.0, 29.5, false, 5.0, false);
        const auto announced = events.size();
        for (int i = 0; i < 200 && engine.getSessionForTesting().getActiveSongId() != songB; ++i)
        {
            renderElsewhere (1);
            tick();
        }
        bool loaded = false;
        for (auto i = announced; i < events.size(); ++i)
            loaded = loaded || actionOf (events[i]) == "SESSION_LOADED";
        ASSERT_TRUE (loaded) << "B announced itself";

        // The front end's answer to SESSION_LOADED, before the next block.
        if (solo)
        {
            engine.setTrackSolo ("d", true);
        }
        else if (mix == Mix::muteAndLevel)
        {
            engine.setTrackMute ("m", true);
            engine.setTrackVolume ("q", -100.0f);
        }
        else
        {
            // The bus comes last in the message, after every stem's decision.
            applyBatchMixState (engine, juce::JSON::parse (R"({"tracks": [{"id": "d", "volume": 0}, {"id": "k", "volume": 0},
                {"id": "m", "volume": 0, "muted": true}, {"id": "q", "volume": -100}], "buses": [{"groupId": "keys", "volume": -100}]})"));
        }
        const auto mixed = captured() + 512;
        for (int i = 0; i < 100 && ! engine.getGraphForTesting().getMasterTransport().isPlaying(); ++i)
        {
            renderElsewhere (1);
            tick();
        }
        ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B took over";
        renderElsewhere (8);

        const float keys = mix == Mix::muteAndLevel ? 0.2f : 0.0f;
        expectOutputsHoldFrom (mixed, captured(), { { 0, 0.1f }, { 1, 0.1f }, { 2, keys }, { 3, keys } });
        stopAtEnd();
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A STOP, or a LOAD_SONG of another song C, that comes while B's opening plays ends the sound as a
// stop does at any other moment (the last row): the music fades out over the stop's short fade, never
// jumps to silence in the middle of it, and C stays silent until a play. The request comes with the
// opening alone (B not active yet), with B active behind it, on the block before B takes over, and
// right after the block B took over in. B holds 0.5 on the mains, C -0.25: a negative sample is C's.
TEST_F (EngineOverlap, AStopOrALoadDuringTheOpeningEndsTheSoundWithTheStopsFade)
{
    const juce::String stereoDevice { "Virtual 2" };
    TempFolder temp;
    const auto tracksC = writeSongC (temp);
    ASSERT_TRUE (tracksC.isArray());

    // Blocks rendered on a thread of their own, as a device's are, about as fast as a device asks.
    const auto renderElsewhere = [this] (int blocks) { std::thread ([&] { render (blocks); }).join(); };

    enum class Moment { openingAlone, behindTheOpening, blockBeforeTakeover, takeoverBlock, songPlays };
    const struct
    {
        const char* name;
        Moment moment;
    } moments[] = { { "the opening alone", Moment::openingAlone },
                    { "B active behind the opening", Moment::behindTheOpening },
                    { "the block before B takes over", Moment::blockBeforeTakeover },
                    { "B took over in the last block", Moment::takeoverBlock },
                    { "B plays (any other moment)", Moment::songPlays } };
    int loads = 0;
    for (const bool load : { false, true })
        for (const auto& row : moments)
        {
            SCOPED_TRACE (juce::String (load ? "LOAD_SONG, " : "STOP, ") + row.name);
            const auto songC = "song-C" + juce::String (++loads);
            if (currentDeviceName() == stereoDevice)
            {
                whileRendering ([this] { engine.reset(); });
                devices().clearCaptured (deviceName);
            }
            else
            {
                openDevice (stereoDevice, 512, 2);
            }
            engine.setMetronomeVolume (-100.0f);
            songAAudio = constant (30.0, 0.0f);
            addStem ("a", "drums", songAAudio);
            activate (120.0);
            auto session = preloadRampSong (songB, 12.0);
            session->tracks.front().samples->int16Channels.reset();
            session->tracks.front().samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, (int) (12 * rate));
            juce::FloatVectorOperations::fill (session->tracks.front().samples->buffer->getWritePointer (0), 0.5f, (int) (12 * rate));
            whileRendering ([this] { engine.play (false, false, 29.0, {}, false, -1, -1, -1, -1); });
            engine.scheduleOverlapTransition (songB, 0.0, 29.5, false, 5.0, false);

            // A (silent) plays to its end; the block that ends it begins B's opening.
            const auto from = captured();
            for (int i = 0; i < 200 && firstSound (0, from) < 0; ++i)
            {
                tick();
                renderElsewhere (1);
            }
            ASSERT_GE (firstSound (0, from), 0) << "B's opening never sounded";
            ASSERT_NE (engine.getSessionForTesting().getActiveSongId(), songB);
            auto& overlay = *engine.getGraphForTesting().countOverlaySlot();
            auto& transport = engine.getGraphForTesting().getMasterTransport();
            if (row.moment != Moment::openingAlone)
            {
                tick();
                ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB) << "B made active behind its opening";
                // A device renders on while the message thread makes B active. Here no block came
                // during that tick, which on a loaded machine can outlast the time after which the
                // engine takes a device that gives no blocks for one that stopped (a stop then
                // empties the overlays unheard): one block renders after it, as the device's would.
                const auto takeover = overlay.openingPosition() + (int) std::ceil (Overlap::takeoverLeadSeconds * rate);
                renderElsewhere (1);
                if (row.moment != Moment::behindTheOpening)
                    while (takeover - overlay.openingPosition() > 512)
                        renderElsewhere (1);
                ASSERT_FALSE (transport.isPlaying());
                if (row.moment == Moment::takeoverBlock || row.moment == Moment::songPlays)
                {
                    renderElsewhere (1);
                    ASSERT_TRUE (transport.isPlaying()) << "B took over";
                }
                if (row.moment == Moment::songPlays)
                {
                    tick();
                    renderElsewhere (20);
                }
            }

            const auto requested = captured();
            if (load)
                whileDeviceRenders ([&]
                {
                    engine.loadSession (tracksC, juce::var(), juce::var(), juce::var(), juce::var(), 120.0, 8, songC, true, 0.0);
                    EXPECT_TRUE (runMessageLoopUntil ([&]
                    {
                        const std::lock_guard<std::mutex> hold (eventsLock);
                        return find ([&] (const juce::var& e) { return actionOf (e) == "SESSION_LOADED" && e["songId"].toString() == songC; })
                            .has_value();
                    }, 20000));
                });
            else
                whileDeviceRenders ([this] { engine.stop(); });
            for (int i = 0; i < 5; ++i)
            {
                engine.timerCallback();
                renderElsewhere (4);
            }

            // From the last sample before the request on: the largest step between two samples, and
            // whatever of C was heard.
            for (const int channel : { 0, 1 })
            {
                const auto heard = devices().getCaptured (deviceName, channel);
                const auto after = afterRequest (channel, requested);
                std::printf ("%s, %s: largest step %.4f (%lld samples after the request), %lld samples of C\n",
                             load ? "LOAD_SONG" : "STOP", row.name, after.largestStep, (long long) after.stepAt, (long long) after.ofC);
                EXPECT_GT (heard[(size_t) requested - 1], 0.4f) << "output " << channel + 1 << ": B sounded up to the request";
                expectFadedWithoutC (channel, after, 8);
            }
            EXPECT_FALSE (transport.isPlaying());
        }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A STOP or a LOAD_SONG while the device is a few periods late (more than the four periods after
// which the stop takes it for stopped, far less than the quarter of a second after which it counts
// as gone): the stop leaves the song's fade for the device's next block and waits for it, so the
// song fades out where it played when the device comes back, instead of stopping mid-waveform (or
// fading its own start, where the stop moves it, or nothing once the load has ended the session).
// The song is silent in its first half second and holds 0.5 on both outputs after it; C holds -0.25.
TEST_F (EngineOverlap, AStopOrALoadWhileTheDeviceIsLateStillFadesTheSongOut)
{
    TempFolder temp;
    const auto tracksC = writeSongC (temp);
    ASSERT_TRUE (tracksC.isArray());
    auto song = constant (30.0, 0.5f);
    song.clear (0, (int) (0.5 * rate));
    for (const bool load : { false, true })
    {
        SCOPED_TRACE (load ? "LOAD_SONG" : "STOP");
        if (currentDeviceName() == "Virtual 2")
        {
            whileRendering ([this] { engine.reset(); });
            devices().clearCaptured (deviceName);
        }
        else
        {
            openDevice ("Virtual 2", 512, 2);
        }
        engine.setMetronomeVolume (-100.0f);
        addStem ("a", "drums", song);
        activate (120.0);
        whileRendering ([this] { engine.play (false, false, 1.0, {}, false, -1, -1, -1, -1); });
        render (8);
        ASSERT_GT (peak (0, captured() - 512, captured()), 0.4f) << "the song plays";

        // The device gives three blocks a few ms apart, then none for 60 ms, then one every few ms again.
        const auto requested = captured();
        whileDeviceRenders ([&]
        {
            if (load)
            {
                engine.loadSession (tracksC, juce::var(), juce::var(), juce::var(), juce::var(), 120.0, 8, "song-C", true, 0.0);
                EXPECT_TRUE (runMessageLoopUntil ([&]
                {
                    const std::lock_guard<std::mutex> hold (eventsLock);
                    return find ([&] (const juce::var& e) { return actionOf (e) == "SESSION_LOADED" && e["songId"].toString() == "song-C"; })
                        .has_value();
                }, 20000));
            }
            else
            {
                engine.stop();
            }
            while (captured() < requested + 3 * 512 + 8 * 512)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }, 3, 60);

        for (const int channel : { 0, 1 })
        {
            const auto heard = devices().getCaptured (deviceName, channel);
            EXPECT_GT (heard[(size_t) requested + 3 * 512 - 1], 0.4f) << "output " << channel + 1 << ": the song played up to the late block";
            expectFadedWithoutC (channel, afterRequest (channel, requested), 4);
        }
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// B's click and guide stems (the song's own click and guide: the sources are "SEQ") play in its opening
// on the outputs the click and guide buses are routed to, and follow B's mix sent on its announcement
// as its music does: muted, at -100 dB, or left out by another stem's solo, they are silent there from
// the block after the mix on, through the opening and after B takes over.
TEST_F (EngineOverlap, TheOpeningsClickAndGuideStemsFollowBsMix)
{
    enum class Mix { none, muteAndLower, soloMusic };
    for (const auto mix : { Mix::none, Mix::muteAndLower, Mix::soloMusic })
    {
        SCOPED_TRACE (mix == Mix::none ? "no change" : mix == Mix::muteAndLower ? "click muted, guide at -100 dB" : "the drums soloed");
        if (currentDeviceName() == overlapDevice)
        {
            whileRendering ([this] { engine.reset(); });
            devices().clearCaptured (deviceName);
        }
        else
        {
            openDevice (overlapDevice, 512, 8);
        }
        engine.setBusRouting (juce::JSON::parse (R"({"drums": {"mode": "STEREO", "channels": [0]}, "click": {"mode": "STEREO", "channels": [2]},
                                                    "guide": {"mode": "STEREO", "channels": [2]}})"));
        engine.setClickSource (false);
        engine.setGuideSource (false);
        engine.setMetronomeVolume (-100.0f);
        engine.setGuideVolume (-100.0f);
        songAAudio = constant (30.0, 0.0f);
        addStem ("a", "drums", songAAudio);
        activate (120.0);
        engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
        render (4);

        auto session = preloadRampSong (songB, 12.0);
        session->tracks.clear();
        for (const auto& [id, type, level] : { std::tuple { "d", "DRUMS", 0.1f }, std::tuple { "c", "CLICK", 0.2f }, std::tuple { "g", "CUES", 0.05f } })
        {
            PreloadedTrack track;
            track.trackId = id;
            track.instrumentType = type;
            track.volumeDb = 0.0f;
            track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (1, (int) (12 * rate));
            juce::FloatVectorOperations::fill (track.samples->buffer->getWritePointer (0), level, track.samples->buffer->getNumSamples());
            session->tracks.push_back (std::move (track));
        }

        const auto renderElsewhere = [this] (int blocks) { std::thread ([&] { render (blocks); }).join(); };
        whileRendering ([this] { engine.play (false, false, 29.0, {}, false, -1, -1, -1, -1); });
        engine.scheduleOverlapTransition (songB, 0.0, 29.5, false, 5.0, false);
        for (int i = 0; i < 200 && engine.getSessionForTesting().getActiveSongId() != songB; ++i)
        {
            renderElsewhere (1);
            tick();
        }
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB) << "B made active behind its opening";
        ASSERT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B's opening still plays";

        // The front end's answer to SESSION_LOADED, before the next block.
        if (mix == Mix::muteAndLower)
        {
            engine.setTrackMute ("c", true);
            engine.setTrackVolume ("g", -100.0f);
        }
        else if (mix == Mix::soloMusic)
        {
            engine.setTrackSolo ("d", true);
        }
        const auto mixed = captured() + 512;
        for (int i = 0; i < 100 && ! engine.getGraphForTesting().getMasterTransport().isPlaying(); ++i)
        {
            renderElsewhere (1);
            tick();
        }
        ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B took over";
        renderElsewhere (8);

        const float inEar = mix == Mix::none ? 0.25f : 0.0f;
        expectOutputsHoldFrom (mixed, captured(), { { 0, 0.1f }, { 1, 0.1f }, { 2, inEar }, { 3, inEar } });
        stopAtEnd();
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A tempo or a key asked for B while B stands behind its opening (made active, not yet taken over):
// the opening, B's takeover and the switch of the live stretchers under B leave no digital silence
// and lose no time. B is a quiet 220 Hz bed with a 1500 Hz burst on each of its beats (0.5 s apart
// at its 120 bpm) on the keys (a pitched bus); its click on the monitor output. Its bursts come 0.5 s
// apart from B's first sample until the stretchers take over, then at the tempo asked (0.4 s apart
// at 150 bpm), never further apart than a beat at the recorded tempo (a gap or a shift of the song
// would); each beat heard after the takeover has its click; and the key asked is heard.
TEST_F (EngineOverlap, ATempoOrKeyAskedDuringTheOpeningLeavesNoSilenceAndKeepsTheBeats)
{
    const struct
    {
        const char* name;
        double bpm;      // 0: no SET_BPM
        float semitones; // 0: no SET_PITCH
    } rows[] = {
        { "tempo 150", 150.0, 0.0f },
        { "key +2", 0.0, 2.0f },
    };
    constexpr int block = 512;
    constexpr double beat = 0.5, seconds = 12.0;
    const double hop = 0.03 * rate;
    loadCountSamples();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (currentDeviceName() == overlapDevice)
        {
            whileRendering ([this] { engine.reset(); });
            engine.setBpm (120.0);
            engine.setPitch (0.0f);
            devices().clearCaptured (deviceName);
        }
        else
        {
            openDevice (overlapDevice, block, 8);
        }
        engine.setSplitMonitor (true);
        engine.setMetronomeVolume (0.0f);
        engine.setGuideVolume (-100.0f);
        engine.setCountInEnabled (false);
        songAAudio = constant (30.0, 0.0f);
        addStem ("a", "drums", songAAudio);
        activate (120.0);
        // The stretchers built beforehand: the tempo or key asked finds them in place.
        engine.getLiveStretchForTesting().buildAhead();
        ASSERT_TRUE (runMessageLoopUntil ([this] { return engine.getLiveStretchForTesting().liveStretchersReady(); }, 30000));

        auto session = preloadRampSong (songB, seconds, beat);
        session->tracks.clear();
        PreloadedTrack track;
        track.trackId = "k";
        track.instrumentType = "OTHER";
        track.busOverride = "keys";
        track.volumeDb = 0.0f;
        auto audio = makeSine (2, (int) (seconds * rate), rate, 220.0, 0.05f);
        const auto burst = makeKeyTone (2, 200, rate, 1500.0, 0.6f);
        for (int k = 0; (k + 1) * beat < seconds; ++k)
            for (int c = 0; c < 2; ++c)
                audio.addFrom (c, (int) (k * beat * rate), burst, c, 0, burst.getNumSamples());
        track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (std::move (audio));
        session->tracks.push_back (std::move (track));

        // A plays its last half second; B's opening begins on the sample after A's end. The blocks
        // render on a thread of their own, as a device's do.
        const auto renderElsewhere = [this] (int blocks) { std::thread ([&] { render (blocks); }).join(); };
        whileRendering ([this] { engine.play (false, false, 29.0, {}, false, -1, -1, -1, -1); });
        const auto from = captured();
        engine.scheduleOverlapTransition (songB, 0.0, 29.5, false, 5.0, false);
        for (int i = 0; i < 200 && engine.getSessionForTesting().getActiveSongId() != songB; ++i)
        {
            renderElsewhere (1);
            tick();
        }
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
        ASSERT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B stands behind its opening";

        // The front end asks for B's tempo or key while its opening plays.
        if (row.bpm > 0.0)
            engine.setBpm (row.bpm);
        if (row.semitones != 0.0f)
            engine.setPitch (row.semitones);
        for (int i = 0; i < 100 && ! engine.getGraphForTesting().getMasterTransport().isPlaying(); ++i)
        {
            renderElsewhere (1);
            tick();
        }
        ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B took over";
        const auto tookOver = captured();
        // The stretchers switch in under B (at once, or with the message thread's next turns).
        renderElsewhere (2);
        tick();
        ASSERT_TRUE (runMessageLoopUntil ([this] { return ! engine.getLiveStretchForTesting().isStretchBypassed(); }, 5000))
            << "the live stretchers never took over";
        const auto target = from + (int64_t) (8.0 * rate);
        while (captured() < target)
        {
            renderElsewhere (4);
            tick();
        }

        const auto first = firstSound (musicChannel, from);
        ASSERT_GE (first, 0) << "B was not heard";
        const auto music = devices().getCaptured (deviceName, musicChannel);

        // No digital silence from B's first sample on.
        int longestZeros = 0, zeros = 0;
        int64_t longestAt = -1;
        for (auto i = first; i < target; ++i)
        {
            zeros = music[(size_t) i] == 0.0f ? zeros + 1 : 0;
            if (zeros > longestZeros)
            {
                longestZeros = zeros;
                longestAt = i - zeros + 1 - first;
            }
        }
        EXPECT_LT (longestZeros, 16) << "digital silence of " << longestZeros / rate * 1000.0 << " ms at B's sample " << longestAt;

        // The beats: the first ones exactly on B's own timing, every one a beat at the recorded tempo
        // after the one before at most and at the tempo asked at least, the last ones at the tempo asked.
        std::vector<float> heard (music.begin() + first, music.begin() + target);
        const auto starts = burstStarts (heard, 0.2f, (int) (0.2 * rate));
        ASSERT_GE (starts.size(), 12u);
        const double spacing = beat / (row.bpm > 0.0 ? row.bpm / 120.0 : 1.0) * rate;
        EXPECT_NEAR ((double) starts[0], 0.0, 2.0) << "B's first beat on B's first sample";
        EXPECT_NEAR ((double) starts[1], beat * rate, hop) << "B's second beat, a beat after its first";
        for (size_t i = 1; i < starts.size(); ++i)
        {
            const auto interval = (double) (starts[i] - starts[i - 1]);
            EXPECT_LE (interval, beat * rate + hop) << "beat " << i << " came " << (interval - beat * rate) / rate * 1000.0
                                                    << " ms late after the one before";
            EXPECT_GE (interval, spacing - hop) << "beat " << i;
        }
        for (size_t i = starts.size() - 4; i < starts.size(); ++i)
            EXPECT_NEAR ((double) (starts[i] - starts[i - 1]), spacing, hop) << "beat " << i << " at the tempo asked";

        // Each beat after the takeover has its click within a hop (B's click starts with B itself).
        const auto monitor = devices().getCaptured (deviceName, monitorChannel);
        std::vector<int64_t> clicks;
        for (const auto& onset : findOnsets (monitor.data() + first, (int) (target - first)))
            clicks.push_back (onset.sample);
        for (const auto start : starts)
        {
            if (first + start > tookOver + (int64_t) (0.1 * rate) && first + start + (int64_t) hop < target)
            {
                EXPECT_TRUE (std::any_of (clicks.begin(), clicks.end(), [&] (int64_t c) { return std::abs ((double) (c - start)) <= hop; }))
                    << "no click near B's beat at its sample " << start << " (" << clicks.size() << " clicks)";
            }
        }

        // The key asked, on the bed between the last bursts.
        double hz = 0.0;
        for (size_t i = starts.size() - 4; i < starts.size() - 1; ++i)
            hz += measureFrequency (heard, starts[i] + (int64_t) (0.12 * rate), starts[i] + (int64_t) (0.36 * rate), rate) / 3.0;
        EXPECT_NEAR (hz / 220.0, std::pow (2.0, row.semitones / 12.0), 0.02) << hz << " Hz";
        stopAtEnd();
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// The same with a standalone count leading into B: a tempo asked while B stands behind the count
// leaves B to start on the count's end sample with its own first samples, exactly (nothing of it
// held back behind the stretchers' latency), and the stretchers switch in under B once it plays.
TEST_F (EngineOverlap, ATempoAskedDuringTheCountThatLeadsIntoBStartsBOnTheCountsEnd)
{
    loadCountSamples();
    playSongA (512);
    engine.getLiveStretchForTesting().buildAhead();
    ASSERT_TRUE (runMessageLoopUntil ([this] { return engine.getLiveStretchForTesting().liveStretchersReady(); }, 30000));
    preloadSongB();
    engine.scheduleOverlapTransition (songB, 0.0, 0.0, false, 5.0, false);
    const auto countStart = captured();
    engine.startStandaloneCountIn (240.0, 4, 4, "", true, true, -1.0f, -1.0f);
    const auto countEnd = countStart + engine.getGraphForTesting().getCountIn().getLength();
    tick();
    ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
    ASSERT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());

    engine.setBpm (150.0);
    render ((int) ((countEnd - captured()) / 512) + 4);
    ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B started";
    expectSongBFrom (countEnd, 0, 3 * 512);
    engine.timerCallback();
    EXPECT_TRUE (runMessageLoopUntil ([this] { return ! engine.getLiveStretchForTesting().isStretchBypassed(); }, 5000))
        << "the live stretchers never took over";
    render (2);
    EXPECT_EQ (engine.getRouter().getSongLockedDelay(), engine.getLiveStretchForTesting().getLiveStretchLatencySamples())
        << "the click and the cues wait for the stretched music";
    stopAtEnd();
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A fade-in asked with the hand-off runs its whole length and shape from B's first sample on, on the
// mains and on a bus's own outputs, across the takeover from B's opening (early, or late: the tick
// that activates B held 1.2 s), with B's mix sent on its SESSION_LOADED or not: every sample of B is
// its level times the fade's raised cosine at its distance from B's first sample, to the sample.
TEST_F (EngineOverlap, AFadeInRunsItsWholeShapeFromBsFirstSampleOnEveryRoad)
{
    struct Case
    {
        const char* name;
        double fade;
        bool late, mix, inEar;
    };
    const Case cases[] = {
        { "2 s, early takeover, mix sent, split monitor", 2.0, false, true, false },
        { "2 s, late takeover, no mix, in-ear routing", 2.0, true, false, true },
        { "5 s, early takeover, no mix, in-ear routing", 5.0, false, false, true },
        { "5 s, late takeover, mix sent, in-ear routing", 5.0, true, true, true },
        { "5 s, late takeover, no mix, split monitor", 5.0, true, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        playSongAsLastSecond (c.inEar ? R"({"drums": {"mode": "STEREO", "channels": [0]}, "keys": {"mode": "STEREO", "channels": [2]}})" : "");
        preloadStems ({ { "d", "OTHER", "drums", 0.1f }, { "k", "OTHER", "keys", 0.2f } });
        engine.scheduleOverlapTransition (songB, 0.0, 30.0, true, c.fade, false);
        const auto length = (int64_t) std::llround (c.fade * rate);
        bool tookOver = false;
        whileDeviceRenders ([&]
        {
            const auto ended = tickUntilSongAEnds();
            if (c.late)
                waitForSamples (ended + (int64_t) (1.2 * rate)); // the message thread held: B's opening plays on
            tookOver = tickWhile ([&]
            {
                if (c.mix && engine.getSessionForTesting().getActiveSongId() == songB && ! songBPlays())
                    applyBatchMixState (engine, juce::JSON::parse (R"({"tracks": [{"id": "d", "volume": 0}, {"id": "k", "volume": 0}],
                        "buses": [{"groupId": "drums", "volume": 0}, {"groupId": "keys", "volume": 0}]})"));
                return ! songBPlays();
            });
            waitForSamples (ended + length + (int64_t) (0.5 * rate));
        });
        ASSERT_TRUE (tookOver) << "B took over";
        const auto first = firstOfSongB (true);
        ASSERT_GT (first, 0);
        ASSERT_GE (captured(), first + length + (int64_t) (0.3 * rate));

        const auto expectFade = [&] (int channel, float level)
        {
            const auto heard = devices().getCaptured (deviceName, channel);
            int wrong = 0;
            float largestStep = 0.0f;
            int64_t stepAt = 0;
            for (auto i = first; i < first + length + (int64_t) (0.3 * rate); ++i)
            {
                const auto t = (double) (i - first) / (double) length;
                const auto expected = level * (t >= 1.0 ? 1.0f : (float) (0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * t)));
                if (std::abs (heard[(size_t) i] - expected) > 2.0e-4f && ++wrong <= 3)
                    ADD_FAILURE() << "output " << channel + 1 << " holds " << heard[(size_t) i] << " at B's sample " << i - first << ", "
                                  << expected << " expected (" << c.fade << " s fade)";
                if (const auto step = std::abs (heard[(size_t) i] - heard[(size_t) i - 1]); i > first && step > largestStep)
                {
                    largestStep = step;
                    stepAt = i - first;
                }
            }
            EXPECT_EQ (wrong, 0) << "output " << channel + 1 << ": samples off the fade's shape";
            // The shape's own steepest step is level x pi / 2 / length.
            EXPECT_LT (largestStep, level * 2.0f / (float) length + 1.0e-6f)
                << "output " << channel + 1 << ": a step in the fade at B's " << (double) stepAt / rate << " s";
        };
        if (c.inEar)
        {
            expectFade (0, 0.1f);
            expectFade (2, 0.2f);
            expectFade (3, 0.2f);
        }
        else
        {
            expectFade (0, 0.3f);
        }
        stopAtEnd();
    }
}

// A SEEK sent after song A's end, before B's activation begins (no tick since A's end) or while B is
// armed behind its opening, on time and with a count overlay that outlasts A, is B's: B takes over
// from there (its stem holds 0.1 up to 4 s and 0.5 from there: 0.5 heard is B past 4 s) and stays
// there.
TEST_F (EngineOverlap, ASeekSentAfterSongAsEndMovesSongB)
{
    for (const bool countOverlay : { false, true })
        for (const double after : { 0.0, 0.05, 0.1, 0.3 })
        {
            SCOPED_TRACE ((countOverlay ? "count overlay, seek " : "on time, seek ") + juce::String (after, 2).toStdString() + " s after A's end");
            playSongAsLastSecond ("");
            preloadStems ({ { "d", "OTHER", "drums", 0.1f, 4.0, 0.5f } });
            engine.scheduleOverlapTransition (songB, countOverlay ? 1.0 : 0.0, 30.0, false, 5.0, false);
            int64_t requested = 0;
            bool tookOver = false;
            whileDeviceRenders ([&]
            {
                if (countOverlay)
                {
                    // From A's 29.5 s: B's first second, half a second past A's end.
                    auto& transport = engine.getGraphForTesting().getMasterTransport();
                    tickWhile ([&] { return transport.getCurrentPosition() < 29.5; });
                    engine.startCountOverlay (0.0, 1.0, true);
                }
                const auto ended = tickUntilSongAEnds();
                // The ticks go on until the request (none for a request at once).
                tickWhile ([&] { return captured() < ended + (int64_t) (after * rate); }, after > 0.0);
                engine.seek (5.0);
                requested = captured();
                tickWhile ([&] { return captured() < requested + (int64_t) (1.5 * rate); });
                tookOver = songBPlays();
            });
            ASSERT_TRUE (tookOver) << "B took over";
            const auto heard = devices().getCaptured (deviceName, musicChannel);
            const auto reached = firstSampleAt (heard, requested, 0.5f);
            if (reached < 0)
            {
                ADD_FAILURE() << "B never played from the seek's position";
                stopAtEnd();
                continue;
            }
            // B moves where it takes over from its opening, and stays there.
            expectOutputsHoldFrom (reached, captured(), { { musicChannel, 0.5f } });
            stopAtEnd();
        }
}

// Every request that moves the song, sent in a window of a hand-off (0 to 0.6 s after song A's end
// on time or with a count overlay that outlasts A, or after an activation under the playing song
// asked at A's 29.2 s), is B's: a seek, a loop seek and a PLAY from a position take B to 5 s, a
// boundary seek armed for B's 2 s jumps B to 5 s there. B's stem holds 0.1 up to 4 s and 0.5 from
// there: 0.5 heard, and held to the end, is B past 4 s; A (-0.05) or B from its start never is.
// Asked while B stands active behind its opening, a seek, a loop seek or a play is heard at once.
// What a request in these windows did to A was lost with A (B took over where its hand-off placed it).
class EngineOverlapRequests : public EngineOverlap
{
protected:
    enum class Road { onTime, countOverlay, activationUnderSong };

    void expectEveryRequestMovesSongB (Road road)
    {
        struct Request
        {
            const char* name;
            std::function<void (EngineHandle&)> send;
            bool movesAtOnce = true; // false: B moves at the boundary's trigger
        };
        const Request requests[] = {
            { "SEEK", [] (EngineHandle& e) { e.seek (5.0); } },
            { "LOOP_SEEK", [] (EngineHandle& e) { e.loopSeek (5.0); } },
            { "SET_BOUNDARY_SEEK", [] (EngineHandle& e) { e.setBoundarySeek (2.0, 5.0, true); }, false },
            { "SET_BOUNDARY_SEEK_SA", [] (EngineHandle& e) { e.setBoundarySeekSA (2.0, 5.0, true); }, false },
            { "PLAY from 5 s", [] (EngineHandle& e) { e.play (false, false, 5.0, {}, false, -1, -1, -1, -1); } },
        };
        for (const auto& request : requests)
            for (const double after : { 0.0, 0.05, 0.1, 0.3, 0.6 })
            {
                SCOPED_TRACE (juce::String (request.name).toStdString() + " " + juce::String (after, 2).toStdString() + " s into the hand-off");
                playSongAsLastSecond ("");
                preloadStems ({ { "d", "OTHER", "drums", 0.1f, 4.0, 0.5f } });
                if (road != Road::activationUnderSong)
                    engine.scheduleOverlapTransition (songB, road == Road::countOverlay ? 1.0 : 0.0, 30.0, false, 5.0, false);
                int64_t requested = 0, answered = -1;
                bool bPlays = false;
                whileDeviceRenders ([&]
                {
                    auto& transport = engine.getGraphForTesting().getMasterTransport();
                    int64_t from = 0;
                    if (road == Road::activationUnderSong)
                    {
                        tickWhile ([&] { return transport.getCurrentPosition() < 29.2; });
                        PreloadActivationRequest activation;
                        activation.songId = songB;
                        activation.autoPlay = true;
                        from = captured();
                        engine.getPreloadActivationForTesting().activatePreloadedSong (activation);
                    }
                    else
                    {
                        if (road == Road::countOverlay)
                        {
                            // From A's 29.5 s: B's first second, half a second past A's end.
                            tickWhile ([&] { return transport.getCurrentPosition() < 29.5; });
                            engine.startCountOverlay (0.0, 1.0, true);
                        }
                        from = tickUntilSongAEnds();
                    }
                    // The ticks go on until the request (none for a request at once).
                    tickWhile ([&] { return captured() < from + (int64_t) (after * rate); }, after > 0.0);
                    // B stands active behind its opening, waiting to take over from it.
                    auto& overlap = engine.getOverlapForTesting();
                    const bool bStandsBehindOpening = overlap.transitionArmed && overlap.handoffPending() && overlap.plan().openingEnd >= 0;
                    requested = captured();
                    request.send (engine);
                    if (bStandsBehindOpening)
                        answered = captured();
                    tickWhile ([&] { return captured() < requested + (int64_t) (2.5 * rate); });
                    bPlays = songBPlays();
                });
                EXPECT_TRUE (bPlays) << "B plays";
                const auto heard = devices().getCaptured (deviceName, musicChannel);
                const auto reached = firstSampleAt (heard, requested, 0.5f);
                // Past the loop seek's crossfade (a few milliseconds) B holds 5 s's level to the end.
                if (reached < 0)
                    ADD_FAILURE() << "B never played from 5 s";
                else if (answered >= 0 && request.movesAtOnce)
                    // Asked while B stood behind its opening, B is heard from 5 s from the block after
                    // the request's (or the one after that), not where the opening was to end.
                    EXPECT_LE (reached, answered + 2 * 512) << "B was heard from 5 s " << reached - answered << " samples after the request";
                if (reached >= 0)
                    expectOutputsHoldFrom (reached + (int64_t) (0.05 * rate), captured(), { { musicChannel, 0.5f } });
                stopAtEnd();
            }
    }
};

TEST_F (EngineOverlapRequests, EveryRequestInAnOnTimeHandOffMovesSongB)
{
    expectEveryRequestMovesSongB (Road::onTime);
}

TEST_F (EngineOverlapRequests, EveryRequestInAHandOffWithACountOverlayMovesSongB)
{
    expectEveryRequestMovesSongB (Road::countOverlay);
}

TEST_F (EngineOverlapRequests, EveryRequestAfterAnActivationUnderThePlayingSongMovesSongB)
{
    expectEveryRequestMovesSongB (Road::activationUnderSong);
}

// A seek asked while B stands behind its opening takes B's click with it: from B's takeover at 5 s
// (B's beats lie every 0.6 s, so 5.4 s is the next), each click sounds on the sample where B's music
// plays a beat. B's music is the 16-bit ramp: the value heard with a click tells B's sample there.
TEST_F (EngineOverlap, ASeekWhileBStandsBehindItsOpeningKeepsTheClickOnBsBeats)
{
    loadCountSamples();
    int64_t requested = -1;
    // B stands behind its opening for a quarter of a second of audio: a run whose message thread
    // was kept off it that long goes again.
    for (int run = 0; run < 3 && requested < 0; ++run)
    {
        playSongAsLastSecond ("");
        engine.setMetronomeVolume (0.0f);
        preloadSongB (12.0, true);
        engine.scheduleOverlapTransition (songB, 0.0, 30.0, false, 5.0, false);
        whileDeviceRenders ([&]
        {
            tickUntilSongAEnds();
            auto& overlap = engine.getOverlapForTesting();
            tickWhile ([&] { return ! (overlap.transitionArmed && overlap.handoffPending() && overlap.plan().openingEnd >= 0) && ! songBPlays(); });
            if (songBPlays())
                return;
            engine.seek (5.0);
            requested = captured();
            tickWhile ([&] { return captured() < requested + (int64_t) (2.0 * rate); });
        });
    }
    ASSERT_GE (requested, 0) << "B stood behind its opening at the seek";
    const auto music = devices().getCaptured (deviceName, musicChannel);
    const auto monitor = devices().getCaptured (deviceName, monitorChannel);
    // B's 5 s: its sample there, after a jump (the opening's ramp passes that value too).
    const auto valueAt = [&] (int64_t i) { return (int64_t) std::llround (music[(size_t) i] * 32768.0f); };
    const auto fiveSeconds = (int64_t) (5.0 * rate) % 32768;
    int64_t from = requested;
    while (from < (int64_t) music.size() && ! (valueAt (from) == fiveSeconds && valueAt (from - 1) != fiveSeconds - 1))
        ++from;
    ASSERT_LT (from, (int64_t) music.size()) << "B never played from 5 s";
    int checked = 0;
    for (const auto& onset : findOnsets (monitor.data() + from, (int) (monitor.size() - (size_t) from)))
    {
        const auto at = from + onset.sample;
        if (at + 1 >= (int64_t) music.size())
            break;
        // B's sample there (mod 32768), and the nearest beat's.
        const auto heard = (int64_t) std::llround (music[(size_t) at] * 32768.0f);
        const auto beat = std::llround ((5.0 + (double) (at - from) / rate) / 0.6);
        const auto beatSample = (int64_t) std::llround (beat * 0.6 * rate) % 32768;
        EXPECT_LE (std::abs (heard - beatSample), 2) << "a click " << (double) (at - from) / rate << " s after B's 5 s is on B's sample "
                                                  << heard << " (mod 32768), its beat's is " << beatSample;
        ++checked;
    }
    EXPECT_GE (checked, 3) << "B's clicks after the seek";
    stopAtEnd();
}

// B's opening and B after its takeover play the stems its mix rules play: with the internal guide a
// CUES stem is silent, with the internal click a CLICK stem is silent, with the outside sources both
// sound, each on its bus's outputs (the guide on 3-4, the click on 5-6), the music on the mains.
TEST_F (EngineOverlap, TheOpeningPlaysTheStemsBsMixRulesPlayOnEveryOutput)
{
    for (const bool internalGuide : { true, false })
        for (const bool internalClick : { true, false })
        {
            SCOPED_TRACE (juce::String (internalGuide ? "internal guide, " : "outside guide, ") + (internalClick ? "internal click" : "outside click"));
            playSongAsLastSecond (R"({"drums": {"mode": "STEREO", "channels": [0]}, "guide": {"mode": "STEREO", "channels": [2]},
                                     "click": {"mode": "STEREO", "channels": [4]}})");
            engine.setGuideSource (internalGuide);
            engine.setClickSource (internalClick);
            preloadStems ({ { "d", "DRUMS", "drums", 0.1f }, { "g", "CUES", "guide", 0.3f }, { "c", "CLICK", "click", 0.2f } });
            engine.scheduleOverlapTransition (songB, 0.0, 30.0, false, 5.0, false);
            bool tookOver = false;
            whileDeviceRenders ([&]
            {
                tickUntilSongAEnds();
                tookOver = tickWhile ([&] { return ! songBPlays(); });
                const auto took = captured();
                waitForSamples (took + (int64_t) (0.5 * rate));
            });
            ASSERT_TRUE (tookOver) << "B took over";
            const auto first = firstOfSongB (false);
            ASSERT_GT (first, 0);
            const float guide = internalGuide ? 0.0f : 0.3f, click = internalClick ? 0.0f : 0.2f;
            expectOutputsHoldFrom (first, captured(), { { 0, 0.1f }, { 1, 0.1f }, { 2, guide }, { 3, guide }, { 4, click }, { 5, click } });
            stopAtEnd();
        }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// An activation with auto-play under the playing song switches to B within a block, before the tick
// installs B and its mixer decides: B's CLICK and CUES stems, which the internal click and guide
// replace, are silent on their buses' outputs (the guide's 3-4, the click's 5-6) from the request on,
// before and after the tick, while B's music takes over on the mains.
TEST_F (EngineOverlap, AnActivationUnderThePlayingSongPlaysNoStemItsMixRulesSilence)
{
    playSongAsLastSecond (R"({"drums": {"mode": "STEREO", "channels": [0]}, "guide": {"mode": "STEREO", "channels": [2]},
                             "click": {"mode": "STEREO", "channels": [4]}})");
    preloadStems ({ { "d", "DRUMS", "drums", 0.1f }, { "g", "CUES", "guide", 0.3f }, { "c", "CLICK", "click", 0.2f } });
    int64_t requested = 0;
    bool activated = false;
    whileDeviceRenders ([&]
    {
        PreloadActivationRequest request;
        request.songId = songB;
        request.autoPlay = true;
        requested = captured();
        activated = engine.getPreloadActivationForTesting().activatePreloadedSong (request);
        // No tick for a quarter of a second: B plays as the switch left it.
        waitForSamples (requested + (int64_t) (0.25 * rate));
        tickWhile ([&] { return captured() < requested + (int64_t) (0.5 * rate); });
    });
    ASSERT_TRUE (activated);
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
    EXPECT_FLOAT_EQ (sampleAt (0, captured() - 1), 0.1f) << "B's music on the mains";
    for (int channel = 2; channel < 6; ++channel)
        EXPECT_EQ (peak (channel, requested, captured()), 0.0f) << "output " << channel + 1 << ": a stem the internal source replaces";
    stopAtEnd();
}
} // namespace quorvelle::test
