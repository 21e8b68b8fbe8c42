// FLAC: the marker (after an ID3v2 tag, on request), STREAMINFO with chosen fields, up to three
// more metadata blocks, then frames of constant, verbatim and fixed-predictor subframes (or the
// input's bytes as a frame).
#include "StemFileBuilder.h"

#include <cmath>
#include <cstring>

namespace quorvelle::fuzz
{
namespace
{
// Bits written most significant first, as FLAC packs them.
class BitWriter
{
public:
    // Holds whole bytes only. Up to seven trailing bits wait in `pending`, so a caller must end on
    // a byte boundary or call align() before reading `bytes`.
    std::vector<uint8_t> bytes;

    // After each call fewer than eight bits are pending, so 48 new ones make at most 55 and fit
    // the 64-bit accumulator. Bits already written stay in the upper part of `pending`; the cast
    // to uint8_t drops them.
    void put (uint64_t value, int count) // count ≤ 48
    {
        // A count of zero is a normal case: a Rice parameter of 0 has no remainder bits to write.
        if (count <= 0)
            return;
        // The mask lets callers pass negative samples cast to uint64_t: -3 in 4 bits is written as
        // 1101. It also cuts larger values to their low bits.
        value &= ((uint64_t) 1 << count) - 1;
        pending = (pending << count) | value;
        pendingBits += count;
        while (pendingBits >= 8)
        {
            pendingBits -= 8;
            bytes.push_back ((uint8_t) (pending >> pendingBits));
        }
    }
    // `zeros` zero bits, then a one.
    void unary (uint32_t zeros)
    {
        // Long runs go out 32 zeros at a time to stay within put's limit. 70 zeros become 32, 32,
        // then a 1 in 7 bits, which is six zeros and the one.
        for (; zeros > 32; zeros -= 32)
            put (0, 32);
        put (1, (int) zeros + 1);
    }
    void align()
    {
        if (pendingBits > 0)
            put (0, 8 - pendingBits);
    }

private:
    uint64_t pending = 0;
    int pendingBits = 0;
};

// CRC-8 with polynomial 0x07, starting from 0, high bit first, as frame headers use it. The single
// byte 0x01 shifts up to 0x80 in seven steps, and the eighth turns it into 0x07.
uint8_t crc8 (const uint8_t* data, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i)
    {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (uint8_t) ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// CRC-16 with polynomial 0x8005, starting from 0, high bit first. Each byte enters at the top of
// the register, so the single byte 0x01 gives 0x8005.
uint16_t crc16 (const uint8_t* data, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
    {
        crc ^= (uint16_t) (data[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (uint16_t) ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// A frame or sample number in FLAC's extended UTF-8 (up to 36 bits, 7 bytes).
void putUtf8Number (BitWriter& bits, uint64_t v)
{
    if (v < 0x80)
    {
        bits.put (v, 8);
        return;
    }
    // A sequence of n bytes carries 5n + 1 bits: 11 for two, 31 for six, 36 for seven. The loop
    // takes the shortest length that holds `v`.
    int bytes = 2;
    while (bytes < 7 && v >= (uint64_t) 1 << (5 * bytes + 1))
        ++bytes;
    // The lead byte has as many leading ones as there are bytes. For 300, two bytes do: the lead
    // is 0xC0 | 4 = 0xC4 and the next byte is 0x80 | 44 = 0xAC. With seven bytes the lead is 0xFE
    // and has no room for value bits.
    const auto lead = (0xFF00u >> bytes) & 0xFF;
    bits.put (lead | (bytes < 7 ? (v >> (6 * (bytes - 1))) : 0), 8);
    for (int i = bytes - 2; i >= 0; --i)
        bits.put (0x80 | ((v >> (6 * i)) & 0x3F), 8);
}

struct StreamInfo
{
    uint16_t minBlock = 4096, maxBlock = 4096;
    uint32_t minFrame = 0, maxFrame = 0;
    uint32_t rate = 44100;
    int channels = 2, bits = 16;
    // Selects the total that body() writes: 0 to 3 the true one, 4 zero, 5 one, 6 the largest
    // 36-bit value, 7 the `total` field.
    uint8_t totalMode = 0;
    uint64_t total = 0;
    std::vector<uint8_t> md5;

    // Returns 34 bytes whatever the fields hold: 144 bits of fields, then 16 MD5 bytes. buildFlac
    // relies on that fixed size, calling this once with a total of 0 to reserve the place and
    // again to overwrite it when the frames are counted.
    std::vector<uint8_t> body (uint64_t trueTotal) const
    {
        BitWriter b;
        b.put (minBlock, 16);
        b.put (maxBlock, 16);
        b.put (minFrame, 24);
        b.put (maxFrame, 24);
        b.put (rate, 20);
        // Channels and bits per sample are stored less one, so both must be at least 1 here.
        b.put ((uint64_t) channels - 1, 3);
        b.put ((uint64_t) bits - 1, 5);
        const auto claimed = totalMode < 4 ? trueTotal : totalMode == 4 ? 0 : totalMode == 5 ? 1 : totalMode == 6 ? 0xFFFFFFFFFull : total;
        b.put (claimed >> 32, 4);
        b.put (claimed, 32);
        // An absent or short MD5 is filled up with zero bytes.
        for (size_t i = 0; i < 16; ++i)
            b.put (i < md5.size() ? md5[i] : 0, 8);
        return b.bytes;
    }
};

// A metadata block: its header (last flag, type, a 24-bit length that may lie), then its body.
void writeFlacBlock (FileBytes& out, Choices& choices, int type, bool last, const FileBytes& body)
{
    const auto claim = SizeClaim::draw (choices);
    out.u8 ((last ? 0x80u : 0u) | (uint32_t) (type & 0x7F));
    // Only the length field follows the claim. The body is written whole, so a false length makes
    // a reader look for the next block header too early or too late.
    const auto length = claim.claim (body.size()) & 0xFFFFFF;
    out.u8 (length >> 16);
    out.be16 (length);
    out.append (body.bytes);
}

// One of the metadata blocks past STREAMINFO, of a chosen type.
void writeFlacExtraBlock (FileBytes& out, Choices& choices, bool last)
{
    const auto kind = choices.byte() % 8;
    FileBytes body;
    // Kinds 0 to 5 map onto FLAC block types 1 to 6. Kind 6 replaces the type with one from the
    // input, which can be 0, a second STREAMINFO.
    int type = (int) kind + 1;
    switch (kind)
    {
        case 0: body.zeros (choices.byte()); break; // PADDING
        case 1: // APPLICATION
            body.text ("qvfz");
            body.append (choices.take (choices.byte()));
            break;
        case 2: // SEEKTABLE
            // Up to three points of 18 bytes each: sample number, byte offset, samples in the
            // frame. The sample numbers offered are 0, 4096 and 8192 in turn, or all ones, which
            // marks a placeholder point.
            for (uint64_t i = 0, points = choices.byte() % 4; i < points; ++i)
            {
                body.be64 (choices.pickOrRead<uint64_t> ({ i * 4096, ~(uint64_t) 0 }));
                body.be64 (choices.pickOrRead<uint64_t> ({ 0 }));
                body.be16 (choices.pickOrRead<uint16_t> ({ 4096 }));
            }
            break;
        case 3: writeVorbisComments (body, choices); break; // VORBIS_COMMENT
        case 4: // CUESHEET
            // Catalogue number, lead-in length, the flag byte and the reserved bytes, all zero.
            // The track count comes next, and no track entries follow it whatever it says.
            body.zeros (128 + 8 + 1 + 258);
            body.u8 (choices.pickOrRead<uint8_t> ({ 0, 1, 0xFF }));
            break;
        case 5: // PICTURE
        {
            body.be32 (choices.pickOrRead<uint32_t> ({ 3 }));
            const std::string_view mime = "image/png";
            // Each length in this block is chosen apart from the data it describes, and 0xFFFFFFFF
            // reaches far past the end of the block.
            body.be32 (choices.pickOrRead<uint32_t> ({ (uint32_t) mime.size(), 0xFFFFFFFF }));
            body.text (mime);
            const auto description = drawText (choices);
            body.be32 (choices.pickOrRead<uint32_t> ({ (uint32_t) description.size(), 0xFFFFFFFF }));
            body.append (description);
            body.zeros (16); // width, height, depth, colours
            const auto picture = choices.take (choices.byte());
            body.be32 (choices.pickOrRead<uint32_t> ({ (uint32_t) picture.size(), 0xFFFFFFFF }));
            body.append (picture);
            break;
        }
        case 6:
            type = choices.byte() & 0x7F;
            body.append (choices.take (choices.byte()));
            break;
        default: type = 127; break; // invalid
    }
    writeFlacBlock (out, choices, type, last, body);
}

// Sample values of a chosen shape: a sine, noise, the extremes in turn, or silence.
class SampleShape
{
public:
    explicit SampleShape (Choices& choices) : kind (choices.byte() % 4), state (0x2545F491u ^ choices.byte()) {}

    // Returns a value in the signed range of `bits` bits, which must be at least 1: for 16, from
    // -32768 to 32767. `count` runs on between calls, so successive calls continue one waveform.
    int64_t next (int bits)
    {
        const auto top = bits >= 2 ? ((int64_t) 1 << (bits - 1)) - 1 : 0;
        ++count;
        switch (kind)
        {
            // A linear congruential step. The shifts take the top `bits` bits of the state as an
            // unsigned number, and subtracting half the range centres it on zero. At 33 bits the
            // lowest bit comes out as 0 before the subtraction.
            case 1: state = state * 1664525u + 1013904223u; return (int64_t) ((uint64_t) state << 32 >> (64 - bits)) - (top + 1);
            case 2: return (count & 1) != 0 ? top : -top - 1;
            case 3: return 0;
            default: return (int64_t) (std::sin ((double) count * 0.05) * (double) top);
        }
    }

private:
    // Members are initialised in this order, so the first input byte picks the kind and the second
    // the seed. Swapping the declarations would change what existing inputs build.
    int kind;
    uint32_t state;
    int64_t count = 0;
};

// A subframe of `blockSize` samples of `bits` bits: constant, verbatim, fixed (order 0 to 4, one
// Rice partition), or a type code of the input followed by a few of its bytes; maybe with wasted bits.
void writeSubframe (BitWriter& frame, Choices& choices, int blockSize, int bits)
{
    const auto type = choices.byte() % 8;
    int wasted = 0;
    // `bits > 1` keeps the modulo from dividing by zero. 16-bit samples get 1 to 15 wasted bits,
    // so `effective` stays at least 1, as SampleShape::next needs.
    if (choices.byte() % 8 == 7 && bits > 1)
        wasted = 1 + choices.byte() % (bits - 1);
    const int effective = bits - wasted;
    SampleShape shape (choices);

    const auto header = [&frame, wasted] (uint32_t code)
    {
        frame.put (code << 1 | (wasted > 0 ? 1 : 0), 8); // a zero bit, six of type, the wasted-bits flag
        // The count is coded in unary, less one: three wasted bits are written as 001.
        if (wasted > 0)
            frame.unary ((uint32_t) wasted - 1);
    };
    if (type <= 2)
    {
        header (0);
        frame.put ((uint64_t) shape.next (effective), effective);
    }
    else if (type <= 4)
    {
        header (1);
        for (int i = 0; i < blockSize; ++i)
            frame.put ((uint64_t) shape.next (effective), effective);
    }
    else if (type <= 6)
    {
        // The residuals of the shape's samples under the predictor, so that they decode to the
        // shape, Rice-coded in one partition with a parameter of at least the chosen one (4 or 5 bits
        // wide as it needs), or the escape code and raw residuals when no parameter reaches.
        const int order = choices.byte() % 5;
        header (8 + (uint32_t) order);
        std::vector<int64_t> samples ((size_t) blockSize);
        for (auto& s : samples)
            s = shape.next (effective);
        // The first `order` samples go out raw as the predictor's starting history. The second
        // bound keeps a block shorter than the order from reading past `samples`.
        for (int i = 0; i < order && i < blockSize; ++i)
            frame.put ((uint64_t) samples[(size_t) i], effective);
        std::vector<uint64_t> folded;
        uint64_t widest = 0;
        for (int i = order; i < blockSize; ++i)
        {
            const auto* x = samples.data() + i;
            // Row n holds the weights of the order n predictor, nearest sample first. With order
            // 2, samples 10, 12, 15 give a prediction of 2 * 12 - 10 = 14 for the third, and a
            // residual of 1.
            static constexpr int64_t weights[5][4] = { {}, { 1 }, { 2, -1 }, { 3, -3, 1 }, { 4, -6, 4, -1 } };
            int64_t predicted = 0;
            for (int j = 0; j < order; ++j)
                predicted += weights[order][j] * x[-1 - j];
            const auto residual = x[0] - predicted;
            // Zigzag folding makes residuals unsigned with small magnitudes first: 0, -1, 1, -2
            // become 0, 1, 2, 3.
            folded.push_back (residual < 0 ? (uint64_t) (-2 * residual - 1) : (uint64_t) (2 * residual));
            widest = std::max (widest, folded.back());
        }
        // The bit width of the largest folded residual. It is 0 when there are none or all are
        // zero.
        int needed = 0;
        while (needed < 64 && (widest >> needed) != 0)
            ++needed;
        // Keeps the unary part short: if the widest value needs 20 bits, the parameter is at least
        // 14 and the quotient stays below 64.
        const int parameter = std::max ((int) (choices.byte() % 15), needed - 6); // at most 64 zeros a value
        // In the 4-bit form 15 is the escape code, so larger parameters need the 5-bit form. There
        // 31 is the escape, which leaves 30 as the largest usable parameter.
        const bool wide = parameter > 14;
        frame.put (wide ? 1 : 0, 2);
        frame.put (0, 4); // partition order 0
        if (parameter <= 30)
        {
            frame.put ((uint64_t) parameter, wide ? 5 : 4);
            for (const auto f : folded)
            {
                // The quotient in unary, then the low `parameter` bits, cut out by put's mask.
                // With parameter 9, 1300 is written as 001 and then 276 in nine bits.
                frame.unary ((uint32_t) (f >> parameter));
                frame.put (f, parameter);
            }
        }
        else
        {
            const int width = std::min (31, needed); // a residual wider than that is cut: it decodes to other samples
            frame.put (31, 5);
            frame.put ((uint64_t) width, 5);
            // Raw residuals are plain two's complement, so the folding is undone first: 3 becomes
            // ~1, which is -2.
            for (const auto f : folded)
                frame.put ((f & 1) != 0 ? ~(f >> 1) : f >> 1, width);
        }
    }
    else
    {
        header (choices.byte() & 0x3F);
        for (const auto b : choices.take (choices.byte() % 16))
            frame.put (b, 8);
    }
}

// One frame: the header (each field the stream's, another valid one, or an invalid one), its
// subframes, the CRCs (wrong on request).
struct FrameShape
{
    int blockSize = 0, channels = 0;
};

FrameShape writeFlacFrame (FileBytes& out, Choices& choices, const StreamInfo& info, uint64_t frameIndex, uint64_t sampleIndex, bool badCrc)
{
    BitWriter frame;
    const bool variable = choices.byte() % 8 == 7;

    static constexpr int standardSizes[16] = { 0, 192, 576, 1152, 2304, 4608, 0, 0, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768 };
    // By default the frame keeps the stream's maximum block size, or 4096 when that is 0. Code 7
    // stores the size in 16 bits and stays in force unless the default case finds the size in the
    // table: 4096 becomes code 12, while 16 keeps code 7.
    int blockSize = info.maxBlock > 0 ? info.maxBlock : 4096, sizeCode = 7;
    switch (choices.byte() % 8)
    {
        case 4:
            sizeCode = 6;
            blockSize = choices.byte() + 1;
            break;
        case 5:
            sizeCode = 7;
            blockSize = choices.u16() + 1;
            break;
        case 6:
            sizeCode = choices.pick<int> ({ 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15 });
            blockSize = standardSizes[sizeCode];
            break;
        case 7:
            sizeCode = 0; // reserved
            blockSize = 16;
            break;
        default:
            for (int code = 1; code < 16; ++code)
                if (standardSizes[code] == blockSize)
                    sizeCode = code;
            break;
    }

    // Code 0 refers the reader to STREAMINFO, 1 to 11 are fixed rates, 12 to 14 announce a value
    // after the frame number, and 15 is invalid.
    int rateCode = 0, rateValue = 0;
    switch (choices.byte() % 8)
    {
        case 5: rateCode = 1 + choices.byte() % 11; break;
        case 6:
            rateCode = 12 + choices.byte() % 3;
            rateValue = rateCode == 12 ? choices.byte() : choices.u16();
            break;
        case 7: rateCode = 15; break;
        default: break;
    }

    int channelCode = info.channels - 1;
    switch (choices.byte() % 8)
    {
        case 5: channelCode = choices.pick<int> ({ 8, 9, 10 }); break;
        case 6: channelCode = choices.byte() % 16; break;
        case 7: channelCode = choices.byte() % 8; break;
        default: break;
    }
    // Codes 0 to 7 mean that many independent channels plus one. 8 to 10 are the stereo difference
    // modes, and the reserved codes above them also get two subframes.
    const int channels = channelCode < 8 ? channelCode + 1 : 2;

    static constexpr int codeBits[8] = { 0, 8, 12, 0, 16, 20, 24, 32 };
    int sizeBitsCode = 0;
    switch (choices.byte() % 8)
    {
        case 5: sizeBitsCode = choices.pick<int> ({ 1, 2, 4, 5, 6 }); break;
        case 6: sizeBitsCode = choices.pick<int> ({ 3, 7 }); break;
        case 7:
            for (int code = 1; code < 8; ++code)
                if (codeBits[code] == info.bits)
                    sizeBitsCode = code;
            break;
        default: break;
    }
    // Codes 0 and 3 have no width in the table, so the subframes then use the width from
    // STREAMINFO.
    const int bits = codeBits[sizeBitsCode] > 0 ? codeBits[sizeBitsCode] : info.bits;

    // A stream of variable blocks numbers its frames by first sample, one of fixed blocks by
    // frame. The largest values differ to match: 36 bits against 31.
    auto number = variable ? sampleIndex : frameIndex;
    switch (choices.byte() % 8)
    {
        case 6: number = choices.u32(); break;
        case 7: number = variable ? 0xFFFFFFFFFull : 0x7FFFFFFF; break;
        default: break;
    }

    // Sync code, reserved bit and blocking strategy together make the bytes FF F8 or FF F9.
    frame.put (0x3FFE, 14);
    frame.put (0, 1);
    frame.put (variable ? 1 : 0, 1);
    frame.put ((uint64_t) sizeCode, 4);
    frame.put ((uint64_t) rateCode, 4);
    frame.put ((uint64_t) channelCode, 4);
    frame.put ((uint64_t) sizeBitsCode, 3);
    frame.put (0, 1);
    putUtf8Number (frame, number);
    if (sizeCode == 6)
        frame.put ((uint64_t) blockSize - 1, 8);
    else if (sizeCode == 7)
        frame.put ((uint64_t) blockSize - 1, 16);
    if (rateCode == 12)
        frame.put ((uint64_t) rateValue, 8);
    else if (rateCode == 13 || rateCode == 14)
        frame.put ((uint64_t) rateValue, 16);
    // The fields so far fill whole bytes: 32 bits up to the reserved one, then units of 8 or 16.
    // Nothing is left pending, so the CRC covers the full header. XOR with a nonzero constant is
    // certain to make it wrong.
    frame.put ((uint64_t) (crc8 (frame.bytes.data(), frame.bytes.size()) ^ (badCrc ? 0x5A : 0)), 8);

    for (int c = 0; c < channels; ++c)
    {
        // The side channel is a difference of two samples and needs one more bit: 16-bit input
        // spans 17. It comes second in modes 8 and 10, and first in mode 9.
        const bool side = (channelCode == 8 && c == 1) || (channelCode == 9 && c == 0) || (channelCode == 10 && c == 1);
        writeSubframe (frame, choices, blockSize, bits + (side ? 1 : 0));
    }
    // The CRC-16 reads `bytes`, so the subframes' last bits must be padded out before it is
    // computed.
    frame.align();
    frame.put ((uint64_t) (crc16 (frame.bytes.data(), frame.bytes.size()) ^ (badCrc ? 0x5A5A : 0)), 16);
    out.append (frame.bytes);
    return { blockSize, channels };
}
} // namespace

std::vector<uint8_t> buildFlac (Choices& choices)
{
    FileBytes out;
    if (choices.byte() % 8 == 7)
    {
        // An ID3v2 tag before the stream, as some taggers write.
        out.text ("ID3\x04");
        out.zeros (2);
        const auto tag = choices.take (choices.byte() % 128);
        // The tag size is a four-byte number with seven bits in each byte. Under 128 bytes, it
        // fits the last one.
        out.u8 (0);
        out.u8 (0);
        out.u8 (0);
        out.u8 ((uint32_t) tag.size());
        out.append (tag);
    }
    out.text ("fLaC");

    StreamInfo info;
    info.minBlock = choices.pickOrRead<uint16_t> ({ 4096, 4096, 4608, 16, 0, 65535, 1, 192 });
    info.maxBlock = choices.pickOrRead<uint16_t> ({ 4096, 4096, 4608, 16, 0, 65535, 1, 192 });
    info.minFrame = choices.pickOrRead<uint32_t> ({ 0 }) & 0xFFFFFF;
    info.maxFrame = choices.pickOrRead<uint32_t> ({ 0 }) & 0xFFFFFF;
    info.rate = choices.pickOrRead<uint32_t> ({ 44100, 48000, 8000, 96000, 192000, 655350, 0, 1, 7999, 768000, 1048575 }) & 0xFFFFF;
    info.channels = choices.pick<int> ({ 2, 1, 2, 6, 8, 3, 4, 5, 7 });
    // Values from 1 to 32 map to themselves: 16 gives 47 % 32 + 1 = 16. 0 becomes 32, and 33 wraps
    // to 1.
    info.bits = (choices.pickOrRead<uint8_t> ({ 16, 24, 8, 12, 20, 32, 4 }) + 31) % 32 + 1; // 1 to 32, as 5 bits hold it
    info.totalMode = choices.byte() % 8;
    if (info.totalMode == 7)
        info.total = choices.u64() & 0xFFFFFFFFFull;
    if (choices.byte() % 2 == 1)
        info.md5 = choices.take (16);

    const int extraBlocks = choices.byte() % 4;
    const bool lastLies = choices.byte() % 8 == 7;
    // The STREAMINFO body starts after the four-byte block header. This is an offset because
    // appending can move the buffer. Without a tag it is 8.
    const auto infoAt = out.size() + 4;
    FileBytes infoBody;
    infoBody.append (info.body (0));
    // A lie inverts the last flag of each block. With two extra blocks, STREAMINFO and the first
    // extra claim to be last and the second does not.
    writeFlacBlock (out, choices, 0, (extraBlocks == 0) != lastLies, infoBody);
    for (int i = 0; i < extraBlocks; ++i)
        writeFlacExtraBlock (out, choices, (i == extraBlocks - 1) != lastLies);

    uint64_t frames = 0, samples = 0;
    int64_t coded = 0;
    // `coded` bounds the decoding work an input can ask for. It is checked before each part, so
    // one frame may pass the limit.
    for (int part = 0; part < maxParts && ! choices.spent() && ! out.full() && coded < maxCodedSamples; ++part)
    {
        const auto kind = choices.byte() % 8;
        if (kind == 6)
        {
            out.append (choices.take (choices.byte()));
            continue;
        }
        const auto shape = writeFlacFrame (out, choices, info, frames, samples, kind == 7);
        coded += (int64_t) shape.blockSize * shape.channels;
        // Counts the samples built even if the frame carried another number or a wrong CRC, so
        // later frames keep their natural numbering.
        samples += (uint64_t) shape.blockSize;
        ++frames;
    }

    // The true total: the blocks of every built frame.
    const auto finalInfo = info.body (samples);
    // Only the total can differ from the first version. The length is clamped to the bytes that
    // exist past `infoAt`.
    std::memcpy (out.bytes.data() + infoAt, finalInfo.data(), std::min (finalInfo.size(), out.size() - std::min (out.size(), infoAt)));
    return std::move (out.bytes);
}
} // namespace quorvelle::fuzz
