// The indication recordings the front end loads by id (LOAD_INDICATION_TO_RAM): each is decoded on
// a worker thread of its own through the checked sample-file road (audio/engine/SampleFiles.h), and
// the finished recording is handed to the cue source on the message thread. The last word on an id
// wins there: a result still decoding is dropped when a newer load of the same id, its unload or a
// clear of every indication came after it was asked for. A load that fails is logged (the action
// answers nothing).
//
// Threads: `load`, `forget`, `forgetAll` on the message thread; the decodes on their workers, whose
// results come back through `Hooks::post`. The destructor stops the decodes (between chunks) and
// waits for them.
#pragma once

#include "audio/engine/PadWorkers.h"
#include "audio/graph/CueAudioSource.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <map>

namespace quorvelle
{
class Indications final
{
public:
    struct Hooks
    {
        // Runs `work` on the message thread while the engine lives (dropped after).
        std::function<void (std::function<void()> work)> post;
        // The device rate in force (0 when none), read when a load is asked for.
        std::function<double()> deviceRate;
        // Stores a finished recording in the cue source. Message thread.
        std::function<void (const juce::String& indicationId, CueAudioSource::PreparedIndication prepared)> install;
    };

    // `formats` outlives this object.
    Indications (juce::AudioFormatManager& formats, Hooks hooks);

    // Decodes `filePath` when it names an existing file, else `fallbackPath` when that does, else
    // logs the failure; the recording replaces the id's earlier one once it is decoded.
    void load (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath);
    // The id was unloaded: a load of it still decoding is dropped.
    void forget (const juce::String& indicationId) { latest.erase (indicationId); }
    // Every indication was cleared: every load still decoding is dropped.
    void forgetAll() { latest.clear(); }

private:
    void finish (const juce::String& indicationId, uint64_t ticket, bool ok, CueAudioSource::PreparedIndication prepared);

    juce::AudioFormatManager& formats;
    const Hooks hooks;
    // Message thread: the ticket of the last load asked for each id.
    std::map<juce::String, uint64_t> latest;
    uint64_t nextTicket = 0;
    // Last: it goes first, stopping and waiting for the decodes before anything they use.
    PadWorkers workers;

    JUCE_DECLARE_NON_COPYABLE (Indications)
};
} // namespace quorvelle
