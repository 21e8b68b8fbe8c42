#pragma once

#include <cstddef>
#include <vector>

namespace quorvelle::test
{
// The spacing of evenly spaced `positions`: the slope of their least-squares line over their index.
inline double fittedSpacing (const std::vector<double>& positions)
{
    const auto n = (double) positions.size();
    double sumI = 0.0, sumP = 0.0, sumIP = 0.0, sumII = 0.0;
    for (size_t i = 0; i < positions.size(); ++i)
    {
        sumI += (double) i;
        sumP += positions[i];
        sumIP += (double) i * positions[i];
        sumII += (double) i * (double) i;
    }
    return (n * sumIP - sumI * sumP) / (n * sumII - sumI * sumI);
}
} // namespace quorvelle::test
