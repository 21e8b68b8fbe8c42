// The file rows of the dispatcher, in four groups: the saves (files, images, blobs), the imports,
// the storage-root rows and the two pickers.
#include "bridge/rows/FileRows.h"

#include "bridge/FileSaveJobs.h"
#include "bridge/JsonBridge.h"
#include "bridge/PathPair.h"
#include "platform/Dialogs.h"
#include "platform/MediumWork.h"
#include "platform/EventSink.h"
#include "platform/Opener.h"
#include "platform/StorageRoot.h"
#include "platform/ThreadLaunch.h"
#include "typedbridge/TypedBridge.h"

namespace quorvelle
{
namespace
{
    juce::String textOf (const juce::var& message, const char* key) { return message.getProperty (key, {}).toString(); }

    // A text field that has a default: the key's presence decides, so a present empty text is used.
    juce::String textOr (const juce::var& message, const char* key, const juce::String& fallback)
    {
        const auto* object = message.getDynamicObject();
        return object != nullptr && object->hasProperty (key) ? object->getProperty (key).toString() : fallback;
    }

    bool flagOr (const juce::var& message, const char* key, bool fallback)
    {
        const auto* object = message.getDynamicObject();
        return object != nullptr && object->hasProperty (key) ? static_cast<bool> (object->getProperty (key)) : fallback;
    }

    juce::var textList (const juce::StringArray& texts, bool asBase64)
    {
        juce::Array<juce::var> list;
        for (const auto& text : texts)
            list.add (asBase64 ? base64OfText (text) : text);
        return list;
    }


    // FILE_SAVED, SAVE_AND_HASH_IMAGE's answer and the blob chunks.
    void addSaveRows (DispatchTable& table, const FileRowServices& services)
    {
        // FILE_SAVED goes out directly as JSON and, on success, as its typed twin. The poster drops
        // a result that arrives once shutdown has begun.
        const auto postFileSaved = [post = services.post, sendDirect = services.sendDirect, typed = &services.typed] (FileSavedResult result)
        {
            post ([sendDirect, typed, result]
            {
                sendDirect (makeFileSavedEvent (result));
                if (result.error.isEmpty())
                {
                    typed->sendFileSaved (result.id.toStdString(), result.path.toStdString(), ("file://" + result.path).toStdString());
                    juce::Logger::writeToLog ("Saved file: " + result.path);
                }
                else
                    juce::Logger::writeToLog ("SAVE_FILE failed (" + result.error + ") id=" + result.id);
            });
        };

        table.add ("SAVE_FILE", DispatchMode::inlineCall, [postFileSaved] (const juce::var& message)
        {
            auto request = readSaveFileRequest (message);
            if (exceedsBridgeLimit (request.data, bridgeLimits::savedFileData, "SAVE_FILE"))
            {
                postFileSaved ({ request.id, {}, "payload_too_large" });
                return;
            }
            platform::launchThread ([postFileSaved, request = std::move (request)] { postFileSaved (saveFileJob (request, getStorageRoot())); });
        });

        table.add ("SAVE_FILE_FROM_PATH", DispatchMode::job, [postFileSaved] (const juce::var& message)
        {
            postFileSaved (saveFileFromPathJob (readSaveFileFromPathRequest (message), getStorageRoot()));
        });

        const auto sendImageResult = [sendDirect = services.sendDirect, typed = &services.typed] (const ImageSaveResult& result)
        {
            sendDirect (makeImageSaveCompleteEvent (result));
            typed->sendImageSaveComplete (result.id.toStdString(), result.success, result.url.toStdString(), result.contentHash.toStdString(),
                                          result.sizeBytes, result.mimeType.toStdString(), result.error.toStdString());
        };
        // An image is written under the storage root, one from a path read where the path names:
        // both wait on their media, so they are saved in order on work of their own and answered
        // from the message thread once saved.
        const auto images = std::make_shared<platform::OrderedMediumWork> ("image saves");
        const auto saveImage = [images, post = services.post, sendImageResult] (const juce::var& message, bool fromPath)
        {
            images->add ([post, sendImageResult, message = message.clone(), fromPath]
            {
                const auto result = fromPath ? saveAndHashImageFromPath (message, getStorageRoot()) : saveAndHashImage (message, getStorageRoot());
                post ([sendImageResult, result] { sendImageResult (result); });
            });
        };
        table.add ("SAVE_AND_HASH_IMAGE", DispatchMode::inlineCall, [saveImage] (const juce::var& message) { saveImage (message, false); });
        table.add ("SAVE_AND_HASH_IMAGE_FROM_PATH", DispatchMode::inlineCall, [saveImage] (const juce::var& message) { saveImage (message, true); });

        // The store lives with the table's handlers: open blobs are closed and deleted with them.
        table.add ("WRITE_BLOB_TEMP_CHUNK", DispatchMode::inlineCall, [emit = services.emit, blobs = std::make_shared<BlobStore>()] (const juce::var& message)
        {
            const auto outcome = blobs->writeChunk (message);
            if (outcome.kind != BlobStore::Outcome::Kind::error)
            {
                emit (BlobStore::makeEvent (outcome));
                return;
            }
            emit (makeObject ({ { "action", "BLOB_TEMP_ERROR" }, { "id", outcome.id }, { "error", outcome.error } }));
            juce::Logger::writeToLog ("WRITE_BLOB_TEMP_CHUNK error: " + outcome.error);
        });
    }

    // Imports: the transcoder answers with its own events.
    void addImportRows (DispatchTable& table, EngineOperations& engine, const FileRowServices& services)
    {
        auto* const e = &engine;
        table.add ("SAVE_AND_TRANSCODE", DispatchMode::inlineCall, [e] (const juce::var& message)
        {
            const auto data = textOf (message, "data");
            if (exceedsBridgeLimit (data, bridgeLimits::transcodeData, "SAVE_AND_TRANSCODE"))
                return;
            const auto filename = textOf (message, "filename"), trackId = textOf (message, "trackId");
            e->enqueueTranscode (textOf (message, "id"), trackId, textOf (message, "subfolder"), filename, data);
            juce::Logger::writeToLog ("SAVE_AND_TRANSCODE: Enqueued " + filename + " as " + trackId + ".flac");
        });

        table.add ("SAVE_AND_TRANSCODE_FROM_PATH", DispatchMode::inlineCall, [e, emit = services.emit] (const juce::var& message)
        {
            const auto source = readPathPair (message, bridgeLimits::base64Path, "SAVE_AND_TRANSCODE_FROM_PATH.pathB64");
            if (source.base64OverCap)
                return;
            const auto id = textOf (message, "id"), trackId = textOf (message, "trackId");
            const juce::File sourceFile = source.path.isEmpty() ? juce::File() : juce::File (source.path);
            const auto filename = textOr (message, "filename", sourceFile.getFileName());
            // The request names the flag "deleteSourceAfterRead"; "deleteSourceAfter" is read when it is absent.
            const bool deleteSource = flagOr (message, "deleteSourceAfterRead", flagOr (message, "deleteSourceAfter", false));

            // Only a request that names no file is answered here: whether the file is there is
            // asked by the import's own job, as it opens it, so that a medium that takes its time
            // (a disk spinning up, a share that hangs) never holds the message thread.
            if (source.path.isEmpty())
            {
                emit (makeObject ({ { "action", "TRANSCODE_COMPLETE" },
                                    { "id", id },
                                    { "trackId", trackId },
                                    { "transcoded", false },
                                    { "error", "Source file not found: " + source.path } }));
                juce::Logger::writeToLog ("SAVE_AND_TRANSCODE_FROM_PATH: file not found " + source.path);
                return;
            }
            e->enqueueTranscodeFromPath (id, trackId, textOf (message, "subfolder"), filename, source.path, deleteSource);
            juce::Logger::writeToLog ("SAVE_AND_TRANSCODE_FROM_PATH: Enqueued (streaming) " + filename + " as " + trackId + ".flac"
                                      + (deleteSource ? " [temp source]" : ""));
        });

        table.add ("CANCEL_TRANSCODES", DispatchMode::inlineCall, [e] (const juce::var&)
        {
            e->cancelTranscodes();
            juce::Logger::writeToLog ("CANCEL_TRANSCODES: Drained transcode queue and flagged in-flight jobs");
        });
    }

    // The library, the song folders, the storage root, the disk report and the folder reveal. Each
    // waits on the storage root's medium (or the medium of a root asked for): the request's fields
    // are read here, its work runs on the rows' own work in the order the requests came (a load
    // after a save reads what was saved), and the answer goes out from the message thread once the
    // medium has answered.
    void addStorageRows (DispatchTable& table, EngineOperations& engine, const FileRowServices& services)
    {
        const auto sendDirect = services.sendDirect;
        const auto post = services.post;
        const auto storage = std::make_shared<platform::OrderedMediumWork> ("storage root work");
        // Runs `work` on the storage root's work; what it gives is sent from the message thread.
        const auto answerAfter = [storage, post, sendDirect] (std::function<juce::var()> work)
        {
            storage->add ([post, sendDirect, work = std::move (work)]
            {
                if (const auto answer = work(); ! answer.isVoid())
                    post ([sendDirect, answer] { sendDirect (answer); });
            });
        };

        table.add ("SAVE_LIBRARY", DispatchMode::inlineCall, [storage] (const juce::var& message)
        {
            storage->add ([data = textOf (message, "data")] { saveLibrary (getStorageRoot(), data); });
        });

        table.add ("LOAD_LIBRARY", DispatchMode::inlineCall, [answerAfter, readWhole = services.readWhole] (const juce::var&)
        {
            answerAfter ([readWhole]
            {
                const auto library = loadLibrary (getStorageRoot(), readWhole);
                return library ? makeObject ({ { "action", "LIBRARY_DATA" }, { "data", *library } }) : juce::var();
            });
        });

        table.add ("MIGRATE_SONGS_FOLDER", DispatchMode::inlineCall, [answerAfter] (const juce::var& message)
        {
            answerAfter ([requestId = textOr (message, "requestId", {}), songIds = message.getProperty ("songIds", {}).clone()]
            {
                return migrateSongsFolder (getStorageRoot(), requestId, songIds);
            });
        });

        table.add ("DELETE_SONG_FILES", DispatchMode::inlineCall, [storage] (const juce::var& message)
        {
            storage->add ([songId = textOf (message, "songId")] { deleteSongFiles (getStorageRoot(), songId); });
        });

        table.add ("SET_STORAGE_ROOT", DispatchMode::inlineCall,
                   [storage, post, e = &engine, sendDirect, rootChanged = services.storageRootChanged] (const juce::var& message)
        {
            storage->add ([post, e, sendDirect, rootChanged, id = textOf (message, "id"), useDefault = flagOr (message, "useDefault", false),
                           acceptWarning = flagOr (message, "acceptWarning", false), path = readPathPair (message).path]
            {
                const auto choice = chooseStorageRoot (useDefault, acceptWarning, path);
                post ([e, sendDirect, rootChanged, id, choice]
                {
                    if (! choice.ok)
                    {
                        sendDirect (makeStorageRootResult (id, false, choice.status, choice.root.getFullPathName()));
                        return;
                    }

                    // The engine's settings file and what else lives under the root follow it.
                    e->reopenSettingsFile();
                    rootChanged();

                    juce::Logger::writeToLog ("[STORAGE-ROOT] raiz elegida y persistida: " + choice.root.getFullPathName());
                    sendDirect (makeStorageRootResult (id, true, "ok", choice.root.getFullPathName()));
                });
            });
        });

        table.add ("GET_DISK_FREE", DispatchMode::inlineCall, [answerAfter] (const juce::var& message)
        {
            answerAfter ([id = textOf (message, "id")] { return makeDiskFreeInfo (getStorageRoot(), id); });
        });

        table.add ("REVEAL_FOLDER", DispatchMode::inlineCall, [storage, post] (const juce::var& message)
        {
            storage->add ([post, subfolder = textOf (message, "subfolder")]
            {
                if (const auto folder = folderToReveal (getStorageRoot(), subfolder))
                    post ([path = folder->getFullPathName()] { platform::openWithDesktop (path); });
            });
        });
    }

    // The pickers block their own job thread until the dialog closes.
    void addPickerRows (DispatchTable& table, const FileRowServices& services)
    {
        table.add ("CHOOSE_STORAGE_DIRECTORY", DispatchMode::job, [post = services.post, sendDirect = services.sendDirect] (const juce::var& message)
        {
            const auto id = textOf (message, "id");
            auto title = textOf (message, "title");
            if (title.isEmpty())
                title = juce::String::fromUTF8 ("Elegir la carpeta para tu m\xc3\xbasica de Quorvelle");

            const auto pick = platform::pickFolderWithDialog (title);
            const auto folder = pick.paths.isEmpty() ? juce::String() : pick.paths[0];
            post ([sendDirect, id, folder]
            {
                sendDirect (makeObject ({ { "action", "STORAGE_DIRECTORY_CHOSEN" },
                                          { "id", id },
                                          { "path", folder },
                                          { "pathB64", folder.isEmpty() ? juce::String() : base64OfText (folder) },
                                          { "cancelled", folder.isEmpty() } }));
            });
        });

        table.add ("OPEN_AUDIO_FILE_PICKER", DispatchMode::job, [post = services.post, emit = services.emit] (const juce::var& message)
        {
            const auto id = textOf (message, "id");
            const bool folderMode = textOr (message, "mode", "files") == "folder";
            const auto pick = platform::pickWithFileDialog (textOr (message, "title", "Seleccionar archivos"),
                                                            textOr (message, "filters", "*.wav;*.flac;*.mp3;*.aac;*.m4a;*.ogg;*.wma;*.aiff"),
                                                            folderMode, flagOr (message, "multiple", true));
            post ([emit, id, pick, folderMode]
            {
                emit (makeObject ({ { "action", "AUDIO_FILE_PICKER_RESULT" },
                                    { "id", id },
                                    { "paths", textList (pick.paths, false) },
                                    { "pathsB64", textList (pick.paths, true) },
                                    { "cancelled", pick.paths.isEmpty() } }));
                juce::Logger::writeToLog ("OPEN_AUDIO_FILE_PICKER (win32 " + juce::String (folderMode ? "folder" : "files") + "): "
                                          + juce::String (pick.paths.size()) + " path(s) shown=" + (pick.shown ? "Y" : "N"));
            });
        });
    }
} // namespace

void addFileRows (DispatchTable& table, EngineOperations& engine, const FileRowServices& services)
{
    addSaveRows (table, services);
    addImportRows (table, engine, services);
    addStorageRows (table, engine, services);
    addPickerRows (table, services);
}
} // namespace quorvelle
