// The loopback front-end host in this process, with a WebSocket page over 127.0.0.1.
#include "platform/LoopbackFrontEndHost.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/LoopbackClients.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
juce::var objectOf (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* object = new juce::DynamicObject();
    const juce::var result (object);
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    return result;
}
} // namespace

// A page busy sending reads nothing. The host's answers to it fill the page's socket, and must not
// keep the host from taking the page's message; they then all arrive, whole and in order.
TEST (LoopbackHostInProcess, APageThatReadsNothingWhileItSendsHasItsMessageTaken)
{
    platform::LoopbackFrontEndHost host (0);
    juce::String received;
    host.setToNativeListener ([&] (const juce::var& payload) { received = payload.getProperty ("id", {}).toString(); });
    ASSERT_TRUE (host.start());
    const auto url = host.getStartUrl().toStdString();
    const auto port = std::atoi (url.substr (url.find ("127.0.0.1:") + 10).c_str());
    const auto token = url.substr (url.find ("?token=") + 7);

    WsTestClient page;
    const auto hostLine = "Host: 127.0.0.1:" + std::to_string (port) + "\r\nOrigin: http://127.0.0.1:" + std::to_string (port) + "\r\n";
    ASSERT_EQ (page.open (port, "/__host/ws?token=" + token, hostLine + WsTestClient::defaultHeaders()), 101) << page.responseHead;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return host.isFrontEndVisible(); }, 30000));

    // More than the kernel's buffers on both sides hold: a host that waited to write would stop
    // reading here.
    constexpr int answers = 12;
    for (int i = 0; i < answers; ++i)
        host.emitEventIfVisible ("fromNative", objectOf ({ { "action", "ANSWER" }, { "n", i }, { "text", juce::String::repeatedString ("a", 1 << 20) } }));

    const auto message = "{\"eventId\":\"toNative\",\"payload\":{\"id\":\"big\",\"text\":\"" + std::string (4 << 20, 'b') + "\"}}";
    // The bound only catches a hang.
    ASSERT_TRUE (page.send (message, platform::wire::opcode::text, 30000));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return received == "big"; }, 30000));

    for (int i = 0; i < answers; ++i)
    {
        SCOPED_TRACE (i);
        const auto text = page.nextText (30000);
        ASSERT_TRUE (text.has_value());
        const auto answer = juce::JSON::parse (juce::String::fromUTF8 (text->c_str())).getProperty ("payload", {});
        EXPECT_EQ ((int) answer.getProperty ("n", -1), i);
        EXPECT_EQ (answer.getProperty ("text", {}).toString().length(), 1 << 20);
    }
}

// A page's link fails as RFC 6455 says: an unmasked frame with 1002, a close whose reason is not
// UTF-8 with 1007, and a message past the largest the bridge takes (its Base64 payload and the
// envelope) with 1009 as soon as its length is known, before any of it is read or stored.
TEST (LoopbackHostInProcess, PageFramesOutsideTheProtocolOrTheCapFailTheLink)
{
    platform::LoopbackFrontEndHost host (0);
    ASSERT_TRUE (host.start());
    const auto url = host.getStartUrl().toStdString();
    const auto port = std::atoi (url.substr (url.find ("127.0.0.1:") + 10).c_str());
    const auto token = url.substr (url.find ("?token=") + 7);
    const auto hostLine = "Host: 127.0.0.1:" + std::to_string (port) + "\r\nOrigin: http://127.0.0.1:" + std::to_string (port) + "\r\n";

    static const uint8_t mask[4] = { 0x21, 0x43, 0x65, 0x07 };
    using platform::wire::encodeFrame;
    namespace opcode = platform::wire::opcode;
    // Only the header of a frame: its length (64-bit form) and masking key.
    const auto headerAnnouncing = [] (int frameOpcode, bool fin, uint64_t length)
    {
        std::string header { (char) ((fin ? 0x80 : 0) | frameOpcode), (char) (0x80 | 127) };
        for (int shift = 56; shift >= 0; shift -= 8)
            header += (char) (length >> shift);
        return header + std::string (reinterpret_cast<const char*> (mask), 4);
    };
    constexpr uint64_t largestMessage = 67'108'864 + 65'536;
    auto firstPart = encodeFrame (opcode::text, std::string (1000, 'a'), mask);
    firstPart[0] = (char) (firstPart[0] & 0x7f);

    const struct { const char* name; std::string bytes; std::string closePayload; } cases[] = {
        { "unmasked message", encodeFrame (opcode::text, R"({"eventId":"toNative","payload":{"action":"TEST_CONNECTION"}})"), std::string ("\x03\xea", 2) },
        { "close with a reason cut inside a sequence", encodeFrame (opcode::close, "\x03\xe8" "fin\xc3", mask), std::string ("\x03\xef", 2) },
        { "one frame past the cap", headerAnnouncing (opcode::text, true, largestMessage + 1), std::string ("\x03\xf1", 2) },
        { "a continuation that takes the message past the cap", firstPart + headerAnnouncing (opcode::continuation, true, largestMessage - 1000 + 1),
          std::string ("\x03\xf1", 2) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WsTestClient page;
        ASSERT_EQ (page.open (port, "/__host/ws?token=" + token, hostLine + WsTestClient::defaultHeaders()), 101) << page.responseHead;
        ASSERT_TRUE (page.sendRaw (c.bytes));
        auto closeFrame = page.next();
        while (closeFrame.outcome == platform::wire::WebSocketReader::Outcome::message) // events sent to the page meanwhile
            closeFrame = page.next();
        EXPECT_EQ (closeFrame.outcome, platform::wire::WebSocketReader::Outcome::close);
        EXPECT_EQ (closeFrame.payload, c.closePayload);
        EXPECT_TRUE (page.waitUntilClosed());
    }
}

// Bytes that are not well-formed UTF-8 in the Host, the Origin, the path or the target: refusals are
// logged with them repaired, a target that cannot be read is refused, and the host goes on serving.
TEST (LoopbackHostInProcess, IllFormedRequestBytesAreLoggedSafelyOrRefused)
{
    CapturingLogger log;
    platform::LoopbackFrontEndHost host (0);
    ASSERT_TRUE (host.start());
    const auto url = host.getStartUrl().toStdString();
    const auto port = std::to_string (std::atoi (url.substr (url.find ("127.0.0.1:") + 10).c_str()));
    const auto token = url.substr (url.find ("?token=") + 7);
    const auto hostLine = "Host: 127.0.0.1:" + port + "\r\n";
    const auto request = [&] (const std::string& target, const std::string& headers)
    { return httpExchange (std::stoi (port), "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n"); };

    const auto redirect = request ("/?token=" + token, hostLine);
    const auto cookieAt = redirect.find ("Set-Cookie: ");
    ASSERT_NE (cookieAt, std::string::npos) << redirect;
    const auto cookie = "Cookie: " + redirect.substr (cookieAt + 12, redirect.find (';', cookieAt) - cookieAt - 12) + "\r\n";
    const auto bridgeScript = [&] { return request ("/__host/bridge.js", hostLine + cookie).substr (0, 15); };
    ASSERT_EQ (bridgeScript(), "HTTP/1.1 200 OK");

    const std::string replacement = "\xef\xbf\xbd", run (3000, 'A');
    const struct { const char* name; std::string target, headers, status, logged; } rows[] = {
        { "Host ending in a lead byte", "/", "Host: 127.0.0.1:\xc3\r\n", "HTTP/1.1 403 Forbidden",
          "[FrontEndHost] refused: foreign Host \"127.0.0.1:" + replacement + "\"" },
        { "Origin with a stray byte before a long run", "/__host/ws", hostLine + cookie + "Origin: http://\x80" + run + "\r\n" + WsTestClient::defaultHeaders(),
          "HTTP/1.1 403 Forbidden", "[FrontEndHost] refused: foreign Origin \"http://" + replacement + run + "\"" },
        { "path with a stray byte, no cookie", "/\x80" + run, hostLine, "HTTP/1.1 403 Forbidden",
          "[FrontEndHost] refused: no token or cookie for /" + replacement + run },
        { "target ending in a lead byte, with the cookie", "/song.wa\xc3", hostLine + cookie, "HTTP/1.1 400 Bad Request", {} },
        { "query with a stray byte, with the cookie", "/?x=\x80", hostLine + cookie, "HTTP/1.1 400 Bad Request", {} },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto answer = request (row.target, row.headers);
        EXPECT_EQ (answer.substr (0, answer.find ("\r\n")), row.status);
        if (! row.logged.empty())
        {
            EXPECT_EQ (log.count (juce::String::fromUTF8 (row.logged.data(), (int) row.logged.size())), 1) << log.text();
        }
        EXPECT_EQ (bridgeScript(), "HTTP/1.1 200 OK") << "the host goes on serving";
    }
}

namespace
{
// The port a started host listens on, the token of its start address and the Host line of
// requests to it.
struct HostAddress
{
    int port;
    std::string token, hostLine;
};
HostAddress addressOf (const platform::LoopbackFrontEndHost& host)
{
    const auto url = host.getStartUrl().toStdString();
    const auto port = std::atoi (url.substr (url.find ("127.0.0.1:") + 10).c_str());
    return { port, url.substr (url.find ("?token=") + 7), "Host: 127.0.0.1:" + std::to_string (port) + "\r\n" };
}
} // namespace

// Any program on the machine may connect. Connections that send half a request head and then
// nothing, more of them than the host has places, must not keep the page's requests waiting.
TEST (LoopbackHostInProcess, HalfSentRequestHeadsKeepNoWholeRequestWaiting)
{
    platform::LoopbackFrontEndHost host (0);
    ASSERT_TRUE (host.start());
    const auto [port, token, hostLine] = addressOf (host);

    std::vector<std::unique_ptr<SourcedConnection>> slow;
    for (int i = 0; i < 80; ++i)
    {
        slow.push_back (std::make_unique<SourcedConnection> ("127.0.0.1", port));
        ASSERT_TRUE (slow.back()->send ("GET /index.html HTTP/1.1\r\n" + hostLine));
    }
    for (int i = 0; i < 6; ++i)
    {
        const auto answer = httpExchange (port, "GET /?token=" + token + " HTTP/1.1\r\n" + hostLine + "\r\n");
        EXPECT_EQ (answer.substr (0, answer.find ("\r\n")), "HTTP/1.1 303 See Other") << i;
    }
}

// Evicting a connection shuts its socket down and leaves the closing to the connection's own
// thread (so no thread can meet its descriptor number given to a newer connection): the place is
// free for the next request all the same, and the evicted client sees its connection end.
TEST (LoopbackHostInProcess, AnEvictedHeadFreesItsPlaceAndItsClientSeesTheEnd)
{
    CapturingLogger log;
    platform::LoopbackFrontEndHost host (0);
    ASSERT_TRUE (host.start());
    const auto [port, token, hostLine] = addressOf (host);
    const auto redirect = httpExchange (port, "GET /?token=" + token + " HTTP/1.1\r\n" + hostLine + "\r\n");
    const auto cookieAt = redirect.find ("Set-Cookie: ");
    ASSERT_NE (cookieAt, std::string::npos) << redirect;
    const auto cookie = "Cookie: " + redirect.substr (cookieAt + 12, redirect.find (';', cookieAt) - cookieAt - 12) + "\r\n";

    // A request for a resource waits for the message thread, which this test does not run: each
    // holds its place. All places but one are held so, and the last by a head that stops half-way.
    std::vector<std::unique_ptr<SourcedConnection>> held;
    for (int i = 0; i < 63; ++i)
    {
        held.push_back (std::make_unique<SourcedConnection> ("127.0.0.1", port));
        ASSERT_TRUE (held.back()->send ("GET /page" + std::to_string (i) + " HTTP/1.1\r\n" + hostLine + cookie + "\r\n"));
    }
    // A whole request right behind it (connected before either sends, so that it is taken while
    // the half head still waits, however busy the machine).
    SourcedConnection half ("127.0.0.1", port), whole ("127.0.0.1", port);
    ASSERT_TRUE (half.send ("GET /index.html HTTP/1.1\r\n" + hostLine));
    ASSERT_TRUE (whole.send ("GET /__host/bridge.js HTTP/1.1\r\n" + hostLine + cookie + "\r\n"));

    const auto answer = whole.readUntilClosed();
    EXPECT_EQ (answer.substr (0, answer.find ("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ (log.count ("[FrontEndHost] closed a connection whose request did not arrive"), 1);

    // The half one sees its connection end without an answer; the held ones, whose heads came
    // whole (read, being read or waiting unread in the socket), all stay held.
    std::vector<const SourcedConnection*> clients { &half };
    for (const auto& connection : held)
        clients.push_back (connection.get());
    std::vector<size_t> received (clients.size());
    std::vector<bool> ended (clients.size());
    const auto endedUnanswered = [&]
    {
        int count = 0;
        for (size_t i = 0; i < clients.size(); ++i)
        {
            char buffer[4096];
            for (ssize_t got = 1; ! ended[i] && got > 0;)
            {
                got = ::recv (clients[i]->descriptor(), buffer, sizeof (buffer), MSG_DONTWAIT);
                if (got > 0)
                    received[i] += (size_t) got;
                else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    ended[i] = true;
            }
            count += ended[i] && received[i] == 0 ? 1 : 0;
        }
        return count;
    };
    EXPECT_TRUE (waitUntil ([&] { return endedUnanswered() > 0; }, 10000));
    EXPECT_EQ (endedUnanswered(), 1);
    EXPECT_TRUE (ended[0] && received[0] == 0) << "a held connection was taken for the slow head";
}
} // namespace quorvelle::test
