// Mediums that take their time to answer, through the whole program (`--bridge-stdio`, the shipped
// stall limit) on a FUSE view of the test's folder (SlowMedium): a disk that spins up 8 or 20 s
// before its first read loses nothing on the song, next-song, import and pad roads; a share at
// 3 MB/s whose link drops out mid-load (8 s lost, 16 s of nothing to the reader) loads the song
// whole; while a load waits on a medium that has not answered, its progress events say so before
// any stem is done; a medium that never answers is still answered, with every stem named, after
// the front end heard the load waits; a stem whose read hangs beside a streamed pad playing from
// the same disk is answered within the bound a read may have nothing, whatever the pad reads; and a
// stem whose reads fail partway (the medium answers an error) is answered as failed, never loaded
// with the silence the failed reads left in it.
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

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 150000; // a bound that only turns a hang into a failure
constexpr double rate = 48000.0;

juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

struct Program
{
    explicit Program (std::vector<std::string> settings = {}) : process ({ "--bridge-stdio" }, ProgramProcess::programPath(), std::move (settings))
    {
        ready = process.waitForAction ("BACKEND_READY", startupMs).has_value();
    }
    ~Program()
    {
        if (process.isRunning())
            process.signal (SIGKILL);
    }
    ProgramProcess process;
    bool ready = false;
};

// `count` stems of `seconds` of noise each, written in `folder`; the song's tracks as `medium` shows them.
juce::Array<juce::var> writeStems (const juce::File& folder, const SlowMedium& medium, const juce::String& song, int count, double seconds)
{
    juce::Array<juce::var> tracks;
    for (int i = 0; i < count; ++i)
    {
        const auto name = song + "-" + juce::String (i) + ".wav";
        EXPECT_TRUE (writeAudioFile (folder.getChildFile (name), makeNoise (2, (int) (seconds * rate), 0.3f, 7 + i), rate, FixtureFormat::wav16));
        tracks.add (makeObject ({ { "id", "t" + juce::String (i) }, { "name", "stem " + juce::String (i) }, { "url", "file://" + (medium / name).getFullPathName() },
                                  { "instrumentType", "DRUMS" } }));
    }
    return tracks;
}

juce::var songRequest (const juce::String& action, const juce::String& songId, const juce::Array<juce::var>& tracks)
{
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "tracks", tracks } });
}

// The progress events of `action` from `from` on that say the load waits for its medium, and the
// index among all of them (stems' own progress included) of the first.
struct Progress
{
    std::vector<juce::var> all;
    int firstWait = -1;
    int waits = 0;
};
Progress progressOf (const ProgramProcess& program, const juce::String& action, size_t from)
{
    Progress p;
    p.all = songEventsOf (program, action, from);
    for (size_t i = 0; i < p.all.size(); ++i)
        if ((bool) p.all[i]["waitingForMedium"])
        {
            ++p.waits;
            if (p.firstWait < 0)
                p.firstWait = (int) i;
        }
    return p;
}

// How long after `sentAt` the first progress event of `action` that says the load waits for its
// medium came (-1: none came).
double toldWaitingAfter (const ProgramProcess& program, const juce::String& action, size_t from, double sentAt)
{
    const auto all = program.events();
    const auto times = program.lineTimesMs();
    for (size_t i = from; i < all.size() && i < times.size(); ++i)
        if (const auto typed = typedSongEvent (all[i]); actionOf (typed) == action && (bool) typed["waitingForMedium"])
            return times[i] - sentAt;
    return -1.0;
}

// Every stem whole, none named as failed; the medium was in the way and the front end heard the
// load wait for it before the first stem was done.
void expectWholeAfterAWait (const Program& program, const juce::var& answer, const char* progressAction, const juce::String& errorAction,
                            int stems, size_t from)
{
    EXPECT_EQ ((int) answer["trackCount"], stems) << program.process.stderrText();
    for (const auto& error : songEventsOf (program.process, errorAction, from))
        ADD_FAILURE() << juce::JSON::toString (error);
    const auto progress = progressOf (program.process, progressAction, from);
    EXPECT_EQ (progress.firstWait, 0) << "the first progress event says the load waits for its medium";
    int stemsDone = 0;
    for (const auto& p : progress.all)
        stemsDone += (bool) p["waitingForMedium"] ? 0 : ((int) p["progress"] == (int) ((float) ((int) p["trackIndex"] + 1) / (float) stems * 100.0f));
    EXPECT_GE (stemsDone, stems);
}

struct Road
{
    const char* road;
    int wakeMs;
};
std::ostream& operator<< (std::ostream& out, const Road& r) { return out << r.road << " " << r.wakeMs << " ms"; }

class DiskSpinningUp : public testing::TestWithParam<Road>
{
};

// A disk that spins up before its first read (8 s, and 20 s: the slowest an honest disk takes) on
// each road: the song's 8 stems, the next song's 8 stems, an import and a pad, each whole.
TEST_P (DiskSpinningUp, LosesNothing)
{
    const auto& c = GetParam();
    TempFolder temp;
    const auto shown = temp / "disk";
    shown.createDirectory();
    SlowMedium::Options options;
    options.wakeMs = c.wakeMs;
    // The disk sleeps until the program reads.
    const juce::String road (c.road);
    juce::Array<juce::var> tracks;
    std::optional<SlowMedium> medium;
    const auto mount = [&] { medium.emplace (shown, options); return medium->mounted(); };
    if (road == "song" || road == "next song")
    {
        // The tracks name the files as the medium shows them.
        if (! mount())
            GTEST_SKIP() << "no FUSE view: " << medium->whyNot();
        tracks = writeStems (shown, *medium, "song", 8, 10.0);
    }
    else
    {
        ASSERT_TRUE (writeAudioFile (shown.getChildFile ("take.wav"), makeNoise (2, (int) (30.0 * rate), 0.3f, 5), rate, FixtureFormat::wav16));
        if (! mount())
            GTEST_SKIP() << "no FUSE view: " << medium->whyNot();
    }
    ASSERT_EQ (medium->bytesDelivered(), 0);

    Program program;
    const EndMediumReadsFirst endReads { *medium };
    ASSERT_TRUE (program.ready) << program.process.stderrText();
    const auto from = program.process.lines().size();
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    const auto took = [&] { return (int) (juce::Time::getMillisecondCounterHiRes() - sentAt); };
    if (road == "song")
    {
        program.process.send (songRequest ("LOAD_SONG", "song", tracks));
        const auto loaded = waitForSongEvent (program.process, "SESSION_LOADED", "song", from, answerMs);
        ASSERT_TRUE (loaded.has_value()) << program.process.stderrText();
        std::cout << "[ measured ] SESSION_LOADED " << took() << " ms after LOAD_SONG; told it waits "
                  << (int) toldWaitingAfter (program.process, "LOAD_PROGRESS", from, sentAt) << " ms after" << std::endl;
        expectWholeAfterAWait (program, program.process.events()[*loaded], "LOAD_PROGRESS", "TRACK_LOAD_ERROR", 8, from);
        EXPECT_NEAR ((double) program.process.events()[*loaded]["audioDuration"], 10.0, 0.05);
    }
    else if (road == "next song")
    {
        program.process.send (songRequest ("PRELOAD_SONG", "next", tracks));
        const auto answered = program.process.waitForEvent ([] (const juce::var& e)
        {
            const auto typed = actionOf (e) == "PRELOAD_FAILED" ? e : typedSongEvent (e);
            return actionOf (typed) == "PRELOAD_COMPLETE" || actionOf (typed) == "PRELOAD_FAILED";
        }, answerMs, from);
        ASSERT_TRUE (answered.has_value()) << program.process.stderrText();
        std::cout << "[ measured ] preload answered " << took() << " ms after PRELOAD_SONG; told it waits "
                  << (int) toldWaitingAfter (program.process, "PRELOAD_PROGRESS", from, sentAt) << " ms after" << std::endl;
        for (const auto& failed : songEventsOf (program.process, "PRELOAD_FAILED", from))
            ADD_FAILURE() << juce::JSON::toString (failed);
        const auto complete = songEventsOf (program.process, "PRELOAD_COMPLETE", from);
        ASSERT_EQ (complete.size(), 1u);
        expectWholeAfterAWait (program, complete[0], "PRELOAD_PROGRESS", "TRACK_LOAD_ERROR", 8, from);
    }
    else if (road == "import")
    {
        program.process.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" },
                                            { "id", "take" },
                                            { "pathB64", base64 ((*medium / "take.wav").getFullPathName()) },
                                            { "trackId", "take" },
                                            { "subfolder", "Songs/s1" },
                                            { "deleteSourceAfterRead", false } }));
        const auto done = program.process.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "TRANSCODE_COMPLETE"; }, answerMs, from);
        ASSERT_TRUE (done.has_value()) << program.process.stderrText();
        // The front end hears the import wait for its medium while the disk wakes, at the progress
        // it had reached, and (unless the import is done first) that it goes on once the disk
        // answers, with its progress then.
        const auto all = program.process.events();
        const auto times = program.process.lineTimesMs();
        std::vector<juce::var> waits;
        double toldAfter = -1.0;
        for (size_t i = from; i < *done && i < times.size(); ++i)
            if (actionOf (all[i]) == "TRANSCODE_PROGRESS" && all[i].hasProperty ("waitingForMedium"))
            {
                waits.push_back (all[i]);
                if (toldAfter < 0.0)
                    toldAfter = times[i] - sentAt;
            }
        ASSERT_FALSE (waits.empty()) << program.process.stderrText();
        ASSERT_LE (waits.size(), 2u) << program.process.stderrText();
        EXPECT_TRUE ((bool) waits[0]["waitingForMedium"]);
        EXPECT_EQ ((int) waits[0]["progress"], 10) << juce::JSON::toString (waits[0]);
        EXPECT_EQ (waits[0]["message"].toString(), "Esperando al disco...");
        if (waits.size() == 2)
        {
            EXPECT_FALSE ((bool) waits[1]["waitingForMedium"]);
            EXPECT_NE (waits[1]["message"].toString(), "Esperando al disco...");
        }
        EXPECT_LT (toldAfter, c.wakeMs) << "told while the disk wakes";
        std::cout << "[ measured ] TRANSCODE_COMPLETE " << took() << " ms after the import; told it waits " << (int) toldAfter << " ms after" << std::endl;
        const auto answer = program.process.events()[*done];
        EXPECT_TRUE ((bool) answer["transcoded"]) << juce::JSON::toString (answer);
        EXPECT_TRUE (answer["error"].toString().isEmpty()) << juce::JSON::toString (answer);
        EXPECT_NEAR ((double) answer["duration"], 30.0, 0.05) << juce::JSON::toString (answer);
        EXPECT_TRUE (juce::File (answer["path"].toString()).existsAsFile()) << juce::JSON::toString (answer);
    }
    else
    {
        const auto file = (*medium / "take.wav").getFullPathName();
        program.process.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", true }, { "file", file }, { "volume", 0 }, { "fadeTime", 0 } }));
        ASSERT_TRUE (program.process.waitForStderr ("AudioEngine: Pad attached from cache " + file.toStdString(), answerMs))
            << program.process.stderrText();
        std::cout << "[ measured ] pad attached " << took() << " ms after UPDATE_PAD" << std::endl;
        for (const auto& e : program.process.events())
            if (actionOf (e) == "PAD_LOAD_ERROR")
                ADD_FAILURE() << juce::JSON::toString (e);
    }
    EXPECT_GT (medium->bytesDelivered(), 0);
    EXPECT_EQ (program.process.stderrText().find ("stalled"), std::string::npos) << program.process.stderrText();
}

INSTANTIATE_TEST_SUITE_P (WakingMediumE2E, DiskSpinningUp,
                          testing::Values (Road { "song", 8000 }, Road { "song", 20000 }, Road { "next song", 8000 }, Road { "next song", 20000 },
                                           Road { "import", 8000 }, Road { "import", 20000 }, Road { "pad", 8000 }, Road { "pad", 20000 }),
                          [] (const testing::TestParamInfo<Road>& info)
                          { return juce::String (info.param.road).replaceCharacter (' ', '_').toStdString() + "_" + std::to_string (info.param.wakeMs); });

// A share at 3 MB/s whose Wi-Fi drops out 8 s mid-load: its TCP backs off while packets are lost,
// so the reader gets nothing for 16 s. The song's 8 stems load whole, and the front end hears the
// load wait meanwhile.
TEST (WakingMediumE2E, AShareThatDropsOutMidLoadLosesNothing)
{
    TempFolder temp;
    const auto shown = temp / "share";
    shown.createDirectory();
    SlowMedium::Options options;
    options.bytesPerSecond = 3000000;
    options.dropAfterBytes = 6000000;
    options.dropMs = 16000;
    SlowMedium share (shown, options);
    if (! share.mounted())
        GTEST_SKIP() << "no FUSE view: " << share.whyNot();
    const auto tracks = writeStems (shown, share, "song", 8, 10.0);

    Program program;
    const EndMediumReadsFirst endReads { share };
    ASSERT_TRUE (program.ready) << program.process.stderrText();
    const auto from = program.process.lines().size();
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    program.process.send (songRequest ("LOAD_SONG", "song", tracks));
    const auto loaded = waitForSongEvent (program.process, "SESSION_LOADED", "song", from, answerMs);
    ASSERT_TRUE (loaded.has_value()) << program.process.stderrText();
    std::cout << "[ measured ] SESSION_LOADED " << (int) (juce::Time::getMillisecondCounterHiRes() - sentAt) << " ms after LOAD_SONG" << std::endl;
    const auto answer = program.process.events()[*loaded];
    EXPECT_EQ ((int) answer["trackCount"], 8) << program.process.stderrText();
    for (const auto& error : songEventsOf (program.process, "TRACK_LOAD_ERROR", from))
        ADD_FAILURE() << juce::JSON::toString (error);
    EXPECT_NE (share.log().find ("drop-out of 16000 ms"), std::string::npos) << share.log();
    EXPECT_GT (progressOf (program.process, "LOAD_PROGRESS", from).waits, 0) << "the front end heard the load wait during the drop-out";
}

// A medium that never answers (its disk does not spin up): the front end hears the load waits for
// it before anything else, and the load is answered once a medium may take no longer to answer
// (30 s), every stem named as stalled, and its length as none.
TEST (WakingMediumE2E, AMediumThatNeverAnswersIsAnsweredAfterTheFrontEndHeardTheLoadWait)
{
    TempFolder temp;
    const auto shown = temp / "gone";
    shown.createDirectory();
    SlowMedium::Options options;
    options.wakeMs = 3600000;
    SlowMedium medium (shown, options);
    if (! medium.mounted())
        GTEST_SKIP() << "no FUSE view: " << medium.whyNot();
    const auto tracks = writeStems (shown, medium, "song", 2, 5.0);

    Program program;
    const EndMediumReadsFirst endReads { medium };
    ASSERT_TRUE (program.ready) << program.process.stderrText();
    const auto from = program.process.lines().size();
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    program.process.send (songRequest ("LOAD_SONG", "song", tracks));
    const auto loaded = waitForSongEvent (program.process, "SESSION_LOADED", "song", from, answerMs);
    ASSERT_TRUE (loaded.has_value()) << program.process.stderrText();
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - sentAt;
    std::cout << "[ measured ] SESSION_LOADED " << (int) tookMs << " ms after LOAD_SONG; told it waits "
              << (int) toldWaitingAfter (program.process, "LOAD_PROGRESS", from, sentAt) << " ms after" << std::endl;
    EXPECT_EQ ((int) program.process.events()[*loaded]["trackCount"], 0);
    // No stem, no audio: not the length of the bars the song's clock runs on.
    EXPECT_EQ ((double) program.process.events()[*loaded]["audioDuration"], 0.0) << juce::JSON::toString (program.process.events()[*loaded]);
    const auto errors = songEventsOf (program.process, "TRACK_LOAD_ERROR", from);
    ASSERT_EQ (errors.size(), 2u);
    for (const auto& error : errors)
        EXPECT_TRUE (error["diag"].toString().startsWith ("decode stalled: no progress in")) << error["diag"].toString();
    const auto progress = progressOf (program.process, "LOAD_PROGRESS", from);
    EXPECT_EQ (progress.firstWait, 0) << "the front end heard the load wait before any stem was answered";
    // A medium is let wait as long as a disk may take to spin up (20 s), and more.
    EXPECT_GE (tookMs, 20000.0);
    EXPECT_EQ (medium.bytesDelivered(), 0);
}

// A disk pulled out mid-load: one stem's reads fail from 3 s of its 10 on. That stem is answered as
// a failed read and left out, and the other loads.
TEST (WakingMediumE2E, AStemWhoseReadsFailIsAnsweredAsFailedAndTheRestLoads)
{
    TempFolder temp;
    const auto shown = temp / "disk";
    shown.createDirectory();
    SlowMedium::Options options;
    options.failName = "song-0.wav";
    options.failFrom = 44 + (juce::int64) (3.0 * rate) * 4;
    SlowMedium disk (shown, options);
    if (! disk.mounted())
        GTEST_SKIP() << "no FUSE view: " << disk.whyNot();
    const auto tracks = writeStems (shown, disk, "song", 2, 10.0);

    Program program;
    const EndMediumReadsFirst endReads { disk };
    ASSERT_TRUE (program.ready) << program.process.stderrText();
    const auto from = program.process.lines().size();
    program.process.send (songRequest ("LOAD_SONG", "song", tracks));
    const auto loaded = waitForSongEvent (program.process, "SESSION_LOADED", "song", from, answerMs);
    ASSERT_TRUE (loaded.has_value()) << program.process.stderrText();
    EXPECT_EQ ((int) program.process.events()[*loaded]["trackCount"], 1) << program.process.stderrText();
    const auto errors = songEventsOf (program.process, "TRACK_LOAD_ERROR", from);
    ASSERT_EQ (errors.size(), 1u) << program.process.stderrText();
    EXPECT_EQ (errors[0]["trackId"].toString(), "t0");
    EXPECT_EQ (errors[0]["diag"].toString(), "read FAILED a mitad de decode");
}

// A streamed pad plays from a disk while the next song's stem on the same disk stops answering
// (a bad block, a share that stops answering for one file): the pad's reads never vouch for the
// stem's, whose preload is answered as stalled once a read may have had nothing for longest (60 s).
TEST (WakingMediumE2E, AHungStemBesideAStreamedPadIsAnswered)
{
    TempFolder temp;
    const auto shown = temp / "disk";
    shown.createDirectory();
    // Five minutes of 16-bit stereo at 44.1 kHz (53 MB): over the low level's 50 MiB, so streamed.
    ASSERT_TRUE (writeAudioFile (shown.getChildFile ("pad.wav"), makeNoise (2, 300 * 44100, 0.3f, 99), 44100.0, FixtureFormat::wav16));
    SlowMedium::Options options;
    options.holdName = "next-0.wav";
    options.holdMs = -1;
    SlowMedium disk (shown, options);
    if (! disk.mounted())
        GTEST_SKIP() << "no FUSE view: " << disk.whyNot();
    const auto tracks = writeStems (shown, disk, "next", 1, 10.0);
    const auto pad = (disk / "pad.wav").getFullPathName();

    // A song of a few seconds of silence, from another disk, under which the pad plays on a device
    // that plays in real time.
    ASSERT_TRUE (writeAudioFile (temp / "song.wav", makeNoise (2, (int) (4.0 * rate), 0.0f, 1), rate, FixtureFormat::wav16));
    const juce::Array<juce::var> song { makeObject ({ { "id", "s" }, { "name", "s" }, { "url", (temp / "song.wav").getFullPathName() }, { "instrumentType", "KEYS" } }) };

    Program program;
    const EndMediumReadsFirst endReads { disk };
    ASSERT_TRUE (program.ready) << program.process.stderrText();
    program.process.send (makeObject ({ { "action", "SET_AUDIO_DRIVER" }, { "driver", "Virtual" } }));
    program.process.send (makeObject ({ { "action", "SET_PERFORMANCE_LEVEL" }, { "level", "low" } }));
    const auto songFrom = program.process.lines().size();
    program.process.send (songRequest ("LOAD_SONG", "under", song));
    ASSERT_TRUE (waitForSongEvent (program.process, "SESSION_LOADED", "under", songFrom, answerMs).has_value()) << program.process.stderrText();
    program.process.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", true }, { "file", pad }, { "volume", 0 }, { "fadeTime", 0 } }));
    ASSERT_TRUE (program.process.waitForStderr ("AudioEngine: Pad attached from cache " + pad.toStdString(), answerMs)) << program.process.stderrText();
    ASSERT_NE (program.process.stderrText().find ("AudioEngine: Pad STREAMING"), std::string::npos) << program.process.stderrText();
    // Playing: it reads on past what its ring holds (30 s, 5.3 MB).
    ASSERT_TRUE (waitUntil ([&] { return disk.bytesDelivered() > 7000000; }, answerMs, 100)) << disk.bytesDelivered();

    const auto from = program.process.lines().size();
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    const auto padBytesBefore = disk.bytesDelivered();
    program.process.send (songRequest ("PRELOAD_SONG", "next", tracks));
    const auto failed = program.process.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PRELOAD_FAILED"; }, answerMs, from);
    ASSERT_TRUE (failed.has_value()) << program.process.stderrText();
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - sentAt;
    std::cout << "[ measured ] PRELOAD_FAILED " << (int) tookMs << " ms after PRELOAD_SONG; the pad read " << disk.bytesDelivered() - padBytesBefore
              << " bytes meanwhile: " << juce::JSON::toString (program.process.events()[*failed], true) << std::endl;
    EXPECT_EQ (program.process.events()[*failed]["reason"].toString(), "decode-stalled");
    // The pad read on from the same disk all the while (176 KB/s): its reads were there to vouch, and did not.
    EXPECT_GT (disk.bytesDelivered() - padBytesBefore, 2000000);
    EXPECT_TRUE (songEventsOf (program.process, "PRELOAD_COMPLETE", from).empty());
}

// How long TEST_CONNECTION, sent now, takes to be answered on the message thread (-1: not within 5 s).
double connectionAnswerMs (ProgramProcess& program)
{
    const auto from = program.lines().size();
    const auto at = juce::Time::getMillisecondCounterHiRes();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    const auto answered = program.waitForEvent ([] (const juce::var& e) { return e.getProperty ("status", {}).toString() == "CONNECTED"; }, 5000, from);
    return answered.has_value() ? juce::Time::getMillisecondCounterHiRes() - at : -1.0;
}

// The settings of a program with a HOME of its own at `home`, so that programs run side by side.
std::vector<std::string> ownHome (const juce::File& home)
{
    for (const auto* folder : { ".config", ".local/share", ".cache" })
        home.getChildFile (folder).createDirectory();
    const auto path = home.getFullPathName().toStdString();
    return { "HOME=" + path, "XDG_CONFIG_HOME=" + path + "/.config", "XDG_DATA_HOME=" + path + "/.local/share", "XDG_CACHE_HOME=" + path + "/.cache" };
}

// A request of a stem road: LOAD_SONG or PRELOAD_SONG, its stems named by absolute paths or by
// "file://" urls.
struct StemRoad
{
    const char* name;
    bool preload;
    bool fileUrls;
};

// The answer to the road's request sent at `from`: SESSION_LOADED, or PRELOAD_COMPLETE or PRELOAD_FAILED.
// An event as the front end reads it: the typed event a line carries, or the line itself.
juce::var eventOf (const juce::var& line)
{
    const auto typed = typedSongEvent (line);
    return actionOf (typed).isNotEmpty() ? typed : line;
}

bool isRoadAnswer (const StemRoad& road, const juce::var& e)
{
    const auto action = actionOf (eventOf (e));
    return road.preload ? action == "PRELOAD_COMPLETE" || action == "PRELOAD_FAILED" : action == "SESSION_LOADED";
}

// What a road saw: its answer (none within `limitMs`), when, and the slowest answer of the message
// thread to TEST_CONNECTION, asked over and over while the road waited.
struct RoadRun
{
    std::optional<size_t> answer;
    double tookMs = 0.0, slowestRequestMs = 0.0;
    int requests = 0;
    juce::int64 callsStalledMeanwhile = 0;
};

// Sends the road's request of `tracks` (as `medium` shows them) and waits for its answer, asking
// the message thread for TEST_CONNECTION all the while.
RoadRun runRoad (Program& program, const StemRoad& road, juce::Array<juce::var> tracks, const SlowMedium& medium, size_t& from, int limitMs)
{
    if (! road.fileUrls)
        for (auto& track : tracks)
            track.getDynamicObject()->setProperty ("url", track["url"].toString().fromFirstOccurrenceOf ("file://", false, false));
    RoadRun run;
    from = program.process.lines().size();
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    program.process.send (songRequest (road.preload ? "PRELOAD_SONG" : "LOAD_SONG", "song", tracks));
    for (;;)
    {
        run.answer = program.process.waitForEvent ([&road] (const juce::var& e) { return isRoadAnswer (road, e); }, 1000, from);
        run.tookMs = juce::Time::getMillisecondCounterHiRes() - sentAt;
        if (run.answer.has_value() || run.tookMs > limitMs)
            break;
        run.callsStalledMeanwhile = std::max (run.callsStalledMeanwhile, medium.callsStalled());
        const auto answeredIn = connectionAnswerMs (program.process);
        run.slowestRequestMs = std::max (run.slowestRequestMs, answeredIn < 0.0 ? 5000.0 : answeredIn);
        ++run.requests;
    }
    return run;
}

// A share that hangs at the first look at a stem's file (a stat that never answers; the share's
// other calls wait behind it, as a hung SMB or NFS share's do): the road is answered once a medium
// may take no longer to answer (30 s, with room for a busy machine), every stem named as stalled,
// and the message thread answers another request within a second all along. A quit after it (and
// one during the wait, beside) is observed (its status printed), not judged here.
void answeredWhenTheLookHangs (const TempFolder& temp, const StemRoad& road)
{
    SCOPED_TRACE (road.name);
    const auto shown = temp / juce::String (road.name).replaceCharacter (' ', '-');
    shown.createDirectory();
    SlowMedium::Options options;
    options.stalls.push_back ({ "getattr", "*", -1 });
    SlowMedium share (shown, options);
    if (! share.mounted())
    {
        ADD_FAILURE() << "no FUSE view: " << share.whyNot();
        return;
    }
    // In a folder of their own: a look held in a folder holds the others in it.
    shown.getChildFile ("stems").createDirectory();
    const auto tracks = writeStems (shown, share, "stems/song", 2, 5.0);

    Program program (ownHome (temp / ("home-" + shown.getFileName())));
    const EndMediumReadsFirst endReads { share };
    ASSERT_TRUE (program.ready) << program.process.stderrText();
    size_t from = 0;
    const auto run = runRoad (program, road, tracks, share, from, 60000);
    std::cout << "[ measured ] " << road.name << ": answered " << (run.answer.has_value() ? juce::String (run.tookMs, 0) : juce::String ("never"))
              << " ms after the request; the slowest of " << run.requests << " requests meanwhile answered in " << run.slowestRequestMs << " ms"
              << std::endl;
    EXPECT_GT (run.callsStalledMeanwhile, 0) << "the program looked at the stems through the share";
    EXPECT_GT (run.requests, 0);
    EXPECT_LT (run.slowestRequestMs, 1000.0) << "the message thread waited";
    ASSERT_TRUE (run.answer.has_value()) << "no answer in 60 s\n" << program.process.stderrText();
    EXPECT_LT (run.tookMs, 45000.0);
    if (road.preload)
    {
        const auto failed = songEventsOf (program.process, "PRELOAD_FAILED", from);
        ASSERT_EQ (failed.size(), 1u) << program.process.stderrText();
        EXPECT_EQ (failed[0]["reason"].toString(), "decode-stalled") << juce::JSON::toString (failed[0]);
    }
    else
    {
        EXPECT_EQ ((int) eventOf (program.process.events()[*run.answer])["trackCount"], 0);
        const auto errors = songEventsOf (program.process, "TRACK_LOAD_ERROR", from);
        EXPECT_EQ (errors.size(), 2u) << program.process.stderrText();
        for (const auto& error : errors)
            EXPECT_TRUE (error["diag"].toString().startsWith ("decode stalled: no progress in")) << error["diag"].toString();
    }

    // The quit while threads of the program still wait in the share: observed only.
    const auto quitAt = juce::Time::getMillisecondCounterHiRes();
    program.process.signal (SIGTERM);
    const auto status = program.process.waitForExit (12000);
    std::cout << "[ measured ] " << road.name << ": SIGTERM after the answer: "
              << (status.has_value() ? "status " + std::to_string (*status) : std::string ("still running"))
              << " after " << (int) (juce::Time::getMillisecondCounterHiRes() - quitAt) << " ms" << std::endl;
}

// A quit (SIGTERM) while a load waits in such a share's look: its status and when it came, observed
// (printed) only, not judged here.
void quitWhileTheLookHangs (const TempFolder& temp)
{
    const auto shown = temp / "quit-during-the-look";
    shown.getChildFile ("stems").createDirectory();
    SlowMedium::Options options;
    options.stalls.push_back ({ "getattr", "*", -1 });
    SlowMedium share (shown, options);
    if (! share.mounted())
    {
        ADD_FAILURE() << "no FUSE view: " << share.whyNot();
        return;
    }
    const auto tracks = writeStems (shown, share, "stems/song", 2, 5.0);
    Program program (ownHome (temp / "home-quit-during-the-look"));
    const EndMediumReadsFirst endReads { share };
    ASSERT_TRUE (program.ready) << program.process.stderrText();
    program.process.send (songRequest ("LOAD_SONG", "song", tracks));
    ASSERT_TRUE (waitUntil ([&] { return share.callsStalled() > 0; }, 10000, 20)) << program.process.stderrText();
    juce::Thread::sleep (2000);
    const auto quitAt = juce::Time::getMillisecondCounterHiRes();
    program.process.signal (SIGTERM);
    const auto status = program.process.waitForExit (12000);
    std::cout << "[ measured ] SIGTERM while the look hangs: "
              << (status.has_value() ? "status " + std::to_string (*status) : std::string ("still running")) << " after "
              << (int) (juce::Time::getMillisecondCounterHiRes() - quitAt) << " ms" << std::endl;
}

TEST (WakingMediumE2E, AShareThatHangsAtTheLookAtAStemIsAnsweredOnEveryStemRoad)
{
    TempFolder temp;
    if (const SlowMedium probe (temp.folder(), {}); ! probe.mounted())
        GTEST_SKIP() << "no FUSE view: " << probe.whyNot();
    const StemRoad roads[] = { { "load of absolute paths", false, false }, { "load of file urls", false, true },
                               { "preload of absolute paths", true, false }, { "preload of file urls", true, true } };
    std::vector<std::future<void>> others;
    for (size_t i = 1; i < std::size (roads); ++i)
        others.push_back (std::async (std::launch::async, answeredWhenTheLookHangs, std::cref (temp), roads[i]));
    others.push_back (std::async (std::launch::async, quitWhileTheLookHangs, std::cref (temp)));
    answeredWhenTheLookHangs (temp, roads[0]);
    for (auto& other : others)
        other.get();
}

// A disk that wakes at the first look at a stem's file (a stat that waits for the disk to spin up)
// is judged as one that wakes at the first read: 20 s (the slowest an honest disk takes) loads the
// song whole, the look's wait counted as the disk's wake and not against the open that follows; 35 s
// (past the 30 s a medium may take) gives the answer a disk waking in 35 s at the first read gives,
// every stem named as stalled once the medium may take no longer, none loaded the moment the disk
// answers. The three run side by side, each a program and a disk of its own.
TEST (WakingMediumE2E, ADiskThatWakesAtTheLookAtAStemIsJudgedAsOneThatWakesAtTheRead)
{
    TempFolder temp;
    if (const SlowMedium probe (temp.folder(), {}); ! probe.mounted())
        GTEST_SKIP() << "no FUSE view: " << probe.whyNot();
    struct Row
    {
        const char* name;
        const char* call;
        int wakeMs;
    };
    struct Answer
    {
        int trackCount = -1;
        std::vector<juce::String> errors;
        double tookMs = 0.0;
    };
    const auto load = [&temp] (const Row& row)
    {
        SCOPED_TRACE (row.name);
        Answer answer;
        const auto shown = temp / juce::String (row.name).replaceCharacter (' ', '-');
        shown.createDirectory();
        SlowMedium::Options options;
        options.stalls.push_back ({ row.call, "*", row.wakeMs });
        SlowMedium disk (shown, options);
        if (! disk.mounted())
        {
            ADD_FAILURE() << "no FUSE view: " << disk.whyNot();
            return answer;
        }
        shown.getChildFile ("stems").createDirectory();
        const auto tracks = writeStems (shown, disk, "stems/song", 2, 5.0);
        Program program (ownHome (temp / ("home-" + shown.getFileName())));
        const EndMediumReadsFirst endReads { disk };
        EXPECT_TRUE (program.ready) << program.process.stderrText();
        size_t from = 0;
        const auto run = runRoad (program, { row.name, false, true }, tracks, disk, from, 90000);
        std::cout << "[ measured ] " << row.name << ": SESSION_LOADED "
                  << (run.answer.has_value() ? juce::String (run.tookMs, 0) : juce::String ("never")) << " ms after LOAD_SONG" << std::endl;
        EXPECT_LT (run.slowestRequestMs, 1000.0) << "the message thread waited";
        if (! run.answer.has_value())
        {
            ADD_FAILURE() << "no answer\n" << program.process.stderrText();
            return answer;
        }
        answer.trackCount = (int) eventOf (program.process.events()[*run.answer])["trackCount"];
        for (const auto& error : songEventsOf (program.process, "TRACK_LOAD_ERROR", from))
            answer.errors.push_back (error["diag"].toString().upToFirstOccurrenceOf (" in ", false, false));
        answer.tookMs = run.tookMs;
        return answer;
    };
    auto readWakes = std::async (std::launch::async, load, Row { "a disk that wakes in 35 s at the first read", "read", 35000 });
    auto lookWakesLate = std::async (std::launch::async, load, Row { "a disk that wakes in 35 s at the look", "getattr", 35000 });
    const auto honest = load ({ "a disk that wakes in 20 s at the look", "getattr", 20000 });
    EXPECT_EQ (honest.trackCount, 2);
    EXPECT_TRUE (honest.errors.empty());

    const auto atTheRead = readWakes.get();
    const auto atTheLook = lookWakesLate.get();
    EXPECT_EQ (atTheRead.trackCount, 0);
    EXPECT_EQ (atTheRead.errors, std::vector<juce::String> (2, "decode stalled: no progress"));
    EXPECT_EQ (atTheLook.trackCount, atTheRead.trackCount) << "judged as the disk met by the first read";
    EXPECT_EQ (atTheLook.errors, atTheRead.errors);
}
} // namespace
} // namespace quorvelle::test
