// What the session server costs while a band loads its viewer: 16 phones, each on its own address,
// each reading its page's 6 files of 400 KB at once at 20 to 50 KB/s a connection (96 answers).
// Run it through scripts/test-launcher.sh (its own network namespace, loopback only):
//   scripts/test-launcher.sh build/bench/net_session_answers_bench
// Prints the files that came whole, the most answers under way at once, and the program's threads,
// resident memory and CPU time while it serves them.
#include "tests/app/ProgramProcess.h"
#include "tests/app/TypedSessionEvents.h"
#include "tests/support/LoopbackClients.h"
#include "tests/support/PeakMemory.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr int phones = 16, filesPerPhone = 6;
constexpr size_t fileBytes = 400000;

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// The program's user and system CPU time so far, in seconds.
double cpuSecondsOf (int pid)
{
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
    const auto afterName = text.rfind (')');
    if (afterName == std::string::npos)
        return 0.0;
    std::istringstream fields (text.substr (afterName + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14)
            utime = std::stoull (field);
        else if (i == 15)
            stime = std::stoull (field);
    return (double) (utime + stime) / (double) ::sysconf (_SC_CLK_TCK);
}

// A phone's connection from `source`, with the receive buffer of a phone on a slow link.
int connectFrom (const std::string& source, int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receiveBuffer = 16384;
    ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
    sockaddr_in from {}, to {};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton (AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons ((uint16_t) port);
    if (::bind (fd, (sockaddr*) &from, sizeof (from)) != 0 || ::connect (fd, (sockaddr*) &to, sizeof (to)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}
} // namespace

int main()
{
    std::signal (SIGPIPE, SIG_IGN);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    juce::ScopedJuceInitialiser_GUI juce;
    // The send buffers of a modest link: an answer takes as long as its phone reads.
    std::ofstream ("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536\n";

    const auto build = juce::File (juce::String (ProgramProcess::programPath())).getParentDirectory();
    const auto tree = build.getChildFile ("session-answers-bench-" + juce::String (::getpid()));
    tree.getChildFile ("bin").createDirectory();
    const auto dist = tree.getChildFile ("dist");
    dist.getChildFile ("assets").createDirectory();
    dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    const std::string body (fileBytes, 'q');
    for (int f = 0; f < filesPerPhone; ++f)
        dist.getChildFile ("assets/part" + juce::String (f) + ".js").replaceWithData (body.data(), body.size());
    ::link (ProgramProcess::programPath().c_str(), tree.getChildFile ("bin/quorvelle").getFullPathName().toRawUTF8());

    {
        ProgramProcess program ({ "--bridge-stdio" }, tree.getChildFile ("bin/quorvelle").getFullPathName().toStdString());
        program.send (makeObject ({ { "action", "SESSION_START_SERVER" } }));
        const auto index = program.waitForEvent ([] (const juce::var& line)
        {
            const auto event = typedSessionEvent (line);
            return event && event->getProperty ("action", {}).toString() == "SESSION_SERVER_STATUS";
        }, 45000);
        if (! index)
        {
            std::printf ("the program did not start its session server\n");
            tree.deleteRecursively();
            return 1;
        }
        const auto status = *typedSessionEvent (program.events()[*index]);
        const int port = (int) status.getProperty ("port", {});
        const auto code = status.getProperty ("token", {}).toString().toStdString();
        const auto pid = program.processId();
        const auto startedMs = nowMs();

        // The program settles first (its start-up work goes on for a moment after the server starts).
        for (int64_t last = -1, now = 0, steady = 0; steady < 4 && nowMs() - startedMs < 15000.0; last = now)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            now = processStatusKb ("VmRSS", pid);
            steady = std::llabs (now - last) < 256 ? steady + 1 : 0;
        }
        const auto idleThreads = processStatusKb ("Threads", pid);
        const auto idleResidentKb = processStatusKb ("VmRSS", pid);
        const auto cpuBefore = cpuSecondsOf (pid);
        const auto startMs = nowMs();

        std::atomic<int> whole { 0 }, underWay { 0 }, mostUnderWay { 0 };
        std::atomic<bool> sampling { true };
        int64_t peakThreads = idleThreads, peakResidentKb = idleResidentKb;
        std::thread sampler ([&]
        {
            while (sampling)
            {
                peakThreads = std::max (peakThreads, processStatusKb ("Threads", pid));
                peakResidentKb = std::max (peakResidentKb, processStatusKb ("VmRSS", pid));
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
            }
        });
        std::vector<std::thread> readers;
        for (int p = 0; p < phones; ++p)
        {
            const auto address = "127.0.0." + std::to_string (11 + p);
            const auto page = httpExchangeFrom (address.c_str(), port, getRequest ("/?token=" + code), 30000);
            const auto at = page.find ("Set-Cookie: quorvelle_session=");
            const auto cookie = at == std::string::npos ? std::string() : "Cookie: quorvelle_session=" + page.substr (at + 30, 32) + "\r\n";
            const size_t perTenth = (size_t) (2000 + 200 * p); // 20 to 50 KB/s
            for (int f = 0; f < filesPerPhone; ++f)
                readers.emplace_back ([&, address, cookie, perTenth, f]
                {
                    const int fd = connectFrom (address, port);
                    const auto request = getRequest ("/assets/part" + std::to_string (f) + ".js", cookie);
                    size_t received = 0;
                    bool begun = false;
                    if (fd >= 0 && ::send (fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size())
                    {
                        std::vector<char> buffer (perTenth);
                        for (;;)
                        {
                            pollfd polled { fd, POLLIN, 0 };
                            if (::poll (&polled, 1, 30000) <= 0)
                                break;
                            const auto got = ::recv (fd, buffer.data(), buffer.size(), 0);
                            if (got <= 0)
                                break;
                            if (! begun)
                            {
                                begun = true;
                                const auto now = ++underWay;
                                for (auto most = mostUnderWay.load(); now > most && ! mostUnderWay.compare_exchange_weak (most, now);)
                                {
                                }
                            }
                            received += (size_t) got;
                            std::this_thread::sleep_for (std::chrono::milliseconds (100));
                        }
                    }
                    if (begun)
                        --underWay;
                    if (fd >= 0)
                        ::close (fd);
                    // The head and the whole body.
                    if (received > fileBytes && received < fileBytes + 400)
                        ++whole;
                });
        }
        for (auto& r : readers)
            r.join();
        const auto wallSeconds = (nowMs() - startMs) / 1000.0;
        const auto cpuSeconds = cpuSecondsOf (pid) - cpuBefore;
        sampling = false;
        sampler.join();

        std::printf ("== %d phones x %d files of %zu bytes at 20-50 KB/s a connection\n", phones, filesPerPhone, fileBytes);
        std::printf ("files whole: %d of %d; most answers under way at once: %d\n", whole.load(), phones * filesPerPhone, mostUnderWay.load());
        std::printf ("program threads: idle %lld, peak %lld\n", (long long) idleThreads, (long long) peakThreads);
        std::printf ("program resident memory: idle %.1f MiB, peak %.1f MiB (+%.1f MiB)\n", (double) idleResidentKb / 1024.0, (double) peakResidentKb / 1024.0,
                     (double) (peakResidentKb - idleResidentKb) / 1024.0);
        std::printf ("program CPU: %.2f s over %.1f s (%.1f%% of one core)\n", cpuSeconds, wallSeconds, 100.0 * cpuSeconds / std::max (0.001, wallSeconds));
    }
    tree.deleteRecursively();
    return 0;
}
