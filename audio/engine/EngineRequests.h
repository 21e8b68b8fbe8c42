// The command records the engine's operations take: one record per front-end request that carries
// more than a value or two, with the "not given" value of each field as its default. A reader that
// fills one from a request (JSON or typed) sets only the fields the request has.
#pragma once

#include "audio/graph/SongTiming.h"
#include "audio/transport/ClickSections.h"
#include "audio/transport/CountJumpTempo.h"
#include "audio/transport/TransportRequests.h"
#include "audio/loading/PreloadSongRequest.h"
#include "audio/loading/SongBeatMap.h"
#include "audio/loading/SongTrackList.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <variant>
#include <vector>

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

    // A region count: the song plays from the region's start (a count-in, when asked too, wins).
    bool asksRegionCount() const noexcept { return ! countIn && countInRegion && regionStartPos >= 0.0; }
    // Its voices, spoken over the region.
    bool asksRegionVoices() const noexcept { return asksRegionCount() && regionVoiceInt && countInBpm > 0.0; }
};

// START_CLICK_SECTION: the section's entry, its tempo and metre, its indications and warnings.
using ClickSectionRequest = ClickSectionStart;

// The song a LOAD_SONG describes: its id and name, tempo, length in bars, metre, its MIDI cues as
// the front end sent them, and its track lists (the stems, the stems that get peaks), sections
// and beat map as read from the request.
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
    SongTrackList tracks;
    std::vector<CueSection> sections;
    SongBeatMap beatmap;
    SongTrackList peakTracks;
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

// START_COUNT_IN: a count-in of its own, outside the song. The reader puts a tempo that is not
// above 0 back to 120 and a numerator or denominator below 1 back to 4.
struct StandaloneCountInRequest
{
    double bpm = 120.0;
    int numerator = 4, denominator = 4;
    juce::String sectionKey { "intro" };
    bool renderClicks = true, renderVoice = true;
    // -1: the count's own level.
    float clickGain = -1.0f, voiceGain = -1.0f;
};

// START_COUNT_REGION_VOICE: the count voice over a region of the song (-1: no region bound).
struct CountRegionVoiceRequest
{
    double bpm = 0.0;
    int numerator = 4, denominator = 4;
    double regionStartSec = -1.0, regionEndSec = -1.0;
    double voiceDelaySec = 0.0, voiceSpanSec = -1.0;
    bool armAfterCountIn = false;
    juce::String sectionKey;
    // -1: the voices are planned at the engine's own rate.
    double sampleRate = -1.0;
};

// SCHEDULE_OVERLAP_TRANSITION: the hand-over to the preloaded song, and the count overlay that
// follows it when asked for.
struct OverlapTransitionRequest
{
    juce::String songId;
    double startPosition = 0.0, songEndTime = 0.0;
    bool fadeIn = false;
    double fadeDuration = 5.0;
    bool startImmediately = false;
    bool playCountOverlay = false;
    double countOverlayStartSec = 0.0, countOverlayEndSec = 0.0;
    bool overlayDrivesHandoff = false;
};

// SET_BUS_ROUTING read: each route of the message in its order (a bus or direct source on
// `first`, and `first + 1` when stereo), the outputs they need, and the click, guide and pad
// routes the direct sources follow (0, stereo, when the message names none); or the refusal of
// the whole routing, with its log line and the user's message.
struct OutputRoute
{
    juce::String name;
    int first = 0;
    bool stereo = true;
};
struct OutputRoutePlan
{
    std::vector<OutputRoute> routes;
    int neededOutputs = 1;
    OutputRoute click, guide, pad;
};
struct BusRoutingRefusal
{
    juce::String logLine, error;
};
struct BusRoutingRequest
{
    std::variant<OutputRoutePlan, BusRoutingRefusal> plan;
};
// Reads a routing object: every channel a route names must be a whole, finite number in 0..1023,
// else the whole routing is refused. None when `routing` is not an object.
std::optional<BusRoutingRequest> readBusRouting (const juce::var& routing);
} // namespace quorvelle
