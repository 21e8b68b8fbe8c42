#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>

namespace quorvelle
{
// What a loading worker may ask of the program that owns it, and nothing more: post work to the
// message thread (dropped once the owner is gone), write a diagnostic line, send an event, and
// the formats that read stems. The owner makes it whole; a worker can only call it.
// Threads: `postToMessageThread` and `debugLog` from any thread; `sendEvent` on the message thread
// only (a worker posts first). The owner keeps the formats alive as long as the worker.
class LoadClient
{
public:
    using Post = std::function<void (std::function<void()>)>;
    using Log = std::function<void (const juce::String&)>;
    // Sends to the owner's event sink; nothing while it has none.
    using Send = std::function<void (const juce::var&)>;

    // `formats` may name a manager that is still being built; it is only used once a worker runs.
    LoadClient (Post postIn, Log logIn, Send sendIn, juce::AudioFormatManager* formatsIn)
        : post (std::move (postIn)), log (std::move (logIn)), send (std::move (sendIn)), formatManager (formatsIn)
    {
    }

    void postToMessageThread (std::function<void()> work) const { post (std::move (work)); }
    void debugLog (const juce::String& line) const { log (line); }
    void sendEvent (const juce::var& payload) const { send (payload); }
    // The send hook itself, for work posted to the message thread that may outlive its worker.
    const Send& sender() const noexcept { return send; }
    const Log& logger() const noexcept { return log; }
    juce::AudioFormatManager& formats() const noexcept { return *formatManager; }

private:
    Post post;
    Log log;
    Send send;
    juce::AudioFormatManager* formatManager = nullptr;
};

// What a load keeps of a stem for the waveform peaks: the encoded bytes fetched over HTTP, and the
// length it found by decoding.
struct DownloadedSource
{
    juce::String url;
    juce::MemoryBlock data;
    // The length the load found by decoding the stem (its header left it out, or claimed far more
    // than its bytes hold), for the later opens of the same load; -1 when it found none. An entry
    // may carry only this (a local file: no data). `countedOf`: the stream it is the length of, as
    // its open named it (StemOpenOptions::countedOf).
    juce::int64 countedLength = -1;
    juce::String countedOf;
};
} // namespace quorvelle
