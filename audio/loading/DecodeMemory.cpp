/*
 * Keeps a process-wide ledger of the bytes decodes have claimed, so that loads running side by
 * side don't each count on the same free memory. A claim is admitted against the free memory less
 * what is already claimed, and its bytes leave the ledger in parts, on release, on destruction or
 * when its thread's scope is revoked. One mutex guards the ledger, the bytes each claim holds and
 * each scope's state, as a claim may be revoked while its owner still uses it. For streams whose
 * length must be counted, a thread-local record of the open under way supplies the limits and
 * takes back the count or the refusal.
 */
#include "audio/loading/DecodeMemory.h"

#include "audio/loading/MemoryAdmission.h"
#include "platform/SystemProbes.h"
#include "platform/ZeroedPages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace quorvelle
{
namespace
{
struct Ledger
{
    std::mutex lock;
    int64_t claimed = 0;
    // What each thread's claims hold, so that a claim waits only for claims of other threads.
    std::unordered_map<std::thread::id, int64_t> byThread;
    // Told of every part given back.
    std::condition_variable released;
    // Left empty, these fall back to the platform's probes. They are called with the ledger's lock
    // held, so a probe must not claim, release or query claims itself.
    std::function<int64_t()> available, total;
};

// How long a claim refused only for the claims of other decodes waits for them to be given back:
// a load that supersedes another (a song load after a preload, a preload after a preload) claims
// while what it replaced may still hold a claim for a moment, until its fetch or decode sees the
// stop (a fetch within a turn of 50 ms).
constexpr auto claimWait = std::chrono::milliseconds (2000);

Ledger& ledger()
{
    static Ledger shared;
    return shared;
}

juce::String mib (int64_t bytes)
{
    return juce::String (bytesToLogMb (bytes)) + " MiB";
}

// Sizes may come from a file's header, so a product that would overflow becomes the largest
// int64_t, which reads as too much, where a wrapped one could look small. A zero or negative
// factor gives 0.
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
    std::thread::id owner; // the thread that claimed it
};

namespace
{
thread_local DecodeClaimScope* threadScope = nullptr;

// Gives back up to `bytes` of `share` (all of it for a negative count); the ledger's lock is held.
void giveBack (Ledger& l, DecodeClaim::Share& share, int64_t bytes)
{
    // Capped at what is still held, so bytes are given back once however often they are released:
    // of 100 held, a part of 30 leaves 70, and a later full release returns 70. After a revoke,
    // held is 0 and nothing more is returned.
    const auto part = bytes < 0 ? share.held : std::min (bytes, share.held);
    if (part <= 0)
        return;
    share.held -= part;
    l.claimed = std::max<int64_t> (0, l.claimed - part);
    // Booked against the thread that claimed, not the one releasing: a claim may be moved and end
    // on another thread.
    if (const auto owner = l.byThread.find (share.owner); owner != l.byThread.end())
    {
        owner->second -= part;
        if (owner->second <= 0)
            l.byThread.erase (owner);
    }
    l.released.notify_all();
}

int64_t heldByThisThread (const Ledger& l)
{
    const auto own = l.byThread.find (std::this_thread::get_id());
    return own != l.byThread.end() ? own->second : 0;
}

int64_t availableNow (const Ledger& l)
{
    return l.available != nullptr ? l.available() : (int64_t) platform::availablePhysicalMemoryBytes();
}

int64_t reserveNow (const Ledger& l)
{
    // The request of 1 byte is a placeholder: the check is asked for its reserve alone and its
    // verdict is ignored.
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
        // What this claim held goes back first; overwriting the share without that would leave its
        // bytes counted for good. The moved-from claim ends with no share, so its destructor
        // returns nothing.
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

// Memory that has been backed already shows as missing from the free memory, so keeping it claimed
// would count it twice. With 1000 free and 400 claimed, backing 100 leaves 900 free and 300
// claimed: 600 for others, as before. The callback holds this claim's address, so the claim must
// neither move nor end while it is in use, and it takes the ledger's lock, so the caller must not
// hold it.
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
    std::unique_lock lock (l.lock);
    auto* scope = threadScope;
    // Nothing to claim is admitted without a share. In a revoked scope even an empty claim goes on
    // to the loop, to be refused there.
    if (bytes <= 0 && (scope == nullptr || ! scope->revoked))
    {
        claim.admitted = true;
        return claim;
    }
    // Refused only for what other threads' decodes hold, it waits (bounded) for them to give it
    // back; refused whatever they give back, or once the wait is over, it says why.
    const auto until = std::chrono::steady_clock::now() + claimWait;
    for (;;)
    {
        // Asked on every pass, because waiting lets go of the lock and another thread may revoke
        // the scope meanwhile.
        if (scope != nullptr && scope->revoked)
        {
            claim.why = "its decode was abandoned";
            return claim;
        }
        const auto available = availableNow (l);
        // A negative figure means the free memory is unknown: the claim is admitted, yet still
        // entered in the ledger.
        if (available < 0)
            break;
        const auto totalPhysical = admissionTotalPhysicalBytes (l.total != nullptr ? l.total() : (int64_t) platform::totalPhysicalMemoryBytes());
        const auto check = checkPreloadMemory ({ bytes, std::max<int64_t> (0, available - l.claimed), totalPhysical });
        if (check.admitted)
            break;
        // This thread's own claims can't be given back while it waits here, so they stay
        // subtracted. With 8000 free and 4000 claimed, 3000 of it by others, the first check sees
        // 4000 and this one 7000; only if 7000 would do is there a reason to wait.
        const auto others = l.claimed - heldByThisThread (l);
        const bool roomOnceOthersAreDone =
            others > 0 && checkPreloadMemory ({ bytes, std::max<int64_t> (0, available - (l.claimed - others)), totalPhysical }).admitted;
        if (! roomOnceOthersAreDone || l.released.wait_until (lock, until) == std::cv_status::timeout)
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
    claim.share->owner = std::this_thread::get_id();
    l.byThread[claim.share->owner] += bytes;
    l.claimed = bytes > std::numeric_limits<int64_t>::max() - l.claimed ? std::numeric_limits<int64_t>::max() : l.claimed + bytes;
    if (scope != nullptr)
    {
        // The scope keeps weak references, so it doesn't prolong a claim. Expired ones are dropped
        // at each new claim, or a long decode's list would keep growing.
        auto& held = scope->claims;
        held.erase (std::remove_if (held.begin(), held.end(), [] (const auto& c) { return c.expired(); }), held.end());
        held.push_back (claim.share);
    }
    return claim;
}

// The free memory less claims and reserve: 8000 free, 1000 claimed and 2000 in reserve give 5000.
// It is -1 when the free memory is unknown, and reserves nothing, so a later claim may still be
// refused.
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

// The pointer is per thread and not owned: detach with null before the scope ends, or later claims
// on this thread would reach a dead object.
void DecodeClaimScope::attach (DecodeClaimScope* scope) noexcept { threadScope = scope; }

// May come from another thread than the decode's. The claims' bytes return at once, though the
// claim objects live on with nothing held, and later claims under this scope are refused.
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
    // With a rate change the decoded and the converted audio are both counted. Ten seconds of
    // 16-bit stereo at 44100 take 441000 * 2 * 2 = 1764000 bytes; at 48000 another 1920000,
    // together 3684000.
    if (bytes > 0 && fileRate > 0.0 && songRate > 0.0 && std::abs (fileRate - songRate) >= 1.0e-6)
    {
        const auto converted = std::ceil ((double) length * songRate / fileRate);
        // Capped before the cast, since converting a double beyond int64_t's range is undefined.
        const auto convertedLength = converted >= 9.0e18 ? std::numeric_limits<int64_t>::max() : (int64_t) converted;
        const auto more = saturatingMultiply (saturatingMultiply (channels, convertedLength), sampleBytes);
        bytes = more > std::numeric_limits<int64_t>::max() - bytes ? std::numeric_limits<int64_t>::max() : bytes + more;
    }
    return bytes;
}

namespace
{
thread_local OpenInProgress* openOnThisThread = nullptr;

// "4 hours", "15 minutes", "90 s".
juce::String durationText (double seconds)
{
    if (seconds >= 3600.0 && std::fmod (seconds, 3600.0) == 0.0)
        return juce::String ((int) (seconds / 3600.0)) + (seconds == 3600.0 ? " hour" : " hours");
    if (seconds >= 60.0 && std::fmod (seconds, 60.0) == 0.0)
        return juce::String ((int) (seconds / 60.0)) + (seconds == 60.0 ? " minute" : " minutes");
    return juce::String (seconds) + " s";
}
} // namespace

// Opens nest: each remembers the one before it and its destructor restores that, so they must end
// in reverse order on the thread that began them. An earlier count is cleared, lest it pass for
// this stream's.
OpenInProgress::OpenInProgress (StemOpenOptions& optionsIn, const juce::String& nameIn) noexcept
    : options (optionsIn), name (nameIn), previous (openOnThisThread)
{
    options.countedLength = -1;
    options.countedOf = {};
    openOnThisThread = this;
}

OpenInProgress::~OpenInProgress() { openOnThisThread = previous; }

OpenInProgress* OpenInProgress::current() noexcept { return openOnThisThread; }

int64_t OpenInProgress::knownLength() const noexcept
{
    // Only the stream it was counted for: any other file, or another file at the same path, is
    // counted on its own.
    return options.knownLength >= 0 && options.knownLengthOf == countedName() ? options.knownLength : -1;
}

void OpenInProgress::noteCounted (int64_t length)
{
    options.countedLength = length;
    options.countedOf = countedName();
}

// Joins name and identity, so a count made before the identity is set is filed under another key
// than one made after.
juce::String OpenInProgress::countedName() const { return identity.isEmpty() ? name : name + "|" + identity; }

// Members are initialised in declaration order: channels, asInt16, longestSeconds and streaming
// must be declared before the bounds computed from them. A streaming open claims no whole decode,
// so it has no memory bound, only the length limit: 4 hours at 48000 would be 691200000 samples
// per channel.
DecodedLengthCount::DecodedLengthCount (int channelsIn, bool asInt16In, double sampleRate)
    : channels (std::max (1, channelsIn)),
      asInt16 (asInt16In),
      longestSeconds (OpenInProgress::current() != nullptr ? OpenInProgress::current()->options.longestSeconds : longestCountedStemSeconds),
      longestOf (OpenInProgress::current() != nullptr ? OpenInProgress::current()->options.longestOf : juce::String ("stem")),
      longest ((int64_t) std::ceil (std::max (0.0, sampleRate) * std::max (0.0, longestSeconds))),
      streaming (OpenInProgress::current() != nullptr && ! OpenInProgress::current()->options.claimsWholeDecode),
      admissible (streaming ? std::numeric_limits<int64_t>::max() : admissibleNow())
{
}

int64_t DecodedLengthCount::admissibleNow() const
{
    const auto bytes = largestAdmissibleClaim();
    return bytes < 0 ? std::numeric_limits<int64_t>::max() : bytes / (channels * (asInt16 ? 2 : 4));
}

// Takes the running total per channel, not an increment. A refusal is final: later calls return
// false, whatever memory is freed.
bool DecodedLengthCount::admits (int64_t samples)
{
    if (wasRefused())
        return false;
    if (samples > longest)
    {
        why = "it decodes to more than " + durationText (longestSeconds) + ", the longest " + longestOf + " this program holds";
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
    if (auto* open = OpenInProgress::current())
        open->countRefusal = why;
    return false;
}

void setDecodeMemoryProbesForTesting (std::function<int64_t()> availableBytes, std::function<int64_t()> totalPhysicalBytes)
{
    auto& l = ledger();
    const std::scoped_lock lock (l.lock);
    l.available = std::move (availableBytes);
    l.total = std::move (totalPhysicalBytes);
}
} // namespace quorvelle
