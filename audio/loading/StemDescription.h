#pragma once

#include "audio/loading/SongTrackList.h"

#include <juce_core/juce_core.h>

namespace quorvelle
{
// What one entry of a song's track list says about its stem, read the same way on every road a
// stem takes (the load, the preload, the preload's stretch-cache check, the stretch-cache road):
// a missing or empty "instrumentType" is "MELODIC"; a stem without "volume" plays at 0 dB; an
// unpitched stem (by its type or name) keeps its key unless "transposeWithSong" is true.
// Threads: a plain value; any thread.
struct StemDescription
{
    juce::String trackId, name, url, instrumentType { "MELODIC" }, busOverride;
    float volumeDb = 0.0f;
    bool isPercussive = false, skipTranspose = false;

    static StemDescription fromTrack (const SongTrack& track);

    // The stem's volume as a gain.
    float gain() const noexcept;
    // The key change the stem takes when the song's is `songSemitones`: none for a stem that keeps its key.
    float keyShift (float songSemitones) const noexcept;
};

// A volume in dB as a gain: silent at -100 dB and below.
float stemGainForDb (float volumeDb) noexcept;
} // namespace quorvelle
