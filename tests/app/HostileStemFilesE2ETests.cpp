// Stem files whose chunks or pages crashed, hung or exhausted the readers, through the whole
// program (`--bridge-stdio`, no audio device): each, as the only stem of a song, is answered with
// its TRACK_LOAD_ERROR and the song's SESSION_LOADED, and the program goes on loading songs.
#include "EndedProgram.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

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

TEST (HostileStemFilesE2E, EachIsAnsweredWithALoadErrorAndTheProgramGoesOn)
{
    TempFolder temp;
    // The files found by fuzzing, under the names a stem of their format has.
    const auto found = [&temp] (const char* path, const char* name)
    {
        const auto file = temp / name;
        EXPECT_TRUE (juce::File (QUORVELLE_FUZZ_REGRESSIONS).getChildFile (path).copyFileTo (file)) << path;
        return file;
    };
    const auto comments = temp / "comments.aiff";
    ASSERT_TRUE (hostile::writeBytes (comments, hostile::aiffClaimingComments (1000)));
    const struct
    {
        const char* name;
        juce::File file;
    } rows[] = {
        // It crashed the program in its first read, in the Ogg library.
        { "Ogg with a foreign page and its last page twice", found ("AudioReaderOgg/foreign-page-and-repeated-last-page", "pages.ogg") },
        // Its open took memory by the gigabyte until the program died.
        { "RF64 whose cue chunk claims a gigabyte", found ("AudioReaderWav/rf64-cue-chunk-past-the-end", "cue.wav") },
        { "WAV with a second format chunk", found ("AudioReaderWav/second-fmt-chunk", "formats.wav") },
        // Its open took minutes.
        { "AIFF of a thousand comment chunks claiming 65,535 comments", comments },
    };

    const auto healthy = temp / "stem.wav";
    ASSERT_TRUE (writeAudioFile (healthy, makeSine (2, 48000, 48000.0, 440.0, 0.25f), 48000.0, FixtureFormat::wav16));

    // Each file in a program of its own, so that one that kills the program fails its row only.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EndedProgram program;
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
            continue;
        }
        EXPECT_EQ (refusedTracks (program, from), std::vector<juce::String> { "stem" });
        EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], 0);

        // The program goes on: the next song loads.
        const auto [next, nextFrom] = load ("next", healthy);
        ASSERT_TRUE (next.has_value()) << program.stderrText();
        EXPECT_EQ ((int) program.events()[*next]["trackCount"], 1);
        EXPECT_TRUE (refusedTracks (program, nextFrom).empty());
    }
}
} // namespace quorvelle::test
