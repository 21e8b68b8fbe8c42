#include "net/cloud/OAuthLoopbackServer.h"

#include "platform/wire/HttpRequest.h"
#include "platform/Utf8Text.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace quorvelle
{
namespace
{
const char* const successPage =
    "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Quorvelle</title>"
    "<link rel=\"icon\" type=\"image/png\" href=\"data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAO0lEQVR42u3WqREAIAwAwfgMFdEdRWNJEQieWXF+5UVmWycLAACA6wF9zK0AAAAAAAAA3gc4IgCA7wEFw+IYW5GQGNoAAAAASUVORK5CYII=\">"
    "<style>html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;background:#0b0b0d;"
    "color:#e6e6e6;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;text-align:center}</style></head>"
    "<body><main><h1>Listo</h1><p>Ya puedes cerrar esta pesta&ntilde;a y volver a Quorvelle.</p></main></body></html>";

const char* const notFoundPage = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

// Requests are read side by side, so connections that send nothing cannot hold up the browser's
// redirect: at most this many at once; a newcomer closes the oldest when they are all taken.
constexpr size_t maxPendingRequests = 8;
// Each request may take 4000 ms to arrive; what arrived by then (possibly nothing) is the request.
constexpr juce::uint32 requestMs = 4000;
constexpr size_t maxRequestBytes = 8192, readChunkBytes = 2047;

// The redirect the sign-in ends with is the browser's navigation to this listener: a GET whose
// Host names the loopback address, and, when the browser says what it fetches, a document. A
// request a web page makes on its own (an image, a fetch, a form post) or one sent under another
// host name cannot end the listener before the real redirect arrives.
bool isBrowserNavigation (const platform::wire::HttpRequest& request, int port)
{
    const auto host = request.header ("Host").value_or ("");
    const auto portText = ":" + std::to_string (port);
    const bool ownHost = host == "127.0.0.1" || host == "localhost" || host == "127.0.0.1" + portText || host == "localhost" + portText;
    const auto destination = request.header ("Sec-Fetch-Dest");
    return request.method == "GET" && ownHost && (! destination || platform::wire::equalsIgnoringAsciiCase (*destination, "document"));
}
} // namespace

struct OAuthLoopbackServer::PendingRequest
{
    std::unique_ptr<juce::StreamingSocket> socket;
    std::string text;
    juce::uint32 acceptedMs = 0;
    bool complete = false; // the head arrived whole, the text outgrew its cap, or the browser closed
};

OAuthLoopbackServer::OAuthLoopbackServer() : juce::Thread ("OAuthLoopback") {}

OAuthLoopbackServer::~OAuthLoopbackServer()
{
    stop();
}

bool OAuthLoopbackServer::start (Callback cb)
{
    stop();
    callback = std::move (cb);

    listener = std::make_unique<juce::StreamingSocket>();
    port = 0;
    for (const auto candidate : ports)
    {
        if (listener->createListener (candidate, "127.0.0.1"))
        {
            port = candidate;
            break;
        }
    }

    if (port == 0)
    {
        listener.reset();
        return false;
    }
    startThread (juce::Thread::Priority::low);
    return true;
}

void OAuthLoopbackServer::stop()
{
    signalThreadShouldExit();
    if (listener != nullptr)
        listener->close();
    stopThread (2000);
    listener.reset();
    port = 0;
}

juce::String OAuthLoopbackServer::getRedirectUri() const
{
    return "http://127.0.0.1:" + juce::String (port);
}

void OAuthLoopbackServer::run()
{
    const auto startMs = juce::Time::getMillisecondCounter();
    std::vector<PendingRequest> pending; // oldest first
    while (! threadShouldExit())
    {
        if (juce::Time::getMillisecondCounter() - startMs > listenMs)
            return;
        if (listener == nullptr)
        {
            wait (500);
            continue;
        }

        // Wait up to 200 ms for a connection or for bytes of a request, so that an exit signal
        // and a request's time limit are seen soon.
        std::vector<pollfd> polled { { listener->getRawSocketHandle(), POLLIN, 0 } };
        for (const auto& request : pending)
            polled.push_back ({ request.socket->getRawSocketHandle(), POLLIN, 0 });
        if (::poll (polled.data(), (nfds_t) polled.size(), 200) < 0 && errno != EINTR)
            return;
        if (threadShouldExit())
            return;

        for (size_t i = 0; i < pending.size(); ++i)
            if (polled[i + 1].revents != 0)
                readSome (pending[i]);

        if ((polled[0].revents & POLLIN) != 0)
            if (std::unique_ptr<juce::StreamingSocket> connection (listener->waitForNextConnection()); connection != nullptr)
            {
                if (pending.size() >= maxPendingRequests)
                {
                    pending.front().socket->close();
                    pending.erase (pending.begin());
                }
                pending.push_back ({ std::move (connection), {}, juce::Time::getMillisecondCounter(), false });
                readSome (pending.back()); // a browser's request is often there already
            }

        const auto nowMs = juce::Time::getMillisecondCounter();
        for (auto it = pending.begin(); it != pending.end();)
        {
            if (! it->complete && nowMs - it->acceptedMs <= requestMs)
            {
                ++it;
                continue;
            }
            if (answer (*it))
                return;
            it = pending.erase (it);
        }
    }
}

void OAuthLoopbackServer::readSome (PendingRequest& request)
{
    if (request.complete)
        return;
    char chunk[readChunkBytes];
    const auto got = ::recv (request.socket->getRawSocketHandle(), chunk, sizeof (chunk), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) // closed by the browser, or failed: what arrived is the request
    {
        request.complete = true;
        return;
    }
    request.text.append (chunk, (size_t) got);
    request.complete = request.text.find ("\r\n\r\n") != std::string::npos || request.text.size() > maxRequestBytes;
}

bool OAuthLoopbackServer::answer (PendingRequest& request)
{
    // A browser's redirect is ASCII: a target whose bytes are not well-formed UTF-8 is no
    // callback and gets the not-found answer like any stray request.
    const auto parsed = platform::wire::parseRequestHead (request.text);
    const auto target = platform::strictTextFromBytes (parsed.target).value_or (juce::String());
    auto& connection = *request.socket;
    if ((target.contains ("code=") || target.contains ("error=")) && isBrowserNavigation (parsed, port))
    {
        sendResponse (connection, true);
        connection.close();
        juce::Logger::writeToLog ("[OAuth] loopback captured callback (" + juce::String (target.contains ("error=") ? "error" : "code") + ")");
        postCallback (getRedirectUri() + target);
        return true;
    }

    sendResponse (connection, false);
    connection.close();
    return false;
}

void OAuthLoopbackServer::sendResponse (juce::StreamingSocket& connection, bool success)
{
    const juce::String body (success ? successPage : notFoundPage);
    const auto head = juce::String (success ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                      + juce::String ((int) body.getNumBytesAsUTF8()) + "\r\nConnection: close\r\n\r\n";
    // Sent without waiting: the answer fits the socket's buffer, and a peer that went away must
    // neither hold this thread nor raise a signal.
    const auto fd = connection.getRawSocketHandle();
    for (const auto& part : { head, body })
        if (fd < 0 || ::send (fd, part.toRawUTF8(), part.getNumBytesAsUTF8(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            return;
}

void OAuthLoopbackServer::postCallback (const juce::String& url)
{
    if (! callback)
        return;
    juce::MessageManager::callAsync ([cb = callback, url] { cb (url); });
}
} // namespace quorvelle
