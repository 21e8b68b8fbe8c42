#include "app/console/ConsolePage.h"

#include <cstddef>

namespace quorvelle::console
{
namespace data
{
extern const unsigned char consoleHtml[], consoleScript[], consoleStyle[];
extern const std::size_t consoleHtmlSize, consoleScriptSize, consoleStyleSize;
} // namespace data

platform::LoopbackFrontEndHost::BuiltInPage makeConsolePage (const juce::String& version)
{
    const auto text = [] (const unsigned char* bytes, std::size_t size) { return std::string ((const char*) bytes, size); };
    auto html = text (data::consoleHtml, data::consoleHtmlSize);
    // The version is plain text from the program; it holds nothing that would need escaping, but
    // an attribute must never be closed by it.
    const std::string marker = "@QUORVELLE_VERSION@";
    if (const auto at = html.find (marker); at != std::string::npos)
        html.replace (at, marker.size(), version.removeCharacters ("\"<>&").toStdString());
    return { std::move (html), text (data::consoleScript, data::consoleScriptSize), text (data::consoleStyle, data::consoleStyleSize) };
}
} // namespace quorvelle::console
