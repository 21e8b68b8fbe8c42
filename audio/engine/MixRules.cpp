// The mixer's gain decisions, without a device or a graph.
#include "audio/engine/MixRules.h"

namespace quorvelle
{
bool MixRules::anySolo (const MixState& state)
{
    bool any = state.metronomeSolo || state.guideSolo;
    for (const auto& track : state.tracks)
        any = any || track.solo;
    return any;
}

MixTrackState MixRules::track (const juce::String& instrumentType, float volume, bool mute, bool solo)
{
    return { instrumentType == "CLICK", instrumentType == "CUES", volume, mute, solo };
}

MixGains MixRules::gains (const MixState& state)
{
    MixGains result;
    decide (state, result);
    return result;
}

void MixRules::decide (const MixState& state, MixGains& result)
{
    result.anySolo = anySolo (state);
    const bool soloed = result.anySolo;

    result.tracks.clear();
    result.tracks.reserve (state.tracks.size());
    for (const auto& track : state.tracks)
    {
        MixTrackGain gain;
        gain.forceSilenced = (state.clickSourceInternal && track.clickStem) || (state.guideSourceInternal && track.guideStem);
        // With nothing soloed, an unmuted stem at volume 0.8 gets 0.8 and a muted one gets 0. Once
        // another stem is soloed both get 0, while a stem that is itself both soloed and muted
        // still gets its volume.
        gain.shouldPlay = ! gain.forceSilenced && (track.solo || (! soloed && ! track.mute));
        gain.gain = gain.shouldPlay ? track.volume : 0.0f;
        // One result is pushed per stem, silent ones included, because Mixer::applyTrackGains
        // pairs stems and results by index.
        result.tracks.push_back (gain);
    }

    result.pad1 = soloed ? 0.0f : state.pad1BaseGain;
    result.pad2 = soloed ? 0.0f : state.pad2BaseGain;

    result.metronomePlays = state.metronomeSolo || (! soloed && ! state.metronomeMute);
    result.metronome = result.metronomePlays ? state.metronomeGain : 0.0f;
    result.guidePlays = state.guideSolo || (! soloed && ! state.guideMute);
    result.guide = result.guidePlays ? state.guideGain : 0.0f;

    // An internal count-in follows the gain decided just above, so a stem's solo that takes the
    // metronome to 0 takes the count-in click to 0 too; with the sequence source it stays at 1.
    result.countInClick = state.clickSourceInternal ? result.metronome : 1.0f;
    result.countInVoice = state.guideSourceInternal ? result.guide : 1.0f;
}
} // namespace quorvelle
