// The pad rows: the two slots (posted; a slot change replaces pad mixer inputs, so it takes the
// engine back from an export), the continue flags, the pad master stage, the cache (preload,
// release) and the performance level that sets the pads' memory budget.
#include "bridge/rows/Rows.h"

namespace quorvelle
{
using namespace rows;

void addPadRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    using namespace row_fields;
    const auto slotRow = [&table, e] (const char* name, void (EngineOperations::*update) (bool, const juce::String&, float, float))
    {
        table.add (postedRow (name, ungated, takesEngine, [e, update] (const RequestFields& f)
        {
            return [e, update, enabled = flag (f.request, "enabled"), file = text (f.request, "file"), volume = number (f.request, "volume"),
                    fade = number (f.request, "fadeTime")] { (e->*update) (enabled, file, volume, fade); };
        }));
    };
    slotRow ("UPDATE_PAD", &EngineOperations::updatePad);
    slotRow ("UPDATE_PAD2", &EngineOperations::updatePad2);

    const auto padRow = [&table] (const char* name, EngineGate gate, std::function<void (const RequestFields&)> work)
    {
        table.add (inlineRow (name, gate, leavesExport, std::move (work)));
    };
    padRow ("SET_CONTINUE_PAD", ungated, [e] (const RequestFields& f) { e->setContinuePad (flag (f.request, "pad1"), flag (f.request, "pad2")); });
    padRow ("SET_PAD_MASTER_VOLUME", ungated, [e] (const RequestFields& f) { e->setPadMasterVolume (number (f.request, "volume")); });
    padRow ("SET_PAD_MASTER_LPF", ungated, [e] (const RequestFields& f) { e->setPadMasterLowPass (number (f.request, "frequency")); });
    padRow ("SET_PAD_MASTER_HPF", ungated, [e] (const RequestFields& f) { e->setPadMasterHighPass (number (f.request, "frequency")); });
    // The file's failure forgotten, its decode queued into the pad cache.
    padRow ("PRELOAD_PAD", gated, [e] (const RequestFields& f)
    {
        const auto file = text (f.request, "file");
        e->forgetFailedPadFile (file);
        e->requestPadDecode (file, [] (std::shared_ptr<LoadedPad>) {}, true);
    });
    padRow ("RELEASE_PAD", gated, [e] (const RequestFields& f) { e->releasePad (text (f.request, "file")); });
    padRow ("RELEASE_ALL_PADS", ungated, [e] (const RequestFields&) { e->releaseAllPads(); });
    padRow ("SET_PERFORMANCE_LEVEL", gated, [e] (const RequestFields& f) { e->setPerformanceLevel (text (f.request, "level")); });
}
} // namespace quorvelle
