// LOAD_SONG, PRELOAD_SONG, ACTIVATE_PRELOADED and the preload's and load's small rows. A song
// request is read at dispatch into its record (refused there when over a cap; a track whose id is
// too long is left out and answered with its TRACK_LOAD_ERROR), and the record is posted.
#include "bridge/rows/Rows.h"

#include <optional>

namespace quorvelle
{
using namespace rows;

namespace
{
// Answers TRACK_LOAD_ERROR for a track left out of a song request because its id is too long.
void refuseTrackId (const EventSink& sink, const juce::String& songId, const SongTrack& track)
{
    // The track is left out of the song; the front end hears about it as about any stem that failed.
    const auto& id = track.id;
    auto* object = new juce::DynamicObject();
    // The var takes a counted reference to the new object at once, so the raw pointer above stays
    // valid for the setters and the object is freed with the last var that holds it.
    const juce::var event (object);
    object->setProperty ("action", "TRACK_LOAD_ERROR");
    object->setProperty ("songId", songId);
    object->setProperty ("trackId", id);
    object->setProperty ("trackName", track.name);
    object->setProperty ("url", track.url);
    // The size is in UTF-8 bytes, the unit of the cap, not in characters: 200 two-byte letters are
    // reported as 400 bytes over the cap of 256.
    object->setProperty ("diag", "track id of " + juce::String ((juce::int64) id.getNumBytesAsUTF8()) + " bytes is over the cap of "
                                     + juce::String (row_fields::limits::idBytes));
    // Calling an empty std::function throws, so without a sink the event is dropped and the track
    // is still left out.
    if (sink)
        sink ("fromNative", event);
}

// The song's tracks without those whose id is over the cap, each of those answered.
SongTrackList boundedTracks (SongTrackList tracks, const juce::String& action, const juce::String& songId, const EventSink& sink)
{
    // Capturing by reference is enough here, because the callback is used only while
    // tracksWithBoundedIds is running.
    return row_fields::tracksWithBoundedIds (std::move (tracks), action, [&] (const SongTrack& track) { refuseTrackId (sink, songId, track); });
}

// Runs at dispatch and gives the complete record to post, or nullopt when the request is refused.
std::optional<LoadSongRequest> readLoadSong (const RequestFields& f, EngineOperations& engine, const EventSink& sink)
{
    // This comes before any other read, so a request with, say, 513 tracks costs one log line: no
    // track errors are sent and no record is built.
    if (! row_fields::songRequestWithinLimits (f, "LOAD_SONG"))
        return std::nullopt;

    LoadSongRequest r;
    auto& song = r.song;
    // Without the key the record keeps its own tempo and nothing is logged; only a tempo that was
    // sent and is unusable is replaced by 120.
    if (f.has ("bpm"))
    {
        song.bpm = f.real ("bpm");
        // Written as a negated comparison so that NaN is caught along with zero and negative
        // values.
        if (! (song.bpm > 0.0))
        {
            engine.debugLog ("LOAD_SONG: invalid bpm=" + f.value ("bpm").toString() + " in payload, using 120");
            song.bpm = 120.0;
        }
    }
    song.beatmap = SongBeatMap::fromList (f.value ("beatmap"));
    // An absent "numBars" counts as 800, 12000 is logged and becomes 10000, and -3 becomes 0.
    song.numBars = row_fields::boundedBars (f, "LOAD_SONG");
    song.name = f.value ("name").toString();
    engine.debugLog ("Native: LOAD_SONG. Name: " + song.name + " BPM: " + juce::String (song.bpm) + " numBars: " + juce::String (song.numBars));

    song.timeSignature = f.value ("timeSignature");
    // Numerator and denominator change together or not at all: [6, 8] sets 6 and 8, while [6], [6,
    // 0] or a value that is not an array leaves both defaults. The value as sent is kept in
    // `timeSignature` either way.
    if (const auto* parts = song.timeSignature.getArray(); parts != nullptr && parts->size() >= 2)
        if (const auto numerator = static_cast<int> ((*parts)[0]), denominator = static_cast<int> ((*parts)[1]); numerator > 0 && denominator > 0)
            song.numerator = numerator, song.denominator = denominator;

    // Must be read before the tracks, since the error event of each refused track carries this id.
    song.songId = f.text ("songId");
    r.stretchBpm = f.real ("stretchBpm", r.stretchBpm);
    r.stretchSemitones = f.real ("stretchSemitones", r.stretchSemitones);
    r.keepPreload = f.flag ("keepPreload", r.keepPreload);
    r.skipPeaks = f.flag ("skipPeaks", r.skipPeaks);
    song.peakTracks = SongTrackList::fromList (f.value ("peakTracks"));
    // Refused tracks are answered here, during dispatch, so their events go out before the posted
    // load starts.
    song.tracks = boundedTracks (SongTrackList::fromList (f.value ("tracks")), "LOAD_SONG", song.songId, sink);
    song.sections = readCueSections (f.value ("sections"));
    // A pad over the cap does not refuse the song: 75 seconds is logged and becomes 60, and the
    // load goes on.
    r.audioLeadPadSec = row_fields::boundedLeadPad (f.real ("audioLeadPadSec", r.audioLeadPadSec), "LOAD_SONG");
    // Tested first because reading an absent key would overwrite the record's default with an
    // empty value.
    if (f.has ("midiCues"))
        song.midiCues = f.value ("midiCues");
    return r;
}

// PRELOAD_SONG's body, on the dispatch-time copy of its request: the record is read, its line
// logged, then the lead pad clamped and the tracks' ids checked (their lines and answers follow the
// request's line).
void preloadSong (EngineOperations& engine, const EventSink& sink, const RequestFields& f)
{
    // PRELOAD_SONG is checked on the posted turn, unlike LOAD_SONG, so a refused preload has
    // already been posted and ends here without reaching the engine.
    if (! row_fields::songRequestWithinLimits (f, "PRELOAD_SONG"))
        return;
    auto r = readPreloadSong (f);
    // Optional parts appear only when they apply: the stretch when its tempo is above 0, the
    // overlay when its end is above 0. An overlay from 0 to 2 seconds prints as
    // "countOverlay=[0.00..2.00]s".
    engine.debugLog ("Native: PRELOAD_SONG for " + r.songId
                     + (r.stretchBpm > 0.0 ? " (stretch bpm=" + juce::String (r.stretchBpm) + " semi=" + juce::String (r.stretchSemitones) + ")"
                                           : juce::String())
                     + (r.cacheOnly ? " [cacheOnly]" : "") + " peakTracks=" + juce::String (r.peakTracks.size())
                     + (r.countOverlayEndSec > 0.0
                            ? " countOverlay=[" + juce::String (r.countOverlayStartSec, 2) + ".." + juce::String (r.countOverlayEndSec, 2) + "]s"
                            : juce::String()));
    r.audioLeadPadSec = row_fields::boundedLeadPad (r.audioLeadPadSec, "PRELOAD_SONG");
    // The list is moved out and replaced by the tracks that were kept, so the engine below never
    // sees a refused id.
    r.tracks = boundedTracks (std::move (r.tracks), "PRELOAD_SONG", r.songId, sink);
    engine.startPreload (r);
}
} // namespace

// The song's fields as sent, with the bars bounded; the lead pad and the tracks' ids are the row's
// to check.
PreloadSongRequest readPreloadSong (const RequestFields& f)
{
    // The fresh record supplies the fallbacks: most reads pass the field's current value as the
    // default, so changing a default in the record changes what an omitted key means here.
    PreloadSongRequest r;
    r.songId = f.value ("songId").toString();
    r.bpm = f.real ("bpm", r.bpm);
    r.numBars = row_fields::boundedBars (f, "PRELOAD_SONG");
    r.timeSignature = f.value ("timeSignature");
    r.tracks = SongTrackList::fromList (f.value ("tracks"));
    r.sections = readCueSections (f.value ("sections"));
    r.beatmap = SongBeatMap::fromList (f.value ("beatmap"));
    r.peakTracks = SongTrackList::fromList (f.value ("peakTracks"));
    r.stretchBpm = f.real ("stretchBpm", r.stretchBpm);
    r.stretchSemitones = f.real ("stretchSemitones", r.stretchSemitones);
    r.cacheOnly = f.flag ("cacheOnly", r.cacheOnly);
    // An overlay that is not an object leaves both times at their defaults. `overlay` has to stay
    // a named variable, because RequestFields keeps only a reference to it.
    if (const auto overlay = f.value ("countOverlay"); overlay.isObject())
    {
        const RequestFields o { overlay };
        r.countOverlayStartSec = o.real ("startSec", r.countOverlayStartSec);
        r.countOverlayEndSec = o.real ("endSec", r.countOverlayEndSec);
    }
    r.durationSec = f.real ("durationSec", r.durationSec);
    r.headOnly = f.flag ("headOnly", r.headOnly);
    r.headStartSec = f.real ("headStartSec", r.headStartSec);
    r.headLengthSec = f.real ("headLengthSec", r.headLengthSec);
    r.audioLeadPadSec = f.real ("audioLeadPadSec", r.audioLeadPadSec);
    return r;
}

// Everything is copied out of the request here, so the posted activation depends on this record
// alone.
PreloadActivationRequest readPreloadActivation (const RequestFields& f)
{
    PreloadActivationRequest r;
    r.songId = f.value ("songId").toString();
    r.autoPlay = f.flag ("autoPlay", r.autoPlay);
    r.startPosition = f.real ("startPosition", r.startPosition);
    r.fastReset = f.flag ("fastReset", r.fastReset);
    r.countIn = f.flag ("countIn", r.countIn);
    r.countInStartPosition = f.real ("countInStartPosition", r.countInStartPosition);
    r.countInSectionKey = f.text ("countInSectionKey", r.countInSectionKey);
    r.countInBpm = f.real ("countInBpm", r.countInBpm);
    r.countInNumerator = f.integer ("countInNumerator", r.countInNumerator);
    r.countInDenominator = f.integer ("countInDenominator", r.countInDenominator);
    r.countInRegion = f.flag ("countInRegion", r.countInRegion);
    r.regionStartPos = f.real ("regionStartPos", r.regionStartPos);
    r.regionEndPos = f.real ("regionEndPos", r.regionEndPos);
    r.regionVoiceInt = f.flag ("regionVoiceInt", r.regionVoiceInt);
    r.regionVoiceDelaySec = f.real ("regionVoiceDelaySec", r.regionVoiceDelaySec);
    r.regionVoiceSpanSec = f.real ("regionVoiceSpanSec", r.regionVoiceSpanSec);
    // No key named "countStrip" is read: sending "countClickVolumeDb", even as 0, turns it on. A
    // request with only "countClickMuted" still fills that field but leaves `countStrip` false.
    r.countStrip = f.has ("countClickVolumeDb");
    r.countClickVolumeDb = f.real ("countClickVolumeDb", r.countClickVolumeDb);
    r.countClickMuted = f.flag ("countClickMuted", r.countClickMuted);
    r.countGuideVolumeDb = f.real ("countGuideVolumeDb", r.countGuideVolumeDb);
    r.countGuideMuted = f.flag ("countGuideMuted", r.countGuideMuted);
    return r;
}

void addSongRows (DispatchTable& table, EngineOperations& engine, const RowServices& services)
{
    // The rows hold this pointer and their own copy of the sink, so the engine must outlive them
    // while `services` need not.
    auto* const e = &engine;
    const auto sink = services.sink;
    // The return type is spelled out because the two returns, a lambda and an empty function, have
    // no common type to deduce.
    table.add (postedRow ("LOAD_SONG", gated, takesEngine, [e, sink] (const RequestFields& f) -> std::function<void()>
    {
        if (auto request = readLoadSong (f, *e, sink))
            return [e, r = std::move (*request)] { e->loadSong (r); };
        // An empty function tells the dispatcher that the request was refused and there is nothing
        // to post.
        return {};
    }));
    table.add (postedRow ("PRELOAD_SONG", gated, leavesExport, [e, sink] (const RequestFields& f)
    {
        // RequestFields only refers to the dispatcher's var, which may be gone by the posted turn,
        // so the var itself is captured and a new reader is built over it. The copy shares the
        // underlying JSON object and keeps it alive.
        return [e, sink, request = f.request] { preloadSong (*e, sink, RequestFields { request }); };
    }));
    table.add (postedRow ("ACTIVATE_PRELOADED", ungated, takesEngine, [e] (const RequestFields& f)
    {
        const auto r = readPreloadActivation (f);
        // Logged at dispatch, so the line marks when the request arrived, not when the activation
        // ran.
        e->debugLog ("Native: ACTIVATE_PRELOADED for " + r.songId + (r.autoPlay ? " [autoPlay]" : "") + (r.fastReset ? " [fastReset]" : "")
                     + (r.countIn ? " [countIn]" : "") + (r.countInRegion ? " [countInRegion]" : "") + (r.countStrip ? " [countStrip]" : ""));
        return [e, r] { e->activatePreloaded (r); };
    }));
    table.add (postedRow ("EVICT_PRELOADED", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, reason = f.text ("reason", "ts-request")] { e->evictPreloadedSession (reason); };
    }));
    // The three rows from here on run inside the dispatcher, so they can reach the engine ahead of
    // a load, preload or activation that was dispatched earlier but is still waiting for its turn.
    table.add (inlineRow ("CANCEL_PRELOAD", ungated, leavesExport, [e] (const RequestFields&) { e->cancelPreload(); }));
    // Its export column differs from the preload cancel's: cancelling a load takes the engine back
    // from an export, cancelling a preload leaves the export alone.
    table.add (inlineRow ("CANCEL_LOAD", ungated, takesEngine, [e] (const RequestFields&) { e->cancelLoad(); }));
    table.add (inlineRow ("PRESERVE_SESSION", ungated, takesEngine, [e] (const RequestFields&) { e->preserveActiveAsPreload(); }));
}
} // namespace quorvelle
