#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>

namespace quorvelle
{
// What a loading worker may ask of the program that owns it, and nothing more: post work to the
// message thread (dropped once the owner is gone), write a diagnostic line, send an event, and
// the formats that read stems.
// Threads: `postToMessageThread` and `debugLog` from any thread; `sendEvent` on the message thread
// only (a worker posts first). The owner sets every hook before the first request and keeps
// `formats` alive as long as the worker.
struct LoadClient
{
    std::function<void (std::function<void()>)> postToMessageThread;
    std::function<void (const juce::String&)> debugLog;
    // Sends to the owner's event sink; nothing while it has none.
    std::function<void (const juce::var&)> sendEvent;
    juce::AudioFormatManager* formats = nullptr;
};

// Encoded bytes of a stem fetched over HTTP, kept for the waveform peaks.
struct DownloadedSource
{
    juce::String url;
    juce::MemoryBlock data;
};
} // namespace quorvelle
