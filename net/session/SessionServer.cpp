#include "net/session/SessionServer.h"

#include "net/session/SessionPages.h"
#include "platform/FrontEndHost.h"
#include "platform/ReaderThreads.h"
#include "platform/Utf8Text.h"
#include "platform/wire/HttpRequest.h"
#include "platform/wire/WebSocket.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>

namespace quorvelle
{
namespace wire = platform::wire;

namespace
{
constexpr double guardWindowMs = 60000.0, lockOutMs = 30000.0;
constexpr int guardThreshold = 15;
// Source addresses the guard remembers at most; stale ones are dropped first, and one in its
// cool-down never is.
constexpr size_t maxGuardedAddresses = 1024;
// A device's browser sends its request head in one piece right after connecting: 5 passes of
// 200 ms leave a second for it.
const platform::wire::RequestReadLimits headLimits { 5, 200, 2047, 8192 };
constexpr size_t maxMessageBytes = 1048576;
// A device's message is an IDENTIFY or a COMMAND of a few hundred bytes. Parsing finds each key of
// an object among its earlier keys, so a message of one huge object held its connection's thread
// for seconds; an object of more members, an array of more elements or deeper nesting than these
// is ignored like any text that is not a message.
constexpr int maxMessageDepth = 64, maxMessageMembers = 256, maxMessageElements = 16384;
constexpr int frameCompletionMs = 10000;
constexpr int connectionStopMs = 1000, acceptStopMs = 2000;
constexpr size_t maxQueuedMessages = 64;
constexpr int closeDrainMs = 1000;

std::atomic<int> connectionCounter { 0 };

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

// The canonical, symlink-free form of a path; empty when it does not exist.
std::string resolvedPath (const juce::File& file)
{
    char* resolved = ::realpath (file.getFullPathName().toRawUTF8(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string result (resolved);
    std::free (resolved);
    return result;
}
} // namespace

//==============================================================================
// One accepted TCP connection: its HTTP request, then, when upgraded, its WebSocket link.
class SessionServer::ClientConnection final : public juce::Thread
{
public:
    ClientConnection (SessionServer& owner, std::unique_ptr<juce::StreamingSocket> accepted, std::string code, std::string cookie, bool keptPlace)
        : juce::Thread ("WSClient_" + juce::String (++connectionCounter)),
          server (owner),
          socket (std::move (accepted)),
          clientId (juce::Uuid().toDashedString()),
          peerAddress (socket->getHostName().toStdString()),
          onKeptPlace (keptPlace),
          expectedCode (std::move (code)),
          expectedCookie (std::move (cookie))
    {
    }

    ~ClientConnection() override
    {
        signalThreadShouldExit();
        shutDownSocket();
        platform::awaitThreadEnd (*this, connectionStopMs, "[SessionServer]");
        closeSocket(); // the thread has ended: nothing uses the descriptor any more
    }

    void run() override;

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

    // Accept thread: true while its head has not arrived whole: neither read nor waiting unread in
    // the socket. Looked at under the lock every read of the head takes, so a head being taken is
    // never caught half-way.
    bool isSlowHead()
    {
        const std::lock_guard<std::mutex> guard (closeLock);
        return waitingForHead.load() && ! wire::unreadHeadIsWhole (*socket, headLimits.maxBytes);
    }

    SessionServer& server;
    const std::unique_ptr<juce::StreamingSocket> socket;
    const juce::String clientId;
    const std::string peerAddress; // the device's IPv4 address, dotted
    std::atomic<bool> connected { true }, approved { false }, closing { false }, upgraded { false };
    // waitingForHead: until the request head has been read; evicted: closed to make room.
    std::atomic<bool> waitingForHead { true }, evicted { false };
    // On a place kept for requests with the right code or cookie, until it moves to an ordinary
    // place.
    std::atomic<bool> onKeptPlace;
    // judged: its request head has been read and `privileged` set: whether the request carries the
    // right code or the session's cookie.
    std::atomic<bool> judged { false }, privileged { false };

    // Bytes of its HTTP answer the device has taken so far.
    uint64_t answerProgress() const { return pace.acceptedBytes(); }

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
    // HTTP answers are written at the device's pace; WebSocket frames within the link's stall bound.
    bool send (const void* data, size_t size)
    {
        return inHttpPhase ? wire::writeAll (*socket, data, size, stopCheck(), pace) : wire::writeAll (*socket, data, size, stopCheck());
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

    const std::string expectedCode, expectedCookie;
    // The pace of the HTTP answer; the connection's thread writes, others read its progress.
    wire::PaceWatch pace { { answerStallMs, answerFloorWindowMs, answerFloorBytesPerSecond }, [this] { return server.now(); } };
    bool inHttpPhase = true; // the connection's thread's own
    bool identified = false;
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
    const auto text = wire::readRequestHead (*socket, headLimits, stopCheck(), { &closeLock, &waitingForHead });
    waitingForHead = false;
    // A connection shut down from outside reads an end that looks like the peer's: what it read
    // so far is no request.
    if (! text || text->empty() || threadShouldExit())
        return false;
    pace.start();

    const auto request = wire::parseRequestHead (*text);
    const auto nameParameter = wire::queryParameter (request.query, "name");
    const auto roleParameter = wire::queryParameter (request.query, "role");
    // The name, the role and the path become text only when their bytes are well-formed UTF-8
    // (without NUL); a request with any other bytes in them is refused, not guessed at.
    const auto newName = nameParameter ? platform::strictTextFromBytes (wire::urlDecode (*nameParameter, true)) : std::nullopt;
    const auto newRole = roleParameter ? platform::strictTextFromBytes (*roleParameter) : std::nullopt;
    const bool wellFormed = (! nameParameter || newName) && (! roleParameter || newRole)
                            && platform::strictTextFromBytes (request.path).has_value();
    setIdentity (newName, newRole);
    const auto presented = wire::urlDecode (wire::queryParameter (request.query, "token").value_or (""), true);
    const bool codeMatches = wire::constantTimeEquals (presented, expectedCode);
    const bool cookieMatches = wire::constantTimeEquals (request.cookie (cookieName).value_or (""), expectedCookie);
    privileged = codeMatches || cookieMatches;
    judged = true;

    const auto key = request.header ("Sec-WebSocket-Key");
    const bool isUpgrade = key.has_value() && ! key->empty();

    // A lock-out holds only the address that earned it, and never a request with the right code
    // or the cookie that only its answer sets.
    if (! privileged.load() && server.isLockedOut (peerAddress))
        return false;
    if (onKeptPlace.load())
    {
        if (! privileged.load())
        {
            // Whether a kept place answers tells a right code from a wrong one, so every code tried
            // here counts toward the lock-out, whatever the path.
            if (isUpgrade || ! presented.empty())
                server.countMismatch (peerAddress);
            juce::Logger::writeToLog ("[SessionServer] Rejected connection (at capacity)");
            return false;
        }
        // An upgrade leaves the HTTP phase with its answer: it needs no ordinary place.
        if (! isUpgrade)
            server.claimPlace (*this);
    }
    if (! wellFormed)
    {
        send (wire::emptyAnswer ("HTTP/1.1 400 Bad Request"));
        return false;
    }

    // Only a wrong code, or an upgrade without one, counts toward the lock-out: a viewer's assets
    // need no code, and a page asked for without a code only gets the access-code page, so phones
    // opening the page before typing the code cannot trip it.
    if (! codeMatches && (isUpgrade || (isProtectedPath (request.path) && ! presented.empty())) && ! server.countMismatch (peerAddress))
        return false;

    if (isUpgrade)
        return answerUpgrade (request, codeMatches);

    if (isProtectedPath (request.path))
    {
        if (! codeMatches)
            sendAccessCodePage();
        else if (! serveDistFile ("/viewer.html", true))
            sendEmbeddedChordPage (presented);
        return false;
    }

    if (! serveDistFile (request.path, false))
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
    // after it meets the capacity it really has.
    upgraded = true;
    const bool sent = send (wire::acceptHandshake (request));
    inHttpPhase = false; // the link that follows has its own bounds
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
    if (relative.contains ("..") || namesHiddenFile (relative.toStdString()))
        return notFound();

    const auto file = dist->getChildFile (relative);
    const auto root = resolvedPath (*dist);
    const auto resolved = resolvedPath (file);
    if (root.empty() || resolved.size() <= root.size() + 1 || resolved.compare (0, root.size() + 1, root + "/") != 0)
        return notFound();

    const auto resolvedText = platform::strictTextFromBytes (resolved);
    if (! resolvedText || namesHiddenFile (std::string_view (resolved).substr (root.size() + 1)))
        return notFound();
    const juce::File target (*resolvedText);
    juce::MemoryBlock body;
    if (! target.existsAsFile() || ! target.loadFileAsData (body) || (juce::int64) body.getSize() != target.getSize())
        return notFound();

    const auto extension = file.getFileExtension().toLowerCase();
    std::vector<std::string> headerLines { "Content-Type: " + mimeTypeForExtension (extension).toStdString(), "Content-Length: " + std::to_string (body.getSize()),
                                           "Cache-Control: " + cacheRuleFor (relative, extension).toStdString(), "Connection: close" };
    if (setsCookie)
        headerLines.push_back (setCookieLine());
    if (send (answerHead ("HTTP/1.1 200 OK", headerLines)) && body.getSize() > 0)
        send (body.getData(), body.getSize());
    return true;
}

void SessionServer::ClientConnection::sendAccessCodePage()
{
    const auto page = sessionpages::accessCodePage();
    send (answerHead ("HTTP/1.1 401 Unauthorized", { "Content-Type: text/html; charset=utf-8", "Content-Length: " + std::to_string (page.size()),
                                                      "Connection: close", "Cache-Control: no-cache" })
          + std::string (page));
}

void SessionServer::ClientConnection::sendEmbeddedChordPage (const std::string& code)
{
    const auto page = sessionpages::chordViewerPage (code);
    send (answerHead ("HTTP/1.1 200 OK", { "Content-Type: text/html; charset=utf-8", "Content-Length: " + std::to_string (page.size()),
                                            "Connection: close", "Cache-Control: no-cache", setCookieLine() })
          + page);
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
        if (pace.wasTooSlow())
            juce::Logger::writeToLog ("[SessionServer] Closed a connection whose device stopped taking its answer: " + clientId);
        connected = false;
        closeSocket();
        return;
    }

    wire::WebSocketReader reader (*socket, maxMessageBytes, frameCompletionMs);
    std::optional<std::string> closeToSend;
    while (! threadShouldExit() && connected.load())
    {
        if (! flushQueue() || closing.load() || ! socket->isConnected())
            break;

        if (! waitForInput())
            continue;

        std::string payload;
        const auto outcome = reader.readNext (payload, stopCheck());
        using Outcome = wire::WebSocketReader::Outcome;
        if (outcome == Outcome::message)
            handleClientMessage (payload); // an empty message is valid, and ignored
        else if (outcome == Outcome::ping)
        {
            if (! sendFrame (wire::opcode::pong, payload))
                break;
        }
        else if (wire::endsLink (outcome))
        {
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

    listener = std::move (socket);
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
    platform::awaitThreadEnd (*this, acceptStopMs, "[SessionServer]");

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
}

void SessionServer::run()
{
    const auto code = accessCode.toStdString();
    const auto cookie = sessionCookie;
    while (! threadShouldExit() && running.load())
    {
        if (listener != nullptr && listener->isConnected() && listener->waitUntilReady (true, 500) > 0)
        {
            std::unique_ptr<juce::StreamingSocket> accepted (listener->waitForNextConnection());
            if (accepted != nullptr && ! threadShouldExit())
            {
                // Ended connections are reaped first, so they never count against the capacity.
                reapEndedConnections();
                admit (std::move (accepted), code, cookie);
            }
        }
        else if (listener == nullptr || ! listener->isConnected())
            wait (500);

        reapEndedConnections();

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

void SessionServer::admit (std::unique_ptr<juce::StreamingSocket> accepted, const std::string& code, const std::string& cookie)
{
    const auto address = accepted->getHostName().toStdString();
    const juce::ScopedLock lock (clientsLock);
    int upgradedCount = 0, inHttpCount = 0, inHttpFromAddress = 0;
    std::vector<ClientConnection*> keptPlaceHolders;
    std::vector<ClientConnection*> waiting; // oldest first
    std::map<std::string, int> waitingByAddress;
    for (const auto& client : clients)
    {
        if (client->evicted.load() || ! client->connected.load())
            continue; // its thread is ending: its place is free
        if (client->upgraded.load())
        {
            ++upgradedCount;
            continue;
        }
        if (client->onKeptPlace.load())
        {
            keptPlaceHolders.push_back (client.get());
            continue;
        }
        ++inHttpCount;
        if (client->peerAddress == address)
            ++inHttpFromAddress;
        if (client->isSlowHead())
        {
            waiting.push_back (client.get());
            ++waitingByAddress[client->peerAddress];
        }
    }

    if (upgradedCount >= maxUpgraded)
    {
        accepted->close();
        juce::Logger::writeToLog ("[SessionServer] Rejected connection (at capacity)");
        return;
    }

    const auto evict = [&] (ClientConnection& slowest)
    {
        slowest.evict();
        juce::Logger::writeToLog ("[SessionServer] Closed a connection whose request did not arrive: " + slowest.clientId);
    };

    // Heads that are slow to arrive give way to the newcomer, so that they can never keep out a
    // request that arrives whole: the oldest of the newcomer's own address when that address has
    // its fill, else, when all together have theirs, the oldest of the address with the most. An
    // address's only waiting head never gives way to another address: a device whose head came a
    // moment late is not lost in a flood from elsewhere.
    ClientConnection* slowest = nullptr;
    if (waitingByAddress[address] >= maxWaitingHeadsPerAddress)
        slowest = *std::find_if (waiting.begin(), waiting.end(), [&] (auto* c) { return c->peerAddress == address; });
    else if ((int) waiting.size() >= maxWaitingHeads)
    {
        int most = 0;
        for (const auto& [from, count] : waitingByAddress)
            most = std::max (most, count);
        if (most >= 2)
            slowest = *std::find_if (waiting.begin(), waiting.end(), [&] (auto* c) { return waitingByAddress[c->peerAddress] == most; });
    }
    if (slowest != nullptr)
    {
        evict (*slowest);
        --inHttpCount;
        if (slowest->peerAddress == address)
            --inHttpFromAddress;
    }

    bool onKeptPlace = false;
    if (inHttpCount >= maxInHttp || inHttpFromAddress >= maxInHttpPerAddress)
    {
        // No place: a kept one, unless every one holds a request that has shown the code or the
        // cookie or is being judged. One whose head has not arrived whole gives way.
        if ((int) keptPlaceHolders.size() >= maxKeptPlaces)
        {
            const auto slowHead = std::find_if (keptPlaceHolders.begin(), keptPlaceHolders.end(), [] (auto* c) { return c->isSlowHead(); });
            if (slowHead == keptPlaceHolders.end())
            {
                accepted->close();
                juce::Logger::writeToLog ("[SessionServer] Rejected connection (at capacity)");
                return;
            }
            evict (**slowHead);
        }
        onKeptPlace = true;
    }
    clients.push_back (std::make_unique<ClientConnection> (*this, std::move (accepted), code, cookie, onKeptPlace));
    clients.back()->startThread();
    juce::Logger::writeToLog ("[SessionServer] New client connection: " + clients.back()->clientId);
}

void SessionServer::claimPlace (ClientConnection& connection)
{
    const juce::ScopedLock lock (clientsLock);
    int inHttpCount = 0, inHttpFromAddress = 0;
    ClientConnection *leastProgress = nullptr, *leastProgressOfAddress = nullptr;
    const auto isLess = [] (ClientConnection* candidate, ClientConnection* least)
    { return least == nullptr || candidate->answerProgress() < least->answerProgress(); };
    for (const auto& client : clients)
    {
        if (client.get() == &connection || client->evicted.load() || ! client->connected.load() || client->upgraded.load() || client->onKeptPlace.load())
            continue;
        ++inHttpCount;
        const bool sameAddress = client->peerAddress == connection.peerAddress;
        inHttpFromAddress += sameAddress ? 1 : 0;
        // Only a request known to carry neither code nor cookie gives way.
        if (! client->judged.load() || client->privileged.load())
            continue;
        if (isLess (client.get(), leastProgress))
            leastProgress = client.get();
        if (sameAddress && isLess (client.get(), leastProgressOfAddress))
            leastProgressOfAddress = client.get();
    }

    // The address's own place limit can be freed only by one of its own connections.
    auto* displaced = inHttpFromAddress >= maxInHttpPerAddress ? leastProgressOfAddress : inHttpCount >= maxInHttp ? leastProgress : nullptr;
    if (displaced == nullptr && (inHttpCount >= maxInHttp || inHttpFromAddress >= maxInHttpPerAddress))
        return; // answered on its kept place
    if (displaced != nullptr)
    {
        displaced->evict();
        juce::Logger::writeToLog ("[SessionServer] Closed a connection without the code to make room: " + displaced->clientId);
    }
    connection.onKeptPlace = false;
}

//==============================================================================
bool SessionServer::isLockedOut (const std::string& address) const
{
    const std::lock_guard<std::mutex> guard (guardLock);
    const auto found = guardByAddress.find (address);
    return found != guardByAddress.end() && found->second.cooldownUntilMs > now();
}

bool SessionServer::countMismatch (const std::string& address)
{
    const auto nowMs = now();
    const std::lock_guard<std::mutex> guard (guardLock);
    if (guardByAddress.find (address) == guardByAddress.end() && guardByAddress.size() >= maxGuardedAddresses)
    {
        // Room for a new address: first the addresses whose window and lock-out are both over,
        // then, if none is, the one whose window is oldest among those not in a cool-down. A
        // lock-out is never ended early to make room, or addresses with one wrong code each
        // would end it.
        std::erase_if (guardByAddress, [nowMs] (const auto& entry)
                       { return nowMs - entry.second.wrongTokenWindowStartMs > guardWindowMs && entry.second.cooldownUntilMs <= nowMs; });
        if (guardByAddress.size() >= maxGuardedAddresses)
        {
            auto oldest = guardByAddress.end();
            for (auto it = guardByAddress.begin(); it != guardByAddress.end(); ++it)
                if (it->second.cooldownUntilMs <= nowMs && (oldest == guardByAddress.end() || it->second.wrongTokenWindowStartMs < oldest->second.wrongTokenWindowStartMs))
                    oldest = it;
            // Every address is in its cool-down: this one cannot be counted, and a mismatch that is
            // not counted could be repeated without end, so it is refused like a locked-out one.
            if (oldest == guardByAddress.end())
                return false;
            guardByAddress.erase (oldest);
        }
    }

    auto& record = guardByAddress[address];
    if (record.wrongTokenWindowStartMs == 0.0 || nowMs - record.wrongTokenWindowStartMs > guardWindowMs)
    {
        record.wrongTokenWindowStartMs = nowMs;
        record.wrongTokenCount = 1;
        return true;
    }
    if (++record.wrongTokenCount >= guardThreshold)
    {
        record.cooldownUntilMs = nowMs + lockOutMs;
        juce::Logger::writeToLog ("[SessionServer] Token brute-force -> cooldown 30s");
    }
    return true;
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
