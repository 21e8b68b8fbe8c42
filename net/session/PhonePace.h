// How fast a phone takes its answers, all of them together: a browser loads a page's files over
// several connections of one link, whose flows share that link as TCP lets them, so one of them
// may take nothing for a while as long as its siblings move. The phone is judged, never a flow.
#pragma once

#include "platform/wire/SocketIo.h"

#include <mutex>
#include <optional>
#include <string>

namespace quorvelle
{
// What a connection's own socket knows of its link (the kernel's TCP_INFO), in milliseconds.
struct LinkFigures
{
    double heardMs = 0.0;  // since the device last acknowledged anything
    double triedMs = 0.0;  // since data (new, or sent again) last left
    double rttMs = 0.0, rttVarMs = 0.0, retryTimeoutMs = 0.0;
    unsigned unacknowledged = 0; // packets in flight
    unsigned probes = 0;         // probes of a closed window gone unanswered
    unsigned backoff = 0;        // doublings of the probes' interval
};

// Phones behind one router share its address, and so its pace: one that has left among neighbours
// that move would hold its answers for as long as they do. So each connection is judged by its own
// link as well, from what its device acknowledges, never from what it reads: a reader that pauses
// still acknowledges, and answers the probes of a window it closed. A connection whose device has
// acknowledged nothing for longer than `stallMs` is gone once TCP's first try after that bound has
// gone unanswered for as long as the link ever takes to answer (twice its retransmission timeout,
// and at least a second); with its window closed, once two probes or more went unanswered past the
// bound and the next probe's interval. A Wi-Fi drop-out within the bound is always followed by a
// try the device answers. Why it is gone, for the log; nothing while it is not.
std::optional<std::string> ownLinkGone (const LinkFigures& link, double stallMs);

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
    // again on a doubling timer, so a drop-out of a few seconds shows as a silence up to twice as
    // long, and a deep queue delays every acknowledgement. The phone's silence may then last the
    // stall bound plus the time TCP waits before its next try (its retransmission timeout), so the
    // try after a link comes back within the stall bound is always awaited. A floor window in which
    // the link lost packets is not judged: a slow link whose queue overflows backs all of the
    // phone's flows off at once, while a reader that takes little on a sound link loses none.
    PhonePace (platform::wire::PaceLimits limits, Clock clock);

    // Any answer's thread. An answer of the phone begins and ends being written: the first to
    // begin, while no other is under way, starts the phone's windows afresh.
    void begin();
    void end();
    void accepted (size_t bytes);
    // An answer's connection waits on its link; TCP's next try comes within `nextTryMs`.
    void linkWaits (double nextTryMs);
    // An answer's connection has sent packets again: its link lost some.
    void linkLostPackets();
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
    double retryGraceMs = 0.0; // the longest wait for TCP's next try since the last progress
    bool lostInWindow = false;
    uint64_t windowBytes = 0;
    bool slow = false;
    std::string reason;
    int underWay = 0;
};
} // namespace quorvelle
