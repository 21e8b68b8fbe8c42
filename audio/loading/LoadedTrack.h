#pragma once

#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/loading/StemDescription.h"
#include "audio/loading/StemSamples.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace quorvelle
{
// One loaded stem. Made empty by the loaders; owned by the engine's loaded-track map, by a song
// session on its way in, or by a preloaded session.
struct LoadedTrack
{
    LoadedTrack() = default;
    // A track that plays samples decoded elsewhere (a preloaded stem), without copying them.
    explicit LoadedTrack (std::shared_ptr<StemSamples> decoded) : samples (std::move (decoded)) {}

    // The samples that play, one record shared with a complement fill still writing into them.
    const std::shared_ptr<StemSamples> samples { std::make_shared<StemSamples>() };
    // The stem's own samples, kept while `samples` holds a stretched copy of them (null otherwise),
    // so that the recorded tempo comes back without reading the file again.
    std::shared_ptr<StemSamples> unstretched;
    std::unique_ptr<juce::AudioBuffer<float>> originalBuffer, stretchedBuffer;
    bool isInt16 = false;
    std::unique_ptr<juce::PositionableAudioSource> source;
    std::unique_ptr<SmoothedGainAudioSource> gain;
    std::unique_ptr<TapAudioSource> tap;
    float volume = 1.0f;
    bool mute = false, solo = false;
    juce::String instrumentType { "MELODIC" };
    bool skipTranspose = false;
    bool isPercussive = false;
    juce::String busOverride, bus, url;
    float lastLoggedGain = -999.0f, lastLoggedDb = -999.0f;
    // The song the stem belongs to as its tap's gate knows it (SongGate): set by the song made
    // ready under a playing one before its stems join their buses; 0 until the stem first joins
    // a bus, which then gives it the tag heard at that moment.
    mutable uint32_t songTag = 0;

    // Takes the settings its track entry gives: file, type, bus override, the unpitched rule and
    // the volume as a gain.
    void describe (const StemDescription& stem);
    // Those settings as they stand now, as the entry of `trackId` (the volume in dB, -100 at
    // silence; no name).
    StemDescription description (const juce::String& trackId) const;

    // Plays `newSource` through a new chain: a gain stage going to the stem's volume over
    // `rampSeconds` (from silence when `fromSilence`) and the tap its bus mixes. The old chain, if
    // any, must have left its bus.
    void makeChain (std::unique_ptr<juce::PositionableAudioSource> newSource, float rampSeconds, bool fromSilence);
    // The level the gain stage goes to (0 without one).
    float gainTarget() const noexcept { return gain != nullptr ? gain->getRamp().getTargetValue() : 0.0f; }

    // A source over the samples it holds (StemSamples::makeSource).
    std::unique_ptr<juce::PositionableAudioSource> makeSampleSource (std::atomic<int64_t>* chunkMisses = nullptr);

    // The bytes of the samples that play, and of the unstretched and stretched copies kept beside them.
    struct Bytes
    {
        int64_t playing = 0, kept = 0;
    };
    Bytes bytes() const;

    // The samples' channel count and length (-1 without samples).
    int getNumChannels() const;
    int getNumSamples() const;
};
} // namespace quorvelle
