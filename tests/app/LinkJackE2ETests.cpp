// The program and Debian's LinkHut in one Link session on the test's loopback, both playing through
// one JACK server (jackd's dummy backend): LinkHut plays its pulse on its own (start/stop sync off on
// its side), our PLAY waits for the session's next bar, and the onsets of our click and of LinkHut's
// pulse, recorded by a client of the test's own, fall together within 3 ms, our clicks on the grid
// of the samples played from the first on. A take that went wrong after JACK lost cycles is excused
// (taken again) only when the server names other clients (or its own backend) for every one of
// them; one whose lost cycles the server puts down to our client is judged as it sounds and fails.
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
#include <csignal>
#include <map>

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

// Who the server found late, as its log says. jackd 2 prints one line for each xrun it finds, and
// each such line sends every client one xrun callback:
//     JackEngine::XRun: client = NAME was not finished, state = Triggered   (signalled, not yet woken;
//                                                                            Running: still in its cycle)
//     JackEngine::XRun: client NAME finished after current callback        (done past the deadline)
//     JackTimedDriver::Process XRun = N usec                               (the dummy backend woke
//                                                                            a period late)
// The "Process error" lines that follow are the same cycles again and name nobody.
struct LateParties
{
    std::vector<std::string> clients; // one entry per line that named a client
    int backend = 0; // lines for the backend's own late wake-ups

    int count() const { return (int) clients.size() + backend; }
    bool named (const std::string& client) const { return std::find (clients.begin(), clients.end(), client) != clients.end(); }
    std::string listed() const
    {
        std::map<std::string, int> counts;
        for (const auto& c : clients)
            ++counts[c];
        std::string text;
        for (const auto& [client, n] : counts)
            text += " " + client + " " + std::to_string (n);
        if (backend > 0)
            text += " (the dummy backend " + std::to_string (backend) + ")";
        return text.empty() ? " nobody" : text;
    }
};

LateParties latePartiesIn (const juce::String& log)
{
    LateParties late;
    for (const auto& line : juce::StringArray::fromLines (log))
    {
        if (line.contains ("JackEngine::XRun: client = "))
            late.clients.push_back (
                line.fromFirstOccurrenceOf ("JackEngine::XRun: client = ", false, false).upToLastOccurrenceOf (" was not ", false, false).toStdString());
        else if (line.contains ("JackEngine::XRun: client ") && line.contains (" finished after current callback"))
            late.clients.push_back (line.fromFirstOccurrenceOf ("JackEngine::XRun: client ", false, false)
                                        .upToLastOccurrenceOf (" finished after current callback", false, false)
                                        .toStdString());
        else if (line.contains ("JackTimedDriver::Process XRun"))
            ++late.backend;
    }
    return late;
}

// What a take's lost cycles say. `placed` counts the losses the take's client placed (gaps in its
// frames and xrun callbacks), `xruns` the xrun callbacks among them, `late` what the server printed
// meanwhile. Our client named once makes the take ours, whatever else was late. Else the losses
// are others' only when the server printed a line for each xrun callback (a gap in the frames
// comes with the line of whoever held the graph back); losses it did not account for are
// unexplained, and excuse nothing.
enum class TakeLosses
{
    none,
    othersOnly,
    ours,
    unexplained
};

TakeLosses judgeLosses (int placed, int xruns, const LateParties& late, const std::string& ourClient)
{
    if (late.named (ourClient))
        return TakeLosses::ours;
    if (placed == 0)
        return TakeLosses::none;
    return late.count() > 0 && late.count() >= xruns ? TakeLosses::othersOnly : TakeLosses::unexplained;
}

// The program's client on the server, as the take connects to it.
const std::string ourClient = "quorvelle";

// Our output and LinkHut's (or another port as `theirSource`), recorded by a JACK client of the
// test's own: each cycle where it falls in the server's count of frames, and each cycle lost while
// it records placed there too, a cycle this client was not handed (a gap in the frames) or an xrun
// the server reported (a client that missed its cycle, or the dummy backend waking more than a
// period late). A lost cycle moves the pulse LinkHut places by the clock against the click we place
// by the samples played.
class JackTake
{
public:
    explicit JackTake (double seconds, const char* theirSource = "LinkHut:out_1")
        : capacity ((int64_t) (seconds * rate)), ours ((size_t) capacity), theirs ((size_t) capacity)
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
            || jack_connect (client, theirSource, jack_port_name (theirPort)) != 0)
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
    bool full() const { return written.load (std::memory_order_acquire) >= capacity; }
    // Samples recorded so far.
    int64_t recorded() const { return written.load (std::memory_order_acquire); }
    // Where cycles were lost, in samples of the take.
    std::vector<int64_t> losses() const
    {
        std::vector<int64_t> at;
        for (int i = 0; i < std::min (lossCount.load(), maxLosses); ++i)
            at.push_back (lossAt[(size_t) i].load());
        return at;
    }
    // The xrun callbacks the server sent while the take recorded.
    int xruns() const { return xrunCount.load(); }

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
        if (t.started.load() && ! t.full())
        {
            ++t.xrunCount;
            t.lost ((int64_t) (jack_nframes_t) (jack_frame_time (t.client) - t.base.load()));
        }
        return 0;
    }

    static int onProcess (jack_nframes_t n, void* arg)
    {
        auto& t = *static_cast<JackTake*> (arg);
        if (! t.armed.load() || t.full())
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
    std::atomic<int> lossCount { 0 }, xrunCount { 0 };
    std::array<std::atomic<int64_t>, maxLosses> lossAt {};
};

// The server's lines from `logFrom` (an offset in its log) on, waited for (bounded) until they
// account for the `xruns` xrun callbacks a take had: jackd prints them from a thread of its own, a
// little after the cycle. A bound that passes leaves the take's losses unexplained.
LateParties lateSince (const DummyJackServer& server, int logFrom, int xruns)
{
    LateParties late;
    waitUntil ([&] { late = latePartiesIn (server.logText().substring (logFrom)); return late.count() >= xruns; }, 5000, 20);
    return late;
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

    // Our output and LinkHut's, recorded from before the start, with the cycles JACK lost meanwhile
    // placed and the clients the server found late named. A take with none lost up to our fourth
    // click is compared; one that lost cycles to other clients alone is made again, so a loaded
    // machine may take a few tries.
    std::string lostTakes;
    for (int take = 0; take < 4; ++take)
    {
        JackTake recording (5.0);
        ASSERT_TRUE (recording.running());
        const auto logFrom = server.logText().length();
        recording.start();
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
        const auto losses = recording.losses();
        const auto late = lateSince (server, logFrom, recording.xruns());
        std::cout << "take " << take << ": cycles lost at" << listed (losses) << "\n  xrun callbacks: " << recording.xruns()
                  << ", late as the server named them:" << late.listed() << "\n  our clicks:" << listed (ourOnsets)
                  << "\n  LinkHut's pulses:" << listed (hutOnsets) << "\n";
        // Only cycles other clients lost excuse a take that went wrong: a cycle our client lost is
        // the program's, and the take is judged as it sounds.
        const auto verdict = judgeLosses ((int) losses.size(), recording.xruns(), late, ourClient);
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

        // Not so. A cycle another client lost before our fourth click moves one side's sound against
        // the other's: such a take says nothing of the start, and another is made. So does one where
        // LinkHut's pulse wobbles by more than its clock filter's few samples after cycles were lost
        // (its filter takes a few seconds to settle). Cycles lost that the server put down to no
        // other client excuse nothing: the take is judged as it sounds.
        const auto lostBefore = std::count_if (losses.begin(), losses.end(), [&] (int64_t at) { return at <= ourStart.back(); });
        const bool hutSettled = regular (hutAround, 24);
        if ((lostBefore > 0 || (! hutSettled && ! losses.empty())) && verdict == TakeLosses::othersOnly)
        {
            lostTakes += " take " + std::to_string (take) + ": " + std::to_string (lostBefore) + " cycles lost before our fourth click"
                         + (hutSettled ? "" : ", LinkHut's pulse unsettled") + ", late:" + late.listed() + ";";
            continue;
        }
        const auto unexplained = verdict == TakeLosses::unexplained
                                     ? "\n(take " + std::to_string (take) + " lost " + std::to_string (losses.size()) + " cycles, "
                                           + std::to_string (recording.xruns()) + " of them xruns, that the server put down to no other client; it named:"
                                           + late.listed() + ")"
                                 : verdict == TakeLosses::ours
                                     ? "\n(take " + std::to_string (take) + " lost cycles the server put down to our client:" + late.listed() + "\n"
                                           + server.logText().substring (logFrom).toStdString() + ")"
                                     : std::string();
        EXPECT_TRUE (onOurGrid) << "our clicks off their own grid:" << listed (ourStart) << unexplained;
        EXPECT_TRUE (hutSettled) << "LinkHut's pulse moved with no cycle lost to another client:" << listed (hutAround) << unexplained;
        for (size_t i = 0; i < offsetsMs.size(); ++i)
            EXPECT_LE (std::abs (offsetsMs[i]), 3.0) << "our click " << i << " at sample " << ourStart[i] << unexplained;
        return;
    }
    // Every take lost cycles, and the server put each of them down to other clients (the recorder,
    // LinkHut) or to its own backend, never to ours: the machine was short of time, not our client.
    GTEST_SKIP() << "JACK lost cycles in every take, to other clients only (placed by the test's own client, named by the server):"
                 << lostTakes;
}

// The rule that excuses a take, on what jackd 2 prints: a take is excused only when the server put
// every xrun down to another client or to its backend; our client named once makes the take ours.
TEST (LinkJackLosses, ATakeIsExcusedOnlyForCyclesOtherClientsLost)
{
    const struct
    {
        const char* name;
        const char* log;
        int placed, xruns;
        TakeLosses verdict;
        const char* listed;
    } rows[] = {
        { "our client not finished", "JackEngine::XRun: client = quorvelle was not finished, state = Triggered\n"
                                     "JackAudioDriver::ProcessGraphAsyncMaster: Process error\n",
          2, 1, TakeLosses::ours, " quorvelle 1" },
        { "our client late among others", "JackEngine::XRun: client = take was not finished, state = Running\n"
                                          "JackEngine::XRun: client = LinkHut was not finished, state = Triggered\n"
                                          "JackEngine::XRun: client = quorvelle was not finished, state = Triggered\n"
                                          "JackTimedDriver::Process XRun = 5871 usec\n",
          5, 4, TakeLosses::ours, " LinkHut 1 quorvelle 1 take 1 (the dummy backend 1)" },
        { "our client finished after the cycle's deadline", "JackEngine::XRun: client quorvelle finished after current callback\n", 1, 1,
          TakeLosses::ours, " quorvelle 1" },
        { "the recorder and LinkHut late", "JackEngine::XRun: client = take was not finished, state = Triggered\n"
                                           "JackAudioDriver::ProcessGraphAsyncMaster: Process error\n"
                                           "JackEngine::XRun: client LinkHut finished after current callback\n",
          3, 2, TakeLosses::othersOnly, " LinkHut 1 take 1" },
        { "the backend woke late", "JackTimedDriver::Process XRun = 5333 usec\n", 1, 1, TakeLosses::othersOnly, " (the dummy backend 1)" },
        { "a name with spaces, ours inside it", "JackEngine::XRun: client = not quorvelle was not finished, state = Running\n", 1, 1,
          TakeLosses::othersOnly, " not quorvelle 1" },
        { "fewer lines than xruns", "JackEngine::XRun: client = take was not finished, state = Triggered\n", 2, 2, TakeLosses::unexplained,
          " take 1" },
        { "a gap in the frames with no line", "", 1, 0, TakeLosses::unexplained, " nobody" },
        { "process errors alone name nobody", "JackAudioDriver::ProcessGraphAsyncMaster: Process error\n", 1, 1, TakeLosses::unexplained,
          " nobody" },
        { "nothing lost", "", 0, 0, TakeLosses::none, " nobody" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto late = latePartiesIn (row.log);
        EXPECT_EQ (late.listed(), row.listed);
        EXPECT_EQ (judgeLosses (row.placed, row.xruns, late, ourClient), row.verdict);
    }
}

// On the real server: our program held stopped (SIGSTOP) while a take records loses cycles, the
// server names our client for them, and the take's losses are judged ours, not excused.
TEST (LinkJackE2E, CyclesOurProgramLosesAreNamedOursByTheServer)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-link", false, true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    JackTake recording (2.0, "quorvelle:out_2");
    ASSERT_TRUE (recording.running());
    const auto logFrom = server.logText().length();
    recording.start();
    ASSERT_TRUE (waitUntil ([&] { return recording.recorded() >= (int64_t) (0.5 * rate); }, eventMs));
    // Held until the server has found it late; let go on every path.
    ASSERT_EQ (::kill (program.processId(), SIGSTOP), 0);
    const bool named = waitUntil ([&] { return latePartiesIn (server.logText().substring (logFrom)).named (ourClient); }, eventMs, 5);
    ::kill (program.processId(), SIGCONT);
    ASSERT_TRUE (named) << server.logText().substring (logFrom);
    ASSERT_TRUE (waitUntil ([&] { return recording.full(); }, 30000));

    const auto losses = recording.losses();
    const auto late = lateSince (server, logFrom, recording.xruns());
    EXPECT_FALSE (losses.empty()) << "the take places the cycles our client held back";
    EXPECT_EQ (judgeLosses ((int) losses.size(), recording.xruns(), late, ourClient), TakeLosses::ours) << late.listed();
}
} // namespace quorvelle::test
