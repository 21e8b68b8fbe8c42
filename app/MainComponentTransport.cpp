// The transport, song, click-section, count and timing-data rows of the dispatcher, and the two
// executors they hand requests to ("TRANSPORT_CONTROL" and "LOAD_SONG"). Every row reaches the
// engine through `engineOperations`. Inline rows run inside the dispatcher; a posted row reads its
// fields when the request is dispatched and posts the engine call with those values.
#include "app/MainComponent.h"
#include "app/RowFields.h"

#include "platform/StorageRoot.h"

#include <algorithm>
#include <cmath>
#include "core/LogText.h"

namespace quorvelle
{
namespace
{
using row_fields::RequestFields;

// The quotes keep an empty text visible in a log line, as sec="" instead of a bare sec=.
juce::String quoted (const juce::String& text)
{
    return "\"" + text + "\"";
}

// Anything that is not an array counts as 0, so the log lines can take a field that is absent or
// of the wrong type.
int elementCount (const juce::var& value)
{
    const auto* array = value.getArray();
    return array != nullptr ? array->size() : 0;
}
} // namespace

// Two helpers give the rows their shape. inlineRow hands the fields to work that calls the engine
// at once; postedRow takes a reader that returns the call for later. Choosing between them decides
// the order of effects: an inline row reaches the engine ahead of a posted one that was dispatched
// earlier but is still waiting.
void MainComponent::registerTransportActions()
{
    // The rows copy this pointer, not the local variable, so they stay valid after the function
    // returns. What it points to is a member, so they are good only while the component lives.
    auto* const engine = &engineOperations;
    const auto inlineRow = [this] (const char* action, std::function<void (const RequestFields&)> work)
    {
        // The work is moved into the stored closure because the parameter dies when this helper
        // returns. A fresh RequestFields is built for each request, so rows keep nothing between
        // calls.
        dispatchTable.add (action, DispatchMode::inlineCall, [work = std::move (work)] (const juce::var& m) { work (RequestFields { m }); });
    };
    // `read` runs at dispatch and returns the engine call, which runs on a later turn of the loop
    // while this component lives (an empty call refuses the request).
    const auto postedRow = [this] (const char* action, std::function<std::function<void()> (const RequestFields&)> read)
    {
        // Here `read` is what the table stores; the function it returns belongs to one request.
        // Whatever that function needs must be captured by value, because the RequestFields is a
        // temporary of this call.
        dispatchTable.addReadThenPost (action, [read = std::move (read)] (const juce::var& m) { return read (RequestFields { m }); });
    };

    //==============================================================================
    // Transport, tempo and songs.
    postedRow ("TRANSPORT_CONTROL", [this, engine] (const RequestFields& f)
    {
        // The command is read and logged at dispatch, so these lines mark its arrival and not its
        // execution. The other fields are read from the captured payload when
        // executeTransportCommand runs.
        const auto command = f.value ("command").toString();
        engine->debugLog ("Native: TRANSPORT_CONTROL " + command);
        engine->debugLog ("[BRIDGE-IN] TRANSPORT_CONTROL " + command
                         + " arrived (correlates with [INIT-FLOW] timestamps to detect race with initialise())");
        return [this, command, payload = f.request] { executeTransportCommand (command, payload); };
    });
    inlineRow ("SET_BPM", [engine] (const RequestFields& f)
    {
        // The raw value is kept beside the converted one so that the log shows what was really
        // sent. The engine's tempo is read before setBpm, so the line pairs the old tempo with the
        // new. A text such as "128.5" converts to 128.5, and no range is tested here.
        const auto received = f.value ("bpm");
        const auto bpm = static_cast<double> (received);
        engine->debugLog ("[BPM-INCOMING] frontend SET_BPM=" + received.toString() + " | engineCurBpm=" + juce::String (engine->getCurrentBpm(), 1));
        engine->debugLog ("Native: SET_BPM " + juce::String (bpm));
        engine->setBpm (bpm);
    });
    inlineRow ("SET_PITCH", [engine] (const RequestFields& f)
    {
        const auto pitch = static_cast<float> (f.real ("pitch"));
        engine->debugLog ("Native: SET_PITCH " + juce::String (pitch));
        engine->setPitch (pitch);
    });
    inlineRow ("APPLY_STRETCH", [engine] (const RequestFields& f)
    {
        // Missing fields give 120 and no pitch shift, so a request with semitones alone still asks
        // for a tempo of 120.
        const auto bpm = f.real ("bpm", 120.0);
        const auto semitones = static_cast<float> (f.real ("semitones", 0.0));
        engine->debugLog ("Native: APPLY_STRETCH bpm=" + juce::String (bpm) + " semitones=" + juce::String (semitones));
        engine->applyStretch (bpm, semitones);
    });
    // For the three requests from here on the whole request is captured, and the executor reads it
    // on the later turn. The limits are tested there as well, so an over-long song is still posted
    // and is refused only when its turn comes.
    postedRow ("LOAD_SONG", [this] (const RequestFields& f) { return [this, request = f.request] { executeLoadSong (request); }; });
    postedRow ("PRELOAD_SONG", [this] (const RequestFields& f) { return [this, request = f.request] { executePreloadSong (request); }; });
    postedRow ("ACTIVATE_PRELOADED", [this] (const RequestFields& f)
    {
        return [this, request = f.request] { executeActivatePreloaded (request); };
    });
    postedRow ("EVICT_PRELOADED", [engine] (const RequestFields& f)
    {
        // The capture initialiser runs at dispatch, so the closure owns its reason text and needs
        // nothing of the request later.
        return [engine, reason = f.text ("reason", "ts-request")] { engine->evictPreloadedSession (reason); };
    });
    // The cancels are inline while the loads are posted. A cancel dispatched while a "LOAD_SONG"
    // or "PRELOAD_SONG" is still waiting for its turn therefore reaches the engine before that
    // request's own call.
    inlineRow ("CANCEL_PRELOAD", [engine] (const RequestFields&) { engine->cancelPreload(); });
    inlineRow ("CANCEL_LOAD", [engine] (const RequestFields&) { engine->cancelLoad(); });
    inlineRow ("PRESERVE_SESSION", [engine] (const RequestFields&) { engine->preserveActiveAsPreload(); });
    postedRow ("FULL_RESET", [engine] (const RequestFields&) { return [engine] { engine->fullReset(); }; });

    //==============================================================================
    // Click sections.
    inlineRow ("START_CLICK_SECTION", [engine] (const RequestFields& f)
    {
        const auto entryId = f.text ("entryId");
        const auto mode = f.text ("mode", "fixed");
        const auto bpm = f.real ("bpm");
        const auto numerator = f.integer ("numerator"), denominator = f.integer ("denominator"), bars = f.integer ("bars");
        // An absent target becomes -1.0, which keeps it apart from a seek to 0.0, the start.
        const auto nextSeekTarget = f.number ("nextSeekTarget", -1.0);
        const auto indications = f.value ("indications");
        const auto warningIndicationId = f.text ("warningIndicationId"), warningSectionName = f.text ("warningSectionName");
        const auto warningSelfIndicationId = f.text ("warningSelfIndicationId"), warningSelfSectionName = f.text ("warningSelfSectionName");
        const auto repeatOnce = f.flag ("repeatOnce"), suppressFirstFire = f.flag ("suppressFirstFire");

        // Logged before the call, so the request stands in the log ahead of whatever the engine
        // writes about it. The indications appear as a count only; the list itself goes to the
        // engine untouched.
        engine->debugLog ("Native: START_CLICK_SECTION entryId=" + entryId + " mode=" + mode + " bpm=" + juce::String (bpm) + " ts="
                         + juce::String (numerator) + "/" + juce::String (denominator) + " bars=" + juce::String (bars)
                         + " indications=" + juce::String (elementCount (indications)) + " warnNext=ind=" + quoted (warningIndicationId)
                         + " sec=" + quoted (warningSectionName) + " warnSelf=ind=" + quoted (warningSelfIndicationId)
                         + " sec=" + quoted (warningSelfSectionName) + " repeat=" + logText::trueFalse (repeatOnce)
                         + " suppressFirstFire=" + logText::trueFalse (suppressFirstFire) + " seek=" + juce::String (nextSeekTarget, 3));
        // The four warning texts sit side by side and share a type, as do the three integers
        // before them, so the compiler will not catch a swapped pair.
        engine->startClickSection (entryId, mode, bpm, numerator, denominator, bars, nextSeekTarget, indications, warningIndicationId,
                                  warningSectionName, warningSelfIndicationId, warningSelfSectionName, repeatOnce, suppressFirstFire);
    });
    inlineRow ("CANCEL_CLICK_SECTION", [engine] (const RequestFields&)
    {
        engine->debugLog ("Native: CANCEL_CLICK_SECTION");
        engine->cancelClickSection();
    });
    inlineRow ("CLICK_SECTION_DEACTIVATE_LOOP", [engine] (const RequestFields&)
    {
        engine->debugLog ("Native: CLICK_SECTION_DEACTIVATE_LOOP");
        engine->deactivateLoop();
    });
    inlineRow ("CLICK_SECTION_REACTIVATE_LOOP", [engine] (const RequestFields&)
    {
        engine->debugLog ("Native: CLICK_SECTION_REACTIVATE_LOOP");
        engine->reactivateLoop();
    });
    inlineRow ("SET_CLICK_SECTION_REPEAT", [engine] (const RequestFields& f)
    {
        const auto entryId = f.text ("entryId");
        const auto repeat = f.flag ("repeat");
        engine->debugLog ("Native: SET_CLICK_SECTION_REPEAT entryId=" + entryId + " value=" + logText::trueFalse (repeat));
        // setRepeat here and setLoopFixed in the next row take the same argument types, an entry
        // id and a flag; only the name tells the two apart.
        engine->setRepeat (entryId, repeat);
    });
    inlineRow ("SET_CLICK_SECTION_LOOP", [engine] (const RequestFields& f)
    {
        const auto entryId = f.text ("entryId");
        const auto enabled = f.flag ("enabled");
        engine->debugLog ("Native: SET_CLICK_SECTION_LOOP entryId=" + entryId + " value=" + logText::trueFalse (enabled));
        engine->setLoopFixed (entryId, enabled);
    });
    inlineRow ("SET_CLICK_SECTION_NEXT_SEEK_TARGET", [engine] (const RequestFields& f)
    {
        const auto entryId = f.text ("entryId");
        // As in "START_CLICK_SECTION", -1.0 marks an absent target. The target and its warning
        // texts travel in one call, so the engine never receives a new target without the texts
        // that were sent with it.
        const auto target = f.number ("target", -1.0);
        const auto warningIndicationId = f.text ("warningIndicationId"), warningSectionName = f.text ("warningSectionName");
        engine->debugLog ("Native: SET_CLICK_SECTION_NEXT_SEEK_TARGET entryId=" + entryId + " target=" + juce::String (target, 3)
                         + " warnInd=" + quoted (warningIndicationId) + " warnSec=" + quoted (warningSectionName));
        engine->setNextSeekTarget (entryId, target, warningIndicationId, warningSectionName);
    });

    //==============================================================================
    // Count-ins, count jumps and transitions.
    inlineRow ("SET_COUNT_IN", [engine] (const RequestFields& f) { engine->setCountInEnabled (f.flag ("enabled")); });
    // "SET_COUNT_IN" above is inline and the rows from here to the overlap transition are posted,
    // so a flag change can overtake a stop, loop or jump request that is still waiting.
    postedRow ("STOP_COUNT_IN", [engine] (const RequestFields&) { return [engine] { engine->cancelStandaloneCountIn(); }; });
    postedRow ("SET_COUNT_IN_LOOP", [engine] (const RequestFields& f)
    {
        // The number is read at dispatch, so each waiting call carries the value of its own
        // request, not the latest one.
        return [engine, remaining = f.integer ("remaining", 0)] { engine->setCountInLoopsRemaining (remaining); };
    });
    postedRow ("SET_BOUNDARY_COUNT_JUMP", [engine] (const RequestFields& f)
    {
        return [engine, active = f.flag ("active", false)] { engine->setBoundaryCountJump (active); };
    });
    postedRow ("UPDATE_COUNT_JUMP_SEEK_TARGET", [engine] (const RequestFields& f)
    {
        return [engine, time = f.real ("timeSeconds", -1.0)] { engine->updateCountJumpSeekTarget (time); };
    });
    postedRow ("UPDATE_COUNT_IN_SECTION", [engine] (const RequestFields& f)
    {
        return [engine, name = f.text ("sectionName")] { engine->updateCountInSection (name); };
    });
    postedRow ("SET_COUNT_JUMP_TEMPO", [engine] (const RequestFields& f)
    {
        // All four values fall back to 0 and are passed on as such; nothing is filled in from the
        // current tempo or meter here.
        return [engine, bpm = f.real ("bpm", 0.0), numerator = f.integer ("numerator", 0), denominator = f.integer ("denominator", 0),
                truncateSec = f.real ("truncateSec", 0.0)] { engine->setCountJumpTempo (bpm, numerator, denominator, truncateSec); };
    });
    postedRow ("CANCEL_OVERLAP_TRANSITION", [engine] (const RequestFields&) { return [engine] { engine->cancelOverlapTransition(); }; });

    //==============================================================================
    // Timing data of the click, count-in and cue sources.
    inlineRow ("SET_TIME_SIGNATURE", [engine] (const RequestFields& f)
    {
        const auto numerator = f.integer ("numerator"), denominator = f.integer ("denominator");
        engine->setTimeSignature (numerator, denominator);
        engine->debugLog ("[CLICK-CPP] SET_TIME_SIGNATURE received: " + juce::String (numerator) + "/" + juce::String (denominator));
    });
    inlineRow ("SET_TIME_SIGNATURE_MAP", [engine] (const RequestFields& f)
    {
        // The tests run left to right, so listExceeds is asked only about a real array. When one
        // of them fails no call is made and the engine keeps its map. An empty array passes and is
        // handed over.
        if (const auto map = f.value ("map"); f.has ("map") && map.isArray()
                                              && ! row_fields::listExceeds (map, row_fields::limits::timeSignatureChanges, "SET_TIME_SIGNATURE_MAP.map"))
            engine->setTimeSignatureMap (map);
    });
    // The return type is spelled out because the body returns either `{}` or a lambda, and C++
    // cannot deduce one type from both. The empty function is the refusal: nothing is posted for
    // it.
    postedRow ("SET_CUE_BEATMAP", [engine] (const RequestFields& f) -> std::function<void()>
    {
        std::vector<double> times;
        // Tested before the copy, so an over-long list costs no memory. A "times" that is not an
        // array leaves the vector empty, and the empty beatmap is still posted.
        if (row_fields::listExceeds (f.value ("times"), row_fields::limits::beats, "SET_CUE_BEATMAP.times"))
            return {};
        if (const auto* array = f.value ("times").getArray())
            for (const auto& element : *array)
                times.push_back (static_cast<double> (element));
        return [engine, times = std::move (times)] { engine->setCueBeatmap (times); };
    });
    postedRow ("UPDATE_LIVE_BEATMAP", [engine] (const RequestFields& f) -> std::function<void()>
    {
        // The two vectors run in parallel: index i in both is the same beat. An entry without a
        // field adds a 0 instead of being skipped, which keeps them aligned. [{time:0.5,
        // beatNum:1}, {time:1.0}] gives times 0.5, 1.0 and numbers 1, 0.
        std::vector<double> times;
        std::vector<int> beatNumbers;
        if (row_fields::listExceeds (f.value ("beatmap"), row_fields::limits::beats, "UPDATE_LIVE_BEATMAP.beatmap"))
            return {};
        if (const auto* array = f.value ("beatmap").getArray())
            for (const auto& beat : *array)
            {
                times.push_back (static_cast<double> (beat.getProperty ("time", 0.0)));
                beatNumbers.push_back (static_cast<int> (beat.getProperty ("beatNum", 0)));
            }
        return [engine, times = std::move (times), beatNumbers = std::move (beatNumbers)] { engine->setLiveBeatmap (times, beatNumbers); };
    });
    postedRow ("UPDATE_SECTIONS", [engine] (const RequestFields& f) -> std::function<void()>
    {
        if (row_fields::listExceeds (f.value ("sections"), row_fields::limits::sections, "UPDATE_SECTIONS.sections"))
            return {};
        // The list is turned into text at dispatch, so a later change to the request's objects
        // cannot reach the posted call. The `true` puts the JSON on one line.
        return [engine, json = juce::JSON::toString (f.value ("sections"), true)] { engine->updateCueSections (json); };
    });
    postedRow ("SET_SECTION_ANNOUNCEMENT_OVERRIDES", [engine] (const RequestFields& f)
    {
        // Here, and in the accent row below, the whole request is serialised, not one field of it.
        // The root of the JSON is the request object, so its property names are what the engine
        // sees at the top level.
        return [engine, json = juce::JSON::toString (f.request, true)] { engine->updateSectionAnnouncementOverrides (json); };
    });
    postedRow ("SET_CLICK_ACCENT_SUPPRESS_RANGES", [engine] (const RequestFields& f)
    {
        return [engine, json = juce::JSON::toString (f.request, true)] { engine->setClickAccentSuppressRanges (json); };
    });
    inlineRow ("SET_SECTION_ANNOUNCE_FULLBAR", [engine] (const RequestFields& f) { engine->setSectionAnnounceFullBar (f.flag ("enabled")); });
    postedRow ("SET_QUEUED_IS_LINEAR_SONGMAP", [engine] (const RequestFields& f)
    {
        return [engine, linear = f.flag ("value")] { engine->setQueuedIsLinearSongMap (linear); };
    });
    inlineRow ("LOAD_INDICATION_TO_RAM", [engine] (const RequestFields& f)
    {
        const auto indicationId = f.text ("indicationId");
        // The id "verse" gives indications/verse.wav under the storage root. This path is built
        // and passed even when "filePath" is present; no choice between the two is made here, and
        // neither file is tested for existence.
        const auto fallback = getStorageRoot().getChildFile ("indications").getChildFile (indicationId + ".wav");
        engine->loadIndicationToRam (indicationId, f.text ("filePath"), fallback.getFullPathName());
    });
    inlineRow ("UNLOAD_INDICATION_FROM_RAM", [engine] (const RequestFields& f) { engine->unloadIndicationFromRam (f.text ("indicationId")); });
    inlineRow ("CLEAR_INDICATIONS", [engine] (const RequestFields&) { engine->clearIndications(); });
    inlineRow ("SET_INDICATION_SCHEDULE", [engine] (const RequestFields& f)
    {
        // A request without "schedule" makes no call; an empty list that is present is handed on.
        if (f.has ("schedule"))
            engine->setIndicationSchedule (f.value ("schedule"));
    });
    postedRow ("SET_TRACK_TRANSPOSE_OVERRIDE", [engine] (const RequestFields& f)
    {
        // An absent "force" counts as false. Both values are captured at dispatch, so the posted
        // call does not touch the request.
        return [engine, trackId = f.text ("trackId"), force = f.flag ("force", false)] { engine->transposeOverride (trackId, force); };
    });
}

//==============================================================================
void MainComponent::executeTransportCommand (const juce::String& command, const juce::var& payload)
{
    auto& engine = engineOperations;
    // Fields are read only in the branch that uses them, so "STOP" or "PAUSE" ignores whatever
    // else the payload holds.
    const RequestFields f { payload };
    // The first of the commands that matches runs; any other text does nothing.
    static const char* const commands[] = { "PLAY", "STOP", "PAUSE", "SET_LOOP_REGION", "SET_BOUNDARY_SEEK", "SET_BOUNDARY_SEEK_SA",
                                            "RESUME", "SEEK", "LOOP_SEEK", "FADE_OUT", "FADE_IN" };
    // This list guards the chain below: a command added to the chain but not to the list returns
    // here and never runs. The comparison is exact, so "play" does nothing.
    if (std::none_of (std::begin (commands), std::end (commands), [&command] (const char* name) { return command == name; }))
        return;

    if (command == "PLAY")
    {
        const auto fromStart = f.flag ("fromStart", false);
        const auto forceCountIn = f.flag ("forceCountIn", false);
        // -1.0 marks an absent position, so a startPosition of 0 still reaches play as a real
        // request for the start. The count-in values follow the same rule with -1.
        const auto startPosition = f.real ("startPosition", -1.0);
        const auto sectionKey = f.text ("sectionKey");
        const auto sectionPreRoll = f.flag ("sectionPreRoll", false);
        const auto countInBpm = f.real ("countInBpm", -1.0);
        const auto countInNumerator = f.integer ("countInNumerator", -1);
        const auto countInDenominator = f.integer ("countInDenominator", -1);
        const auto countInTruncateSec = f.real ("countInTruncateSec", -1.0);
        // Two flags, a position and a text come before the second flag, and the truncation comes
        // last. Flags and numbers convert into each other silently in C++, so a slip in the order
        // may compile.
        engine.play (fromStart, forceCountIn, startPosition, sectionKey, sectionPreRoll, countInBpm, countInNumerator, countInDenominator,
                     countInTruncateSec);
    }
    else if (command == "STOP")
        engine.stop();
    else if (command == "PAUSE")
        engine.pause();
    else if (command == "SET_LOOP_REGION")
        engine.setLoopRegion (f.real ("start"), f.real ("end"), f.flag ("active"));
    else if (command == "SET_BOUNDARY_SEEK")
        engine.setBoundarySeek (f.real ("triggerTime"), f.real ("targetPosition"), f.flag ("active"));
    else if (command == "SET_BOUNDARY_SEEK_SA")
        engine.setBoundarySeekSA (f.real ("triggerTime"), f.real ("targetPosition"), f.flag ("active"));
    else if (command == "RESUME")
        engine.resume();
    else if (command == "SEEK")
        engine.seek (static_cast<double> (f.value ("position")));
    else if (command == "LOOP_SEEK")
        engine.loopSeek (static_cast<double> (f.value ("position")));
    else if (command == "FADE_OUT")
        engine.emitFadeDiag (true, static_cast<float> (static_cast<double> (f.value ("duration"))));
    else if (command == "FADE_IN")
        engine.emitFadeDiag (false, static_cast<float> (static_cast<double> (f.value ("duration"))));
}

// The order of steps matters: limits first, then tempo and meter, then the preserve request, then
// the pending load, and only then one of the two ways to bring the song in. The cues go last and
// are sent on both ways.
void MainComponent::executeLoadSong (const juce::var& request)
{
    auto& engine = engineOperations;
    const RequestFields f { request };
    // Returning here leaves the engine as it was: the meter, the pending load and the cues are all
    // set further down.
    if (! row_fields::songRequestWithinLimits (f, "LOAD_SONG"))
        return;

    auto bpm = 120.0;
    if (f.has ("bpm"))
    {
        bpm = f.real ("bpm");
        // Written as a negated comparison so that a NaN is caught too; `bpm <= 0.0` would let it
        // through. A bpm of 0 or -5 is logged and becomes 120, while an absent bpm takes 120
        // without a log line.
        if (! (bpm > 0.0))
        {
            engine.debugLog ("LOAD_SONG: invalid bpm=" + f.value ("bpm").toString() + " in payload, using 120");
            bpm = 120.0;
        }
    }
    const auto beatmap = f.value ("beatmap");
    const auto numBars = row_fields::boundedBars (f, "LOAD_SONG");
    engine.debugLog ("Native: LOAD_SONG. Name: " + f.value ("name").toString() + " BPM: " + juce::String (bpm) + " numBars: "
                     + juce::String (numBars));

    const auto timeSignature = f.value ("timeSignature");
    // Only an array of at least two positive numbers sets the meter: [6, 8] calls setTimeSignature
    // (6, 8), while [4] or [0, 4] makes no call. The field itself still goes to the load below in
    // the form it was sent.
    if (const auto* parts = timeSignature.getArray(); parts != nullptr && parts->size() >= 2)
    {
        const auto numerator = static_cast<int> ((*parts)[0]), denominator = static_cast<int> ((*parts)[1]);
        if (numerator > 0 && denominator > 0)
            engine.setTimeSignature (numerator, denominator);
    }

    const auto songId = f.text ("songId");
    const auto stretchBpm = f.real ("stretchBpm", 0.0);
    const auto stretchSemitones = f.real ("stretchSemitones", 0.0);

    // The preserve is armed only if a preloaded session exists and belongs to another song. With
    // "B" preloaded, loading "C" arms it and loading "B" does not. It comes before setPendingLoad
    // and both load calls, so the engine knows of it when the song changes.
    if (f.flag ("keepPreload", false))
        if (const auto preloaded = engine.getPreloadedSongId(); preloaded.isNotEmpty() && preloaded != songId)
            engine.armPreserveSession();

    const auto skipPeaks = f.flag ("skipPeaks", false);
    const auto peakTracks = f.value ("peakTracks");
    // Tracks that are refused are reported one by one through refuseTrackId. The resulting list
    // serves both setPendingLoad and loadSession, so the two work from the same set.
    const auto tracks = row_fields::tracksWithBoundedIds (f.value ("tracks"), "LOAD_SONG",
                                                          [this, &songId] (const juce::var& track) { refuseTrackId (songId, track); });
    const auto sections = f.value ("sections");
    // This has to precede the cache attempt: activateFromStretchCache is not given the tracks or
    // the plain bpm, so on a cache hit this call is the only one here that hands them over.
    engine.setPendingLoad (bpm, tracks);

    engine.debugLog ("LOAD_SONG cache check: songId=" + songId + " stretchBpm=" + juce::String (stretchBpm) + " stretchSemi="
                     + juce::String (stretchSemitones) + " skipPeaks=" + logText::trueFalse (skipPeaks) + " peakTracks="
                     + juce::String (elementCount (peakTracks)));

    const auto audioLeadPadSec = row_fields::boundedLeadPad (f.real ("audioLeadPadSec", 0.0), "LOAD_SONG");
    // Either a tempo or a pitch change counts. The threshold treats a rounding remainder as no
    // shift: 0.0005 semitones with no stretchBpm gives false, and -2 gives true because the sign
    // is dropped.
    const bool stretchAsked = stretchBpm > 0.0 || std::abs (stretchSemitones) > 0.001;
    // The && keeps an unstretched load from trying the cache at all. A false result falls through
    // to loadSession, so a cache miss and a plain load take the same path. loadSession receives
    // bpm but not the stretch values.
    if (stretchAsked
        && engine.activateFromStretchCache (songId, stretchBpm, stretchSemitones, sections, beatmap, numBars, timeSignature, skipPeaks,
                                            peakTracks, audioLeadPadSec))
        engine.debugLog ("Native: LOAD_SONG cache HIT for " + songId);
    else
        engine.loadSession (tracks, sections, beatmap, timeSignature, peakTracks, bpm, numBars, songId, skipPeaks, audioLeadPadSec);

    // Called even when the request has no cues: the engine then gets an empty array, so this call
    // does not depend on the field being present. Skipping it would leave the engine without word
    // that the new song has none.
    engine.updateMidiCues (f.has ("midiCues") ? f.value ("midiCues") : juce::var (juce::Array<juce::var>()));
}

// Serves as the callback for refused tracks in both "LOAD_SONG" and "PRELOAD_SONG". Missing
// properties of the track become empty texts, so the event has the same set of fields each time.
void MainComponent::refuseTrackId (const juce::String& songId, const juce::var& track)
{
    // The track is left out of the song; the front end hears about it as about any stem that failed.
    const auto id = track.getProperty ("id", {}).toString();
    auto* object = new juce::DynamicObject();
    // The var takes a counted reference to the object and frees it when the last one goes, so the
    // raw pointer must not be deleted. The const covers the var only; properties can still be set
    // through the pointer.
    const juce::var event (object);
    object->setProperty ("action", "TRACK_LOAD_ERROR");
    object->setProperty ("songId", songId);
    object->setProperty ("trackId", id);
    object->setProperty ("trackName", track.getProperty ("name", {}).toString());
    object->setProperty ("url", track.getProperty ("url", {}).toString());
    // The length is in UTF-8 bytes, not characters, to match the cap: an accented "é" counts as 2.
    // The cast picks one juce::String constructor, since a size_t could be ambiguous.
    object->setProperty ("diag", "track id of " + juce::String ((juce::int64) id.getNumBytesAsUTF8()) + " bytes is over the cap of "
                                     + juce::String (row_fields::limits::idBytes));
    sendEvent ("fromNative", event);
}
} // namespace quorvelle
