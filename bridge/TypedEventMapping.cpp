/*
 * Turns a named event and its JSON-style object into one call on the typed bridge. Two name tables
 * answer whether an event goes out typed alone or as JSON first, and sendTypedEvent holds the
 * matching branch for each name in them. A branch reads its arguments by key through Fields, which
 * supplies a default for an absent key, so a partly filled event is still sent. The tables and the
 * branches are separate lists with no link between them: a name added to a table also needs a
 * branch, or sendTypedEvent returns false for it.
 */
#include "bridge/TypedEventMapping.h"
#include "platform/VarNumber.h"

#include <array>
#include <cmath>

namespace quorvelle
{
namespace
{
// The size is written out by hand and must match the list. More names than the size will not
// compile, but fewer names compile and leave null pointers at the end, which contains would then
// compare with the action.
const std::array<const char*, 32> typedOnly {
    "DEBUG_LOG", "LOOP_TRIGGERED", "BOUNDARY_SEEK_TRIGGERED", "LOAD_PROGRESS", "PRELOAD_PROGRESS", "PRELOAD_COMPLETE",
    "TRACK_LOAD_ERROR", "STRETCH_STARTED", "STRETCH_PROGRESS", "STRETCH_COMPLETE", "EXPORT_MIX_PROGRESS",
    "EXPORT_MIX_COMPLETE", "EXPORT_MIX_CANCELLED", "EXPORT_MIX_ERROR", "AUDIO_DEVICES_LIST", "AUDIO_DEVICE_LOST",
    "AUDIO_CONFIG_ERROR", "MIDI_DEVICES_LIST", "MIDI_INPUT_DEVICES_LIST", "MIDI_INPUT_MESSAGE", "CLICK_SECTION_STARTED",
    "CLICK_SECTION_COMPLETE", "CLICK_SECTION_WARNING_START", "CLICK_SECTION_REPEAT_FIRED", "SESSION_SERVER_STATUS",
    "SESSION_CLIENT_CONNECTED", "SESSION_CLIENT_DISCONNECTED", "SESSION_CLIENT_REQUEST", "SESSION_REMOTE_COMMAND",
    "REDUNDANCY_STATUS", "REDUNDANCY_SONG_SYNC", "REDUNDANCY_FAILOVER"
};

// No name here appears in typedOnly, so at most one of the two predicates below is true for an
// action. Keep the tables disjoint when moving an event from one to the other.
const std::array<const char*, 8> jsonThenTyped {
    "SESSION_LOADED", "TRANSCODE_PROGRESS", "TRANSCODE_COMPLETE", "WAVEFORM_UPDATE",
    "UPLOAD_PROGRESS", "UPLOAD_COMPLETE", "DOWNLOAD_PROGRESS", "DOWNLOAD_COMPLETE"
};

// N is deduced from the argument, so the same scan serves the table of 32 and the table of 8. The
// match is exact and case-sensitive: "debug_log" is not found, and neither is an empty action.
template <size_t N>
bool contains (const std::array<const char*, N>& names, const juce::String& action)
{
    for (auto* name : names)
        if (action == name)
            return true;
    return false;
}

// Field readers: an absent key gives the row's default; any present value is converted.
struct Fields
{
    // Borrowed from the event and not owned, so the event must outlive this reader. Null stands
    // for an event without fields: has is then false for every key and the readers fall back to
    // their defaults.
    const juce::DynamicObject* object;

    // Tests presence, not content. A key that is there with a null value counts as present, so its
    // value goes through the conversion rather than the default.
    bool has (const char* key) const { return object != nullptr && object->hasProperty (key); }
    juce::var get (const char* key) const { return object != nullptr ? object->getProperty (key) : juce::var(); }

    // A number is turned into its text, so an id sent as 42 reads as "42". Absent and empty both
    // come out as an empty string; a sender that must tell them apart also needs has.
    std::string text (const char* key) const { return has (key) ? get (key).toString().toStdString() : std::string(); }
    // The var's own int conversion drops the fraction, so a progress of 41.8 becomes 41.
    int32_t int32 (const char* key) const { return has (key) ? (int32_t) (int) get (key) : 0; }
    // Used for byte counts, which can pass the 32-bit limit: 3000000000 bytes fits here but not in
    // int32.
    int64_t int64 (const char* key) const { return has (key) ? (int64_t) (juce::int64) get (key) : 0; }
    double real (const char* key) const { return has (key) ? platform::numberOf (get (key)) : 0.0; }
    bool flag (const char* key) const { return has (key) && (bool) get (key); }

    // Reads a sample count that may arrive as a floating-point number. The fraction is cut toward
    // zero and the result held within the 64-bit range, so 96000.7 gives 96000, -2.5 gives -2 and
    // 1e19 gives INT64_MAX.
    int64_t sampleCount (const char* key) const
    {
        if (! has (key))
            return 0;
        const auto d = std::trunc (platform::numberOf (get (key)));
        // This comes before the range tests because NaN compares false with both limits and would
        // reach the cast. Infinity also gives 0 here instead of being clamped.
        if (! std::isfinite (d))
            return 0;
        // Casting a double beyond the int64_t range is undefined behaviour. The largest int64_t is
        // about 9.223e18, so a limit of 9.2e18 stays clear of the edge, where doubles are too
        // coarse to hold the exact maximum.
        if (d >= 9.2e18)
            return INT64_MAX;
        if (d <= -9.2e18)
            return INT64_MIN;
        return (int64_t) d;
    }

    // Converts an array element by element, in order and without dropping any. An absent key or a
    // value that is not an array gives an empty vector, so callers need no check of their own.
    template <typename T, typename Convert>
    std::vector<T> list (const char* key, Convert convert) const
    {
        std::vector<T> out;
        // The var that get returns is gone after this condition. The pointer stays good because a
        // var shares its array by reference count and the event object still holds it.
        if (auto* array = get (key).getArray())
        {
            out.reserve ((size_t) array->size());
            for (const auto& element : *array)
                out.push_back (convert (element));
        }
        return out;
    }

    // Converted through the same number reader as real, then narrowed to float.
    std::vector<float> floats (const char* key) const { return list<float> (key, [] (const juce::var& v) { return (float) platform::numberOf (v); }); }
    std::vector<double> doubles (const char* key) const { return list<double> (key, [] (const juce::var& v) { return platform::numberOf (v); }); }
    std::vector<int32_t> ints (const char* key) const { return list<int32_t> (key, [] (const juce::var& v) { return (int32_t) (int) v; }); }
    std::vector<std::string> texts (const char* key) const
    {
        return list<std::string> (key, [] (const juce::var& v) { return v.toString().toStdString(); });
    }

    std::vector<TypedBridge::MidiDeviceEntry> devices (const char* key) const
    {
        return list<TypedBridge::MidiDeviceEntry> (key, [] (const juce::var& v)
        {
            // An element that is not an object, or lacks a key, still yields an entry with its
            // default fields. The typed list therefore keeps the length and order of the event's
            // array.
            TypedBridge::MidiDeviceEntry entry;
            if (auto* o = v.getDynamicObject(); o != nullptr && ! v.isArray())
            {
                if (o->hasProperty ("id"))
                    entry.id = o->getProperty ("id").toString().toStdString();
                if (o->hasProperty ("name"))
                    entry.name = o->getProperty ("name").toString().toStdString();
            }
            return entry;
        });
    }

    // The value in the JSON writer's multi-line layout; "null" when absent.
    std::string jsonText (const char* key) const
    {
        return has (key) ? juce::JSON::toString (get (key), false).toStdString() : std::string ("null");
    }
};
} // namespace

bool isTypedOnlyEvent (const juce::String& action) { return contains (typedOnly, action); }
bool isJsonThenTypedEvent (const juce::String& action) { return contains (jsonThenTyped, action); }

// The result depends on the name alone. A known action with missing or odd fields is sent with
// defaults and still returns true.
bool sendTypedEvent (TypedBridge& tb, const juce::String& a, const juce::var& event)
{
    // An array or a plain value has no named fields, so the reader gets null. A DEBUG_LOG event
    // without an object thus goes out with an empty message.
    const Fields f { event.isArray() ? nullptr : event.getDynamicObject() };

    // The names are distinct, so the order of the branches does not affect which one runs.
    // Arguments are passed by position and many neighbours share a type, so swapping two of them
    // would still compile; check against the sender's declaration when editing a row.
    if (a == "DEBUG_LOG") tb.sendDebugLog (f.text ("message"));
    else if (a == "LOOP_TRIGGERED") tb.sendLoopTriggered (f.real ("newPosition"));
    else if (a == "BOUNDARY_SEEK_TRIGGERED") tb.sendBoundarySeekTriggered (f.real ("newPosition"));
    else if (a == "REDUNDANCY_STATUS") tb.sendRedundancyStatus (f.text ("role"), f.flag ("peerConnected"), f.text ("peerIp"), f.int32 ("latencyMs"));
    else if (a == "SESSION_LOADED")
        tb.sendSessionLoaded (f.text ("songId"), f.real ("audioDuration"), f.int32 ("sampleRate"), f.int32 ("trackCount"), f.text ("error"),
                              f.flag ("wasPreloaded"), f.flag ("wasPreStretched"));
    else if (a == "LOAD_PROGRESS") tb.sendLoadProgress (f.text ("songId"), f.int32 ("trackIndex"), f.int32 ("totalTracks"), f.int32 ("progress"), f.flag ("waitingForMedium"));
    else if (a == "PRELOAD_PROGRESS") tb.sendPreloadProgress (f.text ("songId"), f.int32 ("trackIndex"), f.int32 ("totalTracks"), f.int32 ("progress"), f.flag ("waitingForMedium"));
    else if (a == "PRELOAD_COMPLETE") tb.sendPreloadComplete (f.text ("songId"), f.int32 ("trackCount"), f.int32 ("sampleRate"));
    else if (a == "TRACK_LOAD_ERROR") tb.sendTrackLoadError (f.text ("songId"), f.text ("trackId"), f.text ("trackName"), f.text ("url"), f.text ("diag"));
    else if (a == "STRETCH_STARTED") tb.sendStretchStarted (f.text ("songId"), f.int32 ("totalTracks"));
    else if (a == "STRETCH_PROGRESS") tb.sendStretchProgress (f.text ("songId"), f.int32 ("tracksDone"), f.int32 ("totalTracks"), f.int32 ("percent"));
    else if (a == "STRETCH_COMPLETE") tb.sendStretchComplete (f.text ("songId"));
    else if (a == "TRANSCODE_PROGRESS") tb.sendTranscodeProgress (f.text ("id"), f.text ("trackId"), f.int32 ("progress"), f.text ("message"));
    else if (a == "TRANSCODE_COMPLETE")
    {
        // The text reader gives an empty string for both a missing and an empty hash. Passing the
        // presence beside it keeps the two cases apart for the receiver.
        const bool hasHash = f.has ("contentHash");
        tb.sendTranscodeComplete (f.text ("id"), f.text ("trackId"), f.text ("url"), f.text ("path"), f.flag ("transcoded"), f.text ("outputFormat"),
                                  f.text ("error"), hasHash, f.text ("contentHash"), f.int64 ("sizeBytes"), f.real ("sampleRate"),
                                  f.int32 ("channels"), f.int32 ("bitDepth"), f.real ("duration"));
    }
    else if (a == "EXPORT_MIX_PROGRESS") tb.sendExportMixProgress (f.real ("percent"));
    else if (a == "EXPORT_MIX_COMPLETE") tb.sendExportMixComplete (f.text ("filePath"));
    else if (a == "EXPORT_MIX_CANCELLED") tb.sendExportMixCancelled();
    else if (a == "EXPORT_MIX_ERROR") tb.sendExportMixError (f.text ("message"));
    else if (a == "WAVEFORM_UPDATE") tb.sendWaveformUpdate (f.text ("songId"), f.floats ("peaks"), f.floats ("peaksMin"), f.floats ("peaksMax"));
    else if (a == "MIDI_DEVICES_LIST") tb.sendMidiDevicesList (f.devices ("devices"));
    else if (a == "MIDI_INPUT_DEVICES_LIST") tb.sendMidiInputDevicesList (f.devices ("devices"));
    else if (a == "MIDI_INPUT_MESSAGE") tb.sendMidiInputMessage (f.text ("deviceId"), f.int32 ("status"), f.int32 ("data1"), f.int32 ("data2"));
    else if (a == "UPLOAD_PROGRESS") tb.sendUploadProgress (f.text ("jobId"), f.int64 ("bytesUploaded"), f.int64 ("totalBytes"), f.int32 ("progress"));
    else if (a == "UPLOAD_COMPLETE")
    {
        // Presence travels separately here for the same reason as contentHash above.
        // DOWNLOAD_COMPLETE passes its refKind without such a flag.
        const bool hasRefKind = f.has ("refKind");
        tb.sendUploadComplete (f.text ("jobId"), f.text ("audioFileId"), f.flag ("success"), f.text ("detail"), hasRefKind, f.text ("refKind"),
                               f.text ("trackId"), f.text ("songId"), f.text ("padFileId"), f.text ("padId"));
    }
    else if (a == "DOWNLOAD_PROGRESS") tb.sendDownloadProgress (f.text ("jobId"), f.int64 ("bytesDownloaded"), f.int64 ("totalBytes"), f.int32 ("progress"));
    else if (a == "DOWNLOAD_COMPLETE")
        tb.sendDownloadComplete (f.text ("jobId"), f.text ("audioFileId"), f.text ("kind"), f.text ("refKind"), f.text ("songId"), f.text ("trackId"),
                                 f.text ("padId"), f.text ("padFileId"), f.text ("localUrl"), f.flag ("success"), f.text ("detail"));
    else if (a == "AUDIO_DEVICES_LIST")
    {
        // Filled field by field so that an absent key keeps the struct's own default instead of
        // the reader's 0 or empty string. A present key does overwrite it: "devices" holding
        // something other than an array sets an empty list.
        TypedBridge::AudioDevicesListInfo args;
        if (f.has ("drivers")) args.drivers = f.texts ("drivers");
        if (f.has ("currentDriver")) args.currentDriver = f.text ("currentDriver");
        if (f.has ("devices")) args.devices = f.texts ("devices");
        if (f.has ("currentDevice")) args.currentDevice = f.text ("currentDevice");
        if (f.has ("sampleRates")) args.sampleRates = f.doubles ("sampleRates");
        if (f.has ("bufferSizes")) args.bufferSizes = f.ints ("bufferSizes");
        if (f.has ("currentSampleRate")) args.currentSampleRate = f.real ("currentSampleRate");
        if (f.has ("currentBufferSize")) args.currentBufferSize = f.int32 ("currentBufferSize");
        if (f.has ("maxOutputChannels")) args.maxOutputChannels = f.int32 ("maxOutputChannels");
        tb.sendAudioDevicesList (args);
    }
    else if (a == "AUDIO_DEVICE_LOST") tb.sendAudioDeviceLost();
    else if (a == "AUDIO_CONFIG_ERROR") tb.sendAudioConfigError (f.text ("operation"), f.text ("error"));
    else if (a == "CLICK_SECTION_STARTED")
        tb.sendClickSectionStarted (f.text ("entryId"), f.text ("mode"), f.sampleCount ("totalSamples"), f.sampleCount ("samplesPerIteration"),
                                    f.sampleCount ("samplesPerBar"));
    else if (a == "CLICK_SECTION_COMPLETE") tb.sendClickSectionComplete (f.text ("entryId"));
    else if (a == "CLICK_SECTION_WARNING_START") tb.sendClickSectionWarningStart (f.text ("entryId"));
    else if (a == "CLICK_SECTION_REPEAT_FIRED") tb.sendClickSectionRepeatFired (f.text ("entryId"));
    else if (a == "SESSION_SERVER_STATUS")
        tb.sendSessionServerStatus (f.flag ("running"), f.int32 ("port"), f.text ("ip"), f.text ("mode"), f.text ("token"));
    else if (a == "SESSION_CLIENT_CONNECTED") tb.sendSessionClientConnected (f.text ("clientId"), f.text ("clientName"), f.text ("clientRole"));
    else if (a == "SESSION_CLIENT_DISCONNECTED") tb.sendSessionClientDisconnected (f.text ("clientId"));
    else if (a == "SESSION_CLIENT_REQUEST") tb.sendSessionClientRequest (f.text ("clientId"), f.text ("clientName"), f.text ("requestedRole"));
    else if (a == "SESSION_REMOTE_COMMAND") tb.sendSessionRemoteCommand (f.text ("clientId"), f.text ("commandId"), f.jsonText ("command"));
    else if (a == "REDUNDANCY_SONG_SYNC") tb.sendRedundancySongSync (f.text ("songId"), f.real ("bpm"), f.real ("position"), f.flag ("isPlaying"));
    else if (a == "REDUNDANCY_FAILOVER") tb.sendRedundancyFailover (f.text ("reason"));
    else
        return false;

    // Reached from any matching branch. True says that a sender was called, not that the message
    // arrived.
    return true;
}
} // namespace quorvelle
