// Where a bus chain's output under the render-ahead stage stands against the same chain rendered
// plainly, at live-stretch ratios other than 1: one group chain (a stem of short bursts, one every
// 4800 samples, through live stretch, gain and the render-ahead stage) at 48 kHz, rendered for
// 200,000 samples as
//   plain     - the stage passing through, pulled in 256-sample blocks;
//   ahead     - the stage rendering one block ahead (272 samples), pulled in 256-sample blocks;
//   ring cut  - the stage passing through, each 256-sample block pulled in the pieces a ring of 272
//               samples cuts it into (where the running count meets a multiple of 272);
//   128       - the stage passing through, pulled in 128-sample blocks (another device's block).
// It prints whether `ahead` equals `plain` and `ring cut` 272 samples later, bit for bit, and per
// burst the time of its energy's centroid in each render: the lag of `ahead` behind `plain`, and of
// `128` against `plain`. Not a timing benchmark: it prints the lags and returns.

#include "audio/graph/GroupBus.h"
#include "tests/audio/graph/SongGraphFixture.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr int delay = block + 16;
constexpr int total = 200000;
constexpr int spacing = 4800; // input samples between bursts
constexpr int burst = 48;

// Two channels: a Hann-shaped burst of noise every `spacing` samples, silence between.
std::vector<Int16ChannelData> makeBurstStem (int64_t length)
{
    std::vector<Int16ChannelData> data (2);
    uint32_t seed = 99;
    for (auto& channel : data)
    {
        channel.allocate (length);
        for (int64_t at = spacing / 2; at + burst < length; at += spacing)
            for (int i = 0; i < burst; ++i)
            {
                seed = seed * 1664525u + 1013904223u;
                const double hann = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * (i + 0.5) / burst);
                channel.samples[(size_t) (at + i)] = (int16_t) (hann * (double) ((int32_t) (seed >> 16) - 32768) / 4.0);
            }
    }
    return data;
}

struct Chain
{
    Chain (float ratio, float semitones, int pullSamples)
    {
        data = makeBurstStem ((int64_t) (total * 2.2) + 48000);
        source = std::make_unique<Int16MemoryAudioSource> (&data);
        stretch = std::make_unique<StretchAudioSource> (source.get());
        gain = std::make_unique<SmoothedGainAudioSource> (stretch.get());
        gain->setGain (1.0f, 0.0f);
        ahead = std::make_unique<RenderAheadStage> (gain.get(), stretch.get());
        stretch->rate = ratio;
        stretch->semitones = semitones;
        ahead->prepareToPlay (pullSamples, rate);
    }

    // Left channel, `total` samples in pulls of `pull`; `ringPieces`: each pull cut where the
    // running count meets a multiple of `delay`.
    std::vector<float> render (int pull, bool ringPieces)
    {
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, pull);
        int64_t handed = 0;
        for (int t = 0; t < total; t += pull)
        {
            for (int done = 0; done < pull;)
            {
                int k = pull - done;
                if (ringPieces)
                    k = juce::jmin (k, delay - (int) (handed % delay));
                ahead->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, done, k));
                done += k;
                handed += k;
            }
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + pull);
        }
        return out;
    }

    std::vector<Int16ChannelData> data;
    std::unique_ptr<Int16MemoryAudioSource> source;
    std::unique_ptr<StretchAudioSource> stretch;
    std::unique_ptr<SmoothedGainAudioSource> gain;
    std::unique_ptr<RenderAheadStage> ahead;
};

std::vector<float> renderChain (float ratio, float semitones, int aheadSamples, int pull, bool ringPieces)
{
    Chain chain (ratio, semitones, pull);
    chain.ahead->setAheadSamples (aheadSamples);
    return chain.render (pull, ringPieces);
}

int firstMismatch (const std::vector<float>& later, const std::vector<float>& earlier, int shift)
{
    for (int t = shift; t < (int) juce::jmin (later.size(), earlier.size() + (size_t) shift); ++t)
        if (std::memcmp (&later[(size_t) t], &earlier[(size_t) (t - shift)], sizeof (float)) != 0)
            return t;
    return -1;
}

// The centroid of the energy in [from, to), or -1 when there is none.
double centroid (const std::vector<float>& x, int from, int to)
{
    double weighted = 0.0, energy = 0.0;
    for (int i = juce::jmax (0, from); i < juce::jmin (to, (int) x.size()); ++i)
    {
        weighted += (double) i * x[(size_t) i] * x[(size_t) i];
        energy += (double) x[(size_t) i] * x[(size_t) i];
    }
    return energy > 1.0e-6 ? weighted / energy : -1.0;
}

void probe (float ratio, float semitones)
{
    const auto plain = renderChain (ratio, semitones, 0, block, false);
    const auto ahead = renderChain (ratio, semitones, delay, block, false);
    const auto ringCut = renderChain (ratio, semitones, 0, block, true);
    const auto small = renderChain (ratio, semitones, 0, 128, false);

    std::printf ("\nratio %.2f, %+.0f semitones\n", ratio, semitones);
    std::printf ("  ahead vs plain, %d later: first mismatch at %d\n", delay, firstMismatch (ahead, plain, delay));
    std::printf ("  ahead vs ring cut, %d later: first mismatch at %d\n", delay, firstMismatch (ahead, ringCut, delay));
    std::printf ("  plain(128) vs plain: first mismatch at %d\n", firstMismatch (small, plain, 0));
    std::printf ("  %6s %12s %12s %12s\n", "burst", "plain at", "ahead - D", "128 - plain");
    double lowest[2] = { 1e9, 1e9 }, highest[2] = { -1e9, -1e9 };
    const double outSpacing = spacing / (double) ratio;
    // Find each burst in the plain render, then the same burst in the others near it.
    for (double expected = -1.0, at = 0.0;; )
    {
        if (expected < 0.0)
        {
            // The first burst: the first energy in the plain render.
            int first = 0;
            while (first < (int) plain.size() && std::abs (plain[(size_t) first]) < 1.0e-4f)
                ++first;
            if (first >= (int) plain.size())
                break;
            expected = first + burst / 2;
        }
        const int half = (int) (outSpacing / 2.0);
        if (expected + half + delay >= (double) plain.size())
            break;
        at = centroid (plain, (int) expected - half, (int) expected + half);
        if (at < 0.0)
            break;
        // Every render measured over the same window (the plain one's around this burst).
        const int from = (int) at - half, to = (int) at + half;
        const double base = centroid (plain, from, to);
        const double a = centroid (ahead, from + delay, to + delay) - delay - base;
        const double s = centroid (small, from, to) - base;
        std::printf ("  %6d %12.3f %12.3f %12.3f\n", (int) ((at + half) / outSpacing), at, a, s);
        lowest[0] = juce::jmin (lowest[0], a), highest[0] = juce::jmax (highest[0], a);
        lowest[1] = juce::jmin (lowest[1], s), highest[1] = juce::jmax (highest[1], s);
        expected = at + outSpacing;
    }
    std::printf ("  ahead - D - plain: %.3f .. %.3f samples; 128 - plain: %.3f .. %.3f samples\n", lowest[0], highest[0], lowest[1], highest[1]);
}
} // namespace

int main()
{
    for (const auto& [ratio, semitones] : { std::pair { 1.1f, 2.0f }, std::pair { 0.8f, 2.0f }, std::pair { 1.0f, 2.0f } })
        probe (ratio, semitones);
    return 0;
}
