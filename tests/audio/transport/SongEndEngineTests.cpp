// A song that stops by itself, on the Virtual device's manual clock with the click on: played to its
// end, sought or jumped past its end, or stopped by a mix export that takes the device and gives it
// back. The click (outputs 0-1) falls silent with the music (outputs 2-3) in the block in which the
// song stopped, and the engine stands there as after a pause: a later play starts the song and the
// click again, a resume at the end stays silent.
#include "tests/audio/engine/EngineTransportFixture.h"

#include "audio/engine/EngineGraph.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/loading/ExportJob.h"
#include "audio/transport/Transport.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

namespace quorvelle::test
{
namespace
{
constexpr int block = 512;
// Two seconds of music at 120 bpm: the click's beats fall every 24,000 samples, and one falls on
// the song's last sample but one block, where nothing may sound any more.
constexpr double songSeconds = 2.0;

class SongEnd : public EngineTransportTest
{
protected:
    void SetUp() override
    {
        EngineTransportTest::SetUp();
        loadCountSamples();
        defineCountDevice();
        openDevice (countDevice, block, 8);
        engine.getRouter().setRouting ("drums", 2, true);
        addStem ("d", "drums", constant (songSeconds, 0.25f));
        activate (120.0);
        deviceName = countDevice;
        render (2);
        devices().clearCaptured (countDevice);
    }

    void playFromTheTop() { engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1); }

    // The first captured sample from which the music's output stays silent to the end; -1 when it
    // sounds to the end.
    int64_t musicEnd() const
    {
        const auto samples = devices().getCaptured (countDevice, 2);
        for (auto i = (int64_t) samples.size(); i > 0; --i)
            if (samples[(size_t) i - 1] != 0.0f)
                return i == (int64_t) samples.size() ? -1 : i;
        return 0;
    }

    // The song stopped at `end` (its first silent sample): the click sounded before it and nothing
    // sounds from the start of the block in which the transport took its stop (the block holding the
    // sample after `end`) on; the gate is shut, and the tick, the snapshot and the machine say the
    // song does not play.
    void expectSilentFromTheBlockOf (int64_t end)
    {
        ASSERT_GT (end, 0) << "the music stopped";
        EXPECT_GT (peak (0, 0, end), 0.2f) << "the click sounded while the song played";
        const auto stopBlock = (end + 1) / block * block;
        EXPECT_EQ (peak (0, stopBlock, captured()), 0.0f) << "the click after the block in which the song stopped, sample " << stopBlock;
        EXPECT_EQ (peak (1, stopBlock, captured()), 0.0f);
        EXPECT_GE (captured() - stopBlock, (int64_t) rate) << "a second after the end was heard";
        EXPECT_FALSE (engine.getGraphForTesting().isPlaybackGateOpen());
        EXPECT_FALSE (engine.getTransportSnapshot().playing);
        engine.timerCallback();
        EXPECT_FALSE ((bool) lastUpdate()["isPlaying"]);
    }

    // What the outputs carry over the next second after `command`.
    void expectNext (const std::function<void()>& command, bool sounds)
    {
        devices().clearCaptured (countDevice);
        command();
        render ((int) (rate / block));
        if (sounds)
        {
            EXPECT_GT (peak (0, 0, captured()), 0.2f) << "the click";
            EXPECT_GT (peak (2, 0, captured()), 0.2f) << "the music";
            EXPECT_TRUE (engine.getGraphForTesting().isPlaybackGateOpen());
        }
        else
        {
            EXPECT_EQ (peak (0, 0, captured()), 0.0f) << "the click";
            EXPECT_EQ (peak (2, 0, captured()), 0.0f) << "the music";
            EXPECT_FALSE (engine.getGraphForTesting().isPlaybackGateOpen());
        }
    }
};

enum class Road
{
    playedThrough,      // the song plays to its end
    soughtPastItsEnd,   // a seek to 10 s one second in
    jumpedPastItsEnd,   // a sample-exact boundary jump from 1 s to 10 s
};
enum class Then
{
    play,
    resume,
};
struct Row
{
    const char* name;
    Road road;
    Then then;
};
void PrintTo (const Row& row, std::ostream* out) { *out << row.name; }

const Row rows[] = {
    { "PlayedThroughThenPlay", Road::playedThrough, Then::play },
    { "PlayedThroughThenResume", Road::playedThrough, Then::resume },
    { "SoughtPastItsEndThenPlay", Road::soughtPastItsEnd, Then::play },
    { "JumpedPastItsEndThenResume", Road::jumpedPastItsEnd, Then::resume },
};

class SongEndRoads : public SongEnd, public testing::WithParamInterface<Row>
{
};

TEST_P (SongEndRoads, TheClickFallsSilentInTheBlockTheSongStopsAndTheEngineStandsThere)
{
    const auto& row = GetParam();
    if (row.road == Road::jumpedPastItsEnd)
        engine.setBoundarySeekSA (1.0, 10.0, true);
    playFromTheTop();
    if (row.road == Road::soughtPastItsEnd)
    {
        render ((int) (rate / block));
        engine.seek (10.0);
    }
    render ((int) ((songSeconds + 1.5) * rate / block));

    const auto end = musicEnd();
    if (row.road == Road::playedThrough)
        EXPECT_EQ (end, (int64_t) (songSeconds * rate)) << "the music plays to its last sample, on outputs of its own too";
    else
        EXPECT_LT (end, (int64_t) (1.1 * rate)) << "the music stops at the move";
    expectSilentFromTheBlockOf (end);

    if (row.then == Then::play)
        expectNext ([this] { playFromTheTop(); }, true);
    else
        expectNext ([this] { engine.resume(); }, false);
}

INSTANTIATE_TEST_SUITE_P (Roads, SongEndRoads, testing::ValuesIn (rows), [] (const testing::TestParamInfo<Row>& info) { return info.param.name; });

// A mix export that starts while the song plays takes the device, renders, and gives the device and
// the song back stopped where it was: the click stays silent with it until the next play.
TEST_F (SongEnd, AnExportTakingThePlayingSongLeavesTheClickSilentUntilTheNextPlay)
{
    playFromTheTop();
    render ((int) (0.5 * rate / block));
    ASSERT_GT (peak (0, 0, captured()), 0.2f) << "the click sounds";

    TempFolder out;
    ExportJob job;
    job.songId = "song-1";
    job.outputPath = (out / "mix.wav").getFullPathName();
    job.format = "wav";
    job.sourceStartSec = 0.0;
    job.sourceEndSec = 1.0;
    engine.startExportMix (std::move (job));
    const auto finished = [this]
    {
        const std::scoped_lock lock (eventsLock);
        return std::any_of (events.begin(), events.end(), [] (const juce::var& e)
                            { return actionOf (e).startsWith ("EXPORT_MIX_") && actionOf (e) != "EXPORT_MIX_PROGRESS"; });
    };
    ASSERT_TRUE (runMessageLoopUntil (finished, 60000));
    {
        const std::scoped_lock lock (eventsLock);
        ASSERT_TRUE (findAction ("EXPORT_MIX_COMPLETE").has_value());
    }
    ASSERT_TRUE (runMessageLoopUntil ([this] { return currentDeviceName() == countDevice; }, 20000));

    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
    EXPECT_FALSE (engine.getGraphForTesting().isPlaybackGateOpen());
    expectNext ([] {}, false);
    expectNext ([this] { playFromTheTop(); }, true);
}
} // namespace
} // namespace quorvelle::test
