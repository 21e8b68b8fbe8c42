// XML text from outside reaches JUCE's reader only when the reader can finish it: a processing
// instruction after the declaration (the reader loops for ever on one followed by text) or a
// document type (whose entities could bring one back) is refused before the reader runs.
#include "platform/XmlText.h"

#include <gtest/gtest.h>

namespace
{
struct Case
{
    const char* name;
    const char* text;
    bool read;      // handed to the reader
    const char* tag; // the root it parses to; nullptr: none
};

class XmlTextTest : public ::testing::TestWithParam<Case>
{
};

TEST_P (XmlTextTest, RefusesWhatTheReaderCannotFinish)
{
    const auto& c = GetParam();
    EXPECT_EQ (quorvelle::platform::isXmlTextJuceMayRead (c.text), c.read);
    // Runs the reader on every text it accepts; one it would loop on never gets here.
    const auto parsed = quorvelle::platform::parseXmlText (juce::String::fromUTF8 (c.text));
    if (c.tag == nullptr)
        EXPECT_EQ (parsed, nullptr);
    else
    {
        ASSERT_NE (parsed, nullptr);
        EXPECT_EQ (parsed->getTagName(), c.tag);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Texts, XmlTextTest,
    ::testing::Values (
        Case { "plain", "<PROPERTIES><VALUE name=\"a\" val=\"b\"/></PROPERTIES>", true, "PROPERTIES" },
        Case { "declaration first", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DEVICESETUP deviceType=\"ALSA\"/>", true,
               "DEVICESETUP" },
        Case { "comment before text", "<A><!--c-->t</A>", true, "A" },
        Case { "escaped instruction in a value", "<A v=\"&lt;?x?&gt;\">t</A>", true, "A" },
        Case { "instruction before text", "<PROPERTIES><??>P", false, nullptr },
        Case { "instruction between texts", "<A>t<?x?>P</A>", false, nullptr },
        Case { "second declaration", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><A/>", false, nullptr },
        Case { "declaration not closed", "<?xml version=\"1.0\"<A/>", false, nullptr },
        Case { "document type", "<!DOCTYPE A [<!ENTITY e \"&#60;?x?&#62;t\">]><A>&e;</A>", false, nullptr },
        Case { "document type in lower case", "<A><!doctype x></A>", false, nullptr },
        Case { "whole references", "<A v=\"&amp;&QUOT;&#10;&#x1F3B8;\">&lt;&gt;&apos;</A>", true, "A" },
        Case { "cut hexadecimal reference at the end", "<A>t&#x", false, nullptr },
        Case { "hexadecimal reference without digits", "<A>&#x;</A>", false, nullptr },
        Case { "decimal reference without its semicolon", "<A>&#12 </A>", false, nullptr },
        Case { "bare ampersand", "<A>a & b</A>", false, nullptr },
        Case { "unknown entity", "<A>&nbsp;</A>", false, nullptr }),
    [] (const auto& info)
    {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (! std::isalnum ((unsigned char) ch))
                ch = '_';
        return name;
    });
} // namespace
