// The in-band SNR of a signal against a reference: the error (ours minus the reference, sample by
// sample at lag 0) and the reference are each transformed by one zero-padded FFT of the whole
// signal, and the energy of the bins below 18 kHz (Parseval) gives the ratio, over the reference's
// length. Nothing is shifted before comparing, so a delay of one sample fails.
#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvelle::test
{
// Energy below `cutoffHz` of `x` at `rate`, by one forward FFT zero-padded to a power of two.
inline double energyBelow (const std::vector<double>& x, double rate, double cutoffHz)
{
    int order = 1;
    while ((size_t) 1 << order < x.size())
        ++order;
    const size_t size = (size_t) 1 << order;
    juce::dsp::FFT fft (order);
    std::vector<float> data (2 * size, 0.0f);
    for (size_t i = 0; i < x.size(); ++i)
        data[i] = (float) x[i];
    fft.performRealOnlyForwardTransform (data.data(), true);
    const auto lastBin = (size_t) std::floor (cutoffHz / rate * (double) size);
    double energy = 0.0;
    for (size_t k = 0; k <= lastBin && k <= size / 2; ++k)
    {
        const double re = data[2 * k], im = data[2 * k + 1];
        energy += (k == 0 ? 1.0 : 2.0) * (re * re + im * im); // the mirrored half counted once here
    }
    return energy;
}

inline double inBandSnrDb (const std::vector<double>& ours, const std::vector<double>& reference, double rate)
{
    std::vector<double> error (reference.size());
    for (size_t i = 0; i < reference.size(); ++i)
        error[i] = ours[i] - reference[i];
    const auto noise = energyBelow (error, rate, 18000.0);
    return 10.0 * std::log10 (energyBelow (reference, rate, 18000.0) / std::max (noise, 1.0e-30));
}
} // namespace quorvelle::test
