// The file rows of the whole program, driven through `--bridge-stdio`: a scripted zenity and
// xdg-open go first in the program's PATH, `df` checks the disk report, and a file-size limit
// inherited by the program makes its writes fail.
#include "EndedProgram.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace quorvelle::test
{
namespace
{
// Each test starts its own program, waits for BACKEND_READY, sends JSON actions, and then checks
// the answering event, a line on stderr or the files on disk. FakeTools and FileSizeLimit change
// the test process itself, because the program takes its environment and limits from it at launch;
// they must therefore be in place before the program is created, and both restore the earlier
// state when destroyed. What the scripted zenity answers can still change between requests, since
// the script reads its answer files on each run.
constexpr int startupMs = 15000;
constexpr int answerMs = 30000;

// Matches on both action and id, so requests of the same kind need different ids, or an earlier
// answer could be taken for a later one. When nothing comes in time the result is a void var, not
// a test failure: the caller has to check it.
juce::var answerFor (ProgramProcess& program, const juce::String& action, const juce::String& id)
{
    const auto index = program.waitForEvent ([&] (const juce::var& v) { return actionOf (v) == action && v.getProperty ("id", {}).toString() == id; }, answerMs);
    return index.has_value() ? program.events()[*index] : juce::var();
}

// The length is the UTF-8 byte count without the terminating null, so no extra byte ends up in the
// saved file.
juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

// A tool that cannot be started gives an empty string, which the caller's line count then catches.
juce::String runTool (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return {};
    // Read before waiting: a child that fills the pipe blocks until someone reads it, and the wait
    // would run to its limit.
    auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (20000);
    return output;
}

// A folder of scripted tools put first in PATH while it lives. zenity writes its arguments (one
// per line) to zenity-args.txt, prints answer.txt and exits with status.txt; xdg-open writes its
// arguments to open-args.txt.
class FakeTools
{
public:
    FakeTools() : savedPath (juce::SystemStats::getEnvironmentVariable ("PATH", {}))
    {
        bin = temp / "bin";
        bin.createDirectory();
        // Absolute paths are written into the script, so it works from whatever directory it is
        // run in. Each argument is quoted and printed on a line of its own, so spaces and shell
        // characters come back unchanged. The redirection empties the file first, so it shows the
        // latest call only.
        writeScript ("zenity", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file ("zenity-args.txt") + "'\ncat '" + file ("answer.txt")
                                   + "'\nexit $(cat '" + file ("status.txt") + "')\n");
        writeScript ("xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file ("open-args.txt") + "'\n");
        // Gives zenity both of its files from the start, for tests that run it without setting an
        // answer.
        answer ("", 0);
        ::setenv ("PATH", (bin.getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
    }
    // PATH belongs to the whole test process, so without this later tests would go on looking in
    // this folder first.
    ~FakeTools() { ::setenv ("PATH", savedPath.toRawUTF8(), 1); }

    void answer (const juce::String& output, int status)
    {
        (temp / "answer.txt").replaceWithText (output, false, false, "\n");
        (temp / "status.txt").replaceWithText (juce::String (status), false, false, "\n");
    }
    juce::String read (const char* name) const { return (temp / name).loadFileAsString(); }

private:
    juce::String file (const char* name) const { return (temp / name).getFullPathName(); }
    void writeScript (const char* name, const juce::String& body)
    {
        const auto script = bin.getChildFile (name);
        // The "\n" argument matters: JUCE writes CRLF line ends by default, and a carriage return
        // after /bin/sh would make the interpreter impossible to find.
        script.replaceWithText ("#!/bin/sh\n" + body, false, false, "\n");
        script.setExecutePermission (true);
    }

    TempFolder temp;
    juce::File bin;
    juce::String savedPath;
};

TEST (StdioFileActions, SavesReportsPicksAndReveals)
{
    // Comes before the program, which receives its copy of PATH when it starts.
    FakeTools tools;
    TempFolder music;
    // Chosen for the folder pick below: an upper-case extension, a file that is not audio, and one
    // in a subfolder, whose parent create() makes as well.
    for (const char* name : { "a.WAV", "b.mp3", "notes.txt", "sub/c.flac" })
        music.folder().getChildFile (name).create();

    EndedProgram program;
    ASSERT_TRUE (program.started());
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    // The root is taken from the program's own event, so the disk checks look where it really
    // writes.
    const juce::File root (program.events()[*ready].getProperty ("storageRoot", {}).toString());

    program.send (makeObject ({ { "action", "SAVE_FILE" }, { "id", "f1" }, { "filename", "a.json" }, { "subfolder", "Songs/x" }, { "data", base64 ("{}") } }));
    const auto saved = answerFor (program, "FILE_SAVED", "f1");
    ASSERT_TRUE (saved.isObject());
    EXPECT_TRUE (static_cast<bool> (saved.getProperty ("ok", {})));
    EXPECT_EQ (root.getChildFile ("Songs/x/a.json").loadFileAsString(), "{}");

    // The volume's size as df reports it.
    program.send (makeObject ({ { "action", "GET_DISK_FREE" }, { "id", "d" } }));
    const auto disk = answerFor (program, "DISK_FREE_INFO", "d");
    const auto path = disk.getProperty ("path", {}).toString();
    // With -B1 df counts in bytes, and --output=size leaves one column, so two lines are expected:
    // the heading and the number. It is asked about the path from the answer, so both sizes are of
    // the same volume.
    const auto df = juce::StringArray::fromLines (runTool ({ "df", "-B1", "--output=size", path }).trim());
    ASSERT_EQ (df.size(), 2) << df.joinIntoString ("\n");
    EXPECT_EQ (static_cast<juce::int64> (disk.getProperty ("bytesTotal", {})), df[1].trim().getLargeIntValue());
    EXPECT_FALSE (disk.hasProperty ("bugReportCount"));

    // Folder mode: the audio files below the picked folder, in name order.
    tools.answer (music.folder().getFullPathName() + "\n", 0);
    program.send (makeObject ({ { "action", "OPEN_AUDIO_FILE_PICKER" }, { "id", "p1" }, { "mode", "folder" } }));
    auto picked = answerFor (program, "AUDIO_FILE_PICKER_RESULT", "p1");
    ASSERT_TRUE (picked.isObject());
    // Comparing the serialised arrays checks number, order and spelling at once. notes.txt is left
    // out, and a.WAV is kept in spite of its capitals.
    EXPECT_EQ (juce::JSON::toString (picked.getProperty ("paths", {}), true),
               juce::JSON::toString (juce::Array<juce::var> { music.folder().getChildFile ("a.WAV").getFullPathName(), music.folder().getChildFile ("b.mp3").getFullPathName(),
                                                              music.folder().getChildFile ("sub/c.flac").getFullPathName() },
                                     true));
    EXPECT_EQ (picked.getProperty ("pathsB64", {}).getArray()->size(), 3);
    EXPECT_FALSE (static_cast<bool> (picked.getProperty ("cancelled", {})));
    EXPECT_TRUE (tools.read ("zenity-args.txt").contains ("--directory\n--title=Seleccionar archivos\n"));

    // "Folder" is file mode: the picked files come back as they are.
    tools.answer ("/x/one.wav\n/x/two.wav\n", 0);
    // An empty title leaves out the --title argument, whereas the request above, which had no
    // title at all, got the default one. Neither picked file exists, so the paths are passed on
    // without a look at the disk.
    program.send (makeObject ({ { "action", "OPEN_AUDIO_FILE_PICKER" }, { "id", "p2" }, { "mode", "Folder" }, { "title", "" } }));
    picked = answerFor (program, "AUDIO_FILE_PICKER_RESULT", "p2");
    EXPECT_EQ (juce::JSON::toString (picked.getProperty ("paths", {}), true), "[\"/x/one.wav\", \"/x/two.wav\"]");
    EXPECT_FALSE (tools.read ("zenity-args.txt").contains ("--directory"));
    EXPECT_FALSE (tools.read ("zenity-args.txt").contains ("--title"));

    // The exit status decides: with 1 the pick counts as cancelled and the printed path is
    // dropped.
    tools.answer ("/x/ignored.wav\n", 1);
    program.send (makeObject ({ { "action", "OPEN_AUDIO_FILE_PICKER" }, { "id", "p3" } }));
    picked = answerFor (program, "AUDIO_FILE_PICKER_RESULT", "p3");
    EXPECT_TRUE (static_cast<bool> (picked.getProperty ("cancelled", {})));
    EXPECT_TRUE (program.waitForStderr ("OPEN_AUDIO_FILE_PICKER (win32 files): 0 path(s) shown=Y", answerMs));

    // The scripted status is still 1, so this chooser is cancelled too and its path comes back
    // empty.
    program.send (makeObject ({ { "action", "CHOOSE_STORAGE_DIRECTORY" }, { "id", "c1" } }));
    const auto chosen = answerFor (program, "STORAGE_DIRECTORY_CHOSEN", "c1");
    EXPECT_TRUE (static_cast<bool> (chosen.getProperty ("cancelled", {})));
    EXPECT_EQ (chosen.getProperty ("path", {}).toString(), "");
    EXPECT_TRUE (tools.read ("zenity-args.txt").contains (juce::String::fromUTF8 ("--title=Elegir la carpeta para tu m\xc3\xbasica de Quorvelle\n")));

    // A folder named like a shell command reaches xdg-open as one argument and runs nothing.
    const auto odd = root.getChildFile ("$(touch pwned)");
    ASSERT_TRUE (odd.createDirectory());
    program.send (makeObject ({ { "action", "REVEAL_FOLDER" }, { "subfolder", "$(touch pwned)" } }));
    // No answer to REVEAL_FOLDER is awaited here; the reply to this second request shows that the
    // program still responds after it.
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }, answerMs).has_value());
    // The script may write its file later than that reply, so the file is polled, with up to 200
    // sleeps of 20 ms, about 4 s.
    for (int i = 0; i < 200 && tools.read ("open-args.txt").isEmpty(); ++i)
        juce::Thread::sleep (20);
    EXPECT_EQ (tools.read ("open-args.txt"), odd.getFullPathName() + "\n");
    // Had a shell expanded the name, touch would have left this file in its working directory, so
    // both the test's directory and the root are searched.
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());
    EXPECT_FALSE (root.getChildFile ("pwned").exists());
}

// The program inherits a file-size limit (and ignores the signal that a write past it raises).
class FileSizeLimit
{
public:
    explicit FileSizeLimit (rlim_t bytes)
    {
        ::getrlimit (RLIMIT_FSIZE, &saved);
        // With the signal ignored, a write past the limit returns an error instead of ending the
        // process. An ignored signal stays ignored across exec, so this holds for the program as
        // well.
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previousHandler);
    }

private:
    rlimit saved {};
    void (*previousHandler) (int) = nullptr;
};

TEST (StdioFileActions, AFullDiskKeepsTheEarlierFile)
{
    const auto root = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Quorvelle");
    ASSERT_TRUE (root.createDirectory());
    // Written before the launch, at the path that the save below will aim for.
    const auto target = root.getChildFile ("song.json");
    ASSERT_TRUE (target.replaceWithText ("the earlier content"));

    std::unique_ptr<EndedProgram> program;
    {
        // 4 << 20 is 4194304 bytes. The block ends as soon as the program is created: the program
        // keeps the limit it was started with, while the test process gets its own back.
        FileSizeLimit limit (4 << 20);
        program = std::make_unique<EndedProgram>();
    }
    ASSERT_TRUE (program->started());
    ASSERT_TRUE (program->waitForAction ("BACKEND_READY", startupMs).has_value()) << program->stderrText();

    // Ten characters 600000 times make 6000000 bytes once decoded, well past the limit, so the
    // write fails partway.
    program->send (makeObject ({ { "action", "SAVE_FILE" }, { "id", "big" }, { "filename", "song.json" }, { "data", base64 (juce::String::repeatedString ("0123456789", 600000)) } }));
    const auto answer = answerFor (*program, "FILE_SAVED", "big");
    EXPECT_EQ (answer.getProperty ("error", {}).toString(), "write_failed");
    // The rule for saving: the existing file must not be changed until the new content has been
    // written in full.
    EXPECT_EQ (target.loadFileAsString(), "the earlier content");
    // The engine keeps its settings file in the root beside what the test wrote.
    EXPECT_EQ (root.getNumberOfChildFiles (juce::File::findFiles, "*") - (root.getChildFile ("audio-settings.xml").existsAsFile() ? 1 : 0), 1)
        << "no temporary file is left";
}
} // namespace
} // namespace quorvelle::test

namespace quorvelle::test
{
TEST (StdioFileActions, StretchCacheRowsCollectClearAndKeepAPathAsSongIdInside)
{
    EndedProgram program;
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    const juce::File root (program.events()[*ready].getProperty ("storageRoot", {}).toString());
    // Two songs that the collection is told to keep, one that it is not, and a folder beside
    // Songs. That last one is where the id "../outside" would lead if joined unchanged:
    // Songs/../outside/stretched.
    for (const char* name : { "Songs/keep/stretched/a_v4.wav", "Songs/gone/stretched/b_v4.wav", "Songs/other/stretched/c_v4.wav",
                              "outside/stretched/d_v4.wav" })
    {
        root.getChildFile (name).getParentDirectory().createDirectory();
        ASSERT_TRUE (root.getChildFile (name).replaceWithText ("x"));
    }

    program.send (std::string (R"({"action":"GC_STRETCH_CACHE","keepSongIds":["keep","other"]})"));
    // The log line is also the signal to go on: the folders are looked at only after the program
    // reports the collection as done. The one orphan is Songs/gone.
    EXPECT_TRUE (program.waitForStderr ("[STRETCH-GC] boot GC | hu\xc3\xa9rfanos=1 | evictados por tope=0", answerMs)) << program.stderrText();
    EXPECT_FALSE (root.getChildFile ("Songs/gone/stretched").exists());
    EXPECT_TRUE (root.getChildFile ("Songs/keep/stretched/a_v4.wav").existsAsFile());

    // An id that would walk out of the song folders is cleaned into one folder name: nothing outside goes.
    program.send (std::string (R"({"action":"CLEAR_SONG_STRETCH_CACHE","songId":"../outside"})"));
    // The expected text holds just the first eight characters of the id.
    EXPECT_TRUE (program.waitForStderr ("n borrado | song=../outsi", answerMs));
    EXPECT_TRUE (root.getChildFile ("outside/stretched/d_v4.wav").existsAsFile());

    // The same action with an ordinary id, to show that it does delete the folder when the id
    // names a song.
    program.send (std::string (R"({"action":"CLEAR_SONG_STRETCH_CACHE","songId":"keep"})"));
    EXPECT_TRUE (program.waitForStderr ("n borrado | song=keep", answerMs));
    EXPECT_FALSE (root.getChildFile ("Songs/keep/stretched").exists());

    program.send (std::string (R"({"action":"CLEAR_STRETCH_CACHE"})"));
    // One folder remains to be counted: gone went in the collection and keep in the clear before
    // this, which leaves other. The folder outside Songs is not part of the count.
    EXPECT_TRUE (program.waitForStderr ("[STRETCH-CLEAR] borradas 1 carpeta(s) stretched/ en disco", answerMs));
    EXPECT_FALSE (root.getChildFile ("Songs/other/stretched").exists());
}
} // namespace quorvelle::test
