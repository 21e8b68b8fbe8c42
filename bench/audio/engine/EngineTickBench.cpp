// The engine's 16 ms tick with 16 playing stems (one per bus): song time, peaks of every bus and
// track, PLAYBACK_UPDATE built and handed to a sink. Between ticks the Virtual device renders 768
// samples (16 ms at 48 kHz) on its manual clock. Reported as fractions of the 16 ms period; with core
// automation on (5,000 cues, a song map of 200 entries) and off, in the same run.
#include "audio/engine/Devices.h"
#include "audio/engine/EngineHandle.h"
#include "audio/engine/Routing.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/loading/LoadedTrack.h"
#include "bench/JuceBenchmarkMain.h"
#include "platform/StorageRoot.h"
#include "platform/VirtualAudioDevice.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quorvelle::bench
{
// 5,000 cues of two actions over 300 s and an active song map of 200 sections.
static core::Json largeAutomation()
{
    // Cue i sits at i * 0.06 s, so the times rise in order from 0 to 299.94 s. Cue 47, for
    // example, is at 2.82 s with 2 transition beats, sets track-7's volume to 0.7 and fx-7's mix
    // to 5/7.
    auto cues = core::Json::array();
    for (int i = 0; i < 5000; ++i)
        cues.push_back ({ { "id", "cue-" + std::to_string (i) },
                          { "time", i * 0.06 },
                          { "transitionBeats", i % 3 },
                          { "actions", core::Json::array ({ { { "targetId", "track-" + std::to_string (i % 40) }, { "control", "volume" }, { "value", (i % 10) / 10.0 } },
                                                            { { "targetId", "fx-" + std::to_string (i % 8) }, { "control", "mix" }, { "value", (i % 7) / 7.0 } } }) } });
    // Entries and sections are joined by id: entry "s3" takes all 1.5 s of section "s3", which
    // starts at 4.5 s. The 200 sections together cover the same 300 s as the cues.
    auto entries = core::Json::array(), sections = core::Json::array(), base = core::Json::object();
    for (int i = 0; i < 200; ++i)
    {
        entries.push_back ({ { "sectionId", "s" + std::to_string (i) }, { "trimStart", 0.0 }, { "trimEnd", 1.5 } });
        sections.push_back ({ { "id", "s" + std::to_string (i) }, { "startTime", i * 1.5 }, { "duration", 1.5 } });
    }
    // One starting volume for each of the 40 track ids the cues address; the fx mix targets get no
    // base value.
    for (int i = 0; i < 40; ++i)
        base["track-" + std::to_string (i) + ":volume"] = 1.0;
    return { { "cues", cues }, { "baseState", base }, { "songMap", { { "active", true }, { "index", 150 }, { "entries", entries }, { "sections", sections } } } };
}

// Times `timerCallback` alone, on an engine whose sink only counts events. The two captures differ
// only in `automation`, so the gap between their counters is the cost of the cues and the song
// map.
static void engineTick (benchmark::State& state, bool automation)
{
    auto& devices = platform::VirtualAudioDevices::instance();
    devices.reset();
    // Declared before the engine because the sink holds a reference to it and the engine may still
    // send while it is being destroyed.
    int sent = 0;
    const auto engineOwned = createAudioEngine ([&sent] (const juce::String&, const juce::var&) { ++sent; }, [] { return getStorageRoot(); });
    auto& engine = *engineOwned;
    engine.getDeviceManager().addAudioDeviceType (platform::createVirtualAudioDeviceType());
    engine.getDevicesForTesting().initSettingsFile();
    engine.setAudioDriver ("Virtual");
    engine.setDeviceBufferSize (256);

    juce::AudioBuffer<float> noise (2, 48000 * 30);
    juce::Random random (7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (c, i, random.nextFloat() * 0.2f - 0.1f);
    for (const auto& bus : busCategoryNames())
    {
        auto track = std::make_unique<LoadedTrack>();
        // `false` makes the source refer to the noise instead of copying it, so all the stems read
        // one buffer, which must stay unchanged while the device renders.
        track->source = std::make_unique<juce::MemoryAudioSource> (noise, false);
        track->gain = std::make_unique<SmoothedGainAudioSource> (track->source.get());
        track->tap = std::make_unique<TapAudioSource> (track->gain.get());
        track->busOverride = bus;
        engine.addLoadedTrackForTesting ("stem-" + bus, std::move (track));
    }
    engine.activateSongForTesting ("bench", 48000.0, 120.0);
    if (automation)
    {
        engine.setAutomationCues (largeAutomation());
        engine.setUseCoreAutomation (true);
    }
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);

    constexpr double period = 0.016;
    std::vector<double> seconds;
    for (auto _ : state)
    {
        // Three blocks of the 256 frames set above make the 768 of one tick; change the two
        // together. Rendering comes before the clock is read, so it stays out of `seconds`, though
        // the benchmark's own time per iteration includes it.
        devices.renderBlocks (3);
        const auto start = std::chrono::steady_clock::now();
        engine.timerCallback();
        seconds.push_back (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }

    // The transport's stop waits for a block: render while it runs.
    std::atomic<bool> done { false };
    // `done` is set only after `stop` returns, so blocks keep coming for as long as it waits. The
    // join comes before the device closes, so no render overlaps the closing.
    std::thread stepper ([&] { while (! done.load()) devices.renderBlocks (1); });
    engine.stop();
    done = true;
    stepper.join();
    engine.getDeviceManager().closeAudioDevice();

    double sum = 0.0;
    for (auto s : seconds)
        sum += s;
    std::sort (seconds.begin(), seconds.end());
    // With 2000 ticks the index is 1999 * 0.99 = 1979.01, cut to 1979 in the sorted times. A tick
    // of 160 us there reads as 0.01.
    state.counters["tick_p99_frac"] = seconds.empty() ? 0.0 : seconds[(size_t) ((double) (seconds.size() - 1) * 0.99)] / period;
    state.counters["tick_mean_frac"] = seconds.empty() ? 0.0 : sum / (double) seconds.size() / period;
    state.counters["tick_max_frac"] = seconds.empty() ? 0.0 : *std::max_element (seconds.begin(), seconds.end()) / period;
    // Counts whatever the sink received since the engine was created, not just the updates sent by
    // the timed ticks.
    state.counters["updates"] = (double) sent;
}
BENCHMARK_CAPTURE (engineTick, automation_off, false)->Iterations (2000)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (engineTick, automation_on, true)->Iterations (2000)->Unit (benchmark::kMicrosecond);
} // namespace quorvelle::bench

int main (int argc, char** argv) { return quorvelle::bench::runWithJuce (argc, argv); }
