#pragma once

// Stems of mostly digital silence with a tone somewhere, as the encoders musicians use make them:
// a compressed file whose decoded size is hundreds of times its own (an effects or hits stem, a
// part that plays once in a song, a spoken cue).

#include "tests/audio/loading/DecodeReference.h"

#include <juce_core/juce_core.h>

namespace quorvelle::test
{
enum class SparseEncoder
{
    flacTool,   // the reference `flac` encoder
    ffmpegFlac, // FFmpeg's own FLAC encoder
    ffmpegOpus, // libopus through FFmpeg (48 kHz)
};

struct SparseStem
{
    double seconds = 240.0;
    double toneAt = 60.0; // where the tone starts
    double toneSeconds = 3.0;
    int channels = 2;
    int rate = 48000;
    double amplitude = 0.5;
    double frequency = 1000.0;
};

// The samples outside the tone are exact zeros; the tone is a sine of `amplitude`. False when a
// tool failed. The WAV the encoders read is written beside `file` and removed.
inline bool writeSparseStem (const juce::File& file, const SparseStem& stem, SparseEncoder encoder)
{
    const auto t = juce::String (stem.toneAt, 6), end = juce::String (stem.toneAt + stem.toneSeconds, 6);
    const auto channel = "if(between(t\\," + t + "\\," + end + ")\\," + juce::String (stem.amplitude, 6) + "*sin(2*PI*"
                         + juce::String (stem.frequency, 3) + "*t)\\,0)";
    juce::StringArray expressions;
    for (int c = 0; c < stem.channels; ++c)
        expressions.add (channel);
    const auto source = "aevalsrc='" + expressions.joinIntoString ("|") + "':s=" + juce::String (stem.rate) + ":d=" + juce::String (stem.seconds, 6);

    const auto wav = file.getSiblingFile (file.getFileNameWithoutExtension() + "-source.wav");
    if (! runToTheEnd ({ "ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", source, "-c:a", "pcm_s16le", wav.getFullPathName() }))
        return false;
    std::optional<juce::MemoryBlock> made;
    switch (encoder)
    {
        case SparseEncoder::flacTool:
            made = runToTheEnd ({ "flac", "-s", "-f", "-o", file.getFullPathName(), wav.getFullPathName() });
            break;
        case SparseEncoder::ffmpegFlac:
            made = runToTheEnd ({ "ffmpeg", "-y", "-v", "error", "-i", wav.getFullPathName(), "-c:a", "flac", file.getFullPathName() });
            break;
        case SparseEncoder::ffmpegOpus:
            made = runToTheEnd ({ "ffmpeg", "-y", "-v", "error", "-i", wav.getFullPathName(), "-c:a", "libopus", "-b:a", "96k", file.getFullPathName() });
            break;
    }
    wav.deleteFile();
    return made.has_value() && file.existsAsFile();
}
} // namespace quorvelle::test
