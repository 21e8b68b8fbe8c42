#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace quorvelle
{
class TranscoderThread;
struct TranscodeJob;

// Imported files on their way to FLAC below the storage root: the transcoder is created by the
// first job (or the sweep of earlier runs' temporary files) and kept; its events go to `sink`. Cancelling drains the queue and flags the running
// jobs.
//
// Threads: message thread; the transcoder's workers run on their own and call `sink` there.
// Owns: the transcoder (`transcoder`), stopped within its bound by `shutDown` or the destructor.
class Imports final
{
public:
    using Sink = std::function<void (const juce::var& event)>;

    // `formats` and the callables outlive this.
    Imports (juce::AudioFormatManager& formats, std::function<juce::File()> storageRoot, Sink sink);
    ~Imports();

    void enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                           const juce::String& base64Data);
    void enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                   const juce::String& filename, const juce::String& sourcePath, bool deleteSourceAfterRead);
    void cancelTranscodes();
    // Removes the temporary files earlier runs' imports left below the storage root, on a thread of
    // the transcoder's; returns at once (see TranscoderThread::sweepLeftovers).
    void sweepLeftovers();
    // Stops the transcoder (queued jobs dropped without events); a later job makes a new one.
    void shutDown();

    // Null until the first job or sweep.
    const TranscoderThread* getTranscoder() const noexcept { return transcoder.get(); }

private:
    void enqueueTranscodeJob (TranscodeJob job);
    TranscoderThread& ensureTranscoder();

    juce::AudioFormatManager& formats;
    const std::function<juce::File()> storageRoot;
    const Sink sink;
    std::unique_ptr<TranscoderThread> transcoder;

    JUCE_DECLARE_NON_COPYABLE (Imports)
};
} // namespace quorvelle
