// AIFF and AIFC: a FORM chunk list. After the container byte comes how the FORM chunk claims its
// size, then one byte per chunk naming its kind (the byte modulo 16) followed by that chunk's
// choices: first how it claims its size (SizeClaim), then its fields in order. A kind past the
// known ones writes the input's next bytes as they are.
#include "StemFileBuilder.h"

#include <cmath>

namespace quorvelle::fuzz
{
namespace
{
enum AiffPart
{
    aiffCommon,
    aiffSound,
    aiffVersion,
    aiffMarkers,
    aiffComments,
    aiffInstrument,
    aiffCategories,
    aiffBeats,
    aiffApplication,
    aiffText,
    aiffId3,
    aiffRawChunk
    // the rest: raw bytes
};

struct AiffState
{
    size_t framesAt = 0; // the frame count of the first common chunk that claims the true one
    uint32_t frameBytes = 0;
    uint64_t soundBytes = 0; // audio bytes of the first sound chunk
    bool haveSound = false;
};

// An 80-bit extended float of `rate` (≥ 0).
void writeExtended (FileBytes& out, double rate)
{
    if (! (rate > 0))
    {
        out.zeros (10);
        return;
    }
    int exponent = 0;
    const auto mantissa = std::frexp (rate, &exponent); // rate = mantissa × 2^exponent, mantissa in [0.5, 1)
    out.be16 ((uint32_t) (16383 + exponent - 1));
    out.be64 ((uint64_t) std::ldexp (mantissa, 64));
}

// COMM: channels, frames (the true count, worked out from the first SSND, or a lie), bits, the
// rate (a chosen one, ten bytes of the input, an exponent the reader refuses, 0 or negative) and,
// for AIFC (or an AIFF that has one anyway), the compression type and its name.
void writeAiffCommon (FileBytes& out, Choices& choices, AiffState& state, bool compressed)
{
    OpenChunk chunk (out, choices, "COMM", true);
    const auto channels = choices.pickOrRead<uint16_t> ({ 2, 1, 2, 6, 0, 64, 65, 0xFFFF });
    out.be16 (channels);
    const auto frames = choices.byte() % 8;
    const bool trueFrames = frames < 4 && state.framesAt == 0;
    if (trueFrames)
        state.framesAt = out.size();
    out.be32 (frames == 4 ? 0 : frames == 5 ? 0x7FFFFFFF : frames == 6 ? 0xFFFFFFFF : frames == 7 ? choices.u32() : 0);
    const auto bits = choices.pickOrRead<uint16_t> ({ 16, 24, 32, 8, 0, 12, 20, 33, 721, 32767, 64, 1 });
    out.be16 (bits);
    if (trueFrames)
        state.frameBytes = (uint32_t) channels * bits / 8;

    static constexpr double rates[] = { 44100, 48000, 8000, 22050, 96000, 192000, 768000, 7999, 769000, 1, 0.5, 1e9 };
    const auto rate = (size_t) (choices.byte() % 16);
    if (rate < std::size (rates))
        writeExtended (out, rates[rate]);
    else if (rate == 12)
    {
        auto raw = choices.take (10);
        raw.resize (10, 0);
        out.append (raw);
    }
    else if (rate == 13)
    {
        out.be16 (0x401D); // an exponent past the reader's range
        out.be64 ((uint64_t) 1 << 63);
    }
    else if (rate == 14)
        out.zeros (10);
    else
    {
        out.be16 (0xC00E); // negative
        out.be64 ((uint64_t) 0xAC44 << 48);
    }

    const bool otherwise = choices.byte() % 8 == 7;
    if (compressed != otherwise)
    {
        out.append (drawId (choices, { "NONE", "sowt", "fl32", "FL32", "fl64", "twos", "in24", "in32", "ulaw", "alaw", "ima4" }));
        const auto name = drawText (choices);
        const auto length = (uint8_t) name.size();
        out.u8 (choices.pickOrRead<uint8_t> ({ length, length, (uint8_t) (length + 1), 0xFF }));
        out.append (name);
        if ((name.size() & 1) == 0)
            out.u8 (0);
    }
    chunk.close();
}

// SSND: offset and block size (true or not), the offset's bytes when few, then audio.
void writeAiffSound (FileBytes& out, Choices& choices, AiffState& state)
{
    OpenChunk chunk (out, choices, "SSND", true);
    const auto offset = choices.pickOrRead<uint32_t> ({ 0, 0, 0, 4, 3, 0xFFFFFFFF, 0x7FFFFFFF });
    out.be32 (offset);
    out.be32 (choices.pickOrRead<uint32_t> ({ 0, 0, 4096 }));
    if (offset <= 64)
        out.zeros (offset);
    const auto audioAt = out.size();
    writeAudioBytes (out, choices, drawAudioLength (choices));
    if (! state.haveSound)
        state.soundBytes = out.size() - audioAt;
    state.haveSound = true;
    chunk.close();
}

// MARK: up to 7 markers under a count that may claim more, each with a Pascal string whose length
// byte may lie.
void writeAiffMarkers (FileBytes& out, Choices& choices)
{
    OpenChunk chunk (out, choices, "MARK", true);
    const auto markers = (uint16_t) (choices.byte() % 8);
    out.be16 (choices.pickOrRead<uint16_t> ({ markers, markers, (uint16_t) (markers + 1), 0xFFFF }));
    for (uint16_t i = 0; i < markers; ++i)
    {
        out.be16 (choices.pickOrRead<uint16_t> ({ (uint16_t) (i + 1) }));
        out.be32 (choices.pickOrRead<uint32_t> ({ i * 100u }));
        const auto text = drawText (choices);
        const auto length = (uint8_t) text.size();
        out.u8 (choices.pickOrRead<uint8_t> ({ length, length, (uint8_t) (length + 1), 0xFF }));
        out.append (text);
        if ((text.size() & 1) == 0)
            out.u8 (0);
    }
    chunk.close();
}

// COMT: up to 7 comments under a count that may claim more, each with a length that may lie.
void writeAiffComments (FileBytes& out, Choices& choices)
{
    OpenChunk chunk (out, choices, "COMT", true);
    const auto comments = (uint16_t) (choices.byte() % 8);
    out.be16 (choices.pickOrRead<uint16_t> ({ comments, comments, (uint16_t) (comments + 1), 0xFFFF }));
    for (uint16_t i = 0; i < comments; ++i)
    {
        out.be32 (choices.pickOrRead<uint32_t> ({ 0 }));
        out.be16 (choices.pickOrRead<uint16_t> ({ 0, 1 }));
        const auto text = drawText (choices);
        const auto length = (uint16_t) text.size();
        out.be16 (choices.pickOrRead<uint16_t> ({ length, length, (uint16_t) (length + 1), 0xFFFF }));
        out.append (text);
        if ((text.size() & 1) != 0)
            out.u8 (0);
    }
    chunk.close();
}

// cate: four bytes, then up to 3 records of a tag each, filled to a chosen width.
void writeAiffCategories (FileBytes& out, Choices& choices)
{
    OpenChunk chunk (out, choices, "cate", true);
    out.be32 (choices.pickOrRead<uint32_t> ({ 0 }));
    const int records = choices.byte() % 4;
    for (int i = 0; i < records; ++i)
    {
        static constexpr std::string_view tags[] = { "Rock/Blues", "Percussion", "Drums", "Electronic/Dance", "Other Genre", "Jazz" };
        const auto index = choices.byte() % (std::size (tags) + 1);
        std::vector<uint8_t> tag;
        if (index < std::size (tags))
            tag.assign (tags[index].begin(), tags[index].end());
        else
            tag = drawText (choices);
        tag.resize (choices.pickOrRead<uint8_t> ({ 50, 50, 118, 0 }), 0);
        out.append (tag);
    }
    chunk.close();
}
} // namespace

std::vector<uint8_t> buildAiff (Choices& choices, bool compressed)
{
    FileBytes out;
    AiffState state;
    const auto formClaim = SizeClaim::draw (choices);
    out.text ("FORM");
    out.be32 (0);
    out.text (compressed ? "AIFC" : "AIFF");

    for (int part = 0; part < maxParts && ! choices.spent() && ! out.full(); ++part)
    {
        const auto kind = choices.byte() % 16;
        switch (kind)
        {
            case aiffCommon: writeAiffCommon (out, choices, state, compressed); break;
            case aiffSound: writeAiffSound (out, choices, state); break;
            case aiffVersion:
            {
                OpenChunk chunk (out, choices, "FVER", true);
                out.be32 (choices.pickOrRead<uint32_t> ({ 0xA2805140, 0 }));
                chunk.close();
                break;
            }
            case aiffMarkers: writeAiffMarkers (out, choices); break;
            case aiffComments: writeAiffComments (out, choices); break;
            case aiffInstrument:
            {
                OpenChunk chunk (out, choices, "INST", true);
                out.append (choices.take (choices.pick<size_t> ({ 20, 20, 20, 0, 1, 19, 21, 64 })));
                chunk.close();
                break;
            }
            case aiffCategories: writeAiffCategories (out, choices); break;
            case aiffBeats:
            {
                OpenChunk chunk (out, choices, "basc", true);
                out.append (choices.take (choices.pick<size_t> ({ 84, 84, 0, 4, 83, 200 })));
                chunk.close();
                break;
            }
            case aiffApplication:
            {
                OpenChunk chunk (out, choices, "APPL", true);
                out.append (drawId (choices, { "stoc", "pdos" }));
                out.append (drawText (choices));
                chunk.close();
                break;
            }
            case aiffText:
            {
                const auto id = drawId (choices, { "NAME", "AUTH", "ANNO", "(c) " });
                OpenChunk chunk (out, choices, asText (id), true);
                out.append (drawText (choices));
                chunk.close();
                break;
            }
            case aiffId3:
            {
                OpenChunk chunk (out, choices, "ID3 ", true);
                out.text ("ID3\x04");
                out.append (choices.take (choices.byte()));
                chunk.close();
                break;
            }
            case aiffRawChunk: writeRawChunk (out, choices, true); break;
            default: out.append (choices.take (choices.byte())); break;
        }
    }

    out.patchBe32 (4, formClaim.claim (out.size() - 8));
    if (state.framesAt != 0 && state.frameBytes > 0)
        out.patchBe32 (state.framesAt, (uint32_t) (state.soundBytes / state.frameBytes));
    return std::move (out.bytes);
}
} // namespace quorvelle::fuzz
