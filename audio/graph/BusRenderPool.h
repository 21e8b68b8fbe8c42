#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
// Renders the independent chains of one pull (the group buses, from their tracks' mixer to their
// tap) on several threads at once, then sums them in their fixed order, so the sum is the same
// samples as rendering them one after another.
//
// Threads: `start` and `stop` on the thread that starts and stops the device, never while a pull is
// in flight; `renderAndSum` on the audio thread only. Per pull the audio thread publishes the job,
// wakes the sleeping workers, takes chains from the same atomic counter as they do, and then waits
// for the last chain (a spin of up to 2 ms, then a semaphore a worker posts). Progress never depends on a
// worker: the audio thread renders every chain no worker has taken. A chain is rendered by exactly
// one thread in a pull; the caller keeps the chains alive (and unchanged) until `renderAndSum`
// returns.
//
// Owns: the workers and one scratch buffer per chain, allocated at `start`. The realtime promise:
// `renderAndSum` and the workers' loop neither allocate nor lock; a worker's only call that wakes
// the audio thread is a semaphore post.
class BusRenderPool final
{
public:
    static constexpr int maxWorkers = 8;
    static constexpr int maxChains = 32;
    static constexpr int maxChannels = 2;
    // Chains with live stretch a pull needs before dispatching pays (bypassed chains cost less than
    // waking a worker).
    static constexpr int minLiveChains = 2;

    // The machine's cores minus one, at most maxWorkers.
    static int automaticWorkerCount() noexcept;
    static bool pays (int liveChains) noexcept { return liveChains >= minLiveChains; }

    BusRenderPool();
    ~BusRenderPool();
    BusRenderPool (const BusRenderPool&) = delete;
    BusRenderPool& operator= (const BusRenderPool&) = delete;

    // Workers the next `start` runs: -1 chooses automaticWorkerCount(), 0 renders serially.
    void setWorkerCount (int count) noexcept { requestedWorkers.store (count); }

    // Stops any earlier workers, allocates the scratch buffers for pulls of up to `maxBlockSamples`
    // and starts the workers, below any audio thread (the ordinary class, nicer than the caller)
    // until the first pull tells them the class of the thread they work for.
    void start (int maxBlockSamples);
    // Wakes and joins every worker; idempotent.
    void stop();

    bool isRunning() const noexcept { return running.load (std::memory_order_acquire); }
    int workerCount() const noexcept { return (int) workers.size(); }
    int capacity() const noexcept { return scratchSamples; }

    // Audio thread. Renders sources[0..count) each into its own scratch buffer (n samples, the
    // channels of `info`), writes the first into `info` and adds the others in order. Returns false
    // without rendering anything when the pool cannot take the pull (not running, no worker, more
    // chains or channels than it holds, a pull longer than its capacity).
    bool renderAndSum (juce::AudioSource* const* sources, int count, const juce::AudioSourceChannelInfo& info) noexcept;

    // Work the pool runs while the audio thread is away: each item is a bus chain that renders
    // ahead of the device (see RenderAheadStage). `runAhead` and `hasAheadWork` are called on any
    // thread; an item guards its own state.
    class AheadWork
    {
    public:
        virtual ~AheadWork() = default;
        virtual bool hasAheadWork() const noexcept = 0;
        // Runs the work recorded so far unless another thread is running the item's work; true
        // when it ran.
        virtual bool runAhead() noexcept = 0;
        // True while the item renders ahead (the pool then leaves the plain pulls to the caller).
        virtual bool rendersAhead() const noexcept = 0;
    };

    // Before any device runs: the items `dispatchAhead` looks at (at most maxChains, not owned).
    void setAheadWork (std::vector<AheadWork*> items);

    // Audio thread, at the end of a device block: wakes workers for the items with work (as many as
    // their measured load wants, see AheadLoad) and returns without waiting. Work handed over
    // earlier may still be running: the items keep their work in order, a worker runs an item's
    // work as it stood when it took the item, and a worker still busy when the next dispatch comes
    // takes one more pass, so several blocks' work can be in flight, as deep as the items render
    // ahead. False when nothing was handed over (no work, or the pool is not running: the items
    // then render their work when pulled).
    bool dispatchAhead() noexcept;

    // An item's pull that had to wait for a worker holding that item (ns); kept as the longest.
    void noteAheadWait (int64_t nanos) noexcept;
    // The time an item's work took to render (ns), on whichever thread ran it.
    void noteAheadWork (int64_t nanos) noexcept { aheadWorkNanos.fetch_add (nanos, std::memory_order_relaxed); }

    // How many workers a dispatch wakes. The items' work is timed as it renders; over each dispatch
    // interval that gives the load, in cores. The estimate takes a higher load at once and lets a
    // lower one in slowly, so the bursts of a stretcher's hops keep their workers. Each worker woken
    // is meant to stay busy for at most `shareOfInterval` of the interval: the work is not due
    // before the block after next, and every thread woken costs a wake-up that, on a virtual
    // machine whose core sat idle, can come milliseconds late (the fewer cores a block wakes, the
    // fewer such waits). One `spare` worker more wakes, so that the buses of a worker the system
    // deschedules are taken by another before the audio thread has to render them itself.
    // Audio thread only.
    class AheadLoad
    {
    public:
        static constexpr double shareOfInterval = 1.0;
        static constexpr int spare = 1;
        // Per dispatch: how much of the last estimate a lower load keeps (a half-life of about 70
        // dispatches, 0.4 s at 256 frames and 48 kHz).
        static constexpr double keep = 0.99;

        // One dispatch interval: the work rendered in it and its length.
        void update (int64_t workNanos, int64_t intervalNanos) noexcept;
        // The workers to wake, out of `available` (at least one while any runs).
        int workersFor (int available) const noexcept;
        void reset() noexcept { estimate = 0.0; }

    private:
        double estimate = 0.0;
    };
    // Diagnostics: the workers the last dispatch woke, and the items' render time in the interval
    // that dispatch closed (ns, on every thread that rendered).
    std::atomic<int> aheadWorkersWoken { 0 };
    std::atomic<int64_t> lastIntervalWorkNanos { 0 };
    // Diagnostics: the longest time a pull waited for a worker holding its item, and all such
    // waits added up (ns).
    std::atomic<int64_t> longestAheadWaitNanos { 0 };
    std::atomic<int64_t> aheadWaitNanos { 0 };

    // How long the audio thread spins before it sleeps, on the last chains or on a bus's work. A
    // sleeping thread can wake a period or more after the post (traced on a loaded virtual machine:
    // the audio thread resumed about a period after the last chain ended, as late as a bare
    // real-time sleeper wakes there; an idle virtual core took up to 27 ms to run a woken thread),
    // while the work it waits for ends well within this; a bound, so a worker held far longer
    // (preempted) does not keep a core busy.
    static constexpr std::chrono::microseconds audioSpinBeforeSleep { 2000 };

    // A lock held while an item's work runs. A pull that needs the work waits on it: it spins
    // briefly, then sleeps until the holder lets go (a holder that was preempted is not spun on).
    // No allocation; unlock makes a system call only when someone sleeps on it.
    class WorkLock
    {
    public:
        // How long `lock` spins before it sleeps, unless told (a pull spins as the audio thread does).
        static constexpr std::chrono::microseconds defaultSpin { 200 };

        bool tryLock() noexcept;
        void lock (std::chrono::microseconds spinFor = defaultSpin) noexcept;
        void unlock() noexcept;

        class Scoped
        {
        public:
            explicit Scoped (WorkLock& l) noexcept : held (l) { held.lock(); }
            ~Scoped() { held.unlock(); }
            Scoped (const Scoped&) = delete;
            Scoped& operator= (const Scoped&) = delete;

        private:
            WorkLock& held;
        };

    private:
        std::atomic<uint32_t> state { 0 }; // 0 free, 1 held, 2 held with sleepers
    };

    // Test hooks, set before `start`: a worker calls `onWorkerWake` when it wakes for a pull, before
    // it takes a chain, and `onWorkerIdle` when it found no chain left.
    std::function<void (int worker)> onWorkerWake;
    std::function<void (int worker)> onWorkerIdle;

    // Diagnostics: pulls rendered through the pool, chains the workers took, and items' work the
    // workers ran ahead.
    std::atomic<int64_t> pooledPulls { 0 };
    std::atomic<int64_t> chainsTakenByWorkers { 0 };
    std::atomic<int64_t> aheadRunsByWorkers { 0 };

private:
    class Worker;

    // Audio thread: sets the job's fields (none for a dispatch of ahead work), publishes it as the
    // next generation and wakes the workers that sleep.
    void publishJob (juce::AudioSource* const* sources, int count, int samples, int channels, bool wakeAll) noexcept;

    // Takes chains of the job published as `generation` until none is left; returns how many.
    int takeChains (uint32_t generation) noexcept;
    // A worker: one pass over the items, running the work of each that no other thread holds.
    void runAheadItems (int worker) noexcept;
    bool anyRendersAhead() const noexcept;
    void renderChain (int index) noexcept;
    void workerLoop (int worker);
    void waitForChains() noexcept;

    std::atomic<int> requestedWorkers { -1 };
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<bool> running { false };
    std::atomic<bool> stopping { false };

    std::vector<juce::AudioBuffer<float>> scratch;
    int scratchSamples = 0;

    // The job: written by the audio thread before it publishes `claim`; read by a thread only after
    // it took a chain of that job, which the audio thread waits for before writing the next one.
    juce::AudioSource* const* jobSources = nullptr;
    int jobCount = 0, jobSamples = 0, jobChannels = 0;
    intptr_t jobFpState = 0;

    // High 32 bits: the job's generation; low 32 bits: the next chain to take.
    std::atomic<uint64_t> claim { 0 };
    // The generation the workers sleep on (a futex word).
    std::atomic<uint32_t> wakeWord { 0 };
    std::atomic<int> sleepingWorkers { 0 };
    uint32_t startGeneration = 0; // written by `start` before any worker runs
    // A dispatch wakes one worker; the first worker up wakes this many more.
    std::atomic<int> relayWakes { 0 };
    // The items' render time since the last dispatch (any thread adds), and the audio thread's
    // estimate over it.
    std::atomic<int64_t> aheadWorkNanos { 0 };
    AheadLoad aheadLoad;
    std::chrono::steady_clock::time_point lastDispatch {};
    std::atomic<int> chainsDone { 0 };
    uint32_t generation = 0;

    // The audio thread sleeps on `finished` once it has set `audioWaiting`; the worker that finishes
    // the last chain posts it only if it took the flag.
    std::atomic<bool> audioWaiting { false };
    sem_t finished;

    std::vector<AheadWork*> aheadItems;

    // The audio thread's scheduling class, read at the first pull of each thread that pulls; a worker adopts it
    // when it wakes, one step behind the audio thread (a real-time audio thread's workers run one priority
    // below it, not further; an ordinary audio thread's workers leave the real-time class they started in
    // and run nicer than it), so the audio thread never waits for a core its workers hold.
    bool audioClassRead = false;
    pthread_t audioClassThread {};
    std::atomic<uint32_t> audioClassVersion { 0 };
    std::atomic<int> audioPolicy { -1 }, audioPriority { 0 }, audioNice { 0 };
    void readAudioClass() noexcept;
};
} // namespace quorvelle
