#pragma once

#include "audio/graph/SongTiming.h"

#include <cstdint>
#include <vector>

namespace quorvelle
{
// Song time against musical position for the sync outputs: the position counts quarter notes from
// the song's first downbeat (the first beat of the beat map numbered 1, else its first beat), each
// beat of the map being worth 4 / denominator quarters of the signature in force at it; between two
// beats the position moves linearly with song time, and beyond the map's ends it goes on at the
// nearest interval's pace. A song without a beat map runs at its recorded tempo from song time 0.
//
// A view: it keeps pointers to the song's timing records, which must stay unchanged while it is
// used (the caller holds their lock). No allocation; lookups walk a cursor from the last beat used,
// so a block's lookups cost a few steps.
class SyncTimeline
{
public:
    // The records the click renders from; `originalBpm` for a song without a beat map.
    void bind (const SongTimingRecords& records, double originalBpm) noexcept;
    // A song without a beat map at `bpm` quarters per minute (tests and the count).
    void bindConstant (double bpm) noexcept;

    double quarterAt (double songTime) noexcept;
    double songTimeAtQuarter (double quarter) noexcept;

private:
    double quartersPerBeat (int32_t beat) const noexcept;
    // The position of beat `beat` counted from beat 0 (walking the cursor).
    double quartersToBeat (int32_t beat) noexcept;
    double beatTime (int32_t beat) const noexcept { return (*beatTimes)[(size_t) beat]; }
    double intervalAfter (int32_t beat) const noexcept;

    const std::vector<double>* beatTimes = nullptr;
    const std::vector<TimeSignatureMapEntry>* signatureMap = nullptr;
    bool useSignatureMap = false;
    int32_t denominator = 4;
    int32_t beats = 0;
    bool uniform = true;
    double quarterPerSecond = 2.0; // no beat map

    // Which map the cursor belongs to, the cursor and the first downbeat's position.
    const double* boundData = nullptr;
    int32_t boundBeats = -1;
    int32_t cursorBeat = 0;
    double cursorQuarter = 0.0;
    double downbeatQuarter = 0.0;
};
} // namespace quorvelle
