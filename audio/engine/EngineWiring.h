// How the engine's parts reach each other: the hooks and client links each part is built with,
// made from the engine that owns them. Only the engine's own files include this.
//
// Threads: message thread (the engine's constructor makes them all); what each hook runs on is its
// part's. Owns: nothing; the links it makes are the engine's.
#pragma once

#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
struct SessionResetClient;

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
    std::unique_ptr<SessionResetClient> sessionResetClient;
};

struct EngineWiring
{
    using Engine = AudioEngine;
    // A closure posted through `post` runs only while the engine that `Alive` watches exists.
    using Alive = std::weak_ptr<Engine::Liveness>;

    // The owners each link reaches, and nothing else of the engine: AudioEngine.cpp hands them out
    // when it makes the links, and the link's file names only these. Each link also holds the engine
    // for its public operations (its log, its events, its posts, the bridge's rows).
    struct DeviceParts { EngineGraph& graph; ActiveSession& session; Transport& transport; Counts& counts; LiveStretch& liveStretch; Alive alive; };
    struct CountsParts { EngineGraph& graph; ActiveSession& session; Devices& devices; Transport& transport; };
    struct OverlapParts
    {
        EngineGraph& graph; ActiveSession& session; Devices& devices; Transport& transport; Mixer& mixer; PreloadSlot& preloadSlot;
        ::quorvelle::PreloadActivation& preloadActivation; Loops& loops; Playback& playback;
    };
    struct PreloadSlotParts
    {
        ActiveSession& session; Devices& devices; SongLoads& loads; Transport& transport; LiveStretch& liveStretch; Mixer& mixer;
    };
    struct PreloadActivationParts
    {
        EngineGraph& graph; ActiveSession& session; SongLoads& loads; Routing& routing; StemStretch& stemStretch; Transport& transport;
        Loops& loops; Playback& playback; PlaybackReporter& playbackReporter; Overlap& overlap;
    };
    struct SongLoadsParts
    {
        EngineGraph& graph; ActiveSession& session; Devices& devices; Routing& routing; StemStretch& stemStretch; Transport& transport;
        LiveStretch& liveStretch; Loops& loops; Playback& playback; PlaybackReporter& playbackReporter;
        ::quorvelle::PreloadActivation& preloadActivation; Mixer& mixer; PadBank& pads;
    };
    struct LiveStretchParts
    {
        EngineGraph& graph; ActiveSession& session; Devices& devices; Transport& transport; Loops& loops; Playback& playback;
        PlaybackReporter& playbackReporter; Overlap& overlap;
    };
    struct TransportParts
    {
        EngineGraph& graph; ActiveSession& session; Devices& devices; Loops& loops; PlaybackReporter& playbackReporter;
        ::quorvelle::PreloadActivation& preloadActivation; Mixer& mixer; PadBank& pads;
    };
    struct PlaybackReportParts
    {
        EngineGraph& graph; ActiveSession& session; Transport& transport; Overlap& overlap; ClickSections& clickSections; Mixer& mixer;
    };
    struct LoopsParts { EngineGraph& graph; ActiveSession& session; Devices& devices; Playback& playback; Counts& counts; };
    struct ExportHandoverParts
    {
        ActiveSession& session; Devices& devices; Transport& transport; LiveStretch& liveStretch; Playback& playback; Loops& loops; Counts& counts;
    };
    struct ClickSectionsParts { EngineGraph& graph; ActiveSession& session; Transport& transport; Playback& playback; };
    struct StemStretchParts
    {
        EngineGraph& graph; ActiveSession& session; SongLoads& loads; Transport& transport; LiveStretch& liveStretch; Loops& loops;
        Playback& playback; Mixer& mixer;
    };
    struct SessionResetParts { ActiveSession& session; SongLoads& loads; StemStretch& stemStretch; PreloadSlot& preloadSlot; PadBank& pads; };
    struct MixerParts { EngineGraph& graph; ActiveSession& session; PadBank& pads; };
    struct ClickSettingsParts { EngineGraph& graph; Devices& devices; };
    struct RoutingParts { EngineGraph& graph; Devices& devices; };
    struct PadParts { SongLoads& loads; Mixer& mixer; Alive alive; };
    struct AssetParts { EngineGraph& graph; SongLoads& loads; const Assets& assets; };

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
    static std::unique_ptr<DeviceClient> deviceLink (Engine&, DeviceParts);
    static std::unique_ptr<CountsClient> countsLink (Engine&, CountsParts);
    static std::unique_ptr<OverlapClient> overlapLink (Engine&, OverlapParts);
    static std::unique_ptr<PreloadSlotClient> preloadSlotLink (Engine&, PreloadSlotParts);
    static std::unique_ptr<PreloadActivationClient> preloadActivationLink (Engine&, PreloadActivationParts);
    static std::unique_ptr<SongLoadsClient> songLoadsLink (Engine&, SongLoadsParts);
    static std::unique_ptr<LiveStretchClient> liveStretchLink (Engine&, LiveStretchParts);
    static std::unique_ptr<PlaybackClient> transportLink (Engine&, TransportParts);
    static std::unique_ptr<PlaybackReportClient> playbackReportLink (Engine&, PlaybackReportParts);
    static std::unique_ptr<LoopsClient> loopsLink (Engine&, LoopsParts);
    static std::unique_ptr<ExportHandoverClient> exportHandoverLink (Engine&, ExportHandoverParts);
    static std::unique_ptr<ClickSectionsClient> clickSectionsLink (Engine&, ClickSectionsParts);
    static std::unique_ptr<StemStretchClient> stemStretchLink (Engine&, StemStretchParts);
    static std::unique_ptr<SessionResetClient> sessionResetLink (Engine&, SessionResetParts);

    static EngineGraph::Links graphLinks (Engine&);
    static Midi::Hooks midiHooks (Engine&);
    static Assets::Hooks assetHooks (AssetParts);
    static Indications::Hooks indicationHooks (Engine&);
    static Mixer::Hooks mixerHooks (Engine&, MixerParts);
    static ClickSettings::Hooks clickSettingsHooks (Engine&, ClickSettingsParts);
    static Routing::Hooks routingHooks (Engine&, RoutingParts);
    static PadBank::Client padClient (Engine&, PadParts);
    // What the loading workers may ask of the engine: posts guarded by its liveness, its log, its
    // event sink and its formats.
    static LoadClient loadClient (Engine&);

    // The tempo the song plays at, with the click and the spoken cues following it.
    static void setCurrentBpm (Engine&, double bpm);
    // The storage root in force (none without the owner's answer).
    static juce::File storageRoot (Engine&);
    // Posts `work` to the message thread, or runs it there after `delayMs`; it runs only while the
    // engine that `alive` watches still exists. Any thread may post.
    static bool post (Alive alive, std::function<void()> work);
    static void callAfter (Alive alive, int delayMs, std::function<void()> work);
    static void callAfter (Engine&, int delayMs, std::function<void()> work);
    // The engine's log for lines that may arrive after it is gone (they are dropped then).
    static std::function<void (const juce::String&)> logWhileAlive (Engine&);
    // The track's tap joins the mixer of its bus, or of "aux" when no group has that name; the
    // track's `bus` names the one it joined.
    static void attachTrackToBus (Engine&, LoadedTrack& track);
    // The start-up's timing line ("[STARTUP-AE <seconds>s] <step>").
    static void logStartupStep (Engine&, const juce::String& step);
};
} // namespace quorvelle
