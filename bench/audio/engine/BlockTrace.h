#pragma once

// What each block of the virtual device's real-time clock cost, for the soak: told by the clock
// around every block, it keeps the block's duration and the clock's lateness in preallocated arrays
// (for the worst block and the 99th percentile), and for every long block a record of where the time
// went: the clock thread's own lateness, the router's song and direct shares, the rest of the
// callback chain, and the thread's page faults and context switches during the block (from
// getrusage, per thread). Involuntary switches in a long block mean the thread was preempted
// (starvation); voluntary ones mean it slept, on a lock or a wait.

#include "audio/graph/MultiBusRouter.h"
#include "platform/VirtualAudioDevice.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace quorvelle::bench
{
class BlockTrace final : public platform::VirtualAudioDevices::ClockObserver
{
public:
    struct LongBlock
    {
        int64_t index = 0;
        int64_t lateMicros = 0;   // the clock thread woke this long after the block's due time
        int64_t blockMicros = 0;  // from waking to the block's end
        int64_t routerMicros = 0; // the router's whole render
        int64_t songMicros = 0, directMicros = 0;
        long minorFaults = 0, majorFaults = 0, involuntary = 0, voluntary = 0;
    };

    static constexpr size_t maxLongBlocks = 4096;

    // `normalPriority`: the clock thread is put back into the ordinary scheduling class at its first
    // block (the device as it ran before it asked for real-time scheduling).
    BlockTrace (MultiBusRouter& r, int block, double rate, double seconds, bool normalPriority)
        : router (r), periodMicros ((int64_t) (block / rate * 1.0e6)), demote (normalPriority)
    {
        const auto capacity = (size_t) (seconds * rate / block * 1.2) + 1024;
        blockMicros.assign (capacity, 0);
        lateMicros.assign (capacity, 0);
        longBlocks.assign (maxLongBlocks, {});
    }

    void blockStarting (TimePoint due, TimePoint woke) noexcept override
    {
        if (demote)
        {
            demote = false;
            sched_param param {};
            pthread_setschedparam (pthread_self(), SCHED_OTHER, &param);
        }
        int policy = 0;
        sched_param param {};
        if (pthread_getschedparam (pthread_self(), &policy, &param) == 0)
            realtime.store (policy == SCHED_FIFO || policy == SCHED_RR);

        currentDue = due;
        currentWoke = woke;
        getrusage (RUSAGE_THREAD, &before);
    }

    void blockEnded() noexcept override
    {
        const auto end = std::chrono::steady_clock::now();
        rusage after {};
        getrusage (RUSAGE_THREAD, &after);

        const auto micros = [] (auto d) { return (int64_t) std::chrono::duration_cast<std::chrono::microseconds> (d).count(); };
        const auto index = count.load();
        const auto late = micros (currentWoke - currentDue);
        const auto took = micros (end - currentWoke);
        if ((size_t) index < blockMicros.size())
        {
            blockMicros[(size_t) index] = (int32_t) std::min<int64_t> (took, INT32_MAX);
            lateMicros[(size_t) index] = (int32_t) std::clamp<int64_t> (late, INT32_MIN, INT32_MAX);
        }

        // Long: the block ended more than a period after it was due, or took more than half of one.
        if (late + took > periodMicros || took > periodMicros / 2)
        {
            auto& record = longBlocks[(size_t) (longCount.load() % (int64_t) maxLongBlocks)];
            record.index = index;
            record.lateMicros = late;
            record.blockMicros = took;
            record.routerMicros = router.lastCallbackMicros.load();
            record.songMicros = router.lastSongMicros.load();
            record.directMicros = router.lastDirectMicros.load();
            record.minorFaults = after.ru_minflt - before.ru_minflt;
            record.majorFaults = after.ru_majflt - before.ru_majflt;
            record.involuntary = after.ru_nivcsw - before.ru_nivcsw;
            record.voluntary = after.ru_nvcsw - before.ru_nvcsw;
            longCount.fetch_add (1);
        }
        count.store (index + 1);
    }

    // After the clock stopped.
    void report (FILE* out) const
    {
        const auto n = (size_t) std::min<int64_t> (count.load(), (int64_t) blockMicros.size());
        std::vector<int32_t> took (blockMicros.begin(), blockMicros.begin() + (std::ptrdiff_t) n);
        std::vector<int32_t> late (lateMicros.begin(), lateMicros.begin() + (std::ptrdiff_t) n);
        const auto percentile = [] (std::vector<int32_t>& v, double p) -> int32_t
        {
            if (v.empty())
                return 0;
            const auto k = std::min (v.size() - 1, (size_t) (p * (double) v.size()));
            std::nth_element (v.begin(), v.begin() + (std::ptrdiff_t) k, v.end());
            return v[k];
        };
        const auto worst = [] (const std::vector<int32_t>& v) { return v.empty() ? 0 : *std::max_element (v.begin(), v.end()); };

        std::fprintf (out, "clock thread: %s\n", realtime.load() ? "real-time class" : "ordinary class");
        std::fprintf (out, "block (wake to end): worst %d us, p99 %d us, p50 %d us\n", worst (took), percentile (took, 0.99),
                      percentile (took, 0.5));
        std::fprintf (out, "clock lateness (due to wake): worst %d us, p99 %d us, p50 %d us\n", worst (late), percentile (late, 0.99),
                      percentile (late, 0.5));

        const auto longs = longCount.load();
        std::vector<LongBlock> kept;
        for (int64_t i = std::max<int64_t> (0, longs - (int64_t) maxLongBlocks); i < longs; ++i)
            kept.push_back (longBlocks[(size_t) (i % (int64_t) maxLongBlocks)]);

        // A long block is the clock's lateness (the thread woke late: starvation, or the machine
        // below it) or the block's own length; the switches and faults say which kind of wait.
        long involuntaryInLong = 0, voluntaryInLong = 0, faultsInLong = 0;
        int lateOnly = 0, withInvoluntary = 0, withFaultAndSleep = 0, longWithoutSwitch = 0;
        for (const auto& r : kept)
        {
            involuntaryInLong += r.involuntary;
            voluntaryInLong += r.voluntary;
            faultsInLong += r.minorFaults + r.majorFaults;
            if (r.blockMicros <= periodMicros / 2)
                ++lateOnly;
            else if (r.involuntary > 0)
                ++withInvoluntary;
            else if (r.voluntary > 0 && r.minorFaults + r.majorFaults > 0)
                ++withFaultAndSleep;
            else if (r.voluntary == 0)
                ++longWithoutSwitch;
        }
        std::fprintf (out, "long blocks (end > due + period, or longer than half a period): %lld\n", (long long) longs);
        std::fprintf (out, "  short, but the clock woke late: %d\n", lateOnly);
        std::fprintf (out, "  long, preempted (involuntary switches): %d\n", withInvoluntary);
        std::fprintf (out, "  long, slept in a page fault: %d\n", withFaultAndSleep);
        std::fprintf (out, "  long, with no switch at all: %d\n", longWithoutSwitch);
        std::fprintf (out, "in long blocks: %ld involuntary switches, %ld voluntary, %ld page faults\n", involuntaryInLong,
                      voluntaryInLong, faultsInLong);

        // The worst of them, longest first.
        std::sort (kept.begin(), kept.end(),
                   [] (const LongBlock& a, const LongBlock& b) { return a.lateMicros + a.blockMicros > b.lateMicros + b.blockMicros; });
        if (kept.size() > 30)
            kept.resize (30);
        for (const auto& r : kept)
            std::fprintf (out,
                          "  block %lld: late %lld us, block %lld us (router %lld: song %lld, direct %lld; outside the router %lld), "
                          "faults %ld minor %ld major, switches %ld involuntary %ld voluntary\n",
                          (long long) r.index, (long long) r.lateMicros, (long long) r.blockMicros, (long long) r.routerMicros,
                          (long long) r.songMicros, (long long) r.directMicros, (long long) (r.blockMicros - r.routerMicros),
                          r.minorFaults, r.majorFaults, r.involuntary, r.voluntary);
    }

    std::atomic<int64_t> count { 0 }, longCount { 0 };

private:
    MultiBusRouter& router;
    const int64_t periodMicros;
    bool demote;
    std::atomic<bool> realtime { false };
    TimePoint currentDue, currentWoke;
    rusage before {};
    std::vector<int32_t> blockMicros, lateMicros;
    std::vector<LongBlock> longBlocks;
};
} // namespace quorvelle::bench
