// How late the timed MIDI road sends: blocks of 512 samples at 48 kHz paced as a device calls them
// (on a real-time thread, as the device's is), MIDI clock at 120 bpm and 30 fps timecode on one
// recording output, for ten seconds, with a device output latency of one block; each message's
// send time against the time its sample stamp and that latency say. Reported: the worst,
// the 99th percentile and the median lateness in microseconds, and the worst as a share of the
// clock's pulse interval (20.8 ms at 120 bpm).
#include "audio/engine/SyncOut.h"
#include "platform/RealtimeThread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace quorvelle;

namespace
{
class OnePort final : public platform::MidiPortSystem
{
public:
    std::vector<platform::MidiPortInfo> getAvailableOutputs() override { return { { "out", "Out" } }; }
    std::vector<platform::MidiPortInfo> getAvailableInputs() override { return {}; }
    std::unique_ptr<platform::MidiOutputPort> openOutput (const juce::String&) override
    {
        auto port = std::make_unique<platform::RecordingMidiOutputPort>();
        recording = port.get();
        return port;
    }
    std::unique_ptr<platform::MidiInputPort> openInput (const juce::String&, platform::MidiInputHandler*) override { return nullptr; }
    platform::RecordingMidiOutputPort* recording = nullptr;
};

void SyncRoadLateness (benchmark::State& state)
{
    for (auto _ : state)
    {
        auto ports = std::make_shared<OnePort>();
        std::unique_ptr<MetronomeAudioSource> click = std::make_unique<MetronomeAudioSource>();
        std::unique_ptr<CountInAudioSource> count = std::make_unique<CountInAudioSource>();
        click->setOriginalBpm (120.0);
        SyncOut sync (ports, click, count);
        sync.setOutputs ({ { "out", true, true, 0.0 } });
        sync.setTimecodeRate (MtcGenerator::Rate::fps30);

        constexpr double rate = 48000.0;
        constexpr int block = 512;
        sync.setDeviceLatencySamples (block);
        state.counters["realtime"] = platform::tryRaiseToRealtime (80) ? 1.0 : 0.0;
        const int blocks = (int) (10.0 * rate / block);
        std::vector<int64_t> starts ((size_t) blocks);
        const auto t0 = platform::steadyNanos() + 5'000'000;
        SongBlockFacts facts;
        facts.deviceRate = rate;
        facts.numSamples = block;
        facts.playingBefore = facts.playingAfter = true;
        for (int b = 0; b < blocks; ++b)
        {
            const auto due = t0 + (int64_t) ((double) b * block / rate * 1.0e9);
            std::this_thread::sleep_until (std::chrono::steady_clock::time_point (std::chrono::nanoseconds (due)));
            facts.firstSample = (int64_t) b * block;
            facts.startNanos = platform::steadyNanos();
            starts[(size_t) b] = facts.startNanos;
            facts.secondsBefore = (double) b * block / rate;
            facts.secondsAfter = (double) (b + 1) * block / rate;
            sync.songBlockRendered (facts);
        }
        sync.getSender().waitUntilSent (5000);

        std::vector<double> late;
        for (const auto& m : ports->recording->sent())
        {
            const auto b = (size_t) (m.sample / block);
            const auto due = starts[b] + (int64_t) ((double) (m.sample - (int64_t) b * block + block) / rate * 1.0e9);
            late.push_back ((double) (m.sentNanos - due) / 1000.0);
        }
        std::sort (late.begin(), late.end());
        state.counters["messages"] = (double) late.size();
        state.counters["worst_us"] = late.back();
        state.counters["p99_us"] = late[late.size() * 99 / 100];
        state.counters["median_us"] = late[late.size() / 2];
        state.counters["worst_per_pulse"] = late.back() / 20833.3;
        state.counters["dropped"] = (double) sync.droppedMessages();
    }
}
BENCHMARK (SyncRoadLateness)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
