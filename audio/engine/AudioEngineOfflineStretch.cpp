// APPLY_STRETCH on the engine's side: the job built over the loaded stems (its checks, admission,
// events and workers are StretchJobs'), the bypass back to the unstretched stems, the swap of a
// finished job's stems into the chains, and the rebuilds of a track's unstretched audio and chain.
#include "audio/engine/AudioEngine.h"

#include "audio/loading/OfflineStretch.h"

namespace quorvelle
{
namespace
{
constexpr float int16Scale = 0.000030517578125f; // 2^-15
} // namespace

OfflineStretchProcessor& AudioEngine::getStretchProcessor() { return stretchJobs.getStretchProcessor(); }

juce::Thread* AudioEngine::getOfflineStretchThread() const { return stretchJobs.getThread(); }

StretchJobs AudioEngine::makeStretchJobs()
{
    return StretchJobs (makeLoadClient(), [this] { return availableMemoryForAdmission(); },
                        [this] (std::shared_ptr<StretchJobs::Result> result) { runAfterExport ([this, result] { finalizeStretch (result); }); });
}

//==============================================================================
void AudioEngine::applyStretch (double bpm, float semitones)
{
    cancelExportAndWait();

    const double ratio = transport.originalBpm > 0.0 ? bpm / transport.originalBpm : 0.0;
    if (const auto reason = StretchJobs::rejectionOf (graph.masterTransport.isPlaying(), ! tracks.empty(), bpm, ratio, semitones); reason.isNotEmpty())
        return stretchJobs.reject (currentSongIdForStretch, reason, bpm, semitones);

    const bool unchanged = std::abs (bpm - transport.originalBpm) < 1e-6 && std::abs (semitones) < 0.001f;
    if (! unchanged && ! admitStretchRequest (bpm, semitones, ratio))
        return;

    liveStretch.currentSemitones = semitones;
    logStretchDiagnostics ("BEFORE");
    ++stretchTicket;

    if (unchanged)
        return bypassStretch (bpm, semitones);
    stretchJobs.start (makeStretchJob (ratio, semitones));
}

StretchJobs::Job AudioEngine::makeStretchJob (double ratio, float semitones)
{
    StretchJobs::Job job;
    job.songId = currentSongIdForStretch;
    job.ratio = ratio;
    job.semitones = semitones;
    job.ticket = stretchTicket;
    job.sampleRate = sessionSampleRate.load() > 0.0 ? sessionSampleRate.load() : 44100.0;
    job.storageRoot = storageRoot != nullptr ? storageRoot() : juce::File();
    const auto leadPad = audioLeadPadSec;
    const auto rate = job.sampleRate;
    for (const auto& [id, track] : tracks)
    {
        OfflineStretchProcessor::TrackInput input;
        input.trackId = id;
        input.skipTranspose = track->skipTranspose;
        // Once the stems carry a stretch, the unstretched audio comes from the file again.
        input.samples = track->samples;
        input.samplesAreOriginal = ! buffersHaveStftDelay;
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

bool AudioEngine::admitStretchRequest (double bpm, float semitones, double ratio)
{
    std::vector<juce::int64> trackBytes;
    for (const auto& [id, track] : tracks)
        trackBytes.push_back (stretchTrackBytes (track->getNumChannels(), track->getNumSamples()));
    return stretchJobs.admit (currentSongIdForStretch, trackBytes, bpm, semitones, ratio);
}

void AudioEngine::bypassStretch (double bpm, float semitones)
{
    // A running job reads the tracks' samples: it ends first, and a waiting one is dropped.
    stretchJobs.cancelAndWait();

    for (auto& [id, trackPointer] : tracks)
    {
        auto& track = *trackPointer;
        track.stretchedBuffer.reset();
        if (track.isInt16 && track.int16Channels != nullptr && ! track.int16Channels->empty())
        {
            rebuildInt16TrackChain (track);
            track.buffer.reset();
            track.originalBuffer.reset();
        }
        else if (restoreInt16FromDisk (track))
        {
            rebuildInt16TrackChain (track);
            track.buffer.reset();
            track.originalBuffer.reset();
        }
        else
        {
            if (track.originalBuffer == nullptr)
                rebuildOriginalBuffer (track);
            if (track.originalBuffer != nullptr)
            {
                track.buffer = std::move (track.originalBuffer);
                track.int16Channels.reset();
                track.isInt16 = false;
                rebuildFloatTrackChain (track);
            }
        }
    }

    setStretchBypass (true);
    graph.setMetronomeLatencyCompensation (false);
    buffersHaveStftDelay = false;
    setBpm (bpm);
    setPitch (semitones);
    rearmAfterStftFlip();
    applyLiveStretchRule();
    updateGains();
    stretchJobs.complete ("bypass");
}

void AudioEngine::finalizeStretch (std::shared_ptr<OfflineStretchProcessor::Result> result)
{
    if (result == nullptr)
        return;
    const auto outputs = stretchJobs.accept (*result, stretchTicket, currentSongIdForStretch);
    if (! outputs.has_value())
        return;

    logStretchDiagnostics ("BEFORE_SWAP");
    for (auto& [id, trackPointer] : tracks)
    {
        auto& track = *trackPointer;
        if (const auto output = outputs->find (id); output != outputs->end())
            track.stretchedBuffer = std::move (*output->second);
        if (track.stretchedBuffer != nullptr)
        {
            track.buffer = std::move (track.stretchedBuffer);
            track.int16Channels.reset();
            track.isInt16 = false;
        }
        if (track.buffer != nullptr)
            rebuildFloatTrackChain (track);
        track.originalBuffer.reset();
    }

    // The stems now carry the tempo and the key themselves.
    setStretchBypass (true);
    graph.setBusesStretchRate (1.0f);
    graph.setBusesSemitones (0.0f);
    graph.setMetronomeLatencyCompensation (true);
    buffersHaveStftDelay = true;

    transport.currentBpm = result->job.ratio * transport.originalBpm;
    graph.metronome->setBpm (transport.currentBpm.load());
    graph.cue->setBpm (transport.currentBpm.load());
    rearmAfterStftFlip();
    applyLiveStretchRule();
    updateGains();

    logStretchDiagnostics ("AFTER_SWAP");
    stretchJobs.complete (currentSongIdForStretch);
}

//==============================================================================
std::unique_ptr<juce::AudioBuffer<float>> AudioEngine::readUnstretchedAudio (const juce::String& url, double leadPadSeconds, double songRate,
                                                                             std::function<bool()> shouldStop)
{
    if (url.isEmpty())
        return nullptr;
    auto reader = createPaddedReader (createReader (url), leadPadSeconds);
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

bool AudioEngine::rebuildOriginalBuffer (LoadedTrack& track)
{
    if (track.originalBuffer != nullptr)
        return true;
    if (track.isInt16 && track.int16Channels != nullptr && ! track.int16Channels->empty() && track.int16Channels->front().numSamples > 0)
    {
        const auto& channels = *track.int16Channels;
        const auto length = (int) channels.front().numSamples;
        auto original = std::make_unique<juce::AudioBuffer<float>> ((int) channels.size(), length);
        for (int c = 0; c < (int) channels.size(); ++c)
        {
            auto* to = original->getWritePointer (c);
            const auto n = (int) std::min<int64_t> (channels[(size_t) c].numSamples, length);
            for (int i = 0; i < n; ++i)
                to[i] = (float) channels[(size_t) c].samples[(size_t) i] * int16Scale;
            std::fill (to + n, to + length, 0.0f);
        }
        track.originalBuffer = std::move (original);
        juce::Logger::writeToLog ("AudioEngine: Rebuilt originalBuffer from int16 RAM (no disk read): " + track.url);
        return true;
    }
    auto original = readUnstretchedAudio (track.url, audioLeadPadSec, sessionSampleRate.load(), {});
    if (original == nullptr)
        return false;
    track.originalBuffer = std::move (original);
    juce::Logger::writeToLog ("AudioEngine: Reloaded originalBuffer from disk for: " + track.url);
    return true;
}

bool AudioEngine::restoreInt16FromDisk (LoadedTrack& track)
{
    if (track.url.isEmpty())
        return false;
    auto reader = createPaddedReader (createReader (track.url), audioLeadPadSec);
    if (reader == nullptr || reader->usesFloatingPointData || reader->bitsPerSample < 1 || reader->bitsPerSample > 16
        || reader->lengthInSamples < 1 || reader->numChannels < 1)
        return false;
    // The 16-bit copy plays as it is read: a stem at another rate takes the float road, which converts.
    if (const double rate = sessionSampleRate.load(); rate > 0.0 && std::abs (reader->sampleRate - rate) > 1.0)
        return false;
    auto channels = std::make_unique<std::vector<Int16ChannelData>> ((size_t) reader->numChannels);
    for (auto& channel : *channels)
        channel.allocate (reader->lengthInSamples);
    if (! readAllToInt16 (reader.get(), *channels, (juce::Thread*) nullptr))
        return false;
    track.int16Channels = std::move (channels);
    track.isInt16 = true;
    juce::Logger::writeToLog ("AudioEngine: bypass restored original as int16 from disk: " + track.url);
    return true;
}

void AudioEngine::rebuildInt16TrackChain (LoadedTrack& track)
{
    if (track.int16Channels == nullptr)
        return;
    rebuildTrackChain (track, std::make_unique<Int16MemoryAudioSource> (track.int16Channels.get()));
}

void AudioEngine::rebuildFloatTrackChain (LoadedTrack& track)
{
    auto* audio = track.stretchedBuffer != nullptr ? track.stretchedBuffer.get() : track.buffer.get();
    if (audio == nullptr)
        return;
    rebuildTrackChain (track, std::make_unique<FloatMemoryAudioSource> (*audio));
}

void AudioEngine::rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds)
{
    auto* bus = getGroupBus (track.bus);
    if (bus == nullptr)
        bus = getGroupBus ("aux");
    if (bus == nullptr)
        return;

    const juce::int64 position = track.source != nullptr ? track.source->getNextReadPosition() : 0;
    if (track.tap != nullptr)
        bus->mixer.removeInputSource (track.tap.get());
    track.tap.reset();
    track.gain.reset();
    track.source = std::move (source);
    track.gain = std::make_unique<SmoothedGainAudioSource> (track.source.get());
    if (gainRampSeconds > 0.0f)
        track.gain->setGain (0.0f, 0.0f);
    track.gain->setGain (track.volume, gainRampSeconds);
    track.tap = std::make_unique<TapAudioSource> (track.gain.get());
    bus->mixer.addInputSource (track.tap.get());
    track.source->setNextReadPosition (std::max<juce::int64> (0, std::min (position, track.source->getTotalLength() - 1)));
}
} // namespace quorvelle
