#include "net/session/PhonePace.h"

#include <algorithm>
#include <cstdio>

namespace quorvelle
{
PhonePace::PhonePace (platform::wire::PaceLimits paceLimits, Clock paceClock) : limits (paceLimits), clock (std::move (paceClock)) {}

void PhonePace::begin()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (underWay++ > 0)
        return;
    lastProgressMs = windowStartMs = clock();
    retryGraceMs = 0.0;
    lostInWindow = false;
    windowBytes = 0;
    slow = false;
    reason.clear();
}

void PhonePace::end()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (underWay > 0)
        --underWay;
}

void PhonePace::accepted (size_t bytes)
{
    if (bytes == 0)
        return;
    const std::lock_guard<std::mutex> guard (lock);
    lastProgressMs = clock();
    windowBytes += bytes;
    retryGraceMs = 0.0;
}

void PhonePace::linkWaits (double nextTryMs)
{
    const std::lock_guard<std::mutex> guard (lock);
    retryGraceMs = std::max (retryGraceMs, nextTryMs);
}

void PhonePace::linkLostPackets()
{
    const std::lock_guard<std::mutex> guard (lock);
    lostInWindow = true;
}

bool PhonePace::tooSlow()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (slow)
        return true;
    const auto nowMs = clock();
    char text[160];
    if (const auto silentMs = nowMs - lastProgressMs; silentMs > limits.stallMs + retryGraceMs)
    {
        if (retryGraceMs > 0.0)
            std::snprintf (text, sizeof text, "nothing taken for %.1f s while it waited on its link (TCP's next try within %.1f s)", silentMs / 1000.0, retryGraceMs / 1000.0);
        else
            std::snprintf (text, sizeof text, "nothing taken for %.1f s", silentMs / 1000.0);
        reason = text;
        return slow = true;
    }
    // Windows follow one another; a window looked at late is judged over all of its length, so a
    // long wait is measured as the average it really was.
    const auto elapsedMs = nowMs - windowStartMs;
    if (elapsedMs >= limits.floorWindowMs)
    {
        if (! lostInWindow && (double) windowBytes < limits.floorBytesPerSecond * elapsedMs / 1000.0)
        {
            std::snprintf (text, sizeof text, "%.0f bytes taken in %.1f s, under %.0f bytes a second", (double) windowBytes, elapsedMs / 1000.0, limits.floorBytesPerSecond);
            reason = text;
            return slow = true;
        }
        windowStartMs = nowMs;
        windowBytes = 0;
        lostInWindow = false;
    }
    return false;
}

std::optional<std::string> ownLinkGone (const LinkFigures& link, double stallMs)
{
    // The longest TCP waits between two tries (its TCP_RTO_MAX).
    constexpr double maxRetryWaitMs = 120000.0;
    char text[200];
    if (link.unacknowledged > 0)
    {
        const double answerWithinMs = std::max (1000.0, 2.0 * (link.rttMs + 4.0 * link.rttVarMs));
        if (link.heardMs - link.triedMs <= stallMs || link.triedMs <= answerWithinMs)
            return std::nullopt;
        std::snprintf (text, sizeof text, "its link acknowledged nothing for %.1f s, nor TCP's try of %.1f s ago", link.heardMs / 1000.0, link.triedMs / 1000.0);
        return std::string (text);
    }
    const double nextProbeMs = std::min (maxRetryWaitMs, link.retryTimeoutMs * (double) (1u << std::min (link.backoff, 16u)));
    if (link.probes < 2 || link.heardMs <= stallMs + nextProbeMs)
        return std::nullopt;
    std::snprintf (text, sizeof text, "its link answered none of %u probes of its closed window for %.1f s", link.probes, link.heardMs / 1000.0);
    return std::string (text);
}

bool PhonePace::wasTooSlow() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return slow;
}

std::string PhonePace::why() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return reason;
}
} // namespace quorvelle
