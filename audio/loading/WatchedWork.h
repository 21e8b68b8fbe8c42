// Work that opens or reads files, each job on a thread of its own under a watch: a job whose read
// stops showing signs of life is abandoned, and an owner that goes is never held by a read that
// does not return.
#pragma once

#include "audio/loading/MediumPace.h"
#include "audio/loading/StemReaders.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelle
{
// How a job ended.
enum class WorkOutcome
{
    done,     // it did what it was asked
    failed,   // it could not (its reason says why): no thread, a read that failed or stalled
    released, // its requester no longer wanted it: no error
    stopped,  // its owner went (the quit) before it ended: no error, and nothing of it is kept
};

const char* workOutcomeName (WorkOutcome outcome) noexcept;

// Workers of any watch (the stem pools' included) abandoned as stuck whose code has not returned
// yet. The process must not tear its statics down under them (the quit ends without that).
int workersStillStuck() noexcept;
// Lets a stuck worker go (a watched job's or a stem pool's, which keeps its own watch over the same
// signs of life): its watch answers "stop" from now on, what it claimed and has not made resident
// refuses no later decode, and it is counted in workersStillStuck until its code returns.
void abandonStuckWorker (DecodeWatch& watch, DecodeClaimScope& claims) noexcept;
// First thing on a worker's thread (a watched job's or a stem pool's).
void beginWorkerThread() noexcept;
// Called on an abandoned worker's own thread as its code returns: it is counted out only once the
// thread has ended, after its function, its record and its other thread-locals have gone.
void countStuckWorkerOutAtThreadEnd() noexcept;

// The facility. Each job runs on a thread of its own with a DecodeWatch and a claim scope attached
// (as a stem pool worker does), and one watching thread per facility looks at every job once per
// turn (100 ms), counting only running time (RunningTime):
// - a job whose watch is armed (its bytes met a format's code, or it armed it for a read of its
//   own) and that goes `stallLimitMs` without a beat is abandoned as failed ("stalled"), once
//   the medium it reads from has also delivered nothing for as long as its pace allows
//   (MediumPace: a slow share that delivers is no stall; one that delivers nothing is);
// - once the facility is stopped, a job that goes `stopGraceMs` without a beat is abandoned as
//   stopped, armed or not, so that `stopAndWait` returns within about a second whatever a read
//   does; a job whose own stop is raised (a cancel, a release) is abandoned the same way as
//   released.
// Only a job that may be held in a read is judged by its quiet time. Work a job does itself
// (encoding, writing and flushing its own output, checking it, hashing it) runs in an OwnWork
// scope: however long it is quiet there, it is neither stalled nor held past the grace. Once the
// facility stops, a job still in its own work is abandoned only `ownWorkStopBoundMs` after the
// stop, so the end stays bounded.
// A job settles its outcome (`settle`) before the step it cannot undo (a source's deletion, a
// file put in place): from then on the watch never abandons it, and once the watch has abandoned
// it, settling fails and the job must undo what it began.
// An abandoned job's stop check answers true at once; its thread is left to itself (counted in
// workersStillStuck until its code returns) and holds what its job owns. The job's code must
// return as soon as its stop check answers true after a read, touching nothing of its owner's.
//
// Threads: `launch`, `runBatch`, `stop` and `stopAndWait` from any thread but a job's. `ended`
// runs once per job: on the job's thread, or on the watching thread when the job is abandoned.
// Owns: the jobs' records and the watching thread, which runs while there are jobs (and a second
// after) and is joined by the next start or the destructor, after stopAndWait.
class WatchedWork
{
public:
    struct Worker; // one job's record (private to the facility's code)

    static constexpr double stopGraceMs = 1000.0, watchTurnMs = 100.0;

    // Starts a thread that runs the job it is given (false: none could be had; the job not run).
    using Launcher = std::function<bool (std::function<void()>)>;
    using Run = std::function<WorkOutcome (const StopCheck& stop, juce::String& why)>;
    using Ended = std::function<void (WorkOutcome outcome, const juce::String& why)>;

    struct Job
    {
        // The work; `stop` answers true once the job is abandoned, the facility stopped or
        // `shouldStop` turned true. What it returns (and puts in `why`) is its outcome.
        Run run;
        // Called once with the outcome. A job abandoned while it runs ends here with `failed`
        // ("stalled: ..."), `released` (its own stop was raised) or `stopped`; what it returns
        // later is dropped. Null: nothing told.
        Ended ended;
        // The owner's own stop for this job (a cancel, a release), asked after the facility's.
        std::function<bool()> shouldStop;
        // False: a stall alone never abandons the job; it is abandoned only once the facility
        // stops (for work whose owner has no answer to give for a stall).
        bool abandonWhenStalled = true;
        // Told once, on the watching thread, when the job (its watch armed, not in its own work)
        // has gone `heldAfterMs` without a sign of life: it waits in a read, and what queues behind
        // it need not wait for its end. The job runs on and is judged as any other. Null: nothing told.
        std::function<void()> held;
        double heldAfterMs = stopGraceMs;
        // Told on the watching thread as the job (its watch armed, not in its own work) begins
        // (true) or stops (false) waiting on a medium that delivers nothing (MediumPace::isWaiting;
        // a job that has read from no medium yet, once quiet for the notice): a disk spinning up,
        // a share's link down. Not told once the facility stops, nor when the
        // job ends: its owner counts it out with its outcome. Null: nothing told.
        std::function<void (bool waiting)> mediumWait;
    };

    // How long after the facility's stop a job still in its own work is waited for: within the
    // 5000 ms its owners give their end (the transcoder's dispatcher), with room for a turn late.
    static constexpr double ownWorkStopBoundMs = 3500.0;
    // True on the thread of a job that has been abandoned: its outcome was told already, and its
    // owner may be gone, so its code must end without touching the owner.
    static bool currentJobAbandoned() noexcept;
    // On a job's thread, before the step it cannot undo: claims its outcome as the job's own, so
    // the watch never abandons it from now on. False when the watch has abandoned it already (its
    // outcome was told): the job must then undo what it began and end without a word. True off a
    // job's thread, and again once settled.
    static bool settle() noexcept;

    // Work the job on this thread does itself, not a read that can block: a beat as it begins and
    // as it ends, and no quiet time in between is a stall or a hold of the stop (up to the
    // facility's own-work bound at its stop). Scopes may nest; off a job's thread it does nothing.
    class OwnWork
    {
    public:
        OwnWork() noexcept;
        ~OwnWork();

    private:
        Worker* const worker;
        JUCE_DECLARE_NON_COPYABLE (OwnWork)
    };
    // The flush of the job's own output to its medium: judged as a read while the facility runs (a
    // flush that takes nothing is a stall), but once the facility stops it is waited for up to the
    // own-work bound, as the job's own work is, so that a slow disk's last pieces are not let go
    // after the grace. Off a job's thread it does nothing. `doing` names the work in the line of a
    // job let go in it ("... stopped: still " + doing + ...): a static text.
    class Flush
    {
    public:
        explicit Flush (const char* doing = "flushing its output") noexcept;
        ~Flush();

    private:
        Worker* const worker;
        JUCE_DECLARE_NON_COPYABLE (Flush)
    };
    // 5000 ms, or the shorter limit a test of the whole program sets (QUORVELLE_TEST_DECODE_STALL_MS).
    static double stallLimitMs();

    // `what` names the work in reasons ("no thread to " + what). Null launcher: platform::launchThread.
    explicit WatchedWork (juce::String what, Launcher launcher = {});
    ~WatchedWork();

    // Runs the job on a thread of its own. False when no thread could be had: the job has not run
    // and `why` (may be null) says "no thread to <what> (...)"; its `ended` is not called.
    bool launch (Job job, juce::String* why = nullptr);

    // Runs `count` items, at most `concurrency` at once, each as a job of its own, and returns
    // once every item has ended (abandoned ones included). Items not yet started when the
    // facility stops or `shouldStop` turns true end `stopped` ("not started"); an item for which
    // no thread can be had while none runs ends `failed` with "no thread to <what> (...)".
    // `ended` gets each item's index and outcome. `itemShouldStop` is an item's own stop (a cancel),
    // asked with its index as a job's `shouldStop` is. `mediumWait` (may be null) is told, one call
    // at a time, when the batch begins waiting for a medium (an item of it waits, as a job's
    // `mediumWait` says) and when it stops (no item waits: it goes on, or the waiting one ended),
    // with how many items have ended so far; never after runBatch returns. `itemWait` (may be null)
    // is told the same of each item, with its index, as it begins and stops waiting.
    void runBatch (int count, int concurrency, const std::function<WorkOutcome (int, const StopCheck&, juce::String&)>& run,
                   const std::function<void (int, WorkOutcome, const juce::String&)>& ended, const std::function<bool()>& shouldStop = {},
                   const std::function<bool (int)>& itemShouldStop = {},
                   const std::function<void (bool waiting, int itemsEnded)>& mediumWait = {},
                   const std::function<void (int index, bool waiting)>& itemWait = {});

    // Every job's stop check answers true from now on; running jobs are abandoned once quiet for
    // stopGraceMs. Returns at once.
    void stop();
    bool isStopping() const noexcept;
    // stop(), then waits until every job has ended or been abandoned.
    void stopAndWait();

    int runningCount() const;
    int abandonedCount() const;

    // For tests: the clock the watch reads once per turn (null: the steady clock), set before
    // the first launch; and a stall limit of their own (0: stallLimitMs()).
    void setClockForTesting (std::function<double()> clockMs) { clockForTesting = std::move (clockMs); }
    void setStallLimitForTesting (double ms) { stallLimitForTesting = ms; }
    // The stall limit this facility's jobs are judged by (a test's own, else stallLimitMs()).
    double stallLimit() const { return stallLimitForTesting > 0.0 ? stallLimitForTesting : stallLimitMs(); }

private:
    struct Shared;
    bool startWatcher (juce::String& why);
    void watch();
    void turn (double countedMs);
    // Running time counted since the watch first saw the stop (watching thread only).
    double stoppedForMs = 0.0;
    // What the jobs' media delivered (watching thread only).
    MediumPace pace;
    void finish (const std::shared_ptr<Worker>& worker, WorkOutcome outcome, const juce::String& why);

    const juce::String what;
    const Launcher launcher;
    std::shared_ptr<Shared> shared;
    std::mutex watcherLock; // guards `watcher`
    std::thread watcher;
    std::function<double()> clockForTesting;
    double stallLimitForTesting = 0.0;

    JUCE_DECLARE_NON_COPYABLE (WatchedWork)
};
} // namespace quorvelle
