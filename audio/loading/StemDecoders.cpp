// The stem readers' padded reader and decoders: the lead pad of silence before a reader, whole or
// chunked decodes into float or 16-bit memory, and the decoded stems' rate conversion. The open
// policy is in StemReaders.cpp.
#include "audio/loading/StemReaders.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvelle
{
namespace
{
bool exitRequested (const StopCheck& shouldStop) { return shouldStop(); }

// The check holds the raw thread pointer, so the thread must outlive each copy of it.
StopCheck stopOf (juce::Thread* thread)
{
    if (thread == nullptr)
        return {};
    return { [thread] { return thread->threadShouldExit(); } };
}
} // namespace

// Takes ownership of the source. The base class gets no stream of its own, since the source keeps
// its stream, and the format name is read before the move because bases are initialised before
// members. The reported length grows by the pad: 44100 samples behind a pad of 441 give 44541.
PaddedAudioFormatReader::PaddedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> sourceIn, juce::int64 pad)
    : juce::AudioFormatReader (nullptr, sourceIn->getFormatName()), source (std::move (sourceIn)), padSamples (pad)
{
    sampleRate = source->sampleRate;
    bitsPerSample = source->bitsPerSample;
    lengthInSamples = source->lengthInSamples + padSamples;
    numChannels = source->numChannels;
    usesFloatingPointData = source->usesFloatingPointData;
    metadataValues = source->metadataValues;
}

// Positions count from the start of the pad, so a request can lie in the silence, in the source,
// or across both. With a pad of 100, a read of 100 samples from 60 writes 40 zeros, then 60
// samples from source position 0.
bool PaddedAudioFormatReader::readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int n)
{
    if (n <= 0)
        return true;
    if (start >= padSamples)
        return source->readSamples (dest, numDest, offset, start - padSamples, n);

    const auto k = (int) std::min<juce::int64> (padSamples - start, n);
    // An integer 0 has the same bits as 0.0f, so this silence suits sources of either sample type.
    // Null channels are ones the caller doesn't want.
    for (int c = 0; c < numDest; ++c)
        if (dest[c] != nullptr)
            std::fill_n (dest[c] + offset, k, 0);
    // The rest of the request starts at the source's first sample and lands just after the k
    // zeros.
    if (k < n)
        return source->readSamples (dest, numDest, offset + k, 0, n - k);
    return true;
}

std::unique_ptr<juce::AudioFormatReader> createPaddedReader (std::unique_ptr<juce::AudioFormatReader> reader, double seconds)
{
    // Without a reader, a positive pad or a usable rate there is nothing to wrap, so the argument
    // comes back as it was, null included.
    if (reader == nullptr || seconds <= 0.0 || reader->sampleRate <= 0.0)
        return reader;
    // Rounds to the nearest sample: 0.01 s at 44100 Hz is 441. A pad under half a sample becomes 0
    // and adds no wrapper.
    const auto pad = (juce::int64) (reader->sampleRate * seconds + 0.5);
    if (pad <= 0)
        return reader;
    return std::make_unique<PaddedAudioFormatReader> (std::move (reader), pad);
}

//==============================================================================
bool readAllToFloat (juce::AudioFormatReader* reader, juce::AudioBuffer<float>& buffer, juce::int64 numSamples, juce::Thread* thread)
{
    return readAllToFloat (reader, buffer, numSamples, stopOf (thread));
}

// Fills the caller's buffer chunk by chunk and asks the stop check before each one. The buffer
// must already be large enough, as it is never resized. False after the size check can leave the
// earlier chunks written.
bool readAllToFloat (juce::AudioFormatReader* reader, juce::AudioBuffer<float>& buffer, juce::int64 numSamples, const StopCheck& thread)
{
    if (reader == nullptr)
        return false;
    const auto channels = (int) reader->numChannels;
    if (buffer.getNumChannels() < channels || buffer.getNumSamples() < numSamples)
        return false;

    std::vector<float*> dest ((size_t) channels);
    for (juce::int64 pos = 0; pos < numSamples; pos += stemDecodeChunk)
    {
        if (exitRequested (thread))
            return false;
        const auto n = (int) std::min<juce::int64> (numSamples - pos, stemDecodeChunk);
        // The cast to int can't overflow, because numSamples was checked against the buffer's own
        // int length.
        for (int c = 0; c < channels; ++c)
            dest[(size_t) c] = buffer.getWritePointer (c, (int) pos);
        if (! reader->read (dest.data(), channels, pos, n))
            return false;
    }
    return true;
}

namespace
{
bool isIntegerReaderWithAudio (const juce::AudioFormatReader* reader)
{
    // Float readers are turned away because they put float bits into the int buffers, and the
    // shift in decodePass would make nonsense of those.
    return reader != nullptr && ! reader->usesFloatingPointData && reader->numChannels > 0 && reader->lengthInSamples > 0;
}

// One pass of n samples from reader sample `pos` into the 16-bit channels at `pos`.
bool decodePass (juce::AudioFormatReader& reader, std::vector<Int16ChannelData>& channels, std::vector<std::vector<int>>& scratch,
                 juce::int64 pos, int n)
{
    const auto numChannels = (int) reader.numChannels;
    std::vector<int*> dest ((size_t) numChannels);
    for (int c = 0; c < numChannels; ++c)
        dest[(size_t) c] = scratch[(size_t) c].data();
    if (! reader.read (dest.data(), numChannels, pos, n, false))
        return false;

    for (int c = 0; c < numChannels; ++c)
    {
        const int* in = scratch[(size_t) c].data();
        int16_t* out = channels[(size_t) c].samples.get() + pos;
        // Integer readers deliver samples left-justified in 32 bits, so the top half is the 16-bit
        // value: 1000 arrives as 65536000 and comes out as 1000. Deeper sources lose their low
        // bits, without dither.
        for (int i = 0; i < n; ++i)
            out[i] = (int16_t) (in[i] >> 16);
    }
    return true;
}

// Sizes only the empty buffers. One the caller already sized keeps its length, even if shorter
// than a chunk, so the caller must limit its passes to the smallest.
void ensureScratch (std::vector<std::vector<int>>& scratch, int numChannels)
{
    if ((int) scratch.size() < numChannels)
        scratch.resize ((size_t) numChannels);
    for (auto& buffer : scratch)
        if (buffer.empty())
            buffer.resize ((size_t) stemDecodeChunk);
}
} // namespace

bool readAllToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, juce::Thread* thread)
{
    return readAllToInt16 (reader, channels, stopOf (thread));
}

// Unlike the float version, this shapes the destination itself to the reader's channels and
// length. A stop or failed read returns false with the channels allocated but only partly filled.
bool readAllToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, const StopCheck& thread)
{
    if (! isIntegerReaderWithAudio (reader))
        return false;

    const auto length = reader->lengthInSamples;
    const auto numChannels = (int) reader->numChannels;
    if ((int) channels.size() != numChannels)
        channels.resize ((size_t) numChannels);
    // Channels that already have the right length keep their memory and are overwritten in place.
    for (auto& channel : channels)
        if (channel.numSamples != length || channel.samples == nullptr)
            channel.allocate (length);

    std::vector<std::vector<int>> scratch ((size_t) numChannels, std::vector<int> ((size_t) stemDecodeChunk));
    for (juce::int64 pos = 0; pos < length;)
    {
        if (exitRequested (thread))
            return false;
        const auto n = (int) std::min<juce::int64> (length - pos, stemDecodeChunk);
        if (! decodePass (*reader, channels, scratch, pos, n))
            return false;
        pos += n;
    }
    return true;
}

bool readRangeToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, std::vector<std::vector<int>>& scratch,
                       juce::int64 start, juce::int64 length, ChunkLoadMap* map, juce::Thread* thread)
{
    return readRangeToInt16 (reader, channels, scratch, start, length, map, stopOf (thread));
}

bool readRangeToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, std::vector<std::vector<int>>& scratch,
                       juce::int64 start, juce::int64 length, ChunkLoadMap* map, const StopCheck& thread)
{
    if (! isIntegerReaderWithAudio (reader))
        return false;

    // Samples are written at their absolute position in the stem, so each channel must already
    // span the reader's whole length, however small the range asked for.
    const auto total = reader->lengthInSamples;
    const auto numChannels = (int) reader->numChannels;
    if ((int) channels.size() < numChannels)
        return false;
    for (int c = 0; c < numChannels; ++c)
        if (channels[(size_t) c].samples == nullptr || channels[(size_t) c].numSamples < total)
            return false;

    // Both ends are clamped to the audio. A range that is empty or lies wholly outside it counts
    // as done.
    const auto a = juce::jlimit<juce::int64> (0, total, start);
    const auto b = juce::jlimit<juce::int64> (0, total, start + length);
    if (a >= b)
        return true;

    const bool mapped = map != nullptr && map->numChunks > 0 && map->chunkSize > 0;
    const auto chunk = mapped ? map->chunkSize : (juce::int64) stemDecodeChunk;
    // The range is widened to whole chunks, because a chunk may be marked only once all of it is
    // decoded. With chunks of 1000, samples 2500 to 3500 become 2000 to 4000, or 2000 to 3700 if
    // the stem ends there.
    auto pos = (a / chunk) * chunk;
    const auto end = std::min (total, ((b + chunk - 1) / chunk) * chunk);

    ensureScratch (scratch, numChannels);
    // The shortest scratch buffer bounds a pass, so no channel is decoded past its scratch memory.
    juce::int64 scratchSamples = stemDecodeChunk;
    for (int c = 0; c < numChannels; ++c)
        scratchSamples = std::min<juce::int64> (scratchSamples, (juce::int64) scratch[(size_t) c].size());

    while (pos < end)
    {
        if (exitRequested (thread))
            return false;

        // A pass never crosses a chunk boundary, so a marked chunk is skipped whole and every
        // chunk the loop writes is covered from its first sample.
        const auto index = pos / chunk;
        const auto chunkEnd = std::min (end, (index + 1) * chunk);
        if (mapped && map->isLoaded (index))
        {
            pos = chunkEnd;
            continue;
        }

        // A map chunk longer than the scratch takes several passes, with the stop check asked
        // between them.
        const auto n = (int) std::min (chunkEnd - pos, scratchSamples);
        if (! decodePass (*reader, channels, scratch, pos, n))
            return false;
        pos += n;

        // Marked only after its last sample is written; the final chunk may be short, so reaching
        // the end of the audio also completes it. A stop midway leaves the chunk unmarked, and a
        // later call decodes it again from its start.
        if (mapped && (pos == (index + 1) * chunk || pos >= map->totalSamples || pos >= total))
            map->markLoaded (std::min<juce::int64> (index, map->numChunks - 1));
    }
    return true;
}

//==============================================================================
bool convertSampleRate (juce::AudioBuffer<float>& buffer, double fromRate, double toRate, const StopCheck& thread)
{
    // True here means no conversion was needed or possible, and the buffer is left as it is.
    if (fromRate <= 0.0 || toRate <= 0.0 || std::abs (fromRate - toRate) < 1.0e-6 || buffer.getNumSamples() == 0)
        return true;
    const auto inLength = (juce::int64) buffer.getNumSamples();
    const auto outLength = resampling::convertedLength (inLength, fromRate, toRate);
    // AudioBuffer counts its samples in int, so a longer result can't be held.
    if (outLength > std::numeric_limits<int>::max())
        return false;

    // Conversion goes into a second buffer that replaces the first only on success. A stop leaves
    // the original intact, at the cost of holding both at once.
    juce::AudioBuffer<float> converted (buffer.getNumChannels(), (int) outLength);
    if (! resampling::convert (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), inLength, fromRate, toRate,
                               converted.getArrayOfWritePointers(), outLength, [&thread] { return exitRequested (thread); }))
        return false;
    buffer = std::move (converted);
    return true;
}

bool convertSampleRate (std::vector<Int16ChannelData>& channels, double fromRate, double toRate, const StopCheck& thread)
{
    if (fromRate <= 0.0 || toRate <= 0.0 || std::abs (fromRate - toRate) < 1.0e-6 || channels.empty())
        return true;

    // Channels are converted one at a time, so a channel of another length keeps its own.
    std::vector<Int16ChannelData> converted (channels.size());
    // The originals stay until every channel is done, so a stop in a later channel never leaves
    // the stem with mixed rates.
    for (size_t c = 0; c < channels.size(); ++c)
    {
        const auto inLength = channels[c].numSamples;
        const auto outLength = resampling::convertedLength (inLength, fromRate, toRate);
        converted[c].allocate (outLength);
        const int16_t* source = channels[c].samples.get();
        int16_t* dest = converted[c].samples.get();
        if (! resampling::convert (&source, 1, inLength, fromRate, toRate, &dest, outLength, [&thread] { return exitRequested (thread); }))
            return false;
    }
    channels = std::move (converted);
    return true;
}
} // namespace quorvelle
