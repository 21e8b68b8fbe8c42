// Runs a job on a thread of its own that deletes itself when the job ends.
//
// JUCE 7.0.5's `juce::Thread::launch` unlocks the new thread object's start lock after the new
// thread may already have run a short job and deleted that object, a use after free that
// ThreadSanitizer shows for jobs that end at once. The job here first waits until the launch has
// returned.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <utility>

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
} // namespace quorvelle::platform
