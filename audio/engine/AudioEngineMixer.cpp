// The engine's side of the mixer (the hooks its Mixer part reaches the stems and the stages
// through) and of the click settings (the hooks ClickSettings reaches the metronome, the cue
// source and the settings file through). Message thread.
#include "audio/engine/EngineWiring.h"

#include <optional>

namespace quorvelle
{
//==============================================================================
Mixer::Hooks EngineWiring::mixerHooks (AudioEngine& engine)
{
    const auto view = [] (LoadedTrack& track)
    {
        return MixerTrack { track.instrumentType, track.volume, track.mute, track.solo, track.gain.get(), track.lastLoggedGain, track.lastLoggedDb };
    };
    Mixer::Hooks hooks;
    hooks.debugLog = [&engine] (const juce::String& line) { engine.debugLog (line); };
    hooks.verboseDiagnostics = [] { return verboseDiagnostics.load(); };
    hooks.stages = [&engine]
    {
        MixerStages stages;
        stages.metronomeVolume = engine.graph.metronomeVolumeGainSlot().get();
        stages.metronomeBus = engine.graph.metronomeBusGainSlot().get();
        stages.cueVolume = engine.graph.cueVolumeGainSlot().get();
        stages.cueBus = engine.graph.cueBusGainSlot().get();
        stages.padMaster = engine.graph.padMasterGainSlot().get();
        stages.padBus = engine.graph.padBusGainSlot().get();
        stages.pad1 = engine.pads.enabledSlotGain (1);
        stages.pad2 = engine.pads.enabledSlotGain (2);
        stages.pad1Enabled = stages.pad1 != nullptr;
        stages.pad2Enabled = stages.pad2 != nullptr;
        stages.padFilter = engine.graph.padFilterSlot().get();
        stages.metronome = engine.graph.metronomeSlot().get();
        stages.countIn = engine.graph.countInSlot().get();
        stages.router = &engine.graph.getRouter();
        return stages;
    };
    hooks.groupBus = [&engine] (const juce::String& name) { return engine.graph.getGroupBus (name); };
    hooks.findTrack = [&engine, view] (const juce::String& id) -> std::optional<MixerTrack>
    {
        if (const auto found = engine.session.tracks.find (id); found != engine.session.tracks.end())
            return view (*found->second);
        return std::nullopt;
    };
    hooks.forEachTrack = [&engine, view] (const std::function<void (const juce::String&, const MixerTrack&)>& visit)
    {
        for (const auto& [id, track] : engine.session.tracks) // std::map: track id order
            visit (id, view (*track));
    };
    hooks.trackCount = [&engine] { return (int) engine.session.tracks.size(); };
    return hooks;
}

//==============================================================================
ClickSettings::Hooks EngineWiring::clickSettingsHooks (AudioEngine& engine)
{
    ClickSettings::Hooks hooks;
    hooks.metronome = [&engine] { return engine.graph.metronomeSlot().get(); };
    hooks.cue = [&engine] { return engine.graph.getCueSource(); };
    hooks.settingsFile = [&engine] { return engine.devices.getSettingsFile(); };
    hooks.debugLog = [&engine] (const juce::String& line) { engine.debugLog (line); };
    return hooks;
}

ClickSettings AudioEngine::clickSettings()
{
    return { EngineWiring::clickSettingsHooks (*this), session.numerator, session.denominator, playback.countInEnabled };
}

//==============================================================================
AudioEngine::MixerProbe AudioEngine::getMixerProbeForTesting() const
{
    const auto target = [] (const auto& stage) { return stage != nullptr ? stage->getRamp().getTargetValue() : -1.0f; };
    MixerProbe probe;
    probe.metronomeVolume = target (graph.metronomeVolumeGainSlot());
    probe.metronomeBus = target (graph.metronomeBusGainSlot());
    probe.guideVolume = target (graph.cueVolumeGainSlot());
    probe.guideBus = target (graph.cueBusGainSlot());
    probe.padMaster = target (graph.padMasterGainSlot());
    probe.padBus = target (graph.padBusGainSlot());
    probe.pad1 = target (pads.getPadGainForTesting (1, false));
    probe.pad2 = target (pads.getPadGainForTesting (2, false));
    probe.countInClick = graph.countInSlot()->clickGain.load();
    probe.countInVoice = graph.countInSlot()->voiceGain.load();
    probe.clickBusGain = mixer.clickBusGain;
    probe.guideBusGain = mixer.guideBusGain;
    probe.lowPassHz = graph.padFilterSlot()->lowPassCutoff.load();
    probe.highPassHz = graph.padFilterSlot()->highPassCutoff.load();
    probe.numerator = session.numerator;
    probe.denominator = session.denominator;
    return probe;
}

AudioEngine::LoadedTrack& AudioEngine::addTrackForTesting (const juce::String& trackId, const juce::String& instrumentType,
                                                         juce::PositionableAudioSource* source)
{
    auto track = std::make_unique<LoadedTrack>();
    track->instrumentType = instrumentType;
    track->gain = std::make_unique<SmoothedGainAudioSource> (source);
    auto& added = *track;
    session.tracks[trackId] = std::move (track);
    return added;
}

void AudioEngine::enablePadSlotsForTesting (float base1, float base2)
{
    pads.enableSlotsForTesting();
    mixer.pad1BaseGain = base1;
    mixer.pad2BaseGain = base2;
}
} // namespace quorvelle
