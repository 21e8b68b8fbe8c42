// The stems' rate conversion (convertSampleRate, float and 16-bit forms) against
// `sox --single-threaded in.wav -e floating-point -b 32 out.wav rate -v <rate>` on the same files,
// in the same run: a two-minute stereo file made from the recording corpus (lena.wav repeated, both
// channels), 44.1 -> 48 kHz and 48 -> 44.1 kHz. Our time is the conversion of the decoded stem (the
// decode is the loaders' and is timed elsewhere); sox's is its whole run, reading and writing
// included. Counters: seconds, ratio = sox seconds / our seconds, and the audio's length.
// Needs scripts/setup-peer.sh (the corpus) and sox.
//
// liveResamplers reports, without a target, the quality of the converters that run on the audio
// thread, on lena.wav 44.1 -> 48 kHz in 256-sample blocks: the song's device-rate conversion
// (ZeroLatencyResamplingSource) and the pads' (juce::ResamplingAudioSource), with the whole-buffer
// converter for comparison. Each counter is the SNR below 18 kHz against sox's undithered float
// output (one zero-padded FFT of the error and of the reference, energy of the bins below 18 kHz),
// at the best whole-sample lag within ±8 (the lag is reported too).
#include "audio/graph/ZeroLatencyResamplingSource.h"
#include "audio/loading/StemReaders.h"

#include <juce_dsp/juce_dsp.h>

#include "tests/audio/loading/InBandSnr.h"
#include "tests/support/AudioFixtures.h"

#include "bench/PeerCommand.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using namespace quorvelle;

namespace
{
using bench::Clock;
using bench::runShell;
using bench::secondsSince;

juce::String quoted (const juce::File& f) { return "'" + f.getFullPathName() + "'"; }

void rateConversion (benchmark::State& state)
{
    const bool up = state.range (0) == 0;
    const double fromRate = up ? 44100.0 : 48000.0, toRate = up ? 48000.0 : 44100.0;

    const auto lena = juce::File (QUORVELLE_CORPUS_DIR).getChildFile ("lena.wav");
    if (! lena.existsAsFile())
    {
        state.SkipWithError ("run scripts/setup-peer.sh first");
        return;
    }
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quorvelle-rate-bench");
    folder.deleteRecursively();
    folder.createDirectory();
    const auto source = folder.getChildFile ("source.wav"), converted = folder.getChildFile ("sox.wav");
    // Ten copies, both channels, 16-bit at the source rate (sox without dither).
    if (runShell ("sox -D " + quoted (lena) + " -b 16 " + quoted (source) + " remix 1 1 repeat 9 rate -v " + juce::String ((int) fromRate)) < 0)
    {
        state.SkipWithError ("sox could not make the source");
        return;
    }
    double rate = 0;
    const auto decoded = test::readAudioFile (source, &rate);
    std::vector<Int16ChannelData> decoded16 ((size_t) decoded.getNumChannels());
    for (int c = 0; c < decoded.getNumChannels(); ++c)
    {
        decoded16[(size_t) c].allocate (decoded.getNumSamples());
        for (int i = 0; i < decoded.getNumSamples(); ++i)
            decoded16[(size_t) c].samples[(size_t) i] = (int16_t) std::lrint (decoded.getSample (c, i) * 32768.0f);
    }
    const auto soxCommand = "sox --single-threaded " + quoted (source) + " -e floating-point -b 32 " + quoted (converted) + " rate -v "
                            + juce::String ((int) toRate);

    double floatTotal = 0, int16Total = 0, soxTotal = 0;
    for (auto _ : state)
    {
        juce::AudioBuffer<float> floats (decoded);
        auto start = Clock::now();
        if (! convertSampleRate (floats, rate, toRate, StopCheck {}))
            state.SkipWithError ("float conversion failed");
        const double floatSeconds = secondsSince (start);
        floatTotal += floatSeconds;

        std::vector<Int16ChannelData> ints (decoded16.size());
        for (size_t c = 0; c < ints.size(); ++c)
        {
            ints[c].allocate (decoded16[c].numSamples);
            std::copy_n (decoded16[c].samples.get(), decoded16[c].numSamples, ints[c].samples.get());
        }
        start = Clock::now();
        if (! convertSampleRate (ints, rate, toRate, StopCheck {}))
            state.SkipWithError ("16-bit conversion failed");
        int16Total += secondsSince (start);

        const auto soxSeconds = runShell (soxCommand);
        if (soxSeconds < 0)
            state.SkipWithError ("sox failed");
        soxTotal += soxSeconds;
        state.SetIterationTime (floatSeconds);
    }
    const double n = (double) state.iterations();
    state.counters["audio_s"] = decoded.getNumSamples() / rate;
    state.counters["channels"] = decoded.getNumChannels();
    state.counters["ours_float_s"] = floatTotal / n;
    state.counters["ours_int16_s"] = int16Total / n;
    state.counters["sox_s"] = soxTotal / n;
    state.counters["ratio_float"] = soxTotal / floatTotal;
    state.counters["ratio_int16"] = soxTotal / int16Total;
    folder.deleteRecursively();
}

// The in-band SNR of `ours` against `reference` at the best whole-sample lag in [-8, 8].
std::pair<double, int> bestSnr (const juce::AudioBuffer<float>& ours, const juce::AudioBuffer<float>& reference, double rate)
{
    const int n = std::min (ours.getNumSamples(), reference.getNumSamples()) - 16;
    std::vector<double> ref ((size_t) n), error ((size_t) n);
    for (int i = 0; i < n; ++i)
        ref[(size_t) i] = reference.getSample (0, i + 8);
    const auto signal = test::energyBelow (ref, rate, 18000.0);
    std::pair<double, int> best { -1000.0, 0 };
    for (int lag = -8; lag <= 8; ++lag)
    {
        for (int i = 0; i < n; ++i)
            error[(size_t) i] = ours.getSample (0, i + 8 + lag) - ref[(size_t) i];
        const auto snr = 10.0 * std::log10 (signal / std::max (test::energyBelow (error, rate, 18000.0), 1.0e-30));
        if (snr > best.first)
            best = { snr, lag };
    }
    return best;
}

juce::AudioBuffer<float> renderInBlocks (juce::AudioSource& source, int length)
{
    juce::AudioBuffer<float> out (2, length);
    out.clear();
    source.prepareToPlay (256, 48000.0);
    for (int pos = 0; pos < length; pos += 256)
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, pos, std::min (256, length - pos)));
    source.releaseResources();
    return out;
}

void liveResamplers (benchmark::State& state)
{
    const auto lena = juce::File (QUORVELLE_CORPUS_DIR).getChildFile ("lena.wav");
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quorvelle-live-rate-bench");
    folder.deleteRecursively();
    folder.createDirectory();
    const auto referenceFile = folder.getChildFile ("ref48.wav");
    if (! lena.existsAsFile() || runShell ("sox " + quoted (lena) + " -e floating-point -b 32 " + quoted (referenceFile) + " rate -v 48000") < 0)
    {
        state.SkipWithError ("needs scripts/setup-peer.sh and sox");
        return;
    }
    double rate = 0;
    const auto mono = test::readAudioFile (lena, &rate);
    const auto reference = test::readAudioFile (referenceFile);
    juce::AudioBuffer<float> input (2, mono.getNumSamples());
    input.copyFrom (0, 0, mono, 0, 0, mono.getNumSamples());
    input.copyFrom (1, 0, mono, 0, 0, mono.getNumSamples());
    const int length = reference.getNumSamples();

    std::pair<double, int> zeroLatency, pads, whole;
    for (auto _ : state)
    {
        juce::MemoryAudioSource songSide (input, false, false);
        ZeroLatencyResamplingSource device (&songSide, 44100.0 / 48000.0, 2);
        zeroLatency = bestSnr (renderInBlocks (device, length), reference, 48000.0);

        juce::MemoryAudioSource padSide (input, false, false);
        juce::ResamplingAudioSource pad (&padSide, false, 2);
        pad.setResamplingRatio (44100.0 / 48000.0);
        pads = bestSnr (renderInBlocks (pad, length), reference, 48000.0);

        juce::AudioBuffer<float> converted (mono);
        convertSampleRate (converted, 44100.0, 48000.0, StopCheck {});
        whole = bestSnr (converted, reference, 48000.0);
    }
    state.counters["device_rate_snr_db"] = zeroLatency.first;
    state.counters["device_rate_lag"] = zeroLatency.second;
    state.counters["pad_snr_db"] = pads.first;
    state.counters["pad_lag"] = pads.second;
    state.counters["whole_buffer_snr_db"] = whole.first;
    state.counters["whole_buffer_lag"] = whole.second;
    folder.deleteRecursively();
}
} // namespace

BENCHMARK (liveResamplers)->Iterations (1)->Unit (benchmark::kMillisecond);
// 0: 44.1 -> 48 kHz; 1: 48 -> 44.1 kHz.
BENCHMARK (rateConversion)->Arg (0)->Arg (1)->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
