/*
 * Moves the active song's stems between their recorded tempo and key and an offline stretch of
 * them. applyStretch screens a request and raises stretchTicket, then either starts a stretch job,
 * whose result comes back to finalizeStretch, or takes the bypass road to the unstretched audio.
 * Bypass works from memory when each stem allows it; otherwise files are read on a worker and
 * finishRestore ends the work. Both roads exchange samples through playSamples, which rebuilds the
 * stem's playback chain before the old audio may go. Finished background work is handed over
 * through runAfterExport, so stems are not swapped under a running export.
 */
#include "audio/engine/StemStretch.h"

#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/GroupBus.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/OfflineStretch.h"
#include "audio/loading/StemReaders.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvelle
{
// The client is copied into loads before the parameter is moved into the stretch jobs. Members
// initialise in declaration order, so loads has to stay declared ahead of stretchJobs, or it would
// copy a moved-from object.
StemStretch::StemStretch (StemStretchClient& clientIn, LoadClient loadClient, std::function<juce::int64()> availableMemory)
    : client (clientIn), loads (loadClient), stretchJobs (makeStretchJobs (std::move (loadClient), std::move (availableMemory)))
{
}

StretchJobs StemStretch::makeStretchJobs (LoadClient loadClient, std::function<juce::int64()> availableMemory)
{
    // The result is captured by value as a shared pointer, so it stays alive while it waits for an
    // export to end.
    return StretchJobs (std::move (loadClient), std::move (availableMemory),
                        [this] (std::shared_ptr<StretchJobs::Result> result) { client.runAfterExport ([this, result] { finalizeStretch (result); }); });
}

//==============================================================================
void StemStretch::applyStretch (double bpm, float semitones)
{
    client.cancelExportAndWait();

    const auto originalBpm = client.originalBpm();
    // Speed factor against the recorded tempo: 125 bpm over an original 100 gives 1.25. Without a
    // known original the ratio is 0 and goes to rejectionOf like that, which avoids a division by
    // zero.
    const double ratio = originalBpm > 0.0 ? bpm / originalBpm : 0.0;
    if (const auto reason = StretchJobs::rejectionOf (client.transportPlaying(), ! client.stems().empty(), bpm, ratio, semitones);
        reason.isNotEmpty())
        return stretchJobs.reject (client.songId(), reason, bpm, semitones);

    // Asking for the recorded tempo with no key shift means going back to the unstretched audio,
    // so the admission check is skipped. With an original of 120, a request for 120 and 0
    // semitones bypasses, while 120 and 1 semitone needs a job.
    const bool unchanged = std::abs (bpm - originalBpm) < 1e-6 && std::abs (semitones) < 0.001f;
    if (! unchanged && ! admitStretchRequest (bpm, semitones, ratio))
        return;

    client.setSemitones (semitones);
    client.logStretchDiagnostics ("BEFORE");
    // Raised only once the request has passed its checks, so a refused one leaves running file
    // reads alone. Raising it stops the reads of an earlier bypass, and it must come before
    // makeStretchJob, which copies the ticket into the job.
    ++stretchTicket;

    if (unchanged)
        return bypassStretch (bpm, semitones);
    stretchJobs.start (makeStretchJob (ratio, semitones));
}

// Gathers what the job needs into one value. The samples are shared pointers, so the audio
// outlives a track that is removed while the job runs.
StretchJobs::Job StemStretch::makeStretchJob (double ratio, float semitones)
{
    StretchJobs::Job job;
    job.songId = client.songId();
    job.ratio = ratio;
    job.semitones = semitones;
    job.ticket = stretchTicket;
    const auto sessionRate = client.sessionRate();
    job.sampleRate = sessionRate > 0.0 ? sessionRate : 44100.0;
    job.storageRoot = client.storageRoot();
    const auto leadPad = client.leadSilenceSeconds();
    const auto rate = job.sampleRate;
    const bool stemsCarryStretch = client.stemsCarryStretch();
    for (const auto& [id, track] : client.stems())
    {
        OfflineStretchProcessor::TrackInput input;
        input.trackId = id;
        input.skipTranspose = track->skipTranspose;
        // Once the stems carry a stretch, the unstretched audio is the kept copy, or, for a stem
        // that arrived stretched, the file read again on the job's worker.
        const bool kept = track->unstretched != nullptr && track->unstretched->holdsAudio();
        input.samples = kept ? track->unstretched : track->samples;
        // Tells the job whether these samples can be stretched directly. A kept copy always
        // qualifies; the playing samples do only while the stems carry no stretch. Otherwise a
        // second stretch would be applied on top of the first.
        input.samplesAreOriginal = kept || ! stemsCarryStretch;
        input.original = input.samples->originalStamp();
        input.originalUrl = track->url;
        // The url, lead silence and rate are captured by value, so the later read uses the values
        // that held when the job was made.
        if (track->url.isNotEmpty())
            input.reloadOriginal = [this, url = track->url, leadPad, rate] (platform::FileStamp& original)
            {
                return readUnstretchedAudio (url, leadPad, rate, [this] { return stretchJobs.shouldStop(); }, original);
            };
        // At least 1, so that an empty stem does not get a weight of zero.
        input.weight = std::max (1, track->getNumSamples());
        input.bytes = stretchTrackBytes (track->getNumChannels(), track->getNumSamples());
        job.tracks.push_back (std::move (input));
    }
    return job;
}

bool StemStretch::admitStretchRequest (double bpm, float semitones, double ratio)
{
    // Sizes are measured with the same stretchTrackBytes call that fills the job's inputs, so what
    // is admitted matches what the job states.
    std::vector<juce::int64> trackBytes;
    for (const auto& [id, track] : client.stems())
        trackBytes.push_back (stretchTrackBytes (track->getNumChannels(), track->getNumSamples()));
    return stretchJobs.admit (client.songId(), trackBytes, bpm, semitones, ratio);
}

void StemStretch::bypassStretch (double bpm, float semitones)
{
    // A running job reads the tracks' samples: it ends first, and a waiting one is dropped.
    stretchJobs.cancelAndWait();

    const bool carry = client.stemsCarryStretch();
    // This first pass only decides and changes no stem, so the whole set can still be handed to
    // the file road untouched.
    std::vector<Restore> toRead;
    for (auto& [id, trackPointer] : client.stems())
        if (! canBypassFromMemory (*trackPointer, carry) && trackPointer->url.isNotEmpty())
            toRead.push_back ({ id, trackPointer->url, nullptr, {} });

    // The stems change together: when one must be read, all of them wait for it.
    if (! toRead.empty())
        return restoreFromFiles (std::move (toRead), bpm, semitones);
    for (auto& [id, trackPointer] : client.stems())
        bypassTrack (*trackPointer, carry);
    finishBypass (bpm, semitones);
}

// Mirrors the branches of bypassTrack and must be kept in step with them: a stem accepted here
// that no branch there handles would be neither read from its file nor switched back.
bool StemStretch::canBypassFromMemory (const LoadedTrack& track, bool stemsCarryStretch)
{
    const auto& samples = *track.samples;
    return (track.unstretched != nullptr && track.unstretched->holdsAudio())
           || (track.isInt16 && samples.int16Channels != nullptr && ! samples.int16Channels->empty()) || track.originalBuffer != nullptr
           || (! stemsCarryStretch && samples.buffer != nullptr);
}

void StemStretch::finishBypass (double bpm, float semitones)
{
    // Reached from memory and from files alike, after the stems have been switched, so the client
    // hears of the new state when the chains already play it.
    client.stemsUnstretched (bpm, semitones);
    client.stemsChanged();
    stretchJobs.complete ("bypass");
}

void StemStretch::bypassTrack (LoadedTrack& track, bool stemsCarryStretch)
{
    // Cleared first because rebuildFloatTrackChain prefers this buffer to the track's own samples.
    track.stretchedBuffer.reset();
    auto& samples = *track.samples;
    // Moving the copy into a local empties the track's slot. playSamples then leaves the stretched
    // audio in that local, which releases its hold on it at the return.
    if (auto kept = std::move (track.unstretched); kept != nullptr && kept->holdsAudio())
    {
        playSamples (track, *kept);
        track.originalBuffer.reset();
        return;
    }
    if (track.isInt16 && samples.int16Channels != nullptr && ! samples.int16Channels->empty())
    {
        // The float samples go once the chain plays the 16-bit ones.
        rebuildInt16TrackChain (track);
        samples.buffer.reset();
        track.originalBuffer.reset();
        return;
    }
    if (track.originalBuffer != nullptr)
    {
        StemSamples original;
        original.buffer = std::move (track.originalBuffer);
        playSamples (track, original);
        return;
    }
    // Stems that carry no stretch play their own samples already.
    if (! stemsCarryStretch && samples.buffer != nullptr)
        rebuildFloatTrackChain (track);
}

// Exchanges audio with the track: afterwards incoming holds what played before, and the caller
// keeps or drops it. Only the two sample containers and the 16-bit flag change; the stamp of the
// original stays with the track's samples object. That object is modified in place, so a job
// sharing it must not be running.
void StemStretch::playSamples (LoadedTrack& track, StemSamples& incoming)
{
    auto& samples = *track.samples;
    // The chain reads what plays now until it is rebuilt: that goes only afterwards.
    StemSamples previous;
    previous.buffer = std::move (samples.buffer);
    previous.int16Channels = std::move (samples.int16Channels);
    samples.buffer = std::move (incoming.buffer);
    samples.int16Channels = std::move (incoming.int16Channels);
    track.isInt16 = samples.int16Channels != nullptr;
    if (track.isInt16)
        rebuildInt16TrackChain (track);
    else
        rebuildFloatTrackChain (track);
    incoming.buffer = std::move (previous.buffer);
    incoming.int16Channels = std::move (previous.int16Channels);
}

void StemStretch::restoreFromFiles (std::vector<Restore> stems, double bpm, float semitones)
{
    // Fixed here so that the stop check and finishRestore both compare against the request that
    // asked for these reads.
    const int ticket = stretchTicket.load();
    const auto lead = client.leadSilenceSeconds();
    const auto rate = client.sessionRate();
    auto work = std::make_shared<std::vector<Restore>> (std::move (stems));
    WatchedWork::Job job;
    // The stop check answers true when this goes, when a newer request or a reset raises the ticket,
    // and at once when a read held past the grace has been let go: this may be gone by then, so
    // the job then ends without touching it.
    job.shouldStop = [this, ticket] { return stretchTicket.load() != ticket; };
    job.run = [this, work, lead, rate] (const StopCheck& stop, juce::String&)
    {
        // A stop skips the remaining stems and leaves their samples null. The job still reports
        // done, and finishRestore drops the batch when the ticket has moved on.
        for (auto& stem : *work)
            if (! stop())
                stem.samples = readStem (stem.url, lead, rate, stop, stem.failure);
        return WorkOutcome::done;
    };
    // Done once the reads have returned; a job let go is told so by the watch and posts nothing.
    job.ended = [this, work, ticket, bpm, semitones] (WorkOutcome outcome, const juce::String&)
    {
        if (outcome != WorkOutcome::done)
            return;
        // Two hops: first to the message thread, then past any export. A newer request can arrive
        // during either, which is why the ticket is checked at the very end and not here.
        loads.postToMessageThread ([this, work, ticket, bpm, semitones]
                                   { client.runAfterExport ([this, work, ticket, bpm, semitones] { finishRestore (*work, ticket, bpm, semitones); }); });
    };
    job.abandonWhenStalled = false;
    if (restoreWorkers.launch (std::move (job)))
        return;
    // With no worker nothing was read, so every listed stem gets a reason for the log and keeps
    // its null samples.
    for (auto& stem : *work)
        stem.failure = "no thread for the read";
    finishRestore (*work, ticket, bpm, semitones);
}

std::shared_ptr<StemSamples> StemStretch::readStem (const juce::String& url, double leadPadSeconds, double songRate, const StopCheck& stop,
                                                    juce::String& failure)
{
    StemOpenOptions opened;
    auto reader = createPaddedReader (client.createReader (url, stop.requested, &opened), leadPadSeconds);
    if (reader == nullptr || reader->numChannels < 1 || reader->lengthInSamples < 1)
    {
        failure = stop.requested() ? "stopped" : "cannot be opened";
        return nullptr;
    }
    // An unknown song rate falls back to the file's own, so nothing is converted. In a 44.1 kHz
    // song a 16-bit file at 44.1 kHz stays 16-bit, while one at 48 kHz, or a 24-bit one, is
    // decoded to float.
    const double rate = songRate > 0.0 ? songRate : reader->sampleRate;
    // The 16-bit copy plays as it is read: a stem at another rate takes the float road, which converts.
    const bool asInt16 = ! reader->usesFloatingPointData && reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16
                         && std::abs (reader->sampleRate - rate) <= 1.0;
    // Memory is claimed before the decode allocates, and the claim lives until this method
    // returns.
    auto claim = claimDecodeMemory (wholeDecodeBytes (reader->numChannels, reader->lengthInSamples, asInt16, reader->sampleRate, rate));
    if (! claim.isAdmitted())
    {
        failure = claim.refusal();
        return nullptr;
    }
    auto samples = std::make_shared<StemSamples>();
    samples->original = platform::fileStampOfIdentity (opened.fileIdentity);
    if (! samples->decodeWhole (*reader, asInt16, rate, stop, &claim))
    {
        // A stopped decode also comes back as false, so the stop check is asked again to log the
        // true reason.
        failure = stop.requested() ? "stopped" : "read failed";
        return nullptr;
    }
    return samples;
}

void StemStretch::finishRestore (std::vector<Restore>& restored, int ticket, double bpm, float semitones)
{
    if (ticket != stretchTicket.load())
    {
        juce::Logger::writeToLog ("AudioEngine: bypass read dropped (ticket " + juce::String (ticket) + ", now " + juce::String (stretchTicket.load()) + ")");
        return;
    }
    // Read once before the loop, because it describes the audio the stems hold before this switch.
    const bool carry = client.stemsCarryStretch();
    for (auto& [id, track] : client.stems())
    {
        // Matched by id and url together, so a track that now names another file does not receive
        // audio read from the old one.
        const auto read = std::find_if (restored.begin(), restored.end(), [&] (const Restore& r) { return r.trackId == id && r.url == track->url; });
        if (read == restored.end())
        {
            bypassTrack (*track, carry);
            continue;
        }
        if (read->samples == nullptr)
        {
            juce::Logger::writeToLog ("AudioEngine: bypass could not read the unstretched stem (" + read->failure + "): " + read->url);
            continue;
        }
        playSamples (*track, *read->samples);
        // The stem plays the take just read.
        track->samples->original = read->samples->original;
        // The stamp and this flag are set by hand because playSamples moves audio only.
        track->samples->originalReplaced = false;
        track->stretchedBuffer.reset();
        track->originalBuffer.reset();
        track->unstretched.reset();
        juce::Logger::writeToLog ("AudioEngine: bypass restored the unstretched stem from its file: " + read->url);
    }
    finishBypass (bpm, semitones);
}

void StemStretch::finalizeStretch (std::shared_ptr<OfflineStretchProcessor::Result> result)
{
    if (result == nullptr)
        return;
    // Gets the live ticket and the current song id to judge the result by; without outputs no stem
    // is touched.
    const auto outputs = stretchJobs.accept (*result, stretchTicket, client.songId());
    if (! outputs.has_value())
        return;

    // Asked before stemsStretched is called below, as it concerns the audio about to be replaced.
    client.logStretchDiagnostics ("BEFORE_SWAP");
    // Stems that carry no stretch yet play their own samples: those are kept beside the copy.
    const bool keepUnstretched = ! client.stemsCarryStretch();
    for (auto& [id, trackPointer] : client.stems())
        swapInStretched (*trackPointer, *outputs, id, keepUnstretched);

    // The stems now carry the tempo and the key themselves.
    client.stemsStretched (result->job.ratio);
    client.stemsChanged();

    client.logStretchDiagnostics ("AFTER_SWAP");
    stretchJobs.complete (client.songId());
}

void StemStretch::swapInStretched (LoadedTrack& track, const StretchJobs::Outputs& outputs, const juce::String& id, bool keepUnstretched)
{
    // The buffer is moved out of the result, so each output can be used once.
    if (const auto output = outputs.find (id); output != outputs.end())
        track.stretchedBuffer = std::move (*output->second);
    if (track.stretchedBuffer != nullptr)
    {
        // Only whole samples are kept: a stem still being filled is read again when it comes back.
        const bool keep = keepUnstretched && track.unstretched == nullptr && track.samples->holdsAudio() && ! track.samples->lacksChunks();
        StemSamples stretched;
        stretched.buffer = std::move (track.stretchedBuffer);
        playSamples (track, stretched);
        if (keep)
        {
            // After playSamples, stretched holds the former samples, which move into the kept
            // copy. If they are not kept, they are freed at the end of this block, when the chain
            // no longer reads them.
            track.unstretched = std::make_shared<StemSamples>();
            track.unstretched->original = track.samples->originalStamp();
            track.unstretched->buffer = std::move (stretched.buffer);
            track.unstretched->int16Channels = std::move (stretched.int16Channels);
        }
    }
    else if (track.samples->buffer != nullptr)
        rebuildFloatTrackChain (track);
    track.originalBuffer.reset();
}

//==============================================================================
std::unique_ptr<juce::AudioBuffer<float>> StemStretch::readUnstretchedAudio (const juce::String& url, double leadPadSeconds, double songRate,
                                                                             std::function<bool()> shouldStop, platform::FileStamp& original)
{
    if (url.isEmpty())
        return nullptr;
    StemOpenOptions opened;
    auto reader = createPaddedReader (client.createReader (url, shouldStop, &opened), leadPadSeconds);
    // Filled in before the checks, so the caller gets the stamp even when the read then fails.
    original = platform::fileStampOfIdentity (opened.fileIdentity);
    // The buffer is sized with int, so a longer stem is refused before the cast below could cut
    // its length.
    if (reader == nullptr || reader->numChannels < 1 || reader->lengthInSamples < 1 || reader->lengthInSamples > std::numeric_limits<int>::max())
        return nullptr;
    // Moved only now, since createReader above still needed its own copy of the callback.
    const StopCheck stop { std::move (shouldStop) };
    auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) reader->lengthInSamples);
    if (! readAllToFloat (reader.get(), *buffer, reader->lengthInSamples, stop))
        return nullptr;
    // A stem at another rate than the song's is converted, as the loaders do.
    if (songRate > 0.0 && std::abs (reader->sampleRate - songRate) > 1.0 && ! convertSampleRate (*buffer, reader->sampleRate, songRate, stop))
        return nullptr;
    return buffer;
}

void StemStretch::rebuildInt16TrackChain (LoadedTrack& track)
{
    if (track.samples->int16Channels == nullptr)
        return;
    rebuildTrackChain (track, track.makeSampleSource());
}

void StemStretch::rebuildFloatTrackChain (LoadedTrack& track)
{
    auto* audio = track.stretchedBuffer != nullptr ? track.stretchedBuffer.get() : track.samples->buffer.get();
    if (audio == nullptr)
        return;
    rebuildTrackChain (track, std::make_unique<FloatMemoryAudioSource> (*audio));
}

void StemStretch::rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds)
{
    // A stem whose bus the graph lacks plays through "aux", and records it, so that the next rebuild
    // takes its tap from there.
    const bool known = client.hasGroupBus (track.bus);
    if (! known && ! client.hasGroupBus ("aux"))
        return;

    // The read position is taken before the old chain goes, so playback continues from the same
    // sample.
    const juce::int64 position = track.source != nullptr ? track.source->getNextReadPosition() : 0;
    client.detachStem (track);
    // Renamed only after detaching, so the detach still sees the bus the stem was attached under.
    if (! known)
        track.bus = "aux";
    track.makeChain (std::move (source), gainRampSeconds, gainRampSeconds > 0.0f);
    client.attachStem (track);
    // The new audio may be shorter: position 480000 in a source of 400000 samples becomes 399999.
    // An empty source would give -1, which the outer limit turns into 0.
    track.source->setNextReadPosition (std::max<juce::int64> (0, std::min (position, track.source->getTotalLength() - 1)));
}
} // namespace quorvelle
