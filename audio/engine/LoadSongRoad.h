// The steps of one LOAD_SONG, in order, over any owner that has them (the engine, and the rows'
// recording engine in the tests): the metre when the request carried a valid one; the preloaded
// session kept through the load's reset when asked and it holds another song; the tempo and
// tracks of the pending load; the stretch cache tried when stretched audio is asked for, else the
// stems loaded; then the song's MIDI cues. Message thread.
#pragma once

#include "audio/engine/EngineRequests.h"
#include "core/LogText.h"

#include <cmath>

namespace quorvelle
{
template <typename Owner>
void loadSongThrough (Owner& owner, const LoadSongRequest& request)
{
    const auto& song = request.song;
    if (song.numerator > 0 && song.denominator > 0)
        owner.setTimeSignature (song.numerator, song.denominator);

    if (request.keepPreload)
        if (const auto preloaded = owner.getPreloadedSongId(); preloaded.isNotEmpty() && preloaded != song.songId)
            owner.armPreserveSession();

    owner.setPendingLoad (song.bpm, song.tracks);
    owner.debugLog ("LOAD_SONG cache check: songId=" + song.songId + " stretchBpm=" + juce::String (request.stretchBpm) + " stretchSemi="
                    + juce::String (request.stretchSemitones) + " skipPeaks=" + logText::trueFalse (request.skipPeaks)
                    + " peakTracks=" + juce::String (song.peakTracks.size()));

    const bool stretchAsked = request.stretchBpm > 0.0 || std::abs (request.stretchSemitones) > 0.001;
    if (stretchAsked && owner.activateFromStretchCache (request))
        owner.debugLog ("Native: LOAD_SONG cache HIT for " + song.songId);
    else
        owner.loadSession (request);

    owner.updateMidiCues (song.midiCues);
}
} // namespace quorvelle
