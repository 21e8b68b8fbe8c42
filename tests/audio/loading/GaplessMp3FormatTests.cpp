// The gapless MP3 reader: files with an encoder's delay/padding tag read as ffmpeg decodes them
// (same length, no shift, samples within the two decoders' rounding); files without such a tag
// read as the framework's decoder gives them.

#include "audio/loading/AudioFormats.h"
#include "audio/loading/GaplessMp3Format.h"
#include "tests/support/TempFolder.h"
#include "tests/audio/loading/DecodeReference.h"

#include <gtest/gtest.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// The framework's decoder and ffmpeg's differ in rounding: by about 1e-6 in CBR files; in VBR files
// a few hundred scattered samples differ by up to 1.3e-4 (measured). A shift by even one sample
// would put most samples far beyond both bounds.
constexpr float kDecoderTolerance = 5.0e-4f;
constexpr float kCloseSample = 1.0e-5f;

// The share of samples that differ by more than kCloseSample.
double shareApart (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    juce::int64 apart = 0, all = 0;
    for (int c = 0; c < std::min (a.getNumChannels(), b.getNumChannels()); ++c)
        for (int i = 0; i < std::min (a.getNumSamples(), b.getNumSamples()); ++i, ++all)
            apart += std::abs (a.getSample (c, i) - b.getSample (c, i)) > kCloseSample ? 1 : 0;
    return all > 0 ? static_cast<double> (apart) / static_cast<double> (all) : 1.0;
}

class GaplessMp3 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wav = recordingCorpus().getChildFile ("lena.wav");
        ASSERT_TRUE (wav.existsAsFile()) << "the recording corpus is missing: run scripts/setup-peer.sh";
        registerAudioFormats (formats);
    }

    juce::File make (const juce::String& name, const juce::StringArray& command)
    {
        const auto file = temp / name;
        EXPECT_TRUE (runToTheEnd (command).has_value()) << command.joinIntoString (" ");
        return file;
    }

    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
    {
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));
    }

    // The framework's own MP3 reader, which keeps the encoder's delay and padding.
    static std::unique_ptr<juce::AudioFormatReader> openPlain (const juce::File& file)
    {
        juce::MP3AudioFormat mp3;
        return std::unique_ptr<juce::AudioFormatReader> (mp3.createReaderFor (file.createInputStream().release(), true));
    }

    TempFolder temp;
    juce::File wav;
    juce::AudioFormatManager formats;
};
} // namespace

TEST_F (GaplessMp3, TaggedFilesReadAsFfmpegDecodesThem)
{
    const auto wav48 = make ("lena48.wav", { "sox", wav.getFullPathName(), "-r", "48000", "-c", "2", (temp / "lena48.wav").getFullPathName() });
    const auto src = wav.getFullPathName();
    const struct
    {
        const char* name;
        juce::File file;
    } rows[] = {
        { "corpus: LAME tag after an ID3v2 tag with cover art", recordingCorpus().getChildFile ("lena.mp3") },
        { "lame CBR 128k 44.1 kHz mono", make ("cbr.mp3", { "lame", "--quiet", "-b", "128", src, (temp / "cbr.mp3").getFullPathName() }) },
        { "lame VBR 44.1 kHz mono", make ("vbr.mp3", { "lame", "--quiet", "-V", "2", src, (temp / "vbr.mp3").getFullPathName() }) },
        { "lame CBR 192k 48 kHz stereo",
          make ("cbr48.mp3", { "lame", "--quiet", "-b", "192", wav48.getFullPathName(), (temp / "cbr48.mp3").getFullPathName() }) },
        { "ffmpeg libmp3lame VBR 48 kHz stereo",
          make ("lavc48.mp3", { "ffmpeg", "-v", "error", "-i", wav48.getFullPathName(), "-c:a", "libmp3lame", "-q:a", "4",
                                (temp / "lavc48.mp3").getFullPathName() }) },
        { "ffmpeg libmp3lame CBR 44.1 kHz mono",
          make ("lavc.mp3", { "ffmpeg", "-v", "error", "-i", src, "-c:a", "libmp3lame", "-b:a", "128k", (temp / "lavc.mp3").getFullPathName() }) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto stream = row.file.createInputStream();
        ASSERT_NE (stream, nullptr);
        ASSERT_TRUE (readMp3GaplessTag (*stream).has_value()) << "the fixture carries the tag";
        EXPECT_EQ (stream->getPosition(), 0) << "the tag is read without moving the stream";

        const auto reference = ffmpegDecode (row.file);
        ASSERT_TRUE (reference.has_value());
        const auto reader = open (row.file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->getFormatName(), "MP3 file");
        EXPECT_EQ (static_cast<int> (reader->numChannels), reference->getNumChannels());
        EXPECT_EQ (reader->lengthInSamples, reference->getNumSamples());
        const auto ours = readWhole (*reader);
        EXPECT_EQ (bestLag (*reference, ours, 1500), 0);
        EXPECT_LT (maxDifference (*reference, ours), kDecoderTolerance);
        EXPECT_LT (shareApart (*reference, ours), 0.01);

        // Fetched bytes, which have no name to choose a format by, read the same.
        juce::MemoryBlock bytes;
        ASSERT_TRUE (row.file.loadFileAsData (bytes));
        std::unique_ptr<juce::AudioFormatReader> fromMemory (formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (bytes, false)));
        ASSERT_NE (fromMemory, nullptr);
        EXPECT_EQ (fromMemory->getFormatName(), "MP3 file");
        EXPECT_EQ (fromMemory->lengthInSamples, reader->lengthInSamples);
        EXPECT_EQ (maxDifference (ours, readWhole (*fromMemory)), 0.0f);
    }
}

TEST_F (GaplessMp3, FilesWithoutAnHonouredTagKeepTheDecodersStart)
{
    const auto cbr = make ("cbr.mp3", { "lame", "--quiet", "-b", "128", wav.getFullPathName(), (temp / "cbr.mp3").getFullPathName() });

    // The same file with the encoder's name in its tag overwritten: delay and padding are not trusted.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (cbr.loadFileAsData (bytes));
    const auto* data = static_cast<const char*> (bytes.getData());
    int lame = -1;
    for (int i = 0; i + 4 <= 2048 && lame < 0; ++i)
        if (std::memcmp (data + i, "LAME", 4) == 0)
            lame = i;
    ASSERT_GE (lame, 0);
    std::memcpy (static_cast<char*> (bytes.getData()) + lame, "XYZW", 4);
    const auto renamed = temp / "renamed.mp3";
    ASSERT_TRUE (renamed.replaceWithData (bytes.getData(), bytes.getSize()));

    const struct
    {
        const char* name;
        juce::File file;
    } rows[] = {
        { "no Xing/Info header (lame -t)",
          make ("untagged.mp3", { "lame", "--quiet", "-t", "-b", "128", wav.getFullPathName(), (temp / "untagged.mp3").getFullPathName() }) },
        { "a tag by an encoder not honoured", renamed },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto stream = row.file.createInputStream();
        ASSERT_NE (stream, nullptr);
        EXPECT_FALSE (readMp3GaplessTag (*stream).has_value());

        const auto reader = open (row.file);
        const auto plain = openPlain (row.file);
        ASSERT_NE (reader, nullptr);
        ASSERT_NE (plain, nullptr);
        EXPECT_EQ (reader->lengthInSamples, plain->lengthInSamples);
        const auto ours = readWhole (*reader);
        EXPECT_EQ (maxDifference (readWhole (*plain), ours), 0.0f);
    }

    // Without any header ffmpeg, too, gives the decoded samples from the first.
    const auto reference = ffmpegDecode (rows[0].file);
    ASSERT_TRUE (reference.has_value());
    const auto reader = open (rows[0].file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, reference->getNumSamples());
    EXPECT_EQ (bestLag (*reference, readWhole (*reader), 1500), 0);
}

TEST_F (GaplessMp3, CutOrImpossibleTagsAreNotTrusted)
{
    const auto cbr = make ("cbr.mp3", { "lame", "--quiet", "-b", "128", wav.getFullPathName(), (temp / "cbr.mp3").getFullPathName() });
    juce::MemoryBlock bytes;
    ASSERT_TRUE (cbr.loadFileAsData (bytes));
    const auto* data = static_cast<const uint8_t*> (bytes.getData());
    int info = -1;
    for (int i = 0; i + 4 <= 256 && info < 0; ++i)
        if (std::memcmp (data + i, "Info", 4) == 0)
            info = i;
    ASSERT_GE (info, 0);
    ASSERT_EQ (data[info + 7], 15) << "the fixture's header holds frames, bytes, table of contents and quality";
    const int frames = info + 8, encoder = info + 8 + 4 + 4 + 100 + 4, delayField = encoder + 21;

    auto prefix = [&] (const char* name, int size) {
        const auto file = temp / name;
        EXPECT_TRUE (file.replaceWithData (data, static_cast<size_t> (size)));
        return file;
    };
    const struct
    {
        const char* name;
        juce::File file;
    } cut[] = {
        { "cut inside the frame count", prefix ("frames.mp3", frames + 2) },
        { "cut inside the encoder's name", prefix ("name.mp3", encoder + 5) },
        { "cut inside the delay/padding field", prefix ("delay.mp3", delayField + 2) },
    };
    for (const auto& row : cut)
    {
        SCOPED_TRACE (row.name);
        auto stream = row.file.createInputStream();
        ASSERT_NE (stream, nullptr);
        EXPECT_FALSE (readMp3GaplessTag (*stream).has_value());
        // No audio frame survives the cut (the framework's decoder alone answers such a file with
        // a reader of no channels, which crashes when read).
        EXPECT_EQ (open (row.file), nullptr); // whatever the decoder makes of it, it reads without fault
    }

    // A header claiming one frame, less than its delay and padding: the decoder's start is kept.
    auto patched = bytes;
    const uint8_t one[] = { 0, 0, 0, 1 };
    std::memcpy (static_cast<uint8_t*> (patched.getData()) + frames, one, 4);
    const auto oneFrame = temp / "oneframe.mp3";
    ASSERT_TRUE (oneFrame.replaceWithData (patched.getData(), patched.getSize()));
    const auto reader = open (oneFrame);
    const auto plain = openPlain (oneFrame);
    ASSERT_NE (reader, nullptr);
    ASSERT_NE (plain, nullptr);
    EXPECT_EQ (reader->lengthInSamples, plain->lengthInSamples);
    EXPECT_EQ (maxDifference (readWhole (*plain), readWhole (*reader)), 0.0f);
}

// Free-format streams (frames of no declared bitrate, here behind a LAME tag): ffmpeg decodes
// nothing of them and the framework's decoder opens none, so the file answers no reader rather
// than a reader of noise or a fault.
TEST_F (GaplessMp3, FreeFormatFilesGiveNoReaderAsFfmpegDecodesNothing)
{
    const auto free = make ("free.mp3", { "lame", "--quiet", "--freeformat", "-b", "400", wav.getFullPathName(), (temp / "free.mp3").getFullPathName() });
    auto stream = free.createInputStream();
    ASSERT_NE (stream, nullptr);
    EXPECT_TRUE (readMp3GaplessTag (*stream).has_value());

    const auto reference = ffmpegDecode (free);
    EXPECT_TRUE (! reference.has_value() || reference->getNumSamples() == 0);
    EXPECT_EQ (open (free), nullptr);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (free.loadFileAsData (bytes));
    EXPECT_EQ (std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (bytes, false))), nullptr);
}
