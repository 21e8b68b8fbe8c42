// The mix export through the whole program on jackd's dummy backend (48 kHz, 256 frames): a loaded
// song exported to WAV equals sox's mix of its stems, an MP3 export is 320 kbps stereo-mode frames
// that decode to exactly the rendered length, the events reach the front end on the typed road only
// (no Base64 path), and the transport plays again afterwards.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
// Upper bounds for waits, not delays: a wait ends as soon as its event arrives, so generous values
// cost time only when something fails.
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
// Eight seconds of material against a six-second export (384000 frames against 288000), so the
// export's end falls inside the stems and the reference mix covers every exported frame.
constexpr int stemSamples = 8 * 48000;
constexpr double exportSeconds = 6.0;

// The typed EXPORT_MIX events back in their JSON form; void for any other line.
juce::var typedExportEvent (const juce::var& line)
{
    using namespace typed_device_events_detail;
    // Declared out here so that it stays in scope for every field read through `message` below.
    juce::MemoryOutputStream bytes;
    const auto* message = typedMessageOf (line, bytes);
    if (message == nullptr)
        return {};
    // Each payload_as_ accessor gives null when the message holds another payload type, so at most
    // one of these branches is taken.
    if (const auto* p = message->payload_as_ExportMixProgressEvent())
        return makeObject ({ { "action", "EXPORT_MIX_PROGRESS" }, { "percent", p->percent() } });
    if (const auto* c = message->payload_as_ExportMixCompleteEvent())
        return makeObject ({ { "action", "EXPORT_MIX_COMPLETE" }, { "filePath", text (c->filePath()) } });
    if (message->payload_as_ExportMixCancelledEvent() != nullptr)
        return makeObject ({ { "action", "EXPORT_MIX_CANCELLED" } });
    if (const auto* e = message->payload_as_ExportMixErrorEvent())
        return makeObject ({ { "action", "EXPORT_MIX_ERROR" }, { "message", text (e->message()) } });
    // A typed message of some other kind ends here and counts as void too, so callers can pass
    // every line through and keep what is not void.
    return {};
}

juce::File writeStem (const TempFolder& temp, const juce::String& name, int seed)
{
    // Each sample is a whole 16-bit step from -2000 to 2000, so the file stores it exactly and two
    // stems add up to at most 4000 steps, far from clipping. With seed 7, channel 1 and i = 500:
    // 500 * 10 = 5000, modulo 4001 is 999, minus 2000 gives -1001. The multiplier differs per
    // channel and per seed, so swapped channels or a missing stem would change the mix.
    juce::AudioBuffer<float> buffer (2, stemSamples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < stemSamples; ++i)
            buffer.setSample (c, i, (float) (((i * (seed + 3 * c)) % 4001) - 2000) / 32768.0f);
    const auto file = temp / name;
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE (writeAudioFile (file, buffer, rate, FixtureFormat::wav16));
    return file;
}

class ExportE2E : public testing::Test
{
protected:
    // Every test gets a fresh server, program and loaded song. The order matters: the program
    // starts only once the server answers, and the song is sent only after BACKEND_READY. A fatal
    // failure here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
        a = writeStem (temp, "a.wav", 7);
        b = writeStem (temp, "b.wav", 13);
        program = std::make_unique<EndedProgram>();
        ASSERT_TRUE (program->waitForAction ("BACKEND_READY", startupMs).has_value()) << program->stderrText();
        program->send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
        program->send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
        program->send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
        // Taken before the request is sent, so an answer that arrives before the wait begins is
        // still found, while earlier lines cannot satisfy it.
        const auto from = program->lines().size();
        juce::Array<juce::var> tracks { makeObject ({ { "id", "a" }, { "url", a.getFullPathName() }, { "instrumentType", "BASS" } }),
                                        makeObject ({ { "id", "b" }, { "url", b.getFullPathName() }, { "instrumentType", "DRUMS" } }) };
        program->send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song-x" }, { "bpm", 120 }, { "tracks", tracks } }));
        ASSERT_TRUE (program->waitForAction ("SESSION_LOADED", eventMs, from).has_value()) << program->stderrText();
    }

    // Sends EXPORT_MIX of the first six seconds and waits for its final event; the typed EXPORT_MIX
    // events from the request on, in order.
    std::vector<juce::var> exportTo (const juce::String& filename, const juce::String& format)
    {
        // Counts lines but also serves as an index into events() below, so it relies on both
        // having one entry per line.
        const auto from = program->lines().size();
        program->send (makeObject ({ { "action", "EXPORT_MIX" }, { "songId", "song-x" }, { "folder", temp.folder().getFullPathName() },
                                    { "filename", filename }, { "format", format }, { "sourceStartTimeSec", 0 },
                                    { "sourceEndTimeSec", exportSeconds } }));
        // An error or a cancellation ends the wait as well, so a failed export shows up at once in
        // the returned events instead of using up the whole timeout.
        const auto end = program->waitForEvent ([] (const juce::var& line)
        {
            const auto a = actionOf (typedExportEvent (line));
            return a == "EXPORT_MIX_COMPLETE" || a == "EXPORT_MIX_ERROR" || a == "EXPORT_MIX_CANCELLED";
        }, 120000, from);
        EXPECT_TRUE (end.has_value()) << program->stderrText();
        std::vector<juce::var> out;
        // Copied after the final event, including anything that has arrived behind it by then. A
        // caller that finds the completion at the back therefore also knows that no further export
        // event had followed it in this copy.
        const auto lines = program->events();
        for (size_t i = from; i < lines.size(); ++i)
        {
            // A plain JSON copy of an export event would carry its action directly on the line,
            // which is what this catches.
            EXPECT_FALSE (actionOf (lines[i]).startsWith ("EXPORT_MIX")) << "the export's events are typed only";
            if (const auto e = typedExportEvent (lines[i]); ! e.isVoid())
                out.push_back (e);
        }
        // Looks through the whole output since start-up, not just the lines after `from`.
        for (const auto& line : program->lines())
            EXPECT_EQ (line.find ("filePathB64"), std::string::npos);
        return out;
    }

    // Declaration order carries the lifetimes: the folder exists before the server opens its log
    // in it, and destruction runs backwards, ending the program, then the server, then the folder.
    TempFolder temp;
    // The `true` selects the synchronous mode, so a loaded machine slows the server down instead
    // of making it drop periods.
    DummyJackServer server { temp / "jackd.log", "quorvelle-export", true };
    juce::File a, b;
    std::unique_ptr<EndedProgram> program; // started once the server runs; ends before it
};
} // namespace

TEST_F (ExportE2E, AWavExportIsSoxsMixOfTheStemsAndTheTransportPlaysAfterwards)
{
    const auto events = exportTo ("mix.wav", "wav");
    // The least a complete run can give: progress at 0, progress at 100 and the completion.
    ASSERT_GE (events.size(), 3u);
    EXPECT_EQ (actionOf (events.front()), "EXPORT_MIX_PROGRESS");
    EXPECT_EQ ((double) events.front()["percent"], 0.0);
    EXPECT_EQ (actionOf (events.back()), "EXPORT_MIX_COMPLETE");
    EXPECT_EQ (events.back()["filePath"].toString(), (temp / "mix.wav").getFullPathName());
    EXPECT_EQ (actionOf (events[events.size() - 2]), "EXPORT_MIX_PROGRESS");
    EXPECT_EQ ((double) events[events.size() - 2]["percent"], 100.0);

    const auto reference = temp / "sox.wav";
    // The explicit volume of 1 per input keeps sox from scaling each one down by the number of
    // inputs, which it does by default when mixing. -D turns dithering off, since its noise would
    // disturb a sample-by-sample comparison.
    ASSERT_TRUE (runTool ({ "sox", "-D", "-m", "-v", "1", a.getFullPathName(), "-v", "1", b.getFullPathName(), "-b", "16",
                            reference.getFullPathName() })
                     .has_value());
    double ourRate = 0.0, soxRate = 0.0;
    const auto ours = readAudioFile (temp / "mix.wav", &ourRate);
    const auto theirs = readAudioFile (reference, &soxRate);
    EXPECT_EQ (ourRate, rate);
    ASSERT_EQ (ours.getNumChannels(), 2);
    // 6.0 s * 48000 = 288000 frames. It must be fatal, as must the channel count, because the loop
    // below indexes by them.
    ASSERT_EQ (ours.getNumSamples(), (int) (exportSeconds * rate));
    const auto soxInfo = runTool ({ "soxi", "-b", (temp / "mix.wav").getFullPathName() });
    ASSERT_TRUE (soxInfo.has_value());
    EXPECT_EQ (soxInfo->trim(), "16");

    // Past the stems' 0.02 s load ramp, within one 16-bit step.
    int differing = 0;
    // Starts at frame 960 (0.02 * 48000). A difference of one step scales to 1.0 and passes, the
    // extra 0.01 leaving room for float rounding; two steps give 2.0 and count. Counting first
    // yields one failure instead of one per sample.
    for (int c = 0; c < 2; ++c)
        for (int i = (int) (0.02 * rate); i < ours.getNumSamples(); ++i)
            differing += std::abs (ours.getSample (c, i) - theirs.getSample (c, i)) * 32768.0f > 1.01f ? 1 : 0;
    EXPECT_EQ (differing, 0);

    const auto playFrom = program->lines().size();
    program->send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    // Needs a playing state and a position beyond 0.1 s together, so a transport that reports
    // playing but stands still does not pass.
    EXPECT_TRUE (program->waitForEvent ([] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > 0.1;
    }, eventMs, playFrom).has_value()) << program->stderrText();
}

TEST_F (ExportE2E, AnMp3ExportIs320kbpsStereoModeAndDecodesToTheRenderedLength)
{
    const auto events = exportTo ("mix.mp3", "Mp3");
    ASSERT_FALSE (events.empty());
    ASSERT_EQ (actionOf (events.back()), "EXPORT_MIX_COMPLETE");
    const auto file = temp / "mix.mp3";

    // With the wrappers off, ffprobe prints bare key=value lines, which the searches below match
    // as text.
    const auto probe = runTool ({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=bit_rate,sample_rate,channels",
                                  "-of", "default=noprint_wrappers=1", file.getFullPathName() });
    ASSERT_TRUE (probe.has_value());
    EXPECT_TRUE (probe->contains ("bit_rate=320000")) << *probe;
    EXPECT_TRUE (probe->contains ("sample_rate=48000")) << *probe;

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto* data = static_cast<const unsigned char*> (bytes.getData());
    // The header check reads up to index 3, so the size is settled first. 0xff at the start means
    // the file opens with a frame's sync bits rather than a tag.
    ASSERT_GT (bytes.getSize(), 4u);
    ASSERT_EQ (data[0], 0xff);
    // The top two bits of the fourth header byte are the channel mode: 0x04 >> 6 is 0 (stereo),
    // 0x44 >> 6 is 1 (joint stereo). Only the first frame is looked at.
    EXPECT_EQ (data[3] >> 6, 0) << "stereo, not joint stereo";

    const auto decoded = temp / "decoded.wav";
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "--decode", file.getFullPathName(), decoded.getFullPathName() }).has_value());
    const auto samples = runTool ({ "soxi", "-s", decoded.getFullPathName() });
    ASSERT_TRUE (samples.has_value());
    // MP3 encoding adds delay and padding, so exactly 288000 samples come back only if the file
    // records those amounts and the decoder trims them.
    EXPECT_EQ (samples->trim(), juce::String ((int) (exportSeconds * rate)));
}

// Each row puts something at an export's target (or names a file outside the folder) and sends
// EXPORT_MIX: anything but a regular file or nothing at the target, and any name that is not one
// file's name, gets EXPORT_MIX_ERROR and is left as it was, with no temporary file left behind.
// A regular file is replaced. (A device node at "/dev/full" was deleted and replaced.)
TEST_F (ExportE2E, OnlyARegularFileInTheFolderIsReplaced)
{
    // One level below the temporary folder, so that "../victim.wav" names the real file created
    // next.
    const auto folder = temp / "out";
    ASSERT_TRUE (folder.createDirectory());
    const auto victim = temp / "victim.wav";
    ASSERT_TRUE (victim.replaceWithText ("keep"));

    const auto makeFifo = [] (const juce::File& f) { return ::mkfifo (f.getFullPathName().toRawUTF8(), 0600) == 0; };
    const auto makeSocket = [] (const juce::File& f)
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copies one byte less than the field holds into a zeroed structure, so the path stays
        // terminated.
        std::strncpy (address.sun_path, f.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);
        const bool bound = ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        ::close (fd);
        // Closing the descriptor leaves the node that bind created in the folder, and that node is
        // what the export meets.
        return bound;
    };
    const auto makeDevice = [] (const juce::File& f) { return ::mknod (f.getFullPathName().toRawUTF8(), S_IFCHR | 0600, makedev (1, 7)) == 0; };

    struct Row
    {
        const char* name;
        juce::String filename;
        // Null for rows whose name alone must be refused; nothing is created for them.
        std::function<bool (const juce::File&)> prepare; // makes what stands at folder/filename
        bool completes;
    };
    const std::vector<Row> rows {
        { "directory", "dir.wav", [] (const juce::File& f) { return f.createDirectory().wasOk(); }, false },
        { "FIFO", "fifo.wav", makeFifo, false },
        { "socket", "socket.wav", makeSocket, false },
        { "symlink", "link.wav", [&victim] (const juce::File& f) { return victim.createSymbolicLink (f, false); }, false },
        { "device", "full", makeDevice, false }, // needs the right to make device nodes: skipped without it
        { "parent", "../victim.wav", nullptr, false },
        { "separator", "sub/mix.wav", nullptr, false },
        { "dot", ".", nullptr, false },
        { "dot dot", "..", nullptr, false },
        { "empty", "", nullptr, false },
        { "regular file", "old.wav", [] (const juce::File& f) { return f.replaceWithText ("old"); }, true },
    };

    for (const auto& row : rows)
    {
        const auto target = folder.getChildFile (row.filename);
        if (row.prepare != nullptr && ! row.prepare (target))
        {
            // Only the device row may be skipped; failing to set up any other row is a fatal
            // failure.
            ASSERT_STREQ (row.name, "device") << "could not make the " << row.name;
            continue;
        }
        struct stat before {};
        // lstat describes a symbolic link itself. stat would follow it and report the victim's
        // inode and mode instead.
        const bool existed = row.prepare != nullptr && ::lstat (target.getFullPathName().toRawUTF8(), &before) == 0;

        const auto from = program->lines().size();
        program->send (makeObject ({ { "action", "EXPORT_MIX" }, { "songId", "song-x" }, { "folder", folder.getFullPathName() },
                                    { "filename", row.filename }, { "format", "wav" }, { "sourceStartTimeSec", 0 }, { "sourceEndTimeSec", 1.0 } }));
        const auto end = program->waitForEvent ([] (const juce::var& line)
        {
            const auto a = actionOf (typedExportEvent (line));
            return a == "EXPORT_MIX_COMPLETE" || a == "EXPORT_MIX_ERROR" || a == "EXPORT_MIX_CANCELLED";
        }, 120000, from);
        ASSERT_TRUE (end.has_value()) << row.name << "\n" << program->stderrText();
        // The wait yields the index of the matching event, which is decoded again here to tell
        // which of the three endings it was.
        const auto answer = actionOf (typedExportEvent (program->events()[*end]));
        EXPECT_EQ (answer, row.completes ? "EXPORT_MIX_COMPLETE" : "EXPORT_MIX_ERROR") << row.name;

        struct stat after {};
        // One second at 48 kHz is 48000 frames, which the placeholder text "old" could not yield,
        // so the file was really replaced.
        if (row.completes)
            EXPECT_EQ (readAudioFile (target).getNumSamples(), (int) rate) << row.name;
        else if (existed)
        {
            ASSERT_EQ (::lstat (target.getFullPathName().toRawUTF8(), &after), 0) << row.name;
            // The inode exposes a node that was deleted and made anew, the mode a changed type or
            // changed permissions.
            EXPECT_EQ (after.st_ino, before.st_ino) << row.name;
            EXPECT_EQ (after.st_mode, before.st_mode) << row.name;
        }
        // Checked after every row, since both the link and the parent name lead to this file: a
        // write through either would change its text.
        EXPECT_EQ (victim.loadFileAsString(), "keep") << row.name;
        EXPECT_TRUE (victim.isSymbolicLink() == false) << row.name;
        for (const auto& left : folder.findChildFiles (juce::File::findFiles, false, "*.tmp", juce::File::FollowSymlinks::no))
            ADD_FAILURE() << row.name << ": " << left.getFullPathName();
    }
    // The "separator" row must not have created the subfolder its name mentions.
    EXPECT_FALSE (folder.getChildFile ("sub").exists());
    // Covers the parent folder, where a temporary file for "../victim.wav" would have landed; the
    // check in the loop sees only `folder`.
    EXPECT_EQ (temp.folder().findChildFiles (juce::File::findFiles, false, "*.tmp").size(), 0);
}
} // namespace quorvelle::test
