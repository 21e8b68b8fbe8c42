#pragma once

#include <juce_core/juce_core.h>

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
        while (! threadShouldExit())
            wait (-1);
    }

    // Tells the thread to exit, wakes it and waits up to `timeoutMs` for it; a thread still busy
    // after that is logged and waited for, never killed (every wait of a body is interruptible).
    bool stopWithin (int timeoutMs) { return stopAfterItsRun (timeoutMs); }

protected:
    // Tells the thread to exit and waits up to `timeoutMs`; a thread still ending a run after that
    // is waited for, never killed, since its stem workers would go on writing into freed memory.
    bool stopAfterItsRun (int timeoutMs)
    {
        signalThreadShouldExit();
        notify();
        if (waitForThreadToExit (timeoutMs))
            return true;
        juce::Logger::writeToLog (getThreadName() + ": still ending its run after " + juce::String (timeoutMs) + " ms; waiting");
        return waitForThreadToExit (-1);
    }
};
} // namespace quorvelle
