// The devices without an engine: a recording song side in place of the engine's, on the virtual
// devices' scripted unplug and replug.
#include "audio/engine/Devices.h"
#include "platform/VirtualAudioDevice.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// The song side as the devices see it: a transport over one second of silence, a count that may
// run; every request is recorded and changes nothing.
struct RecordingSongSide final : DeviceClient
{
    RecordingSongSide()
    {
        transport.setSource (&memory); // as the song graph gives it: no rate correction
        transport.prepareToPlay (512, 48000.0);
    }
    ~RecordingSongSide() override { transport.setSource (nullptr); }

    SongTransportSource* songTransport() override { return &transport; }
    void stopSong() override { ++stops; }
    void pauseSong() override { ++pauses; }
    void haltSong() override { transport.stop(); }
    void restartSong() override { transport.start(); }
    bool countInRunning() override { return counting; }
    void reseatSong() override { ++reseats; }
    ZeroLatencyResamplingSource* songResampler() override { return nullptr; }
    double sessionSampleRate() override { return 48000.0; }
    juce::String songId() override { return "song"; }
    void applySectionAnnounceFullBar (bool) override {}
    void refreshLiveStretchForPreparedRate() override {}
    void setDeviceOutputChannels (int count) override { outputCounts.push_back (count); }
    void log (const juce::String& line) override { lines.add (line); }
    void sendEvent (const juce::var& event) override { actions.add (event.getProperty ("action", {}).toString()); }
    void logStartupStep (const juce::String&) override {}
    std::function<void (const juce::String&)> makeJackMessageSink() override { return {}; }

    juce::AudioBuffer<float> silence { 2, 48000 };
    juce::MemoryAudioSource memory { silence, false };
    SongTransportSource transport;
    bool counting = false;
    int stops = 0, pauses = 0, reseats = 0;
    std::vector<int> outputCounts;
    juce::StringArray lines, actions;
};

// The device manager's notices, handed to the devices as the engine hands them.
struct NoticeForwarder final : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster* source) override { devices->changeListenerCallback (source); }
    Devices* devices = nullptr;
};
} // namespace

// A lost device pauses the song side when its song plays or a count runs (the transport is stopped
// during a count), and only then, without stopping it; the reconnection puts the song back on its
// position and renders to the device's outputs again.
TEST (DevicesAlone, LossPausesAPlayingOrCountingSongAndTheReconnectionReseatsIt)
{
    auto& virtualDevices = platform::VirtualAudioDevices::instance();
    const struct
    {
        bool counting, playing; // playing last: a playing transport is left to its end, never stopped
        int expectedPauses;
    } cases[] = { { false, false, 0 }, { true, false, 1 }, { false, true, 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "case " << (&c - cases));
        virtualDevices.reset();
        runMessageLoopFor (50);

        RecordingSongSide song;
        NoticeForwarder forwarder;
        juce::AudioSourcePlayer player;
        Devices devices { song, player, forwarder };
        forwarder.devices = &devices;
        devices.getDeviceManager().addAudioDeviceType (platform::createVirtualAudioDeviceType());
        devices.getDeviceManager().addChangeListener (&forwarder);

        devices.setAudioDriver ("Virtual");
        ASSERT_NE (devices.getDeviceManager().getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (devices.getDeviceSampleRate(), 48000.0);
        runMessageLoopFor (50);

        song.counting = c.counting;
        if (c.playing)
            song.transport.start();
        song.actions.clear();
        song.outputCounts.clear();

        virtualDevices.unplug ("Virtual 2");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return song.actions.contains ("AUDIO_DEVICE_LOST"); }, 30000));
        EXPECT_TRUE (devices.isDeviceLost());
        EXPECT_EQ (song.pauses, c.expectedPauses);
        EXPECT_EQ (song.stops, 0);
        EXPECT_EQ (song.transport.isPlaying(), c.playing);

        virtualDevices.replug ("Virtual 2");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return song.actions.contains ("AUDIO_DEVICE_RECONNECTED"); }, 30000));
        EXPECT_FALSE (devices.isDeviceLost());
        EXPECT_FALSE (devices.isReconnectPollerRunning());
        EXPECT_EQ (song.reseats, 1);
        ASSERT_FALSE (song.outputCounts.empty());
        EXPECT_EQ (song.outputCounts.back(), 2);
        EXPECT_EQ (std::count (song.actions.begin(), song.actions.end(), "AUDIO_DEVICE_LOST"), 1);
        EXPECT_TRUE (song.lines.contains ("[CFG-FIX] device RECONNECTED ('Virtual 2') via attemptDeviceReconnect")
                     || song.lines.contains ("[CFG-FIX] device RECONNECTED ('Virtual 2') via changeListener"))
            << song.lines.joinIntoString ("\n");

        devices.shutDown();
    }
    virtualDevices.reset();
}
