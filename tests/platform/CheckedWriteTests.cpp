#include "platform/CheckedWrite.h"
#include "platform/Opener.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace quorvelle::platform
{
namespace
{
    // Two passes are needed because the first skips hidden entries and a temporary may have a dot
    // name. Only the first compares with `keep`, so a dot name given there would still be listed.
    juce::StringArray leftovers (const juce::File& folder, const juce::String& keep)
    {
        juce::StringArray names;
        for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false, "*"))
            if (entry.getFileName() != keep)
                names.add (entry.getFileName());
        for (const auto& entry : folder.findChildFiles (juce::File::findFiles, false, ".*"))
            names.add (entry.getFileName());
        return names;
    }

    // Arms the write failure for a scope. The destructor disarms it with -1 even when an ASSERT
    // returns early, so later tests don't inherit it. Scopes must not nest: the inner one's end
    // would disarm the outer.
    struct FailureAt
    {
        explicit FailureAt (juce::int64 offset) { setWriteFailureAtByteForTesting (offset); }
        ~FailureAt() { setWriteFailureAtByteForTesting (-1); }
    };
} // namespace

TEST (CheckedWrite, ReplacesOnlyWhenEveryByteWasWritten)
{
    // The 10000 bytes have offsets 0 to 9999, so failing at 9999 loses just the last byte and must
    // still keep the old content, while 10000 is never reached and the replacement goes through.
    const struct
    {
        juce::int64 failAt;
        bool expectReplaced;
    } cases[] = { { -1, true }, { 0, false }, { 5000, false }, { 9999, false }, { 10000, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "fail at " << c.failAt);
        test::TempFolder temp;
        const auto target = temp / "song.bin";
        ASSERT_TRUE (target.replaceWithText ("old content"));

        juce::MemoryBlock fresh (10000);
        fresh.fillWith (0x5a);
        juce::String error;
        FailureAt failure (c.failAt);
        const bool ok = replaceFileWithData (target, fresh.getData(), fresh.getSize(), &error);

        EXPECT_EQ (ok, c.expectReplaced);
        if (c.expectReplaced)
        {
            juce::MemoryBlock read;
            ASSERT_TRUE (target.loadFileAsData (read));
            EXPECT_EQ (read, fresh);
        }
        else
        {
            EXPECT_EQ (target.loadFileAsString(), "old content");
            EXPECT_TRUE (error.contains ("write failed")) << error;
        }
        EXPECT_TRUE (leftovers (temp.folder(), "song.bin").isEmpty()) << leftovers (temp.folder(), "song.bin").joinIntoString (",");
    }
}

TEST (CheckedWrite, StreamCommitsWithNamedTemporaryAndChecksTheLength)
{
    test::TempFolder temp;
    const auto target = temp / "library.json";
    ASSERT_TRUE (target.replaceWithText ("{}"));

    {
        CheckedReplacement replacement (target, "library.tmp");
        ASSERT_TRUE (replacement.isOpen());
        EXPECT_EQ (replacement.getTemporaryFile(), temp / "library.tmp");
        auto stream = replacement.createStream();
        stream->writeText ("[1,2,3]", false, false, nullptr);
        // The stream is destroyed before the commit so that nothing it holds is still unwritten
        // when the length is checked. Seven bytes were written, so a commit that expects 100 must
        // refuse.
        stream.reset();
        EXPECT_FALSE (replacement.commit (100)); // not the length asked for
    }
    EXPECT_EQ (target.loadFileAsString(), "{}");
    EXPECT_FALSE ((temp / "library.tmp").exists());

    {
        CheckedReplacement replacement (target, "library.tmp");
        // The stream is a temporary object here and is gone at the end of this statement, before
        // the commit. The text is written without a byte order mark, which is why the length is
        // exactly 7.
        replacement.createStream()->writeText ("[1,2,3]", false, false, nullptr);
        EXPECT_TRUE (replacement.commit (7));
    }
    EXPECT_EQ (target.loadFileAsString(), "[1,2,3]");

    // Dropped without a commit: nothing changes.
    {
        CheckedReplacement replacement (target);
        replacement.createStream()->writeText ("lost", false, false, nullptr);
    }
    EXPECT_EQ (target.loadFileAsString(), "[1,2,3]");
    EXPECT_TRUE (leftovers (temp.folder(), "library.json").isEmpty());
}

TEST (CheckedWrite, UncreatableTemporaryFailsWithTheTargetUntouched)
{
    test::TempFolder temp;
    const auto regular = temp / "plain";
    ASSERT_TRUE (regular.replaceWithText ("x"));
    juce::String error;
    // The target's parent is a regular file, so no temporary can be made beside it and the call
    // fails before any data is written.
    EXPECT_FALSE (replaceFileWithText (regular.getChildFile ("below-a-file"), "data", &error));
    EXPECT_TRUE (error.startsWith ("cannot create")) << error;
    EXPECT_EQ (regular.loadFileAsString(), "x");
}

TEST (CheckedWrite, MoveReplacesAcrossFileSystemsAndKeepsTargetOnFailure)
{
    test::TempFolder temp;
    const auto target = temp / "moved.wav";
    ASSERT_TRUE (target.replaceWithText ("old"));

    // Same file system: a rename.
    const auto local = temp / "source.wav";
    ASSERT_TRUE (local.replaceWithText ("local"));
    EXPECT_TRUE (moveFileReplacing (local, target));
    EXPECT_EQ (target.loadFileAsString(), "local");
    EXPECT_FALSE (local.exists());

    // Missing source: the target stays.
    juce::String error;
    EXPECT_FALSE (moveFileReplacing (temp / "missing", target, &error));
    EXPECT_EQ (target.loadFileAsString(), "local");

    const juce::File shm ("/dev/shm");
    struct stat shmInfo {}, tempInfo {};
    // A rename cannot cross devices, so the copying path runs only when the two device numbers
    // differ. On a skip, the checks above have already run.
    if (::stat ("/dev/shm", &shmInfo) != 0 || ::stat (temp.folder().getFullPathName().toRawUTF8(), &tempInfo) != 0
        || shmInfo.st_dev == tempInfo.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder: no cross-device move to test";

    // This file lies outside the TempFolder in a directory shared with other processes, hence the
    // random name and the explicit delete at the end.
    const auto remote = shm.getChildFile ("quorvelle-move-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    ASSERT_TRUE (remote.replaceWithText ("from another file system"));
    EXPECT_TRUE (moveFileReplacing (remote, target, &error)) << error;
    EXPECT_EQ (target.loadFileAsString(), "from another file system");
    EXPECT_FALSE (remote.exists());

    // A failing copy keeps both the target and the source.
    ASSERT_TRUE (remote.replaceWithText ("second"));
    {
        // Two of the six bytes of "second" get through before the error. A rename would write none
        // and never meet it, so this case needs the source on the other device.
        FailureAt failure (2);
        EXPECT_FALSE (moveFileReplacing (remote, target, &error));
    }
    EXPECT_EQ (target.loadFileAsString(), "from another file system");
    EXPECT_TRUE (remote.existsAsFile());
    remote.deleteFile();
    EXPECT_TRUE (leftovers (temp.folder(), "moved.wav").isEmpty());
}

// A flush with progress hands the file to the disk a piece (1 MiB) at a time and asks its progress
// before each piece and once before the last flush; false stops it there: the seal fails, the
// temporary file goes and the target keeps what it held.
TEST (CheckedWrite, AFlushWithProgressGoesByPiecesAndStopsWhenTold)
{
    test::TempFolder temp;
    const auto target = temp / "take.flac";
    ASSERT_TRUE (target.replaceWithText ("earlier"));
    juce::MemoryBlock bytes ((size_t) 5 << 20);
    std::memset (bytes.getData(), 3, bytes.getSize());
    const struct
    {
        const char* name;
        // The callback counts from 1, so 0 never matches. Five MiB make five pieces, and the
        // question before the last flush makes six calls; stopping at call 3 means two pieces were
        // already handed over.
        int stopAtCall; // 0: never
        bool sealed;
        int calls;
    } cases[] = {
        { "to its end", 0, true, 6 },
        { "stopped at its third piece", 3, false, 3 },
        { "stopped before the last flush", 6, false, 6 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CheckedReplacement replacement (target);
        ASSERT_TRUE (replacement.isOpen());
        {
            // The inner scope closes the stream before the seal, so the whole 5 MiB is in the
            // temporary file when it is flushed.
            auto out = replacement.createStream();
            ASSERT_TRUE (out->write (bytes.getData(), bytes.getSize()));
        }
        int calls = 0;
        EXPECT_EQ (replacement.seal (-1, {}, [&] { return ++calls != c.stopAtCall; }), c.sealed);
        EXPECT_EQ (calls, c.calls);
        if (c.sealed)
        {
            ASSERT_TRUE (replacement.commit());
            EXPECT_EQ (target.getSize(), (juce::int64) bytes.getSize());
            // Puts the old content back for the next case, which expects to find it after its
            // stopped seal.
            ASSERT_TRUE (target.replaceWithText ("earlier"));
        }
        else
        {
            EXPECT_TRUE (replacement.errorText().startsWith ("flush stopped")) << replacement.errorText();
            EXPECT_EQ (target.loadFileAsString(), "earlier");
        }
        // The replacement is still alive here, so a failed seal must itself have removed the
        // temporary file, without waiting for the destructor.
        EXPECT_EQ (leftovers (temp.folder(), "take.flac").joinIntoString (","), "") << "no temporary file is left";
    }
}

TEST (Opener, HandsTheTargetAsOneArgumentWithoutAShell)
{
    test::TempFolder temp;
    const auto bin = temp / "bin";
    ASSERT_TRUE (bin.createDirectory());
    const auto record = temp / "args.txt";
    const auto script = bin.getChildFile ("xdg-open");
    ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.getFullPathName() + "'; done\n", false, false, "\n"));
    ASSERT_EQ (::chmod (script.getFullPathName().toRawUTF8(), 0755), 0);

    // The environment belongs to the whole process, so the old PATH is kept and put back once both
    // opener calls are done.
    const auto oldPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    ::setenv ("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
    // A shell would expand this name and create "pwned" in the working directory; passed as a
    // plain argument it arrives unchanged.
    const auto hostile = temp.folder().getChildFile ("$(touch pwned)");
    ASSERT_TRUE (hostile.createDirectory());

    EXPECT_TRUE (openWithDesktop (hostile.getFullPathName()));
    // The shell creates the file before it writes the line: wait for the whole line.
    for (int i = 0; i < 4000 && ! record.loadFileAsString().endsWithChar ('\n'); ++i)
        juce::Thread::sleep (5);

    ::setenv ("PATH", "/nonexistent", 1);
    // With no xdg-open to be found on PATH, the failed launch must be reported as false.
    EXPECT_FALSE (openWithDesktop ("https://example.invalid/"));
    ::setenv ("PATH", oldPath.toRawUTF8(), 1);

    EXPECT_EQ (record.loadFileAsString(), hostile.getFullPathName() + "\n");
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());

    for (auto [url, allowed] : { std::pair { "https://a.b", true }, { "HTTP://a", true }, { "mailto:x@y", true },
                                 { "file:///etc/passwd", false }, { "javascript:alert(1)", false }, { "", false } })
        EXPECT_EQ (isOpenableUrl (url), allowed) << url;
}
} // namespace quorvelle::platform
