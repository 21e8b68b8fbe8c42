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
    linkWaitedMs = 0.0;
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
}

void PhonePace::handedOver (size_t bytes)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto fromMs = std::max (clock(), tailsBusyUntilMs);
    tailsBusyUntilMs = fromMs + (double) bytes * 1000.0 / limits.floorBytesPerSecond;
    if (! tailsBusy.empty() && tailsBusy.back().second >= fromMs)
        tailsBusy.back().second = tailsBusyUntilMs;
    else
        tailsBusy.emplace_back (fromMs, tailsBusyUntilMs);
}

namespace
{
// Adds [fromMs, untilMs) to spans kept in the order they end, joining it to the last one it meets.
void addSpan (std::vector<std::pair<double, double>>& spans, double fromMs, double untilMs)
{
    if (untilMs <= fromMs)
        return;
    if (! spans.empty() && spans.back().second >= fromMs)
        spans.back() = { std::min (spans.back().first, fromMs), std::max (spans.back().second, untilMs) };
    else
        spans.emplace_back (fromMs, untilMs);
}

// How much of [fromMs, untilMs) the spans of both lists cover, each moment once.
double coveredMs (const std::vector<std::pair<double, double>>& a, const std::vector<std::pair<double, double>>& b, double fromMs, double untilMs)
{
    std::vector<std::pair<double, double>> clipped;
    for (const auto* spans : { &a, &b })
        for (const auto& [spanFrom, spanUntil] : *spans)
            if (std::min (spanUntil, untilMs) > std::max (spanFrom, fromMs))
                clipped.emplace_back (std::max (spanFrom, fromMs), std::min (spanUntil, untilMs));
    std::sort (clipped.begin(), clipped.end());
    double covered = 0.0, reachedMs = fromMs;
    for (const auto& [spanFrom, spanUntil] : clipped)
    {
        covered += std::max (0.0, spanUntil - std::max (spanFrom, reachedMs));
        reachedMs = std::max (reachedMs, spanUntil);
    }
    return covered;
}
} // namespace

void PhonePace::linkWaits (double sinceMs)
{
    const std::lock_guard<std::mutex> guard (lock);
    linkWaitedMs = clock();
    addSpan (linkWaiting, std::min (sinceMs, linkWaitedMs), linkWaitedMs);
}

void PhonePace::linkLostPackets (double onTheWayMs)
{
    const std::lock_guard<std::mutex> guard (lock);
    lostInWindow = true;
    lostUntilMs = std::max (lostUntilMs, clock() + onTheWayMs);
}

bool PhonePace::tooSlow()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (slow)
        return true;
    const auto nowMs = clock();
    char text[160];
    // While the kernel delivers the tails of answers that have ended, the phone's link is busy.
    if (const auto silentMs = nowMs - std::max ({ lastProgressMs, linkWaitedMs, std::min (nowMs, tailsBusyUntilMs) }); silentMs > limits.stallMs)
    {
        std::snprintf (text, sizeof text, "nothing taken for %.1f s", silentMs / 1000.0);
        reason = text;
        return slow = true;
    }
    // Windows follow one another; a window looked at late is judged over all of its length, so a
    // long wait is measured as the average it really was.
    const auto elapsedMs = nowMs - windowStartMs;
    if (elapsedMs >= limits.floorWindowMs)
    {
        // The time the window's link spent on such tails, or waiting with what it was sent, is
        // not held to the floor.
        const auto tailsMs = coveredMs (tailsBusy, linkWaiting, windowStartMs, nowMs);
        std::erase_if (tailsBusy, [&] (const auto& span) { return span.second <= nowMs; });
        std::erase_if (linkWaiting, [&] (const auto& span) { return span.second <= nowMs; });
        if (! lostInWindow && (double) windowBytes < limits.floorBytesPerSecond * (elapsedMs - tailsMs) / 1000.0)
        {
            std::snprintf (text, sizeof text, "%.0f bytes taken in %.1f s, under %.0f bytes a second", (double) windowBytes, elapsedMs / 1000.0, limits.floorBytesPerSecond);
            reason = text;
            return slow = true;
        }
        windowStartMs = nowMs;
        windowBytes = 0;
        // What was sent again may still be on its way, in a deep queue, taking the link.
        lostInWindow = lostUntilMs > nowMs;
    }
    return false;
}

LinkWatch::LinkWatch (double stall) : stallMs (stall) {}

std::optional<std::string> LinkWatch::look (const LinkFigures& link, double nowMs)
{
    if (gone)
        return gone;
    // The kernel keeps these times in jiffies: the same moment read at two looks differs by a few
    // milliseconds.
    constexpr double sameMomentMs = 50.0;
    const auto heardAt = nowMs - link.heardMs;
    const auto triedAt = nowMs - link.triedMs;
    if (! started || heardAt > heardAtMs + sameMomentMs)
    {
        // Heard from: every try before this was answered.
        started = true;
        heardAtMs = heardAt;
        triedAtMs = triedAt;
        lookedAtMs = nowMs;
        probesSeen = link.probes;
        pastTheBound.clear();
        return std::nullopt;
    }
    if (link.unacknowledged > 0 && triedAt > triedAtMs + sameMomentMs)
    {
        triedAtMs = triedAt;
        if (triedAt - heardAtMs > stallMs)
            pastTheBound.push_back ({ triedAt, nowMs });
    }
    // A probe carries no data, so it leaves no time of its own: it left since the last look.
    if (link.probes > probesSeen && lookedAtMs - heardAtMs > stallMs)
        pastTheBound.push_back ({ lookedAtMs, nowMs });
    probesSeen = link.probes;
    lookedAtMs = nowMs;

    const double answerWithinMs = std::max (1000.0, 2.0 * (link.rttMs + 4.0 * link.rttVarMs));
    const auto unanswered = std::count_if (pastTheBound.begin(), pastTheBound.end(), [&] (const Try& t) { return nowMs - t.seenAtMs > answerWithinMs; });
    if (unanswered < 2)
        return std::nullopt;
    char text[240];
    if (link.unacknowledged > 0)
        std::snprintf (text, sizeof text, "its link acknowledged nothing for %.1f s, nor %d of TCP's tries past %.0f s, the latest %.1f s ago", link.heardMs / 1000.0,
                       (int) unanswered, stallMs / 1000.0, (nowMs - pastTheBound.back().atMs) / 1000.0);
    else
        std::snprintf (text, sizeof text, "its link answered none of %u probes of its closed window for %.1f s, %d of them past %.0f s", link.probes,
                       link.heardMs / 1000.0, (int) unanswered, stallMs / 1000.0);
    gone = std::string (text);
    return gone;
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
