// The next song's mix and routing heard from outside: the program (`--bridge-stdio`) on jackd's
// dummy backend, its first four outputs recorded by a JACK client of the test's own. The keys, click
// and guide buses play on outputs 3-4 (the in-ear mix), the bass bus stands at -100 dB; song A plays,
// and song B, whose stems are tones of their own, follows it on an on-time hand-off (the message
// thread free, or held across A's end) or on an activation under the playing song. On B's
// SESSION_LOADED the front end sends B's saved mix. Each output is judged from B's first sample, stem
// by stem.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "FreezerGroup.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedDebugLog.h"
#include "TypedSongEvents.h"
#include "ValueStems.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
constexpr int block = 256; // the dummy server's period

// Song A: 4 s of one stem on the drums bus (the main outputs) whose sample i holds 1 + i % 16000, so
// that the take places A's every sample and its last one.
constexpr int aLength = 4 * 48000;
int aValue (int i) { return 1 + i % 16000; }
// B plays from 1 s into its stems.
constexpr double bStartPosition = 1.0;

// Every stem of B is a tone at a frequency of its own, on a grid the analysis windows hold whole
// periods of, far enough apart that one stem's level changes do not show in another's measure.
constexpr int window = 960, hop = 480; // 20 ms Hann windows, every 10 ms
constexpr float toneLevel = 0.1f;
// Below this a stem counts as not heard: 20 dB under its tone. A level that changes at once (the
// opening's stems switch to the song's mix without a ramp) spreads a little of its tone over every
// frequency of the window that holds the change: up to 0.004 was seen there.
constexpr double unheard = 0.01;
// A stem heard at its level is within this share of it: 10 %, where a block missing from a window or
// the wrong level (a stem at its bus's level twice, or not at its own) is 25 % or more; the windows
// that hold another stem's change at once were seen 6 % off.
constexpr double levelTolerance = 0.1;

enum class Role
{
    audible,  // on the mains at -6 dB (the preload's level and the mix's)
    muted,    // on the mains; muted by the mix
    lowered,  // on the mains; at -100 dB in the mix
    lead,     // on the mains; soloed by the mix in a variant
    keys,     // on the keys bus (outputs 3-4)
    bass,     // on the bass bus, at -100 dB
    click,    // a CLICK stem (the click bus, outputs 3-4)
    guide,    // a CUES stem (the guide bus, outputs 3-4)
    silent,   // marked silent by the preload ("overlayVolumeDb" -100)
};

struct Stem
{
    Role role;
    const char* id;
    const char* instrument;
    double frequency;
    double preloadDb;
};

const Stem stems[] = {
    { Role::audible, "audible", "GUITAR_AC", 600.0, -6.0 },
    { Role::muted, "muted", "STRINGS", 1200.0, 0.0 },
    { Role::lowered, "lowered", "HORNS", 1800.0, 0.0 },
    { Role::lead, "lead", "PIANO", 2400.0, 0.0 },
    { Role::keys, "keys", "KEYS", 3000.0, 0.0 },
    { Role::bass, "bass", "BASS", 3600.0, 0.0 },
    { Role::click, "click", "CLICK", 4200.0, 0.0 },
    { Role::guide, "guide", "CUES", 4800.0, 0.0 },
    { Role::silent, "silent", "VOCALS", 5400.0, 0.0 },
};

double gainOf (double db) { return std::pow (10.0, db / 20.0); }

// Each stem starts at a phase of its own, so that no output of B begins on a zero.
double phaseOf (size_t stem) { return 0.4 + 0.9 * (double) stem; }

// B's stem `index` as a stereo 16-bit WAV of `seconds`, and its track object for the preload.
juce::var toneStem (const TempFolder& temp, size_t index, double seconds)
{
    const auto& stem = stems[index];
    juce::AudioBuffer<float> buffer (2, (int) (seconds * rate));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const auto value = toneLevel * (float) std::sin (2.0 * juce::MathConstants<double>::pi * stem.frequency * i / rate + phaseOf (index));
        buffer.setSample (0, i, value);
        buffer.setSample (1, i, value);
    }
    const auto file = temp / (juce::String (stem.id) + ".wav");
    EXPECT_TRUE (writeAudioFile (file, buffer, rate, FixtureFormat::wav16));
    auto track = makeObject ({ { "id", stem.id }, { "name", stem.id }, { "url", "file://" + file.getFullPathName() },
                               { "instrumentType", stem.instrument }, { "volume", stem.preloadDb } });
    if (stem.role == Role::silent)
        track.getDynamicObject()->setProperty ("overlayVolumeDb", -100.0);
    return track;
}

enum class Road { handOff, activation };
enum class Hold { none, acrossSongEnd };

struct Row
{
    const char* name;
    Road road;
    Hold hold;
    bool solo; // the mix solos the lead stem
};

// B's saved mix as the front end sends it: the muted stem muted, the lowered one at -100 dB, every
// other stem at the preload's level, the lead soloed in the variant; the bus levels as they stand.
juce::var mixOf (bool solo)
{
    juce::Array<juce::var> tracks;
    for (const auto& stem : stems)
        tracks.add (makeObject ({ { "id", stem.id }, { "volume", stem.role == Role::lowered ? -100.0 : stem.preloadDb },
                                  { "muted", stem.role == Role::muted || stem.role == Role::silent },
                                  { "soloed", solo && stem.role == Role::lead } }));
    const juce::Array<juce::var> buses { makeObject ({ { "groupId", "keys" }, { "volume", 0.0 } }),
                                         makeObject ({ { "groupId", "bass" }, { "volume", -100.0 } }) };
    return makeObject ({ { "action", "BATCH_MIX_STATE" }, { "tracks", tracks }, { "buses", buses } });
}

// When a stem is heard on a pair of outputs, from B's first sample on.
enum class Heard { never, throughout, untilTheMix };

Heard expected (const Stem& stem, bool inEar, bool solo)
{
    switch (stem.role)
    {
        case Role::audible:
            return inEar ? Heard::never : solo ? Heard::untilTheMix : Heard::throughout;
        case Role::muted:
        case Role::lowered:
            return inEar ? Heard::never : Heard::untilTheMix;
        case Role::lead:
            return inEar ? Heard::never : Heard::throughout;
        case Role::keys:
        case Role::click:
        case Role::guide:
            return ! inEar ? Heard::never : solo ? Heard::untilTheMix : Heard::throughout;
        case Role::bass:
        case Role::silent:
            return Heard::never;
    }
    return Heard::never;
}

// The level of each stem's tone in Hann windows of a recorded channel: 1.0 for a tone at full scale.
class ToneMeter
{
public:
    ToneMeter()
    {
        double sum = 0.0;
        hann.resize (window);
        for (int n = 0; n < window; ++n)
            sum += hann[(size_t) n] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * n / window);
        for (const auto& stem : stems)
        {
            std::vector<double> c (window), s (window);
            for (int n = 0; n < window; ++n)
            {
                const auto w = 2.0 / sum * hann[(size_t) n];
                c[(size_t) n] = w * std::cos (2.0 * juce::MathConstants<double>::pi * stem.frequency * n / rate);
                s[(size_t) n] = w * std::sin (2.0 * juce::MathConstants<double>::pi * stem.frequency * n / rate);
            }
            cosines.push_back (std::move (c));
            sines.push_back (std::move (s));
        }
    }

    double level (const std::vector<float>& samples, size_t from, size_t stem) const
    {
        double re = 0.0, im = 0.0;
        for (size_t n = 0; n < (size_t) window; ++n)
        {
            re += samples[from + n] * cosines[stem][n];
            im += samples[from + n] * sines[stem][n];
        }
        return std::sqrt (re * re + im * im);
    }

private:
    std::vector<double> hann;
    std::vector<std::vector<double>> cosines, sines;
};

// A recorded channel as the 16-bit values the value stems hold.
int valueAt (const std::vector<float>& samples, size_t k) { return (int) std::lround ((double) samples[k] * 32768.0); }

// Where A's samples start on `samples`: found from its half second from its sample 12000 on
// (past where a start may ramp); npos when A was not heard.
size_t aStartIn (const std::vector<float>& samples)
{
    const int first = 12000, length = 24000;
    for (size_t k = 0; k + (size_t) length <= samples.size(); ++k)
    {
        int j = 0;
        while (j < length && valueAt (samples, k + (size_t) j) == aValue (first + j))
            ++j;
        if (j == length)
            return k - (size_t) first;
    }
    return std::string::npos;
}

// Waits for a PLAYBACK_UPDATE that plays at `seconds` or later.
bool waitUntilPlayingAt (ProgramProcess& program, double seconds, size_t from)
{
    return program.waitForEvent ([seconds] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", -1.0) >= seconds;
    }, eventMs, from).has_value();
}

// Waits for a DEBUG_LOG line that contains `text`.
bool waitForLog (ProgramProcess& program, const std::string& text, size_t from)
{
    return program.waitForEvent ([&] (const juce::var& e)
    {
        const auto line = typedDebugLog (e);
        return line.has_value() && line->find (text) != std::string::npos;
    }, eventMs, from).has_value();
}

// Sends TEST_CONNECTION and waits for its answer: every action sent before it has been carried out.
bool roundTrip (ProgramProcess& program)
{
    const auto before = program.lines().size();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    return program.waitForEvent ([] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }, eventMs, before)
        .has_value();
}

// One road into B, played and recorded: where in the take the test saw B's SESSION_LOADED, sent the
// mix and had the program's answer after it, and the hold's span.
struct Take
{
    std::vector<std::vector<float>> outputs;
    int64_t sessionAt = -1, mixSentAt = -1, mixReachedBy = -1, mixTakenBy = -1, heldAt = -1, releasedAt = -1;
    int gaps = 0;
};

// The mix is in force at the latest this long after the test sent it: eight blocks (43 ms), for the
// line to reach the program's message thread and the mix to be set there (a few milliseconds on a
// free machine), the block that takes it, and the stems' 20 ms ramp (four blocks). A loaded machine
// holds that thread back, before the mix or in the middle of it: where the program answered the
// request sent after the mix only later, five blocks (the taking block and the ramp) count from that
// answer. The test prints when the thread came to the mix and when it was done with it.
constexpr int64_t mixMargin = 8 * block, afterAnswer = 5 * block;
inline int64_t mixBound (const Take& take) { return std::max (take.mixSentAt + mixMargin, take.mixTakenBy + afterAnswer); }
// Judged this long past the later of B's takeover from its opening and the mix's bound.
constexpr double judgedSeconds = 1.0;

void playRoad (const Row& row, FreezerGroup* freezer, Take& take)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-next-mix", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    ASSERT_TRUE ((temp / "home").createDirectory());
    EndedProgram program ({ "--bridge-stdio" }, ProgramProcess::programPath(), { "HOME=" + (temp / "home").getFullPathName().toStdString() });
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    // The song's click and guide stems are the click and the guide; the engine's own click and cues
    // stay silent, and no count comes before a song.
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"UPDATE_METRONOME","volume":-100})"));
    program.send (std::string (R"({"action":"SET_GUIDE_VOLUME","volume":-100})"));
    program.send (std::string (R"({"action":"SET_CLICK_SOURCE","source":"SEQ"})"));
    program.send (std::string (R"({"action":"SET_GUIDE_SOURCE","source":"SEQ"})"));
    program.send (std::string (R"({"action":"SET_BUS_VOLUME","groupId":"bass","volume":-100})"));
    const auto routingFrom = program.lines().size();
    program.send (std::string (
        R"({"action":"SET_BUS_ROUTING","routing":{"keys":{"channels":[2,3]},"click":{"channels":[2,3]},"guide":{"channels":[2,3]}}})"));
    ASSERT_TRUE (waitForLog (program, "AudioEngine: Bus routing updated (16 groups). Max channel: 4", routingFrom)) << program.stderrText();
    ASSERT_TRUE (waitForJackListing ("quorvelle:out_4")) << "the program's fourth output";

    const auto loadFrom = program.lines().size();
    program.send (oneTrackSongRequest ("LOAD_SONG", "song-a", valueStem (temp, "a", (double) aLength / rate, rate, aValue)));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", loadFrom).has_value()) << program.stderrText();
    juce::Array<juce::var> tracks;
    for (size_t i = 0; i < std::size (stems); ++i)
        tracks.add (toneStem (temp, i, 10.0));
    const auto preloadFrom = program.lines().size();
    program.send (makeObject ({ { "action", "PRELOAD_SONG" }, { "songId", "song-b" }, { "bpm", 120 }, { "numBars", 8 },
                                { "timeSignature", juce::Array<juce::var> { 4, 4 } }, { "tracks", tracks } }));
    ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", preloadFrom).has_value()) << program.stderrText();

    JackTap tap (60.0, rate, 4);
    ASSERT_TRUE (tap.running());
    const auto playFrom = program.lines().size();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (waitUntilPlayingAt (program, 1.0, playFrom)) << program.stderrText();

    const auto roadFrom = program.lines().size();
    if (row.road == Road::handOff)
    {
        program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", bStartPosition },
                                    { "songEndTime", (double) aLength / rate } }));
        if (row.hold == Hold::acrossSongEnd)
        {
            // Held once B's opening waits for A's end (shortly before it), for 0.8 s of the server's
            // frames: A ends and B's opening begins while the thread stands.
            ASSERT_TRUE (waitForLog (program, "[TRANSITION] Phase 1 took", roadFrom)) << program.stderrText();
            ASSERT_EQ (freezer->hold (program.processId()), "");
            take.heldAt = tap.recorded();
            ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= take.heldAt + (int64_t) (0.8 * rate); }));
            ASSERT_EQ (freezer->release(), "");
            take.releasedAt = tap.recorded();
        }
    }
    else
    {
        program.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", "song-b" }, { "autoPlay", true },
                                    { "startPosition", bStartPosition } }));
    }

    // B's mix, sent as soon as B is announced.
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", roadFrom, eventMs).has_value()) << "B never came\n"
                                                                                                      << program.stderrText();
    take.sessionAt = tap.recorded();
    // A request answered at once goes just before the mix: its answer shows when the program's message
    // thread came to the mix. The answer to one after the mix shows it was carried out.
    const auto mixFrom = program.lines().size();
    take.mixSentAt = tap.recorded();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    program.send (mixOf (row.solo));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }, eventMs, mixFrom)
                     .has_value());
    take.mixReachedBy = tap.recorded();
    ASSERT_TRUE (roundTrip (program));
    take.mixTakenBy = tap.recorded();

    // B's takeover from its opening comes about a quarter of a second after its announcement.
    const auto bound = mixBound (take);
    const auto until = std::max (bound, take.sessionAt + (int64_t) (0.5 * rate)) + (int64_t) (judgedSeconds * rate) + window;
    ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= until; }));
    tap.stop();
    take.gaps = tap.gaps();
    take.outputs = tap.all();
}
} // namespace

// Song B's stems reach only the outputs their buses are routed to, at B's levels, mutes and solos, from
// B's first sample on, whatever leads into it: a stem of a bus routed to the in-ear outputs (its click
// and guide stems among them) is never on the mains and is on outputs 3-4 from B's first sample; a
// stem of a bus at -100 dB and one the preload marks silent are never heard; the stems B's mix mutes,
// lowers to -100 dB or leaves out by a solo fall silent within a few blocks of the mix; the others
// play at their level throughout, through B's opening and past B's own takeover from it.
TEST (NextSongMixJackE2E, EveryStemOfTheNextSongIsHeardOnlyOnItsOutputsAtItsMixFromItsFirstSample)
{
    const Row rows[] = {
        { "on-time hand-off", Road::handOff, Hold::none, false },
        { "on-time hand-off, a stem soloed", Road::handOff, Hold::none, true },
        { "on-time hand-off, the message thread held across A's end", Road::handOff, Hold::acrossSongEnd, false },
        { "on-time hand-off, the message thread held across A's end, a stem soloed", Road::handOff, Hold::acrossSongEnd, true },
        { "activation under the playing song", Road::activation, Hold::none, false },
        { "activation under the playing song, a stem soloed", Road::activation, Hold::none, true },
    };
    FreezerGroup freezer;
    const ToneMeter meter;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (row.hold != Hold::none && ! freezer.made())
        {
            std::printf ("[ SKIPPED  ] %s: no freezer control group for the test: %s\n", row.name, freezer.whyNot().c_str());
            continue;
        }
        Take take;
        playRoad (row, &freezer, take);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ (take.gaps, 0) << "the recorder missed cycles";
        const auto& out = take.outputs;
        ASSERT_EQ (out.size(), 4u);

        // A in place up to B's first sample: on the hand-off, A to its last sample and B on the sample
        // after it; on the activation, A up to the block that switches to B, where the song before
        // fades out and B fades in.
        const auto aStart = aStartIn (out[0]);
        ASSERT_NE (aStart, std::string::npos) << "A was heard";
        auto aHeard = aStart + 12000;
        while (aHeard < out[0].size() && aHeard < aStart + (size_t) aLength && valueAt (out[0], aHeard) == aValue ((int) (aHeard - aStart)))
            ++aHeard;
        const auto bStart = row.road == Road::handOff ? aHeard : aHeard / (size_t) block * (size_t) block;
        const auto judgedFrom = row.road == Road::handOff ? bStart : bStart + (size_t) block;
        if (row.road == Road::handOff)
        {
            EXPECT_EQ (aHeard - aStart, (size_t) aLength) << "A played to its last sample";
            auto sounds = aHeard;
            while (sounds < out[0].size() && std::all_of (out.begin(), out.end(), [&] (const auto& c) { return c[sounds] == 0.0f; }))
                ++sounds;
            EXPECT_EQ (sounds, aHeard) << "B begins " << (double) (sounds - aHeard) / rate << " s after A's last sample";
        }
        for (size_t c = 1; c < 4; ++c)
            for (size_t k = aStart; k < bStart; ++k)
                if (valueAt (out[c], k) != (c == 1 ? aValue ((int) (k - aStart)) : 0))
                {
                    ADD_FAILURE() << "output " << c + 1 << " " << (double) (k - aStart) / rate << " s into A: " << out[c][k];
                    break;
                }
        if (take.heldAt >= 0)
        {
            EXPECT_LT (take.heldAt, (int64_t) bStart) << "the thread was held before A's end";
            EXPECT_GT (take.releasedAt, (int64_t) bStart) << "the thread ran again after A's end";
        }

        // Outputs 3-4 carry B's in-ear stems from B's first sample: exactly the sum of their samples from
        // there (from the block after an activation's switch block, over which they only fade in).
        const auto inEarSum = [&] (size_t j)
        {
            double sum = 0.0;
            for (size_t s = 0; s < std::size (stems); ++s)
                if (stems[s].role == Role::keys || stems[s].role == Role::click || stems[s].role == Role::guide)
                    sum += std::round (32767.0 * toneLevel
                                       * std::sin (2.0 * juce::MathConstants<double>::pi * stems[s].frequency * ((double) j + bStartPosition * rate) / rate
                                                   + phaseOf (s)))
                           / 32767.0;
            return sum;
        };
        for (size_t c = 2; c < 4; ++c)
        {
            size_t wrong = 0;
            for (size_t j = 0; j < judgedFrom - bStart; ++j)
                wrong += std::abs (out[c][bStart + j]) > std::abs (inEarSum (j)) + 2.0e-4 ? 1 : 0;
            for (size_t j = judgedFrom - bStart; j < judgedFrom - bStart + (size_t) block; ++j)
                wrong += std::abs (out[c][bStart + j] - inEarSum (j)) > 2.0e-4 ? 1 : 0;
            EXPECT_EQ (wrong, 0u) << "output " << c + 1 << ": samples of B's first block that are not its in-ear stems'";
        }

        // Judged window by window from B's first sample: a stem heard at its level, or unheard; the
        // windows around the mix's taking over are judged only for the stems it does not change.
        const auto bound = mixBound (take);
        const auto end = (size_t) std::max (bound, take.sessionAt + (int64_t) (0.5 * rate)) + (size_t) (judgedSeconds * rate);
        ASSERT_LE (end + (size_t) window, out[0].size());
        std::vector<double> silentFrom (std::size (stems), -1.0);
        double loudestOfUnheard = 0.0;
        for (size_t s = 0; s < std::size (stems); ++s)
        {
            const auto& stem = stems[s];
            for (size_t c = 0; c < 4; ++c)
            {
                const bool inEar = c >= 2;
                const auto heard = expected (stem, inEar, row.solo);
                const auto level = toneLevel * gainOf (stem.preloadDb);
                size_t judged = 0, wrong = 0;
                double firstWrongAt = -1.0, firstWrongLevel = 0.0, loudestUnheard = 0.0;
                for (auto from = judgedFrom; from < end; from += hop)
                {
                    const auto measured = meter.level (out[c], from, s);
                    const bool beforeTheMix = (int64_t) (from + window) <= take.mixSentAt;
                    const bool afterTheMix = (int64_t) from >= bound;
                    bool ok = true;
                    if (heard == Heard::never || (heard == Heard::untilTheMix && afterTheMix))
                    {
                        ok = measured < unheard;
                        loudestUnheard = std::max (loudestUnheard, measured);
                    }
                    else if (heard == Heard::throughout || beforeTheMix)
                        ok = std::abs (measured - level) <= levelTolerance * level;
                    else
                        continue;
                    ++judged;
                    if (! ok && wrong++ == 0)
                    {
                        firstWrongAt = (double) (from - bStart) / rate;
                        firstWrongLevel = measured;
                    }
                }
                EXPECT_GT (judged, 0u);
                EXPECT_EQ (wrong, 0u) << "stem \"" << stem.id << "\" on output " << c + 1 << ": " << wrong << " of " << judged
                                      << " windows wrong, the first " << firstWrongAt << " s after B's first sample at " << firstWrongLevel
                                      << " (its level " << level << ", expected "
                                      << (heard == Heard::never ? "unheard" : heard == Heard::throughout ? "heard throughout" : "heard until the mix")
                                      << "; the mix sent " << (double) (take.mixSentAt - (int64_t) bStart) / rate << " s after B's first sample)";
                loudestOfUnheard = std::max (loudestOfUnheard, loudestUnheard);
            }
            // When the stems the mix changes fell silent on the mains: the first window from which on
            // they stay unheard.
            if (expected (stem, false, row.solo) == Heard::untilTheMix)
            {
                std::optional<size_t> lastHeard;
                for (auto from = judgedFrom; from < end; from += hop)
                    if (meter.level (out[0], from, s) >= unheard)
                        lastHeard = from;
                silentFrom[s] = lastHeard.has_value() ? (double) ((int64_t) *lastHeard + window - take.mixSentAt) / rate : -1.0;
            }
        }

        std::printf ("%s: SESSION_LOADED seen %.3f s after B's first sample; the mix sent then, the message thread at it by %.1f ms, done by "
                     "%.1f ms\n",
                     row.name, (double) (take.sessionAt - (int64_t) bStart) / rate, (double) (take.mixReachedBy - take.mixSentAt) / rate * 1000.0,
                     (double) (take.mixTakenBy - take.mixSentAt) / rate * 1000.0);
        for (size_t s = 0; s < std::size (stems); ++s)
            if (silentFrom[s] > -1.0)
                std::printf ("%s: stem %s unheard on the mains by %.1f ms after the mix was sent\n", row.name, stems[s].id, silentFrom[s] * 1000.0);
        std::printf ("%s: at most %.5f where a stem is unheard\n", row.name, loudestOfUnheard);
        if (take.heldAt >= 0)
            std::printf ("%s: held from %.3f s before A's end to %.3f s after it\n", row.name, (double) ((int64_t) bStart - take.heldAt) / rate,
                         (double) (take.releasedAt - (int64_t) bStart) / rate);
    }
}
} // namespace quorvelle::test
