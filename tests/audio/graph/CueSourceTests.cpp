/*
 * Drives a CueAudioSource block by block and reads what it announced out of the rendered samples.
 * The fixture writes one tone per cue key, each at its own level, so the level of an onset names
 * the key and its position gives the start. Tests set tempo, sections, overrides or markers first,
 * then place the read position, then render, and blockHolding supplies the expected start. Log
 * lines, drained before they are counted, show which path was taken. Further tests cover loading,
 * unloading, rate conversion and memory, and count allocations on a rendering thread.
 */
#include "tests/support/AllocationCounter.h"
#include "SpokenAndClickFixtures.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/graph/CueAudioSource.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ThreadGate.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// In samples, about 21 ms at 48 kHz. This is well below the closest spacing of the spoken numbers,
// 12000 samples, so one sound has ended before the next begins.
constexpr int cueLength = 1000;

// The levels must stay distinct, because spoken() identifies a key by nothing else. A new key
// needs a level that no other entry uses.
const std::pair<const char*, float> cueKeys[] = {
    { "coro", 0.30f }, { "puente", 0.35f }, { "verso", 0.25f }, { "pre_coro", 0.28f }, { "cancion", 0.22f }, { "intro", 0.20f },
    { "2", 0.12f }, { "3", 0.13f }, { "4", 0.14f }, { "5", 0.15f }, { "6", 0.16f },
};

using CueSource = CueAudioSource;

struct Cues
{
    AssetFolders assets;
    CueSource source;
    // The source reads these through pointers, so a test can change one between two renders. The
    // defaults describe a playing transport with no count-in.
    std::atomic<bool> playing { true }, counting { false }, clickSection { false };
    juce::StringArray lines;
    const double rate;

    explicit Cues (double rateToUse = 48000.0) : rate (rateToUse)
    {
        // The files are written at the device rate, so the bank needs no conversion until a test
        // changes the rate.
        for (const auto& [key, amplitude] : cueKeys)
            AssetFolders::writeTone (assets.cues, juce::String (key) + ".wav", rate, cueLength, amplitude, 1, 700.0);
        source.transportPlayingFlag = &playing;
        source.countInRunningFlag = &counting;
        source.clickSectionActiveFlag = &clickSection;
        source.logCallback = [this] (const juce::String& line) { lines.add (line); };
        // 512 is the largest block that the tests render; some use 441 or 480.
        source.prepareToPlay (512, rate);
        source.loadCueSamples (assets.cues, plainDecoder());
    }

    // Renders on from wherever the source stands, so two calls in a row cover adjoining stretches
    // of the song. The last block is shorter when total is no multiple of block: 336000 samples in
    // blocks of 512 end with one of 128.
    juce::AudioBuffer<float> render (int total, int block)
    {
        juce::AudioBuffer<float> out (2, total);
        // Cleared first so that samples the source leaves untouched read as silence and not as
        // onsets.
        out.clear();
        for (int start = 0; start < total; start += block)
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, start, juce::jmin (block, total - start)));
        return out;
    }

    // Key and sample of every sound that starts.
    std::vector<std::pair<juce::String, int>> spoken (const juce::AudioBuffer<float>& out)
    {
        std::vector<std::pair<juce::String, int>> result;
        for (const auto& onset : findOnsets (out))
            result.push_back ({ keyOfAmplitude (cueKeys, onset.value), onset.sample });
        return result;
    }

    // Counts over all lines since the fixture was built, as the list is never emptied. The drain
    // comes first so that lines still queued by the audio path are included.
    int countLines (const char* utf8)
    {
        AudioThreadLog::shared().drain();
        const auto part = juce::String::fromUTF8 (utf8);
        int count = 0;
        for (const auto& line : lines)
            count += line.contains (part) ? 1 : 0;
        return count;
    }
};

// The first sample of the block (blocks of n from position 0) whose song times hold t.
int blockHolding (double t, double rate, double ratio, int n, int origin = 0)
{
    // The loop has no end condition, so t must not lie before the origin. With t = 8.0, ratio 1.25
    // and 48 kHz the trigger is sample 307200, and blocks of 441 give 696 * 441 = 306936. The end
    // of a block is exclusive, as in the scheduler.
    for (int start = origin;; start += n)
        if (t >= start / rate * ratio && t < (start + n) / rate * ratio)
            return start;
}

using Spoken = std::vector<std::pair<juce::String, int>>;
} // namespace

// The lead is a bar at the recorded 120 bpm, 2.0 s of song time, and only then is the result
// scaled by 150 / 120. A bar measured at 150 bpm would be 1.6 s and would put the cue at 6.72 s of
// output instead of 6.4. Intro stays silent because its trigger lies before the start position.
TEST (CueSource, AnnouncementsStartAtTheBlockHoldingTheirTriggerOneBarEarlyAtTheRecordedTempo)
{
    for (const double rate : { 44100.0, 48000.0 })
        for (const int block : { 441, 512 })
        {
            SCOPED_TRACE (std::to_string ((int) rate) + "/" + std::to_string (block));
            Cues c (rate);
            c.source.setOriginalBpm (120.0);
            c.source.setBpm (150.0);
            c.source.setSections (R"([{"name":"Intro","startTime":0},{"name":"Coro","startTime":10.0,"type":"chorus"}])");
            c.source.setNextReadPosition (0);
            const auto out = c.render ((int) (7.0 * rate), block);
            // 10.0 s - one bar (2.0 s) = 8.0 s of song time = 6.4 s of output at 150 bpm.
            EXPECT_EQ (c.spoken (out), (Spoken { { "coro", blockHolding (8.0, rate, 1.25, block) } }));
            // Checks the helper against the time worked out by hand, so that an error in
            // blockHolding cannot hide one in the source.
            EXPECT_NEAR (blockHolding (8.0, rate, 1.25, block) / rate, 6.4, (double) block / rate);
        }
}

// The section's own trigger time is used as it stands, with no bar taken off. It falls on sample
// 24000, which is the exclusive end of the fiftieth block of 480 and the first sample of the next
// one.
TEST (CueSource, ABlockEndingExactlyAtTheTriggerLeavesItToTheNextBlock)
{
    Cues c;
    c.source.setSections (R"([{"name":"Verso","startTime":1.0,"triggerTime":0.5}])");
    c.source.setNextReadPosition (0);
    const auto first = c.render (24000, 480); // ends exactly at 0.5 s
    EXPECT_TRUE (findOnsets (first).empty());
    const auto next = c.render (480, 480);
    EXPECT_EQ (c.spoken (next), (Spoken { { "verso", 0 } }));
}

// Playback starts at 12.0 s, between Verso and Puente, and Puente's trigger is at 18.0 s. Looping
// therefore speaks Verso, the section just passed, while a queued jump takes precedence over
// looping. The skip at 20.0 works although its sectionName is "x", so the start time selects the
// section, and it has no effect while looping.
TEST (CueSource, GuideStateChoosesTheSpokenSectionAndOverridesApplyToTheNormalPathOnly)
{
    const struct { bool looping; const char* queued; const char* overrides; const char* expected; const char* path; } cases[] = {
        { false, "", "", "puente", "path=NORMAL" },
        { true, "", "", "verso", "path=LOOP" },
        { true, "Puente", "", "puente", "path=JUMP" },
        { false, "", R"({"overrides":[{"sectionStartTime":20.0,"sectionName":"x","skip":true}]})", "", "SKIP cue for" },
        { true, "", R"({"overrides":[{"sectionStartTime":20.0,"skip":true}]})", "verso", "path=LOOP" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (std::string (k.path) + " " + k.overrides);
        Cues c;
        c.source.setSections (R"([{"name":"Verso","startTime":10.0},{"name":"Puente","startTime":20.0}])");
        c.source.setSectionOverrides (k.overrides);
        c.source.setNextReadPosition ((juce::int64) (12.0 * c.rate));
        c.source.updateGuideState (k.looping, false, k.queued);
        // Ends at 19.0 s, past the trigger at 18.0 and before Puente itself starts.
        const auto out = c.render ((int) (7.0 * c.rate), 512);
        const auto spoken = c.spoken (out);
        // An empty expected key means silence. The log check below then tells a deliberate skip
        // from a cue that was never reached.
        if (juce::String (k.expected).isEmpty())
            EXPECT_TRUE (spoken.empty());
        else
        {
            // Must be fatal, since the next lines index the first element.
            ASSERT_EQ (spoken.size(), 1u);
            EXPECT_EQ (spoken[0].first, k.expected);
            // The trigger is 6.0 s after the start position, sample 288000, so the sound starts
            // with the block at 562 * 512 = 287744.
            EXPECT_EQ (spoken[0].second, blockHolding (18.0 - 12.0, c.rate, 1.0, 512));
        }
        EXPECT_EQ (c.countLines (k.path), 1);
    }
}

TEST (CueSource, FullBarCountsQueueTheNumbersOfTheBar)
{
    // Constant timing counts quarters at 0.5 s, or 24000 samples. 6/8 counts eighths of 12000
    // samples, and 12/8 counts four groups of three eighths, 36000 samples each. In the beat-map
    // row the beat at 1.375 lies 0.375 s after the trigger, which is sample 18000 and falls in the
    // block at 37 * 480 = 17760. The map comes last so that rows without one can leave it out.
    const struct { int numerator, denominator; bool global, forced; std::vector<double> beats; Spoken expected; std::vector<TimeSignatureMapEntry> map; } cases[] = {
        { 4, 4, true, false, {}, { { "coro", 0 }, { "2", 24000 }, { "3", 48000 }, { "4", 72000 } } },
        { 6, 8, true, false, {}, { { "coro", 0 }, { "2", 12000 }, { "3", 24000 }, { "4", 36000 }, { "5", 48000 }, { "6", 60000 } } },
        { 12, 8, true, false, {}, { { "coro", 0 }, { "2", 36000 }, { "3", 72000 }, { "4", 108000 } } },
        { 3, 4, false, true, {}, { { "coro", 0 }, { "2", 24000 }, { "3", 48000 } } },
        { 3, 4, false, false, {}, { { "coro", 0 } } },
        // Beat-map timing: the beats after the trigger, at their own times.
        // Each number starts in the block that holds trunc((beat - trigger) x rate) after the announcement.
        { 4, 4, true, false, { 0.0, 0.5, 1.0, 1.375, 1.875, 2.5 }, { { "coro", 0 }, { "2", 17760 }, { "3", 41760 }, { "4", 72000 } } },
        // A beat map that ends before the bar does: constant timing for the whole bar.
        { 4, 4, true, false, { 0.0, 0.5, 1.0, 1.4 }, { { "coro", 0 }, { "2", 24000 }, { "3", 48000 }, { "4", 72000 } } },
        // A time-signature map in force: the bar counted is in the signature at the trigger (3/4 from 0.5 s).
        { 4, 4, true, false, {}, { { "coro", 0 }, { "2", 24000 }, { "3", 48000 } }, { { 0.0, 4, 4 }, { 0.5, 3, 4 } } },
        { 3, 4, true, false, {}, { { "coro", 0 }, { "2", 12000 }, { "3", 24000 }, { "4", 36000 }, { "5", 48000 }, { "6", 60000 } }, { { 0.0, 3, 4 }, { 0.9, 6, 8 } } },
        // A map of one entry is not in force: the fixed signature counts.
        { 4, 4, true, false, {}, { { "coro", 0 }, { "2", 24000 }, { "3", 48000 }, { "4", 72000 } }, { { 0.0, 3, 4 } } },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (std::to_string (k.numerator) + "/" + std::to_string (k.denominator) + " beats=" + std::to_string (k.beats.size())
                      + " map=" + std::to_string (k.map.size()));
        Cues c;
        c.source.setTimeSignature (k.numerator, k.denominator);
        c.source.setTimeSignatureMap (k.map);
        // Either this global switch or forceFullBar on the section is enough to count the bar.
        // With both off, the 3/4 row expects the name alone.
        c.source.setSectionAnnounceFullBar (k.global);
        c.source.setBeatmap (k.beats);
        // The trigger at 1.0 s falls on the first sample of a block of 480 at 48 kHz.
        c.source.setSections (R"([{"name":"Coro","startTime":8.0,"triggerTime":1.0}])");
        // A bare array is accepted here, while the guide-state test passes the same kind of list
        // inside an object with an "overrides" member.
        if (k.forced)
            c.source.setSectionOverrides (R"([{"sectionStartTime":8.0,"forceFullBar":true}])");
        c.source.setNextReadPosition (0);
        // Plays up to the trigger and drops the result, so sample 0 of the next render is the
        // announcement and the expected positions count from it.
        c.render (48000, 480);
        // Must outlast the latest number, which starts at 108000 in the 12/8 row.
        const auto out = c.render (150000, 480);
        EXPECT_EQ (c.spoken (out), k.expected);
    }
}

// The fade runs from 11.970 to 12.0 s in a straight line. Halfway, at 11.985, the level 0.5 has
// dropped to 0.25, and at 11.995 one sixth is left, 0.0833. At 11.969 it is still full.
TEST (CueSource, IndicationsPlayAtTheirMarkAndAreFadedOutOverThe30MsBeforeTheirTruncation)
{
    Cues c;
    // A constant level makes each output sample show the gain directly, which a tone would not.
    // The recording lasts 4 s, so without the truncation it would still sound at the end of the
    // render.
    auto level = makeSilence (1, (int) (4.0 * c.rate));
    for (int i = 0; i < level.getNumSamples(); ++i)
        level.setSample (0, i, 0.5f);
    const auto file = c.assets.temp / "indications/warn.wav";
    ASSERT_TRUE (writeAudioFile (file, level, c.rate, FixtureFormat::wav24));
    c.source.loadIndication ("warn", preparedIndication (file));
    c.source.setIndicationSchedule (juce::JSON::parse (
        R"([{"markerId":"m1","indicationId":"warn","playbackPositionSec":10.0,"truncateAtSec":12.0}])"));

    const int start = (int) (9.9 * c.rate);
    c.source.setNextReadPosition (start);
    const auto out = c.render ((int) (2.3 * c.rate), 512);
    // Turns song seconds into an index of the rendered buffer. It rounds because a product such as
    // 11.985 * 48000 may come out just below the whole number.
    auto at = [&] (double seconds) { return out.getSample (0, (int) std::llround (seconds * c.rate) - start); };
    const auto onsets = findOnsets (out);
    ASSERT_EQ (onsets.size(), 1u);
    // Blocks are counted from the start position and not from song time 0, so that position is
    // passed as the origin.
    EXPECT_EQ (onsets[0].sample + start, blockHolding (10.0, c.rate, 1.0, 512, start));
    EXPECT_NEAR (at (11.0), 0.5f, 1e-4f);
    EXPECT_NEAR (at (11.969), 0.5f, 1e-4f);
    EXPECT_NEAR (at (11.985), 0.25f, 0.01f);
    EXPECT_NEAR (at (11.995), 0.0833f, 0.01f);
    EXPECT_EQ (out.getMagnitude (0, (int) (12.0 * c.rate) - start + 1, out.getNumSamples() - ((int) (12.0 * c.rate) - start + 1)), 0.0f);
    EXPECT_FALSE (c.source.isIndicationPlaying());
    EXPECT_EQ (c.source.getCurrentIndicationId(), "");

    // Triggered directly it has no truncation point: it plays past 12.0 s.
    c.source.setNextReadPosition ((juce::int64) (11.5 * c.rate));
    EXPECT_TRUE (c.source.triggerIndication ("warn", ""));
    // An unknown id is refused and leaves the playing indication alone, as the render below shows.
    EXPECT_FALSE (c.source.triggerIndication ("nope", ""));
    const auto free = c.render ((int) (1.0 * c.rate), 512);
    EXPECT_NEAR (free.getSample (0, (int) (0.75 * c.rate)), 0.5f, 1e-4f);
}

// The three markers lie 100, 40 and 0.5 ms before the new position. The first is beyond the 50 ms
// window, so the cursor starts after it. The second is inside the window but too late to sound,
// and the third is close enough to fire at once.
TEST (CueSource, MarkersNearARepositionFireOrAreSkippedByTheirDistance)
{
    Cues c;
    const auto file = c.assets.cues.getChildFile ("coro.wav");
    c.source.loadIndication ("a", preparedIndication (file));
    const double t = 5.0;
    c.source.setIndicationSchedule (juce::JSON::parse (R"([
        {"indicationId":"a","playbackPositionSec":4.9,"truncateAtSec":null},
        {"markerId":"late","indicationId":"a","playbackPositionSec":4.96},
        {"markerId":"near","indicationId":"a","playbackPositionSec":4.9995}])"));
    c.source.setNextReadPosition ((juce::int64) (t * c.rate));
    EXPECT_EQ (c.source.getMarkerCursor(), 1); // 4.9 lies more than 50 ms back
    // One block is shorter than the 1000-sample recording, so the indication must still be playing
    // afterwards. The 2048 samples rendered later carry it past its end.
    const auto out = c.render (512, 512);
    EXPECT_EQ (c.spoken (out), (Spoken { { "coro", 0 } })); // only the marker within 1 ms
    EXPECT_EQ (c.source.getCurrentIndicationId(), "a");
    EXPECT_TRUE (c.source.isIndicationPlaying());
    c.render (2048, 512);
    EXPECT_EQ (c.source.getCurrentIndicationId(), ""); // the recording ended by itself
}

// The key lookup's log lines carry their arrows and dashes as written (they once reached the log
// read as Latin-1: "â\u0086\u0092 trying base without suffix").
TEST (CueSource, KeyLookupLinesKeepTheirNonAsciiText)
{
    Cues c;
    // Created after the fixture, so lines logged while the cues were loading are not captured and
    // each fragment can be expected exactly once.
    CapturingLogger log;
    EXPECT_EQ (c.source.getFilenameForSection ("Verso 2"), "verso");
    EXPECT_EQ (c.source.getFilenameForSection ("Nada"), "");
    for (const auto* fragment : { "normalized key=\"verso_2\"", "\u2192 trying base without suffix: \"verso\"",
                                  "\u2192 base match: \"verso\"", "\u2192 NO MATCH for \"nada\" \u2014 available keys: " })
        EXPECT_EQ (log.count (juce::String::fromUTF8 (fragment)), 1) << fragment << "\n" << log.text();
    // These two bytes are the UTF-8 form of the first character that an arrow turns into when its
    // bytes are read as Latin-1.
    EXPECT_EQ (log.count (juce::String::fromUTF8 ("\xc3\xa2")), 0) << log.text();
}

// Where JUCE's assertions are logged (the ThreadSanitizer tree), an assertion line fails the test
// that caused it, whichever logger is installed.
TEST (CueSource, JuceAssertionLinesFailTheTest)
{
    // The macro passes only if the statement causes the expected failure, so the test succeeds
    // because the assertion line was caught. The second case repeats this with a capturing logger
    // installed inside the statement.
    EXPECT_NONFATAL_FAILURE (juce::Logger::writeToLog ("JUCE Assertion failure in juce_String.cpp:327"), "juce_String.cpp:327");
    EXPECT_NONFATAL_FAILURE (
        {
            CapturingLogger log;
            juce::Logger::writeToLog ("JUCE Assertion failure in juce_String.cpp:327");
        },
        "juce_String.cpp:327");
}

// A line that overflows is cut at a character boundary, never inside one.
TEST (CueSource, LogLineTruncationKeepsWholeCharacters)
{
    // One byte of the capacity goes to the terminator. With 0, the first arrow ends exactly at the
    // limit. With 1 or 2, that many bytes remain, too few for the second arrow, which must be
    // dropped whole. With 3, both arrows fit.
    for (const int ascii : { 0, 1, 2, 3 })
    {
        SCOPED_TRACE (ascii);
        AudioLogLine line;
        line << std::string ((size_t) (AudioLogLine::capacity - 4 - ascii), 'x').c_str();
        line << "\u2192\u2192"; // three bytes each
        const juce::String text = line.toString();
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (line.c_str(), (int) std::strlen (line.c_str())));
        // Counts characters and not bytes, so a whole arrow adds one.
        EXPECT_EQ (text.length(), AudioLogLine::capacity - 4 - ascii + 1 + (ascii == 3 ? 1 : 0)) << text.getLastCharacters (4);
    }
}

TEST (CueSource, SectionNamesFindTheirSampleKeys)
{
    Cues c;
    // Names are trimmed, lowered and stripped of accents, with spaces turned into underscores, and
    // looked up whole before a suffix is dropped. "pre_coro" is thus found as it is, while "Verso
    // 2" becomes "verso_2" and falls back to "verso". "_2" has nothing left before its suffix and
    // finds no key.
    const struct { const char* name; const char* key; } cases[] = {
        { "Coro", "coro" }, { "Pre Coro", "pre_coro" }, { "Verso 2", "verso" }, { "coro_", "coro" }, { " Canción ", "cancion" },
        { "_2", "" }, { "pre_coro", "pre_coro" }, { "Nada", "" },
    };
    for (const auto& k : cases)
        EXPECT_EQ (c.source.getFilenameForSection (juce::String::fromUTF8 (k.name)), juce::String (k.key)) << k.name;

    // The audio-thread trigger uses the same rule.
    EXPECT_TRUE (c.source.triggerCueByName ("Verso 2"));
    EXPECT_FALSE (c.source.triggerCueByName ("Nada"));
    EXPECT_EQ (c.countLines ("fileKey=\"verso\" → FIRED"), 1);
    EXPECT_EQ (c.countLines ("triggerCueByName(\"Nada\") → NO file key"), 1);
}

// Each mono cue takes 1000 * 4 = 4000 bytes, or 44000 for the eleven keys. At 44.1 kHz a converted
// copy of 918 + 16 = 934 samples, 3736 bytes, comes on top of each decoded one, which makes 85096
// in all.
TEST (CueSource, MemoryCountsSharedBuffersOnceAndRateChangesRebuildFromTheDecodedBank)
{
    Cues c;
    const int64_t perSample = (int64_t) cueLength * 4;
    const auto keys = (int64_t) std::size (cueKeys);
    EXPECT_EQ (c.source.getMemoryUsage(), keys * perSample); // same rate: decoded and converted are one buffer

    c.source.prepareToPlay (512, 44100.0);
    const int64_t converted = (int64_t) ((int) (cueLength * 44100.0 / 48000.0) + 16) * 4;
    EXPECT_EQ (c.source.getMemoryUsage(), keys * (perSample + converted));
    const auto coro = c.source.getCueSampleBank().snapshot()->at ("coro");
    EXPECT_EQ (coro->getNumSamples(), (int) (cueLength * 44100.0 / 48000.0) + 16);
}

// Both ids use the same recording, so only the id can tell them apart. No block is rendered, so
// the playing state has to change within the calls themselves.
TEST (CueSource, UnloadingThePlayingIndicationStopsItAndAnotherDoesNot)
{
    Cues c;
    const auto file = c.assets.cues.getChildFile ("coro.wav");
    c.source.loadIndication ("a", preparedIndication (file));
    c.source.loadIndication ("b", preparedIndication (file));
    EXPECT_TRUE (c.source.triggerIndication ("a", "m"));
    c.source.unloadIndication ("b");
    EXPECT_TRUE (c.source.isIndicationPlaying());
    c.source.unloadIndication ("a");
    EXPECT_FALSE (c.source.isIndicationPlaying());
    EXPECT_FALSE (c.source.triggerIndication ("a", "m"));

}

// The cue bank is decoded and converted with no lock held: installing, unloading and clearing an
// indication, and a device's rate change, go on while the bank's decode waits, and the bank then
// installs at the rate in force.
TEST (CueSource, IndicationCallsAndARateChangeNeverWaitForTheBanksDecode)
{
    Cues c;
    const auto file = c.assets.cues.getChildFile ("verso.wav");
    ThreadGate gate;
    const auto plain = plainDecoder();
    std::thread loader ([&]
    {
        c.source.loadCueSamples (c.assets.cues, [&] (const juce::File& f, juce::AudioBuffer<float>& decoded, double& fileRate, bool& unreadable)
        {
            // Holds the loader inside its decode until the gate opens, which keeps the load
            // unfinished while the other calls run.
            gate.pass();
            return plain (f, decoded, fileRate, unreadable);
        });
    });
    // Without this wait the calls below could run before the decode has begun and would prove
    // nothing.
    ASSERT_TRUE (gate.waitUntilReached());

    // On a thread of their own, so that a wait shows as a failure rather than a hang.
    std::atomic<bool> answered { false };
    std::thread caller ([&]
    {
        EXPECT_TRUE (c.source.loadIndication ("a", preparedIndication (file)));
        c.source.unloadIndication ("a");
        c.source.clearIndications();
        EXPECT_TRUE (c.source.loadIndication ("b", preparedIndication (file)));
        c.source.prepareToPlay (512, 44100.0);
        // Set last, so it is true only once all the calls above have returned.
        answered = true;
    });
    const bool inTime = waitUntil ([&] { return answered.load(); });
    // Opened whatever the result, so that both threads can finish and be joined. The outcome was
    // taken before this, while the decode was still held.
    gate.open();
    caller.join();
    loader.join();
    EXPECT_TRUE (inTime) << "an indication call or the rate change waited for the bank's decode";

    EXPECT_FALSE (c.source.hasIndication ("a"));
    EXPECT_TRUE (c.source.hasIndication ("b"));
    const auto bank = c.source.getCueSampleBank().snapshot();
    ASSERT_EQ (bank->size(), std::size (cueKeys));
    // The load began at 48 kHz and the rate changed during the decode, so the installed length
    // must be the one for 44.1 kHz.
    EXPECT_EQ (bank->at ("coro")->getNumSamples(), samples::convertedLength (cueLength, 48000.0, 44100.0));
}

// The message thread converts nothing: a recording converted for another rate than the one in force
// is handed back untouched (its owner converts it again off that thread), and one converted for the
// rate in force is installed as it was given.
TEST (CueSource, AnIndicationConvertedForAnotherRateIsHandedBack)
{
    Cues c;
    const auto file = c.assets.temp / "at44k.wav";
    ASSERT_TRUE (AssetFolders::writeTone (file.getParentDirectory(), file.getFileName(), 44100.0, 4410, 0.4f));
    auto prepared = preparedIndication (file);
    // The case depends on this: the recording is prepared at its file's rate while the source runs
    // at 48 kHz.
    ASSERT_EQ (prepared.convertedRate, 44100.0);
    EXPECT_FALSE (c.source.loadIndication ("x", prepared));
    EXPECT_FALSE (c.source.hasIndication ("x"));

    juce::String why;
    // The converted buffer and convertedRate must change together, as the rate describes that
    // buffer. The decoded recording is reused unchanged.
    prepared.converted = samples::convertChecked (prepared.decoded.buffer, 44100.0, c.rate, why);
    prepared.convertedRate = c.rate;
    ASSERT_NE (prepared.converted, nullptr) << why;
    EXPECT_TRUE (c.source.loadIndication ("x", prepared));
    EXPECT_TRUE (c.source.triggerIndication ("x", ""));
}

// During the count-in two seconds are rendered, past the trigger at 1.0 s, yet nothing sounds and
// the position stays at 0. The offset then delays song time 0 by 300 samples, so the first block
// holds only 212 samples of song. Later blocks start at 212 + k * 512, the trigger falls in the
// one at 47828, and in the output that is 48128.
TEST (CueSource, GatesHoldThePositionAndTheStartOffsetDelaysTheTimeline)
{
    Cues c;
    c.source.setSections (R"([{"name":"Coro","startTime":3.0,"triggerTime":1.0}])");
    c.source.setNextReadPosition (0);
    c.counting = true;
    EXPECT_TRUE (findOnsets (c.render (96000, 512)).empty());
    EXPECT_EQ (c.source.getNextReadPosition(), 0);
    c.counting = false;
    c.source.setStartOffset (300);
    const auto out = c.render (96000, 512);
    EXPECT_EQ (c.spoken (out), (Spoken { { "coro", 300 + blockHolding (1.0, c.rate, 1.0, 512, 512 - 300) } }));
    EXPECT_EQ (c.source.getNextReadPosition(), 96000 - 300);
}

TEST (CueSource, TheAudioThreadNeitherAllocatesNorFreesEvenWhenAnIndicationWasReplaced)
{
    Cues c;
    const auto file = c.assets.cues.getChildFile ("puente.wav");
    c.source.loadIndication ("warn", preparedIndication (file));
    c.source.setSectionAnnounceFullBar (true);
    c.source.setSections (R"([{"name":"Intro","startTime":0},{"name":"Coro","startTime":2.0},{"name":"Verso 2","startTime":4.0}])");
    c.source.setIndicationSchedule (juce::JSON::parse (R"([{"markerId":"m","indicationId":"warn","playbackPositionSec":0.5,"truncateAtSec":0.51}])"));
    c.source.setNextReadPosition (0);
    ASSERT_TRUE (c.source.triggerIndication ("warn", ""));
    // Clears what was parked during the setup, so the count checked at the end comes from what
    // happens after this point.
    c.source.releaseParkedBuffers();
    // The playing recording is replaced: the voice now holds the only reference to the old one.
    c.source.loadIndication ("warn", preparedIndication (c.assets.cues.getChildFile ("verso.wav")));

    // Built and staged before the audio thread starts, so that the thread only has to apply it.
    SongTimingUpdate next;
    next.beatmap.beatTimes = { 0.0, 0.5, 1.0, 1.5, 2.0 };
    next.sections = { { "Puente", "", 3.0, 0.0 } };
    next.replaceSections = true;
    c.source.stageSongTiming (std::move (next));

    juce::AudioBuffer<float> out (2, 441);
    const juce::String warningSection ("Coro"); // the engine holds its section names
    // Starts at -1 so that a thread which never stored its result cannot pass as zero.
    long long counted = -1;
    std::thread audio ([&]
    {
        // Created inside the thread, after the buffer, the name and the staged timing have been
        // allocated.
        AllocationCounter counter;
        for (int b = 0; b < 600; ++b)
        {
            // By this block 2.76 s have been played. The new timing is applied between two blocks
            // together with a seek to 0, so the remaining 300 blocks play the new section's cue.
            if (b == 300)
            {
                c.source.applyStagedSongTiming();
                c.source.pendingSeekSeconds = 0.0;
            }
            if (b == 450)
                c.source.triggerCueByName (warningSection);
            c.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 441));
        }
        counted = counter.allocations() + counter.frees();
    });
    audio.join();
    EXPECT_EQ (counted, 0);
    EXPECT_GT (c.source.releaseParkedBuffers(), 0); // freed here, on the message thread
    EXPECT_TRUE (c.source.collectSongTiming());
    // These lines prove that the loop went through the new section, the full-bar count and the
    // trigger by name. Without them, zero allocations could simply mean that little had run.
    EXPECT_GE (c.countLines ("[LOOP-AUDIT] CUE-TRIGGER path=NORMAL | target=\"Puente\""), 1);
    EXPECT_GE (c.countLines ("[FULL-BAR] beatmap"), 1);
    EXPECT_EQ (c.countLines ("fileKey=\"coro\" → FIRED"), 1);
}
