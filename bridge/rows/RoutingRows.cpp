// The routing rows: bus routing to device outputs (a routing of too many routes is refused at
// dispatch, with the device's configuration error), per-type channel overrides and the split
// monitor. Each takes the engine back from an export.
#include "bridge/rows/Rows.h"

namespace quorvelle
{
using namespace rows;

void addRoutingRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    table.add (postedRow ("SET_BUS_ROUTING", gated, takesEngine, [e] (const RequestFields& f) -> std::function<void()>
    {
        e->debugLog ("[BRIDGE-IN] SET_BUS_ROUTING received (will reach setBusRouting via callAsync)");
        const auto routing = f.value ("routing");
        if (auto* routes = routing.getDynamicObject(); routes != nullptr && routes->getProperties().size() > row_fields::limits::routes)
        {
            row_fields::logRefused ("SET_BUS_ROUTING.routing", routes->getProperties().size(), row_fields::limits::routes);
            e->sendAudioConfigError ("setBusRouting", "Routing refused: " + juce::String (routes->getProperties().size()) + " routes, at most "
                                                          + juce::String (row_fields::limits::routes));
            return {};
        }
        // Read once here; a routing that is not an object reaches nothing (the export is still
        // taken back, as for any routing).
        return [e, request = readBusRouting (routing)]
        {
            if (request.has_value())
                e->setBusRouting (*request);
        };
    }));
    table.add (postedRow ("SET_CHANNEL_OVERRIDES", ungated, takesEngine, [e] (const RequestFields& f)
    {
        return [e, overrides = f.value ("overrides")] { e->setChannelOverrides (overrides); };
    }));
    table.add (inlineRow ("SET_SPLIT_MONITOR", gated, takesEngine, [e] (const RequestFields& f)
    {
        const bool enabled = (bool) f.request.getProperty ("enabled", false);
        e->debugLog ("[BRIDGE-IN] SET_SPLIT_MONITOR enabled=" + juce::String (enabled ? "Y" : "N")
                     + juce::String (juce::CharPointer_UTF8 (" (solo flags en splitRouter/multiBusRouter \xe2\x80\x94 no reconfigura el device)")));
        e->setSplitMonitor (enabled);
    }));
}
} // namespace quorvelle
