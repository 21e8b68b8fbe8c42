// A song change by ACTIVATE_PRELOADED with auto-play while the song before plays, through the whole
// program on jackd's dummy backend (48 kHz, 256 frames, synchronous) beside busy processes, recorded
// by the tests' own JACK client. Each song is noise of its own, which never falls silent and whose
// every stretch of a few hundred samples says where in which song it is: the take must hold the song
// before up to the change, the next song from the sample its activation starts it at right after, and
// no run of silence longer than one device block anywhere. A table of changes: the full and the fast
// reset, from the top and from a start position, and from a song that plays at a tempo of its own
// through the live stretchers (the next plays at its recorded tempo), and with a region count (the
// next song from the region's start). And the same change with a
// count-in between the songs: the count begins as the song before ends, and the next song on the
// count's last sample.
#include "BusyLoad.h"
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr int songSamples = (int) (30.0 * rate);
constexpr float level = 0.2f;
constexpr float quiet = 1.0e-4f; // -80 dBFS
// Samples compared at once, and how alike they must be (normalised correlation).
constexpr int probe = 256;
constexpr double alike = 0.95;

struct Change
{
    const char* what;
    bool fastReset;
    double startPosition; // song seconds; < 0: not given (the top)
    double beforeBpm = 0.0; // the song before's tempo, set while paused (0: its recorded 120 bpm)
    bool nextAtOtherRate = false; // the next song recorded at 44.1 kHz (the server runs at 48)
    double regionStart = -1.0; // >= 0: a region count from there (its voices asked, muted by the strip)
};

const Change changes[] = {
    { "full reset, from the top", false, -1.0 },
    { "fast reset, from the top", true, -1.0 },
    { "full reset, from 1.5 s", false, 1.5 },
    { "fast reset, from 0.25 s", true, 0.25 },
    { "the song before at 150 bpm, full reset, from the top", false, -1.0, 150.0 },
    { "the song before at 96 bpm, fast reset, from 0.5 s", true, 0.5, 96.0 },
    { "to a song at 44.1 kHz, full reset, from the top", false, -1.0, 0.0, true },
    { "the song before at 44.1 kHz and 150 bpm, fast reset, from 1 s", true, 1.0, 150.0 },
    { "a region count from 2 s, fast reset", true, -1.0, 0.0, false, 2.0 },
};

constexpr double otherRate = 44100.0;

// A song recorded at 44.1 kHz as the server's 48 kHz plays it from its start: read by linear
// interpolation at the ratio of the two rates, as the song's resampler reads it.
juce::AudioBuffer<float> atServerRate (const juce::AudioBuffer<float>& recorded)
{
    juce::AudioBuffer<float> played (recorded.getNumChannels(), songSamples);
    const double ratio = otherRate / rate;
    for (int c = 0; c < recorded.getNumChannels(); ++c)
    {
        const auto* in = recorded.getReadPointer (c);
        auto* out = played.getWritePointer (c);
        for (int k = 0; k < songSamples; ++k)
        {
            const double x = k * ratio;
            const int i = (int) x;
            const auto f = (float) (x - i);
            out[k] = i + 1 < recorded.getNumSamples() ? in[i] + (in[i + 1] - in[i]) * f : 0.0f;
        }
    }
    return played;
}

juce::var songRequest (const juce::String& action, const juce::String& songId, const juce::File& stem)
{
    const auto track = makeObject ({ { "id", songId + "-keys" }, { "name", "keys" }, { "url", stem.getFullPathName() }, { "instrumentType", "KEYS" } });
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } });
}

// How alike `n` samples of the take from `at` and of `song` from `from` are (1: the same up to a
// gain); 0 where either runs out or is silent.
double likeness (const std::vector<float>& take, int64_t at, const float* song, int64_t from, int n)
{
    if (at < 0 || from < 0 || at + n > (int64_t) take.size() || from + n > songSamples)
        return 0.0;
    double both = 0.0, takeEnergy = 0.0, songEnergy = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double x = take[(size_t) (at + i)], y = song[from + i];
        both += x * y;
        takeEnergy += x * x;
        songEnergy += y * y;
    }
    return takeEnergy > 0.0 && songEnergy > 0.0 ? both / std::sqrt (takeEnergy * songEnergy) : 0.0;
}

// Where in `song` the take's samples from `at` are, or -1 when nowhere.
int64_t placeIn (const std::vector<float>& take, int64_t at, const float* song)
{
    for (int64_t from = 0; from + probe <= songSamples; ++from)
        if (likeness (take, at, song, from, probe) > alike)
            return from;
    return -1;
}

// The longest run of samples quiet on both channels between the take's first sound from `from` on
// and its last sound.
int64_t longestQuiet (const std::vector<std::vector<float>>& take, int64_t from, int64_t& where)
{
    const auto loud = [&] (size_t i) { return std::abs (take[0][i]) >= quiet || std::abs (take[1][i]) >= quiet; };
    size_t first = (size_t) from, last = take[0].size();
    while (first < last && ! loud (first))
        ++first;
    while (last > first && ! loud (last - 1))
        --last;
    int64_t longest = 0, run = 0;
    for (size_t i = first; i < last; ++i)
    {
        run = loud (i) ? 0 : run + 1;
        if (run > longest)
        {
            longest = run;
            where = (int64_t) i - run + 1;
        }
    }
    return longest;
}
// Three songs of noise from `seed` on, 16-bit WAV files: two at the server's rate and the third at
// 44.1 kHz; and what each holds as the program reads it and plays it at the server's rate.
struct NoiseSongs
{
    juce::File stems[3];
    juce::AudioBuffer<float> heard[3];
    bool written = true;

    NoiseSongs (const TempFolder& temp, int seed) : stems { temp / "first.wav", temp / "second.wav", temp / "third-44k.wav" }
    {
        for (int k = 0; k < 3; ++k)
        {
            const auto songRate = k < 2 ? rate : otherRate;
            written = written && writeAudioFile (stems[k], makeNoise (2, (int) (30.0 * songRate), level, seed + k), songRate, FixtureFormat::wav16);
            heard[k] = k < 2 ? readAudioFile (stems[k]) : atServerRate (readAudioFile (stems[k]));
        }
    }
};

// The program ready, with the count-in off and the click and the guide muted.
testing::AssertionResult readyWithoutClicks (EndedProgram& program)
{
    if (! program.waitForAction ("BACKEND_READY", startupMs).has_value())
        return testing::AssertionFailure() << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
    return testing::AssertionSuccess();
}

// `songId` loaded from `stem`, then played.
testing::AssertionResult loadAndPlay (EndedProgram& program, const juce::String& songId, const juce::File& stem)
{
    const auto from = program.lines().size();
    program.send (songRequest ("LOAD_SONG", songId, stem));
    if (! waitForSongEvent (program, "SESSION_LOADED", songId, from, eventMs).has_value())
        return testing::AssertionFailure() << program.stderrText();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    return testing::AssertionSuccess();
}
} // namespace

TEST (SongChangeUnderLoadE2E, TheNextSongFollowsThePlayingOneWithinABlock)
{
    TempFolder temp;
    const NoiseSongs songs (temp, 11);
    ASSERT_TRUE (songs.written);
    const auto& stems = songs.stems;
    const auto& heard = songs.heard;

    DummyJackServer server (temp / "jackd.log", "quorvelle-change", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (readyWithoutClicks (program));
    ASSERT_TRUE (loadAndPlay (program, "song-0", stems[0]));

    const int busy = 2 * (int) std::max (1u, std::thread::hardware_concurrency());
    int turn = 0, beforeIndex = 0;
    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.what);
        ++turn;
        const auto nextIndex = change.nextAtOtherRate ? 2 : turn % 2;
        const auto& before = heard[beforeIndex];
        const auto& next = heard[nextIndex];
        const auto beforeRate = beforeIndex == 2 ? otherRate : rate;
        beforeIndex = nextIndex;
        const auto songId = "song-" + juce::String (turn);
        auto from = program.lines().size();
        program.send (songRequest ("PRELOAD_SONG", songId, stems[nextIndex]));
        ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", songId, from, eventMs).has_value()) << program.stderrText();
        const bool stretchedBefore = change.beforeBpm > 0.0;
        if (stretchedBefore)
        {
            // The tempo is taken while paused, and the start waits for the stretchers built for the song's rate.
            from = program.lines().size();
            program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PAUSE"})"));
            ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true); },
                                               eventMs, from));
            program.send (makeObject ({ { "action", "SET_BPM" }, { "bpm", change.beforeBpm } }));
            const auto ready = "live stretchers ready at " + std::to_string ((int) beforeRate) + " Hz";
            ASSERT_TRUE (waitUntil ([&] { return program.stderrText().find (ready) != std::string::npos; }, eventMs, 50))
                << program.stderrText();
            program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        }

        JackTap tap (40.0);
        ASSERT_TRUE (tap.running());
        ASSERT_TRUE (tap.waitFor ([&] { return tap.soundFrames() > (size_t) (0.5 * rate); }));
        int64_t activatedAt = 0, judgedFrom = 0;
        {
            const BusyLoad load (busy);
            // The busy processes have the cores before the change is asked for.
            const auto loadedFrom = tap.recorded();
            // The take is judged from here: what the recorder's own joining of the server's graph
            // left silent on a crowded machine is not the change.
            judgedFrom = loadedFrom;
            ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() > loadedFrom + (int64_t) (0.3 * rate); }));
            auto request = makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", songId }, { "autoPlay", true }, { "fastReset", change.fastReset } });
            if (change.startPosition >= 0.0)
                request.getDynamicObject()->setProperty ("startPosition", change.startPosition);
            if (change.regionStart >= 0.0)
                for (const auto& [key, value] : std::initializer_list<std::pair<const char*, juce::var>> {
                         { "countInRegion", true }, { "regionStartPos", change.regionStart }, { "regionEndPos", change.regionStart + 4.0 },
                         { "regionVoiceInt", true }, { "countInBpm", 120 }, { "countInNumerator", 4 }, { "countInDenominator", 4 },
                         { "countClickVolumeDb", -100 }, { "countClickMuted", true }, { "countGuideVolumeDb", -100 }, { "countGuideMuted", true } })
                    request.getDynamicObject()->setProperty (key, value);
            from = program.lines().size();
            activatedAt = tap.recorded();
            program.send (request);
            ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", songId, from, eventMs).has_value()) << program.stderrText();
            const auto loadedAt = tap.recorded();
            ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() > loadedAt + (int64_t) (0.5 * rate); }));
        }
        tap.stop();
        EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";

        const auto take = tap.all();
        const auto& left = take[0];
        int64_t silentAt = -1;
        const auto silence = longestQuiet (take, judgedFrom, silentAt);
        EXPECT_LE (silence, block) << "silent for " << silence << " samples from " << silentAt << " (the change asked at " << activatedAt << ")";
        // Made ready under the song before, not after it stopped.
        EXPECT_NE (program.stderrText().find ("SWITCH posted | songId=" + songId.toStdString() + " "), std::string::npos);

        // The song before, from where the take finds it until it no longer is the song before. Played
        // through the stretchers, it is not its own samples: there it ends where the next song begins.
        int64_t beforeEnd = activatedAt;
        if (! stretchedBefore)
        {
            const auto beforeStart = activatedAt - (int64_t) (0.2 * rate);
            const auto beforeAt = placeIn (left, beforeStart, before.getReadPointer (0));
            ASSERT_GE (beforeAt, 0) << "the song before is not in the take before the change";
            beforeEnd = beforeStart;
            while (likeness (left, beforeEnd, before.getReadPointer (0), beforeAt + (beforeEnd - beforeStart), 64) > alike)
                beforeEnd += 64;
            EXPECT_GE (beforeEnd, activatedAt) << "the song before stopped before the change was asked";
        }

        // The next song, past any silence and its fade-in, placed back to where the take holds its
        // starting sample (after a stretched song before, from the take's end, where it surely plays).
        auto nextProbe = beforeEnd;
        while (nextProbe < (int64_t) left.size() && std::abs (left[(size_t) nextProbe]) < quiet && std::abs (take[1][(size_t) nextProbe]) < quiet)
            ++nextProbe;
        nextProbe += (int64_t) (0.1 * rate);
        if (stretchedBefore)
            nextProbe = (int64_t) left.size() - (int64_t) (0.3 * rate);
        const auto nextAt = placeIn (left, nextProbe, next.getReadPointer (0));
        ASSERT_GE (nextAt, 0) << "the next song is not in the take after the song before ended at " << beforeEnd;
        const auto startSeconds = change.startPosition > 0.0 ? change.startPosition : std::max (change.regionStart, 0.0);
        const auto startSample = (int64_t) std::llround (startSeconds * rate);
        const auto nextStart = nextProbe - (nextAt - startSample);
        if (change.regionStart >= 0.0)
        {
            EXPECT_NE (program.stderrText().find ("begins with the song switch"), std::string::npos) << "the region's voices were built";
        }
        if (stretchedBefore)
        {
            // The stretched song before up to the block where the next begins (the silence above), and
            // the next in one piece from its fade-in to the take's end.
            beforeEnd = nextStart;
            EXPECT_GE (nextStart, activatedAt) << "the next song began before it was asked for";
            for (auto at = nextStart + (int64_t) (0.05 * rate); at + 64 <= nextProbe; at += 64)
                if (likeness (left, at, next.getReadPointer (0), startSample + (at - nextStart), 64) <= alike)
                {
                    ADD_FAILURE() << "the next song is not whole at take sample " << at << " (it began at " << nextStart << ")";
                    break;
                }
        }
        // The song before ends inside the 64 samples at beforeEnd, and the next begins in the block
        // where it ends: from the sample it is asked to start at.
        EXPECT_GE (nextStart, beforeEnd - block) << "the next song began at sample " << (beforeEnd - nextStart + startSample)
                                                  << " of itself, not at " << startSample;
        EXPECT_LE (nextStart, beforeEnd + 64 + block) << "the next song began " << (nextStart - beforeEnd) << " samples after the song before ended";
        std::printf ("  %s: the song before until %lld, the next from %lld (its sample %lld), longest silence %lld samples at %lld\n", change.what,
                     (long long) beforeEnd, (long long) nextStart, (long long) startSample, (long long) silence, (long long) silentAt);
    }
}

// ACTIVATE_PRELOADED with a count-in (a bar of 4/4 at 120 bpm, its clicks heard) while the song
// before plays, beside busy processes: the song before up to its fade, the count's first click within
// a block of it, rests between the clicks (no song under the count), and the next song from its
// asked sample on the count's last one.
TEST (SongChangeUnderLoadE2E, ACountInBeginsAsTheSongBeforeEndsAndTheNextSongFollowsIt)
{
    struct CountedChange
    {
        const char* what;
        bool fastReset;
        double startPosition; // song seconds; < 0: not given
        bool nextAtOtherRate;
    };
    const CountedChange counted[] = {
        { "full reset, from the top", false, -1.0, false },
        { "fast reset, from 1.5 s", true, 1.5, false },
        { "to a song at 44.1 kHz, full reset, from the top", false, -1.0, true },
    };
    constexpr float click = 0.3f; // the count's clicks peak above it, the songs' noise never does

    TempFolder temp;
    const NoiseSongs songs (temp, 21);
    ASSERT_TRUE (songs.written);
    const auto& stems = songs.stems;
    const auto& heard = songs.heard;

    DummyJackServer server (temp / "jackd.log", "quorvelle-count-change", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (readyWithoutClicks (program));
    ASSERT_TRUE (loadAndPlay (program, "song-0", stems[0]));

    const int busy = 2 * (int) std::max (1u, std::thread::hardware_concurrency());
    int turn = 0, beforeIndex = 0;
    for (const auto& change : counted)
    {
        SCOPED_TRACE (change.what);
        ++turn;
        const auto nextIndex = change.nextAtOtherRate ? 2 : turn % 2;
        const auto& before = heard[beforeIndex];
        const auto& next = heard[nextIndex];
        beforeIndex = nextIndex;
        const auto songId = "song-" + juce::String (turn);
        auto from = program.lines().size();
        program.send (songRequest ("PRELOAD_SONG", songId, stems[nextIndex]));
        ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", songId, from, eventMs).has_value()) << program.stderrText();
        // The click of the song before stays off: the count's clicks are heard through the strip.
        program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));

        JackTap tap (40.0);
        ASSERT_TRUE (tap.running());
        ASSERT_TRUE (tap.waitFor ([&] { return tap.soundFrames() > (size_t) (0.5 * rate); }));
        int64_t activatedAt = 0;
        {
            const BusyLoad load (busy);
            const auto loadedFrom = tap.recorded();
            ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() > loadedFrom + (int64_t) (0.3 * rate); }));
            auto request = makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", songId }, { "autoPlay", true }, { "fastReset", change.fastReset },
                                         { "countIn", true }, { "countInBpm", 120 }, { "countInNumerator", 4 }, { "countInDenominator", 4 },
                                         { "countClickVolumeDb", 0 }, { "countClickMuted", false }, { "countGuideVolumeDb", -100 }, { "countGuideMuted", true } });
            if (change.startPosition >= 0.0)
                request.getDynamicObject()->setProperty ("startPosition", change.startPosition);
            from = program.lines().size();
            activatedAt = tap.recorded();
            program.send (request);
            ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", songId, from, eventMs).has_value()) << program.stderrText();
            // The count (two bars at most) and a second of the next song.
            const auto loadedAt = tap.recorded();
            ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() > loadedAt + (int64_t) (5.5 * rate); }));
        }
        tap.stop();
        EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
        const auto log = program.stderrText();
        EXPECT_NE (log.find ("SWITCH posted | songId=" + songId.toStdString() + " "), std::string::npos) << "made ready under the song before";

        // The count's length as the program built it.
        const auto lengthAt = log.rfind ("[COUNT-IN] section=");
        ASSERT_NE (lengthAt, std::string::npos) << log;
        const auto lengthText = log.substr (log.find ("length=", lengthAt) + 7);
        const auto countSamples = (int64_t) std::llround (std::atof (lengthText.c_str()) * rate);
        ASSERT_GT (countSamples, 0) << lengthText.substr (0, 40);

        const auto take = tap.all();
        const auto& left = take[0];
        const auto beforeStart = activatedAt - (int64_t) (0.2 * rate);
        const auto beforeAt = placeIn (left, beforeStart, before.getReadPointer (0));
        ASSERT_GE (beforeAt, 0) << "the song before is not in the take before the change";
        auto beforeEnd = beforeStart;
        while (likeness (left, beforeEnd, before.getReadPointer (0), beforeAt + (beforeEnd - beforeStart), 64) > alike)
            beforeEnd += 64;
        EXPECT_GE (beforeEnd, activatedAt) << "the song before stopped before the change was asked";

        // The count's first click, and the silence between the song before and it.
        auto countAt = beforeEnd;
        while (countAt < (int64_t) left.size() && std::abs (left[(size_t) countAt]) < click)
            ++countAt;
        ASSERT_LT (countAt, (int64_t) left.size()) << "no count after the song before ended at " << beforeEnd;
        int64_t run = 0, gap = 0;
        for (auto i = beforeEnd; i < countAt; ++i)
        {
            run = std::abs (left[(size_t) i]) < quiet && std::abs (take[1][(size_t) i]) < quiet ? run + 1 : 0;
            gap = std::max (gap, run);
        }
        EXPECT_LE (gap, block) << "silent for " << gap << " samples between the song before (until " << beforeEnd << ") and the count (" << countAt << ")";
        EXPECT_LE (countAt - beforeEnd, 64 + 2 * block) << "the count began " << (countAt - beforeEnd) << " samples after the song before ended";

        // Under the count, no song: its rests are silent.
        const auto countEnd = countAt + countSamples;
        int64_t rest = 0;
        run = 0;
        for (auto i = countAt; i < countEnd - block && i < (int64_t) left.size(); ++i)
        {
            run = std::abs (left[(size_t) i]) < quiet && std::abs (take[1][(size_t) i]) < quiet ? run + 1 : 0;
            rest = std::max (rest, run);
        }
        EXPECT_GT (rest, (int64_t) (0.3 * rate)) << "no rest between the count's clicks: a song plays under the count";

        // The next song from its asked sample, on the count's last one (placed between two beats of its
        // own click, which plays along from there).
        const auto nextProbe = countEnd + (int64_t) (0.2 * rate);
        const auto nextAt = placeIn (left, nextProbe, next.getReadPointer (0));
        ASSERT_GE (nextAt, 0) << "the next song is not in the take after the count ended at " << countEnd;
        const auto startSample = change.startPosition > 0.0 ? (int64_t) std::llround (change.startPosition * rate) : 0;
        const auto nextStart = nextProbe - (nextAt - startSample);
        EXPECT_LE (std::abs (nextStart - countEnd), (int64_t) 64)
            << "the next song began at " << nextStart << ", the count ended at " << countEnd << " (it began at " << countAt << ")";
        std::printf ("  %s: the song before until %lld, the count from %lld (silent %lld samples before it), the next from %lld (its sample %lld)\n",
                     change.what, (long long) beforeEnd, (long long) countAt, (long long) gap, (long long) nextStart, (long long) startSample);
    }
}

// A pause or a stop sent while the count before the next song speaks: from the block after it the
// outputs are silent, and the next song does not start when the count would have ended.
TEST (SongChangeUnderLoadE2E, APauseOrAStopDuringTheCountBeforeTheNextSongSilencesBoth)
{
    TempFolder temp;
    const juce::File stems[] = { temp / "first.wav", temp / "second.wav" };
    for (int k = 0; k < 2; ++k)
        ASSERT_TRUE (writeAudioFile (stems[k], makeNoise (2, songSamples, level, 31 + k), rate, FixtureFormat::wav16));

    DummyJackServer server (temp / "jackd.log", "quorvelle-count-pause", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (readyWithoutClicks (program));

    int turn = 0;
    for (const char* command : { "PAUSE", "STOP" })
    {
        SCOPED_TRACE (command);
        const auto before = "song-" + juce::String (turn++), next = "song-" + juce::String (turn++);
        ASSERT_TRUE (loadAndPlay (program, before, stems[0]));
        auto from = program.lines().size();
        program.send (songRequest ("PRELOAD_SONG", next, stems[1]));
        ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", next, from, eventMs).has_value()) << program.stderrText();
        program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));

        JackTap tap (20.0);
        ASSERT_TRUE (tap.running());
        ASSERT_TRUE (tap.waitFor ([&] { return tap.soundFrames() > (size_t) (0.5 * rate); }));
        from = program.lines().size();
        program.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", next }, { "autoPlay", true }, { "countIn", true },
                                    { "countInBpm", 120 }, { "countInNumerator", 4 }, { "countInDenominator", 4 }, { "countClickVolumeDb", 0 },
                                    { "countClickMuted", false }, { "countGuideVolumeDb", -100 }, { "countGuideMuted", true } }));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", next, from, eventMs).has_value()) << program.stderrText();
        // A second into the count (two bars of 4/4 at 120 bpm: 4 s).
        const auto loadedAt = tap.recorded();
        ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() > loadedAt + (int64_t) rate; }));
        const auto sentAt = tap.recorded();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":")") + command + "\"}");
        ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() > sentAt + (int64_t) (6.0 * rate); }));
        tap.stop();
        EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";

        // Something sounded in the second before the command (the count's clicks), nothing from a
        // quarter of a second after it (the command's own way through the program) to the end.
        const auto take = tap.all();
        float beforeCommand = 0.0f;
        for (auto i = sentAt - (int64_t) rate; i < sentAt; ++i)
            beforeCommand = std::max (beforeCommand, std::abs (take[0][(size_t) i]));
        EXPECT_GT (beforeCommand, 0.3f) << "the count did not speak";
        int64_t lastSound = -1;
        for (auto i = sentAt; i < (int64_t) take[0].size(); ++i)
            if (std::abs (take[0][(size_t) i]) > quiet || std::abs (take[1][(size_t) i]) > quiet)
                lastSound = i;
        EXPECT_LT (lastSound, sentAt + (int64_t) (0.25 * rate)) << "sound " << (lastSound - sentAt) << " samples after the " << command;
        if (lastSound < 0)
            std::printf ("  %s: no sound after the command was sent\n", command);
        else
            std::printf ("  %s: the last sound %lld samples after the command was sent\n", command, (long long) (lastSound - sentAt));
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
    }
}
} // namespace quorvelle::test
