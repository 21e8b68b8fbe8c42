// The audio formats this program reads, registered into a format manager. Every road that turns a
// file into samples asks a manager filled by this function, so that all of them read the same
// formats the same way.
//
// Threads: call before the manager is shared; the manager is then only asked to create readers.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvelle
{
// The formats a stem may be in. Bytes without a file name are offered to them in this order. MP3
// comes last: its frames carry no file signature, so FFmpeg finds them only by a run of valid
// frame headers, which the formats before it never show at their start. The containers read
// through FFmpeg (M4A/MP4/AAC, Opus, WebM, CAF, WMA) are one format here.
enum class StemFormat
{
    wav,
    aiff,
    flac,
    oggVorbis,
    containers,
    mp3
};
inline constexpr StemFormat allStemFormats[] = { StemFormat::wav,       StemFormat::aiff,       StemFormat::flac,
                                                 StemFormat::oggVorbis, StemFormat::containers, StemFormat::mp3 };

// Every format, in that order; WAV is the manager's default.
void registerAudioFormats (juce::AudioFormatManager& formats);
// One format alone (a manager that reads that format only).
void registerAudioFormat (juce::AudioFormatManager& formats, StemFormat format);

// The WAV and AIFF formats read a file's chunks with a walk of their own and hand the framework's
// reader only its format and its audio. Why the last such stream this thread offered them was
// refused ("no data chunk", "12-bit PCM samples", ...), once; empty when none was.
juce::String takeFormatRefusal();

// The bytes of a WAV or AIFF stream that lie where its audio is while its header gives it no
// samples at all: an RF64 file whose ds64 says its audio has no bytes, an AIFF file whose common
// chunk counts no frames, before audio bytes. Such a stream reads as no audio; what holds audio
// bytes is not to be taken for an empty recording. 0 when the stream gives samples, when all that
// follows its empty audio chunk is other chunks (or nothing), and for streams of other formats.
// Reads from the stream's position and leaves it there.
juce::int64 audioBytesWithoutSamples (juce::InputStream& in);
} // namespace quorvelle
