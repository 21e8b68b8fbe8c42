// Recording the program's JACK outputs with jack_rec and reading the recording back, for the
// end-to-end tests on jackd's dummy backend.
#pragma once

#include "DummyJackServer.h"

#include "tests/support/SongAloneTake.h" // toneAmplitude

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvelle::test
{
// Reads a 32-bit recording as its integer samples.
inline std::vector<std::vector<int>> readRecording (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    std::vector<std::vector<int>> channels (reader->numChannels, std::vector<int> ((size_t) reader->lengthInSamples));
    std::vector<int*> pointers;
    for (auto& c : channels)
        pointers.push_back (c.data());
    if (! reader->read (pointers.data(), (int) pointers.size(), 0, (int) reader->lengthInSamples, false))
        return {};
    return channels;
}

// jack_rec on the program's two first outputs, 32-bit, for `seconds`, with a ring of 2^20 frames
// (about 22 s): its disk thread, held off by a busy machine, drops nothing (its default ring of a
// few blocks loses frames under load, and a recording with holes fails the checks on it).
inline BackgroundTool startJackRecorder (const juce::File& recording, int seconds)
{
    return BackgroundTool ({ "jack_rec", "-b", "32", "-B", "1048576", "-f", recording.getFullPathName(), "-d", juce::String (seconds),
                             "quorvelle:out_1", "quorvelle:out_2" });
}

// Waits (bounded) until the recorder's two inputs are connected to the program's first two outputs:
// a recorder that is listed but not yet connected records silence.
inline bool waitForJackRecorder()
{
    return waitForJackConnections ({ { "quorvelle:out_1", "jackrec:input1" }, { "quorvelle:out_2", "jackrec:input2" } });
}

// A 32-bit recording's channels as samples from -1 to 1, from the first sample that is not zero on
// either channel (where the recorder's connections were made and the sound begins); empty when the
// file cannot be read.
inline std::vector<std::vector<float>> recordedSound (const juce::File& file)
{
    const auto channels = readRecording (file);
    size_t first = channels.empty() ? 0 : channels[0].size();
    for (const auto& c : channels)
        first = std::min (first, (size_t) std::distance (c.begin(), std::find_if (c.begin(), c.end(), [] (int s) { return s != 0; })));
    std::vector<std::vector<float>> out;
    for (const auto& c : channels)
    {
        std::vector<float> samples;
        for (size_t i = first; i < c.size(); ++i)
            samples.push_back ((float) ((double) c[i] / 2147483648.0));
        out.push_back (std::move (samples));
    }
    return out;
}


// The RMS of samples [from, from + n).
inline double rmsOf (const std::vector<float>& samples, size_t from, size_t n)
{
    double sum = 0.0;
    for (size_t i = 0; i < n && from + i < samples.size(); ++i)
        sum += (double) samples[from + i] * samples[from + i];
    return std::sqrt (sum / (double) n);
}
} // namespace quorvelle::test
