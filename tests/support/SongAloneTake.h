// Judges a recording made across a change of song: from the next song's first sound on, its tones
// alone at their level (nothing louder, no silence, nothing they do not explain), and the silence
// the change left before it. Shared by the engine's and the end-to-end tests of song changes.
#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvelle::test
{
// The amplitude of a sine of `hz` in samples [from, from + n) at `rate`, by its projection on a
// sine and a cosine of that frequency (exact over whole periods of it).
inline double toneAmplitude (const std::vector<float>& samples, size_t from, size_t n, double hz, double rate)
{
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < n && from + i < samples.size(); ++i)
    {
        const auto phase = 2.0 * juce::MathConstants<double>::pi * hz * (double) i / rate;
        re += samples[from + i] * std::cos (phase);
        im += samples[from + i] * std::sin (phase);
    }
    return 2.0 * std::sqrt (re * re + im * im) / (double) n;
}

struct SongAloneTake
{
    int firstSongWindow = -1; // the first window that holds the song alone
    int silentBefore = 0;     // silent windows right before it
    float peak = 0.0f;
    std::vector<juce::String> faults;
};

// `channels` recorded at `rate` in windows of `window` samples, each a whole number of periods of
// every tone in `tones`. A window holds the song alone when its mean energy is within half and one
// and a half times `expectedEnergy` and its tones explain all but 2 % of it. Once the song begins,
// every window must hold it alone; the take must hold `songWindows` of it, the silence before it
// must not pass `maxSilentWindows`, and no sample may pass `maxPeak`.
inline SongAloneTake checkSongAlone (const std::vector<std::vector<float>>& channels, double rate, int window, const std::vector<double>& tones,
                                     double expectedEnergy, float maxPeak, int songWindows, int maxSilentWindows)
{
    SongAloneTake take;
    if (channels.empty() || window < 1)
    {
        take.faults.push_back ("no recording");
        return take;
    }
    const auto seconds = [&] (int w) { return juce::String (w * window / rate, 2) + " s"; };
    const int windows = (int) (channels[0].size() / (size_t) window);
    int silentRun = 0;
    for (int w = 0; w < windows; ++w)
    {
        bool alone = true, silent = true;
        for (const auto& samples : channels)
        {
            const auto from = (size_t) w * (size_t) window;
            double total = 0.0, explained = 0.0;
            for (size_t i = from; i < from + (size_t) window; ++i)
            {
                total += (double) samples[i] * samples[i];
                take.peak = std::max (take.peak, std::abs (samples[i]));
            }
            total /= window;
            for (const auto hz : tones)
            {
                const auto amplitude = toneAmplitude (samples, from, (size_t) window, hz, rate);
                explained += amplitude * amplitude / 2.0;
            }
            alone = alone && total > 0.5 * expectedEnergy && total < 1.5 * expectedEnergy && total - explained < 0.02 * total;
            silent = silent && total < 1.0e-6;
        }
        if (take.firstSongWindow < 0)
        {
            if (alone)
            {
                take.firstSongWindow = w;
                take.silentBefore = silentRun;
            }
            silentRun = silent ? silentRun + 1 : 0;
            continue;
        }
        if (! alone)
            take.faults.push_back ("the window at " + seconds (w) + " is not the song alone" + (silent ? juce::String (": silent") : juce::String()));
    }
    if (take.firstSongWindow < 0)
        take.faults.push_back ("the song never plays alone");
    else if (windows - take.firstSongWindow < songWindows)
        take.faults.push_back ("the song begins " + seconds (take.firstSongWindow) + " into the take, too late to judge");
    if (take.silentBefore > maxSilentWindows)
        take.faults.push_back ("silence of " + seconds (take.silentBefore) + " before the song");
    if (take.peak > maxPeak)
        take.faults.push_back ("a sample at " + juce::String (take.peak, 3) + ", above the song's level");
    return take;
}
} // namespace quorvelle::test
