// The mix export rows: EXPORT_MIX reads the job and hands it to the engine; EXPORT_MIX_CANCEL asks
// the running render to stop. The engine sends every EXPORT_MIX event but the range refusal's.
#include "bridge/rows/ExportRequest.h"

#include "bridge/rows/Rows.h"

#include "platform/PathJoin.h"
#include "platform/StorageRoot.h"

namespace quorvelle
{
using row_fields::RequestFields;

// Turns an EXPORT_MIX message into a job for the engine and passes cancel requests on. The handler
// calls `readExportJob` first, which gives either a complete job or nothing, then checks the raw
// file name, and only then moves the job into `startExportMix`. Both refusals end in an
// EXPORT_MIX_ERROR event, and the engine is never asked to start.
std::optional<ExportJob> readExportJob (const juce::var& request, const juce::File& storageRoot, const juce::File& musicFolder,
                                                     const std::function<void (const juce::String&)>& log)
{
    const RequestFields f { request };
    ExportJob job;
    job.songId = f.text ("songId");
    job.format = f.text ("format");
    job.sourceStartSec = f.real ("sourceStartTimeSec");
    job.sourceEndSec = f.real ("sourceEndTimeSec");

    if (const auto* plan = f.value ("renderPlan").getArray())
        for (const auto& entry : *plan)
        {
            if (! entry.isObject())
                continue;
            const RequestFields e { entry };
            ExportJob::Step step;
            step.sourceStart = e.real ("sourceStart");
            step.sourceEnd = e.real ("sourceEnd");
            // Start and end must be read first, because their difference is the default: 10 to 14
            // with no `durationSec` gives 4. A `durationSec` that is present wins, even if it
            // differs from the span.
            step.durationSec = e.real ("durationSec", step.sourceEnd - step.sourceStart);
            step.sectionName = e.text ("sectionName");
            // A failing entry is dropped without a log line and the others keep their order. If
            // none is left, the plan counts as empty and the plain range decides below.
            if (step.durationSec > 0.0 && step.sourceEnd > step.sourceStart)
                job.renderPlan.push_back (step);
        }

    const auto countIn = f.value ("countIn");
    // A missing `countIn` or `prelude` yields a void value, which is not an object, so
    // `job.prelude` keeps its defaults.
    if (const auto prelude = countIn.getProperty ("prelude", {}); prelude.isObject())
    {
        const RequestFields p { prelude };
        // These values are positional: their order must follow the struct's own, starting with
        // `enabled`. Clicks and voice are on unless the request turns them off.
        job.prelude = { true, p.real ("bpm"), p.integer ("numerator"), p.integer ("denominator"), p.text ("sectionKey"),
                        p.flag ("renderClicks", true), p.flag ("renderVoice", true), p.real ("truncateSec") };
    }
    if (const auto voice = countIn.getProperty ("regionVoice", {}); voice.isObject())
    {
        const RequestFields v { voice };
        // Read independently of the prelude, so one job can carry both.
        job.regionVoice = { true, v.real ("bpm"), v.integer ("numerator"), v.integer ("denominator"), v.real ("regionStartSec"),
                            v.real ("regionEndSec"), v.real ("voiceDelaySec"), v.real ("voiceSpanSec"), v.text ("sectionKey") };
    }

    const auto range = "[" + juce::String (job.sourceStartSec, 3) + ", " + juce::String (job.sourceEndSec, 3) + "]";
    // The range matters only without plan steps: 30 to 30 is refused on its own, but passes once a
    // single step was kept.
    if (job.renderPlan.empty() && job.sourceStartSec >= job.sourceEndSec)
    {
        log (juce::String::fromUTF8 ("[EXPORT_MIX] WARNING: sin renderPlan y range vac\xc3\xado (srcStart=") + juce::String (job.sourceStartSec, 3)
             + " srcEnd=" + juce::String (job.sourceEndSec, 3) + juce::String::fromUTF8 ("). Rechazando job."));
        return std::nullopt;
    }

    job.outputPath = platform::resolveExportFolder (f.text ("folder"), storageRoot, musicFolder).getChildFile (platform::plainChildName (f.text ("filename"))).getFullPathName();
    log ("[EXPORT_MIX] Starting job | format=" + job.format + " | path=" + job.outputPath
         + (job.renderPlan.empty() ? " | range=" + range + " linear" : " | plan=" + juce::String ((int) job.renderPlan.size()) + " steps")
         + (job.prelude.enabled ? " | countIn=prelude" : "") + (job.regionVoice.enabled ? " | countIn=regionVoice" : ""));
    return job;
}

namespace
{
// A name for one file in the export folder: not empty, not "." or "..", with no separator and no
// control character, so the export never reaches outside its folder.
bool isLegalFileName (const juce::String& name)
{
    // Both separators are refused on every platform. Only the exact names "." and ".." are caught
    // here, so "..mix" passes.
    if (name.isEmpty() || name == "." || name == ".." || name.containsAnyOf ("/\\"))
        return false;
    // Walks whole characters, not UTF-8 bytes, so accented letters pass while a tab (9) or DEL is
    // refused.
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}
} // namespace

void addExportRows (DispatchTable& table, EngineOperations& engine, const EventSink& sink)
{
    // The handlers keep this raw pointer, so the engine must outlive them.
    auto* const e = &engine;
    // The refusals answer on the "fromNative" route.
    const auto emit = [sink] (const juce::var& payload) { sink ("fromNative", payload); };
    table.add ({ "EXPORT_MIX", DispatchMode::inlineCall, EngineGate::holds, ExportRule::leavesExport, [e, emit] (const juce::var& message)
    {
        const auto music = juce::File::getSpecialLocation (juce::File::userMusicDirectory);
        auto job = readExportJob (message, getStorageRoot(), music, [e] (const juce::String& line) { e->debugLog (line); });
        if (! job.has_value())
        {
            emit (makeObject ({ { "action", "EXPORT_MIX_ERROR" }, { "message", juce::String::fromUTF8 ("Rango de export inv\xc3\xa1lido") } }));
            return;
        }
        // The range is judged first; then the name, before anything is made.
        if (const auto filename = RequestFields { message }.text ("filename"); ! isLegalFileName (filename))
        {
            // Cut to 256 characters so that an oversized name cannot flood the log.
            e->debugLog ("[EXPORT_MIX] Rechazado: nombre de archivo ilegal \"" + filename.substring (0, 256) + "\"");
            emit (makeObject ({ { "action", "EXPORT_MIX_ERROR" },
                                { "message", juce::String::fromUTF8 ("Nombre de archivo inv\xc3\xa1lido") } }));
            return;
        }
        e->startExportMix (std::move (*job));
    }, {} });

    // The message is ignored, so a cancel cannot single out a job.
    table.add ("EXPORT_MIX_CANCEL", DispatchMode::inlineCall, [e] (const juce::var&)
    {
        e->debugLog ("[EXPORT_MIX] Cancel requested by frontend");
        e->cancelExportMix();
    });
}
} // namespace quorvelle
