#include "platform/PathJoin.h"

#include "platform/RegularFile.h"

#include <unistd.h>

namespace quorvelle::platform
{
juce::File resolveRelativeUnder (const juce::File& root, const juce::String& relative, bool createFolders)
{
    auto folder = root;
    juce::StringArray segments;
    segments.addTokens (relative, "/\\", {});
    for (const auto& segment : segments)
    {
        const auto clean = juce::File::createLegalFileName (segment);
        if (clean.isEmpty() || clean == "." || clean == "..")
            continue;
        folder = folder.getChildFile (plainChildName (clean));
        if (createFolders && ! folder.isDirectory())
            folder.createDirectory();
    }
    return folder;
}

bool isPlainFileName (const juce::String& name)
{
    return name.isNotEmpty() && name != "." && name != ".." && ! name.containsAnyOf ("/\\");
}

juce::String plainChildName (const juce::String& text, const juce::String& escaped)
{
    if (text.isEmpty())
        return "%00";
    const auto escape = [] (juce::juce_wchar c) { return "%" + juce::String::toHexString ((int) c).toUpperCase().paddedLeft ('0', 2); };
    juce::String name;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '/' || c == '\\' || escaped.containsChar (c) || (c == '~' && name.isEmpty()))
            name << escape (c);
        else
            name << juce::String::charToString (c);
    }
    if (name == "." || name == "..")
        return name.replace (".", "%2E");
    return name;
}

bool isLegacySongFolderName (const juce::String& name) { return name.length() == 36 && name.containsChar ('-'); }

bool deleteFolderInside (const juce::File& folder, const juce::File& parent, bool* removedLink)
{
    if (removedLink != nullptr)
        *removedLink = false;
    // Below `parent` every folder on the way is the folder itself: a link there leads to another
    // folder's files, which are not this one's to delete.
    if (! folder.isAChildOf (parent))
        return false;
    for (auto above = folder.getParentDirectory(); above != parent; above = above.getParentDirectory())
        if (above.isSymbolicLink())
            return false;
    // A link in the folder's place is removed, never what it leads to.
    if (folder.isSymbolicLink())
    {
        const bool removed = ::unlink (folder.getFullPathName().toRawUTF8()) == 0;
        if (removedLink != nullptr)
            *removedLink = removed;
        return removed;
    }
    const auto inside = resolvedInside (folder, parent);
    return inside.has_value() && inside->isDirectory() && inside->deleteRecursively();
}

juce::File resolveExportFolder (const juce::String& folder, const juce::File& storageRoot, const juce::File& musicFolder)
{
    const auto path = folder.replaceCharacter ('\\', '/');
    if (path.startsWithChar ('/'))
        return juce::File (path);

    const juce::String rootPrefix ("Music/Quorvelle/"), musicPrefix ("Music/");
    if (path.startsWithIgnoreCase (rootPrefix))
        return storageRoot.getChildFile (path.substring (rootPrefix.length()));
    if (path.startsWithIgnoreCase (musicPrefix))
        return musicFolder.getChildFile (path.substring (musicPrefix.length()));
    return musicFolder.getChildFile (path);
}
} // namespace quorvelle::platform
