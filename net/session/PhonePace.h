// How fast a phone takes its answers, all of them together: a browser loads a page's files over
// several connections of one link, whose flows share that link as TCP lets them, so one of them
// may take nothing for a while as long as its siblings move. The phone is judged, never a flow.
#pragma once

#include "platform/wire/SocketIo.h"

#include <mutex>
#include <string>

namespace quorvelle
{
class PhonePace
{
public:
    using Clock = platform::wire::PaceWatch::Clock;

    // A phone is given up once all of its answers together have taken no byte for longer than
    // `limits.stallMs`, or fewer bytes than `limits.floorBytesPerSecond` would bring over a window
    // of `limits.floorWindowMs`; its windows run while it has an answer under way.
    //
    // A link that loses packets is not a phone that left: the server's TCP then sends again on a
    // doubling timer, so a drop-out of a few seconds shows as a silence up to twice as long. While
    // its connections retransmit, the phone's silence may last the stall bound plus the time TCP
    // waits before its next try (its retransmission timeout), so the try after a link comes back
    // within the stall bound is always awaited; and a floor window in which they retransmitted is
    // not judged (a slow link whose queue overflows backs all of its flows off at once).
    PhonePace (platform::wire::PaceLimits limits, Clock clock);

    // Any answer's thread. An answer of the phone begins and ends being written: the first to
    // begin, while no other is under way, starts the phone's windows afresh.
    void begin();
    void end();
    void accepted (size_t bytes);
    // An answer's connection is retransmitting unacknowledged data; TCP's next try comes within
    // `timeoutMs`.
    void linkRetrying (double timeoutMs);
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
    double retryGraceMs = 0.0; // the longest retransmission timeout since the last progress
    bool retriedInWindow = false;
    uint64_t windowBytes = 0;
    bool slow = false;
    std::string reason;
    int underWay = 0;
};
} // namespace quorvelle
