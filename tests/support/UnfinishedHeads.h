// Hosts that open connections to a loopback server and send the start of a request head that never
// ends, each connection opened again as soon as the server closes it: `addresses` source addresses
// of 127.0.0.0/8, `perAddress` connections each, all kept by one thread with non-blocking sockets.
// The process's descriptor limit is raised as far as it may go to hold them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::test
{
class UnfinishedHeads
{
public:
    // Addresses `prefix` + 1, 2, ..., `addresses` (e.g. "127.0.20."), or, for a prefix of two parts
    // (e.g. "127.30."), `prefix` + 0.1, ..., 0.250, 1.1, ... (250 to each third part).
    UnfinishedHeads (int port, const std::string& prefix, int addresses, int perAddress)
        : serverPort (port)
    {
        const bool twoParts = std::count (prefix.begin(), prefix.end(), '.') == 2;
        for (int a = 0; a < addresses; ++a)
            for (int c = 0; c < perAddress; ++c)
                slots.push_back ({ twoParts ? prefix + std::to_string (a / 250) + "." + std::to_string (1 + a % 250) : prefix + std::to_string (1 + a), -1, false });
        rlimit descriptors {};
        if (::getrlimit (RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max)
        {
            descriptors.rlim_cur = descriptors.rlim_max;
            ::setrlimit (RLIMIT_NOFILE, &descriptors);
        }
        worker = std::thread ([this] { run(); });
    }

    ~UnfinishedHeads() { stop(); }
    UnfinishedHeads (const UnfinishedHeads&) = delete;
    UnfinishedHeads& operator= (const UnfinishedHeads&) = delete;

    void stop()
    {
        going = false;
        if (worker.joinable())
            worker.join();
        for (auto& s : slots)
            if (s.fd >= 0)
                ::close (s.fd);
        slots.clear();
    }

    // Connections whose unfinished head was sent, and of them those the server has closed.
    int headsSent() const { return sent.load(); }
    int closedByServer() const { return closed.load(); }
    // Connections open at once at most.
    size_t size() const { return slots.size(); }

private:
    struct Slot
    {
        std::string address;
        int fd;
        bool headSent;
    };

    void open (Slot& s)
    {
        s.headSent = false;
        s.fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.fd < 0)
            return;
        const int noPort = 1;
        ::setsockopt (s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof (noPort));
        sockaddr_in from {}, to {};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton (AF_INET, s.address.c_str(), &from.sin_addr);
        ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons ((uint16_t) serverPort);
        if (::bind (s.fd, (sockaddr*) &from, sizeof (from)) != 0 || (::connect (s.fd, (sockaddr*) &to, sizeof (to)) != 0 && errno != EINPROGRESS))
        {
            ::close (s.fd);
            s.fd = -1;
        }
    }

    void run()
    {
        static const std::string head = "GET /viewer.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        std::vector<pollfd> polled;
        while (going)
        {
            polled.clear();
            for (auto& s : slots)
            {
                if (s.fd < 0)
                    open (s);
                polled.push_back ({ s.fd, (short) (s.headSent ? POLLIN : POLLOUT), 0 });
            }
            if (::poll (polled.data(), polled.size(), 20) < 0)
                continue;
            for (size_t i = 0; i < slots.size(); ++i)
            {
                auto& s = slots[i];
                const auto events = polled[i].revents;
                if (s.fd < 0 || events == 0)
                    continue;
                int error = 0;
                socklen_t size = sizeof (error);
                bool ended = (events & (POLLERR | POLLHUP)) != 0;
                if (! ended && ! s.headSent)
                {
                    ended = ::getsockopt (s.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0
                            || ::send (s.fd, head.data(), head.size(), MSG_NOSIGNAL) != (ssize_t) head.size();
                    if (! ended)
                    {
                        s.headSent = true;
                        ++sent;
                    }
                }
                else if (! ended)
                {
                    char byte[512];
                    const auto got = ::recv (s.fd, byte, sizeof byte, 0);
                    ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (ended)
                {
                    closed += s.headSent ? 1 : 0;
                    ::close (s.fd);
                    s.fd = -1;
                }
            }
        }
    }

    const int serverPort;
    std::vector<Slot> slots;
    std::atomic<bool> going { true };
    std::atomic<int> sent { 0 }, closed { 0 };
    std::thread worker;
};
} // namespace quorvelle::test
