#include "audio/loading/FfmpegAudioFormat.h"

#include "audio/loading/StemReaders.h"
#include "audio/loading/DecodeMemory.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvelle
{
namespace
{
    // The streams one family answers for: the demuxers it lets FFmpeg try (FFmpeg's names;
    // "matroska" also reads WebM, "mp3" reads every MPEG audio layer) and the audio streams it takes
    // from what they find. The formats the framework reads stay with their own readers, even for
    // bytes without a name, and Vorbis in Ogg belongs to the Ogg Vorbis family alone, whose bytes
    // are checked for a single link before they reach FFmpeg.
    struct Family
    {
        const char* demuxers;
        bool (*takes) (const char* demuxer, AVCodecID codec);
    };
    bool isOgg (const char* demuxer) { return std::strcmp (demuxer, "ogg") == 0; }
    constexpr Family kContainers { "mov,aac,ogg,matroska,caf,asf",
                                   [] (const char* demuxer, AVCodecID codec) { return ! (isOgg (demuxer) && codec == AV_CODEC_ID_VORBIS); } };
    constexpr Family kMpegAudio { "mp3", [] (const char*, AVCodecID) { return true; } };
    constexpr Family kOggVorbis { "ogg", [] (const char* demuxer, AVCodecID codec) { return isOgg (demuxer) && codec == AV_CODEC_ID_VORBIS; } };

    const Family& familyOf (FfmpegAudioFormat::Streams streams)
    {
        switch (streams)
        {
            case FfmpegAudioFormat::Streams::mp3: return kMpegAudio;
            case FfmpegAudioFormat::Streams::oggVorbis: return kOggVorbis;
            case FfmpegAudioFormat::Streams::containers: break;
        }
        return kContainers;
    }
    constexpr int kIoBufferBytes = 65536;

    void silenceLibraryLog()
    {
        static std::once_flag once;
        std::call_once (once, [] { av_log_set_level (AV_LOG_QUIET); });
    }

    // Nested files (references inside a container) are never opened: the reader reads its one stream.
    int refuseNestedOpen (AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR (EPERM); }

    // One demux and decode of the audio stream, from the start of the bytes to their end, into
    // planar float at the stream's rate and channel count.
    class DecodePass
    {
    public:
        DecodePass (juce::InputStream& in, juce::int64 origin, const Family& familyIn) : input (in), start (origin), family (familyIn)
        {
            opened = open();
        }

        ~DecodePass()
        {
            swr_free (&converter);
            av_channel_layout_uninit (&converterLayout);
            av_frame_free (&frame);
            av_packet_free (&packet);
            avcodec_free_context (&codec);
            avformat_close_input (&container);
            if (io != nullptr)
                av_freep (&io->buffer);
            avio_context_free (&io);
        }

        DecodePass (const DecodePass&) = delete;
        DecodePass& operator= (const DecodePass&) = delete;

        bool isOpen() const { return opened; }
        int channels = 0;
        bool plainPcm = false; // samples stored as they sound: decoding them costs less than keeping them
        int sampleRate = 0;

        // The next decoded samples into `out` (its first `count` samples); false at the end.
        bool next (juce::AudioBuffer<float>& out, int& count)
        {
            count = 0;
            for (;;)
            {
                const int received = avcodec_receive_frame (codec, frame);
                if (received == 0)
                {
                    convert (out, count);
                    av_frame_unref (frame);
                    if (count > 0)
                        return true;
                    continue;
                }
                if (received == AVERROR_EOF)
                    return drainConverter (out, count);
                if (received != AVERROR (EAGAIN) && received != AVERROR_INVALIDDATA)
                    return false;
                if (received == AVERROR_INVALIDDATA)
                    continue;
                if (flushed)
                    return drainConverter (out, count);

                if (av_read_frame (container, packet) < 0)
                {
                    // The end of the bytes (or bytes no longer demuxable): the decoder gives what it holds.
                    flushed = true;
                    avcodec_send_packet (codec, nullptr);
                    continue;
                }
                if (packet->stream_index == streamIndex)
                    avcodec_send_packet (codec, packet); // a packet the decoder refuses is skipped, as ffmpeg does
                av_packet_unref (packet);
            }
        }

    private:
        static int readBytes (void* opaque, uint8_t* buffer, int size)
        {
            // Every read of the probe, the count and the decode is a sign of life of the worker, and
            // a stopped or abandoned open reads no further.
            if (DecodeWatch::openShouldStop())
                return AVERROR_EXIT;
            auto& self = *static_cast<DecodePass*> (opaque);
            const int got = self.input.read (buffer, size);
            return got > 0 ? got : AVERROR_EOF;
        }

        static int64_t seekBytes (void* opaque, int64_t offset, int whence)
        {
            auto& self = *static_cast<DecodePass*> (opaque);
            const auto total = self.input.getTotalLength();
            if ((whence & AVSEEK_SIZE) != 0)
                return total >= 0 ? total - self.start : -1;
            juce::int64 target = 0;
            switch (whence & ~AVSEEK_FORCE)
            {
                case SEEK_SET: target = self.start + offset; break;
                case SEEK_CUR: target = self.input.getPosition() + offset; break;
                case SEEK_END:
                    if (total < 0)
                        return -1;
                    target = total + offset;
                    break;
                default: return -1;
            }
            if (target < self.start || ! self.input.setPosition (target))
                return -1;
            return target - self.start;
        }

        bool open()
        {
            silenceLibraryLog();
            if (! input.setPosition (start))
                return false;

            auto* buffer = static_cast<unsigned char*> (av_malloc (kIoBufferBytes));
            if (buffer == nullptr)
                return false;
            io = avio_alloc_context (buffer, kIoBufferBytes, 0, this, &DecodePass::readBytes, nullptr, &DecodePass::seekBytes);
            if (io == nullptr)
            {
                av_free (buffer);
                return false;
            }

            container = avformat_alloc_context();
            if (container == nullptr)
                return false;
            container->pb = io;
            container->flags |= AVFMT_FLAG_CUSTOM_IO;
            container->io_open = &refuseNestedOpen;
            AVDictionary* options = nullptr;
            av_dict_set (&options, "format_whitelist", family.demuxers, 0);
            const int opened = avformat_open_input (&container, nullptr, nullptr, &options);
            av_dict_free (&options);
            if (opened < 0)
                return false; // avformat_open_input freed the context and set it to null
            if (avformat_find_stream_info (container, nullptr) < 0)
                return false;

            const AVCodec* decoder = nullptr;
            streamIndex = av_find_best_stream (container, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
            if (streamIndex < 0 || decoder == nullptr || ! family.takes (container->iformat->name, decoder->id))
                return false;
            const auto* stream = container->streams[streamIndex];

            codec = avcodec_alloc_context3 (decoder);
            if (codec == nullptr || avcodec_parameters_to_context (codec, stream->codecpar) < 0)
                return false;
            codec->pkt_timebase = stream->time_base;
            codec->thread_count = 1;
            if (avcodec_open2 (codec, decoder, nullptr) < 0)
                return false;

            channels = codec->ch_layout.nb_channels;
            sampleRate = codec->sample_rate;
            // FFmpeg numbers the PCM codecs (A-law and mu-law among them) from PCM_S16LE up to
            // the first ADPCM codec.
            plainPcm = decoder->id >= AV_CODEC_ID_PCM_S16LE && decoder->id < AV_CODEC_ID_ADPCM_IMA_QT;
            packet = av_packet_alloc();
            frame = av_frame_alloc();
            return channels > 0 && sampleRate > 0 && packet != nullptr && frame != nullptr;
        }

        // Sets the converter up for this frame's layout, format and rate (again when they change).
        bool prepareConverter()
        {
            const bool same = converter != nullptr && frame->format == converterFormat && frame->sample_rate == converterRate
                              && av_channel_layout_compare (&frame->ch_layout, &converterLayout) == 0;
            if (same)
                return true;
            swr_free (&converter);
            av_channel_layout_uninit (&converterLayout);

            AVChannelLayout in {};
            if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
                av_channel_layout_default (&in, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : channels);
            else if (av_channel_layout_copy (&in, &frame->ch_layout) < 0)
                return false;
            AVChannelLayout out {};
            av_channel_layout_default (&out, channels);
            // Same channel count: the channels pass through in their order, whatever the layouts say.
            if (in.nb_channels == channels)
                av_channel_layout_copy (&out, &in);

            const int made = swr_alloc_set_opts2 (&converter, &out, AV_SAMPLE_FMT_FLTP, sampleRate, &in,
                                                  static_cast<AVSampleFormat> (frame->format), frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit (&out);
            if (made < 0 || swr_init (converter) < 0)
            {
                av_channel_layout_uninit (&in);
                swr_free (&converter);
                return false;
            }
            converterLayout = in;
            converterFormat = frame->format;
            converterRate = frame->sample_rate;
            return true;
        }

        static uint8_t** outputPlanes (juce::AudioBuffer<float>& out)
        {
            return reinterpret_cast<uint8_t**> (const_cast<float**> (out.getArrayOfWritePointers()));
        }

        void convert (juce::AudioBuffer<float>& out, int& count)
        {
            if (frame->nb_samples <= 0 || ! prepareConverter())
                return;
            const int room = swr_get_out_samples (converter, frame->nb_samples);
            if (room <= 0)
                return;
            out.setSize (channels, room, false, false, true);
            count = std::max (0, swr_convert (converter, outputPlanes (out), room,
                                              const_cast<const uint8_t**> (frame->extended_data), frame->nb_samples));
        }

        // What a resampling converter still holds at the end; false when it holds nothing.
        bool drainConverter (juce::AudioBuffer<float>& out, int& count)
        {
            if (converter == nullptr || drained)
                return false;
            drained = true;
            const int room = swr_get_out_samples (converter, 0);
            if (room <= 0)
                return false;
            out.setSize (channels, room, false, false, true);
            count = std::max (0, swr_convert (converter, outputPlanes (out), room, nullptr, 0));
            return count > 0;
        }

        juce::InputStream& input;
        const juce::int64 start;
        const Family& family;
        bool opened = false, flushed = false, drained = false;
        AVIOContext* io = nullptr;
        AVFormatContext* container = nullptr;
        AVCodecContext* codec = nullptr;
        AVPacket* packet = nullptr;
        AVFrame* frame = nullptr;
        int streamIndex = -1;
        SwrContext* converter = nullptr;
        AVChannelLayout converterLayout {};
        int converterFormat = -1, converterRate = 0;
    };

    class FfmpegReader : public juce::AudioFormatReader, public StreamEndReport
    {
    public:
        FfmpegReader (juce::InputStream* in, const juce::String& formatName, const Family& familyIn, juce::int64 keptLimit)
            : juce::AudioFormatReader (in, formatName), origin (in->getPosition()), family (familyIn), keptLimit (keptLimit)
        {
        }

        // Counts the samples by decoding them all; false when the bytes give none. The samples of
        // that decode are kept, up to keptLimit, so a reader read through does not decode twice.
        bool open()
        {
            DecodePass counting (*input, origin, family);
            if (! counting.isOpen())
                return false;
            const int channelCount = counting.channels;
            juce::int64 total = 0;
            int n = 0;
            bool keeping = keptLimit > 0 && ! counting.plainPcm;
            // A count past its limit is no length: the stream is refused (the open says why).
            DecodedLengthCount limit (channelCount, false, counting.sampleRate);
            while (counting.next (decoded, n))
            {
                if (! limit.admits (total + n))
                    return false;
                // Past the bound (or out of memory) nothing is kept: the reads decode again.
                if (keeping && ((total + n) * channelCount > keptLimit || ! keep (channelCount, total, n)))
                {
                    keeping = false;
                    kept.clear();
                    kept.shrink_to_fit();
                }
                total += n;
                // Each decoded frame of the count is progress the decode watch sees; a stopped or
                // abandoned open (or a JUCE thread asked to exit) does not wait for the count of a
                // long file.
                if (DecodeWatch::openShouldStop() || juce::Thread::currentThreadShouldExit())
                    return false;
            }
            if (total <= 0)
                return false;
            numChannels = static_cast<unsigned int> (channelCount);
            sampleRate = counting.sampleRate;
            bitsPerSample = 32;
            usesFloatingPointData = true;
            lengthInSamples = total;
            keptWhole = keeping;
            bufferStart = total; // a first read that is not served from the kept samples starts a decode
            bufferLength = 0;
            return true;
        }

        // The open decoded the whole input to count it: its length is where the input ends.
        juce::int64 samplesBeforeInputEnd() const noexcept override { return lengthInSamples; }

        bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                          int numSamples) override
        {
            clearSamplesBeyondAvailableLength (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples,
                                               lengthInSamples);
            auto clearRest = [&] {
                for (int c = 0; c < numDestChannels; ++c)
                    if (destSamples[c] != nullptr)
                        juce::FloatVectorOperations::clear (reinterpret_cast<float*> (destSamples[c]) + startOffsetInDestBuffer, numSamples);
            };
            if (startSampleInFile < 0)
            {
                const int lead = static_cast<int> (std::min<juce::int64> (numSamples, -startSampleInFile));
                for (int c = 0; c < numDestChannels; ++c)
                    if (destSamples[c] != nullptr)
                        juce::FloatVectorOperations::clear (reinterpret_cast<float*> (destSamples[c]) + startOffsetInDestBuffer, lead);
                startOffsetInDestBuffer += lead;
                startSampleInFile += lead;
                numSamples -= lead;
            }

            if (keptWhole)
            {
                copyKept (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
                return true;
            }

            while (numSamples > 0)
            {
                if (startSampleInFile < bufferStart && ! restart())
                {
                    clearRest();
                    return false;
                }
                const auto bufferEnd = bufferStart + bufferLength;
                if (startSampleInFile >= bufferEnd)
                {
                    int n = 0;
                    if (pass == nullptr || ! pass->next (decoded, n))
                    {
                        pass.reset();
                        clearRest();
                        return false;
                    }
                    bufferStart = bufferEnd;
                    bufferLength = n;
                    continue;
                }
                const int from = static_cast<int> (startSampleInFile - bufferStart);
                const int k = static_cast<int> (std::min<juce::int64> (numSamples, bufferEnd - startSampleInFile));
                for (int c = 0; c < numDestChannels; ++c)
                {
                    if (destSamples[c] == nullptr)
                        continue;
                    auto* dest = reinterpret_cast<float*> (destSamples[c]) + startOffsetInDestBuffer;
                    if (c < static_cast<int> (numChannels) && c < decoded.getNumChannels())
                        juce::FloatVectorOperations::copy (dest, decoded.getReadPointer (c, from), k);
                    else
                        juce::FloatVectorOperations::clear (dest, k);
                }
                startOffsetInDestBuffer += k;
                startSampleInFile += k;
                numSamples -= k;
            }
            return true;
        }

    private:
        // The decoded samples kept from the counting pass, in blocks of kKeptBlock samples per
        // channel (the last one partly filled).
        static constexpr int kKeptBlock = 1 << 19;

        // One block of kept samples: kKeptBlock per channel, channel after channel. Allocated in
        // huge pages where the system offers them: a long file's count fills a hundred megabytes
        // of fresh memory, and its first touch in 4 KiB pages costs more than the decode.
        struct KeptBlock
        {
            explicit KeptBlock (int channelCount)
            {
                constexpr size_t hugePage = size_t { 2 } << 20;
                const auto bytes = (static_cast<size_t> (channelCount) * kKeptBlock * sizeof (float) + hugePage - 1) / hugePage * hugePage;
                samples.reset (static_cast<float*> (std::aligned_alloc (hugePage, bytes)));
#if defined(MADV_HUGEPAGE)
                if (samples != nullptr)
                    madvise (samples.get(), bytes, MADV_HUGEPAGE);
#endif
            }
            float* channel (int c) const { return samples.get() + static_cast<size_t> (c) * kKeptBlock; }
            struct Free
            {
                void operator() (float* p) const { std::free (p); }
            };
            std::unique_ptr<float, Free> samples;
        };

        // Appends the first `count` samples of `decoded` at sample `at`; false when memory ran out.
        bool keep (int channelCount, juce::int64 at, int count)
        {
            for (int done = 0; done < count;)
            {
                const auto block = static_cast<size_t> ((at + done) / kKeptBlock);
                const int into = static_cast<int> ((at + done) % kKeptBlock);
                if (block == kept.size())
                {
                    kept.emplace_back (channelCount);
                    if (kept.back().samples == nullptr)
                        return false;
                }
                const int k = std::min (count - done, kKeptBlock - into);
                for (int c = 0; c < channelCount; ++c)
                    juce::FloatVectorOperations::copy (kept[block].channel (c) + into, decoded.getReadPointer (c, done), k);
                done += k;
            }
            return true;
        }

        // Copies samples of the kept decode; the caller cleared what lies beyond the length.
        void copyKept (int* const* destSamples, int numDestChannels, int destOffset, juce::int64 from, int numSamples) const
        {
            const auto end = std::min (from + numSamples, lengthInSamples);
            while (from < end)
            {
                const auto& block = kept[static_cast<size_t> (from / kKeptBlock)];
                const int into = static_cast<int> (from % kKeptBlock);
                const int k = static_cast<int> (std::min<juce::int64> (end - from, kKeptBlock - into));
                for (int c = 0; c < numDestChannels; ++c)
                {
                    if (destSamples[c] == nullptr)
                        continue;
                    auto* dest = reinterpret_cast<float*> (destSamples[c]) + destOffset;
                    if (c < static_cast<int> (numChannels))
                        juce::FloatVectorOperations::copy (dest, block.channel (c) + into, k);
                    else
                        juce::FloatVectorOperations::clear (dest, k);
                }
                destOffset += k;
                from += k;
            }
        }

        bool restart()
        {
            pass = std::make_unique<DecodePass> (*input, origin, family);
            bufferStart = 0;
            bufferLength = 0;
            if (pass->isOpen() && pass->channels == static_cast<int> (numChannels) && pass->sampleRate == static_cast<int> (sampleRate))
                return true;
            pass.reset();
            return false;
        }

        const juce::int64 origin;
        const Family& family;
        const juce::int64 keptLimit; // samples x channels
        std::unique_ptr<DecodePass> pass;
        juce::AudioBuffer<float> decoded;
        std::vector<KeptBlock> kept;
        bool keptWhole = false; // every sample is in `kept`: reads need no decode
        juce::int64 bufferStart = 0; // the sample index of decoded's first sample
        int bufferLength = 0;
    };
} // namespace

namespace
{
    const char* formatNameOf (FfmpegAudioFormat::Streams streams)
    {
        switch (streams)
        {
            case FfmpegAudioFormat::Streams::mp3: return "MP3 file";
            case FfmpegAudioFormat::Streams::oggVorbis: return "Ogg-Vorbis file";
            case FfmpegAudioFormat::Streams::containers: break;
        }
        return "FFmpeg file";
    }

    const char* extensionsOf (FfmpegAudioFormat::Streams streams)
    {
        switch (streams)
        {
            case FfmpegAudioFormat::Streams::mp3: return ".mp3";
            case FfmpegAudioFormat::Streams::oggVorbis: return ".ogg";
            case FfmpegAudioFormat::Streams::containers: break;
        }
        return ".m4a .mp4 .aac .opus .webm .caf .wma";
    }
} // namespace

FfmpegAudioFormat::FfmpegAudioFormat (juce::int64 keptFloats, Streams streamsIn)
    : juce::AudioFormat (formatNameOf (streamsIn), extensionsOf (streamsIn)), keptFloatLimit (keptFloats), streams (streamsIn)
{
}

juce::AudioFormatReader* FfmpegAudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;
    auto reader = std::make_unique<FfmpegReader> (sourceStream, getFormatName(), familyOf (streams), keptFloatLimit);
    if (reader->open())
        return reader.release();
    if (! deleteStreamIfOpeningFails)
        reader->input = nullptr;
    return nullptr;
}
} // namespace quorvelle
