// The sign-in listener on its fixed loopback ports: port choice, the pages it answers with, the
// one redirect it hands on, and restarts.
#include "platform/wire/HttpRequest.h"
#include "net/cloud/OAuthLoopbackServer.h"

#include "tests/support/CapturingLogger.h"
#include "tests/support/LoopbackClients.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
// Sends `request` (possibly nothing) and reads the answer until the listener closes.
std::string talk (int port, const std::string& request)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons ((uint16_t) port);
    // A refused connection comes back as a marker text, so the caller's comparison fails and shows
    // what happened.
    if (::connect (fd, (sockaddr*) &address, sizeof (address)) != 0)
    {
        ::close (fd);
        return "<no connection>";
    }
    // With nothing to send, closing the sending half is what makes the listener see the end of the
    // request; the other half stays open for its answer. MSG_NOSIGNAL turns a send to a closed
    // peer into an error return, where SIGPIPE would end the test program.
    if (! request.empty())
        ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    else
        ::shutdown (fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;)
    {
        // Zero means the listener closed and a negative value means an error; both end the loop
        // with what has arrived so far. The wait has no limit of its own.
        const auto got = ::recv (fd, buffer, sizeof (buffer), 0);
        if (got <= 0)
            break;
        answer.append (buffer, (size_t) got);
    }
    ::close (fd);
    return answer;
}

// The Host names the address without a port, and the listener accepts that as its own, while a
// Host with port 80 gets 404 further down.
std::string get (int port, const std::string& target)
{
    return talk (port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The body starts four bytes after the start of the first blank line's "\r\n\r\n". An answer
// without one gives an empty body, which then fails the size check of 76.
std::string bodyOf (const std::string& answer)
{
    const auto at = answer.find ("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr (at + 4);
}

// The callback captures this recorder's address, so the recorder must stay in place while a server
// can still call it. The list has no lock; tests run the message loop until a URL shows up and
// then read it.
struct CallbackRecorder
{
    std::vector<juce::String> urls;
    OAuthLoopbackServer::Callback callback()
    {
        return [this] (const juce::String& url) { urls.push_back (url); };
    }
};
} // namespace

TEST (OAuthLoopback, TakesTheFirstFreePortOfItsList)
{
    OAuthLoopbackServer server;
    CallbackRecorder recorder;
    ASSERT_TRUE (server.start (recorder.callback()));
    EXPECT_EQ (server.getRedirectUri(), "http://127.0.0.1:53682");
    EXPECT_TRUE (server.isThreadRunning());
    server.stop();
    // Checked straight after stop() with no wait in between, so stop() has to end the thread
    // before it returns.
    EXPECT_FALSE (server.isThreadRunning());

    // The sockets stay in this list to the end of the test; destroying one would free its port and
    // spoil the later steps.
    std::vector<std::unique_ptr<juce::StreamingSocket>> held;
    const auto hold = [&held] (int port)
    {
        held.push_back (std::make_unique<juce::StreamingSocket>());
        return held.back()->createListener (port, "127.0.0.1");
    };
    ASSERT_TRUE (hold (53682));
    // 53682 is now taken by the test itself, so the same server object has to move on to 53683.
    ASSERT_TRUE (server.start (recorder.callback()));
    EXPECT_EQ (server.getRedirectUri(), "http://127.0.0.1:53683");
    server.stop();

    for (const auto port : OAuthLoopbackServer::ports)
    {
        // 53682 is skipped because the test already holds it and a second listener there would
        // fail. 53683 can be taken since stop() gave it back.
        if (port != 53682)
        {
            ASSERT_TRUE (hold (port)) << port;
        }
    }
    // With the whole list occupied, start() must report failure and leave no thread behind.
    EXPECT_FALSE (server.start (recorder.callback()));
    EXPECT_FALSE (server.isThreadRunning());
}

TEST (OAuthLoopback, StrayRequestsGet404AndTheRedirectIsHandedOnOnce)
{
    CapturingLogger log;
    OAuthLoopbackServer server;
    CallbackRecorder recorder;
    ASSERT_TRUE (server.start (recorder.callback()));

    // A redirect is ASCII: a target of other bytes is no callback, even with "code=" in it.
    const std::string strays[] = { "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "", "garbage-without-space\r\n\r\n",
                                   "GET /callback?code=\x80" + std::string (3000, 'A') + " HTTP/1.1\r\nHost: x\r\n\r\n",
                                   "GET /callback?error=x\xc3 HTTP/1.1\r\nHost: x\r\n\r\n" };
    // The strays go to one listener in turn, so an answer to the second also shows that the first
    // did not end it.
    for (const auto& stray : strays)
    {
        SCOPED_TRACE (stray.substr (0, 40));
        const auto answer = talk (53682, stray);
        // rfind with position 0 can match nowhere but at the start, so a result of 0 means "begins
        // with".
        EXPECT_EQ (answer.rfind ("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
        // The announced length and the measured body are both held to 76, so a changed page must
        // keep the two in step.
        EXPECT_NE (answer.find ("Content-Length: 76\r\n"), std::string::npos);
        EXPECT_EQ (bodyOf (answer).size(), 76u);
    }

    // The escaped space must survive: the URL expected below still says a%20b, not a decoded
    // space.
    const auto answer = get (53682, "/callback?code=a%20b&state=s");
    EXPECT_EQ (answer.rfind ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u) << answer;
    EXPECT_NE (answer.find ("Connection: close\r\n\r\n"), std::string::npos);
    EXPECT_NE (bodyOf (answer).find ("<h1>Listo</h1>"), std::string::npos);
    EXPECT_NE (bodyOf (answer).find ("pesta&ntilde;a"), std::string::npos);
    EXPECT_NE (bodyOf (answer).find ("data:image/png;base64,"), std::string::npos);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorder.urls.empty(); }));
    EXPECT_EQ (recorder.urls, std::vector<juce::String> { "http://127.0.0.1:53682/callback?code=a%20b&state=s" });
    EXPECT_EQ (log.count ("[OAuth] loopback captured callback (code)"), 1) << log.text();
    // Waited for separately, because the URL can arrive while the listener's thread is still
    // finishing.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! server.isThreadRunning(); })) << "one redirect ends the listener";
    EXPECT_EQ (server.getRedirectUri(), "http://127.0.0.1:53682") << "the port stays bound";
    // Another 100 ms of message loop gives a second delivery the time to show up before the count
    // is checked.
    runMessageLoopFor (100);
    EXPECT_EQ (recorder.urls.size(), 1u);
}

// The target carries both a code and an error. The error decides the wording of the log line, but
// the URL is still handed on unchanged.
TEST (OAuthLoopback, ErrorAnywhereInTheTargetIsLoggedAsError)
{
    CapturingLogger log;
    OAuthLoopbackServer server;
    CallbackRecorder recorder;
    ASSERT_TRUE (server.start (recorder.callback()));
    get (53682, "/cb?code=x&error=access_denied");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorder.urls.empty(); }));
    EXPECT_EQ (log.count ("[OAuth] loopback captured callback (error)"), 1) << log.text();
    EXPECT_EQ (recorder.urls[0], "http://127.0.0.1:53682/cb?code=x&error=access_denied");
}

TEST (OAuthLoopback, ASecondStartReplacesTheFirstListener)
{
    OAuthLoopbackServer server;
    CallbackRecorder first, second;
    ASSERT_TRUE (server.start (first.callback()));
    // No stop() comes between the two starts. The port is expected to be 53682 again, so start()
    // must release the first listener's port before it picks one; otherwise it would land on
    // 53683.
    ASSERT_TRUE (server.start (second.callback()));
    EXPECT_EQ (server.getRedirectUri(), "http://127.0.0.1:53682");
    get (53682, "/?code=1");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! second.urls.empty(); }));
    EXPECT_TRUE (first.urls.empty());

    // After a capture the next start listens again.
    ASSERT_TRUE (server.start (first.callback()));
    get (53682, "/?code=2");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! first.urls.empty(); }));
    EXPECT_EQ (first.urls[0], "http://127.0.0.1:53682/?code=2");
}

// Any program on the machine may connect. Connections that send half a request and then nothing,
// more of them than the listener reads at once, must not keep the browser's redirect waiting.
TEST (OAuthLoopback, HalfSentRequestsKeepNoRedirectWaiting)
{
    OAuthLoopbackServer server;
    CallbackRecorder recorder;
    ASSERT_TRUE (server.start (recorder.callback()));
    // Kept in a list so that the connections stay open through the whole exchange. Each request
    // lacks the blank line that ends a head, so the listener cannot finish reading it.
    std::vector<std::unique_ptr<SourcedConnection>> slow;
    for (int i = 0; i < 20; ++i)
    {
        slow.push_back (std::make_unique<SourcedConnection> ("127.0.0.1", 53682));
        ASSERT_TRUE (slow.back()->send ("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n"));
    }
    // The bound only catches a listener that reads one connection at a time (20 times 4000 ms).
    SourcedConnection browser ("127.0.0.1", 53682);
    ASSERT_TRUE (browser.send ("GET /callback?code=abc HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n"));
    // Read one at a time, the 20 slow connections would take 20 times 4000 ms, or 80 seconds, far
    // beyond the 20 seconds allowed here.
    const auto answer = browser.readUntilClosed (20000);
    EXPECT_EQ (answer.substr (0, answer.find ("\r\n")), "HTTP/1.1 200 OK");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorder.urls.empty(); }));
    EXPECT_EQ (recorder.urls, std::vector<juce::String> { "http://127.0.0.1:53682/callback?code=abc" });
}

// A web page open in the browser can make it send requests here too; only the browser's
// navigation to this address is the redirect.
TEST (OAuthLoopback, OnlyABrowserNavigationHereEndsTheListener)
{
    OAuthLoopbackServer server;
    CallbackRecorder recorder;
    ASSERT_TRUE (server.start (recorder.callback()));
    // Each entry spoils one thing in an otherwise acceptable redirect: the method, the
    // Sec-Fetch-Dest value or the Host.
    const struct { const char* name; std::string request; } strays[] = {
        { "a form post", "POST /cb?code=x HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n" },
        { "an image", "GET /cb?code=x HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nSec-Fetch-Dest: image\r\n\r\n" },
        { "a script's fetch", "GET /cb?error=x HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nSec-Fetch-Dest: empty\r\n\r\n" },
        { "another host name", "GET /cb?code=x HTTP/1.1\r\nHost: sign-in.example:53682\r\n\r\n" },
        { "another port", "GET /cb?code=x HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n" },
        { "no host", "GET /cb?code=x HTTP/1.1\r\n\r\n" },
    };
    // Bounded, so that a listener that ended early (and answers nothing more) fails rather than hangs.
    const auto exchange = [] (const std::string& request)
    {
        // A fresh connection per request, since the listener closes after its answer.
        SourcedConnection connection ("127.0.0.1", 53682);
        connection.send (request);
        return connection.readUntilClosed (10000);
    };
    for (const auto& stray : strays)
    {
        SCOPED_TRACE (stray.name);
        EXPECT_EQ (exchange (stray.request).rfind ("HTTP/1.1 404 Not Found\r\n", 0), 0u);
        // A stray must not use up the one redirect the listener is waiting for.
        EXPECT_TRUE (server.isThreadRunning());
    }

    const auto navigation = exchange ("GET /cb?code=real&state=s HTTP/1.1\r\nHost: localhost:53682\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n\r\n");
    EXPECT_EQ (navigation.rfind ("HTTP/1.1 200 OK\r\n", 0), 0u) << navigation;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorder.urls.empty(); }));
    EXPECT_EQ (recorder.urls, std::vector<juce::String> { "http://127.0.0.1:53682/cb?code=real&state=s" });
}

// Calls the parser directly, without a socket. In the last case two spaces follow GET, so the
// second word is the empty text between them and not HTTP/1.1; a line of two words gives its
// target up to the line end.
TEST (OAuthLoopback, RequestTargetIsTheSecondWordOfTheFirstLine)
{
    const struct { const char* request; const char* target; } cases[] = {
        { "GET /a?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/a?code=1" },
        { "GET /only-two-words\r\n\r\n", "/only-two-words" },
        { "NOSPACE\r\n\r\n", "" },
        { "", "" },
        { "GET  HTTP/1.1\r\n", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        EXPECT_EQ (platform::wire::parseRequestHead (c.request).target, std::string (c.target));
    }
}
} // namespace quorvelle::test
