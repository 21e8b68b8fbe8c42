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
    stem.volumeDb = volume > 0.0f ? std::max (20.0f * std::log10 (volume), -100.0f) : -100.0f;
    return stem;
}

std::unique_ptr<juce::PositionableAudioSource> LoadedTrack::makeSampleSource (std::atomic<int64_t>* chunkMisses)
{
    if (int16Channels == nullptr)
        return std::make_unique<FloatMemoryAudioSource> (*buffer);
    if (chunkMisses != nullptr)
        return std::make_unique<Int16MemoryAudioSource> (int16Channels.get(), &loadMap, chunkMisses);
    return std::make_unique<Int16MemoryAudioSource> (int16Channels.get());
}

int LoadedTrack::getNumChannels() const
{
    if (buffer != nullptr)
        return buffer->getNumChannels();
    if (int16Channels != nullptr)
        return static_cast<int> (int16Channels->size());
    return -1;
}

int LoadedTrack::getNumSamples() const
{
    if (buffer != nullptr)
        return buffer->getNumSamples();
    if (int16Channels != nullptr)
        return int16Channels->empty() ? -1 : static_cast<int> (int16Channels->front().numSamples);
    return -1;
}
} // namespace quorvelle
