// The program and Debian's LinkHut in one Link session on the test's loopback, both playing through
// one JACK server (jackd's dummy backend): LinkHut plays its pulse on its own (start/stop sync off on
// its side), our PLAY waits for the session's next bar, and the onsets of our click and of LinkHut's
// pulse, recorded by a client of the test's own, fall together within 3 ms, our clicks on the grid
// of the samples played from the first on.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/LinkHut.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;

// LinkHut places its pulse through a clock filter over its last 512 cycles of 256 frames: a cycle
// lost moves its pulse for that long.
constexpr int64_t hutFilterSpan = 512 * 256;
// Each take records this long before our PLAY, so that every cycle lost within LinkHut's filter span
// of the pulses compared is in the take: the first of them may come 0.75 s before the PLAY.
constexpr double leadInSeconds = 4.0;

// Onsets of a click track: where the magnitude first exceeds `threshold` after at least `quiet`
// samples below it. A sound already going when the take starts is no onset.
std::vector<int64_t> onsetsOf (const std::vector<float>& samples, float threshold, int quiet)
{
    std::vector<int64_t> onsets;
    int below = 0;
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

// Our output and LinkHut's, recorded by a JACK client of the test's own: each cycle where it falls
// in the server's count of frames, and each cycle lost while it records placed there too, a cycle
// this client was not handed (a gap in the frames) or an xrun the server reported (a client that
// missed its cycle, or the dummy backend waking more than a period late). A lost cycle moves the
// pulse LinkHut places by the clock against the click we place by the samples played.
class JackTake
{
public:
    explicit JackTake (double seconds) : capacity ((int64_t) (seconds * rate)), ours ((size_t) capacity), theirs ((size_t) capacity)
    {
        jack_status_t status {};
        client = jack_client_open ("take", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        ourPort = jack_port_register (client, "ours", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        theirPort = jack_port_register (client, "theirs", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_xrun_callback (client, onXrun, this);
        jack_set_process_callback (client, onProcess, this);
        if (ourPort == nullptr || theirPort == nullptr || jack_activate (client) != 0
            || jack_connect (client, "quorvelle:out_1", jack_port_name (ourPort)) != 0
            || jack_connect (client, "LinkHut:out_1", jack_port_name (theirPort)) != 0)
        {
            jack_client_close (client);
            client = nullptr;
        }
    }
    ~JackTake()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    bool running() const { return client != nullptr; }
    // Records from the next cycle on until full.
    void start() { armed = true; }
    bool full() const { return recorded() >= capacity; }
    int64_t recorded() const { return written.load (std::memory_order_acquire); }
    // Where cycles were lost, in samples of the take.
    std::vector<int64_t> losses() const
    {
        std::vector<int64_t> at;
        for (int i = 0; i < std::min (lossCount.load(), maxLosses); ++i)
            at.push_back (lossAt[(size_t) i].load());
        return at;
    }

    const int64_t capacity;
    std::vector<float> ours, theirs;

private:
    static constexpr int maxLosses = 256;

    void lost (int64_t at)
    {
        const auto i = lossCount.fetch_add (1);
        if (i < maxLosses)
            lossAt[(size_t) i] = at;
    }

    static int onXrun (void* arg)
    {
        auto& t = *static_cast<JackTake*> (arg);
        if (t.started.load())
            t.lost ((int64_t) (jack_nframes_t) (jack_frame_time (t.client) - t.base.load()));
        return 0;
    }

    static int onProcess (jack_nframes_t n, void* arg)
    {
        auto& t = *static_cast<JackTake*> (arg);
        if (! t.armed.load())
            return 0;
        const auto frames = jack_last_frame_time (t.client);
        if (! t.started.load())
        {
            t.base = frames;
            t.started = true;
        }
        const auto at = (int64_t) (jack_nframes_t) (frames - t.base.load());
        if (at != t.expected)
            t.lost (t.expected);
        t.expected = at + (int64_t) n;
        if (at + (int64_t) n <= t.capacity)
        {
            const auto* a = static_cast<const float*> (jack_port_get_buffer (t.ourPort, n));
            const auto* b = static_cast<const float*> (jack_port_get_buffer (t.theirPort, n));
            std::copy (a, a + n, t.ours.begin() + at);
            std::copy (b, b + n, t.theirs.begin() + at);
        }
        t.written.store (std::min (t.capacity, t.expected), std::memory_order_release);
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* ourPort = nullptr;
    jack_port_t* theirPort = nullptr;
    std::atomic<bool> armed { false }, started { false };
    std::atomic<jack_nframes_t> base { 0 };
    int64_t expected = 0;
    std::atomic<int64_t> written { 0 };
    std::atomic<int> lossCount { 0 };
    std::array<std::atomic<int64_t>, maxLosses> lossAt {};
};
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

    // Our output and LinkHut's, recorded from well before the start, with the cycles JACK lost
    // meanwhile placed. A take with none lost near the compared span is compared; a loaded machine
    // may take a few tries.
    std::string lostTakes;
    for (int take = 0; take < 4; ++take)
    {
        JackTake recording (leadInSeconds + 5.0);
        ASSERT_TRUE (recording.running());
        recording.start();
        ASSERT_TRUE (waitUntil ([&] { return recording.recorded() >= (int64_t) (leadInSeconds * rate); }, 30000));
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        ASSERT_TRUE (waitUntil ([&] { return recording.full(); }, 30000));
        const auto stopFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true); },
                                           eventMs, stopFrom)
                         .has_value())
            << program.stderrText();

        const auto& ours = recording.ours;
        const auto& theirs = recording.theirs;
        const auto ourOnsets = onsetsOf (ours, 0.01f, (int) (0.1 * rate));
        const auto hutOnsets = onsetsOf (theirs, 0.01f, (int) (0.1 * rate));
        const auto listed = [] (const std::vector<int64_t>& onsets)
        {
            std::string text;
            for (size_t i = 0; i < onsets.size(); ++i)
                text += " " + std::to_string (onsets[i]) + (i > 0 ? " (+" + std::to_string (onsets[i] - onsets[i - 1]) + ")" : "");
            return text;
        };
        std::cout << "take " << take << ": cycles lost at" << listed (recording.losses()) << "\n  our clicks:" << listed (ourOnsets)
                  << "\n  LinkHut's pulses:" << listed (hutOnsets) << "\n";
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
            std::cout << "  our click at " << onset << ": " << offsetsMs.back() << " ms from LinkHut's pulse\n";
        }
        const auto regular = [] (const std::vector<int64_t>& onsets, int64_t within)
        {
            for (size_t i = 1; i < onsets.size(); ++i)
                if (std::abs (onsets[i] - onsets[i - 1] - (int64_t) (0.5 * rate)) > within)
                    return false;
            return true;
        };
        // Our clicks keep the grid of the samples played from the first on, and each falls with
        // LinkHut's pulse.
        const bool onOurGrid = regular (ourStart, 1);
        const bool together = std::all_of (offsetsMs.begin(), offsetsMs.end(), [] (double ms) { return std::abs (ms) <= 3.0; });
        if (onOurGrid && together)
            return;

        // Not so. A cycle lost up to our fourth click, or within LinkHut's filter span before the
        // pulses compared, moves one side's sound against the other's: such a take says nothing of
        // the start, and another is made. So does one where LinkHut's pulse wobbles by more than its
        // filter's few samples after a cycle lost later in the compared span. Else the fault is ours.
        const auto losses = recording.losses();
        const auto lostBefore = std::count_if (losses.begin(), losses.end(), [&] (int64_t at)
                                               { return at >= hutAround.front() - hutFilterSpan && at <= ourStart.back(); });
        const auto lostAfter = std::count_if (losses.begin(), losses.end(), [&] (int64_t at)
                                              { return at > ourStart.back() && at <= hutAround.back(); });
        const bool hutSettled = regular (hutAround, 24);
        if (lostBefore > 0 || (! hutSettled && lostAfter > 0))
        {
            lostTakes += " take " + std::to_string (take) + ": " + std::to_string (lostBefore) + " cycles lost near our first four clicks"
                         + (hutSettled ? "" : ", LinkHut's pulse unsettled") + ";";
            continue;
        }
        EXPECT_TRUE (onOurGrid) << "our clicks off their own grid:" << listed (ourStart);
        EXPECT_TRUE (hutSettled) << "LinkHut's pulse moved with no cycle lost:" << listed (hutAround);
        for (size_t i = 0; i < offsetsMs.size(); ++i)
            EXPECT_LE (std::abs (offsetsMs[i]), 3.0) << "our click " << i << " at sample " << ourStart[i];
        return;
    }
    // The server names the clients that missed their cycles: with our program among many late
    // clients (the recorder, LinkHut, the test's own), the machine was short of time, not our client.
    std::map<juce::String, int> late;
    for (const auto& line : juce::StringArray::fromLines (server.logText()))
        if (line.contains ("XRun: client = "))
            ++late[line.fromFirstOccurrenceOf ("client = ", false, false).upToFirstOccurrenceOf (" ", false, false)];
    std::string named;
    for (const auto& [client, count] : late)
        named += " " + client.toStdString() + " " + std::to_string (count);
    GTEST_SKIP() << "JACK lost cycles in every take (placed by the test's own client):" << lostTakes
                 << " clients the server found late:" << named;
}
} // namespace quorvelle::test
