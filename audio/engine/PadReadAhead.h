// The read-ahead of a streaming pad: a ring of samples that a watched worker of its own fills from
// the pad's reader, and that the audio thread plays from without a lock. A read that waits on a
// slow or hung share holds only that worker: the audio thread plays what the ring holds (silence
// past it), and the message thread never waits for the read, whether it moves the pad, swaps it or
// lets it go. The worker opens nothing: it reads, and the reader goes on its thread when it ends.
// A read that waits ends nothing: the ring plays on meanwhile, and when the read returns the
// filler goes on from where the play is. Only the owner's stop and the source's end reach it (a
// read held past them is let go a second after, as every watched job's is). How long its read has
// waited once the play has run past all the ring holds tells the owner the pad has lost its file;
// so does a read that failed (the medium answered an error) once the play has run past all the
// ring holds. The filler tries a failed read again every second, so a share that answers again is
// read on from where the play is; a reader that cannot read afresh after a failure (a decoder, not
// a PCM container) is closed, and the file opened anew in its place, on the filler's worker, every
// second until the medium answers (a filler given no way to open it ends instead).
//
// Threads: `getNextAudioBlock` on the audio thread (no lock, no allocation); `setNextReadPosition`,
// `start` and the destructor on any other thread, one at a time; the filler on its worker.
// Owns: the ring and the reader, shared with the filler, which may outlive the source when its read
// is held (it then holds them until the read returns).
#pragma once

#include "audio/engine/PadWorkers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>

namespace quorvelle
{
class PadReadAhead final : public juce::PositionableAudioSource
{
public:
    // A ring of `capacitySamples` a channel over `reader`, with at least two channels (a mono file
    // fills both); it plays from the reader's first sample. Nothing is read until `start`.
    PadReadAhead (std::unique_ptr<juce::AudioFormatReader> reader, int capacitySamples, int channels);
    // Tells the filler to end; never waits for it.
    ~PadReadAhead() override;

    // Opens the pad's file anew (null when it cannot be now); on the filler's worker, whose stop
    // check it is given.
    using Reopen = std::function<std::unique_ptr<juce::AudioFormatReader> (const std::function<bool()>& shouldStop)>;

    // The filler on a watched job of `workers`, named by `file` in the log; `reopen` replaces a
    // reader that cannot read afresh after a failed read. False when no thread could be had:
    // nothing is read then (the ring plays silence) and the reader is let go here.
    bool start (PadWorkers& workers, const juce::String& file, Reopen reopen = {});

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    // Plays from `position` on: the ring is read again from there.
    void setNextReadPosition (juce::int64 position) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override { return false; }

    // True once the samples of the next `info.numSamples` from the play position are in the ring
    // (or past the pad's end), waiting at most `timeoutMs`. Not for the audio thread.
    bool waitForNextAudioBlockReady (const juce::AudioSourceChannelInfo& info, juce::uint32 timeoutMs) const;
    // How long the filler's read under way has waited, when the play has run past all the ring
    // holds (the pad sounds silence for want of its file); 0 otherwise. Any thread.
    double dryReadWaitMs() const noexcept;
    // Where the filler's read failed and what the medium answered, while its reads fail (the ring
    // plays what it holds, silence past it); empty before and once a read succeeds again. Any thread.
    juce::String readFailure() const;
    // True when the play has run past all the ring holds of the file (silence for want of it),
    // the pad's end aside. Any thread.
    bool runDry() const noexcept;
    // The ring's size in bytes.
    juce::int64 ringBytes() const noexcept;
    // Fillers of this process whose code runs (each runs for as long as its source lives).
    static int fillersRunning() noexcept;

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    // The audio thread's own: the seek it plays from.
    juce::uint64 playedSeek = 0;

    JUCE_DECLARE_NON_COPYABLE (PadReadAhead)
};
} // namespace quorvelle
