/*
 * Writes the pieces that container builders share: integers in either byte order, sized chunks,
 * text, audio and Vorbis comments. Output goes into a FileBytes and decisions come from one run of
 * input bytes, so reordering the reads changes what a saved input builds. A chunk reserves its
 * size field on opening, and close() patches it once the body's length is known. Appends stop at
 * the size limit and patches touch only existing bytes, so a full file needs no special case.
 */
#include "StemFileBuilder.h"

namespace quorvelle::fuzz
{
void FileBytes::append (const void* data, size_t n)
{
    // Clipping is by bytes, not fields: with one byte of room, le32 leaves just its lowest byte.
    n = std::min (n, room());
    const auto* from = static_cast<const uint8_t*> (data);
    bytes.insert (bytes.end(), from, from + n);
}

void FileBytes::zeros (size_t n) { bytes.resize (bytes.size() + std::min (n, room()), 0); }

// Drops the upper half of `v`, which le32 relies on: 0x12345678 goes out as 78 56, then 34 12.
void FileBytes::le16 (uint32_t v)
{
    const uint8_t b[] = { (uint8_t) v, (uint8_t) (v >> 8) };
    append (b, sizeof b);
}

void FileBytes::le32 (uint32_t v)
{
    le16 (v);
    le16 (v >> 16);
}

void FileBytes::le64 (uint64_t v)
{
    le32 ((uint32_t) v);
    le32 ((uint32_t) (v >> 32));
}

void FileBytes::be16 (uint32_t v)
{
    const uint8_t b[] = { (uint8_t) (v >> 8), (uint8_t) v };
    append (b, sizeof b);
}

void FileBytes::be32 (uint32_t v)
{
    be16 (v >> 16);
    be16 (v);
}

void FileBytes::be64 (uint64_t v)
{
    be32 ((uint32_t) (v >> 32));
    be32 ((uint32_t) v);
}

void FileBytes::patchLe32 (size_t at, uint32_t v)
{
    // Checks each byte because the reserved field itself may have been clipped at the size limit.
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        bytes[at + i] = (uint8_t) (v >> (8 * i));
}

void FileBytes::patchLe64 (size_t at, uint64_t v)
{
    patchLe32 (at, (uint32_t) v);
    patchLe32 (at + 4, (uint32_t) (v >> 32));
}

void FileBytes::patchBe32 (size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        bytes[at + i] = (uint8_t) (v >> (24 - 8 * i));
}

SizeClaim SizeClaim::draw (Choices& choices)
{
    SizeClaim claim;
    // The low four bits are the mode and the next bit drops the pad: 0x19 gives mode 9 without a
    // pad. Mode 15 alone reads four more bytes.
    const auto b = choices.byte();
    claim.mode = b & 0x0F;
    claim.dropPad = (b & 0x10) != 0;
    if (claim.mode == 15)
        claim.value = choices.u32();
    return claim;
}

uint32_t SizeClaim::claim (uint64_t trueSize) const noexcept
{
    // Modes 0 to 7 reach the default, so half the mode values tell the truth. Sums wrap at 32
    // bits.
    const auto size = (uint32_t) trueSize;
    switch (mode)
    {
        case 8: return size + 1;
        case 9: return size > 0 ? size - 1 : 0;
        case 10: return 0;
        case 11: return 0xFFFFFFFF;
        case 12: return 0x7FFFFFFF;
        case 13: return 0x80000000;
        case 14: return size + 0x10000;
        case 15: return value;
        default: return size;
    }
}

// The claim is drawn before the body's choices are read. `id` must have four characters, since a
// shorter one is not filled up.
OpenChunk::OpenChunk (FileBytes& out, Choices& choices, std::string_view id, bool bigEndian)
    : out (out), claim (SizeClaim::draw (choices)), bigEndian (bigEndian)
{
    out.text (id.substr (0, 4));
    sizeAt = out.size();
    out.zeros (4);
    bodyAt = out.size();
}

// Must be called once by hand, after the body: no destructor does it, and the size field would
// stay zero.
uint64_t OpenChunk::close()
{
    const auto size = (uint64_t) (out.size() - bodyAt);
    const auto claimed = claim.claim (size);
    if (bigEndian)
        out.patchBe32 (sizeAt, claimed);
    else
        out.patchLe32 (sizeAt, claimed);
    // The pad follows the true size and is not counted in it: a 5-byte body takes 6 bytes but
    // measures 5.
    if ((size & 1) != 0 && ! claim.dropPad)
        out.u8 (0);
    return size;
}

std::vector<uint8_t> drawText (Choices& choices, size_t limit)
{
    static constexpr std::string_view phrases[] = {
        "Verso 1", "Canción de cuna", "Ñandú €5 — ¡sí!", "🎸 Coro ×2", "日本語の歌詞", "Grüße aus Köln",
        "Intro - Verse - Chorus - Bridge - Outro - Tag",
    };
    const auto mode = choices.byte() % 8;
    std::vector<uint8_t> text;
    const auto phrase = [&choices]
    {
        const auto p = phrases[choices.byte() % std::size (phrases)];
        // For the 7-byte "Verso 1", a byte of 10 gives 10 % 8 = 2 and leaves "Verso"; 7 leaves
        // nothing.
        return p.substr (0, p.size() - choices.byte() % (p.size() + 1)); // whole unless a cut is chosen
    };
    switch (mode)
    {
        case 3:
        case 4:
        {
            const auto p = phrase();
            text.assign (p.begin(), p.end());
            break;
        }
        case 5:
        {
            // A character whose lead byte (and maybe some of its continuation bytes) ends the text.
            static constexpr std::string_view cut[] = { "\xC3", "\xE2", "\xF0", "\xE2\x82", "\xF0\x9F\x8E", "\xFF", "\x80" };
            const auto p = phrase();
            const auto tail = cut[choices.byte() % std::size (cut)];
            text.assign (p.begin(), p.end());
            text.insert (text.end(), tail.begin(), tail.end());
            break;
        }
        case 6: break;
        case 7:
        {
            const auto p = phrase();
            text.assign (p.begin(), p.end());
            // Bytes after the zero show whether a reader stops there or uses the stated length.
            text.push_back (0);
            const auto rest = choices.take (choices.byte());
            text.insert (text.end(), rest.begin(), rest.end());
            break;
        }
        default: text = choices.take (choices.byte()); break;
    }
    // Runs last, so it may also split a character. The default limit of 255 lets the AIFF builder
    // hold a text's length in one byte.
    if (text.size() > limit)
        text.resize (limit);
    return text;
}

void writeAudioBytes (FileBytes& out, Choices& choices, size_t n)
{
    // Clipped before generating, so no time goes on bytes that append would drop.
    n = std::min (n, out.room());
    const auto mode = choices.byte() % 8;
    std::vector<uint8_t> audio;
    if (mode == 7)
        audio = choices.take (n);
    audio.reserve (n);
    // Read in every mode, and after mode 7 has taken its bytes; noise then fills what the input
    // could not supply.
    uint32_t state = 0x9E3779B9u ^ choices.byte();
    while (audio.size() < n)
    {
        switch (mode)
        {
            case 4: audio.push_back (0); break;
            case 5:
            {
                // Infinities, NaNs, the largest and denormal values in both byte orders, as floats and doubles.
                static constexpr uint8_t specials[] = { 0x00, 0x00, 0x80, 0x7F, 0x7F, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F,
                                                        0xFF, 0xFF, 0x7F, 0x7F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                        0x00, 0x00, 0xF0, 0x7F, 0x7F, 0xF8, 0x00, 0x00 };
                // The table's 32 bytes repeat from the start of the audio, so 4-byte and 8-byte
                // samples keep their alignment to it.
                audio.push_back (specials[audio.size() % sizeof specials]);
                break;
            }
            // A 16-bit sample reads as 0x7F80 (32640) big-endian or 0x807F (-32641) little-endian,
            // near either extreme.
            case 6: audio.push_back ((audio.size() & 1) != 0 ? 0x80 : 0x7F); break;
            default:
                state = state * 1664525u + 1013904223u;
                // The top byte is used because the low bits of such a generator repeat after short
                // periods.
                audio.push_back ((uint8_t) (state >> 24));
                break;
        }
    }
    out.append (audio);
}

// The longest result is 65535 << 4 = 1048560, about half of maxBuiltBytes.
size_t drawAudioLength (Choices& choices)
{
    switch (choices.byte() % 8)
    {
        case 3:
        case 4: return choices.u16();
        case 5: return (size_t) choices.u16() << 4;
        case 6: return 0;
        case 7: return (size_t) choices.byte() << 12;
        default: return choices.byte();
    }
}

void appendMaybeCut (FileBytes& out, Choices& choices, const FileBytes& body)
{
    auto n = body.size();
    // The + 1 allows keeping the whole body and avoids a modulo by zero on an empty one.
    if (choices.byte() % 4 == 3)
        n = choices.u16() % (n + 1);
    out.append (body.bytes.data(), n);
}

std::vector<uint8_t> drawId (Choices& choices, std::initializer_list<std::string_view> ids)
{
    const auto index = choices.byte() % (ids.size() + 1);
    if (index < ids.size())
    {
        const auto id = ids.begin()[index];
        return { id.begin(), id.end() };
    }
    auto id = choices.take (4);
    // Fills up with spaces when the input ends early, so a code read from it still has four bytes.
    id.resize (4, ' ');
    return id;
}

void writeRawChunk (FileBytes& out, Choices& choices, bool bigEndian)
{
    auto id = choices.take (4);
    id.resize (4, ' ');
    OpenChunk chunk (out, choices, asText (id), bigEndian);
    out.append (choices.take (choices.byte()));
    chunk.close();
}

namespace
{
// A text under a 32-bit little-endian length that may lie.
void writeCountedText (FileBytes& out, Choices& choices, std::string_view prefix)
{
    auto text = drawText (choices);
    // Added after drawText applied its limit, so the text can exceed 255 bytes; the length below
    // includes the prefix.
    text.insert (text.begin(), prefix.begin(), prefix.end());
    const auto length = (uint32_t) text.size();
    out.le32 (choices.pickOrRead<uint32_t> ({ length, length, length + 1, 0xFFFFFFFF }));
    out.append (text);
}
} // namespace

void writeVorbisComments (FileBytes& out, Choices& choices)
{
    writeCountedText (out, choices, "");
    const uint32_t comments = choices.byte() % 4;
    out.le32 (choices.pickOrRead<uint32_t> ({ comments, comments, comments + 1, 0xFFFFFFFF }));
    // Loops over the true count, so a claim of 0xFFFFFFFF still writes at most three comments.
    for (uint32_t i = 0; i < comments; ++i)
        writeCountedText (out, choices, i % 2 == 0 ? "TITLE=" : "ARTIST=");
}
} // namespace quorvelle::fuzz
