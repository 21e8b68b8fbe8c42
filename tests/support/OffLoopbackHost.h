// Hosts that are not the admitted loopback urls, inside the test's own network namespace
// (scripts/test-launcher.sh): `offLoopbackAddress` added to lo, so that a server of the test can
// listen there, and a listener that only counts the connections it takes, on any IPv4 or IPv6
// address (the framework's sockets are IPv4 only), to show that nothing was sent to it, with the
// connection that shows it can be reached.
// Threads: the listener's own accept thread; the destructor ends it.
#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace quorvelle::test
{
inline constexpr const char* offLoopbackAddress = "10.77.0.1";

// Adds `offLoopbackAddress` to lo; an empty text when it is there. Refused outside the test's own
// network namespace, so that a test run by hand never changes the machine's network.
inline juce::String addOffLoopbackAddress()
{
    if (const auto* inNamespace = std::getenv ("QUORVELLE_IN_TEST_NS"); inNamespace == nullptr || std::strcmp (inNamespace, "1") != 0)
        return "run through scripts/test-launcher.sh: the address is added to the namespace's lo";
    const auto command = juce::String ("ip addr replace ") + offLoopbackAddress + "/32 dev lo >/dev/null 2>&1";
    return std::system (command.toRawUTF8()) == 0 ? juce::String() : "cannot add " + juce::String (offLoopbackAddress) + " to lo";
}

// The socket address of a numeric IPv4 or IPv6 address and a port; none for anything else.
struct SocketAddress
{
    sockaddr_storage storage {};
    socklen_t size = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*> (&storage); }
};

inline std::optional<SocketAddress> numericAddress (const juce::String& address, int port)
{
    SocketAddress result;
    auto* v4 = reinterpret_cast<sockaddr_in*> (&result.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*> (&result.storage);
    if (::inet_pton (AF_INET, address.toRawUTF8(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons ((uint16_t) port);
        result.size = sizeof (sockaddr_in);
        return result;
    }
    if (::inet_pton (AF_INET6, address.toRawUTF8(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons ((uint16_t) port);
        result.size = sizeof (sockaddr_in6);
        return result;
    }
    return std::nullopt;
}

// True when a TCP connection to the numeric `address` and `port` is taken.
inline bool canConnect (const juce::String& address, int port)
{
    auto target = numericAddress (address, port);
    if (! target.has_value())
        return false;
    const auto handle = ::socket (target->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = handle >= 0 && ::connect (handle, target->get(), target->size) == 0;
    if (handle >= 0)
        ::close (handle);
    return connected;
}

class ConnectionCounter
{
public:
    // `address` is a numeric IPv4 or IPv6 address; the port is ephemeral.
    explicit ConnectionCounter (const juce::String& address)
    {
        auto local = numericAddress (address, 0);
        if (! local.has_value())
            return;
        handle = ::socket (local->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (handle < 0 || ::bind (handle, local->get(), local->size) != 0 || ::listen (handle, 16) != 0
            || ::getsockname (handle, local->get(), &local->size) != 0)
            return;
        const auto isV4 = local->storage.ss_family == AF_INET;
        port = ntohs (isV4 ? reinterpret_cast<sockaddr_in*> (&local->storage)->sin_port : reinterpret_cast<sockaddr_in6*> (&local->storage)->sin6_port);
        host = isV4 ? address : "[" + address + "]";
        acceptor = std::thread ([this] { acceptAll(); });
    }

    ~ConnectionCounter()
    {
        stopping = true;
        if (acceptor.joinable())
            acceptor.join();
        if (handle >= 0)
            ::close (handle);
    }

    bool listening() const { return port > 0; }
    int boundPort() const { return port; }
    // "host:port", the host bracketed when it is IPv6.
    juce::String authority() const { return host + ":" + juce::String (port); }

    std::atomic<int> accepted { 0 };

private:
    void acceptAll()
    {
        while (! stopping)
        {
            pollfd ready { handle, POLLIN, 0 };
            if (::poll (&ready, 1, 50) != 1)
                continue;
            if (const auto client = ::accept4 (handle, nullptr, nullptr, SOCK_CLOEXEC); client >= 0)
            {
                ++accepted;
                ::close (client);
            }
        }
    }

    int handle = -1;
    int port = 0;
    juce::String host;
    std::atomic<bool> stopping { false };
    std::thread acceptor;
};
} // namespace quorvelle::test
