// MP3 read gaplessly. An MP3 encoder adds silence before the music (its delay) and after it (padding
// to whole frames), and the decoder adds 529 samples of its own delay. Encoders that write a
// Xing/"Info" header with a LAME-style tag record their delay and padding there; with such a tag
// the reader starts at the first sample of the music and ends at its last, so the samples are those
// of `ffmpeg -i f.mp3 -f f32le -`. Without such a tag the file reads as the framework's decoder gives
// it, from the first decoded sample.
//
// Threads: a reader is used by one thread at a time; the format itself holds no state.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <optional>

namespace quorvelle
{
// What the first frame's Xing/"Info" header says about the music's place in the decoded samples.
struct Mp3GaplessTag
{
    int samplesPerFrame = 1152;
    int64_t frames = -1; // frames of audio after the header frame; -1 when the header does not say
    int encoderDelay = 0;
    int padding = 0;
};

// Samples the decoder itself delays the music by.
inline constexpr int mp3DecoderDelay = 529;

// Reads the header frame at the stream's position (after any ID3v2 tags) and puts the position
// back. Present only for a Xing/"Info" header whose encoder string starts with "LAME", "Lavf" or
// "Lavc" and that holds the whole delay/padding field.
std::optional<Mp3GaplessTag> readMp3GaplessTag (juce::InputStream& stream);

class GaplessMp3Format : public juce::AudioFormat
{
public:
    GaplessMp3Format();

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;
};
} // namespace quorvelle
