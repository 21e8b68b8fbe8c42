#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvelle::platform
{
// SHA-256 of bytes given piece by piece, in the order given.
//
// Threads: one object per thread; nothing is shared.
class Sha256
{
public:
    Sha256();
    ~Sha256();

    void update (const void* data, size_t numBytes);
    // The digest as 64 lower-case hexadecimal digits; empty when the hasher could not be made.
    // Ends the hash: later updates are ignored.
    juce::String hexDigest();

private:
    struct Context;
    std::unique_ptr<Context> context;
    juce::String digest;

    JUCE_DECLARE_NON_COPYABLE (Sha256)
};

// Passes every write on to `target` and hashes and counts the bytes in the order they go, so that
// what a writer has put in a file is known without reading the file back. A writer that moves
// back over bytes already written (a seek anywhere but to the end) leaves the hash unknown.
//
// Threads: the writer's. Owns nothing: `target` outlives it.
class HashingOutputStream final : public juce::OutputStream
{
public:
    explicit HashingOutputStream (juce::OutputStream& target) : out (target) {}

    void flush() override { out.flush(); }
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override { return bytes; }
    bool write (const void* data, size_t numBytes) override;

    juce::int64 bytesWritten() const noexcept { return bytes; }
    // The SHA-256 of every byte written, in order; empty when a write failed or a seek broke it.
    juce::String contentHash();

private:
    juce::OutputStream& out;
    Sha256 hash;
    juce::int64 bytes = 0;
    bool whole = true;

    JUCE_DECLARE_NON_COPYABLE (HashingOutputStream)
};
} // namespace quorvelle::platform
