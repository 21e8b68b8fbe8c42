// The program's Link session against Debian's LinkHut, in the test's own network namespace (only
// loopback, multicast routed on it) with a JACK server of its own for LinkHut's audio: joining keeps
// the session's tempo, our tempo reaches LinkHut when the song starts, LinkHut's reaches us, and
// start/stop travels both ways as reports.
#include "audio/engine/LinkSync.h"
#include "tests/support/LinkHut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvelle;
using quorvelle::test::Child;
using quorvelle::test::HutLine;
using quorvelle::test::LinkHut;
using quorvelle::test::waitUntil;

namespace
{
class LinkPeer : public testing::Test
{
protected:
    void SetUp() override
    {
        // Link finds its peers by multicast: routed on the namespace's loopback.
        ASSERT_EQ (std::system ("ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo"), 0);
        server = "quorvelle-link-" + std::to_string (getpid());
        jack = Child::spawn ({ "jackd", "-r", "-n", server, "-d", "dummy", "-r", "48000", "-p", "512" }, {});
        ASSERT_GT (jack.pid, 0);
        ASSERT_EQ (std::system (("jack_wait -s " + server + " -w -t 20 >/dev/null").c_str()), 0);
    }

    void TearDown() override { jack.end(); }

    // One audio block of ours, as the audio thread makes it: heard 10 ms from now.
    void ourBlock (bool playing, bool started, double bpm)
    {
        [[maybe_unused]] const auto [micros, nanos] = link.clockPair();
        link.block (micros + 10000, playing, started, 0.0, bpm, 4.0);
    }

    std::string server;
    Child jack;
    LinkSync link;
};
} // namespace

TEST_F (LinkPeer, JoiningKeepsTheSessionTempoAndTempoAndStartStopTravelBothWays)
{
    LinkHut hut (server);
    hut.keys ("a");
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.peers == 0 && l.tempo > 119.0; }));
    // LinkHut plays through our JACK server: its client's ports are there.
    EXPECT_TRUE (waitUntil ([&] { return std::system (("jack_lsp -s " + server + " 2>/dev/null | grep -q '^LinkHut:'").c_str()) == 0; }));
    // Each key reads the tempo in force, which LinkHut's audio callback applies: one at a time.
    for (double bpm : { 121.0, 122.0, 123.0 })
    {
        hut.keys ("e");
        ASSERT_TRUE (hut.waitFor ([bpm] (const HutLine& l) { return std::abs (l.tempo - bpm) < 0.001; })) << hut.latest().tempo;
    }

    // We join while stopped with a song at 100: the session keeps LinkHut's 123. (Link settles two
    // sessions begun within half a second of each other by their ids: LinkHut's is made older first.)
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.beats >= 4.0; }));
    link.enable (true);
    ASSERT_TRUE (waitUntil ([&] { return link.peers() == 1; }));
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.peers == 1; }));
    for (int i = 0; i < 50; ++i)
        ourBlock (false, false, 100.0);
    EXPECT_TRUE (waitUntil ([&] { return std::abs (link.sessionTempo() - 123.0) < 0.001; })) << link.sessionTempo();
    EXPECT_NEAR (hut.latest().tempo, 123.0, 0.001);

    // Our song starts at 100: LinkHut follows.
    ourBlock (true, true, 100.0);
    EXPECT_TRUE (hut.waitFor ([] (const HutLine& l) { return std::abs (l.tempo - 100.0) < 0.001; })) << hut.latest().tempo;

    // LinkHut's tempo reaches us.
    hut.keys ("e");
    EXPECT_TRUE (waitUntil ([&] { return std::abs (link.sessionTempo() - 101.0) < 0.001; })) << link.sessionTempo();

    // Start/stop sync on both: our stop and start reach LinkHut, LinkHut's stop reaches our report.
    link.setStartStopSync (true);
    hut.keys ("s");
    ourBlock (false, false, 101.0);
    ourBlock (true, true, 101.0);
    EXPECT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.playing; }));
    EXPECT_TRUE (waitUntil ([&] { return link.sessionPlaying(); }));
    hut.keys (" ");
    EXPECT_TRUE (waitUntil ([&] { return ! link.sessionPlaying(); }));

    link.enable (false);
    EXPECT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.peers == 0; }));
}

// A start held for the session's bar lands on LinkHut's bar: LinkHut plays (start/stop sync on both
// sides) and its bars, as it shows its beats, line up with the session's timeline as we hold it; the bar we
// wait for is on that timeline's bar of LinkHut's quantum (4), the next one; our stop and start
// reach LinkHut.
TEST_F (LinkPeer, AStartHeldForTheBarLandsOnLinkHutsBar)
{
    LinkHut hut (server);
    hut.keys ("a");
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.peers == 0; }));
    hut.keys ("s");
    link.setStartStopSync (true);
    link.enable (true);
    ASSERT_TRUE (waitUntil ([&] { return link.peers() == 1; }));
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.peers == 1; }));
    ASSERT_TRUE (link.holdsStarts());

    // LinkHut starts; its shown beats follow the timeline we hold (within what its display lags).
    hut.keys (" ");
    ASSERT_TRUE (waitUntil ([&] { return link.sessionPlaying(); }));
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.playing && l.beats > 1.0; }));
    const auto ours = [&] (int64_t micros) { return link.sessionBeatAt (micros, 4.0); };
    for (int i = 0; i < 5; ++i)
    {
        const auto shown = hut.latest().beats;
        const auto now = link.clockPair().first;
        const auto beat = ours (now);
        // Beat numbers may differ by whole bars (LinkHut counts from its start); bars line up.
        const auto lead = std::remainder (beat - shown, 4.0);
        EXPECT_LT (lead, 0.25) << "LinkHut shows beat " << shown << ", the session is at " << beat;
        EXPECT_GT (lead, -0.01) << "LinkHut shows beat " << shown << ", the session is at " << beat;
        std::this_thread::sleep_for (std::chrono::milliseconds (37));
    }

    // Our start waits for the next bar of 4 beats.
    const auto heard = link.clockPair().first + 10000;
    const auto bar = link.startAtNextBar (heard, 4.0);
    ASSERT_GT (bar, heard - 1);
    const auto beatAtBar = ours (bar);
    EXPECT_NEAR (beatAtBar, 4.0 * std::round (beatAtBar / 4.0), 1.0e-6) << "on a bar";
    EXPECT_LE (beatAtBar - ours (heard), 4.0 + 1.0e-6) << "the next bar";
    EXPECT_TRUE (link.sessionPlaying()) << "LinkHut's start stands";

    // Our stop reaches LinkHut; a held start from stopped publishes the session's start, which
    // LinkHut takes.
    link.block (heard, true, true, 0.0, 120.0, 4.0);
    link.block (link.clockPair().first + 10000, false, false, 0.0, 120.0, 4.0);
    ASSERT_TRUE (hut.waitFor ([] (const HutLine& l) { return ! l.playing; }));
    const auto again = link.startAtNextBar (link.clockPair().first + 10000, 4.0);
    ASSERT_GT (again, 0);
    EXPECT_TRUE (hut.waitFor ([] (const HutLine& l) { return l.playing; }));
    EXPECT_NEAR (ours (again), 4.0 * std::round (ours (again) / 4.0), 1.0e-6);

    link.enable (false);
}
