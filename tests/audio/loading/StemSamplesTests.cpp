// The samples of a stem in each of the forms the loaders leave them in.
#include "audio/loading/StemSamples.h"

#include <gtest/gtest.h>

namespace quorvelle
{
namespace
{
    std::unique_ptr<juce::AudioBuffer<float>> floats (int channels, int length)
    {
        auto buffer = std::make_unique<juce::AudioBuffer<float>> (channels, length);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < length; ++i)
                buffer->setSample (c, i, 0.25f * (float) (c + 1));
        return buffer;
    }

    std::unique_ptr<std::vector<Int16ChannelData>> int16s (int channels, int64_t length)
    {
        auto data = std::make_unique<std::vector<Int16ChannelData>> ((size_t) channels);
        for (int c = 0; c < channels; ++c)
        {
            (*data)[(size_t) c].allocate (length);
            std::fill_n ((*data)[(size_t) c].samples.get(), length, (int16_t) (8192 * (c + 1)));
        }
        return data;
    }
} // namespace

// Each form's shape, its bytes, and what a count overlay's stereo mix takes from it: a mono stem
// fills both sides, a stereo one keeps its sides, 16-bit samples are scaled as float.
TEST (StemSamples, EachFormGivesItsShapeBytesAndStereoMix)
{
    struct Row
    {
        const char* name;
        std::function<void (StemSamples&)> fill;
        int channels;
        juce::int64 length;
        int64_t bytes;
        float left, right; // the mix of samples [10, 20) at gain 2
    };
    const Row rows[] = {
        { "nothing", [] (StemSamples&) {}, -1, -1, 0, 0.0f, 0.0f },
        { "float stereo", [] (StemSamples& s) { s.holdFloat (floats (2, 100)); }, 2, 100, 800, 0.5f, 1.0f },
        { "float mono", [] (StemSamples& s) { s.holdFloat (floats (1, 100)); }, 1, 100, 400, 0.5f, 0.5f },
        { "16-bit stereo", [] (StemSamples& s) { s.holdInt16 (int16s (2, 100)); }, 2, 100, 400, 0.5f, 1.0f },
        { "16-bit mono", [] (StemSamples& s) { s.holdInt16 (int16s (1, 100)); }, 1, 100, 200, 0.5f, 0.5f },
        { "16-bit, no channel", [] (StemSamples& s) { s.holdInt16 (std::make_unique<std::vector<Int16ChannelData>>()); }, 0, -1, 0, 0.0f, 0.0f },
        // Taking float samples lets the 16-bit ones go, and the other way round.
        { "16-bit then float", [] (StemSamples& s) { s.holdInt16 (int16s (2, 50)); s.holdFloat (floats (1, 100)); }, 1, 100, 400, 0.5f, 0.5f },
        { "float then 16-bit", [] (StemSamples& s) { s.holdFloat (floats (2, 50)); s.holdInt16 (int16s (1, 100)); }, 1, 100, 200, 0.5f, 0.5f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        StemSamples samples;
        row.fill (samples);
        EXPECT_EQ (samples.numChannels(), row.channels);
        EXPECT_EQ (samples.numSamples(), row.length);
        EXPECT_EQ (samples.bytes(), row.bytes);
        EXPECT_EQ (samples.holdsAudio(), row.channels >= 0);
        if (row.channels <= 0)
            continue;

        juce::AudioBuffer<float> stereo (2, 10);
        stereo.clear();
        samples.addStereoTo (stereo, 10, 10, 2.0f);
        for (int i = 0; i < 10; ++i)
        {
            EXPECT_FLOAT_EQ (stereo.getSample (0, i), row.left);
            EXPECT_FLOAT_EQ (stereo.getSample (1, i), row.right);
        }
    }
}

// Head-only 16-bit samples lack chunks until every chunk is marked; the chunk map given with
// 16-bit channels is kept, and whole 16-bit samples lack nothing.
TEST (StemSamples, AChunkedStemLacksChunksUntilEachIsDecoded)
{
    const int64_t length = ChunkLoadMap::defaultChunkSize * 2 + 5;
    StemSamples head;
    head.allocateInt16 (2, length, true);
    EXPECT_TRUE (head.isDecodedByChunks());
    EXPECT_TRUE (head.lacksChunks());
    for (int64_t chunk = 0; chunk < head.loadMap.numChunks; ++chunk)
    {
        EXPECT_TRUE (head.lacksChunks()) << "chunk " << chunk;
        head.loadMap.markLoaded (chunk);
    }
    EXPECT_FALSE (head.lacksChunks());
    EXPECT_TRUE (head.isDecodedByChunks());

    ChunkLoadMap map;
    map.reset (length);
    StemSamples cached;
    cached.holdFloat (floats (2, 10));
    cached.holdInt16 (int16s (2, length), std::move (map));
    EXPECT_TRUE (cached.isDecodedByChunks());
    EXPECT_TRUE (cached.lacksChunks());

    StemSamples whole;
    whole.allocateInt16 (2, length, false);
    EXPECT_FALSE (whole.isDecodedByChunks());
    EXPECT_FALSE (whole.lacksChunks());
}
} // namespace quorvelle
