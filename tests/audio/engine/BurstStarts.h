#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvelle::test
{
// Output indices where a burst starts: at or above `threshold` after at least `quiet` samples below
// it (the stretcher smears a burst's edges: the threshold sits well above them).
inline std::vector<int64_t> burstStarts (const std::vector<float>& y, float threshold, int quiet)
{
    std::vector<int64_t> starts;
    int below = quiet;
    for (size_t i = 0; i < y.size(); ++i)
    {
        const auto level = std::abs (y[i]);
        if (level >= threshold && below >= quiet)
            starts.push_back ((int64_t) i);
        below = level < threshold ? below + 1 : 0;
    }
    return starts;
}
} // namespace quorvelle::test
