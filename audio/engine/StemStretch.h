#pragma once

#include "audio/engine/PadWorkers.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/LoadClient.h"
#include "audio/loading/LoadedTrack.h"
#include "audio/loading/StretchJobs.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace quorvelle
{
class GroupBus;

// What the stems' side of an offline stretch asks of the rest of the engine: the loaded stems and
// the song they belong to, the export guard, and the settling of the tempo, the key and the live
// stretch once the stems changed.
// Threads: message thread, except `createReader`, which a stretch worker calls while it reloads a
// stem's unstretched audio, and the restore's worker while it reads a stem back.
struct StemStretchClient
{
    using Stems = std::map<juce::String, std::unique_ptr<LoadedTrack>>;

    virtual ~StemStretchClient() = default;

    virtual Stems& stems() = 0;
    // The song the stems belong to, as the stretch events name it.
    virtual juce::String songId() = 0;
    virtual double sessionRate() = 0;
    // Seconds of silence the loaders put before every stem.
    virtual double leadSilenceSeconds() = 0;
    // Whether the stems carry an offline stretch already (and with it the stretcher's delay).
    virtual bool stemsCarryStretch() = 0;
    virtual double originalBpm() = 0;
    virtual bool transportPlaying() = 0;
    virtual juce::File storageRoot() = 0;
    // `shouldStop` ends a fetch of the url while it waits (may be empty); `options` (may be null)
    // receive what the open found (the identity of the file it read).
    virtual std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url, const std::function<bool()>& shouldStop,
                                                                   StemOpenOptions* options = nullptr) = 0;
    // Whether the graph has a bus of that name; a stem's tap into or out of its bus's mixer
    // (EngineGraph::attachStem, detachStem).
    virtual bool hasGroupBus (const juce::String& name) = 0;
    virtual void attachStem (const LoadedTrack& track) = 0;
    virtual void detachStem (const LoadedTrack& track) = 0;

    // The export guard: a running export ends first; `work` runs once the graph is given back.
    virtual void cancelExportAndWait() = 0;
    virtual void runAfterExport (std::function<void()> work) = 0;

    // One debug line of the transport's timing, with `tag`.
    virtual void logStretchDiagnostics (const juce::String& tag) = 0;
    // The key asked for, kept for the next loads and the live stretch.
    virtual void setSemitones (float semitones) = 0;
    // The stems play unstretched again: live stretch off, the click without the stretcher's delay,
    // then the tempo and the key through the live path.
    virtual void stemsUnstretched (double bpm, float semitones) = 0;
    // The stems carry `ratio` and the key themselves: live stretch off with the buses at rate 1 and
    // no semitones, the click with the stretcher's delay and at the new tempo.
    virtual void stemsStretched (double ratio) = 0;
    // After either: the armed loop and jump again in samples of the new stems, the live-stretch
    // rule and the gains.
    virtual void stemsChanged() = 0;
};

// The stems' side of an offline stretch (APPLY_STRETCH): the job built over the loaded stems (its
// checks, admission, events and workers are StretchJobs'), the bypass back to the unstretched
// stems, the swap of a finished job's stems into their chains, and the rebuilds of a stem's
// unstretched audio and chain.
//
// A stem that takes a stretched copy keeps its own samples beside it (LoadedTrack::unstretched,
// counted in the track's bytes), so that the recorded tempo comes back from memory and a later job
// starts from them. Only a stem that arrived stretched (from the stretch cache) is read from its
// file again; that read runs on a worker of its own, and its samples are installed on the message
// thread, which opens, fetches and reads nothing.
//
// Threads: message thread. The stretch workers call only `readUnstretchedAudio` (through a job's
// reload hook) and the client's `createReader`; the restore's worker calls `createReader` and
// posts its samples back. A finished job or restore reaches the stems through a post, behind a
// running export. Owns: the stretch jobs (their processor goes, waiting for its workers, when this
// goes), the restore's worker (waited for when this goes) and the ticket that tells a finished job
// or restore whether it still counts.
class StemStretch
{
public:
    // `availableMemory`: free physical memory in bytes, -1 when unknown (any thread).
    StemStretch (StemStretchClient& client, LoadClient loadClient, std::function<juce::int64()> availableMemory);

    // Checks, admits and starts a job at `bpm` and `semitones`; the recorded tempo with no
    // semitones bypasses back to the unstretched stems instead.
    void applyStretch (double bpm, float semitones);
    // A finished job: its stems swapped in when its ticket is still the current one.
    void finalizeStretch (std::shared_ptr<OfflineStretchProcessor::Result> result);

    // The stem at `url` unstretched as float samples at `songRate`, its lead silence included;
    // null when it cannot be read or `shouldStop` said so. `original` receives the take read (the
    // file as it was opened). Any thread.
    std::unique_ptr<juce::AudioBuffer<float>> readUnstretchedAudio (const juce::String& url, double leadPadSeconds, double songRate,
                                                                    std::function<bool()> shouldStop, platform::FileStamp& original);
    // The stem's chain rebuilt over `source` at its read position, faded in over `gainRampSeconds`.
    void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds = 0.0f);

    // The processor, made on first use (tests hold its workers through its hooks).
    OfflineStretchProcessor& getStretchProcessor() { return stretchJobs.getStretchProcessor(); }
    // Its thread, null before the first job.
    juce::Thread* getOfflineStretchThread() const { return stretchJobs.getThread(); }

private:
    StretchJobs makeStretchJobs (LoadClient loadClient, std::function<juce::int64()> availableMemory);
    // The job over every loaded stem at `ratio` and `semitones`, under the current ticket.
    StretchJobs::Job makeStretchJob (double ratio, float semitones);
    // The memory admission of a job at `ratio`: false after rejecting it with "lowMemory".
    bool admitStretchRequest (double bpm, float semitones, double ratio);
    void bypassStretch (double bpm, float semitones);
    // Whether the unstretched stem is in memory (kept, 16-bit, an original buffer, or the samples
    // themselves while the stems carry no stretch); else it must be read again.
    static bool canBypassFromMemory (const LoadedTrack& track, bool stemsCarryStretch);
    // The unstretched stem back in the chain from memory, where it is.
    void bypassTrack (LoadedTrack& track, bool stemsCarryStretch);
    void swapInStretched (LoadedTrack& track, const StretchJobs::Outputs& outputs, const juce::String& id, bool keepUnstretched);
    // `samples` (16-bit or float) become the ones the stem plays; what played before goes once the
    // chain has left it.
    void playSamples (LoadedTrack& track, StemSamples& samples);
    void rebuildInt16TrackChain (LoadedTrack& track);
    void rebuildFloatTrackChain (LoadedTrack& track);

    // A stem to read again for the bypass, and what came of it.
    struct Restore
    {
        juce::String trackId, url;
        std::shared_ptr<StemSamples> samples; // null when it could not be read
        juce::String failure;
    };
    // Reads `stems` on the restore's worker, then finishes the bypass on the message thread.
    void restoreFromFiles (std::vector<Restore> stems, double bpm, float semitones);
    // The stem at `url` as the loaders hold it (16-bit when its file holds such samples at the
    // song's rate, else float converted to it), with its lead silence; null, with `failure`, when
    // it cannot be read, memory refuses it or `stop` said so. Any thread.
    std::shared_ptr<StemSamples> readStem (const juce::String& url, double leadPadSeconds, double songRate, const StopCheck& stop,
                                           juce::String& failure);
    void finishRestore (std::vector<Restore>& restored, int ticket, double bpm, float semitones);
    void finishBypass (double bpm, float semitones);

    StemStretchClient& client;
    const LoadClient loads;

public:
    // Raised by every request and every reset: a job or a restore that finishes under an older
    // ticket is dropped (a restore's read also stops). Read by the restore's worker.
    std::atomic<int> stretchTicket { 0 };
    StretchJobs stretchJobs;

private:
    // Last: its end stops and waits for the restore's worker before anything it touches goes.
    PadWorkers restoreWorkers;
};
} // namespace quorvelle
