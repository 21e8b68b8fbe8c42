// A thread limit, through the whole program (`--bridge-stdio`): the program runs in a pids control
// group of the test's own, and once it is idle the group's limit is set to the tasks it has, so
// that the system refuses it any new thread. A song load, a preload and an import (which deletes
// its source once read) are each answered at once with the reason, the import keeps its source and
// the song's refused peaks are logged as such; once the limit is lifted the same requests are
// served, and none refused earlier is served later. Twice: before the loading threads were ever
// started (the workers themselves are refused) and after they have run once (the threads they
// start per job are refused). A pad refused under the limit is not marked bad for it: the same
// update is served once the limit is lifted.
#include "PidsGroup.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 30000; // bounds that only turn a hang into a failure

juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

juce::var songTracks (const juce::String& prefix, const juce::File& first, const juce::File& second)
{
    juce::Array<juce::var> tracks {
        makeObject ({ { "id", prefix + "0" }, { "name", "Drums" }, { "url", "file://" + first.getFullPathName() }, { "instrumentType", "DRUMS" } }),
        makeObject ({ { "id", prefix + "1" }, { "name", "Bass" }, { "url", "file://" + second.getFullPathName() }, { "instrumentType", "BASS" } })
    };
    return tracks;
}

std::vector<juce::var> completionsOf (const ProgramProcess& program, const juce::String& id)
{
    std::vector<juce::var> found;
    for (const auto& e : program.events())
        if (actionOf (e) == "TRANSCODE_COMPLETE" && e["id"].toString() == id)
            found.push_back (e);
    return found;
}

// What one round expects the refused requests to say: before the loading threads ever ran, the
// thread that would take the request is refused; after, the threads that request's run starts.
struct Round
{
    const char* name;
    juce::String loadDiag;       // TRACK_LOAD_ERROR's diag of each stem (its start)
    juce::String importError;    // TRANSCODE_COMPLETE's error (its start)
    std::string preloadLog;      // the log line's part that names the preload's reason
};

TEST (ThreadLimitE2E, EveryRequestIsAnsweredWithItsReasonUnderALimitAndServedOnceItIsLifted)
{
    const PidsGroup group;
    if (! group.made())
        GTEST_SKIP() << "no pids control group to limit the program's threads in: " << group.whyNot();

    TempFolder temp;
    const auto stemA = temp / "a.wav", stemB = temp / "b.wav", original = temp / "original.wav";
    ASSERT_TRUE (writeAudioFile (stemA, makeNoise (2, 44100, 0.5f, 1), 44100.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (stemB, makeNoise (2, 44100, 0.5f, 2), 44100.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (original, makeNoise (2, 44100, 0.5f, 3), 44100.0, FixtureFormat::wav16));

    ProgramProcess program ({ "--bridge-stdio" });
    ASSERT_TRUE (program.started());
    // In a v1 hierarchy, a process written to cgroup.procs moves with every thread it has.
    ASSERT_EQ (group.add (program.processId()), "");
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    const juce::File root (program.events()[*ready]["storageRoot"].toString());
    // The live stretchers, built on a thread of their own after BACKEND_READY, are the last of the
    // start-up's work.
    ASSERT_TRUE (program.waitForStderr ("AudioEngine: live stretchers ready at ", startupMs)) << program.stderrText();

    const Round rounds[] = {
        { "the loading threads never ran", "no thread to load it (the system refused a thread)",
          "no thread to transcode it (the system refused a thread)", "reason=no-thread (no thread to preload it (the system refused a thread))" },
        { "the loading threads ran once", "load failed: no thread to decode it (", "no thread to transcode it (", "preload: failed (no thread to decode it (" },
    };
    int n = 0;
    for (const auto& round : rounds)
    {
        SCOPED_TRACE (round.name);
        const auto tag = juce::String (++n);

        // The limit is set once the program is idle: every thread it keeps is up and any it started
        // for a while has ended (the count has stood still for longer than such a thread lingers),
        // so the limit refuses the requests' threads and nothing of the program's own.
        const auto tasks = group.settled();
        ASSERT_GT (tasks, 0) << "the program's task count never settled";
        std::set<std::string> programTasks;
        for (const auto& task : juce::File ("/proc/" + juce::String (program.processId()) + "/task").findChildFiles (juce::File::findDirectories, false))
            programTasks.insert (task.getFileName().toStdString());
        const auto groupTasks = group.tasks();
        for (const auto& task : programTasks)
            EXPECT_EQ (groupTasks.count (task), 1u) << "thread " << task << " is not in the group";
        ASSERT_EQ (group.limit (std::to_string (tasks)), "");
        const auto refusedBefore = group.refusals();
        const auto errFrom = program.stderrText().size();

        // Under the limit: each request answered with its reason.
        auto from = program.lines().size();
        const auto refusedSong = "refused-" + tag;
        program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", refusedSong }, { "bpm", 120 }, { "tracks", songTracks ("r" + tag + "-", stemA, stemB) } }));
        const auto refusedLoad = waitForSongEvent (program, "SESSION_LOADED", refusedSong, from, answerMs);
        ASSERT_TRUE (refusedLoad.has_value()) << program.stderrText().substr (errFrom);
        EXPECT_EQ ((int) program.events()[*refusedLoad]["trackCount"], 0);
        const auto errors = songEventsOf (program, "TRACK_LOAD_ERROR", from);
        ASSERT_EQ (errors.size(), 2u) << program.stderrText().substr (errFrom);
        for (size_t i = 0; i < errors.size(); ++i)
        {
            std::cout << round.name << ": LOAD_SONG " << errors[i]["trackId"].toString() << ": " << errors[i]["diag"].toString() << std::endl;
            EXPECT_EQ (errors[i]["trackId"].toString(), "r" + tag + "-" + juce::String ((int) i));
            EXPECT_TRUE (errors[i]["diag"].toString().startsWith (round.loadDiag)) << errors[i]["diag"].toString();
        }

        // Its peaks find no thread either, and say so.
        EXPECT_TRUE (waitUntil ([&] { return program.stderrText().find ("PeakGenerator: no thread to read a song's peaks (the system refused a thread)", errFrom)
                                             != std::string::npos; }, answerMs, 10))
            << program.stderrText().substr (errFrom);

        from = program.lines().size();
        const auto refusedPreload = "refused-preload-" + tag;
        program.send (makeObject ({ { "action", "PRELOAD_SONG" }, { "songId", refusedPreload }, { "bpm", 120 }, { "tracks", songTracks ("p" + tag + "-", stemA, stemB) } }));
        const auto failed = program.waitForEvent ([&] (const juce::var& e)
                                                  { return actionOf (e) == "PRELOAD_FAILED" && e["songId"].toString() == refusedPreload; }, answerMs, from);
        ASSERT_TRUE (failed.has_value()) << program.stderrText().substr (errFrom);
        std::cout << round.name << ": PRELOAD_SONG: " << juce::JSON::toString (program.events()[*failed], true) << std::endl;
        EXPECT_EQ (program.events()[*failed]["reason"].toString(), "no-thread");
        // The log reaches its pipe apart from the events: waited for.
        EXPECT_TRUE (waitUntil ([&] { return program.stderrText().find (round.preloadLog, errFrom) != std::string::npos; }, answerMs, 10))
            << program.stderrText().substr (errFrom);

        const auto refusedSource = temp / ("refused-" + tag + ".wav");
        ASSERT_TRUE (original.copyFileTo (refusedSource));
        const auto refusedImport = "refused-import-" + tag;
        from = program.lines().size();
        program.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" }, { "id", refusedImport }, { "trackId", refusedImport },
                                    { "pathB64", base64 (refusedSource.getFullPathName()) }, { "subfolder", "Songs/limit" },
                                    { "deleteSourceAfterRead", true } }));
        const auto refused = program.waitForEvent ([&] (const juce::var& e)
                                                   { return actionOf (e) == "TRANSCODE_COMPLETE" && e["id"].toString() == refusedImport; }, answerMs, from);
        ASSERT_TRUE (refused.has_value()) << program.stderrText().substr (errFrom);
        const auto refusal = program.events()[*refused];
        std::cout << round.name << ": SAVE_AND_TRANSCODE_FROM_PATH: " << refusal["error"].toString() << std::endl;
        EXPECT_FALSE ((bool) refusal["transcoded"]);
        EXPECT_TRUE (refusal["error"].toString().startsWith (round.importError)) << juce::JSON::toString (refusal);
        EXPECT_TRUE (refusedSource.existsAsFile()) << "the refused import's source is gone";

        // The limit did refuse threads, and held: no thread of the program's ended meanwhile to
        // leave one to spare.
        EXPECT_GT (group.refusals(), refusedBefore);
        EXPECT_EQ (group.current(), tasks);

        // Lifted: the same requests are served.
        ASSERT_EQ (group.limit ("max"), "");
        from = program.lines().size();
        const auto song = "song-" + tag;
        program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", song }, { "bpm", 120 }, { "tracks", songTracks ("s" + tag + "-", stemA, stemB) } }));
        const auto loaded = waitForSongEvent (program, "SESSION_LOADED", song, from, answerMs);
        ASSERT_TRUE (loaded.has_value()) << program.stderrText().substr (errFrom);
        EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], 2);
        EXPECT_TRUE (songEventsOf (program, "TRACK_LOAD_ERROR", from).empty());
        // Its peaks come too: the waveform's thread is had again.
        EXPECT_TRUE (program.waitForEvent ([&] (const juce::var& e) { return actionOf (e) == "WAVEFORM_UPDATE" && e["songId"].toString() == song; },
                                           answerMs, from).has_value());

        from = program.lines().size();
        const auto preload = "preload-" + tag;
        program.send (makeObject ({ { "action", "PRELOAD_SONG" }, { "songId", preload }, { "bpm", 120 }, { "tracks", songTracks ("q" + tag + "-", stemA, stemB) } }));
        ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", preload, from, answerMs).has_value()) << program.stderrText().substr (errFrom);
        EXPECT_EQ ((int) songEventsOf (program, "PRELOAD_COMPLETE", from)[0]["trackCount"], 2);

        const auto source = temp / ("import-" + tag + ".wav");
        ASSERT_TRUE (original.copyFileTo (source));
        const auto import = "import-" + tag;
        from = program.lines().size();
        program.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" }, { "id", import }, { "trackId", import },
                                    { "pathB64", base64 (source.getFullPathName()) }, { "subfolder", "Songs/limit" }, { "deleteSourceAfterRead", true } }));
        const auto done = program.waitForEvent ([&] (const juce::var& e) { return actionOf (e) == "TRANSCODE_COMPLETE" && e["id"].toString() == import; },
                                                answerMs, from);
        ASSERT_TRUE (done.has_value()) << program.stderrText().substr (errFrom);
        EXPECT_TRUE ((bool) program.events()[*done]["transcoded"]) << juce::JSON::toString (program.events()[*done]);
        EXPECT_TRUE (root.getChildFile ("Songs/limit/import-" + tag + "_" + import + ".flac").existsAsFile());
        // The source goes once the answer is out, not before it.
        EXPECT_TRUE (waitUntil ([&] { return ! source.exists(); })) << "the source outlived its import";

        // Nothing refused was kept for later: the refused import is answered once and keeps its
        // source, the refused preload never completes.
        EXPECT_EQ (completionsOf (program, refusedImport).size(), 1u);
        EXPECT_TRUE (refusedSource.existsAsFile());
        EXPECT_FALSE (root.getChildFile ("Songs/limit/refused-" + tag + "_" + refusedImport + ".flac").exists());
        for (const auto& complete : songEventsOf (program, "PRELOAD_COMPLETE"))
            EXPECT_NE (complete["songId"].toString(), refusedPreload);
    }
}

// A slot's pad and a preloaded one under the limit: each answered with PAD_LOAD_ERROR, "no thread for
// the decode". A missing thread says nothing about the file: once the limit is lifted the same
// UPDATE_PAD is decoded and played (no "known-bad" skip), and the same PRELOAD_PAD is decoded.
TEST (ThreadLimitE2E, APadRefusedUnderALimitIsServedOnceItIsLifted)
{
    const PidsGroup group;
    if (! group.made())
        GTEST_SKIP() << "no pids control group to limit the program's threads in: " << group.whyNot();

    TempFolder temp;
    const auto pad = temp / "pad.wav", other = temp / "other.wav";
    ASSERT_TRUE (writeAudioFile (pad, makeNoise (2, 44100, 0.5f, 4), 44100.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (other, makeNoise (2, 44100, 0.5f, 5), 44100.0, FixtureFormat::wav16));

    ProgramProcess program ({ "--bridge-stdio" });
    ASSERT_TRUE (program.started());
    ASSERT_EQ (group.add (program.processId()), "");
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (program.waitForStderr ("AudioEngine: live stretchers ready at ", startupMs)) << program.stderrText();

    const auto update = [&] { program.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", true }, { "file", pad.getFullPathName() }, { "volume", 0 }, { "fadeTime", 0 } })); };
    const auto preload = [&] { program.send (makeObject ({ { "action", "PRELOAD_PAD" }, { "file", other.getFullPathName() } })); };
    const auto errorsFor = [&] (const juce::File& file)
    {
        std::vector<juce::var> found;
        for (const auto& e : program.events())
            if (actionOf (e) == "PAD_LOAD_ERROR" && e["file"].toString() == file.getFullPathName())
                found.push_back (e);
        return found;
    };

    const auto tasks = group.settled();
    ASSERT_GT (tasks, 0) << "the program's task count never settled";
    ASSERT_EQ (group.limit (std::to_string (tasks)), "");
    const auto refusedBefore = group.refusals();
    update();
    preload();
    ASSERT_TRUE (program.waitForEvent ([&] (const juce::var&) { return errorsFor (pad).size() == 1 && errorsFor (other).size() == 1; }, answerMs).has_value())
        << program.stderrText();
    for (const auto& error : { errorsFor (pad)[0], errorsFor (other)[0] })
    {
        std::cout << "under the limit: " << juce::JSON::toString (error, true) << std::endl;
        EXPECT_EQ (error["diag"].toString(), "no thread for the decode");
    }
    EXPECT_GT (group.refusals(), refusedBefore);

    ASSERT_EQ (group.limit ("max"), "");
    update();
    EXPECT_TRUE (program.waitForStderr ("AudioEngine: Pad attached from cache " + pad.getFullPathName().toStdString(), answerMs))
        << program.stderrText();
    preload();
    EXPECT_TRUE (program.waitForStderr ("AudioEngine: Pad cache insert " + other.getFullPathName().toStdString(), answerMs)) << program.stderrText();
    EXPECT_EQ (program.stderrText().find ("known-bad"), std::string::npos) << program.stderrText();
    EXPECT_EQ (errorsFor (pad).size(), 1u);
    EXPECT_EQ (errorsFor (other).size(), 1u);
}
} // namespace
} // namespace quorvelle::test
