// Stem and pad files of one format (QUORVELLE_FUZZ_STEM_FORMAT, one target each: WAV with RF64,
// AIFF, FLAC, Ogg Vorbis, the containers FFmpeg reads, MP3 with or without its encoder tag): the
// bytes go to the one entry point that turns bytes into a reader, with that format alone, so that
// no format that accepts first takes the run's time from the others. An accepted reader is read
// from start to end in blocks, then at a few places chosen from the input, as the loader and the
// waveform do.

#include "FuzzSupport.h"

#include "audio/loading/AudioFormats.h"
#include "audio/loading/StemReaders.h"

#include <juce_audio_formats/juce_audio_formats.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static juce::AudioFormatManager formats;
    static const bool registered = []
    {
        quorvelle::registerAudioFormat (formats, quorvelle::StemFormat::QUORVELLE_FUZZ_STEM_FORMAT);
        return true;
    }();
    juce::ignoreUnused (registered);

    // A stream whose claimed length is implausible is decoded once to learn its real length, up to
    // a long run of silence past its end; under the sanitizers that costs seconds an input, so the
    // run stops the probe after a budget of decoded chunks (a stop is a refusal like any other).
    int probeChunksLeft = 512; // past 30 s of silence at 48 kHz, not at the highest rates
    const auto stopProbe = [&probeChunksLeft] { return --probeChunksLeft < 0; };
    juce::String why;
    auto reader = quorvelle::openMemoryReader (formats, data, size, false, "fuzz", &why, stopProbe);
    if (reader == nullptr)
        return 0;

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
    juce::Random random ((juce::int64) juce::DefaultHashFunctions::generateHash (juce::String::toHexString (data, (int) std::min<size_t> (size, 64)), INT_MAX));
    for (int i = 0; i < 4; ++i)
    {
        const auto start = length > 0 ? random.nextInt64() % (length + block) : (juce::int64) random.nextInt (block);
        const auto count = 1 + random.nextInt (block - 1);
        juce::ignoreUnused (reader->read (&buffer, 0, count, std::abs (start), true, true));
    }
    juce::ignoreUnused (quorvelle::nonFiniteSamplesReplaced (*reader));
    return 0;
}
