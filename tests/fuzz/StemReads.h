// What the stem reader targets do with their bytes: open them through the one entry point that
// turns bytes into a reader, and read an accepted reader from start to end in blocks, then at a
// few places chosen from the input, as the loader and the waveform do.
#pragma once

#include "audio/loading/StemReaders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace quorvelle::fuzz
{
// `seed` (the fuzzer's input) chooses the places read after the whole.
inline void openAndReadStem (juce::AudioFormatManager& formats, const void* bytes, size_t size, const uint8_t* seed, size_t seedSize)
{
    // A stream whose claimed length is implausible is decoded once to learn its real length, up to
    // a long run of silence past its end; under the sanitizers that costs seconds an input, so the
    // run stops the probe after a budget of decoded chunks (a stop is a refusal like any other).
    int probeChunksLeft = 512; // past 30 s of silence at 48 kHz, not at the highest rates
    const auto stopProbe = [&probeChunksLeft] { return --probeChunksLeft < 0; };
    juce::String why;
    auto reader = openMemoryReader (formats, bytes, size, false, "fuzz", &why, stopProbe);
    if (reader == nullptr)
        return;

    const int channels = (int) reader->numChannels;
    const auto length = reader->lengthInSamples;
    if (channels <= 0 || length < 0)
        __builtin_trap(); // the entry point promises a reader of a sane shape

    // The whole stream, in blocks, at most about a second of samples in all.
    constexpr int block = 4096;
    juce::AudioBuffer<float> buffer (channels, block);
    const auto wholeLimit = std::min<juce::int64> (length, (juce::int64) 1 << 16);
    for (juce::int64 start = 0; start < wholeLimit; start += block)
        juce::ignoreUnused (reader->read (&buffer, 0, (int) std::min<juce::int64> (block, length - start), start, true, true));

    // A few ranges anywhere (also past the end), from the input's own bytes.
    juce::Random random ((juce::int64) juce::DefaultHashFunctions::generateHash (juce::String::toHexString (seed, (int) std::min<size_t> (seedSize, 64)), INT_MAX));
    for (int i = 0; i < 4; ++i)
    {
        const auto start = length > 0 ? random.nextInt64() % (length + block) : (juce::int64) random.nextInt (block);
        const auto count = 1 + random.nextInt (block - 1);
        juce::ignoreUnused (reader->read (&buffer, 0, count, std::abs (start), true, true));
    }
    juce::ignoreUnused (nonFiniteSamplesReplaced (*reader));
}
} // namespace quorvelle::fuzz
