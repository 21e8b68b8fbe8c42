/*
 * Keeps a byte counter for each medium key in one process-wide table, and a per-thread pointer
 * through which a reading thread says which medium it is on. Looking a counter up takes the
 * table's lock and makes the entry if it is missing; adding to it or reading it afterwards is a
 * relaxed atomic operation.
 */
#include "platform/MediumReads.h"

#include <map>
#include <memory>
#include <mutex>

namespace quorvelle::platform
{
namespace
{
struct Medium
{
    std::atomic<std::int64_t> bytes { 0 };
};

struct Table
{
    std::mutex lock;
    // Entries are added but not removed, so a counter's address handed out once stays good.
    std::map<MediumKey, std::unique_ptr<Medium>> media;
};

// Never destroyed: a read on a thread left behind at the end may still count.
Table& table()
{
    static auto* shared = new Table();
    return *shared;
}

Medium* find (MediumKey medium)
{
    if (medium == noMedium || medium == lookingAtMedium)
        return nullptr;
    auto& t = table();
    const std::scoped_lock lock (t.lock);
    auto& entry = t.media[medium];
    if (entry == nullptr)
        entry = std::make_unique<Medium>();
    return entry.get();
}

thread_local std::atomic<MediumKey>* threadSink = nullptr;
} // namespace

MediumKey mediumKeyOfDevice (std::uint64_t device) noexcept { return device + 1; }

std::atomic<std::int64_t>* mediumCounter (MediumKey medium)
{
    auto* m = find (medium);
    return m != nullptr ? &m->bytes : nullptr;
}

std::int64_t mediumBytesRead (MediumKey medium)
{
    auto* m = find (medium);
    return m != nullptr ? m->bytes.load (std::memory_order_relaxed) : 0;
}

void countMediumBytes (MediumKey medium, std::int64_t bytes)
{
    if (auto* m = find (medium))
        m->bytes.fetch_add (bytes, std::memory_order_relaxed);
}

// Just the pointer is kept: the sink must outlive its use here, or be replaced by null first.
void setThreadMediumSink (std::atomic<MediumKey>* sink) noexcept { threadSink = sink; }

void noteThreadReadsFrom (MediumKey medium) noexcept
{
    if (threadSink != nullptr)
        threadSink->store (medium, std::memory_order_relaxed);
}

// The sink is remembered, so the destructor restores the same one even if the thread's sink was
// changed meanwhile.
MediumLook::MediumLook() noexcept
    : sink (threadSink), before (sink != nullptr ? sink->exchange (lookingAtMedium, std::memory_order_relaxed) : noMedium)
{
}

MediumLook::~MediumLook()
{
    if (sink != nullptr)
        sink->store (before, std::memory_order_relaxed);
}
} // namespace quorvelle::platform
