// The analysis jobs' output files, checked with outside tools: sox, flac and sha256sum.
#include "bridge/AnalysisJobs.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// Runs analysis jobs on generated or recorded audio and compares what they write or return with an
// independent reading of it. This helper starts a command, collects both its output streams as one
// text and hands back the exit code when asked. It reads the output to its end before waiting,
// because a child that fills its pipe would otherwise block and never exit. The first two tests
// pass the job's output file to such a command, while the last one needs no command and compares
// fingerprints across file formats.
juce::String run (const juce::StringArray& command, int* exitCode = nullptr)
{
    juce::ChildProcess process;
    EXPECT_TRUE (process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)) << command.joinIntoString (" ");
    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (30000);
    if (exitCode != nullptr)
        *exitCode = static_cast<int> (process.getExitCode());
    return output;
}
} // namespace

TEST (AnalysisJobsPeer, MonoWavIsWhatSoxReads)
{
    TempFolder dir;
    const auto stem = dir / "stem.wav";
    // The input differs from the expected output in channels and bit depth, so both conversions
    // are seen. Two seconds at 48000 Hz are 96000 frames; that count and the rate must come
    // through unchanged, which shows that this job does not resample.
    ASSERT_TRUE (writeAudioFile (stem, makeNoise (2, 48000 * 2, 0.3f), 48000.0, FixtureFormat::wav24));
    const auto out = dir / "mix.wav";
    const auto result = mixStemsForBpmJob ({ "m", out.getFullPathName(), { stem.getFullPathName() } }, basicFormatReaders());
    ASSERT_TRUE (static_cast<bool> (result.getProperty ("ok", false)));

    EXPECT_EQ (run ({ "sox", "--i", "-c", out.getFullPathName() }).trim(), "1");
    EXPECT_EQ (run ({ "sox", "--i", "-r", out.getFullPathName() }).trim(), "48000");
    EXPECT_EQ (run ({ "sox", "--i", "-b", out.getFullPathName() }).trim(), "16");
    EXPECT_EQ (run ({ "sox", "--i", "-s", out.getFullPathName() }).trim(), "96000");
}

TEST (AnalysisJobsPeer, SubtractionFlacPassesFlacTestAndItsHashMatches)
{
    TempFolder dir;
    const auto mix = dir / "mix.wav";
    const auto stem = dir / "stem.wav";
    ASSERT_TRUE (writeAudioFile (mix, makeNoise (2, 48000 * 3, 0.5f), 48000.0, FixtureFormat::wav16));
    // The stem is a mono FLAC file while the mix is a stereo WAV file, so the job has to match
    // formats and channel counts before it subtracts.
    ASSERT_TRUE (writeAudioFile (stem, makeSine (1, 48000 * 3, 48000.0, 330.0, 0.2f), 48000.0, FixtureFormat::flac16));

    SubtractJobRequest request;
    request.id = "s";
    request.originalPath = mix.getFullPathName();
    request.stemPaths = { stem.getFullPathName() };
    request.trackId = "t1";
    request.subfolder = "Songs/abc";
    request.filename = "song.wav";
    const auto result = subtractStemsJob (request, dir / "root", basicFormatReaders());
    ASSERT_TRUE (static_cast<bool> (result.getProperty ("ok", false))) << result.getProperty ("error", {}).toString();
    const auto path = result.getProperty ("path", {}).toString();

    // The start value is not zero, so a zero can only come from the finished command.
    int exitCode = -1;
    const auto flacOutput = run ({ "flac", "-t", path }, &exitCode);
    EXPECT_EQ (exitCode, 0) << flacOutput;
    // The tool prints the hash, a space and the path, so the text is cut at the first space. The
    // reported hash must cover the bytes of the finished file.
    EXPECT_EQ (run ({ "sha256sum", path }).upToFirstOccurrenceOf (" ", false, false), result.getProperty ("contentHash", {}).toString());
    // The 48000 Hz input comes out at 44100 Hz: 144000 frames become 132300, still three seconds.
    // The tolerance on the duration is about four frames.
    EXPECT_EQ (static_cast<int> (result.getProperty ("sampleRate", 0)), 44100);
    EXPECT_EQ (static_cast<int> (result.getProperty ("channels", 0)), 2);
    EXPECT_EQ (static_cast<int> (result.getProperty ("bitDepth", 0)), 16);
    EXPECT_NEAR (static_cast<double> (result.getProperty ("durationSeconds", 0.0)), 3.0, 1e-4);
}

// The fingerprint of a real recording is the same landmarks in every format the program reads:
// the compressed ones decode in line with the WAV (an MP3 read with its encoder's delay would
// share almost none of them).
TEST (AnalysisJobsPeer, CompressedFormatsFingerprintLikeTheWav)
{
    const char* source = std::getenv ("QUORVELLE_SOURCE_DIR");
    const auto corpus = juce::File (juce::String (source != nullptr ? source : "")).getChildFile ("tests/corpus/node_modules/audio-lena");
    ASSERT_TRUE (corpus.getChildFile ("lena.wav").existsAsFile()) << "the recording corpus is missing: run scripts/setup-peer.sh";

    auto landmarks = [&] (const char* name) {
        // The last field is false so that the job leaves the recording in place for later runs.
        const auto result = fingerprintAudioFileJob ({ name, corpus.getChildFile (name).getFullPathName(), false }, basicFormatReaders());
        EXPECT_TRUE (static_cast<bool> (result.getProperty ("ok", false))) << name << ": " << juce::JSON::toString (result);
        std::set<std::pair<juce::int64, juce::int64>> found;
        const auto hashes = result.getProperty ("hashes", {});
        const auto offsets = result.getProperty ("offsets", {});
        // A landmark is a hash together with its offset, so the same sound at a shifted time does
        // not count as shared. The set also drops repeated pairs.
        for (int i = 0; i < hashes.size() && i < offsets.size(); ++i)
            found.insert ({ static_cast<juce::int64> (hashes[i]), static_cast<juce::int64> (offsets[i]) });
        return found;
    };
    const auto wav = landmarks ("lena.wav");
    // Without this floor an empty WAV result would let each comparison below pass, as zero shared
    // landmarks would be enough.
    ASSERT_GT (wav.size(), 100u);
    for (const char* name : { "lena.mp3", "lena.m4a", "lena.opus", "lena.webm", "lena.caf" })
    {
        const auto other = landmarks (name);
        std::size_t shared = 0;
        for (const auto& landmark : other)
            shared += wav.count (landmark);
        // Whole numbers express 80 percent: with 200 WAV landmarks at least 160 must be shared,
        // since 1600 >= 1600. Extra landmarks in the other format are not counted against it.
        EXPECT_GE (shared * 10, wav.size() * 8) << name << " shares " << shared << " of " << wav.size();
    }
}
