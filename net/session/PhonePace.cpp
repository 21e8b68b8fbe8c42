#include "net/session/PhonePace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

std::optional<std::string> LinkWatch::look (const LinkFigures& link)
{
    if (gone)
        return gone;
    // The kernel keeps these times in jiffies, and reports each in whole milliseconds: the same
    // moment read at two looks may differ by one or two.
    constexpr double sameMomentMs = 5.0;
    // This look's moment, and the last acknowledgement and try, after the device's last data.
    const auto nowMs = link.receivedMs;
    const auto heardAt = nowMs - link.heardMs;
    const auto triedAt = nowMs - link.triedMs;
    unacknowledged = link.unacknowledged;
    probes = link.probes;

    // Data of the device's own moves the mark the times are measured from: the device was heard.
    const bool newData = ! started || link.bytesReceived != receivedSeen;
    const bool tookMore = link.bytesAcked > ackedSeen;
    if (newData || tookMore)
    {
        tookAtMs = heardAt;
        triedSinceTookAtMs.reset();
        answersWithoutTaking = false;
    }
    else if (link.unacknowledged > 0)
    {
        // A try since the device last took anything, answered, yet nothing taken: the device
        // refuses what reaches it.
        if (! triedSinceTookAtMs && triedAt > tookAtMs)
            triedSinceTookAtMs = triedAt;
        answersWithoutTaking = triedSinceTookAtMs && heardAt >= *triedSinceTookAtMs;
    }
    started = true;
    receivedSeen = link.bytesReceived;
    ackedSeen = std::max (ackedSeen, link.bytesAcked);

    if (newData || tookMore || heardAt > heardAtMs + sameMomentMs || link.probes < probesSeen)
    {
        // Heard from: every try before this was answered.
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

    // The earliest try past the bound gone unanswered, and one gone unanswered that left the
    // bound's length or more after it.
    const double answerWithinMs = std::max (1000.0, 2.0 * (link.rttMs + 4.0 * link.rttVarMs));
    const Try* first = nullptr;
    const Try* second = nullptr;
    for (const auto& t : pastTheBound)
    {
        if (nowMs - t.seenAtMs <= answerWithinMs)
            break;
        if (first == nullptr)
            first = &t;
        else if (t.atMs - first->atMs >= stallMs)
        {
            second = &t;
            break;
        }
    }
    if (second == nullptr)
        return std::nullopt;
    char text[240];
    if (link.unacknowledged > 0)
        std::snprintf (text, sizeof text, "its link acknowledged nothing for %.1f s, nor 2 of TCP's tries past %.0f s, %.1f s apart, the latest %.1f s ago",
                       link.heardMs / 1000.0, stallMs / 1000.0, (second->atMs - first->atMs) / 1000.0, (nowMs - second->atMs) / 1000.0);
    else
        std::snprintf (text, sizeof text, "its link answered none of %u probes of its closed window for %.1f s, 2 of them past %.0f s", link.probes,
                       link.heardMs / 1000.0, stallMs / 1000.0);
    gone = std::string (text);
    return gone;
}

std::optional<LinkFigures> readLinkFigures (int fd)
{
    tcp_info info {};
    socklen_t infoSize = sizeof (info);
    if (fd < 0 || ::getsockopt (fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0)
        return std::nullopt;
    return LinkFigures { .heardMs = (double) info.tcpi_last_ack_recv,
                         .triedMs = (double) info.tcpi_last_data_sent,
                         .receivedMs = (double) info.tcpi_last_data_recv,
                         .bytesReceived = info.tcpi_bytes_received,
                         .bytesAcked = info.tcpi_bytes_acked,
                         .rttMs = info.tcpi_rtt / 1000.0,
                         .rttVarMs = info.tcpi_rttvar / 1000.0,
                         .unacknowledged = info.tcpi_unacked,
                         .probes = info.tcpi_probes,
                         .retransmitted = info.tcpi_total_retrans };
}

void TcpTries::keepClose (int fd, const LinkFigures& link)
{
    // Only once the device has acknowledged data: before that, the round trip is the handshake's,
    // and a deep queue's would be unknown.
    if (unsupported || fd < 0 || link.bytesAcked == 0)
        return;
    // Twice the retransmission timeout the link's round trip asks for (at least TCP's 200 ms), while
    // data is in flight, or while probes of a closed window go unanswered (two at least, as a link
    // that has dropped out leaves them). Probes a device answers are left to back off as TCP has
    // them (up to its 120 s): kept close, they were seen to leave slow readers on a sound link
    // (whose windows stay shut for seconds) taking nothing for longer than the stall bound. The
    // kernel gives a connection up after 15 probes unanswered, whatever else it is told: they are
    // kept further apart than data's tries, so that the server's own bound cuts such a link first.
    const auto longestMs = link.unacknowledged > 0 ? longestWaitMs : link.probes >= 2 ? longestProbeWaitMs : tcpLongestWaitMs;
    const auto wantedMs = std::min (tcpLongestWaitMs, std::max (longestMs, 2.0 * std::max (200.0, link.rttMs + 4.0 * link.rttVarMs)));
    if (setMs > 0.0 && std::abs (wantedMs - setMs) < setMs / 4.0)
        return;
    constexpr int rtoMaxOption = 44; // TCP_RTO_MAX_MS, from Linux 6.15 on
    const int value = (int) wantedMs;
    if (::setsockopt (fd, IPPROTO_TCP, rtoMaxOption, &value, sizeof (value)) == 0)
    {
        // The kernel gives a connection up after 15 tries again, on a timeout it reckons from the
        // longest wait between them: at a second, some 15 s, no longer than a drop-out the link
        // comes back from. What it waits for before it gives a connection up is then set outright,
        // past any bound the server cuts a link at itself.
        if (setMs == 0.0)
        {
            const int giveUpMs = (int) giveUpAfterMs;
            ::setsockopt (fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &giveUpMs, sizeof (giveUpMs));
        }
        setMs = wantedMs;
    }
    else if (errno == ENOPROTOOPT || errno == EINVAL)
        unsupported = true; // an older kernel: TCP backs off as it always has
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
