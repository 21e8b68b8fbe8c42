#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quorvelle
{
// One entry of a song's track list as the front end sent it, each field read with the value's own
// conversion: an entry without the field (or one that is not an object) reads "", 0 or false.
// `instrumentType` is kept as sent (the stem's description puts "MELODIC" in place of an empty
// one); `overlayVolumeDb` is present only when the entry has the key.
// Threads: a plain value; any thread.
struct SongTrack
{
    juce::String id, name, url, instrumentType, busOverride;
    double volume = 0.0;
    bool transposeWithSong = false;
    std::optional<double> overlayVolumeDb;

    static SongTrack fromEntry (const juce::var& entry);
};

// A song's track list ("tracks", or the tracks that get waveform peaks, "peakTracks") read once
// where the request arrives: every entry in the order sent. `listed` is false when the request held
// no list (absent, or not an array): a song load then loads nothing.
// Threads: a plain value; any thread.
struct SongTrackList
{
    bool listed = false;
    std::vector<SongTrack> tracks;

    static SongTrackList fromList (const juce::var& list);

    int size() const noexcept { return (int) tracks.size(); }
    bool empty() const noexcept { return tracks.empty(); }
    const SongTrack& operator[] (int index) const { return tracks[(size_t) index]; }
    auto begin() const noexcept { return tracks.begin(); }
    auto end() const noexcept { return tracks.end(); }
};
} // namespace quorvelle
