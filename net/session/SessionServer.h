#pragma once

#include "platform/EventSink.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle
{
// The band session server: HTTP and WebSocket on one TCP port of every IPv4 interface, for band
// members' devices, guarded by a six-character access code. Devices fetch a page, join over
// WebSocket, ask to be admitted and then receive what the front end broadcasts; admitted
// controllers may send commands. Idle until started.
//
// Threads: the message thread starts, stops, admits, removes and queues messages; the accept
// thread ("SessionServerAccept") accepts, reaps ended connections and sends heartbeats; each
// connection has its own thread ("WSClient_<n>") that does all of its socket's I/O.
// Locks: `clientsLock`, then a connection's own locks; a connection's thread takes `clientsLock`
// only to move to an ordinary place, holding none of its own locks then. Stop ends every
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
    // The folder served in place of findDistFolder()'s. Set before start.
    void setDistFolderForTesting (juce::File folder);

    void run() override; // the accept loop

    static constexpr int defaultPort = 8765;
    static constexpr int maxUpgraded = 16, maxInHttp = 8;
    // Connections of one address in the HTTP phase: as many as a browser opens to one server at
    // once, so a phone loading the viewer's files is never cut short, while one address cannot
    // hold every place.
    static constexpr int maxInHttpPerAddress = 6;
    // Of the connections in the HTTP phase, those whose request head has not arrived whole hold at
    // most this many places, and at most this many from one address: the rest stay free for
    // requests that arrive whole. When more wait, a head of the address with the most waiting
    // gives way; an address's only waiting head never does for another address.
    static constexpr int maxWaitingHeads = 4, maxWaitingHeadsPerAddress = 2;
    // Places kept beyond the others for requests that carry the right access code or the cookie
    // its answer sets: as many as a browser opens at once, so that a page served with the code
    // loads every file it asks for while devices without the code hold every other place.
    static constexpr int maxKeptPlaces = 6;
    // An HTTP answer is written for as long as its device takes it: it is cut only when the device
    // accepts no byte for longer than answerStallMs, or less than answerFloorBytesPerSecond over
    // answerFloorWindowMs (a pace no phone on a working link falls to). Measured on the server's
    // clock from the moment the request head was read.
    static constexpr double answerStallMs = 10000.0, answerFloorWindowMs = 20000.0, answerFloorBytesPerSecond = 2048.0;
    // The cookie that the answer to a request with the right code sets (HttpOnly, SameSite=Strict):
    // the page's own requests carry it, and it gives them the places kept for the code. It opens no
    // page and no link by itself. A new value at every start.
    static constexpr const char* cookieName = "quorvelle_session";

private:
    friend class ClientConnection;

    void sendStatus (bool isRunning, const juce::String& address);
    void reapEndedConnections();
    void endEveryConnection();
    // Accept thread: takes the new connection, or closes it when the server is at capacity.
    // Besides the places above, maxKeptPlaces are kept for requests with the right access code or
    // the session's cookie: a connection that finds no place gets one of them, its head is read
    // there, and only such a request is answered; any other is closed unanswered, so a full server
    // does not refuse a device that has the code. When every kept place is taken, one whose head
    // has not arrived whole gives way.
    void admit (std::unique_ptr<juce::StreamingSocket> accepted, const std::string& code, const std::string& cookie);
    // A connection's thread, once its request on a kept place has shown the code or the cookie:
    // moves it to an ordinary place, when one is free or can be made free by ending the connection
    // without code or cookie whose answer has made the least progress; otherwise it is answered
    // where it is.
    void claimPlace (ClientConnection& connection);
    // The access-code guard, per source address: true while that address's lock-out lasts; a
    // mismatch may start one. countMismatch is false when no record could be kept for a new
    // address (every record is in its cool-down): that mismatch is then refused unanswered.
    bool isLockedOut (const std::string& address) const;
    bool countMismatch (const std::string& address);
    double now() const;

    struct GuardRecord
    {
        int wrongTokenCount = 0;
        double wrongTokenWindowStartMs = 0.0; // 0: no window yet
        double cooldownUntilMs = 0.0;
    };

    std::unique_ptr<juce::StreamingSocket> listener;
    std::vector<std::unique_ptr<ClientConnection>> clients;
    juce::CriticalSection clientsLock;
    std::atomic<bool> running { false };
    int port = defaultPort;
    juce::String mode;
    juce::String accessCode;
    std::string sessionCookie; // empty while stopped
    juce::uint32 lastHeartbeatMs = 0;
    std::map<std::string, GuardRecord> guardByAddress;
    mutable std::mutex guardLock; // guards guardByAddress
    Clock clock;
    std::optional<juce::File> distFolderForTesting;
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
