// The timing data of the click, count-in and cue sources (metre, beat maps, sections and their
// announcements), the indications kept in memory, and a track's transposition override. None of
// them waits for the engine or takes it back from an export; a list over its cap is refused whole.
#include "bridge/rows/Rows.h"
#include "platform/PathJoin.h"
#include "platform/VarNumber.h"

#include <vector>

namespace quorvelle
{
using namespace rows;

namespace
{
// Both beat rows copy the request's numbers into their own vectors at dispatch, so the posted call
// depends on nothing but the engine pointer once the request is gone.
void addBeatRows (DispatchTable& table, EngineOperations* e)
{
    table.add (postedRow ("SET_CUE_BEATMAP", ungated, leavesExport, [e] (const RequestFields& f) -> std::function<void()>
    {
        std::vector<double> times;
        // The cap is tested before anything is copied. The empty function returned for a refused
        // list posts nothing, so setCueBeatmap is not called and the earlier beat map stays.
        if (row_fields::listExceeds (f.value ("times"), row_fields::limits::beats, "SET_CUE_BEATMAP.times"))
            return {};
        // A value that is not an array leaves the vector empty, and that empty beat map is still
        // posted.
        if (const auto* array = f.value ("times").getArray())
            for (const auto& element : *array)
                times.push_back (platform::numberOf (element));
        return [e, times = std::move (times)] { e->setCueBeatmap (times); };
    }));
    table.add (postedRow ("UPDATE_LIVE_BEATMAP", ungated, leavesExport, [e] (const RequestFields& f) -> std::function<void()>
    {
        // The two vectors run in parallel: times[i] and beatNumbers[i] describe the same beat. The
        // loop must therefore push to both for each element, even when a property is missing.
        std::vector<double> times;
        std::vector<int> beatNumbers;
        if (row_fields::listExceeds (f.value ("beatmap"), row_fields::limits::beats, "UPDATE_LIVE_BEATMAP.beatmap"))
            return {};
        if (const auto* array = f.value ("beatmap").getArray())
            for (const auto& beat : *array)
            {
                // A beat without "time" counts as 0.0 and one without "beatNum" as 0, so an
                // incomplete beat keeps its place in both lists.
                times.push_back (platform::numberOf (beat.getProperty ("time", 0.0)));
                beatNumbers.push_back (static_cast<int> (beat.getProperty ("beatNum", 0)));
            }
        return [e, times = std::move (times), beatNumbers = std::move (beatNumbers)] { e->setLiveBeatmap (times, beatNumbers); };
    }));
}

void addSectionRows (DispatchTable& table, EngineOperations* e)
{
    table.add (postedRow ("UPDATE_SECTIONS", ungated, leavesExport, [e] (const RequestFields& f) -> std::function<void()>
    {
        if (row_fields::listExceeds (f.value ("sections"), row_fields::limits::sections, "UPDATE_SECTIONS.sections"))
            return {};
        // Copies of a juce::var share the array or object behind them. clone() makes a deep copy,
        // so later changes to the request cannot reach the posted call.
        return [e, sections = f.value ("sections").clone()] { e->updateCueSections (sections); };
    }));
    table.add (postedRow ("SET_SECTION_ANNOUNCEMENT_OVERRIDES", ungated, leavesExport, [e] (const RequestFields& f)
    {
        // The whole request is handed over, not one field, so its field names are read on the
        // engine's side.
        return [e, request = f.request.clone()] { e->updateSectionAnnouncementOverrides (request); };
    }));
    table.add (postedRow ("SET_CLICK_ACCENT_SUPPRESS_RANGES", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, request = f.request.clone()] { e->setClickAccentSuppressRanges (request); };
    }));
    table.add (inlineRow ("SET_SECTION_ANNOUNCE_FULLBAR", ungated, leavesExport, [e] (const RequestFields& f)
    {
        e->setSectionAnnounceFullBar (f.flag ("enabled"));
    }));
    table.add (postedRow ("SET_QUEUED_IS_LINEAR_SONGMAP", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, linear = f.flag ("value")] { e->setQueuedIsLinearSongMap (linear); };
    }));
}

void addIndicationRows (DispatchTable& table, EngineOperations* e, const std::function<juce::File()>& storageRoot)
{
    // storageRoot is captured by copy because the parameter is a reference, while the row is
    // called long after registration. The root is asked for at each request, not fixed here.
    table.add (inlineRow ("LOAD_INDICATION_TO_RAM", ungated, leavesExport, [e, storageRoot] (const RequestFields& f)
    {
        const auto indicationId = f.text ("indicationId");
        // For the id "one" the name given to plainChildName is "one.wav", looked for under
        // "indications". The name passes through that function first because getChildFile resolves
        // separators and ".." in its argument.
        const auto fallback = storageRoot().getChildFile ("indications").getChildFile (platform::plainChildName (indicationId + ".wav"));
        e->loadIndicationToRam (indicationId, f.text ("filePath"), fallback.getFullPathName());
    }));
    table.add (inlineRow ("UNLOAD_INDICATION_FROM_RAM", ungated, leavesExport, [e] (const RequestFields& f)
    {
        e->unloadIndicationFromRam (f.text ("indicationId"));
    }));
    table.add (inlineRow ("CLEAR_INDICATIONS", ungated, leavesExport, [e] (const RequestFields&) { e->clearIndications(); }));
    table.add (inlineRow ("SET_INDICATION_SCHEDULE", ungated, leavesExport, [e] (const RequestFields& f)
    {
        // Without the field the engine keeps its present schedule. Clearing it takes a request
        // that carries one.
        if (f.has ("schedule"))
            e->setIndicationSchedule (f.value ("schedule"));
    }));
}
} // namespace

void addTimingRows (DispatchTable& table, EngineOperations& engine, const RowServices& services)
{
    // The rows capture this pointer by value, so the engine has to outlive the table and the calls
    // already posted.
    auto* const e = &engine;
    table.add (inlineRow ("SET_TIME_SIGNATURE", ungated, leavesExport, [e] (const RequestFields& f)
    {
        const auto numerator = f.integer ("numerator"), denominator = f.integer ("denominator");
        e->setTimeSignature (numerator, denominator);
        e->debugLog ("[CLICK-CPP] SET_TIME_SIGNATURE received: " + juce::String (numerator) + "/" + juce::String (denominator));
    }));
    table.add (inlineRow ("SET_TIME_SIGNATURE_MAP", ungated, leavesExport, [e] (const RequestFields& f)
    {
        // Unlike the beat rows, this one ignores a value that is not an array instead of passing
        // on an empty list. The cap is tested last, on a value known to be an array.
        if (const auto map = f.value ("map"); f.has ("map") && map.isArray()
                                              && ! row_fields::listExceeds (map, row_fields::limits::timeSignatureChanges, "SET_TIME_SIGNATURE_MAP.map"))
            e->setTimeSignatureMap (map);
    }));
    addBeatRows (table, e);
    addSectionRows (table, e);
    addIndicationRows (table, e, services.storageRoot);
    table.add (postedRow ("SET_TRACK_TRANSPOSE_OVERRIDE", ungated, leavesExport, [e] (const RequestFields& f)
    {
        // Both fields are read now and travel with the posted call. A missing "force" counts as
        // false.
        return [e, trackId = f.text ("trackId"), force = f.flag ("force", false)] { e->transposeOverride (trackId, force); };
    }));
}
} // namespace quorvelle
