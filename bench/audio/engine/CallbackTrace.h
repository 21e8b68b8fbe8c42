#pragma once

// Where a long device callback's time went, for the engine on a real device (the JACK run): two
// callbacks of the device manager around the engine's player time every block and read the device
// thread's page faults and context switches (getrusage RUSAGE_THREAD) over it, with the router's
// song and direct shares and the bus render pool's waits. A watcher thread looks at a block still
// running after `stallMillis` and keeps what the kernel says of the device thread then (its state,
// its time on the processor and waiting for one, its wait channel, its kernel stack) and where in
// the program the thread is: a signal makes it record its own call stack (the frames are
// "binary(+offset)": `addr2line -f -C -e binary offset` names them).
//
// Add `before` and `after` to the device manager before the engine adds its player: the manager
// calls its first callback first and the others from the last to the second, so the order is
// before, the player, after (the player stays last when the engine adds it again).

#include "audio/graph/BusRenderPool.h"
#include "audio/graph/GroupBus.h"
#include "audio/graph/MultiBusRouter.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <execinfo.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::bench
{
class CallbackTrace
{
public:
    struct Record
    {
        int64_t index = 0;
        double atSeconds = 0.0;  // the block's start, from the trace's start
        int64_t micros = 0;      // the whole player
        int64_t gapMicros = 0;   // from the previous block's start to this one's
        int64_t routerMicros = 0, songMicros = 0, directMicros = 0;
        long minorFaults = 0, majorFaults = 0, voluntary = 0, involuntary = 0;
        int64_t aheadWaitMicros = 0; // the pulls' waits on workers holding their bus, in this block
        int64_t renderedInPull = 0;  // samples the pulls rendered themselves, in this block
        int kernelView = -1;         // index into the watcher's views, -1 without one
    };

    CallbackTrace (MultiBusRouter& r, std::vector<RenderAheadStage*> stagesToRead, int stallMillis = 15)
        : router (r), stages (std::move (stagesToRead)), stallMicros (stallMillis * 1000)
    {
        records.resize (maxRecords);
        // backtrace() loads its unwinder at its first call: made here, not in the signal handler.
        void* warm[4];
        backtrace (warm, 4);
        struct sigaction action {};
        action.sa_handler = [] (int) { sampledDepth.store (backtrace (sampledFrames, maxFrames)); };
        action.sa_flags = SA_RESTART;
        sigemptyset (&action.sa_mask);
        sigaction (sampleSignal(), &action, nullptr);
        intervalWork.assign (maxBlocks, 0);
        woken.assign (maxBlocks, 0);
        watcher = std::thread ([this] { watch(); });
    }

    ~CallbackTrace()
    {
        {
            const std::lock_guard<std::mutex> guard (watchLock);
            stopping = true;
        }
        watchWake.notify_all();
        watcher.join();
    }

    struct Before final : juce::AudioIODeviceCallback
    {
        explicit Before (CallbackTrace& t) : trace (t) {}
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            for (int c = 0; c < numOutputs; ++c)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);
            trace.begin();
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        CallbackTrace& trace;
    };
    struct After final : juce::AudioIODeviceCallback
    {
        explicit After (CallbackTrace& t) : trace (t) {}
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            for (int c = 0; c < numOutputs; ++c)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);
            trace.end();
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        CallbackTrace& trace;
    };
    Before before { *this };
    After after { *this };

    // Blocks are kept from now on (the run's measured part), with the device's period.
    void arm (double periodSeconds) noexcept
    {
        periodMicros.store ((int64_t) (periodSeconds * 1.0e6));
        traceStart.store (nowMicros());
        firstKept.store (count.load());
        armed.store (true);
    }

    void report (FILE* out) const
    {
        const auto kept = std::min<int64_t> (longCount.load(), (int64_t) maxRecords);
        std::vector<Record> longs (records.begin(), records.begin() + kept);
        std::sort (longs.begin(), longs.end(), [] (const Record& a, const Record& b) { return a.micros > b.micros; });
        long faulted = 0, switched = 0, preempted = 0, waited = 0, inPull = 0;
        for (const auto& r : longs)
        {
            faulted += r.minorFaults + r.majorFaults > 0 ? 1 : 0;
            switched += r.voluntary > 0 ? 1 : 0;
            preempted += r.involuntary > 0 ? 1 : 0;
            waited += r.aheadWaitMicros > 0 ? 1 : 0;
            inPull += r.renderedInPull > 0 ? 1 : 0;
        }
        std::fprintf (out,
                      "trace: %lld blocks, longest %lld us, %lld over half a period (%lld us), %lld over a period; among those over half: "
                      "%ld with page faults, %ld slept (voluntary switches), %ld preempted, %ld waited on a worker, %ld rendered a bus "
                      "themselves\n",
                      (long long) (count.load() - firstKept.load()), (long long) longest.load(), (long long) longCount.load(),
                      (long long) (periodMicros.load() / 2), (long long) overPeriod.load(), faulted, switched, preempted, waited, inPull);
        std::fprintf (out, "blocks whose pulls waited for a worker: %lld; that rendered a bus themselves: %lld\n",
                      (long long) waitedBlocks.load(), (long long) inPullBlocks.load());
        for (size_t i = 0; i < std::min<size_t> (longs.size(), 12); ++i)
        {
            const auto& r = longs[i];
            std::fprintf (out,
                          "  block %lld at %.2f s: %lld us (gap from the previous start %lld us; router %lld, song %lld, direct %lld), "
                          "faults %ld+%ld, switches %ld voluntary %ld involuntary, worker waits %lld us, rendered in pull %lld\n",
                          (long long) r.index, r.atSeconds, (long long) r.micros, (long long) r.gapMicros, (long long) r.routerMicros,
                          (long long) r.songMicros, (long long) r.directMicros, r.minorFaults, r.majorFaults, r.voluntary, r.involuntary,
                          (long long) r.aheadWaitMicros, (long long) r.renderedInPull);
            if (r.kernelView >= 0)
            {
                const std::lock_guard<std::mutex> guard (watchLock);
                if ((size_t) r.kernelView < views.size())
                    std::fprintf (out, "%s", views[(size_t) r.kernelView].c_str());
            }
        }
        reportWork (out);
        const std::lock_guard<std::mutex> guard (watchLock);
        std::fprintf (out, "kernel views of blocks running over %lld ms: %zu\n", (long long) (stallMicros / 1000), views.size());
    }

private:
    // How the buses' work spreads over the blocks: its distribution per dispatch interval, in
    // periods of one core, and how often a block's work came to more than twice the median (the
    // stretchers' bursts landing in the same interval).
    void reportWork (FILE* out) const
    {
        const auto n = (size_t) std::clamp<int64_t> (count.load() - firstKept.load() - 1, 0, (int64_t) maxBlocks);
        std::vector<int32_t> work (intervalWork.begin(), intervalWork.begin() + (std::ptrdiff_t) n);
        work.erase (std::remove (work.begin(), work.end(), 0), work.end());
        if (work.empty())
            return;
        std::sort (work.begin(), work.end());
        const auto period = (double) periodMicros.load();
        const auto at = [&] (double p) { return work[std::min (work.size() - 1, (size_t) (p * (double) work.size()))] / period; };
        double sum = 0.0;
        for (auto w : work)
            sum += w;
        const auto median = work[work.size() / 2];
        const auto spikes = std::count_if (work.begin(), work.end(), [&] (int32_t w) { return w > 2 * median; });
        std::vector<int> wokenCount (BusRenderPool::maxWorkers + 2, 0);
        for (size_t i = 0; i < n; ++i)
            ++wokenCount[(size_t) std::clamp<int> (woken[i], 0, BusRenderPool::maxWorkers + 1)];
        std::string wokenText;
        for (size_t k = 0; k < wokenCount.size(); ++k)
            if (wokenCount[k] > 0)
                wokenText += " " + std::to_string (k) + ":" + std::to_string (wokenCount[k]);
        std::fprintf (out,
                      "bus work per interval (core-periods): mean %.2f, p50 %.2f, p90 %.2f, p99 %.2f, max %.2f; intervals over twice "
                      "the median %lld of %zu; workers woken (count:blocks)%s\n",
                      sum / (double) work.size() / period, at (0.5), at (0.9), at (0.99), at (1.0), (long long) spikes, work.size(),
                      wokenText.c_str());
    }

    static constexpr size_t maxRecords = 4096;
    static constexpr int maxFrames = 40;
    static inline void* sampledFrames[maxFrames] {};
    static inline std::atomic<int> sampledDepth { 0 };
    static int sampleSignal() noexcept { return SIGRTMIN + 3; }
    static constexpr size_t maxBlocks = 1 << 18;

    static int64_t nowMicros() noexcept
    {
        return std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void begin() noexcept
    {
        if (deviceThread.load (std::memory_order_relaxed) == 0)
            deviceThread.store ((pid_t) syscall (SYS_gettid));
        getrusage (RUSAGE_THREAD, &usageBefore);
        waitBefore = router.renderPool != nullptr ? router.renderPool->aheadWaitNanos.load (std::memory_order_relaxed) : 0;
        inPullBefore = renderedInPull();
        const auto now = nowMicros();
        previousStart = currentStart;
        currentStart = now;
        viewOfThisBlock.store (-1);
        inBlockSince.store (now, std::memory_order_release);
    }

    void end() noexcept
    {
        inBlockSince.store (0, std::memory_order_release);
        const auto now = nowMicros();
        const auto index = count.fetch_add (1);
        if (! armed.load (std::memory_order_relaxed) || currentStart == 0)
            return;
        noteWork (index);
        // Every block: whether its pulls waited for a worker holding a bus, or rendered a bus's
        // samples themselves (no worker had).
        const auto waitNow = router.renderPool != nullptr ? router.renderPool->aheadWaitNanos.load (std::memory_order_relaxed) : 0;
        const auto inPullNow = renderedInPull();
        waitedBlocks.fetch_add (waitNow != waitBefore ? 1 : 0, std::memory_order_relaxed);
        inPullBlocks.fetch_add (inPullNow != inPullBefore ? 1 : 0, std::memory_order_relaxed);
        const auto micros = now - currentStart;
        if (micros > longest.load (std::memory_order_relaxed))
            longest.store (micros);
        const auto period = periodMicros.load (std::memory_order_relaxed);
        if (micros > period)
            overPeriod.fetch_add (1);
        if (micros <= period / 2)
            return;

        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        const auto slot = longCount.fetch_add (1);
        if ((size_t) slot >= maxRecords)
            return;
        auto& r = records[(size_t) slot];
        r.index = index;
        r.atSeconds = (double) (currentStart - traceStart.load()) * 1.0e-6;
        r.micros = micros;
        r.gapMicros = previousStart > 0 ? currentStart - previousStart : 0;
        r.routerMicros = router.lastCallbackMicros.load();
        r.songMicros = router.lastSongMicros.load();
        r.directMicros = router.lastDirectMicros.load();
        r.minorFaults = usage.ru_minflt - usageBefore.ru_minflt;
        r.majorFaults = usage.ru_majflt - usageBefore.ru_majflt;
        r.voluntary = usage.ru_nvcsw - usageBefore.ru_nvcsw;
        r.involuntary = usage.ru_nivcsw - usageBefore.ru_nivcsw;
        r.aheadWaitMicros = router.renderPool != nullptr ? (router.renderPool->aheadWaitNanos.load() - waitBefore) / 1000 : 0;
        r.renderedInPull = renderedInPull() - inPullBefore;
        r.kernelView = viewOfThisBlock.load();
    }

    // Every block's: the buses' render time on all threads over the dispatch interval it closed,
    // and the workers its dispatch woke.
    void noteWork (int64_t index) noexcept
    {
        const auto kept = index - firstKept.load (std::memory_order_relaxed);
        if (router.renderPool == nullptr || kept < 0 || (size_t) kept >= maxBlocks)
            return;
        intervalWork[(size_t) kept] = (int32_t) std::min<int64_t> (router.renderPool->lastIntervalWorkNanos.load() / 1000, INT32_MAX);
        woken[(size_t) kept] = (int8_t) router.renderPool->aheadWorkersWoken.load();
    }

    int64_t renderedInPull() const noexcept
    {
        int64_t total = 0;
        for (const auto* stage : stages)
            total += stage->renderedInPull.load (std::memory_order_relaxed);
        return total;
    }

    static std::string readText (const std::string& path)
    {
        std::ifstream file (path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The watcher: every millisecond, whether a block has run for longer than the stall bound; if
    // so, once per block, what the kernel says of the device thread.
    void watch()
    {
        std::unique_lock<std::mutex> lock (watchLock);
        int64_t seenBlock = -1;
        while (! stopping)
        {
            watchWake.wait_for (lock, std::chrono::milliseconds (1));
            const auto since = inBlockSince.load (std::memory_order_acquire);
            const auto tid = deviceThread.load();
            const auto block = count.load();
            if (since == 0 || tid == 0 || block == seenBlock || nowMicros() - since < stallMicros || views.size() > 200)
                continue;
            seenBlock = block;
            lock.unlock();
            const auto task = "/proc/self/task/" + std::to_string (tid);
            auto stat = readText (task + "/stat");
            const auto close = stat.rfind (')');
            const auto state = close != std::string::npos && close + 2 < stat.size() ? stat.substr (close + 2, 1) : "?";
            std::string view = "    block " + std::to_string (block) + " after " + std::to_string ((nowMicros() - since) / 1000) + " ms: state " + state + ", wchan "
                               + readText (task + "/wchan") + ", syscall " + readText (task + "/syscall");
            if (! view.empty() && view.back() == '\n')
                view.pop_back();
            view += "\n";
            view += "      schedstat (ns on the processor, ns waiting for one, slices): " + readText (task + "/schedstat");
            std::istringstream stack (readText (task + "/stack"));
            for (std::string line; std::getline (stack, line);)
                view += "      kernel " + line + "\n";
            // Where the program is: the thread records its own stack in the signal's handler.
            sampledDepth.store (-1);
            syscall (SYS_tgkill, getpid(), tid, sampleSignal());
            for (int waited = 0; waited < 200 && sampledDepth.load() < 0; ++waited)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            if (const int depth = sampledDepth.load(); depth > 0)
            {
                if (char** names = backtrace_symbols (sampledFrames, depth))
                {
                    for (int i = 0; i < depth; ++i)
                        view += std::string ("      at ") + names[i] + "\n";
                    free (names);
                }
            }
            else
            {
                view += "      (the thread did not answer the signal within 200 ms)\n";
            }
            lock.lock();
            views.push_back (view);
            viewOfThisBlock.store ((int) views.size() - 1);
        }
    }

    MultiBusRouter& router;
    std::vector<RenderAheadStage*> stages;
    std::atomic<int64_t> periodMicros { 1 << 30 };
    const int64_t stallMicros;

    // The device thread's side.
    rusage usageBefore {};
    int64_t waitBefore = 0, inPullBefore = 0;
    int64_t currentStart = 0, previousStart = 0;
    std::atomic<int64_t> traceStart { 0 };
    std::vector<Record> records;
    std::vector<int32_t> intervalWork;
    std::vector<int8_t> woken;
    std::atomic<int64_t> count { 0 }, firstKept { 0 }, longCount { 0 }, overPeriod { 0 }, longest { 0 };
    std::atomic<int64_t> waitedBlocks { 0 }, inPullBlocks { 0 };
    std::atomic<bool> armed { false };

    // Shared with the watcher.
    std::atomic<int64_t> inBlockSince { 0 };
    std::atomic<pid_t> deviceThread { 0 };
    std::atomic<int> viewOfThisBlock { -1 };

    mutable std::mutex watchLock;
    std::condition_variable watchWake;
    bool stopping = false;
    std::vector<std::string> views;
    std::thread watcher;
};
} // namespace quorvelle::bench
