#pragma once

#include "platform/ThreadsLetGo.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace quorvelle
{
// A loading worker thread: named, created with its owner and started by the request that first
// gives it work. Its body sleeps until it is woken or told to exit, so a bounded stop never has to
// kill it.
// Threads: constructed, started and stopped on the message thread; the body runs on the thread.
// Owns: nothing but the thread.
class LoadWorkerThread : public juce::Thread
{
public:
    using juce::Thread::Thread;

    void run() override
    {
        noteRunningThread();
        while (! threadShouldExit())
            wait (-1);
    }

    // Tells the thread to exit, wakes it and waits up to `timeoutMs` for it; a thread still busy
    // after that is logged and waited for, never killed (every wait of a body is interruptible),
    // unless the system holds it in a call on a file (below).
    bool stopWithin (int timeoutMs) { return stopAfterItsRun (timeoutMs); }

    // How long a thread still ending its run must have been held in a call on a file, without a
    // break, before the end lets it go.
    static constexpr int letGoAfterMs = 1000;

    // True once the end let this thread go (stopWithin answered false): the thread is left to
    // itself, and its object must never be destroyed (its destructor would wait for it).
    bool wasLetGo() const noexcept { return letGo.load(); }

protected:
    // First thing of the body on its thread: the thread's id in the system, for the end to ask.
    void noteRunningThread() noexcept { kernelThreadId = platform::currentKernelThreadId(); }

    // Tells the thread to exit and waits up to `timeoutMs`; a thread still ending a run after that
    // is waited for, never killed, since its stem workers would go on writing into freed memory.
    // A thread the system holds in a call on a file (a look, an open or a read on a medium that
    // has not answered: a disk still waking, a share that hangs) returns only when the medium
    // answers, which no wait of the program can hasten: once it has been held there
    // `letGoAfterMs` without a break, it is let go (false) and counted (platform::threadsLetGo),
    // and the program's end leaves it to itself and ends the process without tearing down.
    bool stopAfterItsRun (int timeoutMs)
    {
        if (letGo.load())
            return false;
        signalThreadShouldExit();
        notify();
        if (waitForThreadToExit (timeoutMs))
            return true;
        juce::Logger::writeToLog (getThreadName() + ": still ending its run after " + juce::String (timeoutMs) + " ms; waiting");
        constexpr int turnMs = 50;
        int heldMs = 0;
        while (! waitForThreadToExit (turnMs))
        {
            heldMs = platform::isInFileCall (kernelThreadId.load()) ? heldMs + turnMs : 0;
            if (heldMs >= letGoAfterMs)
            {
                letGo = true;
                platform::countThreadLetGo();
                juce::Logger::writeToLog (getThreadName() + ": let go: the system holds it in a call on a file whose medium has not answered;"
                                          " what it was doing is dropped");
                return false;
            }
        }
        return true;
    }

private:
    std::atomic<int> kernelThreadId { 0 };
    std::atomic<bool> letGo { false };
};
} // namespace quorvelle
