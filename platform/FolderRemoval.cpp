#include "platform/FolderRemoval.h"

#include "platform/Utf8Text.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::platform
{
namespace
{
// Deeper than any folder the program writes; a tree deeper still is left (one descriptor is open
// per level while it is emptied).
constexpr int maxDepth = 128;
// Passes over a folder that keeps gaining entries while it is emptied (a writer in it).
constexpr int maxPasses = 3;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

class Descriptor
{
public:
    explicit Descriptor (int fd = -1) noexcept : fd (fd) {}
    Descriptor (Descriptor&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    Descriptor& operator= (Descriptor&& other) noexcept
    {
        std::swap (fd, other.fd);
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    int get() const noexcept { return fd; }
    bool isOpen() const noexcept { return fd >= 0; }

private:
    int fd;
};

// A path's bytes as the system takes them.
std::string bytesOf (const juce::String& text) { return text.toStdString(); }

// The entry `name` of `folder` as a file, for the step seam (a name may begin with "~", which
// getChildFile would read as a home folder).
juce::File entryOf (const juce::File& folder, const std::string& name)
{
    return juce::File (folder.getFullPathName() + "/" + textFromBytes (name));
}

// The names from `parent` down to `entry`, `entry`'s own last; nothing when it is not below `parent`.
std::optional<std::vector<std::string>> namesBelow (const juce::File& entry, const juce::File& parent)
{
    if (entry == juce::File() || parent == juce::File() || ! entry.isAChildOf (parent))
        return std::nullopt;
    std::vector<std::string> names;
    for (auto at = entry; at != parent; at = at.getParentDirectory())
    {
        const auto name = at.getFileName();
        if (name.isEmpty() || name == "." || name == "..")
            return std::nullopt;
        names.push_back (bytesOf (name));
    }
    std::reverse (names.begin(), names.end());
    return names;
}

// The folder that holds the last of `names` below `parent`, each step opened without following a
// link; the outcome that stops the walk otherwise.
struct Walk
{
    Descriptor holder;
    RemovalOutcome stop = RemovalOutcome::missing;
};

Walk walkToHolder (const juce::File& parent, const std::vector<std::string>& names)
{
    Walk walk;
    // The parent's own path is taken as it is, links and all.
    walk.holder = Descriptor (::open (bytesOf (parent.getFullPathName()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (! walk.holder.isOpen())
    {
        walk.stop = errno == ENOENT || errno == ENOTDIR ? RemovalOutcome::missing : RemovalOutcome::failed;
        return walk;
    }
    for (size_t i = 0; i + 1 < names.size(); ++i)
    {
        Descriptor next (::openat (walk.holder.get(), names[i].c_str(), folderFlags));
        if (! next.isOpen())
        {
            const auto openError = errno;
            struct stat info {};
            if (::fstatat (walk.holder.get(), names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (info.st_mode))
                walk.stop = RemovalOutcome::throughLink;
            else
                walk.stop = openError == ENOENT || openError == ENOTDIR ? RemovalOutcome::missing : RemovalOutcome::failed;
            walk.holder = Descriptor();
            return walk;
        }
        walk.holder = std::move (next);
    }
    return walk;
}

bool removeAt (int holder, const std::string& name, const juce::File& path, const BeforeRemovalStep& beforeStep, int depth);

// Every entry of the open folder `folder` (at `path`) but those named in `keep`, each by its name
// in that folder.
bool emptyFolder (int folder, const juce::File& path, const BeforeRemovalStep& beforeStep, int depth, const juce::StringArray& keep = {})
{
    if (depth > maxDepth)
        return false;
    std::vector<std::string> names;
    {
        // The listing reads through a descriptor of its own, the same folder.
        const int listed = ::dup (folder);
        DIR* dir = listed >= 0 ? ::fdopendir (listed) : nullptr;
        if (dir == nullptr)
        {
            if (listed >= 0)
                ::close (listed);
            return false;
        }
        // The copy shares its position with `folder`: a second pass reads from the start again.
        ::rewinddir (dir);
        while (const auto* entry = ::readdir (dir))
        {
            const std::string name (entry->d_name);
            if (name != "." && name != ".." && ! keep.contains (textFromBytes (name)))
                names.push_back (name);
        }
        ::closedir (dir);
    }
    bool all = true;
    for (const auto& name : names)
    {
        const auto entry = entryOf (path, name);
        if (beforeStep != nullptr)
            beforeStep (entry);
        all = removeAt (folder, name, entry, beforeStep, depth + 1) && all;
    }
    return all;
}

// Empties the open folder `folder`, the entry `name` of the open folder `holder`, through its
// descriptor, then removes that name as a folder: a link or another folder put at the name
// meanwhile is never emptied (rmdir takes only an empty folder).
bool removeFolderAt (int holder, const std::string& name, const Descriptor& folder, const juce::File& path, const BeforeRemovalStep& beforeStep,
                     int depth)
{
    for (int pass = 1;; ++pass)
    {
        const bool emptied = emptyFolder (folder.get(), path, beforeStep, depth);
        if (::unlinkat (holder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return emptied;
        // Something was written into it meanwhile: emptied again, through the same descriptor.
        if ((errno != ENOTEMPTY && errno != EEXIST) || pass == maxPasses)
            return false;
    }
}

// Removes the entry `name` of the open folder `holder`: a folder opened without following a link
// as removeFolderAt removes it; anything else (a file, a link, a FIFO) by its name, a link never
// followed.
bool removeAt (int holder, const std::string& name, const juce::File& path, const BeforeRemovalStep& beforeStep, int depth)
{
    const Descriptor folder (::openat (holder, name.c_str(), folderFlags));
    if (folder.isOpen())
        return removeFolderAt (holder, name, folder, path, beforeStep, depth);
    if (errno == ENOENT)
        return true;
    return ::unlinkat (holder, name.c_str(), 0) == 0 || errno == ENOENT;
}

Removal removeBelow (const juce::File& entry, const juce::File& parent, bool foldersOnly, const BeforeRemovalStep& beforeStep,
                     const juce::StringArray& keep = {})
{
    const auto names = namesBelow (entry, parent);
    if (! names.has_value())
        return { RemovalOutcome::outside, {} };
    auto walk = walkToHolder (parent, *names);
    if (! walk.holder.isOpen())
        return { walk.stop, {} };

    const auto& name = names->back();
    const int holder = walk.holder.get();
    if (beforeStep != nullptr)
        beforeStep (entry);
    const Descriptor folder (::openat (holder, name.c_str(), folderFlags));
    if (folder.isOpen() && ! keep.isEmpty())
    {
        const bool emptied = emptyFolder (folder.get(), entry, beforeStep, 0, keep);
        // The folder itself goes only when nothing was kept in it (rmdir takes only an empty one).
        ::unlinkat (holder, name.c_str(), AT_REMOVEDIR);
        return { emptied ? RemovalOutcome::removed : RemovalOutcome::failed, {} };
    }
    if (folder.isOpen())
        return { removeFolderAt (holder, name, folder, entry, beforeStep, 0) ? RemovalOutcome::removed : RemovalOutcome::failed, {} };

    struct stat info {};
    if (::fstatat (holder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return { errno == ENOENT ? RemovalOutcome::missing : RemovalOutcome::failed, {} };
    if (S_ISLNK (info.st_mode))
    {
        std::string target (4096, '\0');
        const auto length = ::readlinkat (holder, name.c_str(), target.data(), target.size());
        target.resize (length > 0 ? (size_t) length : 0);
        // Only the link goes; unlinkat without AT_REMOVEDIR never removes a folder put there since.
        if (::unlinkat (holder, name.c_str(), 0) != 0)
            return { errno == ENOENT ? RemovalOutcome::missing : RemovalOutcome::failed, {} };
        return { RemovalOutcome::removedLink, textFromBytes (target) };
    }
    if (foldersOnly)
        return { RemovalOutcome::notAFolder, {} };
    return { removeAt (holder, name, entry, beforeStep, 0) ? RemovalOutcome::removed : RemovalOutcome::failed, {} };
}
} // namespace

Removal removeFolderInside (const juce::File& folder, const juce::File& parent, const BeforeRemovalStep& beforeStep)
{
    return removeBelow (folder, parent, true, beforeStep);
}

Removal removeEntryInside (const juce::File& entry, const juce::File& parent, const BeforeRemovalStep& beforeStep)
{
    return removeBelow (entry, parent, false, beforeStep);
}

Removal removeFolderContentsInside (const juce::File& folder, const juce::File& parent, const juce::StringArray& keep)
{
    return removeBelow (folder, parent, true, {}, keep);
}

bool removeEmptyFolderInside (const juce::File& folder, const juce::File& parent)
{
    const auto names = namesBelow (folder, parent);
    if (! names.has_value())
        return false;
    const auto walk = walkToHolder (parent, *names);
    // rmdir removes only an empty folder, never a link or a file.
    return walk.holder.isOpen() && ::unlinkat (walk.holder.get(), names->back().c_str(), AT_REMOVEDIR) == 0;
}

bool isOwnFolderInside (const juce::File& folder, const juce::File& parent)
{
    const auto names = namesBelow (folder, parent);
    if (! names.has_value())
        return false;
    const auto walk = walkToHolder (parent, *names);
    return walk.holder.isOpen() && Descriptor (::openat (walk.holder.get(), names->back().c_str(), folderFlags)).isOpen();
}
} // namespace quorvelle::platform
