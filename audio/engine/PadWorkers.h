// Short-lived threads of the pads (decodes, queue worker, chain clean-ups), counted so that the
// pad bank's end waits for them: they touch the cache, the read-ahead thread, the engine's readers.
// Threads: `launch` from any thread; the destructor raises `stopping` and waits for every job.
#pragma once

#include "platform/ThreadLaunch.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvelle
{
class PadWorkers final
{
public:
    PadWorkers() = default;
    ~PadWorkers()
    {
        stopping = true;
        std::unique_lock<std::mutex> lk (lock);
        idle.wait (lk, [this] { return active == 0; });
    }

    void launch (std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            ++active;
        }
        // The job stays reachable here in case no thread can be made; only the running side
        // empties it, so what it owns dies on that side.
        auto held = std::make_shared<std::function<void()>> (std::move (job));
        const auto run = [this, held]
        {
            (*held)();
            *held = nullptr; // what the job owned dies here, before the count drops
            const std::lock_guard<std::mutex> g (lock);
            --active;
            idle.notify_all();
            // Nothing of this object is touched once the count has dropped and the lock is released.
        };
        if (! platform::launchThread (run))
            run(); // no thread to be had: the job still runs, here, and is counted out
    }

    // Raised when the engine goes: decodes stop between chunks.
    std::atomic<bool> stopping { false };

private:
    std::mutex lock;
    std::condition_variable idle;
    int active = 0;

    JUCE_DECLARE_NON_COPYABLE (PadWorkers)
};
} // namespace quorvelle
