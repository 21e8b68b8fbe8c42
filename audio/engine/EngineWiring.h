// How the engine's parts reach each other: the hooks and client links each part is built with,
// made from the engine that owns them. Only the engine's own files include this.
//
// Threads: message thread (the engine's constructor makes them all); what each hook runs on is its
// part's. Owns: nothing; the links it makes are the engine's.
#pragma once

#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
// The engine's side of each part's client interface.
struct EngineLinks
{
    std::unique_ptr<DeviceClient> deviceClient;
    std::unique_ptr<CountsClient> countsClient;
    std::unique_ptr<OverlapClient> overlapClient;
    std::unique_ptr<PreloadSlotClient> preloadSlotClient;
    std::unique_ptr<PreloadActivationClient> preloadActivationClient;
    std::unique_ptr<SongLoadsClient> songLoadsClient;
    std::unique_ptr<LiveStretchClient> liveStretchClient;
    std::unique_ptr<PlaybackClient> transportClient;
    std::unique_ptr<PlaybackReportClient> playbackReportClient;
    std::unique_ptr<LoopsClient> loopsClient;
    std::unique_ptr<ExportHandoverClient> exportHandoverClient;
    std::unique_ptr<ClickSectionsClient> clickSectionsClient;
    std::unique_ptr<StemStretchClient> stemStretchClient;
};

struct EngineWiring
{
    using Engine = AudioEngine;

    // Each link is defined in the AudioEngine*.cpp file of its part, with its factory below.
    struct DeviceLink;
    struct CountsLink;
    struct OverlapLink;
    struct PreloadSlotLink;
    struct PreloadActivationLink;
    struct SongLoadsLink;
    struct LiveStretchLink;
    struct TransportLink;
    struct PlaybackReportLink;
    struct LoopsLink;
    struct ExportHandoverLink;
    struct ClickSectionsLink;
    struct StemStretchLink;
    struct SessionResetLink;

    static std::unique_ptr<EngineLinks> makeLinks (Engine&);
    static std::unique_ptr<DeviceClient> deviceLink (Engine&);
    static std::unique_ptr<CountsClient> countsLink (Engine&);
    static std::unique_ptr<OverlapClient> overlapLink (Engine&);
    static std::unique_ptr<PreloadSlotClient> preloadSlotLink (Engine&);
    static std::unique_ptr<PreloadActivationClient> preloadActivationLink (Engine&);
    static std::unique_ptr<SongLoadsClient> songLoadsLink (Engine&);
    static std::unique_ptr<LiveStretchClient> liveStretchLink (Engine&);
    static std::unique_ptr<PlaybackClient> transportLink (Engine&);
    static std::unique_ptr<PlaybackReportClient> playbackReportLink (Engine&);
    static std::unique_ptr<LoopsClient> loopsLink (Engine&);
    static std::unique_ptr<ExportHandoverClient> exportHandoverLink (Engine&);
    static std::unique_ptr<ClickSectionsClient> clickSectionsLink (Engine&);
    static std::unique_ptr<StemStretchClient> stemStretchLink (Engine&);

    static EngineGraph::Links graphLinks (Engine&);
    static Midi::Hooks midiHooks (Engine&);
    static Assets::Hooks assetHooks (Engine&);
    static Mixer::Hooks mixerHooks (Engine&);
    static ClickSettings::Hooks clickSettingsHooks (Engine&);
    static Routing::Hooks routingHooks (Engine&);
    static PadBank::Client padClient (Engine&);
    // What the loading workers may ask of the engine: posts guarded by its liveness, its log, its
    // event sink and its formats.
    static LoadClient loadClient (Engine&);

    // The tempo the song plays at, with the click and the spoken cues following it.
    static void setCurrentBpm (Engine&, double bpm);
    // The storage root in force (none without the owner's answer).
    static juce::File storageRoot (Engine& engine) { return engine.host.storageRoot != nullptr ? engine.host.storageRoot() : juce::File(); }
    // Posts `work` to the message thread, or runs it there after `delayMs`; it runs only while the
    // engine that `alive` watches still exists. Any thread may post.
    using Alive = std::weak_ptr<Engine::Liveness>;
    static bool post (Alive alive, std::function<void()> work);
    static void callAfter (Alive alive, int delayMs, std::function<void()> work);
    static void callAfter (Engine& engine, int delayMs, std::function<void()> work) { callAfter (engine.life.weak, delayMs, std::move (work)); }
    // The engine's log for lines that may arrive after it is gone (they are dropped then).
    static std::function<void (const juce::String&)> logWhileAlive (Engine&);
    // The track's tap joins the mixer of its bus, or of "aux" when no group has that name.
    static void attachTrackToBus (Engine&, LoadedTrack& track);
    // One debug line of the transport, the music gain, the buses and the tracks with their gains.
    static void dumpOverlapAudio (Engine&, const juce::String& tag);
    // The start-up's timing line ("[STARTUP-AE <seconds>s] <step>").
    static void logStartupStep (Engine&, const juce::String& step);
};
} // namespace quorvelle
