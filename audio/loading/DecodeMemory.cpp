#include "audio/loading/DecodeMemory.h"

#include "audio/loading/MemoryAdmission.h"
#include "platform/SystemProbes.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace quorvelle
{
namespace
{
struct Ledger
{
    std::mutex lock;
    int64_t claimed = 0;
    std::function<int64_t()> available, total;
};

Ledger& ledger()
{
    static Ledger shared;
    return shared;
}

juce::String mib (int64_t bytes)
{
    return juce::String (bytesToLogMb (bytes)) + " MiB";
}

int64_t saturatingMultiply (int64_t a, int64_t b)
{
    if (a <= 0 || b <= 0)
        return 0;
    return a > std::numeric_limits<int64_t>::max() / b ? std::numeric_limits<int64_t>::max() : a * b;
}
} // namespace

DecodeClaim::DecodeClaim (DecodeClaim&& other) noexcept
    : admitted (std::exchange (other.admitted, false)), held (std::exchange (other.held, 0)), why (std::move (other.why))
{
}

DecodeClaim& DecodeClaim::operator= (DecodeClaim&& other) noexcept
{
    if (this != &other)
    {
        release();
        admitted = std::exchange (other.admitted, false);
        held = std::exchange (other.held, 0);
        why = std::move (other.why);
    }
    return *this;
}

DecodeClaim::~DecodeClaim() { release(); }

void DecodeClaim::release() noexcept
{
    if (held <= 0)
        return;
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    l.claimed -= held;
    held = 0;
}

DecodeClaim claimDecodeMemory (int64_t bytes)
{
    DecodeClaim claim;
    if (bytes <= 0)
    {
        claim.admitted = true;
        return claim;
    }
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    const auto available = l.available != nullptr ? l.available() : (int64_t) platform::availablePhysicalMemoryBytes();
    if (available < 0)
    {
        claim.admitted = true;
        claim.held = bytes;
        l.claimed += bytes;
        return claim;
    }
    const auto totalPhysical = admissionTotalPhysicalBytes (l.total != nullptr ? l.total() : (int64_t) platform::totalPhysicalMemoryBytes());
    const auto check = checkPreloadMemory ({ bytes, std::max<int64_t> (0, available - l.claimed), totalPhysical });
    if (! check.admitted)
    {
        claim.why = "not enough memory to decode it: it needs " + mib (bytes) + ", " + mib (available) + " are free"
                    + (l.claimed > 0 ? " (" + mib (l.claimed) + " of them claimed by other decodes)" : juce::String()) + " and "
                    + mib (check.reserveBytes) + " are kept in reserve";
        return claim;
    }
    claim.admitted = true;
    claim.held = bytes;
    l.claimed += bytes;
    return claim;
}

int64_t wholeDecodeBytes (int64_t channels, int64_t length, bool asInt16, double fileRate, double songRate)
{
    const int64_t sampleBytes = asInt16 ? 2 : 4;
    auto bytes = saturatingMultiply (saturatingMultiply (channels, length), sampleBytes);
    if (bytes > 0 && fileRate > 0.0 && songRate > 0.0 && std::abs (fileRate - songRate) >= 1.0e-6)
    {
        const auto converted = std::ceil ((double) length * songRate / fileRate);
        const auto convertedLength = converted >= 9.0e18 ? std::numeric_limits<int64_t>::max() : (int64_t) converted;
        const auto more = saturatingMultiply (saturatingMultiply (channels, convertedLength), sampleBytes);
        bytes = more > std::numeric_limits<int64_t>::max() - bytes ? std::numeric_limits<int64_t>::max() : bytes + more;
    }
    return bytes;
}

void setDecodeMemoryProbesForTesting (std::function<int64_t()> availableBytes, std::function<int64_t()> totalPhysicalBytes)
{
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    l.available = std::move (availableBytes);
    l.total = std::move (totalPhysicalBytes);
}
} // namespace quorvelle
