// Looks at paths on a user's medium (what is at a path, a folder's files) made as looks at a
// medium (MediumLook), as platform::lookAtFile is: a watch over the calling thread judges the
// wait as it judges an open. A look waits as long as the medium takes, so none is made on the
// message thread: callers run them on work of their own (platform/MediumWork.h).
// Threads: any but the message thread.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle::platform
{
// What is at a path, links followed (`link` says whether the path itself is one).
struct PathLook
{
    enum class Kind
    {
        nothing, // nothing there, a link that leads nowhere, or it cannot be asked
        file,    // a regular file (or another kind that is no folder)
        folder,
    };
    Kind kind = Kind::nothing;
    bool link = false;
    juce::int64 size = 0; // of a file

    bool isFolder() const noexcept { return kind == Kind::folder; }
    bool isFile() const noexcept { return kind == Kind::file; }
    // Something at the path, a folder included.
    bool found() const noexcept { return kind != Kind::nothing; }
};
PathLook lookAtPath (const juce::File& path);

// The entries of `folder` that are no folder (links followed, hidden ones included) whose names
// match `wildcard` (case counts), each with its size (a link that leads nowhere: 0), in the
// folder's own order. A name that is no text is left out (no path of ours names it). Nothing for a
// folder that cannot be listed.
struct FolderEntry
{
    juce::File file;
    juce::int64 size = 0;
};
std::vector<FolderEntry> filesInFolder (const juce::File& folder, const juce::String& wildcard);
} // namespace quorvelle::platform
