#pragma once

#include "platform/VarNumber.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle
{
// A song's beat map as a song request carries it ("beatmap": a list of {"time": seconds, "beatNum":
// the beat's number in its bar}), read once where the request arrives: the time and number of
// every entry in the order sent, a missing one read as 0. `listed` is false when the request held
// no list (absent, or not an array): the song has no beat map.
// Threads: a plain value; any thread.
struct SongBeatMap
{
    bool listed = false;
    std::vector<double> times;
    std::vector<int> numbers;

    static SongBeatMap fromList (const juce::var& beatmap)
    {
        SongBeatMap map;
        const auto* beats = beatmap.getArray();
        if (beats == nullptr)
            return map;
        map.listed = true;
        map.times.reserve ((size_t) beats->size());
        map.numbers.reserve ((size_t) beats->size());
        for (const auto& beat : *beats)
        {
            map.times.push_back (platform::numberOf (beat.getProperty ("time", 0.0)));
            map.numbers.push_back ((int) beat.getProperty ("beatNum", 0));
        }
        return map;
    }

    int size() const noexcept { return (int) times.size(); }
    bool empty() const noexcept { return times.empty(); }
};
} // namespace quorvelle
