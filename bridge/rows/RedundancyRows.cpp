// The redundancy link's actions. All run on a later turn of the message loop and none is
// answered: the link reports through its own events.
#include "bridge/rows/ServiceRows.h"

#include "net/redundancy/RedundancyEngine.h"

namespace quorvelle
{
namespace
{
juce::String readText (const juce::var& message, const char* key, const juce::String& fallback = {})
{
    const auto* object = message.getDynamicObject();
    return object != nullptr && object->hasProperty (key) ? object->getProperty (key).toString() : fallback;
}
} // namespace

void addRedundancyRows (DispatchTable& table, RedundancyEngine& redundancy)
{
    auto* const link = &redundancy;
    table.add ("REDUNDANCY_ENABLE", DispatchMode::posted, [link] (const juce::var& message)
    {
        link->enable (readText (message, "role", "auto"), readText (message, "pin"));
    });

    table.add ("REDUNDANCY_DISABLE", DispatchMode::posted, [link] (const juce::var&) { link->disable(); });

    table.add ("REDUNDANCY_FORCE_TAKEOVER", DispatchMode::posted, [link] (const juce::var&)
    {
        juce::Logger::writeToLog ("[Redundancy] Manual takeover requested");
        link->failover ("manual");
    });

    // The manifest and the negative acknowledgement share one branch.
    const auto forwardToPeer = [link] (const juce::var& message)
    {
        if (message.getProperty ("action", {}).toString() == "REDUNDANCY_SEND_MANIFEST")
            link->sendManifest (readText (message, "manifest"));
        else
            link->sendSongNack (readText (message, "songId"), readText (message, "title"));
    };
    table.add ("REDUNDANCY_SEND_MANIFEST", DispatchMode::posted, forwardToPeer);
    table.add ("REDUNDANCY_SONG_NACK", DispatchMode::posted, forwardToPeer);
}
} // namespace quorvelle
