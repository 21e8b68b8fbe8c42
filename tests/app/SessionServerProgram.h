// The band session server through the whole program: the fixtures its tests share (the program
// with a dist folder, the session's events, phones and bands that load a viewer at a phone's pace).
#pragma once

#include "PhoneLink.h"
#include "ProgramProcess.h"
#include "TypedSessionEvents.h"

#include "platform/FrontEndHost.h"
#include "tests/support/LoopbackClients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace quorvelle::test
{
inline constexpr int startupMs = 45000;

struct Session
{
    explicit Session (ProgramProcess& p) : program (p) {}

    std::optional<juce::var> waitFor (const juce::String& action, const std::function<bool (const juce::var&)>& also = nullptr, int timeoutMs = 15000)
    {
        const auto index = program.waitForEvent ([&] (const juce::var& line)
        {
            const auto event = typedSessionEvent (line);
            return event && event->getProperty ("action", {}).toString() == action && (also == nullptr || also (*event));
        }, timeoutMs, from);
        if (! index)
            return std::nullopt;
        from = *index + 1;
        return typedSessionEvent (program.events()[*index]);
    }

    std::optional<juce::var> start (const juce::var& message = makeObject ({ { "action", "SESSION_START_SERVER" } }))
    {
        program.send (message);
        auto status = waitFor ("SESSION_SERVER_STATUS", nullptr, startupMs);
        if (status && (bool) status->getProperty ("running", false))
        {
            port = (int) status->getProperty ("port", {});
            code = status->getProperty ("token", {}).toString().toStdString();
        }
        return status;
    }

    ProgramProcess& program;
    size_t from = 0;
    int port = 0;
    std::string code;
};

inline std::string statusLine (const std::string& answer)
{
    return answer.substr (0, answer.find ("\r\n"));
}

inline std::string bodyOf (const std::string& answer)
{
    const auto end = answer.find ("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr (end + 4);
}

// The real binary hard-linked into a temporary tree, with a dist folder one folder above it;
// removed with the tree.
struct ProgramWithDist
{
    ProgramWithDist()
    {
        EXPECT_TRUE (bin.createDirectory());
        EXPECT_EQ (::link (ProgramProcess::programPath().c_str(), program.getFullPathName().toRawUTF8()), 0) << strerror (errno);
        EXPECT_TRUE (dist.getChildFile ("assets").createDirectory());
    }

    ~ProgramWithDist() { tree.deleteRecursively(); }

    // Inside the build folder: a hard link cannot cross file systems.
    const juce::File tree = juce::File (juce::String (ProgramProcess::programPath())).getParentDirectory().getChildFile ("session-dist-" + juce::String (::getpid()));
    const juce::File bin = tree.getChildFile ("app/bin");
    const juce::File program = bin.getChildFile ("quorvelle");
    const juce::File dist = tree.getChildFile ("app/dist"); // one folder above the executable's
};

// The send buffers of a modest link, in this test's own network namespace: an answer larger than
// what the kernel buffers between the program and a phone takes as long as the phone reads.
inline void useSmallSendBuffers()
{
    ASSERT_STREQ (std::getenv ("QUORVELLE_IN_TEST_NS"), "1") << "runs in a network namespace of its own (scripts/test-launcher.sh)";
    std::ofstream sendBuffers ("/proc/sys/net/ipv4/tcp_wmem");
    sendBuffers << "4096 16384 65536\n" << std::flush;
    ASSERT_TRUE (sendBuffers.good());
}

// A phone's connection to the program from a loopback address of its own ("127.0.0.x" stands for
// a host on the LAN), with the receive buffer of a phone on a slow link; -1 when it failed.
inline int connectPhone (const char* source, int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int receiveBuffer = 16384;
    ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
    sockaddr_in from {}, to {};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton (AF_INET, source, &from.sin_addr);
    ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons ((uint16_t) port);
    if (::bind (fd, (sockaddr*) &from, sizeof (from)) != 0 || ::connect (fd, (sockaddr*) &to, sizeof (to)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

// A reader that stops reading for `ms` once it has `afterBytes` of its answer, as a phone whose
// Wi-Fi stalls.
struct Pause
{
    size_t afterBytes = SIZE_MAX;
    int ms = 0;
};

// Sends `request` and reads the answer at a phone's pace, `bytesPerTenth` every 100 ms, until the
// program closes (or 60 s pass without a byte: a browser waits that long). Closes the connection. With `splitHead`, the
// request goes in two pieces 50 ms apart, as over a lossy link. `longestSilenceMs`, when given,
// receives the longest time the phone waited for a byte while it was reading.
inline std::string exchangeAtPace (int fd, const std::string& request, size_t bytesPerTenth, bool splitHead = false, Pause pause = {}, double* longestSilenceMs = nullptr)
{
    std::string answer;
    if (fd < 0)
        return answer;
    const auto half = splitHead ? request.size() / 2 : 0;
    if (half > 0 && ::send (fd, request.data(), half, MSG_NOSIGNAL) == (ssize_t) half)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    if (::send (fd, request.data() + half, request.size() - half, MSG_NOSIGNAL) == (ssize_t) (request.size() - half))
    {
        std::vector<char> buffer (bytesPerTenth);
        for (;;)
        {
            const auto waitingSinceMs = juce::Time::getMillisecondCounterHiRes();
            pollfd polled { fd, POLLIN, 0 };
            if (::poll (&polled, 1, 60000) <= 0)
                break;
            const auto got = ::recv (fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            if (longestSilenceMs != nullptr)
                *longestSilenceMs = std::max (*longestSilenceMs, juce::Time::getMillisecondCounterHiRes() - waitingSinceMs);
            answer.append (buffer.data(), (size_t) got);
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            if (answer.size() >= pause.afterBytes)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (pause.ms));
                pause.afterBytes = SIZE_MAX;
            }
        }
    }
    ::close (fd);
    return answer;
}

// The session cookie an answer sets, as a request header; empty when it sets none.
inline std::string cookieFrom (const std::string& answer)
{
    const std::string setCookie = "\r\nSet-Cookie: quorvelle_session=";
    const auto at = answer.find (setCookie);
    if (at == std::string::npos || answer.size() < at + setCookie.size() + 32)
        return {};
    return "Cookie: quorvelle_session=" + answer.substr (at + setCookie.size(), 32) + "\r\n";
}

// Bytes that differ from file to file and place to place.
inline std::string fileBytes (size_t size, int seed)
{
    std::string bytes (size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (char) ('a' + (i * 7 + i / 1000 + (size_t) seed * 13) % 26);
    return bytes;
}

// A viewer page and six files of it in the dist folder; the files as (path, bytes).
inline std::vector<std::pair<std::string, std::string>> writeViewer (const ProgramWithDist& installed)
{
    installed.dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i)
    {
        files.push_back ({ "/assets/part" + std::to_string (i) + ".js", fileBytes ((size_t) (2000 + 20000 * i), 10 + i) });
        EXPECT_TRUE (installed.dist.getChildFile (files.back().first.substr (1)).replaceWithData (files.back().second.data(), files.back().second.size()));
    }
    return files;
}

// The masked text frame a device sends.
inline std::string deviceText (const std::string& text)
{
    static const uint8_t mask[4] = { 7, 1, 3, 5 };
    return platform::wire::encodeFrame (platform::wire::opcode::text, text, mask);
}

// True while the program has neither closed `c` nor sent anything on it.
inline bool openAndQuiet (const SourcedConnection& c)
{
    char byte;
    const auto got = ::recv (c.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A phone with the code, from `address`, as a browser loads the viewer: its page with the code,
// then its six files (with the cookie the page's answer set) and its link with the code, all at
// once. Every answer is checked; the link, upgraded and identified as `name`, is returned.
inline std::unique_ptr<SourcedConnection> phoneJoins (int port, const char* address, const std::string& code,
                                               const std::vector<std::pair<std::string, std::string>>& files, const std::string& name)
{
    const auto page = httpExchangeFrom (address, port, getRequest ("/?token=" + code), 60000);
    EXPECT_EQ (statusLine (page), "HTTP/1.1 200 OK") << address;
    EXPECT_EQ (bodyOf (page), "<html>viewer</html>");
    const auto cookie = cookieFrom (page);
    EXPECT_FALSE (cookie.empty());
    std::vector<std::unique_ptr<SourcedConnection>> requests;
    for (const auto& f : files)
    {
        requests.push_back (std::make_unique<SourcedConnection> (address, port));
        EXPECT_TRUE (requests.back()->send (getRequest (f.first, cookie)));
    }
    auto link = std::make_unique<SourcedConnection> (address, port);
    EXPECT_TRUE (link->send (getRequest ("/?token=" + code, WsTestClient::defaultHeaders())));
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto answer = requests[i]->readUntilClosed (60000);
        EXPECT_EQ (statusLine (answer), "HTTP/1.1 200 OK") << address << " " << files[i].first;
        EXPECT_TRUE (bodyOf (answer) == files[i].second) << address << " " << files[i].first;
    }
    EXPECT_EQ (statusLine (link->readHead (60000)), "HTTP/1.1 101 Switching Protocols") << address;
    EXPECT_TRUE (link->send (deviceText (R"({"type":"IDENTIFY","name":")" + name + R"("})")));
    return link;
}

// Readers of a large file that take 240 bytes every 100 ms (2.4 KB/s, above the pace the
// program holds to): each keeps its place for minutes.
class SlowFileReaders
{
public:
    ~SlowFileReaders() { stop(); }

    void open (const char* address, int port, const std::string& request)
    {
        const std::scoped_lock sl (lock);
        readers.push_back ({ connectPhone (address, port), 0, false });
        ::send (readers.back().fd, request.data(), request.size(), MSG_NOSIGNAL);
    }

    bool everyOneBegun() const
    {
        const std::scoped_lock sl (lock);
        return std::all_of (readers.begin(), readers.end(), [] (const Reader& r) { return r.received > 0; });
    }

    // True once the program has ended a reader's answer.
    bool anyEnded() const
    {
        const std::scoped_lock sl (lock);
        return std::any_of (readers.begin(), readers.end(), [] (const Reader& r) { return r.ended; });
    }

    void stop()
    {
        if (stopping.exchange (true))
            return;
        thread.join();
        for (const auto& r : readers)
            ::close (r.fd);
    }

private:
    struct Reader
    {
        int fd;
        size_t received;
        bool ended = false;
    };

    void run()
    {
        char buffer[240];
        while (! stopping)
        {
            {
                const std::scoped_lock sl (lock);
                for (auto& r : readers)
                    if (const auto got = ::recv (r.fd, buffer, sizeof (buffer), MSG_DONTWAIT); got > 0)
                        r.received += (size_t) got;
                    else if (got == 0)
                        r.ended = true;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    }

    mutable std::mutex lock;
    std::vector<Reader> readers;
    std::atomic<bool> stopping { false };
    std::thread thread { [this] { run(); } };
};

// Waits (at most `timeoutMs`) for `done`, looking every 50 ms.
inline bool eventually (const std::function<bool()>& done, int timeoutMs = 20000)
{
    for (int waited = 0; waited < timeoutMs; waited += 50)
    {
        if (done())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return done();
}

// How many times `fragment` occurs in `text`.
inline int occurrences (const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (auto at = text.find (fragment); at != std::string::npos; at = text.find (fragment, at + 1))
        ++n;
    return n;
}

// A viewer of 20 KB and six files that take 11 to 20 s each at 50 KB/s.
struct JoiningViewer
{
    std::string page;
    std::vector<std::pair<std::string, std::string>> files;
};

// With `sizes`, files of those sizes, named and filled from `firstSeed` on.
inline JoiningViewer writeJoiningViewer (const ProgramWithDist& installed, const std::vector<size_t>& sizes = { 1000000, 900000, 800000, 700000, 600000, 550000 },
                                  int firstSeed = 3)
{
    JoiningViewer v;
    v.page = "<html>" + fileBytes (20000, 2) + "</html>";
    EXPECT_TRUE (installed.dist.getChildFile ("viewer.html").replaceWithText (v.page));
    int seed = firstSeed;
    for (size_t size : sizes)
    {
        v.files.push_back ({ "/assets/part" + std::to_string (seed) + ".js", fileBytes (size, seed) });
        EXPECT_TRUE (installed.dist.getChildFile (v.files.back().first.substr (1)).replaceWithData (v.files.back().second.data(), size));
        ++seed;
    }
    return v;
}

struct JoinedPhone
{
    std::string page, link;
    std::vector<std::string> answers;
    int linkAttempts = 0;
    std::unique_ptr<SourcedConnection> linkStream; // open, identified
};

// How a band joins: its phones, on addresses `firstAddress` + 0, 1, ..., each reading every
// connection at `bytesPerTenth` every 100 ms, the phones arriving `arrivalGapMs` apart.
struct Band
{
    int phones = 4;
    std::string firstAddress = "127.0.0.11";
    size_t bytesPerTenth = 5120; // 50 KB/s
    int arrivalGapMs = 0;
    bool splitHeads = false; // every head of a page or file in two pieces 50 ms apart
    bool oneAddress = false; // every phone behind one router: all from firstAddress
    std::function<size_t (int phone)> paceOf;                  // in place of bytesPerTenth
    std::function<Pause (int phone, size_t file)> pauseOf;     // none unless given
};

inline std::string bandAddress (const Band& band, int p)
{
    if (band.oneAddress)
        return band.firstAddress;
    const auto lastDot = band.firstAddress.rfind ('.');
    return band.firstAddress.substr (0, lastDot + 1) + std::to_string (std::stoi (band.firstAddress.substr (lastDot + 1)) + p);
}

// A band's phones join: each its page with the code, then its six files with the cookie and its
// link, all together. A link closed unanswered is tried again every 250 ms, as the viewer does,
// for up to 90 s; an upgraded one identifies as "Phone n".
inline std::vector<JoinedPhone> bandJoins (int port, const std::string& code, const JoiningViewer& viewer, const Band& band)
{
    const auto splitHeads = band.splitHeads;
    std::vector<JoinedPhone> results ((size_t) band.phones);
    std::latch together (band.phones);
    std::vector<std::thread> threads;
    for (int p = 0; p < band.phones; ++p)
        threads.emplace_back ([&, p]
        {
            const auto address = bandAddress (band, p);
            const auto pace = band.paceOf ? band.paceOf (p) : band.bytesPerTenth;
            auto& phone = results[(size_t) p];
            together.arrive_and_wait();
            std::this_thread::sleep_for (std::chrono::milliseconds (p * band.arrivalGapMs)); // its turn to arrive
            phone.page = exchangeAtPace (connectPhone (address.c_str(), port), getRequest ("/?token=" + code), pace, splitHeads);
            const auto cookie = cookieFrom (phone.page);
            phone.answers.resize (viewer.files.size());
            std::vector<std::thread> requests;
            for (size_t i = 0; i < viewer.files.size(); ++i)
                requests.emplace_back ([&, i]
                {
                    phone.answers[i] = exchangeAtPace (connectPhone (address.c_str(), port), getRequest (viewer.files[i].first, cookie), pace, splitHeads,
                                                       band.pauseOf ? band.pauseOf (p, i) : Pause {});
                });
            for (; phone.linkAttempts < 360 && phone.link.empty(); ++phone.linkAttempts)
            {
                auto link = std::make_unique<SourcedConnection> (address.c_str(), port);
                if (link->send (getRequest ("/?token=" + code, WsTestClient::defaultHeaders())))
                    phone.link = link->readHead (60000);
                if (phone.link.empty())
                    std::this_thread::sleep_for (std::chrono::milliseconds (250));
                else if (link->send (deviceText (R"({"type":"IDENTIFY","name":"Phone )" + std::to_string (p) + R"("})")))
                    phone.linkStream = std::move (link);
            }
            for (auto& request : requests)
                request.join();
        });
    for (auto& thread : threads)
        thread.join();
    return results;
}

// Four phones, 127.0.0.11 to .14, join at once reading at 50 KB/s (with `splitHeads`, every head of
// a page or file in two pieces 50 ms apart).
inline std::vector<JoinedPhone> fourPhonesJoin (int port, const std::string& code, const JoiningViewer& viewer, bool splitHeads = false)
{
    return bandJoins (port, code, viewer, Band { .splitHeads = splitHeads });
}

// The operator, while it lives: admits every device that asks as "Phone ...".
class OperatorAdmitsPhones
{
public:
    explicit OperatorAdmitsPhones (ProgramProcess& p) : program (p) {}
    ~OperatorAdmitsPhones()
    {
        admitting = false;
        thread.join();
    }

private:
    void run()
    {
        Session watcher (program);
        while (admitting)
            if (const auto request = watcher.waitFor ("SESSION_CLIENT_REQUEST", [] (const juce::var& v) { return v.getProperty ("clientName", {}).toString().startsWith ("Phone"); }, 500))
                program.send (makeObject ({ { "action", "SESSION_APPROVE_CLIENT" }, { "clientId", request->getProperty ("clientId", {}) }, { "approved", true } }));
    }

    ProgramProcess& program;
    std::atomic<bool> admitting { true };
    std::thread thread { [this] { run(); } };
};

inline void expectEveryPhoneWhole (const std::vector<JoinedPhone>& phones, const JoiningViewer& viewer)
{
    for (size_t p = 0; p < phones.size(); ++p)
    {
        SCOPED_TRACE ("phone " + std::to_string (p));
        const auto& phone = phones[p];
        EXPECT_EQ (statusLine (phone.page), "HTTP/1.1 200 OK");
        EXPECT_TRUE (bodyOf (phone.page) == viewer.page);
        EXPECT_EQ (statusLine (phone.link), "HTTP/1.1 101 Switching Protocols");
        for (size_t i = 0; i < viewer.files.size(); ++i)
        {
            SCOPED_TRACE (viewer.files[i].first);
            EXPECT_EQ (statusLine (phone.answers[i]), "HTTP/1.1 200 OK");
            EXPECT_EQ (bodyOf (phone.answers[i]).size(), viewer.files[i].second.size());
            EXPECT_TRUE (bodyOf (phone.answers[i]) == viewer.files[i].second);
        }
    }
}

// What the operator has heard of requests with the code or the cookie turned away, in all.
inline int turnedAwayReported (const ProgramProcess& process)
{
    int requests = 0;
    for (const auto& event : process.events())
        if (event.getProperty ("action", {}).toString() == "SESSION_PHONES_TURNED_AWAY")
            requests += (int) event.getProperty ("requests", 0);
    return requests;
}

// A phone on a link of its own loads its page with the code, then its six files with the cookie,
// each read at `bytesPerTenth` every 100 ms, while `meanwhile` runs on the caller's thread.
// `longestSilenceMs` receives the longest wait of any file for a byte.
inline std::vector<std::string> phoneOnItsLinkLoads (const PhoneLink& link, int port, const std::string& code, const JoiningViewer& viewer, size_t bytesPerTenth,
                                              const std::function<void()>& meanwhile, double& longestSilenceMs)
{
    const auto page = exchangeAtPace (link.connect (port), getRequest ("/?token=" + code), bytesPerTenth);
    EXPECT_EQ (statusLine (page), "HTTP/1.1 200 OK");
    const auto cookie = cookieFrom (page);
    std::vector<std::string> answers (viewer.files.size());
    std::vector<double> silences (viewer.files.size(), 0.0);
    std::vector<std::thread> files;
    for (size_t i = 0; i < viewer.files.size(); ++i)
        files.emplace_back ([&, i] { answers[i] = exchangeAtPace (link.connect (port), getRequest (viewer.files[i].first, cookie), bytesPerTenth, false, {}, &silences[i]); });
    meanwhile();
    for (auto& file : files)
        file.join();
    longestSilenceMs = *std::max_element (silences.begin(), silences.end());
    return answers;
}
} // namespace quorvelle::test
