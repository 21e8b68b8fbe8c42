// The mixer rows: track, guide, metronome, bus and master levels, mutes, solos, the click and
// guide sources and the guide state. All inline except the bus level, which is posted; none of
// them waits for the engine or takes it back from an export.
#include "bridge/rows/Rows.h"

#include "audio/engine/MixerOrders.h"

namespace quorvelle
{
using namespace rows;

TrackLevel readTrackLevel (const RequestFields& f)
{
    return { row_fields::text (f.request, "id"), row_fields::number (f.request, "volume") };
}

void addMixerRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    const auto mixerRow = inlineRowsWith (table, ungated, leavesExport);
    using namespace row_fields;
    mixerRow ("SET_TRACK_VOLUME", [e] (const RequestFields& f) { e->setTrackVolume (readTrackLevel (f)); });
    mixerRow ("SET_TRACK_MUTE", [e] (const RequestFields& f) { e->setTrackMute (text (f.request, "id"), flag (f.request, "muted")); });
    mixerRow ("SET_TRACK_SOLO", [e] (const RequestFields& f) { e->setTrackSolo (text (f.request, "id"), flag (f.request, "soloed")); });
    mixerRow ("SET_MASTER_VOLUME", [e] (const RequestFields& f) { e->setMasterVolume (number (f.request, "volume")); });
    mixerRow ("BATCH_MIX_STATE", [e] (const RequestFields& f) { applyBatchMixState (*e, f.request); });
    mixerRow ("UPDATE_METRONOME", [e] (const RequestFields& f) { applyUpdateMetronome (*e, f.request); });
    // Internal exactly for "INT" (case-sensitive); anything else is the song's own stems.
    mixerRow ("SET_CLICK_SOURCE", [e] (const RequestFields& f) { e->setClickSource (text (f.request, "source") == "INT"); });
    mixerRow ("SET_GUIDE_SOURCE", [e] (const RequestFields& f) { e->setGuideSource (text (f.request, "source") == "INT"); });
    mixerRow ("SET_METRONOME_MUTE", [e] (const RequestFields& f) { e->setMetronomeMute (flag (f.request, "muted")); });
    mixerRow ("SET_METRONOME_SOLO", [e] (const RequestFields& f) { e->setMetronomeSolo (flag (f.request, "soloed")); });
    mixerRow ("SET_GUIDE_VOLUME", [e] (const RequestFields& f) { e->setGuideVolume (number (f.request, "volume")); });
    mixerRow ("SET_GUIDE_MUTE", [e] (const RequestFields& f) { e->setGuideMute (flag (f.request, "muted")); });
    mixerRow ("SET_GUIDE_SOLO", [e] (const RequestFields& f) { e->setGuideSolo (flag (f.request, "soloed")); });
    mixerRow ("UPDATE_GUIDE_STATE", [e] (const RequestFields& f)
    {
        e->updateGuideState (flag (f.request, "looping"), flag (f.request, "repeating"), text (f.request, "queuedSection"));
    });
    table.add (postedRow ("SET_BUS_VOLUME", ungated, leavesExport, [e] (const RequestFields& f)
    {
        return [e, groupId = text (f.request, "groupId"), volume = number (f.request, "volume")] { e->setBusVolume (groupId, volume); };
    }));
}
} // namespace quorvelle
