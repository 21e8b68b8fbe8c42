#include "audio/loading/AudioFormats.h"

#include "audio/loading/FfmpegAudioFormat.h"

namespace quorvelle
{
void registerAudioFormats (juce::AudioFormatManager& formats)
{
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);
    formats.registerFormat (new juce::OggVorbisAudioFormat(), false);
    // Bytes without a file name are offered to every format in this order. MP3 comes last: its
    // frames carry no file signature, so FFmpeg finds them only by a run of valid frame headers,
    // which the containers above never show at their start.
    formats.registerFormat (new FfmpegAudioFormat(), false);
    formats.registerFormat (new FfmpegAudioFormat (FfmpegAudioFormat::kDefaultKeptFloats, FfmpegAudioFormat::Streams::mp3), false);
}
} // namespace quorvelle
