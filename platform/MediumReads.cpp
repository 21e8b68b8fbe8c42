#include "platform/MediumReads.h"

#include "platform/RegularFile.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/sysmacros.h>

namespace quorvelle::platform
{
namespace
{
struct Medium
{
    std::atomic<std::int64_t> bytes { 0 };
    std::int64_t readAhead = -1; // under the table's lock; -1: not read yet
};

struct Table
{
    std::mutex lock;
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
    if (medium == noMedium)
        return nullptr;
    auto& t = table();
    const std::scoped_lock lock (t.lock);
    auto& entry = t.media[medium];
    if (entry == nullptr)
        entry = std::make_unique<Medium>();
    return entry.get();
}

thread_local std::atomic<MediumKey>* threadSink = nullptr;

std::string trimmed (std::string text)
{
    while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<std::string> sysText (const std::string& path) { return readSmallRegularFile (juce::File (path), 256); }

// The read-ahead of the device `major:minor` from sysfs, in bytes (-1: not found).
std::int64_t readAheadOf (unsigned int maj, unsigned int min)
{
    auto device = std::to_string (maj) + ":" + std::to_string (min);
    // A partition reads ahead as its disk does: the disk's number is in the parent's "dev".
    if (sysText ("/sys/dev/block/" + device + "/partition").has_value())
        if (const auto disk = sysText ("/sys/dev/block/" + device + "/../dev"); disk.has_value() && ! trimmed (*disk).empty())
            device = trimmed (*disk);
    // Every backing device (a disk, a network share, a FUSE mount) has its bdi entry.
    const auto kb = sysText ("/sys/class/bdi/" + device + "/read_ahead_kb");
    if (! kb.has_value())
        return -1;
    const auto value = juce::String (trimmed (*kb)).getLargeIntValue();
    return value > 0 ? value * 1024 : -1;
}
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

std::int64_t mediumReadAheadBytes (MediumKey medium)
{
    constexpr std::int64_t unknown = 8 << 20;
    auto* m = find (medium);
    if (m == nullptr)
        return unknown;
    {
        const std::scoped_lock lock (table().lock);
        if (m->readAhead >= 0)
            return m->readAhead;
    }
    const auto device = (dev_t) (medium - 1);
    const auto found = readAheadOf (major (device), minor (device));
    const std::scoped_lock lock (table().lock);
    m->readAhead = found > 0 ? found : unknown;
    return m->readAhead;
}

void setThreadMediumSink (std::atomic<MediumKey>* sink) noexcept { threadSink = sink; }

void noteThreadReadsFrom (MediumKey medium) noexcept
{
    if (threadSink != nullptr)
        threadSink->store (medium, std::memory_order_relaxed);
}
} // namespace quorvelle::platform
