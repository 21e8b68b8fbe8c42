// The admission of whole decodes into memory. A compressed file of a few hundred kilobytes can
// decode to gigabytes, and the system grants an allocation long before it has the pages, so every
// road that decodes a whole file first claims the bytes its samples will take. A claim is admitted
// when the free memory the system reports, less what other admitted decodes have claimed and not
// yet written, leaves the preload's reserve (600 MiB, or 12 % of physical memory when more) after
// it; unknown free memory admits, as every admission does. A claim is held until its decode has
// written its samples (the system counts them from then on) or has failed.
//
// Threads: any; the ledger of claims is shared by the whole process under its own lock.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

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
    // Ends the claim before the object goes (its samples are written, or nothing was allocated).
    void release() noexcept;

private:
    friend DecodeClaim claimDecodeMemory (int64_t bytes);
    bool admitted = false;
    int64_t held = 0;
    juce::String why;
};

// Claims `bytes` (0 or less: admitted at once, nothing held).
DecodeClaim claimDecodeMemory (int64_t bytes);

// The bytes a whole decode of `channels` × `length` samples takes as 16-bit or float samples, plus
// the converted copy when the file is converted from `fileRate` to `songRate` (both are held while
// the conversion runs); 0 for no audio. Saturates instead of wrapping.
int64_t wholeDecodeBytes (int64_t channels, int64_t length, bool asInt16, double fileRate, double songRate);

// Where the free and the physical memory come from (bytes, -1 unknown); null restores the
// system's figures. For tests.
void setDecodeMemoryProbesForTesting (std::function<int64_t()> availableBytes, std::function<int64_t()> totalPhysicalBytes);
} // namespace quorvelle
