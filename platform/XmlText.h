#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string_view>

namespace quorvelle::platform
{
// The one road from XML text that came from outside (a settings file, a value saved in it) to
// JUCE's XML reader. JUCE 7's reader loops for ever on a processing instruction followed by text
// inside an element ("<a><?x?>t</a>"), and it expands entities declared in a document type into
// markup, which can bring such an instruction back; so it is given only text whose one processing
// instruction is the XML declaration at its very start (after white space or a byte order mark),
// which declares no document type, and whose every "&" starts a whole reference (a predefined
// entity or a character reference ended by ";": the reader steps past the character that ends a
// cut one, which can be the text's end).
//
// True when JUCE's reader may be given these bytes.
bool isXmlTextJuceMayRead (std::string_view text) noexcept;
// juce::parseXML of the text, or nullptr when it is refused as above or does not parse.
std::unique_ptr<juce::XmlElement> parseXmlText (const juce::String& text);
} // namespace quorvelle::platform
