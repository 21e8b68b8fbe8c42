// Ids and file names from outside as the program joins them to a folder: song and track ids, the
// names of imports, saves and exports, the segments of a relative folder text. Every text names a
// plain child of the folder it is joined to (its parent is that folder and its name the name
// given, whatever the text begins with: "~", "/", "."), with the escapes of every name and with
// the ids' escapes; with the ids' escapes the text comes back whole from its name, so no two ids
// share a folder; and a relative folder text leads to the folder or below it.

#include "FuzzSupport.h"

#include "platform/PathJoin.h"
#include "platform/Utf8Text.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace
{
// The text a name given with the ids' escapes stands for: each "%" and its two hexadecimal digits
// back to its character, "%00" the empty text; nothing for a name that is not such a name.
std::optional<juce::String> textOfIdName (const juce::String& name)
{
    if (name == "%00")
        return juce::String();
    juce::String text;
    for (int i = 0; i < name.length(); ++i)
    {
        if (name[i] != '%')
        {
            text << juce::String::charToString (name[i]);
            continue;
        }
        const auto digits = name.substring (i + 1, i + 3);
        if (digits.length() != 2 || ! digits.containsOnly ("0123456789ABCDEF"))
            return std::nullopt;
        text << juce::String::charToString ((juce::juce_wchar) digits.getHexValue32());
        i += 2;
    }
    return text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace quorvelle;
    fuzz::quietProcess();
    static const auto folder = fuzz::scratchFolder ("child-names-fuzz").getChildFile ("Songs");
    const auto text = platform::textFromBytes (std::string_view (reinterpret_cast<const char*> (data), size));

    for (const auto& escaped : { juce::String(), juce::String (platform::idEscapes) })
    {
        const auto name = platform::plainChildName (text, escaped);
        const auto child = folder.getChildFile (name);
        if (name.isEmpty() || child.getParentDirectory() != folder || child.getFileName() != name)
            std::abort();
    }
    if (textOfIdName (platform::plainChildName (text, platform::idEscapes)) != text)
        std::abort();
    // The program's own way back agrees: a name the ids' escapes give stands for its text alone.
    if (const auto id = platform::idOfFolderName (platform::plainChildName (text, platform::idEscapes)); text.isNotEmpty() && id != text)
        std::abort();
    if (const auto id = platform::idOfFolderName (text); id.has_value() && platform::plainChildName (*id, platform::idEscapes) != text)
        std::abort();

    const auto under = platform::resolveRelativeUnder (folder, text, false);
    if (under != folder && ! under.getFullPathName().startsWith (folder.getFullPathName() + "/"))
        std::abort();
    return 0;
}
