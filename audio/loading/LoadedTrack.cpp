/*
 * Moves a stem's settings from its track entry into the track and back, and builds the chain that
 * plays its samples. Volume is held as a linear gain and becomes dB only on the way out. The chain
 * ramps to the stored volume, so the entry's level applies only if it was described first.
 */
#include "audio/loading/LoadedTrack.h"

#include <algorithm>
#include <cmath>

namespace quorvelle
{
void LoadedTrack::describe (const StemDescription& stem)
{
    url = stem.url;
    instrumentType = stem.instrumentType;
    busOverride = stem.busOverride;
    isPercussive = stem.isPercussive;
    skipTranspose = stem.skipTranspose;
    volume = stem.gain();
}

StemDescription LoadedTrack::description (const juce::String& trackId) const
{
    StemDescription stem;
    stem.trackId = trackId;
    stem.url = url;
    stem.instrumentType = instrumentType;
    stem.busOverride = busOverride;
    stem.isPercussive = isPercussive;
    stem.skipTranspose = skipTranspose;
    // A gain of 0.5 gives about -6 dB. Zero has no finite logarithm, so it takes -100 directly; a
    // tiny gain such as 0.000001 (-120 dB) is raised to the same floor.
    stem.volumeDb = volume > 0.0f ? std::max (20.0f * std::log10 (volume), -100.0f) : -100.0f;
    return stem;
}

std::unique_ptr<juce::PositionableAudioSource> LoadedTrack::makeSampleSource (std::atomic<int64_t>* chunkMisses)
{
    return samples->makeSource (chunkMisses);
}

int LoadedTrack::getNumChannels() const { return samples->numChannels(); }

int LoadedTrack::getNumSamples() const { return static_cast<int> (samples->numSamples()); }

LoadedTrack::Bytes LoadedTrack::bytes() const
{
    return { samples->bytes(), floatSampleBytes (originalBuffer.get()) + floatSampleBytes (stretchedBuffer.get())
                                   + (unstretched != nullptr ? unstretched->bytes() : 0) };
}

void LoadedTrack::makeChain (std::unique_ptr<juce::PositionableAudioSource> newSource, float rampSeconds, bool fromSilence)
{
    // Torn down from the outside in, since the tap is built on a raw pointer to the gain stage,
    // and the gain stage on one to the source.
    tap.reset();
    gain.reset();
    source = std::move (newSource);
    gain = std::make_unique<SmoothedGainAudioSource> (source.get());
    if (fromSilence)
        gain->setGain (0.0f, 0.0f);
    // A muted stem (not soloed) starts silent: the mixer's decision that follows keeps it so.
    gain->setGain (mute && ! solo ? 0.0f : volume, rampSeconds);
    tap = std::make_unique<TapAudioSource> (gain.get());
}
} // namespace quorvelle
