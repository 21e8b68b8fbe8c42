// The tempo and metre a count jump counts in at, and how much of its bar it cuts.
#pragma once

namespace quorvelle
{
struct CountJumpTempo
{
    double bpm = 0.0;
    int numerator = 0, denominator = 0;
    double truncateSec = 0.0;
};
} // namespace quorvelle
