#include "net/session/PhonePace.h"

namespace quorvelle
{
PhonePace::PhonePace (platform::wire::PaceLimits limits, Clock clock) : watch (limits, std::move (clock)) {}

void PhonePace::begin()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (underWay++ == 0)
        watch.start();
}

void PhonePace::end()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (underWay > 0)
        --underWay;
}

void PhonePace::accepted (size_t bytes)
{
    const std::lock_guard<std::mutex> guard (lock);
    watch.accepted (bytes);
}

bool PhonePace::tooSlow()
{
    const std::lock_guard<std::mutex> guard (lock);
    return watch.tooSlow();
}

bool PhonePace::wasTooSlow() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return watch.wasTooSlow();
}
} // namespace quorvelle
