// FLAC read through libFLAC by a reader of our own. The framework's FLAC reader copies every
// decoded frame as if it had the channel count of the stream's header: a damaged or crafted file
// whose frame holds fewer channels makes it read through pointers libFLAC never gave it. This
// reader takes a frame only when its channels and sample size are the header's; any other frame
// reads as silence of its length, so positions after it stay where they are.
//
// Otherwise it reads as the framework's does: a "FLAC file" of integer samples, left-aligned in
// 32 bits; a stream without a length in its header is decoded once at open to count it (a count
// that passes its limit refuses the stream: DecodedLengthCount); a read past the end, or past a
// point the decoder cannot reach, gives silence.
//
// Threads: a reader is used by one thread at a time; the format holds no state. Writing stays the
// framework's.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvelle
{
class FlacStemFormat final : public juce::FlacAudioFormat
{
public:
    // Null unless libFLAC finds the stream's header (STREAMINFO) and it is one a reader can hold:
    // 1 to 8 channels, 4 to 32 bits, a sample rate above 0.
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override;
};
} // namespace quorvelle
