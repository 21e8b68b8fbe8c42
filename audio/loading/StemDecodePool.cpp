#include "audio/loading/StemDecodePool.h"

#include "platform/ThreadsLetGo.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/WatchedWork.h"
#include "platform/TestLauncherSettings.h"
#include "platform/ThreadsLetGo.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

namespace quorvelle
{
int StemDecodePool::workerCount (int items, int cpus)
{
    if (cpus <= 0)
        cpus = juce::SystemStats::getNumCpus();
    return std::min (std::max (items, 1), std::min (std::max (cpus, 1), 8));
}

// One pool thread with its watch. The thread holds this record as long as it lives: an abandoned
// worker reads nothing else once its code returns.
struct StemDecodePool::Worker
{
    enum State
    {
        idle,
        busy,
        abandonedBusy,
        exited
    };

    DecodeWatch watch;
    // The system's id of its thread, for the stop to ask whether the system holds it in a call on a file.
    std::atomic<int> kernelThreadId { 0 };
    // The memory its stems claim, ended when it is abandoned.
    DecodeClaimScope claims;
    // The stop check the stem's code gets: true at once when abandoned, else the run's.
    StopCheck stemStop;
    std::atomic<int> state { idle };
    std::atomic<int> index { -1 };
    KeptAlive keep;
    std::thread thread;

    // busy → idle, false when the pool abandoned the stem meanwhile.
    bool finishStem()
    {
        int expected = busy;
        return state.compare_exchange_strong (expected, idle);
    }
};

int StemDecodePool::workersStillStuck() noexcept { return quorvelle::workersStillStuck(); }

double StemDecodePool::stallLimitMs()
{
    static const double limit = [] {
        const auto set = platform::testLauncherNumber ("QUORVELLE_TEST_DECODE_STALL_MS");
        return set.has_value() && *set > 0.0 ? std::min (*set, stallMs) : stallMs;
    }();
    return limit;
}

void StemDecodePool::run (int numStems, int workerCountWanted, double defaultRate, const Hooks& hooks, const StopCheck& stop)
{
    total = std::max (numStems, 0);
    next = 0;
    finished = 0;
    ended = false;
    abandoned = 0;
    stemOutcomes.assign ((size_t) total, Outcome::notRun);
    {
        const std::scoped_lock lock (rateLock);
        rate = defaultRate;
        rateTaken = false;
    }

    threadError.clear();
    pace = {};
    waitTold = false;
    {
        const std::scoped_lock lock (workersLock);
        for (int i = 0; i < std::max (workerCountWanted, 1); ++i)
            if (! startWorker (hooks, stop))
                break; // the workers there are take every stem
    }

    // Waits for the workers, abandoning any that stalls; the ones that end are joined. The quiet
    // time of a worker is counted in the running time of this loop, so that a pause of the whole
    // program costs no worker.
    RunningTime running (watchTurnMs, clockForTesting);
    std::unique_lock lock (workersLock);
    for (;;)
    {
        const bool allEnded = std::all_of (workers.begin(), workers.end(), [] (const auto& w) { return w->state.load() == Worker::exited; });
        if (allEnded)
            break;
        workerEnded.wait_for (lock, std::chrono::duration<double, std::milli> (watchTurnMs));
        lock.unlock();
        abandonStalled (hooks, stop, running.tick());
        lock.lock();
    }
    for (auto& w : workers)
        if (w->thread.joinable())
            w->thread.join();
    workers.clear();
    lock.unlock();

    // Stems no worker could take (not one thread could be had) fail with that reason; never
    // decoded on this thread, whose watch would then have nobody to abandon.
    if (threadError.isNotEmpty())
        for (int index; ! stop() && ! ended.load() && (index = next.fetch_add (1)) < total;)
        {
            const auto why = "no thread to decode it (" + threadError + ")";
            const auto outcome = hooks.onStemException != nullptr ? hooks.onStemException (index, why) : Outcome::failed;
            settle (index, outcome, hooks);
        }
}

bool StemDecodePool::startWorker (const Hooks& hooks, const StopCheck& stop)
{
    // A thread the system refuses (a thread limit) or has no memory for: the run goes on with the
    // workers it has.
    const auto noThread = [this] (const char* what)
    {
        threadError = what;
        juce::Logger::writeToLog ("StemDecodePool: no thread for a decode worker (" + threadError + ")");
        return false;
    };
    std::shared_ptr<Worker> worker;
    try
    {
        worker = std::make_shared<Worker>();
        Worker* raw = worker.get();
        worker->stemStop = StopCheck { [raw, &stop] { return raw->watch.isAbandoned() || stop(); } };
        workers.push_back (worker);
    }
    catch (const std::bad_alloc& e)
    {
        return noThread (e.what());
    }
    try
    {
        const std::function<void()> job = [this, worker, &hooks, &stop] { work (worker, hooks, stop); };
        worker->thread = threadStartForTesting != nullptr ? threadStartForTesting (job) : std::thread (job);
        return true;
    }
    catch (const std::system_error& e)
    {
        workers.pop_back();
        return noThread (e.what());
    }
    catch (const std::bad_alloc& e)
    {
        workers.pop_back();
        return noThread (e.what());
    }
}

void StemDecodePool::work (const std::shared_ptr<Worker>& self, const Hooks& hooks, const StopCheck& stop)
{
    // First on the thread, so that it is the last of its thread-locals to go.
    beginWorkerThread();
    self->kernelThreadId = platform::currentKernelThreadId();
    DecodeWatch::attach (&self->watch);
    DecodeClaimScope::attach (&self->claims);
    for (;;)
    {
        const auto index = next.fetch_add (1);
        if (index >= total || stop() || ended.load())
            break;
        self->index = index;
        self->watch.begin();
        self->state = Worker::busy;

        // Whatever a stem throws (a failed allocation included) stays in its worker; the hook says
        // whether it costs the stem or the run.
        std::optional<Outcome> outcome;
        std::optional<juce::String> what;
        try
        {
            outcome = hooks.decodeStem (index, self->stemStop);
        }
        catch (const std::exception& e)
        {
            what = juce::String (e.what());
        }
        catch (...)
        {
        }
        if (! self->finishStem())
        {
            // Abandoned while it ran: the run may be gone; this thread ends touching nothing of it.
            DecodeWatch::attach (nullptr);
            DecodeClaimScope::attach (nullptr);
            countStuckWorkerOutAtThreadEnd();
            return;
        }
        if (! outcome.has_value())
            outcome = hooks.onStemException != nullptr ? hooks.onStemException (index, what) : Outcome::endsRun;
        settle (index, *outcome, hooks);
        if (*outcome == Outcome::endsRun)
            break;
    }
    DecodeWatch::attach (nullptr);
    DecodeClaimScope::attach (nullptr);
    const std::scoped_lock lock (workersLock);
    self->state = Worker::exited;
    workerEnded.notify_all();
}

void StemDecodePool::settle (int index, Outcome outcome, const Hooks& hooks)
{
    stemOutcomes[(size_t) index] = outcome;
    if (outcome == Outcome::endsRun)
    {
        ended = true;
        return;
    }
    if (outcome == Outcome::decoded || outcome == Outcome::failed)
    {
        const std::scoped_lock lock (progressLock);
        const auto done = finished.fetch_add (1);
        if (hooks.onProgress != nullptr)
            hooks.onProgress (done, total);
    }
}

void StemDecodePool::abandonStalled (const Hooks& hooks, const StopCheck& stop, double countedMs)
{
    const bool stopping = stop() || ended.load();
    std::vector<std::shared_ptr<Worker>> stalled;
    bool waiting = false;
    {
        const std::scoped_lock lock (workersLock);
        // What the media of the stems under way delivered in this turn, before any is judged.
        std::vector<platform::MediumKey> media;
        for (const auto& w : workers)
            if (w->state.load() == Worker::busy)
                media.push_back (w->watch.medium());
        pace.turn (countedMs, media);
        for (auto& w : workers)
        {
            // Every watch takes the turn, so that a beat since the last one is never missed.
            const auto quiet = w->watch.passTime (countedMs);
            if (w->state.load() != Worker::busy)
                continue;
            // A worker that has read its stem and is finishing (closing its reader) waits on no
            // medium and is no stall, however long the machine takes; only the stop lets it go.
            if (w->watch.isFinishing() && ! stopping)
                continue;
            // A stem whose bytes have not met a format yet waits in the look at its file or its
            // open: on its medium as much as a read that has nothing.
            if (! stopping)
                waiting = waiting
                          || (w->watch.isArmed() ? pace.isWaiting (w->watch.medium(), quiet, stallLimitMs())
                                                 : quiet >= std::min (MediumPace::waitNoticeMs, stallLimitMs()));
            // Before its bytes meet a format a worker is judged only while it looks at its file
            // (a medium that must wake even for that is given as long as one that has delivered
            // nothing): a fetch has bounds of its own.
            // Once told to stop, a worker the system holds in any call on a file (a look before
            // its open included) is judged as one that looks at its file: only its medium can end
            // that call, and the stop does not wait for a medium.
            if (! w->watch.isArmed() && w->watch.medium() != platform::lookingAtMedium
                && ! (stopping && platform::isInFileCall (w->kernelThreadId.load())))
                continue;
            // Once told to stop, a quiet worker is let go after the grace, whatever its medium
            // does; else only a stem whose medium delivers nothing either is stalled.
            if (stopping ? quiet < stopGraceMs : ! pace.isStalled (w->watch.medium(), quiet, stallLimitMs()))
                continue;
            int expected = Worker::busy;
            if (! w->state.compare_exchange_strong (expected, Worker::abandonedBusy))
                continue; // it finished just now
            abandonStuckWorker (w->watch, w->claims);
            ++abandoned;
            stalled.push_back (w);
        }
    }
    if (waiting != waitTold && ! (stopping && ! waitTold))
    {
        waitTold = waiting;
        if (hooks.onMediumWait != nullptr)
            hooks.onMediumWait (waiting);
    }
    for (auto& w : stalled)
    {
        const auto index = w->index.load();
        const auto quiet = w->watch.quietMs();
        auto outcome = hooks.onStemStalled != nullptr ? hooks.onStemStalled (index, quiet, stopping, w->keep) : Outcome::failed;
        settle (index, outcome, hooks);
        // Its thread is left to itself; it holds its own record.
        const std::scoped_lock lock (workersLock);
        w->thread.detach();
        w->state = Worker::exited;
        // The stems it would have taken go to a new worker.
        if (! stopping && ! ended.load() && next.load() < total)
            startWorker (hooks, stop);
    }
}

double StemDecodePool::songRate (double readerRate)
{
    const std::scoped_lock lock (rateLock);
    if (! rateTaken && readerRate > 0.0)
    {
        rate = readerRate;
        rateTaken = true;
    }
    return rate;
}

double StemDecodePool::songRate() const
{
    const std::scoped_lock lock (rateLock);
    return rate;
}

std::unique_ptr<juce::AudioFormatReader> openPooledStem (juce::AudioFormatManager& formats, const juce::String& url,
                                                        const PooledStemReader& policy, juce::MemoryBlock& fetched,
                                                        juce::String* why, const StopCheck& stop, StemOpenOptions* options)
{
    StemReaderCopy copy;
    copy.open = options;
    copy.prefix = policy.prefix;
    copy.fetchLine = "Downloading: ";
    copy.logLocalDetails = policy.logLocalDetails;
    copy.connectionTimeoutMs = policy.connectionTimeoutMs;
    copy.log = [] (const juce::String& line) { juce::Logger::writeToLog (line); };
    copy.shouldStop = [&stop] { return stop(); };
    return createPaddedReader (openStemReader (formats, url, copy, &fetched, why), policy.leadPadSeconds);
}
} // namespace quorvelle
