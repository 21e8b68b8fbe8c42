// The click and count settings alone, with the engine's hooks played by the test (no click or cue
// source, a settings file in a temporary folder): the time signature's checks, the bad entries of
// a signature map and of the accent ranges dropped, and the two switches saved at each change.
#include "audio/engine/ClickSettings.h"

#include "platform/FrontEndHost.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace quorvelle;

namespace
{
struct Fixture
{
    int numerator = 4, denominator = 4;
    bool countInEnabled = true;
    juce::StringArray lines;
    CheckedPropertiesFile* file = nullptr;
    ClickSettings settings { hooks(), numerator, denominator, countInEnabled };

    ClickSettings::Hooks hooks()
    {
        ClickSettings::Hooks h;
        h.metronome = [] { return nullptr; };
        h.cue = [] { return nullptr; };
        h.settingsFile = [this] { return file; };
        h.debugLog = [this] (const juce::String& line) { lines.add (line); };
        return h;
    }
};

juce::PropertiesFile::Options settingsOptions (int millisecondsBeforeSaving)
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = millisecondsBeforeSaving;
    return options;
}

TEST (ClickSettings, TimeSignatureBelowOneOrUnchangedIsRefused)
{
    Fixture f;
    const struct
    {
        int n, d;
        bool taken;
        int numerator, denominator;
    } rows[] = {
        { 4, 4, false, 4, 4 }, // unchanged
        { 0, 4, false, 4, 4 },  { 3, 0, false, 4, 4 }, { -3, 8, false, 4, 4 },
        { 6, 8, true, 6, 8 },   { 6, 8, false, 6, 8 }, { 7, 8, true, 7, 8 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.n) + "/" + juce::String (row.d));
        EXPECT_EQ (f.settings.setTimeSignature (row.n, row.d), row.taken);
        EXPECT_EQ (f.numerator, row.numerator);
        EXPECT_EQ (f.denominator, row.denominator);
    }
    EXPECT_TRUE (f.lines.contains ("[CLICK-CPP] AudioEngine::setTimeSignature ignored 0/4"));
    EXPECT_TRUE (f.lines.contains ("[CLICK-CPP] AudioEngine::setTimeSignature 7/8"));
}

TEST (ClickSettings, SignatureMapDropsEntriesBelowOneAndKeepsTheOrder)
{
    const struct
    {
        const char* json;
        std::vector<TimeSignatureMapEntry> kept;
        int dropped;
    } rows[] = {
        { R"([{"time":0,"numerator":3,"denominator":4},{"time":8.5,"numerator":7,"denominator":8}])", { { 0.0, 3, 4 }, { 8.5, 7, 8 } }, 0 },
        { R"([{"time":0,"numerator":0,"denominator":4},{"time":2,"numerator":5,"denominator":4},{"time":4,"numerator":6,"denominator":-8}])",
          { { 2.0, 5, 4 } }, 2 },
        // Missing numbers read as 0 and go; a missing time reads as the song's start.
        { R"([{"time":1},{"numerator":2,"denominator":2}])", { { 0.0, 2, 2 } }, 1 },
        { R"({"time":0,"numerator":3,"denominator":4})", {}, 0 }, // not an array
        { R"([])", {}, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.json);
        int dropped = -1;
        const auto kept = ClickSettings::readTimeSignatureMap (juce::JSON::parse (row.json), dropped);
        EXPECT_EQ (dropped, row.dropped);
        ASSERT_EQ (kept.size(), row.kept.size());
        for (size_t i = 0; i < kept.size(); ++i)
        {
            EXPECT_DOUBLE_EQ (kept[i].time, row.kept[i].time);
            EXPECT_EQ (kept[i].numerator, row.kept[i].numerator);
            EXPECT_EQ (kept[i].denominator, row.kept[i].denominator);
        }
    }

    Fixture f;
    f.settings.setTimeSignatureMap (juce::JSON::parse (rows[1].json));
    EXPECT_EQ (f.lines, juce::StringArray ({ "[CLICK-CPP] setTimeSignatureMap dropped 2 entries below 1",
                                             "[CLICK-CPP] setTimeSignatureMap entries=1 first=5/4@2.000s" }));
}

TEST (ClickSettings, AccentRangesNeedAStartAndAnEnd)
{
    const struct
    {
        const char* json;
        size_t kept;
    } rows[] = {
        { R"({"ranges":[{"start":10,"end":12},{"start":20}]})", 1 },
        { R"([{"start":1,"end":2},{"end":4},{"start":3,"end":4}])", 2 },
        { R"({"action":"SET_CLICK_ACCENT_SUPPRESS_RANGES"})", 0 },
        { "not json", 0 },
    };
    for (const auto& row : rows)
        EXPECT_EQ (ClickSettings::readAccentSuppressRanges (juce::JSON::parse (row.json)).size(), row.kept) << row.json;
}

// The ranges are read from the request's values as the front end's line gave them, never from a
// text of them parsed again: the int64 minimum and maximum arrive as those numbers.
TEST (ClickSettings, AccentRangesTakeTheSentValues)
{
    const std::string line = R"({"action":"SET_CLICK_ACCENT_SUPPRESS_RANGES","ranges":[)"
                             R"({"start":-9223372036854775808,"end":9223372036854775807},{"start":1.5,"end":2.25}]})";
    const auto request = platform::parseJsonLine (line.data(), line.size());
    ASSERT_TRUE (request.has_value());
    const auto ranges = ClickSettings::readAccentSuppressRanges (*request);
    ASSERT_EQ (ranges.size(), 2u);
    EXPECT_EQ (ranges[0].start, (double) std::numeric_limits<juce::int64>::min());
    EXPECT_EQ (ranges[0].end, (double) std::numeric_limits<juce::int64>::max());
    EXPECT_EQ (ranges[1].start, 1.5);
    EXPECT_EQ (ranges[1].end, 2.25);
}

TEST (ClickSettings, EachSwitchChangeIsOnDiskAtOnce)
{
    test::TempFolder tmp;
    const auto path = tmp / "audio-settings.xml";
    Fixture f;
    // The file's own delayed save never runs here (no message loop): only a save at once counts.
    CheckedPropertiesFile file (path, settingsOptions (3000));
    f.file = &file;

    const auto onDisk = [&path] (const char* key)
    {
        juce::PropertiesFile reader (path, settingsOptions (-1));
        return reader.containsKey (key) ? juce::String (reader.getBoolValue (key) ? "true" : "false") : juce::String ("absent");
    };
    const struct
    {
        bool countIn, fullBar;
    } changes[] = { { false, true }, { true, true }, { true, false }, { false, false } };
    for (const auto& change : changes)
    {
        f.settings.setCountInEnabled (change.countIn);
        EXPECT_EQ (onDisk ("countInEnabled"), change.countIn ? "true" : "false");
        f.settings.setSectionAnnounceFullBar (change.fullBar);
        EXPECT_EQ (onDisk ("sectionAnnounceFullBar"), change.fullBar ? "true" : "false");
        EXPECT_EQ (f.settings.countInEnabled, change.countIn);
    }
}

TEST (ClickSettings, WithoutASettingsFileTheSwitchStillTakes)
{
    Fixture f;
    f.settings.setCountInEnabled (false);
    EXPECT_FALSE (f.settings.countInEnabled);
    f.settings.setSectionAnnounceFullBar (true); // no cue source, no file: nothing to reach, no crash
    f.settings.setClickAccentSuppressRanges (juce::JSON::parse (R"([{"start":1,"end":2}])"));
    f.settings.updateCueSections (juce::Array<juce::var>());
}
} // namespace
