// Stems of mostly digital silence through the reader entry point: a FLAC or Opus file whose decoded
// size is hundreds of times its own has its length checked by decoding it at open, and that check
// must neither cut the stem where a long silence begins nor lose a tone that comes after one. Each
// opens at its whole length, with the tone's samples where the tone is, on the whole-decode road,
// the streaming road and from bytes in memory.
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemReaders.h"

#include "tests/audio/loading/SparseStems.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvelle::test
{
namespace
{
// The largest magnitude over [from, from + seconds) of every channel.
float peakOf (juce::AudioFormatReader& reader, double from, double seconds)
{
    const auto start = (juce::int64) (from * reader.sampleRate);
    const auto length = (int) (seconds * reader.sampleRate);
    juce::AudioBuffer<float> buffer ((int) reader.numChannels, length);
    EXPECT_TRUE (reader.read (&buffer, 0, length, start, true, true));
    return buffer.getMagnitude (0, length);
}

enum class Road
{
    whole,
    streamed,
    memory
};

std::unique_ptr<juce::AudioFormatReader> openOn (Road road, const juce::File& file, juce::MemoryBlock& bytes, juce::String& why)
{
    switch (road)
    {
        case Road::whole: return openRegularFileReader (sharedStemFormats(), file, &why);
        case Road::streamed:
        {
            StemOpenOptions streamed;
            streamed.claimsWholeDecode = false;
            return openRegularFileReader (sharedStemFormats(), file, &why, {}, &streamed);
        }
        case Road::memory:
            bytes.reset();
            file.loadFileAsData (bytes);
            return openMemoryReader (sharedStemFormats(), bytes.getData(), bytes.getSize(), false, file.getFileName(), &why);
    }
    return nullptr;
}
} // namespace

TEST (SparseStems, ATonePastLongSilenceAndTheSilenceAfterATonePlayAtTheStemsWholeLength)
{
    TempFolder temp;
    const SparseStem toneAtOneMinute, hitNearTheEnd { 240.0, 230.0, 3.0 }, toneThenSilence { 610.0, 0.0, 10.0 };
    const struct
    {
        const char* name;
        SparseStem stem;
        SparseEncoder encoder;
    } rows[] = {
        { "4 min, a tone at 1:00, flac", toneAtOneMinute, SparseEncoder::flacTool },
        { "4 min, a tone at 1:00, FFmpeg's FLAC", toneAtOneMinute, SparseEncoder::ffmpegFlac },
        { "4 min, a tone at 1:00, Opus", toneAtOneMinute, SparseEncoder::ffmpegOpus },
        { "4 min, a hit at 3:50, flac", hitNearTheEnd, SparseEncoder::flacTool },
        { "4 min, a hit at 3:50, Opus", hitNearTheEnd, SparseEncoder::ffmpegOpus },
        { "10 s of tone, then 10 min of silence, flac", toneThenSilence, SparseEncoder::flacTool },
        { "10 s of tone, then 10 min of silence, Opus", toneThenSilence, SparseEncoder::ffmpegOpus },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto opus = row.encoder == SparseEncoder::ffmpegOpus;
        const auto file = temp / (opus ? "stem.opus" : "stem.flac");
        ASSERT_TRUE (writeSparseStem (file, row.stem, row.encoder));
        const auto expected = (juce::int64) (row.stem.seconds * row.stem.rate);
        // The file is far smaller than what it decodes to: its length is checked by decoding.
        ASSERT_GT (expected * row.stem.channels * 2, file.getSize() * stemBounds::plausibleExpansion) << file.getSize() << " bytes";

        for (const auto road : { Road::whole, Road::streamed, Road::memory })
        {
            SCOPED_TRACE ((int) road);
            juce::MemoryBlock bytes;
            juce::String why;
            const auto reader = openOn (road, file, bytes, why);
            ASSERT_NE (reader, nullptr) << why;
            // Opus: what libopus gives after its pre-skip, within a frame of the source's length.
            if (opus)
                EXPECT_NEAR ((double) reader->lengthInSamples, (double) expected, 960.0);
            else
                EXPECT_EQ (reader->lengthInSamples, expected);

            const auto& s = row.stem;
            EXPECT_GT (peakOf (*reader, s.toneAt + 0.5, s.toneSeconds - 1.0), 0.45f) << "the tone";
            if (s.toneAt >= 1.0)
            {
                EXPECT_LT (peakOf (*reader, s.toneAt - 1.0, 0.9), 0.01f) << "the silence before it";
            }
            EXPECT_LT (peakOf (*reader, s.toneAt + s.toneSeconds + 0.1, 0.9), 0.01f) << "the silence after it";
            // The stem's last second is there, silent.
            EXPECT_LT (peakOf (*reader, s.seconds - 1.0, 1.0), 0.01f);
        }
    }
}

// A file a user reported: 4 minutes of digital silence with a tone at 1:30, as the `flac` tool
// wrote it (95 KB for 11,520,000 stereo samples).
TEST (SparseStems, TheReportedToneAfterNinetySecondsOfSilenceIsThere)
{
    const auto file = juce::File (QUORVELLE_SAMPLE_FIXTURES).getChildFile ("tone-at-90s-after-digital-silence.flac");
    ASSERT_TRUE (file.existsAsFile());
    juce::String why;
    const auto reader = openRegularFileReader (sharedStemFormats(), file, &why);
    ASSERT_NE (reader, nullptr) << why;
    EXPECT_EQ (reader->lengthInSamples, 11520000);
    EXPECT_LT (peakOf (*reader, 80.0, 9.9), 1.0e-6f);
    EXPECT_GT (peakOf (*reader, 90.0, 2.0), 0.3f);
}
} // namespace quorvelle::test
