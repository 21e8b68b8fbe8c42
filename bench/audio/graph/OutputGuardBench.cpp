// Cost of the router's non-finite guard, the last pass over the device outputs, per device block:
// 2 and 16 output channels at 48 kHz, blocks of 64, 256 and 1024 samples, on clean audio and on
// audio where every 7th sample is a NaN or an infinity. Reported as fractions of the block's
// duration: the mean, the 99th percentile and the worst block (counters mean_frac, p99_frac,
// max_frac).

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
    const bool dirty = state.range (2) != 0;

    std::vector<std::vector<float>> outputs ((size_t) channels, std::vector<float> ((size_t) block));
    const auto fill = [&]
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < block; ++i)
                outputs[(size_t) c][(size_t) i] = dirty && (i % 7) == 0 ? (i % 14 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                                                         : std::numeric_limits<float>::infinity())
                                                                        : 0.5f * std::sin (0.01f * (float) i);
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
            MultiBusRouter::clearNonFinite (outputs[(size_t) c].data(), block);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime (elapsed.count());
        seconds.push_back (elapsed.count());
        benchmark::DoNotOptimize (outputs.front().data());
    }
    for (const auto& channel : outputs)
        for (const float v : channel)
            if (! std::isfinite (v))
                state.SkipWithError ("a non-finite sample passed the guard");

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
    ->ArgsProduct ({ { 2, 16 }, { 64, 256, 1024 }, { 0, 1 } })
    ->UseManualTime()
    ->Iterations (20000);

BENCHMARK_MAIN();
