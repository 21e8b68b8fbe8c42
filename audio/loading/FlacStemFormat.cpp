#include "audio/loading/FlacStemFormat.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemReaders.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <vector>

namespace quorvelle
{
namespace
{
// The framework's name for the format, which the stem rules and the logs read.
constexpr const char* flacFormatName = "FLAC file";

// A read this few samples past what the decoder gives next decodes forward; further, it seeks.
constexpr juce::int64 forwardDecodeLimit = 1 << 16;

class FlacStemReader final : public juce::AudioFormatReader, public StreamEndReport
{
public:
    explicit FlacStemReader (juce::InputStream* in) : juce::AudioFormatReader (in, flacFormatName)
    {
        lengthInSamples = 0;
        usesFloatingPointData = false;
        decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr
            || FLAC__stream_decoder_init_stream (decoder, readCallback, seekCallback, tellCallback, lengthCallback, eofCallback, writeCallback,
                                                 metadataCallback, errorCallback, this)
                   != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return;
        // The search for the stream's marker reads until it finds one: over a large file of
        // something else that is the whole file. Each read of the open is a sign of life and asks
        // the open's stop.
        opening = true;
        FLAC__stream_decoder_process_until_end_of_metadata (decoder);
        if (! hasStreamInfo || openStopped)
            return;
        auto* open = OpenInProgress::current();
        if (lengthInSamples == 0 && open != nullptr && open->knownLength() >= 0)
        {
            // Counted already by an earlier open of this stream.
            lengthInSamples = open->knownLength();
        }
        else if (lengthInSamples == 0)
        {
            // The header leaves the length out: the stream is decoded once to count it. A count
            // stopped at its limit is no length: the stream is refused (the open says why)
            // rather than opened with the part counted.
            DecodedLengthCount count ((int) numChannels, bitsPerSample <= 16, sampleRate);
            lengthCount = &count;
            FLAC__stream_decoder_process_until_end_of_stream (decoder);
            lengthCount = nullptr;
            if (openStopped || count.wasRefused() || ! FLAC__stream_decoder_reset (decoder))
                return;
            FLAC__stream_decoder_process_until_end_of_metadata (decoder);
            lengthInSamples = counted;
            if (open != nullptr)
                open->noteCounted (counted);
        }
        opening = false;
        ok = true;
    }

    ~FlacStemReader() override
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete (decoder);
        if (framesSilenced > 0)
            juce::Logger::writeToLog ("FlacReader: " + juce::String (framesSilenced) + " frames whose shape differs from the stream's read as silence");
    }

    bool isOpen() const noexcept { return ok; }

    // A decode from the start meets the end of the input at the end of its last frame: the bytes
    // the decoder has consumed (its decode position) reach the input's length, or it finds the end
    // of the stream. A long run of digital silence decodes from a few bytes already buffered, so
    // the input's own position says nothing of what was decoded. Past a point a seek could not
    // reach the reader gives only silence: its input ends there too.
    juce::int64 samplesBeforeInputEnd() const noexcept override
    {
        if (unreachableFrom == std::numeric_limits<juce::int64>::max())
            return inputEnd;
        return inputEnd < 0 ? unreachableFrom : std::min (inputEnd, unreachableFrom);
    }

    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int numSamples) override
    {
        const int channels = std::min (numDest, (int) numChannels);
        while (numSamples > 0)
        {
            if (ok && start >= bufferStart && start < bufferStart + bufferLength)
            {
                const auto from = (size_t) (start - bufferStart);
                const int n = (int) std::min<juce::int64> (numSamples, bufferStart + bufferLength - start);
                for (int c = 0; c < channels; ++c)
                    if (dest[c] != nullptr)
                        std::copy_n (reservoir[(size_t) c].data() + from, n, dest[c] + offset);
                offset += n;
                start += n;
                numSamples -= n;
                continue;
            }
            const bool reached = ok && start >= 0 && start < lengthInSamples && start < unreachableFrom
                                 && ((start >= decodePosition && start - decodePosition < forwardDecodeLimit) ? decodeNextFrame() : seekTo (start));
            if (! reached)
            {
                // Past the end, or past a point the decoder cannot reach: silence.
                for (int c = 0; c < numDest; ++c)
                    if (dest[c] != nullptr)
                        std::fill_n (dest[c] + offset, numSamples, 0);
                break;
            }
        }
        return true;
    }

private:
    // One more frame into the reservoir; false at the end of the stream or when decoding stopped.
    bool decodeNextFrame()
    {
        const auto before = framesTaken;
        for (;;)
        {
            const bool decoded = FLAC__stream_decoder_process_single (decoder);
            if (framesTaken != before)
            {
                if (FLAC__uint64 consumed = 0; inputEnd < 0 && FLAC__stream_decoder_get_decode_position (decoder, &consumed)
                                               && input->getTotalLength() >= 0 && consumed >= (FLAC__uint64) input->getTotalLength())
                    inputEnd = decodePosition;
                return true;
            }
            const auto state = FLAC__stream_decoder_get_state (decoder);
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
            {
                if (inputEnd < 0)
                    inputEnd = decodePosition;
                return false;
            }
            // An aborted decoder answers every call at once without reading: it is flushed.
            if (! decoded || state > FLAC__STREAM_DECODER_READ_FRAME)
            {
                recover();
                return false;
            }
        }
    }

    // The decoder placed at `target`: the frame it gives next starts there.
    bool seekTo (juce::int64 target)
    {
        bufferLength = 0;
        decodePosition = target;
        if (FLAC__stream_decoder_seek_absolute (decoder, (FLAC__uint64) target))
            return true;
        // A seek that fails has searched the whole stream for its target: what lies from there on
        // reads as silence without another search (a header that claims more than the frames
        // hold would otherwise cost a search of the stream for every read past their end).
        unreachableFrom = std::min (unreachableFrom, target);
        recover();
        return false;
    }

    // After a failed seek or an aborted decode the decoder must be flushed before it decodes again;
    // where it stands is then unknown, so the next read seeks.
    void recover()
    {
        FLAC__stream_decoder_flush (decoder);
        bufferLength = 0;
        decodePosition = -forwardDecodeLimit - 1;
    }

    void takeStreamInfo (const FLAC__StreamMetadata_StreamInfo& info)
    {
        if (hasStreamInfo || info.channels < 1 || info.channels > 8 || info.bits_per_sample < 4 || info.bits_per_sample > 32 || info.sample_rate == 0)
            return;
        hasStreamInfo = true;
        sampleRate = info.sample_rate;
        bitsPerSample = info.bits_per_sample;
        numChannels = info.channels;
        lengthInSamples = (juce::int64) info.total_samples;
        reservoir.assign (numChannels, std::vector<int> ((size_t) std::max (1u, info.max_blocksize)));
    }

    FLAC__StreamDecoderWriteStatus takeFrame (const FLAC__Frame& frame, const FLAC__int32* const buffer[])
    {
        const auto n = (size_t) frame.header.blocksize;
        if (lengthCount != nullptr)
        {
            counted += (juce::int64) n;
            // Counting a long stream is progress the decode's watch sees.
            DecodeWatch::beat();
            return lengthCount->admits (counted) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (! hasStreamInfo)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        // libFLAC gives as many channel buffers as the frame holds, which a damaged stream may
        // make fewer than its header says.
        const bool fits = frame.header.channels == numChannels && frame.header.bits_per_sample == bitsPerSample;
        if (! fits)
            ++framesSilenced;
        const auto shift = 32 - (int) bitsPerSample;
        for (size_t c = 0; c < reservoir.size(); ++c)
        {
            auto& out = reservoir[c];
            if (out.size() < n)
                out.resize (n);
            if (! fits)
                std::fill_n (out.begin(), n, 0);
            else
                for (size_t i = 0; i < n; ++i)
                    out[i] = (int) ((juce::uint32) buffer[c][i] << shift);
        }
        bufferStart = decodePosition;
        bufferLength = (juce::int64) n;
        decodePosition += (juce::int64) n;
        ++framesTaken;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static FlacStemReader& self (void* data) { return *static_cast<FlacStemReader*> (data); }

    static FLAC__StreamDecoderReadStatus readCallback (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
    {
        if (self (data).opening && DecodeWatch::openShouldStop())
        {
            self (data).openStopped = true;
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        const auto got = self (data).input->read (buffer, (int) std::min<size_t> (*bytes, INT_MAX));
        *bytes = (size_t) std::max (0, got);
        return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderSeekStatus seekCallback (const FLAC__StreamDecoder*, FLAC__uint64 position, void* data)
    {
        return self (data).input->setPosition ((juce::int64) position) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tellCallback (const FLAC__StreamDecoder*, FLAC__uint64* position, void* data)
    {
        const auto at = self (data).input->getPosition();
        if (at < 0)
            return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
        *position = (FLAC__uint64) at;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus lengthCallback (const FLAC__StreamDecoder*, FLAC__uint64* length, void* data)
    {
        const auto total = self (data).input->getTotalLength();
        if (total < 0)
            return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
        *length = (FLAC__uint64) total;
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eofCallback (const FLAC__StreamDecoder*, void* data) { return self (data).input->isExhausted(); }

    static FLAC__StreamDecoderWriteStatus writeCallback (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* data)
    {
        return self (data).takeFrame (*frame, buffer);
    }

    static void metadataCallback (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data)
    {
        if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
            self (data).takeStreamInfo (metadata->data.stream_info);
    }

    // libFLAC resynchronises by itself after a lost sync or a bad frame (a frame whose checksum
    // fails comes as silence); nothing to do here.
    static void errorCallback (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

    FLAC__StreamDecoder* decoder = nullptr;
    bool ok = false, hasStreamInfo = false;
    bool opening = false;     // the open reads: its marker search and the count of a length
    bool openStopped = false; // the open's stop ended it: no reader
    DecodedLengthCount* lengthCount = nullptr; // while the open counts the stream's length
    juce::int64 counted = 0;
    std::vector<std::vector<int>> reservoir;
    juce::int64 bufferStart = 0, bufferLength = 0; // the samples the reservoir holds
    juce::int64 decodePosition = 0;                // where the frame the decoder gives next starts
    juce::int64 unreachableFrom = std::numeric_limits<juce::int64>::max(); // where a seek failed
    juce::int64 framesTaken = 0, framesSilenced = 0;
    juce::int64 inputEnd = -1; // where the decoder had read its input to the end, once it has
};
} // namespace

juce::AudioFormatReader* FlacStemFormat::createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails)
{
    if (in == nullptr)
        return nullptr;
    auto reader = std::make_unique<FlacStemReader> (in);
    if (reader->isOpen())
        return reader.release();
    if (! deleteStreamIfOpeningFails)
        reader->input = nullptr;
    return nullptr;
}
} // namespace quorvelle
