#include "audio/loading/DecodeMemory.h"

#include "audio/loading/MemoryAdmission.h"
#include "platform/SystemProbes.h"
#include "platform/ZeroedPages.h"

#include <algorithm>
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

struct DecodeClaim::Share
{
    int64_t held = 0; // under the ledger's lock
};

namespace
{
thread_local DecodeClaimScope* threadScope = nullptr;

// Gives back up to `bytes` of `share` (all of it for a negative count); the ledger's lock is held.
void giveBack (Ledger& l, DecodeClaim::Share& share, int64_t bytes)
{
    const auto part = bytes < 0 ? share.held : std::min (bytes, share.held);
    if (part <= 0)
        return;
    share.held -= part;
    l.claimed = std::max<int64_t> (0, l.claimed - part);
}

int64_t availableNow (const Ledger& l)
{
    return l.available != nullptr ? l.available() : (int64_t) platform::availablePhysicalMemoryBytes();
}

int64_t reserveNow (const Ledger& l)
{
    const auto totalPhysical = admissionTotalPhysicalBytes (l.total != nullptr ? l.total() : (int64_t) platform::totalPhysicalMemoryBytes());
    return checkPreloadMemory ({ 1, -1, totalPhysical }).reserveBytes;
}

} // namespace

DecodeClaim::DecodeClaim (DecodeClaim&& other) noexcept
    : admitted (std::exchange (other.admitted, false)), share (std::move (other.share)), why (std::move (other.why))
{
}

DecodeClaim& DecodeClaim::operator= (DecodeClaim&& other) noexcept
{
    if (this != &other)
    {
        release();
        admitted = std::exchange (other.admitted, false);
        share = std::move (other.share);
        why = std::move (other.why);
    }
    return *this;
}

DecodeClaim::~DecodeClaim() { release(); }

int64_t DecodeClaim::heldBytes() const noexcept
{
    if (share == nullptr)
        return 0;
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    return share->held;
}

void DecodeClaim::release() noexcept
{
    if (share == nullptr)
        return;
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    giveBack (l, *share, -1);
    share.reset();
}

void DecodeClaim::releasePart (int64_t bytes) noexcept
{
    if (share == nullptr || bytes <= 0)
        return;
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    giveBack (l, *share, bytes);
}

platform::BackedPieces DecodeClaim::releasingAsBacked() noexcept
{
    return [this] (std::size_t piece) { releasePart ((int64_t) piece); };
}

void DecodeClaim::releasePopulated (void* data, std::size_t bytes) noexcept
{
    if (share == nullptr || data == nullptr || bytes == 0)
        return;
    platform::backPages (data, bytes, releasingAsBacked());
}

DecodeClaim claimDecodeMemory (int64_t bytes)
{
    DecodeClaim claim;
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    auto* scope = threadScope;
    if (scope != nullptr && scope->revoked)
    {
        claim.why = "its decode was abandoned";
        return claim;
    }
    if (bytes <= 0)
    {
        claim.admitted = true;
        return claim;
    }
    const auto available = availableNow (l);
    if (available >= 0)
    {
        const auto totalPhysical = admissionTotalPhysicalBytes (l.total != nullptr ? l.total() : (int64_t) platform::totalPhysicalMemoryBytes());
        const auto check = checkPreloadMemory ({ bytes, std::max<int64_t> (0, available - l.claimed), totalPhysical });
        if (! check.admitted)
        {
            claim.why = "not enough memory to decode it: it needs " + mib (bytes) + ", " + mib (available) + " are free"
                        + (l.claimed > 0 ? " (" + mib (l.claimed) + " of them claimed by other decodes)" : juce::String()) + " and "
                        + mib (check.reserveBytes) + " are kept in reserve";
            return claim;
        }
    }
    claim.admitted = true;
    claim.share = std::make_shared<DecodeClaim::Share>();
    claim.share->held = bytes;
    l.claimed = bytes > std::numeric_limits<int64_t>::max() - l.claimed ? std::numeric_limits<int64_t>::max() : l.claimed + bytes;
    if (scope != nullptr)
    {
        auto& held = scope->claims;
        held.erase (std::remove_if (held.begin(), held.end(), [] (const auto& c) { return c.expired(); }), held.end());
        held.push_back (claim.share);
    }
    return claim;
}

int64_t largestAdmissibleClaim()
{
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    const auto available = availableNow (l);
    if (available < 0)
        return -1;
    return std::max<int64_t> (0, available - l.claimed - reserveNow (l));
}

int64_t claimedDecodeBytes()
{
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    return l.claimed;
}

void DecodeClaimScope::attach (DecodeClaimScope* scope) noexcept { threadScope = scope; }

void DecodeClaimScope::revoke() noexcept
{
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    revoked = true;
    for (auto& weak : claims)
        if (auto share = weak.lock())
            giveBack (l, *share, -1);
    claims.clear();
}

bool DecodeClaimScope::isRevoked() const noexcept
{
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    return revoked;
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

namespace
{
thread_local bool streamingReads = false;
thread_local juce::String lastCountRefusal;
thread_local int64_t knownLength = -1, lastCountedLength = -1;
} // namespace

CountedLengthScope::CountedLengthScope (int64_t length) noexcept : previous (knownLength) { knownLength = std::max<int64_t> (-1, length); }

CountedLengthScope::~CountedLengthScope() { knownLength = previous; }

int64_t CountedLengthScope::current() noexcept { return knownLength; }

int64_t takeCountedLength() { return std::exchange (lastCountedLength, -1); }

void noteCountedLength (int64_t length) { lastCountedLength = length; }

StreamingReadScope::StreamingReadScope() noexcept : previous (streamingReads) { streamingReads = true; }

StreamingReadScope::~StreamingReadScope() { streamingReads = previous; }

bool StreamingReadScope::isActive() noexcept { return streamingReads; }

DecodedLengthCount::DecodedLengthCount (int channelsIn, bool asInt16In, double sampleRate)
    : channels (std::max (1, channelsIn)),
      asInt16 (asInt16In),
      longest ((int64_t) std::ceil (std::max (0.0, sampleRate) * longestCountedStemSeconds)),
      streaming (StreamingReadScope::isActive()),
      admissible (streaming ? std::numeric_limits<int64_t>::max() : admissibleNow())
{
}

int64_t DecodedLengthCount::admissibleNow() const
{
    const auto bytes = largestAdmissibleClaim();
    return bytes < 0 ? std::numeric_limits<int64_t>::max() : bytes / (channels * (asInt16 ? 2 : 4));
}

bool DecodedLengthCount::admits (int64_t samples)
{
    if (wasRefused())
        return false;
    if (samples > longest)
    {
        why = "it decodes to more than " + juce::String ((int) (longestCountedStemSeconds / 3600.0)) + " hours, the longest stem this program holds";
    }
    else if (samples > admissible)
    {
        // Memory may have been freed since the bound was taken: the ledger is asked before refusing.
        if (const auto claim = claimDecodeMemory (wholeDecodeBytes (channels, samples, asInt16, 0.0, 0.0)); ! claim.isAdmitted())
            why = claim.refusal();
        else
            admissible = std::max (admissibleNow(), samples);
    }
    if (! wasRefused())
        return true;
    lastCountRefusal = why;
    return false;
}

juce::String takeCountRefusal() { return std::exchange (lastCountRefusal, {}); }

void setDecodeMemoryProbesForTesting (std::function<int64_t()> availableBytes, std::function<int64_t()> totalPhysicalBytes)
{
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    l.available = std::move (availableBytes);
    l.total = std::move (totalPhysicalBytes);
}
} // namespace quorvelle
