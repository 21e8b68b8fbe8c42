// The click-section rows: a section started from its record, cancelled, its loop switched off and
// on, its repeat and loop flags and its next seek target. All inline and held by the engine gate;
// only the start takes the engine back from an export.
#include "bridge/rows/Rows.h"

#include "core/LogText.h"

namespace quorvelle
{
using namespace rows;

namespace
{
// The quotes make an empty value visible in the log as "" instead of a gap. Quotes inside the text
// are not escaped.
juce::String quoted (const juce::String& text)
{
    return "\"" + text + "\"";
}

// A missing or non-array value counts as 0, so the log line can be built before anything has
// looked at the shape of the indications.
int elementCount (const juce::var& value)
{
    const auto* array = value.getArray();
    return array != nullptr ? array->size() : 0;
}

// Logs the record after defaults were filled in, so a field left out of the request shows the
// value the engine will receive. The indications appear as a count, and the seek target with three
// decimals: 12.5 is written 12.500.
void logClickSection (EngineOperations& e, const ClickSectionRequest& r)
{
    e.debugLog ("Native: START_CLICK_SECTION entryId=" + r.entryId + " mode=" + r.mode + " bpm=" + juce::String (r.bpm) + " ts="
                + juce::String (r.numerator) + "/" + juce::String (r.denominator) + " bars=" + juce::String (r.bars)
                + " indications=" + juce::String (elementCount (r.indications)) + " warnNext=ind=" + quoted (r.warningIndicationId)
                + " sec=" + quoted (r.warningSectionName) + " warnSelf=ind=" + quoted (r.warningSelfIndicationId)
                + " sec=" + quoted (r.warningSelfSectionName) + " repeat=" + logText::trueFalse (r.repeatOnce)
                + " suppressFirstFire=" + logText::trueFalse (r.suppressFirstFire) + " seek=" + juce::String (r.nextSeekTarget, 3));
}
} // namespace

// Most fallbacks are the record's own initial values, passed back in as the default, so changing a
// default in ClickSectionRequest changes it here too.
ClickSectionRequest readClickSection (const RequestFields& f)
{
    ClickSectionRequest r;
    r.entryId = f.text ("entryId");
    // This fallback is set here rather than taken from the record.
    r.mode = f.text ("mode", "fixed");
    r.bpm = f.real ("bpm", r.bpm);
    r.numerator = f.integer ("numerator", r.numerator);
    r.denominator = f.integer ("denominator", r.denominator);
    r.bars = f.integer ("bars", r.bars);
    r.nextSeekTarget = f.number ("nextSeekTarget", r.nextSeekTarget);
    // Kept as the raw value; nothing in this function checks or parses its elements.
    r.indications = f.value ("indications");
    r.warningIndicationId = f.text ("warningIndicationId");
    r.warningSectionName = f.text ("warningSectionName");
    r.warningSelfIndicationId = f.text ("warningSelfIndicationId");
    r.warningSelfSectionName = f.text ("warningSelfSectionName");
    r.repeatOnce = f.flag ("repeatOnce", r.repeatOnce);
    r.suppressFirstFire = f.flag ("suppressFirstFire", r.suppressFirstFire);
    return r;
}

void addClickSectionRows (DispatchTable& table, EngineOperations& engine)
{
    // The handlers copy this pointer, so the engine must outlive the table that holds them.
    auto* const e = &engine;
    table.add (inlineRow ("START_CLICK_SECTION", gated, takesEngine, [e] (const RequestFields& f)
    {
        // Read once, then logged and started from the same record, so the log cannot differ from
        // what the engine is given.
        const auto r = readClickSection (f);
        logClickSection (*e, r);
        e->startClickSection (r);
    }));
    table.add (inlineRow ("CANCEL_CLICK_SECTION", gated, leavesExport, [e] (const RequestFields&)
    {
        e->debugLog ("Native: CANCEL_CLICK_SECTION");
        e->cancelClickSection();
    }));
    // This row and the next read no fields, so they carry no entry id, unlike
    // SET_CLICK_SECTION_LOOP below.
    table.add (inlineRow ("CLICK_SECTION_DEACTIVATE_LOOP", gated, leavesExport, [e] (const RequestFields&)
    {
        e->debugLog ("Native: CLICK_SECTION_DEACTIVATE_LOOP");
        e->deactivateLoop();
    }));
    table.add (inlineRow ("CLICK_SECTION_REACTIVATE_LOOP", gated, leavesExport, [e] (const RequestFields&)
    {
        e->debugLog ("Native: CLICK_SECTION_REACTIVATE_LOOP");
        e->reactivateLoop();
    }));
    table.add (inlineRow ("SET_CLICK_SECTION_REPEAT", gated, leavesExport, [e] (const RequestFields& f)
    {
        // The id is handed on as received; whether it names a current section is not checked in
        // this row.
        const auto entryId = f.text ("entryId");
        const auto repeat = f.flag ("repeat");
        e->debugLog ("Native: SET_CLICK_SECTION_REPEAT entryId=" + entryId + " value=" + logText::trueFalse (repeat));
        e->setRepeat (entryId, repeat);
    }));
    table.add (inlineRow ("SET_CLICK_SECTION_LOOP", gated, leavesExport, [e] (const RequestFields& f)
    {
        const auto entryId = f.text ("entryId");
        const auto enabled = f.flag ("enabled");
        e->debugLog ("Native: SET_CLICK_SECTION_LOOP entryId=" + entryId + " value=" + logText::trueFalse (enabled));
        e->setLoopFixed (entryId, enabled);
    }));
    table.add (inlineRow ("SET_CLICK_SECTION_NEXT_SEEK_TARGET", gated, leavesExport, [e] (const RequestFields& f)
    {
        const auto entryId = f.text ("entryId");
        // A request without a target passes -1.0, which stays distinct from a real target of 0.0
        // and is logged as -1.000.
        const auto target = f.number ("target", -1.0);
        const auto warningIndicationId = f.text ("warningIndicationId"), warningSectionName = f.text ("warningSectionName");
        e->debugLog ("Native: SET_CLICK_SECTION_NEXT_SEEK_TARGET entryId=" + entryId + " target=" + juce::String (target, 3)
                     + " warnInd=" + quoted (warningIndicationId) + " warnSec=" + quoted (warningSectionName));
        // The target and both warning texts go in a single call, so a request that leaves the
        // texts out still passes their fallbacks along with the new target.
        e->setNextSeekTarget (entryId, target, warningIndicationId, warningSectionName);
    }));
}
} // namespace quorvelle
