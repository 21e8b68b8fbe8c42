// The stems' rate conversion on a real recording against sox's very-high-quality rate effect,
// undithered float output, both ways between 44.1 and 48 kHz, for float and 16-bit stems.
//
// Method: the error (ours minus the reference, sample by sample at lag 0) and the reference are
// each transformed by one zero-padded FFT of the whole signal; the energy of the bins below
// 18 kHz (Parseval) gives the in-band SNR, over the reference's length. Nothing is shifted before
// comparing, so a delay of one sample fails.
#include "audio/loading/StemReaders.h"

#include "tests/audio/loading/InBandSnr.h"
#include "tests/support/TempFolder.h"

#include <juce_dsp/juce_dsp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace quorvelle::test
{
namespace
{
juce::File corpusFile (const juce::String& name)
{
    return juce::File (QUORVELLE_CORPUS_DIR).getChildFile (name);
}

bool run (const juce::String& command)
{
    juce::ChildProcess child;
    if (! child.start (juce::StringArray { "sh", "-c", command + " 2>&1" }))
        return false;
    const auto output = child.readAllProcessOutput();
    if (child.getExitCode() == 0)
        return true;
    ADD_FAILURE() << command << ": " << output;
    return false;
}

juce::AudioBuffer<float> readFloat (const juce::File& file, double& rate, int& bits)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    rate = reader->sampleRate;
    bits = (int) reader->bitsPerSample;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}

} // namespace

TEST (StemRateConversionPeer, RealRecordingIsWithinAHundredDecibelsOfSoxVeryHighQuality)
{
    const auto lena = corpusFile ("lena.wav");
    ASSERT_TRUE (lena.existsAsFile()) << "run scripts/setup-peer.sh: " << lena.getFullPathName();
    TempFolder temp;
    const auto path = [] (const juce::File& f) { return "'" + f.getFullPathName() + "'"; };
    // The 48 kHz source is itself made by sox, 16-bit without dither, so both directions start from
    // a 16-bit stem; the references are sox's undithered 32-bit float output.
    const auto lena48 = temp / "lena48.wav", ref48 = temp / "ref48.wav", ref441 = temp / "ref441.wav";
    ASSERT_TRUE (run ("sox -D " + path (lena) + " -b 16 " + path (lena48) + " rate -v 48000"));
    ASSERT_TRUE (run ("sox " + path (lena) + " -e floating-point -b 32 " + path (ref48) + " rate -v 48000"));
    ASSERT_TRUE (run ("sox " + path (lena48) + " -e floating-point -b 32 " + path (ref441) + " rate -v 44100"));

    const struct { juce::File source, reference; } cases[] = { { lena, ref48 }, { lena48, ref441 } };
    for (const auto& c : cases)
    {
        double fromRate = 0, toRate = 0;
        int bits = 0, referenceBits = 0;
        const auto source = readFloat (c.source, fromRate, bits);
        const auto reference = readFloat (c.reference, toRate, referenceBits);
        SCOPED_TRACE (juce::String (fromRate) + " -> " + juce::String (toRate));
        ASSERT_EQ (bits, 16);
        ASSERT_EQ (source.getNumChannels(), 1);
        ASSERT_GT (source.getNumSamples(), 500000);

        // Float stem.
        juce::AudioBuffer<float> floats (source);
        ASSERT_TRUE (convertSampleRate (floats, fromRate, toRate, StopCheck {}));
        ASSERT_EQ (floats.getNumSamples(), (int) std::ceil ((double) source.getNumSamples() * toRate / fromRate));
        // sox rounds the length to the nearest sample, we keep the ceiling: at most one more.
        ASSERT_GE (floats.getNumSamples(), reference.getNumSamples());
        ASSERT_LE (floats.getNumSamples(), reference.getNumSamples() + 1);

        // 16-bit stem: the same input as integers; the reference rounded as the stem's storage is.
        std::vector<Int16ChannelData> ints (1);
        ints[0].allocate (source.getNumSamples());
        for (int i = 0; i < source.getNumSamples(); ++i)
            ints[0].samples[(size_t) i] = (int16_t) std::lrint (source.getSample (0, i) * 32768.0f);
        ASSERT_TRUE (convertSampleRate (ints, fromRate, toRate, StopCheck {}));
        ASSERT_EQ (ints[0].numSamples, (int64_t) floats.getNumSamples());

        const auto n = (size_t) reference.getNumSamples();
        std::vector<double> ref (n), refRounded (n), oursFloat (n), oursInt (n);
        for (size_t i = 0; i < n; ++i)
        {
            ref[i] = reference.getSample (0, (int) i);
            refRounded[i] = resampling::toInt16 (reference.getSample (0, (int) i)) / 32768.0;
            oursFloat[i] = floats.getSample (0, (int) i);
            oursInt[i] = ints[0].samples[i] / 32768.0;
        }
        const auto floatSnr = inBandSnrDb (oursFloat, ref, toRate);
        const auto intSnr = inBandSnrDb (oursInt, refRounded, toRate);
        std::cout << "[SNR] " << fromRate << " -> " << toRate << " float " << floatSnr << " dB, 16-bit " << intSnr << " dB\n";
        EXPECT_GE (floatSnr, 100.0);
        EXPECT_GE (intSnr, 100.0);

        // The measure sees a one-sample delay: the same output one sample late falls far below.
        std::vector<double> shifted (n, 0.0);
        for (size_t i = 1; i < n; ++i)
            shifted[i] = oursFloat[i - 1];
        EXPECT_LT (inBandSnrDb (shifted, ref, toRate), 40.0);
    }
}
} // namespace quorvelle::test
