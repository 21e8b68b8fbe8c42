// The file rows of the dispatcher on a recording front-end host: the save jobs, the images, the
// blobs, the library, the song folders, the storage-root switch, the disk report and the folder
// reveal. Each case checks the answer and what is on disk afterwards.
#include "BridgeTestSupport.h"

#include "bridge/LibraryActions.h"
#include "platform/CheckedWrite.h"
#include "platform/FrontEndHost.h"
#include "platform/Opener.h"
#include "platform/StorageRoot.h"
#include "platform/Utf8Text.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvelle::test
{
namespace
{
// Encodes the UTF-8 bytes without the terminating zero, so decoding gives back exactly the text's
// content.
juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

juce::String fromBase64 (const juce::String& text)
{
    juce::MemoryOutputStream out;
    // A failed decode returns a marker in place of partial text, so a comparison with an expected
    // path fails and shows why.
    return juce::Base64::convertFromBase64 (out, text) ? out.toUTF8() : juce::String ("<not base64>");
}

// Hashes the same UTF-8 bytes that base64() sends, so it can be compared directly with the
// "contentHash" of an answer.
juce::String sha256 (const juce::String& text) { return juce::SHA256 (text.toRawUTF8(), text.getNumBytesAsUTF8()).toHexString(); }

// Files whose names start with "." (the checked write's temporaries) or end in ".tmp".
juce::StringArray leftoverTemporaries (const juce::File& folder)
{
    juce::StringArray found;
    // The search goes through subfolders, since a temporary may lie beside its target. Links are
    // not followed, which keeps it inside the folder.
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        if (f.getFileName().startsWith (".") || f.getFileName().endsWith (".tmp"))
            found.add (f.getFullPathName());
    return found;
}

// Requests go in through deliver() and are matched to their answers by action and id. Rows that
// send no answer of their own need settle() before the disk is looked at.
class FileActions : public MainComponentFixture
{
protected:
    void SetUp() override
    {
        make (true);
        // The root in force when the case starts. A case that switches the root has to ask
        // getStorageRoot() again, because this copy does not follow.
        root = getStorageRoot();
        ASSERT_TRUE (root.createDirectory());
    }
    void TearDown() override
    {
        // Both hooks are set through free functions and do not belong to the fixture, so they are
        // put back here, or the next case would inherit a failing write or a fake opener.
        platform::setWriteFailureAtByteForTesting (-1);
        platform::setOpenerForTesting (nullptr);
    }

    // Works on what has arrived so far and does not wait; an empty result means "none yet" unless
    // the case has settled first.
    std::vector<juce::var> jsonEvents (const juce::String& action) const
    {
        std::vector<juce::var> found;
        for (const auto& e : host.events())
            if (e.payload.getProperty ("action", {}).toString() == action)
                found.push_back (e.payload);
        return found;
    }

    // The first JSON event `action` for `id`, once it has arrived.
    juce::var answer (const juce::String& action, const juce::String& id)
    {
        juce::var found;
        // Pumps the loop until the answer comes or the wait runs out. On a timeout `found` stays
        // void, and the properties read from it give their defaults, so the caller's expectation
        // fails without a crash.
        runMessageLoopUntil ([&]
        {
            // The first match wins. A case that uses an id twice must clear the host's events in
            // between, or it gets the earlier answer again.
            for (const auto& e : jsonEvents (action))
                if (e.getProperty ("id", {}).toString() == id)
                    return (found = e), true;
            return false;
        }, 20000);
        return found;
    }

    // The storage-root rows run in the order they came, off the message thread: once a disk report
    // asked now is answered, every one of them delivered before it is done and answered.
    void settle()
    {
        // A fresh id each time, so that the answer to an earlier settle() cannot end this wait.
        const auto id = "settle" + juce::String (++settled);
        deliver (makeObject ({ { "action", "GET_DISK_FREE" }, { "id", id } }));
        // ASSERT leaves only this function when it fails; the case itself goes on to its next
        // line.
        ASSERT_TRUE (answer ("DISK_FREE_INFO", id).isObject());
    }

    // Sends one SAVE_FILE with its four fields and waits for its answer, so consecutive saves in a
    // case do not overlap.
    juce::var saveFile (const juce::String& id, const juce::String& filename, const juce::String& subfolder, const juce::String& data)
    {
        deliver (makeObject ({ { "action", "SAVE_FILE" }, { "id", id }, { "filename", filename }, { "subfolder", subfolder }, { "data", data } }));
        return answer ("FILE_SAVED", id);
    }

    juce::File root;
    int settled = 0;
};

// One table covers writing, replacing, deleting and refusing, and the rows run in order against
// the same root. keep.json is first replaced and then deleted, so the order of those two rows
// matters.
TEST_F (FileActions, SaveFileWritesReplacesDeletesAndRefuses)
{
    // Exists before the first request, so the "keep.json" rows act on a file already there.
    const auto existing = root.getChildFile ("keep.json");
    ASSERT_TRUE (existing.replaceWithText ("old"));
    const auto outside = root.getParentDirectory();

    // An empty `error` means success, and success with no `expectedFile` means the path must be
    // gone. Base64 is read strictly: a line break inside it or a length like that of "abc" is an
    // error. A file name that climbs is refused, whereas a climbing subfolder loses its ".."
    // parts, so "../../up" ends as "up" below the root. "$(touch x).json" is an ordinary name.
    const struct { const char* filename; const char* subfolder; juce::String data; const char* error; const char* expectedFile; const char* content; } cases[] = {
        { "a.json", "Songs/abc", base64 ("hello"), "", "Songs/abc/a.json", "hello" },
        { "b.json", "", base64 ("root level"), "", "b.json", "root level" },
        { "keep.json", "", base64 ("new"), "", "keep.json", "new" },
        { "keep.json", "", "", "", nullptr, nullptr }, // empty data deletes
        { "gone.json", "", "", "", nullptr, nullptr }, // deleting what never existed succeeds
        { "c.json", "", "aGVs\nbG8=", "base64_decode_failed", nullptr, nullptr },
        { "c.json", "", "abc", "base64_decode_failed", nullptr, nullptr },
        { "..", "", base64 ("x"), "write_failed", nullptr, nullptr },
        { ".", "", base64 ("x"), "write_failed", nullptr, nullptr },
        { "", "", base64 ("x"), "write_failed", nullptr, nullptr },
        { "../escape.json", "", base64 ("x"), "write_failed", nullptr, nullptr },
        { "..\\escape.json", "", base64 ("x"), "write_failed", nullptr, nullptr },
        { "d.json", "../../up", base64 ("inside"), "", "up/d.json", "inside" },
        { "$(touch x).json", "", base64 ("odd"), "", "$(touch x).json", "odd" },
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.filename) + " in " + c.subfolder);
        // The ids count from s0, so the first row's answer can be looked up by name after the
        // loop.
        const auto id = "s" + juce::String (index++);
        const auto event = saveFile (id, c.filename, c.subfolder, c.data);
        ASSERT_TRUE (event.isObject());
        // "ok" must be true exactly when the row names no error.
        EXPECT_EQ (static_cast<bool> (event.getProperty ("ok", {})), juce::String (c.error).isEmpty());
        EXPECT_EQ (event.getProperty ("error", {}).toString(), c.error);
        if (juce::String (c.error).isEmpty())
        {
            const auto path = event.getProperty ("path", {}).toString();
            EXPECT_EQ (event.getProperty ("url", {}).toString(), "file://" + path);
            // The path is sent a second time as Base64, and both forms have to name the same file.
            EXPECT_EQ (fromBase64 (event.getProperty ("pathB64", {}).toString()), path);
            if (c.expectedFile != nullptr)
            {
                // The full path is compared, so a file written to a similar place elsewhere does
                // not pass.
                EXPECT_EQ (path, root.getChildFile (c.expectedFile).getFullPathName());
                EXPECT_EQ (juce::File (path).loadFileAsString(), c.content);
            }
            else
                EXPECT_FALSE (juce::File (path).exists());
        }
        else
            EXPECT_FALSE (event.hasProperty ("path"));
    }

    // Last touched by the deleting row, so the file from the start of the case must be gone.
    EXPECT_FALSE (existing.exists());
    // The refused names and the climbing subfolder must have left nothing beside the root.
    EXPECT_FALSE (outside.getChildFile ("escape.json").exists());
    EXPECT_FALSE (outside.getChildFile ("up").exists());
    // On failure the message lists the files found, one on each line.
    EXPECT_TRUE (leftoverTemporaries (root).isEmpty()) << leftoverTemporaries (root).joinIntoString ("\n");

    // Successes reach the typed bridge too, failures only as JSON; every request is answered once.
    int typedSaves = 0;
    for (const auto& call : typed->calls)
        typedSaves += juce::String (call).startsWith ("sendFileSaved|") ? 1 : 0;
    // Seven of the fourteen rows succeed: three plain saves, two deletions, the climbing subfolder
    // and the odd name. Deletions count as saves here.
    EXPECT_EQ (typedSaves, 7);
    EXPECT_EQ (jsonEvents ("FILE_SAVED").size(), std::size (cases));
    EXPECT_TRUE (std::find (typed->calls.begin(), typed->calls.end(),
                            "sendFileSaved|s0|" + root.getChildFile ("Songs/abc/a.json").getFullPathName().toStdString() + "|file://"
                                + root.getChildFile ("Songs/abc/a.json").getFullPathName().toStdString())
                 != typed->calls.end());
}

TEST_F (FileActions, AnUnusableStorageRootIsReported)
{
    // A root below a regular file can be neither found nor created.
    const auto blocker = temp / "blocker";
    // A regular file stands where a folder would be needed, so creating the root below it has to
    // fail whatever the user's rights are.
    ASSERT_TRUE (blocker.replaceWithText ("a file"));
    {
        // The cached root is replaced directly, and `resolved` marks it as settled, so the next
        // request uses this path. The block ends before the request is sent, because the lock must
        // be free by the time the job asks for the root.
        auto& cache = getStorageRootCache();
        const juce::ScopedLock sl (cache.lock);
        cache.root = blocker.getChildFile ("Quorvelle");
        cache.resolved = true;
    }
    EXPECT_EQ (saveFile ("u1", "a.json", "", base64 ("x")).getProperty ("error", {}).toString(), "storage_root_unavailable");

    // The move job does not check the root: its move fails instead, and the source stays.
    const auto source = temp / "source.bin";
    // Content to recognise afterwards, since a failed move must leave the source both present and
    // unchanged.
    ASSERT_TRUE (source.replaceWithText ("kept"));
    deliver (makeObject ({ { "action", "SAVE_FILE_FROM_PATH" }, { "id", "u2" }, { "path", source.getFullPathName() }, { "filename", "a.bin" } }));
    // A different error from the plain save's, though the root is the same.
    EXPECT_EQ (answer ("FILE_SAVED", "u2").getProperty ("error", {}).toString(), "move_failed");
    EXPECT_EQ (source.loadFileAsString(), "kept");
}

TEST_F (FileActions, OverCapDataIsRefusedWithoutAJob)
{
    // One character over the cap: 16777216 is 16 x 1024 x 1024. The limit applies to the Base64
    // text as received, not to the decoded bytes, so the refusal needs no decoding.
    const juce::String data = juce::String::repeatedString ("A", 16'777'217);
    deliver (makeObject ({ { "action", "SAVE_FILE" }, { "id", "big" }, { "filename", "big.bin" }, { "subfolder", "" }, { "data", data } }));
    const auto event = answer ("FILE_SAVED", "big");
    EXPECT_EQ (event.getProperty ("error", {}).toString(), "payload_too_large");
    // Exactly one line, with the length and the cap in it; the image request below logs under its
    // own action.
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT] payload rechazado: SAVE_FILE len=16777217 cap=16777216"), 1);
    EXPECT_FALSE (root.getChildFile ("big.bin").exists());

    // The image row has the same limit but answers with its own event.
    deliver (makeObject ({ { "action", "SAVE_AND_HASH_IMAGE" }, { "id", "bigimg" }, { "filename", "big.png" }, { "data", data } }));
    EXPECT_EQ (answer ("IMAGE_SAVE_COMPLETE", "bigimg").getProperty ("error", {}).toString(), "payload_too_large");
    EXPECT_FALSE (root.getChildFile ("big.png").exists());
}

TEST_F (FileActions, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    const auto target = root.getChildFile ("song.json");
    ASSERT_TRUE (target.replaceWithText ("the earlier content"));
    // Makes checked writes fail at byte 10. The 1200 bytes below, the 100 of the image and the
    // library's text are all longer than that, so each of them fails partway through and not at
    // the start.
    platform::setWriteFailureAtByteForTesting (10);

    const auto event = saveFile ("w", "song.json", "", base64 (juce::String::repeatedString ("new content ", 100)));
    EXPECT_EQ (event.getProperty ("error", {}).toString(), "write_failed");
    // The old content survives because the new text goes to a temporary beside the target first;
    // the target is replaced only after a complete write.
    EXPECT_EQ (target.loadFileAsString(), "the earlier content");
    EXPECT_TRUE (leftoverTemporaries (root).isEmpty());
    EXPECT_EQ (logger.count ("SAVE_FILE: write failed for " + target.getFullPathName()), 1);
    // Two lines for one failure: the one above names the file, this one the error code and the
    // request's id.
    EXPECT_EQ (logger.count ("SAVE_FILE failed (write_failed) id=w"), 1);

    // The image save and the library go through the same checked write.
    deliver (makeObject ({ { "action", "SAVE_AND_HASH_IMAGE" }, { "id", "img" }, { "filename", "song.json" }, { "data", base64 (juce::String::repeatedString ("x", 100)) } }));
    // The image answer adds the full path to its error, where SAVE_FILE sends the bare code. Its
    // target is the same song.json, so the earlier content is checked a second time.
    EXPECT_EQ (answer ("IMAGE_SAVE_COMPLETE", "img").getProperty ("error", {}).toString(), "file_write_failed: " + target.getFullPathName());
    EXPECT_EQ (target.loadFileAsString(), "the earlier content");

    const auto library = root.getChildFile ("library.json");
    ASSERT_TRUE (library.replaceWithText ("{\"songs\": 12}"));
    deliver (makeObject ({ { "action", "SAVE_LIBRARY" }, { "data", juce::String::repeatedString ("{\"songs\": []}\n", 10) } }));
    EXPECT_EQ (library.loadFileAsString(), "{\"songs\": 12}");
    EXPECT_TRUE (leftoverTemporaries (root).isEmpty());
}

TEST_F (FileActions, SaveFileFromPathMovesIntoPlace)
{
    // A folder apart from the fixture's, so the sources are plainly outside the storage root. It
    // is removed at the end of the case.
    TempFolder sources;
    const auto writeSource = [&] (const juce::String& name, const juce::String& text)
    {
        const auto f = sources / name;
        f.replaceWithText (text);
        return f;
    };
    // "path" and "pathB64" are set only when given, because a missing property and an empty one
    // are different requests; the first refusal below depends on that.
    const auto request = [&] (const juce::String& id, const juce::var& path, const juce::String& filename, const juce::String& subfolder,
                              const juce::var& pathB64 = {})
    {
        auto message = makeObject ({ { "action", "SAVE_FILE_FROM_PATH" }, { "id", id }, { "filename", filename }, { "subfolder", subfolder } });
        if (! path.isVoid())
            message.getDynamicObject()->setProperty ("path", path);
        if (! pathB64.isVoid())
            message.getDynamicObject()->setProperty ("pathB64", pathB64);
        deliver (message);
        return answer ("FILE_SAVED", id);
    };

    // A plain move, by "pathB64" (a non-ASCII name), replacing an earlier destination.
    const auto destination = root.getChildFile ("att/cover.bin");
    // create() also makes the "att" folder. The file is there to be replaced, and the folder is
    // used again by the last refusal.
    ASSERT_TRUE (destination.create().wasOk());
    ASSERT_TRUE (destination.replaceWithText ("old"));
    const auto source = writeSource (juce::String::fromUTF8 ("canci\xc3\xb3n.bin"), "moved bytes");
    // "path" leads nowhere, so success shows that "pathB64" is preferred when it decodes. The
    // accented name shows that its bytes are read as UTF-8.
    auto event = request ("m1", "/nowhere", "cover.bin", "att", base64 (source.getFullPathName()));
    EXPECT_TRUE (static_cast<bool> (event.getProperty ("ok", {})));
    EXPECT_EQ (destination.loadFileAsString(), "moved bytes");
    EXPECT_FALSE (source.exists());

    // "pathB64" that is not Base64, or over its cap, falls back to "path".
    const auto second = writeSource ("second.bin", "2");
    // "%%%" is no Base64, so the plain path is used and the request still succeeds.
    EXPECT_TRUE (static_cast<bool> (request ("m2", second.getFullPathName(), "second.bin", "", "%%%").getProperty ("ok", {})));
    const auto third = writeSource ("third.bin", "3");
    // "QUFB" 2049 times is 8196 characters, four over the cap of 8192. The text is well formed, so
    // its length alone is the reason for falling back to "path".
    EXPECT_TRUE (static_cast<bool> (request ("m3", third.getFullPathName(), "third.bin", "", juce::String::repeatedString ("QUFB", 2049)).getProperty ("ok", {})));
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT] payload rechazado: SAVE_FILE_FROM_PATH.pathB64 len=8196 cap=8192"), 1);

    // The source itself as destination: nothing to do.
    const auto inPlace = root.getChildFile ("inplace.bin");
    inPlace.replaceWithText ("stay");
    // Source and destination are one file here. Clearing the destination before the move would
    // destroy the content, so the row has to notice this and report success.
    event = request ("m4", inPlace.getFullPathName(), "inplace.bin", "");
    EXPECT_TRUE (static_cast<bool> (event.getProperty ("ok", {})));
    EXPECT_EQ (inPlace.loadFileAsString(), "stay");

    // Refusals leave the source where it was.
    const auto kept = writeSource ("kept.bin", "kept");
    // The first three fail on the source, which is absent, missing or a folder; the last four have
    // a good source and fail on the destination. "att" is a folder since the first move of this
    // case, and a folder is not replaced by a file.
    const struct { juce::var path; const char* filename; const char* error; } refusals[] = {
        { juce::var(), "x.bin", "source_not_found" },
        { (sources / "missing.bin").getFullPathName(), "x.bin", "source_not_found" },
        { sources.folder().getFullPathName(), "x.bin", "source_not_found" }, // a folder
        { kept.getFullPathName(), "..", "move_failed" },
        { kept.getFullPathName(), "../x.bin", "move_failed" },
        { kept.getFullPathName(), "", "move_failed" },
        { kept.getFullPathName(), "att", "move_failed" }, // a folder is in the way
    };
    int index = 0;
    for (const auto& r : refusals)
    {
        SCOPED_TRACE (r.path.toString() + " -> " + r.filename);
        event = request ("r" + juce::String (index++), r.path, r.filename, "");
        EXPECT_EQ (event.getProperty ("error", {}).toString(), r.error);
    }
    // Checked once after the loop: it was the source of four refused moves and must have survived
    // all of them.
    EXPECT_EQ (kept.loadFileAsString(), "kept");
    EXPECT_TRUE (root.getChildFile ("att").isDirectory());
    // "../x.bin" would have landed here.
    EXPECT_FALSE (root.getParentDirectory().getChildFile ("x.bin").exists());
}

TEST_F (FileActions, SaveFileFromPathCrossesFileSystems)
{
    const juce::File shm ("/dev/shm");
    struct stat shmInfo {}, rootInfo {};
    // The case proves something only when a plain rename cannot do the move, which needs two
    // different devices. If either path cannot be examined, or both report the same st_dev, it is
    // skipped.
    if (::stat ("/dev/shm", &shmInfo) != 0 || ::stat (root.getFullPathName().toRawUTF8(), &rootInfo) != 0 || shmInfo.st_dev == rootInfo.st_dev)
        GTEST_SKIP() << "/dev/shm is not on another file system than the storage root here";

    // /dev/shm is shared by the whole machine, so a random name keeps runs at the same time apart.
    const auto source = shm.getChildFile ("quorvelle-move-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    ASSERT_TRUE (source.replaceWithText ("across"));
    const auto destination = root.getChildFile ("across.bin");
    // An earlier file at the destination, so the copy across file systems has to replace it as a
    // rename would.
    ASSERT_TRUE (destination.replaceWithText ("before"));
    deliver (makeObject ({ { "action", "SAVE_FILE_FROM_PATH" }, { "id", "x" }, { "path", source.getFullPathName() }, { "filename", "across.bin" } }));
    EXPECT_TRUE (static_cast<bool> (answer ("FILE_SAVED", "x").getProperty ("ok", {})));
    EXPECT_EQ (destination.loadFileAsString(), "across");
    // The source has to be removed after the copy; otherwise the request would have copied and not
    // moved.
    EXPECT_FALSE (source.exists());
    EXPECT_TRUE (leftoverTemporaries (root).isEmpty());
}

TEST_F (FileActions, ImagesAreStoredAndHashed)
{
    const auto image = [&] (const juce::String& id, const juce::String& filename, const juce::String& subfolder, const juce::String& data)
    {
        deliver (makeObject ({ { "action", "SAVE_AND_HASH_IMAGE" }, { "id", id }, { "filename", filename }, { "subfolder", subfolder }, { "data", data }, { "mimeType", "image/png" } }));
        return answer ("IMAGE_SAVE_COMPLETE", id);
    };

    // This row cleans the name: the colon is dropped, and "cover:art.png" is stored as
    // "coverart.png". The row that takes a path keeps the same character.
    auto event = image ("i1", "cover:art.png", "covers", base64 ("PNGDATA"));
    const auto stored = root.getChildFile ("covers/coverart.png");
    EXPECT_TRUE (static_cast<bool> (event.getProperty ("success", {})));
    EXPECT_EQ (event.getProperty ("url", {}).toString(), "file://" + stored.getFullPathName());
    EXPECT_EQ (fromBase64 (event.getProperty ("urlB64", {}).toString()), "file://" + stored.getFullPathName());
    EXPECT_EQ (event.getProperty ("contentHash", {}).toString(), sha256 ("PNGDATA"));
    // "PNGDATA" has seven bytes; the size is that of the decoded image, not of the Base64 text.
    EXPECT_EQ (static_cast<juce::int64> (event.getProperty ("sizeBytes", {})), 7);
    EXPECT_EQ (event.getProperty ("mimeType", {}).toString(), "image/png");
    EXPECT_EQ (stored.loadFileAsString(), "PNGDATA");
    // Reading the last typed call relies on it having been made by the time the JSON answer is
    // seen. The text ends in a bar because the error is empty.
    EXPECT_EQ (typed->calls.back(), "sendImageSaveComplete|i1|true|file://" + stored.getFullPathName().toStdString() + "|" + sha256 ("PNGDATA").toStdString() + "|7|image/png|");

    // Zero bytes: an empty file with the hash of nothing.
    event = image ("i2", "empty.png", "", "");
    // Empty data is a valid image here and creates a file, whereas SAVE_FILE takes empty data as a
    // request to delete.
    EXPECT_TRUE (static_cast<bool> (event.getProperty ("success", {})));
    EXPECT_EQ (event.getProperty ("contentHash", {}).toString(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE (root.getChildFile ("empty.png").existsAsFile());
    EXPECT_EQ (root.getChildFile ("empty.png").getSize(), 0);

    event = image ("i3", "..", "a/../..", base64 ("x"));
    // The subfolder "a/../.." is reduced to "a", and then the name ".." is refused. The message
    // shows the target as root, "a" and the unchanged name.
    EXPECT_EQ (event.getProperty ("error", {}).toString(), "file_write_failed: " + root.getFullPathName() + "/a/..");
    // On failure the URL, the hash and the type are empty and the size is 0, which gives the run
    // of bars before the error.
    EXPECT_EQ (typed->calls.back(), "sendImageSaveComplete|i3|false|||0||file_write_failed: " + root.getFullPathName().toStdString() + "/a/..");
    EXPECT_EQ (image ("i4", "x.png", "", "not base64!").getProperty ("error", {}).toString(), "base64_decode_failed");
    // Slashes are removed from the name but dots are kept, so "../../up.png" turns into the
    // harmless looking "....up.png" directly in the root.
    EXPECT_EQ (image ("i5", "../../up.png", "", base64 ("x")).getProperty ("url", {}).toString(), "file://" + root.getChildFile ("....up.png").getFullPathName());
    EXPECT_FALSE (root.getParentDirectory().getParentDirectory().getChildFile ("up.png").exists());
}

TEST_F (FileActions, ImagesFromAPathKeepTheirNameAndMove)
{
    TempFolder sources;
    const auto fromPath = [&] (const juce::String& id, const juce::String& path, const juce::String& filename, const juce::String& subfolder)
    {
        deliver (makeObject ({ { "action", "SAVE_AND_HASH_IMAGE_FROM_PATH" }, { "id", id }, { "path", path }, { "filename", filename }, { "subfolder", subfolder }, { "mimeType", "image/jpeg" } }));
        return answer ("IMAGE_SAVE_COMPLETE", id);
    };

    const auto source = sources / "upload.tmp";
    source.replaceWithText ("JPEGBYTES");
    auto event = fromPath ("p1", source.getFullPathName(), "a:b.jpg", "covers");
    // The colon stays in the name, unlike in the row that receives the data itself.
    const auto stored = root.getChildFile ("covers/a:b.jpg");
    EXPECT_TRUE (static_cast<bool> (event.getProperty ("success", {})));
    EXPECT_EQ (event.getProperty ("url", {}).toString(), "file://" + stored.getFullPathName());
    EXPECT_EQ (event.getProperty ("contentHash", {}).toString(), sha256 ("JPEGBYTES"));
    // "JPEGBYTES" has nine bytes, and the hash above is taken over the same content.
    EXPECT_EQ (static_cast<juce::int64> (event.getProperty ("sizeBytes", {})), 9);
    EXPECT_EQ (stored.loadFileAsString(), "JPEGBYTES");
    // The file has been moved, so the upload's temporary does not have to be removed separately.
    EXPECT_FALSE (source.exists());
    EXPECT_EQ (logger.count ("SAVE_AND_HASH_IMAGE_FROM_PATH: Saved " + stored.getFullPathName()), 1);

    const auto missing = (sources / "missing.jpg").getFullPathName();
    // The error carries the path that was asked for, which tells the front end which upload went
    // missing.
    EXPECT_EQ (fromPath ("p2", missing, "x.jpg", "").getProperty ("error", {}).toString(), "source_not_found: " + missing);

    // Hostile names are refused and the source stays; a climbing subfolder stays below the root.
    source.replaceWithText ("again");
    // The refused target is reported with the name as it was sent, not resolved, so the message
    // still shows the "..".
    EXPECT_EQ (fromPath ("p3", source.getFullPathName(), "..", "").getProperty ("error", {}).toString(), "move_failed: " + root.getFullPathName() + "/..");
    EXPECT_EQ (fromPath ("p4", source.getFullPathName(), "../x.jpg", "").getProperty ("error", {}).toString(), "move_failed: " + root.getFullPathName() + "/../x.jpg");
    EXPECT_TRUE (source.existsAsFile());
    // The ".." parts are left out and not resolved: "a/../../b" becomes "a/b" below the root,
    // where resolving it would lead outside.
    event = fromPath ("p5", source.getFullPathName(), "y.jpg", "a/../../b");
    EXPECT_EQ (event.getProperty ("url", {}).toString(), "file://" + root.getChildFile ("a/b/y.jpg").getFullPathName());
}

TEST_F (FileActions, BlobChunksAssembleIntoATemporaryFile)
{
    // The suffix is sent only when given. The first blob passes it with its first chunk alone and
    // still ends in ".wav".
    const auto chunk = [&] (const juce::String& id, const juce::String& data, bool isLast, const juce::var& suffix = {})
    {
        auto message = makeObject ({ { "action", "WRITE_BLOB_TEMP_CHUNK" }, { "id", id }, { "dataBase64", data }, { "isLast", isLast } });
        if (! suffix.isVoid())
            message.getDynamicObject()->setProperty ("suffix", suffix);
        deliver (message);
    };

    chunk ("b1", base64 ("one "), false, ".wav");
    chunk ("b1", base64 ("two "), false);
    chunk ("b1", base64 ("three"), true);
    // An ACK for each of the first two chunks; the last one is answered by BLOB_TEMP_COMPLETE
    // instead. The events are read straight after delivery without a wait, so this row has to
    // answer before deliver() returns.
    EXPECT_EQ (jsonEvents ("BLOB_TEMP_CHUNK_ACK").size(), 2u);
    const auto complete = jsonEvents ("BLOB_TEMP_COMPLETE");
    ASSERT_EQ (complete.size(), 1u);
    const juce::File assembled (complete[0].getProperty ("path", {}).toString());
    EXPECT_EQ (fromBase64 (complete[0].getProperty ("pathB64", {}).toString()), assembled.getFullPathName());
    // The pieces are decoded one by one and joined in the order they came.
    EXPECT_EQ (assembled.loadFileAsString(), "one two three");
    EXPECT_EQ (assembled.getFileExtension(), ".wav");
    EXPECT_TRUE (assembled.isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));
    // The file lies in the system's temporary folder, which the fixture does not clean, so the
    // case removes it.
    assembled.deleteFile();

    // Bad Base64 in the middle ends the blob and deletes its file; the next chunk starts afresh.
    host.clearEvents();
    // A good first chunk, so that there is an open file to give up when the next one fails.
    chunk ("b2", base64 ("lost"), false);
    chunk ("b2", "@@@@", false);
    auto errors = jsonEvents ("BLOB_TEMP_ERROR");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0].getProperty ("error", {}).toString(), "Base64 decode failed");
    EXPECT_EQ (logger.count ("WRITE_BLOB_TEMP_CHUNK error: Base64 decode failed"), 1);
    // The id is the same as that of the failed blob. Reading back only "fresh" shows that "lost"
    // went with the old file.
    chunk ("b2", base64 ("fresh"), true, "/../../evil");
    const juce::File fresh (jsonEvents ("BLOB_TEMP_COMPLETE")[0].getProperty ("path", {}).toString());
    EXPECT_EQ (fresh.loadFileAsString(), "fresh");
    EXPECT_EQ (fresh.getFileExtension(), ".bin") << "a suffix that could leave the folder becomes the default";
    EXPECT_TRUE (fresh.isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));
    fresh.deleteFile();

    // An over-cap chunk ends its blob.
    host.clearEvents();
    chunk ("b3", base64 ("part"), false);
    // 4194305 characters are one more than 4 x 1024 x 1024. The error is the blob row's own text
    // and not "payload_too_large".
    chunk ("b3", juce::String::repeatedString ("A", 4'194'305), false);
    errors = jsonEvents ("BLOB_TEMP_ERROR");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0].getProperty ("error", {}).toString(), "Chunk exceeds bridge size limit");

    // A blob still open when the component goes is deleted with it.
    host.clearEvents();
    // Other programs may have files with this ending in the shared folder, so the case compares
    // counts and does not expect zero.
    const auto before = juce::File::getSpecialLocation (juce::File::tempDirectory).findChildFiles (juce::File::findFiles, false, "*.open");
    chunk ("b4", base64 ("unfinished"), false, ".open");
    const auto during = juce::File::getSpecialLocation (juce::File::tempDirectory).findChildFiles (juce::File::findFiles, false, "*.open");
    ASSERT_EQ (during.size(), before.size() + 1);
    // Ends the component before TearDown. The bridge behind `typed` was handed to it, so neither
    // may be used after this line.
    component.reset();
    EXPECT_EQ (juce::File::getSpecialLocation (juce::File::tempDirectory).findChildFiles (juce::File::findFiles, false, "*.open").size(), before.size());
}

TEST_F (FileActions, LibraryIsSavedWithCrLfAndLoadedOnlyWhenReadableWhole)
{
    const auto library = root.getChildFile ("library.json");
    // There is no library yet, and this is answered with empty text. Silence is kept for a library
    // that exists but cannot be read.
    deliver (makeObject ({ { "action", "LOAD_LIBRARY" } }));
    settle();
    auto data = jsonEvents ("LIBRARY_DATA");
    ASSERT_EQ (data.size(), 1u);
    EXPECT_EQ (data[0].getProperty ("data", {}).toString(), "");

    // The text mixes both line endings on purpose: a lone "\n" has to become "\r\n", while the
    // "\r\n" already there must not be doubled.
    deliver (makeObject ({ { "action", "SAVE_LIBRARY" }, { "data", juce::String::fromUTF8 ("{\n\"t\": \"canci\xc3\xb3n\"\r\n}\n") } }));
    settle();
    juce::MemoryBlock bytes;
    // Read as raw bytes, so that no text conversion can hide a wrong line ending.
    ASSERT_TRUE (library.loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(), juce::String::fromUTF8 ("{\r\n\"t\": \"canci\xc3\xb3n\"\r\n}\r\n"));
    EXPECT_FALSE (root.getChildFile ("library.tmp").exists());

    const auto savedSize = bytes.getSize();
    // An empty text would wipe the user's library, so the row ignores it; SAVE_FILE gives empty
    // data another meaning.
    deliver (makeObject ({ { "action", "SAVE_LIBRARY" }, { "data", "" } }));
    settle();
    EXPECT_EQ (library.getSize(), (juce::int64) savedSize) << "an empty text leaves the file as it is";

    host.clearEvents();
    deliver (makeObject ({ { "action", "LOAD_LIBRARY" } }));
    settle();
    data = jsonEvents ("LIBRARY_DATA");
    ASSERT_EQ (data.size(), 1u);
    // The "\r\n" endings are sent back as stored and are not turned into the endings of the saved
    // text.
    EXPECT_EQ (data[0].getProperty ("data", {}).toString(), juce::String::fromUTF8 ("{\r\n\"t\": \"canci\xc3\xb3n\"\r\n}\r\n"));

    // A library that cannot be read whole is not an empty one: nothing is sent.
    EXPECT_FALSE (loadLibrary (root, [] (const juce::File&, std::vector<std::byte>& b) { b.resize (3); return false; }).has_value());
    // The reader given above delivers three bytes and then reports failure, as a read that breaks
    // off would. The result is empty and one line names the file.
    EXPECT_EQ (logger.count ("LOAD_LIBRARY: cannot read " + library.getFullPathName()), 1);
    // truncate() lengthens the file to one byte over the cap without writing the content, so the
    // case stays quick. A return of 0 means it worked.
    ASSERT_EQ (::truncate (library.getFullPathName().toRawUTF8(), MainComponent::resourceSizeCap + 1), 0); // over the read cap
    host.clearEvents();
    deliver (makeObject ({ { "action", "LOAD_LIBRARY" } }));
    settle();
    // An absence means something only after settle(): by then the load has run and could have
    // answered.
    EXPECT_TRUE (jsonEvents ("LIBRARY_DATA").empty());
}

TEST_F (FileActions, MigrateMovesLegacyFoldersAndRefusesOddIds)
{
    // The ids are named after where each song's folder lies at the start: only in the old place,
    // in both, only under "Songs", or nowhere.
    const juce::String legacyOnly = "11111111-1111-1111-1111-111111111111", both = "22222222-2222-2222-2222-222222222222",
                       current = "33333333-3333-3333-3333-333333333333", neither = "44444444-4444-4444-4444-444444444444";
    // create() makes the missing parent folders too, so each line sets up a whole song folder.
    root.getChildFile (legacyOnly + "/track.flac").create();
    root.getChildFile (both + "/a").create();
    root.getChildFile ("Songs/" + both + "/b").create();
    root.getChildFile ("Songs/" + current + "/c").create();

    // Four usable ids and four odd ones. The empty id is skipped and appears in neither list of
    // the answer; the other three are reported as invalid.
    juce::Array<juce::var> ids { legacyOnly, both, current, neither, "", "..", "a/b", "." };
    deliver (makeObject ({ { "action", "MIGRATE_SONGS_FOLDER" }, { "requestId", "r1" }, { "songIds", ids } }));
    settle();
    auto results = jsonEvents ("MIGRATION_SONGS_FOLDER_RESULT");
    ASSERT_EQ (results.size(), 1u);
    // The expected text is parsed and written again, so spacing does not matter, but the order of
    // properties and entries does. A song already in place, or with no folder at all, counts as
    // moved because nothing is left to do.
    EXPECT_EQ (juce::JSON::toString (results[0], true),
               juce::JSON::toString (parseJson ("{\"action\": \"MIGRATION_SONGS_FOLDER_RESULT\", \"requestId\": \"r1\", \"moved\": [\"" + legacyOnly + "\", \"" + current + "\", \"" + neither
                                                + "\"], \"failed\": [{\"songId\": \"" + both + "\", \"error\": \"both_locations_exist\"}, {\"songId\": \"..\", \"error\": \"invalid_song_id\"}, "
                                                  "{\"songId\": \"a/b\", \"error\": \"invalid_song_id\"}, {\"songId\": \".\", \"error\": \"invalid_song_id\"}]}"),
                                     true));
    EXPECT_TRUE (root.getChildFile ("Songs/" + legacyOnly + "/track.flac").existsAsFile());
    EXPECT_FALSE (root.getChildFile (legacyOnly).exists());
    // With a folder in both places neither is touched, since merging or replacing could lose
    // files.
    EXPECT_TRUE (root.getChildFile (both + "/a").existsAsFile());

    host.clearEvents();
    // There is no request id either, so it comes back as empty text. The answer keeps both lists,
    // empty, beside the error.
    deliver (makeObject ({ { "action", "MIGRATE_SONGS_FOLDER" }, { "songIds", "not an array" } }));
    settle();
    results = jsonEvents ("MIGRATION_SONGS_FOLDER_RESULT");
    ASSERT_EQ (results.size(), 1u);
    EXPECT_EQ (juce::JSON::toString (results[0], true),
               "{\"action\": \"MIGRATION_SONGS_FOLDER_RESULT\", \"requestId\": \"\", \"error\": \"songIds_array_missing\", \"moved\": [], \"failed\": []}");
}

TEST_F (FileActions, DeleteSongFilesStaysInsideTheSongsFolders)
{
    const juce::String id = "55555555-5555-5555-5555-555555555555";
    root.getChildFile ("Songs/" + id + "/x").create();
    root.getChildFile (id + "/y").create();
    // A cache file belongs to the song when the id is followed by "_". The next file starts with
    // the same id but goes on with "x", so it must not be matched by prefix alone.
    root.getChildFile ("stretch_cache/" + id + "_1.wav").create();
    root.getChildFile ("stretch_cache/" + id + "x_2.wav").create();
    root.getChildFile ("stretch_cache/other_3.wav").create();
    root.getChildFile ("Songs/keep/z").create();
    root.getChildFile ("library.json").replaceWithText ("{}");

    // "Songs" names the songs' own folder directly under the root, which is no legacy song's.
    for (const char* hostile : { "..", ".", "../Songs", "Songs/keep", "*", "Songs" })
    {
        SCOPED_TRACE (hostile);
        // The six are sent without a pause; the settle() after the loop covers them all.
        deliver (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", hostile } }));
    }
    settle();
    EXPECT_TRUE (root.getChildFile ("Songs/keep/z").existsAsFile());
    EXPECT_TRUE (root.getChildFile ("library.json").existsAsFile());
    // All three cache files are left, so "*" was not taken as a pattern.
    EXPECT_EQ (root.getChildFile ("stretch_cache").getNumberOfChildFiles (juce::File::findFiles), 3);

    // The valid id clears three places: the folder under "Songs", the old folder in the root and
    // the song's cache files.
    deliver (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", id } }));
    settle();
    EXPECT_FALSE (root.getChildFile ("Songs/" + id).exists());
    EXPECT_FALSE (root.getChildFile (id).exists());
    EXPECT_FALSE (root.getChildFile ("stretch_cache/" + id + "_1.wav").exists());
    EXPECT_TRUE (root.getChildFile ("stretch_cache/" + id + "x_2.wav").exists());
    EXPECT_TRUE (root.getChildFile ("stretch_cache/other_3.wav").exists());
    // The two kinds of folder are logged with different words, one line each.
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted song folder " + root.getChildFile ("Songs/" + id).getFullPathName()), 1);
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted legacy song folder " + root.getChildFile (id).getFullPathName()), 1);
}

// A song folder that is a link to another song's: deleting the song, or clearing its stretch cache,
// removes the link or nothing, never the other song's files; the log names what went.
TEST_F (FileActions, ALinkedSongFolderIsRemovedAndWhatItLeadsToStays)
{
    const auto songs = root.getChildFile ("Songs");
    ASSERT_TRUE (songs.getChildFile ("real/take.flac").create());
    ASSERT_TRUE (songs.getChildFile ("real/stretched/take_110000_0_44100_v4.wav").create());
    // In JUCE the object is the target and the argument is the link to create, so "alias" leads to
    // "real".
    ASSERT_TRUE (songs.getChildFile ("real").createSymbolicLink (songs.getChildFile ("alias"), true));
    ASSERT_TRUE (songs.getChildFile ("real").createSymbolicLink (songs.getChildFile ("cached"), true));
    const juce::String uuid = "66666666-6666-6666-6666-666666666666";
    // The same kind of link in the old place directly below the root, which is removed by a
    // different step than the one under "Songs".
    ASSERT_TRUE (songs.getChildFile ("real").createSymbolicLink (root.getChildFile (uuid), true));

    deliver (makeObject ({ { "action", "CLEAR_SONG_STRETCH_CACHE" }, { "songId", "cached" } }));
    EXPECT_TRUE (songs.getChildFile ("real/stretched/take_110000_0_44100_v4.wav").existsAsFile()) << "the other song's cache stays";

    deliver (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", "alias" } }));
    deliver (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", uuid } }));
    settle();
    // Asked besides exists(), because exists() follows the link and would also be false for a link
    // left behind without its target.
    EXPECT_FALSE (songs.getChildFile ("alias").isSymbolicLink());
    EXPECT_FALSE (songs.getChildFile ("alias").exists());
    EXPECT_FALSE (root.getChildFile (uuid).isSymbolicLink());
    EXPECT_TRUE (songs.getChildFile ("real/take.flac").existsAsFile());
    EXPECT_TRUE (songs.getChildFile ("real/stretched/take_110000_0_44100_v4.wav").existsAsFile());
    // The line names both ends, so the log shows that a link went and which folder was kept.
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted the link " + songs.getChildFile ("alias").getFullPathName() + " (its target "
                             + songs.getChildFile ("real").getFullPathName() + " is kept)"),
               1);
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted the link " + root.getChildFile (uuid).getFullPathName()), 1);
    // Neither deletion may be logged as that of a real folder.
    EXPECT_EQ (logger.count ("Deleted song folder"), 0);

    // The real folder can still be deleted under its own id, so the care taken with links does not
    // protect it for good.
    deliver (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", "real" } }));
    settle();
    EXPECT_FALSE (songs.getChildFile ("real").exists());
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted song folder " + songs.getChildFile ("real").getFullPathName()), 1);
}

// Ids that escape to each other's folder names: each id deletes its own folders only (its stretch
// cache's, named with the ids' escapes, and its song folder unless that name is another id's whole
// folder, or but for the "stretched" folder another id's cache keeps there); an id holding a NUL
// is refused, never read as the id before it.
TEST_F (FileActions, EachDeletedIdTakesItsOwnFoldersOnly)
{
    // A cache folder is named with the id's escapes, "%" included. Song "a:b" has its files in
    // "a:b" and its cache in "a%3Ab/stretched"; song "a%3Ab" has its files in "a%3Ab" and its
    // cache in "a%253Ab/stretched". So the folder "a%3Ab" holds files of two songs, and deleting
    // either must spare the other's part. For "~x", "a/b" and ".." the song folder itself has the
    // escaped name.
    const auto songs = root.getChildFile ("Songs");
    // Each song's own file in its song folder, and each id's stretch cache.
    for (const char* file : { "a:b/own.flac", "a%3Ab/own.flac", "a%3Ab/stretched/c.wav", "a%253Ab/stretched/c.wav",     // "a:b", "a%3Ab"
                              "100%/own.flac", "100%25/own.flac", "100%25/stretched/c.wav", "100%2525/stretched/c.wav", // "100%", "100%25"
                              "%7Ex/own.flac", "%7Ex/stretched/c.wav", "%257Ex/stretched/c.wav",                       // "~x", "%7Ex"
                              "a%2Fb/own.flac", "a%2Fb/stretched/c.wav", "a%252Fb/stretched/c.wav",                    // "a/b", "a%2Fb"
                              "%2E%2E/own.flac", "%252E%252E/stretched/c.wav",                                         // "..", "%2E%2E"
                              "b%2A/stretched/c.wav", "a/own.flac" })
        ASSERT_TRUE (songs.getChildFile (file).create()) << file;
    const auto there = [&] (const char* file) { return songs.getChildFile (file).exists(); };

    // The escaped spellings first: each takes its own files, none of the id it spells.
    for (const char* id : { "a%3Ab", "100%25", "%7Ex", "a%2Fb", "%2E%2E" })
        deliver (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", id } }));
    // The five deletions run in the order sent, and the state in between is checked before the
    // second round.
    settle();
    // Where a bare folder is listed, the cache was all it held, so the folder went along with it.
    for (const char* gone : { "a%3Ab/own.flac", "a%253Ab", "100%25/own.flac", "100%2525", "%257Ex", "a%252Fb", "%252E%252E" })
        EXPECT_FALSE (there (gone)) << gone;
    for (const char* kept : { "a:b/own.flac", "a%3Ab/stretched/c.wav", "100%/own.flac", "100%25/stretched/c.wav", "%7Ex/own.flac",
                              "%7Ex/stretched/c.wav", "a%2Fb/own.flac", "a%2Fb/stretched/c.wav", "%2E%2E/own.flac" })
        EXPECT_TRUE (there (kept)) << kept;
    // "%7Ex" is the whole folder of song "~x", so nothing in it may go when the id "%7Ex" is
    // deleted, own.flac included.
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Kept " + songs.getChildFile ("%7Ex").getFullPathName() + ": it is song \"~x\"'s folder"), 1);
    // Here the folder is shared: the files belong to the deleted id and only "stretched" is
    // another song's, so the rest is removed.
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted the song's files in " + songs.getChildFile ("a%3Ab").getFullPathName()
                             + " (its \"stretched\" folder is song \"a:b\"'s stretch cache, and stays)"),
               1);
    // An id with a percent sign is valid, even when it looks like an escaped form of another.
    EXPECT_EQ (logger.count ("refused"), 0);

    // Then the ids they spell: each takes its song folder and its cache's, and that folder once empty.
    for (const char* id : { "a:b", "100%", "~x", "a/b", "..", "b*" })
        deliver (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", id } }));
    settle();
    // "a%3Ab" disappears now because the cache of "a:b" was the last thing in it. That is why the
    // two rounds run in this order.
    for (const char* gone : { "a:b", "a%3Ab", "100%", "100%25", "%7Ex", "a%2Fb", "%2E%2E", "b%2A" })
        EXPECT_FALSE (there (gone)) << gone;
    // The id "a/b" is a name with a slash in it, not a path into folder "a".
    EXPECT_TRUE (there ("a/own.flac"));
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted stretch cache folder " + songs.getChildFile ("a%3Ab/stretched").getFullPathName()), 1);
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted song folder " + songs.getChildFile ("b%2A").getFullPathName()), 1);
    EXPECT_EQ (logger.count ("DELETE_SONG_FILES: Deleted song folder " + songs.getChildFile ("a%2Fb").getFullPathName()), 1);

    // A NUL on the JSON road and on the typed one's text.
    for (const std::string line : { std::string (R"({"action":"DELETE_SONG_FILES","songId":"a\u0000b"})"),
                                    std::string (R"({"action":"DELETE_SONG_FILES","songId":"a\u0000"})") })
    {
        // The raw strings hold the escape and not a real NUL; the parser makes the character. The
        // length is passed along with the pointer, so the text is not measured by a terminator.
        const auto parsed = platform::parseJsonLine (line.data(), line.size());
        ASSERT_TRUE (parsed.has_value());
        deliver (*parsed);
    }
    settle();
    // The length 3 is needed because the constructor from a plain literal would stop at the NUL.
    // The NUL is turned into U+FFFD. The literal is split before "b" because a hex escape would
    // otherwise take the "b" as another digit.
    EXPECT_EQ (platform::fieldTextFromBytes (std::string ("a\0b", 3)), juce::String::fromUTF8 ("a\xef\xbf\xbd" "b"));
    EXPECT_TRUE (songs.getChildFile ("a/own.flac").existsAsFile()) << "song \"a\" is not the id before the NUL";
    // One refusal for each of the two lines.
    EXPECT_EQ (logger.count ("it holds bytes that are no text"), 2);
}

TEST_F (FileActions, StorageRootSwitch)
{
    const auto result = [&] (const juce::String& id) { return answer ("STORAGE_ROOT_RESULT", id); };
    // Sends the path as Base64; the refused paths further down use the plain "path" field, so both
    // ways in are covered.
    const auto set = [&] (const juce::String& id, const juce::String& path, bool acceptWarning)
    {
        deliver (makeObject ({ { "action", "SET_STORAGE_ROOT" }, { "id", id }, { "pathB64", base64 (path) }, { "acceptWarning", acceptWarning } }));
        return result (id);
    };

    auto event = set ("a", temp.folder().getChildFile ("Music").getFullPathName(), false);
    // The user picks a parent folder, and "Quorvelle" is added below it, so the application's
    // files do not mix with what is already there.
    const auto chosen = temp.folder().getChildFile ("Music/Quorvelle");
    EXPECT_EQ (juce::JSON::toString (event, true),
               juce::JSON::toString (makeObject ({ { "action", "STORAGE_ROOT_RESULT" }, { "id", "a" }, { "ok", true }, { "status", "ok" },
                                                   { "root", chosen.getFullPathName() }, { "rootB64", base64 (chosen.getFullPathName()) } }),
                                     true));
    EXPECT_EQ (getStorageRoot(), chosen);
    // The choice is also written to the config file, so it does not depend on the cache alone.
    EXPECT_EQ (getStorageRootConfigFile().loadFileAsString(), chosen.getFullPathName());
    EXPECT_EQ (logger.count ("[STORAGE-ROOT] raiz elegida y persistida: " + chosen.getFullPathName()), 1);

    // Already ending in "Quorvelle": used as it is.
    const auto direct = temp.folder().getChildFile ("Other/Quorvelle");
    // The name is not added twice when the chosen folder already ends in it.
    EXPECT_EQ (set ("b", direct.getFullPathName(), false).getProperty ("root", {}).toString(), direct.getFullPathName());
    EXPECT_EQ (getStorageRoot(), direct);

    for (const char* relative : { "relative/Music", "", "~/Music" })
    {
        SCOPED_TRACE (relative);
        // The three requests share the id "c", and answer() returns the first match, so the
        // earlier answer has to go.
        host.clearEvents();
        deliver (makeObject ({ { "action", "SET_STORAGE_ROOT" }, { "id", "c" }, { "path", relative } }));
        EXPECT_EQ (juce::JSON::toString (result ("c"), true),
                   "{\"action\": \"STORAGE_ROOT_RESULT\", \"id\": \"c\", \"ok\": false, \"status\": \"notAbsolute\", \"root\": \"\", \"rootB64\": \"\"}");
    }
    // The refused paths must have left the root of the second request in force.
    EXPECT_EQ (getStorageRoot(), direct);

    const auto synced = temp.folder().getChildFile ("Dropbox");
    // The folder's name is enough to bring up the warning. The answer gives the root that would be
    // used, so the front end can show it, but nothing is switched yet.
    event = set ("d", synced.getFullPathName(), false);
    EXPECT_FALSE (static_cast<bool> (event.getProperty ("ok", {})));
    EXPECT_EQ (event.getProperty ("status", {}).toString(), "syncedFolderWarning");
    EXPECT_EQ (event.getProperty ("root", {}).toString(), synced.getChildFile ("Quorvelle").getFullPathName());
    EXPECT_EQ (getStorageRoot(), direct);

    // The same path again with the warning accepted is what carries out the switch.
    event = set ("e", synced.getFullPathName(), true);
    EXPECT_EQ (event.getProperty ("status", {}).toString(), "ok");
    EXPECT_EQ (getStorageRoot(), synced.getChildFile ("Quorvelle"));
}

TEST_F (FileActions, DiskReportNamesBugReportsOnlyWhenTheirFolderExists)
{
    deliver (makeObject ({ { "action", "GET_DISK_FREE" }, { "id", "d1" } }));
    auto info = answer ("DISK_FREE_INFO", "d1");
    EXPECT_EQ (info.getProperty ("path", {}).toString(), root.getFullPathName());
    EXPECT_EQ (fromBase64 (info.getProperty ("pathB64", {}).toString()), root.getFullPathName());
    EXPECT_GT (static_cast<juce::int64> (info.getProperty ("bytesTotal", {})), 0);
    // Free space changes while the test runs, so only its relation to the total is checked.
    EXPECT_GE (static_cast<juce::int64> (info.getProperty ("bytesTotal", {})), static_cast<juce::int64> (info.getProperty ("bytesFree", {})));
    // Without the folder the two fields are left out entirely and not sent as zero.
    EXPECT_FALSE (info.hasProperty ("bugReportCount"));
    EXPECT_FALSE (info.hasProperty ("bugReportBytes"));

    ASSERT_TRUE (root.getChildFile ("bug-reports").createDirectory());
    root.getChildFile ("bug-reports/one.json").replaceWithText ("12345");
    root.getChildFile ("bug-reports/two.json").replaceWithText ("123");
    root.getChildFile ("bug-reports/notes.txt").replaceWithText ("ignored");
    deliver (makeObject ({ { "action", "GET_DISK_FREE" }, { "id", "d2" } }));
    info = answer ("DISK_FREE_INFO", "d2");
    // Only the two .json files count, 5 and 3 bytes, which makes 8; the .txt file is left out of
    // both numbers.
    EXPECT_EQ (static_cast<int> (info.getProperty ("bugReportCount", {})), 2);
    EXPECT_EQ (static_cast<juce::int64> (info.getProperty ("bugReportBytes", {})), 8);
}

TEST_F (FileActions, RevealFolderHandsTheNameOverAsOneArgument)
{
    std::vector<juce::StringArray> opened;
    // Collects the arguments and reports success, so that no file manager is started. It refers to
    // a local of this case, and TearDown takes it away again.
    platform::setOpenerForTesting ([&opened] (const juce::StringArray& arguments) { opened.push_back (arguments); return true; });

    const auto odd = root.getChildFile ("$(touch x)");
    // The only folder that exists below the root here; it serves the first request directly and
    // the second as the parent.
    ASSERT_TRUE (odd.createDirectory());
    deliver (makeObject ({ { "action", "REVEAL_FOLDER" }, { "subfolder", "$(touch x)" } }));
    deliver (makeObject ({ { "action", "REVEAL_FOLDER" }, { "subfolder", "$(touch x)/not yet" } })); // the parent is shown
    deliver (makeObject ({ { "action", "REVEAL_FOLDER" }, { "subfolder", "../.." } }));                // the root itself
    deliver (makeObject ({ { "action", "REVEAL_FOLDER" }, { "subfolder", "a/b/c" } }));                // nothing to show
    // The requests send no answer, so this is what makes sure they have been handled before the
    // count is read.
    settle();
    // Three of the four open something. For "a/b/c" the parent "a/b" is missing as well, and the
    // search does not climb on to the root.
    ASSERT_EQ (opened.size(), 3u);
    // Joined with a bar to show the borders: the program is one argument and the path, with its
    // space and brackets, is the other.
    EXPECT_EQ (opened[0].joinIntoString ("|"), "xdg-open|" + odd.getFullPathName());
    EXPECT_EQ (opened[1].joinIntoString ("|"), "xdg-open|" + odd.getFullPathName());
    EXPECT_EQ (opened[2].joinIntoString ("|"), "xdg-open|" + root.getFullPathName());
    // If the name had passed through a shell, its "touch x" could have run; this looks for the
    // file in the root.
    EXPECT_FALSE (root.getChildFile ("x").exists());
    EXPECT_FALSE (root.getChildFile ("a").exists()) << "reveal creates nothing";
}
} // namespace
} // namespace quorvelle::test
