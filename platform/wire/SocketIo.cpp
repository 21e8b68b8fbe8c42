#include "platform/wire/SocketIo.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace quorvelle::platform::wire
{
namespace
{
constexpr int waitSliceMs = 50;

bool stopRequested (const ShouldStop& shouldStop)
{
    return shouldStop != nullptr && shouldStop();
}

void makeNonBlocking (juce::StreamingSocket& socket)
{
    const auto handle = socket.getRawSocketHandle();
    const auto flags = fcntl (handle, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        fcntl (handle, F_SETFL, flags | O_NONBLOCK);
}

// The write loop of both writeAlls: with `pace`, the peer's pace decides when to give up; without,
// a stall of `stallTimeoutMs` on the monotonic clock does.
bool writeLoop (juce::StreamingSocket& socket, const char* bytes, size_t size, const ShouldStop& shouldStop, int stallTimeoutMs, PaceWatch* pace)
{
    size_t sent = 0;
    auto lastProgressMs = juce::Time::getMillisecondCounterHiRes();
    if (socket.isConnected())
        makeNonBlocking (socket);

    while (sent < size)
    {
        if (stopRequested (shouldStop) || ! socket.isConnected() || (pace != nullptr && pace->tooSlow()))
            return false;

        const auto piece = (int) std::min<size_t> (size - sent, (size_t) INT_MAX);
        errno = 0;
        const auto written = socket.write (bytes + sent, piece);
        if (written > 0)
        {
            sent += (size_t) written;
            lastProgressMs = juce::Time::getMillisecondCounterHiRes();
            if (pace != nullptr)
                pace->accepted ((size_t) written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;

        int waitMs = waitSliceMs;
        if (pace == nullptr)
        {
            const auto waitedMs = juce::Time::getMillisecondCounterHiRes() - lastProgressMs;
            if (waitedMs >= stallTimeoutMs)
                return false;
            waitMs = std::min (waitSliceMs, (int) (stallTimeoutMs - waitedMs) + 1);
        }
        if (socket.waitUntilReady (false, waitMs) < 0)
            return false;
    }
    return true;
}
} // namespace

bool writeAll (juce::StreamingSocket& socket, const void* data, size_t size, const ShouldStop& shouldStop, int stallTimeoutMs)
{
    return writeLoop (socket, static_cast<const char*> (data), size, shouldStop, stallTimeoutMs, nullptr);
}

bool writeAll (juce::StreamingSocket& socket, const void* data, size_t size, const ShouldStop& shouldStop, PaceWatch& pace)
{
    return writeLoop (socket, static_cast<const char*> (data), size, shouldStop, 0, &pace);
}

PaceWatch::PaceWatch (PaceLimits paceLimits, Clock paceClock) : limits (paceLimits), clock (std::move (paceClock)) {}

void PaceWatch::start()
{
    lastProgressMs = windowStartMs = clock();
    windowBytes = 0;
    slow = false;
    total = 0;
    for (auto& second : recentSecond)
        second = -1;
}

void PaceWatch::accepted (size_t bytes)
{
    lastProgressMs = clock();
    windowBytes += bytes;
    total += bytes;
    const auto second = (int64_t) std::floor (lastProgressMs / 1000.0);
    const auto slot = (size_t) (second % recentSeconds);
    if (recentSecond[slot].load() != second)
    {
        recentBytes[slot] = 0;
        recentSecond[slot] = second;
    }
    recentBytes[slot] += bytes;
}

uint64_t PaceWatch::acceptedWithin (double nowMs, double windowMs) const
{
    const auto second = (int64_t) std::floor (nowMs / 1000.0);
    const auto seconds = (int64_t) std::ceil (std::min (windowMs, maxRecentMs) / 1000.0);
    uint64_t sum = 0;
    for (size_t slot = 0; slot < (size_t) recentSeconds; ++slot)
        if (const auto at = recentSecond[slot].load(); at >= 0 && at <= second && at > second - seconds)
            sum += recentBytes[slot].load();
    return sum;
}

bool PaceWatch::tooSlow()
{
    if (slow)
        return true;
    const auto nowMs = clock();
    if (nowMs - lastProgressMs > limits.stallMs)
        return slow = true;
    // Windows follow one another; a window looked at late is judged over all of its length, so a
    // long wait is measured as the average it really was.
    const auto elapsedMs = nowMs - windowStartMs;
    if (elapsedMs >= limits.floorWindowMs)
    {
        if ((double) windowBytes < limits.floorBytesPerSecond * elapsedMs / 1000.0)
            return slow = true;
        windowStartMs = nowMs;
        windowBytes = 0;
    }
    return false;
}

bool writeAll (juce::StreamingSocket& socket, const std::string& bytes, const ShouldStop& shouldStop, int stallTimeoutMs)
{
    return writeAll (socket, bytes.data(), bytes.size(), shouldStop, stallTimeoutMs);
}

ReadResult readExactly (juce::StreamingSocket& socket, void* destination, size_t size, const ShouldStop& shouldStop, int timeoutMs)
{
    auto* bytes = static_cast<char*> (destination);
    const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    size_t received = 0;

    while (received < size)
    {
        if (stopRequested (shouldStop))
            return ReadResult::stopped;
        const auto leftMs = deadlineMs - juce::Time::getMillisecondCounterHiRes();
        if (leftMs <= 0)
            return ReadResult::timedOut;

        const auto ready = socket.waitUntilReady (true, std::min (waitSliceMs, (int) leftMs + 1));
        if (ready < 0)
            return ReadResult::closed;
        if (ready == 0)
            continue;

        const auto piece = (int) std::min<size_t> (size - received, (size_t) INT_MAX);
        const auto got = socket.read (bytes + received, piece, false);
        if (got <= 0) // readable, yet nothing: the peer has closed
            return ReadResult::closed;
        received += (size_t) got;
    }
    return ReadResult::complete;
}

ReadResult readExactly (juce::StreamingSocket& socket, void* destination, size_t size, const ShouldStop& shouldStop, PaceWatch& pace)
{
    auto* bytes = static_cast<char*> (destination);
    size_t received = 0;

    while (received < size)
    {
        if (stopRequested (shouldStop))
            return ReadResult::stopped;

        const auto ready = socket.waitUntilReady (true, waitSliceMs);
        if (ready < 0)
            return ReadResult::closed;
        if (ready > 0)
        {
            const auto piece = (int) std::min<size_t> (size - received, (size_t) INT_MAX);
            const auto got = socket.read (bytes + received, piece, false);
            if (got <= 0) // readable, yet nothing: the peer has closed
                return ReadResult::closed;
            received += (size_t) got;
            pace.accepted ((size_t) got);
            if (received == size)
                break;
        }
        // Nothing more is waiting (a read takes all that has arrived, up to what is asked): what
        // the peer sent so far is counted.
        if (pace.tooSlow())
            return ReadResult::timedOut;
    }
    return ReadResult::complete;
}

void finishAfterClosing (juce::StreamingSocket& socket, int boundMs, const ShouldStop& shouldStop)
{
    if (! socket.isConnected())
        return;
    ::shutdown (socket.getRawSocketHandle(), SHUT_WR);
    const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + boundMs;
    char buffer[16384];
    while (! stopRequested (shouldStop))
    {
        const auto leftMs = deadlineMs - juce::Time::getMillisecondCounterHiRes();
        if (leftMs <= 0)
            return;
        const auto ready = socket.waitUntilReady (true, std::min (waitSliceMs, (int) leftMs + 1));
        if (ready < 0)
            return;
        if (ready > 0 && socket.read (buffer, (int) sizeof (buffer), false) <= 0)
            return;
    }
}

bool fillSecureRandom (void* destination, size_t size)
{
    auto* bytes = static_cast<char*> (destination);
    size_t filled = 0;
    while (filled < size)
    {
        const auto got = getrandom (bytes + filled, size - filled, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += (size_t) got;
    }
    return true;
}

std::string randomHex (size_t bytes)
{
    std::vector<uint8_t> random (bytes);
    if (! fillSecureRandom (random.data(), random.size()))
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : random)
        text += { digits[b >> 4], digits[b & 15] };
    return text;
}
} // namespace quorvelle::platform::wire
