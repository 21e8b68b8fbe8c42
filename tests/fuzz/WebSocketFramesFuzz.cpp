// The WebSocket link of the band session server and of the front-end host: the bytes a device or a
// page sends after the handshake, read by the frame reader from a real loopback connection (the
// reader reads a socket) until the link ends. Each whole message is read as the servers read it:
// JSON with the servers' caps, then the members they look at; pings and closes get their answers.
//
// Input: one byte choosing the server (bit 0: the front-end host, else the session server), then
// the bytes on the wire.

#include "FuzzSupport.h"

#include "platform/FrontEndHost.h"
#include "platform/LoopbackFrontEndHost.h"
#include "platform/wire/WebSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace wire = quorvelle::platform::wire;
using quorvelle::platform::parseJsonLine;

namespace
{
struct Listener
{
    juce::StreamingSocket socket;
    int port = 0;

    Listener()
    {
        if (! socket.createListener (0, "127.0.0.1"))
            std::abort();
        port = socket.getBoundPort();
    }
};

void readAsServer (const juce::var& message, bool frontEndHost)
{
    if (frontEndHost)
    {
        if (message.getProperty ("eventId", {}).toString() == "toNative")
            juce::ignoreUnused (quorvelle::platform::toCompactJson (message.getProperty ("payload", {})));
        return;
    }
    if (! message.isObject())
        return;
    juce::ignoreUnused (message.getProperty ("type", {}).toString(), message.getProperty ("name", {}).toString(),
                        message.getProperty ("role", {}).toString(), message.getProperty ("commandId", {}).toString(),
                        quorvelle::platform::toCompactJson (message.getProperty ("command", {})));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static Listener listener;
    if (size < 1)
        return 0;
    const bool frontEndHost = (data[0] & 1) != 0;
    const std::string_view bytes (reinterpret_cast<const char*> (data + 1), size - 1);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) listener.port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // The client's end is reset when it closes, so that tens of thousands of executions leave no
    // connections waiting out their close, which would use up the local ports.
    const auto connectClient = [&address]
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const linger reset { 1, 0 };
        if (fd >= 0 && ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0
            && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            ::close (fd);
        return -1;
    };
    int client = -1;
    for (int attempt = 0; attempt < 100 && client < 0; ++attempt)
        if ((client = connectClient()) < 0)
            juce::Thread::sleep (10);
    if (client < 0)
        std::abort(); // loopback refused a connection for a whole second
    std::unique_ptr<juce::StreamingSocket> server (listener.socket.waitForNextConnection());
    if (server == nullptr)
        std::abort();

    std::thread writer ([client, bytes]
    {
        for (size_t sent = 0; sent < bytes.size();)
        {
            const auto n = ::send (client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += (size_t) n;
        }
        ::shutdown (client, SHUT_WR);
    });

    // The caps the two servers read with (the session server's is private to it: 1 MiB).
    const size_t cap = frontEndHost ? quorvelle::platform::LoopbackFrontEndHost::inboundCapBytes : (size_t) 1048576;
    wire::WebSocketReader reader (*server, cap, 2000);
    for (;;)
    {
        std::string payload;
        const auto outcome = reader.readNext (payload, {});
        using Outcome = wire::WebSocketReader::Outcome;
        if (outcome == Outcome::message)
        {
            const auto message = frontEndHost ? parseJsonLine (payload.data(), payload.size(), 512, quorvelle::platform::maxJsonObjectMembers,
                                                               quorvelle::platform::maxJsonArrayElements)
                                              : parseJsonLine (payload.data(), payload.size());
            if (message)
                readAsServer (*message, frontEndHost);
        }
        else if (outcome == Outcome::ping)
            juce::ignoreUnused (wire::encodeFrame (wire::opcode::pong, payload));
        else if (wire::endsLink (outcome))
        {
            juce::ignoreUnused (wire::closeFrameAnswering (outcome, payload));
            break;
        }
    }
    server->close();
    writer.join();
    ::close (client);
    return 0;
}
