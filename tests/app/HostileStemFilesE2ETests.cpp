// Stem files whose chunks or pages crashed, hung or exhausted the readers, through the whole
// program (`--bridge-stdio`, no audio device): each, as the only stem of a song, is answered at once
// (with its TRACK_LOAD_ERROR when it holds no audio the program can read) and the song's
// SESSION_LOADED, with the program's memory flat; the program goes on loading songs and ends on
// SIGTERM.
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 20000; // each answers at once: this only turns a hang into a failure

juce::var track (const juce::String& id, const juce::File& file)
{
    return makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "DRUMS" } });
}

// The track ids answered with TRACK_LOAD_ERROR from `from` on.
std::vector<juce::String> refusedTracks (const ProgramProcess& program, size_t from)
{
    std::vector<juce::String> ids;
    for (const auto& e : songEventsOf (program, "TRACK_LOAD_ERROR", from))
        ids.push_back (e.getProperty ("trackId", {}).toString());
    return ids;
}
} // namespace

TEST (HostileStemFilesE2E, EachIsAnsweredAtOnceAndTheProgramGoesOnAndEnds)
{
    TempFolder temp;
    // The files found by fuzzing, under the names a stem of their format has.
    const auto found = [&temp] (const char* path, const char* name)
    {
        const auto file = temp / name;
        EXPECT_TRUE (juce::File (QUORVELLE_FUZZ_REGRESSIONS).getChildFile (path).copyFileTo (file)) << path;
        return file;
    };
    const auto written = [&temp] (const char* name, const std::string& bytes)
    {
        const auto file = temp / name;
        EXPECT_TRUE (hostile::writeBytes (file, bytes)) << name;
        return file;
    };
    const auto format = hostile::riffChunk ("fmt ", hostile::monoFormat()), audio = hostile::riffChunk ("data", hostile::monoAudio (8000));
    // A LIST of type adtl of an odd size, the last chunk, without its pad byte.
    std::string oddList = "LIST";
    hostile::put (oddList, 5, 4);
    oddList += "adtl?";
    // 16,500 labels each claiming 0xFFFFFFFF bytes (132 KB): the reader held a gigabyte for them.
    std::string labels = "adtl";
    for (int i = 0; i < 16500; ++i)
    {
        labels += "labl";
        hostile::put (labels, 0xFFFFFFFFu, 4);
    }
    const struct
    {
        const char* name;
        juce::File file;
        bool loads;
    } rows[] = {
        // It crashed the program in its first read, in the Ogg library.
        { "Ogg with a foreign page and its last page twice", found ("AudioReaderOgg/foreign-page-and-repeated-last-page", "pages.ogg"), false },
        // Its open took memory by the gigabyte until the program died.
        { "RF64 whose cue chunk claims a gigabyte", found ("AudioReaderWav/rf64-cue-chunk-past-the-end", "cue.wav"), false },
        { "WAV with a second format chunk", found ("AudioReaderWav/second-fmt-chunk", "formats.wav"), false },
        // Its open took minutes; its comments are never read now.
        { "AIFF of a thousand comment chunks claiming 65,535 comments", written ("comments.aiff", hostile::aiffClaimingComments (1000)), true },
        // Each hung the loader for good, and the program could not end.
        { "WAV of nothing but an adtl list of an odd size", found ("AudioReaderWav/list-adtl-odd-size", "list.wav"), false },
        { "WAV whose last chunk is an odd-sized adtl list", written ("tail.wav", hostile::wavOf (format + audio + oddList)), true },
        { "AIFF of two channels of 32,767 bits", found ("AudioReaderAiff/frame-wider-than-the-reader", "wide.aiff"), false },
        // It took a gigabyte that stayed held.
        { "WAV whose labels claim 4 GiB each", written ("labels.wav", hostile::wavOf (format + hostile::riffChunk ("LIST", labels) + audio)), true },
    };

    const auto healthy = temp / "stem.wav";
    ASSERT_TRUE (writeAudioFile (healthy, makeSine (2, 48000, 48000.0, 440.0, 0.25f), 48000.0, FixtureFormat::wav16));

    // Each file in a program of its own, so that one that kills the program fails its row only.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ProgramProcess program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        const auto load = [&program] (const juce::String& songId, const juce::File& file)
        {
            const auto from = program.lines().size();
            program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", songId }, { "bpm", 120 },
                                        { "tracks", juce::Array<juce::var> { track ("stem", file) } } }));
            const auto loaded = program.waitForEvent ([songId] (const juce::var& e)
                                                      { return actionOf (e) == "SESSION_LOADED" && e["songId"].toString() == songId; },
                                                      answerMs, from);
            return std::make_pair (loaded, from);
        };

        const auto [loaded, from] = load ("hostile", row.file);
        if (! loaded.has_value())
        {
            ADD_FAILURE() << "no answer; the program " << (program.isRunning() ? "runs" : "ended");
            program.signal (SIGKILL);
            continue;
        }
        EXPECT_EQ (refusedTracks (program, from), row.loads ? std::vector<juce::String>() : std::vector<juce::String> { "stem" });
        EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], row.loads ? 1 : 0);
        // A song left without its only stem says so, as the stretch cache's road does.
        EXPECT_EQ (program.events()[*loaded]["error"].toString(), juce::String (row.loads ? "" : "no stem of the song could be loaded"));

        // The program goes on: the next song loads.
        const auto [next, nextFrom] = load ("next", healthy);
        ASSERT_TRUE (next.has_value()) << program.stderrText();
        EXPECT_EQ ((int) program.events()[*next]["trackCount"], 1);
        EXPECT_TRUE (refusedTracks (program, nextFrom).empty());

        // Its memory stayed flat: the largest it has been is that of a program holding two small songs.
        EXPECT_LT (peakResidentMiBOf (program.processId()), 400) << "peak resident memory of the program";

        // And it ends on SIGTERM.
        program.signal (SIGTERM);
        const auto status = program.waitForExit (answerMs);
        EXPECT_TRUE (status.has_value()) << "the program did not end on SIGTERM";
        if (! status.has_value())
            program.signal (SIGKILL);
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// Every decode is admitted against free memory before anything is allocated for it. The program
// runs in a mount namespace of its own whose /proc/meminfo says 2 GiB of memory with 650 MiB free:
// a stem whose samples take 66 MiB would leave less than the 600 MiB reserve, so it is refused
// alone with its reason, its song loads without it, the next song loads, and the program's memory
// never held the stem.
TEST (HostileStemFilesE2E, AStemThatDoesNotFitInFreeMemoryIsRefusedAlone)
{
    TempFolder temp;
    const auto meminfo = temp / "meminfo";
    ASSERT_TRUE (meminfo.replaceWithText ("MemTotal:        2097152 kB\nMemFree:          665600 kB\nMemAvailable:     665600 kB\n"));
    // Six minutes of a stereo 16-bit tone at 48 kHz: 66 MiB of samples.
    const auto big = temp / "long.wav", small = temp / "short.wav";
    ASSERT_TRUE (writeAudioFile (big, makeSine (2, 48000 * 360, 48000.0, 220.0, 0.25f), 48000.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (small, makeSine (2, 48000, 48000.0, 440.0, 0.25f), 48000.0, FixtureFormat::wav16));

    const auto command = "mount --bind '" + meminfo.getFullPathName().toStdString() + "' /proc/meminfo && exec '" + ProgramProcess::programPath()
                         + "' --bridge-stdio";
    ProgramProcess program ({ "-m", "--", "/bin/sh", "-c", command }, "/usr/bin/unshare", ProgramProcess::environmentWith());
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song" }, { "bpm", 120 },
                                { "tracks", juce::Array<juce::var> { track ("long", big), track ("short", small) } } }));
    const auto loaded = program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "SESSION_LOADED" && e["songId"].toString() == "song"; },
                                              answerMs, from);
    ASSERT_TRUE (loaded.has_value()) << program.stderrText();
    EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], 1);
    const auto errors = songEventsOf (program, "TRACK_LOAD_ERROR", from);
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["trackId"].toString(), "long");
    EXPECT_TRUE (errors[0]["diag"].toString().contains ("not enough memory")) << errors[0]["diag"].toString();
    EXPECT_LT (peakResidentMiBOf (program.processId()), 400);

    const auto nextFrom = program.lines().size();
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "next" }, { "bpm", 120 },
                                { "tracks", juce::Array<juce::var> { track ("short", small) } } }));
    const auto next = program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "SESSION_LOADED" && e["songId"].toString() == "next"; },
                                            answerMs, nextFrom);
    ASSERT_TRUE (next.has_value()) << program.stderrText();
    EXPECT_EQ ((int) program.events()[*next]["trackCount"], 1);

    program.signal (SIGTERM);
    EXPECT_TRUE (program.waitForExit (answerMs).has_value());
}
} // namespace quorvelle::test
