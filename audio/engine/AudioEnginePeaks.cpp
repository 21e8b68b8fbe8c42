// The waveform peaks of the active song: the generator's start and the hand-back that sends
// WAVEFORM_UPDATE, and what the loading workers may ask of the engine.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
namespace
{
// Each float is widened to double, the floating-point type a juce::var stores. An empty vector
// becomes an empty array rather than a void value.
juce::var toVar (const std::vector<float>& values)
{
    juce::Array<juce::var> list;
    list.ensureStorageAllocated ((int) values.size());
    for (const auto v : values)
        list.add ((double) v);
    return list;
}
} // namespace

// The hooks capture this engine by raw pointer and formats points at its own member, so whoever
// holds the client must stop using it before the engine goes.
LoadClient AudioEngine::makeLoadClient()
{
    LoadClient client;
    client.postToMessageThread = [this] (std::function<void()> work) { postToMessageThread (std::move (work)); };
    client.debugLog = [this] (const juce::String& line) { debugLog (line); };
    client.sendEvent = [this] (const juce::var& payload) { sendEvent (payload); };
    client.formats = &formatManager;
    return client;
}

void AudioEngine::finalizePeaks (const WaveformPeaks& peaks, int ticket)
{
    // This is the id current at hand-back, not one carried with the peaks; the ticket test below
    // is what ties the two together.
    const auto songId = currentSongIdForStretch;
    debugLog ("[TRANSITION] finalizePeaks | ticket=" + juce::String (ticket) + " | currentTicket=" + juce::String (peaksTicket)
              + " | match=" + (ticket == peaksTicket ? "YES" : "NO") + " | peaks=" + juce::String ((int) peaks.peaks.size())
              + " | songId=" + songId);
    // A hand-back from an earlier start is logged and dropped: with peaksTicket at 5, peaks
    // bearing ticket 4 send no event.
    if (ticket != peaksTicket)
        return;
    debugLog ("Async Peak Generation Complete. Peaks: " + juce::String ((int) peaks.peaks.size()) + " songId=" + songId);
    sendEvent (makeObject ({ { "action", "WAVEFORM_UPDATE" },
                             { "songId", songId },
                             { "peaks", toVar (peaks.peaks) },
                             { "peaksMin", toVar (peaks.peaksMin) },
                             { "peaksMax", toVar (peaks.peaksMax) } }));
}

void AudioEngine::startSongPeaks (const juce::var& peakTracks, const juce::var& fallbackTracks, std::vector<DownloadedSource> downloads,
                                  int ticket)
{
    if (peakGenerator == nullptr)
        return;
    // A value that is no array yields null here, so a missing list and an empty one both lead to
    // the fallback tracks.
    const auto* given = peakTracks.getArray();
    peakGenerator->startFromCache (given != nullptr && ! given->isEmpty() ? peakTracks : fallbackTracks, std::move (downloads), numPeaks, ticket);
}
} // namespace quorvelle
