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

// The bytes of a WAV or AIFF stream that hold audio its reader does not give. When the header gives
// no samples at all (an AIFF frame count left at 0 by a writer that never went back to it, before
// audio bytes), the audio chunk's bytes; the whole frames of an AIFF sound data chunk past its
// frame count (unless a little padding of zeros); and whatever follows the audio the reader takes
// that is not a run of metadata (an AIFF sound data chunk counting less than the audio after it; a
// WAV whose audio is followed by what can only be a chunk's or a tag's head but is no whole one).
// What holds such bytes is not to be taken for the recording it holds. 0 when the reader gives all
// of the stream's audio (what follows it is other chunks, the tags taggers append after a file
// (ID3v2, APE, ID3v1), zeros that pad it, or nothing), and for streams of other formats. Reads from
// the stream's position and leaves it there.
juce::int64 audioBytesNotRead (juce::InputStream& in);

// What the header of a WAV or AIFF stream says of the audio the stream holds, beside what its
// reader gives. Reads from the stream's position and leaves it there; nothing for other formats.
struct HeaderCounts
{
    juce::int64 bytesNotRead = 0; // as audioBytesNotRead
    // The header's counts are not those of the audio the stream holds: a WAV data size of 0 (RF64:
    // a ds64 length of 0), one that runs past the stream's end, audio read on past its count; an
    // AIFF frame count or sound data size that its sound data does not match. A recorder leaves its
    // header so while it records (it goes back to it at the end, or every few seconds); a finished
    // take whose recorder stopped before it went back to its header looks the same.
    bool unfinished = false;
    // A WAV whose reader reads on past a data size above 0 (what follows the counted bytes is no
    // metadata, nor a chunk's or a tag's head): the bytes counted, else -1. A header last written
    // mid-take and a true one followed by bytes of something else look alike there.
    juce::int64 countReadPast = -1;
};
HeaderCounts headerCountsOf (juce::InputStream& in);
} // namespace quorvelle
