#include "audio/graph/BusRenderPool.h"
#include "platform/ThreadLaunch.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvelle
{
namespace
{
// How much nicer than an ordinary-class audio thread its workers run.
constexpr int ordinaryNiceOffset = 10;

void cpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// The floating-point control state (flush-to-zero, denormals-are-zero, rounding) of this thread.
intptr_t fpState() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    return (intptr_t) (_mm_getcsr() & ~0x3fu); // without the exception flags
#else
    return 0;
#endif
}

void setFpState (intptr_t state) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr ((unsigned int) state);
#else
    juce::ignoreUnused (state);
#endif
}

uint32_t* futexWord (std::atomic<uint32_t>& word) noexcept { return reinterpret_cast<uint32_t*> (&word); }

void futexWait (std::atomic<uint32_t>& word, uint32_t expected) noexcept
{
    syscall (SYS_futex, futexWord (word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeAll (std::atomic<uint32_t>& word) noexcept
{
    syscall (SYS_futex, futexWord (word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void futexWake (std::atomic<uint32_t>& word, int count) noexcept
{
    syscall (SYS_futex, futexWord (word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void futexWakeOne (std::atomic<uint32_t>& word) noexcept { futexWake (word, 1); }

// The claim word: the generation, the job's chain count and the next chain to take.
constexpr uint64_t claimWord (uint32_t generation, int count, int next) noexcept
{
    return ((uint64_t) generation << 32) | ((uint64_t) (uint32_t) count << 16) | (uint64_t) (uint32_t) next;
}
constexpr uint32_t claimGeneration (uint64_t word) noexcept { return (uint32_t) (word >> 32); }
constexpr int claimCount (uint64_t word) noexcept { return (int) ((word >> 16) & 0xffff); }
constexpr int claimNext (uint64_t word) noexcept { return (int) (word & 0xffff); }
} // namespace

class BusRenderPool::Worker final : public juce::Thread
{
public:
    Worker (BusRenderPool& p, int i) : juce::Thread ("Bus render " + juce::String (i)), pool (p), index (i) {}
    void run() override { pool.workerLoop (index); }

private:
    BusRenderPool& pool;
    int index;
};

int BusRenderPool::automaticWorkerCount() noexcept
{
    // The cores this process may run on (a container or taskset narrows them), one left to the
    // audio thread.
    cpu_set_t set;
    CPU_ZERO (&set);
    int cores = sched_getaffinity (0, sizeof (set), &set) == 0 ? CPU_COUNT (&set) : juce::SystemStats::getNumCpus();
    return juce::jlimit (0, maxWorkers, cores - 1);
}

BusRenderPool::BusRenderPool()
{
    sem_init (&finished, 0, 0);
}

BusRenderPool::~BusRenderPool()
{
    stop();
    sem_destroy (&finished);
}

void BusRenderPool::start (int maxBlockSamples)
{
    stop();

    const int wanted = requestedWorkers.load();
    const int count = juce::jlimit (0, maxWorkers, wanted < 0 ? automaticWorkerCount() : wanted);

    scratchSamples = juce::jmax (1, maxBlockSamples);
    scratch.resize ((size_t) maxChains);
    for (auto& buffer : scratch)
        buffer.setSize (maxChannels, scratchSamples, false, true, false);

    stopping.store (false);
    audioClassRead = false;
    claim.store (claimWord (generation, 0, 0));
    wakeWord.store (generation);
    startGeneration = generation;
    relayWakes.store (0);
    aheadWorkNanos.store (0);
    aheadLoad.reset();
    lastDispatch = {};

    // The workers start in the ordinary class, nicer than the thread that starts them: below any
    // audio thread, real-time or not, until the thread that pulls is known. At their first wake
    // after it pulled they move one step behind it (see `workerLoop`).
    for (int i = 0; i < count; ++i)
    {
        auto worker = std::make_unique<Worker> (*this, i);
        worker->startThread (juce::Thread::Priority::normal);
        workers.push_back (std::move (worker));
    }
    running.store (! workers.empty(), std::memory_order_release);
}

void BusRenderPool::stop()
{
    running.store (false, std::memory_order_release);
    if (workers.empty())
        return;

    stopping.store (true);
    wakeWord.fetch_add (1);
    futexWakeAll (wakeWord);
    for (auto& worker : workers)
        platform::endThreadUnforced (*worker, 5000, "BusRenderPool:");
    workers.clear();

    // Work no worker ran stays with its item, which runs it when pulled.
    generation = wakeWord.load();
}

void BusRenderPool::setAheadWork (std::vector<AheadWork*> items)
{
    items.resize (std::min (items.size(), (size_t) maxChains));
    aheadItems = std::move (items);
}

bool BusRenderPool::anyRendersAhead() const noexcept
{
    for (const auto* item : aheadItems)
        if (item->rendersAhead())
            return true;
    return false;
}

bool BusRenderPool::dispatchAhead() noexcept
{
    if (! isRunning())
        return false;
    readAudioClass();

    bool any = false;
    for (const auto* item : aheadItems)
        any = any || item->hasAheadWork();
    if (! any)
        return false;

    // The load over the interval since the last dispatch sets the workers this one wakes.
    const auto now = std::chrono::steady_clock::now();
    const auto work = aheadWorkNanos.exchange (0, std::memory_order_relaxed);
    lastIntervalWorkNanos.store (work, std::memory_order_relaxed);
    if (lastDispatch != std::chrono::steady_clock::time_point {})
        aheadLoad.update (work, std::chrono::duration_cast<std::chrono::nanoseconds> (now - lastDispatch).count());
    lastDispatch = now;
    const int wake = aheadLoad.workersFor (workerCount());
    aheadWorkersWoken.store (wake, std::memory_order_relaxed);

    // A job with no chains: the workers wake, find none, and run the items' work. The audio thread
    // wakes one worker, which wakes the others wanted: waking a thread is a system call whose cost
    // grows with the threads woken (on a virtual machine, each can take tens of microseconds), and
    // the work is not due before the next block.
    relayWakes.store (wake - 1, std::memory_order_relaxed);
    publishJob (nullptr, 0, 0, 0, false);
    return true;
}

void BusRenderPool::AheadLoad::update (int64_t workNanos, int64_t intervalNanos) noexcept
{
    if (intervalNanos <= 0)
        return;
    estimate = juce::jmax ((double) workNanos / (double) intervalNanos, estimate * keep);
}

int BusRenderPool::AheadLoad::workersFor (int available) const noexcept
{
    if (available < 1)
        return 0;
    return juce::jlimit (1, available, 1 + spare + (int) (estimate / shareOfInterval));
}

void BusRenderPool::noteAheadWait (int64_t nanos) noexcept
{
    aheadWaitNanos.fetch_add (nanos, std::memory_order_relaxed);
    if (nanos > longestAheadWaitNanos.load (std::memory_order_relaxed))
        longestAheadWaitNanos.store (nanos, std::memory_order_relaxed);
}

void BusRenderPool::runAheadItems (int worker) noexcept
{
    const int count = (int) aheadItems.size();
    // Each worker starts at another item, so they spread over the items before they meet. An item
    // another thread holds is left to it, or to the next pass.
    for (int i = 0; i < count && ! stopping.load (std::memory_order_relaxed); ++i)
    {
        auto* item = aheadItems[(size_t) ((worker + i) % count)];
        if (item->hasAheadWork() && item->runAhead())
            aheadRunsByWorkers.fetch_add (1, std::memory_order_relaxed);
    }
}

//==============================================================================
bool BusRenderPool::WorkLock::tryLock() noexcept
{
    uint32_t expected = 0;
    return state.compare_exchange_strong (expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void BusRenderPool::WorkLock::lock (std::chrono::microseconds spinFor) noexcept
{
    // A holder lets a waiting pull in after its current render, which ends well within this spin
    // unless it was preempted.
    const auto spinUntil = std::chrono::steady_clock::now() + spinFor;
    for (int spin = 0;; ++spin)
    {
        if (state.load (std::memory_order_relaxed) == 0 && tryLock())
            return;
        if ((spin & 63) == 63 && std::chrono::steady_clock::now() >= spinUntil)
            break;
        cpuRelax();
    }
    // Then sleep, marking the lock as slept on so the holder's unlock wakes us.
    while (state.exchange (2, std::memory_order_acquire) != 0)
        syscall (SYS_futex, reinterpret_cast<uint32_t*> (&state), FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

void BusRenderPool::WorkLock::unlock() noexcept
{
    if (state.exchange (0, std::memory_order_release) == 2)
        syscall (SYS_futex, reinterpret_cast<uint32_t*> (&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

//==============================================================================
void BusRenderPool::readAudioClass() noexcept
{
    // Once per thread that pulls (a device's thread replaces the one that prepared the graph).
    const auto self = pthread_self();
    if (audioClassRead && pthread_equal (self, audioClassThread))
        return;
    audioClassRead = true;
    audioClassThread = self;
    int policy = 0;
    sched_param param {};
    if (pthread_getschedparam (pthread_self(), &policy, &param) != 0)
        return;
    // A pulling thread in the ordinary class (a JACK server run without real-time scheduling) gets
    // ordinary workers too: real-time workers would take the cores from that server's own thread.
    if (policy != SCHED_FIFO && policy != SCHED_RR)
    {
        policy = SCHED_OTHER;
        param.sched_priority = 0;
    }
    audioPolicy.store (policy, std::memory_order_relaxed);
    audioPriority.store (param.sched_priority, std::memory_order_relaxed);
    errno = 0;
    const int nice = getpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid));
    audioNice.store (errno == 0 ? nice : 0, std::memory_order_relaxed);
    audioClassVersion.fetch_add (1, std::memory_order_release);
}

void BusRenderPool::publishJob (juce::AudioSource* const* sources, int count, int samples, int channels, bool wakeAll) noexcept
{
    jobSources = sources;
    jobCount = count;
    jobSamples = samples;
    jobChannels = channels;
    jobFpState = fpState();
    chainsDone.store (0, std::memory_order_relaxed);

    // Publish, then wake the workers that sleep.
    ++generation;
    claim.store (claimWord (generation, count, 0), std::memory_order_release);
    wakeWord.store (generation, std::memory_order_seq_cst);
    if (sleepingWorkers.load (std::memory_order_seq_cst) > 0)
    {
        if (wakeAll)
            futexWakeAll (wakeWord);
        else
            futexWakeOne (wakeWord);
    }
}

bool BusRenderPool::renderAndSum (juce::AudioSource* const* sources, int count, const juce::AudioSourceChannelInfo& info) noexcept
{
    const int n = info.numSamples;
    const int channels = info.buffer != nullptr ? info.buffer->getNumChannels() : 0;
    if (! isRunning() || count < 1 || count > maxChains || n < 1 || n > scratchSamples || channels < 1 || channels > maxChannels)
        return false;
    // Chains that render ahead hand out what the workers already made: their pull is a copy.
    if (anyRendersAhead())
        return false;
    readAudioClass();

    publishJob (sources, count, n, channels, true);

    takeChains (generation);
    waitForChains();

    // The fixed order: the first chain is copied, the others added one after another.
    for (int c = 0; c < channels; ++c)
    {
        float* dest = info.buffer->getWritePointer (c, info.startSample);
        juce::FloatVectorOperations::copy (dest, scratch[0].getReadPointer (c), n);
        for (int i = 1; i < count; ++i)
            juce::FloatVectorOperations::add (dest, scratch[(size_t) i].getReadPointer (c), n);
    }
    pooledPulls.fetch_add (1, std::memory_order_relaxed);
    return true;
}

int BusRenderPool::takeChains (uint32_t expectedGeneration) noexcept
{
    int taken = 0;
    auto word = claim.load (std::memory_order_acquire);
    for (;;)
    {
        if (claimGeneration (word) != expectedGeneration || claimNext (word) >= claimCount (word))
            return taken;
        if (! claim.compare_exchange_weak (word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;

        // The chain is ours: its job stays in place until every chain is done.
        const int index = claimNext (word);
        renderChain (index);
        ++taken;
        if (chainsDone.fetch_add (1, std::memory_order_seq_cst) + 1 == claimCount (word))
            if (audioWaiting.exchange (false, std::memory_order_seq_cst))
                sem_post (&finished);
        word = claim.load (std::memory_order_acquire);
    }
}

void BusRenderPool::renderChain (int index) noexcept
{
    // The same floating-point mode as the audio thread, so a chain renders the same samples on
    // any thread.
    if (fpState() != jobFpState)
        setFpState (jobFpState);

    auto& buffer = scratch[(size_t) index];
    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), jobChannels, jobSamples);
    jobSources[index]->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, jobSamples));
}

void BusRenderPool::waitForChains() noexcept
{
    const int count = jobCount;
    const auto spinUntil = std::chrono::steady_clock::now() + audioSpinBeforeSleep;
    for (int spin = 0;; ++spin)
    {
        if (chainsDone.load (std::memory_order_acquire) == count)
            return;
        if ((spin & 63) == 63 && std::chrono::steady_clock::now() >= spinUntil)
            break;
        cpuRelax();
    }

    audioWaiting.store (true, std::memory_order_seq_cst);
    if (chainsDone.load (std::memory_order_seq_cst) == count)
    {
        // Done meanwhile: if the last worker took the flag, its post is on the way and is consumed
        // here, so no post is left for the next pull.
        if (audioWaiting.exchange (false, std::memory_order_seq_cst))
            return;
    }
    while (sem_wait (&finished) != 0 && errno == EINTR)
    {
    }
    // The post came from the last chain's worker; its count is visible after the acquire.
    while (chainsDone.load (std::memory_order_acquire) != count)
        cpuRelax();
}

void BusRenderPool::workerLoop (int worker)
{
    // Before any job: nicer than the ordinary class the thread was started in (the nice value is
    // the starting thread's), so that even an audio thread in the ordinary class comes first.
    errno = 0;
    if (const int nice = getpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid)); errno == 0)
        setpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid), juce::jmin (19, nice + ordinaryNiceOffset));

    // The generation at `start`: a job published before this thread ran is not missed.
    uint32_t seen = startGeneration;
    uint32_t classSeen = 0;
    for (;;)
    {
        auto now = wakeWord.load (std::memory_order_acquire);
        if (now == seen && ! stopping.load())
        {
            sleepingWorkers.fetch_add (1, std::memory_order_seq_cst);
            if (wakeWord.load (std::memory_order_seq_cst) == seen && ! stopping.load())
                futexWait (wakeWord, seen);
            sleepingWorkers.fetch_sub (1, std::memory_order_seq_cst);
            continue;
        }
        if (stopping.load())
            return;
        seen = now;

        if (const auto version = audioClassVersion.load (std::memory_order_acquire); version != classSeen)
        {
            classSeen = version;
            sched_param param {};
            // One step behind the audio thread: their work is ahead of it, the audio thread's is
            // due now, so it never waits for a core they hold.
            const int policy = audioPolicy.load (std::memory_order_relaxed);
            param.sched_priority = juce::jmax (sched_get_priority_min (policy), audioPriority.load (std::memory_order_relaxed) - 1);
            pthread_setschedparam (pthread_self(), policy, &param);
            if (policy == SCHED_OTHER)
                setpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid), juce::jmin (19, audioNice.load (std::memory_order_relaxed) + ordinaryNiceOffset));
        }

        // The first worker up after a dispatch wakes the others it wants.
        if (const int more = relayWakes.exchange (0, std::memory_order_relaxed); more > 0 && sleepingWorkers.load (std::memory_order_seq_cst) > 0)
            futexWake (wakeWord, more);

        if (onWorkerWake)
            onWorkerWake (worker);
        const int taken = takeChains (now);
        if (taken > 0)
            chainsTakenByWorkers.fetch_add (taken, std::memory_order_relaxed);
        runAheadItems (worker);
        if (onWorkerIdle)
            onWorkerIdle (worker);
    }
}
} // namespace quorvelle
