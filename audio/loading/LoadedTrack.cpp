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
} // namespace quorvelle
