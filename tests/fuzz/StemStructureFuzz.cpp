// Stem files built from the input rather than taken as it is: the first byte chooses the container
// (WAV, RF64, AIFF, AIFC, FLAC, Ogg Vorbis) and the rest drive its builder (StemFileBuilder.h),
// which writes headers, chunks, metadata blocks, frames and pages whose fields and sizes are chosen
// (true most often; odd, oversized, 0xFFFFFFFF or cut short otherwise). Mutating a file's bytes
// seldom keeps its sizes and checksums consistent enough to get far past its header; a built file
// gets there and lies where its choices say. The file goes to the one entry point that turns bytes
// into a reader, with every format registered as the program registers them, and an accepted reader
// is read as AudioReaderFuzz.cpp reads one.
//
// An input costs a bounded amount of work whatever it asks for: the builder's limits (bytes, parts
// and coded samples of a file, in StemFileBuilder.h), the probe's budget and the reads' bounds.
//
// With QUORVELLE_FUZZ_BUILT_FILE set to a path, every built file is also written there, so that an
// input the fuzzer saved can be turned into the file it stands for:
//   QUORVELLE_FUZZ_BUILT_FILE=/tmp/built build-fuzz/StemStructure_fuzz crash-...

#include "FuzzSupport.h"
#include "StemFileBuilder.h"

#include "audio/loading/AudioFormats.h"
#include "audio/loading/StemReaders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <cstdlib>

namespace
{
std::vector<uint8_t> buildFile (const uint8_t* data, size_t size)
{
    using namespace quorvelle::fuzz;
    Choices choices (data, size);
    switch (choices.byte() % 6)
    {
        case 0: return buildWav (choices, false);
        case 1: return buildWav (choices, true);
        case 2: return buildAiff (choices, false);
        case 3: return buildAiff (choices, true);
        case 4: return buildFlac (choices);
        default: return buildOggVorbis (choices);
    }
}

void keepBuiltFile (const std::vector<uint8_t>& file)
{
    static const char* const path = std::getenv ("QUORVELLE_FUZZ_BUILT_FILE");
    if (path == nullptr)
        return;
    if (auto* f = std::fopen (path, "wb"))
    {
        std::fwrite (file.data(), 1, file.size(), f);
        std::fclose (f);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static juce::AudioFormatManager formats;
    static const bool registered = []
    {
        quorvelle::registerAudioFormats (formats);
        return true;
    }();
    juce::ignoreUnused (registered);

    const auto file = buildFile (data, size);
    keepBuiltFile (file);

    // As in AudioReaderFuzz.cpp: a probe of a stream whose claimed length is implausible stops
    // after a budget of decoded chunks (a stop is a refusal like any other).
    int probeChunksLeft = 512;
    const auto stopProbe = [&probeChunksLeft] { return --probeChunksLeft < 0; };
    juce::String why;
    auto reader = quorvelle::openMemoryReader (formats, file.data(), file.size(), false, "fuzz", &why, stopProbe);
    if (reader == nullptr)
        return 0;

    const int channels = (int) reader->numChannels;
    const auto length = reader->lengthInSamples;
    if (channels <= 0 || length < 0)
        __builtin_trap(); // the entry point promises a reader of a sane shape

    // The stream from its start, in blocks, at most about a second of samples in all.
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
