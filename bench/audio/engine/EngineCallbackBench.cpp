// The engine's device callback with the load of a large show (EngineLoad.h) on the virtual device's
// manual clock, 48 kHz, 256 frames, stretch bypassed (and live, for comparison). Each iteration
// renders a batch of blocks on a fresh thread with the allocation and lock counter armed around
// every block (fresh: the counter records the first 4096 lock calls of a thread by address).
//
// Counters: mean_frac, p99_frac, max_frac (block time / block period, the whole device callback with
// the virtual device's own work); per block of the whole callback: allocs, frees, locks (blocking
// lock calls), locks_not_infra (outside the transport, the device manager, the engine object, which
// holds JUCE's player, and the virtual device script). The same counted between two probe callbacks
// around the engine's player alone (JUCE's player, the router and the graph): graph_mean_frac,
// graph_p99_frac, graph_allocs, graph_frees, graph_locks, graph_locks_not_transport (outside the
// song's transport source, whose locks the graph's own test accepts).

#include "BlockTiming.h"

#include <juce_events/juce_events.h>

#include <optional>
#include <thread>

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include "audio/engine/EngineGraph.h"
#include "audio/graph/MultiBusRouter.h"
#include "bench/JuceBenchmarkMain.h"

using namespace quorvelle;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr int batch = 100;

// Arms the counter before the engine's player and reads it after (added around it, on the device
// thread).
struct GraphProbe
{
    struct Start final : juce::AudioIODeviceCallback
    {
        explicit Start (GraphProbe& p) : probe (p) {}
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            for (int c = 0; c < numOutputs; ++c)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);
            probe.counter.emplace();
            probe.start = std::chrono::steady_clock::now();
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        GraphProbe& probe;
    };
    struct End final : juce::AudioIODeviceCallback
    {
        explicit End (GraphProbe& p) : probe (p) {}
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            for (int c = 0; c < numOutputs; ++c)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);
            if (! probe.counter.has_value() || ! probe.armed)
                return;
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - probe.start;
            probe.allocations += probe.counter->allocations();
            probe.frees += probe.counter->frees();
            probe.locks += probe.counter->locks();
            probe.notTransport += probe.counter->locksOutside ({ probe.transport });
            probe.counter.reset();
            probe.seconds.push_back (elapsed.count());
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        GraphProbe& probe;
    };

    Start before { *this };
    End after { *this };
    std::optional<test::AllocationCounter> counter;
    std::chrono::steady_clock::time_point start;
    test::AllocationCounter::AcceptedLocks transport;
    bool armed = false;
    long long allocations = 0, frees = 0, locks = 0, notTransport = 0;
    std::vector<double> seconds;
};

void fractions (benchmark::State& state, const std::vector<double>& seconds, const std::string& prefix)
{
    state.counters[prefix + "mean_frac"] = bench::meanPeriodFraction (seconds, block);
    state.counters[prefix + "p99_frac"] = bench::periodFraction (seconds, 0.99, block);
    state.counters[prefix + "max_frac"] = bench::periodFraction (seconds, 1.0, block);
}

// Counters on what the system did to the rendering thread (BlockDisturbance): blocks with page
// faults, blocks the scheduler preempted, whether the longest block was one of them, and the longest
// block that was neither (the graph's own worst).
struct DisturbanceTally
{
    long faulted = 0, preempted = 0;
    double worst = 0.0, worstUndisturbed = 0.0;
    bool worstDisturbed = false;

    void add (double seconds, const bench::BlockDisturbance& d)
    {
        faulted += d.minorFaults + d.majorFaults > 0 ? 1 : 0;
        preempted += d.preemptions > 0 ? 1 : 0;
        if (seconds > worst)
        {
            worst = seconds;
            worstDisturbed = d.any();
        }
        if (! d.any())
            worstUndisturbed = std::max (worstUndisturbed, seconds);
    }

    void report (benchmark::State& state) const
    {
        state.counters["faulted_blocks"] = (double) faulted;
        state.counters["preempted_blocks"] = (double) preempted;
        state.counters["max_was_disturbed"] = worstDisturbed ? 1.0 : 0.0;
        state.counters["max_undisturbed_frac"] = worstUndisturbed / (block / rate);
    }
};

void engineCallback (benchmark::State& state, bool live)
{
    auto& devices = platform::VirtualAudioDevices::instance();
    bench::LoadedVirtualEngine loaded (block);
    if (! bench::deviceOpened (state, loaded))
        return;
    auto& engine = loaded.engine;

    // The probes go around the player. The device manager calls its first callback, then the
    // others from the last to the second: so the start probe, the end probe, then the player (a
    // device change re-adds it last).
    GraphProbe probe;
    probe.transport = test::AllocationCounter::locksOf (engine.getGraphForTesting().getMasterTransport());
    probe.seconds.reserve (20000);
    engine.getDeviceManager().addAudioCallback (&probe.before);
    engine.getDeviceManager().addAudioCallback (&probe.after);
    engine.setDeviceBufferSize (block);

    if (! loaded.load.setLiveStretch (live))
    {
        state.SkipWithError ("the live stretchers did not come into force");
        engine.getDeviceManager().removeAudioCallback (&probe.before);
        engine.getDeviceManager().removeAudioCallback (&probe.after);
        return;
    }
    bench::startLoadedEngine (loaded);
    probe.armed = true;

    std::vector<double> seconds;
    DisturbanceTally tally;
    long long allocations = 0, frees = 0, locks = 0, notInfra = 0;
    const auto transport = test::AllocationCounter::locksOf (engine.getGraphForTesting().getMasterTransport());
    const auto manager = test::AllocationCounter::locksOf (engine.getDeviceManager());
    const auto wholeEngine = test::AllocationCounter::locksOf (engine);
    const auto script = test::AllocationCounter::locksOf (devices);

    for (auto _ : state)
    {
        double batchSeconds = 0.0;
        std::thread renderer ([&]
        {
            for (int i = 0; i < batch; ++i)
            {
                const auto elapsed = bench::renderTimedBlock ([&] (const test::AllocationCounter& counter)
                {
                    allocations += counter.allocations();
                    frees += counter.frees();
                    locks += counter.locks();
                    notInfra += counter.locksOutside ({ transport, manager, wholeEngine, script });
                });
                seconds.push_back (elapsed);
                tally.add (elapsed, bench::lastBlockDisturbance);
                batchSeconds += elapsed;
            }
        });
        renderer.join();
        state.SetIterationTime (batchSeconds);
    }

    probe.armed = false;
    engine.getDeviceManager().removeAudioCallback (&probe.before);
    engine.getDeviceManager().removeAudioCallback (&probe.after);

    const auto blocks = (double) seconds.size();
    fractions (state, seconds, "");
    state.counters["allocs"] = (double) allocations / blocks;
    state.counters["frees"] = (double) frees / blocks;
    state.counters["locks"] = (double) locks / blocks;
    state.counters["locks_not_infra"] = (double) notInfra / blocks;
    tally.report (state);
    const auto graphBlocks = (double) probe.seconds.size();
    fractions (state, probe.seconds, "graph_");
    state.counters["graph_allocs"] = (double) probe.allocations / graphBlocks;
    state.counters["graph_frees"] = (double) probe.frees / graphBlocks;
    state.counters["graph_locks"] = (double) probe.locks / graphBlocks;
    state.counters["graph_locks_not_transport"] = (double) probe.notTransport / graphBlocks;
}
// As a device runs it: 60 s of blocks, each started at its period's boundary (an absolute sleep
// between them), on a thread with the real-time scheduling class where the system grants it (as a
// device's audio thread has). Counters as above for the whole callback, and `realtime` (1 when the
// class was granted) and over_period (blocks longer than the period).
void pacedCallback (benchmark::State& state, bool live)
{
    bench::LoadedVirtualEngine loaded (block);
    if (! bench::deviceOpened (state, loaded))
        return;
    loaded.engine.setDeviceBufferSize (block);
    if (! loaded.load.setLiveStretch (live))
    {
        state.SkipWithError ("the live stretchers did not come into force");
        return;
    }
    bench::startLoadedEngine (loaded);

    constexpr int blocks = (int) (60.0 * rate / block);
    std::vector<double> seconds;
    seconds.reserve (blocks);
    DisturbanceTally tally;
    bool realtime = false;
    long overPeriod = 0;
    for (auto _ : state)
    {
        double runSeconds = 0.0;
        std::thread renderer ([&]
        {
            sched_param param {};
            param.sched_priority = 80;
            realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
            const long periodNanos = (long) (1.0e9 * block / rate);
            timespec next {};
            clock_gettime (CLOCK_MONOTONIC, &next);
            for (int i = 0; i < blocks; ++i)
            {
                next.tv_nsec += periodNanos;
                while (next.tv_nsec >= 1000000000L)
                {
                    next.tv_nsec -= 1000000000L;
                    ++next.tv_sec;
                }
                while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
                {
                }
                const auto elapsed = bench::renderTimedBlock ([] (const test::AllocationCounter&) {});
                seconds.push_back (elapsed);
                tally.add (elapsed, bench::lastBlockDisturbance);
                overPeriod += elapsed > block / rate ? 1 : 0;
                runSeconds += elapsed;
            }
        });
        renderer.join();
        state.SetIterationTime (runSeconds);
    }
    fractions (state, seconds, "");
    tally.report (state);
    // Where the longest block fell (the run's first blocks meet a thread that just started).
    const auto longest = std::max_element (seconds.begin(), seconds.end());
    state.counters["max_block_index"] = longest == seconds.end() ? -1.0 : (double) (longest - seconds.begin());
    // How much of the buses' work the workers did ahead of the device, and what the audio thread
    // still rendered itself.
    int ahead = 0;
    int64_t inPull = 0;
    for (const auto& [name, bus] : loaded.engine.getGraphForTesting().getGroupBuses())
    {
        ahead += bus->ahead->rendersAhead() ? 1 : 0;
        inPull += bus->ahead->renderedInPull.load();
    }
    state.counters["buses_ahead"] = (double) ahead;
    state.counters["ahead_samples"] = (double) loaded.engine.getGraphForTesting().getGroupBuses().begin()->second->ahead->getAheadSamples();
    state.counters["rendered_in_pull"] = (double) inPull;
    state.counters["longest_ahead_wait_frac"] = (double) loaded.engine.getRouter().renderPool->longestAheadWaitNanos.load() * 1.0e-9 / (block / rate);
    state.counters["realtime"] = realtime ? 1.0 : 0.0;
    state.counters["over_period"] = (double) overPeriod;
}
} // namespace

BENCHMARK_CAPTURE (pacedCallback, paced_bypassed, false)->UseManualTime()->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (pacedCallback, paced_live_1_1_plus2, true)->UseManualTime()->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (engineCallback, bypassed, false)->UseManualTime()->Iterations (100)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (engineCallback, live_1_1_plus2, true)->UseManualTime()->Iterations (30)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    return quorvelle::bench::runWithJuce (argc, argv);
}
