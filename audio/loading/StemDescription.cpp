#include "audio/loading/StemDescription.h"

#include "core/StemRoles.h"

#include <cmath>

namespace quorvelle
{
StemDescription StemDescription::fromTrack (const juce::var& track)
{
    StemDescription stem;
    stem.trackId = track.getProperty ("id", {}).toString();
    stem.name = track.getProperty ("name", {}).toString();
    stem.url = track.getProperty ("url", {}).toString();
    if (const auto type = track.getProperty ("instrumentType", {}).toString(); type.isNotEmpty())
        stem.instrumentType = type;
    stem.busOverride = track.getProperty ("busOverride", {}).toString();
    stem.volumeDb = (float) (double) track.getProperty ("volume", 0.0);
    stem.isPercussive = core::isUnpitchedTrack (stem.instrumentType.toStdString(), stem.name.toStdString());
    stem.skipTranspose = stem.isPercussive && ! (bool) track.getProperty ("transposeWithSong", false);
    return stem;
}

float StemDescription::gain() const noexcept { return stemGainForDb (volumeDb); }

float StemDescription::keyShift (float songSemitones) const noexcept { return skipTranspose ? 0.0f : songSemitones; }

float stemGainForDb (float volumeDb) noexcept { return volumeDb > -100.0f ? std::pow (10.0f, volumeDb / 20.0f) : 0.0f; }
} // namespace quorvelle
