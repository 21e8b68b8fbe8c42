#include "net/session/SessionServer.h"

#include "net/session/PhonePace.h"
#include "net/session/SessionPages.h"
#include "platform/FrontEndHost.h"
#include "platform/ReaderThreads.h"
#include "platform/ThreadLaunch.h"
#include "platform/Utf8Text.h"
#include "platform/wire/HttpRequest.h"
#include "platform/wire/WebSocket.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle
{
namespace wire = platform::wire;

namespace
{
// Connections taken from the listener in one turn of the accept loop at most.
constexpr int maxAcceptedPerTurn = 64;
// How soon a connection taken less than freshHeadMs ago is looked at again while its head has not come.
constexpr double freshHeadMs = 20.0, freshHeadLookMs = 2.0;
constexpr double guardWindowMs = 60000.0, lockOutMs = 30000.0;
constexpr int guardThreshold = 15;
// A device's browser sends its request head in one piece right after connecting: 5 passes of
// 200 ms leave a second for it.
const platform::wire::RequestReadLimits headLimits { 5, 200, 2047, 8192 };
constexpr size_t maxMessageBytes = 1048576;
// A device's message is an IDENTIFY or a COMMAND of a few hundred bytes. Parsing finds each key of
// an object among its earlier keys, so a message of one huge object held its connection's thread
// for seconds; an object of more members, an array of more elements or deeper nesting than these
// is ignored like any text that is not a message.
constexpr int maxMessageDepth = 64, maxMessageMembers = 256, maxMessageElements = 16384;
constexpr int connectionStopMs = 1000, acceptStopMs = 2000;
constexpr size_t maxQueuedMessages = 64;
constexpr int closeDrainMs = 1000;
// A file is sent in pieces of this size, each read from the disk as the device takes the one
// before, so an answer holds one piece in memory whatever the file's size.
constexpr size_t fileChunkBytes = 65536;

std::atomic<int> connectionCounter { 0 };

const placement::Limits placementLimits { .maxInHttp = SessionServer::maxInHttp,
                                          .maxInHttpPerAddress = SessionServer::maxInHttpPerAddress,
                                          .maxKeptPlaces = SessionServer::maxKeptPlaces,
                                          .maxKeptPlacesPerAddress = SessionServer::maxKeptPlacesPerAddress,
                                          .keptPlacesLeftForOthers = SessionServer::keptPlacesLeftForOthers,
                                          .maxDoorPlaces = SessionServer::maxDoorPlaces,
                                          .maxDoorPlacesPerAddress = SessionServer::maxDoorPlacesPerAddress,
                                          .maxLinks = SessionServer::maxUpgraded,
                                          .maxWaiting = SessionServer::maxWaiting,
                                          .maxWaitingPerAddress = SessionServer::maxWaitingPerAddress,
                                          .maxJudgedWaiting = SessionServer::maxJudgedWaiting,
                                          .maxCookieWaiting = SessionServer::maxCookieWaiting,
                                          .crowdWaitingPerAddress = SessionServer::crowdWaitingPerAddress,
                                          .waitForHeadMs = SessionServer::waitForHeadMs,
                                          .waitForPlaceMs = SessionServer::waitForPlaceMs,
                                          .waitForPlaceWithCodeMs = SessionServer::waitForPlaceWithCodeMs,
                                          .headGraceMs = SessionServer::headGraceMs,
                                          .missingHeadGraceMs = SessionServer::missingHeadGraceMs,
                                          .silentLinkGivesWayAfterMs = SessionServer::silentLinkGivesWayAfterMs,
                                          .waitingLinkGivesWayAfterMs = SessionServer::waitingLinkGivesWayAfterMs };

juce::String dispositivoWhenEmpty (const juce::String& name)
{
    return name.isEmpty() ? juce::String ("Dispositivo") : name;
}

std::string answerHead (std::string_view statusLine, const std::vector<std::string>& headerLines)
{
    std::string head (statusLine);
    head += "\r\n";
    for (const auto& line : headerLines)
        head += line + "\r\n";
    return head + "\r\n";
}

// The path a request asks for, as the server reads it: its target must be in origin form (a "/"
// first, all a browser sends to a server), and the path's %XX escapes are decoded once ("+" stays
// "+"). Nothing for any other form ("viewer.html", "%2Fviewer.html", "*", "http://host/") and for
// a path whose decoded bytes are not well-formed UTF-8 or hold a NUL: such a request is refused,
// whatever it asks for, so that no spelling of a page reaches it without the code.
std::optional<std::string> requestPath (const wire::HttpRequest& request)
{
    if (request.path.empty() || request.path[0] != '/')
        return std::nullopt;
    auto decoded = wire::urlDecode (request.path, false);
    if (! platform::strictTextFromBytes (decoded))
        return std::nullopt;
    return decoded;
}

bool isProtectedPath (const std::string& path)
{
    return path.empty() || path == "/" || path == "/viewer.html" || path == "/index.html";
}

// True when a part of the relative path starts with "." (".env", ".git/config"): such files are
// never part of a viewer.
bool namesHiddenFile (std::string_view relativePath)
{
    for (size_t start = 0; start < relativePath.size();)
    {
        if (relativePath[start] == '.')
            return true;
        const auto slash = relativePath.find ('/', start);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return false;
}

juce::String cacheRuleFor (const juce::String& relativePath, const juce::String& extension)
{
    if (extension == ".html")
        return "no-store";
    if (relativePath.startsWith ("assets/"))
        return "public, max-age=31536000, immutable";
    return "no-cache";
}

// A request's credentials, judged once (see SessionServer.h).
placement::Judgement judge (const wire::HttpRequest& request, const std::string& code, const std::string& cookie)
{
    placement::Judgement j;
    const auto key = request.header ("Sec-WebSocket-Key");
    const auto path = requestPath (request); // a refused path is answered 400 like a file: its code gives nothing
    j.asks = key.has_value() && ! key->empty() ? placement::Asks::link : path && isProtectedPath (*path) ? placement::Asks::page : placement::Asks::file;
    j.cookieMatches = wire::constantTimeEquals (request.cookie (SessionServer::cookieName).value_or (""), cookie);
    if (j.asks == placement::Asks::file)
        return j;
    const auto presented = wire::urlDecode (wire::queryParameter (request.query, "token").value_or (""), true);
    j.codeMatches = ! presented.empty() && wire::constantTimeEquals (presented, code);
    // A page asked for without a code only shows where to type it, so phones opening the page
    // before typing the code cannot trip the guard; an upgrade without the code counts unless it
    // carries the cookie, which only the right code's answer gives.
    j.wrongCode = ! j.codeMatches && (j.asks == placement::Asks::page ? ! presented.empty() : (! presented.empty() || ! j.cookieMatches));
    return j;
}

// The request head waiting unread in the socket, looked at without taking it: nothing while it is
// still arriving, the head once it is whole (CR LF CR LF, or more than the head's bound), and an
// empty text when the device has closed or the socket failed before it was whole.
std::optional<std::string> peekWholeHead (juce::StreamingSocket& socket)
{
    const auto fd = socket.getRawSocketHandle();
    if (fd < 0)
        return std::string();
    std::string peeked (headLimits.maxBytes + 1, '\0');
    const auto got = ::recv (fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return std::string();
    if (got < 0)
        return std::nullopt;
    peeked.resize ((size_t) got);
    if (peeked.size() <= headLimits.maxBytes && peeked.find ("\r\n\r\n") == std::string::npos)
        return std::nullopt;
    return peeked;
}

// The canonical, symlink-free form of a path; empty when it does not exist.
std::string resolvedPath (const std::string& path)
{
    char* resolved = ::realpath (path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string result (resolved);
    std::free (resolved);
    return result;
}

// A descriptor closed when it goes out of scope.
struct OpenedFile
{
    explicit OpenedFile (int descriptor) : fd (descriptor) {}
    ~OpenedFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
    OpenedFile (const OpenedFile&) = delete;
    OpenedFile& operator= (const OpenedFile&) = delete;
    const int fd;
};
} // namespace

//==============================================================================
// One accepted TCP connection: its HTTP request, then, when upgraded, its WebSocket link.
class SessionServer::ClientConnection final : public juce::Thread
{
public:
    ClientConnection (SessionServer& owner, std::unique_ptr<juce::StreamingSocket> accepted, const placement::Waiting& request, placement::Place heldPlace,
                      std::shared_ptr<PhonePace> phonePace, std::string code, std::string cookie)
        : juce::Thread ("WSClient_" + juce::String (++connectionCounter)),
          server (owner),
          socket (std::move (accepted)),
          clientId (juce::Uuid().toDashedString()),
          peerAddress (request.address),
          id (request.id),
          place (heldPlace),
          judged (request.judged.value_or (placement::Judgement {})),
          placedAtMs (owner.now()),
          phone (std::move (phonePace)),
          expectedCode (std::move (code)),
          expectedCookie (std::move (cookie))
    {
    }

    ~ClientConnection() override
    {
        signalThreadShouldExit();
        shutDownSocket();
        platform::endThreadUnforced (*this, connectionStopMs, "[SessionServer]");
        closeSocket(); // the thread has ended: nothing uses the descriptor any more
    }

    void run() override;
    // The end of its HTTP phase: its place is free, and its phone has one answer fewer under way.
    void leaveHttpPhase()
    {
        if (inHttpPhase && answerBegun)
            phone->end();
        inHttpPhase = false;
        server.acceptWake.wake();
    }

    // Any thread. Keeps the 64 newest messages.
    void enqueue (const juce::String& text)
    {
        {
            const juce::ScopedLock lock (outgoingLock);
            outgoing.push_back (text.toStdString());
            while (outgoing.size() > maxQueuedMessages)
                outgoing.erase (outgoing.begin());
        }
        wakePipe.wake(); // the connection's thread sends it now rather than after its wait
    }

    // Any thread: ends the connection's waits and I/O; the thread then finishes by itself and
    // closes the socket. The descriptor stays open until then, so a poll or read the thread is
    // about to start still meets this connection's socket (shut down, so it returns at once),
    // never a newer connection's that was given the same descriptor number.
    void shutDownSocket()
    {
        const std::lock_guard<std::mutex> guard (closeLock);
        if (const auto fd = socket->getRawSocketHandle(); fd >= 0)
            ::shutdown (fd, SHUT_RDWR);
    }

    // The connection's own thread, or its owner once that thread has ended.
    void closeSocket()
    {
        const std::lock_guard<std::mutex> guard (closeLock);
        socket->close();
    }

    juce::String getName() const
    {
        const juce::ScopedLock lock (identityLock);
        return name;
    }

    juce::String getRole() const
    {
        const juce::ScopedLock lock (identityLock);
        return role;
    }

    // Accept thread, or a connection's thread that makes room: ends this connection.
    void evict()
    {
        evicted = true;
        signalThreadShouldExit();
        shutDownSocket();
    }

    // Accept thread: the socket of a connection whose thread could not be started, for it to wait
    // on; a closed socket takes its place.
    std::unique_ptr<juce::StreamingSocket> takeBackSocket()
    {
        const std::lock_guard<std::mutex> guard (closeLock);
        return std::exchange (socket, std::make_unique<juce::StreamingSocket>());
    }

    SessionServer& server;
    std::unique_ptr<juce::StreamingSocket> socket; // replaced only before its thread has started
    const juce::String clientId;
    const std::string peerAddress; // the device's IPv4 address, dotted
    std::atomic<bool> connected { true }, approved { false }, closing { false }, upgraded { false };
    std::atomic<bool> evicted { false }; // closed to make room
    const placement::Id id;
    const placement::Place place; // the place its HTTP phase holds
    const placement::Judgement judged; // its request's credentials, judged before it got its place
    const double placedAtMs; // on the server's clock

    // Bytes of its HTTP answer the device has taken so far.
    uint64_t answerProgress() const { return pace.acceptedBytes(); }
    const std::shared_ptr<PhonePace> phone; // the pace of every answer of its address
    std::atomic<bool> identified { false }; // written by the connection's thread
    double upgradedAtMs = 0.0; // on the server's clock; written before `upgraded`

private:
    bool handleHttp();
    bool answerUpgrade (const wire::HttpRequest& request, bool codeMatches);
    // setsCookie: the answer to a request with the right code, which sets the session's cookie.
    bool serveDistFile (const std::string& path, bool setsCookie);
    std::string setCookieLine() const
    {
        return "Set-Cookie: " + std::string (cookieName) + "=" + expectedCookie + "; Path=/; HttpOnly; SameSite=Strict";
    }
    void sendAccessCodePage();
    void sendEmbeddedChordPage (const std::string& code);
    // An answer's head and body in one write; a HEAD request gets the same head and no body.
    bool sendAnswer (std::string head, std::string_view body)
    {
        if (! headOnly)
            head += body;
        return send (head);
    }
    // HTTP answers are written at the pace of the device's answers together; WebSocket frames
    // within the link's stall bound.
    bool send (const void* data, size_t size)
    {
        if (! inHttpPhase)
            return wire::writeAll (*socket, data, size, stopCheck());
        const bool sent = wire::writeAll (*socket, data, size, answerStopCheck(), pace);
        answerCutShort = answerCutShort || ! sent;
        return sent;
    }
    bool send (const std::string& bytes) { return send (bytes.data(), bytes.size()); }
    bool sendFrame (int opcode, std::string_view payload);
    bool flushQueue();
    void handleClientMessage (const std::string& text);
    // Waits up to 50 ms for the device's data; false when none came, or a message was queued.
    bool waitForInput()
    {
        short revents = 0;
        const auto waited = wakePipe.waitForReadable (socket->getRawSocketHandle(), revents, 50);
        if (waited == platform::WakePipe::Wait::woken)
            wakePipe.clearWakes();
        return waited == platform::WakePipe::Wait::failed || (waited == platform::WakePipe::Wait::ready && revents != 0);
    }
    void setIdentity (std::optional<juce::String> newName, std::optional<juce::String> newRole);

    wire::ShouldStop stopCheck()
    {
        return [this] { return threadShouldExit() || ! connected.load(); };
    }
    // Looked at after every write of an answer: what the device took counts for its phone, and the
    // answer ends once its phone as a whole is too slow.
    wire::ShouldStop answerStopCheck()
    {
        return [this]
        {
            countTakenForPhone();
            return threadShouldExit() || ! connected.load() || linkGone || phone->tooSlow();
        };
    }
    // What the device has taken is what was written less what still waits in the socket's send
    // queue: a phone that reads an answer whose last bytes were written long ago still moves.
    void countTakenForPhone()
    {
        int unsent = 0;
        const auto fd = socket->getRawSocketHandle();
        if (fd < 0 || ::ioctl (fd, SIOCOUTQ, &unsent) != 0 || unsent < 0)
            unsent = 0;
        // A connection with data in flight, or with two or more probes of its closed window
        // unanswered, waits on its link: TCP tries again on a doubling timer, so a Wi-Fi drop-out
        // shows as a silence far longer than itself, and a deep queue delays every
        // acknowledgement. Its phone's silence is then its link's, judged by the connection's own
        // watch, and that time is not held to the floor; unless the device answers TCP's tries
        // and takes nothing (its buffer full), a silence of its own. It is taken to have waited
        // between two looks only when both found it waiting: a reader on a sound link has data in
        // flight for a moment after each piece it makes room for. Packets sent again mean the link
        // lost some.
        if (const auto link = linkFigures())
        {
            const auto lookedAtMs = server.now();
            judgeOwnLink (*link);
            const bool waits = linkWatch.waitsOnLink();
            if (waits)
                phone->linkWaits (waitedAtLastLook ? lastLookAtMs : lookedAtMs);
            waitedAtLastLook = waits;
            lastLookAtMs = lookedAtMs;
            if (link->retransmitted > retransmittedSeen || link->probes >= 2)
                phone->linkLostPackets (link->rttMs + 4.0 * link->rttVarMs);
            retransmittedSeen = link->retransmitted;
            linkRttMs = link->rttMs;
        }
        const auto written = pace.acceptedBytes();
        const auto taken = written > (uint64_t) unsent ? written - (uint64_t) unsent : 0;
        if (taken > takenByPhone)
        {
            phone->accepted ((size_t) (taken - takenByPhone));
            takenByPhone = taken;
        }
    }
    // What the kernel's TCP_INFO says of the connection's link; nothing when it cannot be read.
    // Each reading also keeps TCP's tries close enough to find the link when it is back.
    std::optional<LinkFigures> linkFigures()
    {
        const auto fd = socket->getRawSocketHandle();
        auto link = readLinkFigures (fd);
        if (link)
            tcpTries.keepClose (fd, *link);
        return link;
    }
    // The connection's own link, judged at the moments it had a chance to answer (LinkWatch).
    void judgeOwnLink (const LinkFigures& link)
    {
        if (linkGone)
            return;
        if (auto why = linkWatch.look (link))
        {
            linkGoneWhy = std::move (*why);
            linkGone = true;
        }
    }
    // The end of an answer: its last bytes are in the socket. Its place is held while the device
    // takes them, at its phone's pace, so that the phone is judged by what it really takes. On a
    // quick link, a tail that a device takes within half the stall bound at the floor pace is not
    // waited for: the kernel delivers it after the close, and the phone's link is taken as busy
    // with it meanwhile (PhonePace::handedOver). On a slow link every byte is awaited: there the
    // tails of answers ending together take the link for seconds, and sent again from a closed
    // socket they took it unseen, which brought a phone on a 1.5 KB/s link under its floor while
    // it took every byte. True when the whole answer reaches the device.
    bool awaitDelivery()
    {
        if (! answerBegun)
            return false;
        for (;;)
        {
            countTakenForPhone();
            if (threadShouldExit() || ! connected.load() || linkGone)
                return false;
            if (const auto tail = pace.acceptedBytes() - takenByPhone;
                tail == 0 || (tail <= (uint64_t) (answerFloorBytesPerSecond * answerStallMs / 2000.0) && linkRttMs < quickLinkRttMs))
            {
                phone->handedOver ((size_t) tail);
                takenByPhone += tail;
                return ! answerCutShort;
            }
            if (phone->tooSlow())
                return false;
            pollfd polled { socket->getRawSocketHandle(), 0, 0 };
            if (polled.fd < 0 || ::poll (&polled, 1, 0) != 0) // the device has gone, or the socket failed
                return false;
            wait (50);
        }
    }
    bool identifyOverdue() const { return ! identified && server.now() - upgradedAtMs > identifyWithinMs; }

    const std::string expectedCode, expectedCookie;
    // The progress of the HTTP answer; the connection's thread writes, others read it. Its own pace
    // never ends it: its phone's does.
    wire::PaceWatch pace { { std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0.0 }, [this] { return server.now(); } };
    uint64_t takenByPhone = 0; // of the answer's bytes, those counted for its phone
    uint32_t retransmittedSeen = 0; // the connection's retransmitted packets, as last looked at
    double linkRttMs = 0.0; // its link's round trip, as last looked at
    bool waitedAtLastLook = false; // whether its last look found it waiting on its link
    double lastLookAtMs = 0.0;     // on the server's clock
    static constexpr double quickLinkRttMs = 100.0;
    LinkWatch linkWatch { answerStallMs }; // the connection's thread's own, like the three below
    TcpTries tcpTries;
    bool linkGone = false; // its own link has gone (judgeOwnLink)
    std::string linkGoneWhy;
    bool answerBegun = false; // the connection's thread's own, like the three below
    bool answerCutShort = false; // a write of its answer ended before all of it was written
    bool inHttpPhase = true;
    bool headOnly = false;   // a HEAD request: answers without their bodies
    juce::String name, role { "viewer" };
    juce::CriticalSection identityLock, outgoingLock;
    std::vector<std::string> outgoing;
    std::mutex closeLock;
    platform::WakePipe wakePipe;
};

void SessionServer::ClientConnection::setIdentity (std::optional<juce::String> newName, std::optional<juce::String> newRole)
{
    const juce::ScopedLock lock (identityLock);
    if (newName)
        name = *newName;
    if (newRole)
        role = *newRole;
}

//==============================================================================
// HTTP phase.
bool SessionServer::ClientConnection::handleHttp()
{
    const auto text = wire::readRequestHead (*socket, headLimits, stopCheck());
    // A connection shut down from outside reads an end that looks like the peer's: what it read
    // so far is no request.
    if (! text || text->empty() || threadShouldExit())
        return false;
    pace.start();
    phone->begin();
    answerBegun = true;

    const auto request = wire::parseRequestHead (*text);
    headOnly = request.method == "HEAD";
    const auto path = requestPath (request);
    const auto nameParameter = wire::queryParameter (request.query, "name");
    const auto roleParameter = wire::queryParameter (request.query, "role");
    // The name, the role and the path become text only when their bytes are well-formed UTF-8
    // (without NUL); a request with any other bytes in them is refused, not guessed at.
    const auto newName = nameParameter ? platform::strictTextFromBytes (wire::urlDecode (*nameParameter, true)) : std::nullopt;
    const auto newRole = roleParameter ? platform::strictTextFromBytes (*roleParameter) : std::nullopt;
    const bool wellFormed = (! nameParameter || newName) && (! roleParameter || newRole)
                            && platform::strictTextFromBytes (request.path).has_value() && path.has_value();
    setIdentity (newName, newRole);

    // The request's code was judged, and counted when wrong, before it got its place (a request of a
    // locked-out address was closed then): it is answered as judged.
    if (! wellFormed)
    {
        send (wire::emptyAnswer ("HTTP/1.1 400 Bad Request"));
        return false;
    }

    switch (judged.asks)
    {
        case placement::Asks::link:
            return answerUpgrade (request, judged.codeMatches);
        case placement::Asks::page:
            if (! judged.codeMatches)
                sendAccessCodePage();
            else if (! serveDistFile ("/viewer.html", true))
                sendEmbeddedChordPage (expectedCode);
            return false;
        case placement::Asks::file:
            break;
    }
    if (! serveDistFile (*path, false))
        send (wire::emptyAnswer ("HTTP/1.1 404 Not Found"));
    return false;
}

bool SessionServer::ClientConnection::answerUpgrade (const wire::HttpRequest& request, bool codeMatches)
{
    if (! codeMatches)
    {
        send (wire::emptyAnswer ("HTTP/1.1 401 Unauthorized"));
        juce::Logger::writeToLog ("[SessionServer] Rejected WS upgrade (bad/missing token)");
        return false;
    }
    if (const auto refusal = wire::refuseHandshake (request))
    {
        send (*refusal);
        return false;
    }
    // Counted as a device before the device can see the answer, so a connection accepted right
    // after it meets the capacity it really has; its time to identify starts then too.
    upgradedAtMs = server.now();
    upgraded = true;
    const bool sent = send (wire::acceptHandshake (request));
    leaveHttpPhase(); // the link that follows has its own bounds
    return sent;
}

bool SessionServer::ClientConnection::serveDistFile (const std::string& path, bool setsCookie)
{
    const auto dist = server.distFolderForTesting ? server.distFolderForTesting : findDistFolder();
    if (! dist || ! dist->isDirectory())
        return false;

    const auto notFound = [this]
    {
        send (wire::emptyAnswer ("HTTP/1.1 404 Not Found"));
        return true;
    };

    const auto relativeText = platform::strictTextFromBytes (! path.empty() && path[0] == '/' ? path.substr (1) : path);
    if (! relativeText)
        return notFound();
    auto relative = *relativeText;
    if (relative.isEmpty())
        relative = "viewer.html";
    // No part of the path may be empty ("//viewer.html"), name a parent or a hidden file, or hold a
    // backslash: each is some other spelling of a file the plain path names, or of none.
    const auto relativeBytes = relative.toStdString();
    if (relative.contains ("..") || namesHiddenFile (relativeBytes) || relativeBytes.front() == '/' || relative.contains ("//") || relative.containsChar ('\\'))
        return notFound();

    const auto root = resolvedPath (dist->getFullPathName().toStdString());
    const auto resolved = resolvedPath (root + "/" + relativeBytes);
    if (root.empty() || resolved.size() <= root.size() + 1 || resolved.compare (0, root.size() + 1, root + "/") != 0)
        return notFound();
    if (namesHiddenFile (std::string_view (resolved).substr (root.size() + 1)))
        return notFound();
    // The viewer is served only as a page, with the code: no other path reaches it as a file (a link
    // to it inside the folder included).
    if (! setsCookie && (resolved == resolvedPath (root + "/viewer.html") || resolved == resolvedPath (root + "/index.html")))
        return notFound();

    // Opened once, as checked; from here on its answer comes from this descriptor. O_NONBLOCK keeps
    // the open of something other than a file (a pipe) from waiting.
    const OpenedFile file (::open (resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (file.fd < 0 || ::fstat (file.fd, &opened) != 0 || ! S_ISREG (opened.st_mode))
        return notFound();

    const auto dot = relative.lastIndexOfChar ('.');
    const auto extension = dot > relative.lastIndexOfChar ('/') ? relative.substring (dot).toLowerCase() : juce::String();
    std::vector<std::string> headerLines { "Content-Type: " + mimeTypeForExtension (extension).toStdString(), "Content-Length: " + std::to_string (opened.st_size),
                                           "Cache-Control: " + cacheRuleFor (relative, extension).toStdString(), "Connection: close" };
    if (setsCookie)
        headerLines.push_back (setCookieLine());
    if (! send (answerHead ("HTTP/1.1 200 OK", headerLines)) || headOnly)
        return true;

    // The body is read piece by piece as the device takes it. A file that shrinks or is written
    // while it is sent ends the connection where it is: the device then sees fewer bytes than the
    // length the head gave, never a body that is short or mixed yet looks whole.
    const auto changed = [&opened] (int fd)
    {
        struct stat now {};
        return ::fstat (fd, &now) != 0 || now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec
               || now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
    };
    std::vector<char> piece (fileChunkBytes);
    for (off_t offset = 0; offset < opened.st_size;)
    {
        const auto wanted = (size_t) std::min<off_t> (opened.st_size - offset, (off_t) piece.size());
        const auto got = ::pread (file.fd, piece.data(), wanted, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || changed (file.fd))
        {
            juce::Logger::writeToLog ("[SessionServer] Ended an answer whose file changed or failed while it was sent: " + clientId);
            return true;
        }
        if (! send (piece.data(), (size_t) got))
            return true;
        offset += got;
    }
    return true;
}

void SessionServer::ClientConnection::sendAccessCodePage()
{
    const auto page = sessionpages::accessCodePage();
    sendAnswer (answerHead ("HTTP/1.1 401 Unauthorized", { "Content-Type: text/html; charset=utf-8", "Content-Length: " + std::to_string (page.size()),
                                                            "Connection: close", "Cache-Control: no-cache" }),
                page);
}

void SessionServer::ClientConnection::sendEmbeddedChordPage (const std::string& code)
{
    const auto page = sessionpages::chordViewerPage (code);
    sendAnswer (answerHead ("HTTP/1.1 200 OK", { "Content-Type: text/html; charset=utf-8", "Content-Length: " + std::to_string (page.size()),
                                                  "Connection: close", "Cache-Control: no-cache", setCookieLine() }),
                page);
}

//==============================================================================
// WebSocket phase.
bool SessionServer::ClientConnection::sendFrame (int opcode, std::string_view payload)
{
    if (! connected.load())
        return false;
    return send (wire::encodeFrame (opcode, payload));
}

bool SessionServer::ClientConnection::flushQueue()
{
    std::vector<std::string> taken;
    {
        const juce::ScopedLock lock (outgoingLock);
        taken.swap (outgoing);
    }
    for (const auto& message : taken)
        if (! sendFrame (wire::opcode::text, message))
            return false;
    return true;
}

void SessionServer::ClientConnection::handleClientMessage (const std::string& text)
{
    const auto parsed = platform::parseBoundedJson (text, maxMessageDepth, maxMessageMembers, maxMessageElements);
    if (! parsed || ! parsed->isObject())
        return;

    const auto& message = *parsed;
    const auto type = message.getProperty ("type", {}).toString();
    if (type == "IDENTIFY" && ! identified)
    {
        identified = true;
        const bool hasRole = message.getDynamicObject()->hasProperty ("role");
        setIdentity (message.getProperty ("name", {}).toString(),
                     hasRole ? std::optional (message.getProperty ("role", {}).toString()) : std::nullopt);
        postEvent (server.eventSink, makeObject ({ { "action", "SESSION_CLIENT_REQUEST" },
                                                   { "clientId", clientId },
                                                   { "clientName", dispositivoWhenEmpty (getName()) },
                                                   { "requestedRole", getRole() } }));
    }
    else if (type == "COMMAND" && approved.load() && getRole() == "controller")
    {
        postEvent (server.eventSink, makeObject ({ { "action", "SESSION_REMOTE_COMMAND" },
                                                   { "clientId", clientId },
                                                   { "commandId", message.getProperty ("commandId", {}).toString() },
                                                   { "command", message.getProperty ("command", {}) } }));
    }
}

void SessionServer::ClientConnection::run()
{
    if (! handleHttp())
    {
        // Only an answer that did not reach its device whole was cut: its phone may have been found
        // too slow by another of its answers once this one was delivered.
        const bool delivered = awaitDelivery();
        if (answerBegun && ! delivered && (linkGone || phone->wasTooSlow()))
            juce::Logger::writeToLog ("[SessionServer] Closed a connection whose device stopped taking its answer: " + clientId + " ("
                                      + juce::String (linkGone ? linkGoneWhy : phone->why()) + ")");
        connected = false;
        closeSocket();
        leaveHttpPhase();
        return;
    }

    wire::WebSocketReader reader (*socket, maxMessageBytes, { frameStallMs, frameFloorWindowMs, frameFloorBytesPerSecond }, [this] { return server.now(); });
    std::optional<std::string> closeToSend;
    while (! threadShouldExit() && connected.load())
    {
        if (! flushQueue() || closing.load() || ! socket->isConnected())
            break;
        // A device that has left answers nothing, while its heartbeats wait in the socket until
        // TCP gives up (a quarter of an hour): its link is judged as an answer's is, so that its
        // place comes free for the band.
        if (const auto link = linkFigures())
            judgeOwnLink (*link);
        if (linkGone)
        {
            juce::Logger::writeToLog ("[SessionServer] Closed a link whose device stopped answering: " + clientId + " (" + juce::String (linkGoneWhy) + ")");
            break;
        }
        // A link that never says who it is holds a link the band needs, and the operator sees no
        // request to remove.
        if (identifyOverdue())
        {
            juce::Logger::writeToLog ("[SessionServer] Closed a link that did not identify in time: " + clientId);
            closeToSend = wire::encodeCloseFrame (wire::closeCode::policyViolation);
            break;
        }

        if (! waitForInput())
            continue;

        std::string payload;
        // A frame does not carry a link past its time to identify: the pass after it closes the link.
        const auto outcome = reader.readNext (payload, [this] { return threadShouldExit() || ! connected.load() || identifyOverdue(); });
        using Outcome = wire::WebSocketReader::Outcome;
        if (outcome == Outcome::ended && identifyOverdue())
            continue;
        if (outcome == Outcome::message)
            handleClientMessage (payload); // an empty message is valid, and ignored
        else if (outcome == Outcome::ping)
        {
            if (! sendFrame (wire::opcode::pong, payload))
                break;
        }
        else if (wire::endsLink (outcome))
        {
            if (outcome == Outcome::unfinished)
                juce::Logger::writeToLog ("[SessionServer] Closed a link whose frame did not come whole in time: " + clientId);
            closeToSend = wire::closeFrameAnswering (outcome, payload); // sent after the final flush
            break;
        }
    }

    flushQueue();
    if (closing.load() && ! closeToSend)
        closeToSend = wire::encodeCloseFrame (wire::closeCode::policyViolation);
    if (closeToSend && send (*closeToSend))
        wire::finishAfterClosing (*socket, closeDrainMs, stopCheck());
    connected = false;
    closeSocket();
}

//==============================================================================
SessionServer::SessionServer() : juce::Thread ("SessionServerAccept") {}

SessionServer::~SessionServer()
{
    stop();
}

void SessionServer::setClockForTesting (Clock newClock)
{
    clock = std::move (newClock);
}

void SessionServer::setGuardedAddressesForTesting (size_t addresses)
{
    const std::lock_guard<std::mutex> guard (guardLock);
    guardedAddresses = addresses;
}

void SessionServer::setDistFolderForTesting (juce::File folder)
{
    distFolderForTesting = std::move (folder);
}

double SessionServer::now() const
{
    return clock ? clock() : juce::Time::getMillisecondCounterHiRes();
}

void SessionServer::postEvent (EventSink sink, juce::var payload)
{
    if (! sink)
        return;
    juce::MessageManager::callAsync ([sink = std::move (sink), payload = std::move (payload)] { sink ("fromNative", payload); });
}

juce::String SessionServer::generateAccessCode()
{
    static constexpr char alphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    constexpr int alphabetSize = 31, acceptedBelow = 248; // 8 * 31: values from 248 up would bias the draw
    juce::String code;
    while (code.length() < 6)
    {
        uint8_t byte = 0;
        if (! wire::fillSecureRandom (&byte, 1))
            return {};
        if (byte < acceptedBelow)
            code += juce::String::charToString ((juce::juce_wchar) alphabet[byte % alphabetSize]);
    }
    return code;
}

void SessionServer::sendStatus (bool isRunningNow, const juce::String& address)
{
    if (! eventSink)
        return;
    eventSink ("fromNative", makeObject ({ { "action", "SESSION_SERVER_STATUS" },
                                           { "running", isRunningNow },
                                           { "port", isRunningNow ? port : 0 },
                                           { "ip", isRunningNow ? address : juce::String() },
                                           { "mode", isRunningNow ? mode : juce::String() },
                                           { "token", isRunningNow ? accessCode : juce::String() } }));
}

void SessionServer::start (int newPort, const juce::String& newMode)
{
    if (running.load())
        stop();

    port = newPort;
    mode = newMode;
    accessCode = generateAccessCode();
    sessionCookie = wire::randomHex (16); // 128 bits

    // Port 0 would bind an ephemeral port the status could not report; JUCE refuses the rest.
    auto socket = std::make_unique<juce::StreamingSocket>();
    const bool listening = port > 0 && port <= 65535 && accessCode.isNotEmpty() && ! sessionCookie.empty() && socket->createListener (port, "0.0.0.0");
    if (! listening)
    {
        juce::Logger::writeToLog ("[SessionServer] Failed to bind to port " + juce::String (port));
        accessCode.clear();
        sessionCookie.clear();
        sendStatus (false, {});
        return;
    }

    // Accepting never blocks: a connection the poll saw ready may be gone by the accept, and the
    // accept thread must notice a stop at once.
    if (const auto fd = socket->getRawSocketHandle(); fd >= 0)
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
    listener = std::move (socket);
    turnedAway = turnedAwayLockedOut = 0;
    headsNotArrived.clear();
    headsNotArrivedBy.clear();
    headsNotArriving.clear();
    running = true;
    lastHeartbeatMs = juce::Time::getMillisecondCounter();
    startThread();
    const auto address = pickAdvertisedAddress();
    sendStatus (true, address);
    juce::Logger::writeToLog ("[SessionServer] Listening on " + address + ":" + juce::String (port) + " (token issued)");
}

void SessionServer::endEveryConnection()
{
    const juce::ScopedLock lock (clientsLock);
    for (auto& client : clients)
    {
        client->signalThreadShouldExit();
        client->shutDownSocket();
    }
}

void SessionServer::stop()
{
    running = false;
    signalThreadShouldExit();
    endEveryConnection();
    if (listener != nullptr)
        listener->close();
    notify();
    acceptWake.wake();
    platform::endThreadUnforced (*this, acceptStopMs, "[SessionServer]");
    for (auto& w : waiting)
        if (w.socket != nullptr)
            w.socket->close();
    waiting.clear();

    // The accept thread has ended: no connection can be added any more.
    std::vector<std::unique_ptr<ClientConnection>> ended;
    endEveryConnection();
    {
        const juce::ScopedLock lock (clientsLock);
        ended.swap (clients);
    }
    ended.clear(); // every thread was signalled and its socket shut down, so each ends at once

    listener.reset();
    accessCode.clear();
    sessionCookie.clear();
    sendStatus (false, {});
    juce::Logger::writeToLog ("[SessionServer] Stopped");
}

void SessionServer::reapEndedConnections()
{
    const juce::ScopedLock lock (clientsLock);
    if (! running.load()) // a stop ends the rest without events
        return;
    for (auto i = (int) clients.size() - 1; i >= 0; --i)
    {
        auto& client = clients[(size_t) i];
        if (client->isThreadRunning() || client->connected.load())
            continue;
        postEvent (eventSink, makeObject ({ { "action", "SESSION_CLIENT_DISCONNECTED" }, { "clientId", client->clientId } }));
        clients.erase (clients.begin() + i);
    }
    std::erase_if (phonePaces, [] (const auto& entry) { return entry.second.expired(); });
}

void SessionServer::run()
{
    const auto code = accessCode.toStdString();
    const auto cookie = sessionCookie;
    while (! threadShouldExit() && running.load())
    {
        if (listener != nullptr && listener->isConnected())
        {
            // Connections that wait are looked at again at least every 50 ms, and at once when a
            // place comes free. While the waiting list has no room, newcomers stay unaccepted, in
            // the order they came.
            const auto steadyNowMs = juce::Time::getMillisecondCounterHiRes();
            const auto state = waitingState();
            const bool accepting = placement::acceptsNewcomer (state, steadyNowMs, placementLimits);
            // A full list is looked at again as soon as a head's grace runs out, so that the
            // connections queued behind a flood's move as fast as its heads may give way.
            double lookAgainMs = waiting.empty() ? 500.0 : 50.0;
            // A browser sends its head as it connects: a connection just taken whose head was not
            // there yet at the first look is looked at again within a few milliseconds.
            for (const auto& w : state.waiting)
                if (! w.judged && steadyNowMs - w.sinceMs < freshHeadMs)
                    lookAgainMs = std::min (lookAgainMs, freshHeadLookMs);
            if (! accepting)
                for (const auto& w : state.waiting)
                    if (! w.judged)
                        lookAgainMs = std::min (lookAgainMs, w.sinceMs + (state.headsNotArriving.contains (w.address) ? missingHeadGraceMs : headGraceMs) - steadyNowMs);
            short revents = 0;
            const auto waited = acceptWake.waitForReadable (accepting ? listener->getRawSocketHandle() : -1, revents, std::max (1, (int) std::ceil (lookAgainMs)));
            if (waited == platform::WakePipe::Wait::woken)
                acceptWake.clearWakes();
            if (waited == platform::WakePipe::Wait::ready && (revents & POLLIN) != 0 && ! threadShouldExit())
            {
                // Ended connections are reaped first, so they never count against the capacity.
                reapEndedConnections();
                // Every connection the kernel holds ready is taken now, as long as the list has room
                // for it: a phone's connection queued behind a flood's waits for no turn of its own.
                for (int taken = 0; taken < maxAcceptedPerTurn && ! threadShouldExit(); ++taken)
                {
                    if (taken > 0)
                    {
                        pollfd polled { listener->getRawSocketHandle(), POLLIN, 0 };
                        if (::poll (&polled, 1, 0) <= 0 || (polled.revents & POLLIN) == 0)
                            break;
                        if (! placement::acceptsNewcomer (waitingState(), juce::Time::getMillisecondCounterHiRes(), placementLimits))
                            break;
                    }
                    std::unique_ptr<juce::StreamingSocket> accepted (listener->waitForNextConnection());
                    if (accepted == nullptr)
                        break;
                    admit (std::move (accepted), code, cookie);
                }
            }
        }
        else
            wait (500);

        reapEndedConnections();
        judgeWaiting (code, cookie);
        placeWaiting (code, cookie);
        reportEndedLockOuts();
        reportTurnedAway();

        const auto nowMs = juce::Time::getMillisecondCounter();
        if (nowMs - lastHeartbeatMs > 1999)
        {
            lastHeartbeatMs = nowMs;
            const juce::ScopedLock lock (clientsLock);
            for (auto& client : clients)
                if (client->approved.load())
                    client->enqueue ("{\"type\":\"HEARTBEAT\"}");
        }
    }
}

placement::State SessionServer::placementState() const
{
    placement::State state;
    for (const auto& client : clients)
    {
        if (client->evicted.load() || ! client->connected.load())
            continue; // its place is free
        if (client->upgraded.load())
        {
            // A link the operator refused or removed holds no place while it closes.
            if (! client->closing.load())
                state.links.push_back ({ client->id, client->peerAddress, client->approved.load(), client->identified.load(), client->upgradedAtMs });
        }
        else
            state.answers.push_back ({ client->id, client->peerAddress, client->place, client->judged, client->answerProgress(), client->placedAtMs });
    }
    for (const auto& w : waiting)
    {
        state.waiting.push_back (w.request);
        if (headsNotArriving.contains (w.request.address))
            state.headsNotArriving.insert (w.request.address);
    }
    state.linkGaveWay = linkGaveWay;
    return state;
}

placement::State SessionServer::waitingState()
{
    placement::State state;
    state.waiting.reserve (waiting.size());
    const auto& notArriving = addressesWhoseHeadsDoNotArrive();
    for (const auto& w : waiting)
    {
        state.waiting.push_back (w.request);
        // Only the addresses in the list: a flood from thousands of addresses may mark each of them.
        if (notArriving.contains (w.request.address))
            state.headsNotArriving.insert (w.request.address);
    }
    return state;
}

void SessionServer::headDidNotArrive (const std::string& address)
{
    headsNotArrived.emplace_back (juce::Time::getMillisecondCounterHiRes(), address);
    if (++headsNotArrivedBy[address] == headsNotArrivingAfter)
        headsNotArriving.insert (address);
    if (headsNotArrived.size() > headsNotArrivedKept)
        addressesWhoseHeadsDoNotArrive(); // makes room, the oldest first
}

const std::set<std::string>& SessionServer::addressesWhoseHeadsDoNotArrive()
{
    const auto nowMs = juce::Time::getMillisecondCounterHiRes();
    while (! headsNotArrived.empty() && (headsNotArrived.size() > headsNotArrivedKept || nowMs - headsNotArrived.front().first > headsNotArrivedWindowMs))
    {
        const auto found = headsNotArrivedBy.find (headsNotArrived.front().second);
        if (--found->second < headsNotArrivingAfter)
            headsNotArriving.erase (found->first);
        if (found->second == 0)
            headsNotArrivedBy.erase (found);
        headsNotArrived.pop_front();
    }
    return headsNotArriving;
}

void SessionServer::admit (std::unique_ptr<juce::StreamingSocket> accepted, const std::string& code, const std::string& cookie)
{
    // A connection's time in the listener's queue is time its head had to arrive: it waits from
    // when it last brought anything (or was set up, when it has brought nothing), as the kernel
    // tells. Behind a flood of heads that never end, the connections the kernel holds are accepted
    // as soon as those in the list may give way, and so as soon as they are themselves past their
    // grace; a phone's connection queued behind them is then reached in the time its queue takes
    // to be accepted, not in the time each of them would take to have its grace in the list.
    const auto steadyNowMs = juce::Time::getMillisecondCounterHiRes();
    double quietMs = 0.0;
    tcp_info info {};
    socklen_t infoSize = sizeof (info);
    if (const auto fd = accepted->getRawSocketHandle(); fd >= 0 && ::getsockopt (fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0)
        quietMs = std::min ((double) info.tcpi_last_data_recv, waitForHeadMs);
    const placement::Waiting request { ++lastConnectionId, accepted->getHostName().toStdString(), steadyNowMs - quietMs, std::nullopt };
    auto state = waitingState();
    auto decision = placement::decide (state, request, steadyNowMs, now(), placementLimits);
    // A request with the code or the cookie never gives way, and a head still unjudged might be
    // one: the head that would give way is looked at first, and once it has come whole (or its
    // device has left) every head that has come whole is judged before anything gives way. Only
    // that one is looked at, so that each connection taken from a flood costs a look at one head,
    // not at the whole list.
    if (decision.givesWay)
        if (const auto candidate = std::find_if (waiting.begin(), waiting.end(), [&] (const Waiting& w) { return w.request.id == *decision.givesWay; });
            candidate != waiting.end() && ! candidate->request.judged && candidate->socket != nullptr && peekWholeHead (*candidate->socket).has_value())
        {
            judgeWaiting (code, cookie);
            state = waitingState();
            decision = placement::decide (state, request, steadyNowMs, now(), placementLimits);
        }
    if (decision.givesWay)
    {
        const auto dropped = std::find_if (waiting.begin(), waiting.end(), [&] (const Waiting& w) { return w.request.id == *decision.givesWay; });
        // Before the device can see the end. Only a request without code or cookie, or a head
        // still arriving, gives way.
        juce::Logger::writeToLog (dropped->request.judged ? "[SessionServer] Rejected connection (at capacity): a request without the code or the cookie gave way to a newcomer"
                                  : state.headsNotArriving.contains (dropped->request.address)
                                      ? "[SessionServer] Closed a connection whose request did not arrive: it gave way to a newcomer (its address's heads have not been arriving)"
                                      : "[SessionServer] Closed a connection whose request did not arrive: it gave way to a newcomer");
        if (! dropped->request.judged)
            headDidNotArrive (dropped->request.address);
        dropped->socket->close();
        waiting.erase (dropped);
    }
    if (decision.verdict == placement::Decision::Verdict::close)
    {
        juce::Logger::writeToLog ("[SessionServer] Rejected connection (at capacity): the waiting list is full");
        accepted->close();
        return;
    }
    waiting.push_back ({ std::move (accepted), request });
}

void SessionServer::judgeWaiting (const std::string& code, const std::string& cookie)
{
    std::vector<placement::Id> judgedNow;
    for (auto& w : waiting)
    {
        if (w.request.judged || w.socket == nullptr)
            continue;
        const auto head = peekWholeHead (*w.socket);
        if (! head)
            continue; // still arriving
        if (head->empty())
        {
            juce::Logger::writeToLog ("[SessionServer] Closed a connection whose device left before its request was whole");
            w.socket->close();
            w.socket.reset();
            continue;
        }
        const auto judged = judge (wire::parseRequestHead (*head), code, cookie);
        // A lock-out holds only the address that earned it (or, for addresses the guard keeps no
        // record of, the lock-out they share), and there it holds every request, the right code
        // included, so that no answer tells a right code from a wrong one: closed unanswered.
        // Only the cookie, which phones already let in carry, passes. A wrong code is counted now,
        // whatever then becomes of its request (answered, waiting, closed): a code that is not
        // counted could be tried again without end.
        if (! judged.cookieMatches && refuseDuringLockOut (w.request.address))
        {
            if (judged.privileged()) // a phone with the right code
            {
                ++turnedAway;
                ++turnedAwayLockedOut;
            }
            w.socket->close();
            w.socket.reset();
            continue;
        }
        if (judged.wrongCode)
            countMismatch (w.request.address);
        // Judged before it may be closed, so that a request with the code or the cookie turned
        // away is counted as one.
        w.request.judged = judged;
        judgedNow.push_back (w.request.id);
    }
    std::erase_if (waiting, [] (const Waiting& w) { return w.socket == nullptr; });
    if (judgedNow.empty())
        return;

    // Those that find a place now hold no entry of the list: a band's requests that come together
    // are placed before the list's part for judged requests is counted.
    placeWaiting (code, cookie);

    // The rest join the judged part of the list one after another: one of a lower rank may give
    // way, or it is turned away.
    const auto isJudgedNow = [&] (placement::Id id) { return std::find (judgedNow.begin(), judgedNow.end(), id) != judgedNow.end(); };
    placement::State state;
    for (const auto& w : waiting)
    {
        state.waiting.push_back (w.request);
        if (isJudgedNow (w.request.id))
            state.waiting.back().judged.reset();
    }
    const auto closeWaiting = [&] (placement::Id id, const char* logLine)
    {
        const auto found = std::find_if (waiting.begin(), waiting.end(), [&] (const Waiting& w) { return w.request.id == id; });
        if (found == waiting.end() || found->socket == nullptr)
            return;
        juce::Logger::writeToLog (logLine);
        countTurnedAway (found->request);
        found->socket->close();
        found->socket.reset();
        std::erase_if (state.waiting, [&] (const placement::Waiting& w) { return w.id == id; });
    };
    for (const auto id : judgedNow)
    {
        const auto found = std::find_if (waiting.begin(), waiting.end(), [&] (const Waiting& w) { return w.request.id == id; });
        if (found == waiting.end() || found->socket == nullptr)
            continue; // placed, or closed meanwhile
        const auto request = found->request;
        const auto decision = placement::judgedJoins (state, request, placementLimits);
        if (decision.givesWay)
            closeWaiting (*decision.givesWay, "[SessionServer] Rejected connection (at capacity): it gave way in the waiting list to a request of a higher rank");
        if (decision.verdict == placement::Decision::Verdict::close)
        {
            closeWaiting (id, "[SessionServer] Rejected connection (at capacity): the waiting list's part for requests of its kind is full");
            continue;
        }
        for (auto& entry : state.waiting)
            if (entry.id == id)
                entry = request;
    }
    std::erase_if (waiting, [] (const Waiting& w) { return w.socket == nullptr; });
}

void SessionServer::placeWaiting (const std::string& code, const std::string& cookie)
{
    if (waiting.empty())
        return;
    const juce::ScopedLock lock (clientsLock);
    auto state = placementState();
    const auto nowMs = juce::Time::getMillisecondCounterHiRes();
    const auto answerNowMs = now();
    const auto closeClient = [&] (placement::Id id, const char* logLine)
    {
        for (auto& client : clients)
            if (client->id == id)
            {
                juce::Logger::writeToLog (juce::String (logLine) + client->clientId);
                client->evict();
                return;
            }
    };

    // Pages and links with the code first, then requests with the cookie, then the rest; within
    // each, the oldest first.
    for (const auto id : placement::placingOrder (state))
    {
        const auto found = std::find_if (waiting.begin(), waiting.end(), [&] (const Waiting& w) { return w.request.id == id; });
        if (found == waiting.end() || found->socket == nullptr)
            continue;
        auto& w = *found;
        const auto decision = placement::decide (state, w.request, nowMs, answerNowMs, placementLimits);
        if (decision.givesWay)
            closeClient (*decision.givesWay, "[SessionServer] Closed a connection without the code to make room: ");
        if (decision.linkGivesWay)
            closeClient (*decision.linkGivesWay, "[SessionServer] Closed a link not admitted to make room: ");
        placement::apply (state, w.request, decision, answerNowMs, placementLimits);
        if (decision.linkGivesWay)
            linkGaveWay = state.linkGaveWay;

        if (decision.verdict == placement::Decision::Verdict::close)
        {
            // Before the device can see the end. A judged request is closed for want of a link, or
            // for having found no place in time.
            const auto waitedMs = nowMs - w.request.sinceMs;
            juce::Logger::writeToLog (! w.request.judged ? "[SessionServer] Closed a connection whose request did not arrive within " + juce::String (waitForHeadMs / 1000.0) + " s"
                                      : waitedMs > (w.request.judged->privileged() ? waitForPlaceWithCodeMs : waitForPlaceMs)
                                          ? "[SessionServer] Rejected connection (at capacity): it found no place within " + juce::String ((int) (waitedMs / 1000.0)) + " s"
                                          : juce::String ("[SessionServer] Rejected connection (at capacity): every link is held"));
            countTurnedAway (w.request);
            if (! w.request.judged)
                headDidNotArrive (w.request.address);
            w.socket->close();
            w.socket.reset();
        }
        else if (decision.verdict == placement::Decision::Verdict::place)
        {
            auto& phone = phonePaces[w.request.address];
            auto pace = phone.lock();
            if (pace == nullptr)
                phone = pace = std::make_shared<PhonePace> (wire::PaceLimits { answerStallMs, answerFloorWindowMs, answerFloorBytesPerSecond }, [this] { return now(); });
            auto connection = std::make_unique<ClientConnection> (*this, std::move (w.socket), w.request, decision.place, std::move (pace), code, cookie);
            if (! connection->startThread())
            {
                // The system refuses a new thread (a limit on this process's threads): the request
                // waits on, within its bound, and is placed again once a thread can be started.
                if (! w.threadRefused)
                    juce::Logger::writeToLog ("[SessionServer] No thread could be started for a connection: it waits for one");
                w.threadRefused = true;
                w.socket = connection->takeBackSocket();
                std::erase_if (state.answers, [&] (const placement::Answer& a) { return a.id == w.request.id; });
                state.waiting.push_back (w.request);
                continue;
            }
            clients.push_back (std::move (connection));
            juce::Logger::writeToLog ("[SessionServer] New client connection: " + clients.back()->clientId);
        }
    }
    std::erase_if (waiting, [] (const Waiting& w) { return w.socket == nullptr; });
}

void SessionServer::countTurnedAway (const placement::Waiting& request)
{
    if (request.judged && request.judged->privileged())
        ++turnedAway;
}

void SessionServer::reportTurnedAway()
{
    const auto nowMs = juce::Time::getMillisecondCounterHiRes();
    if (turnedAway == 0 || nowMs - turnedAwayReportedMs < turnedAwayReportMs)
        return;
    // Each for what closed it: no place for it, or its address's lock-out.
    const auto forWantOfRoom = turnedAway - turnedAwayLockedOut;
    juce::StringArray why;
    if (forWantOfRoom > 0)
        why.add (juce::String (forWantOfRoom) + " for want of room");
    if (turnedAwayLockedOut > 0)
        why.add (juce::String (turnedAwayLockedOut) + " closed by a lock-out");
    juce::Logger::writeToLog ("[SessionServer] Turned away " + juce::String (turnedAway) + " requests with the code or the cookie: " + why.joinIntoString (", "));
    postEvent (eventSink, makeObject ({ { "action", "SESSION_PHONES_TURNED_AWAY" }, { "requests", turnedAway } }));
    turnedAway = turnedAwayLockedOut = 0;
    turnedAwayReportedMs = nowMs;
}

//==============================================================================
bool SessionServer::refuseDuringLockOut (const std::string& address)
{
    const std::lock_guard<std::mutex> guard (guardLock);
    const auto found = guardByAddress.find (address);
    auto& record = found != guardByAddress.end() ? found->second : unrecordedGuard;
    if (record.cooldownUntilMs <= now())
        return false;
    if (found != guardByAddress.end())
        lockOutsWithNews.insert (address);
    if (record.refusedDuringLockOut++ == 0)
        juce::Logger::writeToLog (found != guardByAddress.end()
                                      ? "[SessionServer] Locked out " + juce::String (address) + ": its requests are closed unanswered until the lock-out ends"
                                      : juce::String ("[SessionServer] Locked out every address without a record of its own: their requests are closed unanswered until the lock-out ends"));
    return true;
}

void SessionServer::reportEndedLockOuts()
{
    const auto nowMs = now();
    const std::lock_guard<std::mutex> guard (guardLock);
    reportEndedLockOutsLocked (nowMs);
    // The lock-outs still under way whose count has grown, at most once per turnedAwayReportMs.
    if (lockOutsWithNews.empty() || nowMs - lockOutNewsReportedMs < turnedAwayReportMs)
        return;
    for (const auto& address : lockOutsWithNews)
        if (const auto found = guardByAddress.find (address); found != guardByAddress.end() && found->second.cooldownUntilMs > nowMs)
            postLockOut (address, found->second.refusedDuringLockOut, false);
    lockOutsWithNews.clear();
    lockOutNewsReportedMs = nowMs;
}

void SessionServer::postLockOut (const std::string& address, int requestsClosed, bool ended)
{
    postEvent (eventSink, makeObject ({ { "action", "SESSION_LOCK_OUT" },
                                        { "address", juce::String (address) },
                                        { "seconds", (int) (lockOutMs / 1000.0) },
                                        { "requestsClosed", requestsClosed },
                                        { "ended", ended } }));
}

void SessionServer::reportEndedLockOutsLocked (double nowMs)
{
    // Only the records in their lock-out are looked at, soonest end first: the accept loop asks at
    // every turn, and the table may hold tens of thousands of addresses.
    while (! guardLockOuts.empty() && guardLockOuts.begin()->first <= nowMs)
    {
        const auto address = guardLockOuts.begin()->second;
        guardLockOuts.erase (guardLockOuts.begin());
        auto& record = guardByAddress.at (address);
        if (record.refusedDuringLockOut > 0)
            juce::Logger::writeToLog ("[SessionServer] Lock-out of " + juce::String (address) + " ended: " + juce::String (record.refusedDuringLockOut)
                                      + " requests refused during it");
        postLockOut (address, record.refusedDuringLockOut, true);
        record.refusedDuringLockOut = 0;
        lockOutsWithNews.erase (address);
        indexGuardRecord (address, record, nowMs);
    }
    if (unrecordedGuard.refusedDuringLockOut > 0 && unrecordedGuard.cooldownUntilMs <= nowMs)
    {
        juce::Logger::writeToLog ("[SessionServer] Lock-out of the addresses without a record ended: " + juce::String (unrecordedGuard.refusedDuringLockOut)
                                  + " requests refused during it");
        unrecordedGuard.refusedDuringLockOut = 0;
    }
}

void SessionServer::indexGuardRecord (const std::string& address, GuardRecord& record, double nowMs)
{
    record.inLockOut = record.cooldownUntilMs > nowMs;
    if (record.inLockOut)
        guardLockOuts.insert ({ record.cooldownUntilMs, address });
    else
        guardByWindow.insert ({ record.wrongTokenWindowStartMs, address });
}

void SessionServer::unindexGuardRecord (const std::string& address, const GuardRecord& record)
{
    if (record.inLockOut)
        guardLockOuts.erase ({ record.cooldownUntilMs, address });
    else
        guardByWindow.erase ({ record.wrongTokenWindowStartMs, address });
}

void SessionServer::countInto (GuardRecord& record, int mismatches, double nowMs)
{
    if (mismatches <= 0)
        return;
    if (record.wrongTokenWindowStartMs == 0.0 || nowMs - record.wrongTokenWindowStartMs > guardWindowMs)
    {
        record.wrongTokenWindowStartMs = nowMs;
        record.wrongTokenCount = 0;
    }
    record.wrongTokenCount += mismatches;
    if (record.wrongTokenCount >= guardThreshold && record.cooldownUntilMs <= nowMs)
    {
        record.cooldownUntilMs = nowMs + lockOutMs;
        juce::Logger::writeToLog ("[SessionServer] Token brute-force -> cooldown 30s");
    }
}

void SessionServer::countUnrecorded (int mismatches, double nowMs)
{
    const bool wasLockedOut = unrecordedGuard.cooldownUntilMs > nowMs;
    countInto (unrecordedGuard, mismatches, nowMs);
    if (wasLockedOut || unrecordedGuard.cooldownUntilMs <= nowMs)
        return;
    // Every address without a record of its own is held now, a new phone's included: the operator
    // hears of it.
    juce::Logger::writeToLog ("[SessionServer] The addresses without a record of their own are locked out for 30 s: the guard's table is full");
    postEvent (eventSink, makeObject ({ { "action", "SESSION_SHARED_LOCK_OUT" }, { "seconds", (int) (lockOutMs / 1000.0) } }));
}

void SessionServer::countMismatch (const std::string& address)
{
    const auto nowMs = now();
    const std::lock_guard<std::mutex> guard (guardLock);
    auto found = guardByAddress.find (address);
    if (found == guardByAddress.end() && guardByAddress.size() >= guardedAddresses)
    {
        // Room for a new address: the record whose window is oldest among those not in a
        // cool-down gives way (one whose window is over has nothing left to count), its count kept
        // in the shared record so that no mismatch is forgotten. A lock-out is never ended early
        // to make room, or addresses with one wrong code each would end it.
        reportEndedLockOutsLocked (nowMs);
        if (guardByWindow.empty())
        {
            // Every address is in its cool-down: this one is counted with every other address
            // that has no record of its own.
            countUnrecorded (1, nowMs);
            return;
        }
        const auto oldest = *guardByWindow.begin();
        guardByWindow.erase (guardByWindow.begin());
        if (const auto& record = guardByAddress.at (oldest.second); nowMs - record.wrongTokenWindowStartMs <= guardWindowMs)
            countUnrecorded (record.wrongTokenCount, nowMs);
        guardByAddress.erase (oldest.second);
    }
    if (found == guardByAddress.end())
        found = guardByAddress.emplace (address, GuardRecord {}).first;
    else
        unindexGuardRecord (address, found->second);
    const bool wasLockedOut = found->second.cooldownUntilMs > nowMs;
    countInto (found->second, 1, nowMs);
    indexGuardRecord (address, found->second, nowMs);
    // The operator hears at once that the address is held, and later how many requests it closed:
    // phones behind the same router as a guest who mistypes the code are held with the guest.
    if (! wasLockedOut && found->second.cooldownUntilMs > nowMs)
        postLockOut (address, found->second.refusedDuringLockOut, false);
}

//==============================================================================
void SessionServer::approveClient (const juce::String& clientId, bool approved)
{
    juce::String name, role;
    {
        const juce::ScopedLock lock (clientsLock);
        auto found = std::find_if (clients.begin(), clients.end(), [&] (const auto& c) { return c->clientId == clientId; });
        if (found == clients.end())
            return;
        auto& client = **found;
        if (! approved)
        {
            client.enqueue ("{\"type\":\"REJECTED\"}");
            client.closing = true;
            return;
        }
        client.approved = true;
        role = client.getRole();
        name = dispositivoWhenEmpty (client.getName());
        // The role is the device's own text: written as a JSON string, so no quote can break out.
        client.enqueue ("{\"type\":\"APPROVED\",\"role\":" + juce::JSON::toString (juce::var (role), true) + "}");
    }
    postEvent (eventSink, makeObject ({ { "action", "SESSION_CLIENT_CONNECTED" }, { "clientId", clientId }, { "clientName", name }, { "clientRole", role } }));
}

void SessionServer::kickClient (const juce::String& clientId)
{
    const juce::ScopedLock lock (clientsLock);
    for (auto it = clients.rbegin(); it != clients.rend(); ++it)
        if ((*it)->clientId == clientId)
        {
            (*it)->enqueue ("{\"type\":\"KICKED\"}");
            (*it)->closing = true;
            return;
        }
}

void SessionServer::broadcast (const juce::String& text)
{
    const juce::ScopedLock lock (clientsLock);
    for (auto& client : clients)
        if (client->approved.load())
            client->enqueue (text);
}

void SessionServer::sendToClient (const juce::String& clientId, const juce::String& text)
{
    const juce::ScopedLock lock (clientsLock);
    for (auto& client : clients)
        if (client->clientId == clientId)
        {
            client->enqueue (text);
            return;
        }
}

//==============================================================================
juce::String pickAdvertisedAddress()
{
    juce::Array<juce::IPAddress> addresses;
    juce::IPAddress::findAllAddresses (addresses, false);
    return pickAdvertisedAddress (addresses);
}

juce::String pickAdvertisedAddress (const juce::Array<juce::IPAddress>& addresses)
{
    juce::String best = "127.0.0.1";
    int bestScore = 0;
    for (const auto& address : addresses)
    {
        if (address.isIPv6)
            continue;
        const auto a = address.address[0], b = address.address[1], c = address.address[2];
        int score = 0;
        if (a == 192 && b == 168)
            score = c == 56 ? 10 : 100;
        else if (a == 10)
            score = 80;
        else if (a == 172 && b >= 16 && b <= 31)
            score = 50;
        if (score > bestScore)
        {
            bestScore = score;
            best = address.toString();
        }
    }
    return best;
}

juce::String mimeTypeForExtension (const juce::String& extension)
{
    static const std::pair<const char*, const char*> types[] = {
        { ".html", "text/html; charset=utf-8" },  { ".js", "text/javascript; charset=utf-8" },   { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },    { ".json", "application/json; charset=utf-8" }, { ".map", "application/json; charset=utf-8" },
        { ".svg", "image/svg+xml" },              { ".png", "image/png" },                         { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },                { ".webp", "image/webp" },                       { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },               { ".woff", "font/woff" },
    };
    for (const auto& [known, type] : types)
        if (extension == known)
            return type;
    return "application/octet-stream";
}

std::optional<juce::File> findDistFolder()
{
    static std::once_flag searched;
    static std::optional<juce::File> found;
    std::call_once (searched, []
    {
        auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
        for (int level = 0; level <= 5; ++level, folder = folder.getParentDirectory())
            if (folder.getChildFile ("dist/viewer.html").existsAsFile())
            {
                found = folder.getChildFile ("dist");
                return;
            }
    });
    return found;
}
} // namespace quorvelle
