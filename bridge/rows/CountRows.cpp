// The count rows: the count-in switch, a count-in of its own, a count voice over a region, the
// count jumps, and the overlap hand-over to the preloaded song. All but the switch are posted with
// the values read at dispatch; the starts take the engine back from an export. None of them sends
// an event: the engine reports through its own.
#include "bridge/rows/Rows.h"
#include "platform/VarNumber.h"

namespace quorvelle
{
using namespace rows;

// Takes the tempo and meter only when they are usable and otherwise keeps the record's defaults. A
// request with bpm 0, numerator 3 and denominator 0 therefore changes the numerator alone.
StandaloneCountInRequest readStandaloneCountIn (const RequestFields& f)
{
    StandaloneCountInRequest r;
    // Read as a raw number so the test can be made before the default is touched. Zero and
    // negative values fail it, and so does NaN, because it compares false with everything.
    if (const auto bpm = platform::numberOf (f.value ("bpm")); bpm > 0.0)
        r.bpm = bpm;
    // The fallback covers a missing field, the test covers a present one below 1. Either way the
    // default survives.
    if (const auto numerator = f.integer ("numerator", r.numerator); numerator >= 1)
        r.numerator = numerator;
    if (const auto denominator = f.integer ("denominator", r.denominator); denominator >= 1)
        r.denominator = denominator;
    r.sectionKey = f.text ("sectionKey", r.sectionKey);
    r.renderClicks = f.flag ("renderClicks", r.renderClicks);
    r.renderVoice = f.flag ("renderVoice", r.renderVoice);
    // The default is widened for the read and narrowed again, which returns exactly the same float
    // when the field is absent.
    r.clickGain = static_cast<float> (f.real ("clickGain", r.clickGain));
    r.voiceGain = static_cast<float> (f.real ("voiceGain", r.voiceGain));
    return r;
}

// Adds no range checks of its own, unlike readStandaloneCountIn: the tempo and meter are stored as
// the field readers return them, and the region's start is not compared with its end.
CountRegionVoiceRequest readCountRegionVoice (const RequestFields& f)
{
    CountRegionVoiceRequest r;
    r.bpm = f.real ("bpm", r.bpm);
    r.numerator = f.integer ("numerator", r.numerator);
    r.denominator = f.integer ("denominator", r.denominator);
    r.regionStartSec = f.real ("regionStartSec", r.regionStartSec);
    r.regionEndSec = f.real ("regionEndSec", r.regionEndSec);
    r.voiceDelaySec = f.real ("voiceDelaySec", r.voiceDelaySec);
    r.voiceSpanSec = f.real ("voiceSpanSec", r.voiceSpanSec);
    r.armAfterCountIn = f.flag ("armAfterCountIn", r.armAfterCountIn);
    r.sectionKey = f.text ("sectionKey", r.sectionKey);
    return r;
}

// The values fill CountJumpTempo by position, so their order must follow the order of its members.
// Missing fields become 0 here, not a default held by the record.
CountJumpTempo readCountJumpTempo (const RequestFields& f)
{
    return { f.real ("bpm", 0.0), f.integer ("numerator", 0), f.integer ("denominator", 0), f.real ("truncateSec", 0.0) };
}

OverlapTransitionRequest readOverlapTransition (const RequestFields& f)
{
    OverlapTransitionRequest r;
    // Converted from the raw value, so a numeric id such as 42 becomes "42".
    r.songId = f.value ("songId").toString();
    r.startPosition = f.real ("startPosition", r.startPosition);
    r.songEndTime = f.real ("songEndTime", r.songEndTime);
    r.fadeIn = f.flag ("fadeIn", r.fadeIn);
    r.fadeDuration = f.real ("fadeDuration", r.fadeDuration);
    r.startImmediately = f.flag ("startImmediately", r.startImmediately);
    r.playCountOverlay = f.flag ("playCountOverlay", r.playCountOverlay);
    r.countOverlayStartSec = f.real ("countOverlayStartSec", r.countOverlayStartSec);
    r.countOverlayEndSec = f.real ("countOverlayEndSec", r.countOverlayEndSec);
    r.overlayDrivesHandoff = f.flag ("overlayDrivesHandoff", r.overlayDrivesHandoff);
    return r;
}

// In the posted rows the outer function runs at dispatch and returns the work to be done later.
// That work holds copies of the values and not the request fields, so it does not depend on the
// request still being there. The engine pointer is copied as well, so the engine must outlive both
// the table and any work still waiting.
void addCountRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    // Being inline, this can reach the engine ahead of a posted row that was dispatched earlier,
    // such as START_COUNT_IN.
    table.add (inlineRow ("SET_COUNT_IN", ungated, leavesExport, [e] (const RequestFields& f) { e->setCountInEnabled (f.flag ("enabled")); }));
    table.add (postedRow ("STOP_COUNT_IN", ungated, leavesExport, [e] (const RequestFields&) { return [e] { e->cancelStandaloneCountIn(); }; }));
    table.add (postedRow ("SET_COUNT_IN_LOOP", ungated, leavesExport, [e] (const RequestFields& f)
    {
        // The capture is evaluated at dispatch, so the count is fixed then, not when the work
        // runs. A missing field gives 0.
        return [e, remaining = f.integer ("remaining", 0)] { e->setCountInLoopsRemaining (remaining); };
    }));
    table.add (postedRow ("SET_BOUNDARY_COUNT_JUMP", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, active = f.flag ("active", false)] { e->setBoundaryCountJump (active); };
    }));
    table.add (postedRow ("UPDATE_COUNT_JUMP_SEEK_TARGET", ungated, leavesExport, [e] (const RequestFields& f)
    {
        // A missing time arrives as -1.0, so the engine can tell it from a jump to 0.0.
        return [e, time = f.real ("timeSeconds", -1.0)] { e->updateCountJumpSeekTarget (time); };
    }));
    table.add (postedRow ("UPDATE_COUNT_IN_SECTION", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, name = f.text ("sectionName")] { e->updateCountInSection (name); };
    }));
    table.add (postedRow ("SET_COUNT_JUMP_TEMPO", ungated, leavesExport, [e] (const RequestFields& f)
    {
        // The whole tempo record is built at dispatch and handed over in one call, so its four
        // values change together.
        return [e, r = readCountJumpTempo (f)] { e->setCountJumpTempo (r); };
    }));
    table.add (postedRow ("CANCEL_OVERLAP_TRANSITION", ungated, leavesExport, [e] (const RequestFields&) { return [e] { e->cancelOverlapTransition(); }; }));
    table.add (postedRow ("START_COUNT_REGION_VOICE", ungated, takesEngine, [e] (const RequestFields& f)
    {
        return [e, r = readCountRegionVoice (f)] { e->startCountRegionVoice (r); };
    }));
    table.add (postedRow ("START_COUNT_IN", ungated, takesEngine, [e] (const RequestFields& f)
    {
        return [e, r = readStandaloneCountIn (f)] { e->startStandaloneCountIn (r); };
    }));
    table.add (postedRow ("SCHEDULE_OVERLAP_TRANSITION", ungated, takesEngine, [e] (const RequestFields& f)
    {
        // The record is captured by value, so two schedule requests dispatched close together keep
        // their own songs and times until each piece of work runs.
        return [e, r = readOverlapTransition (f)] { e->scheduleOverlapTransition (r); };
    }));
}
} // namespace quorvelle
