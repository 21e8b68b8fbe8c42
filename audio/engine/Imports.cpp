/*
 * Brings both kinds of import, base64 data and a file path, into one job type and hands them to a
 * single transcoder built on first use. Jobs and the sweep can create it; cancelling and shutting
 * down cannot.
 */
#include "audio/engine/Imports.h"

#include "audio/loading/Transcoder.h"

namespace quorvelle
{
Imports::Imports (juce::AudioFormatManager& formatsIn, std::function<juce::File()> storageRootIn, Sink sinkIn)
    : formats (formatsIn), storageRoot (std::move (storageRootIn)), sink (std::move (sinkIn))
{
}

// The transcoder's own destructor stops its thread within its bound.
Imports::~Imports() { shutDown(); }

void Imports::shutDown() { transcoder.reset(); }

TranscoderThread& Imports::ensureTranscoder()
{
    if (transcoder == nullptr)
        transcoder = std::make_unique<TranscoderThread> (formats, storageRoot, sink);
    return *transcoder;
}

void Imports::enqueueTranscodeJob (TranscodeJob job) { ensureTranscoder().enqueue (std::move (job)); }

void Imports::sweepLeftovers() { ensureTranscoder().sweepLeftovers(); }

void Imports::enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                const juce::String& filename, const juce::String& base64Data)
{
    // Filled by position: the data goes in sixth place and the path, seventh, stays empty. The
    // path variant below does the reverse, so reordering the job's fields would break both.
    enqueueTranscodeJob ({ id, trackId, subfolder, filename, {}, base64Data, {}, false });
}

void Imports::enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                        const juce::String& filename, const juce::String& sourcePath, bool deleteSourceAfterRead)
{
    enqueueTranscodeJob ({ id, trackId, subfolder, filename, {}, {}, sourcePath, deleteSourceAfterRead });
}

void Imports::cancelTranscodes()
{
    // With no transcoder there is nothing queued, so none is built just to cancel.
    if (transcoder != nullptr)
        transcoder->cancelAll();
}
} // namespace quorvelle
