// The internal click against the song's own beats, on rendered samples of the Virtual device's
// manual clock: songs made active from the preloaded slot (each a drum stem with a burst on every
// beat of its beat map), and an on-time hand-off from one to the next, whose click is judged
// against the next song's beats from its first sample.
#include "EngineTransportFixture.h"
#include "tests/audio/engine/BurstStarts.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/loading/Preloader.h"
#include "tests/support/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quorvelle::test
{
namespace
{
constexpr int block = 512;

// A song held in memory as a preload holds it: `seconds` of a drum stem with a 1500 Hz burst on
// every beat of a beat map at `bpm` (4/4, from 0).
std::shared_ptr<PreloadedSession> beatSong (const juce::String& songId, double rate, double bpm, double seconds)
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
} // namespace quorvelle::test
