// The mixer's gain rule alone: solos, mutes, the internal sources that replace the song's click and
// guide stems, the pads under a solo and the count-in's two gains, one row per mixer situation.
#include "audio/engine/MixRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace quorvelle;

namespace
{
// Two stems, a click stem, a guide stem, the default metronome (0.5) and guide (1) levels, and
// the two pad slots at 0.8 and 0.6.
MixState baseState()
{
    // The two source flags are left at their defaults, which the first row of the table shows to
    // be internal: the click and guide stems come out at 0 while the metronome and guide play.
    MixState state;
    // The order must match the Stem enumerators below, since the rows and the checks index this
    // vector with them.
    state.tracks = { MixRules::track ("BASS"), MixRules::track ("KEYS"), MixRules::track ("CLICK"), MixRules::track ("CUES") };
    // The two pads get different levels, so a mix-up of the slots would fail the checks.
    state.pad1BaseGain = 0.8f;
    state.pad2BaseGain = 0.6f;
    return state;
}

// Unscoped on purpose of use: each enumerator converts to a plain index into MixState's tracks and
// into the tracks of the computed gains.
enum Stem : size_t { bass, keys, clickStem, guideStem };
} // namespace

// Each row edits its own fresh base state, runs the gain rule once and compares all ten resulting
// gains.
TEST (MixRules, SoloMuteAndSourceRulesOnEveryStage)
{
    // -6 dB as a linear factor, about 0.501; it differs from the default guide level of 1, so the
    // row using it shows that the set level reaches both the guide and the count-in voice.
    const float minus6 = std::pow (10.0f, -6.0f / 20.0f);
    struct Row
    {
        const char* name;
        std::function<void (MixState&)> apply;
        // The expected gains are filled by position, so their order here fixes the columns of the
        // table. The first four share their names with the enumerators, but only as members: the
        // lambdas below still index with the enumerators.
        float bass, keys, clickStem, guideStem, metronome, guide, pad1, pad2, countInClick, countInVoice;
    };
    // With an internal source the count-in column equals the live one: the click follows the
    // metronome, the voice follows the guide, solos and mutes included. Under SEQ it is 1 instead,
    // even with the click stem muted, where the metronome stays at 0.5 and the count-in click is
    // 1.
    const std::vector<Row> rows {
        { "defaults", [] (MixState&) {}, 1, 1, 0, 0, 0.5f, 1, 0.8f, 0.6f, 0.5f, 1 },
        { "soloed metronome silences stems and pads", [] (MixState& s) { s.metronomeSolo = true; },
          0, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0 },
        { "soloed stem silences metronome, guide and pads", [] (MixState& s) { s.tracks[bass].solo = true; },
          1, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
        { "muted and soloed stem plays", [] (MixState& s) { s.tracks[bass].mute = s.tracks[bass].solo = true; },
          1, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
        { "muted stem alone", [] (MixState& s) { s.tracks[keys].mute = true; }, 1, 0, 0, 0, 0.5f, 1, 0.8f, 0.6f, 0.5f, 1 },
        { "click stem soloed under INT stays silent and still silences the rest", [] (MixState& s) { s.tracks[clickStem].solo = true; },
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
        { "click stem soloed under SEQ plays; count-in click at 1",
          [] (MixState& s) { s.clickSourceInternal = false; s.tracks[clickStem].solo = true; }, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0 },
        { "click stem muted under SEQ", [] (MixState& s) { s.clickSourceInternal = false; s.tracks[clickStem].mute = true; },
          1, 1, 0, 0, 0.5f, 1, 0.8f, 0.6f, 1, 1 },
        { "guide under SEQ gives the count-in voice 1 and lets the guide stem play",
          [] (MixState& s) { s.guideSourceInternal = false; s.guideMute = true; s.metronomeMute = true; },
          1, 1, 0, 1, 0, 0, 0.8f, 0.6f, 0, 1 },
        { "soloed guide and metronome both play", [minus6] (MixState& s) { s.guideSolo = s.metronomeSolo = true; s.guideGain = minus6; },
          0, 0, 0, 0, 0.5f, minus6, 0, 0, 0.5f, minus6 },
        { "a stem's level passes through; a muted metronome under INT mutes the count-in click",
          [] (MixState& s) { s.tracks[keys].volume = 0.25f; s.metronomeMute = true; s.metronomeGain = 0.7f; },
          1, 0.25f, 0, 0, 0, 1, 0.8f, 0.6f, 0, 1 },
        { "a soloed stem at zero level still silences the others", [] (MixState& s) { s.tracks[keys].solo = true; s.tracks[keys].volume = 0; },
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto state = baseState();
        row.apply (state);
        const auto gains = MixRules::gains (state);

        // An assertion, since the indexing below would run past the end if a stem had no gain; the
        // later checks only record a failure, so one run reports every wrong gain of a row.
        ASSERT_EQ (gains.tracks.size(), state.tracks.size());
        EXPECT_FLOAT_EQ (gains.tracks[bass].gain, row.bass);
        EXPECT_FLOAT_EQ (gains.tracks[keys].gain, row.keys);
        EXPECT_FLOAT_EQ (gains.tracks[clickStem].gain, row.clickStem);
        EXPECT_FLOAT_EQ (gains.tracks[guideStem].gain, row.guideStem);
        EXPECT_FLOAT_EQ (gains.metronome, row.metronome);
        EXPECT_FLOAT_EQ (gains.guide, row.guide);
        EXPECT_FLOAT_EQ (gains.pad1, row.pad1);
        EXPECT_FLOAT_EQ (gains.pad2, row.pad2);
        EXPECT_FLOAT_EQ (gains.countInClick, row.countInClick);
        EXPECT_FLOAT_EQ (gains.countInVoice, row.countInVoice);
    }
}

// Which stems the internal sources replace: only the exact types, and each source only its own.
TEST (MixRules, OnlyTheExactClickAndGuideTypesAreReplacedByTheirOwnSource)
{
    const struct
    {
        const char* type;
        // The flag is expected only where the type matches and its own source is internal: CLICK
        // with just the guide internal stays audible, and so do "click" and "CLICK_2" with both
        // internal.
        bool clickInternal, guideInternal, forceSilenced;
    } cases[] = {
        { "CLICK", true, false, true },  { "CLICK", false, true, false }, { "CUES", false, true, true },
        { "CUES", true, false, false },  { "click", true, true, false }, { "CLICK_2", true, true, false },
        { "MELODIC", true, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.type) + " click=" + (c.clickInternal ? "INT" : "SEQ") + " guide=" + (c.guideInternal ? "INT" : "SEQ"));
        MixState state;
        // A level other than 1 shows that a stem left audible keeps its own volume, 0.9, rather
        // than being set to full.
        state.tracks = { MixRules::track (c.type, 0.9f) };
        state.clickSourceInternal = c.clickInternal;
        state.guideSourceInternal = c.guideInternal;
        const auto gains = MixRules::gains (state);
        EXPECT_EQ (gains.tracks[0].forceSilenced, c.forceSilenced);
        EXPECT_FLOAT_EQ (gains.tracks[0].gain, c.forceSilenced ? 0.0f : 0.9f);
        // A stem silenced by its source does not count as heard, but its solo still counts as a solo.
        state.tracks[0].solo = true;
        EXPECT_TRUE (MixRules::gains (state).anySolo);
        // The solo cannot lift the forced silence: a replaced stem stays at 0, while any other
        // soloed stem keeps its 0.9.
        EXPECT_FLOAT_EQ (MixRules::gains (state).tracks[0].gain, c.forceSilenced ? 0.0f : 0.9f);
    }
}

TEST (MixRules, WithoutStemsOnlyTheMetronomeAndGuideSolosCount)
{
    // A default state holds no stems, so any solo reported below can come only from the metronome
    // or guide flags.
    MixState state;
    EXPECT_FALSE (MixRules::gains (state).anySolo);
    EXPECT_TRUE (MixRules::gains (state).tracks.empty());
    state.guideSolo = true;
    const auto gains = MixRules::gains (state);
    EXPECT_TRUE (gains.anySolo);
    // The guide's solo shuts out the metronome and the pads just as a stem's solo would, even with
    // an empty track list.
    EXPECT_FALSE (gains.metronomePlays);
    EXPECT_TRUE (gains.guidePlays);
    EXPECT_FLOAT_EQ (gains.pad1, 0.0f);
}
