// Who renders the buses' work ahead of the device, and what the audio thread waits for. The song
// graph (40 stems in 16 group buses, live stretch x1.1 +2 semitones on all of them, an 8 s loop)
// renders two blocks ahead through the bus render pool (its automatic worker count), paced at 256
// frames / 48 kHz on a thread in the real-time class where the system grants it, for 60 s
// (QUORVELLE_TRACE_SECONDS changes it).
//
// Every block is traced into preallocated records:
//   - the audio thread: when it woke against the block's due time, the block's wall and CPU time, its
//     page faults and context switches (getrusage per thread), and how long its pulls waited for
//     workers that held a bus's work (the pool's wait total; the wait is placed at the pull's start),
//     with its switches and CPU over the pull;
//   - every bus's work a worker started while a dispatch was the latest: which worker ran it, when it
//     started and ended against that dispatch, its CPU time, faults and switches (work a pull ran
//     itself is not traced: the samples it rendered are);
//   - when each worker woke for that dispatch.
// A pull waits for the work of the dispatch two blocks before it (the stages hold two blocks). A
// wait is late when it exceeds a quarter of the period. Each late wait is put down to the audio
// thread itself when it resumed more than a quarter period after the last work of that dispatch
// ended (it slept on a bus's lock and woke late, or lost the time with no switch), else to the bus
// work that ended last and, for a worker's, to what its wall time was made of: the worker
// woke late (its wake came long after the dispatch), it was preempted (involuntary switches), it
// slept (voluntary switches), it faulted, it lost time with no switch and no fault (wall time well
// above its CPU time: the CPU was taken from under the thread, as a hypervisor or an interrupt
// does), or the work itself was long. The worst waits and the worst blocks are printed in full.
// A bare sleeper in the same real-time class on the same pace runs beside it as its peer: each
// wake of the audio thread's clock a period or more late is shown with the peer's lateness then.
// Not a timing target: the figures depend on the machine's load; the breakdown is what it is for.

#include "tests/audio/graph/SongGraphFixture.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include "bench/JuceBenchmarkMain.h"

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr int aheadSamples = 2 * block + 16;
constexpr int buses = 16;
constexpr int64_t periodNanos = (int64_t) (1.0e9 * block / rate);

int traceSeconds()
{
    const char* text = std::getenv ("QUORVELLE_TRACE_SECONDS");
    return text != nullptr && std::atoi (text) > 0 ? std::atoi (text) : 60;
}

int64_t clockNanos (clockid_t clock) noexcept
{
    timespec t {};
    clock_gettime (clock, &t);
    return (int64_t) t.tv_sec * 1000000000LL + t.tv_nsec;
}
int64_t nowNanos() noexcept { return clockNanos (CLOCK_MONOTONIC); }
int64_t cpuNanos() noexcept { return clockNanos (CLOCK_THREAD_CPUTIME_ID); }

// -1 on the audio thread (and any thread that is not a worker).
thread_local int workerIndex = -1;

struct Usage
{
    long minorFaults = 0, majorFaults = 0, voluntary = 0, involuntary = 0;

    static Usage now() noexcept
    {
        rusage r {};
        getrusage (RUSAGE_THREAD, &r);
        return { r.ru_minflt, r.ru_majflt, r.ru_nvcsw, r.ru_nivcsw };
    }
    Usage operator- (const Usage& o) const noexcept
    {
        return { minorFaults - o.minorFaults, majorFaults - o.majorFaults, voluntary - o.voluntary, involuntary - o.involuntary };
    }
};

struct Run
{
    int runner = -2;        // -2: not dispatched; -1: the audio thread; else the worker
    int64_t start = 0, end = 0; // absolute
    int64_t cpu = 0;
    Usage usage;
};

struct Block
{
    int64_t due = 0, woke = 0, end = 0; // absolute; `end` before the dispatch
    int64_t cpu = 0;
    Usage usage;
    int64_t waitNanos = 0;              // the pulls waiting for workers that held a bus
    int64_t waitStart = 0, waitEnd = 0; // absolute
    Usage waitUsage;                    // the audio thread's, while it completed the dispatch
    int waitCpuBefore = -1, waitCpuAfter = -1;
    int64_t inPull = 0;                 // samples the pulls rendered themselves
    int64_t dispatchAt = 0;
    int dispatched = 0;
    std::array<Run, buses> runs {};
    std::array<std::atomic<int64_t>, BusRenderPool::maxWorkers> wakes {}; // first wake after the dispatch
};

std::vector<Block>* records = nullptr;
std::atomic<int64_t> currentDispatch { -1 };

// Stands for a bus's render-ahead stage in the pool's list and records each run of its work.
class TracedWork final : public BusRenderPool::AheadWork
{
public:
    TracedWork (RenderAheadStage& s, int i) : stage (s), index (i) {}
    bool hasAheadWork() const noexcept override { return stage.hasAheadWork(); }
    bool rendersAhead() const noexcept override { return stage.rendersAhead(); }
    bool runAhead() noexcept override
    {
        const auto d = currentDispatch.load (std::memory_order_acquire);
        const auto usage = Usage::now();
        const auto cpu = cpuNanos();
        const auto start = nowNanos();
        const bool ran = stage.runAhead();
        const auto end = nowNanos();
        if (! ran || d < 0 || d >= (int64_t) records->size())
            return ran;
        auto& run = (*records)[(size_t) d].runs[(size_t) index];
        run.runner = workerIndex;
        run.start = start;
        run.end = end;
        run.cpu = cpuNanos() - cpu;
        run.usage = Usage::now() - usage;
        return ran;
    }

private:
    RenderAheadStage& stage;
    int index;
};

double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[(size_t) ((double) (v.size() - 1) * p)];
}

double periods (int64_t nanos) { return (double) nanos / (double) periodNanos; }

// What made the work `run` of a dispatch at `dispatchAt` end late.
const char* cause (const Run& run, int64_t wake, int64_t dispatchAt)
{
    const auto wall = run.end - run.start;
    if (wake > 0 && wake - dispatchAt > periodNanos / 2)
        return "worker woke late";
    if (run.usage.involuntary > 0)
        return "worker preempted";
    if (run.usage.voluntary > 0)
        return "worker slept";
    if (run.usage.majorFaults + run.usage.minorFaults > 0 && wall > 2 * run.cpu)
        return "worker faulted";
    if (wall > 2 * run.cpu + 200000)
        return "time lost, no switch, no fault";
    return "the work itself";
}

void printBlock (const std::vector<Block>& all, size_t b)
{
    const auto& block = all[b];
    const auto& before = all[b - 2];
    std::fprintf (stderr, "  block %zu: woke %+.2f, block %.2f (cpu %.2f), wait %.2f periods; audio thread faults %ld/%ld, switches vol %ld invol %ld\n",
                  b, periods (block.woke - block.due), periods (block.end - block.woke), periods (block.cpu), periods (block.waitNanos),
                  block.usage.minorFaults, block.usage.majorFaults, block.usage.voluntary, block.usage.involuntary);
    std::fprintf (stderr, "    dispatch of block %zu (%d buses); against it the wait ran %+.3f .. %+.3f (cpu %d -> %d, switches vol %ld invol %ld)\n",
                  b - 2, before.dispatched, periods (block.waitStart - before.dispatchAt), periods (block.waitEnd - before.dispatchAt),
                  block.waitCpuBefore, block.waitCpuAfter, block.waitUsage.voluntary, block.waitUsage.involuntary);
    for (size_t w = 0; w < before.wakes.size(); ++w)
        if (const auto wake = before.wakes[w].load(); wake > 0)
            std::fprintf (stderr, "    worker %zu woke at %+.3f\n", w, periods (wake - before.dispatchAt));
    for (size_t i = 0; i < before.runs.size(); ++i)
    {
        const auto& run = before.runs[i];
        if (run.runner == -2)
            continue;
        std::fprintf (stderr, "    bus %2zu by %-6s %+.3f .. %+.3f (cpu %.3f) faults %ld/%ld switches %ld/%ld\n", i,
                      run.runner < 0 ? "audio" : ("w" + std::to_string (run.runner)).c_str(), periods (run.start - before.dispatchAt),
                      periods (run.end - before.dispatchAt), periods (run.cpu), run.usage.minorFaults, run.usage.majorFaults,
                      run.usage.voluntary, run.usage.involuntary);
    }
}

void renderAheadWaits (benchmark::State& state)
{
    SongGraphFixture graph (40, rate, rate, 12.0);
    graph.setStretch (1.1f, 2.0f);
    graph.setBypass (false);
    graph.loop.setLoopRegion (0, (int64_t) (8.0 * rate), true);
    for (auto* level : { &graph.clickLevel, &graph.cueLevel, &graph.padLevel })
        level->left = level->right = 0.0f;

    std::vector<std::unique_ptr<TracedWork>> traced;
    std::vector<BusRenderPool::AheadWork*> items;
    for (int g = 0; g < buses; ++g)
    {
        auto& group = graph.groups[g];
        group.ahead->setRenderPool (&graph.pool);
        group.ahead->setAheadSamples (aheadSamples);
        traced.push_back (std::make_unique<TracedWork> (*group.ahead, g));
        items.push_back (traced.back().get());
    }
    graph.pool.setAheadWork (std::move (items));

    const int seconds = traceSeconds();
    const auto blocks = (size_t) (seconds * rate / block);
    std::vector<Block> all (blocks + 1);
    records = &all;

    graph.pool.onWorkerWake = [&all] (int worker)
    {
        workerIndex = worker;
        const auto d = currentDispatch.load (std::memory_order_acquire);
        if (d >= 0 && d < (int64_t) all.size())
        {
            int64_t none = 0;
            all[(size_t) d].wakes[(size_t) worker].compare_exchange_strong (none, nowNanos());
        }
    };

    size_t current = 0;
    graph.router.blockRenderedCallback = [&]
    {
        auto& record = all[current];
        int dispatched = 0;
        for (int g = 0; g < buses; ++g)
            dispatched += graph.groups[g].ahead->hasAheadWork() ? 1 : 0;
        record.dispatched = dispatched;
        currentDispatch.store ((int64_t) current, std::memory_order_release);
        record.dispatchAt = nowNanos();
        graph.pool.dispatchAhead();
    };
    graph.prepare (block, rate);

    bool realtime = false;
    // The peer: a bare sleeper in the same class on the same pace, doing nothing else. When it wakes
    // late at the same time as the audio thread, the machine held both.
    std::vector<int64_t> peerLate (blocks, 0);
    for (auto _ : state)
    {
        const int64_t base = nowNanos() + periodNanos;
        std::thread peer ([&]
        {
            sched_param param {};
            param.sched_priority = 80;
            pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
            int64_t due = base;
            for (size_t i = 0; i < blocks; ++i)
            {
                due += periodNanos;
                timespec next { (time_t) (due / 1000000000LL), (long) (due % 1000000000LL) };
                while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
                {
                }
                peerLate[i] = nowNanos() - due;
            }
        });
        std::thread renderer ([&]
        {
            sched_param param {};
            param.sched_priority = 80;
            realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
            juce::AudioBuffer<float> buffer (2, block);
            int64_t due = base;
            int64_t inPull = 0;
            for (current = 0; current < blocks; ++current)
            {
                due += periodNanos;
                timespec next { (time_t) (due / 1000000000LL), (long) (due % 1000000000LL) };
                while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
                {
                }
                auto& record = all[current];
                record.due = due;
                const auto usage = Usage::now();
                const auto cpu = cpuNanos();
                record.woke = nowNanos();
                record.waitCpuBefore = sched_getcpu();
                const auto waitUsage = Usage::now();
                const auto waitedBefore = graph.pool.aheadWaitNanos.load();
                record.waitStart = nowNanos();
                graph.router.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
                record.end = nowNanos();
                record.waitNanos = graph.pool.aheadWaitNanos.load() - waitedBefore;
                record.waitEnd = record.waitStart + record.waitNanos;
                record.waitUsage = Usage::now() - waitUsage;
                record.waitCpuAfter = sched_getcpu();
                record.cpu = cpuNanos() - cpu;
                record.usage = Usage::now() - usage;
                int64_t sum = 0;
                for (const auto& group : graph.groups)
                    sum += group.ahead->renderedInPull.load();
                record.inPull = sum - inPull;
                inPull = sum;
            }
        });
        renderer.join();
        peer.join();
        state.SetIterationTime ((double) seconds);
    }
    const int workers = graph.pool.workerCount();
    graph.pool.stop(); // joins the workers: no run is recorded while the records are read
    records = nullptr;

    // Skip the first second: the threads and the stretchers settle.
    const size_t first = (size_t) (rate / block);
    std::vector<double> waits, wakeLatency, blockFractions;
    std::array<int64_t, BusRenderPool::maxWorkers + 1> byRunner {};
    std::vector<std::pair<double, size_t>> lateWaits, longBlocks;
    std::vector<std::pair<const char*, int>> causes;
    int64_t inPullBlocks = 0, audioRanSome = 0, lostBlocks = 0;
    int64_t startedBeforePull = 0, startedDuringPull = 0, tightDispatches = 0;
    for (size_t b = first; b < blocks; ++b)
    {
        const auto& block = all[b];
        const auto& before = all[b - 2];
        const double wait = periods (block.waitNanos);
        waits.push_back (wait);
        blockFractions.push_back (periods (block.end - block.woke));
        inPullBlocks += block.inPull > 0 ? 1 : 0;
        bool audio = false;
        for (const auto& run : before.runs)
            if (run.runner >= -1)
            {
                ++byRunner[(size_t) (run.runner + 1)];
                audio = audio || run.runner == -1;
            }
        audioRanSome += audio ? 1 : 0;
        for (const auto& wake : before.wakes)
            if (const auto w = wake.load(); w > 0)
                wakeLatency.push_back (periods (w - before.dispatchAt));
        if (periods (block.end - block.woke) > 1.0)
        {
            longBlocks.push_back ({ periods (block.end - block.woke), b });
            const auto wall = block.end - block.woke;
            if (block.usage.involuntary == 0 && block.usage.voluntary == 0 && block.usage.minorFaults + block.usage.majorFaults == 0
                && wall - block.waitNanos > 2 * block.cpu + 200000)
                ++lostBlocks;
        }
        if (wait > 0.25)
        {
            lateWaits.push_back ({ wait, b });
            // The work that ended last decided the wait, unless the audio thread itself resumed
            // long after it.
            const Run* last = nullptr;
            for (const auto& run : before.runs)
                if (run.runner >= -1 && (last == nullptr || run.end > last->end))
                    last = &run;
            const char* why = "no work";
            if (last != nullptr && block.waitEnd - last->end > periodNanos / 4)
                why = block.waitUsage.voluntary > 0 ? "audio thread slept, woke late after the last work"
                                                    : "audio thread lost time after the last work";
            else if (last != nullptr && last->runner == -1)
                why = "the audio thread's own share";
            else if (last != nullptr)
                why = cause (*last, before.wakes[(size_t) last->runner].load(), before.dispatchAt);
            // Whether the pull found the workers started: the dispatch's work a worker began before
            // the wait did.
            for (const auto& run : before.runs)
                if (run.runner >= 0)
                    ++(run.start < block.waitStart ? startedBeforePull : startedDuringPull);
            tightDispatches += block.waitStart - before.dispatchAt < periodNanos / 4 ? 1 : 0;
            auto found = std::find_if (causes.begin(), causes.end(), [why] (const auto& c) { return c.first == why; });
            if (found == causes.end())
                causes.push_back ({ why, 1 });
            else
                ++found->second;
        }
    }

    // Wakes of the audio thread's clock a period or more late, and whether the peer was late then.
    int64_t lateWakes = 0, lateWakesPeerLate = 0;
    double worstWake = 0.0, worstPeer = 0.0;
    std::vector<double> peerLateness;
    for (size_t b = first; b < blocks; ++b)
    {
        const double wake = periods (all[b].woke - all[b].due);
        peerLateness.push_back (periods (peerLate[b]));
        worstWake = std::max (worstWake, wake);
        worstPeer = std::max (worstPeer, periods (peerLate[b]));
        // Only a fresh lateness: after a late block the next ones wake at once to catch up.
        if (wake >= 1.0 && periods (all[b - 1].woke - all[b - 1].due) < 1.0)
        {
            ++lateWakes;
            bool peerToo = false;
            for (size_t k = b > 2 ? b - 2 : 0; k <= std::min (blocks - 1, b + 2); ++k)
                peerToo = peerToo || periods (peerLate[k]) >= 0.5;
            lateWakesPeerLate += peerToo ? 1 : 0;
            std::fprintf (stderr, "late wake at block %zu: %.2f periods (the block before ended %+.2f periods after its due time); peer late by %.2f\n", b,
                          wake, periods (all[b - 1].end - all[b - 1].due), periods (peerLate[b]));
        }
    }
    int64_t peerLateWakes = 0;
    for (size_t b = first; b < blocks; ++b)
        peerLateWakes += periods (peerLate[b]) >= 1.0 && periods (peerLate[b - 1]) < 1.0 ? 1 : 0;
    state.counters["peer_late_wakes"] = (double) peerLateWakes;
    state.counters["clock_late_wakes"] = (double) lateWakes;
    state.counters["clock_late_wakes_peer_late"] = (double) lateWakesPeerLate;
    state.counters["clock_wake_max"] = worstWake;
    state.counters["peer_wake_max"] = worstPeer;
    state.counters["peer_wake_p99"] = percentile (peerLateness, 0.99);

    std::fprintf (stderr, "\nlate waits (over 1/4 period) by cause:\n");
    for (const auto& [why, count] : causes)
        std::fprintf (stderr, "  %-40s %d\n", why, count);
    std::sort (lateWaits.rbegin(), lateWaits.rend());
    std::sort (longBlocks.rbegin(), longBlocks.rend());
    std::fprintf (stderr, "\nworst waits:\n");
    for (size_t i = 0; i < std::min<size_t> (5, lateWaits.size()); ++i)
        printBlock (all, lateWaits[i].second);
    std::fprintf (stderr, "\nworst blocks:\n");
    for (size_t i = 0; i < std::min<size_t> (5, longBlocks.size()); ++i)
        printBlock (all, longBlocks[i].second);

    state.counters["realtime"] = realtime ? 1.0 : 0.0;
    state.counters["workers"] = workers;
    state.counters["late_runs_started_before_pull"] = (double) startedBeforePull;
    state.counters["late_runs_started_during_pull"] = (double) startedDuringPull;
    state.counters["late_waits_pull_within_quarter"] = (double) tightDispatches;
    state.counters["blocks"] = (double) (blocks - first);
    state.counters["block_p99"] = percentile (blockFractions, 0.99);
    state.counters["block_max"] = percentile (blockFractions, 1.0);
    state.counters["blocks_over_period"] = (double) longBlocks.size();
    state.counters["long_blocks_time_lost"] = (double) lostBlocks;
    state.counters["wait_p99"] = percentile (waits, 0.99);
    state.counters["wait_max"] = percentile (waits, 1.0);
    state.counters["late_waits"] = (double) lateWaits.size();
    state.counters["wake_p50"] = percentile (wakeLatency, 0.5);
    state.counters["wake_p99"] = percentile (wakeLatency, 0.99);
    state.counters["wake_max"] = percentile (wakeLatency, 1.0);
    state.counters["runs_by_audio"] = (double) byRunner[0];
    state.counters["runs_by_workers"] = (double) (std::accumulate (byRunner.begin() + 1, byRunner.end(), int64_t { 0 }));
    state.counters["blocks_audio_ran_some"] = (double) audioRanSome;
    state.counters["blocks_rendered_in_pull"] = (double) inPullBlocks;
}
} // namespace

BENCHMARK (renderAheadWaits)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

int main (int argc, char** argv)
{
    return quorvelle::bench::runWithJuce (argc, argv);
}
