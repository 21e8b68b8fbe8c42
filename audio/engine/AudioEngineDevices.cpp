// The engine's side of its devices: the link through which the devices reach the song (its
// transport, resampler, pause and stop), the engine's log and events.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::DeviceLink final : DeviceClient
{
    DeviceLink (AudioEngine& owner, EngineWiring::DeviceParts partsToUse) : engine (owner), parts (partsToUse) {}

    SongTransportSource* songTransport() override { return &parts.graph.getMasterTransport(); }
    // A device change stops the transport and rewinds it; the song stays loaded.
    void stopSong() override
    {
        // The machine's halt: the device's next block fades the song out (at once without one).
        parts.transport.halt();
        parts.transport.getMachine().noteReposition(); // a seek still queued does not undo the rewind
        parts.graph.getMasterTransport().setPosition (0.0);
    }
    void pauseSong() override { engine.pause(); }
    void haltSong() override { parts.transport.halt(); }
    void restartSong() override
    {
        // The device started again prepared the click and the cues at their start; the song goes on
        // from the place it kept.
        engine.playback.syncMetronomeToSong();
        parts.transport.start (StartCause::outputsChanged);
    }
    bool countInRunning() override { return parts.counts.countSpeaks(); }
    void reseatSong() override
    {
        if (parts.graph.getSongResampler() != nullptr && ! parts.graph.getMasterTransport().isPlaying())
            engine.seek (parts.transport.songTimeForTransportSeconds (parts.graph.getMasterTransport().getCurrentPosition()));
    }
    ZeroLatencyResamplingSource* songResampler() override { return parts.graph.getSongResampler(); }
    double sessionSampleRate() override { return parts.session.getSampleRate(); }
    juce::String songId() override { return parts.session.getActiveSongId(); }
    void applySectionAnnounceFullBar (bool fullBar) override
    {
        if (parts.graph.getCueSource() != nullptr)
            parts.graph.getCueSource()->setSectionAnnounceFullBar (fullBar);
    }
    void refreshLiveStretchForPreparedRate() override { parts.liveStretch.refreshLiveStretchForPreparedRate(); }
    void setDeviceOutputChannels (int count) override { parts.graph.getRouter().setDeviceOutputChannels (count); }

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    void logStartupStep (const juce::String& step) override { EngineWiring::logStartupStep (engine, step); }
    std::function<void (const juce::String&)> makeJackMessageSink() override
    {
        // The sink outlives the engine: it touches the engine only once the posted closure finds it alive.
        return [alive = parts.alive, owner = &engine] (const juce::String& line)
        {
            EngineWiring::post (alive, [owner, line]
            { owner->sendEvent (makeObject ({ { "action", "DEBUG_LOG" }, { "message", "[JACK] " + line } })); });
        };
    }

    AudioEngine& engine;
    const EngineWiring::DeviceParts parts;
};

std::unique_ptr<DeviceClient> EngineWiring::deviceLink (AudioEngine& engine, DeviceParts parts)
{
    return std::make_unique<DeviceLink> (engine, parts);
}
} // namespace quorvelle
