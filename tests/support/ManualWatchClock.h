// A clock for a watch that counts running time (RunningTime), in a test's hands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorvelle::test
{
// The watch's clock in the test's hands: it stands still until the test moves it on, a step the
// watch counts whole at a time, and each step is taken by a turn of the watch before `advance`
// goes on. What the watch counts is then the test's alone, however late the machine runs.
struct ManualWatchClock
{
    static constexpr double stepMs = 500.0; // what one turn counts at most

    std::function<double()> reader()
    {
        return [this]
        {
            const std::scoped_lock lock (mutex);
            ++readings;
            changed.notify_all();
            return nowMs;
        };
    }
    // Moves the clock on by `ms`; true once a turn has counted every step and the watch has
    // finished that turn (bounded wait). First a whole turn at the time as it stands, so that the
    // watch has seen every sign of life given so far and no step is spent on an earlier one. A
    // watch left with nothing to watch takes no more turns: once `watchesNothing` (may be null)
    // answers true, the steps left are not waited for.
    bool advance (double ms, const std::function<bool()>& watchesNothing = {})
    {
        std::unique_lock lock (mutex);
        const auto waitFor = [&] (long until)
        {
            for (int i = 0; i < 2000 && readings < until; ++i)
            {
                if (watchesNothing != nullptr)
                {
                    lock.unlock();
                    const bool nothing = watchesNothing();
                    lock.lock();
                    if (nothing)
                        return true;
                }
                changed.wait_for (lock, std::chrono::milliseconds (10));
            }
            return readings >= until;
        };
        if (! waitFor (readings + 2))
            return false;
        for (double moved = 0.0; moved < ms; moved += stepMs)
        {
            nowMs += stepMs;
            // The next reading counts the step; the one after it comes once that turn has ended.
            if (! waitFor (readings + (moved + stepMs >= ms ? 2 : 1)))
                return false;
        }
        return true;
    }

    std::mutex mutex;
    std::condition_variable changed;
    double nowMs = 0.0;
    long readings = 0;
};
} // namespace quorvelle::test
