// The file rows: the save jobs, the images and the blobs, the imports, the library and the
// storage-root rows, the disk report, the folder reveal and the two pickers. Message thread.
#pragma once

#include "audio/engine/EngineOperations.h"
#include "bridge/DispatchTable.h"
#include "bridge/LibraryActions.h"

#include <functional>

namespace quorvelle
{
class TypedBridge;

// What the file rows need from the program that owns them.
struct FileRowServices
{
    // Runs work on the message thread while the owner lives (job threads may keep and call it).
    std::function<void (std::function<void()> work)> post;
    // Hands an object straight to the front end as JSON.
    std::function<void (const juce::var& payload)> sendDirect;
    // Routes one "fromNative" event to its JSON and typed forms.
    std::function<void (const juce::var& payload)> emit;
    // The typed twins of FILE_SAVED and IMAGE_SAVE_COMPLETE.
    TypedBridge& typed;
    // Reads a whole file within the served-file cap (LOAD_LIBRARY).
    WholeFileReader readWhole;
    // Called once a new storage root is chosen and persisted, after the engine reopened its
    // settings file: what else lives under the root follows it.
    std::function<void()> storageRootChanged;
};

void addFileRows (DispatchTable& table, EngineOperations& engine, const FileRowServices& services);
} // namespace quorvelle
