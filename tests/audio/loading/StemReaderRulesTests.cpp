// The one reader entry point against hostile stem files: what opens, with which length, what is
// refused and why, what a decode costs in memory, and that nothing blocks on a file that is not a
// regular file.
#include "audio/loading/StemReaders.h"

#include "audio/loading/AudioFormats.h"
#include "audio/loading/DecodeMemory.h"
#include "platform/RegularFile.h"

#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
using namespace hostile;

// Opens through the entry point on another thread, so that an open that blocks fails the test
// (after a bound that only catches a hang) instead of wedging it.
struct Opened
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::String why;
    bool returned = false;
};

// Runs `work` on a thread of its own and gives its result, or nothing when it has not returned
// within `bound`. A thread that hangs is left behind: waiting for it (as a std::async future's
// destructor does) would hold the case until CTest's timeout instead of failing it.
template <typename Work>
auto within (std::chrono::seconds bound, Work work) -> std::optional<decltype (work())>
{
    using Result = decltype (work());
    struct Shared
    {
        std::mutex lock;
        std::condition_variable done;
        std::optional<Result> result;
    };
    const auto shared = std::make_shared<Shared>();
    std::thread ([shared, work = std::move (work)]() mutable
    {
        auto result = work();
        const std::scoped_lock sl (shared->lock);
        shared->result.emplace (std::move (result));
        shared->done.notify_all();
    }).detach();
    std::unique_lock ul (shared->lock);
    if (! shared->done.wait_for (ul, bound, [&] { return shared->result.has_value(); }))
        return std::nullopt;
    return std::move (shared->result);
}

template <typename Work>
auto within30s (Work work)
{
    return within (std::chrono::seconds (30), std::move (work));
}

Opened openWithin30s (const juce::File& file)
{
    auto opened = within30s ([file]
    {
        Opened o;
        o.reader = openRegularFileReader (sharedStemFormats(), file, &o.why);
        o.returned = true;
        return o;
    });
    return opened.has_value() ? std::move (*opened) : Opened {};
}

// Lets an open blocked on a FIFO with no writer go on: a writer opens it and closes it at once.
void unblockFifo (const juce::File& fifo)
{
    if (const auto fd = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
        ::close (fd);
}

// The same bytes opened on the three roads (a file named for its format, "stem.`extension`", by
// its name; a file named for none, "stem.bin", by its content; bytes in memory) on a thread of
// their own; nothing when they have not all answered within 10 s.
std::optional<std::vector<Opened>> openOnEveryRoad (const TempFolder& temp, const char* extension, const std::string& bytes)
{
    const auto named = temp / (juce::String ("stem.") + extension), unnamed = temp / "stem.bin";
    EXPECT_TRUE (writeBytes (named, bytes));
    EXPECT_TRUE (writeBytes (unnamed, bytes));
    // The memory road reads `bytes` in place: the caller keeps them while it reads.
    return within (std::chrono::seconds (10), [named, unnamed, &bytes]
    {
        std::vector<Opened> opened (3);
        opened[0].reader = openRegularFileReader (sharedStemFormats(), named, &opened[0].why);
        opened[1].reader = openRegularFileReaderByContent (sharedStemFormats(), unnamed, &opened[1].why);
        opened[2].reader = openMemoryReader (sharedStemFormats(), bytes.data(), bytes.size(), false, "stem", &opened[2].why);
        return opened;
    });
}

// The bytes of a file found by fuzzing (tests/fuzz/regressions/`path`).
std::string fixture (const char* path)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (juce::File (QUORVELLE_FUZZ_REGRESSIONS).getChildFile (path).loadFileAsData (bytes)) << path;
    return std::string ((const char*) bytes.getData(), bytes.getSize());
}

// Peak resident growth (MiB) while `work` runs.
template <typename Work>
int64_t peakGrowthMiB (Work&& work)
{
    clearPeakResident();
    const auto before = peakResidentMiB();
    work();
    return peakResidentMiB() - before;
}
} // namespace

// Headers that claim gigabytes over a few hundred kilobytes: the reader's length is what the bytes
// hold, and decoding the whole stem costs about its real size.
TEST (StemReaderRules, LengthsClaimedBeyondTheBytesAreCappedAndCostTheirRealSize)
{
    TempFolder temp;
    const struct
    {
        const char* name;
        std::string bytes;
        int frameBytes;
        bool asInt16;
    } rows[] = {
        { "rf64.wav", hugeRf64(), 4, true },
        { "stereo16.wav", oversizeWav (1, 2, 48000, 16, 192000), 4, true },
        { "float-mono.wav", oversizeWav (3, 1, 48000, 32, 192000), 4, false },
        { "mono24.wav", oversizeWav (1, 1, 48000, 24, 192000), 3, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto file = temp / row.name;
        ASSERT_TRUE (writeBytes (file, row.bytes));
        auto opened = openWithin30s (file);
        ASSERT_TRUE (opened.returned);
        ASSERT_NE (opened.reader, nullptr) << opened.why;
        auto& reader = *opened.reader;
        EXPECT_GT (reader.lengthInSamples, 0);
        EXPECT_LE (reader.lengthInSamples, (juce::int64) row.bytes.size() / row.frameBytes);

        bool decoded = false;
        const auto growth = peakGrowthMiB ([&]
        {
            if (row.asInt16)
            {
                std::vector<Int16ChannelData> channels;
                decoded = readAllToInt16 (&reader, channels, (juce::Thread*) nullptr)
                          && channels.front().numSamples == reader.lengthInSamples;
            }
            else
            {
                juce::AudioBuffer<float> buffer ((int) reader.numChannels, (int) reader.lengthInSamples);
                decoded = readAllToFloat (&reader, buffer, reader.lengthInSamples, (juce::Thread*) nullptr);
            }
        });
        EXPECT_TRUE (decoded);
        EXPECT_LT (growth, 32) << "the header claims gigabytes";
    }
}

// A real 3 s FLAC whose STREAMINFO claims 2^36 - 1 samples decodes to its 3 s, and opening it does
// not allocate by the claim.
TEST (StemReaderRules, CompressedStreamClaimingAnAbsurdLengthGetsTheLengthItDecodesTo)
{
    TempFolder temp;
    const auto file = temp / "lying.flac";
    ASSERT_TRUE (writeLyingFlac (file));

    Opened opened;
    const auto growth = peakGrowthMiB ([&] { opened = openWithin30s (file); });
    ASSERT_TRUE (opened.returned);
    ASSERT_NE (opened.reader, nullptr) << opened.why;
    const juce::int64 real = 3 * 44100;
    EXPECT_LE (opened.reader->lengthInSamples, real);
    EXPECT_GE (opened.reader->lengthInSamples, real - 4096);
    EXPECT_LT (growth, 32);

    juce::AudioBuffer<float> buffer (2, (int) opened.reader->lengthInSamples);
    ASSERT_TRUE (readAllToFloat (opened.reader.get(), buffer, opened.reader->lengthInSamples, (juce::Thread*) nullptr));
    EXPECT_GT (buffer.getMagnitude (0, (int) opened.reader->lengthInSamples - 1024, 1024), 0.4f) << "the real audio runs to the end";

    // An honest FLAC keeps its header's length.
    const auto honest = temp / "honest.flac";
    ASSERT_TRUE (writeAudioFile (honest, makeSine (2, real, 44100, 440.0, 0.5f), 44100, FixtureFormat::flac16));
    auto fine = openWithin30s (honest);
    ASSERT_NE (fine.reader, nullptr) << fine.why;
    EXPECT_EQ (fine.reader->lengthInSamples, real);
}

// One rate range and one channel cap for every reader.
TEST (StemReaderRules, RatesAndChannelCountsOutsideTheBoundsAreRefusedBeforeAnyDecode)
{
    TempFolder temp;
    const struct
    {
        const char* name;
        std::string bytes;
        bool opens;
        const char* reason; // what the refusal names; a row that opens names none
    } rows[] = {
        { "rate-1.wav", honestWav (3, 1, 1, 32, 1000), false, "sample rate" },
        { "rate-7999.wav", honestWav (1, 1, 7999, 16, 100), false, "sample rate" },
        { "rate-8000.wav", honestWav (1, 1, 8000, 16, 100), true, "" },
        { "rate-768k.wav", honestWav (1, 2, 768000, 16, 100), true, "" },
        { "rate-768001.wav", honestWav (1, 2, 768001, 16, 100), false, "sample rate" },
        { "rate-max.wav", honestWav (3, 1, 0x7FFFFFFF, 32, 1000), false, "sample rate" },
        { "channels-64.wav", honestWav (1, 64, 48000, 16, 10), true, "" },
        { "channels-65.wav", honestWav (1, 65, 48000, 16, 10), false, "65 channels" },
        { "channels-32767.wav", honestWav (1, 32767, 48000, 8, 3), false, "32767 channels" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto file = temp / row.name;
        ASSERT_TRUE (writeBytes (file, row.bytes));
        const auto opened = openWithin30s (file);
        ASSERT_TRUE (opened.returned);
        EXPECT_EQ (opened.reader != nullptr, row.opens) << opened.why;
        if (! row.opens)
        {
            ASSERT_NE (*row.reason, '\0') << "a refused row names its reason";
            EXPECT_TRUE (opened.why.contains (row.reason)) << opened.why;
        }
    }
}

// Nothing but a regular file is read, and the refusal never blocks: a FIFO with no writer, a
// folder, a device (through a link with an audio name), and a missing file.
TEST (StemReaderRules, OnlyRegularFilesOpenAndTheRefusalNeverBlocks)
{
    TempFolder temp;
    const auto fifo = temp / "fifo.wav";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto folder = temp / "folder.wav";
    ASSERT_TRUE (folder.createDirectory());
    const auto device = temp / "zero.wav";
    ASSERT_EQ (::symlink ("/dev/zero", device.getFullPathName().toRawUTF8()), 0);

    for (const auto& file : { fifo, folder, device, temp / "missing.wav" })
    {
        SCOPED_TRACE (file.getFileName());
        const auto opened = openWithin30s (file);
        if (! opened.returned)
        {
            unblockFifo (fifo); // the thread left behind ends too
            FAIL() << "the open blocked";
        }
        EXPECT_EQ (opened.reader, nullptr);
        EXPECT_TRUE (opened.why.isNotEmpty());
    }

    // The url road refuses the same way and says why.
    const auto viaUrl = within30s ([url = "file://" + fifo.getFullPathName()]
    {
        StemReaderCopy copy;
        juce::String why;
        const bool opened = openStemReader (sharedStemFormats(), url, copy, nullptr, &why) != nullptr;
        return std::make_pair (opened, why);
    });
    if (! viaUrl.has_value())
    {
        unblockFifo (fifo);
        FAIL() << "the open by url blocked";
    }
    EXPECT_FALSE (viaUrl->first);
    EXPECT_TRUE (viaUrl->second.contains ("regular")) << viaUrl->second;
}

// Files whose chunks claim more than they hold, which the framework's readers sized or walked by
// the claim (a metadata chunk of a gigabyte, a second format chunk, comments and markers counted
// past their chunk's end), on every road: by name, by content and from memory. A file whose format
// or audio lies past such a chunk, or that describes its audio twice, is refused; metadata is never
// read, so metadata that does not fit costs nothing and the audio before or around it reads. Each
// answers at once; the bound only turns what was a crash, a hang or a memory run into a failure.
// Sound data longer than the file (an unfinished recording) reads as far as the bytes go; an AIFF
// count of frames that reads as negative or 0 before audio bytes gives them no samples, and is
// refused (no road takes it for an empty recording); an RF64 length that reads as negative counts
// none of the audio after it, which is read as an unfinished recording's.
TEST (StemReaderRules, ChunksClaimingMoreThanTheFileHoldsAreRefusedOnEveryRoad)
{
    const auto format = riffChunk ("fmt ", monoFormat()), audio = riffChunk ("data", monoAudio (100));
    const auto gigabyte = int64_t (1) << 30;
    // An RF64 file whose ds64 claims sizes of 2^40 and whose cue chunk claims a gigabyte over the
    // format and audio chunks that follow.
    std::string rf64 = "RF64";
    put (rf64, 0xFFFFFFFFu, 4);
    rf64 += "WAVE" + riffChunk ("ds64", std::string (28, '\0'));
    for (int b = 0; b < 2; ++b)
        rf64[(size_t) (20 + 8 * b + 5)] = 1;
    rf64 += riffChunk ("cue ", std::string (4, '\x7f'), gigabyte) + format + audio;
    // A second format chunk, in its bounds, for four channels with a speaker mask of two.
    auto surround = fmtChunk (0xFFFE, 4, 8000, 16).substr (8);
    put (surround, 22, 2);
    put (surround, 16, 2);
    put (surround, 3, 4);
    surround += std::string ("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    // Markers: an id, a position and a text of three letters with its length byte.
    std::string markers;
    putBigEndian (markers, 2, 2);
    for (int i = 1; i <= 2; ++i)
    {
        putBigEndian (markers, (uint64_t) i, 2);
        putBigEndian (markers, (uint64_t) i * 10, 4);
        markers += std::string ("\x03" "abc", 4);
    }
    // Comments: a time, a marker and a text of four letters.
    std::string comments;
    putBigEndian (comments, 1, 2);
    putBigEndian (comments, 0, 6);
    putBigEndian (comments, 4, 2);
    comments += "note";
    auto commentsShort = comments;
    commentsShort[1] = 2; // claims two comments, holds one
    // An RF64 file whose ds64 claims a negative length of audio (its high bit set).
    auto negativeRf64 = rf64.substr (0, 20) + std::string (28, '\0');
    negativeRf64[20 + 5] = 1;
    negativeRf64[28 + 7] = (char) 0xfd;
    negativeRf64 += format + audio;
    // Categories as loops carry them: a count, then tags of 50 bytes each, zero-padded.
    std::string categories (4, '\0');
    for (const auto* tag : { "Drums", "Acoustic" })
        categories += tag + std::string (50 - std::strlen (tag), '\0');
    // Audio claimed longer than the file reads as far as the file's bytes go: its audio, no header.
    const auto unfinished = wavOf (format + riffChunk ("data", monoAudio (100), 1000000));

    const struct
    {
        const char* name;
        const char* extension;
        std::string bytes;
        juce::int64 frames; // -1: refused
    } rows[] = {
        { "WAV with bext, LIST and cue chunks that fit", "wav",
          wavOf (riffChunk ("bext", std::string (602, '\0')) + riffChunk ("LIST", "INFOINAM" + std::string ("\x04\0\0\0take", 8)) + format
                 + riffChunk ("cue ", std::string (4, '\0')) + audio),
          100 },
        { "WAV whose audio runs past the end", "wav", unfinished, 100 },
        // A count that reads as negative is never a length below zero.
        { "RF64 whose ds64 claims a negative length", "wav", negativeRf64, 100 },
        { "AIFF whose common chunk claims 2^32 - 256 frames", "aiff", aiffOf (aiffCommon (0xFFFFFF00u) + aiffSound (100)), -1 },
        { "AIFF whose common chunk counts no frames over 100", "aiff", aiffOf (aiffCommon (0) + aiffSound (100)), -1 },
        { "AIFF whose common chunk counts no frames over none", "aiff", aiffOf (aiffCommon (0) + aiffSound (0)), 0 },
        { "WAV with a cue chunk claiming a gigabyte", "wav", wavOf (riffChunk ("cue ", std::string (4, '\x7f'), gigabyte) + format + audio), -1 },
        { "RF64 with a cue chunk claiming a gigabyte", "wav", rf64, -1 },
        { "WAV with a list past the end after its audio", "wav", wavOf (format + audio + riffChunk ("LIST", "INFO", 4096)), 100 },
        { "found: a header last rewritten at 0.5 s of a 2 s take", "wav", fixture ("AudioReaderWav/header-updated-at-0.5s-of-2s"), 96000 },
        { "found: a header never rewritten, data size 0", "wav", fixture ("AudioReaderWav/unfinished-header-data-size-0"), 22050 },
        { "WAV with two format chunks", "wav", wavOf (format + riffChunk ("fmt ", surround) + audio), -1 },
        { "found: RF64 cue chunk past the end", "wav", fixture ("AudioReaderWav/rf64-cue-chunk-past-the-end"), -1 },
        { "found: a second format chunk", "wav", fixture ("AudioReaderWav/second-fmt-chunk"), -1 },
        { "AIFF with markers and comments that fit", "aiff",
          aiffOf (aiffCommon (100) + aiffChunk ("MARK", markers) + aiffChunk ("COMT", comments) + aiffSound (100)), 100 },
        { "AIFF whose sound data runs past the end", "aiff", aiffOf (aiffCommon (100) + aiffSound (100, 1000000)), 100 },
        { "AIFF of a thousand comment chunks claiming 65,535 comments", "aiff", aiffClaimingComments (1000), 100 },
        { "AIFF with one comment more than its chunk holds", "aiff", aiffOf (aiffCommon (100) + aiffChunk ("COMT", commentsShort) + aiffSound (100)), 100 },
        { "AIFF with markers claimed past their chunk", "aiff", aiffOf (aiffCommon (100) + aiffChunk ("MARK", "\xff\xff") + aiffSound (100)), 100 },
        { "AIFF with an instrument chunk claiming a gigabyte", "aiff", aiffOf (aiffCommon (100) + aiffChunk ("INST", "", gigabyte) + aiffSound (100)), -1 },
        { "found: Ogg with a foreign page and its last page twice", "ogg", fixture ("AudioReaderOgg/foreign-page-and-repeated-last-page"), -1 },
        { "found: AIFF whose common chunk has no bits a sample", "aiff", fixture ("AudioReaderAiff/common-chunk-zero-bits"), -1 },
        { "AIFF with categories in whole records", "aiff", aiffOf (aiffCommon (100) + aiffChunk ("cate", categories) + aiffSound (100)), 100 },
        { "AIFF with a category tag at its chunk's last bytes", "aiff",
          aiffOf (aiffCommon (100) + aiffChunk ("cate", categories.substr (0, 54) + "Dr") + aiffSound (100)), 100 },
        { "AIFF with categories that are not ASCII", "aiff",
          aiffOf (aiffCommon (100) + aiffChunk ("cate", categories.substr (0, 4) + "Dr\xc3" + categories.substr (7)) + aiffSound (100)), 100 },
        { "found: AIFF whose categories run past their chunk", "aiff", fixture ("AudioReaderAiff/categories-past-their-chunk"), -1 },
        { "WAV of four bits a sample, a frame of no bytes", "wav", wavOf (riffChunk ("fmt ", fmtChunk (1, 1, 8000, 4).substr (8)) + audio), -1 },
    };
    TempFolder temp;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_FALSE (row.bytes.empty());
        const auto roads = openOnEveryRoad (temp, row.extension, row.bytes);
        if (! roads.has_value())
        {
            ADD_FAILURE() << "no answer within 10 s";
            continue;
        }
        for (const auto& road : *roads)
        {
            EXPECT_EQ (road.reader != nullptr, row.frames >= 0) << road.why;
            if (road.reader == nullptr || row.frames < 0)
                continue;
            EXPECT_EQ (road.reader->lengthInSamples, row.frames);
            // Past its length a reader gives silence, whatever its header claimed.
            juce::AudioBuffer<float> block ((int) road.reader->numChannels, 4096);
            block.clear();
            block.setSample (0, 0, 1.0f);
            road.reader->read (&block, 0, 4096, row.frames, true, true);
            EXPECT_EQ (block.getMagnitude (0, 4096), 0.0f);
        }
    }
}

// A WAV or AIFF reader gives the file's own audio and nothing else: an unfinished recording (its
// audio chunk claiming more than the file holds) reads as far as its audio's whole frames go, not
// as far as the file's size would (with the header and the chunks before the audio counted, an
// 8-bit file went on at full scale, since zero bytes are -1.0 in unsigned samples). A data chunk
// (or an RF64 ds64) that counts fewer bytes than the audio that follows it (a header its writer
// last rewrote mid-take, or never) is read to the chunks that end the file, or to its end; one
// whose count is followed by other chunks (odd ones with their pad byte or without) holds what it
// counts, and those chunks are no audio. Past the audio every road reads silence.
TEST (StemReaderRules, OnlyTheFilesOwnAudioIsReadAndPastItIsSilence)
{
    // 16-bit samples of 0x1111, as monoAudio writes them; 8-bit silence is 128.
    const float level = 0x1111 / 32768.0f;
    // Audio claimed past the file's end that stops inside a frame: a byte of the next frame, no pad.
    std::string cutInsideAFrame = "data";
    put (cutInsideAFrame, 0xFFFFFFFFu, 4);
    cutInsideAFrame += monoAudio (100) + "\x11";
    const auto format = riffChunk ("fmt ", monoFormat());
    const auto reserved = riffChunk ("JUNK", std::string (6000, '\0'));
    // RF64 with a ds64 chunk of 28 bytes whose audio length is `audioBytes`, then the chunks.
    const auto rf64Of = [] (uint64_t audioBytes, const std::string& chunks)
    {
        std::string ds64;
        put (ds64, 0xFFFFFFFFu, 8);
        put (ds64, audioBytes, 8);
        put (ds64, audioBytes / 2, 8);
        put (ds64, 0, 4);
        std::string out = "RF64";
        put (out, 0xFFFFFFFFu, 4);
        return out + "WAVE" + riffChunk ("ds64", ds64) + chunks;
    };
    const auto list = riffChunk ("LIST", "INFOICMT" + std::string ("\x20\0\0\0", 4) + std::string (32, 'x'));
    // A recording whose writer never went back to its header: its data size 0, and its RIFF size 0 too.
    const auto unfinished = wavOf (format + riffChunk ("data", monoAudio (100), 0));
    auto unfinishedRiff = unfinished;
    unfinishedRiff.replace (4, 4, std::string (4, '\0'));
    // A recording whose header was last rewritten after 40 of its 100 frames: its RIFF size covering
    // the file, or stale (the size of that update).
    const auto updatedAt40 = wavOf (format + riffChunk ("data", monoAudio (100), 80));
    auto updatedAt40Stale = updatedAt40;
    updatedAt40Stale.replace (4, 4, std::string ("\x4c\0\0\0", 4));
    // A list of odd size without its pad byte, then a tag chunk: the chunks that may end a file.
    std::string oddList = "LIST";
    put (oddList, 5, 4);
    oddList += "INFOx";
    const auto tail = oddList + riffChunk ("id3 ", "ID3" + std::string (13, '\x04'));
    // The tags taggers append after a file's audio, outside any chunk: ID3v2 (a title), APE (its
    // footer alone, as APEv1 writes it), ID3v1.
    const auto id3v2 = std::string ("ID3\x04\0\0\0\0\0\x0f", 10) + "TIT2" + std::string ("\0\0\0\x05\0\0\x03", 7) + "Take";
    std::string apeFooter = "APETAGEX";
    put (apeFooter, 1000, 4);
    put (apeFooter, 32 + 15, 4);
    put (apeFooter, 1, 4);
    put (apeFooter, 0, 4);
    apeFooter += std::string (8, '\0');
    std::string ape;
    put (ape, 3, 4);
    put (ape, 0, 4);
    ape += std::string ("Key\0", 4) + "a:b";
    ape += apeFooter;
    const auto id3v1 = "TAG" + std::string (124, '\0') + "\x11";
    // Sound data behind an offset of 4 bytes, which are not audio.
    std::string offsetSound;
    putBigEndian (offsetSound, 4, 4);
    putBigEndian (offsetSound, 0, 4);
    offsetSound += std::string (4, '\x7f') + monoAudio (100);

    const struct
    {
        const char* name;
        const char* extension;
        std::string bytes;
        juce::int64 frames;
        float sample; // every sample of the audio
    } rows[] = {
        { "found: 8-bit recording cut short after a reserved chunk", "wav", fixture ("AudioReaderWav/wav-u8-cut-recording"), 48000, 0.0f },
        { "found: 52 bytes whose data size passes the file's end", "wav", fixture ("AudioReaderWav/wav-52-bytes-data-size-past-the-file"), 8, 0.0f },
        { "found: RF64 whose ds64 says no audio, then a list", "wav", fixture ("AudioReaderWav/rf64-ds64-no-audio-then-list"), 0, 0.0f },
        { "16-bit recording cut short after a reserved chunk", "wav", wavOf (format + reserved + riffChunk ("data", monoAudio (100), 0xFFFFFFFF)), 100, level },
        { "recording cut inside a frame", "wav", wavOf (format + cutInsideAFrame), 100, level },
        { "RF64 whose ds64 says no audio, audio-like bytes after", "wav",
          rf64Of (0, format + riffChunk ("data", "", 0xFFFFFFFF) + riffChunk ("JUNK", monoAudio (100))), 0, 0.0f },
        { "RF64 whose ds64 holds the audio, its data size 0xFFFFFFFF", "wav",
          rf64Of (200, format + riffChunk ("data", monoAudio (100), 0xFFFFFFFF) + list), 100, level },
        { "unfinished recording: data size 0, audio to the end", "wav", unfinished, 100, level },
        { "unfinished recording: RIFF and data sizes 0", "wav", unfinishedRiff, 100, level },
        { "unfinished recording cut inside a frame", "wav", unfinished + "\x11", 100, level },
        { "header last written at 40 of 100 frames", "wav", updatedAt40, 100, level },
        { "header last written at 40 of 100 frames, its RIFF size stale", "wav", updatedAt40Stale, 100, level },
        { "header last written at 40 of 100 frames, then a list and a tag chunk", "wav", updatedAt40 + tail, 100, level },
        { "header last written inside a frame", "wav", wavOf (format + riffChunk ("data", monoAudio (100), 81)), 100, level },
        { "unfinished recording: data size 0, audio, then a list", "wav", wavOf (format + riffChunk ("data", monoAudio (100), 0) + list), 100, level },
        { "unfinished recording: data size 0, audio, then a list without its pad byte and a tag chunk", "wav",
          wavOf (format + riffChunk ("data", monoAudio (100), 0) + tail), 100, level },
        { "audio, then a list without its pad byte and a tag chunk", "wav", wavOf (format + riffChunk ("data", monoAudio (100)) + tail), 100, level },
        { "audio, then a list cut short", "wav", wavOf (format + riffChunk ("data", monoAudio (100)) + riffChunk ("LIST", "INFO", 4000)), 100, level },
        { "audio, then ID3v2, APE and ID3v1 tags", "wav", wavOf (format + riffChunk ("data", monoAudio (100))) + id3v2 + ape + id3v1, 100, level },
        { "audio, then zeros to a 4 KiB boundary", "wav", wavOf (format + riffChunk ("data", monoAudio (100))) + std::string (4096 - 244, '\0'), 100, level },
        { "audio, then an ID3v2 tag's head, its tag cut short", "wav", wavOf (format + riffChunk ("data", monoAudio (100))) + id3v2.substr (0, 12), 100, level },
        { "header last written at 40 of 100 frames, then an ID3v1 tag", "wav", updatedAt40 + id3v1, 100, level },
        { "AIFF sound data holding 100 frames, its frame count 40", "aiff", aiffOf (aiffCommon (40) + aiffSound (100)), 40, level },
        { "RF64 whose ds64 says no audio, audio after its data chunk", "wav", rf64Of (0, format + riffChunk ("data", monoAudio (100), 0xFFFFFFFF)), 100, level },
        { "RF64 whose ds64 counts 40 of 100 frames", "wav", rf64Of (80, format + riffChunk ("data", monoAudio (100), 0xFFFFFFFF) + list), 100, level },
        { "empty data chunk, then a list", "wav", wavOf (format + riffChunk ("data", "") + list), 0, 0.0f },
        { "empty data chunk, then a list without its pad byte", "wav", wavOf (format + riffChunk ("data", "") + riffChunk ("LIST", "INFOx")).substr (0, 8 + 4 + 24 + 8 + 13), 0, 0.0f },
        { "empty data chunk at the end", "wav", wavOf (format + riffChunk ("data", "")), 0, 0.0f },
        { "AIFF recording cut short, its frame count far beyond", "aiff",
          aiffOf (aiffCommon (0x7FFFFFFF) + aiffChunk ("APPL", std::string (6000, '\0')) + aiffSound (100, 0xFFFFFFFF)), 100, level },
        { "AIFF sound data behind an offset", "aiff", aiffOf (aiffCommon (100) + aiffChunk ("SSND", offsetSound)), 100, level },
        { "AIFF sound data behind an offset, cut short", "aiff", aiffOf (aiffCommon (1000) + aiffChunk ("SSND", offsetSound, 0xFFFFFFFF)), 100, level },
    };
    TempFolder temp;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_FALSE (row.bytes.empty());
        const auto roads = openOnEveryRoad (temp, row.extension, row.bytes);
        ASSERT_TRUE (roads.has_value()) << "no answer within 10 s";
        for (const auto& road : *roads)
        {
            ASSERT_NE (road.reader, nullptr) << road.why;
            EXPECT_EQ (road.reader->lengthInSamples, row.frames);
            // The audio and a second past it, read as the loader reads: no more than the file's.
            const int span = (int) row.frames + 48000;
            juce::AudioBuffer<float> all ((int) road.reader->numChannels, span);
            all.clear();
            ASSERT_TRUE (road.reader->read (&all, 0, span, 0, true, true));
            const auto* samples = all.getReadPointer (0);
            const auto audioEnd = (int) std::min<juce::int64> (row.frames, road.reader->lengthInSamples);
            const auto isAudio = [&row] (float x) { return std::abs (x - row.sample) < 1.0e-6f; };
            EXPECT_EQ (std::count_if (samples, samples + audioEnd, isAudio), audioEnd) << "the audio is the file's own";
            EXPECT_EQ (all.getMagnitude (audioEnd, span - audioEnd), 0.0f) << "past the audio is silence";
        }
    }
}

// What an import asks of a file before it deletes it, or when it reads as no audio: whether its
// bytes hold audio that its reader does not give (an AIFF frame count left at 0 by a writer that
// never finished, sound data counting less than the audio after it, bytes after the audio that
// look like a chunk's head but are no whole chunk), or all it holds is read (an empty recording: an
// empty audio chunk, other chunks or nothing after it).
TEST (StemReaderRules, AudioBytesTheReaderDoesNotGiveAreToldFromAnEmptyRecording)
{
    const auto format = riffChunk ("fmt ", monoFormat());
    // A ds64 chunk whose audio length and frame count are 0.
    std::string ds64;
    put (ds64, 0xFFFFFFFFu, 8);
    ds64.append (20, '\0');
    std::string rf64Head = "RF64";
    put (rf64Head, 0xFFFFFFFFu, 4);
    rf64Head += "WAVE" + riffChunk ("ds64", ds64) + format;
    std::string openData = "data";
    put (openData, 0xFFFFFFFFu, 4);
    // AIFF sound data whose chunk claims only its offset and block size, the audio after it.
    const auto unfinishedSound = aiffChunk ("SSND", std::string (8, '\0')) + monoAudio (100);

    const struct
    {
        const char* name;
        std::string bytes;
        juce::int64 held;
        bool unfinished;         // its counts are not those of the audio it holds
        juce::int64 countReadPast; // the count read on past, else -1
    } rows[] = {
        { "RF64 whose ds64 says no audio, audio after its data chunk (read to the end)", rf64Head + openData + monoAudio (100), 0, true, -1 },
        { "WAV whose header was last written at 40 of 100 frames (read to the end)", wavOf (format + riffChunk ("data", monoAudio (100), 80)), 0, true, 80 },
        { "WAV of 100 frames, then a list cut short", wavOf (format + riffChunk ("data", monoAudio (100)) + riffChunk ("LIST", "INFO", 4000)), 12, false, -1 },
        { "WAV of an empty data chunk, then a list cut short", wavOf (format + riffChunk ("data", "") + riffChunk ("LIST", "INFO", 4000)), 12, true, -1 },
        { "RF64 whose ds64 says no audio, a chunk after its data chunk", rf64Head + openData + riffChunk ("JUNK", monoAudio (100)), 0, true, -1 },
        { "found: RF64 whose ds64 says no audio, then a list", fixture ("AudioReaderWav/rf64-ds64-no-audio-then-list"), 0, true, -1 },
        { "WAV of an empty data chunk, then a list", wavOf (format + riffChunk ("data", "") + riffChunk ("LIST", "INFO")), 0, true, -1 },
        { "WAV of an empty data chunk and a stray byte", wavOf (format + riffChunk ("data", "")) + "\x11", 0, true, -1 },
        { "WAV whose data size is 0, audio after (read to the end)", wavOf (format + riffChunk ("data", monoAudio (100), 0)), 0, true, -1 },
        { "honest WAV", wavOf (format + riffChunk ("data", monoAudio (100))), 0, false, -1 },
        { "WAV of 100 frames, then bytes of something else (no chunk, no tag: read on as a stale count)",
          wavOf (format + riffChunk ("data", monoAudio (100))) + std::string (300, '\x93'), 0, true, 200 },
        { "AIFF counting no frames over 100 frames of sound data", aiffOf (aiffCommon (0) + aiffSound (100)), 200, true, -1 },
        { "AIFF counting no frames, its sound data never sized", aiffOf (aiffCommon (0) + unfinishedSound), 200, true, -1 },
        { "AIFF counting no frames over empty sound data", aiffOf (aiffCommon (0) + aiffSound (0)), 0, false, -1 },
        { "AIFF whose sound data counts 40 of the 100 frames after it", aiffOf (aiffCommon (100) + aiffSound (100, 8 + 80)), 120, true, -1 },
        { "AIFF counting 40 of the 100 frames its sound data holds", aiffOf (aiffCommon (40) + aiffSound (100)), 120, true, -1 },
        { "AIFF counting 40 of 100 frames, its sound data padded with zeros", aiffOf (aiffCommon (40) + aiffChunk ("SSND", std::string (8 + 200, '\0'))), 0, false, -1 },
        { "WAV of 100 frames, then an ID3v2 tag", wavOf (format + riffChunk ("data", monoAudio (100))) + std::string ("ID3\x03\0\0\0\0\0\x02", 10) + "xy", 0, false, -1 },
        { "WAV of 100 frames, then an ID3v2 tag's head, its tag cut short", wavOf (format + riffChunk ("data", monoAudio (100))) + std::string ("ID3\x03\0\0\0\0\x01\0", 10) + "xy", 12, false, -1 },
        { "bytes of no format", std::string (400, '\x11'), 0, false, -1 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_FALSE (row.bytes.empty());
        juce::MemoryInputStream in (row.bytes.data(), row.bytes.size(), false);
        EXPECT_EQ (audioBytesNotRead (in), row.held);
        EXPECT_EQ (in.getPosition(), 0);
        const auto counts = headerCountsOf (in);
        EXPECT_EQ (counts.bytesNotRead, row.held);
        EXPECT_EQ (counts.unfinished, row.unfinished);
        EXPECT_EQ (counts.countReadPast, row.countReadPast);
        EXPECT_EQ (in.getPosition(), 0);
    }
}

// A file cut short after its reader opened (a recording being rewritten) reads silence where its
// bytes were, not the zero bytes that are full scale in unsigned 8-bit samples.
TEST (StemReaderRules, AFileCutShortAfterItOpenedReadsSilenceWhereItsBytesWere)
{
    TempFolder temp;
    const auto file = temp / "shrinking.wav";
    constexpr int frames = 200000, kept = 100000;
    const auto bytes = wavOf (riffChunk ("fmt ", fmtChunk (1, 1, 8000, 8).substr (8)) + riffChunk ("data", std::string (frames, '\xc0')));
    ASSERT_TRUE (writeBytes (file, bytes));
    auto opened = openWithin30s (file);
    ASSERT_NE (opened.reader, nullptr) << opened.why;
    ASSERT_EQ (opened.reader->lengthInSamples, frames);

    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) (bytes.size() - (size_t) (frames - kept))), 0);
    juce::AudioBuffer<float> all (1, frames);
    all.clear();
    opened.reader->read (&all, 0, frames, 0, true, true);
    EXPECT_FLOAT_EQ (all.getSample (0, 0), 0.5f) << "the bytes still there are read";
    EXPECT_EQ (all.getMagnitude (kept + 65536, frames - kept - 65536), 0.0f) << "past them is silence";
}

// The WAV and AIFF readers see only a file's format and audio: its metadata is never walked, so a
// list of labels of an odd size or of 4 GiB each, or a text that is not UTF-8, costs nothing and
// the audio around it reads, while sample shapes the readers cannot copy (sizes other than 8, 16,
// 24 and 32 bits, float other than 32 bits, a frame wider than a read pass) are refused with their
// reason. Each answers at once; the bound only turns a hang into a failure.
TEST (StemReaderRules, OnlyTheFormatAndTheAudioReachTheReader)
{
    const auto format = riffChunk ("fmt ", monoFormat()), audio = riffChunk ("data", monoAudio (100));
    // A LIST of type adtl whose odd size has no pad byte after it: the file's last chunk.
    std::string oddList = "LIST";
    put (oddList, 5, 4);
    oddList += "adtl?";
    // An adtl list of labels that each claim 0xFFFFFFFF bytes: 16,500 of them in 132 KB.
    std::string labels = "adtl";
    for (int i = 0; i < 16500; ++i)
    {
        labels += "labl";
        put (labels, 0xFFFFFFFFu, 4);
    }
    // A mask that names two speakers in a file of four channels, in the extensible form.
    auto extensible = fmtChunk (0xFFFE, 4, 8000, 16).substr (8);
    put (extensible, 22, 2);
    put (extensible, 16, 2);
    put (extensible, 3, 4);
    extensible += std::string ("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    // An AIFC common chunk of `channels` × `bits` with its compression type.
    const auto aifc = [] (int channels, int bits, const char* compression, int frames)
    {
        std::string body;
        putBigEndian (body, (uint64_t) channels, 2);
        putBigEndian (body, (uint64_t) frames, 4);
        putBigEndian (body, (uint64_t) bits, 2);
        putBigEndian (body, 16383 + 12, 2);
        putBigEndian (body, uint64_t (8000) << (63 - 12), 8);
        body += std::string (compression, 4) + std::string (2, '\0');
        std::string out = "FORM";
        const auto sound = aiffChunk ("SSND", std::string (8, '\0') + std::string ((size_t) (frames * channels * (bits / 8)), '\x11'));
        const auto chunks = aiffChunk ("COMM", body) + sound;
        putBigEndian (out, 4 + chunks.size(), 4);
        return out + "AIFC" + chunks;
    };

    const struct
    {
        const char* name;
        const char* extension;
        std::string bytes;
        juce::int64 frames;  // -1: refused
        const char* reason;  // part of the refusal's reason
    } rows[] = {
        { "found: a LIST of type adtl of an odd size, all the file holds", "wav", fixture ("AudioReaderWav/list-adtl-odd-size"), -1,
          "no format chunk" },
        { "WAV whose last chunk is an odd-sized adtl list without its pad byte", "wav", wavOf (format + audio + oddList), 100, nullptr },
        { "WAV whose adtl list holds labels of 4 GiB each", "wav", wavOf (format + riffChunk ("LIST", labels) + audio), 100, nullptr },
        { "WAV whose iXML text ends inside a UTF-8 sequence", "wav", wavOf (format + riffChunk ("iXML", "<a>\xe2\x82") + audio), 100, nullptr },
        { "WAV whose axml text ends inside a UTF-8 sequence", "wav", wavOf (format + riffChunk ("axml", "<x\xf0\x9f") + audio), 100, nullptr },
        { "WAV whose audio comes before its format", "wav", wavOf (audio + format), 100, nullptr },
        { "extensible WAV whose mask names fewer speakers than its channels", "wav",
          wavOf (riffChunk ("fmt ", extensible) + riffChunk ("data", std::string (800, '\x11'))), 100, nullptr },
        { "WAV of 12-bit samples", "wav", wavOf (riffChunk ("fmt ", fmtChunk (1, 1, 8000, 12).substr (8)) + audio), -1, "12-bit PCM" },
        { "WAV of 20-bit samples", "wav", wavOf (riffChunk ("fmt ", fmtChunk (1, 2, 8000, 20).substr (8)) + audio), -1, "20-bit PCM" },
        { "WAV of 16-bit float samples", "wav", wavOf (riffChunk ("fmt ", fmtChunk (3, 1, 8000, 16).substr (8)) + audio), -1, "16-bit float" },
        { "WAV of 64-bit float samples", "wav", wavOf (riffChunk ("fmt ", fmtChunk (3, 1, 8000, 64).substr (8)) + audio), -1, "64-bit float" },
        { "WAV of a format that is neither PCM nor float", "wav", wavOf (riffChunk ("fmt ", fmtChunk (2, 1, 8000, 4).substr (8)) + audio), -1,
          "neither PCM nor float" },
        { "WAV without audio", "wav", wavOf (format), -1, "no data chunk" },
        { "WAV of 2,000 channels, a frame wider than a read pass", "wav", wavOf (riffChunk ("fmt ", fmtChunk (1, 2000, 8000, 32).substr (8)) + audio),
          -1, "2000 channels, more than the 64" },
        { "found: AIFF of two channels of 32,767 bits", "aiff", fixture ("AudioReaderAiff/frame-wider-than-the-reader"), -1, "32767-bit PCM" },
        { "AIFC of 64 channels of 721 bits", "aiff", aifc (64, 721, "NONE", 1), -1, "721-bit PCM" },
        { "AIFC of little-endian 16-bit samples", "aiff", aifc (1, 16, "sowt", 100), 100, nullptr },
        { "AIFC of 32-bit float samples", "aiff", aifc (2, 32, "fl32", 100), 100, nullptr },
        { "AIFC of 64-bit float samples", "aiff", aifc (1, 64, "fl64", 100), -1, "compression type" },
        { "AIFC of 12-bit samples", "aiff", aifc (1, 12, "NONE", 100), -1, "12-bit PCM" },
        { "AIFF without sound data", "aiff", aiffOf (aiffCommon (100)), -1, "no sound data chunk" },
    };
    TempFolder temp;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        std::optional<std::vector<Opened>> roads;
        const auto grewMiB = peakGrowthMiB ([&] { roads = openOnEveryRoad (temp, row.extension, row.bytes); });
        if (! roads.has_value())
        {
            ADD_FAILURE() << "no answer within 10 s";
            continue;
        }
        // The labels' claims cost the reader a gigabyte when it walked them.
        EXPECT_LT (grewMiB, 64);
        for (const auto& road : *roads)
        {
            ASSERT_EQ (road.reader != nullptr, row.frames >= 0) << road.why;
            if (road.reader == nullptr)
            {
                EXPECT_TRUE (road.why.contains (row.reason)) << road.why;
                continue;
            }
            EXPECT_EQ (road.reader->lengthInSamples, row.frames);
            // The audio reads as written: every byte 0x11 (16-bit samples of 0x1111; the float rows'
            // bytes make no sample worth comparing).
            juce::AudioBuffer<float> block ((int) road.reader->numChannels, (int) row.frames);
            ASSERT_TRUE (road.reader->read (&block, 0, (int) row.frames, 0, true, true));
            if (road.reader->usesFloatingPointData)
                continue;
            for (int c = 0; c < block.getNumChannels(); ++c)
                EXPECT_NEAR (block.getSample (c, (int) row.frames - 1), (float) 0x1111 / 32768.0f, 1.0e-6f) << "channel " << c;
        }
    }
}

// NaN and infinities in a float source read as 0, counted; finite samples pass unchanged, on the
// file road and on the fetched-bytes road alike.
TEST (StemReaderRules, NonFiniteFloatSamplesReadAsZeroAndAreCounted)
{
    TempFolder temp;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> frames { nan, inf, 0.25f, -0.5f, -inf, nan, 1.0f, -1.0f };
    const auto bytes = floatWav (2, 48000, frames);
    const auto file = temp / "nan.wav";
    ASSERT_TRUE (writeBytes (file, bytes));

    auto fromFile = openRegularFileReader (sharedStemFormats(), file);
    auto fromMemory = openMemoryReader (sharedStemFormats(), bytes.data(), bytes.size(), true, "nan.wav");
    for (auto* reader : { fromFile.get(), fromMemory.get() })
    {
        ASSERT_NE (reader, nullptr);
        juce::AudioBuffer<float> buffer (2, 4);
        ASSERT_TRUE (readAllToFloat (reader, buffer, 4, (juce::Thread*) nullptr));
        const float expected[2][4] = { { 0.0f, 0.25f, 0.0f, 1.0f }, { 0.0f, -0.5f, 0.0f, -1.0f } };
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ (buffer.getSample (c, i), expected[c][i]) << "channel " << c << " sample " << i;
        EXPECT_EQ (nonFiniteSamplesReplaced (*reader), 4);
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A length found by decoding (a FLAC whose header leaves it out, or claims far more than its bytes
// hold) is a whole length or none, on both kinds of road. Opened for a whole decode, a stream that
// decodes to more than memory could admit is refused with the ledger's reason as soon as its count
// passes what could be admitted (the length it reports needing is that bound, not the stream's);
// opened to be streamed, it claims no memory and is counted to its end, up to the longest stem. A
// count that stops at a limit never opens the stream with the part it counted.
TEST (StemReaderRules, ACountedLengthIsTheWholeLengthOrARefusalOnBothKindsOfRoad)
{
    const int64_t mib = 1048576;
    std::atomic<int64_t> freeMiB { 1000 };
    setDecodeMemoryProbesForTesting ([&] { return freeMiB.load() * mib; }, [=] { return 4096 * mib - 1; });
    TempFolder temp;
    const auto hours4 = (uint64_t) (longestCountedStemSeconds * 44100.0);
    enum class Road { whole, streamed };
    enum class Ends { length, memory, longest };
    const struct
    {
        const char* name;
        int channels;
        uint64_t total;
        bool statesLength;
        int64_t freeMiB; // with a 600 MiB reserve on this 4 GiB machine
        Road road;
        Ends ends;
    } rows[] = {
        // 60 s of stereo takes 10.1 MiB as 16-bit samples: 5 MiB of room is half of it.
        { "a minute of stereo, counted, room for it", 2, 60 * 44100, false, 1000, Road::whole, Ends::length },
        { "a minute of stereo, counted, room for half", 2, 60 * 44100, false, 605, Road::whole, Ends::memory },
        { "a minute of stereo, counted, streamed without room", 2, 60 * 44100, false, 605, Road::streamed, Ends::length },
        { "a minute of stereo, counted, streamed with none free", 2, 60 * 44100, false, 0, Road::streamed, Ends::length },
        // 1,000 MiB free: 400 MiB can be claimed, 25 Mi samples of 8 channels.
        { "2^31 samples of 8 channels, stated", 8, uint64_t (1) << 31, true, 1000, Road::whole, Ends::memory },
        { "2^31 samples of 8 channels, counted", 8, uint64_t (1) << 31, false, 1000, Road::whole, Ends::memory },
        { "2^31 samples of 1 channel, stated, streamed", 1, uint64_t (1) << 31, true, 1000, Road::streamed, Ends::longest },
        { "2^31 samples of 1 channel, counted, streamed", 1, uint64_t (1) << 31, false, 1000, Road::streamed, Ends::longest },
        { "2^31 samples of 1 channel, counted, room for them", 1, uint64_t (1) << 31, false, 30000, Road::whole, Ends::longest },
        { "the longest stem, counted, streamed", 1, hours4, false, 0, Road::streamed, Ends::length },
        { "a frame past the longest stem, counted, streamed", 1, hours4 + 65535, false, 0, Road::streamed, Ends::longest },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        freeMiB = row.freeMiB;
        const auto file = temp / (juce::String (row.name).retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789") + ".flac");
        ASSERT_TRUE (writeBytes (file, constantFlac (row.channels, row.total, row.statesLength)));
        auto opened = within (std::chrono::seconds (90), [&file, streamed = row.road == Road::streamed]
        {
            StemOpenOptions options;
            options.claimsWholeDecode = ! streamed;
            Opened o;
            o.reader = openRegularFileReader (sharedStemFormats(), file, &o.why, {}, &options);
            o.returned = true;
            return o;
        });
        ASSERT_TRUE (opened.has_value());
        if (row.ends == Ends::length)
        {
            ASSERT_NE (opened->reader, nullptr) << opened->why;
            EXPECT_EQ (opened->reader->lengthInSamples, (juce::int64) row.total);
            // Its last samples are the file's, not the silence past a count cut short.
            juce::AudioBuffer<float> buffer (row.channels, 4096);
            ASSERT_TRUE (opened->reader->read (&buffer, 0, 4096, (juce::int64) row.total - 4096, true, true));
            EXPECT_NEAR (buffer.getSample (row.channels - 1, 4095), 1000.0f / 32768.0f, 1.0e-6f);
        }
        else
        {
            EXPECT_EQ (opened->reader, nullptr) << opened->reader->lengthInSamples << " samples";
            if (row.ends == Ends::longest)
                EXPECT_EQ (opened->why, "it decodes to more than 4 hours, the longest stem this program holds");
            else
                EXPECT_TRUE (opened->why.startsWith ("not enough memory to decode it: it needs ")) << opened->why;
        }
        if (row.ends == Ends::memory && row.channels == 8)
        {
            // It stopped at the bound (400 MiB and one step past it), far short of the 32 GiB it holds.
            const auto needs = opened->why.fromFirstOccurrenceOf ("it needs ", false, false).getLargeIntValue();
            EXPECT_GE (needs, 400) << opened->why;
            EXPECT_LE (needs, 401) << opened->why;
        }
    }
    setDecodeMemoryProbesForTesting ({}, {});
}

// A length found by decoding is found once in a load: the open that counted it says so, and a later
// open of the same file in that load takes it without counting again (here, with no memory free,
// a count for a whole decode would be refused at its first frame). The length is the file's own:
// an open of another file with the same options counts that file, and the opens of one thread
// hand nothing to each other.
TEST (StemReaderRules, ALengthCountedOnceServesTheLoadsLaterOpensOfTheFile)
{
    const int64_t mib = 1048576;
    std::atomic<int64_t> freeMiB { 2000 };
    setDecodeMemoryProbesForTesting ([&] { return freeMiB.load() * mib; }, [=] { return 4096 * mib - 1; });
    TempFolder temp;
    const auto file = temp / "piped.flac", changed = temp / "changed.flac";
    const juce::int64 length = 60 * 44100;
    ASSERT_TRUE (writeBytes (file, constantFlac (2, (uint64_t) length, false)));
    ASSERT_TRUE (writeBytes (changed, constantFlac (2, (uint64_t) length / 2, false)));

    juce::String why;
    StemOpenOptions first;
    auto opened = openRegularFileReader (sharedStemFormats(), file, &why, {}, &first);
    ASSERT_NE (opened, nullptr) << why;
    EXPECT_EQ (first.countedLength, length);
    // The file's path, and the file as it is: another file put at the path is counted anew.
    juce::String reason;
    const auto asOpened = platform::openRegularFileStream (file, reason);
    ASSERT_NE (asOpened, nullptr) << reason;
    EXPECT_EQ (first.countedOf, file.getFullPathName() + "|" + platform::regularFileIdentity (*asOpened));
    const auto wav = temp / "plain.wav";
    ASSERT_TRUE (writeBytes (wav, honestWav (1, 2, 48000, 16, 100)));
    StemOpenOptions plain = first;
    ASSERT_NE (openRegularFileReader (sharedStemFormats(), wav, &why, {}, &plain), nullptr) << why;
    EXPECT_EQ (plain.countedLength, -1) << "nothing was counted: nothing of the last open is said again";

    freeMiB = 0;
    EXPECT_EQ (openRegularFileReader (sharedStemFormats(), file, &why), nullptr) << "a count is refused now";
    StemOpenOptions known;
    known.knownLength = first.countedLength;
    known.knownLengthOf = first.countedOf;
    auto again = openRegularFileReader (sharedStemFormats(), file, &why, {}, &known);
    ASSERT_NE (again, nullptr) << why;
    EXPECT_EQ (again->lengthInSamples, length);
    EXPECT_EQ (known.countedLength, -1) << "nothing was counted";

    // Another file under the same options is counted as itself (and, with no memory, refused).
    auto other = openRegularFileReader (sharedStemFormats(), changed, &why, {}, &known);
    EXPECT_EQ (other, nullptr) << "took the other file's length: " << other->lengthInSamples;
    freeMiB = 2000;
    other = openRegularFileReader (sharedStemFormats(), changed, &why, {}, &known);
    ASSERT_NE (other, nullptr) << why;
    EXPECT_EQ (other->lengthInSamples, length / 2);
    setDecodeMemoryProbesForTesting ({}, {});
}
} // namespace quorvelle::test
