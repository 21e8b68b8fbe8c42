// The smallest stem files that lie about themselves, built byte by byte: headers that claim far
// more audio than the file holds, absurd rates and channel counts, float samples that are not
// numbers, and MP3 frames whose headers claim a stereo coding they were not encoded with. Shared
// by the reader tests and the engine's load tests.
#pragma once

#include "audio/loading/Mp3FileWriter.h"
#include "tests/support/AudioFixtures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace quorvelle::test::hostile
{
// Little-endian packing of the header fields.
inline void put (std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
}

inline std::string fmtChunk (int formatTag, int channels, uint32_t rate, int bits)
{
    std::string out = "fmt ";
    const auto blockAlign = (uint32_t) (channels * (bits / 8));
    put (out, 16, 4);
    put (out, (uint64_t) formatTag, 2);
    put (out, (uint64_t) channels, 2);
    put (out, rate, 4);
    put (out, rate * blockAlign, 4);
    put (out, blockAlign, 2);
    put (out, (uint64_t) bits, 2);
    return out;
}

// A RIFF WAV whose RIFF and data sizes say 0xFFFFFFFF, followed by `bodyBytes` zero bytes.
inline std::string oversizeWav (int formatTag, int channels, uint32_t rate, int bits, size_t bodyBytes)
{
    std::string out = "RIFF";
    put (out, 0xFFFFFFFFu, 4);
    out += "WAVE" + fmtChunk (formatTag, channels, rate, bits) + "data";
    put (out, 0xFFFFFFFFu, 4);
    out.append (bodyBytes, '\0');
    return out;
}

// An RF64 file whose ds64 chunk claims 2^62 bytes of data, with 192,000 real bytes of 16-bit stereo.
inline std::string hugeRf64()
{
    std::string out = "RF64";
    put (out, 0xFFFFFFFFu, 4);
    out += "WAVEds64";
    put (out, 28, 4);
    put (out, uint64_t (1) << 62, 8);
    put (out, uint64_t (1) << 62, 8);
    put (out, uint64_t (1) << 60, 8);
    put (out, 0, 4);
    out += fmtChunk (1, 2, 48000, 16) + "data";
    put (out, 0xFFFFFFFFu, 4);
    out.append (192000, '\0');
    return out;
}

// An honest WAV of `frames` frames of the given shape; the body is `fill` for every byte.
inline std::string honestWav (int formatTag, int channels, uint32_t rate, int bits, uint32_t frames, char fill = '\0')
{
    const auto dataBytes = frames * (uint32_t) channels * (uint32_t) (bits / 8);
    std::string out = "RIFF";
    put (out, 36 + dataBytes, 4);
    out += "WAVE" + fmtChunk (formatTag, channels, rate, bits) + "data";
    put (out, dataBytes, 4);
    out.append (dataBytes, fill);
    return out;
}

// A 32-bit float WAV of the given interleaved samples.
inline std::string floatWav (int channels, uint32_t rate, const std::vector<float>& interleaved)
{
    std::string out = honestWav (3, channels, rate, 32, (uint32_t) (interleaved.size() / (size_t) channels));
    std::memcpy (out.data() + out.size() - interleaved.size() * sizeof (float), interleaved.data(), interleaved.size() * sizeof (float));
    return out;
}

// Big-endian packing, for AIFF.
inline void putBigEndian (std::string& out, uint64_t value, int bytes)
{
    for (int i = bytes; --i >= 0;)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
}

// A chunk: its id, its size (`claimed` when not negative, else the body's), the body and the pad
// byte after an odd body; little-endian for RIFF, big-endian for AIFF.
inline std::string riffChunk (const char* id, const std::string& body, int64_t claimed = -1)
{
    std::string out (id, 4);
    put (out, (uint64_t) (claimed >= 0 ? claimed : (int64_t) body.size()), 4);
    return out + body + (body.size() % 2 != 0 ? std::string (1, '\0') : std::string());
}

inline std::string aiffChunk (const char* id, const std::string& body, int64_t claimed = -1)
{
    std::string out (id, 4);
    putBigEndian (out, (uint64_t) (claimed >= 0 ? claimed : (int64_t) body.size()), 4);
    return out + body + (body.size() % 2 != 0 ? std::string (1, '\0') : std::string());
}

// A RIFF WAV of these chunks, its RIFF size the bytes that follow it.
inline std::string wavOf (const std::string& chunks)
{
    std::string out = "RIFF";
    put (out, 4 + chunks.size(), 4);
    return out + "WAVE" + chunks;
}

// The body of a 16-bit mono 8 kHz `fmt ` chunk, and `frames` frames of its audio.
inline std::string monoFormat() { return fmtChunk (1, 1, 8000, 16).substr (8); }
inline std::string monoAudio (int frames) { return std::string ((size_t) frames * 2, '\x11'); }

// An AIFF of these chunks after "AIFF", its FORM size the bytes that follow it.
inline std::string aiffOf (const std::string& chunks)
{
    std::string out = "FORM";
    putBigEndian (out, 4 + chunks.size(), 4);
    return out + "AIFF" + chunks;
}

// The COMM chunk of a 16-bit mono 8 kHz AIFF of `frames` frames (the rate as an 80-bit float).
inline std::string aiffCommon (uint32_t frames)
{
    std::string body;
    putBigEndian (body, 1, 2);
    putBigEndian (body, frames, 4);
    putBigEndian (body, 16, 2);
    putBigEndian (body, 16383 + 12, 2); // 8000 = 1.953125 x 2^12
    putBigEndian (body, uint64_t (8000) << (63 - 12), 8);
    return aiffChunk ("COMM", body);
}

// The SSND chunk of `frames` 16-bit mono frames; `claimed` overrides its size.
inline std::string aiffSound (int frames, int64_t claimed = -1)
{
    return aiffChunk ("SSND", std::string (8, '\0') + monoAudio (frames), claimed);
}

// A 100-frame AIFF with `count` COMT chunks of two bytes each, each claiming 65,535 comments.
// The framework's AIFF reader read every claimed comment past its chunk: with a thousand such
// chunks (10 KB) an open took minutes.
inline std::string aiffClaimingComments (int count)
{
    std::string comments;
    for (int i = 0; i < count; ++i)
        comments += aiffChunk ("COMT", std::string ("\xff\xff", 2));
    return aiffOf (aiffCommon (100) + comments + aiffSound (100));
}

inline bool writeBytes (const juce::File& file, const std::string& bytes)
{
    return file.replaceWithData (bytes.data(), bytes.size());
}

// A real 3 s 16-bit stereo FLAC of a sine whose STREAMINFO then claims 2^36 - 1 samples.
inline bool writeLyingFlac (const juce::File& file, int rate = 44100, double seconds = 3.0)
{
    if (! writeAudioFile (file, makeSine (2, (int) (seconds * rate), rate, 440.0, 0.5f), rate, FixtureFormat::flac16))
        return false;
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 42 || std::memcmp (bytes.getData(), "fLaC", 4) != 0)
        return false;
    // STREAMINFO's 36-bit total sample count starts at the low nibble of byte 21.
    auto* b = static_cast<unsigned char*> (bytes.getData());
    b[21] |= 0x0f;
    for (int i = 22; i <= 25; ++i)
        b[i] = 0xff;
    return file.replaceWithData (bytes.getData(), bytes.getSize());
}
// The bytes of an MPEG-1 Layer III frame starting at `frame`: 144 x bit rate / sample rate, plus
// the padding byte. 0 for a header this does not describe.
inline size_t mpeg1Layer3FrameBytes (const unsigned char* frame)
{
    static const int kbps[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    static const int rates[] = { 44100, 48000, 32000, 0 };
    if (frame[0] != 0xFF || (frame[1] & 0xFE) != 0xFA)
        return 0;
    const int bitRate = kbps[frame[2] >> 4] * 1000, rate = rates[(frame[2] >> 2) & 3];
    if (bitRate == 0 || rate == 0)
        return 0;
    return (size_t) (144 * bitRate / rate + ((frame[2] >> 1) & 1));
}

// A stereo MP3 of `frames` frames of loud noise, encoded in plain stereo mode and then marked as
// joint stereo with intensity stereo on (the header's mode bits alone; the frames are otherwise the
// encoder's). The right channel's spectrum then reaches the last scale-factor band, where intensity
// stereo has no band left to work on: JUCE 7's decoder indexes one block past its granule there
// (index 576 of float[576]) and writes into the next array. No encoder tag frame, no ID3.
inline bool writeIntensityStereoMp3 (const juce::File& file, int frames)
{
    const auto encoded = file.getSiblingFile (file.getFileNameWithoutExtension() + "-stereo.mp3");
    {
        const auto noise = makeNoise (2, (frames + 4) * 1152, 0.5f, 3);
        Mp3FileWriter writer (encoded, 44100.0, 2, 128);
        if (! writer.write (noise.getReadPointer (0), noise.getReadPointer (1), noise.getNumSamples()) || ! writer.finish())
            return false;
    }
    juce::MemoryBlock bytes;
    if (! encoded.loadFileAsData (bytes))
        return false;
    const auto* data = static_cast<const unsigned char*> (bytes.getData());
    // The first frame is the encoder's tag frame; the audio frames follow it.
    size_t at = mpeg1Layer3FrameBytes (data);
    std::string out;
    for (int i = 0; i < frames; ++i)
    {
        const auto size = at + 4 <= bytes.getSize() ? mpeg1Layer3FrameBytes (data + at) : 0;
        if (size == 0 || at + size > bytes.getSize())
            return false;
        std::string frame (reinterpret_cast<const char*> (data + at), size);
        // Mode 01 (joint stereo), mode extension 01 (intensity stereo on, mid/side off).
        frame[3] = (char) ((frame[3] & 0x0F) | 0x50);
        out += frame;
        at += size;
    }
    return writeBytes (file, out);
}
// A decode bomb: a FLAC of 16-bit frames of `channels` constant subframes (a few dozen bytes a
// frame of 65,535 samples), `total` samples long, whose STREAMINFO states that length (or leaves it
// out when `statesLength` is false). 2^31 samples of 8 channels take 1.2 MB and decode to 32 GiB.
inline std::string constantFlac (int channels, uint64_t total, bool statesLength, int16_t value = 1000)
{
    constexpr uint32_t block = 65535;
    struct Bits
    {
        std::string bytes;
        uint64_t pending = 0;
        int count = 0;
        void put (uint64_t v, int n)
        {
            for (int i = n - 1; i >= 0; --i)
            {
                pending = (pending << 1) | ((v >> i) & 1);
                if (++count == 8)
                {
                    bytes.push_back ((char) pending);
                    pending = 0;
                    count = 0;
                }
            }
        }
    };
    const auto crc8 = [] (const std::string& d)
    {
        uint8_t crc = 0;
        for (const auto c : d)
        {
            crc ^= (uint8_t) c;
            for (int b = 0; b < 8; ++b)
                crc = (uint8_t) ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    };
    const auto crc16 = [] (const std::string& d)
    {
        uint16_t crc = 0;
        for (const auto c : d)
        {
            crc ^= (uint16_t) ((uint8_t) c << 8);
            for (int b = 0; b < 8; ++b)
                crc = (uint16_t) ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        return crc;
    };

    Bits head;
    head.bytes = "fLaC";
    head.put (1, 1); // the last metadata block
    head.put (0, 7); // STREAMINFO
    head.put (34, 24);
    head.put (block, 16);
    head.put (block, 16);
    head.put (0, 24);
    head.put (0, 24);
    head.put (44100, 20);
    head.put ((uint64_t) channels - 1, 3);
    head.put (15, 5);
    head.put (statesLength ? total : 0, 36);
    for (int i = 0; i < 16; ++i)
        head.put (0, 8); // no MD5
    std::string out = head.bytes;

    uint64_t frame = 0;
    for (uint64_t at = 0; at < total; at += block, ++frame)
    {
        const auto n = (uint32_t) std::min<uint64_t> (block, total - at);
        Bits f;
        f.put (0x3FFE, 14);
        f.put (0, 2);                  // reserved, fixed block size
        f.put (7, 4);                  // block size: 16 bits at the header's end
        f.put (0, 4);                  // rate: STREAMINFO's
        f.put ((uint64_t) channels - 1, 4);
        f.put (4, 3);                  // 16 bits a sample
        f.put (0, 1);
        // The frame number in FLAC's UTF-8.
        if (frame < 0x80)
            f.put (frame, 8);
        else if (frame < 0x800)
        {
            f.put (0xC0 | (frame >> 6), 8);
            f.put (0x80 | (frame & 0x3F), 8);
        }
        else
        {
            f.put (0xE0 | (frame >> 12), 8);
            f.put (0x80 | ((frame >> 6) & 0x3F), 8);
            f.put (0x80 | (frame & 0x3F), 8);
        }
        f.put (n - 1, 16);
        f.put (crc8 (f.bytes), 8);
        for (int c = 0; c < channels; ++c)
        {
            f.put (0, 8); // a constant subframe
            f.put ((uint16_t) value, 16);
        }
        const auto crc = crc16 (f.bytes);
        f.put (crc, 16);
        out += f.bytes;
    }
    return out;
}
} // namespace quorvelle::test::hostile
