// How fast a phone takes its answers, all of them together: a browser loads a page's files over
// several connections of one link, whose flows share that link as TCP lets them, so one of them
// may take nothing for a while as long as its siblings move. The phone is judged, never a flow.
#pragma once

#include "platform/wire/SocketIo.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle
{
// What a connection's own socket knows of its link (the kernel's TCP_INFO), in milliseconds. The
// three times are read at one moment of the kernel's clock, so each is placed exactly against the
// others: the device's last data (its request) is the mark they are measured from.
struct LinkFigures
{
    double heardMs = 0.0;    // since the device last acknowledged anything
    double triedMs = 0.0;    // since data (new, or sent again) last left
    double receivedMs = 0.0; // since the device's own data last came
    uint64_t bytesReceived = 0; // of the device's own data, in all
    uint64_t bytesAcked = 0;    // of the data sent, acknowledged in all
    double rttMs = 0.0, rttVarMs = 0.0;
    unsigned unacknowledged = 0; // packets in flight
    unsigned probes = 0;         // probes of a closed window gone unanswered
    uint32_t retransmitted = 0;  // packets sent again, in all
};

// The kernel's figures of the connection on `fd`; nothing when they cannot be read.
std::optional<LinkFigures> readLinkFigures (int fd);

// Phones behind one router share its address, and so its pace: one that has left among neighbours
// that move would hold its answers for as long as they do. So each connection is judged by its own
// link as well, from what its device acknowledges, never from what it reads: a reader that pauses
// still acknowledges, and answers the probes of a window it closed.
//
// A link is judged only at the moments it had a chance to answer: TCP's tries (data sent, or sent
// again, and probes of a closed window). After a drop-out TCP backs off, so its next try may come
// long after the link is back, and a second drop-out may take that one try: the link was reachable
// in between and nobody asked it (TcpTries keeps the tries close enough that one lands between two
// drop-outs, where the kernel lets it). So silence since the last acknowledgement is no verdict by
// itself. A connection is gone once two of TCP's tries made more than `stallMs` after its device
// last acknowledged anything, the later one `stallMs` or more after the earlier, have gone
// unanswered, each for as long as the link ever takes to answer (twice its retransmission
// timeout's estimate, and at least a second). A drop-out, or two with the link back and tried
// between them, each within the bound, lets no two such tries pass; a link gone for good does.
//
// Every time it weighs is the kernel's, from one reading of TCP_INFO: when this program looked
// (late, on a busy machine) changes nothing. Anything acknowledged (new data taken, an answer
// later than any before, a probe answered) or any data of the device's own starts its silence and
// its count of tries afresh.
//
// Threads: the connection's own. Looked at again and again (every pass of a write, every turn of a
// link's loop).
class LinkWatch
{
public:
    explicit LinkWatch (double stallMs);

    // One look at the socket's figures. Why the link is gone once it is (for the log); nothing
    // while it is not. Once gone, it stays so.
    std::optional<std::string> look (const LinkFigures& link);
    // Whether the connection waited on its link at the last look: data in flight, or two probes or
    // more of its closed window unanswered (a reader that has only paused answers each probe before
    // the next). Data in flight that the device answers without taking any of it (a device whose
    // buffer is full acknowledges TCP's tries and keeps its window shut) is the device's own
    // silence, not its link's.
    bool waitsOnLink() const { return (unacknowledged > 0 && ! answersWithoutTaking) || probes >= 2; }

private:
    struct Try
    {
        double atMs;     // when it left, at the earliest
        double seenAtMs; // when it was seen to have left: its answer is awaited from then
    };
    const double stallMs;
    bool started = false;
    // On the kernel's clock, in milliseconds after the device's last data.
    double heardAtMs = 0.0, triedAtMs = 0.0, lookedAtMs = 0.0;
    double tookAtMs = 0.0; // when the device was last seen to take new data
    std::optional<double> triedSinceTookAtMs; // the first try seen since then
    uint64_t receivedSeen = 0, ackedSeen = 0;
    unsigned probesSeen = 0, unacknowledged = 0, probes = 0;
    bool answersWithoutTaking = false;
    std::vector<Try> pastTheBound; // tries since the last acknowledgement, past the bound
    std::optional<std::string> gone;
};

// TCP doubles the wait before each try again while nothing is acknowledged: after a drop-out of
// 12 s its next try may come 13 s later, past the 3 s in which Wi-Fi at the edge of its cell is
// back, and the link looks silent for far longer than it was. Where the kernel allows it
// (TCP_RTO_MAX_MS), a connection's tries of its data are kept at most a second apart (its probes of
// a closed window, once they go unanswered, two), yet never closer than twice what its link's round trip asks for (a deep queue's round trip is long, and a
// try sent before the answer could come is sent in vain).
//
// Threads: the connection's own.
class TcpTries
{
public:
    // Adjusts the longest wait between tries of the connection on `fd` to what `link` shows.
    void keepClose (int fd, const LinkFigures& link);

    static constexpr double longestWaitMs = 1000.0, longestProbeWaitMs = 2000.0, tcpLongestWaitMs = 120000.0;
    static constexpr double giveUpAfterMs = 120000.0;

private:
    double setMs = 0.0;
    bool unsupported = false;
};

class PhonePace
{
public:
    using Clock = platform::wire::PaceWatch::Clock;

    // A phone is given up once all of its answers together have taken no byte for longer than
    // `limits.stallMs`, or fewer bytes than `limits.floorBytesPerSecond` would bring over a window
    // of `limits.floorWindowMs`; its windows run while it has an answer under way.
    //
    // A link that loses or queues packets is not a phone that left: while its connections wait on
    // the link (data in flight, or probes of a closed window unanswered), the server's TCP sends
    // again on a doubling timer, so a drop-out of a few seconds shows as a silence far longer, and a
    // deep queue delays every acknowledgement. The phone's silence counts from the last moment one
    // of its connections waited on its link: until then it is its link's, and each connection's own
    // LinkWatch judges that link. A floor window in which the link lost packets is not judged: a
    // slow link whose queue overflows backs all of the phone's flows off at once, while a reader
    // that takes little on a sound link loses none. Nor is the time in which a connection of the
    // phone waits on its link: a lost tail is sent again only when TCP's timer fires, which on a
    // deep queue's round trip comes many seconds later, and meanwhile the link carries nothing;
    // a reader that takes little on a sound link has nothing in flight but for a moment.
    PhonePace (platform::wire::PaceLimits limits, Clock clock);

    // Any answer's thread. An answer of the phone begins and ends being written: the first to
    // begin, while no other is under way, starts the phone's windows afresh.
    void begin();
    void end();
    void accepted (size_t bytes);
    // Bytes of an answer that has ended, left in its socket for the kernel to deliver: they take
    // the phone's link for at least as long as they take at the floor pace, after the tails handed
    // over before them, and that time is neither silence nor held to the floor.
    void handedOver (size_t bytes);
    // An answer's connection waits on its link (LinkWatch::waitsOnLink): the phone's silence is its
    // link's, which its connections' own watches judge. It has waited so since `sinceMs` (its look
    // before, when that found it waiting too; else now): a queue that holds what was sent, or TCP
    // waiting for its timer to send again what the link lost, keeps the phone from taking more
    // however fast it reads, so that time is not held to the floor either.
    void linkWaits (double sinceMs);
    // An answer's connection has sent packets again: its link lost some.
    // What it sent again may be on the way for up to `onTheWayMs` (its link's round trip), and
    // takes the link meanwhile: a deep queue carries it into the next window.
    void linkLostPackets (double onTheWayMs);
    // True once the phone, as a whole, has fallen under its pace; it stays so until every answer
    // under way has ended.
    bool tooSlow();
    bool wasTooSlow() const;
    // Why it was found too slow, for the log: empty while it was not.
    std::string why() const;

private:
    mutable std::mutex lock;
    const platform::wire::PaceLimits limits;
    const Clock clock;
    double lastProgressMs = 0.0, windowStartMs = 0.0;
    double linkWaitedMs = 0.0; // when a connection of the phone last waited on its link
    bool lostInWindow = false;
    double lostUntilMs = 0.0; // until when what the link sent again may be on its way
    uint64_t windowBytes = 0;
    double tailsBusyUntilMs = 0.0;
    std::vector<std::pair<double, double>> tailsBusy; // when the tails handed over take the link
    std::vector<std::pair<double, double>> linkWaiting; // when a connection waited on its link
    bool slow = false;
    std::string reason;
    int underWay = 0;
};
} // namespace quorvelle
