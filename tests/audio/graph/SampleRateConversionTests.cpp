// The whole-buffer and streaming sample-rate converter: lengths, where sample 0 lands, the stop
// request between pieces, the block-fed form against the whole-buffer form, and the click bank
// built on it.
#include "audio/graph/ClickSamples.h"
#include "audio/graph/SampleRateConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quorvelle;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

std::vector<float> convertOne (const std::vector<float>& in, double from, double to, int64_t outLength = -1)
{
    if (outLength < 0)
        outLength = resampling::convertedLength ((int64_t) in.size(), from, to);
    std::vector<float> out ((size_t) outLength, 99.0f);
    const float* input = in.data();
    float* output = out.data();
    EXPECT_TRUE (resampling::convert (&input, 1, (int64_t) in.size(), from, to, &output, outLength));
    return out;
}
} // namespace

TEST (SampleRateConversion, LengthIsTheCeilingOfTheScaledLength)
{
    const struct { int64_t in; double from, to; int64_t expected; } cases[] = {
        { 48000, 48000.0, 44100.0, 44100 },  // exact
        { 541184, 44100.0, 48000.0, 589044 }, // 589043.27 up
        { 589044, 48000.0, 44100.0, 541185 }, // 541184.06 up
        { 1, 44100.0, 48000.0, 2 },
        { 1, 48000.0, 8000.0, 1 },
        { 0, 44100.0, 48000.0, 0 },
        { 100, 0.0, 48000.0, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (resampling::convertedLength (c.in, c.from, c.to), c.expected) << c.in << " " << c.from << " -> " << c.to;

    // The converter fills exactly the length asked: past what the input yields it writes silence.
    const std::vector<float> one { 0.5f };
    const auto padded = convertOne (one, 44100.0, 48000.0, 40);
    ASSERT_EQ (padded.size(), 40u);
    for (size_t i = 20; i < padded.size(); ++i)
        EXPECT_EQ (padded[i], 0.0f) << i;
}

TEST (SampleRateConversion, SampleZeroStaysSampleZero)
{
    // An impulse at input time t lands at output time t, and the linear-phase filter around it is
    // symmetric: an uncompensated delay moves the peak by tens of samples.
    const struct { double from, to; int inAt; int outAt; } cases[] = {
        { 48000.0, 24000.0, 1000, 500 },
        { 44100.0, 48000.0, 441, 480 },
        { 48000.0, 44100.0, 480, 441 },
        { 22050.0, 44100.0, 300, 600 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.from) + " -> " + std::to_string (c.to));
        std::vector<float> in (4000, 0.0f);
        in[(size_t) c.inAt] = 1.0f;
        const auto out = convertOne (in, c.from, c.to);
        size_t peak = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::abs (out[i]) > std::abs (out[peak]))
                peak = i;
        EXPECT_EQ ((int) peak, c.outAt);
        for (int k = 1; k < 40; ++k)
            EXPECT_NEAR (out[(size_t) (c.outAt - k)], out[(size_t) (c.outAt + k)], 1.0e-5f) << k;

        // The 16-bit form lands at the same place.
        std::vector<int16_t> in16 (in.size(), 0);
        in16[(size_t) c.inAt] = 16384;
        std::vector<int16_t> out16 (out.size(), 1);
        const int16_t* input = in16.data();
        int16_t* output = out16.data();
        ASSERT_TRUE (resampling::convert (&input, 1, (int64_t) in16.size(), c.from, c.to, &output, (int64_t) out16.size()));
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ (out16[i], resampling::toInt16 (out[i] * 0.5f)) << i;
    }

    // A tone keeps its phase: output sample i is the tone at i / 48000 s (past the ringing of the
    // filter at the tone's abrupt start and end).
    std::vector<float> tone (2000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = (float) (0.5 * std::sin (2.0 * pi * 440.0 * (double) i / 44100.0));
    const auto out = convertOne (tone, 44100.0, 48000.0);
    for (size_t i = 200; i < 1800; ++i)
        ASSERT_NEAR (out[i], 0.5 * std::sin (2.0 * pi * 440.0 * (double) i / 48000.0), 1.0e-5) << i;
}

TEST (SampleRateConversion, ChannelsStayApartAndRoundingIsOnce)
{
    const auto n = 20000;
    std::vector<float> left ((size_t) n), right ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        left[(size_t) i] = (float) (0.7 * std::sin (2.0 * pi * 1000.0 * i / 48000.0));
        right[(size_t) i] = (float) (0.3 * std::sin (2.0 * pi * 5000.0 * i / 48000.0));
    }
    const float* in[2] = { left.data(), right.data() };
    const auto outLength = resampling::convertedLength (n, 48000.0, 44100.0);
    std::vector<float> l ((size_t) outLength), r ((size_t) outLength);
    float* out[2] = { l.data(), r.data() };
    ASSERT_TRUE (resampling::convert (in, 2, n, 48000.0, 44100.0, out, outLength));
    EXPECT_EQ (convertOne (left, 48000.0, 44100.0), l);
    EXPECT_EQ (convertOne (right, 48000.0, 44100.0), r);

    const struct { float in; int16_t out; } rounding[] = {
        { 0.0f, 0 }, { 1.0f, 32767 }, { -1.0f, -32768 }, { 2.0f, 32767 }, { -2.0f, -32768 },
        { 0.5f / 32768.0f, 0 }, { 1.5f / 32768.0f, 2 }, { -1.4f / 32768.0f, -1 }, { std::nanf (""), 0 },
    };
    for (const auto& c : rounding)
        EXPECT_EQ (resampling::toInt16 (c.in), c.out) << c.in;
}

TEST (SampleRateConversion, AStopRequestEndsTheConversionBetweenPieces)
{
    // Ten seconds are several pieces: a stop asked for at the second check ends it there.
    std::vector<float> in (480000, 0.25f);
    std::vector<float> out ((size_t) resampling::convertedLength ((int64_t) in.size(), 48000.0, 44100.0));
    const float* input = in.data();
    float* output = out.data();
    int checks = 0;
    EXPECT_FALSE (resampling::convert (&input, 1, (int64_t) in.size(), 48000.0, 44100.0, &output, (int64_t) out.size(),
                                       [&checks] { return ++checks >= 2; }));
    EXPECT_EQ (checks, 2);

    checks = 0;
    EXPECT_TRUE (resampling::convert (&input, 1, (int64_t) in.size(), 48000.0, 44100.0, &output, (int64_t) out.size(),
                                      [&checks] { return ++checks > 1000; }));
    EXPECT_GT (checks, 2);
    EXPECT_NEAR (out[out.size() / 2], 0.25f, 1.0e-6f);

    // Rates that are not positive and finite are refused.
    EXPECT_FALSE (resampling::convert (&input, 1, 10, 0.0, 44100.0, &output, 10));
    EXPECT_FALSE (resampling::convert (&input, 1, 10, 48000.0, std::numeric_limits<double>::infinity(), &output, 10));
}

TEST (SampleRateConversion, BlockFedOutputEqualsTheWholeBufferOutput)
{
    // Odd block sizes on both sides, stereo, then the end of input drains the tail.
    const int n = 30011;
    std::vector<float> left ((size_t) n), right ((size_t) n);
    juce::Random random (5);
    for (int i = 0; i < n; ++i)
    {
        left[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
        right[(size_t) i] = (float) std::sin (0.01 * i);
    }
    const auto expectedLeft = convertOne (left, 44100.0, 48000.0);
    const auto expectedRight = convertOne (right, 44100.0, 48000.0);

    resampling::StreamConverter stream (2, 44100.0, 48000.0);
    ASSERT_TRUE (stream.isValid());
    std::vector<float> gotLeft, gotRight;
    std::vector<float> bl (997), br (997);
    size_t inPos = 0;
    for (int guard = 0; guard < 100000 && gotLeft.size() < expectedLeft.size(); ++guard)
    {
        const bool ended = inPos >= (size_t) n;
        const float* in[2] = { left.data() + std::min (inPos, (size_t) n), right.data() + std::min (inPos, (size_t) n) };
        float* out[2] = { bl.data(), br.data() };
        size_t consumed = 0;
        const auto offered = ended ? 0 : std::min<size_t> (1237, (size_t) n - inPos);
        const auto made = stream.process (ended ? nullptr : in, offered, consumed, out, 997);
        inPos += consumed;
        gotLeft.insert (gotLeft.end(), bl.begin(), bl.begin() + (long) made);
        gotRight.insert (gotRight.end(), br.begin(), br.begin() + (long) made);
        if (ended && made == 0)
            break;
    }
    // The stream stops at the converter's own count, the nearest sample; the whole-buffer form goes
    // on to the ceiling. They agree on every sample both have.
    ASSERT_GE (gotLeft.size() + 1, expectedLeft.size());
    ASSERT_LE (gotLeft.size(), expectedLeft.size());
    for (size_t i = 0; i < gotLeft.size(); ++i)
    {
        ASSERT_NEAR (gotLeft[i], expectedLeft[i], 1.0e-6f) << i;
        ASSERT_NEAR (gotRight[i], expectedRight[i], 1.0e-6f) << i;
    }

    EXPECT_FALSE (resampling::StreamConverter (2, -1.0, 48000.0).isValid());
}

TEST (SampleRateConversion, ClickBankKeepsItsLengthAndCarriesTheConvertedSound)
{
    // A 1 kHz tone converted for the bank matches the tone at the new rate closely (away from the
    // filter's ringing at its abrupt edges), and the bank is trunc(len / ratio) + 16 long.
    const struct { double from, to; int length; } cases[] = { { 44100.0, 48000.0, 4410 }, { 48000.0, 44100.0, 4800 }, { 96000.0, 44100.0, 9600 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.from) + " -> " + std::to_string (c.to));
        juce::AudioBuffer<float> tone (2, c.length);
        for (int i = 0; i < c.length; ++i)
            for (int ch = 0; ch < 2; ++ch)
                tone.setSample (ch, i, (float) ((ch == 0 ? 0.8 : 0.4) * std::sin (2.0 * pi * 1000.0 * i / c.from)));
        juce::String why;
        const auto bank = samples::convertChecked (std::make_shared<const juce::AudioBuffer<float>> (tone), c.from, c.to, why);
        ASSERT_NE (bank, nullptr) << why;
        const int expectedLength = (int) std::trunc ((double) c.length / (c.from / c.to)) + 16;
        ASSERT_EQ (bank->getNumSamples(), expectedLength);
        ASSERT_EQ (bank->getNumChannels(), 2);
        const auto converted = (int) resampling::convertedLength (c.length, c.from, c.to);
        for (int i = 300; i < converted - 300; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_NEAR (bank->getSample (ch, i), (ch == 0 ? 0.8 : 0.4) * std::sin (2.0 * pi * 1000.0 * i / c.to), 2.0e-5) << i;
    }
}
