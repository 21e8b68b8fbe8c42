// The admission of whole decodes into memory. A compressed file of a few hundred kilobytes can
// decode to gigabytes, and the system grants an allocation long before it has the pages, so every
// road that decodes a whole file first claims the bytes its samples will take. A claim is admitted
// when the free memory the system reports, less what other admitted decodes have claimed and not
// yet made resident, leaves the preload's reserve (600 MiB, or 12 % of physical memory when more)
// after it; unknown free memory admits, as every admission does.
//
// A byte is never counted twice: once pages of a claimed block are resident the system's free
// memory already counts them, so the decode gives that part of its claim back then (`releasePart`
// for a block backed when it was allocated, `releasePopulated` for one backed on first write). What
// is left of a claim goes when its decode is done or has failed. A worker that is abandoned in a
// decode that may never return has its claims ended by its owner (`DecodeClaimScope::revoke`): the
// pages it made resident stay counted by the system, and nothing else of it refuses a later load.
//
// Threads: any; the ledger of claims is shared by the whole process under its own lock, and every
// change of a claim (a release by its decode, a revoke by the owner of its worker) is made under it.
#pragma once

#include "platform/ZeroedPages.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
class DecodeClaim
{
public:
    DecodeClaim() = default;
    DecodeClaim (DecodeClaim&& other) noexcept;
    DecodeClaim& operator= (DecodeClaim&& other) noexcept;
    DecodeClaim (const DecodeClaim&) = delete;
    DecodeClaim& operator= (const DecodeClaim&) = delete;
    ~DecodeClaim();

    bool isAdmitted() const noexcept { return admitted; }
    // Why it was refused ("needs 3,800 MiB; 2,000 MiB free, ..."), empty when admitted.
    const juce::String& refusal() const noexcept { return why; }
    // The bytes still claimed (0 once released, revoked or refused).
    int64_t heldBytes() const noexcept;
    // Ends the claim before the object goes (its samples are written, or nothing was allocated).
    void release() noexcept;
    // Gives back `bytes` of the claim, at most what it still holds: pages that are resident now.
    void releasePart (int64_t bytes) noexcept;
    // Gives back each piece of a block as it is backed (platform::backPages, a block allocated
    // whole): pass it where a block is backed. The claim must stay where it is meanwhile.
    platform::BackedPieces releasingAsBacked() noexcept;
    // Makes the pages of [data, data + bytes) resident without changing what they hold, giving
    // back each piece's part of the claim as soon as that piece is resident (a block being backed
    // is never counted both ways). When the system cannot do so, the rest of the claim is kept
    // (the decode's writes make the pages resident; the claim goes when the decode is done).
    void releasePopulated (void* data, std::size_t bytes) noexcept;

    struct Share;

private:
    friend DecodeClaim claimDecodeMemory (int64_t bytes);
    bool admitted = false;
    std::shared_ptr<Share> share;
    juce::String why;
};

// Claims `bytes` (0 or less: admitted at once, nothing held).
DecodeClaim claimDecodeMemory (int64_t bytes);

// The most bytes a claim could be admitted for now (0 when none), or -1 when free memory is
// unknown. A length probe stops once what it found passes it.
int64_t largestAdmissibleClaim();

// The bytes claimed by every decode of the process and not yet given back.
int64_t claimedDecodeBytes();

// The claims made on one worker thread while the scope is attached to it. Its owner revokes them
// when it abandons the worker: every claim made under the scope then holds nothing, and every
// later one is refused.
class DecodeClaimScope
{
public:
    DecodeClaimScope() = default;
    DecodeClaimScope (const DecodeClaimScope&) = delete;
    DecodeClaimScope& operator= (const DecodeClaimScope&) = delete;

    // The scope of the calling thread's claims (null: none).
    static void attach (DecodeClaimScope* scope) noexcept;
    void revoke() noexcept;
    bool isRevoked() const noexcept;

private:
    friend DecodeClaim claimDecodeMemory (int64_t bytes);
    std::vector<std::weak_ptr<DecodeClaim::Share>> claims; // under the ledger's lock
    bool revoked = false;                                  // under the ledger's lock
};

// The bytes a whole decode of `channels` × `length` samples takes as 16-bit or float samples, plus
// the converted copy when the file is converted from `fileRate` to `songRate` (both are held while
// the conversion runs); 0 for no audio. Saturates instead of wrapping.
int64_t wholeDecodeBytes (int64_t channels, int64_t length, bool asInt16, double fileRate, double songRate);

// A length that has to be found by decoding (a stream whose header leaves it out, or claims far
// more than its bytes could hold) is counted no further than the longest stem this program holds:
// past that many seconds at the stream's rate it is refused, on every road, so that counting a
// crafted stream costs a bounded time however much memory is free.
inline constexpr double longestCountedStemSeconds = 4.0 * 3600.0;

// What one open of a file or of fetched bytes needs to know beyond the bytes, and what it found:
// given to the reader entry point (StemReaders.h) for that open alone.
struct StemOpenOptions
{
    // The samples are decoded whole into memory (a song's stem, a preload, an indication): a length
    // found by decoding stops, refused with the ledger's reason, as soon as that many samples could
    // not be admitted. False for a road that reads a block at a time (the import, the waveform
    // peaks, a pad until its own claim decides) or that claimed its memory already (the fill): only
    // the longest length bounds its count.
    bool claimsWholeDecode = true;
    // The longest a length found by decoding may be, and what the road holds of that length (for
    // the refusal: "it decodes to more than 4 hours, the longest stem this program holds").
    double longestSeconds = longestCountedStemSeconds;
    juce::String longestOf = "stem";
    // A length an earlier open found by decoding the same stream (countedLength below), and the
    // name that open gave it (countedOf): the open of a stream of that name takes it instead of
    // counting again (a file only while it is the same file: a file replaced at its path since is
    // counted anew). -1: none.
    int64_t knownLength = -1;
    juce::String knownLengthOf;

    // Out: the length this open found by decoding (its header left it out, or claimed far more
    // than its bytes hold) and the stream's name (the url of fetched bytes; a file's path, then
    // "|" and the file's identity as it was read: platform::regularFileIdentity); -1 and empty
    // when it found none.
    int64_t countedLength = -1;
    juce::String countedOf;
    // Out: the identity of the regular file this open read, as it was when opened
    // (platform::regularFileIdentity; platform::fileStampOfIdentity gives its size and modification
    // time); empty for fetched bytes.
    juce::String fileIdentity;
};

// The open in progress on the calling thread, for the formats' code that the framework calls with
// a stream alone (a FLAC reader counting its length, a decoder's count): the entry point makes one
// for the length of each open, with that open's options, and no other code makes one.
class OpenInProgress
{
public:
    OpenInProgress (StemOpenOptions& options, const juce::String& name) noexcept;
    ~OpenInProgress();
    OpenInProgress (const OpenInProgress&) = delete;
    OpenInProgress& operator= (const OpenInProgress&) = delete;

    // The open running on this thread, or null.
    static OpenInProgress* current() noexcept;
    // The length to take for this stream instead of counting it, or -1.
    int64_t knownLength() const noexcept;
    void noteCounted (int64_t length);
    // Why a count of this open passed its limit; empty when none did.
    juce::String countRefusal;

    StemOpenOptions& options;
    const juce::String name;
    // The identity of the file the open reads (empty for fetched bytes), set once it is open.
    juce::String identity;

private:
    juce::String countedName() const;

    OpenInProgress* const previous;
};

// The count of the samples a stream decodes to, while its reader opens, under the options of the
// open in progress (the defaults outside one). A count that passes its limit is no length: the
// reader must not open, and the reason is kept for the open to report (countRefusal).
class DecodedLengthCount
{
public:
    // `asInt16`: the samples a whole decode would hold are 16-bit (else float).
    DecodedLengthCount (int channels, bool asInt16, double sampleRate);

    // True while `samples` may still be the stream's length; false from the first count past the
    // longest length, or (on a whole-decode road) past what the ledger admits when asked again then.
    bool admits (int64_t samples);
    bool wasRefused() const noexcept { return why.isNotEmpty(); }
    const juce::String& refusal() const noexcept { return why; }

private:
    int64_t admissibleNow() const;

    const int64_t channels;
    const bool asInt16;
    const double longestSeconds;
    const juce::String longestOf;
    const int64_t longest;
    const bool streaming;
    int64_t admissible;
    juce::String why;
};

// Where the free and the physical memory come from (bytes, -1 unknown); null restores the
// system's figures. For tests.
void setDecodeMemoryProbesForTesting (std::function<int64_t()> availableBytes, std::function<int64_t()> totalPhysicalBytes);
} // namespace quorvelle
