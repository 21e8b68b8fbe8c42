// The engine's side of its devices: the link through which the devices reach the song (its
// transport, resampler, pause and stop), the engine's log and events.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::DeviceLink final : DeviceClient
{
    explicit DeviceLink (AudioEngine& owner) : engine (owner) {}

    juce::AudioTransportSource* songTransport() override { return &engine.graph.getMasterTransport(); }
    // A device change stops the transport and rewinds it; the song stays loaded.
    void stopSong() override
    {
        engine.graph.getMasterTransport().stop();
        engine.graph.getMasterTransport().setPosition (0.0);
    }
    void pauseSong() override { engine.pause(); }
    bool countInRunning() override { return engine.counts.countSpeaks(); }
    void reseatSong() override
    {
        if (engine.graph.getSongResampler() != nullptr && ! engine.graph.getMasterTransport().isPlaying())
            engine.seek (engine.transport.songTimeForTransportSeconds (engine.graph.getMasterTransport().getCurrentPosition()));
    }
    ZeroLatencyResamplingSource* songResampler() override { return engine.graph.getSongResampler(); }
    double sessionSampleRate() override { return engine.session.getSampleRate(); }
    juce::String songId() override { return engine.session.getActiveSongId(); }
    void applySectionAnnounceFullBar (bool fullBar) override
    {
        if (engine.graph.getCueSource() != nullptr)
            engine.graph.getCueSource()->setSectionAnnounceFullBar (fullBar);
    }
    void refreshLiveStretchForPreparedRate() override { engine.liveStretch.refreshLiveStretchForPreparedRate(); }
    void setDeviceOutputChannels (int count) override { engine.graph.getRouter().setDeviceOutputChannels (count); }

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    void logStartupStep (const juce::String& step) override { EngineWiring::logStartupStep (engine, step); }
    std::function<void (const juce::String&)> makeJackMessageSink() override
    {
        // The sink outlives the engine: it touches the engine only once the posted closure finds it alive.
        return [alive = engine.life.weak, owner = &engine] (const juce::String& line)
        {
            EngineWiring::post (alive, [owner, line]
            { owner->sendEvent (makeObject ({ { "action", "DEBUG_LOG" }, { "message", "[JACK] " + line } })); });
        };
    }

    AudioEngine& engine;
};

std::unique_ptr<DeviceClient> EngineWiring::deviceLink (AudioEngine& engine) { return std::make_unique<DeviceLink> (engine); }
} // namespace quorvelle
