/*
 * Asks the file system what is at a path and which files a folder holds, with lstat, stat and
 * fstatat. Both functions refuse an invalid File first, then hold a MediumLook across their system
 * calls until they return. Failures are not reported as errors: they end in a default PathLook, an
 * empty list or an entry left out.
 */
#include "platform/PathLooks.h"

#include "platform/MediumReads.h"
#include "platform/Utf8Text.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace quorvelle::platform
{
PathLook lookAtPath (const juce::File& path)
{
    PathLook look;
    if (path == juce::File())
        return look;
    const MediumLook medium;
    const auto name = path.getFullPathName().toStdString();
    struct stat info {};
    if (::lstat (name.c_str(), &info) != 0)
        return look;
    look.link = S_ISLNK (info.st_mode);
    // lstat described the link itself; this fills `info` again from its target. When that fails,
    // the result has `link` true and kind `nothing`.
    if (look.link && ::stat (name.c_str(), &info) != 0)
        return look;
    look.kind = S_ISDIR (info.st_mode) ? PathLook::Kind::folder : PathLook::Kind::file;
    look.size = look.isFile() ? (juce::int64) info.st_size : 0;
    return look;
}

std::vector<FolderEntry> filesInFolder (const juce::File& folder, const juce::String& wildcard)
{
    std::vector<FolderEntry> entries;
    if (folder == juce::File())
        return entries;
    const MediumLook medium;
    DIR* const listing = ::opendir (folder.getFullPathName().toRawUTF8());
    if (listing == nullptr)
        return entries;
    while (const auto* entry = ::readdir (listing))
    {
        if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
            continue;
        // The name is checked as text before anything is asked of the entry, so a name that does
        // not match costs no stat.
        const auto name = strictTextFromBytes (entry->d_name);
        if (! name || ! name->matchesWildcard (wildcard, false))
            continue;
        // A link that leads nowhere is an entry of its own, of no size.
        struct stat info {};
        // Asked relative to the open folder, with links followed, so a link to a folder is dropped
        // below like a folder.
        if (::fstatat (::dirfd (listing), entry->d_name, &info, 0) != 0)
        {
            if (::fstatat (::dirfd (listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // The size of a link itself is the length of its target's path, not of any content.
            info.st_size = 0;
        }
        if (S_ISDIR (info.st_mode))
            continue;
        // Joined as text: JUCE's child of a name that starts with "~" would be the home folder's.
        entries.push_back ({ juce::File (folder.getFullPathName() + "/" + *name), (juce::int64) info.st_size });
    }
    ::closedir (listing);
    return entries;
}
} // namespace quorvelle::platform
