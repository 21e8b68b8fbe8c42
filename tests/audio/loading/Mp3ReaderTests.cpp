// MP3 read through FFmpeg: every file reads as `ffmpeg -i f -f f32le -` decodes it (the same length
// and the same samples), by its name and as fetched bytes through the stem reader entry point.
// Files with a LAME-style tag read gaplessly: the length of the source they were encoded from, not
// shifted against it. Files ffmpeg decodes nothing of give no reader; damaged and hostile frames
// read as ffmpeg decodes them, without a fault.

#include "audio/loading/AudioFormats.h"
#include "audio/loading/StemReaders.h"
#include "tests/audio/loading/DecodeReference.h"
#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
class Mp3Reader : public ::testing::Test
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
        EXPECT_TRUE (runToTheEnd (command).has_value()) << command.joinIntoString (" ");
        return temp / name;
    }

    juce::File write (const juce::String& name, const void* data, size_t size)
    {
        const auto file = temp / name;
        EXPECT_TRUE (file.replaceWithData (data, size));
        return file;
    }

    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
    {
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));
    }

    // The file read by its name and its bytes read through the stem reader entry point both give
    // ffmpeg's decode, or no reader when ffmpeg decodes nothing of it. The samples read by name.
    juce::AudioBuffer<float> expectReadsAsFfmpegDecodes (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.existsAsFile() && (file.getSize() == 0 || file.loadFileAsData (bytes)));
        const auto reference = ffmpegDecode (file);
        const auto reader = open (file);
        juce::String why;
        const auto fetched = openMemoryReader (sharedStemFormats(), bytes.getData(), bytes.getSize(), false, file.getFileName(), &why);
        if (! reference.has_value() || reference->getNumSamples() == 0)
        {
            EXPECT_EQ (reader, nullptr) << "ffmpeg decodes nothing of it";
            EXPECT_EQ (fetched, nullptr) << "ffmpeg decodes nothing of it";
            return {};
        }
        if (reader == nullptr || fetched == nullptr)
        {
            ADD_FAILURE() << "no reader for what ffmpeg decodes to " << reference->getNumSamples() << " samples: " << why;
            return {};
        }
        juce::AudioBuffer<float> ours;
        for (auto* r : { reader.get(), fetched.get() })
        {
            EXPECT_EQ (r->getFormatName(), "MP3 file");
            EXPECT_EQ (static_cast<int> (r->numChannels), reference->getNumChannels());
            EXPECT_EQ (r->lengthInSamples, reference->getNumSamples());
            const auto whole = readWhole (*r);
            EXPECT_EQ (maxDifference (*reference, whole), 0.0f);
            if (r == reader.get())
                ours = whole;
        }
        return ours;
    }

    TempFolder temp;
    juce::File wav;
    juce::AudioFormatManager formats;
};

juce::int64 lengthOf (const juce::File& wav)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    return reader != nullptr ? reader->lengthInSamples : -1;
}
} // namespace

TEST_F (Mp3Reader, TaggedFilesReadGaplesslyAsFfmpegDecodesThem)
{
    const auto wav48 = make ("lena48.wav", { "sox", wav.getFullPathName(), "-r", "48000", "-c", "2", (temp / "lena48.wav").getFullPathName() });
    const auto src = wav.getFullPathName();
    const struct
    {
        const char* name;
        juce::File file;
        juce::File source;
    } rows[] = {
        { "corpus: LAME tag after an ID3v2 tag with cover art", recordingCorpus().getChildFile ("lena.mp3"), wav },
        { "lame CBR 128k 44.1 kHz mono", make ("cbr.mp3", { "lame", "--quiet", "-b", "128", src, (temp / "cbr.mp3").getFullPathName() }), wav },
        { "lame VBR 44.1 kHz mono", make ("vbr.mp3", { "lame", "--quiet", "-V", "2", src, (temp / "vbr.mp3").getFullPathName() }), wav },
        { "lame CBR 192k 48 kHz stereo",
          make ("cbr48.mp3", { "lame", "--quiet", "-b", "192", wav48.getFullPathName(), (temp / "cbr48.mp3").getFullPathName() }), wav48 },
        { "ffmpeg libmp3lame VBR 48 kHz stereo",
          make ("lavc48.mp3", { "ffmpeg", "-v", "error", "-i", wav48.getFullPathName(), "-c:a", "libmp3lame", "-q:a", "4",
                                (temp / "lavc48.mp3").getFullPathName() }),
          wav48 },
        { "ffmpeg libmp3lame CBR 44.1 kHz mono",
          make ("lavc.mp3", { "ffmpeg", "-v", "error", "-i", src, "-c:a", "libmp3lame", "-b:a", "128k", (temp / "lavc.mp3").getFullPathName() }),
          wav },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto ours = expectReadsAsFfmpegDecodes (row.file);
        // Gapless: the encoder's delay and padding and the decoder's delay are gone, so the music
        // lines up with the source from its first sample to its last.
        EXPECT_EQ (ours.getNumSamples(), lengthOf (row.source));
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> source (format.createReaderFor (row.source.createInputStream().release(), true));
        ASSERT_NE (source, nullptr);
        EXPECT_EQ (bestLag (readWhole (*source), ours, 1500), 0);
    }
}

TEST_F (Mp3Reader, FilesWithoutAnHonouredTagReadFromTheFirstDecodedSample)
{
    const auto cbr = make ("cbr.mp3", { "lame", "--quiet", "-b", "128", wav.getFullPathName(), (temp / "cbr.mp3").getFullPathName() });

    // The same file with the encoder's name in its tag overwritten: its delay and padding are not
    // trusted (ffmpeg honours them from LAME, Lavf and Lavc only).
    juce::MemoryBlock bytes;
    ASSERT_TRUE (cbr.loadFileAsData (bytes));
    const auto* data = static_cast<const char*> (bytes.getData());
    int lame = -1;
    for (int i = 0; i + 4 <= 2048 && lame < 0; ++i)
        if (std::memcmp (data + i, "LAME", 4) == 0)
            lame = i;
    ASSERT_GE (lame, 0);
    std::memcpy (static_cast<char*> (bytes.getData()) + lame, "XYZW", 4);

    const struct
    {
        const char* name;
        juce::File file;
    } rows[] = {
        { "no Xing/Info header (lame -t)",
          make ("untagged.mp3", { "lame", "--quiet", "-t", "-b", "128", wav.getFullPathName(), (temp / "untagged.mp3").getFullPathName() }) },
        { "a tag by an encoder not honoured", write ("renamed.mp3", bytes.getData(), bytes.getSize()) },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto ours = expectReadsAsFfmpegDecodes (row.file);
        EXPECT_GT (ours.getNumSamples(), lengthOf (wav)) << "the encoder's delay and padding stay";
    }
}

// Cut, damaged and hostile files, among them frames whose headers turn intensity stereo on over a
// right channel that reaches the last scale-factor band: JUCE 7's own MP3 decoder indexes past its
// granule on those (index 576 of float[576]); ffmpeg decodes them.
TEST_F (Mp3Reader, DamagedAndHostileFilesReadWhatFfmpegDecodesOfThemOrGiveNoReader)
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

    // A header claiming one frame, less than its delay and padding.
    auto oneFrame = bytes;
    const uint8_t one[] = { 0, 0, 0, 1 };
    std::memcpy (static_cast<uint8_t*> (oneFrame.getData()) + frames, one, 4);
    auto damaged = bytes;
    for (size_t i = bytes.getSize() / 3; i < bytes.getSize() / 3 + 4000; ++i)
        damaged[i] = static_cast<char> (0x5A);
    juce::Random random (7);
    juce::MemoryBlock noise (200000);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = static_cast<char> (random.nextInt (256));

    ASSERT_TRUE (hostile::writeIntensityStereoMp3 (temp / "intensity1.mp3", 1));
    ASSERT_TRUE (hostile::writeIntensityStereoMp3 (temp / "intensity2.mp3", 2));
    ASSERT_TRUE (hostile::writeIntensityStereoMp3 (temp / "intensity8.mp3", 8));

    const juce::File rows[] = {
        write ("cut-in-frame-count.mp3", data, static_cast<size_t> (frames + 2)),
        write ("cut-in-encoder-name.mp3", data, static_cast<size_t> (encoder + 5)),
        write ("cut-in-delay-field.mp3", data, static_cast<size_t> (delayField + 2)),
        write ("half.mp3", data, bytes.getSize() / 2),
        write ("one-frame-claimed.mp3", oneFrame.getData(), oneFrame.getSize()),
        write ("damaged.mp3", damaged.getData(), damaged.getSize()),
        make ("free.mp3", { "lame", "--quiet", "--freeformat", "-b", "400", wav.getFullPathName(), (temp / "free.mp3").getFullPathName() }),
        temp / "intensity1.mp3",
        temp / "intensity2.mp3",
        temp / "intensity8.mp3",
        write ("noise.mp3", noise.getData(), noise.getSize()),
        write ("text.mp3", "this is no audio at all", 23),
        (temp / "empty.mp3").create().wasOk() ? temp / "empty.mp3" : juce::File(),
    };
    for (const auto& file : rows)
    {
        SCOPED_TRACE (file.getFileName());
        expectReadsAsFfmpegDecodes (file);
    }
}
