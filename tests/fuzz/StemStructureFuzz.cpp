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
#include "StemReads.h"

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
    auto& formats = quorvelle::sharedStemFormats();

    const auto file = buildFile (data, size);
    keepBuiltFile (file);

    quorvelle::fuzz::openAndReadStem (formats, file.data(), file.size(), data, size);
    return 0;
}
