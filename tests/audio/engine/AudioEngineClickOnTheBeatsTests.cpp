// The internal click against the song's own beats, on rendered samples of the Virtual device's
// manual clock: songs made active from the preloaded slot (each a drum stem with a burst on every
// beat of its beat map), and an on-time hand-off from one to the next, whose click is judged
// against the next song's beats from its first sample; and songs taken through a show's tempo
// and key changes, pauses, loops, hand-offs, holds of the message thread and restarts of the
// device, the click judged against the beats heard after each step.
#include "EngineTransportFixture.h"
#include "tests/audio/engine/BurstStarts.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/LiveStretch.h"
#include "audio/transport/Transport.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/loading/Preloader.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MessageLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <thread>

namespace quorvelle::test
{
namespace
{
constexpr int block = 512;

// A song held in memory as a preload holds it: `seconds` of a drum stem with a 1500 Hz burst on
// every beat of a beat map at `bpm` (4/4, from 0); `withKeys`: and a quiet 220 Hz bed on the keys,
// a bus that a key change transposes.
std::shared_ptr<PreloadedSession> beatSong (const juce::String& songId, double rate, double bpm, double seconds, bool withKeys = false)
{
    auto session = std::make_shared<PreloadedSession>();
    session->songId = songId;
    session->sampleRate = rate;
    session->bpm = bpm;
    session->numBars = (int) std::ceil (seconds * bpm / 240.0);
    session->timeSignatureVar = juce::Array<juce::var> { 4, 4 };
    const double beat = 60.0 / bpm;
    const auto length = (int64_t) (seconds * rate);
    juce::Array<juce::var> beats;
    std::vector<double> times;
    for (int i = 0; i * beat < seconds - 0.1; ++i)
    {
        times.push_back (i * beat);
        beats.add (makeObject ({ { "time", times.back() }, { "beatNum", i % 4 + 1 } }));
    }
    session->beatmap = SongBeatMap::fromList (beats);

    PreloadedTrack track;
    track.trackId = songId + "-drums";
    track.instrumentType = "DRUMS";
    track.busOverride = "drums";
    track.volumeDb = 0.0f;
    track.totalSamples = length;
    auto channels = std::make_unique<std::vector<Int16ChannelData>> (2);
    const auto burst = makeKeyTone (1, 200, rate, 1500.0, 0.6f);
    for (auto& channel : *channels)
    {
        channel.allocate (length);
        for (const auto t : times)
            for (int j = 0; j < burst.getNumSamples(); ++j)
                if (const auto at = (int64_t) std::llround (t * rate) + j; at < length)
                    channel.samples[(size_t) at] = (int16_t) std::lround (32767.0f * burst.getSample (0, j));
    }
    track.samples->int16Channels = std::move (channels);
    session->tracks.push_back (std::move (track));
    if (withKeys)
    {
        PreloadedTrack keys;
        keys.trackId = songId + "-keys";
        keys.instrumentType = "OTHER";
        keys.busOverride = "keys";
        keys.volumeDb = 0.0f;
        keys.totalSamples = length;
        keys.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (makeSine (2, (int) length, rate, 220.0, 0.02f));
        session->tracks.push_back (std::move (keys));
    }
    return session;
}
} // namespace

class EngineClickOnTheBeats : public EngineTransportTest
{
protected:
    void SetUp() override
    {
        EngineTransportTest::SetUp();
        defineCountDevice();
        openDevice (countDevice, block, 8);
        loadCountSamples();
        // Split monitoring: the music on output 1 (the next song's opening too), the click on 2.
        engine.setSplitMonitor (true);
        engine.setMetronomeVolume (0.0f);
        engine.setCountInEnabled (false);
    }

    void TearDown() override
    {
        if (engine.getGraphForTesting().getMasterTransport().isPlaying())
            whileRendering ([this] { engine.stop(); });
        EngineTransportTest::TearDown();
    }

    // `songId` made the active song from the preloaded slot, standing at its top.
    void activate (std::shared_ptr<PreloadedSession> session)
    {
        const auto songId = session->songId;
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (std::move (session));
        PreloadActivation::Request request;
        request.songId = songId;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));
        engine.timerCallback();
    }

    // Runs `operation` (a pause, a stop: they wait for the block that fades the song) while a
    // stepping thread renders, then one tick.
    void rendering (const std::function<void()>& operation)
    {
        whileRendering (operation);
        engine.timerCallback();
    }
};

//==============================================================================
// An on-time hand-off: song A plays its last second, song B (a beat every half second from its
// first sample) begins on the sample after A's last, heard first through its opening while it is
// made active, then on its own. The click sounds on each of B's beats from B's first sample on, as
// it does when B is started on its own: B's first beats are not left out.
TEST_F (EngineClickOnTheBeats, ClickSoundsOnEveryBeatOfTheNextSongFromItsFirstSample)
{
    // The message thread free, or held from A's end on (B is made active, and takes over, later).
    for (const double heldSeconds : { 0.0, 0.8 })
    {
        SCOPED_TRACE ("message thread held " + juce::String (heldSeconds) + " s after A's end");
        if (heldSeconds > 0.0)
        {
            rendering ([this] { engine.reset(); });
            devices().clearCaptured (deviceName);
        }
        activate (beatSong ("a", rate, 120.0, 30.0));
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (beatSong ("b", rate, 120.0, 12.0));

        // A plays its last second; B's first sample follows A's last. The blocks render on a thread
        // of their own, as a device's do, and the tick runs after each but while held.
        const auto renderElsewhere = [this] (int blocks) { std::thread ([&] { render (blocks); }).join(); };
        PlayRequest from29;
        from29.startPosition = 29.0;
        whileRendering ([&] { engine.play (from29); });
        engine.scheduleOverlapTransition ("b", 0.0, 30.0, false, 5.0, false);
        const auto until = captured() + (int64_t) (5.0 * rate);
        int64_t heldUntil = -1;
        while (captured() < until)
        {
            renderElsewhere (1);
            if (heldUntil < 0 && heldSeconds > 0.0 && engine.getSessionForTesting().getActiveSongId() == "a"
                && ! engine.getGraphForTesting().getMasterTransport().isPlaying())
                heldUntil = captured() + (int64_t) (heldSeconds * rate);
            if (captured() >= heldUntil)
                engine.timerCallback();
        }
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), "b");
        ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "B took over";

        // A's beat at 29 s is the first sound of the take: B's first sample comes a second later.
        const auto music = burstStarts (devices().getCaptured (deviceName, 0), 0.2f, (int) (0.1 * rate));
        ASSERT_FALSE (music.empty());
        const auto bFirst = music.front() + (int64_t) rate;
        const auto clicks = burstStarts (devices().getCaptured (deviceName, 1), 0.05f, (int) (0.1 * rate));
        for (int beat = 0; beat < 8; ++beat)
        {
            const auto due = bFirst + (int64_t) std::llround (beat * 0.5 * rate);
            const auto near = [due] (const std::vector<int64_t>& starts)
            { return std::count_if (starts.begin(), starts.end(), [due] (int64_t s) { return std::abs ((double) (s - due)) <= 0.003 * rate; }); };
            ASSERT_EQ (near (music), 1) << "B's beat " << beat << " is heard";
            EXPECT_EQ (near (clicks), 1) << "B's beat " << beat << " (" << beat * 0.5 << " s into B) has its click";
        }
        whileRendering ([this] { engine.stop(); });
    }
}

//==============================================================================
// One step of a show, as the front end sends it.
struct ShowStep
{
    enum Kind
    {
        song,   // a song of `a` s at `c` Hz (0: the device's) made active from the preloaded slot (a burst on each beat at `b` bpm)
        switchTo, // as `song`, with auto-play, asked while the song before plays (it takes over under it)
        toEnd,  // blocks until the song has played to its end
        play,   // PLAY from `a` s
        handOff, // the song before ends at 30 s and the show's song follows on time, SET_BPM `a` during its opening
        run,    // `a` s of blocks, the message thread's tick after each
        hold,   // `a` s of blocks with the message thread held (no tick, nothing posted runs)
        pause,  // PAUSE
        resume, // RESUME (waits, turning the message loop, for a start held for the stretchers)
        bpm,    // SET_BPM `a`
        pitch,  // SET_PITCH `a`
        loop,   // a loop region from `a` s to `b` s
        seek,   // SEEK to `a` s
        blockSize, // the device's block size set to `a` (the device started again)
        outputsTo, // the device's active outputs set to its first `a` (the device started again)
        outputs,   // `a` outputs asked for, as a routing does (more than are active: the device started again)
        stop,   // STOP
    };
    Kind kind;
    double a = 0.0, b = 0.0, c = 0.0;
};

struct ShowRow
{
    const char* name;
    bool stretchersAhead; // the live stretchers built before the show (else on the first tempo asked)
    std::vector<ShowStep> steps;
};

void PrintTo (const ShowRow& row, std::ostream* os)
{
    *os << row.name;
}

class EngineClickThroughAShow : public EngineClickOnTheBeats, public testing::WithParamInterface<ShowRow>
{
protected:
    // The blocks render on a thread of their own, as a device's do.
    void renderElsewhere (int blocks)
    {
        std::thread ([&] { render (blocks); }).join();
    }

    void runFor (double seconds, bool ticks)
    {
        const auto until = captured() + (int64_t) (seconds * rate);
        for (int n = 0; captured() < until; ++n)
        {
            renderElsewhere (1);
            if (! ticks)
                continue;
            engine.timerCallback();
            if (n % 4 == 3)
                runMessageLoopFor (1);
        }
        if (ticks)
            runMessageLoopFor (1);
    }

    void waitUntilPlaying()
    {
        // A start held for the stretchers goes once they are handed over on the message thread.
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            engine.getTransportForTesting().getMachine().catchUp();
            return engine.getGraphForTesting().getMasterTransport().isPlaying();
        }, 30000));
    }

    int songs = 0;

    // Every beat heard in [from, to) has its click, and every click there its beat, within 20 ms
    // (the stretcher places a beat within about 10 ms; a click that misses the song's latency, or
    // keeps one the song no longer has, or stands elsewhere in the song, is off by far more).
    void expectClicksOnTheBeats (int64_t from, int64_t to)
    {
        const auto beats = burstStarts (devices().getCaptured (deviceName, 0), 0.1f, (int) (0.1 * rate));
        const auto clicks = burstStarts (devices().getCaptured (deviceName, 1), 0.05f, (int) (0.1 * rate));
        const auto nearest = [] (const std::vector<int64_t>& starts, int64_t at)
        {
            int64_t best = std::numeric_limits<int64_t>::max() / 2;
            for (const auto s : starts)
                if (std::abs ((double) (s - at)) < std::abs ((double) best))
                    best = s - at;
            return best;
        };
        const double tolerance = 0.02 * rate;
        std::ostringstream offsets;
        int heard = 0, off = 0;
        for (const auto beat : beats)
        {
            if (beat < from || beat >= to)
                continue;
            const auto d = nearest (clicks, beat);
            offsets << " " << std::round (d / rate * 10000.0) / 10.0;
            off += std::abs ((double) d) > tolerance ? 1 : 0;
            ++heard;
        }
        EXPECT_GT (heard, 0) << "the song's beats are heard";
        EXPECT_EQ (off, 0) << "the click against each beat heard from " << from / rate << " s (ms):" << offsets.str();
        for (const auto click : clicks)
        {
            if (click < from || click >= to)
                continue;
            EXPECT_LE (std::abs ((double) nearest (beats, click)), tolerance) << "a click at " << click / rate << " s sounds away from every beat";
        }
    }

    void perform (const ShowStep& step)
    {
        switch (step.kind)
        {
            case ShowStep::play:
            {
                PlayRequest request;
                request.startPosition = step.a;
                engine.play (request);
                runFor (0.05, true);
                waitUntilPlaying();
                break;
            }
            case ShowStep::handOff:
            {
                activate (beatSong ("before", rate, 120.0, 30.0));
                engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (beatSong ("show", rate, 120.0, 60.0, true));
                PlayRequest from29;
                from29.startPosition = 29.0;
                whileRendering ([&] { engine.play (from29); });
                engine.scheduleOverlapTransition ("show", 0.0, 30.0, false, 5.0, false);
                for (int i = 0; i < 400 && engine.getSessionForTesting().getActiveSongId() != "show"; ++i)
                    runFor (0.001, true);
                ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), "show");
                ASSERT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "the song stands behind its opening";
                engine.setBpm (step.a);
                for (int i = 0; i < 400 && ! engine.getGraphForTesting().getMasterTransport().isPlaying(); ++i)
                    runFor (0.001, true);
                ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "the song took over";
                for (int i = 0; i < 400 && engine.getLiveStretchForTesting().isStretchBypassed(); ++i)
                    runFor (0.02, true);
                ASSERT_FALSE (engine.getLiveStretchForTesting().isStretchBypassed()) << "the stretchers switched in under the song";
                break;
            }
            case ShowStep::song:
                activate (beatSong ("song-" + juce::String (++songs), step.c > 0.0 ? step.c : rate, step.b, step.a, true));
                break;
            case ShowStep::switchTo:
            {
                const auto songId = "song-" + juce::String (++songs);
                engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (beatSong (songId, step.c > 0.0 ? step.c : rate, step.b, step.a, true));
                PreloadActivation::Request request;
                request.songId = songId;
                request.autoPlay = true;
                request.startPosition = 0.0;
                // The device renders on its own thread at about four times a device's pace meanwhile.
                std::atomic<bool> done { false };
                std::thread device ([&]
                {
                    while (! done.load())
                    {
                        devices().renderBlocks (1, deviceName);
                        std::this_thread::sleep_for (std::chrono::microseconds (2600));
                    }
                });
                runMessageLoopFor (20);
                const bool activated = engine.getPreloadActivationForTesting().activatePreloadedSong (request);
                done = true;
                device.join();
                ASSERT_TRUE (activated);
                runFor (0.5, true);
                ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songId);
                ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying());
                break;
            }
            case ShowStep::toEnd:
                for (int i = 0; i < 2000 && engine.getGraphForTesting().getMasterTransport().isPlaying(); ++i)
                    runFor (0.01, true);
                ASSERT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "the song played to its end";
                runFor (0.2, true);
                break;
            case ShowStep::run: runFor (step.a, true); break;
            case ShowStep::hold: runFor (step.a, false); break;
            case ShowStep::pause: rendering ([this] { engine.pause(); }); break;
            case ShowStep::resume:
                engine.resume();
                runFor (0.05, true);
                waitUntilPlaying();
                break;
            case ShowStep::bpm: engine.setBpm (step.a); break;
            case ShowStep::pitch: engine.setPitch ((float) step.a); break;
            case ShowStep::loop: engine.setLoopRegion (step.a, step.b, true); break;
            case ShowStep::seek: engine.seek (step.a); break;
            case ShowStep::blockSize: rendering ([&] { engine.setDeviceBufferSize ((int) step.a); }); break;
            case ShowStep::outputsTo:
            {
                auto setup = engine.getDeviceManager().getAudioDeviceSetup();
                setup.outputChannels.clear();
                setup.outputChannels.setRange (0, (int) step.a, true);
                setup.useDefaultOutputChannels = false;
                rendering ([&] { ASSERT_TRUE (engine.getDeviceManager().setAudioDeviceSetup (setup, true).isEmpty()); });
                break;
            }
            case ShowStep::outputs: rendering ([&] { engine.getDevicesForTesting().ensureOutputChannels ((int) step.a); }); break;
            case ShowStep::stop: rendering ([this] { engine.stop(); }); break;
        }
    }
};

// The click stays on the beats the song plays (live-stretched or not, the click waits for the
// stretchers' latency as the music does) after each step of a sequence: every beat heard while the
// song runs (from 0.3 s after the step before) has its click within a few milliseconds, and no
// click sounds away from a beat.
TEST_P (EngineClickThroughAShow, ClickStaysOnTheSongsBeats)
{
    const auto& row = GetParam();
    if (row.steps.front().kind != ShowStep::handOff && row.steps.front().kind != ShowStep::song)
        activate (beatSong ("show", rate, 120.0, 60.0, true));
    if (row.stretchersAhead)
    {
        engine.getLiveStretchForTesting().buildAhead();
        ASSERT_TRUE (runMessageLoopUntil ([this] { return engine.getLiveStretchForTesting().liveStretchersReady(); }, 30000));
    }
    int judged = 0;
    for (size_t i = 0; i < row.steps.size(); ++i)
    {
        SCOPED_TRACE ("step " + std::to_string (i));
        const auto stepFrom = captured();
        perform (row.steps[i]);
        if (HasFatalFailure())
            return;
        const auto kind = row.steps[i].kind;
        const auto from = stepFrom + (int64_t) (0.3 * rate);
        const auto to = captured() - (int64_t) (0.2 * rate);
        if ((kind == ShowStep::run || kind == ShowStep::hold) && to - from >= (int64_t) (0.5 * rate)
            && engine.getGraphForTesting().getMasterTransport().isPlaying())
        {
            expectClicksOnTheBeats (from, to);
            ++judged;
        }
    }
    ASSERT_TRUE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    ASSERT_GT (judged, 0);
    whileRendering ([this] { engine.stop(); });
}

using S = ShowStep;
INSTANTIATE_TEST_SUITE_P (
    Sequences, EngineClickThroughAShow,
    testing::Values (
        ShowRow { "TempoWhilePaused", true, { { S::play, 0.0 }, { S::run, 2.0 }, { S::pause }, { S::bpm, 124.8 }, { S::resume }, { S::run, 4.0 } } },
        ShowRow { "TempoWhilePlayingThenWhilePausedAndALoop",
                  true,
                  { { S::play, 0.0 }, { S::run, 0.86 }, { S::hold, 2.93 }, { S::run, 1.0 }, { S::bpm, 122.4 }, { S::run, 1.0 },
                    { S::pause }, { S::bpm, 124.8 }, { S::resume }, { S::run, 1.0 }, { S::loop, 8.0, 10.0 }, { S::run, 6.0 } } },
        ShowRow { "KeyChangeAndBack",
                  true,
                  { { S::bpm, 124.8 }, { S::play, 0.0 }, { S::run, 2.0 }, { S::pause }, { S::pitch, 2.0 }, { S::resume }, { S::run, 2.0 },
                    { S::pause }, { S::pitch, 0.0 }, { S::resume }, { S::run, 4.0 } } },
        ShowRow { "KeyAloneAndBackWhilePlayingAndPaused",
                  true,
                  { { S::play, 0.0 }, { S::run, 1.0 }, { S::pitch, 2.0 }, { S::run, 0.5 }, { S::pause }, { S::pitch, 2.0 }, { S::resume },
                    { S::run, 2.0 }, { S::pause }, { S::pitch, 0.0 }, { S::resume }, { S::run, 4.0 } } },
        ShowRow { "BackToTheRecordedTempo",
                  true,
                  { { S::bpm, 124.8 }, { S::play, 0.0 }, { S::run, 2.0 }, { S::pause }, { S::bpm, 120.0 }, { S::resume }, { S::run, 4.0 } } },
        ShowRow { "LoopWrapsStretched", true, { { S::bpm, 124.8 }, { S::play, 0.0 }, { S::run, 1.0 }, { S::loop, 2.0, 4.0 }, { S::run, 7.0 } } },
        ShowRow { "HoldsAroundAPausedTempoChange",
                  true,
                  { { S::play, 0.0 }, { S::run, 1.0 }, { S::pause }, { S::hold, 1.0 }, { S::bpm, 124.8 }, { S::hold, 0.5 }, { S::resume },
                    { S::hold, 2.0 }, { S::run, 3.5 } } },
        ShowRow { "StretchersBuiltOnTheFirstTempo",
                  false,
                  { { S::play, 0.0 }, { S::run, 1.0 }, { S::pause }, { S::bpm, 124.8 }, { S::resume }, { S::run, 4.0 } } },
        ShowRow { "SeekStopAndPlayAfterTempoChanges",
                  true,
                  { { S::bpm, 124.8 }, { S::play, 0.0 }, { S::run, 1.0 }, { S::seek, 10.0 }, { S::run, 1.0 }, { S::stop },
                    { S::play, 20.0 }, { S::run, 1.0 }, { S::pause }, { S::bpm, 118.0 }, { S::resume }, { S::run, 4.0 } } },
        ShowRow { "AfterASongPlayedToItsEndAtAnotherTempo",
                  true,
                  { { S::song, 6.0, 120.0 }, { S::pitch, 2.0 }, { S::bpm, 124.8 }, { S::play, 0.0 }, { S::toEnd }, { S::song, 60.0, 120.0 },
                    { S::play, 0.0 }, { S::run, 0.86 }, { S::hold, 2.93 }, { S::run, 1.0 }, { S::bpm, 122.4 }, { S::run, 1.0 }, { S::pause },
                    { S::bpm, 124.8 }, { S::resume }, { S::run, 1.0 }, { S::loop, 8.0, 10.0 }, { S::run, 6.0 } } },
        ShowRow { "AfterASongAtAnotherRatePlayedToItsEnd",
                  true,
                  { { S::song, 6.0, 120.0, 44100.0 }, { S::bpm, 124.8 }, { S::play, 0.0 }, { S::toEnd }, { S::song, 60.0, 120.0 },
                    { S::play, 0.0 }, { S::run, 0.86 }, { S::hold, 2.93 }, { S::run, 1.0 }, { S::bpm, 122.4 }, { S::run, 1.0 }, { S::pause },
                    { S::bpm, 124.8 }, { S::resume }, { S::run, 1.0 }, { S::pause }, { S::pitch, 2.0 }, { S::resume }, { S::run, 1.0 },
                    { S::pause }, { S::pitch, 0.0 }, { S::resume }, { S::run, 1.0 }, { S::pause }, { S::bpm, 120.0 }, { S::resume },
                    { S::run, 4.0 } } },
        ShowRow { "AfterASwitchUnderASongAtAnotherRateAndTempo",
                  true,
                  { { S::song, 30.0, 120.0, 44100.0 }, { S::bpm, 124.8 }, { S::play, 0.0 }, { S::run, 2.0 }, { S::switchTo, 60.0, 120.0 },
                    { S::run, 0.86 }, { S::hold, 2.93 }, { S::run, 1.0 }, { S::bpm, 122.4 }, { S::run, 1.0 }, { S::pause },
                    { S::bpm, 124.8 }, { S::resume }, { S::run, 1.0 }, { S::pause }, { S::pitch, 2.0 }, { S::resume }, { S::run, 1.0 },
                    { S::pause }, { S::pitch, 0.0 }, { S::resume }, { S::run, 1.0 }, { S::pause }, { S::bpm, 120.0 }, { S::resume },
                    { S::run, 4.0 } } },
        ShowRow { "DeviceStartedAgainWhilePaused",
                  true,
                  { { S::play, 0.0 }, { S::run, 2.3 }, { S::pause }, { S::blockSize, 441.0 }, { S::resume }, { S::run, 3.0 } } },
        ShowRow { "DeviceStartedAgainWhilePausedStretched",
                  true,
                  { { S::bpm, 124.8 }, { S::play, 0.0 }, { S::run, 2.3 }, { S::pause }, { S::blockSize, 441.0 }, { S::resume }, { S::run, 3.0 } } },
        ShowRow { "DeviceStartedAgainWhilePlaying",
                  true,
                  { { S::bpm, 124.8 }, { S::play, 0.0 }, { S::run, 2.3 }, { S::blockSize, 441.0 }, { S::play, 3.1 }, { S::run, 3.0 } } },
        ShowRow { "OutputsWidenedWhilePlaying",
                  true,
                  { { S::outputsTo, 2.0 }, { S::play, 0.0 }, { S::run, 2.3 }, { S::outputs, 8.0 }, { S::run, 3.0 } } },
        ShowRow { "OutputsWidenedWhilePaused",
                  true,
                  { { S::outputsTo, 2.0 }, { S::play, 0.0 }, { S::run, 2.3 }, { S::pause }, { S::outputs, 8.0 }, { S::resume }, { S::run, 3.0 } } },
        ShowRow { "TempoAskedDuringTheOpening", true, { { S::handOff, 124.8 }, { S::run, 4.0 } } },
        ShowRow { "TempoAskedDuringTheOpeningThenPausedChanges",
                  true,
                  { { S::handOff, 124.8 }, { S::run, 1.0 }, { S::bpm, 122.4 }, { S::run, 1.0 }, { S::pause }, { S::bpm, 126.0 }, { S::resume },
                    { S::run, 1.0 }, { S::pause }, { S::pitch, 2.0 }, { S::resume }, { S::run, 1.0 }, { S::pause }, { S::pitch, 0.0 },
                    { S::resume }, { S::run, 1.0 }, { S::pause }, { S::bpm, 120.0 }, { S::resume }, { S::run, 4.0 } } }),
    [] (const testing::TestParamInfo<ShowRow>& info) { return std::string (info.param.name); });
} // namespace quorvelle::test
