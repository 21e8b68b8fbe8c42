// The samples of a stem in each of the forms the loaders leave them in.
#include "audio/loading/StemSamples.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemReaders.h"

#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <cstring>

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

namespace quorvelle
{
namespace
{
    // A reader of `length` samples of a constant that notes, at its first read, what the decode
    // still claims: by then every block the decode writes into is allocated.
    class ClaimWatchingReader final : public juce::AudioFormatReader
    {
    public:
        ClaimWatchingReader (int channels, juce::int64 length, int bits, bool isFloat) : juce::AudioFormatReader (nullptr, "claim watch")
        {
            sampleRate = 44100.0;
            numChannels = (unsigned int) channels;
            lengthInSamples = length;
            bitsPerSample = (unsigned int) bits;
            usesFloatingPointData = isFloat;
        }
        bool readSamples (int* const* dest, int numDest, int offset, juce::int64, int n) override
        {
            if (claimedAtFirstRead < 0)
                claimedAtFirstRead = claimedDecodeBytes();
            const float quarter = 0.25f;
            int asFloat = 0;
            std::memcpy (&asFloat, &quarter, sizeof (asFloat));
            for (int c = 0; c < numDest; ++c)
                if (dest[c] != nullptr)
                    for (int i = 0; i < n; ++i)
                        dest[c][offset + i] = usesFloatingPointData ? asFloat : (1 << 29);
            return true;
        }
        int64_t claimedAtFirstRead = -1;
    };
} // namespace

// A whole decode gives its claim back as soon as the block it writes into is resident, so that the
// block is not counted both as claimed and as used while it is decoded; a converted copy stays
// claimed until the decode ends, and nothing is left claimed after it. The samples are the file's.
TEST (StemSamples, AWholeDecodeGivesItsClaimBackOnceItsBlockIsResident)
{
    const int64_t mib = 1048576;
    setDecodeMemoryProbesForTesting ([=] { return 2000 * mib; }, [=] { return 4096 * mib - 1; });
    const struct
    {
        const char* name;
        int bits;
        bool isFloat, asInt16;
        double songRate;
    } rows[] = {
        { "16-bit", 16, false, true, 44100.0 },
        { "float", 32, true, false, 44100.0 },
        { "16-bit at another rate", 16, false, true, 48000.0 },
    };
    const juce::int64 length = 1 << 20;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ClaimWatchingReader reader (2, length, row.bits, row.isFloat);
        const auto bytes = wholeDecodeBytes (2, length, row.asInt16, 44100.0, row.songRate);
        auto claim = claimDecodeMemory (bytes);
        ASSERT_TRUE (claim.isAdmitted()) << claim.refusal();
        StemSamples samples;
        ASSERT_TRUE (samples.decodeWhole (reader, row.asInt16, row.songRate, StopCheck {}, &claim));
        // Only the converted copy, not yet allocated at the first read, was still claimed then.
        EXPECT_EQ (reader.claimedAtFirstRead, bytes - 2 * length * (row.asInt16 ? 2 : 4));
        EXPECT_EQ (claim.heldBytes(), 0);
        EXPECT_EQ (claimedDecodeBytes(), 0);
        ASSERT_GT (samples.numSamples(), 0);
        const auto last = samples.numSamples() / 2;
        const auto value = samples.buffer != nullptr ? samples.buffer->getSample (1, (int) last)
                                                     : (float) (*samples.int16Channels)[1].samples[(size_t) last] / 32768.0f;
        EXPECT_NEAR (value, 0.25f, 1.0e-3f);
    }
    setDecodeMemoryProbesForTesting ({}, {});
}

// A whole decode makes its samples' pages resident before it decodes, piece by piece, asking its
// stop before each piece: a decode stopped meanwhile (its load cancelled, its worker abandoned)
// backs no more of a block that may take seconds to back on a busy machine.
TEST (StemSamples, AStoppedDecodeBacksNoMoreOfItsPages)
{
    const int64_t mib = 1048576;
    setDecodeMemoryProbesForTesting ([=] { return 2000 * mib; }, [=] { return 4096 * mib - 1; });
    const struct
    {
        const char* name;
        int bits;
        bool isFloat, asInt16;
    } rows[] = {
        { "16-bit", 16, false, true },
        { "float", 32, true, false },
    };
    const juce::int64 length = 1 << 22; // 8 MiB a channel as 16-bit samples, 16 MiB as float
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ClaimWatchingReader reader (2, length, row.bits, row.isFloat);
        auto claim = claimDecodeMemory (wholeDecodeBytes (2, length, row.asInt16, 44100.0, 44100.0));
        ASSERT_TRUE (claim.isAdmitted()) << claim.refusal();
        StemSamples samples;
        EXPECT_FALSE (samples.decodeWhole (reader, row.asInt16, 44100.0, StopCheck { [] { return true; } }, &claim));
        EXPECT_LT (reader.claimedAtFirstRead, 0) << "a stopped decode read";
        int64_t resident = 0;
        if (row.asInt16)
        {
            ASSERT_NE (samples.int16Channels, nullptr);
            for (const auto& channel : *samples.int16Channels)
            {
                EXPECT_EQ (channel.numSamples, length) << "the channels are allocated whole all the same";
                resident += test::residentBytesOf (channel.samples.get(), (size_t) length * sizeof (int16_t));
            }
        }
        else
        {
            ASSERT_NE (samples.buffer, nullptr);
            resident = test::residentBytesOf (samples.buffer->getReadPointer (0), (size_t) length * 2 * sizeof (float));
        }
        EXPECT_LT (resident, 4 * mib);
        EXPECT_EQ (claimedDecodeBytes(), 0);
    }
    setDecodeMemoryProbesForTesting ({}, {});
}
} // namespace quorvelle
