// A storage root (the songs and their stretch cache) on a medium that must wake before it answers
// anything, the first look at a file's metadata included (a FUSE view of the test's own, awake
// while the program starts and the cache is written, then put to sleep), through the whole program
// (`--bridge-stdio`, each program with a HOME of its own). A LOAD_SONG at the cached tempo while it
// sleeps: a disk that takes 20 s to wake holds no other request (one sent meanwhile is answered
// within a second), the front end hears the load wait, and the song comes whole from the cache; a
// quit during the wake ends the program promptly, with status 0, and frees the instance lock for a
// new launch at once; a share that never answers is given up on within the bound a waking medium
// has, and the song is loaded from its originals. The three run side by side.
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <iostream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 120000; // bounds that only turn a hang into a failure
constexpr double rate = 44100.0;
// A request sent while the load waits is answered within this.
constexpr double promptMs = 1000.0;
// The quit's own alarm ends the program with status 1 after 10 s: its end (the lock free) within
// this bound means no look held it.
constexpr double quitMs = 9000.0;
// Past the 30 s a medium may take to wake, with room for the load that follows on a busy machine.
constexpr double givenUpMs = 45000.0;

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// Two stems of 6 s, each a tone of its own, as WAV files in `folder`; the song's tracks.
juce::Array<juce::var> writeStems (const juce::File& folder, const juce::File& shownAs)
{
    folder.createDirectory();
    juce::Array<juce::var> tracks;
    const struct
    {
        const char* id;
        double frequency;
    } stems[] = { { "a", 440.0 }, { "b", 660.0 } };
    for (const auto& stem : stems)
    {
        const auto name = juce::String (stem.id) + ".wav";
        EXPECT_TRUE (writeAudioFile (folder.getChildFile (name), makeSine (2, (int) (6.0 * rate), rate, stem.frequency, 0.25f), rate,
                                     FixtureFormat::wav16));
        tracks.add (makeObject ({ { "id", stem.id }, { "name", juce::String ("stem ") + stem.id },
                                  { "url", "file://" + shownAs.getChildFile (name).getFullPathName() }, { "instrumentType", "MELODIC" } }));
    }
    return tracks;
}

juce::var loadRequest (const juce::Array<juce::var>& tracks, double stretchBpm)
{
    auto request = makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song" }, { "bpm", 120 }, { "tracks", tracks } });
    if (stretchBpm > 0.0)
        request.getDynamicObject()->setProperty ("stretchBpm", stretchBpm);
    return request;
}

// True while some process holds the flock of `lockFile` (the test takes it for a moment to ask).
bool lockHeld (const juce::File& lockFile)
{
    const int fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock (fd, LOCK_EX | LOCK_NB) != 0;
    ::close (fd); // lets the lock go again
    return held;
}

// One program whose storage root lies on its own medium: the medium is woken for the start (and,
// when asked, for the cache to be written), then put to sleep before the load.
class Library
{
public:
    Library (const TempFolder& temp, const juce::String& name, int wakeMs, bool originalsOnTheMedium)
        : shown (temp / ("library-" + name)), home (temp / ("home-" + name)), medium (prepared (shown), options (wakeMs))
    {
        if (! medium.mounted())
            return;
        medium.command ("wake");
        const auto songFolder = (medium / "Quorvelle").getChildFile ("Songs/song");
        tracks = originalsOnTheMedium ? writeStems (shown.getChildFile ("Quorvelle/Songs/song"), songFolder)
                                      : writeStems (temp / ("originals-" + name), temp / ("originals-" + name));
        program = std::make_unique<ProgramProcess> (std::vector<std::string> { "--bridge-stdio" }, ProgramProcess::programPath(),
                                                    homeWithRoot (home, medium / "Quorvelle"));
        if (const auto ready = program->waitForAction ("BACKEND_READY", startupMs))
            root = juce::File (program->events()[*ready]["storageRoot"].toString());
        program->send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
    }
    ~Library()
    {
        medium.end();
        if (program != nullptr && program->isRunning())
            program->signal (SIGKILL);
    }

    static SlowMedium::Options options (int wakeMs)
    {
        SlowMedium::Options o;
        o.wakeMs = wakeMs;
        o.wakeLooks = true;
        return o;
    }
    static const juce::File& prepared (const juce::File& folder)
    {
        folder.getChildFile ("Quorvelle").createDirectory();
        return folder;
    }

    // The first event of `action` about the song since `from`.
    std::optional<size_t> waitFor (const juce::String& action, size_t from, int timeoutMs = answerMs)
    {
        return waitForSongEvent (*program, action, "song", from, timeoutMs);
    }
    juce::var eventAt (size_t index) const
    {
        const auto e = program->events()[index];
        const auto typed = typedSongEvent (e);
        return actionOf (typed).isNotEmpty() ? typed : e;
    }

    // The song loaded at its own tempo and stretched to 132 bpm, which writes the cache.
    bool writeCache()
    {
        const auto from = program->lines().size();
        program->send (loadRequest (tracks, 0.0));
        if (! waitFor ("SESSION_LOADED", from).has_value())
            return false;
        const auto stretchFrom = program->lines().size();
        program->send (makeObject ({ { "action", "APPLY_STRETCH" }, { "bpm", 132 } }));
        const auto done = waitFor ("STRETCH_COMPLETE", stretchFrom);
        return done.has_value() && root.getChildFile ("Songs/song/stretched").findChildFiles (juce::File::findFiles, false, "*.wav").size() == 2;
    }

    // The medium asleep, its metadata no longer held by the system (whose cache of it lasts a second).
    void sleep()
    {
        medium.command ("sleep");
        juce::Thread::sleep (1500);
    }

    // Sends LOAD_SONG at 132 bpm; the line it was sent after and when.
    std::pair<size_t, double> load()
    {
        const auto from = program->lines().size();
        const auto at = nowMs();
        program->send (loadRequest (tracks, 132.0));
        return { from, at };
    }

    // How long TEST_CONNECTION, sent now, takes to be answered on the message thread (answerMs
    // when it is not).
    double requestTime()
    {
        const auto from = program->lines().size();
        const auto at = nowMs();
        program->send (makeObject ({ { "action", "TEST_CONNECTION" } }));
        const auto answered = program->waitForEvent ([] (const juce::var& e) { return e.getProperty ("status", {}).toString() == "CONNECTED"; },
                                                     answerMs, from);
        return answered.has_value() ? nowMs() - at : (double) answerMs;
    }

    // When the front end first heard the load wait for its medium (-1: never), and what it heard last.
    std::pair<double, std::optional<bool>> waitNotice (size_t from, double sentAt) const
    {
        double first = -1.0;
        std::optional<bool> last;
        const auto lines = program->events();
        const auto times = program->lineTimesMs();
        for (size_t i = from; i < lines.size() && i < times.size(); ++i)
            if (const auto e = eventAt (i); actionOf (e) == "LOAD_PROGRESS" && e["songId"].toString() == "song")
            {
                if (first < 0.0 && (bool) e["waitingForMedium"])
                    first = times[i] - sentAt;
                last = (bool) e["waitingForMedium"];
            }
        return { first, last };
    }

    juce::File shown, home;
    SlowMedium medium;
    juce::Array<juce::var> tracks;
    std::unique_ptr<ProgramProcess> program;
    juce::File root;
};

// A disk that takes 20 s to wake: another request is answered within a second meanwhile, the front
// end hears the load wait, and the song comes whole from the cache once the disk answers.
void cachedSongOnADiskThatWakes (const TempFolder& temp)
{
    Library library (temp, "wakes", 20000, true);
    ASSERT_TRUE (library.medium.mounted()) << library.medium.whyNot();
    ASSERT_EQ (library.root, library.medium / "Quorvelle") << library.program->stderrText();
    ASSERT_TRUE (library.writeCache()) << library.program->stderrText();
    library.sleep();

    const auto [from, sentAt] = library.load();
    juce::Thread::sleep (5000);
    const auto answeredIn = library.requestTime();
    std::cout << "[ measured ] a request sent 5 s into the wake answered in " << answeredIn << " ms" << std::endl;
    EXPECT_LT (answeredIn, promptMs) << "the message thread waited on the medium\n" << library.program->stderrText();

    const auto loaded = library.waitFor ("SESSION_LOADED", from);
    ASSERT_TRUE (loaded.has_value()) << library.program->stderrText();
    const auto answer = library.eventAt (*loaded);
    std::cout << "[ measured ] SESSION_LOADED " << nowMs() - sentAt << " ms after LOAD_SONG" << std::endl;
    EXPECT_EQ ((int) answer["trackCount"], 2) << juce::JSON::toString (answer);
    EXPECT_TRUE ((bool) answer["wasPreStretched"]) << "served from the cache";
    EXPECT_TRUE (songEventsOf (*library.program, "TRACK_LOAD_ERROR", from).empty());
    const auto [noticeMs, last] = library.waitNotice (from, sentAt);
    std::cout << "[ measured ] told the load waits " << noticeMs << " ms after LOAD_SONG" << std::endl;
    EXPECT_GE (noticeMs, 0.0) << "the front end never heard the load wait";
    EXPECT_LT (noticeMs, 5000.0);
    EXPECT_EQ (last, std::optional<bool> (false)) << "its last progress says the load goes on";

    const auto quitAt = nowMs();
    library.program->closeStdin();
    EXPECT_EQ (library.program->waitForExit ((int) quitMs), std::optional<int> (0));
    std::cout << "[ measured ] the quit after the load: " << nowMs() - quitAt << " ms" << std::endl;
}

// A quit while the load waits for the disk to wake: the program ends within the quit's bound with
// status 0 and its instance lock is free at its end, so that a new launch runs, whatever the
// medium still holds.
void quitDuringTheWake (const TempFolder& temp)
{
    Library library (temp, "quit", 20000, true);
    ASSERT_TRUE (library.medium.mounted()) << library.medium.whyNot();
    ASSERT_EQ (library.root, library.medium / "Quorvelle") << library.program->stderrText();
    library.sleep();
    const auto lockFile = library.home.getChildFile (".config/Quorvelle/instance.lock");
    ASSERT_TRUE (lockHeld (lockFile));

    const auto [from, sentAt] = library.load();
    EXPECT_TRUE (waitUntil ([&] { return library.waitNotice (from, sentAt).first >= 0.0; }, 5000, 20))
        << "the front end never heard the load wait\n" << library.program->stderrText();
    const auto quitAt = nowMs();
    library.program->closeStdin();
    const bool freed = waitUntil ([&] { return ! lockHeld (lockFile); }, (int) quitMs, 20);
    const auto freedMs = nowMs() - quitAt;
    std::cout << "[ measured ] the instance lock free " << freedMs << " ms after the quit began (" << nowMs() - sentAt
              << " ms into the wake)" << std::endl;
    ASSERT_TRUE (freed) << "the lock is still held\n" << library.program->stderrText();

    // A new launch at once runs as the only copy.
    ProgramProcess next ({ "--bridge-stdio" }, ProgramProcess::programPath(), homeWithRoot (library.home, library.medium / "Quorvelle"));
    EXPECT_TRUE (next.waitForAction ("BACKEND_READY", startupMs).has_value()) << next.stderrText();
    EXPECT_EQ (next.stderrText().find ("another instance holds"), std::string::npos);
    EXPECT_EQ (next.stderrText().find ("already running"), std::string::npos);
    EXPECT_EQ (library.program->waitForExit (answerMs), std::optional<int> (0)) << library.program->stderrText();
    next.closeStdin();
    EXPECT_EQ (next.waitForExit ((int) quitMs), std::optional<int> (0));
}

// A share that never answers holds the storage root: the look for the cached files is given up on
// within the bound a waking medium has, and the song is loaded from its originals (elsewhere);
// another request is answered within a second meanwhile, and the quit is prompt.
void storageRootOnAShareThatHangs (const TempFolder& temp)
{
    Library library (temp, "hangs", 600000, false);
    ASSERT_TRUE (library.medium.mounted()) << library.medium.whyNot();
    ASSERT_EQ (library.root, library.medium / "Quorvelle") << library.program->stderrText();
    library.sleep();

    const auto [from, sentAt] = library.load();
    juce::Thread::sleep (5000);
    const auto answeredIn = library.requestTime();
    EXPECT_LT (answeredIn, promptMs) << "the message thread waited on the share";
    const auto loaded = library.waitFor ("SESSION_LOADED", from);
    ASSERT_TRUE (loaded.has_value()) << library.program->stderrText();
    const auto loadedMs = nowMs() - sentAt;
    std::cout << "[ measured ] a hung storage root: SESSION_LOADED " << loadedMs << " ms after LOAD_SONG" << std::endl;
    EXPECT_LT (loadedMs, givenUpMs);
    const auto answer = library.eventAt (*loaded);
    EXPECT_EQ ((int) answer["trackCount"], 2) << juce::JSON::toString (answer);
    EXPECT_FALSE ((bool) answer["wasPreStretched"]);

    const auto quitAt = nowMs();
    library.program->closeStdin();
    const auto lockFile = library.home.getChildFile (".config/Quorvelle/instance.lock");
    EXPECT_TRUE (waitUntil ([&] { return ! lockHeld (lockFile); }, (int) quitMs, 20)) << library.program->stderrText();
    std::cout << "[ measured ] a hung storage root: the lock free " << nowMs() - quitAt << " ms after the quit began" << std::endl;
    // The look still held by the share ends once the share answers: then the process is gone too.
    library.medium.end();
    EXPECT_EQ (library.program->waitForExit (answerMs), std::optional<int> (0)) << library.program->stderrText();
}

// An import (SAVE_AND_TRANSCODE_FROM_PATH) of a take on a disk that takes 20 s to wake, its first
// look at the file included: another request sent 5 s in is answered within a second, and the take
// is imported whole once the disk answers.
void anImportFromADiskThatWakes (const TempFolder& temp)
{
    const auto shown = temp / "take-disk";
    shown.createDirectory();
    ASSERT_TRUE (writeAudioFile (shown.getChildFile ("take.wav"), makeSine (2, (int) (8.0 * rate), rate, 440.0, 0.25f), rate, FixtureFormat::wav16));
    SlowMedium disk (shown, Library::options (20000));
    ASSERT_TRUE (disk.mounted()) << disk.whyNot();
    ProgramProcess program ({ "--bridge-stdio" }, ProgramProcess::programPath(), homeWithRoot (temp / "home-import", temp / "root-import"));
    const EndMediumReadsFirst endReads { disk };
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    const auto from = program.lines().size();
    const auto sentAt = nowMs();
    program.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" }, { "id", "take" }, { "path", (disk / "take.wav").getFullPathName() },
                                { "trackId", "take" }, { "subfolder", "Songs/s1" } }));
    juce::Thread::sleep (5000);
    const auto askedFrom = program.lines().size();
    const auto askedAt = nowMs();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    const auto answered = program.waitForEvent ([] (const juce::var& e) { return e.getProperty ("status", {}).toString() == "CONNECTED"; }, answerMs, askedFrom);
    ASSERT_TRUE (answered.has_value()) << program.stderrText();
    const auto answeredIn = program.lineTimesMs()[*answered] - askedAt;
    std::cout << "[ measured ] a request sent 5 s into the import's wake answered in " << answeredIn << " ms" << std::endl;
    EXPECT_LT (answeredIn, promptMs) << "the message thread waited on the disk\n" << program.stderrText();

    const auto done = program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "TRANSCODE_COMPLETE"; }, answerMs, from);
    ASSERT_TRUE (done.has_value()) << program.stderrText();
    std::cout << "[ measured ] TRANSCODE_COMPLETE " << nowMs() - sentAt << " ms after the import" << std::endl;
    const auto answer = program.events()[*done];
    EXPECT_TRUE ((bool) answer["transcoded"]) << juce::JSON::toString (answer);
    EXPECT_NEAR ((double) answer["duration"], 8.0, 0.05) << juce::JSON::toString (answer);

    // A source that is not there is still answered as before, by the import's own job.
    const auto missingFrom = program.lines().size();
    program.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" }, { "id", "gone" }, { "path", (disk / "gone.wav").getFullPathName() },
                                { "trackId", "gone" }, { "subfolder", "Songs/s1" } }));
    const auto missing = program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "TRANSCODE_COMPLETE"; }, answerMs, missingFrom);
    ASSERT_TRUE (missing.has_value()) << program.stderrText();
    EXPECT_EQ (program.events()[*missing]["error"].toString(), "Source file not found: " + (disk / "gone.wav").getFullPathName());
    program.closeStdin();
    EXPECT_EQ (program.waitForExit ((int) quitMs), std::optional<int> (0)) << program.stderrText();
}

// The storage root on a share whose writes and looks hang (an NFS or SMB hard mount whose server went
// away), the log file on it: every request is answered within a second, and the front end hears a
// load from that share wait for it. Once the share answers, the lines logged meanwhile are in the
// log file.
void aStorageRootWhoseWritesAndLooksHang (const TempFolder& temp)
{
    Library library (temp, "writes", 600000, true);
    ASSERT_TRUE (library.medium.mounted()) << library.medium.whyNot();
    ASSERT_EQ (library.root, library.medium / "Quorvelle") << library.program->stderrText();
    ASSERT_TRUE (library.medium.command ("stop-writes"));
    library.sleep();

    const auto [from, sentAt] = library.load();
    // A look at a stem of the share for the front end is answered once the share answers.
    library.program->send (makeObject ({ { "action", "CHECK_LOCAL_FILES" }, { "id", "look" },
                                         { "items", juce::Array<juce::var> { makeObject ({ { "trackId", "a" }, { "path", library.tracks[0]["url"] } }) } } }));
    double longest = 0.0;
    for (int i = 0; i < 5; ++i)
    {
        juce::Thread::sleep (1000);
        longest = std::max (longest, library.requestTime());
    }
    std::cout << "[ measured ] the storage root's writes and looks hang: the longest answer " << longest << " ms" << std::endl;
    EXPECT_LT (longest, promptMs) << "the message thread waited on the share\n" << library.program->stderrText();
    const auto [noticeMs, last] = library.waitNotice (from, sentAt);
    std::cout << "[ measured ] told the load waits " << noticeMs << " ms after LOAD_SONG" << std::endl;
    EXPECT_GE (noticeMs, 0.0) << "the front end never heard the load wait\n" << library.program->stderrText();
    EXPECT_LT (noticeMs, 5000.0);

    // The share answers again: the look is answered, and what was logged meanwhile reaches the file.
    library.medium.end();
    const auto looked = library.program->waitForEvent ([] (const juce::var& e) { return actionOf (e) == "LOCAL_FILES_STATUS"; }, answerMs, from);
    ASSERT_TRUE (looked.has_value()) << library.program->stderrText();
    EXPECT_TRUE ((bool) library.program->events()[*looked]["items"][0]["exists"]) << juce::JSON::toString (library.program->events()[*looked]);
    const auto log = library.shown.getChildFile ("Quorvelle/logs/quorvelle.log");
    EXPECT_TRUE (waitUntil ([&] { return log.loadFileAsString().contains ("Received Frontend Action: TEST_CONNECTION"); }, answerMs, 50))
        << log.loadFileAsString();
    library.program->closeStdin();
    EXPECT_EQ (library.program->waitForExit (answerMs), std::optional<int> (0)) << library.program->stderrText();
}

// A quit (SIGTERM) while the song's loader waits in the system for a look at a stem on a share that
// hangs at its first look: the program's end lets the loader go, the instance lock is free within a
// few seconds, and a launch made at once after the quit runs as the only copy (it waits for the
// lock, and is neither handed to the copy that ends nor refused). The old copy's status is 0 once
// the share answers.
void aQuitWithTheLoaderHeldInALook (const TempFolder& temp)
{
    const auto shown = temp / "hung-share";
    shown.createDirectory();
    SlowMedium share (shown, Library::options (600000));
    ASSERT_TRUE (share.mounted()) << share.whyNot();
    juce::Array<juce::var> tracks;
    for (const char* id : { "a", "b", "c" })
    {
        const auto name = juce::String (id) + ".wav";
        ASSERT_TRUE (writeAudioFile (shown.getChildFile (name), makeSine (2, (int) (4.0 * rate), rate, 440.0, 0.25f), rate, FixtureFormat::wav16));
        tracks.add (makeObject ({ { "id", id }, { "name", id }, { "url", (share / name).getFullPathName() }, { "instrumentType", "MELODIC" } }));
    }
    // The stems were seen while the share answered (the system knows their names), then the share
    // stops answering: the program's looks wait on the share, not on the folder the test's
    // commands to the share go through.
    share.command ("wake");
    for (const auto& track : tracks)
        ASSERT_TRUE (juce::File (track["url"].toString()).existsAsFile());
    share.command ("sleep");
    juce::Thread::sleep (1500);
    const auto home = temp / "home-quit-held", root = temp / "root-quit-held";
    ProgramProcess program ({ "--bridge-stdio" }, ProgramProcess::programPath(), homeWithRoot (home, root));
    const EndMediumReadsFirst endReads { share };
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    const auto lockFile = home.getChildFile (".config/Quorvelle/instance.lock");
    ASSERT_TRUE (lockHeld (lockFile));

    const auto from = program.lines().size();
    program.send (loadRequest (tracks, 0.0));
    // The loader is in its look at the share once the front end hears the load wait.
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
    {
        const auto typed = typedSongEvent (e);
        return actionOf (typed) == "LOAD_PROGRESS" && (bool) typed["waitingForMedium"];
    }, answerMs, from).has_value()) << program.stderrText();
    juce::Thread::sleep (1000);

    const auto quitAt = nowMs();
    program.signal (SIGTERM);
    ProgramProcess next ({ "--bridge-stdio" }, ProgramProcess::programPath(), homeWithRoot (home, root));
    // The old copy let its lock go once the lock is free, or once the new launch runs with it.
    const bool freed = waitUntil ([&] { return ! lockHeld (lockFile) || next.waitForAction ("BACKEND_READY", 0).has_value(); }, (int) quitMs, 20);
    std::cout << "[ measured ] a quit with the loader held in a look: the instance lock free " << nowMs() - quitAt << " ms after SIGTERM" << std::endl;
    EXPECT_TRUE (freed) << "the lock is still held\n" << program.stderrText();
    EXPECT_TRUE (next.waitForAction ("BACKEND_READY", startupMs).has_value()) << next.stderrText();
    std::cout << "[ measured ] the launch made with the quit ready " << nowMs() - quitAt << " ms after SIGTERM" << std::endl;
    EXPECT_EQ (next.stderrText().find ("another instance holds"), std::string::npos) << next.stderrText();
    EXPECT_EQ (next.stderrText().find ("already running"), std::string::npos) << next.stderrText();
    EXPECT_TRUE (next.isRunning()) << next.stderrText();

    share.end();
    EXPECT_EQ (program.waitForExit (answerMs), std::optional<int> (0)) << program.stderrText();
    next.closeStdin();
    EXPECT_EQ (next.waitForExit (answerMs), std::optional<int> (0)) << next.stderrText();
}
} // namespace

// A medium that does not answer holds no request and no quit: an import from a disk that wakes, a
// storage root whose writes and looks hang (the log file on it), a quit with the loader held in a
// look. The three run side by side.
TEST (SleepingLibraryE2E, AMediumThatDoesNotAnswerHoldsNoRequestAndNoQuit)
{
    TempFolder temp;
    if (const SlowMedium probe (temp.folder(), {}); ! probe.mounted())
        GTEST_SKIP() << "no FUSE view: " << probe.whyNot();
    auto import = std::async (std::launch::async, anImportFromADiskThatWakes, std::cref (temp));
    auto storage = std::async (std::launch::async, aStorageRootWhoseWritesAndLooksHang, std::cref (temp));
    aQuitWithTheLoaderHeldInALook (temp);
    import.get();
    storage.get();
}

TEST (SleepingLibraryE2E, AStorageRootOnASleepingMediumHoldsNoOtherRequestAndTheQuitIsPrompt)
{
    TempFolder temp;
    if (const SlowMedium probe (temp.folder(), {}); ! probe.mounted())
        GTEST_SKIP() << "no FUSE view for the storage root: " << probe.whyNot();
    auto wakes = std::async (std::launch::async, cachedSongOnADiskThatWakes, std::cref (temp));
    auto hangs = std::async (std::launch::async, storageRootOnAShareThatHangs, std::cref (temp));
    quitDuringTheWake (temp);
    wakes.get();
    hangs.get();
}
} // namespace quorvelle::test
