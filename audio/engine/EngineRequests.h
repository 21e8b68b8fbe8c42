// The command records the engine's operations take: one record per front-end request that carries
// more than a value or two, with the "not given" value of each field as its default. A reader that
// fills one from a request (JSON or typed) sets only the fields the request has.
#pragma once

#include "audio/transport/ClickSections.h"
#include "audio/transport/TransportRequests.h"

#include <juce_core/juce_core.h>

namespace quorvelle
{
// One activation of the preloaded song: ACTIVATE_PRELOADED's fields, or a transition's first phase
// (a fast reset and nothing else: the defaults).
struct PreloadActivationRequest
{
    juce::String songId;
    bool autoPlay = false;
    double startPosition = -1.0;
    bool fastReset = false;
    bool countIn = false;
    juce::String countInSectionKey;
    double countInStartPosition = -1.0, countInBpm = -1.0;
    int countInNumerator = -1, countInDenominator = -1;
    bool countInRegion = false;
    double regionStartPos = -1.0, regionEndPos = -1.0;
    bool regionVoiceInt = false;
    double regionVoiceDelaySec = 0.0, regionVoiceSpanSec = -1.0;
    // The presence of the count strip's click level marks a count strip.
    bool countStrip = false;
    double countClickVolumeDb = 0.0;
    bool countClickMuted = false;
    double countGuideVolumeDb = 0.0;
    bool countGuideMuted = false;
};

// START_CLICK_SECTION: the section's entry, its tempo and metre, its indications and warnings.
using ClickSectionRequest = ClickSectionStart;

// The song a LOAD_SONG describes: its id and name, tempo, length in bars, metre, and its lists
// (tracks, sections, beat map, the tracks that get peaks, MIDI cues) as the front end sent them.
// The metre is read once: `numerator` and `denominator` are both above 0 when the request carried
// a valid one, else both 0 (the metre in force stays); `timeSignature` keeps the list for the
// timing setup of the loaded song.
struct SongDescription
{
    juce::String songId, name;
    double bpm = 120.0;
    int numBars = 800;
    int numerator = 0, denominator = 0;
    juce::var timeSignature;
    juce::var tracks, sections, beatmap, peakTracks;
    juce::var midiCues { juce::Array<juce::var>() };
};

// LOAD_SONG: the song, and how to load it.
struct LoadSongRequest
{
    SongDescription song;
    // Stretched audio asked for (a tempo above 0 or a key shift): the stretch cache is tried first.
    double stretchBpm = 0.0, stretchSemitones = 0.0;
    bool skipPeaks = false;
    double audioLeadPadSec = 0.0;
    // Keep the preloaded session (when it is another song) through the load's reset.
    bool keepPreload = false;
};
} // namespace quorvelle
