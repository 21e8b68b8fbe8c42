// The FFmpeg reader: every compressed format of the corpus (and a few made from it) reads as ffmpeg
// decodes it, from a file and from bytes in memory; a read anywhere equals the same samples of a
// read from the start, whether the reader kept its counting decode or decodes again; bytes that are
// not such a file give no reader.

#include "audio/loading/AudioFormats.h"
#include "audio/loading/FfmpegAudioFormat.h"
#include "audio/loading/StemReaders.h"
#include "tests/support/TempFolder.h"
#include "tests/audio/loading/DecodeReference.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
class FfmpegReader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (corpus ("lena.wav").existsAsFile()) << "the recording corpus is missing: run scripts/setup-peer.sh";
        registerAudioFormats (formats);
    }

    static juce::File corpus (const char* name) { return recordingCorpus().getChildFile (name); }

    juce::File make (const juce::String& name, const juce::StringArray& ffmpegArguments)
    {
        const auto file = temp / name;
        juce::StringArray command { "ffmpeg", "-v", "error", "-i", corpus ("lena.wav").getFullPathName() };
        command.addArray (ffmpegArguments);
        command.add (file.getFullPathName());
        EXPECT_TRUE (runToTheEnd (command).has_value()) << command.joinIntoString (" ");
        return file;
    }

    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
    {
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));
    }

    TempFolder temp;
    juce::AudioFormatManager formats;
};
} // namespace

TEST_F (FfmpegReader, EveryFormatReadsAsFfmpegDecodesIt)
{
    const juce::File rows[] = {
        corpus ("lena.m4a"),
        corpus ("lena.aac"),
        corpus ("lena.opus"),
        corpus ("lena.webm"),
        corpus ("lena-vorbis.webm"),
        corpus ("lena.caf"),
        corpus ("lena-alaw.caf"),
        corpus ("lena-f32.caf"),
        make ("stereo48.mp4", { "-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a", "160k" }),
        make ("stereo.wma", { "-ac", "2", "-c:a", "wmav2", "-b:a", "128k" }),
        make ("short.opus", { "-t", "0.5", "-c:a", "libopus" }),
    };

    for (const auto& file : rows)
    {
        SCOPED_TRACE (file.getFileName());
        const auto reference = ffmpegDecode (file);
        ASSERT_TRUE (reference.has_value());
        const auto reader = open (file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->getFormatName(), "FFmpeg file");
        EXPECT_TRUE (reader->usesFloatingPointData);
        EXPECT_EQ (static_cast<int> (reader->numChannels), reference->getNumChannels());
        EXPECT_EQ (reader->lengthInSamples, reference->getNumSamples());
        EXPECT_EQ (maxDifference (*reference, readWhole (*reader)), 0.0f);

        // The fetched bytes of a stem read the same from memory, without a name to go by.
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        std::unique_ptr<juce::AudioFormatReader> fromMemory (formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (bytes, false)));
        ASSERT_NE (fromMemory, nullptr);
        EXPECT_EQ (fromMemory->getFormatName(), "FFmpeg file");
        EXPECT_EQ (fromMemory->lengthInSamples, reference->getNumSamples());
        EXPECT_EQ (maxDifference (*reference, readWhole (*fromMemory)), 0.0f);

        // A reader that keeps none of its counting decode decodes again as it is read, alike.
        FfmpegAudioFormat keepingNothing (0);
        std::unique_ptr<juce::AudioFormatReader> decodingAgain (keepingNothing.createReaderFor (file.createInputStream().release(), true));
        ASSERT_NE (decodingAgain, nullptr);
        EXPECT_EQ (decodingAgain->lengthInSamples, reference->getNumSamples());
        EXPECT_EQ (maxDifference (*reference, readWhole (*decodingAgain)), 0.0f);
    }
}

TEST_F (FfmpegReader, AReadAnywhereEqualsTheSamplesOfAReadFromTheStart)
{
    // Kept whole, kept at first and dropped past the bound during the count, not kept at all.
    const juce::int64 keptLimits[] = { FfmpegAudioFormat::kDefaultKeptFloats, 100000, 0 };
    for (const char* name : { "lena.m4a", "lena.aac", "lena.opus" })
    {
        const auto reference = ffmpegDecode (corpus (name));
        ASSERT_TRUE (reference.has_value());
        for (const auto keptLimit : keptLimits)
        {
            SCOPED_TRACE (juce::String (name) + ", keeping at most " + juce::String (keptLimit) + " samples");
            FfmpegAudioFormat format (keptLimit);
            const std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (corpus (name).createInputStream().release(), true));
            ASSERT_NE (reader, nullptr);
            const auto whole = readWhole (*reader);
            ASSERT_EQ (maxDifference (*reference, whole), 0.0f);
            const auto length = reader->lengthInSamples;
            const int channels = static_cast<int> (reader->numChannels);

            // In this order: forward jumps, backward jumps, a read across the end, one past it.
            const struct
            {
                juce::int64 start;
                int count;
            } ranges[] = {
                { 300000, 4096 }, { 300001, 1 }, { 450000, 20000 }, { 1000, 777 }, { 0, 1 }, { 123457, 65536 }, { 5, 3000 },
                { length - 100, 1000 }, { length + 10, 50 }, { 200000, 4096 },
            };
            for (const auto& range : ranges)
            {
                SCOPED_TRACE (juce::String (range.start) + " +" + juce::String (range.count));
                juce::AudioBuffer<float> part (channels, range.count);
                part.clear();
                reader->read (&part, 0, range.count, range.start, true, true);
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < range.count; ++i)
                    {
                        const auto at = range.start + i;
                        const float expected = at < length ? whole.getSample (c, static_cast<int> (at)) : 0.0f;
                        ASSERT_EQ (part.getSample (c, i), expected) << "channel " << c << " sample " << at;
                    }
            }
        }
    }
}

TEST_F (FfmpegReader, BytesThatAreNotAReadableFileGiveNoReader)
{
    juce::MemoryBlock m4a;
    ASSERT_TRUE (corpus ("lena.m4a").loadFileAsData (m4a));
    auto write = [this] (const char* name, const void* data, size_t size) {
        const auto file = temp / name;
        EXPECT_TRUE (file.replaceWithData (data, size));
        return file;
    };
    juce::Random random (7);
    juce::MemoryBlock noise (200000);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = static_cast<char> (random.nextInt (256));

    const juce::File rows[] = {
        write ("text.m4a", "this is no audio at all", 23),
        write ("noise.opus", noise.getData(), noise.getSize()),
        write ("empty.aac", "", 0),
        write ("head.m4a", m4a.getData(), 64),
        // A plain WAV file under a name of this format: not one of its containers.
        corpus ("lena.wav").copyFileTo (temp / "wave.caf") ? temp / "wave.caf" : juce::File(),
    };
    for (const auto& file : rows)
    {
        SCOPED_TRACE (file.getFileName());
        FfmpegAudioFormat format;
        EXPECT_EQ (std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (file.createInputStream().release(), true)), nullptr);
    }
}

TEST_F (FfmpegReader, ACutOrDamagedFileReadsWhatFfmpegDecodesOfIt)
{
    juce::MemoryBlock m4a, opus;
    ASSERT_TRUE (corpus ("lena.m4a").loadFileAsData (m4a));
    ASSERT_TRUE (corpus ("lena.opus").loadFileAsData (opus));
    auto damaged = m4a;
    for (size_t i = m4a.getSize() / 3; i < m4a.getSize() / 3 + 4000; ++i)
        damaged[i] = static_cast<char> (0x5A);
    auto write = [this] (const char* name, const void* data, size_t size) {
        const auto file = temp / name;
        EXPECT_TRUE (file.replaceWithData (data, size));
        return file;
    };
    const juce::File rows[] = {
        write ("half.opus", opus.getData(), opus.getSize() / 2),
        write ("half.m4a", m4a.getData(), m4a.getSize() / 2),
        write ("damaged.m4a", damaged.getData(), damaged.getSize()),
    };
    for (const auto& file : rows)
    {
        SCOPED_TRACE (file.getFileName());
        const auto reference = ffmpegDecode (file);
        const auto reader = open (file);
        if (! reference.has_value() || reference->getNumSamples() == 0)
        {
            EXPECT_EQ (reader, nullptr) << "ffmpeg decodes nothing of it";
            continue;
        }
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, reference->getNumSamples());
        EXPECT_EQ (maxDifference (*reference, readWhole (*reader)), 0.0f);
    }
}

TEST_F (FfmpegReader, AThreadAskedToExitGetsNoReaderInsteadOfWaitingForTheCount)
{
    struct Opener : juce::Thread
    {
        explicit Opener (const juce::File& f) : juce::Thread ("opener"), file (f) {}
        void run() override
        {
            signalThreadShouldExit();
            FfmpegAudioFormat format;
            opened = std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (file.createInputStream().release(), true)) != nullptr;
        }
        juce::File file;
        std::atomic<bool> opened { true };
    };
    Opener opener (corpus ("lena.m4a"));
    ASSERT_TRUE (opener.startThread());
    ASSERT_TRUE (opener.waitForThreadToExit (30000));
    EXPECT_FALSE (opener.opened.load());
    EXPECT_NE (open (corpus ("lena.m4a")), nullptr) << "the same file on a thread that goes on";
}

// Opening counts the samples by decoding the whole stream: every frame of that count is a sign of
// life for the decode watch and asks the open's stop check, so a long file's count is slow, never
// quiet, and an open that is stopped (cancelled, or its worker abandoned) stops counting at once.
TEST_F (FfmpegReader, TheCountBeatsTheWatchAtEveryFrameAndStopsWhenTheOpenIsStopped)
{
    const juce::File rows[] = { corpus ("lena.mp3"), corpus ("lena.m4a"), corpus ("lena.ogg") };
    for (const auto& file : rows)
    {
        SCOPED_TRACE (file.getFileName());
        int asked = 0;
        juce::String why;
        auto whole = openRegularFileReader (formats, file, &why, [&asked] { return ++asked < 0; });
        ASSERT_NE (whole, nullptr) << why;
        // lena is 12 s: hundreds of frames of at most 2048 samples.
        EXPECT_GT (asked, (int) (whole->lengthInSamples / 2048)) << "the count asks the stop at every frame";

        asked = 0;
        auto stopped = openRegularFileReader (formats, file, &why, [&asked] { return ++asked >= 20; });
        EXPECT_EQ (stopped, nullptr);
        EXPECT_LT (asked, 30) << "the count went on after its stop";

        // An abandoned worker's watch stops the count without asking anything else.
        DecodeWatch watch;
        watch.begin();
        DecodeWatch::attach (&watch);
        watch.abandon();
        asked = 0;
        auto abandoned = openRegularFileReader (formats, file, &why, [&asked] { return ++asked < 0; });
        DecodeWatch::attach (nullptr);
        EXPECT_EQ (abandoned, nullptr);
        EXPECT_EQ (asked, 0);
    }
}
