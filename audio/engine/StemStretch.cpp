#include "audio/engine/StemStretch.h"

#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/GroupBus.h"
#include "audio/loading/OfflineStretch.h"
#include "audio/loading/StemReaders.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvelle
{
StemStretch::StemStretch (StemStretchClient& clientIn, LoadClient loadClient, std::function<juce::int64()> availableMemory)
    : client (clientIn), stretchJobs (makeStretchJobs (std::move (loadClient), std::move (availableMemory)))
{
}

StretchJobs StemStretch::makeStretchJobs (LoadClient loadClient, std::function<juce::int64()> availableMemory)
{
    return StretchJobs (std::move (loadClient), std::move (availableMemory),
                        [this] (std::shared_ptr<StretchJobs::Result> result) { client.runAfterExport ([this, result] { finalizeStretch (result); }); });
}

//==============================================================================
void StemStretch::applyStretch (double bpm, float semitones)
{
    client.cancelExportAndWait();

    const auto originalBpm = client.originalBpm();
    const double ratio = originalBpm > 0.0 ? bpm / originalBpm : 0.0;
    if (const auto reason = StretchJobs::rejectionOf (client.transportPlaying(), ! client.stems().empty(), bpm, ratio, semitones);
        reason.isNotEmpty())
        return stretchJobs.reject (client.songId(), reason, bpm, semitones);

    const bool unchanged = std::abs (bpm - originalBpm) < 1e-6 && std::abs (semitones) < 0.001f;
    if (! unchanged && ! admitStretchRequest (bpm, semitones, ratio))
        return;

    client.setSemitones (semitones);
    client.logStretchDiagnostics ("BEFORE");
    ++stretchTicket;

    if (unchanged)
        return bypassStretch (bpm, semitones);
    stretchJobs.start (makeStretchJob (ratio, semitones));
}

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
        // Once the stems carry a stretch, the unstretched audio comes from the file again.
        input.samples = track->samples;
        input.samplesAreOriginal = ! stemsCarryStretch;
        if (track->url.isNotEmpty())
            input.reloadOriginal = [this, url = track->url, leadPad, rate]
            {
                return readUnstretchedAudio (url, leadPad, rate, [this] { return stretchJobs.shouldStop(); });
            };
        input.weight = std::max (1, track->getNumSamples());
        input.bytes = stretchTrackBytes (track->getNumChannels(), track->getNumSamples());
        job.tracks.push_back (std::move (input));
    }
    return job;
}

bool StemStretch::admitStretchRequest (double bpm, float semitones, double ratio)
{
    std::vector<juce::int64> trackBytes;
    for (const auto& [id, track] : client.stems())
        trackBytes.push_back (stretchTrackBytes (track->getNumChannels(), track->getNumSamples()));
    return stretchJobs.admit (client.songId(), trackBytes, bpm, semitones, ratio);
}

void StemStretch::bypassStretch (double bpm, float semitones)
{
    // A running job reads the tracks' samples: it ends first, and a waiting one is dropped.
    stretchJobs.cancelAndWait();

    for (auto& [id, trackPointer] : client.stems())
        bypassTrack (*trackPointer);

    client.stemsUnstretched (bpm, semitones);
    client.stemsChanged();
    stretchJobs.complete ("bypass");
}

void StemStretch::bypassTrack (LoadedTrack& track)
{
    track.stretchedBuffer.reset();
    auto& samples = *track.samples;
    if ((track.isInt16 && samples.int16Channels != nullptr && ! samples.int16Channels->empty()) || restoreInt16FromDisk (track))
    {
        // The float samples go once the chain plays the 16-bit ones.
        rebuildInt16TrackChain (track);
        samples.buffer.reset();
        track.originalBuffer.reset();
    }
    else
    {
        if (track.originalBuffer == nullptr)
            rebuildOriginalBuffer (track);
        if (track.originalBuffer != nullptr)
        {
            samples.holdFloat (std::move (track.originalBuffer));
            track.isInt16 = false;
            rebuildFloatTrackChain (track);
        }
    }
}

void StemStretch::finalizeStretch (std::shared_ptr<OfflineStretchProcessor::Result> result)
{
    if (result == nullptr)
        return;
    const auto outputs = stretchJobs.accept (*result, stretchTicket, client.songId());
    if (! outputs.has_value())
        return;

    client.logStretchDiagnostics ("BEFORE_SWAP");
    for (auto& [id, trackPointer] : client.stems())
        swapInStretched (*trackPointer, *outputs, id);

    // The stems now carry the tempo and the key themselves.
    client.stemsStretched (result->job.ratio);
    client.stemsChanged();

    client.logStretchDiagnostics ("AFTER_SWAP");
    stretchJobs.complete (client.songId());
}

void StemStretch::swapInStretched (LoadedTrack& track, const StretchJobs::Outputs& outputs, const juce::String& id)
{
    if (const auto output = outputs.find (id); output != outputs.end())
        track.stretchedBuffer = std::move (*output->second);
    if (track.stretchedBuffer != nullptr)
    {
        track.samples->holdFloat (std::move (track.stretchedBuffer));
        track.isInt16 = false;
    }
    if (track.samples->buffer != nullptr)
        rebuildFloatTrackChain (track);
    track.originalBuffer.reset();
}

//==============================================================================
std::unique_ptr<juce::AudioBuffer<float>> StemStretch::readUnstretchedAudio (const juce::String& url, double leadPadSeconds, double songRate,
                                                                             std::function<bool()> shouldStop)
{
    if (url.isEmpty())
        return nullptr;
    auto reader = createPaddedReader (client.createReader (url, shouldStop), leadPadSeconds);
    if (reader == nullptr || reader->numChannels < 1 || reader->lengthInSamples < 1 || reader->lengthInSamples > std::numeric_limits<int>::max())
        return nullptr;
    const StopCheck stop { std::move (shouldStop) };
    auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) reader->lengthInSamples);
    if (! readAllToFloat (reader.get(), *buffer, reader->lengthInSamples, stop))
        return nullptr;
    // A stem at another rate than the song's is converted, as the loaders do.
    if (songRate > 0.0 && std::abs (reader->sampleRate - songRate) > 1.0 && ! convertSampleRate (*buffer, reader->sampleRate, songRate, stop))
        return nullptr;
    return buffer;
}

bool StemStretch::rebuildOriginalBuffer (LoadedTrack& track)
{
    if (track.originalBuffer != nullptr)
        return true;
    if (auto original = track.isInt16 && track.samples->int16Channels != nullptr ? floatFromInt16 (*track.samples->int16Channels) : nullptr)
    {
        track.originalBuffer = std::move (original);
        juce::Logger::writeToLog ("AudioEngine: Rebuilt originalBuffer from int16 RAM (no disk read): " + track.url);
        return true;
    }
    auto original = readUnstretchedAudio (track.url, client.leadSilenceSeconds(), client.sessionRate(), {});
    if (original == nullptr)
        return false;
    track.originalBuffer = std::move (original);
    juce::Logger::writeToLog ("AudioEngine: Reloaded originalBuffer from disk for: " + track.url);
    return true;
}

bool StemStretch::restoreInt16FromDisk (LoadedTrack& track)
{
    if (track.url.isEmpty())
        return false;
    auto reader = createPaddedReader (client.createReader (track.url, {}), client.leadSilenceSeconds());
    if (reader == nullptr || reader->usesFloatingPointData || reader->bitsPerSample < 1 || reader->bitsPerSample > 16
        || reader->lengthInSamples < 1 || reader->numChannels < 1)
        return false;
    // The 16-bit copy plays as it is read: a stem at another rate takes the float road, which converts.
    if (const double rate = client.sessionRate(); rate > 0.0 && std::abs (reader->sampleRate - rate) > 1.0)
        return false;
    StemSamples read;
    if (! read.decodeWhole (*reader, true, reader->sampleRate, {}))
        return false;
    track.samples->int16Channels = std::move (read.int16Channels);
    track.isInt16 = true;
    juce::Logger::writeToLog ("AudioEngine: bypass restored original as int16 from disk: " + track.url);
    return true;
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

    const juce::int64 position = track.source != nullptr ? track.source->getNextReadPosition() : 0;
    client.detachStem (track);
    if (! known)
        track.bus = "aux";
    track.makeChain (std::move (source), gainRampSeconds, gainRampSeconds > 0.0f);
    client.attachStem (track);
    track.source->setNextReadPosition (std::max<juce::int64> (0, std::min (position, track.source->getTotalLength() - 1)));
}
} // namespace quorvelle
