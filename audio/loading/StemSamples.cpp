/*
 * Keeps one stem's decoded samples in memory, either as a float buffer or as 16-bit channels, and
 * answers questions about their shape and size from whichever is held. Samples come in through a
 * whole decode, through ranges decoded into channels allocated beforehand, or ready-made, and go
 * out through an audio source or a stereo mix. The hold functions and the whole decode drop the
 * other form, while allocateInt16 leaves a float buffer in place. For a stem decoded by chunks,
 * loadMap records which chunks hold real samples, so the channels and the map must be allocated
 * before a range is decoded. A DecodeClaim is handed back piece by piece as the memory it stands
 * for becomes resident.
 */
#include "audio/loading/StemSamples.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemReaders.h"

#include <algorithm>
#include <limits>

namespace quorvelle
{
namespace
{
// Gives back each backed piece's part of `claim`; every piece is a sign of life of the decode on
// this thread, however slowly the system backs it.
platform::BackedPieces releasingWithBeats (DecodeClaim& claim) noexcept
{
    // The lambda holds the claim by reference, so it must not outlive the call it is passed to.
    return [&claim] (std::size_t piece)
    {
        DecodeWatch::beat();
        claim.releasePart ((int64_t) piece);
    };
}

// Makes [data, data + bytes) resident, releasing as it goes, when the claim still holds bytes
// (as DecodeClaim::releasePopulated does, with the beats and the stop).
void backClaimed (DecodeClaim& claim, void* data, std::size_t bytes, const StopCheck& stop) noexcept
{
    // With nothing left in the claim there is nothing to give back, so the pages are left for the
    // decoder's writes to back.
    if (claim.heldBytes() > 0 && data != nullptr && bytes > 0)
        platform::backPages (data, bytes, releasingWithBeats (claim), [&stop] { return stop(); });
}
} // namespace

void StemSamples::allocateInt16 (int channels, juce::int64 length, DecodeClaim& claim)
{
    allocateInt16 (channels, length, claim, StopCheck {});
}

platform::FileStamp StemSamples::originalStamp() const noexcept
{
    return originalReplaced.load() ? platform::FileStamp { platform::FileStamp::Answer::missing } : original;
}

bool StemSamples::holdsAudio() const noexcept { return buffer != nullptr || int16Channels != nullptr; }

// A whole 16-bit decode has a map of zero chunks, which is what tells it from a stem filled range
// by range.
bool StemSamples::isDecodedByChunks() const noexcept { return buffer == nullptr && int16Channels != nullptr && loadMap.numChunks > 0; }

int StemSamples::numChannels() const noexcept
{
    if (buffer != nullptr)
        return buffer->getNumChannels();
    if (int16Channels != nullptr)
        return static_cast<int> (int16Channels->size());
    // -1 means that nothing is held, which differs from a held stem with 0 channels.
    return -1;
}

juce::int64 StemSamples::numSamples() const noexcept
{
    if (buffer != nullptr)
        return buffer->getNumSamples();
    // The first channel's length stands for the whole stem, so the channels are expected to be
    // equally long.
    if (int16Channels != nullptr)
        return int16Channels->empty() ? -1 : int16Channels->front().numSamples;
    return -1;
}

int64_t StemSamples::bytes() const noexcept
{
    int64_t total = floatSampleBytes (buffer.get());
    if (int16Channels != nullptr)
        for (const auto& channel : *int16Channels)
            total += channel.numSamples * (int64_t) sizeof (int16_t);
    return total;
}

bool StemSamples::lacksChunks() const noexcept
{
    if (int16Channels == nullptr)
        return false;
    // Without chunks the loop does not run and the answer is false: a wholly decoded stem has no
    // map to lack anything in.
    for (int64_t chunk = 0; chunk < loadMap.numChunks; ++chunk)
        if (! loadMap.isLoaded (chunk))
            return true;
    return false;
}

void StemSamples::holdFloat (std::unique_ptr<juce::AudioBuffer<float>> floats) noexcept
{
    buffer = std::move (floats);
    int16Channels.reset();
}

void StemSamples::holdInt16 (std::unique_ptr<std::vector<Int16ChannelData>> channels, ChunkLoadMap map) noexcept
{
    // A map without chunks does not clear the present one, so chunk state set up earlier stays in
    // force for the new channels.
    if (map.numChunks > 0)
        loadMap = std::move (map);
    int16Channels = std::move (channels);
    buffer.reset();
}

void StemSamples::allocateInt16 (int channels, juce::int64 length, bool byChunks)
{
    int16Channels = std::make_unique<std::vector<Int16ChannelData>> ((size_t) std::max (0, channels));
    for (auto& channel : *int16Channels)
        channel.allocate (length, byChunks ? platform::ZeroedPageUse::sparse : platform::ZeroedPageUse::whole);
    // The map is sized from the same length as the channels, so its chunk indexes match sample
    // positions. Without byChunks it is left untouched.
    if (byChunks)
        loadMap.reset (length);
}

void StemSamples::allocateInt16 (int channels, juce::int64 length, DecodeClaim& claim, const StopCheck& stop)
{
    int16Channels = std::make_unique<std::vector<Int16ChannelData>> ((size_t) std::max (0, channels));
    // A negative length becomes 0, and the same clamped count is stored in numSamples, so the
    // recorded length never exceeds the array.
    const auto n = (size_t) std::max<juce::int64> (0, length);
    for (auto& channel : *int16Channels)
    {
        // Backed whole, in large pages where the system has them, each piece's part of the claim
        // given back as it is backed; a stopped backing leaves the rest for the writes.
        channel.samples = platform::makeZeroedArray<int16_t> (n, platform::ZeroedPageUse::whole, releasingWithBeats (claim), [&stop] { return stop(); });
        channel.numSamples = (int64_t) n;
    }
}

std::unique_ptr<juce::PositionableAudioSource> StemSamples::makeSource (std::atomic<int64_t>* chunkMisses)
{
    // Without 16-bit channels the float buffer is dereferenced unchecked, so call this only while
    // holdsAudio() is true.
    if (int16Channels == nullptr)
        return std::make_unique<FloatMemoryAudioSource> (*buffer);
    // The map goes to the source only together with a miss counter; without one the source is
    // given no way to ask which chunks are loaded.
    if (chunkMisses != nullptr)
        return std::make_unique<Int16MemoryAudioSource> (int16Channels.get(), &loadMap, chunkMisses);
    return std::make_unique<Int16MemoryAudioSource> (int16Channels.get());
}

// Adds to what stereo already contains. No range is checked here: the caller keeps first + n
// within the stem and n within the output.
void StemSamples::addStereoTo (juce::AudioBuffer<float>& stereo, juce::int64 first, int n, float gain) const
{
    const int channels = numChannels();
    for (int out = 0; out < 2; ++out)
    {
        // A mono stem feeds both sides (min(1, 0) = 0); with six channels only channels 0 and 1
        // are heard.
        const int source = std::min (out, channels - 1);
        if (buffer != nullptr)
        {
            stereo.addFrom (out, 0, *buffer, source, (int) first, n, gain);
            continue;
        }
        auto* dest = stereo.getWritePointer (out);
        const auto* in = (*int16Channels)[(size_t) source].samples.get() + first;
        // Folds the 16-bit scaling into the gain, one multiplication per sample: 16384 at gain 0.5
        // adds 0.25.
        const float scale = gain / 32768.0f;
        for (int i = 0; i < n; ++i)
            dest[i] += (float) in[i] * scale;
    }
}

bool StemSamples::decodeWhole (juce::AudioFormatReader& reader, bool asInt16, double songRate, const StopCheck& stop, DecodeClaim* claim)
{
    // Whatever was not given back as the blocks became resident goes once the decode ends.
    struct ReleaseAtEnd
    {
        DecodeClaim* claim;
        // Runs on every return below, so a refused, stopped or failed decode does not keep its
        // claim.
        ~ReleaseAtEnd()
        {
            if (claim != nullptr)
                claim->release();
        }
    } releaseAtEnd { claim };

    if (asInt16)
    {
        int16Channels = std::make_unique<std::vector<Int16ChannelData>>();
        // Dropped before the new channels are allocated, so the old float samples and the new ones
        // do not occupy memory together.
        buffer.reset();
        // Allocating here in the reader's exact shape lets readAllToInt16 keep these channels
        // instead of making its own, and so lets the claim shrink as they are backed. A reader
        // that fails this test gets no channels, and readAllToInt16 then returns false.
        if (reader.numChannels > 0 && reader.lengthInSamples > 0 && ! reader.usesFloatingPointData)
        {
            if (claim != nullptr)
                allocateInt16 ((int) reader.numChannels, reader.lengthInSamples, *claim, stop);
            else
                allocateInt16 ((int) reader.numChannels, reader.lengthInSamples, false);
        }
        // Conversion runs only after a complete decode. On false the channels stay allocated and
        // may be partly filled, so the caller must heed the result.
        return readAllToInt16 (&reader, *int16Channels, stop) && convertSampleRate (*int16Channels, reader.sampleRate, songRate, stop);
    }
    int16Channels.reset();
    const bool hasAudio = reader.numChannels > 0 && reader.lengthInSamples > 0;
    if (hasAudio && reader.lengthInSamples > std::numeric_limits<int>::max())
        return false; // more than a float buffer holds: refused, not wrapped
    // An empty reader becomes a buffer of at least one channel and zero samples and counts as
    // success, unlike in the 16-bit branch, where it fails.
    const auto channels = std::max (1, (int) reader.numChannels);
    const auto length = hasAudio ? (int) reader.lengthInSamples : 0;
    buffer = std::make_unique<juce::AudioBuffer<float>> (channels, length);
    // The channels lie one after another in one block.
    if (claim != nullptr && hasAudio)
        backClaimed (*claim, buffer->getWritePointer (0), (size_t) channels * (size_t) length * sizeof (float), stop);
    return ! hasAudio || (readAllToFloat (&reader, *buffer, length, stop) && convertSampleRate (*buffer, reader.sampleRate, songRate, stop));
}

int64_t StemSamples::missingChunkBytes (juce::int64 start, juce::int64 length) const noexcept
{
    if (int16Channels == nullptr || int16Channels->empty() || loadMap.numChunks <= 0 || length <= 0)
        return 0;
    const auto total = int16Channels->front().numSamples;
    const auto size = loadMap.chunkSize;
    int64_t samples = 0;
    // The start is rounded down to its chunk, and a chunk the range only touches counts whole.
    // With chunks of 1000 in a stem of 2500 samples, start 1500 and length 600 touch chunks 1 and
    // 2: 1000 + 500 samples, or 6000 bytes for two channels if neither is loaded.
    for (int64_t chunk = std::max<int64_t> (0, start) / size; chunk < loadMap.numChunks && chunk * size < start + length; ++chunk)
        if (! loadMap.isLoaded (chunk))
            samples += std::min (size, total - chunk * size);
    return samples * (int64_t) int16Channels->size() * (int64_t) sizeof (int16_t);
}

void StemSamples::populateMissingChunks (juce::int64 start, juce::int64 length, DecodeClaim& claim) const noexcept
{
    if (int16Channels == nullptr || loadMap.numChunks <= 0 || length <= 0)
        return;
    const auto size = loadMap.chunkSize;
    // Walks the same chunks as missingChunkBytes, so a claim sized by that function matches what
    // is backed here as long as the map has not changed in between.
    for (int64_t chunk = std::max<int64_t> (0, start) / size; chunk < loadMap.numChunks && chunk * size < start + length; ++chunk)
    {
        if (loadMap.isLoaded (chunk))
            continue;
        for (auto& channel : *int16Channels)
        {
            // The last chunk is usually short; a channel that ends before this chunk gives zero or
            // less and is skipped.
            const auto n = std::min (size, channel.numSamples - chunk * size);
            if (n > 0)
                backClaimed (claim, channel.samples.get() + chunk * size, (size_t) n * sizeof (int16_t), StopCheck {});
        }
    }
}

bool StemSamples::decodeInt16Range (juce::AudioFormatReader& reader, std::vector<std::vector<int>>& scratch, juce::int64 start,
                                    juce::int64 length, bool markChunks, const StopCheck& stop)
{
    // With markChunks false no map is passed, so the range is decoded without loadMap being
    // consulted or changed.
    return int16Channels != nullptr && readRangeToInt16 (&reader, *int16Channels, scratch, start, length, markChunks ? &loadMap : nullptr, stop);
}

std::unique_ptr<juce::AudioBuffer<float>> floatFromInt16 (const std::vector<Int16ChannelData>& channels)
{
    // The first channel sets the result's length; null tells the caller that it is empty or too
    // long for a float buffer's int count.
    if (channels.empty() || channels.front().numSamples < 1 || channels.front().numSamples > std::numeric_limits<int>::max())
        return nullptr;
    const auto length = (int) channels.front().numSamples;
    auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) channels.size(), length);
    for (int c = 0; c < (int) channels.size(); ++c)
    {
        auto* to = buffer->getWritePointer (c);
        const auto& from = channels[(size_t) c];
        // A channel longer than the first is cut to its length, a shorter one is copied as far as
        // it goes.
        const auto n = (int) std::min<int64_t> (from.numSamples, length);
        // The factor is exactly 1/32768, the scale addStereoTo uses, so -32768 becomes -1 and
        // 32767 stays just below 1.
        for (int i = 0; i < n; ++i)
            to[i] = (float) from.samples[(size_t) i] * 0.000030517578125f;
        // A new AudioBuffer's samples are not initialised, so the tail of a short channel has to
        // be silenced explicitly.
        std::fill (to + n, to + length, 0.0f);
    }
    return buffer;
}
} // namespace quorvelle
