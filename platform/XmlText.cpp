#include "platform/XmlText.h"

namespace quorvelle::platform
{
bool isXmlTextJuceMayRead (std::string_view text) noexcept
{
    size_t start = 0;
    if (text.substr (0, 3) == "\xef\xbb\xbf")
        start = 3;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n'))
        ++start;
    // The declaration, when it comes first, is skipped to its end.
    if (text.substr (start, 2) == "<?")
    {
        const auto end = text.find ("?>", start + 2);
        if (end == std::string_view::npos)
            return false;
        start = end + 2;
    }
    if (text.find ("<?", start) != std::string_view::npos)
        return false;
    // "<!DOCTYPE" in any letter case: JUCE's reader does not mind the case.
    for (auto at = text.find ("<!", start); at != std::string_view::npos; at = text.find ("<!", at + 2))
    {
        static constexpr std::string_view doctype = "doctype";
        const auto word = text.substr (at + 2, doctype.size());
        bool same = word.size() == doctype.size();
        for (size_t i = 0; same && i < word.size(); ++i)
            same = (char) (word[i] | 0x20) == doctype[i];
        if (same)
            return false;
    }
    return true;
}

std::unique_ptr<juce::XmlElement> parseXmlText (const juce::String& text)
{
    if (! isXmlTextJuceMayRead (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8())))
        return nullptr;
    return juce::parseXML (text);
}
} // namespace quorvelle::platform
