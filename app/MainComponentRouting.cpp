// The routing rows of the dispatcher: bus routing to device outputs, per-type channel overrides
// and the split monitor.
#include "app/MainComponent.h"
#include "app/RowFields.h"

namespace quorvelle
{
void MainComponent::registerRoutingActions()
{
    dispatchTable.add ("SET_BUS_ROUTING", DispatchMode::posted, [this] (const juce::var& message)
    {
        // Written before the size test, so a refused request leaves this line in the log too.
        engineOperations.debugLog ("[BRIDGE-IN] SET_BUS_ROUTING received (will reach setBusRouting via callAsync)");
        const auto routing = message.getProperty ("routing", {});
        // Only an object's entries are counted, and a count equal to the cap still passes. A
        // "routing" that is absent or not an object skips the test and goes to setBusRouting as it
        // came.
        if (auto* routes = routing.getDynamicObject(); routes != nullptr && routes->getProperties().size() > row_fields::limits::routes)
        {
            // The request is refused as a whole: no route of it is applied, and the error event
            // carries both the count and the cap.
            row_fields::logRefused ("SET_BUS_ROUTING.routing", routes->getProperties().size(), row_fields::limits::routes);
            engineOperations.sendAudioConfigError ("setBusRouting", "Routing refused: " + juce::String (routes->getProperties().size())
                                                                   + " routes, at most " + juce::String (row_fields::limits::routes));
            return;
        }
        engineOperations.setBusRouting (routing);
    });

    dispatchTable.add ("SET_CHANNEL_OVERRIDES", DispatchMode::posted, [this] (const juce::var& message)
    {
        engineOperations.setChannelOverrides (message.getProperty ("overrides", {}));
    });

    dispatchTable.add ("SET_SPLIT_MONITOR", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        // An absent "enabled" reads as false, so such a request switches the split monitor off.
        const bool enabled = (bool) message.getProperty ("enabled", false);
        // The text holds a dash as raw UTF-8 bytes, so it needs CharPointer_UTF8; juce::String
        // expects plain ASCII from a bare char pointer.
        engineOperations.debugLog ("[BRIDGE-IN] SET_SPLIT_MONITOR enabled=" + juce::String (enabled ? "Y" : "N")
                              + juce::String (juce::CharPointer_UTF8 (" (solo flags en splitRouter/multiBusRouter \xe2\x80\x94 no reconfigura el device)")));
        engineOperations.setSplitMonitor (enabled);
    });
}
} // namespace quorvelle
