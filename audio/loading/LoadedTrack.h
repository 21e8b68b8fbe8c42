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

    // The samples that play, one record shared with a complement fill still writing into them;
    // `buffer`, `int16Channels` and `loadMap` are its members under their own names.
    const std::shared_ptr<StemSamples> samples { std::make_shared<StemSamples>() };
    std::unique_ptr<juce::AudioBuffer<float>>& buffer { samples->buffer };
    std::unique_ptr<juce::AudioBuffer<float>> originalBuffer, stretchedBuffer;
    std::unique_ptr<std::vector<Int16ChannelData>>& int16Channels { samples->int16Channels };
    bool isInt16 = false;
    ChunkLoadMap& loadMap { samples->loadMap };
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

    // Takes the settings its track entry gives: file, type, bus override, the unpitched rule and
    // the volume as a gain.
    void describe (const StemDescription& stem);
    // Those settings as they stand now, as the entry of `trackId` (the volume in dB, -100 at
    // silence; no name).
    StemDescription description (const juce::String& trackId) const;

    // A source over the samples it holds: the 16-bit channels when there are any, else the float
    // buffer (which must then exist). Given a counter, the 16-bit source plays the chunks its
    // load map lacks as silence and counts them (a head-only stem).
    std::unique_ptr<juce::PositionableAudioSource> makeSampleSource (std::atomic<int64_t>* chunkMisses = nullptr);

    // The float buffer's channel count; else the number of 16-bit channels; else -1.
    int getNumChannels() const;
    // The float buffer's length; else the first 16-bit channel's (-1 with no channel); else -1.
    int getNumSamples() const;
};
} // namespace quorvelle
