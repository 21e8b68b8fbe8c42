// Live stretch through the whole program on jackd's dummy backend (48 kHz, 256 frames): a tempo and
// key sent while stopped, with PLAY right behind them on a loaded machine, play at that tempo from
// the first hit; and, playing live-stretched, every thread of the program runs below the JACK
// process thread it feeds, as the kernel reports them, whether the server runs in the real-time
// class or not.
#include "BusyLoad.h"
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/FittedSpacing.h"
#include "tests/support/RealtimeProbe.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double deviceRate = 48000.0;
constexpr double beatSeconds = 0.5; // the stem's hits, at 120 bpm

// A drums stem at `rate`: a 200-sample burst of 1500 Hz every half second for `seconds`.
juce::AudioBuffer<float> hitsEveryHalfSecond (double rate, double seconds)
{
    juce::AudioBuffer<float> stem (2, (int) (seconds * rate));
    stem.clear();
    const auto burst = makeSine (2, 200, rate, 1500.0, 0.6f);
    for (int k = 0; (k + 1) * beatSeconds < seconds; ++k)
        for (int c = 0; c < 2; ++c)
            stem.copyFrom (c, (int) std::llround (k * beatSeconds * rate), burst, c, 0, burst.getNumSamples());
    return stem;
}

// Indices where a hit starts on channel 0: at or above `threshold` after a fifth of a second below it.
std::vector<int> hitStarts (const juce::AudioBuffer<float>& audio, float threshold)
{
    std::vector<int> starts;
    const int quiet = (int) (0.2 * deviceRate);
    int below = quiet;
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const auto level = std::abs (audio.getSample (0, i));
        if (level >= threshold && below >= quiet)
            starts.push_back (i);
        below = level < threshold ? below + 1 : 0;
    }
    return starts;
}

// The energy centre of the hit that starts at each of `starts` (over the tenth of a second from a
// millisecond before its start): where the hit sits, steadier than the sample its edge crosses a
// threshold, which the stretcher's hops move by tens of samples.
std::vector<double> hitCentres (const juce::AudioBuffer<float>& audio, const std::vector<int>& starts)
{
    std::vector<double> centres;
    for (const auto start : starts)
    {
        double weight = 0.0, moment = 0.0;
        const int to = std::min (audio.getNumSamples(), start + (int) (0.1 * deviceRate));
        for (int i = std::max (0, start - (int) (0.001 * deviceRate)); i < to; ++i)
        {
            const double energy = (double) audio.getSample (0, i) * audio.getSample (0, i);
            weight += energy;
            moment += energy * i;
        }
        centres.push_back (weight > 0.0 ? moment / weight : (double) start);
    }
    return centres;
}

// The program with the click, the guide and the count-in off, and the song `songId` loaded from the
// drums stem at `file`; false when it did not load.
bool loadSong (ProgramProcess& program, const juce::String& songId, const juce::File& file)
{
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
    const auto from = program.lines().size();
    const auto track = makeObject ({ { "id", "drums" }, { "name", "drums" }, { "url", "file://" + file.getFullPathName() },
                                     { "instrumentType", "DRUMS" } });
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", songId }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
    return program.waitForEvent ([&] (const juce::var& e)
    {
        const auto event = actionOf (e) == "TYPED_BRIDGE_V1" ? typedSongEvent (e) : e;
        return actionOf (event) == "SESSION_LOADED" && event["songId"].toString() == songId;
    }, eventMs, from).has_value();
}

} // namespace

// SET_BPM 150 and SET_PITCH 2 while stopped, PLAY right behind them, with every core kept busy: the
// hits of a stem recorded at 120 bpm come out 0.4 s apart (19,200 samples at 48 kHz) from the first
// one on, for a song at the device's rate (its stretchers built ahead) and one at 44.1 kHz (built
// for its rate when it loads).
class LiveStretchStartE2E : public testing::TestWithParam<double>
{
};

TEST_P (LiveStretchStartE2E, TempoSentRightBeforePlayHoldsFromTheFirstHit)
{
    const double songRate = GetParam();
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-live", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    const auto stemFile = temp / "drums.wav";
    ASSERT_TRUE (writeAudioFile (stemFile, hitsEveryHalfSecond (songRate, 16.0), songRate, FixtureFormat::wav16));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (loadSong (program, "live-start", stemFile)) << program.stderrText();

    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());
    // The take as it stands, channel 0 first.
    const auto taken = [&tap]
    {
        const auto channels = tap.all();
        juce::AudioBuffer<float> audio ((int) channels.size(), (int) channels[0].size());
        for (size_t c = 0; c < channels.size(); ++c)
            audio.copyFrom ((int) c, 0, channels[c].data(), (int) channels[c].size());
        return audio;
    };
    {
        const BusyLoad load (4);
        ASSERT_EQ (load.size(), 4u);
        const auto from = program.lines().size();
        program.send (std::string (R"({"action":"SET_BPM","bpm":150})"));
        program.send (std::string (R"({"action":"SET_PITCH","pitch":2})"));
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false); },
                                           eventMs, from)
                         .has_value());
        // Recorded until the hits checked below are in whole, however late the song began.
        ASSERT_TRUE (tap.waitFor ([&]
        {
            const auto audio = taken();
            const auto starts = hitStarts (audio, 0.2f);
            return starts.size() >= 16u && audio.getNumSamples() > starts.back() + (int) (0.15 * deviceRate);
        })) << program.stderrText();
        tap.stop();
    }
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));

    // What the start found (the stretchers built ahead, or waited for).
    juce::StringArray log;
    log.addLines (program.stderrText());
    for (const auto& line : log)
        if (line.contains ("live stretchers"))
            std::printf ("  %s\n", line.toRawUTF8());

    const auto played = taken();
    const auto starts = hitStarts (played, 0.2f);
    ASSERT_GE (starts.size(), 16u) << "recorded " << played.getNumSamples() << " samples";
    // Each hit a beat at 150 bpm after the one before (the stretcher places a hit within a few
    // milliseconds), and over the take, a beat at 150 bpm to within a few samples (the hits' line
    // fitted from the first on).
    const auto spacing = beatSeconds / 1.25 * deviceRate;
    const auto centres = hitCentres (played, starts);
    for (size_t i = 1; i < centres.size(); ++i)
        EXPECT_NEAR (centres[i] - centres[i - 1], spacing, 0.005 * deviceRate) << "hit " << i << " at " << starts[i];
    EXPECT_NEAR (fittedSpacing (centres), spacing, 4.0) << centres.size() << " hits";
}

INSTANTIATE_TEST_SUITE_P (SongRates, LiveStretchStartE2E, testing::Values (48000.0, 44100.0),
                          [] (const testing::TestParamInfo<double>& info) { return "song" + std::to_string ((int) info.param); });

// Playing live-stretched, every thread of the program sits below the JACK process thread: with a
// real-time server, below that thread's real-time priority (the bus workers one step below it);
// with a server run without real-time scheduling, no thread of the program is real-time and the bus
// workers are nicer than every other thread.
class LiveStretchThreadClassesE2E : public testing::TestWithParam<bool>
{
};

TEST_P (LiveStretchThreadClassesE2E, EveryThreadRunsBelowTheJackProcessThread)
{
    const bool realtimeServer = GetParam();
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-classes", false, realtimeServer);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    const auto stemFile = temp / "drums.wav";
    ASSERT_TRUE (writeAudioFile (stemFile, hitsEveryHalfSecond (deviceRate, 12.0), deviceRate, FixtureFormat::wav16));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (loadSong (program, "live-classes", stemFile)) << program.stderrText();
    const auto from = program.lines().size();
    program.send (std::string (R"({"action":"SET_BPM","bpm":150})"));
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
                                       { return actionOf (e) == "PLAYBACK_UPDATE" && (double) e.getProperty ("time", 0.0) > 3.0; },
                                       eventMs, from)
                     .has_value());

    const auto threads = threadClasses (program.processId());
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
    ASSERT_FALSE (threads.empty());
    std::vector<ThreadClass> workers, others;
    for (const auto& thread : threads)
        (thread.name.rfind ("Bus render", 0) == 0 ? workers : others).push_back (thread);
    std::string table;
    for (const auto& thread : threads)
        table += "  " + thread.describe() + "\n";
    std::printf ("%s", table.c_str());
    ASSERT_FALSE (workers.empty()) << table;

    if (realtimeServer)
    {
        // The JACK process thread is the program's one real-time thread besides the workers.
        const ThreadClass* processThread = nullptr;
        for (const auto& thread : others)
            if (thread.realtime() && (processThread == nullptr || thread.realtimePriority < processThread->realtimePriority))
                processThread = &thread;
        if (processThread == nullptr)
        {
            // Asked of the system (jackd's real-time priority is 10 unless told): where it grants
            // the class, a client with no real-time thread is a fault.
            const auto grant = systemGrantsRealtime (10);
            if (! grant.granted)
                GTEST_SKIP() << "the system grants no real-time class here (" << grant.why << ")\n" << table;
            FAIL() << "the system grants the real-time class, yet no thread of the program is real-time\n" << table;
        }
        for (const auto& thread : threads)
        {
            if (thread.tid != processThread->tid)
            {
                EXPECT_TRUE (thread.below (*processThread)) << thread.describe() << " against " << processThread->describe() << "\n" << table;
            }
        }
        for (const auto& worker : workers)
        {
            if (worker.realtime())
            {
                EXPECT_EQ (worker.realtimePriority, processThread->realtimePriority - 1) << worker.describe();
            }
        }
    }
    else
    {
        for (const auto& thread : threads)
            EXPECT_FALSE (thread.realtime()) << thread.describe() << "\n" << table;
        for (const auto& worker : workers)
            for (const auto& other : others)
                EXPECT_TRUE (worker.below (other)) << worker.describe() << " against " << other.describe();
    }
}

INSTANTIATE_TEST_SUITE_P (Servers, LiveStretchThreadClassesE2E, testing::Values (true, false),
                          [] (const testing::TestParamInfo<bool>& info) { return info.param ? "RealtimeServer" : "OrdinaryServer"; });
} // namespace quorvelle::test
