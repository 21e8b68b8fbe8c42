#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvelle::platform
{
// Joins a relative folder text that the front end sends under `root`, segment by segment: split
// at "/" and "\", each segment cleaned with `File::createLegalFileName`, empty, "." and ".."
// segments skipped, so the result is `root` or a folder below it (each segment joined as
// plainChildName names it: a "~" segment is the folder "%7E"). With `createFolders` each
// missing folder on the way is created (a failure shows later, as a failed write).
// Any thread; touches only the file system.
juce::File resolveRelativeUnder (const juce::File& root, const juce::String& relative, bool createFolders);

// A file name that holds no path: not empty, not "." or "..", and without "/" or "\". Joined to
// its folder as plainChildName names it, it is a child of that folder.
bool isPlainFileName (const juce::String& name);

// What an id's file name writes as escapes beyond plainChildName's own: the characters file names
// cannot hold on other systems, and "%" itself, so that no two ids share a name.
inline constexpr const char* idEscapes = ":*?\"<>|%";

// The name under which an id (a song's, a track's) or a file name from outside is a plain child of
// the folder it is joined to: juce::File::getChildFile reads a text that begins with "~" as a home
// folder and one that begins with "/" as the file system's root, and climbs out at "..". Each "/",
// "\" and character of `escaped` is written as "%" and its two upper-case hexadecimal digits
// ("a/b" gives "a%2Fb"), a leading "~" as "%7E", "." and ".." as "%2E" and "%2E%2E", and the empty
// text as "%00"; every other character stays as it is. With `idEscapes`, no two texts give one name.
juce::String plainChildName (const juce::String& text, const juce::String& escaped = {});

// Whether a folder directly under the storage root is named as a song's folder of the legacy
// layout: 36 characters holding "-" (a UUID).
bool isLegacySongFolderName (const juce::String& name);

// The id whose name with `idEscapes` is `name` (plainChildName's names back to their texts): "a%2Fb"
// is the name of id "a/b", "%7Ex" of "~x", "a%253Ab" of "a%3Ab". Nothing for a name those escapes
// never give ("a:b", "100%", "%41"); "%00" is the empty text's.
std::optional<juce::String> idOfFolderName (const juce::String& name);

// Deletes `folder` and everything in it as removeFolderInside (platform/FolderRemoval.h) does: only
// below `parent` through folders that are no links, a link met inside removed and never followed.
// A link in `folder`'s place is removed, never what it leads to; `removedLink` (may be null) says
// so. True when the folder or its link was deleted.
bool deleteFolderInside (const juce::File& folder, const juce::File& parent, bool* removedLink = nullptr);

// The folder an export goes to, from the front end's folder text ("\" counts as "/"): a text that
// begins with "/" is that folder; "Music/Quorvelle/..." lies under `storageRoot` and "Music/..."
// under `musicFolder` (both prefixes in any case); anything else, the empty text too, lies under
// `musicFolder`. The user picks export folders freely, so ".." is not cleaned out here.
juce::File resolveExportFolder (const juce::String& folder, const juce::File& storageRoot, const juce::File& musicFolder);
} // namespace quorvelle::platform
