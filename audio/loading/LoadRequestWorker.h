#pragma once

#include "audio/loading/LoadWorkerThread.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace quorvelle
{
// A loading worker that runs one request at a time. A new request replaces the one waiting and
// tells the run in progress to end (the run's generation is no longer current, so it posts nothing
// more); the thread takes the new request once that run has returned. Nothing is ever killed.
// Threads: `submit`, `cancelRun` and `stopWithin` on the owner's thread (the message thread);
// `isBusy` and `isCurrent` from any thread; `runRequest` on this thread.
// Owns: the waiting request, the generation counter and the busy flag.
template <typename Request>
class LoadRequestWorker : public LoadWorkerThread
{
public:
    LoadRequestWorker (const juce::String& threadName, juce::Thread::Priority priorityIn) : LoadWorkerThread (threadName), priority (priorityIn) {}

    // True while a run is in progress or a request waits.
    bool isBusy() const noexcept { return busy.load(); }
    // True while the run that `runGeneration` names is still the one wanted.
    bool isCurrent (juce::uint64 runGeneration) const noexcept { return generation.load() == runGeneration; }

    // For tests: the thread is never started, as under a thread limit.
    void setThreadRefusalForTesting (bool refuse) { refuseThreadsForTesting = refuse; }

    // Ends the run in progress and drops a waiting request. Returns at once.
    void cancelRun()
    {
        const std::scoped_lock lock (requestLock);
        pending.reset();
        ++generation;
    }

    // Ends the run and the thread: waits `timeoutMs`, then logs and keeps waiting.
    bool stopWithin (int timeoutMs)
    {
        cancelRun();
        return stopAfterItsRun (timeoutMs);
    }

    void run() final
    {
        noteRunningThread();
        while (! threadShouldExit())
        {
            std::optional<Request> request;
            juce::uint64 runGeneration = 0;
            {
                const std::scoped_lock lock (requestLock);
                request.swap (pending);
                runGeneration = generation.load();
                if (! request.has_value())
                    busy = false;
            }
            if (! request.has_value())
            {
                wait (-1);
                continue;
            }
            runRequest (*request, runGeneration);
        }
        busy = false;
    }

protected:
    // Replaces the waiting request and starts the thread on first use.
    void submit (Request request)
    {
        {
            const std::scoped_lock lock (requestLock);
            pending = std::move (request);
            ++generation;
            busy = true;
        }
        if (! isThreadRunning() && (refuseThreadsForTesting || ! startThread (priority)))
        {
            // No thread to run it (a thread limit): the request is answered now with that reason,
            // never left waiting for a thread that does not exist. A later request tries again.
            std::optional<Request> refused;
            {
                const std::scoped_lock lock (requestLock);
                refused.swap (pending);
                busy = false;
            }
            juce::Logger::writeToLog (getThreadName() + ": no thread for the request (the system refused a thread)");
            if (refused.has_value())
                refuseRequest (*refused, "the system refused a thread");
            return;
        }
        notify();
    }

    // A request that no thread could take, on the caller's thread: the subclass answers it with
    // `why` as it answers a request whose every item found no thread.
    virtual void refuseRequest (Request& request, const juce::String& why) = 0;

    bool runShouldStop (juce::uint64 runGeneration) const noexcept { return threadShouldExit() || generation.load() != runGeneration; }

    // One run, on this thread; it returns soon after runShouldStop (runGeneration) turns true.
    virtual void runRequest (Request& request, juce::uint64 runGeneration) = 0;

private:
    const juce::Thread::Priority priority;
    std::mutex requestLock;
    std::optional<Request> pending;
    std::atomic<juce::uint64> generation { 0 };
    std::atomic<bool> busy { false };
    bool refuseThreadsForTesting = false;
};
} // namespace quorvelle
