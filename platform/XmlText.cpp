#include "platform/XmlText.h"

namespace quorvelle::platform
{
namespace
{
// True when `rest` (the text after an "&") starts with a predefined entity's name, "#" and 1 to 12
// decimal digits, or "#x" and 1 to 8 hexadecimal digits, then ";".
bool isWholeReference (std::string_view rest) noexcept
{
    const auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };
    const auto isHex = [&isDigit] (char c) { return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto digitsThenSemicolon = [&rest] (size_t from, size_t most, auto isDigitOfBase)
    {
        size_t count = 0;
        while (from + count < rest.size() && count <= most && isDigitOfBase (rest[from + count]))
            ++count;
        return count >= 1 && count <= most && from + count < rest.size() && rest[from + count] == ';';
    };
    if (! rest.empty() && rest[0] == '#')
    {
        if (rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X'))
            return digitsThenSemicolon (2, 8, isHex);
        return digitsThenSemicolon (1, 12, isDigit);
    }
    for (std::string_view name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
    {
        bool same = rest.size() >= name.size();
        for (size_t i = 0; same && i < name.size(); ++i)
            same = (char) (rest[i] | 0x20) == name[i] || rest[i] == name[i];
        if (same)
            return true;
    }
    return false;
}
} // namespace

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
    // Every "&" starts a whole reference: the reader steps past the character that ends a cut
    // character reference, which can be the text's terminating nul.
    for (auto at = text.find ('&'); at != std::string_view::npos; at = text.find ('&', at + 1))
        if (! isWholeReference (text.substr (at + 1)))
            return false;
    return true;
}

std::unique_ptr<juce::XmlElement> parseXmlText (const juce::String& text)
{
    if (! isXmlTextJuceMayRead (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8())))
        return nullptr;
    return juce::parseXML (text);
}
} // namespace quorvelle::platform
