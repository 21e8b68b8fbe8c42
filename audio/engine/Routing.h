#pragma once

#include "audio/engine/EngineRequests.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/GroupBus.h"
#include "audio/graph/MultiBusRouter.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <map>
#include <variant>
#include <vector>

namespace quorvelle
{
// The 16 bus categories in their fixed order.
const juce::StringArray& busCategoryNames();

struct LoadedTrack;

// The bus a track plays through, and whether it is the one its override or type asked for (false:
// the graph has no such group and the track falls back to "aux").
struct TrackBus
{
    juce::String name;
    bool routed = true;
};

// Which bus each instrument type feeds (the fixed table and the user's per-type overrides), which
// device outputs each bus and direct source reaches, and the split monitor.
//
// Threads: message thread only. It writes the router's routes and the buses' channels (each under
// its own lock) and the two split-monitor atomics the audio thread reads.
// Owns: `channelOverrides`. The graph objects and the device are the engine's, reached through
// `Hooks`.
class Routing
{
public:
    struct Hooks
    {
        std::function<void (const juce::String&)> debugLog;
        std::function<void (const juce::String& operation, const juce::String& error)> sendAudioConfigError;
        std::function<MultiBusRouter*()> router;
        std::function<SplitRouterSource*()> splitRouter;
        std::function<GroupBus*(const juce::String&)> groupBus;
        std::function<juce::AudioIODevice*()> currentDevice;
        std::function<void (int)> ensureOutputChannels;
        // " | currentSongId=… | masterTransportPlaying=Y/N" for the split monitor's first line.
        std::function<juce::String()> splitMonitorContext;
    };

    using Route = OutputRoute;
    using RoutePlan = OutputRoutePlan;
    using Refusal = BusRoutingRefusal;

    explicit Routing (Hooks hooks);

    // The bus a track of this instrument type feeds: the per-type override, else the fixed table
    // ("aux" for unknown types).
    juce::String getBusForInstrument (const juce::String& instrumentType) const;
    // The track's own override when it is one of the 16 bus names, else getBusForInstrument.
    juce::String resolveTrackBus (const juce::String& busOverride, const juce::String& instrumentType) const;
    // The resolved bus when the graph has that group, else "aux": what every load road gives a stem.
    TrackBus trackBus (const juce::String& busOverride, const juce::String& instrumentType) const;
    // The same for a stem by the override and type it was described with, recorded as the stem's
    // `bus`: a later chain rebuild or removal finds its tap by it.
    TrackBus routeStem (LoadedTrack& track) const;
    // Replaces the per-type overrides (the caller re-attaches the loaded tracks).
    void setChannelOverrides (const juce::var& overrides);
    // Routes buses and direct sources to device outputs; refuses the whole routing (AUDIO_CONFIG_ERROR
    // "setBusRouting") when a channel was invalid or the device has too few outputs.
    void setBusRouting (const BusRoutingRequest& routing);
    // The same for a routing object (read by readBusRouting); nothing when it is not one.
    void setBusRouting (const juce::var& routing);
    void setSplitMonitor (bool enabled);

    // Reads a routing object (readBusRouting).
    static std::variant<RoutePlan, Refusal> planRoutes (const juce::DynamicObject& routing);

    const std::map<juce::String, juce::String>& getChannelOverrides() const { return channelOverrides; }

private:
    void applyRoutes (const RoutePlan& plan);

    const Hooks hooks;
    std::map<juce::String, juce::String> channelOverrides;

    JUCE_DECLARE_NON_COPYABLE (Routing)
};
} // namespace quorvelle
