// Soak: the engine with the load of a large show (EngineLoad.h, stretch bypassed) on the virtual
// device's real-time clock (48 kHz, 256 frames) for N minutes, counting missed blocks.
//
//     build/bench/audio_engine_EngineSoak [--minutes N] [--live] [--normal-priority]
//
// The probe (PaceProbe.h) counts the missed blocks and the router overruns; the trace (BlockTrace.h)
// reports the worst block, the 99th percentile, and where the time of each long block went.
// --normal-priority keeps the clock thread in the ordinary scheduling class (the device before it
// asked for real-time scheduling). The load average before and after is printed: on a shared
// machine a missed block may be another process's doing.
//
// The peer, in the same run: a bare thread of the same class and period that only sleeps to each
// due time and notes how late it woke. What it misses is the machine's floor (a virtual CPU held by
// its host, timer slack), which no program on this machine can go below.

#include "BlockTrace.h"
#include "EngineLoad.h"
#include "PaceProbe.h"

#include "audio/graph/MultiBusRouter.h"

#include "platform/RealtimeThread.h"
#include "platform/VirtualAudioDevice.h"
#include "tests/support/MessageLoop.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <time.h>

using namespace quorvelle;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

// Sleeps to each due time on the block's period and keeps how late it woke; nothing else.
class BareSleeper
{
public:
    BareSleeper (bool realtime, double seconds)
    {
        lateness.reserve ((size_t) (seconds * rate / block) + 1024); // no allocation while it runs
        thread = std::thread ([this, realtime] { run (realtime); });
    }
    ~BareSleeper() { stopAndJoin(); }

    void stopAndJoin()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    void report (std::FILE* out)
    {
        std::sort (lateness.begin(), lateness.end());
        const auto at = [this] (double q) { return lateness.empty() ? 0 : lateness[(size_t) (q * (double) (lateness.size() - 1))] / 1000; };
        std::fprintf (out, "peer, a bare sleeper on the same period (%s): wakes %lld, late by more than a period %lld; lateness worst %lld us, p99 %lld us, p50 %lld us\n",
                      inRealtimeClass ? "real-time class" : "ordinary class", (long long) wakes, (long long) missed,
                      (long long) (worstLateNanos / 1000), (long long) at (0.99), (long long) at (0.5));
    }

private:
    static int64_t nowNanos()
    {
        timespec t {};
        clock_gettime (CLOCK_MONOTONIC, &t);
        return (int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
    }

    void run (bool realtime)
    {
        inRealtimeClass = realtime && platform::tryRaiseToRealtime (80);
        const auto period = (int64_t) (block / rate * 1.0e9);
        auto due = nowNanos();
        while (! stopping)
        {
            due += period;
            const timespec at { (time_t) (due / 1000000000), (long) (due % 1000000000) };
            clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            const auto late = nowNanos() - due;
            ++wakes;
            if (lateness.size() < lateness.capacity())
                lateness.push_back (late);
            worstLateNanos = std::max (worstLateNanos, late);
            if (late > period)
            {
                ++missed;
                due = nowNanos(); // starts again from now, as the device's clock does after a miss
            }
        }
    }

    std::atomic<bool> stopping { false };
    bool inRealtimeClass = false;
    int64_t wakes = 0, missed = 0, worstLateNanos = 0;
    std::vector<int64_t> lateness;
    std::thread thread;
};
} // namespace

int main (int argc, char** argv)
{
    // The engine lists its "Virtual" device type only when asked.
    ::setenv ("QUORVELLE_VIRTUAL_AUDIO", "1", 0);
    double minutes = 1.0;
    bool live = false;
    bool normalPriority = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--minutes") == 0 && i + 1 < argc)
            minutes = std::atof (argv[++i]);
        else if (std::strcmp (argv[i], "--live") == 0)
            live = true;
        else if (std::strcmp (argv[i], "--normal-priority") == 0)
            normalPriority = true;
    }

    const auto printLoad = [] (const char* when)
    {
        double load[3] {};
        if (getloadavg (load, 3) == 3)
            std::printf ("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
    };
    printLoad ("before");

    juce::ScopedJuceInitialiser_GUI juce;
    auto& devices = platform::VirtualAudioDevices::instance();
    bench::LoadedVirtualEngine loaded (block);
    if (! loaded.opened)
    {
        std::fprintf (stderr, "the virtual device did not open at 48 kHz and 256 frames\n");
        return 1;
    }
    auto& engine = loaded.engine;
    auto& load = loaded.load;
    if (! load.setLiveStretch (live))
    {
        std::fprintf (stderr, "the live stretchers did not come into force\n");
        return 1;
    }
    load.start();

    bench::PaceProbe probe (engine.getRouter(), block, rate);
    engine.getDeviceManager().addAudioCallback (&probe);
    bench::BlockTrace trace (engine.getRouter(), block, rate, minutes * 60.0, normalPriority);
    devices.setClockObserver (&trace);
    devices.setClock (platform::VirtualAudioDevices::Clock::realTime);
    BareSleeper peer (! normalPriority, minutes * 60.0);

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (minutes * 60.0));
    while (std::chrono::steady_clock::now() < end)
    {
        // The message loop drains the audio-thread log and runs posted work meanwhile.
        test::runMessageLoopFor (200);
    }
    peer.stopAndJoin();
    devices.setClock (platform::VirtualAudioDevices::Clock::manual);
    devices.setClockObserver (nullptr);
    engine.getDeviceManager().removeAudioCallback (&probe);

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto expected = (int64_t) (elapsed.count() * rate / block);
    std::printf ("soak %s: %.1f s, blocks %lld (pace %lld), missed %lld, router overruns %lld, router max %lld us (period %.0f us)\n",
                 live ? "live" : "bypassed", elapsed.count(), (long long) probe.blocks.load(), (long long) expected,
                 (long long) probe.missed.load(), (long long) probe.overruns.load(),
                 (long long) engine.getRouter().maxCallbackMicros.load(), block / rate * 1.0e6);
    trace.report (stdout);
    peer.report (stdout);
    printLoad ("after");
    return 0;
}
