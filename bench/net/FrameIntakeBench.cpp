// How long the loopback front-end host takes to take one 70 MB text frame from a page, against a
// plain TCP reader that only drains the same bytes, in one run: first on a quiet machine, then with
// a busy loop (`yes`) on every core. Each row reports the peer's drain of the bytes, the page's send
// (until the last byte was in the kernel: the host has taken all but the socket buffers) and the
// time until the message reached the host's listener on the message thread (the frame read,
// unmasked and parsed as JSON), each also as a multiple of the peer's time. Run it through
// scripts/test-launcher.sh.
#include "platform/LoopbackFrontEndHost.h"
#include "tests/support/LoopbackClients.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace quorvelle;

namespace
{
constexpr size_t payloadBytes = (size_t) 70 * 1024 * 1024;
constexpr int rounds = 3;

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// Every byte of `bytes` on descriptor `fd`, waiting while the peer's window is full.
bool sendAll (int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();)
    {
        const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += (size_t) n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        else
        {
            pollfd writable { fd, POLLOUT, 0 };
            ::poll (&writable, 1, 100);
        }
    }
    return true;
}

// A busy loop on every core, started and ended by this bench (each by its own process id).
class BusyCores
{
public:
    explicit BusyCores (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const char* argv[] = { "yes", nullptr };
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            if (posix_spawnp (&pid, "yes", &actions, nullptr, const_cast<char**> (argv), environ) == 0)
                pids.push_back (pid);
            posix_spawn_file_actions_destroy (&actions);
        }
    }

    ~BusyCores()
    {
        for (const auto pid : pids)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> pids;
};

struct Row
{
    double sendMs = -1, takenMs = -1;
};

// The frame from a page to the host: the time the page's send took and the time until the host's
// listener had the message.
Row hostIntake (platform::LoopbackFrontEndHost& host, int port, const std::string& frame, std::atomic<double>& deliveredAt)
{
    test::WsTestClient page;
    const auto origin = "http://127.0.0.1:" + std::to_string (port);
    const auto token = host.getStartUrl().fromFirstOccurrenceOf ("?token=", false, false).toStdString();
    const auto status = page.open (port, "/__host/ws?token=" + token,
                                   "Host: 127.0.0.1:" + std::to_string (port) + "\r\nOrigin: " + origin + "\r\n" + test::WsTestClient::defaultHeaders());
    if (status != 101)
    {
        std::fprintf (stderr, "the page could not connect: %s\n", page.responseHead.c_str());
        return {};
    }

    deliveredAt = 0.0;
    Row row;
    const auto fd = page.socket->getRawSocketHandle();
    const auto started = nowMs();
    std::thread sender ([&] {
        if (sendAll (fd, frame))
            row.sendMs = nowMs() - started;
    });
    const auto deadline = started + 600000.0;
    while (deliveredAt.load() == 0.0 && nowMs() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    sender.join();
    if (deliveredAt.load() > 0.0)
        row.takenMs = deliveredAt.load() - started;
    return row;
}

// The same bytes into a reader that only drains them: the time until it had read them all.
double peerDrain (const std::string& frame)
{
    const int listener = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    if (::bind (listener, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (listener, 1) != 0
        || ::getsockname (listener, (sockaddr*) &address, &length) != 0)
        return -1;
    const int client = ::socket (AF_INET, SOCK_STREAM, 0);
    if (::connect (client, (sockaddr*) &address, sizeof (address)) != 0)
        return -1;
    const int accepted = ::accept (listener, nullptr, nullptr);

    std::atomic<double> doneAt { 0.0 };
    std::thread reader ([&] {
        std::vector<char> buffer (1 << 16);
        size_t total = 0;
        while (total < frame.size())
        {
            const auto n = ::recv (accepted, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            total += (size_t) n;
        }
        doneAt = nowMs();
    });
    const auto started = nowMs();
    sendAll (client, frame);
    reader.join();
    ::close (client);
    ::close (accepted);
    ::close (listener);
    return doneAt.load() > 0.0 ? doneAt.load() - started : -1.0;
}

void runRounds (const char* label, platform::LoopbackFrontEndHost& host, int port, const std::string& frame, std::atomic<double>& deliveredAt)
{
    for (int round = 0; round < rounds; ++round)
    {
        const auto ours = hostIntake (host, port, frame, deliveredAt);
        const auto peer = peerDrain (frame);
        const auto ratio = [peer] (double ms) { return peer > 0 && ms > 0 ? ms / peer : -1.0; };
        std::printf ("%-11s %d  peer %7.1f ms  send %8.1f ms (%6.1f x peer)  delivered %8.1f ms (%6.1f x peer)\n", label, round + 1, peer, ours.sendMs,
                     ratio (ours.sendMs), ours.takenMs, ratio (ours.takenMs));
        std::fflush (stdout);
    }
}
} // namespace

int main()
{
    std::signal (SIGPIPE, SIG_IGN);
    juce::ScopedJuceInitialiser_GUI juce;

    platform::LoopbackFrontEndHost host (0);
    std::atomic<double> deliveredAt { 0.0 };
    host.setToNativeListener ([&] (const juce::var& payload) {
        if (payload.getProperty ("id", {}).toString() == "big")
            deliveredAt = nowMs();
    });
    if (! host.start())
        return 1;
    const auto port = (int) host.getStartUrl().fromFirstOccurrenceOf ("127.0.0.1:", false, false).getIntValue();

    // What the page's bridge sends: {"eventId":"toNative","payload":{...,"payloadJson":"\"xxx...\""}}.
    const std::string text = "{\"eventId\":\"toNative\",\"payload\":{\"action\":\"CORE_INVOKE\",\"id\":\"big\",\"method\":\"NO_SUCH_METHOD\",\"payloadJson\":\"\\\""
                             + std::string (payloadBytes, 'x') + "\\\"\"}}";
    static const uint8_t mask[4] = { 0x12, 0x34, 0x56, 0x78 };
    const auto frame = platform::wire::encodeFrame (platform::wire::opcode::text, text, mask);

    const auto cores = (int) std::thread::hardware_concurrency();
    std::printf ("== One %.1f MB masked text frame into the loopback host, against a plain TCP reader of the same bytes\n", frame.size() / 1048576.0);
    runRounds ("quiet", host, port, frame, deliveredAt);
    {
        const BusyCores busy (cores);
        std::printf ("-- %d busy loops running\n", cores);
        runRounds ("busy cores", host, port, frame, deliveredAt);
    }
    return 0;
}
