/*
 * Takes a request for offline stretching from its checks to its result, with a single processor
 * doing the work. `rejectionOf` and `admit` judge a request, `start` hands the job over, and the
 * finished result is posted to the message thread, where `onResult` receives it. `accept` then
 * matches the result's ticket with the current one, and `complete` announces the end. None of
 * these calls the next, so the caller must keep the order.
 */
#include "audio/loading/StretchJobs.h"

#include "audio/loading/MemoryAdmission.h"
#include "platform/EventSink.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quorvelle
{
StretchJobs::StretchJobs (LoadClient clientIn, std::function<juce::int64()> availableMemoryIn,
                          std::function<void (std::shared_ptr<Result>)> onResultIn)
    : client (std::move (clientIn)), availableMemory (std::move (availableMemoryIn)), onResult (std::move (onResultIn))
{
}

StretchJobs::~StretchJobs() = default;

// Builds the processor on the first call and returns the same one afterwards. Creation takes no
// lock, so first calls must not overlap. The callbacks hold `this`, so this object must outlive
// whatever they post.
OfflineStretchProcessor& StretchJobs::getStretchProcessor()
{
    if (stretchProcessor == nullptr)
    {
        OfflineStretchProcessor::Callbacks callbacks;
        callbacks.log = [this] (const juce::String& line) { client.debugLog (line); };
        callbacks.progress = [this] (const juce::String& songId, int done, int total, int percent)
        {
            // Built before posting, so the message carries its own values rather than the
            // callback's reference to `songId`.
            const auto event = makeObject ({ { "action", "STRETCH_PROGRESS" },
                                             { "songId", songId },
                                             { "tracksDone", done },
                                             { "totalTracks", total },
                                             { "percent", percent } });
            client.postToMessageThread ([this, event] { client.sendEvent (event); });
        };
        callbacks.finished = [this] (std::shared_ptr<Result> result)
        {
            client.postToMessageThread ([this, result] { onResult (result); });
        };
        callbacks.availableMemory = [this] { return availableMemory != nullptr ? availableMemory() : (juce::int64) -1; };
        stretchProcessor = std::make_unique<OfflineStretchProcessor> (std::move (callbacks));
    }
    return *stretchProcessor;
}

// The first failing check gives the reason: a request made while playing and without tracks
// answers "isPlaying". An empty string means no objection.
juce::String StretchJobs::rejectionOf (bool playing, bool hasTracks, double bpm, double ratio, float semitones)
{
    if (playing)
        return "isPlaying";
    if (! hasTracks)
        return "emptyTracks";
    // Written as a negated comparison so that a NaN tempo is refused along with zero and negative
    // ones.
    if (! (bpm > 0.0) || ! isValidStretchRequest (ratio, semitones))
        return "invalidArgs";
    return {};
}

void StretchJobs::reject (const juce::String& songId, const juce::String& reason, double bpm, float semitones)
{
    client.debugLog ("[APPLY-STRETCH-REJECTED] reason=" + reason + " | bpm=" + juce::String (bpm) + " semi=" + juce::String (semitones));
    client.sendEvent (makeObject ({ { "action", "STRETCH_REJECTED" },
                                    { "songId", songId },
                                    { "bpm", bpm },
                                    { "semitones", semitones },
                                    { "reason", reason } }));
}

// On false the rejection has already been logged and sent, so the caller must not call `reject`
// again. Fewer workers than wanted still admits the job: 2 of 4 logs "workers=2/4" and returns
// true.
bool StretchJobs::admit (const juce::String& songId, const std::vector<juce::int64>& trackBytes, double bpm, float semitones, double ratio)
{
    // Read once, so the verdict and the log lines use the same figure; -1 when no callback was
    // given.
    const auto available = availableMemory != nullptr ? availableMemory() : (juce::int64) -1;
    // The job's pool is sized by the processor's count; before the first job, by the machine's.
    const int hardware = stretchProcessor != nullptr ? stretchProcessor->getHardwareThreads() : (int) std::max (1u, std::thread::hardware_concurrency());
    const auto verdict = admitStretchJobOver (trackBytes, ratio, hardware, available);
    const auto& adm = verdict.admission;
    const auto mb = [] (juce::int64 bytes) { return juce::String (bytesToLogMb (bytes)); };
    if (! adm.admitted)
    {
        client.debugLog ("[ADMISSION] APPLY_STRETCH rechazado por memoria | peak=" + mb (adm.neededBytes) + "MB avail=" + mb (available)
                         + "MB reserve=" + mb (adm.reserveBytes) + "MB (ni con 1 worker)");
        reject (songId, "lowMemory", bpm, semitones);
        return false;
    }
    if (adm.workers < verdict.wantedWorkers)
        client.debugLog ("[ADMISSION] APPLY_STRETCH degradado por memoria | workers=" + juce::String (adm.workers) + "/"
                         + juce::String (verdict.wantedWorkers) + " peak=" + mb (adm.neededBytes) + "MB avail=" + mb (available) + "MB");
    return true;
}

void StretchJobs::start (Job job)
{
    // Both values are taken before the job is moved from, since the event below still needs them.
    const auto songId = job.songId;
    const auto totalTracks = (int) job.tracks.size();
    getStretchProcessor().startJob (std::move (job));
    client.sendEvent (makeObject ({ { "action", "STRETCH_STARTED" }, { "songId", songId }, { "totalTracks", totalTracks } }));
}

void StretchJobs::complete (const juce::String& songId)
{
    client.sendEvent (makeObject ({ { "action", "STRETCH_COMPLETE" }, { "songId", songId } }));
}

void StretchJobs::cancelAndWait()
{
    // Before the first job there is nothing to cancel, and no processor is created for it.
    if (stretchProcessor != nullptr)
        stretchProcessor->cancelAndWait();
}

bool StretchJobs::shouldStop() const { return stretchProcessor != nullptr && stretchProcessor->threadShouldExit(); }

// A result of ticket 3 arriving when 4 is current gives nullopt, which differs from an empty map:
// a current job without outputs. The returned pointers lead into `result.outputs`, so `result`
// must stay alive and that list unchanged while they are used.
std::optional<StretchJobs::Outputs> StretchJobs::accept (Result& result, int currentTicket, const juce::String& songId)
{
    const auto ticket = result.job.ticket;
    client.debugLog ("[TRANSITION] finalizeStretch | ticket=" + juce::String (ticket) + " | currentTicket=" + juce::String (currentTicket)
                     + " | match=" + (ticket == currentTicket ? "YES" : "NO") + " | songId=" + songId.substring (0, 8));
    if (ticket != currentTicket)
        return std::nullopt;

    Outputs outputs;
    // Outputs pair with tracks by index, up to the shorter list, and null ones are left out: four
    // tracks with distinct ids and three outputs, the second null, give entries for the first and
    // third tracks.
    for (size_t i = 0; i < result.job.tracks.size() && i < result.outputs.size(); ++i)
        if (result.outputs[i] != nullptr)
            outputs[result.job.tracks[i].trackId] = &result.outputs[i];
    return outputs;
}
} // namespace quorvelle
