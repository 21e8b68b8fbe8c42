// The band session server as a device on the LAN meets it: one connection to a running server on
// 127.0.0.1, carrying an HTTP request and, once upgraded, WebSocket frames. The server's access
// code and the cookie its answer sets are random, so "@CODE@" and "@COOKIE@" in the input stand
// for them. Devices that identify themselves are
// admitted at once, so that their commands are read too. Between executions the server's clock
// moves on, so that a lock-out after wrong codes never carries over.
//
// A "dist" folder beside the executable (made by the fuzz script) holds the files the server
// serves, so that its file serving is reached.

#include "FuzzSupport.h"

#include "net/session/SessionServer.h"

#include <atomic>

namespace
{
int freePort()
{
    juce::StreamingSocket probe;
    if (! probe.createListener (0, "127.0.0.1"))
        std::abort();
    return probe.getBoundPort();
}

struct Harness
{
    quorvelle::SessionServer server;
    std::string code, cookie;
    int port = 0;
    std::atomic<double> clockMs { 1.0e6 };

    Harness()
    {
        server.setClockForTesting ([this] { return clockMs.load(); });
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
            port = freePort();
            server.start (port, "band");
        }
        if (! server.isRunning() || code.size() != 6)
            std::abort();

        // The cookie that the answer to the right code sets.
        const auto request = "GET /?token=" + code + " HTTP/1.1\r\n\r\n";
        cookie = quorvelle::fuzz::cookieSetBy (port, request, quorvelle::SessionServer::cookieName);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static Harness harness;
    harness.clockMs = harness.clockMs.load() + 3'600'000.0;
    auto request = quorvelle::fuzz::replaceAll (std::string (reinterpret_cast<const char*> (data), size), "@CODE@", harness.code);
    request = quorvelle::fuzz::replaceAll (std::move (request), "@COOKIE@", harness.cookie);
    juce::ignoreUnused (quorvelle::fuzz::exchange (harness.port, request, 3000, true));
    quorvelle::fuzz::pumpMessages();
    return 0;
}
