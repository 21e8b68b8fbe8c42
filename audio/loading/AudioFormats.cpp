#include "audio/loading/AudioFormats.h"

#include "audio/loading/FfmpegAudioFormat.h"
#include "audio/loading/GaplessMp3Format.h"

namespace quorvelle
{
void registerAudioFormats (juce::AudioFormatManager& formats)
{
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);
    formats.registerFormat (new juce::OggVorbisAudioFormat(), false);
    // Bytes without a file name are offered to every format in this order: the FFmpeg format
    // comes before MP3 because the MP3 decoder takes almost any bytes for frames, and FFmpeg
    // answers only for its own containers.
    formats.registerFormat (new FfmpegAudioFormat(), false);
    formats.registerFormat (new GaplessMp3Format(), false);
}
} // namespace quorvelle
