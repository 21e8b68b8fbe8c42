// What the session server costs while a band loads its viewer: 16 phones, each on its own address,
// each reading its page's 6 files of 400 KB at once at 20 to 50 KB/s a connection (96 answers);
// then 8 phones behind one router, all from one address (48 answers). Then the access-code guard
// with its table at 65,536 records: what a wrong code and a phone's page cost with the table empty
// and with it full (each new address then makes room), as ratios. Last, how long a band's requests
// wait for their answers beside 1,000 connections from 50 addresses whose heads never end (opened
// again as soon as they are closed), against the same band alone, as a ratio; and how long a
// phone's page takes beside 1,500 and 3,000 such connections, one from each of as many addresses,
// against the page alone.
// Run it through scripts/test-launcher.sh (its own network namespace, loopback only):
//   scripts/test-launcher.sh build/bench/net_session_answers_bench [flood | addresses]
// ("flood" or "addresses": those figures alone).
// Prints the files that came whole, the most answers under way at once, and the program's threads,
// resident memory and CPU time while it serves them.
#include "tests/app/ProgramProcess.h"
#include "tests/app/TypedSessionEvents.h"
#include "tests/support/LoopbackClients.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/UnfinishedHeads.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr int filesPerPhone = 6;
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
// `phones` phones, on addresses of their own or all on one, each reading its 6 files at once.
void bandFigures (int phones, bool oneAddress)
{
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
            return;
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
            const auto address = "127.0.0." + std::to_string (oneAddress ? 11 : 11 + p);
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

        std::printf ("== %d phones%s x %d files of %zu bytes at 20-50 KB/s a connection\n", phones, oneAddress ? " behind one address" : "", filesPerPhone, fileBytes);
        std::printf ("files whole: %d of %d; most answers under way at once: %d\n", whole.load(), phones * filesPerPhone, mostUnderWay.load());
        std::printf ("program threads: idle %lld, peak %lld\n", (long long) idleThreads, (long long) peakThreads);
        std::printf ("program resident memory: idle %.1f MiB, peak %.1f MiB (+%.1f MiB)\n", (double) idleResidentKb / 1024.0, (double) peakResidentKb / 1024.0,
                     (double) (peakResidentKb - idleResidentKb) / 1024.0);
        std::printf ("program CPU: %.2f s over %.1f s (%.1f%% of one core)\n", cpuSeconds, wallSeconds, 100.0 * cpuSeconds / std::max (0.001, wallSeconds));
    }
    tree.deleteRecursively();
}

// Wrong codes on the page from `count` addresses of 127.1.0.0/16 on (one each), `concurrency` at
// once; the mean time of one, in ms.
double wrongCodes (int port, int firstAddress, int count, int concurrency)
{
    std::atomic<int> next { 0 };
    const auto startMs = nowMs();
    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; ++w)
        workers.emplace_back ([&]
        {
            for (int i = next++; i < count; i = next++)
            {
                const auto n = firstAddress + i;
                const auto address = "127.1." + std::to_string (n / 256) + "." + std::to_string (n % 256);
                httpExchangeFrom (address.c_str(), port, getRequest ("/?token=WRONG1"), 10000);
            }
        });
    for (auto& w : workers)
        w.join();
    return (nowMs() - startMs) * concurrency / std::max (1, count);
}

// Wrong codes from `probes` new addresses (from `firstAddress` on), while a phone on an address of
// its own asks for its page with the code again and again: the mean time of a wrong code and the
// median time of a page, in ms.
std::pair<double, double> wrongCodesBesideAPhone (int port, const std::string& code, int firstAddress, int probes, int concurrency)
{
    std::atomic<bool> done { false };
    double wrongMs = 0.0;
    std::thread wrong ([&]
    {
        wrongMs = wrongCodes (port, firstAddress, probes, concurrency);
        done = true;
    });
    std::vector<double> pages;
    while (! done || pages.size() < 5)
    {
        const auto startMs = nowMs();
        httpExchangeFrom ("127.0.0.9", port, getRequest ("/?token=" + code), 30000);
        pages.push_back (nowMs() - startMs);
    }
    wrong.join();
    std::sort (pages.begin(), pages.end());
    return { wrongMs, pages[pages.size() / 2] };
}

void guardFigures()
{
    constexpr int tableSize = 65536, probes = 2000, concurrency = 8;
    ProgramProcess program ({ "--bridge-stdio" });
    program.send (makeObject ({ { "action", "SESSION_START_SERVER" } }));
    const auto index = program.waitForEvent ([] (const juce::var& line)
    {
        const auto event = typedSessionEvent (line);
        return event && event->getProperty ("action", {}).toString() == "SESSION_SERVER_STATUS";
    }, 45000);
    if (! index)
    {
        std::printf ("the program did not start its session server\n");
        return;
    }
    const auto status = *typedSessionEvent (program.events()[*index]);
    const int port = (int) status.getProperty ("port", {});
    const auto code = status.getProperty ("token", {}).toString().toStdString();

    // One wrong code from each address: no address is locked out, and the table ends at its size
    // exactly, so that no record has to give way.
    const auto [emptyWrongMs, emptyPageMs] = wrongCodesBesideAPhone (port, code, 0, probes, concurrency);
    wrongCodes (port, probes, tableSize - 2 * probes, concurrency);
    const auto [fullWrongMs, fullPageMs] = wrongCodesBesideAPhone (port, code, tableSize - probes, probes, concurrency);
    std::printf ("== The access-code guard, its table nearly empty and at %d records (%d wrong codes at once)\n", tableSize, concurrency);
    std::printf ("a wrong code from a new address: %.2f ms nearly empty, %.2f ms full (ratio %.2f)\n", emptyWrongMs, fullWrongMs, fullWrongMs / std::max (0.001, emptyWrongMs));
    std::printf ("a phone's page meanwhile:        %.2f ms nearly empty, %.2f ms full (ratio %.2f)\n", emptyPageMs, fullPageMs, fullPageMs / std::max (0.001, emptyPageMs));
}
// The program's open descriptors.
int descriptorsOf (int pid)
{
    int count = 0;
    if (auto* dir = ::opendir (("/proc/" + std::to_string (pid) + "/fd").c_str()))
    {
        while (const auto* entry = ::readdir (dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir (dir);
    }
    return count;
}

// One request from `address`: how long it waited for its answer's first byte (ms, from its connect
// on), and the whole answer.
std::pair<double, std::string> timedExchange (const std::string& address, int port, const std::string& request)
{
    const auto startMs = nowMs();
    const int fd = connectFrom (address, port);
    std::string answer;
    double waitedMs = -1.0;
    if (fd >= 0 && ::send (fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size())
    {
        std::vector<char> buffer (65536);
        for (;;)
        {
            pollfd polled { fd, POLLIN, 0 };
            if (::poll (&polled, 1, 30000) <= 0)
                break;
            const auto got = ::recv (fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            if (answer.empty())
                waitedMs = nowMs() - startMs;
            answer.append (buffer.data(), (size_t) got);
        }
    }
    if (fd >= 0)
        ::close (fd);
    return { waitedMs, answer };
}

struct BandWaits
{
    std::vector<double> waitsMs; // of the answers that came, sorted
    int pages = 0, files = 0;    // whole
    double at (double fraction) const { return waitsMs.empty() ? -1.0 : waitsMs[std::min (waitsMs.size() - 1, (size_t) (fraction * (double) waitsMs.size()))]; }
};

// 16 phones on addresses of their own, together: each its page with the code, then its 6 files of
// `size` bytes with the cookie at once, read as fast as they come.
BandWaits bandWaits (int port, const std::string& code, size_t size)
{
    BandWaits result;
    std::mutex lock;
    std::vector<std::thread> phones;
    for (int p = 0; p < 16; ++p)
        phones.emplace_back ([&, p]
        {
            const auto address = "127.0.0." + std::to_string (11 + p);
            const auto [pageMs, page] = timedExchange (address, port, getRequest ("/?token=" + code));
            const auto at = page.find ("Set-Cookie: quorvelle_session=");
            const auto cookie = at == std::string::npos ? std::string() : "Cookie: quorvelle_session=" + page.substr (at + 30, 32) + "\r\n";
            {
                const std::lock_guard<std::mutex> guard (lock);
                if (pageMs >= 0.0)
                    result.waitsMs.push_back (pageMs);
                result.pages += page.starts_with ("HTTP/1.1 200 OK") ? 1 : 0;
            }
            std::vector<std::thread> files;
            for (int f = 0; f < filesPerPhone; ++f)
                files.emplace_back ([&, address, cookie, f]
                {
                    const auto [fileMs, file] = timedExchange (address, port, getRequest ("/assets/part" + std::to_string (f) + ".js", cookie));
                    const auto body = file.find ("\r\n\r\n");
                    const std::lock_guard<std::mutex> guard (lock);
                    if (fileMs >= 0.0)
                        result.waitsMs.push_back (fileMs);
                    result.files += file.starts_with ("HTTP/1.1 200 OK") && body != std::string::npos && file.size() - body - 4 == size ? 1 : 0;
                });
            for (auto& f : files)
                f.join();
        });
    for (auto& p : phones)
        p.join();
    std::sort (result.waitsMs.begin(), result.waitsMs.end());
    return result;
}

void floodFigures()
{
    constexpr size_t size = 100000;
    const auto build = juce::File (juce::String (ProgramProcess::programPath())).getParentDirectory();
    const auto tree = build.getChildFile ("session-flood-bench-" + juce::String (::getpid()));
    tree.getChildFile ("bin").createDirectory();
    const auto dist = tree.getChildFile ("dist");
    dist.getChildFile ("assets").createDirectory();
    dist.getChildFile ("viewer.html").replaceWithText ("<html>viewer</html>");
    const std::string body (size, 'q');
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
            std::printf ("the program did not start its session server: %s\n", program.stderrText().c_str());
            tree.deleteRecursively();
            return;
        }
        const auto status = *typedSessionEvent (program.events()[*index]);
        const int port = (int) status.getProperty ("port", {});
        const auto code = status.getProperty ("token", {}).toString().toStdString();
        const auto pid = program.processId();
        std::this_thread::sleep_for (std::chrono::seconds (2));

        const auto alone = bandWaits (port, code, size);
        const auto idleDescriptors = descriptorsOf (pid);
        const auto idleThreads = processStatusKb ("Threads", pid);

        UnfinishedHeads flood (port, "127.0.20.", 50, 20);
        const auto floodStartMs = nowMs();
        while (flood.headsSent() < 1000 && nowMs() - floodStartMs < 30000.0)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        std::this_thread::sleep_for (std::chrono::seconds (3));
        std::atomic<bool> sampling { true };
        int peakDescriptors = descriptorsOf (pid);
        int64_t peakThreads = processStatusKb ("Threads", pid);
        std::thread sampler ([&]
        {
            while (sampling)
            {
                peakDescriptors = std::max (peakDescriptors, descriptorsOf (pid));
                peakThreads = std::max (peakThreads, processStatusKb ("Threads", pid));
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
            }
        });
        const auto closedBefore = flood.closedByServer();
        const auto bandStartMs = nowMs();
        const auto beside = bandWaits (port, code, size);
        const auto bandSeconds = (nowMs() - bandStartMs) / 1000.0;
        const auto closedDuring = flood.closedByServer() - closedBefore;
        sampling = false;
        sampler.join();
        const auto floodSize = flood.size();
        flood.stop();

        std::printf ("== 16 phones x (page + %d files of %zu bytes), alone and beside %zu unfinished heads from 50 addresses\n", filesPerPhone, size, floodSize);
        std::printf ("pages whole: %d and %d of 16; files whole: %d and %d of %d\n", alone.pages, beside.pages, alone.files, beside.files, 16 * filesPerPhone);
        std::printf ("a request's wait for its first byte, alone:  median %.0f ms, 90%% %.0f ms, slowest %.0f ms\n", alone.at (0.5), alone.at (0.9), alone.at (1.0));
        std::printf ("beside the flood:                             median %.0f ms, 90%% %.0f ms, slowest %.0f ms\n", beside.at (0.5), beside.at (0.9), beside.at (1.0));
        std::printf ("ratio beside/alone: median %.1f, slowest %.1f\n", beside.at (0.5) / std::max (1.0, alone.at (0.5)), beside.at (1.0) / std::max (1.0, alone.at (1.0)));
        std::printf ("flood heads closed by the program while the band loaded: %d in %.1f s\n", closedDuring, bandSeconds);
        std::printf ("program descriptors: %d before the flood, %d at most beside it; threads %lld and %lld\n", idleDescriptors, peakDescriptors, (long long) idleThreads,
                     (long long) peakThreads);
    }
    tree.deleteRecursively();
}
// A phone's page with the code, alone and beside 1,500 and then 3,000 connections whose heads never
// end, each from an address of its own (opened again as soon as they are closed): how long the
// page takes from the phone's connect to its last byte, and the ratio to the page alone.
void manyAddressesFigures()
{
    const auto build = juce::File (juce::String (ProgramProcess::programPath())).getParentDirectory();
    const auto tree = build.getChildFile ("session-addresses-bench-" + juce::String (::getpid()));
    tree.getChildFile ("bin").createDirectory();
    tree.getChildFile ("dist").createDirectory();
    tree.getChildFile ("dist/viewer.html").replaceWithText ("<html>viewer</html>");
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
            std::printf ("the program did not start its session server: %s\n", program.stderrText().c_str());
            tree.deleteRecursively();
            return;
        }
        const auto status = *typedSessionEvent (program.events()[*index]);
        const int port = (int) status.getProperty ("port", {});
        const auto code = status.getProperty ("token", {}).toString().toStdString();
        std::this_thread::sleep_for (std::chrono::seconds (2));

        // `count` pages one after another, each from an address of its own: their times (ms,
        // sorted) and how many came whole.
        int nextAddress = 11;
        const auto pages = [&] (int count)
        {
            std::vector<double> times;
            int whole = 0;
            for (int i = 0; i < count; ++i)
            {
                const auto startMs = nowMs();
                const auto [firstByteMs, page] = timedExchange ("127.0.9." + std::to_string (nextAddress++), port, getRequest ("/?token=" + code));
                times.push_back (nowMs() - startMs);
                whole += page.starts_with ("HTTP/1.1 200 OK") && page.ends_with ("<html>viewer</html>") ? 1 : 0;
                std::this_thread::sleep_for (std::chrono::milliseconds (300));
            }
            std::sort (times.begin(), times.end());
            return std::make_pair (times, whole);
        };
        constexpr int samples = 12;
        const auto [alone, aloneWhole] = pages (samples);
        const auto median = [] (const std::vector<double>& t) { return t[t.size() / 2]; };
        std::printf ("== a phone's page with the code, alone and beside unfinished heads, one from each of as many addresses\n");
        std::printf ("alone: %d of %d whole; median %.1f ms, slowest %.1f ms\n", aloneWhole, samples, median (alone), alone.back());
        for (const int heads : { 1500, 3000 })
        {
            UnfinishedHeads flood (port, "127.30.", heads, 1);
            const auto floodStartMs = nowMs();
            while (flood.headsSent() < heads && nowMs() - floodStartMs < 60000.0)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            std::this_thread::sleep_for (std::chrono::seconds (3));
            const auto closedBefore = flood.closedByServer();
            const auto besideStartMs = nowMs();
            const auto [beside, besideWhole] = pages (samples);
            const auto closedPerSecond = (flood.closedByServer() - closedBefore) / ((nowMs() - besideStartMs) / 1000.0);
            std::printf ("beside %d heads: %d of %d whole; median %.1f ms, slowest %.1f ms; ratio to alone: median %.1f, slowest %.1f; flood heads closed %.0f a second\n", heads,
                         besideWhole, samples, median (beside), beside.back(), median (beside) / std::max (1.0, median (alone)),
                         beside.back() / std::max (1.0, alone.back()), closedPerSecond);
        }
    }
    tree.deleteRecursively();
}
} // namespace

int main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    juce::ScopedJuceInitialiser_GUI juce;
    // The send buffers of a modest link: an answer takes as long as its phone reads.
    std::ofstream ("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536\n";
    if (argc > 1 && std::string (argv[1]) == "flood")
    {
        floodFigures();
        return 0;
    }
    if (argc > 1 && std::string (argv[1]) == "addresses")
    {
        manyAddressesFigures();
        return 0;
    }
    bandFigures (16, false);
    bandFigures (8, true);
    guardFigures();
    floodFigures();
    manyAddressesFigures();
    return 0;
}
