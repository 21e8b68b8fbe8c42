// The stretch cache rows: start-up garbage collection, one song's cache, every cache. All inline
// on the message thread; each answers with one debug line and no event.
#include "bridge/rows/Rows.h"

#include "audio/loading/StretchCache.h"
#include "platform/StorageRoot.h"
#include "platform/VarNumber.h"

#include <cmath>
#include <limits>

namespace quorvelle
{
namespace
{
constexpr juce::int64 defaultStretchCacheCap = 2147483648LL;

// "maxTotalBytes" truncated to 64 bits; a value that is not a finite number keeps the default.
juce::int64 readCap (const juce::var& message)
{
    const auto* object = message.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("maxTotalBytes"))
        return defaultStretchCacheCap;
    const auto value = platform::numberOf (object->getProperty ("maxTotalBytes"));
    if (! std::isfinite (value))
        return defaultStretchCacheCap;
    if (value >= 9.2e18)
        return std::numeric_limits<juce::int64>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<juce::int64>::min();
    return (juce::int64) value;
}

juce::StringArray readKeepIds (const juce::var& message)
{
    juce::StringArray ids;
    if (const auto* list = message.getProperty ("keepSongIds", {}).getArray())
        for (const auto& id : *list)
            ids.add (id.toString());
    return ids;
}
} // namespace

void addStretchCacheRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    table.add ("GC_STRETCH_CACHE", DispatchMode::inlineCall, [e] (const juce::var& message)
    {
        e->debugLog (runStretchCacheGc (getStorageRoot(), readKeepIds (message), readCap (message)));
    });

    table.add ("CLEAR_SONG_STRETCH_CACHE", DispatchMode::inlineCall, [e] (const juce::var& message)
    {
        if (const auto line = clearSongStretchCache (getStorageRoot(), message.getProperty ("songId", {}).toString()); line.isNotEmpty())
            e->debugLog (line);
    });

    table.add ("CLEAR_STRETCH_CACHE", DispatchMode::inlineCall, [e] (const juce::var&)
    {
        e->debugLog (clearAllStretchCaches (getStorageRoot()));
    });
}
} // namespace quorvelle
