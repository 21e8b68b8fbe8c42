// The group chains rendered on the pool's threads against the same song rendered serially: the
// same samples block by block, with a stalled worker, across device restarts, and without
// allocations or blocking locks on the audio thread or the workers. A dispatch of the work ahead
// wakes as many workers as the measured load of that work wants.

#include "tests/support/AllocationCounter.h"
#include "tests/support/ThreadClasses.h"
#include "SongGraphFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int stems = 40;

// The song of these tests: 40 stems in 16 buses, live stretch 1.1 / +2 semitones (or bypassed), a
// 2.5-second loop that wraps, and a seek at block `seekBlock`.
struct Song
{
    explicit Song (int workers, bool liveStretch = true, double seconds = 4.0) : graph (stems, rate, rate, seconds)
    {
        graph.pool.setWorkerCount (workers);
        graph.setBypass (! liveStretch);
        graph.setStretch (liveStretch ? 1.1f : 1.0f, liveStretch ? 2.0f : 0.0f);
    }

    void prepare (int block, double deviceRate = rate)
    {
        graph.prepare (block, deviceRate);
        graph.loop.setLoopRegion ((int64_t) (0.5 * rate), (int64_t) (3.0 * rate), true);
    }

    // Renders `blocks` blocks of `block` frames, appending both channels of each to `out`.
    void render (int blocks, int block, std::vector<float>& out, int seekBlock = -1, const std::function<void (int)>& beforeBlock = {})
    {
        juce::AudioBuffer<float> buffer (2, block);
        for (int b = 0; b < blocks; ++b)
        {
            if (beforeBlock)
                beforeBlock (b);
            if (b == seekBlock)
                graph.loop.requestSeek ((int64_t) (1.25 * rate));
            graph.router.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
            for (int c = 0; c < 2; ++c)
                out.insert (out.end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + block);
        }
    }

    SongGraphFixture graph;
};

// Index of the first block whose samples differ (bit for bit), or -1.
int firstDifferentBlock (const std::vector<float>& a, const std::vector<float>& b, int block)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp (&a[i], &b[i], sizeof (float)) != 0)
            return (int) (i / (2 * (size_t) block));
    return -1;
}

int threadCount()
{
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

double rms (const std::vector<float>& samples)
{
    double sum = 0.0;
    for (auto s : samples)
        sum += (double) s * s;
    return samples.empty() ? 0.0 : std::sqrt (sum / (double) samples.size());
}
} // namespace

TEST (BusRenderPool, RendersTheSameSamplesAsSerialBlockByBlock)
{
    constexpr int block = 128, blocks = 2000, seekBlock = 1300;
    struct Row
    {
        int workers;
        bool liveStretch;
        bool pooled; // the rule sends the pulls to the pool
    };
    const Row rows[] = { { 1, true, true }, { 3, true, true }, { 7, true, true }, { 3, false, false } };

    std::vector<float> serialStretched, serialBypassed;
    for (auto [reference, liveStretch] : { std::pair { &serialStretched, true }, std::pair { &serialBypassed, false } })
    {
        Song song (0, liveStretch);
        song.prepare (block);
        song.render (blocks, block, *reference, seekBlock);
        EXPECT_EQ (song.graph.pool.pooledPulls.load(), 0);
        EXPECT_GT (rms (*reference), 1.0e-3); // the song is heard
    }

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << "workers " << row.workers << (row.liveStretch ? ", live stretch" : ", bypassed"));
        Song song (row.workers, row.liveStretch);
        song.prepare (block);
        std::vector<float> pooled;
        song.render (blocks, block, pooled, seekBlock);

        EXPECT_EQ (firstDifferentBlock (row.liveStretch ? serialStretched : serialBypassed, pooled, block), -1);
        EXPECT_EQ (song.graph.pool.pooledPulls.load() > 0, row.pooled);
        if (row.pooled)
            EXPECT_GT (song.graph.pool.chainsTakenByWorkers.load(), 0);
        EXPECT_TRUE (song.graph.loop.loopFired.load()); // the loop wrapped
    }
}

TEST (BusRenderPool, TheAheadLoadSetsTheWorkersADispatchWakes)
{
    constexpr int64_t interval = 5333333; // 256 frames at 48 kHz
    std::vector<double> burstThenQuiet { 2.2 };
    burstThenQuiet.insert (burstThenQuiet.end(), 400, 0.1);
    const struct
    {
        const char* name;
        std::vector<double> loads; // in cores, one per dispatch interval
        int available, expected;
    } rows[] = {
        { "nothing measured yet: one worker and the spare", {}, 7, 2 },
        { "most of a core", { 0.2, 0.9 }, 7, 2 },
        { "the serial cost of 16 live buses", { 1.07 }, 7, 3 },
        { "over two cores", { 2.5 }, 7, 4 },
        { "more than the workers can take", { 9.0 }, 7, 7 },
        { "a single worker", { 0.5 }, 1, 1 },
        { "no worker", { 1.0 }, 0, 0 },
        { "a burst keeps its workers for the next blocks", { 2.2, 0.1, 0.1, 0.1 }, 7, 4 },
        { "and lets them go once the load stays low", burstThenQuiet, 7, 2 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        BusRenderPool::AheadLoad load;
        for (const auto cores : row.loads)
            load.update ((int64_t) (cores * (double) interval), interval);
        EXPECT_EQ (load.workersFor (row.available), row.expected);
    }
}

// The pool feeds the time the items' work takes into that estimate: work that takes no time wakes
// two workers of four (one and the spare), a heavy one all four.
TEST (BusRenderPool, ADispatchWakesTheWorkersItsMeasuredWorkWants)
{
    struct TimedWork final : BusRenderPool::AheadWork
    {
        bool hasAheadWork() const noexcept override { return pending.load(); }
        bool runAhead() noexcept override
        {
            if (pending.exchange (false))
                pool->noteAheadWork (takes.load());
            return true;
        }
        bool rendersAhead() const noexcept override { return true; }

        BusRenderPool* pool = nullptr;
        std::atomic<bool> pending { false };
        std::atomic<int64_t> takes { 0 };
    };

    BusRenderPool pool;
    TimedWork work;
    work.pool = &pool;
    std::mutex wokenLock;
    std::set<int> woken;
    pool.onWorkerWake = [&] (int worker)
    {
        const std::scoped_lock sl (wokenLock);
        woken.insert (worker);
    };
    pool.setWorkerCount (4);
    pool.setAheadWork ({ &work });
    pool.start (256);
    ASSERT_EQ (pool.workerCount(), 4);

    // One dispatch: its work is run, by whichever worker woke.
    const auto dispatch = [&] (int64_t takesNanos)
    {
        work.takes = takesNanos;
        work.pending = true;
        EXPECT_TRUE (pool.dispatchAhead());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (work.pending.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        EXPECT_FALSE (work.pending.load());
    };

    dispatch (0);
    EXPECT_EQ (pool.aheadWorkersWoken.load(), 2); // nothing measured yet
    dispatch (10'000'000'000); // ten seconds of work, measured once it has run
    EXPECT_EQ (pool.aheadWorkersWoken.load(), 2); // the interval before it took no time
    {
        const std::scoped_lock sl (wokenLock);
        woken.clear();
    }
    dispatch (0);
    EXPECT_EQ (pool.aheadWorkersWoken.load(), 4);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    for (;;)
    {
        {
            const std::scoped_lock sl (wokenLock);
            if (woken.size() == 4 || std::chrono::steady_clock::now() >= until)
                break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    {
        const std::scoped_lock sl (wokenLock);
        EXPECT_EQ (woken.size(), 4u);
    }
    pool.stop();
}

TEST (BusRenderPool, AStalledWorkerLosesNoAudio)
{
    constexpr int block = 256, blocks = 300, stallFrom = 50, stallUntil = 120;

    std::vector<float> serial;
    {
        Song song (0);
        song.prepare (block);
        song.render (blocks, block, serial);
    }

    // Worker 0 is held inside its wake for 70 blocks, as if the system had descheduled it. The pull
    // before the first of them wakes it into the hold, and the blocks wait until it is held: a loaded
    // system can leave a worker unscheduled for many blocks (or for good, while the pulling thread
    // keeps the only core), and a stall that never began proves nothing.
    Song song (3);
    std::atomic<bool> holdWorker { false }, holding { false };
    std::atomic<int> stalls { 0 };
    juce::WaitableEvent held, released;
    song.graph.pool.onWorkerWake = [&] (int worker)
    {
        if (worker != 0 || ! holdWorker.load())
            return;
        stalls.fetch_add (1);
        holding = true;
        held.signal();
        released.wait (60000);
        holding = false;
    };
    song.prepare (block);

    int64_t pulledDuringStall = 0;
    std::vector<float> pooled;
    song.render (blocks, block, pooled, -1, [&] (int b)
                 {
                     if (b == stallFrom - 1)
                         holdWorker = true;
                     if (b == stallFrom)
                     {
                         EXPECT_TRUE (held.wait (60000)) << "worker 0 never woke for a pull to be held";
                         pulledDuringStall = song.graph.pool.pooledPulls.load();
                     }
                     if (b == stallUntil)
                     {
                         EXPECT_TRUE (holding.load()) << "worker 0 left its hold early";
                         pulledDuringStall = song.graph.pool.pooledPulls.load() - pulledDuringStall;
                         holdWorker = false;
                         released.signal();
                     }
                 });

    EXPECT_EQ (stalls.load(), 1);
    EXPECT_GE (pulledDuringStall, stallUntil - stallFrom); // the pool kept rendering without it
    EXPECT_EQ (firstDifferentBlock (serial, pooled, block), -1);
}

// The workers start below any audio thread: in the ordinary class, nicer than the thread that
// started them, before any pull has told them whom they work for. Then they run in the scheduling
// class of the thread that pulls, one step behind it: one real-time priority below a real-time
// device thread, and in the ordinary class, nicer than an ordinary one (a JACK server run without
// real-time scheduling), where real-time workers would take the cores from the server's own thread.
TEST (BusRenderPool, WorkersStartBelowAnyAudioThreadThenTakeTheSchedulingClassOfTheThreadThatPulls)
{
    constexpr int block = 256;
    Song song (3);
    std::mutex seenLock;
    std::set<std::tuple<int, int, int>> seen; // (policy, priority, nice) of the workers' wakes
    std::atomic<bool> recording { false };
    song.graph.pool.onWorkerWake = [&] (int)
    {
        if (! recording.load())
            return;
        int policy = 0;
        sched_param param {};
        pthread_getschedparam (pthread_self(), &policy, &param);
        const int nice = getpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid));
        std::lock_guard<std::mutex> lock (seenLock);
        seen.insert ({ policy, param.sched_priority, policy == SCHED_OTHER ? nice : 0 });
    };
    song.prepare (block);

    // Before the first pull, as the kernel reports them (each worker sets its nice value as it starts).
    const int starterNice = getpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid));
    const auto workersBeforeAnyPull = [&]
    {
        std::vector<ThreadClass> found;
        for (const auto& thread : threadClasses())
            if (thread.name.rfind ("Bus render", 0) == 0)
                found.push_back (thread);
        return found;
    };
    const auto allStarted = [&]
    {
        const auto found = workersBeforeAnyPull();
        return (int) found.size() == song.graph.pool.workerCount()
               && std::all_of (found.begin(), found.end(), [&] (const ThreadClass& t) { return t.nice != starterNice; });
    };
    for (int attempt = 0; attempt < 1000 && ! allStarted(); ++attempt)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_EQ ((int) workersBeforeAnyPull().size(), 3);
    for (const auto& thread : workersBeforeAnyPull())
    {
        EXPECT_EQ (thread.policy, SCHED_OTHER) << thread.describe();
        EXPECT_EQ (thread.nice, std::min (19, starterNice + 10)) << thread.describe();
    }

    // Renders on a fresh thread in `policy` (false when the system refuses it); the first blocks
    // let every worker wake once under the new class before the wakes are recorded.
    const auto renderOnThreadOf = [&] (int policy, int priority)
    {
        bool granted = true;
        std::thread puller ([&]
        {
            sched_param param {};
            param.sched_priority = priority;
            granted = pthread_setschedparam (pthread_self(), policy, &param) == 0;
            if (! granted)
                return;
            std::vector<float> out;
            song.render (20, block, out);
            recording = true;
            song.render (60, block, out);
            recording = false;
        });
        puller.join();
        return granted;
    };

    if (! renderOnThreadOf (SCHED_FIFO, 30))
        GTEST_SKIP() << "the system refuses the real-time class";
    EXPECT_EQ (seen, (std::set<std::tuple<int, int, int>> { { SCHED_FIFO, 29, 0 } }));

    // The device restarts with an ordinary thread.
    seen.clear();
    song.prepare (block);
    ASSERT_TRUE (renderOnThreadOf (SCHED_OTHER, 0));
    const int audioNice = getpriority (PRIO_PROCESS, 0);
    EXPECT_EQ (seen, (std::set<std::tuple<int, int, int>> { { SCHED_OTHER, 0, std::min (19, audioNice + 10) } }));
}

TEST (BusRenderPool, NeitherTheAudioThreadNorAWorkerAllocatesOrLocks)
{
    constexpr int block = 256;
    Song song (3);
    std::array<std::optional<AllocationCounter>, BusRenderPool::maxWorkers> counters;
    std::atomic<long long> workerAllocations { 0 }, workerLocks { 0 }, counted { 0 };
    std::atomic<bool> counting { false };
    song.graph.pool.onWorkerWake = [&] (int worker)
    {
        if (counting.load())
            counters[(size_t) worker].emplace();
    };
    song.graph.pool.onWorkerIdle = [&] (int worker)
    {
        auto& counter = counters[(size_t) worker];
        if (! counter.has_value())
            return;
        workerAllocations += counter->allocations() + counter->frees();
        workerLocks += counter->locks();
        counted += 1;
        counter.reset();
    };
    song.prepare (block);

    juce::AudioBuffer<float> buffer (2, block);
    // Warm-up: the first blocks fill caches of the libraries below (not steady state).
    for (int i = 0; i < 50; ++i)
        song.graph.router.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));

    counting = true;
    const auto takenBefore = song.graph.pool.chainsTakenByWorkers.load();
    long long audioAllocations = 0, audioLocks = 0;
    for (int b = 0; b < 600; ++b)
    {
        if (b == 300)
            song.graph.loop.requestSeek ((int64_t) (1.0 * rate)); // every stretcher restarts
        AllocationCounter counter;
        song.graph.router.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
        audioAllocations += counter.allocations() + counter.frees();
        audioLocks += counter.locksOutside ({ AllocationCounter::locksOf (song.graph.transport) });
    }
    counting = false;
    song.graph.router.releaseResources(); // joins the workers: every count is in

    EXPECT_EQ (audioAllocations, 0);
    EXPECT_EQ (audioLocks, 0);
    EXPECT_GT (song.graph.pool.chainsTakenByWorkers.load(), takenBefore);
    EXPECT_GT (counted.load(), 0);
    EXPECT_EQ (workerAllocations.load(), 0);
    EXPECT_EQ (workerLocks.load(), 0);
}

TEST (BusRenderPool, DeviceRestartsAndRateChangesLeaveNoThreadOrStaleBuffer)
{
    // Each setup is a device start after the previous one stopped: its blocks match a serial render
    // of the same setup, the new block size goes through the pool, and a stop leaves no worker.
    struct Setup
    {
        int block;
        double deviceRate;
    };
    const Setup setups[] = { { 128, 48000.0 }, { 1024, 44100.0 }, { 256, 96000.0 }, { 1024, 48000.0 } };
    const int threadsBefore = threadCount();

    Song pooledSong (3), serialSong (0);
    for (const auto& setup : setups)
    {
        SCOPED_TRACE (testing::Message() << setup.block << " frames at " << setup.deviceRate);
        std::vector<float> serial, pooled;
        serialSong.prepare (setup.block, setup.deviceRate);
        serialSong.render (60, setup.block, serial);
        serialSong.graph.router.releaseResources();

        const auto pullsBefore = pooledSong.graph.pool.pooledPulls.load();
        pooledSong.prepare (setup.block, setup.deviceRate);
        EXPECT_EQ (pooledSong.graph.pool.workerCount(), 3);
        pooledSong.render (60, setup.block, pooled);
        EXPECT_GE (pooledSong.graph.pool.pooledPulls.load() - pullsBefore, 60);
        pooledSong.graph.router.releaseResources();
        EXPECT_EQ (pooledSong.graph.pool.workerCount(), 0);

        EXPECT_EQ (firstDifferentBlock (serial, pooled, setup.block), -1);
    }
    // A stopped worker's run has ended, but the framework's threads are detached: the system may
    // still list one for a moment while it unwinds. A worker that stays is still caught.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (threadCount() != threadsBefore && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
    EXPECT_EQ (threadCount(), threadsBefore);
}
