// The count rows: the count-in switch, a count-in of its own, a count voice over a region, the
// count jumps, and the overlap hand-over to the preloaded song. All but the switch are posted with
// the values read at dispatch; the starts take the engine back from an export. None of them sends
// an event: the engine reports through its own.
#include "bridge/rows/Rows.h"

namespace quorvelle
{
using namespace rows;

namespace
{
std::function<void()> startCountRegionVoice (EngineOperations* e, const RequestFields& f)
{
    return [e, bpm = f.real ("bpm", 0.0), numerator = f.integer ("numerator", 4), denominator = f.integer ("denominator", 4),
            regionStartSec = f.real ("regionStartSec", -1.0), regionEndSec = f.real ("regionEndSec", -1.0),
            voiceDelaySec = f.real ("voiceDelaySec", 0.0), voiceSpanSec = f.real ("voiceSpanSec", -1.0),
            armAfterCountIn = f.flag ("armAfterCountIn", false), sectionKey = f.text ("sectionKey")]
    {
        // -1: the engine plans the voices at its own rate.
        e->startCountRegionVoice (bpm, numerator, denominator, regionStartSec, regionEndSec, voiceDelaySec, voiceSpanSec, armAfterCountIn,
                                  sectionKey, -1.0);
    };
}

std::function<void()> startCountIn (EngineOperations* e, const RequestFields& f)
{
    const auto bpm = static_cast<double> (f.value ("bpm"));
    const auto numerator = f.integer ("numerator", 4), denominator = f.integer ("denominator", 4);
    return [e, bpm = bpm > 0.0 ? bpm : 120.0, numerator = numerator < 1 ? 4 : numerator, denominator = denominator < 1 ? 4 : denominator,
            sectionKey = f.text ("sectionKey", "intro"), renderClicks = f.flag ("renderClicks", true), renderVoice = f.flag ("renderVoice", true),
            clickGain = static_cast<float> (f.real ("clickGain", -1.0)), voiceGain = static_cast<float> (f.real ("voiceGain", -1.0))]
    { e->startStandaloneCountIn (bpm, numerator, denominator, sectionKey, renderClicks, renderVoice, clickGain, voiceGain); };
}

std::function<void()> scheduleOverlapTransition (EngineOperations* e, const RequestFields& f)
{
    return [e, songId = f.value ("songId").toString(), startPosition = f.real ("startPosition", 0.0), songEndTime = f.real ("songEndTime", 0.0),
            fadeIn = f.flag ("fadeIn", false), fadeDuration = f.real ("fadeDuration", 5.0), startImmediately = f.flag ("startImmediately", false),
            playCountOverlay = f.flag ("playCountOverlay", false), overlayStart = f.real ("countOverlayStartSec", 0.0),
            overlayEnd = f.real ("countOverlayEndSec", 0.0), drivesHandoff = f.flag ("overlayDrivesHandoff", false)]
    {
        e->scheduleOverlapTransition (songId, startPosition, songEndTime, fadeIn, fadeDuration, startImmediately);
        // The overlay follows the stored transition, and only when asked for.
        if (playCountOverlay)
            e->startCountOverlay (overlayStart, overlayEnd, drivesHandoff);
    };
}
} // namespace

void addCountRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    table.add (inlineRow ("SET_COUNT_IN", ungated, leavesExport, [e] (const RequestFields& f) { e->setCountInEnabled (f.flag ("enabled")); }));
    table.add (postedRow ("STOP_COUNT_IN", ungated, leavesExport, [e] (const RequestFields&) { return [e] { e->cancelStandaloneCountIn(); }; }));
    table.add (postedRow ("SET_COUNT_IN_LOOP", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, remaining = f.integer ("remaining", 0)] { e->setCountInLoopsRemaining (remaining); };
    }));
    table.add (postedRow ("SET_BOUNDARY_COUNT_JUMP", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, active = f.flag ("active", false)] { e->setBoundaryCountJump (active); };
    }));
    table.add (postedRow ("UPDATE_COUNT_JUMP_SEEK_TARGET", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, time = f.real ("timeSeconds", -1.0)] { e->updateCountJumpSeekTarget (time); };
    }));
    table.add (postedRow ("UPDATE_COUNT_IN_SECTION", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, name = f.text ("sectionName")] { e->updateCountInSection (name); };
    }));
    table.add (postedRow ("SET_COUNT_JUMP_TEMPO", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, bpm = f.real ("bpm", 0.0), numerator = f.integer ("numerator", 0), denominator = f.integer ("denominator", 0),
                truncateSec = f.real ("truncateSec", 0.0)] { e->setCountJumpTempo (bpm, numerator, denominator, truncateSec); };
    }));
    table.add (postedRow ("CANCEL_OVERLAP_TRANSITION", ungated, leavesExport, [e] (const RequestFields&) { return [e] { e->cancelOverlapTransition(); }; }));
    table.add (postedRow ("START_COUNT_REGION_VOICE", ungated, takesEngine, [e] (const RequestFields& f) { return startCountRegionVoice (e, f); }));
    table.add (postedRow ("START_COUNT_IN", ungated, takesEngine, [e] (const RequestFields& f) { return startCountIn (e, f); }));
    table.add (postedRow ("SCHEDULE_OVERLAP_TRANSITION", ungated, takesEngine, [e] (const RequestFields& f)
    {
        return scheduleOverlapTransition (e, f);
    }));
}
} // namespace quorvelle
