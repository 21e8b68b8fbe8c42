// Runs a job on a thread of its own that deletes itself when the job ends, and shares one piece of
// work among a few threads at once.
//
// JUCE 7.0.5's `juce::Thread::launch` unlocks the new thread object's start lock after the new
// thread may already have run a short job and deleted that object, a use after free that
// ThreadSanitizer shows for jobs that end at once. The job here first waits until the launch has
// returned.
#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvelle::platform
{
// False when no thread could be made; the job has then not run (and never will).
inline bool launchThread (std::function<void()> job)
{
    auto launched = std::make_shared<juce::WaitableEvent> (true);
    if (! juce::Thread::launch ([launched, job = std::move (job)]
    {
        launched->wait (-1);
        job();
    }))
        return false;
    launched->signal();
    return true;
}

// Ends a thread of ours that was told to exit, however long the machine takes to run it to its end.
// JUCE's `stopThread` with a bound ends an overrunning thread by force, and JUCE's entry point then
// swallows the cancellation's unwind, which aborts the process; a busy machine may well keep an
// idle thread from running for that long. An end later than `logAfterMs` is logged with `logPrefix`.
inline void endThreadUnforced (juce::Thread& thread, int logAfterMs, const juce::String& logPrefix)
{
    thread.signalThreadShouldExit();
    thread.notify();
    if (thread.waitForThreadToExit (logAfterMs))
        return;
    juce::Logger::writeToLog (logPrefix + " " + thread.getThreadName() + " did not end within " + juce::String (logAfterMs) + " ms; waiting for it");
    thread.waitForThreadToExit (-1);
}

// Makes a thread that runs the job it is given; throws std::system_error when no thread can be had,
// std::bad_alloc when no memory can be had for it.
using ThreadStart = std::function<std::thread (const std::function<void()>&)>;

// Runs `work` on the calling thread and on up to `threads` - 1 helper threads at once, and returns
// once every one of them has returned. `work` takes its items from a counter it shares with the
// others until none is left, so a helper that cannot be made (a thread limit, or no memory for
// the thread's state) leaves the others more to do: no item is lost, nothing is thrown for it,
// and the helpers started before it run on. A throw out of `work` on the calling thread leaves
// once the helpers have returned. `start` makes the helpers (empty: std::thread). Returns how
// many threads ran `work`.
inline int runOnThreads (int threads, const std::function<void()>& work, const ThreadStart& start = {})
{
    std::vector<std::thread> helpers;
    // Whatever leaves from here on (a throw out of `work`, or anything else a start throws) leaves
    // once the helpers that were started have returned: a thread is never dropped while it runs.
    struct JoinOnExit
    {
        std::vector<std::thread>& threads;
        ~JoinOnExit()
        {
            for (auto& thread : threads)
                if (thread.joinable())
                    thread.join();
        }
    } joinOnExit { helpers };
    try
    {
        helpers.reserve ((size_t) std::max (0, threads - 1)); // no reallocation below, with a thread in hand
    }
    catch (const std::bad_alloc&)
    {
        threads = 1;
    }
    for (int i = 1; i < threads; ++i)
    {
        try
        {
            helpers.push_back (start != nullptr ? start (work) : std::thread (work));
        }
        catch (const std::system_error&)
        {
            break;
        }
        catch (const std::bad_alloc&)
        {
            break;
        }
    }
    work();
    return 1 + (int) helpers.size();
}
} // namespace quorvelle::platform
