// The analysis job bodies on generated files, with readers and output streams that fail on purpose.
#include "bridge/AnalysisJobs.h"

#include "audio/loading/DecodeMemory.h"
#include "platform/CheckedWrite.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// Wraps a real reader; the read that touches sample `failAt` fails.
class FailingReader final : public juce::AudioFormatReader
{
public:
    // The base class is initialised first, so innerIn can still be asked for its format name
    // before it is moved. The base gets no stream because the wrapped reader keeps its own. The
    // header fields are copied because callers read them directly from this object.
    FailingReader (std::unique_ptr<juce::AudioFormatReader> innerIn, juce::int64 failAtIn, const juce::String& formatName = {})
        : juce::AudioFormatReader (nullptr, formatName.isEmpty() ? innerIn->getFormatName() : formatName),
          inner (std::move (innerIn)), failAt (failAtIn)
    {
        sampleRate = inner->sampleRate;
        bitsPerSample = inner->bitsPerSample;
        lengthInSamples = inner->lengthInSamples;
        numChannels = inner->numChannels;
        usesFloatingPointData = inner->usesFloatingPointData;
    }
    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int num) override
    {
        // The range includes its start and excludes its end: a read of 1000 samples from 500 fails
        // for failAt 500 to 1499. A repeated read over the same sample fails again, so trying once
        // more does not help a caller.
        if (start <= failAt && failAt < start + num)
            return false;
        return inner->readSamples (dest, numDest, offset, start, num);
    }

private:
    std::unique_ptr<juce::AudioFormatReader> inner;
    juce::int64 failAt;
};

// Readers of the basic formats, except that `file` fails at `failAt` (and, given a format name,
// claims to be of that format).
AudioReaderFactory failingFor (const juce::File& file, juce::int64 failAt, const juce::String& formatName = {})
{
    // The arguments are captured by value because the factory may be called after this function
    // has returned. A file that no basic format can read stays null and is not wrapped.
    return [file, failAt, formatName] (const juce::File& f) -> std::unique_ptr<juce::AudioFormatReader> {
        auto reader = basicFormatReaders() (f);
        if (reader != nullptr && f == file)
            return std::make_unique<FailingReader> (std::move (reader), failAt, formatName);
        return reader;
    };
}

// Makes every checked write of its scope fail once `limit` bytes of a file are written.
struct WritesFailAfter
{
    // The limit is kept outside this object, so the destructor has to reset it to -1. Otherwise
    // later writes, such as those of the next fixture, would fail as well.
    explicit WritesFailAfter (juce::int64 limit) { platform::setWriteFailureAtByteForTesting (limit); }
    ~WritesFailAfter() { platform::setWriteFailureAtByteForTesting (-1); }
};

juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData (block);
    return block;
}

juce::File writeFixture (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    // A fatal assertion cannot be used in a function that returns a value, so a failed write is
    // only recorded and the test goes on.
    EXPECT_TRUE (writeAudioFile (file, buffer, rate, FixtureFormat::wav16)) << file.getFullPathName();
    return file;
}

SubtractJobRequest subtractRequest (const juce::File& original, juce::StringArray stems)
{
    SubtractJobRequest r;
    r.id = "s1";
    r.originalPath = original.getFullPathName();
    r.stemPaths = std::move (stems);
    r.trackId = "t1";
    r.subfolder = "Songs/abc";
    // The name has two dots to show that just the last extension is replaced: with track t1 the
    // output is Songs/abc/song.final_t1.flac below the root.
    r.filename = "song.final.wav";
    r.computeRms = true;
    return r;
}

juce::String prop (const juce::var& v, const char* key)
{
    // A missing property reads as empty text, so a job that fails without an error message does
    // not match any expected text.
    return v.getProperty (key, {}).toString();
}
} // namespace

TEST (SubtractStemsJob, ReadFailuresOfTheFullMixFailTheJob)
{
    // The output rate is 44100 Hz, so the first rate goes through unchanged and the second has to
    // be resampled. Both ways must handle a failed read alike.
    for (const double rate : { 44100.0, 48000.0 })
    {
        TempFolder dir;
        // Three seconds are 132300 or 144000 frames, so sample 70000 lies well inside the file at
        // both rates.
        const auto mix = writeFixture (dir / "mix.wav", makeNoise (2, static_cast<int> (rate * 3), 0.5f), rate);
        const auto stem = writeFixture (dir / "stem.wav", makeNoise (2, static_cast<int> (rate * 3), 0.1f, 2), rate);
        const auto root = dir / "root";
        for (const juce::int64 failAt : { juce::int64 { 10 }, juce::int64 { 70000 } }) // first and second block
        {
            const auto result = subtractStemsJob (subtractRequest (mix, { stem.getFullPathName() }), root, failingFor (mix, failAt));
            // The default is the opposite of the expected value, here and in the checks like it,
            // so a result without "ok" fails the test too.
            EXPECT_FALSE (static_cast<bool> (result.getProperty ("ok", true))) << rate << " " << failAt;
            EXPECT_EQ (prop (result, "error"), "no se pudo leer el original");
            EXPECT_FALSE (root.getChildFile ("Songs/abc/song.final_t1.flac").exists());
        }
    }
}

// An MP3 reader's length is only an estimate: a read that fails where the estimate says the file
// ends means the file was shorter, and the rest reads as silence. A failure before that still
// fails the job.
TEST (SubtractStemsJob, AnEstimatedLengthMayEndEarlyButNotFailEarly)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        TempFolder dir;
        const int length = static_cast<int> (rate * 3);
        const auto mix = writeFixture (dir / "mix.wav", makeNoise (2, length, 0.5f), rate);
        // Subtracting silence leaves the mix as it was, so the output can be judged directly
        // against the input.
        const auto quiet = writeFixture (dir / "quiet.wav", makeSilence (2, length), rate);
        const auto root = dir / "root";
        const juce::String mp3 = "MP3 file";

        const auto early = subtractStemsJob (subtractRequest (mix, { quiet.getFullPathName() }), root, failingFor (mix, 70000, mp3));
        EXPECT_FALSE (static_cast<bool> (early.getProperty ("ok", true))) << rate;
        EXPECT_EQ (prop (early, "error"), "no se pudo leer el original");

        // The failing sample is the same as in the next run, and only the claimed format name
        // differs. This shows that the name decides whether an early end is accepted.
        const auto wavEnd = subtractStemsJob (subtractRequest (mix, { quiet.getFullPathName() }), root, failingFor (mix, length - 1));
        EXPECT_FALSE (static_cast<bool> (wavEnd.getProperty ("ok", true))) << "a WAV length is exact, " << rate;

        const auto atEnd = subtractStemsJob (subtractRequest (mix, { quiet.getFullPathName() }), root, failingFor (mix, length - 1, mp3));
        ASSERT_TRUE (static_cast<bool> (atEnd.getProperty ("ok", false))) << rate << " " << prop (atEnd, "error");

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> out (formats.createReaderFor (juce::File (prop (atEnd, "path"))));
        ASSERT_NE (out, nullptr);
        const int n = static_cast<int> (out->lengthInSamples);
        // The length stays that of the estimate even though the last read failed. Both rates give
        // 132300 frames; for the second it is 144000 * 44100 / 48000, and adding 0.5 rounds to the
        // nearest frame.
        EXPECT_EQ (n, static_cast<int> (length * 44100.0 / rate + 0.5));
        juce::AudioBuffer<float> written (2, n);
        ASSERT_TRUE (out->read (&written, 0, n, 0, true, true));
        EXPECT_GT (written.getMagnitude (0, 44100), 0.3f) << "the mix before the failed read is kept";
        // Exact zero is expected, not merely a low level: the frames of the failed read must not
        // hold leftovers of an earlier block.
        EXPECT_EQ (written.getMagnitude (n - 256, 256), 0.0f) << "what the failed read held is silence";
    }
}

TEST (SubtractStemsJob, AnUnreadableStemIsSkippedWithoutATrace)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        TempFolder dir;
        const auto mix = writeFixture (dir / "mix.wav", makeNoise (2, static_cast<int> (rate * 3), 0.5f), rate);
        const auto good = writeFixture (dir / "good.wav", makeNoise (2, static_cast<int> (rate * 3), 0.2f, 2), rate);
        const auto bad = writeFixture (dir / "bad.wav", makeNoise (2, static_cast<int> (rate * 3), 0.2f, 3), rate);

        // This run without the bad stem is the reference. The two runs write below different
        // roots, so neither replaces the other's file.
        const auto without = subtractStemsJob (subtractRequest (mix, { good.getFullPathName() }), dir / "a", basicFormatReaders());
        ASSERT_TRUE (static_cast<bool> (without.getProperty ("ok", false))) << prop (without, "error");
        // The bad stem fails in its second block, after its first block could have been subtracted.
        const auto with = subtractStemsJob (subtractRequest (mix, { bad.getFullPathName(), good.getFullPathName() }), dir / "b",
                                            failingFor (bad, 70000));
        ASSERT_TRUE (static_cast<bool> (with.getProperty ("ok", false))) << prop (with, "error");
        // Equal hashes mean that the files match byte for byte. Had the bad stem's first block
        // stayed subtracted, the output would differ.
        EXPECT_EQ (prop (with, "contentHash"), prop (without, "contentHash")) << rate;
        EXPECT_EQ (prop (with, "rmsDbFs"), prop (without, "rmsDbFs"));
    }
}

TEST (SubtractStemsJob, OutputStaysBelowTheStorageRoot)
{
    TempFolder dir;
    const auto mix = writeFixture (dir / "mix.wav", makeSine (1, 44100, 44100.0, 440.0, 0.5f), 44100.0);
    const auto root = dir / "root";

    auto request = subtractRequest (mix, { mix.getFullPathName() });
    // From the root this path goes into Songs, up to the root, up again to the test folder and
    // then to "escape", which is the folder checked below.
    request.subfolder = "Songs/../../escape";
    const auto refused = subtractStemsJob (request, root, basicFormatReaders());
    EXPECT_FALSE (static_cast<bool> (refused.getProperty ("ok", true)));
    // The two escaped bytes form one accented letter in UTF-8. They need the explicit pointer
    // type, because a plain char literal is taken as ASCII by juce::String.
    EXPECT_EQ (prop (refused, "error"), juce::String (juce::CharPointer_UTF8 ("subcarpeta inv\xc3\xa1lida")));
    // The level is reported although the output was refused. The difference is zero throughout,
    // which has no finite level in decibels, so the job gives -300 instead.
    EXPECT_DOUBLE_EQ (static_cast<double> (refused.getProperty ("rmsDbFs", 0.0)), -300.0) << "subtracting the mix from itself";
    EXPECT_FALSE ((dir / "escape").exists());

    // Unlike a step upwards, single dots and doubled or trailing slashes are harmless and are
    // dropped, leaving Songs/abc. The track id goes into the file name, so its slashes must not
    // move the file either.
    request.subfolder = "./Songs//./abc/";
    request.trackId = "../../t1";
    const auto ok = subtractStemsJob (request, root, basicFormatReaders());
    ASSERT_TRUE (static_cast<bool> (ok.getProperty ("ok", false))) << prop (ok, "error");
    const juce::File out (prop (ok, "path"));
    EXPECT_TRUE (out.isAChildOf (root.getChildFile ("Songs/abc"))) << out.getFullPathName();
    EXPECT_TRUE (out.existsAsFile());
}

TEST (AnalysisJobOutputs, FailedWritesKeepTheOldFileAndLeaveNoTemporary)
{
    TempFolder dir;
    const auto mix = writeFixture (dir / "mix.wav", makeNoise (2, 44100 * 2, 0.5f), 44100.0);
    const auto stem = writeFixture (dir / "stem.wav", makeNoise (2, 44100 * 2, 0.1f, 4), 44100.0);

    // Subtraction: a first run writes the track, a second one fails half-way.
    const auto root = dir / "root";
    const auto first = subtractStemsJob (subtractRequest (mix, { stem.getFullPathName() }), root, basicFormatReaders());
    ASSERT_TRUE (static_cast<bool> (first.getProperty ("ok", false)));
    const juce::File track (prop (first, "path"));
    // The bytes are taken before the second run, since that run aims at the same path and could
    // alter the file.
    const auto before = bytesOf (track);
    // Only a missing stem: the new track would be the full mix itself, so its bytes differ.
    const auto failed = [&] {
        // The lambda is called at once so that the limit covers this job alone and is lifted
        // before the checks. Half of the old size lets the writing begin and then fail part of the
        // way through.
        WritesFailAfter limit (before.getSize() / 2);
        return subtractStemsJob (subtractRequest (mix, { (dir / "none.wav").getFullPathName() }), root, basicFormatReaders());
    }();
    EXPECT_EQ (prop (failed, "error"), "fallo al escribir el FLAC");
    EXPECT_EQ (bytesOf (track), before);
    // The one entry is the old track. The count is taken twice, without and with hidden files, so
    // a failure tells which kind was left behind.
    EXPECT_EQ (track.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (track.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1) << "no hidden temporary";

    // Mix for tempo analysis: same.
    const auto out = dir / "mix-out.wav";
    MixForBpmJobRequest mixRequest { "m1", out.getFullPathName(), { mix.getFullPathName() } };
    ASSERT_TRUE (static_cast<bool> (mixStemsForBpmJob (mixRequest, basicFormatReaders()).getProperty ("ok", false)));
    const auto oldMix = bytesOf (out);
    // A different input makes sure that a replaced file would have other bytes; with the same
    // input an overwrite could not be noticed.
    mixRequest.paths = { stem.getFullPathName() };
    const auto mixFailed = [&] {
        // Two seconds of 16-bit mono take 176400 bytes of samples, so a limit of 1000 is past the
        // header and early in the audio.
        WritesFailAfter limit (1000);
        return mixStemsForBpmJob (mixRequest, basicFormatReaders());
    }();
    EXPECT_EQ (prop (mixFailed, "error"), "fallo al escribir el WAV");
    EXPECT_EQ (bytesOf (out), oldMix);
    // Only files directly in the folder are counted, so the storage root with its track does not
    // add to the three.
    EXPECT_EQ (dir.folder().getNumberOfChildFiles (juce::File::findFiles, "*"), 3) << "mix, stem, mix-out";
}

TEST (MixStemsForBpmJob, PeakGuardAndFailures)
{
    TempFolder dir;
    // Both files hold the same sine, one mono and one stereo. Each counts as 0.95 once folded to
    // mono, so they add up to 1.9 and need a gain of 0.5 to stay in range. The tolerance below
    // leaves room for rounding to 16 bits.
    const auto a = writeFixture (dir / "a.wav", makeSine (1, 44100, 44100.0, 100.0, 0.95f), 44100.0);
    const auto b = writeFixture (dir / "b.wav", makeSine (2, 44100, 44100.0, 100.0, 0.95f), 44100.0);
    const auto out = dir / "out.wav";
    const auto result = mixStemsForBpmJob ({ "m", out.getFullPathName(), { a.getFullPathName(), b.getFullPathName() } }, basicFormatReaders());
    ASSERT_TRUE (static_cast<bool> (result.getProperty ("ok", false))) << prop (result, "error");
    double rate = 0;
    const auto written = readAudioFile (out, &rate);
    EXPECT_EQ (rate, 44100.0);
    EXPECT_EQ (written.getNumChannels(), 1);
    EXPECT_NEAR (written.getMagnitude (0, 0, written.getNumSamples()), 0.95f, 1e-3f) << "peak 1.9 scaled to 0.95";
    EXPECT_EQ (static_cast<juce::int64> (result.getProperty ("sizeBytes", 0)), out.getSize());
    EXPECT_DOUBLE_EQ (static_cast<double> (result.getProperty ("durationSeconds", 0.0)), 1.0);

    const auto none = mixStemsForBpmJob ({ "m", out.getFullPathName(), {} }, basicFormatReaders());
    EXPECT_EQ (prop (none, "error"), "sin stems decodificados");
    // The output path is returned in Base64 on failure too, so a caller can still tell which
    // request the answer belongs to.
    EXPECT_EQ (prop (none, "outPathB64"), juce::Base64::toBase64 (out.getFullPathName()));
    // The folder of the output must already exist. The job reports an error instead of creating
    // it.
    const auto noFolder = mixStemsForBpmJob ({ "m", (dir / "missing/out.wav").getFullPathName(), { a.getFullPathName() } }, basicFormatReaders());
    EXPECT_EQ (prop (noFolder, "error"), "no se pudo crear el archivo de salida");
}

TEST (GroupLoudnessJob, ChannelsAndFilesAdd)
{
    TempFolder dir;
    const auto mono = writeFixture (dir / "mono.wav", makeSine (1, 44100 * 3, 44100.0, 997.0, 0.1f), 44100.0);
    const auto stereo = writeFixture (dir / "stereo.wav", makeSine (2, 44100 * 3, 44100.0, 997.0, 0.1f), 44100.0);
    const auto loudness = [&] (juce::StringArray paths) { return measureGroupLoudnessJob ({ "l", "g", std::move (paths) }, basicFormatReaders()); };

    // The missing file is skipped and not counted, so this result serves as the level of the mono
    // file alone.
    const auto one = loudness ({ mono.getFullPathName(), (dir / "missing.wav").getFullPathName() });
    EXPECT_EQ (static_cast<int> (one.getProperty ("decoded", -1)), 1);
    const auto two = loudness ({ stereo.getFullPathName() });
    const auto twice = loudness ({ mono.getFullPathName(), mono.getFullPathName() });
    const double base = one.getProperty ("loudnessLufs", 0.0);
    // Two equal channels, or the same file twice, add sample by sample to double the amplitude,
    // and 20 * log10 (2) is 6.02 dB. Adding their powers would give just 3.01 dB, so this check
    // tells the two ways apart.
    EXPECT_NEAR (static_cast<double> (two.getProperty ("loudnessLufs", 0.0)) - base, 6.02, 0.01);
    EXPECT_NEAR (static_cast<double> (twice.getProperty ("loudnessLufs", 0.0)) - base, 6.02, 0.01);

    // Having nothing to measure is not an error: "ok" says that the job ran, and "valid" says
    // whether the loudness may be used.
    const auto empty = loudness ({});
    EXPECT_TRUE (static_cast<bool> (empty.getProperty ("ok", false)));
    EXPECT_FALSE (static_cast<bool> (empty.getProperty ("valid", true)));
    EXPECT_EQ (static_cast<int> (empty.getProperty ("decoded", -1)), 0);
}

TEST (FingerprintJob, FoldsChannelsAndReportsFailures)
{
    TempFolder dir;
    const auto noise = makeNoise (1, 44100 * 4, 0.5f);
    // Both channels are copies of the mono noise, so folding them gives the same signal again and
    // the hashes must agree in value and order.
    juce::AudioBuffer<float> stereo (2, noise.getNumSamples());
    stereo.copyFrom (0, 0, noise, 0, 0, noise.getNumSamples());
    stereo.copyFrom (1, 0, noise, 0, 0, noise.getNumSamples());
    const auto monoFile = writeFixture (dir / "mono.wav", noise, 44100.0);
    const auto stereoFile = writeFixture (dir / "stereo.wav", stereo, 44100.0);

    const auto a = fingerprintAudioFileJob ({ "1", monoFile.getFullPathName(), false }, basicFormatReaders());
    const auto b = fingerprintAudioFileJob ({ "2", stereoFile.getFullPathName(), false }, basicFormatReaders());
    ASSERT_TRUE (static_cast<bool> (a.getProperty ("ok", false)));
    EXPECT_GT (a.getProperty ("hashes", {}).size(), 0);
    EXPECT_EQ (juce::JSON::toString (a.getProperty ("hashes", {})), juce::JSON::toString (b.getProperty ("hashes", {})));
    // Hashes and offsets are parallel lists: entry i of one belongs to entry i of the other.
    EXPECT_EQ (a.getProperty ("hashes", {}).size(), a.getProperty ("offsets", {}).size());
    EXPECT_DOUBLE_EQ (static_cast<double> (a.getProperty ("durationSeconds", 0.0)), 4.0);

    const auto text = dir / "text.wav";
    // The extension says WAV but the content does not, so the result shows that the content
    // decides.
    text.replaceWithText ("not audio");
    EXPECT_EQ (prop (fingerprintAudioFileJob ({ "3", text.getFullPathName(), true }, basicFormatReaders()), "error"), "unsupported_format");
    EXPECT_FALSE (text.exists()) << "deleted after reading, also on failure";
    // A folder exists but is not a file, so it is reported like a missing one.
    EXPECT_EQ (prop (fingerprintAudioFileJob ({ "4", dir.folder().getFullPathName(), false }, basicFormatReaders()), "error"), "file_not_found");
    // The fingerprint job does not accept a file URL, although resolveAudioPath does, so callers
    // have to give it a plain path.
    EXPECT_EQ (prop (fingerprintAudioFileJob ({ "5", "file://" + monoFile.getFullPathName(), false }, basicFormatReaders()), "error"),
               "file_not_found");
    // The file has 176400 samples, so the failure at 70000 comes in the middle. An incomplete read
    // must not yield a partial fingerprint.
    EXPECT_EQ (prop (fingerprintAudioFileJob ({ "6", monoFile.getFullPathName(), false }, failingFor (monoFile, 70000)), "error"), "read_failed");
    // This file has a valid header and no samples, so it can be opened. It gets its own error,
    // apart from the one for unknown formats.
    const auto emptyFile = writeFixture (dir / "empty.wav", makeSilence (1, 0), 44100.0);
    EXPECT_EQ (prop (fingerprintAudioFileJob ({ "7", emptyFile.getFullPathName(), false }, basicFormatReaders()), "error"), "empty_audio");
}

// A job's buffer is claimed against free memory before it is allocated, and counted once: from the
// moment its zeros are written the system counts it (here, free memory falls exactly as this
// process's resident memory grows), so another decode claiming while the file is read sees it once,
// not once as used and once more as claimed.
TEST (AnalysisJobs, ABufferIsCountedOnceWhileItsFileIsRead)
{
    constexpr juce::int64 mib = 1024 * 1024;
    // The free memory starts at 600 + 32 + 32 + 16 = 680 MiB. Once the buffer is written 648
    // remain, and the other claim leaves 616, which is above the reserve. If the buffer also still
    // counted as claimed, just 584 would be left and the other decode would be refused.
    constexpr juce::int64 buffer = 32 * mib, other = 32 * mib, reserve = 600 * mib, slack = 16 * mib;
    const auto resident = []
    {
        // The first field of statm is the total size and the second the resident part. Both are in
        // pages, hence the multiplication by the page size.
        juce::int64 size = 0, pages = 0;
        std::ifstream ("/proc/self/statm") >> size >> pages;
        return pages * (juce::int64) ::sysconf (_SC_PAGESIZE);
    };

    // Silence at 16 kHz of `buffer` bytes as floats; its first read makes the other decode's claim.
    struct ClaimingReader final : public juce::AudioFormatReader
    {
        // The answer is stored through a reference because the job owns the reader and destroys it
        // before the test looks at the result.
        explicit ClaimingReader (std::optional<bool>& admittedIn) : juce::AudioFormatReader (nullptr, "Silence"), admitted (admittedIn)
        {
            sampleRate = 16000.0;
            bitsPerSample = 16;
            lengthInSamples = buffer / (juce::int64) sizeof (float);
            numChannels = 1;
        }
        bool readSamples (int* const* dest, int numDest, int offset, juce::int64, int num) override
        {
            // Only the first read makes the claim; later reads keep its answer. The claim object
            // is a temporary that does not outlive this statement.
            if (! admitted.has_value())
                admitted = claimDecodeMemory (other).isAdmitted();
            // Null entries are channels that the caller does not want. Writing the zeros matters,
            // as untouched pages would not count as resident.
            for (int c = 0; c < numDest; ++c)
                if (dest[c] != nullptr)
                    std::fill (dest[c] + offset, dest[c] + offset + num, 0);
            return true;
        }
        std::optional<bool>& admitted;
    };

    TempFolder dir;
    // The file only has to exist so that the job gets as far as opening it. The factory below
    // ignores it and supplies the 32 MiB of silence, which is 8388608 float samples.
    const auto file = writeFixture (dir / "silence.wav", makeSilence (1, 100), 16000.0);
    const struct
    {
        const char* name;
        std::function<juce::var (const AudioReaderFactory&)> run;
    } jobs[] = {
        { "fingerprint", [&] (const AudioReaderFactory& readers) { return fingerprintAudioFileJob ({ "f", file.getFullPathName(), false }, readers); } },
        { "loudness", [&] (const AudioReaderFactory& readers)
          { return measureGroupLoudnessJob ({ "l", "g", juce::StringArray (file.getFullPathName()) }, readers); } },
    };
    for (const auto& job : jobs)
    {
        SCOPED_TRACE (job.name);
        // The starting point is taken anew for each job, so memory that the first one left
        // resident does not reduce what the second one sees.
        const auto base = resident();
        setDecodeMemoryProbesForTesting ([&] { return reserve + buffer + other + slack - std::max<juce::int64> (0, resident() - base); },
                                         [] { return 2048 * mib; });
        std::optional<bool> admitted;
        const auto result = job.run ([&admitted] (const juce::File&) { return std::make_unique<ClaimingReader> (admitted); });
        // The probes refer to a local variable of this loop, so they are removed before the
        // assertions, one of which can leave the test early.
        setDecodeMemoryProbesForTesting (nullptr, nullptr);
        EXPECT_TRUE (static_cast<bool> (result.getProperty ("ok", false))) << juce::JSON::toString (result);
        ASSERT_TRUE (admitted.has_value()) << "the file was never read";
        EXPECT_TRUE (*admitted) << "the buffer was counted twice while its file was read";
    }
}

TEST (AnalysisJobPaths, RequestFieldsAndPathRule)
{
    // One message serves three request readers, each of which takes its own fields. A number
    // becomes text, both as an id and inside an array. A plain string is not accepted as an array,
    // and the text "true" does not count as the boolean.
    const auto message = juce::JSON::parse (R"({"id":7,"paths":"a.wav","stemPaths":[1,"b"],"computeRms":"true","deleteSourceAfterRead":true})");
    EXPECT_EQ (readLoudnessJobRequest (message).id, "7");
    EXPECT_TRUE (readLoudnessJobRequest (message).paths.isEmpty());
    EXPECT_EQ (readSubtractJobRequest (message).stemPaths, juce::StringArray ({ "1", "b" }));
    EXPECT_FALSE (readSubtractJobRequest (message).computeRms);
    EXPECT_TRUE (readFingerprintJobRequest (message).deleteSourceAfterRead);

    // An absolute path is used as it stands, a file URL loses its scheme, and a relative path is
    // resolved against the working directory.
    EXPECT_EQ (resolveAudioPath ("/tmp/a.wav"), juce::File ("/tmp/a.wav"));
    EXPECT_EQ (resolveAudioPath ("file:///tmp/a.wav"), juce::File ("/tmp/a.wav"));
    EXPECT_EQ (resolveAudioPath ("a.wav"), juce::File::getCurrentWorkingDirectory().getChildFile ("a.wav"));
    EXPECT_EQ (resolveAudioPath (""), juce::File());
}

TEST (AnalysisJobPaths, PcmLengthIsCappedToTheFileSize)
{
    TempFolder dir;
    const auto file = writeFixture (dir / "a.wav", makeSine (2, 1000, 44100.0, 440.0, 0.5f), 44100.0);
    auto reader = basicFormatReaders() (file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (capPcmLengthToFileSize (*reader, file.getSize()), 1000);
    EXPECT_EQ (capPcmLengthToFileSize (*reader, 2000), 500) << "2000 bytes hold 500 frames of 16-bit stereo";
    // A size of zero does not mean an empty file here: it puts no cap on the length, so the
    // declared 1000 frames stand.
    EXPECT_EQ (capPcmLengthToFileSize (*reader, 0), 1000);
}

//==============================================================================
namespace
{
// A 16-bit PCM WAV header declaring `channels`, `rate` and `dataBytes`, then `payloadBytes` of silence.
juce::File writeWavHeader (const juce::File& file, int channels, juce::uint32 rate, juce::uint32 dataBytes, size_t payloadBytes)
{
    juce::MemoryOutputStream out;
    // A frame has two bytes for each channel. The largest channel count used is 32767, giving
    // 65534, which still fits into 16 bits.
    const auto blockAlign = static_cast<juce::uint16> (2 * channels);
    out.write ("RIFF", 4);
    // The outer size follows the bytes really present, 36 of header after this field plus the
    // payload. Only the data chunk further down carries the declared size, so that is where header
    // and content disagree.
    out.writeInt (static_cast<int> (36 + payloadBytes));
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort (static_cast<short> (channels));
    out.writeInt (static_cast<int> (rate));
    // The product is unsigned and fits 32 bits for the values used: 0x7FFFFFFF * 2 is 0xFFFFFFFE.
    // The cast to int keeps the bit pattern, which is what gets written.
    out.writeInt (static_cast<int> (rate * blockAlign));
    out.writeShort (static_cast<short> (blockAlign));
    out.writeShort (16);
    out.write ("data", 4);
    out.writeInt (static_cast<int> (dataBytes));
    out.writeRepeatedByte (0, payloadBytes);
    EXPECT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
    return file;
}

// Runs a job on its own thread and waits (generously) for its answer. A job that never answers
// is released by opening its FIFO for writing, so the test ends either way.
juce::var answerOf (const std::function<juce::var()>& job, const juce::File& fifo)
{
    // The launch policy has to be given: a deferred job would not start until get() is called, and
    // the wait would never report it as ready.
    auto answer = std::async (std::launch::async, job);
    if (answer.wait_for (std::chrono::seconds (60)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the job did not answer";
        // A job stuck opening the FIFO for reading goes on once a writer appears, and finds the
        // end of the data when it closes. Without O_NONBLOCK this open could itself hang if no
        // reader is waiting. For a regular file the open changes nothing.
        const int fd = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close (fd);
    }
    // This waits for the thread to finish, so the references captured by the job stay valid for as
    // long as it runs.
    return answer.get();
}
} // namespace

// Files from outside that used to hang a job or make it allocate gigabytes: each job answers, and
// the process's peak memory stays near what the small files justify.
TEST (AnalysisJobs, HostileFilesGetAnAnswerWithinBoundedMemory)
{
    TempFolder dir;
    const auto fifo = dir / "fifo.wav";
    // No one writes to this FIFO, so simply opening it for reading would block. Its entry has to
    // be recognised as something other than a regular file first.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto mix = writeFixture (dir / "mix.wav", makeNoise (2, 44100, 0.5f), 44100.0);

    const struct
    {
        const char* name;
        juce::File file;
        bool readable;                // the jobs read it (a little), or refuse it
        const char* fingerprintError; // nullptr: fingerprinted
    } rows[] = {
        { "a FIFO", fifo, false, "file_not_found" },
        { "144 bytes declaring 2,147,483,647 Hz and 4 GB of data", writeWavHeader (dir / "rate.wav", 1, 0x7FFFFFFF, 0xFFFFFFFF, 100), false,
          "unsupported_format" },
        { "96 KB declaring 32,767 channels", writeWavHeader (dir / "channels.wav", 32767, 44100, 0xFFFFFFFF, 96 * 1024), false,
          "unsupported_format" },
        { "144 bytes at 768 kHz declaring 4 GB of data", writeWavHeader (dir / "long.wav", 1, 768000, 0xFFFFFFFF, 100), true, nullptr },
    };

    // The peak never falls, so the value before the loop has to be subtracted to leave what the
    // jobs below added to it.
    const auto peakBefore = peakResidentMiB();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const AddressSpaceHeadroom headroom (2048);
        const auto path = row.file.getFullPathName();

        // Loudness skips a file it cannot use and still succeeds, so only the decoded count tells
        // the rows apart. The mix below needs at least one stem and fails instead.
        const auto loudness = answerOf ([&] { return measureGroupLoudnessJob ({ "l", "g", { path } }, basicFormatReaders()); }, row.file);
        EXPECT_TRUE (static_cast<bool> (loudness.getProperty ("ok", false))) << prop (loudness, "error");
        EXPECT_EQ (static_cast<int> (loudness.getProperty ("decoded", -1)), row.readable ? 1 : 0);

        const auto mixed = answerOf ([&] { return mixStemsForBpmJob ({ "m", (dir / "bpm.wav").getFullPathName(), { path } }, basicFormatReaders()); },
                                     row.file);
        EXPECT_EQ (static_cast<bool> (mixed.getProperty ("ok", false)), row.readable) << prop (mixed, "error");
        if (! row.readable)
        {
            EXPECT_EQ (prop (mixed, "error"), "sin stems decodificados");
        }

        // The file is tried in both roles. As the original it is indispensable, so a refusal fails
        // the job; as a stem in the next call it is merely left out.
        const auto original = answerOf ([&] { return subtractStemsJob (subtractRequest (row.file, { mix.getFullPathName() }), dir / "root", basicFormatReaders()); },
                                        row.file);
        EXPECT_EQ (static_cast<bool> (original.getProperty ("ok", false)), row.readable) << prop (original, "error");
        if (! row.readable)
        {
            EXPECT_EQ (prop (original, "error"), "no se pudo leer el original");
        }
        const auto stem = answerOf ([&] { return subtractStemsJob (subtractRequest (mix, { path }), dir / "root", basicFormatReaders()); }, row.file);
        EXPECT_TRUE (static_cast<bool> (stem.getProperty ("ok", false))) << "the stem is skipped: " << prop (stem, "error");

        // This has to be the last job of the row, because it asks for the source to be deleted
        // after reading and the others need the file.
        const auto print = answerOf ([&] { return fingerprintAudioFileJob ({ "f", path, true }, basicFormatReaders()); }, row.file);
        if (row.fingerprintError != nullptr)
        {
            EXPECT_EQ (prop (print, "error"), row.fingerprintError);
        }
        else
        {
            // The bound takes the whole file as samples: 144 bytes are 72 samples of 16 bits,
            // about 0.000094 seconds at 768 kHz. The default of one second makes a result without
            // a duration fail.
            EXPECT_LE (static_cast<double> (print.getProperty ("durationSeconds", 1.0)), 144.0 / 2 / 768000) << prop (print, "error");
        }
        // The FIFO must survive although deletion was asked for, while the two regular files that
        // were refused have to be gone as well as the readable one.
        EXPECT_EQ (row.file.exists(), row.file == fifo) << "only a regular file is deleted after reading";
    }
    EXPECT_LT (peakResidentMiB() - peakBefore, 200) << "MiB of peak memory for files of at most 96 KB";
}
