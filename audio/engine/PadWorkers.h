// Short-lived threads of the pads (decodes, stream opens, queue worker, chain clean-ups), counted
// so that the pad bank's end waits for them: they touch the cache, the read-ahead thread, the
// engine's readers.
// Threads: `launch` from any thread; the destructor raises `stopping` and waits for every job.
#pragma once

#include "platform/ThreadLaunch.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvelle
{
class PadWorkers final
{
public:
    // Starts one thread; `startThread` stands for platform::launchThread (false: no thread made,
    // the job not run). Tests pass one that refuses.
    using Launcher = std::function<bool (std::function<void()>)>;

    PadWorkers() = default;
    explicit PadWorkers (Launcher startThread) : launcher (std::move (startThread)) {}
    ~PadWorkers()
    {
        stopping = true;
        std::unique_lock<std::mutex> lk (lock);
        idle.wait (lk, [this] { return active == 0; });
    }

    // Runs `job` on a thread of its own. False when no thread could be had: the job is refused, not
    // run (never on the caller, whose thread may be the message thread), and what it owns goes with
    // it here; the refusal is logged, and the caller reports it as the job's failure.
    bool launch (std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            ++active;
        }
        auto run = [this, job = std::move (job)]() mutable
        {
            job();
            job = nullptr; // what the job owned dies here, before the count drops
            countOut();
            // Nothing of this object is touched once the count has dropped and the lock is released.
        };
        if (launcher != nullptr ? launcher (std::move (run)) : platform::launchThread (std::move (run)))
            return true;
        countOut();
        juce::Logger::writeToLog ("PadWorkers: job refused: no thread could be started");
        return false;
    }

    // Raised when the engine goes: decodes stop between chunks.
    std::atomic<bool> stopping { false };

private:
    void countOut()
    {
        const std::lock_guard<std::mutex> g (lock);
        --active;
        idle.notify_all();
    }

    const Launcher launcher;
    std::mutex lock;
    std::condition_variable idle;
    int active = 0;

    JUCE_DECLARE_NON_COPYABLE (PadWorkers)
};
} // namespace quorvelle
