// The band session server as a room of devices meets it: several connections at once to one
// running server on 127.0.0.1, their bytes interleaved, on the server's own clock (so its lock-out
// after wrong codes and its heartbeats run as in the program, and carry over between inputs).
//
// The input: its first byte gives the number of connections (1 to 10, past the server's capacity
// for connections still in HTTP), then a list of steps, each a byte whose low four bits pick a
// connection and whose high four bits say what it does: 0 to 11 send the next byte's count of
// bytes, 12 and 13 close the sending side, 14 resets the connection, 15 lets the message loop run
// (the approvals and the server's events) for a moment. "@CODE@" in the bytes stands for the
// access code, "@COOKIE@" for the cookie that the answer to it sets. Devices that identify themselves are admitted at once. At the end every
// connection closes its sending side and what the server still says is read.

#include "FuzzSupport.h"

#include "net/session/SessionServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace
{
struct Harness
{
    quorvelle::SessionServer server;
    std::string code, cookie;
    int port = 0;

    Harness()
    {
        server.eventSink = [this] (const juce::String&, const juce::var& event)
        {
            const auto action = event.getProperty ("action", {}).toString();
            if (action == "SESSION_SERVER_STATUS")
                code = event.getProperty ("token", {}).toString().toStdString();
            else if (action == "SESSION_CLIENT_REQUEST")
                server.approveClient (event.getProperty ("clientId", {}).toString(), true);
        };
        for (int attempt = 0; attempt < 20 && ! server.isRunning(); ++attempt)
        {
            juce::StreamingSocket probe;
            if (! probe.createListener (0, "127.0.0.1"))
                std::abort();
            port = probe.getBoundPort();
            probe.close();
            server.start (port, "band");
        }
        if (! server.isRunning() || code.size() != 6)
            std::abort();

        // The cookie that the answer to the right code sets.
        const auto request = "GET /?token=" + code + " HTTP/1.1\r\n\r\n";
        cookie = quorvelle::fuzz::cookieSetBy (port, request, quorvelle::SessionServer::cookieName);
    }
};

struct Connection
{
    int fd = -1;
    bool sendingClosed = false, ended = false;
};

int connectTo (int port)
{
    const int fd = quorvelle::fuzz::connectLoopback (port);
    if (fd < 0)
        return -1;
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Reads (and drops) what every open connection has waiting; a connection the server closed ends.
void drain (std::vector<Connection>& connections)
{
    char chunk[16384];
    for (auto& c : connections)
        while (c.fd >= 0 && ! c.ended)
        {
            const auto n = ::recv (c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                c.ended = true;
            break;
        }
}

// Sends `bytes` within a bound, reading meanwhile so that neither side waits on the other.
void sendOn (std::vector<Connection>& connections, Connection& c, const std::string& bytes)
{
    size_t sent = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + 200;
    while (sent < bytes.size() && c.fd >= 0 && ! c.sendingClosed && juce::Time::getMillisecondCounter() < deadline)
    {
        const auto n = ::send (c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += (size_t) n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return; // the server has gone
        pollfd p { c.fd, POLLOUT, 0 };
        ::poll (&p, 1, 1);
        drain (connections);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static Harness harness;
    if (size == 0)
        return 0;

    std::vector<Connection> connections ((size_t) (1 + data[0] % 10));
    for (auto& c : connections)
        c.fd = connectTo (harness.port);

    for (size_t at = 1; at < size;)
    {
        const auto step = data[at++];
        auto& c = connections[(size_t) (step & 0x0f) % connections.size()];
        const int op = step >> 4;
        if (op <= 11)
        {
            size_t count = 0;
            if (at < size)
            {
                const size_t wanted = data[at++];
                count = std::min<size_t> (wanted, size - at);
            }
            const std::string bytes (reinterpret_cast<const char*> (data + at), count);
            at += count;
            sendOn (connections, c, quorvelle::fuzz::replaceAll (quorvelle::fuzz::replaceAll (bytes, "@CODE@", harness.code), "@COOKIE@", harness.cookie));
        }
        else if (op <= 13)
        {
            if (c.fd >= 0 && ! c.sendingClosed)
                ::shutdown (c.fd, SHUT_WR);
            c.sendingClosed = true;
        }
        else if (op == 14)
        {
            if (c.fd >= 0)
                ::close (c.fd);
            c.fd = -1;
        }
        else
            quorvelle::fuzz::pumpMessages (2);
        drain (connections);
    }

    for (auto& c : connections)
        if (c.fd >= 0 && ! c.sendingClosed)
            ::shutdown (c.fd, SHUT_WR);
    const auto deadline = juce::Time::getMillisecondCounter() + 3000;
    for (;;)
    {
        drain (connections);
        std::vector<pollfd> open;
        for (const auto& c : connections)
            if (c.fd >= 0 && ! c.ended)
                open.push_back ({ c.fd, POLLIN, 0 });
        if (open.empty() || juce::Time::getMillisecondCounter() >= deadline)
            break;
        ::poll (open.data(), (nfds_t) open.size(), 1);
        quorvelle::fuzz::pumpMessages();
    }
    for (auto& c : connections)
        if (c.fd >= 0)
            ::close (c.fd);
    quorvelle::fuzz::pumpMessages();
    return 0;
}
