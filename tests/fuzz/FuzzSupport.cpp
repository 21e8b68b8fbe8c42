/*
 * Gives the fuzz targets a silenced process, a client for servers on the loopback interface, and
 * scratch files. A target calls quietProcess first, on the thread that will later pump, because
 * that call settles which thread owns the message loop. cookieSetBy is built on exchange, which
 * opens its socket through connectLoopback and, when asked, runs pumpMessages between polls so
 * that a server living on the same thread can answer. Only the logger and the process-wide
 * settings outlast a call; exchange closes its socket before it returns.
 */
#include "FuzzSupport.h"

#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelle::fuzz
{
namespace
{
struct QuietLogger final : juce::Logger
{
    void logMessage (const juce::String&) override {}
};
} // namespace

void quietProcess()
{
    // Static because JUCE keeps the bare pointer and does not own the logger.
    static QuietLogger logger;
    static const bool once = []
    {
        juce::Logger::setCurrentLogger (&logger);
        juce::MessageManager::getInstance();
        // As the program does at start: a write to a connection its peer has reset fails rather
        // than ending the process.
        std::signal (SIGPIPE, SIG_IGN);
        return true;
    }();
    juce::ignoreUnused (once);
}

void pumpMessages (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// The caller owns the returned descriptor and must close it.
int connectLoopback (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Reset at close: no connection is left waiting out its close to hold a local port.
    const linger reset { 1, 0 };
    ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof address) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

std::string exchange (int port, std::string_view request, int boundMs, bool pumping)
{
    const int fd = connectLoopback (port);
    if (fd < 0)
        return {};

    // Sending and reading interleave: a server may answer (and close) before the request is whole.
    std::string answer;
    size_t sent = 0;
    bool sendingClosed = false;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) boundMs;
    char chunk[16384];
    for (;;)
    {
        if (sent == request.size() && ! sendingClosed)
        {
            ::shutdown (fd, SHUT_WR);
            sendingClosed = true;
        }
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            break;
        // Once sending is closed POLLOUT is dropped, as a socket that is still writable would wake
        // every poll at once.
        pollfd p { fd, (short) (POLLIN | (sendingClosed ? 0 : POLLOUT)), 0 };
        // The deadline check above keeps this difference positive. With pumping the wait is 1 ms,
        // so posted closures run often; a timeout then means another round, while without pumping
        // it means the time is up.
        const auto polled = ::poll (&p, 1, pumping ? 1 : (int) (deadline - now));
        if (pumping)
            pumpMessages();
        if (polled < 0 || (polled == 0 && ! pumping))
            break;
        if (polled == 0)
            continue;
        if ((p.revents & POLLOUT) != 0 && ! sendingClosed)
        {
            // The socket is blocking, so MSG_DONTWAIT keeps a large request from stalling here
            // past the deadline; a partial send just advances `sent`.
            const auto n = ::send (fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
            {
                sent = request.size(); // the server has gone: read what it said
                continue;
            }
            sent += (size_t) n;
        }
        // Hang-ups and errors also go to recv, whose result of 0 or less ends the loop with what
        // was read so far.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            const auto n = ::recv (fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                break;
            answer.append (chunk, (size_t) n);
        }
    }
    ::close (fd);
    return answer;
}

// Only names the folder; creating it is up to the caller. The process id keeps targets running
// side by side apart.
juce::File scratchFolder (const juce::String& name)
{
    const juce::File shm ("/dev/shm");
    const auto parent = shm.isDirectory() ? shm : juce::File::getSpecialLocation (juce::File::tempDirectory);
    return parent.getChildFile (name + "-" + juce::String ((int) ::getpid()));
}

bool writeFile (const juce::File& file, const uint8_t* data, size_t size)
{
    if (size > 0)
        return file.replaceWithData (data, size);
    // deleteFile also succeeds when there is no file yet.
    return file.deleteFile() && file.create().wasOk();
}

std::string replaceAll (std::string text, std::string_view placeholder, std::string_view value)
{
    // The search resumes after the inserted value, so a value holding the placeholder is not
    // expanded again: "aXbX" with X as "12" becomes "a12bX", then "a12b12".
    for (auto at = text.find (placeholder); at != std::string::npos; at = text.find (placeholder, at + value.size()))
        text.replace (at, placeholder.size(), value);
    return text;
}

std::string cookieSetBy (int port, std::string_view request, std::string_view name)
{
    const auto answer = exchange (port, request, 3000, true);
    const auto prefix = std::string (name) + "=";
    const auto at = answer.find (prefix);
    if (at == std::string::npos)
        std::abort();
    const auto from = at + prefix.size();
    // "sid=abc; Path=/" gives "abc"; with no delimiter after it, the value runs to the end of the
    // answer.
    return answer.substr (from, answer.find_first_of (";\r\n", from) - from);
}
} // namespace quorvelle::fuzz
