// The engine's side of the mixer (the hooks its Mixer part reaches the stems and the stages
// through) and of the click settings (the hooks ClickSettings reaches the metronome, the cue
// source and the settings file through). Message thread.
#include "audio/engine/AudioEngine.h"

#include <optional>

namespace quorvelle
{
//==============================================================================
Mixer::Hooks AudioEngine::mixerHooks()
{
    const auto view = [] (LoadedTrack& track)
    {
        return MixerTrack { track.instrumentType, track.volume, track.mute, track.solo, track.gain.get(), track.lastLoggedGain, track.lastLoggedDb };
    };
    Mixer::Hooks hooks;
    hooks.debugLog = [this] (const juce::String& line) { debugLog (line); };
    hooks.verboseDiagnostics = [this] { return verboseDiagnostics.load(); };
    hooks.stages = [this]
    {
        MixerStages stages;
        stages.metronomeVolume = graph.metronomeVolumeGain.get();
        stages.metronomeBus = graph.metronomeBusGain.get();
        stages.cueVolume = graph.cueVolumeGain.get();
        stages.cueBus = graph.cueBusGain.get();
        stages.padMaster = graph.padMasterGain.get();
        stages.padBus = graph.padBusGain.get();
        stages.pad1 = pads.enabledSlotGain (1);
        stages.pad2 = pads.enabledSlotGain (2);
        stages.pad1Enabled = stages.pad1 != nullptr;
        stages.pad2Enabled = stages.pad2 != nullptr;
        stages.padFilter = graph.padFilter.get();
        stages.metronome = graph.metronome.get();
        stages.countIn = graph.countIn.get();
        stages.router = graph.router.get();
        return stages;
    };
    hooks.groupBus = [this] (const juce::String& name) -> GroupBus*
    {
        const auto bus = graph.groupBuses.find (name);
        return bus != graph.groupBuses.end() ? bus->second.get() : nullptr;
    };
    hooks.findTrack = [this, view] (const juce::String& id) -> std::optional<MixerTrack>
    {
        if (const auto found = session.tracks.find (id); found != session.tracks.end())
            return view (*found->second);
        return std::nullopt;
    };
    hooks.forEachTrack = [this, view] (const std::function<void (const juce::String&, const MixerTrack&)>& visit)
    {
        for (const auto& [id, track] : session.tracks) // std::map: track id order
            visit (id, view (*track));
    };
    hooks.trackCount = [this] { return (int) session.tracks.size(); };
    return hooks;
}

//==============================================================================
ClickSettings::Hooks AudioEngine::clickSettingsHooks()
{
    ClickSettings::Hooks hooks;
    hooks.metronome = [this] { return graph.metronome.get(); };
    hooks.cue = [this] { return graph.cue.get(); };
    hooks.settingsFile = [this] { return devices.settingsFile.get(); };
    hooks.debugLog = [this] (const juce::String& line) { debugLog (line); };
    return hooks;
}

//==============================================================================
AudioEngine::MixerProbe AudioEngine::getMixerProbeForTesting() const
{
    const auto target = [] (const auto& stage) { return stage != nullptr ? stage->getRamp().getTargetValue() : -1.0f; };
    MixerProbe probe;
    probe.metronomeVolume = target (graph.metronomeVolumeGain);
    probe.metronomeBus = target (graph.metronomeBusGain);
    probe.guideVolume = target (graph.cueVolumeGain);
    probe.guideBus = target (graph.cueBusGain);
    probe.padMaster = target (graph.padMasterGain);
    probe.padBus = target (graph.padBusGain);
    probe.pad1 = target (pads.getPadGainForTesting (1, false));
    probe.pad2 = target (pads.getPadGainForTesting (2, false));
    probe.countInClick = graph.countIn->clickGain.load();
    probe.countInVoice = graph.countIn->voiceGain.load();
    probe.clickBusGain = mixer.clickBusGain;
    probe.guideBusGain = mixer.guideBusGain;
    probe.lowPassHz = graph.padFilter->lowPassCutoff.load();
    probe.highPassHz = graph.padFilter->highPassCutoff.load();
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
