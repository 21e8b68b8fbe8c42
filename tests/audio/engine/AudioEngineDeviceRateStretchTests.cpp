// The device changes its rate under a 48 kHz song that plays with live stretch on (tempo ratio
// 1.1), paused: through the rate row, through the device's own panel, and by going away and
// coming back at another rate. Each time the song keeps its time, and once resumed the stems are
// heard again at their own pitch on the new rate and move on at the stretched tempo.
#include "EngineTransportFixture.h"

#include "audio/engine/Devices.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/LiveStretch.h"
#include "audio/graph/MultiBusRouter.h"
#include "tests/support/AudioFixtures.h"

#include <cmath>

namespace quorvelle::test
{
namespace
{
constexpr double toneHz = 440.0;
constexpr double ratio = 1.1;

enum class RateChange
{
    rateRow,
    devicePanel,
    backAtAnotherRate
};

struct Case
{
    const char* name;
    RateChange how;
    double newRate;
};

void PrintTo (const Case& c, std::ostream* out) { *out << c.name; }

std::string caseName (const testing::TestParamInfo<Case>& info) { return info.param.name; }
} // namespace

class EngineDeviceRateWithLiveStretch : public EngineTransportTest, public testing::WithParamInterface<Case>
{
protected:
    // The engine hears the device manager's notifications, as in the program.
    void SetUp() override
    {
        EngineTransportTest::SetUp();
        notices = std::make_unique<DeviceNotices> (engine);
    }
    void TearDown() override
    {
        notices.reset();
        EngineTransportTest::TearDown();
    }
    std::unique_ptr<DeviceNotices> notices;

    double tickTime()
    {
        events.clear();
        engine.timerCallback();
        return (double) lastUpdate().getProperty ("time", -1.0);
    }

    void changeRate (const Case& c)
    {
        switch (c.how)
        {
            case RateChange::rateRow:
                engine.setDeviceSampleRate (c.newRate);
                break;
            case RateChange::devicePanel:
                devices().setControlPanel (deviceName, c.newRate);
                engine.showDeviceControlPanel();
                break;
            case RateChange::backAtAnotherRate:
                devices().setActualSampleRate (deviceName, c.newRate);
                devices().unplug (deviceName);
                ASSERT_TRUE (runMessageLoopUntil ([this] { return engine.getDevicesForTesting().isDeviceLost(); }));
                devices().replug (deviceName);
                ASSERT_TRUE (runMessageLoopUntil ([this] { return countAction ("AUDIO_DEVICE_RECONNECTED") > 0; }));
                break;
        }
    }
};

TEST_P (EngineDeviceRateWithLiveStretch, TheStemsAreHeardAgainAtTheNewRateAndTheSongKeepsItsTime)
{
    const auto& c = GetParam();
    openDevice ("Virtual 2", 512, 2);
    engine.setMetronomeVolume (-100.0f);
    engine.getRouter().setRouting ("drums", 0, false);
    addStem ("t-drums", "drums", makeKeyTone (2, (int) (30.0 * rate), rate, toneHz, 0.5f));
    activate (120.0, 30.0);

    engine.setBpm (120.0 * ratio);
    ASSERT_TRUE (liveStretchInForce (engine));
    engine.play (false, false, 1.0, {}, false, -1, -1, -1, -1);
    render ((int) (1.0 * rate / 512));
    whileRendering ([&] { engine.pause(); });
    const auto before = tickTime();
    ASSERT_GT (before, 1.5);

    changeRate (c);
    if (HasFatalFailure())
        return;
    auto* device = engine.getDeviceManager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getCurrentSampleRate(), c.newRate);
    ASSERT_TRUE (liveStretchInForce (engine));
    EXPECT_FALSE (engine.getLiveStretchForTesting().isStretchBypassed()) << "live stretch is still asked for: it is back in force";
    // The buses still run at the song's rate behind the resampler: stretchers sized for the
    // device's rate would carry another latency than the one the click and direct sources wait for.
    EXPECT_NEAR (engine.getGraphForTesting().getGroupBus ("drums")->stretch->getPreparedRate(), rate, 0.001);
    // Within a few samples: positions round to whole samples at both rates.
    EXPECT_NEAR (tickTime(), before, 4.0 * ratio / c.newRate) << "the song keeps its time across the change";

    devices().clearCaptured (deviceName);
    engine.resume();
    const int blocks = (int) (2.0 * c.newRate / 512);
    render (blocks);
    const auto out = devices().getCaptured (deviceName, 0);
    ASSERT_EQ ((int64_t) out.size(), (int64_t) blocks * 512);

    // The last second: the tone at its own pitch on the new rate (a stale rate ratio moves it by
    // the ratio of the rates), at its level.
    const auto from = (int64_t) out.size() - (int64_t) c.newRate;
    float level = 0.0f;
    for (auto i = (size_t) from; i < out.size(); ++i)
        level = std::max (level, std::abs (out[i]));
    EXPECT_GT (level, 0.25f) << "the stem is heard";
    EXPECT_NEAR (measureFrequency (out, from, (int64_t) out.size(), c.newRate), toneHz, 2.0);

    // The song moved on by the output's duration times the tempo ratio.
    EXPECT_NEAR (tickTime(), before + blocks * 512 / c.newRate * ratio, 0.05);
}

INSTANTIATE_TEST_SUITE_P (RateChanges, EngineDeviceRateWithLiveStretch,
                          testing::Values (Case { "RateRowTo44100", RateChange::rateRow, 44100.0 },
                                           Case { "RateRowTo96000", RateChange::rateRow, 96000.0 },
                                           Case { "PanelTo44100", RateChange::devicePanel, 44100.0 },
                                           Case { "BackAt44100", RateChange::backAtAnotherRate, 44100.0 },
                                           Case { "BackAt96000", RateChange::backAtAnotherRate, 96000.0 }),
                          caseName);
} // namespace quorvelle::test
