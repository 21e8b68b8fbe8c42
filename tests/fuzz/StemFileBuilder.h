// What the structure-aware stem target (StemStructureFuzz.cpp) builds its files with: the fuzzer's
// bytes read as a run of choices, the file being written, and one builder per container
// (StemFileBuilderWav.cpp: WAV and RF64; StemFileBuilderAiff.cpp: AIFF and AIFC;
// StemFileBuilderFlac.cpp; StemFileBuilderOgg.cpp: Ogg Vorbis; the shared pieces in
// StemFileBuilder.cpp). A builder turns choices into chunks, pages or frames whose fields and
// claimed sizes are chosen, true most often and off (odd, oversized, 0xFFFFFFFF, ...) otherwise;
// bytes it is asked to write as they are, it takes from the input.
//
// Most choices read one byte (a value read whole reads two, four or eight), so an input is a short
// program: the first byte names the container, the next ones its parts in order. Once the bytes
// are spent every choice reads 0, which is always the first and most ordinary option.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quorvelle::fuzz
{
// The bounds of one built file, whatever the input asks for, so that no input makes a file that
// takes long to write or to decode: its bytes, its parts (chunks, metadata blocks, frames, pages'
// packets, sub-chunks of one kind), and the samples its coded frames and packets may hold in all.
inline constexpr size_t maxBuiltBytes = (size_t) 1 << 21;
inline constexpr int maxParts = 64;
inline constexpr int64_t maxCodedSamples = (int64_t) 1 << 21;

// The fuzzer's bytes read from the front as choices; 0 once they are spent.
class Choices
{
public:
    Choices (const uint8_t* data, size_t size) : data (data), size (size) {}

    bool spent() const noexcept { return at >= size; }
    uint8_t byte() noexcept { return at < size ? data[at++] : 0; }
    uint16_t u16() noexcept { return (uint16_t) (byte() | byte() << 8); }
    uint32_t u32() noexcept { return (uint32_t) u16() | (uint32_t) u16() << 16; }
    uint64_t u64() noexcept { return (uint64_t) u32() | (uint64_t) u32() << 32; }
    // One of `options`, by the next byte.
    template <typename T>
    T pick (std::initializer_list<T> options) noexcept
    {
        return options.begin()[byte() % options.size()];
    }
    // One of `options`, or (the option past the last) a value of the type's width read whole.
    template <typename T>
    T pickOrRead (std::initializer_list<T> options) noexcept
    {
        const auto index = byte() % (options.size() + 1);
        if (index < options.size())
            return options.begin()[index];
        if constexpr (sizeof (T) == 1)
            return (T) byte();
        else if constexpr (sizeof (T) == 2)
            return (T) u16();
        else if constexpr (sizeof (T) == 4)
            return (T) u32();
        else
            return (T) u64();
    }
    // The next `n` bytes, fewer when the input ends first.
    std::vector<uint8_t> take (size_t n)
    {
        n = std::min (n, size - std::min (at, size));
        std::vector<uint8_t> taken (data + at, data + at + n);
        at += n;
        return taken;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// The file being written. Writes past maxBuiltBytes are dropped, so every builder stops growing
// the file there without checking each write.
class FileBytes
{
public:
    std::vector<uint8_t> bytes;

    size_t size() const noexcept { return bytes.size(); }
    size_t room() const noexcept { return maxBuiltBytes - std::min (bytes.size(), maxBuiltBytes); }
    bool full() const noexcept { return room() == 0; }

    void append (const void* data, size_t n);
    void append (const std::vector<uint8_t>& data) { append (data.data(), data.size()); }
    void text (std::string_view t) { append (t.data(), t.size()); }
    void u8 (uint32_t v) { append (&v, 1); }
    void zeros (size_t n);
    void le16 (uint32_t v);
    void le32 (uint32_t v);
    void le64 (uint64_t v);
    void be16 (uint32_t v);
    void be32 (uint32_t v);
    void be64 (uint64_t v);
    // Overwrites bytes already written (nothing past the end).
    void patchLe32 (size_t at, uint32_t v);
    void patchLe64 (size_t at, uint64_t v);
    void patchBe32 (size_t at, uint32_t v);
};

// How a part states its size, drawn before its body: the true size most often, else a lie (off by
// one either way, 0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, far too large or a value read whole),
// and whether an odd body gets its pad byte.
struct SizeClaim
{
    uint8_t mode = 0;
    uint32_t value = 0; // the value read whole, for that mode
    bool dropPad = false;

    static SizeClaim draw (Choices& choices);
    uint32_t claim (uint64_t trueSize) const noexcept;
};

// A chunk whose body is being written: its header is written at open, its size when it closes.
class OpenChunk
{
public:
    OpenChunk (FileBytes& out, Choices& choices, std::string_view id, bool bigEndian);
    // Claims the size, pads an odd body unless the claim drops the pad; returns the true size.
    uint64_t close();

private:
    FileBytes& out;
    SizeClaim claim;
    bool bigEndian;
    size_t sizeAt, bodyAt;
};

// Text for a metadata field: bytes of the input, a phrase of UTF-8 (accented letters, symbols,
// emoji) cut at a chosen byte, possibly inside a character, or ending on a lone lead byte; at
// most `limit` bytes.
std::vector<uint8_t> drawText (Choices& choices, size_t limit = 255);

// Audio bytes: `n` bytes of noise, silence, bytes that read as infinities and NaNs in a float
// format, or the input's own bytes, as chosen.
void writeAudioBytes (FileBytes& out, Choices& choices, size_t n);
// A byte count for audio: a byte, two, two shifted to reach a MiB, or none.
size_t drawAudioLength (Choices& choices);

// A body written apart, then appended whole or cut at a chosen byte.
void appendMaybeCut (FileBytes& out, Choices& choices, const FileBytes& body);
// A four-character code from the options, or (past them) four bytes of the input.
std::vector<uint8_t> drawId (Choices& choices, std::initializer_list<std::string_view> ids);
inline std::string_view asText (const std::vector<uint8_t>& id) { return { reinterpret_cast<const char*> (id.data()), id.size() }; }
// A chunk of a code from the input with the input's bytes as its body.
void writeRawChunk (FileBytes& out, Choices& choices, bool bigEndian);
// A Vorbis comment list (as in a FLAC metadata block and an Ogg comment header): the vendor text
// and up to three comments, each length and the count true or not.
void writeVorbisComments (FileBytes& out, Choices& choices);

// The builders. Each reads its choices after the container byte and returns the file.
std::vector<uint8_t> buildWav (Choices& choices, bool rf64);
std::vector<uint8_t> buildAiff (Choices& choices, bool compressed);
std::vector<uint8_t> buildFlac (Choices& choices);
std::vector<uint8_t> buildOggVorbis (Choices& choices);
} // namespace quorvelle::fuzz
