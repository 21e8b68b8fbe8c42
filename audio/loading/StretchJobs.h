// The offline stretch jobs of APPLY_STRETCH: the request's checks and memory admission, the
// processor that renders every stem of the song on its workers (made by the first job and kept),
// the job's events (STRETCH_REJECTED, STRETCH_STARTED, STRETCH_PROGRESS, STRETCH_COMPLETE) and the
// hand-back of a finished job, whose ticket decides on the message thread whether it still counts.
// The stems themselves, and the chains they play through, stay with the owner.
//
// Threads: every entry point on the message thread. The processor's thread and workers call only
// the client's post and log and the available-memory hook; a finished job reaches `onResult` on
// the message thread through a post. Owns: the processor.
#pragma once

#include "audio/loading/LoadClient.h"
#include "audio/loading/OfflineStretch.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvelle
{
class StretchJobs
{
public:
    using Job = OfflineStretchProcessor::Job;
    using Result = OfflineStretchProcessor::Result;
    // A finished job's outputs by track id (each points into the result, which keeps them).
    using Outputs = std::map<juce::String, std::unique_ptr<juce::AudioBuffer<float>>*>;

    // `availableMemory`: free physical memory in bytes, -1 when unknown (any thread). `onResult`
    // runs on the message thread with every job that ran to its end.
    StretchJobs (LoadClient client, std::function<juce::int64()> availableMemory, std::function<void (std::shared_ptr<Result>)> onResult);
    ~StretchJobs();

    // Why a request cannot run, in the order it is checked: "isPlaying", "emptyTracks",
    // "invalidArgs" (a tempo of 0 or below, a value that is not finite, or a change beyond the
    // stretcher's range). Empty when it can run. `ratio` is bpm / original bpm (0 without one).
    static juce::String rejectionOf (bool playing, bool hasTracks, double bpm, double ratio, float semitones);
    // Logs the rejection and sends STRETCH_REJECTED for `songId`.
    void reject (const juce::String& songId, const juce::String& reason, double bpm, float semitones);
    // The memory admission of a job over stems of `trackBytes` at `ratio`: false after rejecting
    // it with "lowMemory"; a job admitted with fewer workers than wanted is logged.
    bool admit (const juce::String& songId, const std::vector<juce::int64>& trackBytes, double bpm, float semitones, double ratio);
    // Hands `job` to the processor (replacing a waiting one) and sends STRETCH_STARTED.
    void start (Job job);
    // Sends STRETCH_COMPLETE for `songId`.
    void complete (const juce::String& songId);
    // Drops a waiting job, stops the running one and waits for its thread (nothing before the first job).
    void cancelAndWait();
    // Whether the processor's thread was asked to end: a stem read for a running job stops then.
    bool shouldStop() const;
    // The hand-back: logs the finished job's ticket against `currentTicket`; its outputs by track
    // id when they match, nothing when a newer request or a reset has passed it.
    std::optional<Outputs> accept (Result& result, int currentTicket, const juce::String& songId);

    // The processor, made on first use (tests hold its workers through its hooks).
    OfflineStretchProcessor& getStretchProcessor();
    // Its thread, null before the first job.
    juce::Thread* getThread() const { return stretchProcessor.get(); }

private:
    const LoadClient client;
    const std::function<juce::int64()> availableMemory;
    const std::function<void (std::shared_ptr<Result>)> onResult;
    std::unique_ptr<OfflineStretchProcessor> stretchProcessor;
};
} // namespace quorvelle
