// The engine's side of the routing: the hooks its Routing part reaches the graph and the device
// through, and the loaded tracks' attachment to their buses.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
Routing::Hooks AudioEngine::routingHooks()
{
    Routing::Hooks hooks;
    hooks.debugLog = [this] (const juce::String& line) { debugLog (line); };
    hooks.sendAudioConfigError = [this] (const juce::String& operation, const juce::String& error) { sendAudioConfigError (operation, error); };
    hooks.router = [this] { return graph.router.get(); };
    hooks.splitRouter = [this] { return graph.splitRouter.get(); };
    hooks.groupBus = [this] (const juce::String& name) { return getGroupBus (name); };
    hooks.currentDevice = [this] { return devices.deviceManager.getCurrentAudioDevice(); };
    hooks.ensureOutputChannels = [this] (int count) { ensureOutputChannels (count); };
    hooks.splitMonitorContext = [this]
    {
        return " | currentSongId=" + devices.songIdForLog() + " | masterTransportPlaying=" + (devices.songTransportPlaying() ? "Y" : "N");
    };
    return hooks;
}

// The track's tap joins the mixer of its bus, or of "aux" when no group has that name. The
// mixer takes the change under its own spin lock, so this is safe while the song plays.
void AudioEngine::attachTrackToBus (LoadedTrack& track)
{
    if (track.tap == nullptr)
        return;
    auto* bus = getGroupBus (resolveTrackBus (track.busOverride, track.instrumentType));
    if (bus == nullptr)
        bus = getGroupBus ("aux");
    if (bus != nullptr)
        bus->mixer.addInputSource (track.tap.get());
}

void AudioEngine::addLoadedTrackForTesting (const juce::String& id, std::unique_ptr<LoadedTrack> track)
{
    attachTrackToBus (*track);
    session.tracks[id] = std::move (track);
}

void AudioEngine::setChannelOverrides (const juce::var& overrides)
{
    routing.setChannelOverrides (overrides);
    if (session.tracks.empty())
        return;

    for (auto& [name, bus] : graph.groupBuses)
        bus->clearTracks();
    for (auto& [id, track] : session.tracks) // std::map: track id order
        attachTrackToBus (*track);

    debugLog ("AudioEngine: Tracks re-routed after channel override change");
}
} // namespace quorvelle
