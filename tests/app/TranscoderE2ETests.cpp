// Imports through the whole program (`--bridge-stdio`), their FLAC files checked with flac,
// metaflac, sox and sha256sum; cancellation behind a job held on a FIFO; a write past a
// file-size limit that the program inherits; a take still being written, on a medium of the test's
// own.
#include "EndedProgram.h"

#include "tests/audio/loading/DecodeReference.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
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

// Imports the file at `source` by its path under `id`, its source to delete or kept: the job's
// completion (nothing when none came).
juce::var importByPath (ProgramProcess& program, const juce::String& id, const juce::File& source, bool deleteSource)
{
    auto request = fromPath (id, source, id);
    request.getDynamicObject()->setProperty ("deleteSourceAfterRead", deleteSource);
    program.send (request);
    return completionFor (program, id);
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
// followed by bytes that are no whole chunk is imported as read, and its source kept, said so. So
// is one read on past a count above 0: those bytes may be the take's rest or something else. The
// files were last written an hour ago (recordings whose recorder stopped before it went back to
// their header), so that no take here may still be being recorded.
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
        importedReadPastCount, // a source to delete is kept: its count was read past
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
        { "header written at 1 s of 2 s, RIFF size stale", wav (36 + bytes / 2, bytes / 2), importedReadPastCount },
        { "header written at 1 s of 2 s, RIFF size covering the file", wav (36 + bytes, bytes / 2), importedReadPastCount },
        { "data size 1,000 bytes, 2 s follow", wav (36 + 1000, 1000), importedReadPastCount },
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
            ASSERT_TRUE (source.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1.0)));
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
            const bool keepsSource = ! deleteSource || row.outcome == importedSourceKept || row.outcome == importedReadPastCount;
            if (deleteSource && row.outcome == importedSourceKept)
                EXPECT_EQ (done.getProperty ("error", {}).toString(),
                           "Source kept: " + juce::String (cutList.size()) + " bytes of it after its audio are no chunks and were not imported");
            else if (deleteSource && row.outcome == importedReadPastCount)
                EXPECT_TRUE (done.getProperty ("error", {}).toString().startsWith ("Source kept: its header counts ")
                             && done.getProperty ("error", {}).toString().endsWith (
                                 " bytes of audio, and the bytes after them, imported as the rest of the take, may be something else"))
                    << juce::JSON::toString (done);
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

// Little-endian and big-endian numbers appended to a byte string, and an ID3v2 size (four bytes of
// seven bits).
void littleEndianTo (std::string& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back ((char) ((v >> (8 * i)) & 0xff));
}
void bigEndianTo (std::string& out, uint64_t v, int n)
{
    for (int i = n; --i >= 0;)
        out.push_back ((char) ((v >> (8 * i)) & 0xff));
}
std::string id3Size (uint32_t v)
{
    return { (char) ((v >> 21) & 0x7f), (char) ((v >> 14) & 0x7f), (char) ((v >> 7) & 0x7f), (char) (v & 0x7f) };
}

// A WAV of 16-bit PCM samples (little-endian) whose RIFF and data sizes are `riffSize` (-1: true)
// and `dataSize` (-1: true), then `after`.
std::string wavOfPcm (const std::string& pcm, int channels, int rate, const std::string& after = {}, int64_t riffSize = -1, int64_t dataSize = -1)
{
    std::string out = "RIFF";
    littleEndianTo (out, (uint64_t) (riffSize >= 0 ? riffSize : (int64_t) (36 + pcm.size())), 4);
    out += "WAVEfmt ";
    littleEndianTo (out, 16, 4);
    littleEndianTo (out, 1, 2);
    littleEndianTo (out, (uint64_t) channels, 2);
    littleEndianTo (out, (uint64_t) rate, 4);
    littleEndianTo (out, (uint64_t) (rate * channels * 2), 4);
    littleEndianTo (out, (uint64_t) (channels * 2), 2);
    littleEndianTo (out, 16, 2);
    out += "data";
    littleEndianTo (out, (uint64_t) (dataSize >= 0 ? dataSize : (int64_t) pcm.size()), 4);
    return out + pcm + after;
}

// The 16-bit samples of a FLAC file, little-endian, as flac decodes them.
std::optional<juce::MemoryBlock> flacSamples (const juce::File& flac)
{
    return runToTheEnd ({ "flac", "-d", "-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed", flac.getFullPathName() });
}

// A finished take (its RIFF and data sizes true) followed by the tags and padding that taggers and
// writers put after a file's audio: an ID3v2 tag with a picture (with the RIFF size counting it or
// not), an ID3v1 tag, an APE tag, all three, zeros to a 4 KiB boundary. None of it is audio: the
// import holds the take's 2 s at 48 kHz as 88,200 samples at 44.1 kHz, the very samples the
// untagged file gives, and its source to delete goes; a song of the file is 2 s long. A tag's head
// right after the audio that is no whole tag ends the audio too: the import holds the take and
// keeps its source to delete, said so.
TEST (StdioTranscoder, TagsAndPaddingAfterAFinishedRecordingAreNeverImportedOrPlayed)
{
    // Two seconds of a 1 kHz square at -20 dBFS, 16-bit mono at 48 kHz.
    constexpr int rate = 48000, frames = 2 * rate;
    std::string pcm;
    for (int i = 0; i < frames; ++i)
        littleEndianTo (pcm, (uint16_t) (((i / 24) % 2) == 0 ? 3277 : -3277), 2);

    // ID3v2.4 as a tagger appends it to a WAV: a title and a 20 KB picture.
    const auto id3Frame = [] (const char* id, const std::string& body) { return std::string (id) + id3Size ((uint32_t) body.size()) + std::string (2, '\0') + body; };
    std::string picture = "\xff\xd8\xff\xe0";
    juce::Random random (112);
    while (picture.size() < 20000)
        picture.push_back ((char) random.nextInt (256));
    const auto id3Frames = id3Frame ("TIT2", "\x03" "Backing track") + id3Frame ("APIC", std::string ("\x03" "image/jpeg\0\x03\0", 14) + picture);
    const auto id3v2 = std::string ("ID3\x04\0\0", 6) + id3Size ((uint32_t) id3Frames.size()) + id3Frames;
    // ID3v1: "TAG", a title, an artist, an album (30 bytes each), a year, a comment and a genre.
    std::string id3v1 = "TAG";
    for (const auto* field : { "Backing track", "The Band", "Live" })
        id3v1 += std::string (field) + std::string (30 - std::strlen (field), '\0');
    id3v1 += "2026" + std::string (30, '\0') + "\x11";
    // APEv2 with its header and footer, one item.
    const auto apeItem = [&]
    {
        std::string item;
        littleEndianTo (item, 13, 4);
        littleEndianTo (item, 0, 4);
        return item + std::string ("Title\0", 6) + "Backing track";
    }();
    const auto apeEnd = [&] (uint32_t flags)
    {
        std::string end = "APETAGEX";
        littleEndianTo (end, 2000, 4);
        littleEndianTo (end, apeItem.size() + 32, 4);
        littleEndianTo (end, 1, 4);
        littleEndianTo (end, flags, 4);
        return end + std::string (8, '\0');
    };
    const auto ape = apeEnd (0xA0000000u) + apeItem + apeEnd (0x80000000u);
    const auto toBlock = (size_t) (4096 - wavOfPcm (pcm, 1, rate).size() % 4096);
    // A tag's head whose size runs past the end of the file.
    const auto cutTag = std::string ("ID3\x04\0\0", 6) + id3Size (100000) + std::string (300, 'x');

    const struct
    {
        const char* name;
        std::string file;
        juce::int64 keptBytes; // > 0: a source to delete is kept, these bytes said not imported
    } rows[] = {
        { "an ID3v2 tag with a picture", wavOfPcm (pcm, 1, rate, id3v2), 0 },
        { "an ID3v2 tag with a picture, the RIFF size counting it", wavOfPcm (pcm, 1, rate, id3v2, (int64_t) (36 + pcm.size() + id3v2.size())), 0 },
        { "an ID3v1 tag", wavOfPcm (pcm, 1, rate, id3v1), 0 },
        { "an APE tag", wavOfPcm (pcm, 1, rate, ape), 0 },
        { "ID3v2, APE and ID3v1 tags", wavOfPcm (pcm, 1, rate, id3v2 + ape + id3v1), 0 },
        { "zeros to a 4 KiB boundary", wavOfPcm (pcm, 1, rate, std::string (toBlock, '\0')), 0 },
        { "an ID3v2 tag's head, its tag cut short", wavOfPcm (pcm, 1, rate, cutTag), (juce::int64) cutTag.size() },
    };

    TempFolder sources;
    EndedProgram program;
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();

    // The untagged take, imported: the samples every tagged one must give.
    const auto clean = sources / "clean.wav";
    const auto cleanBytes = wavOfPcm (pcm, 1, rate);
    ASSERT_TRUE (clean.replaceWithData (cleanBytes.data(), cleanBytes.size()));
    program.send (fromPath ("clean", clean, "clean"));
    const auto cleanDone = completionFor (program, "clean");
    ASSERT_TRUE ((bool) cleanDone.getProperty ("transcoded", false)) << juce::JSON::toString (cleanDone) << program.stderrText();
    const auto reference = flacSamples (juce::File (cleanDone.getProperty ("path", {}).toString()));
    ASSERT_TRUE (reference.has_value());
    ASSERT_EQ (reference->getSize(), (size_t) 88200 * 2);

    int index = 0;
    for (const auto& row : rows)
    {
        for (const bool deleteSource : { false, true })
        {
            SCOPED_TRACE (juce::String (row.name) + (deleteSource ? ", its source to delete" : ", its source kept"));
            const auto id = "tagged" + juce::String (++index);
            const auto source = sources / (id + ".wav");
            ASSERT_TRUE (source.replaceWithData (row.file.data(), row.file.size()));
            const auto done = importByPath (program, id, source, deleteSource);
            ASSERT_TRUE ((bool) done.getProperty ("transcoded", false)) << juce::JSON::toString (done) << program.stderrText();
            const juce::File flac (done.getProperty ("path", {}).toString());
            EXPECT_EQ (runTool ({ "metaflac", "--show-total-samples", flac.getFullPathName() }), "88200\n");
            const auto decoded = flacSamples (flac);
            ASSERT_TRUE (decoded.has_value());
            EXPECT_TRUE (*decoded == *reference) << "the take's samples and nothing else";
            const bool keeps = ! deleteSource || row.keptBytes > 0;
            if (deleteSource && row.keptBytes > 0)
                EXPECT_EQ (done.getProperty ("error", {}).toString(),
                           "Source kept: " + juce::String (row.keptBytes) + " bytes of it after its audio are no chunks and were not imported");
            else
                EXPECT_FALSE (done.hasProperty ("error")) << juce::JSON::toString (done);
            for (int i = 0; i < 400 && ! keeps && source.exists(); ++i)
                juce::Thread::sleep (50);
            EXPECT_EQ (source.existsAsFile(), keeps);
        }

        // A song of the file: its stem is the take's 2 s.
        const auto stem = sources / ("stem" + juce::String (++index) + ".wav");
        ASSERT_TRUE (stem.replaceWithData (row.file.data(), row.file.size()));
        const auto from = program.lines().size();
        const auto track = makeObject ({ { "id", "t" }, { "name", "take" }, { "url", stem.getFullPathName() } });
        program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", stem.getFileNameWithoutExtension() }, { "bpm", 120 },
                                    { "tracks", juce::Array<juce::var> { track } } }));
        const auto loaded = program.waitForAction ("SESSION_LOADED", jobMs, from);
        ASSERT_TRUE (loaded.has_value()) << program.stderrText();
        const auto session = program.events()[*loaded];
        EXPECT_EQ ((int) session.getProperty ("trackCount", {}), 1) << juce::JSON::toString (session);
        EXPECT_NEAR ((double) session.getProperty ("audioDuration", {}), 2.0, 1.0e-6) << juce::JSON::toString (session);
    }
}

// An AIFF take whose counts were left mid-take: its common chunk's frame count (with its sound data
// chunk sized for the whole take), its sound data chunk's size, or both. A count it cannot trust
// never makes a short success that deletes the source: the import holds what the file counts, and a
// source to delete is kept, the answer saying how many bytes were not imported. Both counts true:
// the take, bit for bit, and the source deleted.
TEST (StdioTranscoder, AnAiffWhoseCountsWereLeftMidTakeKeepsItsSourceToDelete)
{
    // Two seconds of 16-bit stereo noise at 44.1 kHz, big-endian as AIFF holds it.
    constexpr int frames = 2 * 44100, counted = frames / 4;
    std::string pcm;
    juce::Random random (1122);
    for (int i = 0; i < frames * 2; ++i)
        bigEndianTo (pcm, (uint16_t) random.nextInt (65536), 2);
    const auto aiff = [&] (uint32_t frameCount, uint32_t soundBytes)
    {
        std::string out = "FORM";
        bigEndianTo (out, 4 + 26 + 16 + pcm.size(), 4);
        out += "AIFFCOMM";
        bigEndianTo (out, 18, 4);
        bigEndianTo (out, 2, 2);
        bigEndianTo (out, frameCount, 4);
        bigEndianTo (out, 16, 2);
        bigEndianTo (out, 16383 + 15, 2); // 44100 = 1.3458 x 2^15, as an 80-bit float
        bigEndianTo (out, (uint64_t) 44100 << (63 - 15), 8);
        out += "SSND";
        bigEndianTo (out, 8 + soundBytes, 4);
        out.append (8, '\0');
        return out + pcm;
    };
    const auto whole = (uint32_t) pcm.size(), quarter = (uint32_t) pcm.size() / 4;
    const struct
    {
        const char* name;
        std::string file;
        int imported;         // frames
        juce::int64 notRead;  // bytes said not imported when its source is to be deleted; 0: deleted
    } rows[] = {
        { "both counts true", aiff (frames, whole), frames, 0 },
        { "its frame count left at 0.5 s of 2 s, its sound data sized for the whole take", aiff (counted, whole), counted, whole - quarter },
        { "both counts left at 0.5 s of 2 s", aiff (counted, quarter), counted, whole - quarter },
        { "its sound data's size left at 0.5 s of 2 s", aiff (frames, quarter), counted, whole - quarter },
    };

    TempFolder sources;
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    int index = 0;
    for (const auto& row : rows)
        for (const bool deleteSource : { false, true })
        {
            SCOPED_TRACE (juce::String (row.name) + (deleteSource ? ", its source to delete" : ", its source kept"));
            const auto id = "aiff" + juce::String (++index);
            const auto source = sources / (id + ".aif");
            ASSERT_TRUE (source.replaceWithData (row.file.data(), row.file.size()));
            const auto done = importByPath (program, id, source, deleteSource);
            ASSERT_TRUE ((bool) done.getProperty ("transcoded", false)) << juce::JSON::toString (done) << program.stderrText();
            const juce::File flac (done.getProperty ("path", {}).toString());
            EXPECT_EQ (runTool ({ "metaflac", "--show-total-samples", flac.getFullPathName() }), juce::String (row.imported) + "\n");
            // What it holds is the take's first samples, bit for bit (the FLAC little-endian).
            const auto decoded = flacSamples (flac);
            ASSERT_TRUE (decoded.has_value());
            std::string expected;
            for (size_t i = 0; i < (size_t) row.imported * 4; i += 2)
                expected += std::string { pcm[i + 1], pcm[i] };
            EXPECT_TRUE (decoded->matches (expected.data(), expected.size()));
            const bool keeps = ! deleteSource || row.notRead > 0;
            if (deleteSource && row.notRead > 0)
                EXPECT_EQ (done.getProperty ("error", {}).toString(),
                           "Source kept: " + juce::String (row.notRead) + " bytes of it after its audio are no chunks and were not imported");
            else
                EXPECT_FALSE (done.hasProperty ("error")) << juce::JSON::toString (done);
            for (int i = 0; i < 400 && ! keeps && source.exists(); ++i)
                juce::Thread::sleep (50);
            EXPECT_EQ (source.existsAsFile(), keeps);
            if (keeps)
            {
                juce::MemoryBlock kept;
                EXPECT_TRUE (source.loadFileAsData (kept) && kept.matches (row.file.data(), row.file.size())) << "the source is kept as it was";
            }
        }
}

// A take still being recorded, imported while its recorder appends to it (a writer thread of the
// test, on the disk the medium shows). The import's reads are held on the medium until the take has
// grown past what the import opened, so that the take moves between the import's first look and
// its end whatever the machine's load (and the medium's cache of the file's size is no excuse). The import holds what the take held when it was opened; a
// source to delete is kept with every byte the recorder wrote, and the answer says the take was
// still being written. Without a deletion the source is the recorder's alone as well.
TEST (StdioTranscoder, ATakeStillBeingRecordedIsKeptWithEveryByteItsRecorderWrote)
{
    // One second of 16-bit stereo noise at 44.1 kHz, its header never gone back to (data size 0).
    constexpr int frames = 44100;
    std::string pcm;
    juce::Random random (3112);
    for (int i = 0; i < frames * 2; ++i)
        littleEndianTo (pcm, (uint16_t) random.nextInt (65536), 2);
    const auto take = wavOfPcm (pcm, 2, 44100, {}, 0, 0);
    // What the recorder appends: a block of noise at a time.
    std::string block;
    for (int i = 0; i < 4096; ++i)
        block.push_back ((char) random.nextInt (256));

    for (const bool deleteSource : { false, true })
    {
        SCOPED_TRACE (deleteSource ? "its source to delete" : "its source kept");
        TempFolder shown;
        ASSERT_TRUE ((shown / "take.wav").replaceWithData (take.data(), take.size()));
        SlowMedium::Options options;
        options.holdName = "take.wav";
        options.holdMs = -1;
        options.holdFrom = 0;
        SlowMedium medium (shown.folder(), options);
        if (! medium.mounted())
            GTEST_SKIP() << "no FUSE medium for the test: " << medium.whyNot();
        const auto source = medium / "take.wav";

        EndedProgram program;
        const EndMediumReadsFirst endMedium { medium };
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        auto request = fromPath ("rec", source, "rec");
        request.getDynamicObject()->setProperty ("deleteSourceAfterRead", deleteSource);
        program.send (request);
        // The import has opened the take and waits on the medium for its bytes.
        ASSERT_TRUE (waitUntil ([&] { return medium.readsWaiting() > 0; }, jobMs, 10)) << program.stderrText();

        std::atomic<bool> recording { true };
        std::atomic<int> appended { 0 };
        std::thread recorder ([&]
        {
            const int fd = ::open ((shown / "take.wav").getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0)
                return;
            while (recording.load())
            {
                if (::write (fd, block.data(), block.size()) != (ssize_t) block.size())
                    break;
                ++appended;
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
            ::close (fd);
        });
        // (Nothing here looks at the take through the medium while a read of it is held: the system
        // would wait for that read before it took the new size.)
        const bool grew = waitUntil ([&] { return appended.load() >= 3; }, jobMs, 5);
        EXPECT_TRUE (medium.command ("release"));
        const auto done = completionFor (program, "rec");
        recording = false;
        recorder.join();
        ASSERT_TRUE (grew) << "the recorder could not append to the take";
        ASSERT_TRUE ((bool) done.getProperty ("transcoded", false)) << juce::JSON::toString (done) << program.stderrText();

        // What the import opened, and nothing of what came after.
        const juce::File flac (done.getProperty ("path", {}).toString());
        EXPECT_EQ (runTool ({ "metaflac", "--show-total-samples", flac.getFullPathName() }), juce::String (frames) + "\n");
        const auto decoded = flacSamples (flac);
        EXPECT_TRUE (decoded.has_value() && decoded->matches (pcm.data(), pcm.size()));
        if (deleteSource)
        {
            EXPECT_TRUE (done.getProperty ("error", {}).toString().startsWith ("Source kept: the take was still being written while it was imported ("
                                                                                 + juce::String (take.size()) + " bytes when the import opened it, "))
                << juce::JSON::toString (done);
        }
        else
        {
            EXPECT_FALSE (done.hasProperty ("error")) << juce::JSON::toString (done);
        }
        // Every byte the recorder wrote is in the take, which stays.
        std::string recorded = take;
        for (int i = 0; i < appended.load(); ++i)
            recorded += block;
        juce::MemoryBlock kept;
        EXPECT_TRUE ((shown / "take.wav").loadFileAsData (kept) && kept.matches (recorded.data(), recorded.size()))
            << kept.getSize() << " bytes kept of " << recorded.size();
        if (deleteSource)
        {
            EXPECT_TRUE (program.waitForStderr ("; its source is kept: the take was still being written while it was imported", jobMs))
                << program.stderrText();
        }
    }
}

// A recorder that writes its take in bursts (a second's audio at once), imported between two of
// them: the take does not move while the import reads it, its recorder pausing for longer than the
// import takes (here until the import has answered and logged what became of its source). With
// its header's sizes left at 0 until the end, a source to delete is kept with every byte the
// recorder writes after, and the answer says the take may still be being recorded; without a
// deletion nothing is said. A finished take written a moment ago (its sizes true) is no recording
// under way: its source goes. Each import holds the take as it was, bit for bit.
TEST (StdioTranscoder, ATakeWrittenInBurstsKeepsItsSourceWhenImportedBetweenTwoBursts)
{
    constexpr int burstFrames = 44100;
    juce::Random random (5112);
    const auto noise = [&]
    {
        std::string pcm;
        for (int i = 0; i < burstFrames * 2; ++i)
            littleEndianTo (pcm, (uint16_t) random.nextInt (65536), 2);
        return pcm;
    };
    const auto first = noise(), second = noise();

    const struct
    {
        const char* name;
        bool sizesLeftAtZero; // else true for the first burst, and no burst follows
        bool deleteSource;
        bool kept;
    } rows[] = {
        { "sizes left at 0, its source to delete", true, true, true },
        { "sizes left at 0, its source kept", true, false, true },
        { "a finished take written a moment ago, its source to delete", false, true, false },
    };

    TempFolder sources;
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    int index = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto id = "burst" + juce::String (++index);
        const auto source = sources / (id + ".wav");
        const auto head = row.sizesLeftAtZero ? wavOfPcm ({}, 2, 44100, {}, 0, 0) : wavOfPcm (first, 2, 44100).substr (0, 44);
        std::atomic<int> bursts { 0 };
        std::atomic<bool> resume { false };
        std::thread recorder ([&]
        {
            const int fd = ::open (source.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return;
            const auto take = head + first;
            if (::write (fd, take.data(), take.size()) == (ssize_t) take.size())
                ++bursts;
            // The pause: until the import is over, at most as long as a job may take.
            for (int waited = 0; row.sizesLeftAtZero && ! resume.load() && waited < jobMs; waited += 10)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            if (row.sizesLeftAtZero && ::write (fd, second.data(), second.size()) == (ssize_t) second.size())
                ++bursts;
            ::close (fd);
        });
        const bool firstWritten = waitUntil ([&] { return bursts.load() >= 1; }, jobMs, 5);
        auto request = fromPath (id, source, id);
        request.getDynamicObject()->setProperty ("deleteSourceAfterRead", row.deleteSource);
        if (firstWritten)
            program.send (request);
        const auto done = firstWritten ? completionFor (program, id) : juce::var();
        const juce::File flac (done.getProperty ("path", {}).toString());
        // The import's last word: its source's outcome is logged with its success.
        const bool logged = firstWritten && program.waitForStderr (("Transcoder: Success -> " + flac.getFullPathName()).toStdString(), jobMs);
        resume = true;
        recorder.join();
        ASSERT_TRUE (firstWritten) << "the recorder could not write its take";
        ASSERT_TRUE ((bool) done.getProperty ("transcoded", false)) << juce::JSON::toString (done) << program.stderrText();
        EXPECT_TRUE (logged) << program.stderrText();

        EXPECT_EQ (runTool ({ "metaflac", "--show-total-samples", flac.getFullPathName() }), juce::String (burstFrames) + "\n");
        const auto decoded = flacSamples (flac);
        EXPECT_TRUE (decoded.has_value() && decoded->matches (first.data(), first.size())) << "the take as it was";
        if (row.deleteSource && row.kept)
        {
            EXPECT_TRUE (done.getProperty ("error", {}).toString().startsWith ("Source kept: the take may still be being recorded ("))
                << juce::JSON::toString (done);
            EXPECT_TRUE (program.waitForStderr ("; its source is kept: the take may still be being recorded (", jobMs)) << program.stderrText();
        }
        else
        {
            EXPECT_FALSE (done.hasProperty ("error")) << juce::JSON::toString (done);
        }
        if (row.kept)
        {
            // Every byte the recorder wrote, the burst after the import among them, is in the take.
            EXPECT_EQ (bursts.load(), 2);
            const auto recorded = head + first + second;
            juce::MemoryBlock kept;
            EXPECT_TRUE (source.loadFileAsData (kept) && kept.matches (recorded.data(), recorded.size()))
                << kept.getSize() << " bytes kept of " << recorded.size();
        }
        else
        {
            EXPECT_TRUE (waitUntil ([&] { return ! source.exists(); }, jobMs, 10)) << program.stderrText();
        }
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
