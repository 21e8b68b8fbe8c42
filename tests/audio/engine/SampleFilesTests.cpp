// The one road by which sample files from outside become audio for the banks and the indications:
// the checked readers (regular files, bounded shapes, a length no longer than the audio present),
// the memory claimed before it is allocated, and refusals answered with their reason.
#include "audio/engine/SampleFiles.h"
#include "audio/loading/AudioFormats.h"
#include "audio/loading/DecodeMemory.h"
#include "platform/AssetFiles.h"
#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr int64_t mib = 1024 * 1024;

// 8-bit mono at 48 kHz whose data chunk claims 0xFFFFFFFF bytes and holds 8.
std::string dataPastTheEnd()
{
    std::string out = "RIFF";
    hostile::put (out, 44, 4);
    out += "WAVE" + hostile::fmtChunk (1, 1, 48000, 8) + "data";
    hostile::put (out, 0xFFFFFFFFu, 4);
    out.append (8, '\x80');
    return out;
}

// Free memory that leaves the reserve (600 MiB of a 2 GiB machine) and 100 KiB more, while it lives.
struct ScarceMemory
{
    ScarceMemory() { setDecodeMemoryProbesForTesting ([] { return 600 * mib + 100 * 1024; }, [] { return 2048 * mib; }); }
    ~ScarceMemory() { setDecodeMemoryProbesForTesting (nullptr, nullptr); }
};
} // namespace

TEST (SampleFiles, AnIndicationIsDecodedAndConvertedOnlyThroughTheCheckedRoad)
{
    TempFolder temp;
    juce::AudioFormatManager formats;
    registerAudioFormats (formats);

    const auto good = temp / "good.wav", long10s = temp / "long.wav", past = temp / "past.wav", fifo = temp / "fifo.wav", wide = temp / "wide.wav",
               slow = temp / "slow.wav", text = temp / "text.wav";
    ASSERT_TRUE (writeAudioFile (good, makeSine (2, 4410, 44100.0, 440.0, 0.5f), 44100.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (long10s, makeSine (1, 480000, 48000.0, 440.0, 0.5f), 48000.0, FixtureFormat::wav16));
    ASSERT_TRUE (hostile::writeBytes (past, dataPastTheEnd()));
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (hostile::writeBytes (wide, hostile::honestWav (1, 200, 48000, 16, 10)));
    ASSERT_TRUE (hostile::writeBytes (slow, hostile::honestWav (1, 1, 1, 16, 10)));
    ASSERT_TRUE (text.replaceWithText ("not audio"));

    const struct
    {
        const char* name;
        juce::File file;
        bool scarce;            // free memory leaves 100 KiB above the reserve
        int decoded;            // samples (at most, for a file that lies about its length), -1 refused
        const char* why;        // part of the refusal
    } rows[] = {
        { "a good WAV at 44.1 kHz", good, false, 4410, "" },
        // Never the 4 GiB its header claims: the 8 samples it holds.
        { "a WAV whose data size runs past its end", past, false, 8, "" },
        { "a FIFO", fifo, false, -1, "regular" },
        { "200 channels", wide, false, -1, "channels" },
        { "a rate of 1 Hz", slow, false, -1, "rate" },
        { "bytes no format reads", text, false, -1, "" },
        { "a recording beyond free memory", long10s, true, -1, "not enough memory" },
        { "a small one in the same memory", good, true, 4410, "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        std::optional<ScarceMemory> scarce;
        if (row.scarce)
            scarce.emplace();
        CueAudioSource::PreparedIndication prepared;
        juce::String why;
        bool opened = false;
        const bool ok = sampleFiles::prepareIndication (formats, row.file, 48000.0, prepared, why, opened);
        ASSERT_EQ (ok, row.decoded >= 0) << why;
        EXPECT_TRUE (why.containsIgnoreCase (row.why)) << why;
        if (! ok)
            continue;
        ASSERT_NE (prepared.decoded.buffer, nullptr);
        const auto length = prepared.decoded.buffer->getNumSamples();
        EXPECT_GT (length, 0);
        EXPECT_LE (length, row.decoded);
        ASSERT_NE (prepared.converted, nullptr);
        EXPECT_EQ (prepared.convertedRate, 48000.0);
        const auto fileRate = prepared.decoded.fileRate;
        EXPECT_EQ (prepared.converted->getNumSamples(), fileRate == 48000.0 ? length : samples::convertedLength (length, fileRate, 48000.0));
    }
}

TEST (SampleFiles, ABankFileIsReadWholeOnlyOnceAdmittedAndScrambledFoldersAreReadInTheClear)
{
    TempFolder temp;
    juce::AudioFormatManager formats;
    registerAudioFormats (formats);
    const auto plainRoot = temp / "public", scrambledRoot = temp / "frontend";
    const auto good = plainRoot.getChildFile ("clicks/clic_high.wav"), past = plainRoot.getChildFile ("clicks/past.wav"),
               text = plainRoot.getChildFile ("clicks/text.wav"), fifo = plainRoot.getChildFile ("clicks/fifo.wav"),
               missing = plainRoot.getChildFile ("clicks/missing.wav"), scrambled = scrambledRoot.getChildFile ("clicks/clic_high.wav");
    ASSERT_TRUE (writeAudioFile (good, makeSine (1, 120, 48000.0, 997.0, 0.9f), 48000.0, FixtureFormat::wav24));
    ASSERT_TRUE (hostile::writeBytes (past, dataPastTheEnd()));
    ASSERT_TRUE (text.replaceWithText ("not audio"));
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (scrambled.getParentDirectory().createDirectory());
    ASSERT_TRUE (good.copyFileTo (scrambled));
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (scrambled.loadFileAsData (bytes));
        decipherAsset (bytes.getData(), bytes.getSize(), "clicks/clic_high.wav");
        ASSERT_TRUE (scrambled.replaceWithData (bytes.getData(), bytes.getSize()));
        ASSERT_TRUE (scrambledRoot.getChildFile (".encrypted").create());
    }
    const auto bigFile = plainRoot.getChildFile ("clicks/big.wav");
    ASSERT_TRUE (writeAudioFile (bigFile, makeSine (1, 480000, 48000.0, 440.0, 0.5f), 48000.0, FixtureFormat::wav16));

    const struct
    {
        const char* name;
        juce::File root, file;
        bool scarce;
        int decoded;      // samples (at most, for a file that lies about its length), -1 none
        bool unreadable;  // the bank logs "cannot read"
        const char* why;  // part of the refusal ("": none said)
    } rows[] = {
        { "a plain click", juce::File(), good, false, 120, false, "" },
        { "a scrambled click", scrambledRoot, scrambled, false, 120, false, "" },
        { "a data size past the end", juce::File(), past, false, 8, false, "" },
        { "bytes no format reads", juce::File(), text, false, -1, false, "" },
        { "a FIFO", juce::File(), fifo, false, -1, true, "" },
        { "a missing file", juce::File(), missing, false, -1, true, "" },
        { "samples beyond free memory", juce::File(), bigFile, true, -1, false, "not enough memory" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        std::optional<ScarceMemory> scarce;
        if (row.scarce)
            scarce.emplace();
        juce::AudioBuffer<float> decoded;
        double rate = 0.0;
        bool unreadable = false;
        juce::String why;
        const bool ok = sampleFiles::decodeAssetFile (formats, row.root, row.file, decoded, rate, unreadable, why);
        ASSERT_EQ (ok, row.decoded >= 0) << why;
        EXPECT_EQ (unreadable, row.unreadable);
        EXPECT_TRUE (why.contains (row.why)) << why;
        if (! ok)
            continue;
        EXPECT_GT (decoded.getNumSamples(), 0);
        EXPECT_LE (decoded.getNumSamples(), row.decoded);
        EXPECT_EQ (rate, 48000.0);
        if (row.decoded == 120) // the tone itself, read in the clear
        {
            EXPECT_EQ (decoded.getNumSamples(), 120);
            EXPECT_NEAR (decoded.getMagnitude (0, 0, 120), 0.9f, 0.01f);
        }
    }
}

// A file that lasts longer than a sample may is refused from the length its reader gives, before
// any memory is claimed for its samples (the 80 KB FLAC of 358,476,450 samples at 8 kHz, as an
// indication and as a bank file; an honest WAV one second past the bound). A conversion claims its
// memory like the decode: the decode that fits is refused its conversion when that does not. A stop
// is answered between the pieces of the clearing.
TEST (SampleFiles, LengthsPastTheBoundAreRefusedBeforeAnyClaimAndConversionsAreClaimed)
{
    TempFolder temp;
    juce::AudioFormatManager formats;
    registerAudioFormats (formats);
    const auto repro = juce::File (QUORVELLE_SAMPLE_FIXTURES).getChildFile ("flac-8k-358m-samples.flac");
    ASSERT_TRUE (repro.existsAsFile());
    const auto pastTheBound = temp / "past-the-bound.wav", at44k = temp / "at44k.wav", atTheBound = temp / "at-the-bound.wav";
    ASSERT_TRUE (hostile::writeBytes (pastTheBound, hostile::honestWav (1, 1, 8000, 8, 901 * 8000, '\x80')));
    ASSERT_TRUE (hostile::writeBytes (atTheBound, hostile::honestWav (1, 1, 8000, 8, 900 * 8000, '\x80')));
    ASSERT_TRUE (writeAudioFile (at44k, makeSine (1, 441000, 44100.0, 440.0, 0.5f), 44100.0, FixtureFormat::wav16));
    const int64_t decodeBytes = 441000 * 4;

    const struct
    {
        const char* name;
        juce::File file;
        int64_t freeAboveReserve; // -1: the machine's own memory
        bool stop;
        const char* why;          // part of the refusal; "" loaded
        double deviceRate;
        int claims;               // memory was asked for: 1 yes, 0 no, -1 either (the reader's own length probe asks)
        bool opens;               // a reader opened (false: the open itself refused)
    } rows[] = {
        // Its header claims far more samples than its 80 KB could hold: the open counts them by
        // decoding and stops at the longest sample the program holds, not at the longest stem.
        { "358,476,450 samples at 8 kHz", repro, -1, false, "it decodes to more than 15 minutes, the longest sample this program holds", 48000.0, -1,
          false },
        { "one second past the bound", pastTheBound, -1, false, "longer than the 900 s a sample may last", 48000.0, 0, true },
        { "right at the bound", atTheBound, -1, false, "", 8000.0, 1, true },
        { "a decode that fits and a conversion that does not", at44k, decodeBytes + 64 * 1024, false, "not enough memory", 48000.0, 1, true },
        { "both fit", at44k, 3 * decodeBytes, false, "", 48000.0, 1, true },
        { "stopped", at44k, -1, true, "stopped", 48000.0, -1, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        std::atomic<int> claimsAsked { 0 };
        setDecodeMemoryProbesForTesting (
            [&] {
                ++claimsAsked;
                return row.freeAboveReserve < 0 ? (int64_t) 64 * 1024 * mib : 600 * mib + row.freeAboveReserve;
            },
            [] { return 2048 * mib; });
        CueAudioSource::PreparedIndication prepared;
        juce::String why;
        bool opened = false;
        const StopCheck stop { [&row] { return row.stop; } };
        const bool ok = sampleFiles::prepareIndication (formats, row.file, row.deviceRate, prepared, why, opened, stop);
        EXPECT_EQ (opened, row.opens);
        EXPECT_EQ (ok, juce::String (row.why).isEmpty()) << why;
        EXPECT_TRUE (why.contains (row.why)) << why;
        if (row.claims >= 0)
            EXPECT_EQ (claimsAsked.load() > 0, row.claims == 1);
        EXPECT_EQ (claimedDecodeBytes(), 0);
        if (ok)
        {
            const auto length = prepared.decoded.buffer->getNumSamples();
            const auto fileRate = prepared.decoded.fileRate;
            EXPECT_EQ (prepared.converted->getNumSamples(), fileRate == row.deviceRate ? length : samples::convertedLength (length, fileRate, row.deviceRate));
        }

        // The bank road refuses the same files for the same reason.
        if (row.file == repro || row.file == pastTheBound)
        {
            juce::AudioBuffer<float> decoded;
            double rate = 0.0;
            bool unreadable = false;
            juce::String bankWhy;
            EXPECT_FALSE (sampleFiles::decodeAssetFile (formats, juce::File(), row.file, decoded, rate, unreadable, bankWhy));
            EXPECT_FALSE (unreadable);
            EXPECT_TRUE (bankWhy.contains (row.why)) << bankWhy;
            EXPECT_EQ (decoded.getNumSamples(), 0);
        }
        setDecodeMemoryProbesForTesting (nullptr, nullptr);
    }
}
