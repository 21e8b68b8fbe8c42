// The transport on rendered samples: counts and their hand-off to the song, the song-time mapping,
// the music fades, PLAYBACK_UPDATE and the session reset.
#include "EngineTransportFixture.h"

#include "audio/engine/Devices.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/SongLoads.h"
#include "audio/engine/StemStretch.h"
#include "audio/graph/AudioThreadLog.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/transport/Counts.h"
#include "audio/transport/Transport.h"

namespace quorvelle::test
{
// With no session, play gives up early: it logs the refusal and leaves the engine idle, with count
// phase 0, the playback gate shut and the transport stopped. The 3.0 s start and the "Verse" label
// change nothing.
TEST_F (EngineTransportTest, PlayWithoutASessionOnlyLogs)
{
    engine.play (true, true, 3.0, "Verse", false, -1, -1, -1, -1);
    EXPECT_TRUE (log.count ("AudioEngine: Cannot play - session not ready (isSessionReady=false, tracks=0)") > 0);
    EXPECT_TRUE (findDebugLine ("Cannot play: session not ready").has_value());
    EXPECT_EQ (engine.getCountsForTesting().countPhase(), 0);
    EXPECT_FALSE (engine.getGraphForTesting().isPlaybackGateOpen());
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
}

// The last argument of play caps the count in seconds, and the shorter of cap and plan wins. At
// 48,000 samples per second 1.5 s gives 72,000, while 10 s lies beyond the 4 s plan and leaves
// 192,000. A negative cap means none.
TEST_F (EngineTransportTest, CountLengthIsCappedByTheTruncation)
{
    loadCountSamples();
    openDevice ("Virtual 2", 512, 2);
    addStem ("d", "drums", constant (1.0, 0.1f));
    activate (120.0);

    // At 120 bpm in 4/4 the plan lasts two bars: 4 s, 192,000 samples.
    const struct { double truncateSec; int64_t expected; } cases[] = {
        { 1.5, 72000 }, { 3.0, 144000 }, { 10.0, 192000 }, { -1.0, 192000 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.truncateSec);
        engine.play (true, true, -1.0, {}, false, -1, -1, -1, c.truncateSec);
        // Phase 1 is the count itself: the count is held in the graph and the master transport
        // must not move yet. The length is therefore read before a single block is rendered.
        EXPECT_EQ (engine.getCountsForTesting().countPhase(), 1);
        EXPECT_TRUE (engine.getGraphForTesting().isCountHeld());
        EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
        EXPECT_EQ (engine.getGraphForTesting().getCountIn().getLength(), c.expected);
        // The truncation line follows a positive cap, not a shorter count: the 10 s row logs it
        // once although its length stays at the full 192,000.
        EXPECT_EQ (countDebugLines ("truncado a"), c.truncateSec > 0.0 ? 1 : 0);
        // The stop returns the phase to 0 and releases the held count, so the next row starts from
        // idle. Clearing the events keeps the line count above to one row at a time.
        engine.stop();
        EXPECT_EQ (engine.getCountsForTesting().countPhase(), 0);
        EXPECT_FALSE (engine.getGraphForTesting().isCountHeld());
        events.clear();
    }
}

// EngineTransportTest already brings the gtest base, so only the parameter interface is mixed in.
// The parameter is the device's block size in samples.
class CountHandOff : public EngineTransportTest, public testing::WithParamInterface<int>
{
};

// Each source gets its own output channel, so its first sample can be found alone: the music on 2,
// the count on 4 and the click on 0. The stem is a constant 0.25, so it is audible from its very
// first sample and a late or early start shows up exactly.
TEST_P (CountHandOff, MusicAndClickStartOnTheCountsEndSample)
{
    const int block = GetParam();
    loadCountSamples();
    defineCountDevice();
    openDevice (countDevice, block, 8);
    auto& router = engine.getRouter();
    router.setRouting ("drums", 2, true);
    router.setRouting ("countIn", 4, true);
    addStem ("d", "drums", constant (6.0, 0.25f));
    activate (120.0);

    // The device is already running when play is called. Clearing the capture after these blocks
    // makes index 0 the first sample of the count, so later indexes compare directly with the
    // count's length.
    render (2);
    devices().clearCaptured (countDevice);
    engine.play (true, true, -1.0, {}, false, -1, -1, -1, 1.5); // 72,000 samples: inside a block of either size
    ASSERT_EQ (engine.getCountsForTesting().countPhase(), 1);
    const auto countLength = engine.getGraphForTesting().getCountIn().getLength();
    ASSERT_GT (countLength, 0);
    // If the length were a multiple of the block, the song could start on a block edge and the
    // test would pass without a hand-off inside a block. 72,000 leaves 320 samples over at 512 and
    // 117 over at 441.
    ASSERT_NE (countLength % block, 0) << "the count must end inside a block";

    // The division rounds down, so at 512 it gives 140 whole blocks and the count ends in the next
    // one. The eight extra blocks carry the render past that end and into the song.
    render ((int) (countLength / block) + 8);
    EXPECT_EQ (engine.getCountsForTesting().countPhase(), 2);
    EXPECT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    EXPECT_GE (firstSound (4), 0) << "the count spoke";
    EXPECT_EQ (firstSound (2), countLength) << "first music sample";
    // The search begins one block before the count's end, so sound on channel 0 earlier in the
    // count is ignored, while a click up to a block early would still be caught.
    EXPECT_EQ (firstSound (0, countLength - block), countLength) << "first click";
    // The completion is reported from the audio thread through this log, so it has to be drained
    // before the two lines below can be counted.
    AudioThreadLog::shared().drain();
    EXPECT_EQ (countDebugLines ("[COUNT-IN] COMPLETE"), 1);
    EXPECT_EQ (log.count ("AudioEngine: Count-in complete, transport started (audio thread) | transportPos=0.000"), 1);

    whileRendering ([this] { engine.stop(); });
}

INSTANTIATE_TEST_SUITE_P (Blocks, CountHandOff, testing::Values (441, 512));

// No count samples are loaded here, so the count cannot be built. Play still succeeds: it skips
// phase 1, goes straight to phase 2 with the gate open and the transport running, and reports the
// missing count once.
TEST_F (EngineTransportTest, ACountWithoutCueSamplesStartsPlainly)
{
    openDevice ("Virtual 2", 512, 2);
    addStem ("d", "drums", constant (2.0, 0.1f));
    activate();

    engine.play (true, true, -1.0, {}, false, -1, -1, -1, -1);
    EXPECT_EQ (engine.getCountsForTesting().countPhase(), 2);
    EXPECT_FALSE (engine.getGraphForTesting().isCountHeld());
    EXPECT_TRUE (engine.getGraphForTesting().isPlaybackGateOpen());
    EXPECT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    EXPECT_EQ (countDebugLines ("count could not be built"), 1);
    whileRendering ([this] { engine.stop(); });
}

// The session is activated at 100 bpm, so the ratio is the current bpm over 100, and transport
// seconds are song seconds divided by it. At 125 bpm song time 30 becomes 30 / 1.25 = 24; at 50
// bpm song time 10 becomes 10 / 0.5 = 20.
TEST_F (EngineTransportTest, SongTimeMapsThroughTheTempoRatio)
{
    openDevice ("Virtual 2", 512, 2);
    addStem ("d", "drums", constant (60.0, 0.0f));
    activate (100.0);

    const struct { double bpm, songTime, transportSeconds; } cases[] = {
        { 125.0, 30.0, 24.0 }, // r 1.25
        { 100.0, 30.0, 30.0 },
        { 50.0, 10.0, 20.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bpm);
        // The tempo must be set before the seek, because the seek converts song time with the
        // ratio in force at that moment.
        engine.getTransportForTesting().setCurrentBpm (c.bpm);
        engine.seek (c.songTime);
        EXPECT_NEAR (engine.getGraphForTesting().getMasterTransport().getCurrentPosition(), c.transportSeconds, 1.0 / rate);
        // Converting the position back must return the song time that was asked for, which ties
        // the two directions of the mapping together.
        EXPECT_NEAR (engine.getTransportForTesting().songTimeForTransportSeconds (engine.getGraphForTesting().getMasterTransport().getCurrentPosition()), c.songTime, 1.0e-3);
        EXPECT_EQ (engine.getCountsForTesting().countPhase(), 0) << "seek leaves the count phase";
    }
}

// The song at its own rate on a device at another: the resampler between the song chain and the
// transport. A seek lands on the song's sample, the output walks the song at session/device samples
// per device sample, positions read back in song seconds and the transport ends with the song.
struct RatePair
{
    // Both are in Hz. Their quotient is the resampler's ratio, the session samples used per device
    // sample: 44,100 / 48,000 = 0.91875.
    double session, device;
};

class SessionAtAnotherRate : public EngineTransportTest, public testing::WithParamInterface<RatePair>
{
protected:
    // The ramp's value at session sample k (exact in float far beyond the song's length).
    static float rampAt (double k) { return (float) (k / 1048576.0); }
};

TEST_P (SessionAtAnotherRate, SeeksPlaysAndEndsInSongTime)
{
    const auto [session, device] = GetParam();
    constexpr double songSeconds = 3.0;
    openDevice ("Virtual 2", 512, 2);
    engine.setDeviceSampleRate (device);
    ASSERT_EQ (engine.getDevicesForTesting().getDeviceSampleRate(), device);
    // The ramp rises by the same step on each session sample, so an output value tells which song
    // position was read, fractions of a sample included.
    juce::AudioBuffer<float> ramp (2, (int) (songSeconds * session));
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < ramp.getNumSamples(); ++k)
            ramp.setSample (c, k, rampAt (k));
    addStem ("d", "drums", ramp);
    engine.activateSongForTesting ("song-1", session, 120.0, 0.0);
    ASSERT_NE (engine.getGraphForTesting().getSongResampler(), nullptr);
    ASSERT_DOUBLE_EQ (engine.getGraphForTesting().getSongResampler()->getRatio(), session / device);

    const auto& transport = engine.getGraphForTesting().getMasterTransport();
    // The second start lies before the first, so the engine must also go back and read the right
    // sample from the first captured one on, with nothing left over from the earlier run.
    for (const double start : { 1.0, 0.25 })
    {
        SCOPED_TRACE (testing::Message() << "start " << start);
        devices().clearCaptured ("Virtual 2");
        engine.play (false, false, start, {}, false, -1, -1, -1, -1);
        EXPECT_NEAR (transport.getCurrentPosition(), start, 1.0 / device);
        render (8);

        const auto out = devices().getCaptured ("Virtual 2", 0);
        ASSERT_EQ (out.size(), 8u * 512u);
        // Device sample j has to hold the ramp at start * session + j * ratio. For a 44,100 Hz
        // song on a 48,000 Hz device from 1 s, sample 4095 reads session sample 44,100 + 3762.28.
        // The tolerance is a tenth of one session sample.
        for (size_t j = 0; j < out.size(); ++j)
            ASSERT_NEAR (out[j], rampAt (start * session + (double) j * session / device), rampAt (0.1)) << "device sample " << j;

        const auto played = start + (double) out.size() / device;
        EXPECT_NEAR (transport.getCurrentPosition(), played, 1.0 / device);
        engine.timerCallback();
        // The update reports song time, allowed to be off by one session sample, whereas the
        // transport's own position is checked to one device sample.
        EXPECT_NEAR ((double) lastUpdate()["time"], played, 1.0 / session);
        whileRendering ([this] { engine.stop(); });
    }

    // From 2 s on, the transport plays the song's last second and stops within a block of its end.
    devices().clearCaptured ("Virtual 2");
    engine.play (false, false, 2.0, {}, false, -1, -1, -1, -1);
    // The last stop ran while another thread rendered: the device's next block starts the song.
    render (1);
    // One second takes about 94 blocks at 48,000 Hz, so the guard of 400 only ends the loop if the
    // transport never stops by itself.
    for (int guard = 0; guard < 400 && transport.isPlaying(); ++guard)
        render (1);
    EXPECT_FALSE (transport.isPlaying());
    // The loop sees the end only between blocks, so the captured length may differ from one second
    // by up to a block of 512 samples.
    EXPECT_NEAR ((double) captured(), (songSeconds - 2.0) * device, 512.0);
    EXPECT_NEAR (transport.getLengthInSeconds(), songSeconds, 1.0 / device);
}

INSTANTIATE_TEST_SUITE_P (Rates, SessionAtAnotherRate, testing::Values (RatePair { 44100.0, 48000.0 }, RatePair { 48000.0, 44100.0 }),
                          [] (const testing::TestParamInfo<RatePair>& info)
                          {
                              // gtest accepts only letters, digits and underscores in these names,
                              // so the rates are cut to whole numbers, as in
                              // Song44100OnDevice48000.
                              return "Song" + std::to_string ((int) info.param.session) + "OnDevice" + std::to_string ((int) info.param.device);
                          });

// A fade that starts part of the way scales its time by the distance left: fading in from 0.5 over
// 2 s takes 1 s. The 0.04 s row keeps its full length although half of it would be 0.02 s. Silence
// reads as -100 dB when it is the starting gain but as -72 dB when it is the target.
TEST_F (EngineTransportTest, FadeDiagnosticsReportTheEffectiveRamp)
{
    // No device: the music gain applies each target at once, so each row starts from its gain.
    const struct { bool fadeOut; float duration, fromGain, effectiveRamp; double fromDb, toDb; } cases[] = {
        { true, 2.0f, 1.0f, 2.0f, 0.0, -72.0 },
        { false, 2.0f, 0.5f, 1.0f, 20.0 * std::log10 (0.5), 0.0 },
        { true, 0.04f, 0.5f, 0.04f, 20.0 * std::log10 (0.5), -72.0 },
        { false, 2.0f, 0.0f, 2.0f, -100.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << (c.fadeOut ? "out " : "in ") << c.duration << " from " << c.fromGain);
        engine.getGraphForTesting().getMusicGain()->setGain (c.fromGain, 0.0f);
        // Setting up the starting gain must not count, so the list is emptied just before the call
        // and the fade's report has to be the single event.
        events.clear();
        engine.emitFadeDiag (c.fadeOut, c.duration);
        ASSERT_EQ (events.size(), 1u);
        const auto& e = events.front();
        EXPECT_EQ (keysOf (e).joinIntoString (","),
                   "action,kind,curve,requestedDuration,effectiveRamp,fromGain,targetGain,fromDb,toDb");
        EXPECT_EQ (e["kind"].toString(), c.fadeOut ? "fadeOut" : "fadeIn");
        EXPECT_EQ (e["curve"].toString(), "cosine-s");
        EXPECT_NEAR ((double) e["effectiveRamp"], c.effectiveRamp, 1.0e-6);
        EXPECT_NEAR ((double) e["fromDb"], c.fromDb, 1.0e-4);
        EXPECT_EQ ((double) e["toDb"], c.toDb);
        EXPECT_EQ ((double) e["targetGain"], c.fadeOut ? 0.0 : 1.0);
        EXPECT_NEAR (engine.getGraphForTesting().getMusicGain()->getPublishedGain(), c.fadeOut ? 0.0f : 1.0f, 1.0e-6f);
    }
}

TEST_F (EngineTransportTest, FadeOutFollowsTheRaisedCosineOnTheOutput)
{
    openDevice ("Virtual 2", 512, 2);
    addStem ("d", "drums", constant (4.0, 0.5f));
    activate();
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    render (4);

    // The number of samples captured so far is the index of the next one, which is where the fade
    // begins. All sample points below are offsets from it.
    const auto start = captured();
    engine.emitFadeDiag (true, 0.5f);
    // 0.6 s is 56 whole blocks, plus two: 29,696 samples, enough to cover the 24,000 of the fade
    // and leave a silent tail.
    render ((int) (0.6 * rate) / 512 + 2);

    // The stem sounds at 0.5 per channel on both outputs; the gain falls as (1 + cos(pi t / T)) / 2.
    const auto out = devices().getCaptured ("Virtual 2", 0);
    const auto steps = (int64_t) std::floor (0.5 * rate);
    for (const double fraction : { 0.0, 0.25, 0.5, 0.75, 1.0 })
    {
        SCOPED_TRACE (fraction);
        const auto at = start + (int64_t) (fraction * (double) steps);
        // A quarter of the way in, the gain is (1 + cos(pi / 4)) / 2 = 0.854, so the 0.5 stem
        // should read about 0.427; halfway it reads 0.25.
        const auto expected = 0.5 * (1.0 + std::cos (juce::MathConstants<double>::pi * fraction)) / 2.0;
        EXPECT_NEAR (out[(size_t) at], expected, 2.0e-3);
    }
    // The tail must be exactly zero, not just close to it: the fade has to land on its target.
    EXPECT_EQ (out.back(), 0.0f);
    whileRendering ([this] { engine.stop(); });
}

TEST_F (EngineTransportTest, PlaybackUpdateReportsEachPeakOnce)
{
    openDevice ("Virtual 2", 512, 2);
    auto audio = constant (2.0, 0.0f);
    // Sample 1000 falls in the second block of 512, two blocks before the timer reads the peaks.
    // The peak must therefore be held across blocks until an update reports it.
    audio.setSample (0, 1000, 0.5f);
    addStem ("b", "bass", audio);
    activate();

    // The update is also sent while nothing plays, with the full set of keys, time 0 and isPlaying
    // false.
    engine.timerCallback();
    auto update = lastUpdate();
    EXPECT_EQ (keysOf (update).joinIntoString (","), "action,time,isPlaying,peaks,padPeak,metronomePeak,cuePeak,trackPeaks");
    EXPECT_EQ ((double) update["time"], 0.0);
    EXPECT_FALSE ((bool) update["isPlaying"]);

    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    render (4);
    engine.timerCallback();
    update = lastUpdate();
    EXPECT_TRUE ((bool) update["isPlaying"]);
    EXPECT_NEAR ((double) update["time"], 4 * 512 / rate, 1.0e-9);
    ASSERT_EQ (update["peaks"].size(), 16);
    for (int i = 0; i < 16; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_FLOAT_EQ ((float) update["peaks"][i], i == 5 ? 0.5f : 0.0f);
    }
    EXPECT_FLOAT_EQ ((float) update["trackPeaks"]["b"], 0.5f);

    // This block holds only silence. The peaks fall to zero because the previous update took the
    // held values; otherwise 0.5 would be reported again.
    render (1);
    engine.timerCallback();
    update = lastUpdate();
    EXPECT_FLOAT_EQ ((float) update["peaks"][5], 0.0f) << "reported once";
    EXPECT_FLOAT_EQ ((float) update["trackPeaks"]["b"], 0.0f);
    whileRendering ([this] { engine.stop(); });
}

// During a count the update has its own set of keys: the two count times come in, and padPeak and
// trackPeaks drop out. Song time stays at 0 while isPlaying is already true, and the count's
// progress is 20 * 512 / 48,000 = 0.213 s out of 4 s.
TEST_F (EngineTransportTest, PlaybackUpdateDuringACountHasTheCountInForm)
{
    loadCountSamples();
    openDevice ("Virtual 2", 512, 2);
    addStem ("d", "drums", constant (4.0, 0.1f));
    activate();
    engine.play (true, true, -1.0, {}, false, -1, -1, -1, -1);
    render (20);

    events.clear();
    engine.timerCallback();
    ASSERT_EQ (events.size(), 1u);
    const auto update = events.front();
    EXPECT_EQ (keysOf (update).joinIntoString (","), "action,time,isPlaying,isCountingIn,countInSec,countInTotalSec,peaks,metronomePeak,cuePeak");
    EXPECT_EQ ((double) update["time"], 0.0);
    EXPECT_TRUE ((bool) update["isPlaying"]);
    EXPECT_NEAR ((double) update["countInSec"], 20 * 512 / rate, 1.0e-9);
    EXPECT_NEAR ((double) update["countInTotalSec"], 4.0, 1.0e-4);
    EXPECT_GT ((double) update["cuePeak"], 0.0) << "the first count voice spoke";
    // The stem holds a constant 0.1, so a zero in each of the 16 entries shows that no music leaks
    // through while the count runs.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ ((double) update["peaks"][i], 0.0);
    whileRendering ([this] { engine.stop(); });
}

TEST_F (EngineTransportTest, APausedClickOnlySongKeepsItsTime)
{
    openDevice ("Virtual 2", 512, 2);
    activate (120.0, 30.0); // no stem: the click alone, 30 s long
    engine.play (false, false, 1.0, {}, false, -1, -1, -1, -1);
    render (10);
    whileRendering ([this] { engine.pause(); });
    // The pause runs alongside a rendering thread, so the number of blocks played is not fixed.
    // The position is read afterwards and serves as the reference for the checks below.
    const auto position = engine.getGraphForTesting().getMasterTransport().getCurrentPosition();
    ASSERT_GT (position, 1.0);

    // These blocks pass while paused and must not move the position.
    render (3);
    engine.timerCallback();
    const auto update = lastUpdate();
    EXPECT_FALSE ((bool) update["isPlaying"]);
    EXPECT_NEAR ((double) update["time"], position, 1.0e-9);

    engine.resume();
    // Resume goes straight to phase 2, without a new count, and two blocks later the time has
    // grown by exactly 1,024 samples.
    EXPECT_EQ (engine.getCountsForTesting().countPhase(), 2);
    render (2);
    engine.timerCallback();
    EXPECT_NEAR ((double) lastUpdate()["time"], position + 2 * 512 / rate, 1.0e-9) << "resume continues";

    // Unlike pause, stop gives up the position, so the next update reports 0.
    whileRendering ([this] { engine.stop(); });
    engine.timerCallback();
    EXPECT_EQ ((double) lastUpdate()["time"], 0.0);
}

// The armed flag protects the preloaded session through one reset and is used up by it. The active
// session goes both times: it is no longer ready, its song id is empty and the drums bus has no
// inputs.
TEST_F (EngineTransportTest, ResetEndsTheSessionAndHonoursThePreserveFlagOnce)
{
    const auto owner = playWithAPreloadedSlot();
    engine.armPreserveSession();
    const auto ticket = engine.getStemStretchForTesting().stretchTicket.load();

    whileRendering ([this] { engine.reset(); });
    EXPECT_FALSE (engine.getSessionForTesting().isReady());
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "");
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    EXPECT_EQ (engine.getGraphForTesting().getGroupBus ("drums")->mixer.numInputs(), 0);
    // The ticket goes up by one on reset even when no stretch is running, and no completion event
    // is sent for it.
    EXPECT_EQ (engine.getStemStretchForTesting().stretchTicket, ticket + 1);
    EXPECT_TRUE (engine.getPreloadSlotForTesting().hasPreloadedSession());
    // The use count shows who still holds the preloaded data: two while the test and the slot
    // share it, one once the slot has let go.
    EXPECT_EQ (owner.use_count(), 2);
    EXPECT_TRUE (findDebugLine ("[TRACK-AUDIT] reset(): preloadedSession PRESERVED").has_value());
    EXPECT_EQ (countAction ("STRETCH_COMPLETE"), 0) << "no stretch ran";

    engine.reset();
    EXPECT_FALSE (engine.getPreloadSlotForTesting().hasPreloadedSession());
    EXPECT_EQ (owner.use_count(), 1);
    EXPECT_TRUE (findDebugLine ("[TRACK-AUDIT] reset(): preloadedSession CLEARED").has_value());

    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "no session after a reset";
}

// The fast reset ends playback and empties the bus like the full one, but it keeps the active song
// id, and it keeps the preloaded session without the preserve flag being armed.
TEST_F (EngineTransportTest, ResetFastKeepsTheSongIdAndTheSlot)
{
    const auto owner = playWithAPreloadedSlot();

    whileRendering ([this] { engine.resetFast(); });
    EXPECT_FALSE (engine.getSessionForTesting().isReady());
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-1");
    EXPECT_TRUE (engine.getPreloadSlotForTesting().hasPreloadedSession());
    EXPECT_EQ (engine.getGraphForTesting().getGroupBus ("drums")->mixer.numInputs(), 0);
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
}

TEST_F (EngineTransportTest, CancelLoadInvalidatesTheLoadOnly)
{
    // The loading id is set by hand, so no loader is behind it. Cancelling still clears the id and
    // raises the load ticket by one, but it logs no cancelled load.
    engine.getSessionForTesting().currentLoadingSongId = "next-song";
    const auto ticket = engine.getSongLoadsForTesting().getLoadTicket();
    engine.cancelLoad();
    EXPECT_EQ (engine.getSongLoadsForTesting().getLoadTicket(), ticket + 1);
    EXPECT_EQ (engine.getSessionForTesting().currentLoadingSongId, "");
    EXPECT_FALSE (log.count ("Load cancelled") > 0) << "no loader ran";
    EXPECT_EQ (countAction ("STRETCH_COMPLETE"), 0);
}

TEST_F (EngineTransportTest, PlayWhilePlayingIsRefusedUnlessItForcesOrMoves)
{
    openDevice ("Virtual 2", 512, 2);
    addStem ("d", "drums", constant (20.0, 0.1f));
    activate();
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    render (4);

    engine.play (true, false, -1.0, {}, false, -1, -1, -1, -1);
    EXPECT_TRUE (log.count ("AudioEngine: Already playing or counting in") > 0);
    EXPECT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    // The position is still that of the four rendered blocks, about 0.043 s, so the refused call
    // neither restarted nor moved the song.
    EXPECT_NEAR (engine.getGraphForTesting().getMasterTransport().getCurrentPosition(), 4 * 512 / rate, 1.0e-9);

    whileRendering ([this] { engine.play (false, false, 5.0, {}, false, -1, -1, -1, -1); });
    // The start was posted while another thread rendered: the device's next block carries it out.
    render (1);
    EXPECT_TRUE (log.count ("force-stopping stale state") > 0);
    EXPECT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    // The rendering thread may already have played on from the new start, so only a lower bound of
    // 5 s can be checked.
    EXPECT_GE (engine.getGraphForTesting().getMasterTransport().getCurrentPosition(), 5.0);
    whileRendering ([this] { engine.stop(); });
    EXPECT_EQ (engine.getGraphForTesting().getMasterTransport().getCurrentPosition(), 0.0);
}
} // namespace quorvelle::test
