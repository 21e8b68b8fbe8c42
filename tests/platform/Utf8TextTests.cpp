/*
 * Feeds byte strings, from plain ASCII to malformed sequences, to a validator, a repairing reader
 * and a strict reader, and checks that the three agree. The table rows pair input bytes with a
 * verdict and the repaired text; one parameterised test runs them all, and the two tests after it
 * cover embedded NULs, null pointers and long damaged paths.
 */
#include "platform/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace quorvelle::platform;

// U+FFFD, the replacement character, in UTF-8; the expected texts are built by joining it to the
// bytes that survive.
const std::string fffd = "\xef\xbf\xbd";

struct Row
{
    const char* what;
    std::string bytes;
    bool wellFormed;
    std::string repaired; // what textFromBytes keeps, as UTF-8
};

class Utf8TextRows : public ::testing::TestWithParam<Row>
{
};

TEST_P (Utf8TextRows, ValidatesAndRepairsWithoutReadingPastTheBytes)
{
    const auto& row = GetParam();
    EXPECT_EQ (isWellFormedUtf8 (row.bytes), row.wellFormed) << row.what;

    const auto text = textFromBytes (row.bytes);
    EXPECT_EQ (text.toStdString(), row.repaired) << row.what;
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), std::numeric_limits<int>::max())) << row.what;
    // The byte count leaves out the terminator, so text cut short or padded shows up here.
    EXPECT_EQ (text.getNumBytesAsUTF8(), row.repaired.size()) << row.what;

    const auto strict = strictTextFromBytes (row.bytes);
    EXPECT_EQ (strict.has_value(), row.wellFormed) << row.what;
    if (strict)
    {
        EXPECT_EQ (strict->toStdString(), row.bytes) << row.what;
    }
}

// A replacement covers the longest valid beginning of a sequence. E2 82 could still become a
// character, so the pair costs one; C0 can start nothing, so C0 AF costs two.
INSTANTIATE_TEST_SUITE_P (Rows, Utf8TextRows,
    ::testing::Values (
        Row { "empty", "", true, "" },
        Row { "ASCII", "name=Ana", true, "name=Ana" },
        Row { "two, three and four bytes", "\xc3\xb1\xe2\x82\xac\xf0\x9f\x8e\xb8", true, "\xc3\xb1\xe2\x82\xac\xf0\x9f\x8e\xb8" },
        Row { "a stray continuation byte before a long run (the LAN request)", "\x80" + std::string (3000, 'A'), false, fffd + std::string (3000, 'A') },
        Row { "a lone lead byte at the end (a path's extension)", "song.wa\xc3", false, "song.wa" + fffd },
        Row { "a cut three-byte sequence is one replacement", "a\xe2\x82z", false, "a" + fffd + "z" },
        Row { "overlong slash", "\xc0\xaf", false, fffd + fffd },
        Row { "overlong NUL", "x\xc0\x80y", false, "x" + fffd + fffd + "y" },
        Row { "overlong three-byte", "\xe0\x80\xaf", false, fffd + fffd + fffd },
        Row { "UTF-16 surrogate", "\xed\xa0\x80", false, fffd + fffd + fffd },
        Row { "past U+10FFFF", "\xf4\x90\x80\x80", false, fffd + fffd + fffd + fffd },
        Row { "bytes that never start a sequence", "\xf5\xfe\xff", false, fffd + fffd + fffd },
        Row { "five-byte form", "\xf8\x88\x80\x80\x80", false, fffd + fffd + fffd + fffd + fffd }),
    [] (const auto& info) { return "row" + std::to_string (info.index); });

TEST (Utf8Text, ANulEndsTheTextAndStrictRefusesIt)
{
    // The explicit length 5 keeps the NUL and "cd"; built from the pointer alone, the string would
    // end at "ab".
    const std::string bytes ("ab\0cd", 5);
    EXPECT_EQ (textFromBytes (bytes).toStdString(), "ab");
    EXPECT_FALSE (strictTextFromBytes (bytes).has_value());
    EXPECT_EQ (textFromCString (nullptr), juce::String());
    EXPECT_EQ (textFromCString ("\x80\x80ok").toStdString(), fffd + fffd + "ok");
}

TEST (Utf8Text, RepairedTextSurvivesTheStringOperationsThatRanAwayOnRawBytes)
{
    // A path ending in a lone lead byte, and long runs of stray bytes: the operations that read
    // past the block or ran away on a raw copy now see well-formed text.
    const auto path = textFromBytes ("/tmp/" + std::string (2000, '\x80') + "x.m\xc3");
    EXPECT_EQ (juce::File (path).getFileExtension().toLowerCase(), ".m" + juce::String (juce::CharPointer_UTF8 (fffd.c_str())));
    // The index counts characters, not bytes: 5 for "/tmp/", then one replacement for each of the
    // 2000 stray bytes.
    EXPECT_EQ (path.indexOf ("x.m"), 5 + 2000);
}
} // namespace
