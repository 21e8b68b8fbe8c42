// Imports through the whole program (`--bridge-stdio`), their FLAC files checked with flac,
// metaflac, sox and sha256sum; cancellation behind a job held on a FIFO; a write past a
// file-size limit that the program inherits.
#include "EndedProgram.h"

#include "tests/audio/loading/DecodeReference.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 15000;
constexpr int jobMs = 60000;

juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

juce::var completionFor (ProgramProcess& program, const juce::String& id, int timeoutMs = jobMs)
{
    const auto index = program.waitForEvent ([&] (const juce::var& v)
    { return actionOf (v) == "TRANSCODE_COMPLETE" && v.getProperty ("id", {}).toString() == id; }, timeoutMs);
    return index.has_value() ? program.events()[*index] : juce::var();
}

// The tool's stdout, and its exit status through `status`.
juce::String runTool (const juce::StringArray& command, int* status = nullptr)
{
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return "<not started>";
    auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    if (status != nullptr)
        *status = static_cast<int> (process.getExitCode());
    return output;
}

juce::var fromPath (const juce::String& id, const juce::File& source, const juce::String& trackId, const juce::String& subfolder = {})
{
    return makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" }, { "id", id }, { "pathB64", base64 (source.getFullPathName()) }, { "trackId", trackId }, { "subfolder", subfolder } });
}

TEST (StdioTranscoder, ImportsAreCheckedByOutsideTools)
{
    TempFolder sources;
    EndedProgram program;
    ASSERT_TRUE (program.started());
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    const juce::File root (program.events()[*ready].getProperty ("storageRoot", {}).toString());

    // A 48 kHz import is resampled to 44.1 kHz, 16 bits.
    const auto intro = sources / "Intro Mix B.wav";
    const int n = 48000 * 3 + 123;
    ASSERT_TRUE (writeAudioFile (intro, makeSine (2, n, 48000.0, 1000.0, 0.5f), 48000.0, FixtureFormat::wav16));
    program.send (fromPath ("i1", intro, "t1"));
    const auto done = completionFor (program, "i1");
    ASSERT_TRUE (done.isObject()) << program.stderrText();
    const auto flac = root.getChildFile ("Intro Mix B_t1.flac");
    EXPECT_EQ (done.getProperty ("path", {}).toString(), flac.getFullPathName());
    EXPECT_TRUE (static_cast<bool> (done.getProperty ("transcoded", {})));
    int status = -1;
    runTool ({ "flac", "-t", "-s", flac.getFullPathName() }, &status);
    EXPECT_EQ (status, 0) << "flac -t";
    EXPECT_EQ (runTool ({ "metaflac", "--show-sample-rate", "--show-bps", "--show-channels", "--show-total-samples", flac.getFullPathName() }),
               "44100\n16\n2\n" + juce::String ((juce::int64) n * 44100 / 48000) + "\n");
    EXPECT_EQ (done.getProperty ("contentHash", {}).toString(), runTool ({ "sha256sum", flac.getFullPathName() }).upToFirstOccurrenceOf (" ", false, false));
    EXPECT_EQ (static_cast<juce::int64> (done.getProperty ("sizeBytes", {})), flac.getSize());
    EXPECT_NEAR (static_cast<double> (done.getProperty ("duration", {})), (double) n / 48000.0, 1.0 / 44100.0);

    // A 44.1 kHz 16-bit import sent as Base64 keeps its samples: sox decodes both to the same bytes.
    const auto cd = sources / "cd.wav";
    ASSERT_TRUE (writeAudioFile (cd, makeNoise (2, 44100 * 2 + 7, 0.8f, 3), 44100.0, FixtureFormat::wav16));
    juce::MemoryBlock cdBytes;
    ASSERT_TRUE (cd.loadFileAsData (cdBytes));
    program.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE" }, { "id", "i2" }, { "filename", "cd.wav" }, { "trackId", "t2" }, { "subfolder", "Songs/s1" },
                                { "data", juce::Base64::toBase64 (cdBytes.getData(), cdBytes.getSize()) } }));
    const auto cdDone = completionFor (program, "i2");
    const juce::File cdFlac (cdDone.getProperty ("path", {}).toString());
    EXPECT_EQ (cdFlac, root.getChildFile ("Songs/s1/cd_t2.flac"));
    const auto rawOf = [] (const juce::File& f) { return runTool ({ "sh", "-c", "sox '" + f.getFullPathName() + "' -t raw -e signed -b 16 - | sha256sum" }); };
    EXPECT_EQ (rawOf (cdFlac), rawOf (cd));

    // Bytes no reader opens are kept as they came.
    const auto junk = sources / "memo.m4a";
    ASSERT_TRUE (junk.replaceWithText ("not audio"));
    program.send (fromPath ("i3", junk, "t3"));
    const auto junkDone = completionFor (program, "i3");
    EXPECT_EQ (junkDone.getProperty ("path", {}).toString(), root.getChildFile ("t3_memo.m4a").getFullPathName());
    EXPECT_EQ (junkDone.getProperty ("error", {}).toString(), "Transcode fallback: reader_null (formato no soportado o archivo corrupto)");

    // Names and folders that climb stay below the root.
    program.send (fromPath ("i4", cd, "../../x", "a/../../b"));
    const auto climbing = completionFor (program, "i4");
    const juce::File climbed (climbing.getProperty ("path", {}).toString());
    EXPECT_TRUE (climbed.isAChildOf (root)) << climbed.getFullPathName();
    EXPECT_FALSE (root.getParentDirectory().getChildFile ("b").exists());
    EXPECT_FALSE (root.getParentDirectory().getParentDirectory().getChildFile ("x.flac").exists());

    // A missing source is answered by the import's job as it opens it, with the same answer.
    program.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" }, { "id", "i5" }, { "path", "/no/such.wav" }, { "trackId", "t5" } }));
    EXPECT_EQ (juce::JSON::toString (completionFor (program, "i5"), true),
               "{\"action\": \"TRANSCODE_COMPLETE\", \"id\": \"i5\", \"trackId\": \"t5\", \"transcoded\": false, \"error\": \"Source file not found: /no/such.wav\"}");

    // A FIFO is refused at once as no file: nothing waits for a writer, nothing is stored, and the
    // program still ends (a copy blocked on it used to hold the exit for good).
    const auto fifo = sources / "held.wav";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    program.send (fromPath ("fifo", fifo, "f"));
    const auto refused = completionFor (program, "fifo");
    EXPECT_FALSE ((bool) refused.getProperty ("transcoded", true));
    EXPECT_EQ (refused.getProperty ("path", {}).toString(), "");
    EXPECT_EQ (refused.getProperty ("error", {}).toString(), "Source file not found: " + fifo.getFullPathName());

    // Three jobs queued behind a long job are cancelled at once, and the long one between its chunks.
    const auto longSource = sources / "long.wav";
    ASSERT_TRUE (writeAudioFile (longSource, makeNoise (2, 44100 * 300, 0.8f, 4), 44100.0, FixtureFormat::wav16));
    program.send (fromPath ("held", longSource, "h"));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v) { return actionOf (v) == "TRANSCODE_PROGRESS" && v.getProperty ("id", {}).toString() == "held"; }, jobMs).has_value());
    for (const char* id : { "c1", "c2", "c3" })
        program.send (fromPath (id, cd, id));
    program.send (makeObject ({ { "action", "CANCEL_TRANSCODES" } }));
    for (const char* id : { "c1", "c2", "c3" })
        EXPECT_EQ (completionFor (program, id).getProperty ("error", {}).toString(), "Cancelled") << id;
    EXPECT_EQ (completionFor (program, "held").getProperty ("error", {}).toString(), "Cancelled");
    EXPECT_FALSE (root.getChildFile ("cd_c1.flac").exists());
}

// The header shapes a WAV recording comes in, imported by path with and without its source to
// delete and as Base64: each is the audio its file holds, bit for bit, whatever its sizes say. A
// data size of 0 or one of the header's last update mid-take (a recorder that lost power before it
// went back to its header) is read to the chunks that end the file, or to its end, as a size past
// the end is. A file whose header gives its audio bytes no samples at all (an AIFF frame count left
// at 0) is refused with its reason: no file, the source kept as it was. A file whose audio is
// followed by bytes that are no whole chunk is imported as read, and its source kept, said so.
TEST (StdioTranscoder, EveryHeaderShapeOfARecordingImportsTheAudioItHoldsOrIsRefusedWithItsSourceKept)
{
    // Two seconds of 16-bit stereo noise at 44.1 kHz, little-endian as WAV holds it.
    constexpr int frames = 2 * 44100;
    std::string pcm;
    juce::Random random (20260);
    for (int i = 0; i < frames * 2; ++i)
    {
        const auto v = (uint16_t) random.nextInt (65536);
        pcm.push_back ((char) (v & 0xff));
        pcm.push_back ((char) (v >> 8));
    }
    const auto bytes = (uint32_t) pcm.size();
    const auto le = [] (std::string& out, uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            out.push_back ((char) ((v >> (8 * i)) & 0xff));
    };
    const auto be = [] (std::string& out, uint64_t v, int n)
    {
        for (int i = n; --i >= 0;)
            out.push_back ((char) ((v >> (8 * i)) & 0xff));
    };
    std::string fmt = "fmt ";
    le (fmt, 16, 4);
    le (fmt, 1, 2); // PCM
    le (fmt, 2, 2);
    le (fmt, 44100, 4);
    le (fmt, 44100 * 4, 4);
    le (fmt, 4, 2);
    le (fmt, 16, 2);
    const auto wav = [&] (uint32_t riffSize, uint32_t dataSize, const std::string& after = {})
    {
        std::string out = "RIFF";
        le (out, riffSize, 4);
        out += "WAVE" + fmt + "data";
        le (out, dataSize, 4);
        return out + pcm + after;
    };
    // A list of labels of odd size without its pad byte, then a tag chunk: metadata, never audio.
    std::string metadata = "LIST";
    le (metadata, 11, 4);
    metadata += "adtl" + std::string (7, 'x') + "id3 ";
    le (metadata, 10, 4);
    metadata += "ID3";
    metadata.append (7, '\x04');
    // A list whose size passes the file's end: no whole chunk, so maybe audio.
    std::string cutList = "LIST";
    le (cutList, 4000, 4);
    cutList += "INFOISFT";
    // RF64 whose ds64 chunk was never filled in: its audio length 0, its data chunk's size 0xFFFFFFFF.
    std::string rf64 = "RF64";
    le (rf64, 0xFFFFFFFFu, 4);
    rf64 += "WAVEds64";
    le (rf64, 28, 4);
    le (rf64, 0xFFFFFFFFu, 8);
    rf64.append (20, '\0');
    rf64 += fmt + "data";
    le (rf64, 0xFFFFFFFFu, 4);
    rf64 += pcm;
    // AIFF whose common chunk counts no frames and whose sound data claims only its two fields.
    std::string aiff = "FORM";
    be (aiff, 0, 4);
    aiff += "AIFFCOMM";
    be (aiff, 18, 4);
    be (aiff, 2, 2);
    be (aiff, 0, 4);
    be (aiff, 16, 2);
    be (aiff, 16383 + 15, 2); // 44100 = 1.3458 x 2^15, as an 80-bit float
    be (aiff, (uint64_t) 44100 << (63 - 15), 8);
    aiff += "SSND";
    be (aiff, 8, 4);
    aiff.append (8, '\0');
    for (size_t i = 0; i < pcm.size(); i += 2)
        aiff += std::string { pcm[i + 1], pcm[i] };

    enum Outcome
    {
        imported,
        importedSourceKept,
        refusedSourceKept
    };
    const struct
    {
        const char* name;
        std::string file;
        Outcome outcome;
    } rows[] = {
        { "header right", wav (36 + bytes, bytes), imported },
        { "RIFF and data sizes 0xFFFFFFFF (written to a pipe)", wav (0xFFFFFFFFu, 0xFFFFFFFFu), imported },
        { "header claiming 4 s, 2 s follow", wav (36 + 2 * bytes, 2 * bytes), imported },
        { "data size 0, 2 s follow", wav (36 + bytes, 0), imported },
        { "RIFF and data sizes 0, 2 s follow", wav (0, 0), imported },
        { "header written at 1 s of 2 s, RIFF size stale", wav (36 + bytes / 2, bytes / 2), imported },
        { "header written at 1 s of 2 s, RIFF size covering the file", wav (36 + bytes, bytes / 2), imported },
        { "data size 1,000 bytes, 2 s follow", wav (36 + 1000, 1000), imported },
        { "data size 0, 2 s, then a list without its pad byte and a tag chunk", wav (0, 0, metadata), imported },
        { "header right, then a list without its pad byte and a tag chunk", wav ((uint32_t) (36 + bytes + metadata.size()), bytes, metadata), imported },
        { "RF64 whose ds64 says no audio, 2 s follow", rf64, imported },
        { "header right, then a list cut short", wav ((uint32_t) (36 + bytes + cutList.size()), bytes, cutList), importedSourceKept },
        { "AIFF counting no frames, 2 s follow", aiff, refusedSourceKept },
    };

    TempFolder sources;
    EndedProgram program;
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    const juce::File root (program.events()[*ready].getProperty ("storageRoot", {}).toString());
    int index = 0;
    std::vector<std::pair<juce::File, const std::string*>> refused;
    for (const auto& row : rows)
        for (const auto road : { "by path, its source kept", "by path, its source to delete", "as Base64" })
        {
            SCOPED_TRACE (juce::String (row.name) + ", " + road);
            const bool deleteSource = juce::String (road).endsWith ("to delete"), byPath = juce::String (road).startsWith ("by path");
            const auto id = "shape" + juce::String (++index);
            const auto source = sources / (id + ".wav");
            ASSERT_TRUE (source.replaceWithData (row.file.data(), row.file.size()));
            auto request = byPath ? fromPath (id, source, id)
                                  : makeObject ({ { "action", "SAVE_AND_TRANSCODE" }, { "id", id }, { "filename", id + ".wav" }, { "trackId", id },
                                                  { "data", juce::Base64::toBase64 (row.file.data(), row.file.size()) } });
            request.getDynamicObject()->setProperty ("deleteSourceAfterRead", deleteSource);
            program.send (request);
            const auto done = completionFor (program, id);
            ASSERT_TRUE (done.isObject()) << program.stderrText();
            const juce::File flac (done.getProperty ("path", {}).toString());
            if (row.outcome == refusedSourceKept)
            {
                EXPECT_FALSE ((bool) done.getProperty ("transcoded", true));
                EXPECT_EQ (flac.getFullPathName(), "") << "no file is named";
                EXPECT_TRUE (done.getProperty ("error", {}).toString().startsWith ("Transcode refused: its header counts no samples in its "))
                    << juce::JSON::toString (done);
                EXPECT_FALSE (root.getChildFile (id + "_" + id + ".flac").exists());
                EXPECT_FALSE (root.getChildFile (id + "_" + id + ".wav").exists()) << "no raw copy";
                juce::MemoryBlock kept;
                EXPECT_TRUE (source.loadFileAsData (kept) && kept.matches (row.file.data(), row.file.size())) << "the source is kept as it was";
                refused.emplace_back (source, &row.file);
                continue;
            }
            EXPECT_TRUE ((bool) done.getProperty ("transcoded", false)) << juce::JSON::toString (done);
            // A source that is kept though it was to be deleted is said so; nothing else is.
            const bool keepsSource = ! deleteSource || row.outcome == importedSourceKept;
            if (deleteSource && row.outcome == importedSourceKept)
                EXPECT_EQ (done.getProperty ("error", {}).toString(),
                           "Source kept: " + juce::String (cutList.size()) + " bytes of it after its audio are no chunks and were not imported");
            else
                EXPECT_FALSE (done.hasProperty ("error")) << juce::JSON::toString (done);
            EXPECT_EQ ((double) done.getProperty ("duration", {}), 2.0);
            EXPECT_EQ (runTool ({ "metaflac", "--show-total-samples", flac.getFullPathName() }), juce::String (frames) + "\n");
            const auto decoded = runToTheEnd ({ "flac", "-d", "-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed", flac.getFullPathName() });
            ASSERT_TRUE (decoded.has_value());
            EXPECT_TRUE (decoded->matches (pcm.data(), pcm.size())) << "the FLAC holds the recording's audio bit for bit";
            // A source to delete goes once the answer is out; any other stays as it was.
            for (int i = 0; i < 400 && ! keepsSource && source.exists(); ++i)
                juce::Thread::sleep (50);
            EXPECT_EQ (source.existsAsFile(), keepsSource);
            if (keepsSource && byPath)
            {
                juce::MemoryBlock kept;
                EXPECT_TRUE (source.loadFileAsData (kept) && kept.matches (row.file.data(), row.file.size())) << "the source is kept as it was";
            }
        }
    // Every refused source is still there once the imports after it have ended.
    for (const auto& [source, file] : refused)
    {
        juce::MemoryBlock kept;
        EXPECT_TRUE (source.loadFileAsData (kept) && kept.matches (file->data(), file->size())) << source.getFileName();
    }

    // A song of each file reads what the import reads: its 2 s, or a refusal of the stem with the
    // import's reason, never a silent stem.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.name) + ", as a song's stem");
        const auto stem = sources / ("stem" + juce::String (++index) + (row.file.rfind ("FORM", 0) == 0 ? ".aiff" : ".wav"));
        ASSERT_TRUE (stem.replaceWithData (row.file.data(), row.file.size()));
        const auto from = program.lines().size();
        const auto track = makeObject ({ { "id", "t" }, { "name", "take" }, { "url", stem.getFullPathName() } });
        program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", stem.getFileNameWithoutExtension() }, { "bpm", 120 },
                                    { "tracks", juce::Array<juce::var> { track } } }));
        const auto loaded = program.waitForAction ("SESSION_LOADED", jobMs, from);
        ASSERT_TRUE (loaded.has_value()) << program.stderrText();
        const auto session = program.events()[*loaded];
        if (row.outcome == refusedSourceKept)
        {
            EXPECT_EQ ((int) session.getProperty ("trackCount", {}), 0) << juce::JSON::toString (session);
            EXPECT_TRUE (program.waitForStderr (("TrackLoader: FAILED track t (take) url=[" + stem.getFullPathName()
                                                    + "] refused: its header counts no samples in its ").toStdString(),
                                                jobMs))
                << program.stderrText();
            continue;
        }
        EXPECT_EQ ((int) session.getProperty ("trackCount", {}), 1) << juce::JSON::toString (session);
        EXPECT_NEAR ((double) session.getProperty ("audioDuration", {}), 2.0, 1.0e-6) << juce::JSON::toString (session);
    }
}

TEST (StdioTranscoder, AFullDiskKeepsTheEarlierFlac)
{
    TempFolder sources;
    const auto root = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Quorvelle");
    ASSERT_TRUE (root.createDirectory());
    const auto earlier = root.getChildFile ("big_t1.flac");
    ASSERT_TRUE (earlier.replaceWithText ("an earlier import"));
    const auto source = sources / "big.wav";
    ASSERT_TRUE (writeAudioFile (source, makeNoise (2, 44100 * 30, 0.9f, 5), 44100.0, FixtureFormat::wav16)); // about 5 MB of FLAC

    std::unique_ptr<EndedProgram> program;
    {
        rlimit saved {};
        ::getrlimit (RLIMIT_FSIZE, &saved);
        const auto previous = std::signal (SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = 4 << 20;
        ::setrlimit (RLIMIT_FSIZE, &limit);
        program = std::make_unique<EndedProgram>();
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previous);
    }
    ASSERT_TRUE (program->waitForAction ("BACKEND_READY", startupMs).has_value()) << program->stderrText();

    program->send (fromPath ("full", source, "t1"));
    const auto done = completionFor (*program, "full");
    EXPECT_EQ (done.getProperty ("error", {}).toString(), "Transcode fallback: write_failed");
    EXPECT_EQ (done.getProperty ("path", {}).toString(), "");
    EXPECT_EQ (earlier.loadFileAsString(), "an earlier import");
    // The engine keeps its settings file in the root beside what the test wrote.
    EXPECT_EQ (root.getNumberOfChildFiles (juce::File::findFiles, "*") - (root.getChildFile ("audio-settings.xml").existsAsFile() ? 1 : 0), 1)
        << "no temporary file is left";
}
} // namespace
} // namespace quorvelle::test
