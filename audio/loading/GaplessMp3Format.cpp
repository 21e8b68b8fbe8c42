#include "audio/loading/GaplessMp3Format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace quorvelle
{
namespace
{
    // How far past the ID3v2 tags the first frame header is looked for.
    constexpr int kFrameSearchBytes = 65536;

    // The layout of a Layer III frame header, as far as the Xing header's place depends on it.
    struct FrameHeader
    {
        int samplesPerFrame = 0;
        int sideInfoBytes = 0;
    };

    std::optional<FrameHeader> parseLayer3Header (const uint8_t* b)
    {
        if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
            return std::nullopt;
        const int version = (b[1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
        const int layer = (b[1] >> 1) & 3;   // 1: Layer III
        const int bitrateIndex = b[2] >> 4;
        const int rateIndex = (b[2] >> 2) & 3;
        if (version == 1 || layer != 1 || bitrateIndex == 15 || rateIndex == 3)
            return std::nullopt;
        const bool mono = (b[3] >> 6) == 3;
        const bool mpeg1 = version == 3;
        return FrameHeader { mpeg1 ? 1152 : 576, mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17) };
    }

    uint32_t bigEndian32 (const uint8_t* p)
    {
        return (uint32_t (p[0]) << 24) | (uint32_t (p[1]) << 16) | (uint32_t (p[2]) << 8) | uint32_t (p[3]);
    }

    // Skips ID3v2 tags (several may follow each other); false when the stream ends inside one.
    bool skipId3v2 (juce::InputStream& stream)
    {
        for (;;)
        {
            const auto start = stream.getPosition();
            uint8_t h[10];
            if (stream.read (h, 10) != 10 || std::memcmp (h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF
                || ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0)
                return stream.setPosition (start);
            const int64_t size = (int64_t (h[6]) << 21) | (int64_t (h[7]) << 14) | (int64_t (h[8]) << 7) | int64_t (h[9]);
            const bool footer = (h[5] & 0x10) != 0;
            if (! stream.setPosition (start + 10 + size + (footer ? 10 : 0)))
                return false;
        }
    }

    std::optional<Mp3GaplessTag> parseTagAtFrameStart (juce::InputStream& stream)
    {
        if (! skipId3v2 (stream))
            return std::nullopt;

        // The first frame header within the search window, then the bytes that may hold its tag.
        std::vector<uint8_t> window (kFrameSearchBytes + 4);
        const int got = stream.read (window.data(), static_cast<int> (window.size()));
        if (got < 4)
            return std::nullopt;
        int at = 0;
        std::optional<FrameHeader> header;
        for (; at + 4 <= got; ++at)
            if ((header = parseLayer3Header (window.data() + at)))
                break;
        if (! header)
            return std::nullopt;

        std::array<uint8_t, 512> frame {};
        const auto frameStart = stream.getPosition() - got + at;
        if (! stream.setPosition (frameStart))
            return std::nullopt;
        const int available = stream.read (frame.data(), static_cast<int> (frame.size()));

        int pos = 4 + header->sideInfoBytes;
        auto has = [&] (int bytes) { return pos + bytes <= available; };
        if (! has (8) || (std::memcmp (frame.data() + pos, "Xing", 4) != 0 && std::memcmp (frame.data() + pos, "Info", 4) != 0))
            return std::nullopt;
        const auto flags = bigEndian32 (frame.data() + pos + 4);
        pos += 8;

        Mp3GaplessTag tag;
        tag.samplesPerFrame = header->samplesPerFrame;
        if ((flags & 1) != 0)
        {
            if (! has (4))
                return std::nullopt;
            tag.frames = bigEndian32 (frame.data() + pos);
            pos += 4;
        }
        pos += ((flags & 2) != 0 ? 4 : 0) + ((flags & 4) != 0 ? 100 : 0) + ((flags & 8) != 0 ? 4 : 0);

        // The encoder's extension: a 9-character version text, then at byte 21 two 12-bit fields.
        if (! has (24))
            return std::nullopt;
        const auto* version = frame.data() + pos;
        if (std::memcmp (version, "LAME", 4) != 0 && std::memcmp (version, "Lavf", 4) != 0 && std::memcmp (version, "Lavc", 4) != 0)
            return std::nullopt;
        const auto* field = version + 21;
        tag.encoderDelay = (field[0] << 4) | (field[1] >> 4);
        tag.padding = ((field[1] & 0x0F) << 8) | field[2];
        return tag;
    }
} // namespace

std::optional<Mp3GaplessTag> readMp3GaplessTag (juce::InputStream& stream)
{
    const auto start = stream.getPosition();
    auto tag = parseTagAtFrameStart (stream);
    stream.setPosition (start);
    return tag;
}

GaplessMp3Format::GaplessMp3Format() : juce::AudioFormat ("MP3 file", ".mp3") {}

juce::AudioFormatReader* GaplessMp3Format::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;
    const auto tag = readMp3GaplessTag (*sourceStream);

    juce::MP3AudioFormat framework;
    std::unique_ptr<juce::AudioFormatReader> inner (framework.createReaderFor (sourceStream, deleteStreamIfOpeningFails));
    if (inner == nullptr)
        return nullptr;
    // The framework's decoder can come back from a cut first frame with no channels (and a length
    // made of unread bytes); such a reader would copy from nowhere when read.
    if (inner->numChannels < 1 || inner->numChannels > 2 || inner->sampleRate <= 0.0)
    {
        if (! deleteStreamIfOpeningFails)
            inner->input = nullptr;
        return nullptr;
    }
    if (! tag)
        return inner.release();

    const int64_t start = mp3DecoderDelay + tag->encoderDelay;
    auto length = inner->lengthInSamples - start;
    if (tag->frames >= 0)
        length = std::min<int64_t> (length, tag->frames * tag->samplesPerFrame - tag->encoderDelay - tag->padding);
    if (length <= 0)
    {
        // A tag that leaves no music: the file is read as the decoder gives it.
        return inner.release();
    }
    // The framework's decoder gives every frame of audio after the header frame, from the first
    // decoded sample: the music is a window of it.
    return new juce::AudioSubsectionReader (inner.release(), start, length, true);
}
} // namespace quorvelle
