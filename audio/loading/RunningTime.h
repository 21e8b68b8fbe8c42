// Time in which the program could run, for the watches that judge a worker by how long it has
// gone without progress (the decode watch, the fetch's speed floor).
//
// The watching thread reads its clock once per turn of a loop whose wait is `waitMs`. A turn that
// took far longer than its wait was spent with the whole program held (the process stopped, the
// machine suspended, heavy swapping): no worker could make progress then, so of such a turn only
// `waitMs` plus `slackMs` counts. A turn that is merely late on a loaded machine counts whole.
//
// Threads: one watching thread at a time. Owns: its last reading and the counted total.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace quorvelle
{
class RunningTime
{
public:
    // The most one turn counts beyond its wait.
    static constexpr double slackMs = 400.0;

    // A clock in milliseconds (null: the steady clock); the first reading is taken now.
    explicit RunningTime (double waitMsIn, std::function<double()> clockMsIn = {})
        : waitMs (waitMsIn), clockMs (clockMsIn != nullptr ? std::move (clockMsIn) : std::function<double()> (steadyMs)), last (clockMs())
    {
    }

    // Ends one turn: the milliseconds it counts, added to the total.
    double tick()
    {
        const auto now = clockMs();
        const auto counted = std::clamp (now - last, 0.0, waitMs + slackMs);
        last = now;
        total += counted;
        return counted;
    }

    // Everything counted so far.
    double elapsed() const noexcept { return total; }

    static double steadyMs()
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }

private:
    const double waitMs;
    const std::function<double()> clockMs;
    double last = 0.0, total = 0.0;
};
} // namespace quorvelle
