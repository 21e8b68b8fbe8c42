/*
 * Copies a track entry into a plain description, then derives from it the gain and key change its
 * stem plays with.
 */
#include "audio/loading/StemDescription.h"

#include "core/StemRoles.h"

#include <cmath>

namespace quorvelle
{
StemDescription StemDescription::fromTrack (const SongTrack& track)
{
    StemDescription stem;
    stem.trackId = track.id;
    stem.name = track.name;
    stem.url = track.url;
    if (track.instrumentType.isNotEmpty())
        stem.instrumentType = track.instrumentType;
    stem.busOverride = track.busOverride;
    stem.volumeDb = (float) track.volume;
    // Judged on the settled type, so a track without one is tested as "MELODIC".
    stem.isPercussive = core::isUnpitchedTrack (stem.instrumentType.toStdString(), stem.name.toStdString());
    stem.skipTranspose = stem.isPercussive && ! track.transposeWithSong;
    return stem;
}

float StemDescription::gain() const noexcept { return stemGainForDb (volumeDb); }

float StemDescription::keyShift (float songSemitones) const noexcept { return skipTranspose ? 0.0f : songSemitones; }

// For example, -20 dB gives 0.1 and 0 dB gives 1.
float stemGainForDb (float volumeDb) noexcept { return volumeDb > -100.0f ? std::pow (10.0f, volumeDb / 20.0f) : 0.0f; }
} // namespace quorvelle
