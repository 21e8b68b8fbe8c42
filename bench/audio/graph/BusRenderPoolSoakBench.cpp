// Ten minutes of the song graph with live stretch on all 16 buses, rendered through the bus render
// pool on the Virtual device's real-time clock (256 frames at 48 kHz), every block timed against
// its own duration. Reports the blocks rendered and due, the blocks that took longer than their
// duration (missed), and the worst block as a fraction of its duration. QUORVELLE_SOAK_SECONDS
// shortens the run for a trial.

#include "platform/VirtualAudioDevice.h"
#include "tests/audio/graph/SongGraphFixture.h"

#include <benchmark/benchmark.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include "bench/JuceBenchmarkMain.h"

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

// Times every block of the source it wraps against the block's duration.
class BlockTimer : public juce::AudioSource
{
public:
    explicit BlockTimer (juce::AudioSource& s) : source (s) {}

    void prepareToPlay (int samplesPerBlock, double sampleRate) override { source.prepareToPlay (samplesPerBlock, sampleRate); }
    void releaseResources() override { source.releaseResources(); }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        const auto start = std::chrono::steady_clock::now();
        source.getNextAudioBlock (info);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const double fraction = elapsed.count() * rate / info.numSamples;
        blocks.fetch_add (1);
        if (fraction > 1.0)
            missed.fetch_add (1);
        auto largest = worst.load();
        while (fraction > largest && ! worst.compare_exchange_weak (largest, fraction))
        {
        }
    }

    std::atomic<int64_t> blocks { 0 }, missed { 0 };
    std::atomic<double> worst { 0.0 };

private:
    juce::AudioSource& source;
};

int soakSeconds()
{
    const char* text = std::getenv ("QUORVELLE_SOAK_SECONDS");
    return text != nullptr && std::atoi (text) > 0 ? std::atoi (text) : 600;
}

void liveStretchOnAll16Buses (benchmark::State& state)
{
    auto& devices = platform::VirtualAudioDevices::instance();
    devices.reset();
    devices.setCaptureEnabled (false);

    SongGraphFixture graph (40, rate, rate, 12.0);
    graph.setStretch (1.1f, 2.0f);
    graph.setBypass (false);
    graph.loop.setLoopRegion (0, (int64_t) (10.0 * rate), true);
    graph.transport.start();
    BlockTimer timer (graph.router);

    devices.setClock (platform::VirtualAudioDevices::Clock::realTime);
    juce::AudioDeviceManager manager;
    juce::AudioSourcePlayer player;
    manager.addAudioDeviceType (platform::createVirtualAudioDeviceType());
    manager.setCurrentAudioDeviceType ("Virtual", true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = "Virtual 2";
    setup.sampleRate = rate;
    setup.bufferSize = block;
    setup.useDefaultOutputChannels = true;
    if (const auto error = manager.setAudioDeviceSetup (setup, true); error.isNotEmpty())
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }

    const int seconds = soakSeconds();
    for (auto _ : state)
    {
        player.setSource (&timer);
        manager.addAudioCallback (&player);
        std::this_thread::sleep_for (std::chrono::seconds (seconds));
        manager.removeAudioCallback (&player);
        player.setSource (nullptr);
    }
    manager.closeAudioDevice();
    devices.setClock (platform::VirtualAudioDevices::Clock::manual);

    state.counters["seconds"] = seconds;
    state.counters["blocks"] = (double) timer.blocks.load();
    state.counters["blocks_due"] = seconds * rate / block;
    state.counters["missed"] = (double) timer.missed.load();
    state.counters["worst_frac"] = timer.worst.load();
    state.counters["workers"] = BusRenderPool::automaticWorkerCount();
    state.counters["pooled_pulls"] = (double) graph.pool.pooledPulls.load();
}
} // namespace

BENCHMARK (liveStretchOnAll16Buses)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

int main (int argc, char** argv)
{
    return quorvelle::bench::runWithJuce (argc, argv);
}
