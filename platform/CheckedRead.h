#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace quorvelle::platform
{
// A stream over another that tells when a read failed: before the end the stream knows, the medium
// gave nothing and answered an error (a disk pulled out, a share that lost its server). A format's
// reader fills what it did not get with zeros and goes on as if it had read them, so whoever owns
// the reader asks this stream afterwards. A read that gives part of what was asked is asked again
// for the rest. One that gives nothing without an error found the file's end earlier than it was
// when opened (it was cut since): that is no failure of the medium, and the format's reader reads
// silence there as it always has. Once a read has failed, every read after it gives nothing: what
// the stream gives is whole or refused, until its owner lets it read again (`clearFailure`: a
// reader that reads by position, whose next read starts afresh, may try the medium again).
//
// Threads: one reader thread at a time (`clearFailure` on it too); `failed` and `failure` from any thread.
class CheckedReadStream final : public juce::InputStream
{
public:
    explicit CheckedReadStream (std::unique_ptr<juce::InputStream> source);

    juce::int64 getTotalLength() override { return source->getTotalLength(); }
    bool isExhausted() override { return source->isExhausted(); }
    int read (void* dest, int maxBytes) override;
    juce::int64 getPosition() override { return source->getPosition(); }
    bool setPosition (juce::int64 position) override { return source->setPosition (position); }

    // True once a read failed (and not cleared since).
    bool failed() const noexcept { return failedFlag.load (std::memory_order_acquire); }
    // Lets the stream read again after a failed read; `failure` is empty until one fails again.
    void clearFailure();
    // Where the first failed read was and what the medium answered ("at byte N of M (error)");
    // empty until a read failed.
    juce::String failure() const;

private:
    const std::unique_ptr<juce::InputStream> source;
    mutable std::mutex failureLock;
    juce::String failureText; // under `failureLock`: written before `failedFlag` is raised
    std::atomic<bool> failedFlag { false };
};
} // namespace quorvelle::platform
