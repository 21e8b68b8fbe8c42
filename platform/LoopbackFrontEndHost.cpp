#include "platform/LoopbackFrontEndHost.h"

#include "platform/ReaderThreads.h"
#include "platform/ThreadLaunch.h"
#include "platform/wire/HttpRequest.h"
#include "platform/wire/WebSocket.h"
#include "platform/Utf8Text.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <list>
#include <poll.h>
#include <sys/socket.h>

namespace quorvelle::platform
{
namespace
{
constexpr int maxConnections = 64;
// Connections whose request head has not arrived whole hold at most this many of the places; when
// they hold them all, the oldest gives way to the newcomer, so a local program that opens silent
// connections cannot keep the page's requests out. A browser sends a head in one piece at once:
// 10 passes of 200 ms leave it two seconds.
constexpr int maxWaitingHeads = 16;
const wire::RequestReadLimits headLimits { 10, 200, 16384, 65536 };
constexpr int providerWaitMs = 30000;
constexpr int frameCompletionMs = 60000;
constexpr int threadStopMs = 2000;
constexpr const char* cookieName = "quorvelle_host";
constexpr const char* allowOriginLine = "Access-Control-Allow-Origin: http://127.0.0.1:5173";

// The query without its "token=" parameters.
std::string queryWithoutToken (const std::string& query)
{
    std::string kept;
    std::string_view rest (query);
    while (! rest.empty())
    {
        const auto amp = rest.find ('&');
        const auto part = rest.substr (0, amp);
        if (! part.empty() && part.substr (0, 6) != "token=" && part != "token")
            kept += (kept.empty() ? "" : "&") + std::string (part);
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix (amp + 1);
    }
    return kept;
}

// Puts the bridge script first in the page's head (or first in the page when it has none).
std::string withBridgeScript (std::string html)
{
    static const std::string tag = "<script src=\"/__host/bridge.js\"></script>";
    std::string lower (html.size(), '\0');
    std::transform (html.begin(), html.end(), lower.begin(), [] (char c) { return (char) std::tolower ((unsigned char) c); });
    for (size_t at = lower.find ("<head"); at != std::string::npos; at = lower.find ("<head", at + 5))
    {
        const auto next = at + 5 < lower.size() ? lower[at + 5] : '\0';
        if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n')
            continue;
        const auto close = lower.find ('>', at);
        if (close == std::string::npos)
            break;
        html.insert (close + 1, tag);
        return html;
    }
    return tag + html;
}

FrontEndResource resourceOf (const std::string& text, const juce::String& mimeType)
{
    return { std::vector<std::byte> ((const std::byte*) text.data(), (const std::byte*) text.data() + text.size()), mimeType };
}

// The built-in page loads nothing but its own script and style and talks only to this host.
juce::String builtInPagePolicy (int port)
{
    return "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self' ws://127.0.0.1:"
           + juce::String (port) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string bridgeScript (int port)
{
    return R"JS((function () {
  'use strict';
  if (window.__JUCE__ && window.__JUCE__.backend) return;
  var socketUrl = 'ws://127.0.0.1:)JS" + std::to_string (port) + R"JS(/__host/ws';
  var listeners = new Map();
  var nextListener = 1;
  var waiting = [];
  var socket = null;

  function deliver(eventId, payload) {
    var byId = listeners.get(eventId);
    if (!byId) return;
    Array.from(byId.values()).forEach(function (fn) {
      try { fn(payload); } catch (error) { console.error(error); }
    });
  }

  function connect() {
    var next = new WebSocket(socketUrl);
    socket = next;
    next.onopen = function () {
      var queued = waiting;
      waiting = [];
      queued.forEach(function (text) { next.send(text); });
    };
    next.onmessage = function (event) {
      var message;
      try { message = JSON.parse(event.data); } catch (error) { return; }
      if (message && typeof message.eventId === 'string') deliver(message.eventId, message.payload);
    };
    next.onclose = function (event) {
      if (socket === next) socket = null;
      // A newer page took over: this one stays quiet instead of taking it back.
      if (event.code === 1000 && event.reason === 'replaced') return;
      setTimeout(connect, 1000);
    };
  }

  function postMessage(text) {
    if (socket && socket.readyState === 1) socket.send(text);
    else waiting.push(text);
  }

  window.__JUCE__ = {
    initialisationData: {},
    postMessage: postMessage,
    backend: {
      addEventListener: function (eventId, fn) {
        if (!listeners.has(eventId)) listeners.set(eventId, new Map());
        var n = nextListener++;
        listeners.get(eventId).set(n, fn);
        return [eventId, n];
      },
      removeEventListener: function (token) {
        var byId = listeners.get(token[0]);
        if (byId) byId.delete(token[1]);
      },
      emitEvent: function (eventId, payload) {
        postMessage(JSON.stringify({ eventId: eventId, payload: payload }));
      }
    }
  };
  connect();
})();
)JS";
}
} // namespace

//==============================================================================
// What the host's threads share with it; closures posted to the message thread keep it alive.
struct LoopbackFrontEndHost::State
{
    int port = 0;
    std::string token, cookie;

    std::mutex lock; // guards everything below
    ResourceProvider provider;
    ToNativeListener listener;
    std::function<void()> newPageListener;
    Connection* page = nullptr; // the connected page, if any
    std::shared_ptr<const BuiltInPage> builtInPage;

    juce::String origin() const { return "http://127.0.0.1:" + juce::String (port); }
};

//==============================================================================
// One accepted connection: one HTTP request, or, once upgraded, a page's WebSocket link.
class LoopbackFrontEndHost::Connection final : public juce::Thread
{
public:
    Connection (std::shared_ptr<State> s, std::unique_ptr<juce::StreamingSocket> accepted)
        : juce::Thread ("FrontEndHostConnection"), state (std::move (s)), socket (std::move (accepted))
    {
    }

    ~Connection() override
    {
        endNow();
        endThreadUnforced (*this, threadStopMs, "[FrontEndHost]");
        closeSocket(); // the thread has ended: nothing uses the descriptor any more
    }

    void run() override;

    // Any thread: ends the connection's waits and I/O by shutting its socket down; the thread then
    // finishes by itself and closes the socket. Closing it here instead would free the descriptor
    // number while the thread may be about to poll, read or write it, and the next connection
    // accepted (or any file opened meanwhile) could be given that number: the old thread would
    // then wait on, read or write someone else's descriptor.
    void endNow()
    {
        signalThreadShouldExit();
        const std::lock_guard<std::mutex> guard (closeLock);
        if (const auto fd = socket->getRawSocketHandle(); fd >= 0)
            ::shutdown (fd, SHUT_RDWR);
    }

    // Called under the state's lock. `kind` names an event a newer one of its kind supersedes
    // (empty: it must arrive); see OutgoingEvents. A queue full of events that must arrive closes
    // the link.
    void enqueue (std::string text, std::string kind)
    {
        {
            const std::lock_guard<std::mutex> guard (outgoingLock);
            if (outgoing.push (std::move (text), std::move (kind)) == OutgoingEvents::Push::overflowed && ! overflowed.exchange (true))
                juce::Logger::writeToLog ("[FrontEndHost] the page stopped reading: " + juce::String ((juce::int64) outgoing.bytes())
                                          + " bytes of events that must arrive are waiting; closing its link");
        }
        wakePipe.wake();
    }

    void replace()
    {
        replaced = true;
        wakePipe.wake();
    }

    // Accept thread: ends a connection whose request head is still coming, to make room.
    void evict()
    {
        evicted = true;
        endNow();
    }

    // Accept thread: true while its head has not arrived whole, neither read nor waiting unread in
    // the socket (the connection's thread has not come to it yet). Looked at under the lock every
    // read of the head takes, so a head being taken is never caught half-way.
    bool isSlowHead()
    {
        const std::lock_guard<std::mutex> guard (closeLock);
        return waitingForHead.load() && ! wire::unreadHeadIsWhole (*socket, headLimits.maxBytes);
    }

    std::atomic<bool> finished { false }, waitingForHead { true }, evicted { false };

private:
    // The connection's own thread, or its owner once that thread has ended.
    void closeSocket();
    bool handleRequest();
    void refuse (const juce::String& reason)
    {
        juce::Logger::writeToLog ("[FrontEndHost] refused: " + reason);
        send (wire::emptyAnswer ("HTTP/1.1 403 Forbidden", { allowOriginLine }));
    }
    void answerResource (const wire::HttpRequest& request);
    void runPage();
    enum class Flushed
    {
        done,    // nothing is left to write
        blocked, // the page's socket takes no more for now
        failed
    };
    Flushed flush();
    bool finishWriting();
    void deliver (const std::string& text);
    bool send (const std::string& bytes) { return wire::writeAll (*socket, bytes, stopCheck()); }
    wire::ShouldStop stopCheck()
    {
        return [this] { return threadShouldExit(); };
    }

    std::shared_ptr<State> state;
    const std::unique_ptr<juce::StreamingSocket> socket;
    std::mutex closeLock, outgoingLock;
    OutgoingEvents outgoing { outgoingCapBytes };
    // The frame being written (the page's thread's own): the page's socket may take part of it.
    std::string writing;
    size_t written = 0;
    std::deque<std::string> pongs; // answers to pings, written between frames ahead of events
    juce::int64 droppedLogged = 0;
    std::atomic<bool> replaced { false }, overflowed { false };
    WakePipe wakePipe;
};

void LoopbackFrontEndHost::Connection::run()
{
    if (handleRequest())
        runPage();
    closeSocket();
    finished = true;
}

void LoopbackFrontEndHost::Connection::closeSocket()
{
    const std::lock_guard<std::mutex> guard (closeLock);
    socket->close();
}

bool LoopbackFrontEndHost::Connection::handleRequest()
{
    const auto head = wire::readRequestHead (*socket, headLimits, stopCheck(), { &closeLock, &waitingForHead });
    waitingForHead = false;
    // A connection shut down from outside reads an end that looks like the peer's: what it read
    // so far is no request.
    if (! head || head->empty() || threadShouldExit())
        return false;
    const auto request = wire::parseRequestHead (*head);

    const auto portText = std::to_string (state->port);
    const auto host = request.header ("Host").value_or ("");
    if (host != "127.0.0.1:" + portText && host != "localhost:" + portText)
    {
        refuse ("foreign Host \"" + textFromBytes (host) + "\"");
        return false;
    }

    const auto presented = wire::urlDecode (wire::queryParameter (request.query, "token").value_or (""), true);
    const bool tokenOk = wire::constantTimeEquals (presented, state->token);
    const bool cookieOk = wire::constantTimeEquals (request.cookie (cookieName).value_or (""), state->cookie);

    if (request.header ("Upgrade").has_value())
    {
        const auto origin = request.header ("Origin");
        if (! origin)
            refuse ("upgrade without Origin");
        else if (*origin != state->origin().toStdString() && *origin != developmentOrigin)
            refuse ("foreign Origin \"" + textFromBytes (*origin) + "\"");
        else if (! tokenOk && ! cookieOk)
            refuse ("upgrade without token or cookie");
        else if (request.path != "/__host/ws")
            send (wire::emptyAnswer ("HTTP/1.1 404 Not Found", { allowOriginLine }));
        else if (const auto refusal = wire::refuseHandshake (request, { allowOriginLine }))
            send (*refusal);
        else
            return send (wire::acceptHandshake (request));
        return false;
    }

    if (! tokenOk && ! cookieOk)
    {
        refuse ("no token or cookie for " + textFromBytes (request.path));
        return false;
    }
    if (request.method != "GET" && request.method != "HEAD")
    {
        send (wire::emptyAnswer ("HTTP/1.1 405 Method Not Allowed", { "Allow: GET, HEAD", allowOriginLine }));
        return false;
    }
    if (tokenOk)
    {
        const auto rest = queryWithoutToken (request.query);
        send (wire::emptyAnswer ("HTTP/1.1 303 See Other", { "Location: " + request.path + (rest.empty() ? "" : "?" + rest),
                                                             "Set-Cookie: " + std::string (cookieName) + "=" + state->cookie + "; Path=/; HttpOnly; SameSite=Strict",
                                                             "Cache-Control: no-store", allowOriginLine }));
        return false;
    }
    answerResource (request);
    return false;
}

void LoopbackFrontEndHost::Connection::answerResource (const wire::HttpRequest& request)
{
    std::shared_ptr<const BuiltInPage> builtIn;
    {
        const std::lock_guard<std::mutex> guard (state->lock);
        builtIn = state->builtInPage;
    }

    std::optional<FrontEndResource> resource;
    if (request.path == "/__host/bridge.js")
        resource = resourceOf (bridgeScript (state->port), "text/javascript; charset=utf-8\nCache-Control: no-store");
    else if (builtIn != nullptr && request.path == "/__host/console/console.js")
        resource = resourceOf (builtIn->script, "text/javascript; charset=utf-8\nCache-Control: no-store");
    else if (builtIn != nullptr && request.path == "/__host/console/console.css")
        resource = resourceOf (builtIn->style, "text/css; charset=utf-8\nCache-Control: no-store");
    else
    {
        // The provider runs on the message thread; this thread waits for it, watching its exit signal.
        struct Answer
        {
            std::optional<FrontEndResource> resource;
            juce::WaitableEvent done;
        };
        // A target whose bytes are not well-formed UTF-8 names no resource: refused, not guessed at.
        const auto targetText = strictTextFromBytes (request.target);
        if (! targetText)
        {
            send (wire::emptyAnswer ("HTTP/1.1 400 Bad Request", { allowOriginLine }));
            return;
        }
        auto answer = std::make_shared<Answer>();
        const auto target = *targetText;
        juce::MessageManager::callAsync ([answer, weakState = std::weak_ptr<State> (state), target]
        {
            if (auto shared = weakState.lock())
            {
                ResourceProvider provider;
                {
                    const std::lock_guard<std::mutex> guard (shared->lock);
                    provider = shared->provider;
                }
                if (provider)
                    answer->resource = provider (target);
            }
            answer->done.signal();
        });
        for (int waited = 0; ! answer->done.wait (50); waited += 50)
            if (threadShouldExit() || waited >= providerWaitMs)
                return;
        resource = std::move (answer->resource);

        // Without a packaged front end the provider has nothing at "/": the built-in page is there.
        if (! resource && builtIn != nullptr && request.path == "/")
            resource = resourceOf (builtIn->html, "text/html; charset=utf-8\nCache-Control: no-store\n" + builtInPagePolicy (state->port));
    }

    if (! resource)
    {
        send (wire::emptyAnswer ("HTTP/1.1 404 Not Found", { allowOriginLine }));
        return;
    }

    // The MIME text's first line is the type; each further line is a header line of its own.
    auto lines = juce::StringArray::fromLines (resource->mimeType);
    lines.removeEmptyStrings();
    const auto type = lines.isEmpty() ? juce::String ("application/octet-stream") : lines[0];
    std::string body ((const char*) resource->data.data(), resource->data.size());
    if (type.startsWithIgnoreCase ("text/html"))
        body = withBridgeScript (std::move (body));

    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type.toStdString() + "\r\n";
    for (int i = 1; i < lines.size(); ++i)
        head += lines[i].trim().toStdString() + "\r\n";
    head += "Content-Length: " + std::to_string (body.size()) + "\r\n" + allowOriginLine + "\r\nConnection: close\r\n\r\n";
    if (send (head) && request.method != "HEAD")
        send (body);
}

//==============================================================================
// A page's link.
void LoopbackFrontEndHost::Connection::runPage()
{
    Connection* older = nullptr;
    {
        const std::lock_guard<std::mutex> guard (state->lock);
        older = state->page;
        state->page = this;
        if (older != nullptr)
            older->replace();
    }
    postSharedCallback (std::weak_ptr<State> (state), &State::newPageListener);

    wire::WebSocketReader reader (*socket, inboundCapBytes, frameCompletionMs);
    std::optional<std::string> closeToSend;
    using Outcome = wire::WebSocketReader::Outcome;
    while (! threadShouldExit())
    {
        if (replaced.load())
        {
            closeToSend = wire::encodeFrame (wire::opcode::close, std::string ("\x03\xe8replaced", 10));
            break;
        }
        if (overflowed.load())
        {
            closeToSend = wire::encodeCloseFrame (wire::closeCode::policyViolation);
            break;
        }
        // Writing never waits for the page: a page busy sending a large message reads nothing
        // meanwhile, and a host waiting to write would stop taking that message. What the page
        // leaves unread stays queued, bounded by the outgoing cap.
        const auto flushed = flush();
        if (flushed == Flushed::failed || ! socket->isConnected())
            break;

        short revents = 0;
        const auto waited = wakePipe.waitFor (socket->getRawSocketHandle(), flushed == Flushed::blocked ? POLLIN | POLLOUT : POLLIN, revents, 50);
        if (waited == WakePipe::Wait::failed)
            break;
        if (waited == WakePipe::Wait::woken)
            wakePipe.clearWakes();
        if (waited != WakePipe::Wait::ready || (revents & ~POLLOUT) == 0)
            continue;

        std::string payload;
        const auto outcome = reader.readNext (payload, stopCheck());
        if (outcome == Outcome::message)
            deliver (payload);
        else if (outcome == Outcome::ping)
            pongs.push_back (wire::encodeFrame (wire::opcode::pong, payload));
        else if (wire::endsLink (outcome))
        {
            closeToSend = wire::closeFrameAnswering (outcome, payload);
            break;
        }
    }

    {
        const std::lock_guard<std::mutex> guard (state->lock);
        if (state->page == this)
            state->page = nullptr;
    }
    // A close frame goes after the frame in progress, never inside it.
    if (closeToSend && finishWriting() && send (*closeToSend))
        wire::finishAfterClosing (*socket, 1000, stopCheck());
}

LoopbackFrontEndHost::Connection::Flushed LoopbackFrontEndHost::Connection::flush()
{
    const auto fd = socket->getRawSocketHandle();
    for (;;)
    {
        if (written == writing.size())
        {
            writing.clear();
            written = 0;
            if (! pongs.empty())
            {
                writing = std::move (pongs.front());
                pongs.pop_front();
            }
            else
            {
                std::string next;
                {
                    const std::lock_guard<std::mutex> guard (outgoingLock);
                    if (outgoing.empty())
                    {
                        if (outgoing.dropped() > droppedLogged)
                        {
                            juce::Logger::writeToLog ("[FrontEndHost] page behind: dropped " + juce::String (outgoing.dropped() - droppedLogged)
                                                      + " superseded events (" + juce::String (outgoing.dropped()) + " in all)");
                            droppedLogged = outgoing.dropped();
                        }
                        return Flushed::done;
                    }
                    next = outgoing.pop();
                }
                writing = wire::encodeFrame (wire::opcode::text, next);
            }
        }

        const auto sent = ::send (fd, writing.data() + written, writing.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            written += (size_t) sent;
        else if (sent < 0 && errno == EINTR)
            continue;
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Flushed::blocked;
        else
            return Flushed::failed;
    }
}

// Before a final frame: the rest of the frame in progress, waiting for the page within the
// writer's stall bound.
bool LoopbackFrontEndHost::Connection::finishWriting()
{
    const auto ok = written == writing.size() || wire::writeAll (*socket, writing.data() + written, writing.size() - written, stopCheck());
    writing.clear();
    written = 0;
    return ok;
}

void LoopbackFrontEndHost::Connection::deliver (const std::string& text)
{
    // {"eventId": "toNative", "payload": <value>}; anything else is not for us.
    const auto message = parseJsonLine (text.data(), text.size(), 512, maxJsonObjectMembers, maxJsonArrayElements);
    if (! message || message->getProperty ("eventId", {}).toString() != "toNative")
        return;
    postSharedCallback (std::weak_ptr<State> (state), &State::listener, message->getProperty ("payload", {}));
}

//==============================================================================
class LoopbackFrontEndHost::Acceptor final : public juce::Thread
{
public:
    Acceptor (std::shared_ptr<State> s, std::unique_ptr<juce::StreamingSocket> l)
        : juce::Thread ("FrontEndHostAccept"), state (std::move (s)), listener (std::move (l))
    {
    }

    ~Acceptor() override
    {
        signalThreadShouldExit();
        listener->close();
        endThreadUnforced (*this, threadStopMs, "[FrontEndHost]");
        for (auto& connection : connections)
            connection->endNow();
        connections.clear();
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            connections.remove_if ([] (const auto& c) { return c->finished.load(); });
            if (listener->waitUntilReady (true, 500) <= 0)
                continue;
            std::unique_ptr<juce::StreamingSocket> accepted (listener->waitForNextConnection());
            if (accepted == nullptr || threadShouldExit())
                continue;
            if (! makeRoom())
            {
                juce::Logger::writeToLog ("[FrontEndHost] refused: too many connections");
                continue;
            }
            connections.push_back (std::make_unique<Connection> (state, std::move (accepted)));
            connections.back()->startThread();
        }
    }

private:
    // False when every place is taken by a connection that is not waiting for its head.
    bool makeRoom()
    {
        int live = 0;
        std::vector<Connection*> waiting; // oldest first
        for (const auto& connection : connections)
        {
            if (connection->evicted.load())
                continue; // its thread is ending: its place is free
            ++live;
            if (connection->isSlowHead())
                waiting.push_back (connection.get());
        }
        if ((int) waiting.size() >= maxWaitingHeads || (live >= maxConnections && ! waiting.empty()))
        {
            waiting.front()->evict();
            --live;
            juce::Logger::writeToLog ("[FrontEndHost] closed a connection whose request did not arrive");
        }
        return live < maxConnections;
    }

    std::shared_ptr<State> state;
    std::unique_ptr<juce::StreamingSocket> listener;
    std::list<std::unique_ptr<Connection>> connections; // the accept thread's own
};

//==============================================================================
LoopbackFrontEndHost::LoopbackFrontEndHost (int port) : state (std::make_shared<State>())
{
    state->port = port;
    state->token = wire::randomHex (16);
    state->cookie = wire::randomHex (16);
}

LoopbackFrontEndHost::~LoopbackFrontEndHost()
{
    {
        const std::lock_guard<std::mutex> guard (state->lock);
        state->provider = nullptr;
        state->listener = nullptr;
        state->newPageListener = nullptr;
    }
    acceptor.reset();
}

bool LoopbackFrontEndHost::start()
{
    if (state->token.empty() || state->cookie.empty())
        return false;
    auto listener = std::make_unique<juce::StreamingSocket>();
    const auto asked = state->port;
    if (asked < 0 || asked > 65535 || ! listener->createListener (asked, "127.0.0.1"))
    {
        if (! listener->createListener (0, "127.0.0.1"))
        {
            juce::Logger::writeToLog ("[FrontEndHost] cannot listen on 127.0.0.1");
            return false;
        }
        juce::Logger::writeToLog ("[FrontEndHost] port " + juce::String (asked) + " is taken; using " + juce::String (listener->getBoundPort()));
    }
    state->port = listener->getBoundPort();
    acceptor = std::make_unique<Acceptor> (state, std::move (listener));
    acceptor->startThread();
    std::fprintf (stderr, "[FrontEndHost] Front end at %s\n", getStartUrl().toRawUTF8());
    std::fflush (stderr);
    return true;
}

juce::String LoopbackFrontEndHost::getStartUrl() const
{
    return getResourceProviderRoot() + "?token=" + juce::String (state->token);
}

void LoopbackFrontEndHost::setResourceProvider (ResourceProvider provider, const juce::String&)
{
    const std::lock_guard<std::mutex> guard (state->lock);
    state->provider = std::move (provider);
}

void LoopbackFrontEndHost::setBuiltInPage (BuiltInPage page)
{
    const std::lock_guard<std::mutex> guard (state->lock);
    state->builtInPage = std::make_shared<const BuiltInPage> (std::move (page));
}

juce::String LoopbackFrontEndHost::getResourceProviderRoot() const
{
    return state->origin() + "/";
}

void LoopbackFrontEndHost::setToNativeListener (ToNativeListener listener)
{
    const std::lock_guard<std::mutex> guard (state->lock);
    state->listener = std::move (listener);
}

void LoopbackFrontEndHost::setNewPageListener (std::function<void()> listener)
{
    const std::lock_guard<std::mutex> guard (state->lock);
    state->newPageListener = std::move (listener);
}

void LoopbackFrontEndHost::emitEventIfVisible (const juce::Identifier& eventName, const juce::var& payload)
{
    const std::lock_guard<std::mutex> guard (state->lock);
    if (state->page == nullptr)
        return;
    auto* envelope = new juce::DynamicObject();
    const juce::var message (envelope);
    envelope->setProperty ("eventId", eventName.toString());
    envelope->setProperty ("payload", payload);
    state->page->enqueue (toCompactJson (message), supersededKind (eventName, payload));
}

bool LoopbackFrontEndHost::isFrontEndVisible() const
{
    const std::lock_guard<std::mutex> guard (state->lock);
    return state->page != nullptr;
}

void LoopbackFrontEndHost::goToURL (const juce::String&)
{
    // The browser opens the start URL; the page it loads is the provider's (or the development
    // server's, which loads the bridge script from here by its full URL).
}

int frontEndPortFromArguments (const juce::StringArray& arguments)
{
    for (const auto& argument : arguments)
        if (argument.startsWith ("--frontend-port="))
        {
            const auto value = argument.fromFirstOccurrenceOf ("=", false, false);
            if (value.containsOnly ("0123456789") && value.isNotEmpty() && value.length() <= 5)
                return value.getIntValue();
        }
    return LoopbackFrontEndHost::defaultPort;
}
} // namespace quorvelle::platform
