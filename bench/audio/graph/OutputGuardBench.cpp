// Cost of the router's output guard, the last pass over the device outputs, per device block:
// 2 and 16 output channels at 48 kHz, blocks of 64, 256 and 1024 samples, on clean audio (dirty 0),
// on audio where every 7th sample is a NaN or an infinity (dirty 1) and on audio where every 7th
// sample is past full scale (dirty 2). Reported as fractions of the block's duration: the mean, the
// 99th percentile and the worst block (counters mean_frac, p99_frac, max_frac).

#include "audio/graph/MultiBusRouter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

using namespace quorvelle;

namespace
{
constexpr double deviceRate = 48000.0;

void outputGuard (benchmark::State& state)
{
    const int channels = (int) state.range (0);
    const int block = (int) state.range (1);
    const int dirty = (int) state.range (2);

    std::vector<std::vector<float>> outputs ((size_t) channels, std::vector<float> ((size_t) block));
    const auto fill = [&]
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < block; ++i)
            {
                const float music = 0.5f * std::sin (0.01f * (float) i);
                const float broken = dirty == 1 ? (i % 14 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity())
                                                : (i % 14 == 0 ? 31950.0f / 32767.0f * 4.0f : -1.5f);
                outputs[(size_t) c][(size_t) i] = dirty != 0 && (i % 7) == 0 ? broken : music;
            }
    };

    std::vector<double> seconds;
    seconds.reserve (1 << 16);
    for (auto _ : state)
    {
        state.PauseTiming();
        fill();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < channels; ++c)
            MultiBusRouter::guardOutput (outputs[(size_t) c].data(), block);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime (elapsed.count());
        seconds.push_back (elapsed.count());
        benchmark::DoNotOptimize (outputs.front().data());
    }
    for (const auto& channel : outputs)
        for (const float v : channel)
            if (! std::isfinite (v) || std::abs (v) > 1.0f)
                state.SkipWithError ("a sample not finite or past full scale passed the guard");

    std::sort (seconds.begin(), seconds.end());
    double sum = 0.0;
    for (const auto s : seconds)
        sum += s;
    const double blockSeconds = block / deviceRate;
    state.counters["mean_frac"] = sum / (double) seconds.size() / blockSeconds;
    state.counters["p99_frac"] = seconds[(size_t) ((double) (seconds.size() - 1) * 0.99)] / blockSeconds;
    state.counters["max_frac"] = seconds.back() / blockSeconds;
}
} // namespace

BENCHMARK (outputGuard)
    ->ArgNames ({ "channels", "block", "dirty" })
    ->ArgsProduct ({ { 2, 16 }, { 64, 256, 1024 }, { 0, 1, 2 } })
    ->UseManualTime()
    ->Iterations (20000);

BENCHMARK_MAIN();
