// The engine over a recording seam, against a scripted peer (tests/net/redundancy/peer) in a second
// network namespace joined to the test's own by a veth pair.
#include "net/redundancy/RedundancyEngine.h"
#include "net/redundancy/RedundancyWire.h"
#include "tests/app/ProgramProcess.h"
#include "tests/net/redundancy/PeerNamespace.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace quorvelle::test
{
namespace
{
constexpr int waitMs = 20000;

// Records every call; the state it reports is set by the test.
class RecordingSeam final : public RedundancyEngineSeam
{
public:
    State readState() const override
    {
        // All fields are copied under one lock, so a setState from the test is never seen half
        // applied.
        std::scoped_lock sl (lock);
        State state;
        std::strncpy (state.songId.data(), songId.c_str(), state.songId.size() - 1);
        state.bpm = bpm;
        state.positionSeconds = position;
        state.playing = playing;
        return state;
    }
    // The text in the list shows where the call came among the others, while lastGain gives the
    // latest value without a search.
    bool setOutputGain (float gain) override { record ("gain " + juce::String (gain)); lastGain = gain; return true; }
    void play() override { record ("play"); }
    void pause() override { record ("pause"); }
    // Three decimals give the tests a fixed text to compare with: 10.06 becomes "seek 10.060". The
    // call is only recorded and does not change position.
    void seek (double seconds) override { record ("seek " + juce::String (seconds, 3)); }

    void setState (std::string id, double seconds, bool isPlaying, double tempo = 120.0)
    {
        std::scoped_lock sl (lock);
        songId = std::move (id);
        position = seconds;
        playing = isPlaying;
        bpm = tempo;
    }
    // Returns a copy made under the lock, so a test can walk the list while more calls arrive.
    juce::StringArray calls() const { std::scoped_lock sl (lock); return recorded; }
    float gain() const { return lastGain.load(); }

private:
    void record (const juce::String& call) { std::scoped_lock sl (lock); recorded.add (call); }
    mutable std::mutex lock;
    juce::StringArray recorded;
    std::string songId;
    double position = 0.0, bpm = 120.0;
    bool playing = false;
    std::atomic<float> lastGain { 1.0f };
};

// The engine under test with its events collected on the message thread.
struct Side
{
    Side()
    {
        // The engine takes ownership, so seam is a plain pointer that is valid only as long as
        // engine exists.
        auto owned = std::make_unique<RecordingSeam>();
        seam = owned.get();
        engine = std::make_unique<RedundancyEngine> (std::move (owned));
        engine->eventSink = [this] (const juce::String&, const juce::var& event) { events.push_back (event); };
    }
    // Members are destroyed in reverse order, so events would go before engine. Ending the engine
    // first keeps its sink from appending to a destroyed vector.
    ~Side() { engine.reset(); }

    // The first event at or after `from` with this action (and, when given, this field value).
    std::optional<size_t> waitFor (const juce::String& action, size_t from = 0, const char* key = nullptr, const juce::var& value = {})
    {
        // Events are collected on the message thread, so the wait has to run that thread's loop.
        // Each pass searches again from `from`, and events that came before the call count too; to
        // accept only what follows an action, pass the size of events taken before it. Without a
        // match within waitMs the result is empty.
        std::optional<size_t> found;
        runMessageLoopUntil ([&]
        {
            // The match is stored and tested through has_value, not by its value, so an event at
            // index 0 also ends the wait.
            for (auto i = from; i < events.size(); ++i)
                if (events[i]["action"].toString() == action && (key == nullptr || events[i][key] == value))
                    return (found = i).has_value();
            return false;
        }, waitMs);
        return found;
    }
    int countOf (const juce::String& action) const
    {
        return (int) std::count_if (events.begin(), events.end(), [&] (const juce::var& e) { return e["action"].toString() == action; });
    }

    RecordingSeam* seam = nullptr;
    std::unique_ptr<RedundancyEngine> engine;
    std::vector<juce::var> events;
};

// The scripted peer, run inside the second namespace.
struct FakePeer
{
    FakePeer (const PeerNamespace& ns, bool asStandby) : process (arguments (ns, asStandby), "/usr/bin/nsenter") {}
    static std::vector<std::string> arguments (const PeerNamespace& ns, bool asStandby)
    {
        // nsenter is the program started, so its own option comes first and the command it runs in
        // the namespace follows. The sockets of the script therefore belong to the peer's side.
        std::vector<std::string> args { "--net=" + ns.netPath(), "node", QUORVELLE_REDUNDANCY_PEER };
        if (asStandby)
            args.push_back ("--standby");
        return args;
    }
    bool command (juce::var c) { return process.send (c); }
    std::optional<size_t> waitFor (const juce::String& ev, size_t from = 0, const std::function<bool (const juce::var&)>& also = {})
    {
        // `also` is asked only about events whose ev already matches. The index returned can be
        // used with events(), and size() taken beforehand serves as `from` to skip older output.
        return process.waitForEvent ([&] (const juce::var& e) { return e["ev"].toString() == ev && (! also || also (e)); }, waitMs, from);
    }
    size_t size() const { return process.lines().size(); }
    std::vector<juce::var> events() const { return process.events(); }
    ProgramProcess process;
};

juce::var cmd (std::initializer_list<std::pair<const char*, juce::var>> properties) { return makeObject (properties); }

// Binds a port without SO_REUSEADDR, so that the engine's own bind (with it) fails.
struct HeldPort
{
    HeldPort (int type, int port)
    {
        handle = ::socket (AF_INET, type, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        // The address is left zero, which means any local address, so the port is taken on every
        // interface. A TCP port counts as held only once it listens too; a UDP one needs just the
        // bind.
        bound = ::bind (handle, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0 && (type != SOCK_STREAM || ::listen (handle, 4) == 0);
    }
    ~HeldPort() { ::close (handle); }
    int handle = -1;
    bool bound = false;
};

// gtest builds a new fixture for each test, so each has its own namespace pair and its own log.
// Engines and peers are locals of the test bodies and end before ns kills the holder of the
// namespace they use.
class RedundancyEngineNamespace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (ns.ready()) << ns.failure();
        juce::String listing;
        // The guard: broadcasts never leave the namespaces this test made.
        ASSERT_TRUE (PeerNamespace::holdsOnlyTestLinks ({}, listing)) << listing;
        // A fatal failure in SetUp keeps gtest from running the test body, so no engine is enabled
        // unless both sides passed the check.
        ASSERT_TRUE (PeerNamespace::holdsOnlyTestLinks (ns.netPath(), listing)) << listing;
    }

    // Starts the peer and announces it with `role` every second.
    std::unique_ptr<FakePeer> startPeer (bool asStandby, int role, uint32_t auth = 0)
    {
        // Commands go out only after "ready", and the peer is told our address before it starts
        // announcing. ASSERT macros need a void function, so a peer that never gets ready is
        // recorded as a failure but still returned.
        auto peer = std::make_unique<FakePeer> (ns, asStandby);
        EXPECT_TRUE (peer->waitFor ("ready").has_value());
        peer->command (cmd ({ { "cmd", "peer" }, { "ip", PeerNamespace::hereAddress } }));
        peer->command (cmd ({ { "cmd", "discover" }, { "id", "fake-peer" }, { "role", role }, { "auth", (juce::int64) auth }, { "everyMs", 1000 } }));
        return peer;
    }

    PeerNamespace ns;
    CapturingLogger log;
};

bool isDiscoveryFrom (const juce::var& e, const juce::String& id) { return e["ev"].toString() == "discovery" && e["id"].toString() == id; }
} // namespace

// No peer is started, so what is seen comes from the engine's own calls. A failover sends
// REDUNDANCY_FAILOVER and then REDUNDANCY_STATUS, and the disable after it sends one last status
// with role "solo".
TEST_F (RedundancyEngineNamespace, EnableDisableAndManualTakeoverWhileAlone)
{
    Side side;
    side.engine->disable();
    side.engine->enable ("auto", {});
    const auto id = side.engine->getInstanceId();
    EXPECT_EQ (id.length(), 36);
    EXPECT_EQ (side.engine->getAuth(), 0u);
    EXPECT_EQ (log.count ("[Redundancy] Enabled. Instance: " + id + " Preference: auto Auth: (sin PIN)"), 1);

    // Enabling again while enabled changes nothing: the id stays the same and the PIN is not
    // taken, so auth is still 0.
    side.engine->enable ("primary", "1234");
    EXPECT_EQ (side.engine->getInstanceId(), id);
    EXPECT_EQ (side.engine->getAuth(), 0u);
    // Events reach the list through the message loop, so an empty list proves something only after
    // the loop has run.
    runMessageLoopFor (50);
    EXPECT_TRUE (side.events.empty()) << "neither enable nor a disable while disabled sends an event";

    juce::Logger::writeToLog ("[Redundancy] Manual takeover requested");
    side.engine->failover ("manual");
    const auto failover = side.waitFor ("REDUNDANCY_FAILOVER", 0, "reason", "manual");
    const auto status = side.waitFor ("REDUNDANCY_STATUS");
    ASSERT_TRUE (failover && status);
    // Both values are positions in the same event list, so comparing them shows which event came
    // first.
    EXPECT_LT (*failover, *status);
    EXPECT_EQ (side.events[*status]["role"].toString(), "primary");
    EXPECT_FALSE ((bool) side.events[*status]["peerConnected"]);
    EXPECT_EQ (side.seam->gain(), 1.0f);

    const auto before = side.events.size();
    side.engine->disable();
    const auto solo = side.waitFor ("REDUNDANCY_STATUS", before);
    ASSERT_TRUE (solo);
    EXPECT_EQ (side.events[*solo]["role"].toString(), "solo");
    EXPECT_EQ (side.events[*solo]["peerIp"].toString(), "");
    // Two in total: one from the takeover and one from the disable.
    EXPECT_EQ (side.countOf ("REDUNDANCY_STATUS"), 2);
    EXPECT_EQ (side.seam->calls().strings.getLast(), "gain 1");
    EXPECT_EQ (log.count ("[Redundancy] Disabled"), 1);

    // With a disable in between, the same PIN that was ignored above is now taken.
    side.engine->enable ("auto", "1234");
    EXPECT_NE (side.engine->getInstanceId(), id) << "every enable makes a new instance id";
    EXPECT_EQ (side.engine->getAuth(), redundancy::authFromPin ("1234"));
    side.engine->disable();
}

// Each case occupies one port before the engine starts and expects that port's message both as an
// event and in the log. peerRole decides which ports the engine gets to: -1 starts no peer, so
// only discovery matters; 1 announces a primary, which makes the engine a standby that needs the
// heartbeat and position ports; 2 announces a standby, which makes it a primary that needs the
// control port.
TEST_F (RedundancyEngineNamespace, EachBusyPortReportsItsError)
{
    // The accented letters are written as UTF-8 bytes and passed through CharPointer_UTF8, because
    // juce::String expects plain ASCII from a bare char pointer.
    const juce::String tail = juce::String (juce::CharPointer_UTF8 ("). \xc2\xbfOtra app lo est\xc3\xa1 usando?"));
    const struct { const char* name; int type, port; int peerRole; juce::String message; } cases[] = {
        { "discovery", SOCK_DGRAM, 8770, -1, "No se pudo abrir el puerto de descubrimiento (8770" + tail },
        { "heartbeat as standby", SOCK_DGRAM, 8773, 1, "No se pudo abrir el puerto de latidos (8773" + tail },
        { "position as standby", SOCK_DGRAM, 8772, 1, juce::String (juce::CharPointer_UTF8 ("No se pudo abrir el puerto de sincronizaci\xc3\xb3n (8772")) + tail },
        { "control as primary", SOCK_STREAM, 8771, 2, "No se pudo abrir el puerto de control (8771" + tail },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Declared before the engine, so the port is taken before enable and given back only after
        // the engine has gone, at the end of each pass.
        HeldPort held (c.type, c.port);
        ASSERT_TRUE (held.bound);
        auto peer = c.peerRole >= 0 ? startPeer (false, c.peerRole) : nullptr;
        Side side;
        side.engine->enable ("auto", {});
        const auto error = side.waitFor ("REDUNDANCY_ERROR");
        ASSERT_TRUE (error);
        EXPECT_EQ (side.events[*error]["message"].toString(), c.message);
        // The log spans all four cases; a count of 1 still holds because each message belongs to a
        // single case.
        EXPECT_EQ (log.count ("[Redundancy] ERROR FATAL: " + c.message), 1);
        side.engine->disable();
    }
}

// One scenario whose steps build on each other: pairing as standby, messages over the control
// link, following positions, a failover that is vetoed, one that goes through, and calls that
// arrive after it. The peer listens before the engine is enabled, so the standby finds the control
// port open.
TEST_F (RedundancyEngineNamespace, FollowsAFakePrimaryAndTakesOverWhenItGoes)
{
    auto peer = startPeer (false, redundancy::primary);
    peer->command (cmd ({ { "cmd", "listen" } }));
    ASSERT_TRUE (peer->waitFor ("listening"));
    Side side;
    // The seam stays paused at 10 s throughout, since recorded seeks do not move it. The offsets
    // below are all measured from there.
    side.seam->setState ({}, 10.0, false);
    side.engine->enable ("auto", {});

    const auto paired = side.waitFor ("REDUNDANCY_STATUS", 0, "role", "standby");
    ASSERT_TRUE (paired);
    EXPECT_TRUE ((bool) side.events[*paired]["peerConnected"]);
    EXPECT_EQ (side.events[*paired]["peerIp"].toString(), PeerNamespace::thereAddress);
    EXPECT_EQ (log.count ("[Redundancy] Peer found: 198.18.0.2 Role: STANDBY"), 1);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return side.seam->calls().contains ("gain 0"); }, waitMs));
    EXPECT_EQ (side.seam->gain(), 0.0f);

    // The standby connects the control link; what the primary sends arrives as events.
    ASSERT_TRUE (peer->waitFor ("accepted"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count ("[Redundancy] Control: connected to primary TCP") == 1; }, waitMs));
    // Token 0 goes with an engine enabled without a PIN, whose auth is 0.
    peer->command (cmd ({ { "cmd", "send" }, { "text", R"({"type":"SONG_SYNC","token":0,"songId":"s1","bpm":98.5,"position":3.25,"isPlaying":true})" } }));
    peer->command (cmd ({ { "cmd", "send" }, { "text", R"({"type":"MANIFEST","token":0,"manifest":"m"})" } }));
    const auto sync = side.waitFor ("REDUNDANCY_SONG_SYNC");
    ASSERT_TRUE (sync);
    EXPECT_EQ (side.events[*sync]["songId"].toString(), "s1");
    EXPECT_EQ ((double) side.events[*sync]["bpm"], 98.5);
    EXPECT_EQ ((double) side.events[*sync]["position"], 3.25);
    EXPECT_TRUE ((bool) side.events[*sync]["isPlaying"]);
    // Searching from the index of the SONG_SYNC also checks that the two messages arrived in the
    // order they were sent.
    EXPECT_TRUE (side.waitFor ("REDUNDANCY_MANIFEST_RECEIVED", *sync, "manifest", "m"));

    // Positions 0.04 s off move nothing; 0.06 s off seeks; a playing primary starts us, muted.
    peer->command (cmd ({ { "cmd", "positions" }, { "position", 10.04 }, { "count", 5 } }));
    peer->command (cmd ({ { "cmd", "positions" }, { "position", 10.06 }, { "count", 1 } }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return side.seam->calls().joinIntoString (",").contains ("seek"); }, waitMs));
    // Only the first seek matters: if it is 10.060, none of the five positions at 10.04 caused
    // one. Further seeks to the same place may follow, hence the break.
    for (const auto& call : side.seam->calls())
        if (call.startsWith ("seek"))
        {
            EXPECT_EQ (call, "seek 10.060");
            break;
        }
    // The position equals the seam's own, so the playing flag is the only difference left to
    // follow.
    peer->command (cmd ({ { "cmd", "positions" }, { "position", 10.0 }, { "playing", true }, { "count", 1 } }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return side.seam->calls().contains ("play"); }, waitMs));
    const auto calls = side.seam->calls();
    const auto playAt = calls.indexOf ("play");
    ASSERT_LT (playAt + 1, calls.size());
    EXPECT_EQ (calls[playAt + 1], "gain 0") << "muted again after following play";

    // Beats with another auth (one a second) do not reset the count: the probe comes, and with the
    // listener up it vetoes the failover.
    peer->command (cmd ({ { "cmd", "beats" }, { "auth", 99 }, { "everyMs", 1000 } }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count ("NO failover (jitter de red).") >= 1; }, waitMs)) << log.text();
    EXPECT_EQ (side.countOf ("REDUNDANCY_FAILOVER"), 0);

    // Good beats, then silence and no listener: the standby takes over and searches as primary.
    peer->command (cmd ({ { "cmd", "beats" }, { "auth", 0 } }));
    // Leaves time for beats with the right auth to arrive, so that the silence starts after
    // accepted beats and latencyMs has a measured value for the check below.
    runMessageLoopFor (500);
    peer->command (cmd ({ { "cmd", "stopBeats" } }));
    // Without announcements the engine has no peer to pair with again, which would spoil the
    // peerConnected check. Closing the listener then lets the probe fail, so nothing vetoes the
    // takeover.
    peer->command (cmd ({ { "cmd", "stopDiscover" } }));
    peer->command (cmd ({ { "cmd", "closeListener" } }));
    const auto failover = side.waitFor ("REDUNDANCY_FAILOVER", 0, "reason", "heartbeat_lost");
    ASSERT_TRUE (failover);
    // The search starts at the failover event, so the status has to come after it.
    const auto promoted = side.waitFor ("REDUNDANCY_STATUS", *failover, "role", "primary");
    ASSERT_TRUE (promoted);
    EXPECT_FALSE ((bool) side.events[*promoted]["peerConnected"]);
    EXPECT_GE ((int) side.events[*promoted]["latencyMs"], 1) << "good beats were accepted";
    EXPECT_EQ (side.seam->gain(), 1.0f);
    // The log still holds the vetoed attempt from before, so a count of 1 also shows that the veto
    // logged no confirmation.
    EXPECT_EQ (log.count ("[Redundancy] Heartbeat timeout CONFIRMADO"), 1);
    // Taken after the promotion, so that a discovery datagram sent earlier cannot satisfy the
    // wait. Role 1 is primary.
    const auto mark = peer->size();
    const auto id = side.engine->getInstanceId();
    EXPECT_TRUE (peer->waitFor ("discovery", mark, [&] (const juce::var& e) { return isDiscoveryFrom (e, id) && e["role"] == juce::var (1); }));

    // Closures posted before the takeover but run after it leave the output audible.
    side.engine->followPlay();
    side.engine->applyRoleMute (true);
    EXPECT_EQ (side.seam->gain(), 1.0f);
    side.engine->disable();
    // After disable there is no standby role left to mute for, so a late request must leave the
    // gain at 1.
    side.engine->applyRoleMute (true);
    EXPECT_EQ (side.seam->gain(), 1.0f);
}

// Sends 102 positions in a row: 100 at 5 s, one at 20 s, where the seam already is, and one at 30
// s. Acting on each in turn would give about 100 seeks to 5 s before the one to 30 s; taking only
// the newest of what has queued up gives few or none.
TEST_F (RedundancyEngineNamespace, AStandbyFollowsTheNewestOfQueuedPositions)
{
    auto peer = startPeer (false, redundancy::primary);
    peer->command (cmd ({ { "cmd", "listen" } }));
    Side side;
    side.seam->setState ({}, 20.0, false);
    side.engine->enable ("auto", {});
    ASSERT_TRUE (side.waitFor ("REDUNDANCY_STATUS", 0, "role", "standby"));
    ASSERT_TRUE (peer->waitFor ("accepted"));
    // Steady beats keep the standby from treating the primary as lost while the positions are
    // handled.
    peer->command (cmd ({ { "cmd", "beats" }, { "auth", 0 } }));

    // A late cycle finds a queue of old positions, then the current one, then one last mark: the
    // standby seeks to the mark, and to the old position at most while the queue is still arriving.
    peer->command (cmd ({ { "cmd", "positions" }, { "position", 5.0 }, { "count", 100 } }));
    peer->command (cmd ({ { "cmd", "positions" }, { "position", 20.0 }, { "count", 1 } }));
    peer->command (cmd ({ { "cmd", "positions" }, { "position", 30.0 }, { "count", 1 } }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return side.seam->calls().contains ("seek 30.000"); }, waitMs)) << side.seam->calls().joinIntoString (",");
    const auto calls = side.seam->calls();
    // The seam never leaves 20 s, so every 5 s position acted on shows up as a seek of its own and
    // can be counted.
    const auto stale = std::count_if (calls.begin(), calls.end(), [] (const juce::String& c) { return c == "seek 5.000"; });
    EXPECT_LE (stale, 10) << "seeks to a position 100 datagrams old";
    side.engine->disable();
}

// The peer keeps its listener open and its beats running, so a lost heartbeat cannot be behind the
// takeover; the reason must be the SHUTDOWN message itself.
TEST_F (RedundancyEngineNamespace, ShutdownFromTheFakePrimaryPromotesAtOnce)
{
    auto peer = startPeer (false, redundancy::primary);
    peer->command (cmd ({ { "cmd", "listen" } }));
    Side side;
    side.engine->enable ("auto", {});
    ASSERT_TRUE (peer->waitFor ("accepted"));
    peer->command (cmd ({ { "cmd", "beats" }, { "auth", 0 } }));
    peer->command (cmd ({ { "cmd", "send" }, { "text", R"({"type":"SHUTDOWN","token":0})" } }));
    const auto failover = side.waitFor ("REDUNDANCY_FAILOVER");
    ASSERT_TRUE (failover);
    EXPECT_EQ (side.events[*failover]["reason"].toString(), "peer_shutdown");
    EXPECT_EQ (log.count ("[Redundancy] Control: peer sent graceful SHUTDOWN"), 1);
    // The event can arrive before the gain is restored, so the loop runs on until it is. The check
    // after it reports a timeout together with the actual gain.
    runMessageLoopUntil ([&] { return side.seam->gain() == 1.0f; }, waitMs);
    EXPECT_EQ (side.seam->gain(), 1.0f);
}

// The roles are reversed here: the peer announces itself as standby, so the engine becomes
// primary. Song, position and tempo are set before enable, so the first position and the first
// SONG_SYNC carry known values.
TEST_F (RedundancyEngineNamespace, LeadsAFakeStandby)
{
    auto peer = startPeer (true, redundancy::standby);
    Side side;
    side.seam->setState ("song-a", 2.5, false, 99.999);
    side.engine->enable ("auto", {});
    ASSERT_TRUE (side.waitFor ("REDUNDANCY_STATUS", 0, "role", "primary"));
    EXPECT_EQ (log.count ("[Redundancy] Peer found: 198.18.0.2 Role: PRIMARY"), 1);

    // Heartbeats and positions, byte for byte.
    const auto beat = peer->waitFor ("beat");
    ASSERT_TRUE (beat);
    const auto beatHex = peer->events()[*beat]["hex"].toString();
    EXPECT_EQ (beatHex.substring (0, 24), "42485651" "00000000" "00000000") << "magic, auth, first sequence number";
    const auto position = peer->waitFor ("position");
    ASSERT_TRUE (position);
    const auto expected = redundancy::encodePosition (0, 0, 2.5, 99.999, false);
    // Group size 0 makes toHexString leave out spaces, to match the unbroken hex the peer reports.
    EXPECT_EQ (peer->events()[*position]["hex"].toString(), juce::String::toHexString (expected.data(), (int) expected.size(), 0));
    const auto nextBeat = peer->waitFor ("beat", *beat + 1);
    ASSERT_TRUE (nextBeat);
    // Digits 16 to 23 are the third four-byte field. It is little-endian, so sequence number 1
    // reads 01000000, one more than in the first beat.
    EXPECT_EQ (peer->events()[*nextBeat]["hex"].toString().substring (16, 24), "01000000");

    // The link: SONG_SYNC at once, again on a song change, not on unloading.
    peer->command (cmd ({ { "cmd", "connect" } }));
    const auto first = peer->waitFor ("frame");
    ASSERT_TRUE (first);
    const auto firstSync = juce::JSON::parse (peer->events()[*first]["text"].toString());
    EXPECT_EQ (firstSync["type"].toString(), "SONG_SYNC");
    EXPECT_EQ (firstSync["songId"].toString(), "song-a");
    EXPECT_EQ ((double) firstSync["bpm"], 99.999);
    side.seam->setState ("song-b", 0.0, false);
    const auto second = peer->waitFor ("frame", *first + 1);
    ASSERT_TRUE (second);
    EXPECT_EQ (juce::JSON::parse (peer->events()[*second]["text"].toString())["songId"].toString(), "song-b");
    side.seam->setState ({}, 0.0, false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count ("sent SONG_SYNC for song-b") == 1; }, waitMs));
    runMessageLoopFor (300); // several of the link's checks with no song
    // That nothing was sent cannot be waited for, so a manifest serves as a marker. Had unloading
    // sent a frame, that frame and not the manifest would be the third.
    side.engine->sendManifest ("after unloading");
    const auto third = peer->waitFor ("frame", *second + 1);
    ASSERT_TRUE (third);
    const auto manifest = juce::JSON::parse (peer->events()[*third]["text"].toString());
    EXPECT_EQ (manifest["type"].toString(), "MANIFEST") << "unloading sent nothing before it";
    EXPECT_EQ (manifest["manifest"].toString(), "after unloading");
    side.engine->sendSongNack ("song-x", juce::String::fromUTF8 ("Canci\xc3\xb3n"));
    const auto fourth = peer->waitFor ("frame", *third + 1);
    ASSERT_TRUE (fourth);
    // The title holds a letter outside ASCII, so comparing it after the trip also covers the text
    // encoding.
    const auto songNack = juce::JSON::parse (peer->events()[*fourth]["text"].toString());
    EXPECT_EQ (songNack["type"].toString(), "SONG_NACK");
    EXPECT_EQ (songNack["songId"].toString(), "song-x");
    EXPECT_EQ (songNack["title"].toString(), juce::String::fromUTF8 ("Canci\xc3\xb3n"));

    // A frame with a wrong token is dropped on its token, before its text is parsed: 3 MiB that are
    // not JSON after it give the token's log line, not a silent parse failure.
    peer->command (cmd ({ { "cmd", "send" }, { "text", R"({"type":"MANIFEST","token":7,"manifest":)" + juce::String::repeatedString ("[", 3 << 20) } }));
    const auto badTokenLine = juce::String::fromUTF8 ("[Redundancy] Control: mensaje con token inv\xc3\xa1lido \xe2\x80\x94 ignorado");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count (badTokenLine) == 1; }, waitMs)) << log.text();

    // The standby's messages reach the front end.
    peer->command (cmd ({ { "cmd", "send" }, { "text", R"({"type":"MANIFEST","token":0,"manifest":"theirs"})" } }));
    peer->command (cmd ({ { "cmd", "send" }, { "text", R"({"type":"SONG_NACK","token":0,"songId":"x","title":"T"})" } }));
    // No new connect was commanded after the rejected frame, so these arrivals also show that a
    // wrong token leaves the link usable.
    ASSERT_TRUE (side.waitFor ("REDUNDANCY_MANIFEST_RECEIVED", 0, "manifest", "theirs"));
    const auto nack = side.waitFor ("REDUNDANCY_SONG_NACK_RECEIVED");
    ASSERT_TRUE (nack);
    EXPECT_EQ (side.events[*nack]["title"].toString(), "T");

    // One discovery datagram with our new role right after pairing, none after it while paired.
    const auto ourPrimaryDatagrams = [&]
    {
        // Counts over the peer's whole output, so the 1 expected here and the 2 further down are
        // totals and not differences.
        const auto all = peer->events();
        return std::count_if (all.begin(), all.end(), [&] (const juce::var& e) { return isDiscoveryFrom (e, side.engine->getInstanceId()) && e["role"] == juce::var (1); });
    };
    EXPECT_EQ (ourPrimaryDatagrams(), 1);

    // Its SHUTDOWN: we report it and search again.
    peer->command (cmd ({ { "cmd", "stopDiscover" } }));
    peer->command (cmd ({ { "cmd", "send" }, { "text", R"({"type":"SHUTDOWN","token":0})" } }));
    ASSERT_TRUE (side.waitFor ("REDUNDANCY_FAILOVER", 0, "reason", "peer_shutdown"));
    // One datagram came from pairing, so a total of 2 needs at least one sent since. The peer no
    // longer announces itself, so the engine stays unpaired and keeps searching.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ourPrimaryDatagrams() >= 2; }, waitMs));
    side.engine->disable();
}

// Sends 1000 datagrams with another id and another auth, then counts the engine's own over 3 s. At
// least one shows that discovery still runs; at most six shows that it keeps its own pace, since
// an answer to each arrival would give far more. The strangers must not be paired with either.
TEST_F (RedundancyEngineNamespace, AFloodOfForeignDatagramsDoesNotSpeedUpDiscovery)
{
    // Built directly and not through startPeer, which would also announce "fake-peer" and add
    // discovery traffic besides the flood.
    auto peer = std::make_unique<FakePeer> (ns, false);
    ASSERT_TRUE (peer->waitFor ("ready"));
    Side side;
    side.engine->enable ("auto", "pin");
    const auto id = side.engine->getInstanceId();
    const auto ours = [&] (const juce::var& e) { return isDiscoveryFrom (e, id); };
    ASSERT_TRUE (peer->waitFor ("discovery", 0, ours));
    peer->command (cmd ({ { "cmd", "flood" }, { "id", "stranger" }, { "auth", 1 }, { "count", 1000 } }));
    const auto flooded = peer->waitFor ("flooded");
    ASSERT_TRUE (flooded);
    runMessageLoopFor (3000); // the window in which our datagrams are counted
    const auto all = peer->events();
    // The index of the "flooded" event is where counting starts, so datagrams reported before the
    // end of the flood are left out.
    const auto sent = std::count_if (all.begin() + (long) *flooded, all.end(), ours);
    EXPECT_GE (sent, 1);
    EXPECT_LE (sent, 6);
    EXPECT_FALSE (side.engine->isPeerConnected());
    side.engine->disable();
}
} // namespace quorvelle::test
