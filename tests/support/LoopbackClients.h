// Test clients for servers on 127.0.0.1: one raw HTTP exchange, and a WebSocket client that
// speaks through the wire library (masked frames out, a server's unmasked frames in).
#pragma once

#include "platform/wire/HttpRequest.h"
#include "platform/wire/WebSocket.h"

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvelle::test
{
// Sends `request` as it is and collects everything until the server closes (or `timeoutMs`).
inline std::string httpExchange (int port, const std::string& request, int timeoutMs = 10000)
{
    juce::StreamingSocket socket;
    if (! socket.connect ("127.0.0.1", port, 2000))
        return {};
    if (! platform::wire::writeAll (socket, request, nullptr))
        return {};
    std::string answer;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    char buffer[65536];
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        const auto ready = socket.waitUntilReady (true, 50);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        const auto got = socket.read (buffer, (int) sizeof (buffer), false);
        if (got <= 0)
            break;
        answer.append (buffer, (size_t) got);
    }
    return answer;
}

// A connection to 127.0.0.1 from a chosen loopback source address ("127.0.0.2"; every address of
// 127.0.0.0/8 is the test's own), for servers that tell their clients apart by address.
class SourcedConnection
{
public:
    SourcedConnection (const char* source, int port)
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from {}, to {};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton (AF_INET, source, &from.sin_addr);
        ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons ((uint16_t) port);
        if (fd >= 0 && (::bind (fd, (sockaddr*) &from, sizeof (from)) != 0 || ::connect (fd, (sockaddr*) &to, sizeof (to)) != 0))
        {
            ::close (fd);
            fd = -1;
        }
    }

    ~SourcedConnection()
    {
        if (fd >= 0)
            ::close (fd);
    }

    SourcedConnection (const SourcedConnection&) = delete;
    SourcedConnection& operator= (const SourcedConnection&) = delete;

    bool isOpen() const { return fd >= 0; }

    // The socket itself, for a test that reads it its own way (slowly, a piece at a time).
    int descriptor() const { return fd; }

    bool send (const std::string& bytes) const
    {
        return fd >= 0 && ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t) bytes.size();
    }

    // Everything the server sends until it closes (or `timeoutMs` passes).
    std::string readUntilClosed (int timeoutMs = 10000) const
    {
        std::string answer;
        drain (timeoutMs, &answer);
        return answer;
    }

    // True once the server has ended the connection (what it still sends is read and dropped);
    // false when it is still open after `timeoutMs`. `received` counts the bytes read meanwhile.
    bool waitUntilClosed (int timeoutMs = 10000, size_t* received = nullptr) const
    {
        std::string answer;
        const bool closed = drain (timeoutMs, &answer);
        if (received != nullptr)
            *received += answer.size();
        return closed;
    }

    // Reads what the server sends into `answer` until it closes (true) or `timeoutMs` passes.
    bool drain (int timeoutMs, std::string* answer) const
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        char buffer[65536];
        while (fd >= 0 && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            pollfd polled { fd, POLLIN, 0 };
            if (::poll (&polled, 1, 50) <= 0)
                continue;
            const auto got = ::recv (fd, buffer, sizeof (buffer), 0);
            if (got <= 0)
                return true;
            answer->append (buffer, (size_t) got);
        }
        return false;
    }

    // The answer's head: everything until CR LF CR LF, or until the server closes.
    std::string readHead (int timeoutMs = 10000) const
    {
        std::string head;
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (fd >= 0 && head.find ("\r\n\r\n") == std::string::npos && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            pollfd polled { fd, POLLIN, 0 };
            if (::poll (&polled, 1, 50) <= 0)
                continue;
            char c;
            if (::recv (fd, &c, 1, 0) <= 0)
                break;
            head += c;
        }
        return head;
    }

private:
    int fd = -1;
};

// httpExchange from a chosen loopback source address.
inline std::string httpExchangeFrom (const char* source, int port, const std::string& request, int timeoutMs = 10000)
{
    SourcedConnection connection (source, port);
    if (! connection.send (request))
        return {};
    return connection.readUntilClosed (timeoutMs);
}

inline std::string getRequest (const std::string& target, const std::string& extraHeaders = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

class WsTestClient
{
public:
    struct Received
    {
        platform::wire::WebSocketReader::Outcome outcome;
        std::string payload;
    };

    static std::string defaultHeaders (const std::string& version = "13")
    {
        return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               + (version.empty() ? std::string() : "Sec-WebSocket-Version: " + version + "\r\n");
    }

    // Opens the connection and sends the upgrade request; returns the answer's status code (0 when
    // no answer came).
    int open (int port, const std::string& target, const std::string& headers = defaultHeaders())
    {
        socket = std::make_unique<juce::StreamingSocket>();
        if (! socket->connect ("127.0.0.1", port, 2000))
            return 0;
        if (! platform::wire::writeAll (*socket, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n", nullptr))
            return 0;
        responseHead.clear();
        while (responseHead.find ("\r\n\r\n") == std::string::npos)
        {
            char c;
            if (platform::wire::readExactly (*socket, &c, 1, nullptr, 10000) != platform::wire::ReadResult::complete)
                break;
            responseHead += c;
        }
        reader = std::make_unique<platform::wire::WebSocketReader> (*socket, (size_t) 1 << 30, 10000, platform::wire::FrameSender::server);
        return responseHead.size() > 12 ? std::atoi (responseHead.substr (9, 3).c_str()) : 0;
    }

    // False when the link failed or took nothing for `stallMs` (a large message to a loaded
    // server needs a bound that only catches a hang).
    bool sendRaw (const std::string& bytes, int stallMs = 4000) { return platform::wire::writeAll (*socket, bytes, nullptr, stallMs); }

    bool send (const std::string& text, int opcode = platform::wire::opcode::text, int stallMs = 4000)
    {
        static const uint8_t mask[4] = { 0x12, 0x34, 0x56, 0x78 };
        return sendRaw (platform::wire::encodeFrame (opcode, text, mask), stallMs);
    }

    // The next frame within `timeoutMs`; `ended` when nothing came or the server closed.
    Received next (int timeoutMs = 10000)
    {
        const auto ready = socket->waitUntilReady (true, timeoutMs);
        if (ready <= 0)
            return { platform::wire::WebSocketReader::Outcome::ended, {} };
        Received received { {}, {} };
        received.outcome = reader->readNext (received.payload, nullptr);
        return received;
    }

    // The next text message, skipping heartbeats; empty when the link ended first.
    std::optional<std::string> nextText (int timeoutMs = 10000, bool skipHeartbeats = true)
    {
        for (;;)
        {
            auto received = next (timeoutMs);
            if (received.outcome != platform::wire::WebSocketReader::Outcome::message)
                return std::nullopt;
            if (skipHeartbeats && received.payload == "{\"type\":\"HEARTBEAT\"}")
                continue;
            return received.payload;
        }
    }

    // True once the server has closed the TCP connection (frames still waiting are read and dropped).
    bool waitUntilClosed (int timeoutMs = 10000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        char buffer[4096];
        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            const auto ready = socket->waitUntilReady (true, 50);
            if (ready < 0)
                return true;
            if (ready > 0 && socket->read (buffer, (int) sizeof (buffer), false) <= 0)
                return true;
        }
        return false;
    }

    void close() { socket->close(); }

    std::string responseHead;
    std::unique_ptr<juce::StreamingSocket> socket;

private:
    std::unique_ptr<platform::wire::WebSocketReader> reader;
};
} // namespace quorvelle::test
