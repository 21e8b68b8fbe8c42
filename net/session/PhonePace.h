// How fast a phone takes its answers, all of them together: a browser loads a page's files over
// several connections of one link, whose flows share that link as TCP lets them, so one of them
// may take nothing for a while as long as its siblings move. The phone is judged, never a flow.
#pragma once

#include "platform/wire/SocketIo.h"

#include <mutex>

namespace quorvelle
{
class PhonePace
{
public:
    using Clock = platform::wire::PaceWatch::Clock;

    // A phone is given up once all of its answers together have taken no byte for longer than
    // `limits.stallMs`, or fewer bytes than `limits.floorBytesPerSecond` would bring over a window
    // of `limits.floorWindowMs`; its windows run while it has an answer under way.
    PhonePace (platform::wire::PaceLimits limits, Clock clock);

    // Any answer's thread. An answer of the phone begins and ends being written: the first to
    // begin, while no other is under way, starts the phone's windows afresh.
    void begin();
    void end();
    void accepted (size_t bytes);
    // True once the phone, as a whole, has fallen under its pace; it stays so until every answer
    // under way has ended.
    bool tooSlow();
    bool wasTooSlow() const;

private:
    mutable std::mutex lock;
    platform::wire::PaceWatch watch;
    int underWay = 0;
};
} // namespace quorvelle
