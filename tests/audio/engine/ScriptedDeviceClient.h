#pragma once

// A song side that a test scripts in place of the engine's, for as long as it lives: the devices
// stop, pause and reseat it and set its resampler's ratio. A link left empty is the engine's own,
// except `stop`, which without a script stops the song transport in force and rewinds it.

#include "audio/engine/Devices.h"
#include "audio/engine/EngineHandle.h"
#include "audio/graph/ZeroLatencyResamplingSource.h"

#include <functional>

namespace quorvelle::test
{
class ScriptedDeviceClient final : public DeviceClient
{
public:
    explicit ScriptedDeviceClient (EngineHandle& e) : engine (e), own (e.getDevicesForTesting().getClient())
    {
        engine.getDevicesForTesting().setClientForTesting (this);
    }
    ~ScriptedDeviceClient() override { engine.getDevicesForTesting().setClientForTesting (nullptr); }

    ScriptedDeviceClient (const ScriptedDeviceClient&) = delete;
    ScriptedDeviceClient& operator= (const ScriptedDeviceClient&) = delete;

    SongTransportSource* transport = nullptr;
    std::function<void()> stop;
    std::function<void()> pause;
    std::function<void()> reseat;
    std::function<ZeroLatencyResamplingSource*()> resampler;
    std::function<void (bool)> setSectionAnnounceFullBar;

    SongTransportSource* songTransport() override { return transport != nullptr ? transport : own.songTransport(); }
    void stopSong() override
    {
        if (stop)
            return stop();
        if (auto* t = songTransport())
        {
            t->stop();
            t->setPosition (0.0);
        }
    }
    void pauseSong() override { pause ? pause() : own.pauseSong(); }
    // A song transport of the test's own plays outside the engine's machine: it stops and starts
    // by itself.
    void haltSong() override
    {
        if (transport != nullptr)
            return transport->stop();
        own.haltSong();
    }
    void restartSong() override
    {
        if (transport != nullptr)
            return transport->start();
        own.restartSong();
    }
    bool countInRunning() override { return own.countInRunning(); }
    void reseatSong() override { reseat ? reseat() : own.reseatSong(); }
    ZeroLatencyResamplingSource* songResampler() override { return resampler ? resampler() : own.songResampler(); }
    double sessionSampleRate() override { return own.sessionSampleRate(); }
    juce::String songId() override { return own.songId(); }
    void applySectionAnnounceFullBar (bool fullBar) override
    {
        setSectionAnnounceFullBar ? setSectionAnnounceFullBar (fullBar) : own.applySectionAnnounceFullBar (fullBar);
    }
    void refreshLiveStretchForPreparedRate() override { own.refreshLiveStretchForPreparedRate(); }
    void setDeviceOutputChannels (int count) override { own.setDeviceOutputChannels (count); }
    void log (const juce::String& line) override { own.log (line); }
    void sendEvent (const juce::var& event) override { own.sendEvent (event); }
    void logStartupStep (const juce::String& step) override { own.logStartupStep (step); }
    std::function<void (const juce::String&)> makeJackMessageSink() override { return own.makeJackMessageSink(); }

private:
    EngineHandle& engine;
    DeviceClient& own;
};
} // namespace quorvelle::test
