// The engine's side of the routing: the hooks its Routing part reaches the graph and the device
// through, and the loaded tracks' attachment to their buses.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
Routing::Hooks EngineWiring::routingHooks (AudioEngine& engine)
{
    Routing::Hooks hooks;
    hooks.debugLog = [&engine] (const juce::String& line) { engine.debugLog (line); };
    hooks.sendAudioConfigError = [&engine] (const juce::String& operation, const juce::String& error) { engine.devices.sendAudioConfigError (operation, error); };
    hooks.router = [&engine] { return &engine.graph.getRouter(); };
    hooks.splitRouter = [&engine] { return engine.graph.splitRouterSlot().get(); };
    hooks.groupBus = [&engine] (const juce::String& name) { return engine.graph.getGroupBus (name); };
    hooks.currentDevice = [&engine] { return engine.devices.getDeviceManager().getCurrentAudioDevice(); };
    hooks.ensureOutputChannels = [&engine] (int count) { engine.devices.ensureOutputChannels (count); };
    hooks.splitMonitorContext = [&engine]
    {
        return " | currentSongId=" + engine.devices.songIdForLog() + " | masterTransportPlaying=" + (engine.devices.songTransportPlaying() ? "Y" : "N");
    };
    return hooks;
}

// The track's tap joins the mixer of its bus, or of "aux" when no group has that name. The
// mixer takes the change under its own spin lock, so this is safe while the song plays.
void EngineWiring::attachTrackToBus (AudioEngine& engine, LoadedTrack& track)
{
    if (track.tap == nullptr)
        return;
    auto* bus = engine.graph.getGroupBus (engine.routing.resolveTrackBus (track.busOverride, track.instrumentType));
    if (bus == nullptr)
        bus = engine.graph.getGroupBus ("aux");
    if (bus != nullptr)
        bus->mixer.addInputSource (track.tap.get());
}

void AudioEngine::addLoadedTrackForTesting (const juce::String& id, std::unique_ptr<LoadedTrack> track)
{
    EngineWiring::attachTrackToBus (*this, *track);
    session.tracks[id] = std::move (track);
}

void AudioEngine::setChannelOverrides (const juce::var& overrides)
{
    routing.setChannelOverrides (overrides);
    if (session.tracks.empty())
        return;

    for (auto& [name, bus] : graph.getGroupBuses())
        bus->clearTracks();
    for (auto& [id, track] : session.tracks) // std::map: track id order
        EngineWiring::attachTrackToBus (*this, *track);

    debugLog ("AudioEngine: Tracks re-routed after channel override change");
}
} // namespace quorvelle
