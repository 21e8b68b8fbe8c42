#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::platform
{
// The one road from bytes that came from outside (a socket, a file, a payload, a path, another
// library's message) to a juce::String. JUCE's nul-terminated String::fromUTF8 sizes its copy by
// decoding and then copies raw bytes, so a stray byte such as 0x80 writes past the block; these
// never hand JUCE anything but well-formed UTF-8 with its length.
//
// Well-formed means RFC 3629: no stray continuation bytes, no cut sequences, no overlong forms, no
// UTF-16 surrogates, nothing past U+10FFFF. A NUL byte ends the text, as it ends every JUCE string.

// True when the bytes are well-formed UTF-8.
bool isWellFormedUtf8 (std::string_view bytes) noexcept;

// The bytes as text; each ill-formed sequence becomes U+FFFD (one per maximal invalid subpart, as
// browsers and ICU do), so nothing is lost silently and nothing is read past the bytes given.
juce::String textFromBytes (std::string_view bytes);

// The same for a field of a request, whose NUL bytes are written as U+FFFD too: a field that
// holds one never reads as the shorter text before it ("a\0b" never names "a").
juce::String fieldTextFromBytes (std::string_view bytes);

// The same for a C string from outside (nullptr gives an empty text).
juce::String textFromCString (const char* bytes);

// The bytes as text only when they are well-formed and hold no NUL; nothing otherwise.
std::optional<juce::String> strictTextFromBytes (std::string_view bytes);

// The string's bytes as JUCE text read in place, without a copy, for large texts; nothing when
// they are not well-formed or hold a NUL. The view lives only as long as the string, unchanged.
std::optional<juce::StringRef> textViewOf (const std::string& bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD, still as bytes.
std::string wellFormedUtf8 (std::string_view bytes);
} // namespace quorvelle::platform
