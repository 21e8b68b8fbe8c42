#pragma once

#include "audio/graph/SongTiming.h"
#include "audio/loading/SongBeatMap.h"
#include "audio/loading/SongTrackList.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle
{
// PRELOAD_SONG: the song to get ready beside the active one, and how. The tempo is not checked
// here: the preload replaces one that is not a positive number.
// Threads: a plain value; any thread.
struct PreloadSongRequest
{
    juce::String songId;
    double bpm = 120.0;
    int numBars = 800;
    juce::var timeSignature;
    SongTrackList tracks;
    std::vector<CueSection> sections;
    SongBeatMap beatmap;
    SongTrackList peakTracks;
    // Stretched audio asked for (a tempo above 0 or a key shift).
    double stretchBpm = 0.0, stretchSemitones = 0.0;
    // Only the stretch cache is filled; the slot keeps what it holds.
    bool cacheOnly = false;
    // The count overlay's window in the song; -1 when none was asked for.
    double countOverlayStartSec = -1.0, countOverlayEndSec = -1.0;
    double durationSec = 0.0;
    // Only the song's head is loaded: `headLengthSec` seconds from `headStartSec` (-1: the start).
    bool headOnly = false;
    double headStartSec = -1.0, headLengthSec = 4.0;
    double audioLeadPadSec = 0.0;
};
} // namespace quorvelle
