#pragma once

#include "net/session/Placement.h"
#include "platform/EventSink.h"
#include "platform/ReaderThreads.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvelle
{
class PhonePace;

// The band session server: HTTP and WebSocket on one TCP port of every IPv4 interface, for band
// members' devices, guarded by a six-character access code. Devices fetch a page, join over
// WebSocket, ask to be admitted and then receive what the front end broadcasts; admitted
// controllers may send commands. Idle until started.
//
// Threads: the message thread starts, stops, admits, removes and queues messages; the accept
// thread ("SessionServerAccept") accepts, keeps the connections that wait for their head or a
// place, gives places, reaps ended connections and sends heartbeats; each connection that holds a
// place has its own thread ("WSClient_<n>") that does all of its socket's I/O.
// Locks: `clientsLock`, then a connection's own locks, then `guardLock`. Stop ends every
// connection thread within 1000 ms and the accept thread within 2000 ms, by shutting their sockets
// down and signalling them. Only a connection's own thread
// closes its socket (or its owner, once that thread has ended): a descriptor closed under a
// thread that is about to poll or read it could meanwhile be given to the next connection.
class SessionServer final : public juce::Thread
{
public:
    class ClientConnection;

    // The high-resolution millisecond clock of the access-code guard and of the answers' pace
    // (tests pass their own).
    using Clock = std::function<double()>;

    SessionServer();
    ~SessionServer() override; // stops the server

    // Installed once by the owner before the first start; called on the message thread for the
    // status, and posted to it for every other event. An empty sink drops events.
    EventSink eventSink;

    void start (int port, const juce::String& mode);
    void stop();
    void approveClient (const juce::String& clientId, bool approved);
    void kickClient (const juce::String& clientId);
    void broadcast (const juce::String& text);
    void sendToClient (const juce::String& clientId, const juce::String& text);

    bool isRunning() const { return running.load(); }

    // Hands an event to the message thread; the closure keeps its own copy of the sink.
    static void postEvent (EventSink sink, juce::var payload);

    // Six characters of "ABCDEFGHJKMNPQRSTUVWXYZ23456789" from the kernel's random source. Empty
    // when that source fails.
    static juce::String generateAccessCode();

    void setClockForTesting (Clock clock);
    // The guard's table holds maxGuardedAddresses records unless a test gives it fewer.
    void setGuardedAddressesForTesting (size_t addresses);
    // The folder served in place of findDistFolder()'s. Set before start.
    void setDistFolderForTesting (juce::File folder);

    void run() override; // the accept loop

    static constexpr int defaultPort = 8765;
    // Links (upgraded connections) at most. When they are all held, a link with the code takes the
    // place of a link not yet admitted of the address holding the most, when that address holds
    // more than its fair share of them and more than one beyond the newcomer's address, else of the
    // oldest link not admitted that has had its time (see below); otherwise the upgrade is closed
    // unanswered. A link refused or removed by the operator holds no place while it closes. Pages
    // and files are never refused for the links. A link that has not identified within
    // identifyWithinMs (the server's clock) is closed.
    static constexpr int maxUpgraded = 16;
    static constexpr double identifyWithinMs = 5000.0;
    // Places in the HTTP phase. Each request is judged once, when its head has arrived whole: what
    // it asks for (a page, a file or a link), whether its page or link carries the right code (a
    // code on a file's path is neither judged nor counted, and gives nothing), whether it carries
    // the cookie. A wrong code, or an upgrade with neither code nor cookie, counts toward the
    // lock-out there, whatever then becomes of the request; an upgrade with the cookie alone is
    // answered 401 and not counted. The rules that place a judged request are those of
    // placement::decide (Placement.h), with these limits.
    //
    // Ordinary places, for any request. An address holds at most maxInHttpPerAddress answers in
    // ordinary and kept places together (its share), besides its links' handshakes: as many as a
    // browser opens to one server at once beside its WebSocket, so a phone loading the viewer's
    // files is never cut short, while one address cannot hold every place. Past its share it takes only kept places (keptPlacesLeftForOthers).
    static constexpr int maxInHttp = 8, maxInHttpPerAddress = 6;
    // Places kept beyond the others for a page or link with the right code and for the requests
    // that carry the cookie its answer sets: enough for every file a band's 16 devices load at once,
    // so that each phone waits only for its own bandwidth, while devices without the code hold at
    // most the ordinary places.
    static constexpr int maxKeptPlaces = 96, maxKeptPlacesPerAddress = 6;
    // Phones behind one router (a travel router, a hotspot, a guest Wi-Fi NATed onto the laptop's
    // network) reach the server from one address. Past its share, an address's requests with the
    // code or the cookie take further kept places while keptPlacesLeftForOthers of them stay free
    // for the phones of other addresses: a band of 8 behind one address loads its 48 files at once.
    static constexpr int keptPlacesLeftForOthers = 40;
    // Places for the answers that let a phone in (its page or its link with the code), one per
    // address: such an answer is short, so these are free again at once.
    static constexpr int maxDoorPlaces = 8, maxDoorPlacesPerAddress = 1;
    // A connection holds no place until its request head has arrived whole and been judged: until
    // then, and then until a place is free for it, it waits (without a thread). One whose head has
    // not arrived within waitForHeadMs, or that has found no place within waitForPlaceMs (with the
    // code or the cookie waitForPlaceWithCodeMs, as long as a browser waits for an answer), is
    // closed unanswered (these bounds on the steady millisecond counter). At most maxWaiting wait,
    // maxWaitingPerAddress from one address that are still arriving or carry neither code nor
    // cookie (requests with either, of phones behind one router, wait however many come from one
    // address), and requests already judged hold at most maxJudgedWaiting of the list, so the rest
    // is there for heads still arriving. When more come, the oldest that is not yet judged or
    // carries neither code nor cookie gives way (a head once it has had headGraceMs to arrive): of
    // the newcomer's own address when that address has its fill; from a full list, of the address
    // holding the most such connections once it holds crowdWaitingPerAddress of them (at once),
    // else of any address. While nothing may give way, newcomers are
    // left unaccepted until something does. Requests with the cookie alone hold at most
    // maxCookieWaiting of the judged part. A judged request that finds its part full takes the
    // entry of one of a lower rank (placement::judgedJoins), or is turned away.
    static constexpr int maxWaiting = 96, maxWaitingPerAddress = 16, crowdWaitingPerAddress = 8, maxJudgedWaiting = 72, maxCookieWaiting = 48;
    static constexpr double waitForHeadMs = 2000.0, waitForPlaceMs = 60000.0, waitForPlaceWithCodeMs = 300000.0, headGraceMs = 500.0;
    // Hosts that hold connections open without ever finishing a head keep the list full, and the
    // connections queued behind theirs (a band's among them) wait for each of theirs to give way.
    // An address is taken for such a host once headsNotArrivingAfter of its connections gave up
    // their heads unfinished (gave way, or overdue) among the last headsNotArrivedKept such
    // closings within headsNotArrivedWindowMs: in a full list, its connections give way after
    // missingHeadGraceMs, before any other's head, so the queue behind them moves some ten times
    // faster. Anyone else's head keeps its headGraceMs, and a head that has come whole is judged
    // first: a request with the code or the cookie never gives way. The closings kept are as many
    // as the addresses the access-code guard remembers, so that a flood from thousands of
    // addresses, one connection each, is known by each of them. A connection's wait counts its time
    // in the listener's queue since it last brought anything (the kernel's TCP_INFO; at most
    // waitForHeadMs of it).
    static constexpr double missingHeadGraceMs = 50.0, headsNotArrivedWindowMs = 30000.0;
    static constexpr int headsNotArrivingAfter = 2;
    static constexpr size_t headsNotArrivedKept = 65536;
    // A link not admitted gives way to a new link with the code once it has been up this long: a
    // silent one (not yet identified), one the operator has left waiting (the server's clock).
    static constexpr double silentLinkGivesWayAfterMs = 2000.0, waitingLinkGivesWayAfterMs = 20000.0;
    // Requests with the code or the cookie turned away for want of room are reported to the
    // operator (SESSION_PHONES_TURNED_AWAY), at most once per turnedAwayReportMs while it goes on.
    // A lock-out of the addresses the guard keeps no record of is reported when it starts
    // (SESSION_SHARED_LOCK_OUT). A lock-out of one address is reported when it starts, then with
    // the count of the requests it has closed, at most once per turnedAwayReportMs while that count
    // grows, and when it ends (SESSION_LOCK_OUT); a request with the right code it closes is also
    // one turned away.
    static constexpr double turnedAwayReportMs = 5000.0;
    // An HTTP answer is written for as long as its device takes it, and never gives way for being
    // slow. A device (an address) is judged by all of its answers together, from the moment the
    // head of the first of them under way was read: its answers are cut only when it accepts no
    // byte on any of them for longer than answerStallMs, or less than answerFloorBytesPerSecond
    // over answerFloorWindowMs on all of them together (a pace no phone on a working link falls
    // to). While any of its answers moves, none of them is stalled. While a connection of the
    // device waits on its link (its link loses packets), its silence is its link's, and a floor
    // window that what its link sent again may still be crossing is not judged (see PhonePace).
    // Each connection is judged by its own link at the moments it had a chance to answer: it is
    // cut once two of TCP's tries made more than answerStallMs after its device last acknowledged
    // anything, answerStallMs apart, go unanswered (LinkWatch), so phones behind one router (one address) are cut one by
    // one while their neighbours move, and an admitted link whose device left gives its place up.
    // On the server's clock.
    static constexpr double answerStallMs = 10000.0, answerFloorWindowMs = 20000.0, answerFloorBytesPerSecond = 1024.0;
    // The cookie that the answer to a request with the right code sets (HttpOnly, SameSite=Strict):
    // the page's own requests carry it, and it gives them the places kept for the code. It opens no
    // page and no link by itself. A new value at every start.
    static constexpr const char* cookieName = "quorvelle_session";

    // A link's frame is read for as long as its bytes keep coming: the link is closed (1008) once
    // no byte of an unfinished frame has come for longer than frameStallMs, or fewer than
    // frameFloorBytesPerSecond over frameFloorWindowMs (a pace no phone on a working link falls
    // to), on the server's clock. A link that has not identified within identifyWithinMs is closed
    // then, in the middle of a frame too.
    static constexpr double frameStallMs = 5000.0, frameFloorWindowMs = 10000.0, frameFloorBytesPerSecond = 2048.0;

    // Source addresses the access-code guard keeps a record of at most: as many as a wide venue
    // network holds (a /16, a few MB of records), so that wrong codes from many addresses never
    // make a phone share another's count. Stale records are dropped first, and one in its
    // cool-down never is.
    static constexpr size_t maxGuardedAddresses = 65536;

private:
    friend class ClientConnection;

    // A connection accepted that holds no place yet. Owned by the accept thread.
    struct Waiting
    {
        std::unique_ptr<juce::StreamingSocket> socket;
        placement::Waiting request;
        bool threadRefused = false; // its place found no thread: logged once
    };

    void sendStatus (bool isRunning, const juce::String& address);
    void reapEndedConnections();
    void endEveryConnection();
    // Accept thread: the new connection waits for its head and a place, or is closed when the
    // waiting list is full of requests with the code or the cookie.
    void admit (std::unique_ptr<juce::StreamingSocket> accepted, const std::string& code, const std::string& cookie);
    // Accept thread: judges the heads that have arrived whole (counting their wrong codes and
    // closing those of locked-out addresses), then carries out placement::decide for each waiting
    // connection, those with the code or the cookie first.
    void judgeWaiting (const std::string& code, const std::string& cookie);
    void placeWaiting (const std::string& code, const std::string& cookie);
    // The placement state: the answers and links of `clients` (under clientsLock) and the waiting.
    placement::State placementState() const;
    // The access-code guard, per source address. refuseDuringLockOut is true while that address's
    // lock-out lasts, and counts the request as one refused; every mismatch is counted and may
    // start a lock-out. When the table is full, the oldest record not in its cool-down gives way to
    // a new address and its count goes to a record shared by every address without one of its
    // own; when every record is in its cool-down, the new address's mismatch is counted there. A
    // lock-out of that shared record holds every address without a record of its own.
    bool refuseDuringLockOut (const std::string& address);
    void countMismatch (const std::string& address);
    // Counts into the record shared by the addresses without one; reports the lock-out it starts.
    void countUnrecorded (int mismatches, double nowMs);
    // Logs, for each lock-out that has ended, how many requests it refused.
    void reportEndedLockOuts();
    // Accept thread: a request with the code or the cookie was turned away for want of room.
    void countTurnedAway (const placement::Waiting& request);
    // Accept thread: a connection gave up its head unfinished; and the addresses whose heads have
    // not been arriving, with what is older than headsNotArrivedWindowMs forgotten.
    void headDidNotArrive (const std::string& address);
    const std::set<std::string>& addressesWhoseHeadsDoNotArrive();
    // Accept thread: the waiting list as the placement sees it.
    placement::State waitingState();
    void reportTurnedAway();
    void reportEndedLockOutsLocked (double nowMs);
    void postLockOut (const std::string& address, int requestsClosed, bool ended);
    double now() const;

    struct GuardRecord
    {
        int wrongTokenCount = 0;
        double wrongTokenWindowStartMs = 0.0; // 0: no window yet
        double cooldownUntilMs = 0.0;
        int refusedDuringLockOut = 0; // requests closed during its lock-out so far
        bool inLockOut = false;       // indexed in guardLockOuts rather than guardByWindow
    };
    // Under guardLock: every record is indexed in one of guardByWindow and guardLockOuts.
    void indexGuardRecord (const std::string& address, GuardRecord& record, double nowMs);
    void unindexGuardRecord (const std::string& address, const GuardRecord& record);
    // Counts `mismatches` into `record`'s window; the threshold starts its lock-out.
    static void countInto (GuardRecord& record, int mismatches, double nowMs);

    std::unique_ptr<juce::StreamingSocket> listener;
    std::vector<std::unique_ptr<ClientConnection>> clients;
    juce::CriticalSection clientsLock;
    // Under clientsLock: the pace of each address's answers, shared by the answers under way.
    std::map<std::string, std::weak_ptr<PhonePace>> phonePaces;
    std::atomic<bool> running { false };
    int port = defaultPort;
    juce::String mode;
    juce::String accessCode;
    std::string sessionCookie; // empty while stopped
    juce::uint32 lastHeartbeatMs = 0;
    std::map<std::string, GuardRecord> guardByAddress;
    // The records not in a lock-out by the start of their window, oldest first (the first to give
    // way when the table is full), and those in one by its end, soonest first (the only ones whose
    // end is looked for), so that no turn of the accept loop walks the whole table.
    std::set<std::pair<double, std::string>> guardByWindow, guardLockOuts;
    mutable std::mutex guardLock; // guards guardByAddress and its indexes
    Clock clock;
    std::optional<juce::File> distFolderForTesting;
    std::vector<Waiting> waiting;   // oldest first; the accept thread's own
    placement::Id lastConnectionId = 0; // the accept thread's own
    platform::WakePipe acceptWake;  // a place came free: the accept thread looks at the waiting
    int turnedAway = 0;             // the accept thread's own: not yet reported
    int turnedAwayLockedOut = 0;    // of those, closed by a lock-out
    // The accept thread's own: the latest closings of heads that did not arrive (when, whose), how
    // many each address has among them, and the addresses with headsNotArrivingAfter or more.
    std::deque<std::pair<double, std::string>> headsNotArrived;
    std::map<std::string, int> headsNotArrivedBy;
    std::set<std::string> headsNotArriving;
    // The accept thread's own: the addresses whose link lately gave way, and when (placement::State).
    std::map<std::string, double> linkGaveWay;
    double turnedAwayReportedMs = 0.0;
    GuardRecord unrecordedGuard;    // under guardLock: the wrong codes of addresses without a record
    std::set<std::string> lockOutsWithNews; // under guardLock: locked-out addresses that closed requests since the last report
    double lockOutNewsReportedMs = 0.0;     // under guardLock
    size_t guardedAddresses = maxGuardedAddresses; // under guardLock
};

// The IPv4 address to show the operator: the best-scored private LAN address (192.168/16 above
// 10/8 above 172.16/12; 192.168.56/24, a host-only network, scores low), else "127.0.0.1".
juce::String pickAdvertisedAddress();
juce::String pickAdvertisedAddress (const juce::Array<juce::IPAddress>& addresses);

// The Content-Type of a dist file by its extension (with its dot, lower case).
juce::String mimeTypeForExtension (const juce::String& extension);

// The "dist" folder holding a viewer.html beside the executable or up to five folders above it;
// searched once per process.
std::optional<juce::File> findDistFolder();
} // namespace quorvelle
