#include "platform/VarNumber.h"

#include <optional>

namespace quorvelle::platform
{
namespace
{
// Where the digits of the text's exponent begin (in characters), when the leading number has an
// exponent of more than nine significant digits; the text is walked as JUCE reads it.
std::optional<int> overlongExponent (const juce::String& text) noexcept
{
    const auto start = text.getCharPointer();
    auto p = start.findEndOfWhitespace();
    int at = (int) start.lengthUpTo (p);
    const auto next = [&] { ++p; ++at; };
    if (*p == '-' || *p == '+')
        next();
    bool point = false;
    for (;; next())
    {
        if (p.isDigit())
            continue;
        if (*p == '.' && ! point)
        {
            point = true;
            continue;
        }
        break;
    }
    if (*p != 'e' && *p != 'E')
        return std::nullopt;
    next();
    if (*p == '-' || *p == '+')
        next();
    const auto digitsBegin = at;
    int significant = 0;
    for (; p.isDigit(); next())
        if (significant > 0 || *p != '0')
            ++significant;
    return significant > 9 ? std::optional<int> (digitsBegin) : std::nullopt;
}
} // namespace

double numberOfText (const juce::String& text)
{
    // JUCE reads no further than the exponent: the rest of the text can go.
    if (const auto digits = overlongExponent (text))
        return (text.substring (0, *digits) + "999999999").getDoubleValue();
    return text.getDoubleValue();
}

double numberOf (const juce::var& value)
{
    if (value.isString())
        return numberOfText (value.toString());
    return static_cast<double> (value);
}
} // namespace quorvelle::platform
