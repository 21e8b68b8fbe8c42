#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace quorvelle
{
// A FLAC writer whose bytes reach its stream in order, each once: the stream's header goes first
// and is never written again, so what the file holds can be hashed and counted as it is written.
// The header carries the sample count given up front; it leaves out what is known only at the
// end (the audio's MD5 signature and the frame sizes, which the format allows to be unknown).
// Samples come as the framework's writers take them (32-bit, left-justified).
//
// Threads: the writer's. Owns nothing: the stream outlives it.
class ForwardFlacWriter final : public juce::AudioFormatWriter
{
public:
    // Null when the encoder cannot be set up for these values.
    static std::unique_ptr<ForwardFlacWriter> create (juce::OutputStream* stream, double sampleRate, unsigned int channels,
                                                      unsigned int bitsPerSample, int compressionLevel, juce::int64 totalSamples);
    ~ForwardFlacWriter() override;

    bool write (const int** samples, int numSamples) override;
    // Ends the stream; true when every write went out and exactly the announced samples were
    // written. Called by the destructor otherwise.
    bool finish();

private:
    struct Encoder;
    ForwardFlacWriter (juce::OutputStream* stream, double sampleRate, unsigned int channels, unsigned int bitsPerSample,
                       std::unique_ptr<Encoder> encoder, juce::int64 totalSamples);

    std::unique_ptr<Encoder> encoder;
    const juce::int64 announced;
    juce::int64 written = 0;
    bool failed = false, finished = false;

    JUCE_DECLARE_NON_COPYABLE (ForwardFlacWriter)
};
} // namespace quorvelle
