// Reads that stall, through the whole program (`--bridge-stdio`): a file of one chosen size stands
// in for a file on a hung network share (QUORVELLE_TEST_HUNG_READ_SIZE: a read of it from a chosen
// byte on never returns). On every road that reads a file (an import and its raw copy, a pad, the
// fill of a head-only song) the quit ends the program with status 0, long before its 10-second
// alarm; an import the quit interrupts keeps its source; a stalled fill names its stem; a cancel
// leaves the import sent after it; the search of a large unreadable file for a FLAC stream is no
// stall and ends with the quit; a stalled pad is answered and holds no other pad. Beside them, an
// import's last step on a slow disk (its flush held by QUORVELLE_TEST_HELD_FSYNC_MS) is never taken
// for a stalled read, whatever comes during it, while a flush or a rename into place that never
// returns is answered as failed, and a quit leaves the source, the file and the answer agreeing;
// a long import quit the moment its last step begins on a busy machine ends the same way; and a
// source gone before its job opens it is answered as not found. A five-minute import on a disk that
// writes 8 MB/s (a blkio control group of the test's own) is imported whole with the shipped stall
// limit; quit at its last step on a medium that writes 8 MB/s (the FUSE medium of the test), it is
// flushed whole within the end's bound, and let go at that bound when the medium stops taking writes.
#include "BlkioGroup.h"
#include "BusyLoad.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "platform/FileHash.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 60000; // bounds that only turn a hang into a failure
// The quit's own alarm ends the program with status 1 after 10 s: ending with 0 within this bound
// means no read held it.
constexpr int exitMs = 9000;
constexpr juce::int64 hungFrom = 1 << 20;

juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

// The program with reads of files of `hungSize` bytes hanging from `hungFrom` on, and `more`
// settings; its storage root once it is ready.
struct Program
{
    Program (juce::int64 hungSize, std::vector<std::string> more = {})
        : process ({ "--bridge-stdio" }, ProgramProcess::programPath(), settings (hungSize, std::move (more)))
    {
        if (const auto ready = process.waitForAction ("BACKEND_READY", startupMs))
            root = juce::File (process.events()[*ready]["storageRoot"].toString());
    }
    ~Program()
    {
        if (process.isRunning())
            process.signal (SIGKILL);
    }
    static std::vector<std::string> settings (juce::int64 hungSize, std::vector<std::string> more)
    {
        const bool fromGiven = std::any_of (more.begin(), more.end(), [] (const std::string& s) { return s.rfind ("QUORVELLE_TEST_HUNG_READ_FROM=", 0) == 0; });
        more.push_back ("QUORVELLE_TEST_HUNG_READ_SIZE=" + std::to_string (hungSize));
        if (! fromGiven)
            more.push_back ("QUORVELLE_TEST_HUNG_READ_FROM=" + std::to_string (hungFrom));
        return more;
    }

    void import (const juce::String& id, const juce::File& source, bool deleteSource = true, const juce::String& subfolder = "Songs/s1")
    {
        process.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" },
                                    { "id", id },
                                    { "pathB64", base64 (source.getFullPathName()) },
                                    { "trackId", id },
                                    { "subfolder", subfolder },
                                    { "deleteSourceAfterRead", deleteSource } }));
    }
    juce::var completion (const juce::String& id, int timeoutMs = answerMs)
    {
        const auto index = process.waitForEvent ([&] (const juce::var& v)
        { return actionOf (v) == "TRANSCODE_COMPLETE" && v["id"].toString() == id; }, timeoutMs);
        return index.has_value() ? process.events()[*index] : juce::var();
    }
    std::vector<juce::var> completions (const juce::String& id) const
    {
        std::vector<juce::var> found;
        for (const auto& e : process.events())
            if (actionOf (e) == "TRANSCODE_COMPLETE" && e["id"].toString() == id)
                found.push_back (e);
        return found;
    }
    bool readHangs() { return process.waitForStderr ("RegularFile: a read hangs at byte", answerMs); }

    // Ends the program the given way: its exit status (-1 when it did not end within exitMs) and
    // how long the end took.
    std::pair<int, double> quit (const std::string& how)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        if (how == "stdin")
            process.closeStdin();
        else if (how == "APP_QUIT_CONFIRMED")
            process.send (makeObject ({ { "action", "APP_QUIT_CONFIRMED" } }));
        else
            process.signal (how == "SIGINT" ? SIGINT : SIGTERM);
        const auto status = process.waitForExit (exitMs).value_or (-1);
        return { status, juce::Time::getMillisecondCounterHiRes() - start };
    }

    ProgramProcess process;
    juce::File root;
};

// What became of a source to delete once the program has ended, judged as its log says it (`done`
// is the start of the import's line): deleted, and said so; kept whole (`size` bytes) because the
// quit came before its deletion began, as on a machine so busy that it had not begun when the end's
// wait ran out, and said so; or its deletion still under way at the end and finished by its
// remover, which says so in the log file. A source gone that the log keeps, or kept that the log
// deletes, fails. True when it was deleted.
bool sourceEndedAsLogged (const Program& program, const juce::File& source, juce::int64 size, const std::string& done)
{
    const auto log = program.process.stderrText();
    int saysDeleted = 0, saysKept = 0, underWay = 0;
    for (const auto& line : juce::StringArray::fromLines (juce::String (log)))
        if (line.contains (done))
        {
            saysDeleted += line.endsWith ("; its source is deleted") ? 1 : 0;
            saysKept += line.endsWith ("; its source's deletion had not begun as the program ended; its source is kept") ? 1 : 0;
            underWay += line.contains ("; its source's deletion was still under way as the program ended") ? 1 : 0;
        }
    EXPECT_EQ (saysDeleted + saysKept + underWay, 1) << log;
    if (saysKept)
    {
        EXPECT_TRUE (source.existsAsFile()) << log;
        EXPECT_EQ (source.getSize(), size);
        return false;
    }
    if (underWay)
    {
        const auto logFile = program.root.getChildFile ("logs/quorvelle.log");
        EXPECT_TRUE (waitUntil ([&] { return logFile.loadFileAsString().contains ("; its source is deleted"); }, answerMs, 50)) << logFile.loadFileAsString();
    }
    EXPECT_FALSE (source.exists()) << log;
    return true;
}

// A 16-bit stereo WAV of `seconds` of noise at `rate`.
juce::File noiseWav (const TempFolder& temp, const juce::String& name, double seconds, double rate)
{
    const auto file = temp / name;
    return writeAudioFile (file, makeNoise (2, (int) (seconds * rate), 0.5f, 5), rate, FixtureFormat::wav16) ? file : juce::File();
}

// Two imports that delete their sources once kept, then the quit by SIGTERM, SIGINT, the front
// end's own quit or the front end going away (stdin closed): one import is held in a read, the other converting a long file
// (or done). The program ends with 0; every import that did not finish keeps its source, and
// the song folder holds only what finished.
TEST (StalledReadsE2E, AQuitDuringImportsKeepsEverySourceOfAnUnfinishedOne)
{
    TempFolder temp;
    const auto hungOriginal = noiseWav (temp, "hung.wav", 30.0, 44100.0);
    const auto longOriginal = noiseWav (temp, "long.wav", 120.0, 48000.0);
    ASSERT_TRUE (hungOriginal.existsAsFile() && longOriginal.existsAsFile());
    for (const std::string how : { "SIGTERM", "SIGINT", "APP_QUIT_CONFIRMED", "stdin" })
    {
        SCOPED_TRACE (how);
        const auto hung = temp / ("hung-" + how + ".wav");
        const auto longer = temp / ("long-" + how + ".wav");
        ASSERT_TRUE (hungOriginal.copyFileTo (hung) && longOriginal.copyFileTo (longer));
        Program program (hung.getSize());
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        // A folder for each way: a long import that finished before one quit is no leftover of the next.
        const auto subfolder = "Songs/" + juce::String (how);
        program.import ("hung", hung, true, subfolder);
        program.import ("long", longer, true, subfolder);
        ASSERT_TRUE (program.readHangs()) << program.process.stderrText();
        ASSERT_TRUE (program.process.waitForEvent ([] (const juce::var& v)
                     { return actionOf (v) == "TRANSCODE_PROGRESS" && v["id"].toString() == "long"; }, answerMs).has_value());

        const auto [status, ms] = program.quit (how);
        EXPECT_EQ (status, 0) << program.process.stderrText();
        RecordProperty ("quitMs_" + how, (int) ms);
        std::cout << how << ": the program ended in " << (int) ms << " ms" << std::endl;

        // Held for longer than the stall limit (a loaded machine), the held import is answered as
        // stalled; either way its source stays.
        for (const auto& answer : program.completions ("hung"))
            EXPECT_TRUE (answer["error"].toString().startsWith ("import stalled:")) << juce::JSON::toString (answer);
        EXPECT_TRUE (hung.existsAsFile()) << "the held import's source is gone";
        EXPECT_EQ (hung.getSize(), hungOriginal.getSize());
        const auto longDone = program.completions ("long");
        const auto folder = program.root.getChildFile (subfolder);
        const auto kept = folder.findChildFiles (juce::File::findFiles, true, "*");
        if (longDone.empty())
        {
            EXPECT_TRUE (longer.existsAsFile()) << "the interrupted import's source is gone";
            EXPECT_TRUE (kept.isEmpty()) << kept[0].getFullPathName() << "\n" << program.process.stderrText();
        }
        else
        {
            EXPECT_TRUE ((bool) longDone[0]["transcoded"]);
            ASSERT_EQ (kept.size(), 1);
            EXPECT_EQ (kept[0].getFileName(), "long-" + juce::String (how) + "_long.flac");
        }
    }
}

// CANCEL_TRANSCODES while the import it cancels is held in a read, then a new import at once: the
// new one is imported and its source goes; the held one is answered "Cancelled".
TEST (StalledReadsE2E, AnImportRightAfterACancelIsDoneWhileTheCancelledOneStalls)
{
    TempFolder temp;
    const auto hung = noiseWav (temp, "hung.wav", 30.0, 44100.0);
    const auto next = noiseWav (temp, "next.wav", 3.0, 44100.0);
    Program program (hung.getSize());
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    program.import ("hung", hung, false);
    ASSERT_TRUE (program.readHangs()) << program.process.stderrText();
    program.process.send (makeObject ({ { "action", "CANCEL_TRANSCODES" } }));
    program.import ("next", next);

    const auto done = program.completion ("next");
    ASSERT_TRUE (done.isObject()) << program.process.stderrText();
    EXPECT_TRUE ((bool) done["transcoded"]) << juce::JSON::toString (done);
    EXPECT_FALSE (done.hasProperty ("error")) << juce::JSON::toString (done);
    EXPECT_TRUE (waitUntil ([&] { return ! next.exists(); })) << "the source outlived its import";
    EXPECT_TRUE (program.root.getChildFile ("Songs/s1/next_next.flac").existsAsFile());
    EXPECT_EQ (program.completion ("hung")["error"].toString(), "Cancelled");
    EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
}

// A stalled read on each other road, then SIGTERM: a pad's decode, the fill of a head-only song
// (which names its stem once the read stalls), and the search of 512 MiB of zeros for a FLAC stream
// (an import's, and a song's, which is refused as unreadable, never as stalled).
TEST (StalledReadsE2E, NoStalledReadHoldsTheQuit)
{
    TempFolder temp;
    {
        SCOPED_TRACE ("pad");
        const auto pad = noiseWav (temp, "pad.wav", 20.0, 44100.0);
        Program program (pad.getSize());
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        program.process.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", true }, { "file", pad.getFullPathName() }, { "volume", 0 }, { "fadeTime", 0 } }));
        ASSERT_TRUE (program.readHangs()) << program.process.stderrText();
        const auto [status, ms] = program.quit ("SIGTERM");
        EXPECT_EQ (status, 0) << program.process.stderrText();
        std::cout << "pad: the program ended in " << (int) ms << " ms" << std::endl;
    }
    {
        SCOPED_TRACE ("fill");
        // 60 s of 16-bit stereo: the head-only preload reads the first 30 s (5.3 MB); the fill
        // reads on from there and hangs at 8 MB.
        const auto stem = noiseWav (temp, "stem.wav", 60.0, 44100.0);
        Program program (stem.getSize(), { "QUORVELLE_TEST_DECODE_STALL_MS=500", "QUORVELLE_TEST_HUNG_READ_FROM=8000000" });
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        juce::Array<juce::var> tracks { makeObject ({ { "id", "t0" }, { "name", "Hits" }, { "url", "file://" + stem.getFullPathName() }, { "instrumentType", "DRUMS" } }) };
        auto preload = makeObject ({ { "action", "PRELOAD_SONG" }, { "songId", "next" }, { "bpm", 120 }, { "tracks", tracks } });
        preload.getDynamicObject()->setProperty ("headOnly", true);
        auto from = program.process.lines().size();
        program.process.send (preload);
        ASSERT_TRUE (waitForSongEvent (program.process, "PRELOAD_COMPLETE", "next", from, answerMs).has_value()) << program.process.stderrText();
        from = program.process.lines().size();
        program.process.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", "next" } }));
        ASSERT_TRUE (waitForSongEvent (program.process, "TRACK_LOAD_ERROR", "next", from, answerMs).has_value()) << program.process.stderrText();
        const auto errors = songEventsOf (program.process, "TRACK_LOAD_ERROR", from);
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_EQ (errors[0]["trackId"].toString(), "t0");
        EXPECT_EQ (errors[0]["trackName"].toString(), "Hits");
        EXPECT_TRUE (errors[0]["diag"].toString().startsWith ("fill stalled: no progress in")) << errors[0]["diag"].toString();
        const auto [status, ms] = program.quit ("SIGTERM");
        EXPECT_EQ (status, 0) << program.process.stderrText();
        std::cout << "fill: the program ended in " << (int) ms << " ms" << std::endl;
    }
    {
        SCOPED_TRACE ("a large unreadable file");
        const auto junk = temp / "junk.flac";
        {
            const int fd = ::open (junk.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            ASSERT_GE (fd, 0);
            ASSERT_EQ (::ftruncate (fd, (off_t) 512 << 20), 0);
            ::close (fd);
        }
        // Nothing hangs here (no file has the hung size): the search itself is long.
        Program program (1, { "QUORVELLE_TEST_DECODE_STALL_MS=500" });
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        juce::Array<juce::var> tracks { makeObject ({ { "id", "t0" }, { "name", "junk" }, { "url", "file://" + junk.getFullPathName() }, { "instrumentType", "DRUMS" } }) };
        const auto from = program.process.lines().size();
        program.process.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "junk" }, { "bpm", 120 }, { "tracks", tracks } }));
        ASSERT_TRUE (waitForSongEvent (program.process, "SESSION_LOADED", "junk", from, answerMs).has_value()) << program.process.stderrText();
        const auto errors = songEventsOf (program.process, "TRACK_LOAD_ERROR", from);
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_FALSE (errors[0]["diag"].toString().contains ("stalled")) << errors[0]["diag"].toString();

        program.import ("junk", junk, true);
        ASSERT_TRUE (program.process.waitForEvent ([] (const juce::var& v)
                     { return actionOf (v) == "TRANSCODE_PROGRESS" && v["id"].toString() == "junk" && (int) v["progress"] == 10; }, answerMs).has_value());
        const auto [status, ms] = program.quit ("SIGTERM");
        EXPECT_EQ (status, 0) << program.process.stderrText();
        std::cout << "junk import: the program ended in " << (int) ms << " ms" << std::endl;
        if (program.completions ("junk").empty())
            EXPECT_TRUE (junk.existsAsFile());
    }
}

// A pad whose read hangs: the slot's update and a preload of it are each answered after the stall
// limit with PAD_LOAD_ERROR ("stalled" in its diag) and a log line; a preload of a good file queued
// behind the hung one is decoded while the read still hangs; a stall says nothing about the file,
// so the same update asks again. Beside it the closest honest case: a long pad of mostly digital
// silence on a machine busy compacting memory (each 2 MiB piece of its samples' pages takes 150 ms
// to back), whose decode keeps moving for many stall limits in all, loads.
TEST (StalledReadsE2E, AHungPadReadIsAnsweredAsStalledAndHoldsNoOtherPad)
{
    TempFolder temp;
    const auto hung = noiseWav (temp, "hung-pad.wav", 20.0, 44100.0);
    const auto good = noiseWav (temp, "good-pad.wav", 2.0, 48000.0);
    // 6 minutes, a tone in its last 5 s only.
    const auto quiet = temp / "quiet-pad.flac";
    {
        constexpr double rate = 44100.0;
        auto samples = makeSilence (2, (int) (360 * rate));
        const auto tone = makeSine (2, (int) (5 * rate), rate, 440.0, 0.5f);
        for (int c = 0; c < 2; ++c)
            samples.copyFrom (c, samples.getNumSamples() - tone.getNumSamples(), tone, c, 0, tone.getNumSamples());
        ASSERT_TRUE (writeAudioFile (quiet, samples, rate, FixtureFormat::flac16));
    }
    ASSERT_TRUE (hung.existsAsFile() && good.existsAsFile());
    Program program (hung.getSize(), { "QUORVELLE_TEST_DECODE_STALL_MS=500", "QUORVELLE_TEST_PAGE_BACKING_DELAY_MS=150" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    const auto update = [&] (const char* action, const juce::File& file)
    {
        program.process.send (makeObject ({ { "action", action }, { "enabled", true }, { "file", file.getFullPathName() }, { "volume", 0 }, { "fadeTime", 0 } }));
    };
    const auto preload = [&] (const juce::File& file) { program.process.send (makeObject ({ { "action", "PRELOAD_PAD" }, { "file", file.getFullPathName() } })); };
    const auto errorsFor = [&] (const juce::File& file)
    {
        std::vector<juce::var> found;
        for (const auto& e : program.process.events())
            if (actionOf (e) == "PAD_LOAD_ERROR" && e["file"].toString() == file.getFullPathName())
                found.push_back (e);
        return found;
    };
    const auto logged = [&] (const std::string& line) { return program.process.waitForStderr (line, answerMs); };
    const auto count = [&] (const std::string& line)
    {
        const auto text = program.process.stderrText();
        int n = 0;
        for (auto at = text.find (line); at != std::string::npos; at = text.find (line, at + 1))
            ++n;
        return n;
    };
    const auto hungPath = hung.getFullPathName().toStdString();

    update ("UPDATE_PAD", hung);
    ASSERT_TRUE (program.readHangs()) << program.process.stderrText();
    preload (hung);
    preload (good);
    ASSERT_TRUE (program.process.waitForEvent ([&] (const juce::var&) { return errorsFor (hung).size() >= 2; }, answerMs).has_value())
        << program.process.stderrText();
    for (const auto& error : errorsFor (hung))
    {
        std::cout << "PAD_LOAD_ERROR: " << juce::JSON::toString (error, true) << std::endl;
        EXPECT_EQ (error["reason"].toString(), juce::String::fromUTF8 ("No se pudo abrir el archivo del pad"));
        EXPECT_TRUE (error["diag"].toString().startsWith ("stalled: no progress in")) << error["diag"].toString();
    }
    EXPECT_TRUE (logged ("AudioEngine: Pad cache insert " + good.getFullPathName().toStdString())) << "the preload behind the hung one was not decoded";
    EXPECT_TRUE (logged ("AudioEngine: Pad decode failed (stalled: no progress in")) << program.process.stderrText();
    EXPECT_EQ (count ("AudioEngine: Pad decode failed (stalled: no progress in"), 2);
    EXPECT_TRUE (errorsFor (good).empty());

    // The same update again: tried again (no "known-bad" skip), and answered the same way.
    update ("UPDATE_PAD", hung);
    ASSERT_TRUE (program.process.waitForEvent ([&] (const juce::var&) { return errorsFor (hung).size() >= 3; }, answerMs).has_value())
        << program.process.stderrText();
    EXPECT_EQ (count ("AudioEngine: Loading Pad " + hungPath), 2);
    EXPECT_EQ (count ("known-bad"), 0);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    update ("UPDATE_PAD2", quiet);
    EXPECT_TRUE (logged ("AudioEngine: Pad2 attached from cache " + quiet.getFullPathName().toStdString())) << program.process.stderrText();
    std::cout << "the quiet pad loaded in " << (int) (juce::Time::getMillisecondCounterHiRes() - start) << " ms (stall limit 500 ms)" << std::endl;
    EXPECT_TRUE (logged ("AudioEngine: Pad RAM 60MB < threshold 100MB fmt=int16")) << program.process.stderrText();
    EXPECT_TRUE (errorsFor (quiet).empty());
    EXPECT_EQ (count ("AudioEngine: Pad decode failed"), 3);

    const auto [status, ms] = program.quit ("SIGTERM");
    EXPECT_EQ (status, 0) << program.process.stderrText();
}

// Preloads queued behind one whose read hangs (the stall limit 4 s): a good pad behind it is
// decoded while the hung one still waits, long before that one is answered as stalled.
TEST (StalledReadsE2E, APadQueuedBehindAHungOneIsDecodedBeforeTheHungOneIsAnswered)
{
    TempFolder temp;
    const auto hung = noiseWav (temp, "hung-pad.wav", 20.0, 44100.0);
    const auto good = noiseWav (temp, "good-pad.wav", 2.0, 48000.0);
    ASSERT_TRUE (hung.existsAsFile() && good.existsAsFile());
    Program program (hung.getSize(), { "QUORVELLE_TEST_DECODE_STALL_MS=4000" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    for (const auto& file : { hung, good })
        program.process.send (makeObject ({ { "action", "PRELOAD_PAD" }, { "file", file.getFullPathName() } }));
    const std::string inserted = "AudioEngine: Pad cache insert " + good.getFullPathName().toStdString();
    const std::string stalled = "AudioEngine: Pad decode failed (stalled: no progress in";
    ASSERT_TRUE (program.process.waitForStderr (inserted, answerMs)) << program.process.stderrText();
    ASSERT_TRUE (program.process.waitForStderr (stalled, answerMs)) << program.process.stderrText();
    const auto log = program.process.stderrText();
    EXPECT_LT (log.find (inserted), log.find (stalled)) << log;
    EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
}

// An import's last step held (progress 95 reached): its flush on a slow disk that takes the bytes
// at its pace (QUORVELLE_TEST_HELD_FSYNC_MS), a flush that takes nothing (a share that stopped
// answering, QUORVELLE_TEST_HUNG_FSYNC_MS), or a rename into place that does not return
// (QUORVELLE_TEST_HELD_RENAME_MS), and what comes then: the quit, a cancel, or nothing. The answer,
// the log, the source and the song folder (hidden files included) agree: a quit on a busy machine
// lets the import
// finish and answer when its flush ends within the quit's bound, and ends it unanswered, its source
// kept and no file left, when it does not or when the medium takes nothing; a cancel leaves no
// file; a slow flush is no stall, and a flush or rename that never returns is answered as failed
// with the source kept. The program ends with 0 each time.
TEST (StalledReadsE2E, AnImportsLastStepOnASlowOrStoppedDiskEndsAsItsAnswerSays)
{
    enum class Then { quit, cancel, nothing };
    struct Case
    {
        const char* name;
        std::vector<std::string> settings;
        Then then;
        const char* answer; // the answer's error, or its start ("" for the FLAC file; null: no answer)
        const char* logged; // the log line that says what became of the source and the file
        bool fileKept, sourceKept;
    };
    const auto kept = "not imported (the program ends); its source is kept";
    const auto stalled = "import stalled: no progress in";
    const Case cases[] = {
        { "quit, flush 2 s", { "QUORVELLE_TEST_HELD_FSYNC_MS=2000" }, Then::quit, "", "; its source is deleted", true, false },
        { "quit, flush 8 s", { "QUORVELLE_TEST_HELD_FSYNC_MS=8000" }, Then::quit, nullptr, kept, false, true },
        { "quit, a flush that takes nothing", { "QUORVELLE_TEST_HUNG_FSYNC_MS=60000" }, Then::quit, nullptr, kept, false, true },
        { "quit, a rename that does not return", { "QUORVELLE_TEST_HELD_RENAME_MS=60000" }, Then::quit, nullptr, kept, false, true },
        { "cancel, flush 2 s", { "QUORVELLE_TEST_HELD_FSYNC_MS=2000" }, Then::cancel, "Cancelled", "cancelled; no file written; its source is deleted", false, false },
        { "stall limit 1 s, flush 3 s", { "QUORVELLE_TEST_HELD_FSYNC_MS=3000", "QUORVELLE_TEST_DECODE_STALL_MS=1000" }, Then::nothing, "",
          "; its source is deleted", true, false },
        { "stall limit 1 s, a flush that takes nothing", { "QUORVELLE_TEST_HUNG_FSYNC_MS=60000", "QUORVELLE_TEST_DECODE_STALL_MS=1000" }, Then::nothing,
          stalled, "failed: stalled: no progress in", false, true },
        { "stall limit 1 s, a rename that does not return", { "QUORVELLE_TEST_HELD_RENAME_MS=60000", "QUORVELLE_TEST_DECODE_STALL_MS=1000" },
          Then::nothing, stalled, "failed: stalled: no progress in", false, true },
    };
    TempFolder temp;
    const auto original = noiseWav (temp, "show.wav", 20.0, 44100.0);
    ASSERT_TRUE (original.existsAsFile());
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto source = temp / ("show" + juce::String (++index) + ".wav");
        ASSERT_TRUE (original.copyFileTo (source));
        Program program (1, c.settings);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        const auto subfolder = "Songs/case" + juce::String (index);
        program.import ("imp1", source, true, subfolder);
        ASSERT_TRUE (program.process.waitForEvent ([] (const juce::var& v)
                     { return actionOf (v) == "TRANSCODE_PROGRESS" && v["id"].toString() == "imp1" && (int) v["progress"] == 95; }, answerMs).has_value())
            << program.process.stderrText();
        if (c.then == Then::quit)
        {
            // On a busy machine, as a musician's is.
            const BusyLoad load (10);
            const auto [status, ms] = program.quit ("SIGTERM");
            EXPECT_EQ (status, 0) << program.process.stderrText();
            std::cout << c.name << ": the program ended in " << (int) ms << " ms" << std::endl;
        }
        else
        {
            if (c.then == Then::cancel)
                program.process.send (makeObject ({ { "action", "CANCEL_TRANSCODES" } }));
            ASSERT_TRUE (program.completion ("imp1").isObject()) << program.process.stderrText();
            EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
        }

        const auto answers = program.completions ("imp1");
        const auto inFolder = program.root.getChildFile (subfolder).findChildFiles (juce::File::findFiles, true, "*");
        ASSERT_EQ (answers.size(), c.answer != nullptr ? 1u : 0u) << program.process.stderrText();
        if (c.answer != nullptr)
        {
            EXPECT_TRUE (answers[0]["error"].toString().startsWith (c.answer)) << juce::JSON::toString (answers[0]);
            if (juce::String (c.answer).isEmpty())
            {
                EXPECT_FALSE (answers[0].hasProperty ("error")) << juce::JSON::toString (answers[0]);
            }
            EXPECT_EQ ((bool) answers[0]["transcoded"], c.fileKept) << juce::JSON::toString (answers[0]);
            if (c.fileKept && inFolder.size() == 1)
            {
                EXPECT_EQ (answers[0]["path"].toString(), inFolder[0].getFullPathName());
            }
            if (! c.fileKept)
            {
                EXPECT_EQ (answers[0]["path"].toString(), "") << juce::JSON::toString (answers[0]);
            }
        }
        EXPECT_EQ (inFolder.size(), c.fileKept ? 1 : 0) << (inFolder.isEmpty() ? juce::String() : inFolder[0].getFullPathName());
        if (c.sourceKept)
        {
            EXPECT_TRUE (source.existsAsFile());
            EXPECT_EQ (source.getSize(), original.getSize());
            EXPECT_NE (program.process.stderrText().find (c.logged), std::string::npos) << program.process.stderrText();
        }
        else
        {
            // The answer is out: its source goes, or on a machine so busy that the quit came
            // before its deletion began, it is kept whole, and the log says which.
            const auto logged = juce::String (c.logged).upToLastOccurrenceOf ("; its source is deleted", false, false).toStdString();
            sourceEndedAsLogged (program, source, original.getSize(), logged.empty() ? "Transcoder: " : logged);
        }
        if (c.answer == nullptr || ! juce::String (c.answer).startsWith ("import stalled"))
        {
            EXPECT_EQ (program.process.stderrText().find ("import stalled"), std::string::npos);
        }
    }
}

// A long import (a WAV of noise, written fast) with its source deleted after reading, quit by
// SIGTERM the moment its last step begins (progress 95) on a busy machine (ten busy loops): the
// program ends with 0 within its bound, and the source, the song folder, the answer and
// the log agree. Either the FLAC file is in place, named by an answer whose hash and size are the
// file's, and the source is gone; or no answer came, the source is whole, and no file (no hidden
// temporary one either) is in the folder. Run for both roads of the last step: the FLAC file, and
// the raw copy of bytes no format reads.
TEST (StalledReadsE2E, ALongImportQuitAtItsLastStepOnABusyMachineLeavesSourceFileAndAnswerAgreeing)
{
    constexpr double minutes = 60.0;
    TempFolder temp;
    const auto wav = temp / "set.wav";
    {
        // Ten seconds of noise, written again and again: the WAV is made in seconds.
        constexpr double rate = 44100.0;
        const auto piece = makeNoise (2, (int) (10 * rate), 0.5f, 17);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (wav), rate, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        for (int i = 0; i < (int) (minutes * 6); ++i)
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (piece, 0, piece.getNumSamples()));
    }
    const auto raw = temp / "set.bin";
    {
        // Half as many bytes, that no format reads: the raw copy's last step is the same one.
        juce::FileOutputStream out (raw);
        juce::MemoryBlock block (1 << 20);
        juce::Random random (23);
        random.fillBitsRandomly (block.getData(), block.getSize());
        for (auto left = wav.getSize() / 2; left > 0; left -= (juce::int64) block.getSize())
            ASSERT_TRUE (out.write (block.getData(), (size_t) std::min<juce::int64> (left, (juce::int64) block.getSize())));
    }
    for (const auto& original : { wav, raw })
    {
        SCOPED_TRACE (original.getFileName());
        const auto source = temp / ("import-" + original.getFileName());
        ASSERT_TRUE (original.copyFileTo (source));
        const BusyLoad load (10);
        Program program (1);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        // The quit judged here is the import's: the sample banks' loading at the start, which the
        // machine's load can stretch past the import, has ended first.
        ASSERT_TRUE (program.process.waitForStderr ("click samples loaded from", startupMs)) << program.process.stderrText();
        const auto subfolder = "Songs/" + original.getFileNameWithoutExtension() + original.getFileExtension().substring (1);
        program.import ("long", source, true, subfolder);
        ASSERT_TRUE (program.process.waitForEvent ([] (const juce::var& v)
                     { return actionOf (v) == "TRANSCODE_PROGRESS" && v["id"].toString() == "long" && (int) v["progress"] == 95; }, 300000).has_value()
                     || ! program.completions ("long").empty())
            << program.process.stderrText();
        const auto [status, ms] = program.quit ("SIGTERM");
        EXPECT_EQ (status, 0) << program.process.stderrText();
        std::cout << original.getFileName() << ": the program ended in " << (int) ms << " ms" << std::endl;

        const auto answers = program.completions ("long");
        const auto inFolder = program.root.getChildFile (subfolder).findChildFiles (juce::File::findFiles, true, "*");
        const auto log = program.process.stderrText();
        if (! answers.empty())
        {
            ASSERT_EQ (answers.size(), 1u);
            const juce::File file (answers[0]["path"].toString());
            ASSERT_TRUE (file.existsAsFile()) << juce::JSON::toString (answers[0]);
            ASSERT_EQ (inFolder.size(), 1);
            EXPECT_EQ (inFolder[0], file);
            EXPECT_EQ (static_cast<juce::int64> (answers[0]["sizeBytes"]), file.getSize());
            juce::FileInputStream in (file);
            EXPECT_EQ (answers[0]["contentHash"].toString(), platform::sha256Hex (in));
            EXPECT_FALSE (source.exists()) << "the answered import's source is still there";
            EXPECT_NE (log.find ("-> " + file.getFullPathName().toStdString()), std::string::npos) << log;
            EXPECT_NE (log.find ("; its source is deleted"), std::string::npos) << log;
            std::cout << "imported and answered" << std::endl;
        }
        else
        {
            ASSERT_TRUE (source.existsAsFile()) << "an unanswered import's source is gone";
            EXPECT_EQ (source.getSize(), original.getSize());
            EXPECT_TRUE (inFolder.isEmpty()) << inFolder[0].getFullPathName();
            EXPECT_NE (log.find ("not imported (the program ends); its source is kept"), std::string::npos) << log;
            std::cout << "not imported; the source kept" << std::endl;
        }
        source.deleteFile();
    }
}

// Ten imports of one temporary file, each deleting it once kept: the first to finish deletes it,
// and a job that opens it after that is answered "Source file not found", naming no file. Every
// answer that names a file names one that is there, and the song folder holds nothing else.
TEST (StalledReadsE2E, ImportsOfASourceGoneMeanwhileNameOnlyFilesThatAreThere)
{
    TempFolder temp;
    const auto source = noiseWav (temp, "take.wav", 20.0, 44100.0);
    ASSERT_TRUE (source.existsAsFile());
    Program program (1);
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    for (int i = 0; i < 10; ++i)
        program.import ("imp" + juce::String (i), source, true, "Songs/ten");
    juce::StringArray named;
    int notFound = 0;
    for (int i = 0; i < 10; ++i)
    {
        const auto id = "imp" + juce::String (i);
        const auto answer = program.completion (id);
        ASSERT_TRUE (answer.isObject()) << id << "\n" << program.process.stderrText();
        ASSERT_EQ (program.completions (id).size(), 1u);
        if ((bool) answer["transcoded"])
        {
            EXPECT_TRUE (juce::File (answer["path"].toString()).existsAsFile()) << juce::JSON::toString (answer);
            named.add (answer["path"].toString());
            continue;
        }
        EXPECT_EQ (answer["error"].toString(), "Source file not found: " + source.getFullPathName()) << juce::JSON::toString (answer);
        EXPECT_FALSE (answer.hasProperty ("path")) << juce::JSON::toString (answer);
        ++notFound;
    }
    std::cout << named.size() << " imported, " << notFound << " not found" << std::endl;
    EXPECT_GE (named.size(), 1);
    // The source goes once the answer is out, not before it.
    EXPECT_TRUE (waitUntil ([&] { return ! source.exists(); })) << "the source outlived its import";
    for (const auto& file : program.root.getChildFile ("Songs/ten").findChildFiles (juce::File::findFiles, true, "*"))
        EXPECT_TRUE (named.contains (file.getFullPathName())) << file.getFullPathName() << " is named by no answer";
    EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
}

// The deletion of a source after its answer on a share that stops answering
// (QUORVELLE_TEST_HELD_SOURCE_DELETE_MS, far past every bound), for an import that is kept and for
// one cancelled while its read hangs: each answer is out, an import sent after them is answered,
// and the quit ends the program with 0 within its bound, both sources still there and the log
// saying their deletions had not begun as it ended.
TEST (StalledReadsE2E, ASourceDeletionThatHangsHoldsNoLaterImportAndNoQuit)
{
    TempFolder temp;
    const auto kept = noiseWav (temp, "kept.wav", 3.0, 44100.0);
    const auto hung = noiseWav (temp, "hung.wav", 10.0, 44100.0);
    const auto later = noiseWav (temp, "later.wav", 3.0, 44100.0);
    Program program (hung.getSize(), { "QUORVELLE_TEST_HELD_SOURCE_DELETE_MS=600000" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    program.import ("kept", kept, true, "Songs/a");
    const auto answered = program.completion ("kept");
    ASSERT_TRUE ((bool) answered["transcoded"]) << juce::JSON::toString (answered) << program.process.stderrText();
    program.import ("hung", hung, true, "Songs/b");
    ASSERT_TRUE (program.readHangs()) << program.process.stderrText();
    program.process.send (makeObject ({ { "action", "CANCEL_TRANSCODES" } }));
    EXPECT_EQ (program.completion ("hung")["error"].toString(), "Cancelled") << program.process.stderrText();
    program.import ("later", later, false, "Songs/c");
    const auto meanwhile = program.completion ("later");
    ASSERT_TRUE ((bool) meanwhile["transcoded"]) << juce::JSON::toString (meanwhile) << program.process.stderrText();

    const BusyLoad load (10);
    const auto [status, ms] = program.quit ("SIGTERM");
    EXPECT_EQ (status, 0) << program.process.stderrText();
    std::cout << "the program ended in " << (int) ms << " ms" << std::endl;
    EXPECT_TRUE (kept.existsAsFile());
    EXPECT_TRUE (hung.existsAsFile());
    EXPECT_TRUE (juce::File (answered["path"].toString()).existsAsFile());
    const auto log = program.process.stderrText();
    const std::string unfinished = "; its source's deletion had not begun as the program ended; its source is kept";
    EXPECT_NE (log.find ("Transcoder: Success -> " + answered["path"].toString().toStdString() + " ("), std::string::npos) << log;
    EXPECT_NE (log.find ("Transcoder: hung.wav cancelled; no file written" + unfinished), std::string::npos) << log;
    EXPECT_EQ (log.find ("; its source is deleted"), std::string::npos) << log;
    // Both deletions said so, each on the line that names its import.
    const auto lines = juce::StringArray::fromLines (juce::String (log));
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(), [&] (const juce::String& line) { return line.endsWith (unfinished); }), 2) << log;
}

// A source whose deletion is held before it begins (a long take on a slow disk, a machine whose
// threads run seconds late: QUORVELLE_TEST_HELD_SOURCE_DELETE_MS), the quit sent the moment its
// import is answered: the end waits for the deletion up to its bound, and the program ends with 0.
// Held 2 s, the source is gone and the log says so (on a machine so busy that the wait ran out
// first, kept as the log says); held 6 s, past the end's wait, it has not begun: the source is kept
// whole, the log says so, and the line of the job let go names the deletion, not a flush.
TEST (StalledReadsE2E, ASourceDeletionThatTakesSecondsAtTheQuitIsWaitedForAndLoggedAsItEnded)
{
    TempFolder temp;
    for (const int heldMs : { 2000, 6000 })
    {
        SCOPED_TRACE (heldMs);
        const auto take = noiseWav (temp, "take" + juce::String (heldMs) + ".wav", 3.0, 44100.0);
        Program program (1, { "QUORVELLE_TEST_HELD_SOURCE_DELETE_MS=" + std::to_string (heldMs) });
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        program.import ("take", take, true, "Songs/a");
        const auto answered = program.completion ("take");
        ASSERT_TRUE ((bool) answered["transcoded"]) << juce::JSON::toString (answered) << program.process.stderrText();
        const auto size = take.getSize();
        const auto [status, ms] = program.quit ("SIGTERM");
        EXPECT_EQ (status, 0) << program.process.stderrText();
        std::cout << "held " << heldMs << " ms: the program ended in " << (int) ms << " ms" << std::endl;
        const auto deleted = sourceEndedAsLogged (program, take, size, "Transcoder: Success -> " + answered["path"].toString().toStdString() + " (");
        std::cout << "held " << heldMs << " ms: the source " << (deleted ? "was deleted" : "was kept: its deletion had not begun as the program ended")
                  << std::endl;
        const auto log = program.process.stderrText();
        // Past the end's wait for a deletion (about 3.5 s).
        if (heldMs > 5000)
        {
            EXPECT_FALSE (deleted);
            EXPECT_NE (log.find ("WatchedWork: a job to delete a source stopped: still deleting the source "), std::string::npos) << log;
        }
        EXPECT_EQ (log.find ("stopped: still flushing its output"), std::string::npos) << log;
    }
}

// A 30-minute import (a WAV of noise, 318 MB) whose source is on a medium that answers a deletion
// late (the FUSE medium of the test: the name goes at once, the answer comes seconds later, as a
// disk freeing a long take on a busy machine or a share does), quit by SIGTERM on a busy machine
// (ten busy loops) the moment it is answered. The program ends with 0 within its bound, however
// late the medium answers: the deletion, in a process of its own, holds no thread of it. The log
// says what became of the source once that is known, never that a deletion that happened did not
// finish: the program says it itself when the answer comes within the end's wait, and the remover
// adds it to the log file after the program when it comes later. The source is gone.
TEST (StalledReadsE2E, ALongImportsSourceDeletedLateByItsMediumHoldsNoQuitAndIsLoggedAsItEnds)
{
    struct Case
    {
        const char* name;
        int unlinkMs;
        bool toldByTheProgram; // within the end's wait for a deletion
    };
    const Case cases[] = { { "the deletion answered after 2 s", 2000, true }, { "the deletion answered after 12 s", 12000, false } };
    TempFolder temp;
    const auto original = temp / "set.wav";
    {
        // Ten seconds of noise, written again and again: the WAV is made in seconds.
        constexpr double rate = 44100.0;
        const auto piece = makeNoise (2, (int) (10 * rate), 0.5f, 17);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (original), rate, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        for (int i = 0; i < 30 * 6; ++i)
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (piece, 0, piece.getNumSamples()));
    }
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder shown;
        ASSERT_TRUE (original.copyFileTo (shown / "set.wav"));
        SlowMedium::Options options;
        options.unlinkMs = c.unlinkMs;
        SlowMedium medium (shown.folder(), options);
        if (! medium.mounted())
            GTEST_SKIP() << "no FUSE medium for the test: " << medium.whyNot();
        Program program (1);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        const EndMediumReadsFirst endMedium { medium };
        program.import ("long", medium / "set.wav", true, "Songs/late" + juce::String (++index));
        const auto answer = program.completion ("long", 180000);
        ASSERT_TRUE ((bool) answer["transcoded"]) << juce::JSON::toString (answer) << program.process.stderrText();
        {
            const BusyLoad load (10);
            const auto [status, ms] = program.quit ("SIGTERM");
            EXPECT_EQ (status, 0) << program.process.stderrText();
            std::cout << c.name << ": the program ended in " << (int) ms << " ms" << std::endl;
        }
        const auto done = "Transcoder: Success -> " + answer["path"].toString().toStdString() + " (";
        const auto logFile = program.root.getChildFile ("logs/quorvelle.log");
        const auto deleted = [&]
        {
            for (const auto& line : juce::StringArray::fromLines (logFile.loadFileAsString()))
                if (line.contains (done) && line.endsWith ("; its source is deleted"))
                    return true;
            return false;
        };
        const auto log = program.process.stderrText();
        EXPECT_EQ (log.find ("had not finished"), std::string::npos) << log;
        // A deletion that answers within the end's wait is told by the program; on a machine so busy
        // that the wait ran out first (the import's job still flushing its output, or the deletion
        // slower than the medium's answer), the remover tells it after the program like a late one.
        const bool told = log.find ("; its source is deleted") != std::string::npos;
        const bool underWay = log.find ("; its source's deletion was still under way as the program ended") != std::string::npos;
        EXPECT_NE (told, underWay) << log;
        if (! c.toldByTheProgram)
            EXPECT_FALSE (told) << log;
        else if (! told)
            EXPECT_NE (log.find ("a job to delete a source stopped: still deleting the source "), std::string::npos) << log;
        EXPECT_TRUE (waitUntil (deleted, answerMs, 50)) << logFile.loadFileAsString();
        EXPECT_FALSE ((shown / "set.wav").exists());
    }
}

// The temporary files that imports of an earlier run left (a quit in a rename that hung) go when
// the program starts, at any depth below the storage root; names that only look like theirs, and a
// file that a link out of the root leads to, stay.
TEST (StalledReadsE2E, TheStartRemovesTheTemporaryFilesAnEarlierRunsImportsLeft)
{
    TempFolder temp;
    juce::File root;
    {
        // A first run, to learn where the storage root is.
        Program program (1);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        ASSERT_TRUE (program.process.waitForStderr ("for temporary files of earlier runs: 0 removed", answerMs)) << program.process.stderrText();
        root = program.root;
        EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
    }
    const juce::String hex = "0123456789abcdef";
    const juce::File leftovers[] = { root.getChildFile ("Songs/s1/.show_t1.flac." + hex + ".importing"),
                                     root.getChildFile ("Songs/s2/takes/.memo_t2.m4a.fedcba9876543210.importing") };
    const juce::File lookAlikes[] = { root.getChildFile ("Songs/s1/.show_t1.flac." + hex + ".tmp"),
                                      root.getChildFile ("Songs/s1/show_t1.flac." + hex + ".importing") };
    const auto outside = temp / ("outside/.away_t3.flac." + hex + ".importing");
    for (const auto& file : leftovers)
        ASSERT_TRUE (file.create() && file.replaceWithText ("left"));
    for (const auto& file : lookAlikes)
        ASSERT_TRUE (file.create() && file.replaceWithText ("mine"));
    ASSERT_TRUE (outside.create() && outside.replaceWithText ("not below the root"));
    ASSERT_TRUE (outside.getParentDirectory().createSymbolicLink (root.getChildFile ("Songs/away"), true));

    Program program (1);
    ASSERT_TRUE (program.root == root) << program.root.getFullPathName();
    ASSERT_TRUE (program.process.waitForStderr ("Transcoder: swept " + root.getFullPathName().toStdString(), answerMs)) << program.process.stderrText();
    const auto log = program.process.stderrText();
    EXPECT_NE (log.find ("for temporary files of earlier runs: 2 removed"), std::string::npos) << log;
    for (const auto& file : leftovers)
    {
        EXPECT_FALSE (file.exists()) << file.getFullPathName();
        EXPECT_NE (log.find ("removed a temporary file an earlier run left: " + file.getFullPathName().toStdString()), std::string::npos) << log;
    }
    for (const auto& file : lookAlikes)
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
    EXPECT_TRUE (outside.existsAsFile());
    EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
}

// A five-minute stereo WAV of noise (about 53 MB; its FLAC file hardly smaller) imported with its
// source deleted, while everything the program writes to the disk of its storage root is held to
// 8 MB/s, as on a USB stick or an SD card, and with the shipped stall limit: the flush of the FLAC
// file then takes longer than that limit, and is no stall. The answer names the file, which is
// there with the answer's size and hash; the source is deleted; the log says Success; and the
// group's writes to the disk show the limit was in the way.
TEST (StalledReadsE2E, AFiveMinuteImportOnADiskThatWrites8MBPerSecondIsImported)
{
    constexpr long long diskBytesPerSecond = 8000000;
    BlkioGroup group;
    if (! group.made())
        GTEST_SKIP() << "no blkio control group for the test: " << group.whyNot();
    TempFolder temp;
    const auto source = noiseWav (temp, "set.wav", 300.0, 44100.0);
    ASSERT_TRUE (source.existsAsFile());
    Program program (1);
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    std::string whyNot;
    const auto disk = BlkioGroup::diskOf (program.root.getFullPathName().toStdString(), whyNot);
    if (disk.empty())
        GTEST_SKIP() << "no disk to hold to a rate: " << whyNot;
    if (const auto refused = group.add (program.process.processId()); ! refused.empty())
        GTEST_SKIP() << "the program cannot join the blkio control group: " << refused;
    if (const auto refused = group.limitWrites (disk, diskBytesPerSecond); ! refused.empty())
        GTEST_SKIP() << "the blkio control group takes no write limit for disk " << disk << ": " << refused;
    const auto writtenBefore = group.bytesWritten (disk);

    program.import ("imp1", source, true, "Songs/slow");
    const auto answer = program.completion ("imp1", 180000);
    ASSERT_TRUE (answer.isObject()) << program.process.stderrText();
    const auto written = group.bytesWritten (disk) - writtenBefore;

    // How long the last step (from its progress 95 to the answer) took, beside what the file's
    // bytes take at the limit, for the record.
    const auto events = program.process.events();
    const auto times = program.process.lineTimesMs();
    const auto indexOf = [&] (const std::function<bool (const juce::var&)>& matches)
    { return (size_t) (std::find_if (events.begin(), events.end(), matches) - events.begin()); };
    const auto lastStep = indexOf ([] (const juce::var& v)
    { return actionOf (v) == "TRANSCODE_PROGRESS" && v["id"].toString() == "imp1" && (int) v["progress"] == 95; });
    const auto answered = indexOf ([] (const juce::var& v) { return actionOf (v) == "TRANSCODE_COMPLETE" && v["id"].toString() == "imp1"; });
    const juce::File flac (answer["path"].toString());
    if (lastStep < answered && answered < times.size())
        std::cout << "the last step took " << (int) (times[answered] - times[lastStep]) << " ms; ";
    std::cout << "the FLAC file is " << flac.getSize() << " bytes (" << (int) (1000.0 * (double) flac.getSize() / (double) diskBytesPerSecond)
              << " ms at the limit); the group wrote " << written << " bytes to disk " << disk << std::endl;

    EXPECT_TRUE ((bool) answer["transcoded"]) << juce::JSON::toString (answer);
    EXPECT_FALSE (answer.hasProperty ("error")) << juce::JSON::toString (answer);
    ASSERT_TRUE (flac.existsAsFile()) << juce::JSON::toString (answer);
    const auto kept = program.root.getChildFile ("Songs/slow").findChildFiles (juce::File::findFiles, true, "*");
    ASSERT_EQ (kept.size(), 1);
    EXPECT_EQ (kept[0], flac);
    EXPECT_EQ (static_cast<juce::int64> (answer["sizeBytes"]), flac.getSize());
    juce::FileInputStream in (flac);
    EXPECT_EQ (answer["contentHash"].toString(), platform::sha256Hex (in));
    // The source goes once the answer is out, not before it; the line that says so follows the
    // deletion's outcome (the name is gone a moment before it comes).
    EXPECT_TRUE (waitUntil ([&] { return ! source.exists(); })) << "the source outlived its import";
    EXPECT_TRUE (waitUntil ([&] { return program.process.stderrText().find ("; its source is deleted") != std::string::npos; }))
        << program.process.stderrText();
    const auto log = program.process.stderrText();
    EXPECT_NE (log.find ("Transcoder: Success -> " + flac.getFullPathName().toStdString()), std::string::npos) << log;
    EXPECT_EQ (log.find ("import stalled"), std::string::npos) << log;
    EXPECT_EQ (program.completions ("imp1").size(), 1u);
    // The flush went through the limit: the group wrote to the disk.
    EXPECT_GT (written, 0) << "the group wrote nothing to disk " << disk;
    EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
}
// A five-minute import (a WAV of noise, about 53 MB of FLAC) into a song folder on a medium that
// takes 8 MB of writes a second (a USB stick, an SD card: the FUSE medium of the test, the system
// caching the writes as it does a disk's), quit by SIGTERM on a busy machine (ten busy loops) the
// moment its last step begins (progress 95). On a medium that takes the writes, the file is
// flushed whole within the end's bound: answered, its size and hash the file's, its source deleted
// after the answer. On one that stops taking writes as the quit comes, the flush is let go at the
// bound: no answer, the source kept whole, no file put in place, and the program's end reached
// within its bound (the medium's held write keeps the process itself until the medium answers).
TEST (StalledReadsE2E, AnImportQuitAtItsLastStepOnAMediumThatWrites8MBPerSecondIsFlushedWholeOrLetGo)
{
    struct Case
    {
        const char* name;
        bool mediumStops; // it takes no writes from the quit on
    };
    const Case cases[] = { { "the medium takes the writes", false }, { "the medium stops taking writes", true } };
    TempFolder temp;
    const auto original = noiseWav (temp, "set.wav", 300.0, 44100.0);
    ASSERT_TRUE (original.existsAsFile());
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A song folder of its own in the storage root for each case.
        const auto subfolder = "Songs/slow" + juce::String (++index);
        TempFolder shown;
        SlowMedium::Options options;
        options.writeBytesPerSecond = 8000000;
        SlowMedium medium (shown.folder(), options);
        if (! medium.mounted())
            GTEST_SKIP() << "no FUSE medium for the test: " << medium.whyNot();
        const auto source = temp / "import-set.wav";
        ASSERT_TRUE (original.copyFileTo (source));
        Program program (1);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        // Made after the program, so gone before it: a write held on the medium ends with the test.
        const EndMediumReadsFirst endMedium { medium };
        // The song folder is on the medium.
        ASSERT_TRUE ((medium / "slow").createDirectory().wasOk() && program.root.getChildFile ("Songs").createDirectory().wasOk());
        ASSERT_TRUE ((medium / "slow").createSymbolicLink (program.root.getChildFile (subfolder), true));
        program.import ("imp1", source, true, subfolder);
        ASSERT_TRUE (program.process.waitForEvent ([] (const juce::var& v)
                     { return actionOf (v) == "TRANSCODE_PROGRESS" && v["id"].toString() == "imp1" && (int) v["progress"] == 95; }, answerMs).has_value())
            << program.process.stderrText();
        if (c.mediumStops)
            ASSERT_TRUE (medium.command ("stop-writes"));
        {
            const BusyLoad load (10);
            const auto start = juce::Time::getMillisecondCounterHiRes();
            program.process.signal (SIGTERM);
            // The program's end is its last line; a write still held on the medium keeps the
            // process itself until the medium answers it.
            const bool ended = waitUntil ([&]
            {
                return ! program.process.isRunning()
                       || program.process.stderrText().find ("ending the process without tearing down") != std::string::npos;
            }, exitMs, 10);
            const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
            EXPECT_TRUE (ended) << program.process.stderrText();
            std::cout << c.name << ": the program ended in " << (int) ms << " ms; the medium took " << medium.bytesWritten() << " bytes" << std::endl;
        }
        medium.end();
        EXPECT_EQ (program.process.waitForExit (exitMs).value_or (-1), 0) << program.process.stderrText();

        const auto log = program.process.stderrText();
        const auto answers = program.completions ("imp1");
        const auto inFolder = shown.folder().getChildFile ("slow").findChildFiles (juce::File::findFiles, false, "*");
        EXPECT_EQ (log.find ("shutdown did not end"), std::string::npos) << log;
        if (! c.mediumStops)
        {
            ASSERT_EQ (answers.size(), 1u) << log;
            EXPECT_TRUE ((bool) answers[0]["transcoded"]) << juce::JSON::toString (answers[0]);
            const juce::File file (answers[0]["path"].toString());
            ASSERT_EQ (inFolder.size(), 1) << log;
            EXPECT_EQ (inFolder[0].getFileName(), file.getFileName());
            EXPECT_EQ (static_cast<juce::int64> (answers[0]["sizeBytes"]), inFolder[0].getSize());
            juce::FileInputStream in (inFolder[0]);
            EXPECT_EQ (answers[0]["contentHash"].toString(), platform::sha256Hex (in));
            EXPECT_FALSE (source.exists()) << "the answered import's source is still there";
            EXPECT_NE (log.find ("Transcoder: Success -> " + file.getFullPathName().toStdString() + " ("), std::string::npos) << log;
            EXPECT_NE (log.find ("; its source is deleted"), std::string::npos) << log;
        }
        else
        {
            EXPECT_TRUE (answers.empty()) << juce::JSON::toString (answers[0]);
            ASSERT_TRUE (source.existsAsFile()) << "an unanswered import's source is gone";
            EXPECT_EQ (source.getSize(), original.getSize());
            // Nothing put in place; the temporary file the held flush kept goes with it or with the
            // next start's sweep.
            for (const auto& file : inFolder)
                EXPECT_TRUE (file.getFileName().startsWith (".") && file.getFileName().endsWith (".importing")) << file.getFullPathName();
            EXPECT_NE (log.find ("stopped: still flushing its output"), std::string::npos) << log;
            EXPECT_NE (log.find ("Transcoder: import-set.wav not imported (the program ends); its source is kept"), std::string::npos) << log;
        }
        source.deleteFile();
    }
}

// A 16-bit stereo WAV at 44.1 kHz of `dataBytes` of digital silence, written sparse (its header
// alone takes room on the disk), so that a pad of minutes is made at once.
juce::File sparseSilentWav (const TempFolder& temp, const juce::String& name, juce::uint32 dataBytes)
{
    const auto file = temp / name;
    juce::MemoryOutputStream header;
    const auto word = [&] (juce::uint32 v) { header.writeInt ((int) v); };
    const auto half = [&] (juce::uint16 v) { header.writeShort ((short) v); };
    header.write ("RIFF", 4);
    word (36 + dataBytes);
    header.write ("WAVEfmt ", 8);
    word (16);
    half (1);
    half (2);
    word (44100);
    word (44100 * 4);
    half (4);
    half (16);
    header.write ("data", 4);
    word (dataBytes);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    const bool written = ::write (fd, header.getData(), header.getDataSize()) == (ssize_t) header.getDataSize()
                         && ::ftruncate (fd, (off_t) (header.getDataSize() + dataBytes)) == 0;
    ::close (fd);
    return written ? file : juce::File();
}

// A pad over the memory threshold (110 MB, streamed from its file) whose share stops answering
// 2 MB in, while it plays: the pad's change and the song's change are answered at once, a second
// stream of it waits without being let go, and the quit ends the program with 0.
TEST (StalledReadsE2E, AStreamedPadOnAShareThatHangsHoldsNoChangeAndNoQuit)
{
    TempFolder temp;
    const auto hung = sparseSilentWav (temp, "long-pad.wav", 110u * 1000u * 1000u);
    const auto good = noiseWav (temp, "good-pad.wav", 2.0, 44100.0);
    const auto stem = noiseWav (temp, "stem.wav", 2.0, 44100.0);
    ASSERT_TRUE (hung.existsAsFile() && good.existsAsFile() && stem.existsAsFile());
    // A stall limit a busy machine's scheduling cannot reach while the pad's job opens the file and
    // sets its ring up (half a second of it was seen taken from that job under the suite's load).
    Program program (hung.getSize(), { "QUORVELLE_TEST_DECODE_STALL_MS=2000", "QUORVELLE_TEST_HUNG_READ_FROM=2000000" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    // Bounds that only turn a held message thread into a failure.
    constexpr int changeMs = 20000;
    const auto update = [&] (const char* action, const juce::File& file)
    {
        program.process.send (makeObject ({ { "action", action }, { "enabled", true }, { "file", file.getFullPathName() }, { "volume", 0 }, { "fadeTime", 0 } }));
    };
    const auto logged = [&] (const juce::String& line) { return program.process.waitForStderr (line.toStdString(), changeMs); };

    update ("UPDATE_PAD", hung);
    ASSERT_TRUE (logged ("AudioEngine: Pad STREAMING")) << program.process.stderrText();
    ASSERT_TRUE (logged ("AudioEngine: Pad attached from cache " + hung.getFullPathName())) << program.process.stderrText();
    ASSERT_TRUE (program.readHangs()) << program.process.stderrText();

    // The pad changes while its read hangs.
    update ("UPDATE_PAD", good);
    EXPECT_TRUE (logged ("AudioEngine: Pad attached from cache " + good.getFullPathName())) << program.process.stderrText();

    // A stream of its own on the other slot: its read hangs too. Its ring (11 s of the file) plays
    // on meanwhile, and the read-ahead is not let go for the wait: twice the stall limit passes
    // without it (no device plays the ring out here, so nothing is lost yet).
    update ("UPDATE_PAD2", hung);
    EXPECT_TRUE (logged ("AudioEngine: Pad2 attached from cache " + hung.getFullPathName())) << program.process.stderrText();
    EXPECT_FALSE (program.process.waitForStderr ("AudioEngine: Pad read-ahead let go (stalled", 4000)) << program.process.stderrText();

    // The song changes.
    juce::Array<juce::var> tracks { makeObject ({ { "id", "t0" }, { "name", "stem" }, { "url", "file://" + stem.getFullPathName() }, { "instrumentType", "DRUMS" } }) };
    const auto from = program.process.lines().size();
    program.process.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "next" }, { "bpm", 120 }, { "tracks", tracks } }));
    const auto loaded = waitForSongEvent (program.process, "SESSION_LOADED", "next", from, changeMs);
    ASSERT_TRUE (loaded.has_value()) << program.process.stderrText();
    EXPECT_EQ ((int) program.process.events()[*loaded]["trackCount"], 1);

    const auto [status, ms] = program.quit ("SIGTERM");
    EXPECT_EQ (status, 0) << program.process.stderrText();
    std::cout << "the program ended in " << (int) ms << " ms" << std::endl;
}

// Drops the file's pages from the page cache, so that its next read comes from its disk.
bool dropFromPageCache (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool dropped = ::fdatasync (fd) == 0 && ::posix_fadvise (fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close (fd);
    return dropped;
}

// Songs on a slow share: every read of the program from the disk of its stems is held to a steady
// pace (a blkio control group of the test's own; the stems dropped from the page cache first), so
// that the kernel's read-ahead pieces come many seconds apart for each stem while the disk always
// delivers to one of them: 8 stems at 3 MB/s, 3 at 300 KB/s. With the shipped stall limit every stem
// loads whole, with its progress reported and no stall. Beside them, a stem whose read hangs is
// still answered as stalled; and a pad streamed from a share at 400 KB/s (more than the 176 KB/s
// it plays at) is read ahead and never let go.
TEST (StalledReadsE2E, SongsAndAPadOnASlowShareLoadWholeAndAHungStemIsStillAnswered)
{
    struct Case
    {
        const char* name;
        int stems;
        double seconds;          // of each stem, 16-bit stereo at 48 kHz
        long long bytesPerSecond; // 0: no limit
        bool hung;                // the stem's read hangs from its first MiB on
    };
    const Case cases[] = {
        { "8 stems at 3 MB/s", 8, 30.0, 3000000, false },
        { "3 stems at 300 KB/s", 3, 15.0, 300000, false },
        { "a stem whose read hangs", 1, 30.0, 0, true },
    };
    BlkioGroup group;
    if (! group.made())
        GTEST_SKIP() << "no blkio control group for the test: " << group.whyNot();
    TempFolder temp;
    std::string whyNot;
    const auto disk = BlkioGroup::diskOf (temp.folder().getFullPathName().toStdString(), whyNot);
    if (disk.empty())
        GTEST_SKIP() << "no disk to hold to a rate: " << whyNot;
    int songNumber = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto songId = "slow" + juce::String (++songNumber);
        juce::Array<juce::var> tracks;
        juce::int64 bytes = 0, stemSize = 0;
        for (int i = 0; i < c.stems; ++i)
        {
            // Each stem a noise of its own, so that no two share pages.
            const auto file = temp / (songId + "-stem" + juce::String (i) + ".wav");
            ASSERT_TRUE (writeAudioFile (file, makeNoise (2, (int) (c.seconds * 48000.0), 0.5f, 11 + songNumber * 10 + i), 48000.0, FixtureFormat::wav16));
            ASSERT_TRUE (dropFromPageCache (file));
            stemSize = file.getSize();
            bytes += stemSize;
            tracks.add (makeObject ({ { "id", "t" + juce::String (i) }, { "name", "stem " + juce::String (i) }, { "url", "file://" + file.getFullPathName() },
                                      { "instrumentType", "DRUMS" } }));
        }
        Program program (c.hung ? stemSize : 1);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        if (c.bytesPerSecond > 0)
        {
            if (const auto refused = group.add (program.process.processId()); ! refused.empty())
                GTEST_SKIP() << "the program cannot join the blkio control group: " << refused;
            if (const auto refused = group.limitReads (disk, c.bytesPerSecond); ! refused.empty())
                GTEST_SKIP() << "the blkio control group takes no read limit for disk " << disk << ": " << refused;
        }
        const auto readBefore = group.bytesRead (disk);
        const auto from = program.process.lines().size();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        program.process.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", songId }, { "bpm", 120 }, { "tracks", tracks } }));
        const auto loaded = waitForSongEvent (program.process, "SESSION_LOADED", songId, from, 180000);
        ASSERT_TRUE (loaded.has_value()) << program.process.stderrText();
        const auto answer = program.process.events()[*loaded];
        const auto read = group.bytesRead (disk) - readBefore;
        std::cout << c.name << ": " << bytes << " bytes answered in " << (int) (juce::Time::getMillisecondCounterHiRes() - start)
                  << " ms; the group read " << read << " bytes from disk " << disk << "; " << juce::JSON::toString (answer, true) << std::endl;
        const auto errors = songEventsOf (program.process, "TRACK_LOAD_ERROR", from);
        if (c.hung)
        {
            EXPECT_EQ ((int) answer["trackCount"], 0);
            ASSERT_EQ (errors.size(), 1u);
            EXPECT_TRUE (errors[0]["diag"].toString().startsWith ("decode stalled: no progress in")) << errors[0]["diag"].toString();
        }
        else
        {
            EXPECT_EQ ((int) answer["trackCount"], c.stems) << program.process.stderrText();
            EXPECT_NEAR ((double) answer["audioDuration"], c.seconds, 0.05);
            for (const auto& error : errors)
                ADD_FAILURE() << juce::JSON::toString (error);
            // Every stem's progress was told, as it finished (beside any word that the load waits for
            // its medium, which carries the share of the stems finished before it).
            const auto progress = songEventsOf (program.process, "LOAD_PROGRESS", from);
            EXPECT_EQ (std::count_if (progress.begin(), progress.end(), [&] (const juce::var& p)
            { return (int) p["progress"] == (int) ((float) ((int) p["trackIndex"] + 1) / (float) c.stems * 100.0f); }), c.stems);
            EXPECT_EQ (program.process.stderrText().find ("stalled"), std::string::npos);
            // The stems came through the limit.
            EXPECT_GE (read, bytes * 9 / 10);
        }
        EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
    }

    {
        SCOPED_TRACE ("a streamed pad at 400 KB/s");
        // Five minutes of 16-bit stereo at 44.1 kHz (53 MB): over the low level's 50 MiB, so streamed.
        const auto pad = temp / "slow-pad.wav";
        ASSERT_TRUE (writeAudioFile (pad, makeNoise (2, 300 * 44100, 0.5f, 99), 44100.0, FixtureFormat::wav16));
        ASSERT_TRUE (dropFromPageCache (pad));
        Program program (1);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        if (const auto refused = group.add (program.process.processId()); ! refused.empty())
            GTEST_SKIP() << "the program cannot join the blkio control group: " << refused;
        if (const auto refused = group.limitReads (disk, 400000); ! refused.empty())
            GTEST_SKIP() << "the blkio control group takes no read limit for disk " << disk << ": " << refused;
        const auto readBefore = group.bytesRead (disk);
        program.process.send (makeObject ({ { "action", "SET_PERFORMANCE_LEVEL" }, { "level", "low" } }));
        program.process.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", true }, { "file", pad.getFullPathName() }, { "volume", 0 }, { "fadeTime", 0 } }));
        ASSERT_TRUE (program.process.waitForStderr ("AudioEngine: Pad attached from cache " + pad.getFullPathName().toStdString(), answerMs))
            << program.process.stderrText();
        // The share delivers its pieces many seconds apart: 6 MB of them, more than the ring holds.
        EXPECT_TRUE (waitUntil ([&] { return group.bytesRead (disk) - readBefore >= 6000000; }, 120000, 100)) << group.bytesRead (disk) - readBefore;
        const auto log = program.process.stderrText();
        EXPECT_NE (log.find ("AudioEngine: Pad STREAMING"), std::string::npos) << log;
        EXPECT_EQ (log.find ("read-ahead let go"), std::string::npos) << log;
        EXPECT_EQ (log.find ("stalled"), std::string::npos) << log;
        EXPECT_EQ (program.quit ("SIGTERM").first, 0) << program.process.stderrText();
    }
}
} // namespace
} // namespace quorvelle::test
