#include "platform/VarNumber.h"

namespace quorvelle::platform
{
namespace
{
// Where the digits of the text's exponent begin and end (in characters), when the leading number
// has an exponent of more than nine significant digits; the text is walked as JUCE reads it.
bool overlongExponent (const juce::String& text, int& digitsBegin, int& digitsEnd) noexcept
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
        return false;
    next();
    if (*p == '-' || *p == '+')
        next();
    digitsBegin = at;
    int significant = 0;
    for (; p.isDigit(); next())
        if (significant > 0 || *p != '0')
            ++significant;
    digitsEnd = at;
    return significant > 9;
}
} // namespace

double numberOfText (const juce::String& text)
{
    int begin = 0, end = 0;
    if (! overlongExponent (text, begin, end))
        return text.getDoubleValue();
    return (text.substring (0, begin) + "999999999" + text.substring (end)).getDoubleValue();
}

double numberOf (const juce::var& value)
{
    if (value.isString())
        return numberOfText (value.toString());
    return static_cast<double> (value);
}
} // namespace quorvelle::platform
