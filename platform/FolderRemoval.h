// Deleting below a folder of the program's own (the storage root's "Songs", a song's folder)
// without ever following a link: every step is taken from an open folder by its name
// (openat/unlinkat with O_NOFOLLOW), so a folder on the way that is, or becomes, a link is never
// entered, whatever another process does to the names meanwhile. This is the one place that
// deletes a tree.
// Threads: any; touches only the file system.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace quorvelle::platform
{
enum class RemovalOutcome
{
    missing,     // nothing there
    removed,     // the folder (or file) and everything in it are gone
    removedLink, // a link in its place is gone; what it led to is kept
    notAFolder,  // a file in a folder's place, left as it is
    throughLink, // a folder on the way below the parent is a link: nothing there is this folder's
    outside,     // not below the parent
    failed,      // something in it could not be deleted (what could, went)
};

struct Removal
{
    RemovalOutcome outcome = RemovalOutcome::missing;
    juce::String linkTarget; // a removed link's target, as the link names it

    bool removedSomething() const noexcept { return outcome == RemovalOutcome::removed || outcome == RemovalOutcome::removedLink; }
};

// Called with each entry inside the tree just before it is opened or deleted: a seam where a test
// changes the folder under the removal.
using BeforeRemovalStep = std::function<void (const juce::File& entry)>;

// Deletes `folder` and everything in it when it lies below `parent` through folders that are no
// links (links on `parent`'s own path are its own). A link in `folder`'s place is removed, never
// what it leads to; a link met inside the tree is removed as a file. A file in `folder`'s place stays.
Removal removeFolderInside (const juce::File& folder, const juce::File& parent, const BeforeRemovalStep& beforeStep = {});

// The same for an entry of any kind: a file or a link is removed, a folder with what it holds.
Removal removeEntryInside (const juce::File& entry, const juce::File& parent, const BeforeRemovalStep& beforeStep = {});

// The same as removeFolderInside but for the entries of `folder` named in `keep`, which stay with
// `folder` (`removed`: everything else went; `folder` itself went only when nothing was kept).
Removal removeFolderContentsInside (const juce::File& folder, const juce::File& parent, const juce::StringArray& keep);

// Removes `folder` below `parent` (as removeFolderInside reaches it) only when it is an empty
// folder. True when it went.
bool removeEmptyFolderInside (const juce::File& folder, const juce::File& parent);

// Whether `folder` is a folder below `parent` reached through folders that are no links, itself
// none (links on `parent`'s own path are its own).
bool isOwnFolderInside (const juce::File& folder, const juce::File& parent);
} // namespace quorvelle::platform
