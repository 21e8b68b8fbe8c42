// The read-ahead of a streaming pad alone: what the audio thread plays is the file's samples in
// order, through many turns of a ring far shorter than the file, from where a seek puts it, with a
// mono file in both channels and silence past the end.
#include "audio/engine/PadReadAhead.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quorvelle;

namespace
{
// A 16-bit WAV at 48 kHz whose samples rise in every channel (no two samples within a ring's
// length alike).
juce::MemoryBlock rampWav (int channels, int samples)
{
    juce::MemoryBlock bytes;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, (unsigned int) channels, 16, {}, 0));
    juce::AudioBuffer<float> ramp (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            ramp.setSample (c, i, (float) (i % 20000) / 32768.0f);
    writer->writeFromAudioSampleBuffer (ramp, 0, samples);
    writer.reset();
    return bytes;
}

std::unique_ptr<juce::AudioFormatReader> readerOf (const juce::MemoryBlock& bytes)
{
    return std::unique_ptr<juce::AudioFormatReader> (juce::WavAudioFormat().createReaderFor (new juce::MemoryInputStream (bytes, false), true));
}

TEST (PadReadAhead, PlaysTheFileInOrderThroughTheRingFromWhereASeekPutsIt)
{
    struct Case
    {
        const char* name;
        int channels;
        juce::int64 seekTo; // -1: none
    };
    const Case cases[] = {
        { "stereo from its start", 2, -1 },
        { "mono, in both channels", 1, -1 },
        { "stereo after a seek", 2, 30000 },
    };
    constexpr int samples = 48000, ring = 4096, block = 512;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bytes = rampWav (c.channels, samples);
        PadWorkers workers;
        // What the file holds, read whole by a reader of its own (a mono file in both channels).
        juce::AudioBuffer<float> file (2, samples);
        ASSERT_TRUE (readerOf (bytes)->read (&file, 0, samples, 0, true, true));
        auto reader = readerOf (bytes);
        ASSERT_NE (reader, nullptr);
        PadReadAhead source (std::move (reader), ring, c.channels);
        EXPECT_EQ (source.getTotalLength(), samples);
        ASSERT_TRUE (source.start (workers, c.name));

        juce::int64 position = 0;
        if (c.seekTo >= 0)
        {
            // A block played first, then the seek: the ring is read again from there.
            juce::AudioBuffer<float> first (2, block);
            ASSERT_TRUE (source.waitForNextAudioBlockReady (juce::AudioSourceChannelInfo (first), 10000));
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (first));
            source.setNextReadPosition (c.seekTo);
            position = c.seekTo;
            EXPECT_EQ (source.getNextReadPosition(), c.seekTo);
        }
        // To the end and a block past it, each block waited for as a real-time player never would.
        int wrong = 0;
        for (; position < samples + block; position += block)
        {
            juce::AudioBuffer<float> out (2, block);
            out.clear();
            const juce::AudioSourceChannelInfo info (out);
            ASSERT_TRUE (source.waitForNextAudioBlockReady (info, 10000)) << "at " << position;
            source.getNextAudioBlock (info);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                {
                    const auto at = position + i;
                    const auto expected = at < samples ? file.getSample (ch, (int) at) : 0.0f;
                    if (out.getSample (ch, i) != expected && wrong++ < 5)
                        ADD_FAILURE() << "channel " << ch << " sample " << at << ": " << out.getSample (ch, i) << " for " << expected;
                }
        }
        EXPECT_EQ (wrong, 0);
        EXPECT_EQ (source.getNextReadPosition(), position);
    }
}
} // namespace
