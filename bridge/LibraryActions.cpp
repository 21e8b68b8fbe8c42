/*
 * Carries out the bridge's storage requests on disk and builds their result events. Song ids
 * become folder names through platform::plainChildName in both migration and deletion, so a change
 * to that naming must hold for both, or a moved folder would no longer be found. The functions
 * keep no changing state between calls: what one leaves for the next is on disk. They look at a
 * path before choosing a branch, so the outcome depends on what is there at that moment. Refusals
 * come back as values or go to the log.
 */
#include "bridge/LibraryActions.h"

#include "bridge/EventSink.h"
#include "bridge/PathPair.h"
#include "platform/CheckedWrite.h"
#include "platform/FolderRemoval.h"
#include "platform/PathJoin.h"
#include "platform/PathLooks.h"
#include "platform/SystemProbes.h"
#include "platform/Utf8Text.h"

#include <cstdio>
#include <cstring>

namespace quorvelle
{
namespace
{
    // Every line break ("\r\n", or "\n" alone) as "\r\n", in UTF-8 without a byte-order mark.
    std::string withCrLf (const juce::String& text)
    {
        const auto* utf8 = text.toRawUTF8();
        const auto length = std::strlen (utf8);
        std::string out;
        out.reserve (length + length / 16);
        for (size_t i = 0; i < length; ++i)
        {
            // Skips the "\r" of a pair because the "\n" after it writes both characters:
            // "a\r\nb\nc" becomes "a\r\nb\r\nc". Without this a pair would come out as "\r\r\n". A
            // "\r" with no "\n" after it is copied unchanged, also as the last byte, where the
            // length test stops the look ahead.
            if (utf8[i] == '\r' && i + 1 < length && utf8[i + 1] == '\n')
                continue;
            if (utf8[i] == '\n')
                out += "\r\n";
            else
                out += utf8[i];
        }
        return out;
    }

    const juce::String deleteLine ("DELETE_SONG_FILES: ");

    // Logs what a removal of DELETE_SONG_FILES did: only what went is said to have gone.
    void logRemoval (const juce::File& folder, const platform::Removal& removal, const juce::String& what)
    {
        using platform::RemovalOutcome;
        switch (removal.outcome)
        {
            case RemovalOutcome::removed:
                juce::Logger::writeToLog (deleteLine + "Deleted " + what + " " + folder.getFullPathName());
                break;
            case RemovalOutcome::removedLink:
                juce::Logger::writeToLog (deleteLine + "Deleted the link " + folder.getFullPathName() + " (its target " + removal.linkTarget + " is kept)");
                break;
            case RemovalOutcome::throughLink:
                juce::Logger::writeToLog (deleteLine + "Kept " + folder.getFullPathName() + ": it is reached through a link");
                break;
            case RemovalOutcome::failed:
                juce::Logger::writeToLog (deleteLine + "Could not delete " + what + " " + folder.getFullPathName() + " whole");
                break;
            // These outcomes stay silent: deletion tries several possible folders for one id, so a
            // missing one is ordinary.
            case RemovalOutcome::missing:
            case RemovalOutcome::notAFolder:
            case RemovalOutcome::outside:
                break;
        }
    }

    // Deletes the song's folder `folder` in `songs` but for its "stretched" folder, the stretch
    // cache of song `stretchedOf`; then the folder once empty.
    void deleteAllButStretched (const juce::File& songs, const juce::File& folder, const juce::String& stretchedOf)
    {
        const auto removal = platform::removeFolderContentsInside (folder, songs, { "stretched" });
        // `removed` covers both a folder that is gone and one that still holds "stretched".
        // Looking at the path again after the removal tells them apart and picks the log line.
        if (removal.outcome == platform::RemovalOutcome::removed && ! platform::lookAtPath (folder).found())
            juce::Logger::writeToLog (deleteLine + "Deleted song folder " + folder.getFullPathName());
        else if (removal.outcome == platform::RemovalOutcome::removed)
            juce::Logger::writeToLog (deleteLine + "Deleted the song's files in " + folder.getFullPathName() + " (its \"stretched\" folder is song "
                                      + stretchedOf.quoted() + "'s stretch cache, and stays)");
        else
            logRemoval (folder, removal, "song folder");
    }

    juce::var songIdList (const juce::StringArray& ids)
    {
        juce::Array<juce::var> list;
        for (const auto& id : ids)
            list.add (id);
        return list;
    }
} // namespace

void saveLibrary (const juce::File& root, const juce::String& data)
{
    // loadLibrary gives an empty text when no library exists; returning here keeps such a text,
    // sent back, from wiping a library on disk.
    if (data.isEmpty())
        return;

    const auto target = root.getChildFile ("library.json");
    target.getParentDirectory().createDirectory();
    const auto bytes = withCrLf (data);

    platform::CheckedReplacement replacement (target, "library.tmp");
    if (replacement.isOpen())
    {
        auto stream = replacement.createStream();
        stream->write (bytes.data(), bytes.size());
        // The stream is destroyed before the commit, so that no bytes are left in it when the file
        // is finished and renamed.
        stream.reset();
        if (replacement.commit())
            return;
    }
    juce::Logger::writeToLog ("SAVE_LIBRARY: " + replacement.errorText());

    // The temporary copy was complete: only its rename failed, so the library is written in place.
    if (replacement.failedAtRename())
    {
        juce::FileOutputStream out (target);
        // A juce::FileOutputStream on an existing file starts at its end. Going to 0 and
        // truncating there makes the new text replace the old; without it the text would be
        // appended to the previous library.
        if (out.openedOk() && out.setPosition (0) && out.truncate().wasOk())
        {
            out.write (bytes.data(), bytes.size());
            out.flush();
        }
        root.getChildFile ("library.tmp").deleteFile();
    }
}

std::optional<juce::String> loadLibrary (const juce::File& root, const WholeFileReader& readWhole)
{
    const auto library = root.getChildFile ("library.json");
    const auto look = platform::lookAtPath (library);
    if (! look.found())
        return juce::String();

    std::vector<std::byte> bytes;
    if (! look.isFile() || ! readWhole (library, bytes))
    {
        juce::Logger::writeToLog ("LOAD_LIBRARY: cannot read " + library.getFullPathName() + " whole; no library sent");
        return std::nullopt;
    }
    return platform::textFromBytes (std::string_view (reinterpret_cast<const char*> (bytes.data()), bytes.size()));
}

bool isPlainSongId (const juce::String& songId)
{
    // Tests the id as given, before any escaping. "..", "a/b" and "a\b" are refused, while ".a"
    // and "a..b" pass, because only the whole text "." or ".." refers to a directory.
    return songId.isNotEmpty() && songId != "." && songId != ".." && ! songId.containsAnyOf ("/\\");
}

juce::var migrateSongsFolder (const juce::File& root, const juce::String& requestId, const juce::var& songIds)
{
    // Answers a request that fails as a whole. Both lists are present but empty, so a receiver
    // finds the same fields as after a run; "errorMessage" appears only when a pointer is given.
    // requestId is captured by reference, so the lambda must stay within this call.
    const auto requestFailure = [&requestId] (const juce::String& error, const juce::String* errorMessage)
    {
        auto result = makeObject ({ { "action", "MIGRATION_SONGS_FOLDER_RESULT" }, { "requestId", requestId }, { "error", error } });
        if (errorMessage != nullptr)
            result.getDynamicObject()->setProperty ("errorMessage", *errorMessage);
        result.getDynamicObject()->setProperty ("moved", juce::Array<juce::var>());
        result.getDynamicObject()->setProperty ("failed", juce::Array<juce::var>());
        return result;
    };

    const auto* ids = songIds.getArray();
    if (ids == nullptr)
        return requestFailure ("songIds_array_missing", nullptr);

    const auto songs = root.getChildFile ("Songs");
    // Success from createDirectory is not enough: the path is looked at again, and "not a folder"
    // is the message when the call reported no error but no folder is there.
    if (! platform::lookAtPath (songs).isFolder())
        if (const auto created = songs.createDirectory(); created.failed() || ! platform::lookAtPath (songs).isFolder())
        {
            const auto message = created.failed() ? created.getErrorMessage() : juce::String ("not a folder");
            return requestFailure ("cannot_create_songs_folder", &message);
        }

    juce::StringArray moved;
    juce::Array<juce::var> failed;
    for (const auto& element : *ids)
    {
        const auto id = element.toString();
        // Empty elements enter neither list, so "moved" and "failed" together can be shorter than
        // the request.
        if (id.isEmpty())
            continue;
        if (! isPlainSongId (id))
        {
            failed.add (makeObject ({ { "songId", id }, { "error", "invalid_song_id" } }));
            continue;
        }

        const auto legacy = root.getChildFile (platform::plainChildName (id));
        const auto target = songs.getChildFile (platform::plainChildName (id));
        // Both places are looked at before anything moves. Target alone, or neither, counts as
        // moved, so repeating a request does no harm to its answer; both present is refused, so
        // neither copy is replaced; legacy alone is renamed. An id listed twice is renamed once
        // but appears twice in "moved", since the second pass finds only the target.
        const bool targetExists = platform::lookAtPath (target).found(), legacyIsFolder = platform::lookAtPath (legacy).isFolder();
        if (targetExists && ! legacyIsFolder)
            moved.add (id);
        else if (targetExists)
            failed.add (makeObject ({ { "songId", id }, { "error", "both_locations_exist" } }));
        else if (! legacyIsFolder)
            moved.add (id);
        else if (std::rename (legacy.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        {
            // The folder changed place in one step, without copying, so no half-moved song can
            // remain. A rename does not cross file systems; that case ends in "move_failed" with
            // the source still in place.
            moved.add (id);
            juce::Logger::writeToLog ("MIGRATE_SONGS_FOLDER: moved " + id);
        }
        else
        {
            failed.add (makeObject ({ { "songId", id },
                                      { "error", "move_failed" },
                                      { "source", legacy.getFullPathName() },
                                      { "destination", target.getFullPathName() } }));
            juce::Logger::writeToLog ("MIGRATE_SONGS_FOLDER: FAILED " + id + " (" + legacy.getFullPathName()
                                      + juce::String::fromUTF8 (" \xe2\x86\x92 ") + target.getFullPathName() + ")");
        }
    }

    return makeObject ({ { "action", "MIGRATION_SONGS_FOLDER_RESULT" },
                         { "requestId", requestId },
                         { "moved", songIdList (moved) },
                         { "failed", failed } });
}

void deleteSongFiles (const juce::File& root, const juce::String& songId)
{
    if (songId.isEmpty())
        return;
    // A NUL (read as U+FFFD) or bytes that are no text: the id is not the text it seems.
    if (songId.containsChar ((juce::juce_wchar) 0xFFFD))
    {
        juce::Logger::writeToLog (deleteLine + "refused song id " + songId.quoted() + ": it holds bytes that are no text");
        return;
    }

    // Each id names one folder of its own in "Songs": the stretch cache's, named with the ids'
    // escapes ("a/b" as "a%2Fb", "a:b" as "a%3Ab", "100%" as "100%25"), which no other id gives.
    // Its song folder is named with the plain escapes alone ("a:b", "100%"); where that is
    // another name, it is this id's unless it is the whole folder of the id that name stands for
    // ("%7Ex" is song "~x"'s, "a%2Fb" song "a/b"'s), and its "stretched" folder is that id's cache
    // ("a%3Ab/stretched" is song "a:b"'s).
    const auto songs = root.getChildFile ("Songs");
    const auto songName = platform::plainChildName (songId);
    const auto cacheName = platform::plainChildName (songId, platform::idEscapes);
    const auto other = platform::idOfFolderName (songName);
    // For id "%7Ex" the name "%7Ex" stands for "~x", and plainChildName gives "%7Ex" for "~x"
    // again: the whole folder is that song's and is kept. For id "a%3Ab" the name stands for
    // "a:b", whose song folder is "a:b", so only "stretched" in it belongs to the other song.
    const bool songNamesAnother = songName != cacheName && other.has_value() && platform::plainChildName (*other) == songName;
    // With equal names the song's files and its stretch cache share one folder, and a single
    // removal takes both.
    if (songName == cacheName)
        logRemoval (songs.getChildFile (songName), platform::removeFolderInside (songs.getChildFile (songName), songs), "song folder");
    else
    {
        // "stretched" goes first, because its parent is removed only when nothing else is left in
        // it.
        const auto cacheFolder = songs.getChildFile (cacheName);
        logRemoval (cacheFolder.getChildFile ("stretched"), platform::removeFolderInside (cacheFolder.getChildFile ("stretched"), songs),
                    "stretch cache folder");
        if (platform::removeEmptyFolderInside (cacheFolder, songs))
            juce::Logger::writeToLog (deleteLine + "Deleted song folder " + cacheFolder.getFullPathName());

        const auto songFolder = songs.getChildFile (songName);
        if (songNamesAnother)
        {
            // look.link is tested as well, so a link is logged even when found() is false.
            if (const auto look = platform::lookAtPath (songFolder); look.found() || look.link)
                juce::Logger::writeToLog (deleteLine + "Kept " + songFolder.getFullPathName() + ": it is song " + other->quoted() + "'s folder");
        }
        else if (other.has_value())
            deleteAllButStretched (songs, songFolder, *other);
        else
            logRemoval (songFolder, platform::removeFolderInside (songFolder, songs), "song folder");
    }

    // Directly under the root only a folder named as a legacy song's (a UUID): any other name
    // there is one of the root's own folders, or "Songs" itself.
    if (platform::isLegacySongFolderName (songName) && ! songNamesAnother)
        logRemoval (root.getChildFile (songName), platform::removeFolderInside (root.getChildFile (songName), root), "legacy song folder");
    // The id is a literal prefix: "*" or "?" in it match only themselves.
    if (const auto cache = root.getChildFile ("stretch_cache"); platform::isOwnFolderInside (cache, root))
        for (const auto& entry : platform::filesInFolder (cache, "*"))
            if (entry.file.getFileName().startsWith (songId + "_"))
                platform::removeEntryInside (entry.file, root);
}

StorageRootChoice chooseStorageRoot (bool useDefault, bool acceptWarning, const juce::String& path)
{
    juce::File candidate;
    if (useDefault)
        candidate = getDefaultStorageRoot();
    else
    {
        // juce::File expects an absolute path, so any other is refused before one is built. `path`
        // is not read when the default is asked for.
        if (! path.startsWithChar ('/'))
            return { false, storageRootStatusName (StorageRootStatus::notAbsolute), {} };
        const juce::File given (path);
        // The name is appended unless the path already ends in it, so picking a folder and picking
        // the root inside it lead to the same place instead of a nested second root.
        candidate = given.getFileName() == "Quorvelle" ? given : given.getChildFile ("Quorvelle");
    }

    const auto status = validateStorageRoot (candidate);
    if (status != StorageRootStatus::ok && status != StorageRootStatus::syncedFolderWarning)
        return { false, storageRootStatusName (status), candidate };
    // The candidate goes back with the warning and nothing is stored, so the request can be
    // repeated with acceptWarning set. That flag lifts this status alone; other failures have
    // already returned.
    if (status == StorageRootStatus::syncedFolderWarning && ! acceptWarning)
        return { false, storageRootStatusName (status), candidate };

    // Storing comes after the checks, so a refused candidate leaves the earlier choice as it was.
    if (! persistStorageRoot (candidate))
        return { false, "persistFailed", candidate };
    return { true, "ok", candidate };
}

juce::var makeStorageRootResult (const juce::String& id, bool ok, const juce::String& status, const juce::String& root)
{
    return makeObject ({ { "action", "STORAGE_ROOT_RESULT" },
                         { "id", id },
                         { "ok", ok },
                         { "status", status },
                         { "root", root },
                         { "rootB64", root.isEmpty() ? juce::String() : base64OfText (root) } });
}

juce::var makeDiskFreeInfo (const juce::File& root, const juce::String& id)
{
    // While the root is not yet a folder its parent is measured instead, and "path" then names the
    // parent.
    const auto folder = platform::lookAtPath (root).isFolder() ? root : root.getParentDirectory();
    const auto drive = platform::driveInfoFor (folder);
    const auto path = folder.getFullPathName();
    auto event = makeObject ({ { "action", "DISK_FREE_INFO" },
                               { "id", id },
                               { "path", path },
                               { "pathB64", base64OfText (path) },
                               { "bytesFree", std::max<juce::int64> (0, drive.freeBytes) },
                               { "bytesTotal", std::max<juce::int64> (0, drive.totalBytes) } });

    // The two report fields are added only when the folder exists, so a receiver can tell a
    // missing folder from a count of 0.
    if (const auto reports = root.getChildFile ("bug-reports"); platform::lookAtPath (reports).isFolder())
    {
        int count = 0;
        juce::int64 bytes = 0;
        for (const auto& report : platform::filesInFolder (reports, "*.json"))
        {
            ++count;
            bytes += report.size;
        }
        event.getDynamicObject()->setProperty ("bugReportCount", count);
        event.getDynamicObject()->setProperty ("bugReportBytes", bytes);
    }
    return event;
}

std::optional<juce::File> folderToReveal (const juce::File& root, const juce::String& subfolder)
{
    const auto target = subfolder.isEmpty() ? root : platform::resolveRelativeUnder (root, subfolder, false);
    // Just one step up is tried. With "Songs/a" missing the answer is "Songs" if that is a folder;
    // with "Songs/a/b" and "Songs/a" both missing it is nothing. For an empty subfolder the step
    // goes from the root to its parent.
    if (platform::lookAtPath (target).isFolder())
        return target;
    if (platform::lookAtPath (target.getParentDirectory()).isFolder())
        return target.getParentDirectory();
    return std::nullopt;
}
} // namespace quorvelle
