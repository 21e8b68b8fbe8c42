/*
 * Converts song time to quarter notes counted from the first downbeat and back, in straight lines
 * between the beats of a table, or at a constant tempo when none is bound. A bind comes before the
 * conversions and keeps pointers into the records, which must therefore outlive their use. With
 * mixed denominators both directions share a cursor that walks from the beat last asked for:
 * nearby positions are cheap, but a conversion changes state.
 */
#include "audio/graph/SyncTimeline.h"

#include <algorithm>
#include <cmath>

namespace quorvelle
{
namespace
{
// The shortest beat interval taken at face value: two beats at one time would stop the position.
constexpr double minimumInterval = 1.0e-4;
} // namespace

void SyncTimeline::bind (const SongTimingRecords& records, double originalBpm) noexcept
{
    quarterPerSecond = (originalBpm > 0.0 ? originalBpm : 120.0) / 60.0;
    const auto count = records.useBeatmap ? records.beatmap.size() : 0;
    if (count < 2)
    {
        beatTimes = nullptr;
        beats = 0;
        boundData = nullptr;
        boundBeats = -1;
        return;
    }

    const auto* map = &records.timeSignatureMap;
    const bool useMap = records.useTimeSignatureMap && ! map->empty();
    bool same = true;
    if (useMap)
        for (const auto& entry : *map)
            same = same && entry.denominator == map->front().denominator;

    // Binding the same table again keeps the cursor and the downbeat, which saves the walk from
    // beat 0.
    const bool changed = boundData != records.beatmap.beatTimes.data() || boundBeats != count || useMap != useSignatureMap
                         || denominator != records.denominator || signatureMap != map || uniform != same;
    beatTimes = &records.beatmap.beatTimes;
    signatureMap = map;
    useSignatureMap = useMap;
    denominator = records.denominator;
    beats = count;
    uniform = same;
    if (! changed)
        return;

    boundData = records.beatmap.beatTimes.data();
    boundBeats = count;
    cursorBeat = 0;
    cursorQuarter = 0.0;
    int32_t first = 0;
    // Beats before the first one numbered 1 get negative positions: after one pickup quarter, the
    // table's first beat is at -1.
    while (first < count && records.beatmap.beatNumbers[(size_t) first] != 1)
        ++first;
    if (first == count)
        first = 0;
    downbeatQuarter = 0.0;
    downbeatQuarter = quartersToBeat (first);
}

void SyncTimeline::bindConstant (double bpm) noexcept
{
    quarterPerSecond = (bpm > 0.0 ? bpm : 120.0) / 60.0;
    beatTimes = nullptr;
    beats = 0;
    // Makes a later bind to a table count as changed, so its downbeat is worked out afresh.
    boundData = nullptr;
    boundBeats = -1;
}

double SyncTimeline::quartersPerBeat (int32_t beat) const noexcept
{
    int32_t d = denominator;
    if (useSignatureMap)
        if (const auto* entry = core::signatureEntryAt (*signatureMap, beatTime (beat)))
            d = entry->denominator;
    return 4.0 / (double) std::max (1, d);
}

double SyncTimeline::intervalAfter (int32_t beat) const noexcept
{
    return std::max (minimumInterval, beatTime (beat + 1) - beatTime (beat));
}

double SyncTimeline::quartersToBeat (int32_t beat) noexcept
{
    if (uniform)
        return (double) beat * quartersPerBeat (0);
    // Four quarter beats followed by eighths put beat 6 at 4 x 1 + 2 x 0.5 = 5. Stepping back
    // subtracts the same beats that stepping forward added.
    while (cursorBeat < beat)
        cursorQuarter += quartersPerBeat (cursorBeat++);
    while (cursorBeat > beat)
        cursorQuarter -= quartersPerBeat (--cursorBeat);
    return cursorQuarter;
}

double SyncTimeline::quarterAt (double songTime) noexcept
{
    if (beatTimes == nullptr)
        return songTime * quarterPerSecond;

    const auto& times = *beatTimes;
    const auto end = times.begin() + beats;
    auto i = (int32_t) (std::upper_bound (times.begin(), end, songTime) - times.begin()) - 1;
    // Leaves a following beat for `intervalAfter` and extends the end intervals beyond the table:
    // quarter beats at 0.5, 1.0 and 1.5 s put 1.75 s at 1 + 0.75 / 0.5 = 2.5, before the downbeat
    // is taken off.
    i = std::clamp (i, 0, beats - 2);
    const auto q = quartersToBeat (i) + (songTime - beatTime (i)) / intervalAfter (i) * quartersPerBeat (i);
    return q - downbeatQuarter;
}

double SyncTimeline::songTimeAtQuarter (double quarter) noexcept
{
    if (beatTimes == nullptr)
        return quarter / quarterPerSecond;

    const auto q = quarter + downbeatQuarter;
    int32_t i;
    if (uniform)
    {
        i = (int32_t) std::floor (q / quartersPerBeat (0));
    }
    else
    {
        // Starts from the cursor, since successive pulses lie close together; at most one of the
        // two loops moves `i`.
        i = std::clamp (cursorBeat, 0, beats - 2);
        while (i < beats - 2 && quartersToBeat (i + 1) <= q)
            ++i;
        while (i > 0 && quartersToBeat (i) > q)
            --i;
    }
    i = std::clamp (i, 0, beats - 2);
    return beatTime (i) + (q - quartersToBeat (i)) / quartersPerBeat (i) * intervalAfter (i);
}
} // namespace quorvelle
