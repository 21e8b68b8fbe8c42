// Overlap transitions through the whole program (`--bridge-stdio`) on jackd's dummy backend, heard
// from outside by a JACK client of the test's own: song A plays, song B is preloaded, and
// SCHEDULE_OVERLAP_TRANSITION hands off from A to B, with or without a count overlay or a count of
// its own, at once, on time or late.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "ValueStems.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;

// Waits for a PLAYBACK_UPDATE that plays at `seconds` or later.
bool waitUntilPlayingAt (ProgramProcess& program, double seconds, size_t from)
{
    return program.waitForEvent ([seconds] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", -1.0) >= seconds;
    }, eventMs, from).has_value();
}

// A recorded channel as the 16-bit values the stems hold.
std::vector<int> valuesOf (const std::vector<float>& samples)
{
    std::vector<int> values;
    values.reserve (samples.size());
    for (const auto s : samples)
        values.push_back ((int) std::lround ((double) s * 32768.0));
    return values;
}

// The first place from `from` on where `length` samples run as value(first), value(first + 1), ...;
// npos when there is none.
size_t runOf (const std::vector<int>& values, size_t from, int first, int length, const std::function<int (int)>& value)
{
    for (size_t k = from; k + (size_t) length <= values.size(); ++k)
    {
        int j = 0;
        while (j < length && values[k + (size_t) j] == value (first + j))
            ++j;
        if (j == length)
            return k;
    }
    return std::string::npos;
}
} // namespace

TEST (OverlapTransitionE2E, OverlayDrivenHandOffIsGaplessFromOutside)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-overlap", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    // The output is the music alone: no count-in, the click and the guide at silence (the hand-off
    // gives them their levels, not a mute).
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"UPDATE_METRONOME","volume":-100})"));
    program.send (std::string (R"({"action":"SET_GUIDE_VOLUME","volume":-100})"));

    const auto loadFrom = program.lines().size();
    program.send (oneTrackSongRequest ("LOAD_SONG", "song-a", valueStem (temp, "a", 20.0, rate, [] (int) { return 0; })));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", loadFrom).has_value()) << program.stderrText();

    const auto preloadFrom = program.lines().size();
    program.send (oneTrackSongRequest ("PRELOAD_SONG", "song-b", valueStem (temp, "b", 6.0, rate, [] (int i) { return i % 32768; })));
    ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", preloadFrom).has_value()) << program.stderrText();

    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());

    const auto playFrom = program.lines().size();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > 0.1;
    }, eventMs, playFrom).has_value());

    // A's end time is already behind: the next tick cuts A; the overlay (B's 1.0 .. 2.0 s) leads
    // into B, which begins at 2.0 s where the overlay ends.
    const auto transitionFrom = program.lines().size();
    program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", 2.0 },
                                { "songEndTime", 0.0 }, { "playCountOverlay", true }, { "countOverlayStartSec", 1.0 },
                                { "countOverlayEndSec", 2.0 }, { "overlayDrivesHandoff", true } }));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", transitionFrom).has_value()) << program.stderrText();

    // Outside the overlay's 5 ms edge fades, B's ramp runs on without a missing or repeated value:
    // from 240 samples into the overlay (B's sample 48240) to well after the hand-off at 96000.
    const int fade = 240, first = 48000, handOff = 96000;
    // The overlay's fade-in ends on B's sample 48240: the first place that value and the next one
    // stand (the faded samples before it are smaller).
    const auto overlayStartIn = [&] (const std::vector<float>& samples)
    {
        const auto value = [&] (size_t k) { return (int) std::lround ((double) samples[k] * 32768.0); };
        for (size_t k = (size_t) fade + 1; k + 1 < samples.size(); ++k)
            if (value (k) == (first + fade) % 32768 && value (k + 1) == (first + fade + 1) % 32768)
                return k - (size_t) fade;
        return (size_t) 0;
    };
    // Recorded until a second of B after the hand-off is in, however late the overlay began.
    ASSERT_TRUE (tap.waitFor ([&]
    {
        const auto start = overlayStartIn (tap.all()[0]);
        return start > 0 && (size_t) tap.recorded() > start + (size_t) (handOff - first + 48000);
    })) << program.stderrText();
    tap.stop();
    const auto recorded = tap.all();
    ASSERT_EQ (recorded.size(), 2u);
    EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
    for (int channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE (channel);
        const auto& samples = recorded[(size_t) channel];
        const auto value = [&] (size_t k) { return (int) std::lround ((double) samples[k] * 32768.0); };
        const auto overlayStart = overlayStartIn (samples);
        ASSERT_GT (overlayStart, 0u) << "the overlay was heard";
        ASSERT_LT (overlayStart + (size_t) (handOff - first + 48000), samples.size()) << "a second of B after the hand-off was recorded";

        size_t mismatches = 0, firstMismatch = 0;
        const auto expect = [&] (size_t k, int bSample)
        {
            if (value (k) != bSample % 32768 && mismatches++ == 0)
                firstMismatch = k;
        };
        for (int j = fade; j < handOff - first - fade; ++j)
            expect (overlayStart + (size_t) j, first + j);
        for (int j = 0; j < 48000; ++j)
            expect (overlayStart + (size_t) (handOff - first + j), handOff + j);
        EXPECT_EQ (mismatches, 0u) << "first at output " << firstMismatch - overlayStart << " after the overlay's start";
        // Inside the fades the ramp is only attenuated.
        for (int j = 0; j < fade; ++j)
        {
            EXPECT_LE (std::abs (value (overlayStart + (size_t) j)), (first + j) % 32768);
            EXPECT_LE (std::abs (value (overlayStart + (size_t) (handOff - first - 1 - j))), (handOff - 1 - j) % 32768);
        }
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
namespace
{
// Song A: 3 s whose sample i holds 1 + i % 16000. Song B: 2 s of silence (where its count
// overlays play), then from its start position at 2 s a slope of one step a sample, up and down
// between 16001 and 31998 (no value twice within 15998 samples). Neither holds 0, and no value of
// one is a value of the other.
constexpr int aLength = 3 * 48000, bFirst = 2 * 48000;
int aValue (int i) { return 1 + i % 16000; }
int bValue (int j)
{
    if (j < bFirst)
        return 0;
    const int k = (j - bFirst) % 31996;
    return 16001 + (k < 15998 ? k : 31996 - k);
}

// One way the front end schedules the hand-off, and what it sends with it.
struct Schedule
{
    const char* name;
    double sendAt;      // A's time when the schedule is sent (negative: once A has ended)
    bool startImmediately;
    double overlaySeconds; // a count overlay of B's silence that long, ending at B's start (0: none)
    bool overlayDrives;
    int countBpm;          // a silent count of its own (eight beats) at this tempo sent with it (0: none)
    bool bFollowsA;        // B begins on the sample after A's last one (else later, after silence)
};
} // namespace

// Every schedule plays A to its last sample (or, started at once, to the sample where it is cut)
// and B from its first sample on, every sample in place through its opening and past where B itself
// takes over from it: on the sample after A's last one when nothing that leads into B outlasts A,
// else after silence once that has ended.
TEST (OverlapTransitionE2E, EveryScheduleOfAHandOffPlaysAWholeAndBFromItsFirstSample)
{
    const Schedule schedules[] = {
        { "on time, nothing leads into B", 0.3, false, 0.0, false, 0, true },
        { "on time, an overlay drives the hand-off and ends before A's end", 0.3, false, 1.0, true, 0, true },
        { "on time, an overlay that does not drive the hand-off", 0.3, false, 1.0, false, 0, true },
        { "on time, an overlay drives the hand-off and ends after A's end", 2.0, false, 2.0, true, 0, false },
        { "on time, a count ends before A's end", 0.3, false, 0.0, false, 240, true },
        { "on time, a count ends after A's end", 2.0, false, 0.0, false, 120, false },
        { "at once", 1.0, true, 0.0, false, 0, true },
        { "late, after A has ended", -1.0, false, 0.0, false, 0, false },
    };
    for (const auto& schedule : schedules)
    {
        SCOPED_TRACE (schedule.name);
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-handoff", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

        // A home of its own: the program before may still be ending.
        ASSERT_TRUE ((temp / "home").createDirectory());
        EndedProgram program ({ "--bridge-stdio" }, ProgramProcess::programPath(), { "HOME=" + (temp / "home").getFullPathName().toStdString() });
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
        program.send (std::string (R"({"action":"UPDATE_METRONOME","volume":-100})"));
        program.send (std::string (R"({"action":"SET_GUIDE_VOLUME","volume":-100})"));
        const auto loadFrom = program.lines().size();
        program.send (oneTrackSongRequest ("LOAD_SONG", "song-a", valueStem (temp, "a", 3.0, rate, aValue)));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", loadFrom).has_value()) << program.stderrText();
        const auto preloadFrom = program.lines().size();
        program.send (oneTrackSongRequest ("PRELOAD_SONG", "song-b", valueStem (temp, "b", 14.0, rate, bValue)));
        ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", preloadFrom).has_value()) << program.stderrText();

        JackTap tap (40.0);
        ASSERT_TRUE (tap.running());
        const auto playFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        if (schedule.sendAt >= 0.0)
            ASSERT_TRUE (waitUntilPlayingAt (program, schedule.sendAt, playFrom)) << program.stderrText();
        else
            ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
            {
                return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true) && (double) e.getProperty ("time", 0.0) > 2.5;
            }, eventMs, playFrom).has_value()) << program.stderrText();

        const auto transitionFrom = program.lines().size();
        const auto sentAt = tap.recorded();
        auto request = makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", 2.0 },
                                     { "songEndTime", 3.0 }, { "startImmediately", schedule.startImmediately } });
        if (schedule.overlaySeconds > 0.0)
        {
            auto* fields = request.getDynamicObject();
            fields->setProperty ("playCountOverlay", true);
            fields->setProperty ("countOverlayStartSec", 2.0 - schedule.overlaySeconds);
            fields->setProperty ("countOverlayEndSec", 2.0);
            fields->setProperty ("overlayDrivesHandoff", schedule.overlayDrives);
        }
        program.send (request);
        if (schedule.countBpm > 0)
            program.send (makeObject ({ { "action", "START_COUNT_IN" }, { "bpm", schedule.countBpm }, { "numerator", 4 }, { "denominator", 4 },
                                        { "renderClicks", false }, { "renderVoice", false }, { "clickGain", 0 }, { "voiceGain", 0 } }));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", transitionFrom).has_value()) << "B never came\n"
                                                                                                          << program.stderrText();

        // Six seconds of B from its first sample: its opening and well past B's own takeover. B's
        // first sample is where its first 2000 samples are first heard.
        const int bHeard = 6 * 48000, bOpening = 2000;
        const auto bFrom = [&] (const std::vector<int>& values) { return runOf (values, (size_t) sentAt, bFirst, bOpening, bValue); };
        ASSERT_TRUE (tap.waitFor ([&]
        {
            const auto from = bFrom (valuesOf (tap.all()[0]));
            return from != std::string::npos && (size_t) tap.recorded() > from + (size_t) bHeard;
        })) << "B's first samples never heard\n" << program.stderrText();
        tap.stop();
        EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
        const auto recorded = tap.all();
        for (size_t channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE (channel);
            const auto values = valuesOf (recorded[channel]);
            // A, placed by half a second of it from its sample 12000 (past where a start may ramp).
            const auto aMiddle = runOf (values, 0, 12000, 24000, aValue);
            ASSERT_NE (aMiddle, std::string::npos) << "A was heard";
            const auto aStart = aMiddle - 12000;
            const auto bStart = runOf (values, aMiddle, bFirst, bOpening, bValue);
            ASSERT_NE (bStart, std::string::npos) << "B was heard from its first sample";
            size_t bWrong = 0, firstWrong = 0;
            for (size_t k = bStart; k < bStart + (size_t) bHeard; ++k)
                if (values[k] != bValue (bFirst + (int) (k - bStart)) && bWrong++ == 0)
                    firstWrong = k - bStart;
            EXPECT_EQ (bWrong, 0u) << "samples of B out of place, the first " << firstWrong << " after its first sample\n"
                                   << program.stderrText();

            // A in place up to its last sample, or up to where a start at once cut it.
            const auto aEnd = schedule.startImmediately ? bStart : aStart + (size_t) aLength;
            size_t aWrong = 0;
            for (size_t k = aMiddle; k < aEnd; ++k)
                aWrong += values[k] != aValue ((int) (k - aStart)) ? 1 : 0;
            EXPECT_EQ (aWrong, 0u) << "samples of A out of place or missing before its end";
            if (schedule.startImmediately)
                EXPECT_LT (aEnd - aStart, (size_t) aLength) << "A was cut for B";

            if (schedule.bFollowsA)
                EXPECT_EQ (bStart, aEnd) << "B begins " << ((double) bStart - (double) aEnd) / rate << " s after A's last sample\n"
                                         << program.stderrText();
            else
            {
                EXPECT_GT (bStart, aEnd) << "B after A";
                size_t loud = 0;
                for (size_t k = aEnd; k < bStart; ++k)
                    loud += values[k] != 0 ? 1 : 0;
                EXPECT_EQ (loud, 0u) << "samples between A's end and B";
            }
            std::printf ("%s: B begins %.4f s after A's last sample\n", schedule.name, ((double) bStart - (double) aEnd) / rate);
        }
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A STOP, a LOAD_SONG of another song or a PLAY sent just after song A's end, while an on-time hand-off
// to song B is under way (B's opening heard, B made active behind it, B taking over), is carried out as
// at any other moment: a STOP stops (the outputs stay silent from the position's return to 0 on), a
// loaded song stands (silent from its SESSION_LOADED on), and a PLAY leaves B playing from its first
// sample with nothing heard twice. One program for every case; each plays A anew.
TEST (OverlapTransitionE2E, AStopALoadOrAPlayJustAfterASongsEndIsDoneAsAtAnyOtherMoment)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-request-at-end", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    ASSERT_TRUE ((temp / "home").createDirectory());
    EndedProgram program ({ "--bridge-stdio" }, ProgramProcess::programPath(), { "HOME=" + (temp / "home").getFullPathName().toStdString() });
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"UPDATE_METRONOME","volume":-100})"));
    program.send (std::string (R"({"action":"SET_GUIDE_VOLUME","volume":-100})"));
    const auto stemA = valueStem (temp, "a", 3.0, rate, aValue), stemB = valueStem (temp, "b", 14.0, rate, bValue);
    const auto stemC = valueStem (temp, "c", 6.0, rate, [] (int i) { return -1 - i % 16000; });

    enum class Request { stop, load, play };
    int row = 0;
    for (const auto request : { Request::stop, Request::load, Request::play })
        for (const double delay : { 0.0, 0.1, 0.3, 0.6 })
        {
            const auto n = juce::String (row++);
            SCOPED_TRACE ((request == Request::stop ? "STOP " : request == Request::load ? "LOAD_SONG " : "PLAY ") + std::to_string (delay)
                          + " s after A's end");
            const auto loadFrom = program.lines().size();
            program.send (oneTrackSongRequest ("LOAD_SONG", "song-a" + n, stemA));
            ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a" + n, loadFrom).has_value()) << program.stderrText();
            const auto preloadFrom = program.lines().size();
            program.send (oneTrackSongRequest ("PRELOAD_SONG", "song-b" + n, stemB));
            ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b" + n, preloadFrom).has_value()) << program.stderrText();

            JackTap tap (20.0);
            ASSERT_TRUE (tap.running());
            const auto playFrom = program.lines().size();
            program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
            ASSERT_TRUE (waitUntilPlayingAt (program, 1.0, playFrom)) << program.stderrText();
            program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" + n }, { "startPosition", 2.0 },
                                        { "songEndTime", 3.0 } }));

            // A's end in the take, from half a second of A; the request goes out `delay` after it.
            const auto aMiddle = runOf (valuesOf (tap.all()[0]), 0, 12000, 24000, aValue);
            ASSERT_NE (aMiddle, std::string::npos) << "A was heard";
            const auto aEnd = (int64_t) (aMiddle - 12000) + aLength;
            ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= aEnd + (int64_t) (delay * rate); }));
            const auto sentFrom = program.lines().size();
            if (request == Request::stop)
                program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
            else if (request == Request::load)
                program.send (oneTrackSongRequest ("LOAD_SONG", "song-c" + n, stemC));
            else
                program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));

            if (request != Request::play)
            {
                // Done: the position back at 0 and standing, or the other song loaded. From there
                // on the outputs stay silent: nothing starts by itself.
                const auto done = request == Request::stop ? program.waitForEvent ([] (const juce::var& e)
                {
                    return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true)
                           && (double) e.getProperty ("time", -1.0) < 0.001;
                }, eventMs, sentFrom)
                                                           : waitForSongEvent (program, "SESSION_LOADED", "song-c" + n, sentFrom);
                ASSERT_TRUE (done.has_value()) << "the request was not carried out\n" << program.stderrText();
                const auto doneAt = tap.recorded() + (int64_t) (0.05 * rate);
                ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= doneAt + (int64_t) (2.5 * rate); }));
                tap.stop();
                EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
                const auto recorded = tap.all();
                for (size_t channel = 0; channel < 2; ++channel)
                {
                    int64_t heard = 0, first = -1;
                    for (auto k = doneAt; k < doneAt + (int64_t) (2.5 * rate); ++k)
                        if (recorded[channel][(size_t) k] != 0.0f && heard++ == 0)
                            first = k - doneAt;
                    EXPECT_EQ (heard, 0) << "channel " << channel << ": sound after the request was done, the first "
                                         << (double) first / rate << " s after it";
                }
            }
            else
            {
                // B from its first sample, four seconds in place: its opening is not heard twice.
                const int bHeard = 4 * 48000;
                ASSERT_TRUE (tap.waitFor ([&]
                {
                    const auto from = runOf (valuesOf (tap.all()[0]), (size_t) aEnd, bFirst, 2000, bValue);
                    return from != std::string::npos && (size_t) tap.recorded() > from + (size_t) bHeard;
                })) << "B's first samples never heard\n" << program.stderrText();
                tap.stop();
                EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
                const auto recorded = tap.all();
                for (size_t channel = 0; channel < 2; ++channel)
                {
                    const auto values = valuesOf (recorded[channel]);
                    const auto bStart = runOf (values, (size_t) aEnd, bFirst, 2000, bValue);
                    ASSERT_NE (bStart, std::string::npos);
                    EXPECT_EQ ((int64_t) bStart, aEnd) << "B follows A's last sample";
                    size_t wrong = 0, firstWrong = 0;
                    for (size_t k = bStart; k < bStart + (size_t) bHeard; ++k)
                        if (values[k] != bValue (bFirst + (int) (k - bStart)) && wrong++ == 0)
                            firstWrong = k - bStart;
                    EXPECT_EQ (wrong, 0u) << "channel " << channel << ": samples of B out of place, the first " << (double) firstWrong / rate
                                          << " s after its first sample";
                }
                const auto stopFrom = program.lines().size();
                program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
                ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
                {
                    return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true);
                }, eventMs, stopFrom).has_value());
            }
        }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
namespace
{
// Where each hit starts: at or above `threshold` after a fifth of a second below it.
std::vector<size_t> hitStarts (const std::vector<float>& samples, size_t from, size_t to, float threshold)
{
    std::vector<size_t> starts;
    const int quiet = (int) (0.2 * rate);
    int below = quiet;
    for (size_t i = from; i < to; ++i)
    {
        const auto level = std::abs (samples[i]);
        if (level >= threshold && below >= quiet)
            starts.push_back (i);
        below = level < threshold ? below + 1 : 0;
    }
    return starts;
}
} // namespace

// A tempo or a key sent for song B as soon as B announces itself (SESSION_LOADED) in an on-time
// hand-off, while B's opening plays and B stands behind it: B, a quiet 220 Hz bed on the keys with
// a 1500 Hz hit on each of its beats (0.5 s apart at 120 bpm), is heard from its first sample with
// no digital silence; its hits come a beat at the recorded tempo apart at most (a gap or a shift
// would push one further) and end at the tempo asked, in the key asked.
TEST (OverlapTransitionE2E, ATempoOrKeySentDuringBsOpeningLeavesNoSilenceAndKeepsTheBeats)
{
    const struct
    {
        const char* name;
        const char* request;
        double tempo; // the tempo asked over B's own
        double semitones;
    } rows[] = {
        { "SET_BPM 150", R"({"action":"SET_BPM","bpm":150})", 1.25, 0.0 },
        { "SET_PITCH 2", R"({"action":"SET_PITCH","pitch":2})", 1.0, 2.0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-opening-tempo", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
        ASSERT_TRUE ((temp / "home").createDirectory());
        EndedProgram program ({ "--bridge-stdio" }, ProgramProcess::programPath(), { "HOME=" + (temp / "home").getFullPathName().toStdString() });
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
        program.send (std::string (R"({"action":"UPDATE_METRONOME","volume":-100})"));
        program.send (std::string (R"({"action":"SET_GUIDE_VOLUME","volume":-100})"));

        const auto loadFrom = program.lines().size();
        program.send (oneTrackSongRequest ("LOAD_SONG", "song-a", valueStem (temp, "a", 3.0, rate, [] (int) { return 0; })));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", loadFrom).has_value()) << program.stderrText();
        constexpr double beat = 0.5;
        auto b = makeSine (2, (int) (14.0 * rate), rate, 220.0, 0.05f);
        const auto hit = makeSine (2, 200, rate, 1500.0, 0.6f);
        for (int k = 0; (k + 1) * beat < 14.0; ++k)
            for (int c = 0; c < 2; ++c)
                b.addFrom (c, (int) (k * beat * rate), hit, c, 0, hit.getNumSamples());
        const auto bFile = temp / "b.wav";
        ASSERT_TRUE (writeAudioFile (bFile, b, rate, FixtureFormat::wav16));
        const auto bTrack = makeObject ({ { "id", "b" }, { "name", "b" }, { "url", "file://" + bFile.getFullPathName() }, { "instrumentType", "KEYS" } });
        const auto preloadFrom = program.lines().size();
        program.send (oneTrackSongRequest ("PRELOAD_SONG", "song-b", bTrack));
        ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", preloadFrom).has_value()) << program.stderrText();

        JackTap tap (40.0);
        ASSERT_TRUE (tap.running());
        const auto playFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        ASSERT_TRUE (waitUntilPlayingAt (program, 0.3, playFrom)) << program.stderrText();
        const auto transitionFrom = program.lines().size();
        program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", 0.0 },
                                    { "songEndTime", 3.0 } }));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", transitionFrom).has_value()) << "B never came\n"
                                                                                                          << program.stderrText();
        program.send (std::string (row.request));

        // Seven seconds of B from its first sample (the first one heard after A's silence).
        const auto firstOfB = [&tap]
        {
            const auto channel = tap.all()[0];
            const auto found = std::find_if (channel.begin(), channel.end(), [] (float s) { return s != 0.0f; });
            return found == channel.end() ? std::string::npos : (size_t) (found - channel.begin());
        };
        const size_t heardSamples = (size_t) (7.0 * rate);
        ASSERT_TRUE (tap.waitFor ([&]
        {
            const auto first = firstOfB();
            return first != std::string::npos && (size_t) tap.recorded() > first + heardSamples;
        })) << "B never heard\n" << program.stderrText();
        tap.stop();
        EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
        const auto first = firstOfB();
        const auto heard = tap.all()[0];
        juce::StringArray log;
        log.addLines (program.stderrText());
        for (const auto& line : log)
            if (line.contains ("live stretch"))
                std::printf ("  %s\n", line.toRawUTF8());

        size_t longest = 0, zeros = 0, longestAt = 0;
        for (size_t i = first; i < first + heardSamples; ++i)
        {
            zeros = heard[i] == 0.0f ? zeros + 1 : 0;
            if (zeros > longest)
            {
                longest = zeros;
                longestAt = i + 1 - zeros - first;
            }
        }
        const auto starts = hitStarts (heard, first, first + heardSamples, 0.2f);
        ASSERT_GE (starts.size(), 10u);
        const double spacing = beat / row.tempo * rate, hop = 0.03 * rate;
        double longestInterval = 0.0;
        for (size_t i = 1; i < starts.size(); ++i)
            longestInterval = std::max (longestInterval, (double) (starts[i] - starts[i - 1]));
        std::printf ("%s: longest digital silence %.1f ms at %.3f s of B; first hit %.1f ms after B's first sample; longest interval between hits "
                     "%.1f ms\n",
                     row.name, longest / rate * 1000.0, longestAt / rate, (starts[0] - first) / rate * 1000.0, longestInterval / rate * 1000.0);

        EXPECT_LT (longest, 16u) << "digital silence of " << longest / rate * 1000.0 << " ms at " << longestAt / rate << " s of B";
        EXPECT_NEAR ((double) (starts[0] - first), 0.0, 2.0) << "B's first hit on its first sample";
        for (size_t i = 1; i < starts.size(); ++i)
        {
            const auto interval = (double) (starts[i] - starts[i - 1]);
            EXPECT_LE (interval, beat * rate + hop) << "hit " << i << " " << (interval - beat * rate) / rate * 1000.0 << " ms late";
            EXPECT_GE (interval, spacing - hop) << "hit " << i;
        }
        for (size_t i = starts.size() - 4; i < starts.size(); ++i)
            EXPECT_NEAR ((double) (starts[i] - starts[i - 1]), spacing, hop) << "hit " << i << " at the tempo asked";
        // The key asked, on the bed between the last hits.
        double hz = 0.0;
        for (size_t i = starts.size() - 4; i < starts.size() - 1; ++i)
            hz += measureFrequency (heard, (int64_t) starts[i] + (int64_t) (0.12 * rate), (int64_t) starts[i] + (int64_t) (0.36 * rate), rate) / 3.0;
        EXPECT_NEAR (hz / 220.0, std::pow (2.0, row.semitones / 12.0), 0.02) << hz << " Hz";
    }
}
} // namespace quorvelle::test
