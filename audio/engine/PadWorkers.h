// Threads of the pads (decodes, stream opens, chain clean-ups, and the read-ahead of each
// streaming pad, which runs as long as its pad) and of the stretch restore, under the watch of
// WatchedWork: the owner's end raises `stopping` and waits for every job, but never longer than a
// job keeps showing signs of life (a read stuck in a hung share is abandoned a second after the
// stop, and the end goes on). A job that asks for it (a pad's decode or open) is also abandoned,
// and answered, once its read stalls; a read-ahead is not (its ring plays on while its read waits).
// Threads: `launch` from any thread; the destructor raises `stopping` and waits for every job.
#pragma once

#include "audio/loading/WatchedWork.h"
#include "platform/ThreadLaunch.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <utility>

namespace quorvelle
{
class PadWorkers final
{
public:
    // Starts one thread; `startThread` stands for platform::launchThread (false: no thread made,
    // the job not run). Tests pass one that refuses.
    using Launcher = WatchedWork::Launcher;

    PadWorkers() : work ("read a pad") {}
    explicit PadWorkers (Launcher startThread) : work ("read a pad", std::move (startThread)) {}
    ~PadWorkers()
    {
        stopping = true;
        work.stopAndWait();
    }

    // Runs `job` on a thread of its own. False when no thread could be had: the job is refused, not
    // run (never on the caller, whose thread may be the message thread), and what it owns goes with
    // it here; the refusal is logged, and the caller reports it as the job's failure. A job stuck in
    // a read is abandoned only when the owner ends. For work that reads nothing (a chain's end): a
    // job that reads must take the form below, whose stop check tells it it was let go.
    bool launch (std::function<void()> job)
    {
        WatchedWork::Job watched;
        watched.run = [job = std::move (job)] (const StopCheck&, juce::String&)
        {
            job();
            return WorkOutcome::done;
        };
        watched.abandonWhenStalled = false;
        return launch (std::move (watched));
    }

    // A job with its outcome: `job.ended` is told done, failed, released or stopped exactly once
    // (failed "stalled: ..." when its read stops showing signs of life, unless
    // `abandonWhenStalled` is cleared; stopped when the owner ends while it is stuck). Its stop
    // check answers true once `stopping` is raised, and at once when the job is let go: from then on
    // its code must return without touching its owner (WatchedWork::currentJobAbandoned), which may
    // be gone. False as above (`why`: the reason).
    bool launch (WatchedWork::Job job, juce::String* why = nullptr)
    {
        auto own = std::move (job.shouldStop);
        job.shouldStop = [this, own = std::move (own)] { return stopping.load() || (own != nullptr && own()); };
        return work.launch (std::move (job), why);
    }

    // Raised when the owner goes: decodes stop between chunks.
    std::atomic<bool> stopping { false };

    // For tests: a stall limit of their own (0: WatchedWork::stallLimitMs()).
    void setStallLimitForTesting (double ms)
    {
        stallLimitForTesting = ms;
        work.setStallLimitForTesting (ms);
    }
    // The longest a read may wait before it counts as stalled.
    double stallLimitMs() const { return stallLimitForTesting > 0.0 ? stallLimitForTesting : WatchedWork::stallLimitMs(); }

private:
    double stallLimitForTesting = 0.0;
    WatchedWork work;

    JUCE_DECLARE_NON_COPYABLE (PadWorkers)
};
} // namespace quorvelle
