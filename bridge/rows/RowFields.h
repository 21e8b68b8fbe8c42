// Field readers shared by the dispatcher's rows: an absent key gives the empty text, 0 or false.
#pragma once

#include "audio/loading/SongTrackList.h"
#include "platform/VarNumber.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace quorvelle::row_fields
{
inline juce::String text (const juce::var& message, const char* key) { return message.getProperty (key, {}).toString(); }
inline float number (const juce::var& message, const char* key) { return static_cast<float> (platform::numberOf (message.getProperty (key, 0.0))); }
inline bool flag (const juce::var& message, const char* key) { return static_cast<bool> (message.getProperty (key, false)); }

// Reads one request's fields. A field with a default is read with the value's own conversion only
// when the request has the key; a "number" field also needs the value to be a number.
struct RequestFields
{
    const juce::var& request;

    bool has (const char* key) const
    {
        const auto* object = request.getDynamicObject();
        return object != nullptr && object->hasProperty (key);
    }
    juce::var value (const char* key) const { return request.getProperty (key, {}); }
    juce::String text (const char* key, const juce::String& fallback = {}) const { return has (key) ? value (key).toString() : fallback; }
    double real (const char* key, double fallback = 0.0) const { return has (key) ? platform::numberOf (value (key)) : fallback; }
    int integer (const char* key, int fallback = 0) const { return has (key) ? static_cast<int> (value (key)) : fallback; }
    bool flag (const char* key, bool fallback = false) const { return has (key) ? static_cast<bool> (value (key)) : fallback; }
    double number (const char* key, double fallback) const
    {
        const auto v = value (key);
        return has (key) && (v.isInt() || v.isInt64() || v.isDouble()) ? static_cast<double> (v) : fallback;
    }
};

// Sizes of what a request may carry, each far above what a real song reaches: a request past one
// is refused whole (or clamped where the field says so) with a "[BRIDGE-LIMIT] payload rechazado: "
// line, so no payload makes the message thread work or allocate in proportion to its size.
namespace limits
{
constexpr int idBytes = 256;                // a song id or a track id, in UTF-8 bytes
constexpr double leadPadSeconds = 60.0;     // "audioLeadPadSec" is clamped into 0..60 s
constexpr int bars = 10'000;                // "numBars" (and so the peaks and the no-stem clock)
constexpr int tracks = 512;                 // stems of one song
constexpr int peakTracks = 512;             // "peakTracks"
constexpr int beats = 100'000;              // beat map entries (five hours at 300 bpm)
constexpr int sections = 10'000;            // sections of one song
constexpr int timeSignatureChanges = 10'000;
constexpr int midiCues = 20'000;            // MIDI cue markers of one song
constexpr int routes = 256;                 // named routes of one bus routing
} // namespace limits

// Logs the refusal in the bridge's form: "<label> len=<size> cap=<cap>".
inline void logRefused (const juce::String& label, juce::int64 size, juce::int64 cap)
{
    juce::Logger::writeToLog ("[BRIDGE-LIMIT] payload rechazado: " + label + " len=" + juce::String (size) + " cap=" + juce::String (cap));
}

// True, after logging, when `list` is an array of more than `cap` elements.
inline bool listExceeds (const juce::var& list, int cap, const juce::String& label)
{
    const auto* array = list.getArray();
    if (array == nullptr || array->size() <= cap)
        return false;
    logRefused (label, array->size(), cap);
    return true;
}

// True, after logging, when `id` takes more than the id cap in UTF-8 bytes.
inline bool idExceeds (const juce::String& id, const juce::String& label)
{
    const auto bytes = (juce::int64) id.getNumBytesAsUTF8();
    if (bytes <= limits::idBytes)
        return false;
    logRefused (label, bytes, limits::idBytes);
    return true;
}

// The checks a song request (a load or a preload) passes before anything else happens: false,
// after logging, when its song id or one of its lists is over its cap.
inline bool songRequestWithinLimits (const RequestFields& f, const juce::String& action)
{
    if (idExceeds (f.text ("songId"), action + ".songId"))
        return false;
    const std::pair<const char*, int> lists[] = { { "tracks", limits::tracks },     { "peakTracks", limits::peakTracks },
                                                  { "beatmap", limits::beats },     { "sections", limits::sections },
                                                  { "midiCues", limits::midiCues } };
    for (const auto& [key, cap] : lists)
        if (listExceeds (f.value (key), cap, action + "." + key))
            return false;
    return true;
}

// "numBars" at most the bar cap; "audioLeadPadSec" at most the lead-pad cap. A value over its cap
// is logged and replaced by the cap.
inline int boundedBars (const RequestFields& f, const juce::String& action)
{
    // Read as a double: a number past the int range must not wrap into a small or negative one.
    const auto numBars = f.real ("numBars", 800.0);
    if (numBars <= limits::bars)
        return numBars > 0.0 ? (int) numBars : 0; // no bars and fewer are alike: no peaks, no clock
    logRefused (action + ".numBars", (juce::int64) std::min (numBars, 9.0e18), limits::bars);
    return limits::bars;
}

inline double boundedLeadPad (double seconds, const juce::String& action)
{
    if (seconds <= limits::leadPadSeconds)
        return seconds;
    const auto shown = seconds < 9.0e18 && seconds == std::floor (seconds) ? juce::String ((juce::int64) seconds) : juce::String (seconds, 3);
    juce::Logger::writeToLog ("[BRIDGE-LIMIT] payload rechazado: " + action + ".audioLeadPadSec len=" + shown + " cap="
                              + juce::String ((int) limits::leadPadSeconds) + " (clamped)");
    return limits::leadPadSeconds;
}

// The song's tracks without those whose id is over the id cap; `refused` is called with each track
// left out (it answers the track's load error), and the others load as usual.
inline SongTrackList tracksWithBoundedIds (SongTrackList tracks, const juce::String& action, const std::function<void (const SongTrack&)>& refused)
{
    if (std::none_of (tracks.begin(), tracks.end(), [] (const SongTrack& track) { return track.id.getNumBytesAsUTF8() > (size_t) limits::idBytes; }))
        return tracks;

    std::vector<SongTrack> kept;
    for (auto& track : tracks.tracks)
    {
        if (idExceeds (track.id, action + ".tracks.id"))
            refused (track);
        else
            kept.push_back (std::move (track));
    }
    tracks.tracks = std::move (kept);
    return tracks;
}
} // namespace quorvelle::row_fields
