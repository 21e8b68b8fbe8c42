/*
 * Turns a dynamically typed request value into plain structs: the list reader hands each array
 * element to the entry reader, which rejects nothing, so a malformed element still takes its place
 * and positions match the request.
 */
#include "audio/loading/SongTrackList.h"
#include "platform/VarNumber.h"

namespace quorvelle
{
SongTrack SongTrack::fromEntry (const juce::var& entry)
{
    SongTrack track;
    track.id = entry.getProperty ("id", {}).toString();
    track.name = entry.getProperty ("name", {}).toString();
    track.url = entry.getProperty ("url", {}).toString();
    track.instrumentType = entry.getProperty ("instrumentType", {}).toString();
    track.busOverride = entry.getProperty ("busOverride", {}).toString();
    track.volume = platform::numberOf (entry.getProperty ("volume", 0.0));
    track.transposeWithSong = (bool) entry.getProperty ("transposeWithSong", false);
    // The key's presence decides, not its value: a sent 0 is stored as 0, while a missing key
    // leaves the optional empty.
    if (entry.hasProperty ("overlayVolumeDb"))
        track.overlayVolumeDb = platform::numberOf (entry.getProperty ("overlayVolumeDb", -999.0));
    return track;
}

SongTrackList SongTrackList::fromList (const juce::var& list)
{
    SongTrackList read;
    const auto* entries = list.getArray();
    if (entries == nullptr)
        return read;
    // Set before any entry is read, so an empty array gives true with no tracks, unlike a missing
    // list.
    read.listed = true;
    read.tracks.reserve ((size_t) entries->size());
    for (const auto& entry : *entries)
        read.tracks.push_back (SongTrack::fromEntry (entry));
    return read;
}
} // namespace quorvelle
