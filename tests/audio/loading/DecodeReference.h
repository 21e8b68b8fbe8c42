#pragma once

// What the reader tests compare against: the corpus of real recordings, ffmpeg's decode of a file
// as 32-bit float, and a whole file read through one of our readers.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvelle::test
{
// The folder of the recording corpus that scripts/setup-peer.sh installs.
inline juce::File recordingCorpus()
{
    const char* source = std::getenv ("QUORVELLE_SOURCE_DIR");
    return juce::File (juce::String (source != nullptr ? source : "")).getChildFile ("tests/corpus/node_modules/audio-lena");
}

// Runs a tool to its end; its standard output, or nothing when it failed.
inline std::optional<juce::MemoryBlock> runToTheEnd (const juce::StringArray& command)
{
    juce::ChildProcess tool;
    if (! tool.start (command, juce::ChildProcess::wantStdOut))
        return std::nullopt;
    juce::MemoryBlock output;
    char chunk[65536];
    for (int n; (n = tool.readProcessOutput (chunk, sizeof (chunk))) > 0;)
        output.append (chunk, static_cast<size_t> (n));
    if (! tool.waitForProcessToFinish (60000) || tool.getExitCode() != 0)
        return std::nullopt;
    return output;
}

// What ffprobe says of the first audio stream (e.g. "channels", "sample_rate"); 0 when it fails.
inline int ffprobeStreamValue (const juce::File& file, const char* entry)
{
    const auto probe = runToTheEnd ({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", juce::String ("stream=") + entry,
                                      "-of", "csv=p=0", file.getFullPathName() });
    return probe ? probe->toString().trim().getIntValue() : 0;
}

// ffmpeg's decode of the first audio stream, channel by channel; nothing when ffmpeg fails.
// `outputOptions` go before the output's format (a filter, for example).
inline std::optional<juce::AudioBuffer<float>> ffmpegDecode (const juce::File& file, const juce::StringArray& outputOptions = {})
{
    const int channels = ffprobeStreamValue (file, "channels");
    juce::StringArray command { "ffmpeg", "-v", "error", "-i", file.getFullPathName(), "-map", "0:a:0" };
    command.addArray (outputOptions);
    command.addArray ({ "-f", "f32le", "-" });
    const auto raw = runToTheEnd (command);
    if (! raw || channels <= 0 || raw->getSize() % (sizeof (float) * static_cast<size_t> (channels)) != 0)
        return std::nullopt;
    const int samples = static_cast<int> (raw->getSize() / (sizeof (float) * static_cast<size_t> (channels)));
    juce::AudioBuffer<float> out (channels, samples);
    const auto* interleaved = static_cast<const float*> (raw->getData());
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c)
            out.setSample (c, i, interleaved[i * channels + c]);
    return out;
}

// The whole of a reader's samples.
inline juce::AudioBuffer<float> readWhole (juce::AudioFormatReader& reader)
{
    juce::AudioBuffer<float> out (static_cast<int> (reader.numChannels), static_cast<int> (reader.lengthInSamples));
    reader.read (&out, 0, out.getNumSamples(), 0, true, true);
    return out;
}

// The largest difference between two buffers over their common channels and samples.
inline float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int offsetInB = 0)
{
    float worst = 0.0f;
    const int n = std::min (a.getNumSamples(), b.getNumSamples() - offsetInB);
    for (int c = 0; c < std::min (a.getNumChannels(), b.getNumChannels()); ++c)
        for (int i = std::max (0, -offsetInB); i < n; ++i)
            worst = std::max (worst, std::abs (a.getSample (c, i) - b.getSample (c, i + offsetInB)));
    return worst;
}

// The shift of `b` against `a` (b[i + lag] ~ a[i]) within +-maxLag that best lines up 8192
// samples of channel 0 from the middle of `a`, by the sum of squared differences.
inline int bestLag (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int maxLag)
{
    constexpr int window = 8192;
    const int from = a.getNumSamples() / 2 - window / 2;
    int best = 0;
    double bestError = -1.0;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        if (from + lag < 0 || from + lag + window > b.getNumSamples())
            continue;
        double error = 0.0;
        for (int i = from; i < from + window; ++i)
        {
            const double d = a.getSample (0, i) - b.getSample (0, i + lag);
            error += d * d;
        }
        if (bestError < 0.0 || error < bestError)
        {
            bestError = error;
            best = lag;
        }
    }
    return best;
}
} // namespace quorvelle::test
