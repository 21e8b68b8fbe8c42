/*
 * Generates test signals as JUCE buffers, writes and reads them as audio files, and measures a
 * tone's frequency, so that a test can make its input and judge its output without stored audio.
 * The generators put the same value in every channel, except the noise, which draws anew for each
 * sample. The frequency measurements time rising zero crossings, interpolated between samples, and
 * divide the whole periods by the time they span.
 */
#include "tests/support/AudioFixtures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

namespace quorvelle::test
{
juce::AudioBuffer<float> makeSine (int channels, int samples, double sampleRate, double frequency, float amplitude)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int i = 0; i < samples; ++i)
    {
        // The phase is worked out afresh from i in double, so no rounding error builds up along
        // the buffer.
        const auto v = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate);
        for (int c = 0; c < channels; ++c)
            b.setSample (c, i, v);
    }
    return b;
}

juce::AudioBuffer<float> makeClickTrain (int channels, int samples, int period, int clickSamples, float amplitude)
{
    juce::AudioBuffer<float> b (channels, samples);
    // A new AudioBuffer's samples are not initialised, and only the clicks are written below.
    b.clear();
    // period must be above zero or start never advances; a click at the end is cut off at samples.
    for (int start = 0; start < samples; start += period)
        for (int i = start; i < std::min (samples, start + clickSamples); ++i)
            for (int c = 0; c < channels; ++c)
                b.setSample (c, i, amplitude);
    return b;
}

juce::AudioBuffer<float> makeNoise (int channels, int samples, float amplitude, juce::int64 seed)
{
    juce::Random rng (seed);
    juce::AudioBuffer<float> b (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, amplitude * (rng.nextFloat() * 2.0f - 1.0f));
    return b;
}

juce::AudioBuffer<float> makeSilence (int channels, int samples)
{
    juce::AudioBuffer<float> b (channels, samples);
    b.clear();
    return b;
}

bool writeAudioFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate, FixtureFormat format)
{
    std::unique_ptr<juce::AudioFormat> fmt;
    int bits = 16;
    switch (format)
    {
        case FixtureFormat::wav16:  fmt = std::make_unique<juce::WavAudioFormat>();  bits = 16; break;
        case FixtureFormat::wav24:  fmt = std::make_unique<juce::WavAudioFormat>();  bits = 24; break;
        case FixtureFormat::flac16: fmt = std::make_unique<juce::FlacAudioFormat>(); bits = 16; break;
        case FixtureFormat::flac24: fmt = std::make_unique<juce::FlacAudioFormat>(); bits = 24; break;
    }

    // createOutputStream opens an existing file at its end, so an old one has to go first.
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream());
    if (out == nullptr)
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (
        fmt->createWriterFor (out.get(), sampleRate, (unsigned int) buffer.getNumChannels(), bits, {}, 0));
    // On failure out still owns the stream and frees it.
    if (writer == nullptr)
        return false;
    out.release(); // the writer owns the stream now

    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

juce::AudioBuffer<float> readAudioFile (const juce::File& file, double* sampleRateOut)
{
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (fm.createReaderFor (file));
    if (sampleRateOut != nullptr)
        *sampleRateOut = reader != nullptr ? reader->sampleRate : 0.0;
    if (reader == nullptr)
        return {};

    juce::AudioBuffer<float> b ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&b, 0, (int) reader->lengthInSamples, 0, true, true);
    return b;
}

double measureFrequency (const juce::AudioBuffer<float>& buffer, int from, int n, double sampleRate, int channel)
{
    const auto* x = buffer.getReadPointer (channel);
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (int i = from + 1; i < from + n; ++i)
        if (x[i - 1] <= 0.0f && x[i] > 0.0f)
        {
            // Straight line between the two samples: -0.25 then 0.75 crosses a quarter of the way
            // along.
            const double t = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    // The first crossing only opens the span, so crossings is the number of whole periods: at 10,
    // 110 and 210 with 44100 Hz it is 2 * 44100 / 200 = 441 Hz.
    return crossings > 0 ? crossings * sampleRate / (last - first) : 0.0;
}
double measureFrequency (const std::vector<float>& y, int64_t from, int64_t to, double sampleRate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    // Starts at 1 or later because each step reads the sample before i.
    for (auto i = std::max<int64_t> (from, 1); i < std::min<int64_t> (to, (int64_t) y.size()); ++i)
    {
        const auto a = y[(size_t) i - 1], b = y[(size_t) i];
        if (a < 0.0f && b >= 0.0f)
        {
            const auto at = (double) (i - 1) + (double) a / (double) (a - b);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    // Here the first crossing is counted too, hence one less for the periods.
    return crossings > 1 ? (crossings - 1) * sampleRate / (last - first) : 0.0;
}
} // namespace quorvelle::test
