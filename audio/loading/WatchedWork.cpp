#include "audio/loading/WatchedWork.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/RunningTime.h"
#include "audio/loading/StemDecodePool.h"
#include "platform/ThreadLaunch.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

namespace quorvelle
{
namespace
{
std::atomic<int> stuckWorkers { 0 };
// The watch of the job running on this thread (null: none).
thread_local const DecodeWatch* currentWatch = nullptr;
// The record of the job running on this thread (null: none).
thread_local WatchedWork::Worker* currentWorker = nullptr;

// An abandoned worker counts as stuck until its thread has let go of everything it holds: the count
// falls in the destructor of this thread-local, made first thing on the worker's thread
// (beginWorkerThread), so that it is the last of the thread's thread-locals to be destroyed, after the
// thread's function has returned and its record has gone.
struct StuckUntilThreadEnds
{
    bool stuck = false;
    ~StuckUntilThreadEnds()
    {
        if (stuck)
            stuckWorkers.fetch_sub (1);
    }
};
thread_local StuckUntilThreadEnds threadEnd;
} // namespace

void beginWorkerThread() noexcept { threadEnd.stuck = false; }
void countStuckWorkerOutAtThreadEnd() noexcept { threadEnd.stuck = true; }

const char* workOutcomeName (WorkOutcome outcome) noexcept
{
    switch (outcome)
    {
        case WorkOutcome::done: return "done";
        case WorkOutcome::failed: return "failed";
        case WorkOutcome::released: return "released";
        case WorkOutcome::stopped: return "stopped";
    }
    return "?";
}

int workersStillStuck() noexcept { return stuckWorkers.load(); }
void abandonStuckWorker (DecodeWatch& watch, DecodeClaimScope& claims) noexcept
{
    watch.abandon();
    claims.revoke();
    stuckWorkers.fetch_add (1);
}

// What the facility shares with its jobs' threads, which may outlive it once abandoned.
struct WatchedWork::Shared
{
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> stopping { false };
    bool closing = false;                         // under `lock`: the watcher ends
    bool watcherRunning = false;                  // under `lock`: a watching thread serves the jobs
    std::vector<std::shared_ptr<Worker>> workers; // under `lock`: the jobs being watched
    int running = 0;                              // under `lock`: jobs not yet told their outcome
    int abandoned = 0;                            // under `lock`
};

// One job and its watch. Its thread holds this record for as long as it lives.
struct WatchedWork::Worker
{
    enum State
    {
        busy,
        settled, // the job claimed its outcome: never abandoned from now on
        ended,
        abandoned
    };

    Job job;
    DecodeWatch watch;
    DecodeClaimScope claims;
    std::atomic<int> state { busy };
    // Open OwnWork and Flush scopes on the job's thread.
    std::atomic<int> ownWork { 0 }, flushing { 0 };
    // What the innermost open Flush scope does (a static text).
    std::atomic<const char*> flushDoing { "flushing its output" };
    // The watching thread's: its `held` was told; its `mediumWait` last said it waits.
    bool heldTold = false, waitTold = false;
    StopCheck stop;
};

bool WatchedWork::currentJobAbandoned() noexcept { return currentWatch != nullptr && currentWatch->isAbandoned(); }

bool WatchedWork::settle() noexcept
{
    auto* worker = currentWorker;
    if (worker == nullptr)
        return true;
    int expected = Worker::busy;
    return worker->state.compare_exchange_strong (expected, Worker::settled) || expected == Worker::settled;
}

WatchedWork::OwnWork::OwnWork() noexcept : worker (currentWorker)
{
    if (worker == nullptr)
        return;
    // Counted before the beat: the watch that sees the beat sees the scope too.
    worker->ownWork.fetch_add (1);
    DecodeWatch::beat();
}

WatchedWork::OwnWork::~OwnWork()
{
    if (worker == nullptr)
        return;
    // The beat first: quiet time from here on counts from the scope's end.
    DecodeWatch::beat();
    worker->ownWork.fetch_sub (1);
}

WatchedWork::Flush::Flush (const char* doing) noexcept : worker (currentWorker)
{
    if (worker == nullptr)
        return;
    worker->flushDoing.store (doing);
    worker->flushing.fetch_add (1);
}

WatchedWork::Flush::~Flush()
{
    if (worker != nullptr)
        worker->flushing.fetch_sub (1);
}

double WatchedWork::stallLimitMs() { return StemDecodePool::stallLimitMs(); }

WatchedWork::WatchedWork (juce::String whatIn, Launcher launcherIn)
    : what (std::move (whatIn)), launcher (std::move (launcherIn)), shared (std::make_shared<Shared>())
{
}

WatchedWork::~WatchedWork()
{
    stopAndWait();
    {
        const std::scoped_lock lock (shared->lock);
        shared->closing = true;
        shared->changed.notify_all();
    }
    const std::scoped_lock lock (watcherLock);
    if (watcher.joinable())
        watcher.join();
}

bool WatchedWork::startWatcher (juce::String& why)
{
    // The watching thread of an earlier run of jobs has ended (or is ending) by itself.
    const std::scoped_lock lock (watcherLock);
    if (watcher.joinable())
        watcher.join();
    try
    {
        watcher = std::thread ([this] { watch(); });
        return true;
    }
    catch (const std::system_error& e)
    {
        why = e.what();
    }
    catch (const std::bad_alloc&)
    {
        why = "out of memory";
    }
    return false;
}

bool WatchedWork::launch (Job job, juce::String* why)
{
    const auto refuse = [this, why] (const juce::String& reason)
    {
        const auto text = "no thread to " + what + " (" + reason + ")";
        juce::Logger::writeToLog ("WatchedWork: " + text);
        if (why != nullptr)
            *why = text;
        return false;
    };
    if (shared->stopping.load())
        return refuse ("its owner is stopping");
    juce::String reason;

    std::shared_ptr<Worker> worker;
    try
    {
        worker = std::make_shared<Worker>();
    }
    catch (const std::bad_alloc&)
    {
        return refuse ("out of memory");
    }
    worker->job = std::move (job);
    Worker* raw = worker.get();
    Shared* state = shared.get();
    // Abandoned first: an abandoned job's owner may be gone, so its own stop is never asked then.
    worker->stop = StopCheck { [raw, state]
    {
        return raw->watch.isAbandoned() || state->stopping.load() || (raw->job.shouldStop != nullptr && raw->job.shouldStop());
    } };
    worker->watch.begin();
    bool startWatching = false;
    {
        const std::scoped_lock lock (shared->lock);
        shared->workers.push_back (worker);
        ++shared->running;
        startWatching = ! std::exchange (shared->watcherRunning, true);
        shared->changed.notify_all();
    }
    const auto unwatch = [this, &worker]
    {
        const std::scoped_lock lock (shared->lock);
        shared->workers.erase (std::remove (shared->workers.begin(), shared->workers.end(), worker), shared->workers.end());
        --shared->running;
        shared->changed.notify_all();
    };
    // The watching thread runs while there are jobs to watch (and a moment after).
    if (startWatching && ! startWatcher (reason))
    {
        {
            const std::scoped_lock lock (shared->lock);
            shared->watcherRunning = false;
        }
        unwatch();
        return refuse (reason);
    }

    auto body = [worker, keep = shared]
    {
        beginWorkerThread();
        DecodeWatch::attach (&worker->watch);
        DecodeClaimScope::attach (&worker->claims);
        currentWatch = &worker->watch;
        currentWorker = worker.get();
        juce::String jobWhy;
        auto outcome = WorkOutcome::failed;
        // Whatever a job throws (a failed allocation included) is its failure; it never leaves
        // its thread.
        try
        {
            outcome = worker->job.run (worker->stop, jobWhy);
        }
        catch (const std::exception& e)
        {
            jobWhy = "failed: " + juce::String (e.what());
        }
        catch (...)
        {
            jobWhy = "failed: unknown exception";
        }
        DecodeWatch::attach (nullptr);
        DecodeClaimScope::attach (nullptr);
        currentWatch = nullptr;
        currentWorker = nullptr;
        int expected = Worker::busy;
        // A settled job is never abandoned: it ends here as a busy one does (only its own thread
        // moves it on from settled).
        if (! worker->state.compare_exchange_strong (expected, Worker::ended) && expected == Worker::settled)
            worker->state = expected = Worker::ended;
        if (expected == Worker::abandoned)
        {
            // Abandoned while it ran: its outcome was told already; this thread touches nothing
            // of the facility's or of its owner's.
            countStuckWorkerOutAtThreadEnd();
            return;
        }
        if (worker->job.ended != nullptr)
            worker->job.ended (outcome, jobWhy);
        // What the job owned dies here, on its thread, before its owner may go. It leaves the
        // record under the lock the watching thread reads the records' jobs under.
        Job finished;
        {
            const std::scoped_lock lock (keep->lock);
            finished = std::move (worker->job);
        }
        finished = Job {};
        const std::scoped_lock lock (keep->lock);
        keep->workers.erase (std::remove (keep->workers.begin(), keep->workers.end(), worker), keep->workers.end());
        --keep->running;
        keep->changed.notify_all();
    };

    bool started = false;
    try
    {
        started = launcher != nullptr ? launcher (std::move (body)) : platform::launchThread (std::move (body));
    }
    catch (const std::system_error& e)
    {
        reason = e.what();
    }
    catch (const std::bad_alloc&)
    {
        reason = "out of memory";
    }
    if (started)
        return true;
    unwatch();
    return refuse (reason.isNotEmpty() ? reason : juce::String ("the system refused a thread"));
}

void WatchedWork::runBatch (int count, int concurrency, const std::function<WorkOutcome (int, const StopCheck&, juce::String&)>& run,
                            const std::function<void (int, WorkOutcome, const juce::String&)>& ended, const std::function<bool()>& shouldStop,
                            const std::function<bool (int)>& itemShouldStop, const std::function<void (bool, int)>& mediumWait,
                            const std::function<void (int, bool)>& itemWait)
{
    // The batch's own count of running items; each job's `ended` gives its item back.
    struct Batch
    {
        std::mutex lock;
        std::condition_variable changed;
        int active = 0;
        // The items waiting on their medium, and those ended, as told to the batch: an item's
        // wait told after its end (the watch tells it out of its lock) is not counted. Under
        // `waitLock`, which also keeps the owner's tells one at a time and none after the batch.
        std::mutex waitLock;
        std::vector<int> waitingItems;
        std::vector<bool> itemEnded;
        int itemsEnded = 0;
        bool told = false, closed = false;
        std::function<void (bool, int)> tell;
        std::function<void (int, bool)> tellItem;

        void itemWaits (int index, bool waits)
        {
            const std::scoped_lock g (waitLock);
            if (closed || itemEnded[(size_t) index])
                return;
            const auto at = std::find (waitingItems.begin(), waitingItems.end(), index);
            const bool changed = waits ? at == waitingItems.end() : at != waitingItems.end();
            if (waits && at == waitingItems.end())
                waitingItems.push_back (index);
            else if (! waits && at != waitingItems.end())
                waitingItems.erase (at);
            if (changed && tellItem != nullptr)
                tellItem (index, waits);
            tellChange();
        }
        void itemEnds (int index)
        {
            const std::scoped_lock g (waitLock);
            if (closed || itemEnded[(size_t) index])
                return;
            itemEnded[(size_t) index] = true;
            ++itemsEnded;
            waitingItems.erase (std::remove (waitingItems.begin(), waitingItems.end(), index), waitingItems.end());
            tellChange();
        }
        void tellChange()
        {
            const bool waits = ! waitingItems.empty();
            if (waits != told && tell != nullptr)
                tell (told = waits, itemsEnded);
        }
        void close()
        {
            const std::scoped_lock g (waitLock);
            closed = true;
        }
    };
    auto batch = std::make_shared<Batch>();
    batch->itemEnded.assign ((size_t) std::max (0, count), false);
    batch->tell = mediumWait;
    batch->tellItem = itemWait;
    const auto stopNow = [this, &shouldStop] { return isStopping() || (shouldStop != nullptr && shouldStop()); };
    concurrency = std::max (1, concurrency);
    int next = 0;
    bool refusedAlone = false;
    std::unique_lock lock (batch->lock);
    for (;;)
    {
        while (batch->active < concurrency && next < count && ! stopNow())
        {
            const int index = next;
            Job job;
            // The job keeps its own copy of the work: an abandoned job may outlive this call.
            job.run = [run, index] (const StopCheck& stop, juce::String& why) { return run (index, stop, why); };
            job.ended = [&ended, batch, index] (WorkOutcome outcome, const juce::String& why)
            {
                ended (index, outcome, why);
                batch->itemEnds (index);
                const std::scoped_lock g (batch->lock);
                --batch->active;
                batch->changed.notify_all();
            };
            if (mediumWait != nullptr || itemWait != nullptr)
                job.mediumWait = [batch, index] (bool waits) { batch->itemWaits (index, waits); };
            if (shouldStop != nullptr || itemShouldStop != nullptr)
                job.shouldStop = [shouldStop, itemShouldStop, index]
                { return (shouldStop != nullptr && shouldStop()) || (itemShouldStop != nullptr && itemShouldStop (index)); };
            ++batch->active;
            juce::String why;
            if (launch (std::move (job), &why))
            {
                ++next;
                refusedAlone = false;
                continue;
            }
            --batch->active;
            // The items running now take this one once a thread is free again; with none running,
            // a thread that has just ended may not be free yet: one more turn, then it fails.
            if (batch->active > 0 || ! std::exchange (refusedAlone, true))
                break;
            refusedAlone = false;
            ++next;
            lock.unlock();
            ended (index, WorkOutcome::failed, why);
            batch->itemEnds (index);
            lock.lock();
        }
        if (batch->active == 0 && (next >= count || stopNow()))
            break;
        batch->changed.wait_for (lock, std::chrono::duration<double, std::milli> (watchTurnMs));
    }
    lock.unlock();
    batch->close();
    for (; next < count; ++next)
        ended (next, WorkOutcome::stopped, "not started");
}

void WatchedWork::stop()
{
    shared->stopping = true;
    const std::scoped_lock lock (shared->lock);
    shared->changed.notify_all();
}

bool WatchedWork::isStopping() const noexcept { return shared->stopping.load(); }

void WatchedWork::stopAndWait()
{
    stop();
    std::unique_lock lock (shared->lock);
    shared->changed.wait (lock, [this] { return shared->running == 0; });
}

int WatchedWork::runningCount() const
{
    const std::scoped_lock lock (shared->lock);
    return shared->running;
}

int WatchedWork::abandonedCount() const
{
    const std::scoped_lock lock (shared->lock);
    return shared->abandoned;
}

void WatchedWork::watch()
{
    RunningTime running (watchTurnMs, clockForTesting);
    std::unique_lock lock (shared->lock);
    while (! shared->closing)
    {
        if (shared->workers.empty())
        {
            // Idle for a while: the thread ends; the next job starts another.
            if (! shared->changed.wait_for (lock, std::chrono::seconds (1), [this] { return shared->closing || ! shared->workers.empty(); }))
                break;
            lock.unlock();
            running.tick(); // the idle wait counts for no job
            lock.lock();
            continue;
        }
        shared->changed.wait_for (lock, std::chrono::duration<double, std::milli> (watchTurnMs));
        lock.unlock();
        const auto counted = running.tick();
        if (shared->stopping.load())
            stoppedForMs += counted;
        turn (counted);
        lock.lock();
    }
    shared->watcherRunning = false;
}

void WatchedWork::turn (double countedMs)
{
    const bool stopping = shared->stopping.load();
    const auto stallLimit = this->stallLimit();
    struct Abandoned
    {
        std::shared_ptr<Worker> worker;
        WorkOutcome outcome;
        juce::String why;
    };
    std::vector<Abandoned> abandoned;
    std::vector<std::function<void()>> held;
    std::vector<std::pair<std::function<void (bool)>, bool>> waits;
    {
        const std::scoped_lock lock (shared->lock);
        // What the media of the reads under way delivered in this turn, before any read is judged.
        std::vector<platform::MediumKey> media;
        for (const auto& w : shared->workers)
            media.push_back (w->watch.medium());
        pace.turn (countedMs, media);
        for (auto& w : shared->workers)
        {
            // Every watch takes the turn, so that a beat since the last one is never missed.
            // Quiet time in the job's own work (its writes, its flush, a check of its own output) is
            // no stall and no hold: only the facility's own-work bound ends it, once it stops. Read
            // before the beats: a scope that has ended has beaten before it was counted out.
            const bool ownWork = w->ownWork.load() > 0;
            const auto quiet = w->watch.passTime (countedMs);
            if (w->state.load() != Worker::busy)
                continue;
            if (! stopping && ! ownWork && w->job.held != nullptr && ! w->heldTold && w->watch.isArmed() && quiet >= w->job.heldAfterMs)
            {
                w->heldTold = true;
                held.push_back (w->job.held);
            }
            if (w->job.mediumWait != nullptr)
            {
                // A read that has not reached a file yet (its look at the file, its open) waits
                // on a medium as much as one that has nothing.
                const auto medium = w->watch.medium();
                const bool waiting = ! stopping && ! ownWork && w->watch.isArmed()
                                     && (medium == platform::noMedium ? quiet >= std::min (MediumPace::waitNoticeMs, stallLimit)
                                                                      : pace.isWaiting (medium, quiet, stallLimit));
                if (waiting != w->waitTold)
                    waits.emplace_back (w->job.mediumWait, w->waitTold = waiting);
            }
            // A job told to stop (its owner's end, or its own stop: a cancel, a release) that gives
            // no sign of life for the grace is held in a read: it is let go.
            const bool released = ! stopping && ! ownWork && quiet >= stopGraceMs && w->job.shouldStop != nullptr && w->job.shouldStop();
            // A quiet read is stalled only once its medium has delivered nothing for as long as
            // its pace allows (MediumPace); a read of no known medium is judged alone.
            const bool stalled = ! stopping && ! ownWork && ! released && w->job.abandonWhenStalled && w->watch.isArmed()
                                 && pace.isStalled (w->watch.medium(), quiet, stallLimit);
            // A flush of the job's own output is given the own-work bound at the stop, not the grace.
            const bool flushing = w->flushing.load() > 0;
            const bool heldTheStop = stopping && (ownWork || flushing ? stoppedForMs >= ownWorkStopBoundMs : quiet >= stopGraceMs);
            if (! stalled && ! heldTheStop && ! released)
                continue;
            int expected = Worker::busy;
            if (! w->state.compare_exchange_strong (expected, Worker::abandoned))
                continue; // it ended just now
            abandonStuckWorker (w->watch, w->claims);
            ++shared->abandoned;
            const auto seconds = juce::String (quiet / 1000.0, 1);
            if (stalled)
                abandoned.push_back ({ w, WorkOutcome::failed, "stalled: no progress in " + seconds + " s; abandoned" });
            else if (heldTheStop && (ownWork || flushing))
                abandoned.push_back ({ w, WorkOutcome::stopped,
                                       (ownWork ? juce::String ("stopped: still in its own work ")
                                                : "stopped: still " + juce::String (w->flushDoing.load()) + " ")
                                           + juce::String (stoppedForMs / 1000.0, 1) + " s after the end began; abandoned" });
            else
                abandoned.push_back ({ w, released ? WorkOutcome::released : WorkOutcome::stopped,
                                       juce::String (released ? "released" : "stopped") + ": no sign of life for " + seconds + " s; abandoned" });
        }
        for (const auto& a : abandoned)
            shared->workers.erase (std::remove (shared->workers.begin(), shared->workers.end(), a.worker), shared->workers.end());
    }
    for (const auto& tell : held)
        tell();
    for (const auto& [tell, waiting] : waits)
        tell (waiting);
    for (const auto& a : abandoned)
    {
        juce::Logger::writeToLog ("WatchedWork: a job to " + what + " " + a.why);
        if (a.worker->job.ended != nullptr)
            a.worker->job.ended (a.outcome, a.why);
        const std::scoped_lock lock (shared->lock);
        --shared->running;
        shared->changed.notify_all();
    }
}
} // namespace quorvelle
