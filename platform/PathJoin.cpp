/*
 * Turns texts from outside into paths and names, and names back into ids. resolveRelativeUnder and
 * idOfFolderName both build on plainChildName: the first to keep each segment a plain child, the
 * second to check that a decoded id gives the same name again. resolveExportFolder works by
 * prefixes instead and cleans nothing. No state is kept between calls.
 */
#include "platform/PathJoin.h"

#include "platform/FolderRemoval.h"


namespace quorvelle::platform
{
juce::File resolveRelativeUnder (const juce::File& root, const juce::String& relative, bool createFolders)
{
    auto folder = root;
    juce::StringArray segments;
    segments.addTokens (relative, "/\\", {});
    for (const auto& segment : segments)
    {
        // Cleaning comes before the test below because it can itself leave nothing or dots: "..:"
        // loses its colon and becomes "..".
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
        // `name` is empty only at the first character, so "~a~" gives "%7Ea~".
        if (c == '/' || c == '\\' || escaped.containsChar (c) || (c == '~' && name.isEmpty()))
            name << escape (c);
        else
            name << juce::String::charToString (c);
    }
    // Dots are escaped only when they are the whole name; "..." and ".a" stay as they are.
    if (name == "." || name == "..")
        return name.replace (".", "%2E");
    return name;
}

bool isLegacySongFolderName (const juce::String& name) { return name.length() == 36 && name.containsChar ('-'); }

bool deleteFolderInside (const juce::File& folder, const juce::File& parent, bool* removedLink)
{
    const auto removal = removeFolderInside (folder, parent);
    // Written on each call when given, false included, so the caller need not set it beforehand.
    if (removedLink != nullptr)
        *removedLink = removal.outcome == RemovalOutcome::removedLink;
    return removal.removedSomething();
}

std::optional<juce::String> idOfFolderName (const juce::String& name)
{
    // Taken first, as decoding it below would give a NUL character and not the empty text.
    if (name == "%00")
        return juce::String();
    juce::String id;
    for (int i = 0; i < name.length(); ++i)
    {
        if (name[i] != '%')
        {
            id << juce::String::charToString (name[i]);
            continue;
        }
        // substring stops at the end of the text, so the "%" of "100%" gets no digits and the name
        // is refused.
        const auto digits = name.substring (i + 1, i + 3);
        if (digits.length() != 2 || ! digits.containsOnly ("0123456789ABCDEF"))
            return std::nullopt;
        id << juce::String::charToString ((juce::juce_wchar) digits.getHexValue32());
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    // Only a name the ids' escapes give: one spelled otherwise ("a:b", "%41") is no id's.
    if (id.isEmpty() || plainChildName (id, idEscapes) != name)
        return std::nullopt;
    return id;
}

juce::File resolveExportFolder (const juce::String& folder, const juce::File& storageRoot, const juce::File& musicFolder)
{
    const auto path = folder.replaceCharacter ('\\', '/');
    if (path.startsWithChar ('/'))
        return juce::File (path);

    // The longer prefix is tried first, since "Music/" matches those texts too:
    // "music/quorvelle/Mixes" gives "Mixes" under the storage root, "Music/Mixes" gives "Mixes"
    // under the music folder.
    const juce::String rootPrefix ("Music/Quorvelle/"), musicPrefix ("Music/");
    if (path.startsWithIgnoreCase (rootPrefix))
        return storageRoot.getChildFile (path.substring (rootPrefix.length()));
    if (path.startsWithIgnoreCase (musicPrefix))
        return musicFolder.getChildFile (path.substring (musicPrefix.length()));
    return musicFolder.getChildFile (path);
}
} // namespace quorvelle::platform
