/*
 * Turns outside bytes into JUCE text by checking them first, one sequence at a time, with a single
 * decoder step that gives either a sequence's length or the number of bytes to skip. The lenient
 * conversions validate, and build a repaired copy only when that fails; the strict ones return
 * nothing instead. JUCE is handed bytes only after one of these two paths has shown or made them
 * well-formed. No state is shared, so calls need no order.
 */
#include "platform/Utf8Text.h"

#include <cstring>

namespace quorvelle::platform
{
namespace
{
// The length of the well-formed sequence at `at`, or 0 with `invalidLength` set to the bytes that
// make up its maximal invalid subpart (at least 1).
std::size_t sequenceLength (std::string_view bytes, std::size_t at, std::size_t& invalidLength) noexcept
{
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const auto byteAt = [&] (std::size_t i) { return static_cast<unsigned char> (bytes[i]); };
    const auto lead = byteAt (at);
    invalidLength = 1;
    if (lead < 0x80)
        return 1;

    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the range the second byte may take
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // overlong below U+0800
        else if (lead == 0xed)
            high = 0x9f; // surrogates
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xf4)
            high = 0x8f; // past U+10FFFF
    }
    else
        return 0; // a continuation byte, C0, C1 or F5..FF can't start a sequence

    // The invalid length grows with each accepted byte, so E2 82 41 returns 0 with 2 to skip: one
    // U+FFFD replaces E2 82, and the 41 is read afresh as "A".
    for (std::size_t i = 1; i < length; ++i)
    {
        if (at + i >= bytes.size())
            return 0;
        const auto b = byteAt (at + i);
        const auto lo = i == 1 ? low : static_cast<unsigned char> (0x80);
        const auto hi = i == 1 ? high : static_cast<unsigned char> (0xbf);
        if (b < lo || b > hi)
            return 0;
        invalidLength = i + 1;
    }
    return length;
}

std::string_view upToNul (std::string_view bytes) noexcept
{
    const auto nul = bytes.find ('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr (0, nul);
}

juce::String fromWellFormed (std::string_view bytes)
{
    // An empty view may carry a null pointer, which must not reach JUCE.
    if (bytes.empty())
        return {};
    return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
}
} // namespace

bool isWellFormedUtf8 (std::string_view bytes) noexcept
{
    for (std::size_t at = 0; at < bytes.size();)
    {
        std::size_t invalid = 0;
        const auto length = sequenceLength (bytes, at, invalid);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string wellFormedUtf8 (std::string_view bytes)
{
    static constexpr char replacement[] = "\xef\xbf\xbd";
    std::string out;
    out.reserve (bytes.size());
    for (std::size_t at = 0; at < bytes.size();)
    {
        std::size_t invalid = 0;
        if (const auto length = sequenceLength (bytes, at, invalid); length > 0)
        {
            out.append (bytes.data() + at, length);
            at += length;
        }
        else
        {
            // Three bytes, leaving out the literal's terminator. One bad byte can thus grow to
            // three, so the reserve above is only a first guess.
            out.append (replacement, 3);
            at += invalid;
        }
    }
    return out;
}

juce::String textFromBytes (std::string_view bytes)
{
    // Cutting first means ill-formed bytes after the NUL neither trigger a repair nor show up as
    // U+FFFD.
    bytes = upToNul (bytes);
    if (isWellFormedUtf8 (bytes))
        return fromWellFormed (bytes);
    const auto repaired = wellFormedUtf8 (bytes);
    return fromWellFormed (repaired);
}

juce::String fieldTextFromBytes (std::string_view bytes)
{
    if (bytes.find ('\0') == std::string_view::npos)
        return textFromBytes (bytes);
    std::string marked;
    marked.reserve (bytes.size() + 8);
    for (const auto c : bytes)
        marked += c == '\0' ? std::string_view ("\xef\xbf\xbd") : std::string_view (&c, 1);
    // No NUL is left, so nothing gets cut here; other ill-formed bytes are still repaired.
    return textFromBytes (marked);
}

juce::String textFromCString (const char* bytes)
{
    return bytes == nullptr ? juce::String() : textFromBytes (std::string_view (bytes, std::strlen (bytes)));
}

std::optional<juce::String> strictTextFromBytes (std::string_view bytes)
{
    // NUL needs its own test, since it passes as well-formed ASCII.
    if (bytes.find ('\0') != std::string_view::npos || ! isWellFormedUtf8 (bytes))
        return std::nullopt;
    return fromWellFormed (bytes);
}

std::optional<juce::StringRef> textViewOf (const std::string& bytes)
{
    if (bytes.find ('\0') != std::string::npos || ! isWellFormedUtf8 (bytes))
        return std::nullopt;
    // The view carries no length and ends at the terminator, so an inner NUL would have shortened
    // it.
    return juce::StringRef (juce::CharPointer_UTF8 (bytes.c_str()));
}
} // namespace quorvelle::platform
