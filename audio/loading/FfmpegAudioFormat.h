// Compressed formats decoded through FFmpeg's libraries from a juce::InputStream, so a file and
// fetched bytes in memory read alike. One instance answers for one family of streams: the
// containers the framework cannot read on this platform (AAC in MP4/M4A or raw ADTS, Opus in Ogg
// or WebM, CAF, WMA), MPEG audio (MP3), or Vorbis in Ogg; the framework's own decoders of the last
// two are not used.
//
// The samples are those of `ffmpeg -i f -f f32le -`: the priming the stream declares is dropped,
// and so is the end padding where FFmpeg's demuxer declares it. For MP3 that is the encoder's
// delay and padding of a LAME-style Xing/"Info" tag (written by LAME and by FFmpeg's muxer), and
// the decoder's own delay; an MP3 without such a tag reads from its first decoded sample. An
// MP4/M4A edit list's priming is dropped, but FFmpeg 5.1 does not cut at the edit's end: AAC in
// MP4 keeps its last frame's padding, as `ffmpeg` gives it.
//
// The length is counted by decoding the whole stream once when the reader opens (a container's
// stated duration is not always true). Every frame of that count and every read of the bytes is a
// sign of life of the decode watch; an open whose stop answers true (DecodeWatch::openShouldStop)
// or a JUCE thread asked to exit meanwhile gets no reader. The
// samples of that decode are kept while they stay within a bound (kDefaultKeptFloats: a stereo
// track of about 7.5 min at 44.1 kHz), so every read of such a file is a copy and the file is
// decoded once. A longer file, or plain PCM (in CAF, whose decode is cheaper than keeping it), is
// decoded again as it is read: a read ahead decodes forward, a read behind starts the decode again
// from the beginning of the stream. Either way a read at any position gives the same samples as a
// read from the start.
//
// Threads: a reader is used by one thread at a time; the format itself holds no state.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvelle
{
class FfmpegAudioFormat : public juce::AudioFormat
{
public:
    // 160 MB of float samples.
    static constexpr juce::int64 kDefaultKeptFloats = 40 * 1000 * 1000;

    // The streams an instance answers for. Each has its format name and file extensions:
    // "FFmpeg file" (.m4a .mp4 .aac .opus .webm .caf .wma; Vorbis in Ogg excepted), "MP3 file"
    // (.mp3) and "Ogg-Vorbis file" (.ogg; Vorbis in Ogg only).
    enum class Streams
    {
        containers,
        mp3,
        oggVorbis
    };

    // keptFloats: the most decoded samples (samples x channels) a reader keeps from its count.
    explicit FfmpegAudioFormat (juce::int64 keptFloats = kDefaultKeptFloats, Streams streams = Streams::containers);

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    // Null when the bytes are not one of this instance's streams with a decodable audio stream, or
    // when the stream decodes to no samples.
    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;

private:
    const juce::int64 keptFloatLimit;
    const Streams streams;
};
} // namespace quorvelle
