// A phone on a link of its own: a network namespace joined to the test's by a veth pair
// (PeerNamespace: the program's side 198.18.0.1, the phone's 198.18.0.2), whose packets `tc` can
// shape or lose in both directions. The phone's sockets are made inside its namespace and
// used from any thread of the test.
#pragma once

#include "tests/net/redundancy/PeerNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvelle::test
{
class PhoneLink
{
public:
    PhoneLink()
    {
        if (! ns.ready())
            return;
        // Each packet on the pair is one segment, as on a Wi-Fi link: a queue of N packets then
        // holds N segments, and a shaped rate paces them one by one.
        juce::String output;
        for (const auto& command : { std::string ("ip link set qa gso_max_size 1500"), there() + "ip link set qb gso_max_size 1500" })
            if (! runShell (command, &output))
                error = juce::String (command) + ": " + output;
    }

    ~PhoneLink()
    {
        restore();
    }

    bool ready() const { return ns.ready() && error.isEmpty(); }
    juce::String failure() const { return ns.ready() ? error : ns.failure(); }

    // A connection from the phone to the program's `port`, with the receive buffer of a phone;
    // -1 when it failed.
    int connect (int port, int receiveBuffer = 16384) const
    {
        int fd = -1;
        std::thread inside ([&]
        {
            const int nsFd = ::open (ns.netPath().c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0)
                return;
            if (::setns (nsFd, CLONE_NEWNET) == 0)
                fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::close (nsFd);
        });
        inside.join();
        if (fd < 0)
            return -1;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
        sockaddr_in to {};
        to.sin_family = AF_INET;
        ::inet_pton (AF_INET, PeerNamespace::hereAddress, &to.sin_addr);
        to.sin_port = htons ((uint16_t) port);
        if (::connect (fd, (sockaddr*) &to, sizeof (to)) != 0)
        {
            ::close (fd);
            return -1;
        }
        return fd;
    }

    // Every packet between the program and the phone is lost, both ways, as when the phone's
    // Wi-Fi drops out; restore() brings the link back.
    bool loseEverything()
    {
        return apply ("blackhole", "blackhole");
    }

    // The link towards the phone carries `rate` (as tc writes it, "24kbit") through a queue of
    // `packets` full-sized packets; the other way is untouched.
    bool shape (const std::string& rate, int packets)
    {
        return apply ("tbf rate " + rate + " burst 1600 limit " + std::to_string (packets * 1514), "");
    }

    // Every packet of the phone's connections from these local ports (the phone's side) is lost,
    // both ways, while the rest of its link goes on: one of several phones behind one router that
    // has left. restore() brings them back.
    bool loseConnectionsFrom (const std::vector<int>& phonePorts)
    {
        if (! ready())
            return false;
        juce::String output;
        const auto classify = [&] (const std::string& where, const std::string& device, const char* portField)
        {
            bool ok = runShell (where + "tc qdisc replace dev " + device + " root handle 1: htb default 1", &output)
                      && runShell (where + "tc class add dev " + device + " parent 1: classid 1:1 htb rate 1gbit", &output)
                      && runShell (where + "tc class add dev " + device + " parent 1: classid 1:2 htb rate 1gbit", &output)
                      && runShell (where + "tc qdisc add dev " + device + " parent 1:2 handle 20: blackhole", &output);
            // All of the ports' filters from one tc: one started per port would lose the first
            // port's packets for longer than the last's on a busy machine.
            std::string filters;
            for (const auto port : phonePorts)
                filters += "filter add dev " + device + " parent 1: protocol ip prio 1 u32 match ip " + portField + " " + std::to_string (port) + " 0xffff flowid 1:2\n";
            return ok && runShell ("printf '" + filters + "' | " + where + "tc -batch -", &output);
        };
        const bool applied = classify ("", "qa", "dport") && classify (there(), "qb", "sport");
        if (! applied)
            error = output;
        return applied;
    }

    // The link towards the phone carries `rate` through a queue of `packets` full-sized packets, as
    // shape() makes it, and phones on it may each lose their connections on a schedule of their own
    // (loseConnectionsOf).
    bool shapeForPhones (const std::string& rate, int packets)
    {
        if (! ready())
            return false;
        juce::String output;
        const auto classes = [&] (const std::string& where, const std::string& device, const std::string& leaf)
        {
            bool ok = runShell (where + "tc qdisc replace dev " + device + " root handle 1: htb default 1", &output)
                      && runShell (where + "tc class add dev " + device + " parent 1: classid 1:1 htb rate 10gbit", &output)
                      && (leaf.empty() || runShell (where + "tc qdisc add dev " + device + " parent 1:1 handle 10: " + leaf, &output));
            for (int phone = 1; phone <= 9; ++phone)
                ok = ok && runShell (where + "tc class add dev " + device + " parent 1: classid 1:" + std::to_string (10 + phone) + " htb rate 10gbit", &output)
                     && runShell (where + "tc qdisc add dev " + device + " parent 1:" + std::to_string (10 + phone) + " blackhole", &output);
            return ok;
        };
        const bool applied = classes ("", "qa", "tbf rate " + rate + " burst 1600 limit " + std::to_string (packets * 1514)) && classes (there(), "qb", "");
        if (! applied)
            error = output;
        return applied;
    }

    // On a link made by shapeForPhones: every packet of the connections from these local ports
    // (the phone's side) is lost, both ways, while the rest of the link goes on: one phone among
    // several whose Wi-Fi drops out on a schedule of its own, told apart by `phone` (1 to 9).
    // keepConnectionsOf (phone) brings them back.
    bool loseConnectionsOf (int phone, const std::vector<int>& phonePorts)
    {
        if (! ready())
            return false;
        // One tc per side for all of the ports: a tc started per port would lose the first port's
        // packets for as much longer as the others take to start on a busy machine.
        juce::String output;
        const auto prio = std::to_string (phone), lostClass = "1:" + std::to_string (10 + phone);
        std::string towardsPhone, fromPhone;
        for (const auto port : phonePorts)
        {
            towardsPhone += "filter add dev qa parent 1: protocol ip prio " + prio + " u32 match ip dport " + std::to_string (port) + " 0xffff flowid " + lostClass + "\n";
            fromPhone += "filter add dev qb parent 1: protocol ip prio " + prio + " u32 match ip sport " + std::to_string (port) + " 0xffff flowid " + lostClass + "\n";
        }
        const bool applied = runShell ("printf '" + towardsPhone + "' | tc -batch -", &output)
                             && runShell ("printf '" + fromPhone + "' | " + there() + "tc -batch -", &output);
        if (! applied)
            error = output;
        return applied;
    }

    bool keepConnectionsOf (int phone)
    {
        if (! ready())
            return false;
        juce::String output;
        const bool kept = runShell ("tc filter del dev qa parent 1: prio " + std::to_string (phone), &output)
                          && runShell (there() + "tc filter del dev qb parent 1: prio " + std::to_string (phone), &output);
        if (! kept)
            error = output;
        return kept;
    }

    bool restore()
    {
        if (! ns.ready())
            return false;
        runShell ("tc qdisc del dev qa root");
        runShell (there() + "tc qdisc del dev qb root");
        return true;
    }

private:
    std::string there() const { return "nsenter --net=" + ns.netPath() + " "; }

    bool apply (const std::string& towardsPhone, const std::string& fromPhone)
    {
        if (! ready())
            return false;
        juce::String output;
        bool applied = runShell ("tc qdisc replace dev qa root " + towardsPhone, &output);
        if (applied && ! fromPhone.empty())
            applied = runShell (there() + "tc qdisc replace dev qb root " + fromPhone, &output);
        if (! applied)
            error = output;
        return applied;
    }

    PeerNamespace ns;
    juce::String error;
};
} // namespace quorvelle::test
