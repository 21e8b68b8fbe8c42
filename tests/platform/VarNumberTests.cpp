#include "platform/VarNumber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using quorvelle::platform::numberOf;

constexpr auto inf = std::numeric_limits<double>::infinity();

// Texts read as JUCE reads them, except an exponent JUCE's int overflows on: such a text is past a
// double's range either way (infinity, or zero below it). The wrapping rows show the overflow: JUCE
// itself reads "1e-4294967297" as 0.1 and "1e4294967298" as 100.
TEST (VarNumber, ReadsTextsAsJuceDoesAndOverlongExponentsAsPastTheRange)
{
    struct Row
    {
        const char* text;
        double expected;
    };
    const Row rows[] = {
        { "120", 120.0 },
        { "  -0.5", -0.5 },
        { "42.5e1 and more", 425.0 },
        { "1e0000000000000002", 100.0 }, // leading zeros are no digits of the exponent's size
        { "7e000000000000", 7.0 },
        { "1e400", inf },
        { "-1e400", -inf },
        { "1e-400", 0.0 },
        { "1e999999999", inf },
        { "abc", 0.0 },
        { "", 0.0 },
        { "1e-4294967297", 0.0 },
        { "1e4294967298", inf },
        { "-2.5E+99999999999999", -inf },
        { "1e-3209223372036854737910]}", 0.0 },
    };
    for (const auto& row : rows)
    {
        const auto got = numberOf (juce::var (juce::String (row.text)));
        if (std::isinf (row.expected))
            EXPECT_EQ (got, row.expected) << row.text;
        else
            EXPECT_DOUBLE_EQ (got, row.expected) << row.text;
    }
    // Where JUCE's own reading does not overflow, it agrees.
    for (const auto* text : { "120", "  -0.5", "42.5e1 and more", "1e0000000000000002", "1e400", "abc" })
        EXPECT_EQ (numberOf (juce::var (juce::String (text))), juce::String (text).getDoubleValue()) << text;
}

TEST (VarNumber, NumbersAndFlagsAreTheirOwnValue)
{
    EXPECT_EQ (numberOf (juce::var (7)), 7.0);
    EXPECT_EQ (numberOf (juce::var ((juce::int64) 1 << 40)), (double) ((juce::int64) 1 << 40));
    EXPECT_EQ (numberOf (juce::var (-2.25)), -2.25);
    EXPECT_EQ (numberOf (juce::var (true)), 1.0);
    EXPECT_EQ (numberOf (juce::var()), 0.0);
    EXPECT_EQ (numberOf (juce::var (juce::Array<juce::var> { 1, 2 })), 0.0);
}
} // namespace
