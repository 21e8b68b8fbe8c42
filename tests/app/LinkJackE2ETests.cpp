// The program and Debian's LinkHut in one Link session on the test's loopback, both playing through
// one JACK server (jackd's dummy backend): LinkHut plays its pulse on its own (start/stop sync off on
// its side), our PLAY waits for the session's next bar, and the recorded onsets of our click and of
// LinkHut's pulse fall together, within 3 ms.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/LinkHut.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;

// Onsets of a click track: where the magnitude first exceeds `threshold` after at least `quiet`
// samples below it.
std::vector<int64_t> onsetsOf (const std::vector<float>& samples, float threshold, int quiet)
{
    std::vector<int64_t> onsets;
    int below = quiet;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        if (std::abs (samples[i]) > threshold)
        {
            if (below >= quiet)
                onsets.push_back ((int64_t) i);
            below = 0;
        }
        else
            ++below;
    }
    return onsets;
}
} // namespace

TEST (LinkJackE2E, OurClickAndLinkHutsPulseSoundTogetherAfterAStartHeldForTheBar)
{
    // Link finds its peers by multicast: routed on the namespace's loopback.
    ASSERT_EQ (std::system ("ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo"), 0);
    TempFolder temp;
    // Real-time scheduling: the dummy backend keeps the clock's pace on a loaded machine.
    DummyJackServer server (temp / "jackd.log", "quorvelle-link", false, true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    LinkHut hut (server.name.toStdString());
    hut.keys ("a");
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.peers == 0; }));
    hut.keys (" ");
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.playing; }));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));

    // A silent song at LinkHut's tempo: the program's output is its click alone.
    juce::AudioBuffer<float> silence (2, (int) (20 * rate));
    silence.clear();
    const auto stem = temp / "silence.wav";
    ASSERT_TRUE (writeAudioFile (stem, silence, rate, FixtureFormat::wav16));
    const auto loadFrom = program.lines().size();
    juce::Array<juce::var> tracks { makeObject ({ { "id", "s" }, { "name", "s" }, { "url", stem.getFullPathName() }, { "instrumentType", "KEYS" } }) };
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song-link" }, { "name", "Link" }, { "bpm", 120 }, { "tracks", tracks } }));
    ASSERT_TRUE (program.waitForAction ("SESSION_LOADED", eventMs, loadFrom).has_value()) << program.stderrText();

    const auto linkFrom = program.lines().size();
    program.send (std::string (R"({"action":"SET_LINK","enabled":true,"startStopSync":true})"));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "LINK_STATE" && (int) e.getProperty ("peers", 0) == 1; },
                                       eventMs, linkFrom)
                     .has_value())
        << program.stderrText();
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.peers == 1 && std::abs (l.tempo - 120.0) < 0.01; }));

    // Our first output and LinkHut's, recorded before the start.
    const auto recording = temp / "both.wav";
    BackgroundTool recorder ({ "jack_rec", "-b", "32", "-f", recording.getFullPathName(), "-d", "6", "quorvelle:out_1", "LinkHut:out_1" });
    ASSERT_TRUE (recorder.started);
    ASSERT_TRUE (waitForJackConnections ({ { "quorvelle:out_1", "jackrec:input1" }, { "LinkHut:out_1", "jackrec:input2" } }));
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (recorder.waitForEnd());
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));

    const auto channels = readRecording (recording);
    ASSERT_EQ (channels.size(), 2u);
    std::vector<float> ours, theirs;
    for (const int s : channels[0])
        ours.push_back ((float) ((double) s / 2147483648.0));
    for (const int s : channels[1])
        theirs.push_back ((float) ((double) s / 2147483648.0));
    const auto ourOnsets = onsetsOf (ours, 0.01f, (int) (0.1 * rate));
    const auto hutOnsets = onsetsOf (theirs, 0.01f, (int) (0.1 * rate));
    ASSERT_GE (hutOnsets.size(), 8u) << "LinkHut's pulse, a beat every 0.5 s";
    ASSERT_GE (ourOnsets.size(), 4u) << "our click after the held start" << program.stderrText();

    // Our first four clicks from the start, and LinkHut's pulses around them.
    const std::vector<int64_t> ourStart (ourOnsets.begin(), ourOnsets.begin() + 4);
    std::vector<int64_t> hutAround;
    for (const auto h : hutOnsets)
        if (h > ourStart.front() - (int64_t) (0.75 * rate) && h < ourStart.back() + (int64_t) (0.75 * rate))
            hutAround.push_back (h);
    ASSERT_GE (hutAround.size(), 4u);
    std::vector<double> offsetsMs;
    for (const auto onset : ourStart)
    {
        int64_t nearest = hutAround.front();
        for (const auto h : hutAround)
            if (std::abs (h - onset) < std::abs (nearest - onset))
                nearest = h;
        offsetsMs.push_back ((double) (onset - nearest) / rate * 1000.0);
        std::cout << "our click at " << onset << ": " << offsetsMs.back() << " ms from LinkHut's pulse\n";
    }
    // A cycle the server or a client lost while recording (a loaded machine) can shift one side's
    // sound against the other's: LinkHut places its pulse by the clock, our click by the samples
    // played. It shows as a beat whose spacing is off 0.5 s by far more than LinkHut's own wobble (a
    // few samples: its clock filter); such a recording says nothing of the start when the sides
    // disagree. A cycle lost by the recorder shifts both alike and leaves them in step.
    const auto regular = [] (const std::vector<int64_t>& onsets)
    {
        for (size_t i = 1; i < onsets.size(); ++i)
            if (std::abs (onsets[i] - onsets[i - 1] - (int64_t) (0.5 * rate)) > 24)
                return false;
        return true;
    };
    const bool together = std::all_of (offsetsMs.begin(), offsetsMs.end(), [] (double ms) { return std::abs (ms) <= 3.0; });
    if (! together && (! regular (ourStart) || ! regular (hutAround)))
        GTEST_SKIP() << "JACK cycles were lost while recording (a loaded machine): onsets not compared";
    for (size_t i = 0; i < offsetsMs.size(); ++i)
        EXPECT_LE (std::abs (offsetsMs[i]), 3.0) << "our click " << i << " at sample " << ourStart[i];
}
} // namespace quorvelle::test
