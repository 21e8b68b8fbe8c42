#include "SessionServerFixture.h"
#include "platform/FrontEndHost.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

using namespace quorvelle;
using namespace quorvelle::test;
using Outcome = platform::wire::WebSocketReader::Outcome;

namespace
{
std::string statusLine (const std::string& answer)
{
    return answer.substr (0, answer.find ("\r\n"));
}

std::string bodyOf (const std::string& answer)
{
    const auto end = answer.find ("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr (end + 4);
}

std::string lowerCase (std::string text)
{
    for (auto& c : text)
        c = (char) std::tolower ((unsigned char) c);
    return text;
}

juce::var parsed (const std::optional<std::string>& text)
{
    return text ? juce::JSON::parse (juce::String::fromUTF8 (text->c_str())) : juce::var();
}

// A file larger than the kernel's buffers on both sides of a loopback connection take: its answer
// keeps its connection in the HTTP phase for as long as its reader takes.
constexpr size_t largeFileBytes = (size_t) 10 << 20;

// The viewer's files, in a folder of the test's own.
bool writeDist (const TempFolder& dist)
{
    const std::string large (largeFileBytes, 'x');
    return (dist / "viewer.html").replaceWithText ("<html>viewer</html>") && (dist / "assets").createDirectory()
           && (dist / "assets/app.js").replaceWithText ("console.log(1);") && (dist / "assets/large.bin").replaceWithData (large.data(), large.size());
}

// Connections that ask for the large file and read its answer slowly, 64 KiB every 250 ms: the
// server makes progress all the time (its pace never ends the answer), yet the whole file takes 40 s.
class SlowReaders
{
public:
    explicit SlowReaders (int serverPort) : port (serverPort) {}

    ~SlowReaders()
    {
        stopping = true;
        thread.join();
    }

    void open (const char* source)
    {
        auto connection = std::make_unique<SourcedConnection> (source, port);
        connection->send (getRequest ("/assets/large.bin"));
        const std::scoped_lock sl (lock);
        readers.push_back ({ std::move (connection), 0, false, false });
    }

    size_t received (size_t i) const
    {
        const std::scoped_lock sl (lock);
        return readers[i].received;
    }

    // True once the server has ended reader `i`'s connection.
    bool ended (size_t i) const
    {
        const std::scoped_lock sl (lock);
        return readers[i].ended;
    }

    // From now on every reader takes at once what has arrived.
    void readFast()
    {
        fast = true;
        paused = false;
    }

    // From now on no reader takes anything (until readFast).
    void stopReading() { paused = true; }

    // Reader `i` takes at once what arrives, until its answer is whole.
    void finish (size_t i)
    {
        const std::scoped_lock sl (lock);
        readers[i].finishing = true;
    }

private:
    struct Reader
    {
        std::unique_ptr<SourcedConnection> connection;
        size_t received;
        bool ended, finishing;
    };

    void run()
    {
        std::vector<char> buffer ((size_t) 65536);
        while (! stopping)
        {
            if (! paused)
            {
                const std::scoped_lock sl (lock);
                for (auto& reader : readers)
                    while (! reader.ended)
                    {
                        const auto got = ::recv (reader.connection->descriptor(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                        if (got > 0)
                        {
                            reader.received += (size_t) got;
                            if (fast || reader.finishing)
                                continue;
                        }
                        else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                            reader.ended = true;
                        break;
                    }
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (fast ? 1 : 250)); // the reading pace
        }
    }

    const int port;
    mutable std::mutex lock;
    std::vector<Reader> readers;
    std::atomic<bool> stopping { false }, fast { false }, paused { false };
    std::thread thread { [this] { run(); } }; // last: starts once the rest exists
};

// True once the answer on `c` has begun (a byte waits unread), within the usual bound.
bool answerHasBegun (const SourcedConnection& c)
{
    return waitUntil ([&]
    {
        char byte;
        return ::recv (c.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    });
}

// The session cookie an answer sets, as a request header; empty when it sets none.
std::string cookieHeaderFrom (const std::string& answer)
{
    const std::string setCookie = "Set-Cookie: " + std::string (SessionServer::cookieName) + "=";
    const auto at = answer.find (setCookie);
    return at == std::string::npos ? std::string() : "Cookie: " + std::string (SessionServer::cookieName) + "=" + answer.substr (at + setCookie.size(), 32) + "\r\n";
}

// Bytes that have reached the server's end of the connection `clientFd` is the device's end of,
// and wait there unread (from /proc/net/tcp); -1 when that connection is not listed.
long unreadAtServer (int clientFd)
{
    sockaddr_in device {}, server {};
    socklen_t size = sizeof (device);
    if (::getsockname (clientFd, (sockaddr*) &device, &size) != 0 || ::getpeername (clientFd, (sockaddr*) &server, &(size = sizeof (server))) != 0)
        return -1;
    char ends[64];
    std::snprintf (ends, sizeof (ends), "%08X:%04X %08X:%04X", (unsigned) server.sin_addr.s_addr, (unsigned) ntohs (server.sin_port),
                   (unsigned) device.sin_addr.s_addr, (unsigned) ntohs (device.sin_port));
    std::ifstream table ("/proc/net/tcp");
    for (std::string line; std::getline (table, line);)
        if (const auto at = line.find (ends); at != std::string::npos)
        {
            // "local remote state tx_queue:rx_queue ..."
            const auto queues = line.find (':', at + std::strlen (ends) + 4);
            return queues == std::string::npos ? -1 : std::strtol (line.c_str() + queues + 1, nullptr, 16);
        }
    return -1;
}

const std::string stoppedTaking = "[SessionServer] Closed a connection whose device stopped taking its answer: ";
const std::string displacedLine = "[SessionServer] Closed a connection without the code to make room: ";

// Moves the server's clock on past an answer's stall bound until `count` answers have been cut:
// a device that has stopped reading may still be taking what its buffers hold when the clock
// moves, and then needs one more step.
bool cutStalledAnswers (SessionServerFixture& f, const CapturingLogger& log, int count)
{
    return waitUntil ([&]
    {
        f.clockMs = f.clockMs + SessionServer::answerStallMs + 1.0;
        return log.count (stoppedTaking) >= count;
    }) && log.count (stoppedTaking) == count;
}

} // namespace

TEST (SessionServer, AdvertisedAddressPrefersTheBestPrivateRange)
{
    const struct { std::vector<const char*> addresses; const char* expected; } cases[] = {
        { { "10.0.0.5", "192.168.1.20" }, "192.168.1.20" },
        { { "192.168.56.1", "172.20.0.3" }, "172.20.0.3" },
        { { "127.0.0.1", "169.254.3.4", "8.8.8.8", "172.32.0.1" }, "127.0.0.1" },
        { { "10.1.1.1", "10.2.2.2" }, "10.1.1.1" }, // a later address of the same score does not replace
        { {}, "127.0.0.1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected);
        juce::Array<juce::IPAddress> addresses;
        for (auto* text : c.addresses)
            addresses.add (juce::IPAddress (text));
        EXPECT_EQ (pickAdvertisedAddress (addresses), c.expected);
    }
}

TEST (SessionServer, AccessCodesUseTheWholeAlphabetAndOnlyIt)
{
    const juce::String alphabet ("ABCDEFGHJKMNPQRSTUVWXYZ23456789");
    std::set<juce::juce_wchar> used;
    for (int i = 0; i < 400; ++i)
    {
        const auto code = SessionServer::generateAccessCode();
        ASSERT_EQ (code.length(), 6);
        for (auto c : code)
        {
            ASSERT_TRUE (alphabet.containsChar (c)) << code;
            used.insert (c);
        }
    }
    EXPECT_EQ (used.size(), 31u);
}

TEST (SessionServer, StartReportsStatusAndRefusedPortsReportStopped)
{
    CapturingLogger log;
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    const auto status = f.events.back();
    EXPECT_EQ ((int) status.getProperty ("port", {}), f.port);
    EXPECT_EQ (status.getProperty ("ip", {}).toString(), "127.0.0.1"); // only lo in the test's namespace
    EXPECT_EQ (status.getProperty ("mode", {}).toString(), "teleprompter");
    EXPECT_EQ (log.count ("[SessionServer] Listening on 127.0.0.1:" + juce::String (f.port) + " (token issued)"), 1);
    EXPECT_FALSE (log.text().contains (f.code));

    // A restart stops first, then runs with a new code.
    const auto firstCode = f.code;
    const auto before = f.events.size();
    ASSERT_TRUE (f.start());
    ASSERT_EQ (f.events.size(), before + 2);
    EXPECT_FALSE ((bool) f.events[before].getProperty ("running", true));
    EXPECT_NE (f.code, firstCode);

    // A held port, port 0 and a port past 65535 all fail the same way.
    juce::StreamingSocket holder;
    ASSERT_TRUE (holder.createListener (0, "0.0.0.0"));
    for (int port : { holder.getBoundPort(), 0, 70000, -1 })
    {
        SCOPED_TRACE (port);
        f.server.start (port, "x");
        const auto failed = f.events.back();
        EXPECT_EQ (platform::toCompactJson (failed), R"({"action":"SESSION_SERVER_STATUS","running":false,"port":0,"ip":"","mode":"","token":""})");
        EXPECT_EQ (log.count ("[SessionServer] Failed to bind to port " + juce::String (port)), 1);
        EXPECT_FALSE (f.server.isRunning());
    }
}

TEST (SessionServer, PagesAndNotFoundAnswersAreExact)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());

    const auto viewer = f.get ("/?token=" + f.code);
    EXPECT_EQ (statusLine (viewer), "HTTP/1.1 200 OK");
    // The answer to the right code also sets the session's cookie, its last header line.
    const std::string head = "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string (bodyOf (viewer).size())
                             + "\r\nConnection: close\r\nCache-Control: no-cache\r\nSet-Cookie: quorvelle_session=";
    const auto headAt = viewer.find (head);
    ASSERT_NE (headAt, std::string::npos) << viewer.substr (0, 300);
    const auto cookie = viewer.substr (headAt + head.size(), 32);
    EXPECT_EQ (cookie.find_first_not_of ("0123456789abcdef"), std::string::npos);
    EXPECT_EQ (viewer.substr (headAt + head.size() + 32, 39), "; Path=/; HttpOnly; SameSite=Strict\r\n\r\n");
    EXPECT_NE (viewer.find ("const TOKEN = \"" + f.code + "\""), std::string::npos);

    // Escaped characters of the code match after decoding.
    std::string escaped;
    for (auto c : f.code)
        escaped += juce::String::formatted ("%%%02X", (int) c).toStdString();
    EXPECT_EQ (statusLine (f.get ("/viewer.html?token=" + escaped)), "HTTP/1.1 200 OK");

    for (const auto& target : { "/?token=" + lowerCase (f.code), std::string ("/viewer.html"), std::string ("/index.html?token=") })
    {
        SCOPED_TRACE (target);
        const auto page = f.get (target);
        EXPECT_EQ (statusLine (page), "HTTP/1.1 401 Unauthorized");
        EXPECT_NE (page.find ("Codigo de acceso requerido"), std::string::npos);
        EXPECT_EQ (page.find ("Set-Cookie"), std::string::npos);
    }

    const auto missing = f.get ("/assets/app.js?token=" + f.code);
    EXPECT_EQ (missing, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ (missing.size(), 64u);
}

TEST (SessionServer, FifteenMismatchesLockOutTheirAddressWhateverCodeItSends)
{
    CapturingLogger log;
    SessionServerFixture f (true);
    ASSERT_TRUE (f.start());
    const char* const phone = "127.0.0.2";
    const char* const otherPhone = "127.0.0.3";
    const auto from = [&] (const char* source, const std::string& target, const std::string& headers = {}) { return f.getFrom (source, target, headers); };

    // A device of that address let in before the lock-out.
    const auto cookieHeader = cookieHeaderFrom (from (phone, "/?token=" + f.code));
    ASSERT_FALSE (cookieHeader.empty());

    // Requests that need no code do not count, so a viewer's assets cannot trip the guard; nor does
    // the page asked for without a code, which only shows where to type it.
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE (i);
        ASSERT_EQ (statusLine (from (phone, "/assets/x" + std::to_string (i) + ".js")), "HTTP/1.1 404 Not Found");
        ASSERT_EQ (statusLine (from (phone, i % 2 == 0 ? "/" : "/viewer.html?token=")), "HTTP/1.1 401 Unauthorized");
    }

    for (int i = 1; i <= 15; ++i)
    {
        SCOPED_TRACE (i);
        const auto answer = i % 2 == 0 ? from (phone, "/?token=WRONG1") : from (phone, "/", WsTestClient::defaultHeaders());
        EXPECT_EQ (statusLine (answer), "HTTP/1.1 401 Unauthorized"); // the 15th is still answered
    }
    EXPECT_EQ (log.count ("[SessionServer] Token brute-force -> cooldown 30s"), 1);

    // The address that earned the lock-out gets no answer at all, the right code included (a page
    // and an upgrade alike): nothing tells a right code from a wrong one.
    for (const auto* target : { "/?token=WRONG2", "/", "/style.css" })
        EXPECT_EQ (from (phone, target), "") << target;
    EXPECT_EQ (from (phone, "/?token=" + f.code), "");
    SourcedConnection device (phone, f.port);
    ASSERT_TRUE (device.send (getRequest ("/?token=" + f.code, WsTestClient::defaultHeaders())));
    EXPECT_EQ (device.readHead(), "");
    // The device let in before still gets its files (none here: the answer is a 404), and its
    // cookie opens no page by itself.
    EXPECT_EQ (statusLine (from (phone, "/style.css", cookieHeader)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (statusLine (from (phone, "/", cookieHeader)), "HTTP/1.1 401 Unauthorized");
    // Another address is not held at all.
    EXPECT_EQ (statusLine (from (otherPhone, "/?token=WRONG1")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ (statusLine (from (otherPhone, "/")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ (statusLine (from (otherPhone, "/?token=" + f.code)), "HTTP/1.1 200 OK");
    EXPECT_EQ (log.count ("[SessionServer] Locked out 127.0.0.2: its requests are closed unanswered until the lock-out ends"), 1);

    // Once the lock-out is over it is reported with the requests it refused, and the right code is
    // answered again.
    f.clockMs = f.clockMs + 30001.0;
    ASSERT_TRUE (waitUntil ([&] { return log.count ("[SessionServer] Lock-out of 127.0.0.2 ended: ") == 1; }));
    EXPECT_EQ (log.count ("[SessionServer] Lock-out of 127.0.0.2 ended: 5 requests refused during it"), 1) << log.text();
    EXPECT_EQ (statusLine (from (phone, "/?token=" + f.code)), "HTTP/1.1 200 OK");
    EXPECT_EQ (statusLine (from (phone, "/?token=BAD")), "HTTP/1.1 401 Unauthorized");
    // Still inside the window: that mismatch locked the address out again at once.
    EXPECT_EQ (from (phone, "/?token=BAD"), "");

    // After the window a mismatch starts a new count of one: 15 more are answered, then none.
    f.clockMs = f.clockMs + 60001.0;
    // An answer of that address whose thread had not yet ended when the clock jumped makes the
    // address's pace look silent for those 60 s, and its new answers are cut until that one ends:
    // a request that counts nothing is asked until it is answered.
    ASSERT_TRUE (waitUntil ([&] { return statusLine (from (phone, "/assets/after.js")) == "HTTP/1.1 404 Not Found"; }));
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ (statusLine (from (phone, "/?token=BAD")), "HTTP/1.1 401 Unauthorized") << i;
    EXPECT_EQ (from (phone, "/?token=BAD"), "");
    EXPECT_EQ (statusLine (from (otherPhone, "/?token=BAD")), "HTTP/1.1 401 Unauthorized");
}

// Request heads that stop half-way, from one address or several, must not keep the server from
// answering requests that arrive whole, from another device or from the same one.
TEST (SessionServer, HalfSentRequestHeadsKeepNoWholeRequestWaiting)
{
    const std::vector<const char*> sixteenFromOne (16, "127.0.0.2");
    const struct { const char* name; std::vector<const char*> slow; const char* asker; } rows[] = {
        { "sixteen from one address", sixteenFromOne, "127.0.0.9" },
        { "two from each of four addresses", { "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5", "127.0.0.5" }, "127.0.0.9" },
        { "sixteen from the asking device's own address", sixteenFromOne, "127.0.0.2" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SessionServerFixture f;
        ASSERT_TRUE (f.start());
        std::vector<std::unique_ptr<SourcedConnection>> slow;
        for (const auto* source : row.slow)
        {
            slow.push_back (std::make_unique<SourcedConnection> (source, f.port));
            ASSERT_TRUE (slow.back()->send ("GET /viewer.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ (statusLine (f.getFrom (row.asker, "/?token=" + f.code)), "HTTP/1.1 200 OK") << i;
    }
}

// Devices that read their answers slowly keep their places for as long as they read, one address
// never holds them all, and a request with the right code always finds a place while a request
// without it waits for one. A device that stops reading loses its place once its answer's stall
// bound has passed, and those that waited are answered then.
TEST (SessionServer, SlowReadersKeepNoDeviceOut)
{
    const std::vector<const char*> eightFromOne (8, "127.0.0.2");
    const struct { const char* name; std::vector<const char*> readers; size_t held; const char* asker; bool askerWithoutCodeWaits; } rows[] = {
        { "eight from one address", eightFromOne, (size_t) SessionServer::maxInHttpPerAddress, "127.0.0.3", false },
        { "one from each of eight addresses", { "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9" },
          8, "127.0.0.10", true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CapturingLogger log;
        TempFolder dist;
        ASSERT_TRUE (writeDist (dist));
        SessionServerFixture f (true);
        f.server.setDistFolderForTesting (dist.folder());
        ASSERT_TRUE (f.start());

        // One at a time, each being answered before the next comes. Past its address's places a
        // reader waits for one.
        SlowReaders readers (f.port);
        for (size_t i = 0; i < row.readers.size(); ++i)
        {
            SCOPED_TRACE (i);
            readers.open (row.readers[i]);
            if (i < row.held)
            {
                ASSERT_TRUE (waitUntil ([&] { return readers.received (i) > 0; }));
            }
        }

        SourcedConnection withoutCode (row.asker, f.port);
        ASSERT_TRUE (withoutCode.send (getRequest ("/assets/app.js")));
        if (! row.askerWithoutCodeWaits)
        {
            EXPECT_EQ (statusLine (withoutCode.readUntilClosed()), "HTTP/1.1 200 OK");
        }
        EXPECT_EQ (statusLine (f.getFrom (row.asker, "/?token=" + f.code)), "HTTP/1.1 200 OK");
        SourcedConnection device (row.asker, f.port);
        ASSERT_TRUE (device.send (getRequest ("/?token=" + f.code, WsTestClient::defaultHeaders())));
        EXPECT_EQ (statusLine (device.readHead()), "HTTP/1.1 101 Switching Protocols");
        // Places kept for the code were free: no reader lost its answer to make room.
        EXPECT_EQ (log.count (displacedLine), 0) << log.text();
        for (size_t i = 0; i < row.held; ++i)
            EXPECT_FALSE (readers.ended (i)) << i;
        EXPECT_EQ (log.count (stoppedTaking), 0);

        // A reader that finishes frees its place, and the request without the code that waited for
        // one is answered.
        size_t finished = 0;
        if (row.askerWithoutCodeWaits)
        {
            readers.finish (0);
            finished = 1;
            ASSERT_TRUE (waitUntil ([&] { return readers.ended (0); }));
            EXPECT_GT (readers.received (0), largeFileBytes);
            EXPECT_EQ (statusLine (withoutCode.readUntilClosed()), "HTTP/1.1 200 OK");
        }

        // The readers stop: past the stall bound every answer is cut short, those of the readers
        // that waited too once they have had their places (on a clock moved this fast, before they
        // may have taken a byte).
        readers.stopReading();
        ASSERT_TRUE (cutStalledAnswers (f, log, (int) (row.readers.size() - finished))) << log.text();
        readers.readFast();
        for (size_t i = finished; i < row.readers.size(); ++i)
        {
            SCOPED_TRACE (i);
            ASSERT_TRUE (waitUntil ([&] { return readers.ended (i); }));
            EXPECT_LT (readers.received (i), largeFileBytes);
        }
        EXPECT_EQ (statusLine (f.getFrom (row.asker, "/assets/app.js")), "HTTP/1.1 200 OK");
    }
}

// The send buffers of a modest link in this test's own network namespace, while it lives: an
// answer then moves only as fast as its device reads it.
class SmallSendBuffers
{
public:
    SmallSendBuffers()
    {
        std::ifstream ("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> high;
        write ("4096 16384 65536");
    }
    ~SmallSendBuffers() { write (std::to_string (low) + " " + std::to_string (initial) + " " + std::to_string (high)); }
    bool good() const { return written; }

private:
    void write (const std::string& values)
    {
        std::ofstream out ("/proc/sys/net/ipv4/tcp_wmem");
        out << values << "\n" << std::flush;
        written = out.good();
    }
    long low = 4096, initial = 16384, high = 4194304;
    bool written = false;
};

// A device's connection from `source` with the receive buffer of a phone on a slow link; -1 when it
// failed.
int connectWithSmallBuffer (const char* source, int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receiveBuffer = 16384;
    ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
    sockaddr_in from {}, to {};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton (AF_INET, source, &from.sin_addr);
    ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons ((uint16_t) port);
    if (fd >= 0 && (::bind (fd, (sockaddr*) &from, sizeof (from)) != 0 || ::connect (fd, (sockaddr*) &to, sizeof (to)) != 0))
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

// A phone's two answers share its link: one takes its bytes while the other takes none for far
// longer than the stall bound, as TCP may starve one of a phone's flows. The phone moves, so the
// starved answer is not cut: once the first has ended, it is read whole. A phone beside it that
// takes nothing is cut by the stall bound.
TEST (SessionServer, APhonesAnswersAreJudgedTogether)
{
    ASSERT_STREQ (std::getenv ("QUORVELLE_IN_TEST_NS"), "1") << "runs in a network namespace of its own (scripts/test-launcher.sh)";
    const SmallSendBuffers buffers;
    ASSERT_TRUE (buffers.good());
    CapturingLogger log;
    TempFolder dist;
    ASSERT_TRUE (writeDist (dist));
    SessionServerFixture f (true);
    f.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (f.start());

    const auto request = getRequest ("/assets/large.bin");
    const int moving = connectWithSmallBuffer ("127.0.0.40", f.port), starved = connectWithSmallBuffer ("127.0.0.40", f.port);
    const int silent = connectWithSmallBuffer ("127.0.0.41", f.port);
    for (const int fd : { moving, starved, silent })
        ASSERT_EQ (::send (fd, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t) request.size());
    // Up to `bytes` of the answer on `fd`, waiting for each piece; fewer once the server has closed.
    const auto readSome = [] (int fd, size_t bytes)
    {
        std::vector<char> buffer (65536);
        size_t got = 0;
        while (got < bytes)
        {
            pollfd polled { fd, POLLIN, 0 };
            if (::poll (&polled, 1, 10000) <= 0)
                break;
            const auto n = ::recv (fd, buffer.data(), std::min (buffer.size(), bytes - got), 0);
            if (n <= 0)
                break;
            got += (size_t) n;
        }
        return got;
    };
    for (const int fd : { moving, starved, silent })
        ASSERT_EQ (readSome (fd, 1), 1u);

    // A second of the server's clock at a time; after each, the moving answer takes more than the
    // buffers between it and the server hold, so the server wrote it after the clock moved. The
    // starved answer takes nothing for all that time (some 40 s), the silent phone neither.
    size_t movingGot = 1;
    for (int second = 0; movingGot < largeFileBytes; ++second)
    {
        f.clockMs = f.clockMs + 1000.0;
        const auto got = readSome (moving, 256 * 1024);
        ASSERT_GT (got, 0u) << second;
        movingGot += got;
    }
    movingGot += readSome (moving, largeFileBytes); // the head's bytes, and the end
    EXPECT_GT (movingGot, largeFileBytes);
    EXPECT_LT (movingGot, largeFileBytes + 512);
    const auto starvedGot = 1 + readSome (starved, largeFileBytes + 512);
    EXPECT_EQ (starvedGot, movingGot) << "the starved answer came whole";
    // The silent phone has taken nothing since its first bytes. On a busy machine its thread may
    // count what its socket's buffers took only late in the seconds above, so the clock goes on
    // past the bound from there until its answer is cut; the other phone has no answer under way.
    for (int step = 0; step < 10 && log.count (stoppedTaking) == 0; ++step)
    {
        f.clockMs = f.clockMs + 11000.0;
        waitUntil ([&] { return log.count (stoppedTaking) > 0; }, 2000);
    }
    EXPECT_EQ (log.count (stoppedTaking), 1) << log.text();
    EXPECT_LT (1 + readSome (silent, largeFileBytes), largeFileBytes) << "the silent phone's was cut short";
    for (const int fd : { moving, starved, silent })
        ::close (fd);
}

// Requests with the cookie that never read hold every ordinary and kept place, each address its
// share, and more wait from other addresses, each its share, until the cookie part of the waiting
// list is full. A further request with the cookie is turned away before it is counted among the
// waiting, and the operator hears of it.
TEST (SessionServer, TheOperatorHearsOfRequestsWithTheCookieTurnedAway)
{
    CapturingLogger log;
    TempFolder dist;
    ASSERT_TRUE (writeDist (dist));
    SessionServerFixture f (true); // on a clock that stands still no answer is cut
    f.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (f.start());
    const auto cookie = cookieHeaderFrom (f.getFrom ("127.0.0.2", "/?token=" + f.code));
    ASSERT_FALSE (cookie.empty());
    const auto request = getRequest ("/assets/large.bin", cookie);
    const auto share = SessionServer::maxInHttpPerAddress;

    std::vector<std::unique_ptr<SourcedConnection>> held;
    const auto open = [&] (const std::string& from)
    {
        held.push_back (std::make_unique<SourcedConnection> (from.c_str(), f.port));
        return held.back()->send (request);
    };
    // Three from each address: within any address's share of ordinary and kept places.
    for (int i = 0; i < SessionServer::maxInHttp + SessionServer::maxKeptPlaces; ++i)
    {
        ASSERT_TRUE (open ("127.0.3." + std::to_string (1 + i / 3)));
        ASSERT_TRUE (answerHasBegun (*held.back())) << i;
    }
    const auto answering = log.count ("[SessionServer] New client connection: ");
    for (int i = 0; i < SessionServer::maxCookieWaiting; ++i)
        ASSERT_TRUE (open ("127.0.4." + std::to_string (1 + i / share)));
    ASSERT_TRUE (open ("127.0.5.1"));
    size_t received = 0;
    EXPECT_TRUE (held.back()->waitUntilClosed (10000, &received));
    EXPECT_EQ (received, 0u);
    const auto turnedAway = f.waitFor ("SESSION_PHONES_TURNED_AWAY");
    ASSERT_TRUE (turnedAway.has_value()) << log.text();
    EXPECT_EQ ((int) turnedAway->getProperty ("requests", 0), 1);
    EXPECT_EQ (log.count ("[SessionServer] New client connection: "), answering) << "the others wait";
    for (size_t i = held.size() - 1 - (size_t) SessionServer::maxCookieWaiting; i + 1 < held.size(); ++i)
    {
        char byte;
        EXPECT_EQ (::recv (held[i]->descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "waits, unanswered and open: " << i;
    }
}

// A code is judged, and counted when wrong, as soon as its request's head has come, whether that
// request is then answered, waits or is closed: guesses that wait for a place lock their address
// out all the same. A code on a file's path is neither judged nor counted and gives nothing: the
// right code and a wrong one wait alike while the places are held, and are answered alike once
// they are free. An upgrade with the cookie alone is refused and not counted.
TEST (SessionServer, CodesCountWhereTheyAreJudgedAndNowhereElse)
{
    CapturingLogger log;
    TempFolder dist;
    ASSERT_TRUE (writeDist (dist));
    SessionServerFixture f (true);
    f.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (f.start());
    SlowReaders readers (f.port);
    for (size_t i = 0; i < (size_t) SessionServer::maxInHttp; ++i)
    {
        readers.open (("127.0.0." + std::to_string (2 + i)).c_str());
        ASSERT_TRUE (waitUntil ([&] { return readers.received (i) > 0; })) << i;
    }
    const auto placed = [&] { return log.count ("[SessionServer] New client connection: "); };
    const auto placedBefore = placed();

    // Fifteen guesses wait for a place, unanswered, and lock their address out.
    const char* const guesser = "127.0.0.20";
    std::vector<std::unique_ptr<SourcedConnection>> guesses;
    for (int i = 0; i < 15; ++i)
    {
        guesses.push_back (std::make_unique<SourcedConnection> (guesser, f.port));
        ASSERT_TRUE (guesses.back()->send (getRequest ("/?token=WRONG" + std::to_string (i))));
    }
    ASSERT_TRUE (waitUntil ([&] { return log.count ("[SessionServer] Token brute-force -> cooldown 30s") == 1; }));
    EXPECT_EQ (f.getFrom (guesser, "/?token=" + f.code), "") << "locked out";
    EXPECT_EQ (placed(), placedBefore);

    // The right code and a wrong one on a file's path, from an address of their own: both wait.
    const char* const prober = "127.0.0.21";
    SourcedConnection right (prober, f.port), wrong (prober, f.port);
    ASSERT_TRUE (right.send (getRequest ("/assets/app.js?token=" + f.code)));
    ASSERT_TRUE (wrong.send (getRequest ("/assets/app.js?token=WRONG1")));
    // A page with the code from another address is placed at once; both probes still wait.
    EXPECT_EQ (statusLine (f.getFrom ("127.0.0.22", "/?token=" + f.code)), "HTTP/1.1 200 OK");
    EXPECT_EQ (placed(), placedBefore + 1);

    // Once a place is free they are answered alike, and nothing was counted for them.
    readers.finish (0);
    EXPECT_EQ (statusLine (right.readUntilClosed (20000)), "HTTP/1.1 200 OK");
    EXPECT_EQ (statusLine (wrong.readUntilClosed (20000)), "HTTP/1.1 200 OK");
    readers.readFast();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ (statusLine (f.getFrom (prober, "/assets/app.js?token=WRONG" + std::to_string (i))), "HTTP/1.1 200 OK") << i;

    // Fifteen upgrades with the cookie alone: refused, not counted.
    const auto cookie = cookieHeaderFrom (f.getFrom (prober, "/?token=" + f.code));
    ASSERT_FALSE (cookie.empty());
    for (int i = 0; i < 15; ++i)
    {
        SourcedConnection upgrade (prober, f.port);
        ASSERT_TRUE (upgrade.send (getRequest ("/", WsTestClient::defaultHeaders() + cookie)));
        ASSERT_EQ (statusLine (upgrade.readUntilClosed()), "HTTP/1.1 401 Unauthorized") << i;
    }
    EXPECT_EQ (statusLine (f.getFrom (prober, "/?token=" + f.code)), "HTTP/1.1 200 OK");
    EXPECT_EQ (log.count ("[SessionServer] Token brute-force -> cooldown 30s"), 1);
    EXPECT_EQ (f.getFrom (guesser, "/?token=" + f.code), "") << "still locked out";
}

// A guard given room for 1,024 addresses. Making room for new ones never ends a lock-out early, and
// never forgets a wrong code: the counts of records that give way, and the wrong codes of new
// addresses when every record is in its cool-down, go to a record shared by every address without
// one of its own. Fifteen there close the road of every such address, the right code included, so
// that rotating addresses beyond the table's reach gives no more guesses than one address has; the
// operator hears when that shared lock-out starts.
TEST (SessionServer, ALockOutOutlastsAFullGuardTable)
{
    SessionServerFixture f (true);
    f.server.setGuardedAddressesForTesting (1024);
    ASSERT_TRUE (f.start());
    const auto source = [] (int n) { return "127.0." + std::to_string (1 + n / 250) + "." + std::to_string (1 + n % 250); };
    const auto wrongCodeFrom = [&] (const std::string& from) { return statusLine (f.getFrom (from.c_str(), "/?token=WRONG1")); };
    const std::string locked = "127.0.0.2";

    for (int i = 0; i < 15; ++i)
        ASSERT_EQ (wrongCodeFrom (locked), "HTTP/1.1 401 Unauthorized") << i;
    ASSERT_EQ (wrongCodeFrom (locked), "");

    // More addresses with one wrong code each than the table holds: past its fill, fifteen more are
    // counted in the shared record, and then every new address is refused.
    int answered = 0;
    for (int n = 0; n < 1100; ++n)
    {
        const auto status = wrongCodeFrom (source (n));
        if (n < 1023)
        {
            ASSERT_EQ (status, "HTTP/1.1 401 Unauthorized") << source (n);
        }
        answered += status.empty() ? 0 : 1;
    }
    EXPECT_EQ (answered, 1023 + 15);
    EXPECT_EQ (wrongCodeFrom (locked), "") << "the lock-out holds";
    EXPECT_EQ (f.getFrom (locked.c_str(), "/?token=" + f.code), "") << "the lock-out holds";
    EXPECT_EQ (f.getFrom ("127.0.20.2", "/?token=" + f.code), "") << "the road of addresses without a record is closed";
    const auto sharedLockOut = f.waitFor ("SESSION_SHARED_LOCK_OUT");
    ASSERT_TRUE (sharedLockOut.has_value());
    EXPECT_EQ ((int) sharedLockOut->getProperty ("seconds", 0), 30);

    // Past every window and lock-out: 1,024 lock-outs of new addresses, and every address the
    // table holds is then in its cool-down. Four devices at a time (well within the places), each
    // locking out addresses of its own.
    f.clockMs = f.clockMs + 61000.0;
    constexpr int lockOuts = 1024, guessers = 4, firstLocked = 1100;
    std::atomic<int> lockedOut { 0 };
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < guessers; ++t)
            threads.emplace_back ([&, t]
            {
                for (int n = firstLocked + t; n < firstLocked + lockOuts; n += guessers)
                {
                    for (int i = 0; i < 15; ++i)
                        (void) wrongCodeFrom (source (n));
                    lockedOut += wrongCodeFrom (source (n)).empty() ? 1 : 0;
                }
            });
        for (auto& thread : threads)
            thread.join();
    }
    ASSERT_EQ (lockedOut.load(), lockOuts);
    // New addresses' wrong codes are still counted: fifteen of them, each from an address of its
    // own, and no new address is answered any more, whatever code it sends.
    for (int n = 0; n < 15; ++n)
        ASSERT_EQ (wrongCodeFrom ("127.0.30." + std::to_string (1 + n)), "HTTP/1.1 401 Unauthorized") << n;
    const std::string newcomer = "127.0.20.1";
    EXPECT_EQ (wrongCodeFrom (newcomer), "");
    EXPECT_EQ (f.getFrom (newcomer.c_str(), "/?token=" + f.code), "");
    EXPECT_EQ (wrongCodeFrom (source (firstLocked)), "");
    // Once that lock-out is over, the right code opens the page again.
    f.clockMs = f.clockMs + 31000.0;
    EXPECT_EQ (statusLine (f.getFrom (newcomer.c_str(), "/?token=" + f.code)), "HTTP/1.1 200 OK");
}


// 1,100 addresses of a venue network, one wrong code each: each has a record of its own, so a
// phone of a new address that brings the right code gets its page, and no shared lock-out starts.
TEST (SessionServer, WrongCodesFromAThousandAddressesKeepNoNewPhoneOut)
{
    SessionServerFixture f (true);
    ASSERT_TRUE (f.start());
    const auto source = [] (int n) { return "127.0." + std::to_string (1 + n / 250) + "." + std::to_string (1 + n % 250); };
    for (int n = 0; n < 1100; ++n)
        ASSERT_EQ (statusLine (f.getFrom (source (n).c_str(), "/?token=WRONG1")), "HTTP/1.1 401 Unauthorized") << source (n);
    EXPECT_EQ (statusLine (f.getFrom ("127.0.20.1", "/?token=" + f.code)), "HTTP/1.1 200 OK");
    // Thirteen more wrong codes from one of them leave it one short of its own lock-out; the next
    // starts it.
    for (int i = 0; i < 13; ++i)
        ASSERT_EQ (statusLine (f.getFrom (source (7).c_str(), "/?token=WRONG1")), "HTTP/1.1 401 Unauthorized") << i;
    EXPECT_EQ (statusLine (f.getFrom (source (7).c_str(), "/?token=WRONG1")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ (f.getFrom (source (7).c_str(), "/?token=" + f.code), "") << "its fifteenth locked it out";
    EXPECT_EQ (statusLine (f.getFrom ("127.0.20.2", "/?token=" + f.code)), "HTTP/1.1 200 OK");
    // Every answered request's end is reported after any event its code caused.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return f.count ("SESSION_CLIENT_DISCONNECTED") >= 1100 + 1 + 14 + 1; }, 20000));
    EXPECT_EQ (f.count ("SESSION_SHARED_LOCK_OUT"), 0);
}
// A device whose head comes a moment late keeps its place among those that wait in a flood of half
// heads from other addresses: a head of the address with the most waiting gives way, and an
// address's only one never gives way to another address. A head that gives way, or that does not
// arrive in time, is closed unanswered and its device sees the end.
TEST (SessionServer, ALateHeadOutlastsAFloodFromOtherAddresses)
{
    const auto address = [] (int n) { return "127.0.1." + std::to_string (n); };
    const struct { const char* name; int addresses, perAddress; } rows[] = {
        { "sixteen from each of seven addresses", 7, SessionServer::maxWaitingPerAddress },
        { "one from each of a hundred addresses", 100, 1 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CapturingLogger log;
        SessionServerFixture f;
        ASSERT_TRUE (f.start());
        // The request line (with the code) and a header; the blank line that ends the head is late.
        SourcedConnection device ("127.0.0.9", f.port);
        ASSERT_TRUE (device.send ("GET /?token=" + f.code + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        std::vector<std::unique_ptr<SourcedConnection>> flood;
        for (int a = 0; a < row.addresses; ++a)
            for (int i = 0; i < row.perAddress; ++i)
            {
                flood.push_back (std::make_unique<SourcedConnection> (address (a + 1).c_str(), f.port));
                ASSERT_TRUE (flood.back()->send ("GET /viewer.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
            }
        device.send ("\r\n");
        EXPECT_EQ (statusLine (device.readUntilClosed()), "HTTP/1.1 200 OK");
        // Past the waiting room's fill, heads of the flood were closed unanswered, and the rest are
        // once they are overdue.
        for (const auto& head : { flood.front().get(), flood.back().get() })
        {
            size_t received = 0;
            EXPECT_TRUE (head->waitUntilClosed (30000, &received));
            EXPECT_EQ (received, 0u);
        }
        EXPECT_GE (log.count ("[SessionServer] Closed a connection whose request did not arrive"), 1);
    }
}

// Eight other addresses hold every ordinary place, each asking for a large file and never reading
// it, and a new address takes every place that comes free again. A phone that opens the page with the
// code gets its page, its link and then every file of the page, asked for as a browser asks (with
// the cookie the page's answer set, without the code), six at once; without the cookie no file of
// it is answered. Once the places are free, files need neither code nor cookie.
TEST (SessionServer, APageServedWithTheCodeLoadsEveryFileWhileOtherAddressesHoldEveryPlace)
{
    CapturingLogger log;
    TempFolder dist;
    ASSERT_TRUE (writeDist (dist));
    std::vector<std::pair<std::string, std::string>> pageFiles;
    for (int i = 0; i < 8; ++i)
    {
        pageFiles.push_back ({ "/assets/part" + std::to_string (i) + ".js", "console.log(" + std::to_string (i) + ");" + std::string ((size_t) (3000 * i), 'x') });
        ASSERT_TRUE ((dist / pageFiles.back().first.substr (1)).replaceWithText (pageFiles.back().second));
    }
    SessionServerFixture f (true); // on a clock that stands still, the holders never reach their stall bound
    f.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (f.start());

    std::vector<std::unique_ptr<SourcedConnection>> holders;
    // Takes every free ordinary place, each from an address of its own: the places of the holders
    // that gave way to make room.
    const auto holdEveryPlace = [&]
    {
        while ((int) holders.size() < SessionServer::maxInHttp + log.count (displacedLine))
        {
            holders.push_back (std::make_unique<SourcedConnection> (("127.0.2." + std::to_string (holders.size() + 1)).c_str(), f.port));
            ASSERT_TRUE (holders.back()->send (getRequest ("/assets/large.bin")));
            ASSERT_TRUE (answerHasBegun (*holders.back()));
        }
    };
    holdEveryPlace();

    const char* const phone = "127.0.0.50";
    const auto cookieHeader = [] (const std::string& value) { return "Cookie: theme=dark; " + std::string (SessionServer::cookieName) + "=" + value + "\r\n"; };

    const auto page = f.getFrom (phone, "/?token=" + f.code);
    ASSERT_EQ (statusLine (page), "HTTP/1.1 200 OK");
    EXPECT_EQ (bodyOf (page), "<html>viewer</html>");
    const std::string setCookie = "\r\nSet-Cookie: " + std::string (SessionServer::cookieName) + "=";
    const auto cookieAt = page.find (setCookie);
    ASSERT_NE (cookieAt, std::string::npos) << page;
    const auto cookie = page.substr (cookieAt + setCookie.size(), 32);
    const std::string cookieEnd = "; Path=/; HttpOnly; SameSite=Strict\r\n\r\n"; // the head's last line
    EXPECT_EQ (page.substr (cookieAt + setCookie.size() + 32, cookieEnd.size()), cookieEnd);
    EXPECT_EQ (cookie.find_first_not_of ("0123456789abcdef"), std::string::npos);

    holdEveryPlace();
    SourcedConnection link (phone, f.port);
    ASSERT_TRUE (link.send (getRequest ("/?token=" + f.code, WsTestClient::defaultHeaders())));
    EXPECT_EQ (statusLine (link.readHead()), "HTTP/1.1 101 Switching Protocols");

    // The page's files, six at once and then the rest, the places held again before each wave.
    for (size_t first = 0; first < pageFiles.size(); first += (size_t) SessionServer::maxInHttpPerAddress)
    {
        holdEveryPlace();
        const auto end = std::min (pageFiles.size(), first + (size_t) SessionServer::maxInHttpPerAddress);
        std::vector<std::unique_ptr<SourcedConnection>> wave;
        for (size_t i = first; i < end; ++i)
            wave.push_back (std::make_unique<SourcedConnection> (phone, f.port));
        for (size_t i = first; i < end; ++i)
            ASSERT_TRUE (wave[i - first]->send (getRequest (pageFiles[i].first, cookieHeader (cookie))));
        for (size_t i = first; i < end; ++i)
        {
            SCOPED_TRACE (pageFiles[i].first);
            const auto answer = wave[i - first]->readUntilClosed();
            EXPECT_EQ (statusLine (answer), "HTTP/1.1 200 OK");
            EXPECT_EQ (bodyOf (answer), pageFiles[i].second);
        }
    }

    // The cookie only finds a place: it opens no page without the code.
    holdEveryPlace();
    EXPECT_EQ (statusLine (f.getFrom (phone, "/", cookieHeader (cookie))), "HTTP/1.1 401 Unauthorized");

    // With every kept place held by large answers with the cookie, the phone's next file takes the
    // place of an answer without the code.
    holdEveryPlace();
    std::vector<std::unique_ptr<SourcedConnection>> ownLarge;
    for (int i = 0; i < SessionServer::maxKeptPlaces; ++i)
    {
        ownLarge.push_back (std::make_unique<SourcedConnection> (("127.0.6." + std::to_string (1 + i / SessionServer::maxInHttpPerAddress)).c_str(), f.port));
        ASSERT_TRUE (ownLarge.back()->send (getRequest ("/assets/large.bin", cookieHeader (cookie))));
        ASSERT_TRUE (answerHasBegun (*ownLarge.back()));
    }
    const auto displacedBefore = log.count (displacedLine);
    const auto file = f.getFrom (phone, pageFiles[2].first, cookieHeader (cookie));
    EXPECT_EQ (statusLine (file), "HTTP/1.1 200 OK");
    EXPECT_EQ (bodyOf (file), pageFiles[2].second);
    EXPECT_EQ (log.count (displacedLine), displacedBefore + 1);
    ownLarge.clear();

    holders.clear();
    EXPECT_TRUE (waitUntil ([&] { return statusLine (f.getFrom ("127.0.0.4", "/assets/app.js")) == "HTTP/1.1 200 OK"; }));
    EXPECT_EQ (statusLine (f.getFrom (phone, pageFiles[1].first)), "HTTP/1.1 200 OK");
}

// Devices with the cookie that never read hold every ordinary and kept place, each address within
// its share, and pages asked for with the code (a viewer larger than the kernel's buffers) hold
// the places for letting phones in. None of them gives way to a new phone for being slow: the
// phone's link waits until they are cut by their stall bound, and then the phone gets its link,
// its page and its file.
TEST (SessionServer, APhoneWithTheCodeGetsItsPageAndLinkWhenEveryPlaceIsHeld)
{
    CapturingLogger log;
    TempFolder dist;
    ASSERT_TRUE (writeDist (dist));
    const std::string largeViewer (largeFileBytes, 'v');
    ASSERT_TRUE ((dist / "viewer.html").replaceWithData (largeViewer.data(), largeViewer.size()));
    SessionServerFixture f (true); // on a clock that stands still no answer is cut
    f.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (f.start());

    std::string cookie;
    {
        SourcedConnection page ("127.0.0.2", f.port);
        ASSERT_TRUE (page.send (getRequest ("/?token=" + f.code)));
        cookie = cookieHeaderFrom (page.readHead());
        ASSERT_FALSE (cookie.empty());
    } // the rest of the page is not read: its answer ends
    ASSERT_TRUE (runMessageLoopUntil ([&] { return f.count ("SESSION_CLIENT_DISCONNECTED") == 1; }, 20000));

    std::vector<std::unique_ptr<SourcedConnection>> held;
    const auto send = [&] (const std::string& from, const std::string& request)
    {
        held.push_back (std::make_unique<SourcedConnection> (from.c_str(), f.port));
        return held.back()->send (request);
    };
    const auto places = SessionServer::maxInHttp + SessionServer::maxKeptPlaces;
    for (int i = 0; i < places; ++i)
    {
        ASSERT_TRUE (send ("127.0.3." + std::to_string (1 + i / SessionServer::maxInHttpPerAddress), getRequest ("/assets/large.bin", cookie)));
        ASSERT_TRUE (answerHasBegun (*held.back())) << i;
    }
    for (int i = 0; i < SessionServer::maxDoorPlaces; ++i)
    {
        ASSERT_TRUE (send ("127.0.4." + std::to_string (1 + i), getRequest ("/?token=" + f.code)));
        ASSERT_TRUE (answerHasBegun (*held.back())) << i;
    }
    EXPECT_EQ (log.count ("[SessionServer] New client connection: "), 1 + places + SessionServer::maxDoorPlaces);

    const char* const phone = "127.0.0.9";
    SourcedConnection link (phone, f.port);
    ASSERT_TRUE (link.send (getRequest ("/?token=" + f.code, WsTestClient::defaultHeaders())));
    // The holders take nothing past the stall bound: every one of them is cut, and the link that
    // waited is answered.
    ASSERT_TRUE (cutStalledAnswers (f, log, places + SessionServer::maxDoorPlaces)) << log.text();
    EXPECT_EQ (statusLine (link.readHead()), "HTTP/1.1 101 Switching Protocols");

    SourcedConnection page (phone, f.port);
    ASSERT_TRUE (page.send (getRequest ("/?token=" + f.code)));
    const auto pageAnswer = page.readUntilClosed();
    EXPECT_EQ (statusLine (pageAnswer), "HTTP/1.1 200 OK");
    EXPECT_EQ (bodyOf (pageAnswer).size(), largeFileBytes);
    SourcedConnection file (phone, f.port);
    ASSERT_TRUE (file.send (getRequest ("/assets/app.js", cookieHeaderFrom (pageAnswer))));
    EXPECT_EQ (statusLine (file.readUntilClosed()), "HTTP/1.1 200 OK");
    EXPECT_EQ (log.count ("to make room"), 0) << log.text();
}

// Every spelling of a request-target, through the server: a path is decoded once and then judged
// as its plain form is, a target that is not a path from "/" is refused, and no spelling reaches
// the viewer without the code or a file outside the plain ones.
TEST (SessionServer, RequestTargetsAreDecodedOnceAndNoSpellingReachesAPageWithoutTheCode)
{
    TempFolder outside, dist;
    ASSERT_TRUE ((outside / "secret.txt").replaceWithText ("secret"));
    ASSERT_TRUE ((dist / "viewer.html").replaceWithText ("<html>viewer</html>") && (dist / "index.html").replaceWithText ("<html>index</html>")
                 && (dist / "assets").createDirectory() && (dist / "assets/app.js").replaceWithText ("app") && (dist / "assets/app x.js").replaceWithText ("spaced")
                 && (dist / "assets/%41.js").replaceWithText ("decoded once") && (dist / "assets/A.js").replaceWithText ("decoded twice")
                 && (dist / ".env").replaceWithText ("KEY=1"));
    // A link inside the folder to the viewer, and a way out of it.
    ASSERT_EQ (::symlink ((dist / "viewer.html").getFullPathName().toRawUTF8(), (dist / "assets/v.html").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (outside.folder().getFullPathName().toRawUTF8(), (dist / "out").getFullPathName().toRawUTF8()), 0);
    SessionServerFixture f;
    f.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (f.start());

    const std::string viewer = "<html>viewer</html>";
    // Each target is asked for without the code and with it; a page needs it, nothing else changes with it.
    const struct { std::string target; int status; std::string body; bool page; } rows[] = {
        { "/assets/app.js", 200, "app", false },
        { "/assets/app%20x.js", 200, "spaced", false },
        { "/assets/%61pp.js", 200, "app", false },
        { "/assets%2Fapp.js", 200, "app", false }, // a decoded "/" is a separator like any other, checked like any other
        { "/assets/%2541.js", 200, "decoded once", false },
        { "/", 200, viewer, true },
        { "/viewer.html", 200, viewer, true },
        { "/index.html", 200, viewer, true },
        { "/viewer%2Ehtml", 200, viewer, true },
        { "/%76iewer%2ehtml", 200, viewer, true },
        { "/index%2Ehtml", 200, viewer, true },
        // Not a path from "/": refused whatever it names.
        { "viewer.html", 400, "", false },
        { "index.html", 400, "", false },
        { "./viewer.html", 400, "", false },
        { "%2Fviewer.html", 400, "", false },
        { "http://127.0.0.1/viewer.html", 400, "", false },
        { "*", 400, "", false },
        // Bytes no path may hold once decoded.
        { "/viewer.html%00", 400, "", false },
        { "/assets/%C3.js", 400, "", false },
        // Other ways to the viewer, out of the folder, or to a hidden file.
        { "//viewer.html", 404, "", false },
        { "/%2Fviewer.html", 404, "", false },
        { "/assets/v.html", 404, "", false },
        { "/assets/%2E%2E/viewer.html", 404, "", false },
        { "/out/secret.txt", 404, "", false },
        { "/%2E%2E/secret.txt", 404, "", false },
        { "/assets%2F..%2F..%2Fsecret.txt", 404, "", false },
        { "/out%2F..%2Fout%2Fsecret.txt", 404, "", false },
        { "/%2Eenv", 404, "", false },
        { "/assets%5Capp.js", 404, "", false },
        { "/assets\\app.js", 404, "", false },
        { "/assets/%252E%252E/viewer.html", 404, "", false },
    };
    const auto statusOf = [] (const std::string& answer) { return answer.size() > 12 ? std::atoi (answer.substr (9, 3).c_str()) : 0; };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.target);
        const auto withCode = row.target + (row.target.find ('?') == std::string::npos ? "?" : "&") + "token=" + f.code;
        const auto without = f.get (row.target);
        if (row.page)
        {
            EXPECT_EQ (statusOf (without), 401);
            EXPECT_EQ (without.find (viewer), std::string::npos);
        }
        else
        {
            EXPECT_EQ (statusOf (without), row.status);
            EXPECT_EQ (bodyOf (without), row.body);
        }
        const auto with = f.get (withCode);
        EXPECT_EQ (statusOf (with), row.status);
        EXPECT_EQ (bodyOf (with), row.body);
    }
    // A code after an empty path is not a page's.
    EXPECT_EQ (statusOf (f.get ("?token=" + f.code)), 400);
}

// HEAD is answered with the status and head lines GET gets, Content-Length included, and no body.
TEST (SessionServer, HeadGetsTheHeadOfGetWithoutItsBody)
{
    TempFolder dist;
    ASSERT_TRUE (writeDist (dist));
    SessionServerFixture withDist, withoutDist;
    withDist.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (withDist.start() && withoutDist.start());
    const struct { SessionServerFixture& f; std::string target; } rows[] = {
        { withDist, "/assets/app.js" },          { withDist, "/assets/large.bin" }, { withDist, "/?token=" + withDist.code },
        { withDist, "/viewer.html" },            { withDist, "/missing.js" },       { withDist, "viewer.html" },
        { withoutDist, "/?token=" + withoutDist.code }, // the built-in viewer
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.target);
        const auto get = row.f.get (row.target);
        const auto head = httpExchange (row.f.port, "HEAD " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto headEnd = get.find ("\r\n\r\n");
        ASSERT_NE (headEnd, std::string::npos);
        EXPECT_EQ (head, get.substr (0, headEnd + 4));
        const auto length = head.find ("Content-Length: " + std::to_string (get.size() - headEnd - 4) + "\r\n");
        EXPECT_NE (length, std::string::npos);
    }
}

// Slow readers of a large file each hold a piece of it, not the whole: the process grows by far
// less than the readers times the file.
TEST (SessionServer, FileAnswersHoldAPieceOfTheFileInMemory)
{
    TempFolder dist;
    ASSERT_TRUE (writeDist (dist));
    SessionServerFixture f (true); // on a clock that stands still, no reader reaches its stall bound
    f.server.setDistFolderForTesting (dist.folder());
    ASSERT_TRUE (f.start());
    // One warm-up answer, so the server's first answer costs nothing in what is measured.
    EXPECT_EQ (statusLine (f.get ("/assets/app.js")), "HTTP/1.1 200 OK");

    const auto residentBeforeKb = processStatusKb ("VmRSS");
    SlowReaders readers (f.port);
    const int count = SessionServer::maxInHttp;
    for (int i = 0; i < count; ++i)
        readers.open (("127.0.3." + std::to_string (i + 1)).c_str());
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE (waitUntil ([&] { return readers.received ((size_t) i) > 0; })) << i;
    const auto grownMiB = (double) (processStatusKb ("VmRSS") - residentBeforeKb) / 1024.0;
    std::cout << count << " readers of a " << (largeFileBytes >> 20) << " MiB file: resident memory grew by " << grownMiB << " MiB" << std::endl;
    EXPECT_LT (grownMiB, (double) (count * (int) (largeFileBytes >> 20)) / 4.0);
    for (int i = 0; i < count; ++i)
        EXPECT_FALSE (readers.ended ((size_t) i)) << i;
}

// A file that shrinks or grows while it is sent ends its answer's connection where it is: the
// device gets the bytes the file had, fewer than the length the head gave, never a body that looks
// whole.
TEST (SessionServer, AFileChangedDuringItsAnswerEndsTheConnection)
{
    constexpr size_t fileBytes = (size_t) 24 << 20; // more than the kernel buffers between the two ends
    for (const bool shrinks : { true, false })
    {
        SCOPED_TRACE (shrinks ? "shrinks" : "grows");
        CapturingLogger log;
        TempFolder dist;
        std::string original (fileBytes, '\0');
        for (size_t i = 0; i < original.size(); ++i)
            original[i] = (char) (i % 251);
        ASSERT_TRUE ((dist / "viewer.html").replaceWithText ("<html>viewer</html>") && (dist / "changing.bin").replaceWithData (original.data(), original.size()));
        SessionServerFixture f (true);
        f.server.setDistFolderForTesting (dist.folder());
        ASSERT_TRUE (f.start());

        SourcedConnection reader ("127.0.0.1", f.port);
        ASSERT_TRUE (reader.send (getRequest ("/changing.bin")));
        const auto head = reader.readHead();
        ASSERT_NE (head.find ("\r\nContent-Length: " + std::to_string (fileBytes) + "\r\n"), std::string::npos) << head;
        const auto path = (dist / "changing.bin").getFullPathName();
        if (shrinks)
            ASSERT_EQ (::truncate (path.toRawUTF8(), 1 << 20), 0);
        else
            ASSERT_TRUE ((dist / "changing.bin").appendData ("more", 4));

        std::string body;
        ASSERT_TRUE (reader.drain (30000, &body)) << "the connection ends";
        EXPECT_LT (body.size(), fileBytes);
        EXPECT_TRUE (original.compare (0, body.size(), body) == 0) << "the body is the file as it was, up to where it stops";
        EXPECT_EQ (log.count ("[SessionServer] Ended an answer whose file changed or failed while it was sent: "), 1) << log.text();
    }
}

TEST (SessionServer, HandshakeChecksAndAnswers)
{
    CapturingLogger log;
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    const auto keyHeader = std::string ("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    const struct { std::string target, headers, answer; } cases[] = {
        { "/", WsTestClient::defaultHeaders(), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" },
        { "/?token=" + f.code, WsTestClient::defaultHeaders (""), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" },
        { "/?token=" + f.code, "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + keyHeader, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" },
        { "/?token=" + f.code, WsTestClient::defaultHeaders ("8"),
          "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" },
        { "/any/path?token=" + f.code, "upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\nsec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.headers);
        WsTestClient client;
        client.open (f.port, c.target, c.headers);
        EXPECT_EQ (client.responseHead, c.answer);
    }
    EXPECT_EQ (log.count ("[SessionServer] Rejected WS upgrade (bad/missing token)"), 1);
}

TEST (SessionServer, IllFormedNameRoleOrPathBytesAreRefusedAndServingGoesOn)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const auto upgrade = WsTestClient::defaultHeaders();
    const struct { const char* name; std::string target, headers; } rows[] = {
        // A stray byte before a long run once wrote past the name's block and ended the program.
        { "escaped stray byte in the name", "/?name=%80" + std::string (3000, 'A'), {} },
        { "name cut inside a sequence", "/?name=AB%C3", {} },
        { "NUL in the name", "/?name=a%00b", {} },
        { "surrogate in the name", "/?name=%ED%A0%80", {} },
        { "raw stray byte in the role", "/?role=\x80viewer", {} },
        { "raw lead byte ending the path", "/song.wa\xc3", {} },
        { "stray byte in the name, with the code", "/?token=" + f.code + "&name=%80" + std::string (3000, 'A'), {} },
        { "stray byte in the name of an upgrade with the code", "/?token=" + f.code + "&name=%80", upgrade },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (f.get (row.target, row.headers), badRequest);
        EXPECT_EQ (statusLine (f.get ("/?token=" + f.code)), "HTTP/1.1 200 OK") << "the server goes on serving";
    }

    // Well-formed bytes beyond ASCII still pass.
    WsTestClient phone;
    ASSERT_EQ (phone.open (f.port, "/?token=" + f.code + "&role=lector\xc3\xb1&name=%C3%91and%C3%BA"), 101);
    phone.send (R"({"type":"IDENTIFY","name":"x"})");
    const auto request = f.waitFor ("SESSION_CLIENT_REQUEST");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->getProperty ("requestedRole", {}).toString(), juce::String::fromUTF8 ("lector\xc3\xb1"));
}

TEST (SessionServer, OversizedMessagesAreIgnoredAndTheLinkGoesOn)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    const auto members = [] (int n)
    {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += ",\"k" + std::to_string (i) + "\":0";
        return text;
    };
    const auto repeated = [] (const std::string& piece, int n)
    {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += piece;
        return text;
    };
    const auto manyMembers = R"({"type":"IDENTIFY","name":"huge")" + members (80000) + "}";
    const auto membersAtTheCap = R"({"type":"IDENTIFY","name":"at the cap")" + members (254) + "}";

    const struct { const char* name; std::string message; } refused[] = {
        { "an object of 80,000 members (849 KiB)", manyMembers },
        { "an object of 257 members", R"({"type":"IDENTIFY","name":"over the cap")" + members (255) + "}" },
        { "an array of 16,385 elements", R"({"type":"IDENTIFY","name":"long","x":[0)" + repeated (",0", 16384) + "]}" },
        { "nesting 65 deep", R"({"type":"IDENTIFY","name":"deep","x":)" + std::string (64, '[') + std::string (64, ']') + "}" },
    };
    WsTestClient device;
    ASSERT_EQ (device.open (f.port, "/?token=" + f.code), 101);
    for (const auto& row : refused)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (device.send (row.message));
    }
    // The first IDENTIFY that counts is the one after them: the link read past every refused one.
    ASSERT_TRUE (device.send (membersAtTheCap));
    const auto request = f.waitFor ("SESSION_CLIENT_REQUEST");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->getProperty ("clientName", {}).toString(), "at the cap");
    EXPECT_EQ (f.count ("SESSION_CLIENT_REQUEST"), 1);
    EXPECT_EQ (statusLine (f.get ("/?token=" + f.code)), "HTTP/1.1 200 OK");
}

TEST (SessionServer, DevicesIdentifyAreAdmittedAndFollowBroadcasts)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());

    WsTestClient phone;
    ASSERT_EQ (phone.open (f.port, "/?token=" + f.code + "&role=controller&name=J+P%C3%A9rez"), 101);
    phone.send (R"({"type":"IDENTIFY","name":""})");
    const auto request = f.waitFor ("SESSION_CLIENT_REQUEST");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->getProperty ("clientName", {}).toString(), "Dispositivo"); // IDENTIFY's empty name replaces the URL's
    EXPECT_EQ (request->getProperty ("requestedRole", {}).toString(), "controller"); // the URL's role stays without a role key
    const auto id = request->getProperty ("clientId", {}).toString();
    EXPECT_TRUE (juce::Uuid (id).toDashedString() == id && id.length() == 36) << id;

    phone.send (R"({"type":"IDENTIFY","name":"Other","role":"viewer"})"); // ignored
    f.server.broadcast ("not yet admitted");
    f.server.sendToClient (id, "direct");
    EXPECT_EQ (phone.nextText(), "direct");

    f.server.approveClient (id, true);
    EXPECT_EQ (phone.nextText(), R"({"type":"APPROVED","role":"controller"})");
    const auto connected = f.waitFor ("SESSION_CLIENT_CONNECTED");
    ASSERT_TRUE (connected.has_value());
    EXPECT_EQ (platform::toCompactJson (*connected),
               R"({"action":"SESSION_CLIENT_CONNECTED","clientId":")" + id + R"(","clientName":"Dispositivo","clientRole":"controller"})");
    EXPECT_EQ (f.count ("SESSION_CLIENT_REQUEST"), 1);

    f.server.broadcast ("section one");
    EXPECT_EQ (phone.nextText(), "section one");

    // Commands from an admitted controller, whatever their value.
    for (const auto& command : { std::string (R"({"op":"play"})"), std::string (R"("next")"), std::string ("42") })
    {
        SCOPED_TRACE (command);
        phone.send (R"({"type":"COMMAND","commandId":"c1","command":)" + command + "}");
        const auto event = f.waitFor ("SESSION_REMOTE_COMMAND");
        ASSERT_TRUE (event.has_value());
        EXPECT_EQ (platform::toCompactJson (event->getProperty ("command", {})), command);
        EXPECT_EQ (event->getProperty ("clientId", {}).toString(), id);
    }

    // Heartbeats go to admitted devices.
    EXPECT_EQ (phone.nextText (5000, false), R"({"type":"HEARTBEAT"})");
}

TEST (SessionServer, ViewersAndCapitalisedControllersCannotCommand)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    auto viewer = f.join ("V", "viewer");
    auto capital = f.join ("C", "Controller");
    auto quoted = f.join ("Q", R"(ctl","x":"y)");
    ASSERT_TRUE (viewer && capital && quoted);
    for (auto* device : { viewer.get(), capital.get() })
    {
        f.server.approveClient (device->id, true);
        ASSERT_TRUE (device->client.nextText().has_value());
        device->client.send (R"({"type":"COMMAND","commandId":"x","command":1})");
    }

    // A role with a quote stays one JSON string.
    f.server.approveClient (quoted->id, true);
    const auto approved = parsed (quoted->client.nextText());
    ASSERT_TRUE (approved.isObject());
    EXPECT_EQ (approved.getProperty ("role", {}).toString(), R"(ctl","x":"y)");
    EXPECT_EQ (approved.getDynamicObject()->getProperties().size(), 2);

    // A round trip through both devices: their commands were handled before this answer.
    f.server.sendToClient (viewer->id, "sync");
    EXPECT_EQ (viewer->client.nextText(), "sync");
    runMessageLoopFor (200);
    EXPECT_EQ (f.count ("SESSION_REMOTE_COMMAND"), 0);
}

TEST (SessionServer, ControlFramesAndFragments)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    WsTestClient device;
    ASSERT_EQ (device.open (f.port, "/?token=" + f.code), 101);

    device.send ("are you there", platform::wire::opcode::ping);
    auto pong = device.next();
    EXPECT_EQ (pong.outcome, Outcome::pong);
    EXPECT_EQ (pong.payload, "are you there");

    device.send (""); // an empty message keeps the link
    static const uint8_t mask[4] = { 1, 2, 3, 4 };
    auto first = platform::wire::encodeFrame (platform::wire::opcode::text, R"({"type":"IDEN)", mask);
    auto middle = platform::wire::encodeFrame (platform::wire::opcode::continuation, R"(TIFY","name":"Fr)", mask);
    first[0] = (char) (first[0] & 0x7f);
    middle[0] = (char) (middle[0] & 0x7f);
    device.sendRaw (first + platform::wire::encodeFrame (platform::wire::opcode::ping, "p", mask) + middle
                    + platform::wire::encodeFrame (platform::wire::opcode::continuation, R"(agments"})", mask));
    EXPECT_EQ (device.next().outcome, Outcome::pong);
    const auto request = f.waitFor ("SESSION_CLIENT_REQUEST");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->getProperty ("clientName", {}).toString(), "Fragments");
    const auto id = request->getProperty ("clientId", {}).toString();

    // The device's close is echoed after the final flush; then the link ends and is reported.
    f.server.sendToClient (id, "last words");
    EXPECT_EQ (device.nextText(), "last words");
    device.sendRaw (platform::wire::encodeFrame (platform::wire::opcode::close, std::string ("\x03\xe8", 2), mask));
    const auto echoed = device.next();
    EXPECT_EQ (echoed.outcome, Outcome::close);
    EXPECT_EQ (echoed.payload, std::string ("\x03\xe8", 2));
    EXPECT_TRUE (device.waitUntilClosed());
    EXPECT_TRUE (f.waitFor ("SESSION_CLIENT_DISCONNECTED", [&] (const juce::var& v) { return v.getProperty ("clientId", {}).toString() == id; }));
}

// A device must mask its frames: an unmasked one fails the link with 1002. A close whose reason is
// not UTF-8 is answered 1007 rather than echoed.
TEST (SessionServer, UnmaskedFramesAndIllFormedCloseReasonsAreRefused)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    static const uint8_t mask[4] = { 5, 6, 7, 8 };
    const struct { const char* name; std::string bytes; std::string closePayload; } cases[] = {
        { "unmasked identification", platform::wire::encodeFrame (platform::wire::opcode::text, R"({"type":"IDENTIFY","name":"Bare"})"),
          std::string ("\x03\xea", 2) },
        { "unmasked ping", platform::wire::encodeFrame (platform::wire::opcode::ping, "p"), std::string ("\x03\xea", 2) },
        { "close with a stray byte in its reason", platform::wire::encodeFrame (platform::wire::opcode::close, "\x03\xe8" "bye\x80", mask),
          std::string ("\x03\xef", 2) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WsTestClient device;
        ASSERT_EQ (device.open (f.port, "/?token=" + f.code), 101);
        ASSERT_TRUE (device.sendRaw (c.bytes));
        const auto closeFrame = device.next();
        EXPECT_EQ (closeFrame.outcome, Outcome::close);
        EXPECT_EQ (closeFrame.payload, c.closePayload);
        EXPECT_TRUE (device.waitUntilClosed());
    }
}

TEST (SessionServer, OversizedAndHalfFinishedFramesEndTheLink)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());

    WsTestClient big;
    ASSERT_EQ (big.open (f.port, "/?token=" + f.code), 101);
    static const uint8_t mask[4] = { 9, 8, 7, 6 };
    big.sendRaw (platform::wire::encodeFrame (platform::wire::opcode::text, std::string (1048577, 'x'), mask).substr (0, 14));
    const auto closeFrame = big.next();
    EXPECT_EQ (closeFrame.outcome, Outcome::close);
    EXPECT_EQ (closeFrame.payload, std::string ("\x03\xf1", 2)); // 1009
    EXPECT_TRUE (big.waitUntilClosed());

    // The largest allowed message (1 MiB exactly) arrives whole: a controller's command that the
    // server reports with its value.
    auto device = f.join ("Phone", "controller");
    ASSERT_TRUE (device);
    f.server.approveClient (device->id, true);
    ASSERT_TRUE (device->client.nextText().has_value());
    const std::string head = R"({"type":"COMMAND","commandId":"big","command":")";
    const std::string value (1048576 - head.size() - 2, 'y');
    const auto largest = head + value + "\"}";
    ASSERT_EQ (largest.size(), 1048576u);
    device->client.send (largest);
    const auto command = f.waitFor ("SESSION_REMOTE_COMMAND");
    ASSERT_TRUE (command.has_value());
    EXPECT_EQ (command->getProperty ("commandId", {}).toString(), "big");
    EXPECT_EQ (command->getProperty ("command", {}).toString().toStdString(), value);
    f.server.sendToClient (device->id, "still here");
    EXPECT_EQ (device->client.nextText(), "still here");

    // Half a frame, then silence: the link ends at the frame's stall bound.
    device->client.sendRaw (platform::wire::encodeFrame (platform::wire::opcode::text, "abcdef", mask).substr (0, 5));
    EXPECT_TRUE (device->client.waitUntilClosed (20000));
}

// A frame is read for as long as its bytes keep coming, on the server's clock: one that stops, or
// trickles below the floor, closes its link with 1008; one arriving slowly but steadily over far
// longer than both bounds is taken whole. A link that has not identified is closed at its time to
// identify, in the middle of a frame too.
TEST (SessionServer, AFrameIsReadWhileItsBytesKeepComing)
{
    CapturingLogger log;
    SessionServerFixture f (true);
    ASSERT_TRUE (f.start());
    static const uint8_t mask[4] = { 3, 1, 4, 1 };
    const std::string policyClose ("\x03\xf0", 2);
    const std::string unfinished = "[SessionServer] Closed a link whose frame did not come whole in time: ";

    // Sends `frame` a piece at a time, each taken by the server before its clock moves on by
    // `stepMs`, until the frame is sent or (for a device the server sends nothing else) the server
    // answers with its close; how much of the clock passed.
    const auto sendPaced = [&] (WsTestClient& client, const std::string& frame, size_t pieceBytes, double stepMs, bool untilClosed = true)
    {
        const auto fd = client.socket->getRawSocketHandle();
        const auto answered = [&] { return untilClosed && client.socket->waitUntilReady (true, 0) != 0; };
        double passedMs = 0.0;
        for (size_t at = 0; at < frame.size() && ! answered(); at += pieceBytes)
        {
            if (! client.sendRaw (frame.substr (at, pieceBytes)) || ! waitUntil ([&] { return unreadAtServer (fd) == 0 || answered(); }))
                break;
            f.clockMs = f.clockMs + stepMs;
            passedMs += stepMs;
            // The server looks at its clock within a pass (50 ms) once it has taken every byte.
            if (untilClosed)
                waitUntil (answered, 50);
        }
        return passedMs;
    };

    // Honest: a command of 256 KiB at 4 KiB a second of the server's clock, 64 s in all.
    auto controller = f.join ("Phone", "controller");
    ASSERT_TRUE (controller);
    f.server.approveClient (controller->id, true);
    ASSERT_TRUE (controller->client.nextText().has_value());
    const std::string head = R"({"type":"COMMAND","commandId":"slow","command":")";
    const std::string value ((size_t) (256 << 10) - head.size() - 2, 'v');
    const auto command = platform::wire::encodeFrame (platform::wire::opcode::text, head + value + "\"}", mask);
    EXPECT_GT (sendPaced (controller->client, command, 4096, 1000.0, false), SessionServer::frameStallMs + SessionServer::frameFloorWindowMs);
    const auto delivered = f.waitFor ("SESSION_REMOTE_COMMAND");
    ASSERT_TRUE (delivered.has_value());
    EXPECT_EQ (delivered->getProperty ("command", {}).toString().toStdString(), value);
    f.server.sendToClient (controller->id, "still here");
    EXPECT_EQ (controller->client.nextText(), "still here");

    // A frame that stops: closed once its stall bound has passed, not before.
    auto stopping = f.join ("Stopping");
    ASSERT_TRUE (stopping);
    sendPaced (stopping->client, platform::wire::encodeFrame (platform::wire::opcode::text, "abcdef", mask).substr (0, 5), 5, 0.0);
    f.clockMs = f.clockMs + SessionServer::frameStallMs - 500.0;
    runMessageLoopFor (300);
    EXPECT_EQ (stopping->client.socket->waitUntilReady (true, 0), 0) << "open, and told nothing yet";
    f.clockMs = f.clockMs + 1000.0;
    auto closeFrame = stopping->client.next();
    EXPECT_EQ (closeFrame.outcome, Outcome::close);
    EXPECT_EQ (closeFrame.payload, policyClose);
    EXPECT_TRUE (stopping->client.waitUntilClosed());

    // A frame that trickles, a byte a second: never stalled, yet below the floor once a window has passed.
    auto trickling = f.join ("Trickling");
    ASSERT_TRUE (trickling);
    const auto trickled = sendPaced (trickling->client, platform::wire::encodeFrame (platform::wire::opcode::text, std::string (4000, 't'), mask), 1, 1000.0);
    EXPECT_GE (trickled, SessionServer::frameFloorWindowMs);
    EXPECT_LT (trickled, SessionServer::frameFloorWindowMs + 3000.0);
    closeFrame = trickling->client.next();
    EXPECT_EQ (closeFrame.outcome, Outcome::close);
    EXPECT_EQ (closeFrame.payload, policyClose);
    EXPECT_TRUE (trickling->client.waitUntilClosed());
    EXPECT_EQ (log.count (unfinished), 2) << log.text();

    // A link that has not identified, its frame moving well within the frame's bounds: closed at its
    // time to identify.
    WsTestClient silent;
    ASSERT_EQ (silent.open (f.port, "/?token=" + f.code), 101);
    const auto identifiedLate = sendPaced (silent, platform::wire::encodeFrame (platform::wire::opcode::text, std::string (200, 'i'), mask), 8, 1000.0);
    EXPECT_GT (identifiedLate, SessionServer::identifyWithinMs);
    EXPECT_LT (identifiedLate, SessionServer::identifyWithinMs + 3000.0);
    closeFrame = silent.next();
    EXPECT_EQ (closeFrame.outcome, Outcome::close);
    EXPECT_EQ (closeFrame.payload, policyClose);
    EXPECT_TRUE (silent.waitUntilClosed());
    EXPECT_EQ (log.count ("[SessionServer] Closed a link that did not identify in time: "), 1);
}

TEST (SessionServer, RefusedAndRemovedDevicesGetTheirMessageThenClose1008)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    auto refused = f.join ("R");
    auto kicked = f.join ("K");
    ASSERT_TRUE (refused && kicked);

    f.server.approveClient (refused->id, false);
    EXPECT_EQ (refused->client.nextText(), R"({"type":"REJECTED"})");
    auto closeFrame = refused->client.next();
    EXPECT_EQ (closeFrame.outcome, Outcome::close);
    EXPECT_EQ (closeFrame.payload, std::string ("\x03\xf0", 2));
    EXPECT_TRUE (refused->client.waitUntilClosed());
    EXPECT_TRUE (f.waitFor ("SESSION_CLIENT_DISCONNECTED", [&] (const juce::var& v) { return v.getProperty ("clientId", {}).toString() == refused->id; }));
    EXPECT_EQ (f.count ("SESSION_CLIENT_CONNECTED"), 0);

    f.server.approveClient (kicked->id, true);
    EXPECT_TRUE (kicked->client.nextText().has_value());
    f.server.broadcast ("before");
    f.server.kickClient (kicked->id);
    f.server.broadcast ("after the kick"); // may still go out before the link ends: KICKED is the last the device is told
    std::vector<std::string> received;
    while (auto text = kicked->client.nextText())
        received.push_back (*text);
    ASSERT_FALSE (received.empty());
    EXPECT_NE (std::find (received.begin(), received.end(), R"({"type":"KICKED"})"), received.end());
    EXPECT_TRUE (kicked->client.waitUntilClosed());

    // Unknown ids change nothing.
    f.server.approveClient ("no-such-id", true);
    f.server.kickClient ("no-such-id");
    f.server.sendToClient ("no-such-id", "x");
}

TEST (SessionServer, AStalledDeviceKeepsTheSixtyFourNewestMessages)
{
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    auto device = f.join();
    ASSERT_TRUE (device);
    f.server.approveClient (device->id, true);
    ASSERT_TRUE (device->client.nextText().has_value());

    // Half a frame holds the connection's thread in its read, so nothing is flushed meanwhile.
    static const uint8_t mask[4] = { 1, 1, 1, 1 };
    const auto ping = platform::wire::encodeFrame (platform::wire::opcode::ping, "hold", mask);
    device->client.sendRaw (ping.substr (0, 3));
    runMessageLoopFor (200);
    for (int i = 1; i <= 70; ++i)
        f.server.broadcast ("m" + juce::String (i));
    device->client.sendRaw (ping.substr (3));

    EXPECT_EQ (device->client.next().outcome, Outcome::pong);
    for (int i = 7; i <= 70; ++i)
        ASSERT_EQ (device->client.nextText(), "m" + std::to_string (i));
}

TEST (SessionServer, FinishedPageRequestsFreeTheirPlacesAndTheSeventeenthDeviceIsRefused)
{
    CapturingLogger log;
    SessionServerFixture f;
    ASSERT_TRUE (f.start());

    // Finished page requests free their places at once: more of them than the HTTP phase holds.
    const auto allReaped = [&] { return f.count ("SESSION_CLIENT_DISCONNECTED") == log.count ("New client connection"); };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (statusLine (f.get ("/?token=" + f.code)), "HTTP/1.1 200 OK");
    ASSERT_TRUE (runMessageLoopUntil (allReaped, 10000));

    std::vector<std::unique_ptr<WsTestClient>> devices;
    for (int i = 0; i < 16; ++i)
    {
        devices.push_back (std::make_unique<WsTestClient>());
        ASSERT_EQ (devices.back()->open (f.port, "/?token=" + f.code), 101);
    }
    WsTestClient seventeenth;
    EXPECT_EQ (seventeenth.open (f.port, "/?token=" + f.code), 0);
    // Only upgrades are refused at the links' capacity.
    EXPECT_EQ (statusLine (f.get ("/?token=" + f.code)), "HTTP/1.1 200 OK");
}

// A link that has not identified within its bound is closed (1008), whoever it belongs to; one that
// has identified stays, admitted or not.
TEST (SessionServer, ALinkThatDoesNotIdentifyInTimeIsClosed)
{
    CapturingLogger log;
    SessionServerFixture f (true);
    ASSERT_TRUE (f.start());
    auto identified = f.join ("Phone");
    ASSERT_TRUE (identified);
    WsTestClient silent;
    ASSERT_EQ (silent.open (f.port, "/?token=" + f.code), 101);

    f.clockMs = f.clockMs + SessionServer::identifyWithinMs - 100.0;
    f.server.sendToClient (identified->id, "still there");
    EXPECT_EQ (identified->client.nextText(), "still there");
    EXPECT_EQ (log.count ("[SessionServer] Closed a link that did not identify in time: "), 0);

    f.clockMs = f.clockMs + 200.0;
    const auto closeFrame = silent.next();
    EXPECT_EQ (closeFrame.outcome, Outcome::close);
    EXPECT_EQ (closeFrame.payload, std::string ("\x03\xf0", 2));
    EXPECT_TRUE (silent.waitUntilClosed());
    EXPECT_EQ (log.count ("[SessionServer] Closed a link that did not identify in time: "), 1);
    f.server.sendToClient (identified->id, "after the bound");
    EXPECT_EQ (identified->client.nextText(), "after the bound");
}

TEST (SessionServer, StopEndsEveryThreadWithinItsBounds)
{
    CapturingLogger log;
    SessionServerFixture f;
    ASSERT_TRUE (f.start());
    std::vector<std::unique_ptr<SessionServerFixture::Device>> devices;
    for (int i = 0; i < 16; ++i)
    {
        devices.push_back (f.join ("D" + std::to_string (i)));
        ASSERT_TRUE (devices.back());
        f.server.approveClient (devices.back()->id, true);
    }
    // One device holds its thread in a half-read frame.
    static const uint8_t mask[4] = { 1, 1, 1, 1 };
    devices[3]->client.sendRaw (platform::wire::encodeFrame (platform::wire::opcode::text, "abc", mask).substr (0, 4));

    const auto disconnectsBefore = f.count ("SESSION_CLIENT_DISCONNECTED");
    const auto started = juce::Time::getMillisecondCounterHiRes();
    f.server.stop();
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_FALSE (f.events.back().getProperty ("running", true));
    for (auto& device : devices)
        EXPECT_TRUE (device->client.waitUntilClosed());
    runMessageLoopFor (100);
    EXPECT_EQ (f.count ("SESSION_CLIENT_DISCONNECTED"), disconnectsBefore); // a stop reports no device
    EXPECT_FALSE (log.text().containsIgnoreCase ("killing thread")) << tookMs;
}

// A busy machine runs the accept thread seconds late, past its stop bound: here its clock holds it
// for 2.5 s from a turn of its loop, and the stop begins meanwhile. The stop waits for it to end,
// and logs that it was late; it never ends it by force (a cancelled JUCE thread unwinds into the
// catch-all around its run, and the program aborts).
TEST (SessionServer, AStopWaitsForAnAcceptThreadRunLatePastItsBound)
{
    CapturingLogger log;
    std::atomic<bool> armed { false }, held { false };
    SessionServerFixture f;
    f.server.setClockForTesting ([&]
    {
        if (armed.load() && juce::Thread::getCurrentThread() == &f.server && ! held.exchange (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (2500));
        return juce::Time::getMillisecondCounterHiRes();
    });
    ASSERT_TRUE (f.start());
    armed = true;
    for (int waited = 0; waited < 5000 && ! held.load(); waited += 5) // a turn comes every 500 ms
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_TRUE (held.load());
    const auto started = juce::Time::getMillisecondCounterHiRes();
    f.server.stop();
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_FALSE (f.server.isThreadRunning());
    EXPECT_GE (tookMs, 2000.0);
    EXPECT_EQ (log.count ("[SessionServer] SessionServerAccept did not end within 2000 ms; waiting for it"), 1) << log.text();
    EXPECT_FALSE (f.events.back().getProperty ("running", true));
}
