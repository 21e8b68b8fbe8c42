// The engine's side of the routing: the hooks its Routing part reaches the graph and the device
// through.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// Fills the table of callbacks that Routing calls instead of knowing the graph or the devices. The
// lambdas look their object up at the moment of the call, so a device or router exchanged later is
// the one they return. The engine and the parts must outlive the hooks.
Routing::Hooks EngineWiring::routingHooks (AudioEngine& engine, RoutingParts parts)
{
    Routing::Hooks hooks;
    hooks.debugLog = [&engine] (const juce::String& line) { engine.debugLog (line); };
    hooks.sendAudioConfigError = [parts] (const juce::String& operation, const juce::String& error) { parts.devices.sendAudioConfigError (operation, error); };
    hooks.router = [parts] { return &parts.graph.getRouter(); };
    // Lends the pointer from the slot, which keeps ownership; it is null while the slot is empty.
    hooks.splitRouter = [parts] { return parts.graph.splitRouterSlot().get(); };
    hooks.groupBus = [parts] (const juce::String& name) { return parts.graph.getGroupBus (name); };
    hooks.currentDevice = [parts] { return parts.devices.getDeviceManager().getCurrentAudioDevice(); };
    hooks.ensureOutputChannels = [parts] (int count) { parts.devices.ensureOutputChannels (count); };
    hooks.splitMonitorContext = [parts]
    {
        return " | currentSongId=" + parts.devices.songIdForLog() + " | masterTransportPlaying=" + (parts.devices.songTransportPlaying() ? "Y" : "N");
    };
    return hooks;
}
} // namespace quorvelle
