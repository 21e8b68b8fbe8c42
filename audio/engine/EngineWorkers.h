#pragma once

#include "audio/loading/LoadWorkerThread.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace quorvelle
{
class AudioEngine;

// A worker thread of the engine: a loading worker that knows its engine.
class EngineWorkerThread : public LoadWorkerThread
{
public:
    EngineWorkerThread (const juce::String& threadName, AudioEngine& ownerIn) : LoadWorkerThread (threadName), owner (ownerIn) {}

    AudioEngine& getEngine() noexcept { return owner; }

private:
    AudioEngine& owner;
};

// A worker that runs one request at a time. A new request replaces the one waiting and tells the
// run in progress to end (the run's generation is no longer current, so it posts nothing more);
// the thread takes the new request once that run has returned. Nothing is ever killed.
template <typename Request>
class EngineRequestWorker : public EngineWorkerThread
{
public:
    EngineRequestWorker (const juce::String& threadName, AudioEngine& ownerIn, juce::Thread::Priority priorityIn)
        : EngineWorkerThread (threadName, ownerIn), priority (priorityIn)
    {
    }

    // True while a run is in progress or a request waits.
    bool isBusy() const noexcept { return busy.load(); }
    // True while the run that `runGeneration` names is still the one wanted.
    bool isCurrent (juce::uint64 runGeneration) const noexcept { return generation.load() == runGeneration; }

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
        if (! isThreadRunning())
            startThread (priority);
        notify();
    }

    bool runShouldStop (juce::uint64 runGeneration) const noexcept { return threadShouldExit() || generation.load() != runGeneration; }

    // One run, on this thread; it returns soon after runShouldStop (runGeneration) turns true.
    virtual void runRequest (Request& request, juce::uint64 runGeneration) = 0;

private:
    const juce::Thread::Priority priority;
    std::mutex requestLock;
    std::optional<Request> pending;
    std::atomic<juce::uint64> generation { 0 };
    std::atomic<bool> busy { false };
};
} // namespace quorvelle
