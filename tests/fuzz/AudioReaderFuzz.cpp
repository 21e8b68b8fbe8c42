// Stem and pad files of one format (QUORVELLE_FUZZ_STEM_FORMAT, one target each: WAV with RF64,
// AIFF, FLAC, Ogg Vorbis, the containers FFmpeg reads, MP3 with or without its encoder tag): the
// bytes go to the one entry point that turns bytes into a reader, with that format alone, so that
// no format that accepts first takes the run's time from the others. An accepted reader is read
// from start to end in blocks, then at a few places chosen from the input, as the loader and the
// waveform do.

#include "FuzzSupport.h"
#include "StemReads.h"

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

    quorvelle::fuzz::openAndReadStem (formats, data, size, data, size);
    return 0;
}
