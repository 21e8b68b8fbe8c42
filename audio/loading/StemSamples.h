// The decoded samples of one stem, shared by the stem's record and by a loader still writing into
// them (a complement fill), so that neither can free them under the other.
//
// Threads: filled by a loader thread, played by the audio thread through plain pointers (the
// sources never own it), released on the message thread or a loader thread, never on the audio
// thread.
#pragma once

#include "audio/graph/ChainSources.h"
#include "platform/FileStamp.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace juce
{
class AudioFormatReader;
}

namespace quorvelle
{
struct StopCheck;
class DecodeClaim;

struct StemSamples
{
    // The original the samples were decoded from (or stretched from), as its file was when opened
    // for them: its size and modification time; unanswered when that is not known (fetched bytes,
    // a stem taken from the stretch cache). Set before the samples are shared.
    platform::FileStamp original;
    // Set when a later read of the rest of the samples (a complement fill) found another take there.
    std::atomic<bool> originalReplaced { false };
    // `original`, or missing once the samples are of two takes.
    platform::FileStamp originalStamp() const noexcept;

    // Float samples, or 16-bit channels with the map of their decoded chunks.
    std::unique_ptr<juce::AudioBuffer<float>> buffer;
    std::unique_ptr<std::vector<Int16ChannelData>> int16Channels;
    ChunkLoadMap loadMap;

    bool holdsAudio() const noexcept;
    // The float buffer's channel count; else the number of 16-bit channels; else -1.
    int numChannels() const noexcept;
    // The float buffer's length; else the first 16-bit channel's (-1 with no channel); else -1.
    juce::int64 numSamples() const noexcept;
    // The bytes of float and 16-bit samples held.
    int64_t bytes() const noexcept;
    // 16-bit samples decoded by chunks (a head-only stem), whole or not.
    bool isDecodedByChunks() const noexcept;
    // 16-bit samples with a chunk not decoded yet.
    bool lacksChunks() const noexcept;

    // Holds `floats` alone (the 16-bit samples go), or `channels` alone with the chunk map given.
    void holdFloat (std::unique_ptr<juce::AudioBuffer<float>> floats) noexcept;
    void holdInt16 (std::unique_ptr<std::vector<Int16ChannelData>> channels, ChunkLoadMap map = {}) noexcept;
    // 16-bit channels of `length` zeros, with a chunk map of that length when `byChunks` (their
    // pages then take memory only where a chunk is decoded).
    void allocateInt16 (int channels, juce::int64 length, bool byChunks);
    // The same, whole, made resident piece by piece with each piece's part of `claim` given back
    // as soon as it is (on a loaded machine backing a large block takes a while). Each piece is a
    // sign of life of the decode (DecodeWatch); `stop` is asked before each and ends the backing
    // (the channels are still allocated whole, their pages not yet resident left to the writes).
    void allocateInt16 (int channels, juce::int64 length, DecodeClaim& claim, const StopCheck& stop);
    void allocateInt16 (int channels, juce::int64 length, DecodeClaim& claim);
    // The bytes of 16-bit samples of the chunks in [start, start + length), grown to whole chunks,
    // that are not decoded yet (their pages are not resident).
    int64_t missingChunkBytes (juce::int64 start, juce::int64 length) const noexcept;
    // Makes the pages of those chunks resident and gives that part of `claim` back, each piece a
    // sign of life of the decode.
    void populateMissingChunks (juce::int64 start, juce::int64 length, DecodeClaim& claim) const noexcept;

    // A source over the samples: the 16-bit channels when there are any, else the float buffer
    // (which must then exist). Given a counter, the 16-bit source plays the chunks not decoded yet
    // as silence and counts them.
    std::unique_ptr<juce::PositionableAudioSource> makeSource (std::atomic<int64_t>* chunkMisses = nullptr);

    // Adds `n` samples from `first` on, times `gain`, to the two channels of `stereo` (a mono stem to
    // both); there must be samples there.
    void addStereoTo (juce::AudioBuffer<float>& stereo, juce::int64 first, int n, float gain) const;

    // Decodes the whole of `reader` as 16-bit channels or as float (one silent channel of no
    // samples for a reader without audio), converted to `songRate` when the file has another
    // rate; the samples held before are let go, as by `holdFloat` and `holdInt16`. False on a stop
    // or a failed read. Given the decode's claim, the samples' pages are made resident before the
    // decode (every piece a sign of life, the stop asked between pieces), each block's part of the
    // claim given back as soon as the block's pages are resident, and the rest (the converted copy)
    // once the decode is done.
    bool decodeWhole (juce::AudioFormatReader& reader, bool asInt16, double songRate, const StopCheck& stop, DecodeClaim* claim = nullptr);
    // Decodes [start, start + length) of `reader`, grown to whole chunks, into the 16-bit channels
    // (which must be allocated at the reader's full length), marking each chunk in the map when
    // `markChunks`. False when there are no 16-bit channels, on a stop or a failed read.
    bool decodeInt16Range (juce::AudioFormatReader& reader, std::vector<std::vector<int>>& scratch, juce::int64 start, juce::int64 length,
                           bool markChunks, const StopCheck& stop);
};

// 16-bit channels as float (× 2^-15), as long as the first channel (a shorter channel is padded with
// zeros); null when there is no sample or the length does not fit an AudioBuffer.
std::unique_ptr<juce::AudioBuffer<float>> floatFromInt16 (const std::vector<Int16ChannelData>& channels);
} // namespace quorvelle
