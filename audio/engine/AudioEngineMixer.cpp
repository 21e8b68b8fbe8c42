// The engine's side of the mixer (the hooks its Mixer part reaches the stems and the stages
// through) and of the click settings (the hooks ClickSettings reaches the metronome, the cue
// source and the settings file through). Message thread.
#include "audio/engine/EngineWiring.h"

#include <optional>

namespace quorvelle
{
//==============================================================================
Mixer::Hooks EngineWiring::mixerHooks (AudioEngine& engine, MixerParts parts)
{
    // Gives the mixer its view of one track. The gain is a raw pointer that the track still owns,
    // so a view must not be kept after its track is gone. The lambda captures nothing, so the two
    // hooks that use it can each hold a copy.
    const auto view = [] (LoadedTrack& track)
    {
        return MixerTrack { track.instrumentType, track.volume, track.mute, track.solo, track.gain.get(), track.lastLoggedGain, track.lastLoggedDb };
    };
    // The hooks hold `parts` by value but the engine by reference, so whoever keeps them must drop
    // them before the engine is destroyed.
    Mixer::Hooks hooks;
    hooks.debugLog = [&engine] (const juce::String& line) { engine.debugLog (line); };
    // Read afresh at each call, so switching the flag takes effect without making new hooks.
    hooks.verboseDiagnostics = [] { return verboseDiagnostics.load(); };
    // Collects the pointers anew at every call, so a stage that was put in or replaced since then
    // is found the next time. They are borrowed and may be null where a slot is empty, so the
    // result is for immediate use and not for storing.
    hooks.stages = [parts]
    {
        MixerStages stages;
        stages.metronomeVolume = parts.graph.metronomeVolumeGainSlot().get();
        stages.metronomeBus = parts.graph.metronomeBusGainSlot().get();
        stages.cueVolume = parts.graph.cueVolumeGainSlot().get();
        stages.cueBus = parts.graph.cueBusGainSlot().get();
        stages.padMaster = parts.graph.padMasterGainSlot().get();
        stages.padBus = parts.graph.padBusGainSlot().get();
        stages.pad1 = parts.pads.enabledSlotGain (1);
        stages.pad2 = parts.pads.enabledSlotGain (2);
        // Taken from the pointer just fetched, so flag and pointer agree: a pad without an enabled
        // gain has null and false.
        stages.pad1Enabled = stages.pad1 != nullptr;
        stages.pad2Enabled = stages.pad2 != nullptr;
        stages.padFilter = parts.graph.padFilterSlot().get();
        stages.metronome = parts.graph.metronomeSlot().get();
        stages.countIn = parts.graph.countInSlot().get();
        // The router is the one stage given by address, so it is there even when the slots are
        // empty.
        stages.router = &parts.graph.getRouter();
        return stages;
    };
    hooks.groupBus = [parts] (const juce::String& name) { return parts.graph.getGroupBus (name); };
    hooks.findTrack = [parts, view] (const juce::String& id) -> std::optional<MixerTrack>
    {
        if (auto* track = parts.session.findTrack (id))
            return view (*track);
        // An unknown id gives an empty optional, which the mixer must test before it reads the
        // view.
        return std::nullopt;
    };
    hooks.forEachTrack = [parts, view] (const std::function<void (const juce::String&, const MixerTrack&)>& visit)
    {
        // The inner lambda refers to `visit` on this call's stack, so it may run only until
        // forEachTrack returns and must not be stored.
        parts.session.forEachTrack ([&] (const juce::String& id, LoadedTrack& track) { visit (id, view (track)); });
    };
    hooks.trackCount = [parts] { return parts.session.trackCount(); };
    // The next song's opening, while it plays before the song itself, follows its stems' gains.
    hooks.songStands = [parts] { return ! parts.graph.getMasterTransport().isPlaying(); };
    // Finds the overlap through the engine at the time of the call and has it mix the opening
    // again, so an opening made earlier doesn't keep gains that have since changed.
    hooks.gainsDecided = [&engine] { engine.overlap.remixOpening(); };
    return hooks;
}

//==============================================================================
ClickSettings::Hooks EngineWiring::clickSettingsHooks (AudioEngine& engine, ClickSettingsParts parts)
{
    // The metronome, the cue source and the settings file are looked up at each call, not captured
    // here. The hooks can thus be made before the metronome or the cue source exists, and the user
    // of a hook must expect null from those two.
    ClickSettings::Hooks hooks;
    hooks.metronome = [parts] { return parts.graph.metronomeSlot().get(); };
    hooks.cue = [parts] { return parts.graph.getCueSource(); };
    hooks.settingsFile = [parts] { return parts.devices.getSettingsFile(); };
    hooks.debugLog = [&engine] (const juce::String& line) { engine.debugLog (line); };
    return hooks;
}
} // namespace quorvelle
