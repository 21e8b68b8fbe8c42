/*
 * Encodes blocks of integer samples to FLAC with libFLAC and sends the bytes to an output stream
 * strictly forward. A factory checks the format, sets up the encoder and lets it put out the
 * header; writes then pass sample blocks through the encoder, whose callback fills the stream.
 * Closing drains the last partial block and compares the samples taken with the length announced
 * at creation. A failure is remembered, so later writes are refused and the close reports it.
 */
#include "audio/loading/ForwardFlacWriter.h"

#include <FLAC/stream_encoder.h>

#include <vector>

namespace quorvelle
{
struct ForwardFlacWriter::Encoder
{
    FLAC__StreamEncoder* flac = FLAC__stream_encoder_new();
    juce::OutputStream* out = nullptr;
    bool writeFailed = false;

    ~Encoder()
    {
        if (flac != nullptr)
            FLAC__stream_encoder_delete (flac);
    }

    static FLAC__StreamEncoderWriteStatus onWrite (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, unsigned, unsigned,
                                                  void* user)
    {
        auto& self = *static_cast<Encoder*> (user);
        // After one failed write no more bytes go out, so the stream never continues past a gap.
        if (self.writeFailed || ! self.out->write (buffer, bytes))
        {
            self.writeFailed = true;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
};

std::unique_ptr<ForwardFlacWriter> ForwardFlacWriter::create (juce::OutputStream* stream, double sampleRate, unsigned int channels,
                                                              unsigned int bitsPerSample, int compressionLevel, juce::int64 totalSamples)
{
    // A rate under 1.0 would be cut to 0 by the cast to unsigned below.
    if (stream == nullptr || channels < 1 || channels > 8 || bitsPerSample < 4 || bitsPerSample > 24 || sampleRate < 1.0 || totalSamples < 0)
        return nullptr;
    auto encoder = std::make_unique<Encoder>();
    if (encoder->flac == nullptr)
        return nullptr;
    // Set before the init, which already sends the stream's header through onWrite.
    encoder->out = stream;
    auto* flac = encoder->flac;
    // The framework's FLAC writer's settings, so the frames are the ones it would write.
    FLAC__stream_encoder_set_compression_level (flac, (unsigned) juce::jlimit (0, 8, compressionLevel));
    // These follow the compression level because that preset sets the stereo modes too.
    FLAC__stream_encoder_set_do_mid_side_stereo (flac, channels == 2);
    FLAC__stream_encoder_set_loose_mid_side_stereo (flac, channels == 2);
    FLAC__stream_encoder_set_blocksize (flac, 0);
    FLAC__stream_encoder_set_do_escape_coding (flac, true);
    FLAC__stream_encoder_set_channels (flac, channels);
    FLAC__stream_encoder_set_bits_per_sample (flac, bitsPerSample);
    FLAC__stream_encoder_set_sample_rate (flac, (unsigned) sampleRate);
    // The header is written once, first: the length goes in now, and what only the end knows stays
    // out of it (no seek callback: the encoder never goes back).
    FLAC__stream_encoder_set_total_samples_estimate (flac, (FLAC__uint64) totalSamples);
    // The callback keeps this raw pointer; moving the unique_ptr later leaves the Encoder at the
    // same address.
    if (FLAC__stream_encoder_init_stream (flac, &Encoder::onWrite, nullptr, nullptr, nullptr, encoder.get())
        != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return nullptr;
    return std::unique_ptr<ForwardFlacWriter> (new ForwardFlacWriter (stream, sampleRate, channels, bitsPerSample, std::move (encoder), totalSamples));
}

ForwardFlacWriter::ForwardFlacWriter (juce::OutputStream* stream, double rate, unsigned int channels, unsigned int bits,
                                      std::unique_ptr<Encoder> encoderIn, juce::int64 totalSamples)
    : juce::AudioFormatWriter (stream, "FLAC file", rate, channels, bits), encoder (std::move (encoderIn)), announced (totalSamples)
{
}

// Finishing comes first because it still needs the output, which the base class would delete if it
// were left set.
ForwardFlacWriter::~ForwardFlacWriter()
{
    finish();
    output = nullptr; // the caller's
}

bool ForwardFlacWriter::write (const int** samples, int numSamples)
{
    if (failed || finished || numSamples < 0)
        return false;
    if (numSamples == 0)
        return true;
    // The encoder takes right-justified samples of its bit depth.
    const auto shift = 32 - (int) bitsPerSample;
    // Channels lie one after another, all zero at first: with 512 samples, channel 1 starts at
    // index 512.
    std::vector<FLAC__int32> block ((size_t) numSamples * numChannels);
    std::vector<const FLAC__int32*> channels (numChannels);
    for (unsigned int c = 0; c < numChannels; ++c)
    {
        auto* dest = block.data() + (size_t) c * (size_t) numSamples;
        channels[c] = dest;
        if (samples[c] == nullptr)
            continue; // silence, as the framework's writers take a missing channel
        // At 16 bits the shift is 16: 0x12340000 becomes 0x1234.
        for (int i = 0; i < numSamples; ++i)
            dest[i] = samples[c][i] >> shift;
    }
    if (FLAC__stream_encoder_process (encoder->flac, channels.data(), (unsigned) numSamples) == 0)
    {
        failed = true;
        return false;
    }
    written += numSamples;
    return true;
}

// Repeated calls return the first verdict.
bool ForwardFlacWriter::finish()
{
    if (finished)
        return ! failed;
    finished = true;
    if (FLAC__stream_encoder_finish (encoder->flac) == 0 || encoder->writeFailed)
        failed = true;
    output->flush();
    // The header cannot be rewritten, so 900 samples written against 1000 announced is a failure.
    if (written != announced)
        failed = true;
    return ! failed;
}
} // namespace quorvelle
