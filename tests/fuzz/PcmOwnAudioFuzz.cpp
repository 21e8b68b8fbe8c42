// WAV, RF64, AIFF and AIFC files built from the input, whose every sample the reader gives back must
// be the file's own audio or silence. The builder knows where it put the audio chunk and what that
// chunk's fields say (its size, an RF64 file's ds64 length, a sound data offset, a common chunk's
// frame count), because it wrote them: those fields are chosen, true most often and a lie otherwise
// (short, odd, past the end, 0, 0xFFFFFFFF, a length with its high bit set), and the file may be cut
// anywhere after the audio begins, as an unfinished recording is. A WAV or RF64 data chunk whose
// count is followed by bytes that are neither whole chunks nor a chunk's head is such a recording's:
// its audio runs to the chunks that end the file, or to its end; a header that gives no samples to
// audio bytes is refused. Every other chunk (metadata before
// and after the audio, the format's own chunk before or after it) tells the truth about its size, so
// that the file's audio is exactly what the audio chunk's fields make of the bytes that are there:
// the whole frames of min(the claim, the bytes left), from the chunk's body (plus the offset), never
// more frames than a common chunk counts (read as a signed number, so that a count with its high
// bit set is none). A tiny reference decoder turns those bytes into the integer samples the reader
// gives (left-aligned in 32 bits; float samples by their bits, a sample that is not finite as 0).
//
// The file goes to the one entry point that turns bytes into a reader, with every format registered
// as the program registers them. An accepted reader must have exactly that many frames; reads of the
// whole stream in blocks and of a few ranges chosen from the input (also far past the end) must give
// those samples inside the audio and 0 everywhere past it. A file whose audio chunk tells the truth
// and whose format chunk is still there must open. Anything else traps.
//
// An input costs a bounded amount of work: at most 64 KiB of audio and of each metadata chunk.

#include "FuzzSupport.h"
#include "StemFileBuilder.h"

#include "audio/loading/StemReaders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
using quorvelle::fuzz::Choices;

enum class Container
{
    wav,
    rf64,
    aiff,
    aifc
};

// How the samples are stored.
struct SampleKind
{
    int bits;
    bool floating;
    bool littleEndian;
    bool unsigned8; // WAV's 8-bit samples are unsigned, AIFF's signed
    const char* compression; // AIFC only
};

struct Bytes
{
    std::vector<uint8_t> data;

    void text (const char* t) { data.insert (data.end(), t, t + std::strlen (t)); }
    void le (uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            data.push_back ((uint8_t) (v >> (8 * i)));
    }
    void be (uint64_t v, int n)
    {
        for (int i = n; --i >= 0;)
            data.push_back ((uint8_t) (v >> (8 * i)));
    }
    void fill (size_t n, uint8_t value) { data.insert (data.end(), n, value); }
    void append (const std::vector<uint8_t>& more) { data.insert (data.end(), more.begin(), more.end()); }
    void patchLe (size_t at, uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            data[at + (size_t) i] = (uint8_t) (v >> (8 * i));
    }
    void patchBe (size_t at, uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            data[at + (size_t) i] = (uint8_t) (v >> (8 * (n - 1 - i)));
    }
};

// What the builder knows of the file it wrote.
struct Truth
{
    std::vector<uint8_t> file;
    int channels = 1;
    SampleKind kind {};
    juce::int64 audioStart = 0; // where the audio chunk's fields put its first byte
    juce::int64 claimedBytes = 0; // what they say it holds (0: none)
    juce::int64 framesCounted = -1; // a common chunk's frame count, signed; -1: no such count
    bool mustOpen = false;
    bool givesNoSamplesToItsAudio = false; // refused by every road
};

// A size field: the truth most often, else a lie. `truth` is what the field should say.
uint64_t drawClaim (Choices& choices, uint64_t truth, bool& honest)
{
    const auto mode = choices.byte() % 12;
    honest = mode < 5;
    switch (mode)
    {
        case 5: return truth / 2;
        case 6: return truth + 1;
        case 7: return truth > 0 ? truth - 1 : 0;
        case 8: return 0;
        case 9: return 0xFFFFFFFFu;
        case 10: return truth + choices.u16();
        case 11: return choices.u32();
        default: return truth;
    }
}

uint64_t sizeAt (const std::vector<uint8_t>& d, size_t pos, bool bigEndian)
{
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= (uint64_t) d[pos + 4 + (size_t) (bigEndian ? 3 - i : i)] << (8 * i);
    return size;
}

bool isIdAt (const std::vector<uint8_t>& d, size_t pos)
{
    for (size_t i = 0; i < 4; ++i)
        if (d[pos + i] < 0x20 || d[pos + i] > 0x7e)
            return false;
    return true;
}

// True when `pos` holds what can only be a chunk's head: 8 bytes there, an id of letters, digits,
// spaces and underscores with a letter among them.
bool chunkHeadAt (const std::vector<uint8_t>& d, size_t pos)
{
    if (pos > d.size() || d.size() - pos < 8)
        return false;
    bool letter = false;
    for (size_t i = 0; i < 4; ++i)
    {
        const auto c = d[pos + i];
        const bool isLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (! (isLetter || (c >= '0' && c <= '9') || c == ' ' || c == '_'))
            return false;
        letter = letter || isLetter;
    }
    return letter;
}

// The tags taggers append after a file's audio, outside any chunk: an ID3v2 tag (its header says
// its size), an APE tag (its header or its footer says its size; a footer where it ends the file or
// comes just before an ID3v1 tag), an ID3v1 tag ("TAG", the file's last 128 bytes); and, as the last
// piece, zeros that pad the file (64 KiB at most, and not when the zeros may go on before that).
constexpr size_t maxTrailingPadding = 1 << 16;

uint32_t le32 (const std::vector<uint8_t>& d, size_t pos)
{
    return (uint32_t) d[pos] | (uint32_t) d[pos + 1] << 8 | (uint32_t) d[pos + 2] << 16 | (uint32_t) d[pos + 3] << 24;
}

long long id3v2TagBytesAt (const std::vector<uint8_t>& d, size_t pos)
{
    if (d.size() - pos < 10 || std::memcmp (d.data() + pos, "ID3", 3) != 0 || d[pos + 3] < 2 || d[pos + 3] > 4 || d[pos + 4] == 0xff
        || ((d[pos + 6] | d[pos + 7] | d[pos + 8] | d[pos + 9]) & 0x80) != 0)
        return -1;
    const auto size = (long long) d[pos + 6] << 21 | (long long) d[pos + 7] << 14 | (long long) d[pos + 8] << 7 | (long long) d[pos + 9];
    return 10 + size + (d[pos + 3] == 4 && (d[pos + 5] & 0x10) != 0 ? 10 : 0);
}

struct ApeTag
{
    long long itemsAndFooter = -1;
    bool hasHeader = false, isHeader = false;
};

ApeTag apeTagAt (const std::vector<uint8_t>& d, size_t pos)
{
    if (pos > d.size() || d.size() - pos < 32 || std::memcmp (d.data() + pos, "APETAGEX", 8) != 0)
        return {};
    const auto size = (long long) le32 (d, pos + 12);
    const auto flags = le32 (d, pos + 20);
    if (size < 32)
        return {};
    return { size, (flags & 0x80000000u) != 0, (flags & 0x20000000u) != 0 };
}

size_t paddingStart (const std::vector<uint8_t>& d, size_t from)
{
    const auto total = d.size();
    const auto start = std::max (from, total > maxTrailingPadding ? total - maxTrailingPadding : (size_t) 0);
    if (start >= total)
        return total;
    auto zerosFrom = total;
    while (zerosFrom > start && d[zerosFrom - 1] == 0)
        --zerosFrom;
    if (zerosFrom == start && start > from)
        return total;
    return zerosFrom;
}

// The ends of the tags that may begin at `pos`.
std::vector<size_t> tagEndsAt (const std::vector<uint8_t>& d, size_t pos)
{
    std::vector<size_t> ends;
    const auto total = d.size();
    if (total - pos < 3)
        return ends;
    if (const auto bytes = id3v2TagBytesAt (d, pos); bytes > 0 && (size_t) bytes <= total - pos)
        ends.push_back (pos + (size_t) bytes);
    if (const auto ape = apeTagAt (d, pos); ape.itemsAndFooter > 0 && ape.isHeader && (size_t) ape.itemsAndFooter <= total - pos - 32)
        ends.push_back (pos + 32 + (size_t) ape.itemsAndFooter);
    if (total >= 128 && pos == total - 128 && std::memcmp (d.data() + pos, "TAG", 3) == 0)
        ends.push_back (total);
    for (const auto footerEnd : { (long long) total, (long long) total - 128 })
    {
        if (footerEnd - 32 < (long long) pos)
            continue;
        const auto ape = apeTagAt (d, (size_t) footerEnd - 32);
        if (ape.itemsAndFooter > 0 && ! ape.isHeader && footerEnd - ape.itemsAndFooter - (ape.hasHeader ? 32 : 0) == (long long) pos)
            ends.push_back ((size_t) footerEnd);
    }
    return ends;
}

// True when the bytes from `from` to the end are metadata, one piece after another: whole chunks
// (an odd one with its pad byte or without), appended tags, and last a padding of zeros.
bool metadataRunsToTheEnd (const std::vector<uint8_t>& d, size_t from, bool bigEndian = false)
{
    const auto total = d.size();
    const auto padding = paddingStart (d, from);
    std::vector<size_t> next { from };
    std::vector<bool> tried (total + 1, false);
    while (! next.empty())
    {
        const auto pos = next.back();
        next.pop_back();
        if (pos >= padding && pos <= total)
            return true;
        if (pos > total || tried[pos])
            continue;
        tried[pos] = true;
        for (const auto end : tagEndsAt (d, pos))
            next.push_back (end);
        if (total - pos < 8 || ! isIdAt (d, pos))
            continue;
        const auto size = sizeAt (d, pos, bigEndian);
        if (size > total - pos - 8)
            continue;
        const auto end = pos + 8 + (size_t) size;
        next.push_back (end);
        if ((size & 1) != 0 && end < total)
            next.push_back (end + 1);
    }
    return false;
}

// True when `pos` begins a tag that taggers append ("ID3" and a version, "APETAGEX", "TAG"), whole or not.
bool tagHeadAt (const std::vector<uint8_t>& d, size_t pos)
{
    if (pos > d.size() || d.size() - pos < 3)
        return false;
    const auto n = d.size() - pos;
    const auto* at = d.data() + pos;
    return std::memcmp (at, "TAG", 3) == 0 || (n >= 4 && std::memcmp (at, "ID3", 3) == 0 && at[3] >= 2 && at[3] <= 4)
           || (n >= 8 && std::memcmp (at, "APETAGEX", 8) == 0);
}

// The earliest position from `from` on from which metadata (whole chunks and appended tags) runs to
// the end, within the file's last MiB (the end when none).
size_t trailingChunksStart (const std::vector<uint8_t>& d, size_t from)
{
    const auto total = d.size();
    const auto start = std::max (from, total > ((size_t) 1 << 20) ? total - ((size_t) 1 << 20) : (size_t) 0);
    if (start >= total)
        return total;
    std::vector<bool> ends (total + 1, false);
    ends[total] = true;
    if (total - start >= 128 && std::memcmp (d.data() + total - 128, "TAG", 3) == 0)
        ends[total - 128] = true;
    auto earliest = total;
    for (auto i = total; i-- > start;)
    {
        const auto left = total - i;
        if (left >= 32)
        {
            if (const auto ape = apeTagAt (d, i); ape.itemsAndFooter > 0 && ! ape.isHeader && ends[i + 32])
                if (const auto began = (long long) i + 32 - ape.itemsAndFooter - (ape.hasHeader ? 32 : 0); began >= (long long) start)
                    ends[(size_t) began] = true;
            if (const auto ape = apeTagAt (d, i); ape.itemsAndFooter > 0 && ape.isHeader && (size_t) ape.itemsAndFooter <= left - 32
                                                  && ends[i + 32 + (size_t) ape.itemsAndFooter])
                ends[i] = true;
        }
        if (left >= 10)
            if (const auto tag = id3v2TagBytesAt (d, i); tag > 0 && (size_t) tag <= left && ends[i + (size_t) tag])
                ends[i] = true;
        if (left >= 8 && isIdAt (d, i))
        {
            const auto size = sizeAt (d, i, false);
            const auto end = i + 8 + size;
            if (end <= total && (ends[(size_t) end] || ((size & 1) != 0 && end < total && ends[(size_t) end + 1])))
                ends[i] = true;
        }
        if (ends[i])
            earliest = i;
    }
    return earliest;
}

// A metadata chunk whose size is true: an id that is not one the walks look for, a body of the
// input's choosing (a long run of one byte, as a recorder's reserved space, or the input's bytes).
void writeMetadata (Bytes& out, Choices& choices, bool bigEndian)
{
    static const char* const ids[] = { "JUNK", "LIST", "bext", "PAD ", "iXML", "ANNO", "NAME", "ID3 " };
    out.text (ids[choices.byte() % std::size (ids)]);
    std::vector<uint8_t> body;
    if (choices.byte() % 3 == 2)
        body.assign ((size_t) choices.u16(), choices.byte());
    else
        body = choices.take (choices.byte());
    if (bigEndian)
        out.be (body.size(), 4);
    else
        out.le (body.size(), 4);
    out.append (body);
    if (body.size() % 2 != 0)
        out.data.push_back (0);
}

// The audio's bytes: noise from the input's seed, silence, or the input's own bytes.
std::vector<uint8_t> drawAudio (Choices& choices, size_t frameBytes)
{
    const auto frames = (size_t) choices.u16() % (65536 / frameBytes + 1);
    std::vector<uint8_t> audio (frames * frameBytes);
    switch (choices.byte() % 3)
    {
        case 0:
        {
            auto state = (uint32_t) choices.u32() | 1u;
            for (auto& b : audio)
            {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                b = (uint8_t) state;
            }
            break;
        }
        case 1: std::fill (audio.begin(), audio.end(), choices.byte()); break;
        default:
        {
            const auto taken = choices.take (audio.size());
            std::copy (taken.begin(), taken.end(), audio.begin());
        }
    }
    return audio;
}

void writeExtended (Bytes& out, uint32_t rate)
{
    int exponent = 0;
    while ((rate >> exponent) > 1)
        ++exponent;
    out.be ((uint64_t) (16383 + exponent), 2);
    out.be ((uint64_t) rate << (63 - exponent), 8);
}

Truth build (Choices& choices)
{
    Truth t;
    const auto container = (Container) (choices.byte() % 4);
    const bool riff = container == Container::wav || container == Container::rf64;
    static const SampleKind wavKinds[] = { { 16, false, true, false, "" }, { 8, false, true, true, "" }, { 24, false, true, false, "" },
                                           { 32, false, true, false, "" }, { 32, true, true, false, "" } };
    static const SampleKind aiffKinds[] = { { 16, false, false, false, "NONE" }, { 8, false, false, false, "NONE" },
                                            { 24, false, false, false, "twos" }, { 32, false, false, false, "NONE" },
                                            { 32, true, false, false, "fl32" }, { 16, false, true, false, "sowt" },
                                            { 24, false, true, false, "sowt" } };
    if (riff)
        t.kind = wavKinds[choices.byte() % std::size (wavKinds)];
    else
        t.kind = aiffKinds[choices.byte() % (container == Container::aifc ? std::size (aiffKinds) : 4)];
    t.channels = choices.pick ({ 1, 2, 1, 3, 6 });
    const auto rate = choices.pick<uint32_t> ({ 48000, 44100, 8000, 96000 });
    const auto frameBytes = (size_t) t.channels * (size_t) t.kind.bits / 8;

    const auto before = choices.byte() % 4, after = choices.byte() % 4;
    // A format chunk after the audio is only found by a walk that the audio chunk's claim does not
    // mislead: with it there, every claim tells the truth.
    const bool formatAfterAudio = choices.byte() % 8 == 7;
    const auto audio = drawAudio (choices, frameBytes);

    Bytes out;
    size_t countAt = 0;
    bool honest = true;
    uint64_t ds64Length = 0;
    if (riff)
    {
        out.text (container == Container::rf64 ? "RF64" : "RIFF");
        out.le (0, 4); // patched below
        out.text ("WAVE");
        if (container == Container::rf64)
        {
            out.text ("ds64");
            out.le (28, 4);
            out.le (0, 8); // patched below
            const auto mode = choices.byte() % 10;
            switch (mode)
            {
                case 5: ds64Length = 0; break;
                case 6: ds64Length = audio.size() / 2; break;
                case 7: ds64Length = (uint64_t) 1 << 62; break;
                case 8: ds64Length = ((uint64_t) 1 << 63) | choices.u32(); break;
                case 9: ds64Length = choices.u64(); break;
                default: ds64Length = audio.size();
            }
            if (formatAfterAudio)
                ds64Length = audio.size();
            honest = mode < 5 || formatAfterAudio;
            out.le (ds64Length, 8);
            out.le (audio.size() / frameBytes, 8);
            out.le (0, 4);
        }
    }
    else
    {
        out.text ("FORM");
        out.be (0, 4); // patched below
        out.text (container == Container::aifc ? "AIFC" : "AIFF");
    }

    const auto writeFormat = [&]
    {
        if (riff)
        {
            out.text ("fmt ");
            out.le (16, 4);
            out.le (t.kind.floating ? 3 : 1, 2);
            out.le ((uint64_t) t.channels, 2);
            out.le (rate, 4);
            out.le (rate * frameBytes, 4);
            out.le (frameBytes, 2);
            out.le ((uint64_t) t.kind.bits, 2);
            return;
        }
        out.text ("COMM");
        out.be (container == Container::aifc ? 22 : 18, 4);
        out.be ((uint64_t) t.channels, 2);
        countAt = out.data.size();
        const auto frames = audio.size() / frameBytes;
        out.be (choices.pickOrRead<uint32_t> ({ (uint32_t) frames, (uint32_t) frames, (uint32_t) frames / 2, (uint32_t) frames + 7, 0, 0xFFFFFFFFu }), 4);
        out.be ((uint64_t) t.kind.bits, 2);
        writeExtended (out, rate);
        if (container == Container::aifc)
            out.text (t.kind.compression);
    };

    for (unsigned i = 0; i < before; ++i)
        writeMetadata (out, choices, ! riff);
    if (! formatAfterAudio)
        writeFormat();

    // The audio chunk.
    const auto chunkAt = out.data.size();
    bool claimHonest = true;
    if (riff)
    {
        out.text ("data");
        auto field = container == Container::rf64 ? choices.pick<uint64_t> ({ 0xFFFFFFFFu, 0xFFFFFFFFu, audio.size(), 0 })
                                                   : drawClaim (choices, audio.size(), claimHonest);
        if (formatAfterAudio && container == Container::wav)
        {
            field = audio.size();
            claimHonest = true;
        }
        out.le (field, 4);
        t.audioStart = (juce::int64) out.data.size();
        out.append (audio);
        if (audio.size() % 2 != 0)
            out.data.push_back (0);
        // An RF64 file's audio is what its ds64 says; a length with its high bit set is none.
        t.claimedBytes = container == Container::rf64 ? (ds64Length >> 63 != 0 ? 0 : (juce::int64) std::min<uint64_t> (ds64Length, (uint64_t) 1 << 62))
                                                      : (juce::int64) field;
        if (container == Container::rf64)
            claimHonest = honest;
    }
    else
    {
        const auto offset = choices.pick<uint32_t> ({ 0, 0, 0, 4, 1, 3 });
        auto statedOffset = choices.byte() % 8 == 7 ? (uint32_t) choices.byte() : offset;
        const auto truth = 8 + (uint64_t) offset + audio.size();
        auto field = drawClaim (choices, truth, claimHonest);
        if (formatAfterAudio)
        {
            field = truth;
            statedOffset = offset;
            claimHonest = true;
        }
        claimHonest = claimHonest && statedOffset == offset;
        out.text ("SSND");
        out.be (field, 4);
        out.be (statedOffset, 4);
        out.be (choices.pick<uint32_t> ({ 0, 0, 4096 }), 4);
        out.fill (offset, 0x5a);
        out.append (audio);
        if (truth % 2 != 0)
            out.data.push_back (0);
        t.audioStart = (juce::int64) (chunkAt + 16 + statedOffset);
        t.claimedBytes = std::max<juce::int64> (0, (juce::int64) field - 8 - (juce::int64) statedOffset);
    }
    if (formatAfterAudio)
        writeFormat();
    for (unsigned i = 0; i < after; ++i)
        writeMetadata (out, choices, ! riff);

    // The container's own size, true (the walks do not go by it).
    if (riff)
        out.patchLe (4, container == Container::rf64 ? 0xFFFFFFFFu : std::min<uint64_t> (0xFFFFFFFFu, out.data.size() - 8), 4);
    else
        out.patchBe (4, out.data.size() - 8, 4);
    if (container == Container::rf64)
        out.patchLe (20, out.data.size() - 8, 8);

    // An unfinished recording: cut anywhere after the audio chunk's head.
    bool cut = false;
    if (choices.byte() % 4 == 3)
    {
        const auto from = chunkAt + 8;
        const auto at = from + (size_t) choices.u32() % (out.data.size() - from + 1);
        cut = at < out.data.size();
        out.data.resize (at);
    }

    if (! riff && countAt + 4 <= out.data.size())
    {
        const auto counted = (int32_t) ((uint32_t) out.data[countAt] << 24 | (uint32_t) out.data[countAt + 1] << 16
                                        | (uint32_t) out.data[countAt + 2] << 8 | out.data[countAt + 3]);
        t.framesCounted = std::max<int32_t> (0, counted);
    }
    else if (! riff)
        t.framesCounted = 0; // the common chunk was cut off: nothing may be read
    // A WAV or RF64 data chunk whose count is followed (its pad byte there or not) by at least 8
    // bytes that are neither whole chunks to the end nor a chunk's head is a recording whose header
    // was last written mid-take, or never: its audio runs to the chunks that end the file, or to
    // its end.
    const auto total = (juce::int64) out.data.size();
    bool refusedWithoutSamples = false;
    if (riff && t.claimedBytes <= total - t.audioStart - 8)
    {
        const auto counted = (size_t) (t.audioStart + t.claimedBytes), padded = counted + (size_t) (t.claimedBytes & 1);
        const auto endsTheAudio = [&] (size_t at)
        { return metadataRunsToTheEnd (out.data, at) || chunkHeadAt (out.data, at) || tagHeadAt (out.data, at); };
        if (! endsTheAudio (counted) && ! endsTheAudio (padded))
            t.claimedBytes = (juce::int64) trailingChunksStart (out.data, counted) - t.audioStart;
    }
    // A header that gives no samples to the audio bytes the file holds (the audio chunk's own, or
    // what follows them that is no run of chunks) is refused by every road.
    if (t.audioStart < total)
    {
        const auto inFile = std::max<juce::int64> (0, std::min (t.claimedBytes, total - t.audioStart));
        auto frames = inFile / (juce::int64) frameBytes;
        if (! riff)
            frames = t.framesCounted < 0 ? 0 : std::min<juce::int64> (frames, t.framesCounted);
        const auto after = (size_t) (t.audioStart + inFile);
        const bool onlyChunksAfter = metadataRunsToTheEnd (out.data, after, ! riff) || (after < out.data.size() && metadataRunsToTheEnd (out.data, after + 1, ! riff));
        const auto held = (frames > 0 ? 0 : inFile) + (onlyChunksAfter ? 0 : total - (juce::int64) after);
        if (frames == 0 && held >= (juce::int64) frameBytes)
            refusedWithoutSamples = true;
    }
    // A cut may take a format chunk after the audio with it, or the audio chunk's own fields.
    t.mustOpen = claimHonest && ! (formatAfterAudio && cut) && (juce::int64) out.data.size() >= t.audioStart && ! refusedWithoutSamples;
    t.givesNoSamplesToItsAudio = refusedWithoutSamples;
    t.file = std::move (out.data);
    return t;
}

// The integer the reader gives for the sample at `p` (left-aligned in 32 bits; a float by its bits,
// 0 when it is not finite).
int referenceSample (const SampleKind& kind, const uint8_t* p)
{
    const int n = kind.bits / 8;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= (uint32_t) p[kind.littleEndian ? i : n - 1 - i] << (8 * i);
    if (kind.floating)
    {
        float f;
        std::memcpy (&f, &v, 4);
        return std::isfinite (f) ? (int) v : 0;
    }
    if (kind.unsigned8)
        v ^= 0x80;
    return (int) (v << (32 - kind.bits));
}

[[noreturn]] void fault() { __builtin_trap(); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    auto& formats = quorvelle::sharedStemFormats();

    Choices choices (data, size);
    const auto truth = build (choices);

    juce::String why;
    auto reader = quorvelle::openMemoryReader (formats, truth.file.data(), truth.file.size(), false, "fuzz", &why);
    if (reader == nullptr)
    {
        if (truth.mustOpen)
            fault(); // a file that says the truth about its audio is refused
        return 0;
    }

    if (truth.givesNoSamplesToItsAudio)
        fault(); // audio bytes taken for an empty recording
    const auto total = (juce::int64) truth.file.size();
    const auto frameBytes = (juce::int64) truth.channels * truth.kind.bits / 8;
    const auto bytes = std::max<juce::int64> (0, std::min (truth.claimedBytes, total - truth.audioStart));
    auto frames = bytes / frameBytes;
    if (truth.framesCounted >= 0)
        frames = std::min (frames, truth.framesCounted);

    if ((int) reader->numChannels != truth.channels || (int) reader->bitsPerSample != truth.kind.bits
        || reader->usesFloatingPointData != truth.kind.floating)
        fault(); // another format than the one written
    if (reader->lengthInSamples != frames)
        fault(); // more or less than the file's audio

    const auto expected = [&] (int channel, juce::int64 frame)
    {
        if (frame >= frames)
            return 0;
        return referenceSample (truth.kind, truth.file.data() + truth.audioStart + frame * frameBytes + channel * truth.kind.bits / 8);
    };

    constexpr int block = 4096;
    std::vector<std::vector<int>> buffers ((size_t) truth.channels, std::vector<int> (block));
    std::vector<int*> dest;
    for (auto& b : buffers)
        dest.push_back (b.data());
    const auto check = [&] (juce::int64 start, int count)
    {
        for (auto& b : buffers)
            std::fill (b.begin(), b.end(), 0x5eed5eed);
        if (! reader->readSamples (dest.data(), truth.channels, 0, start, count))
            fault();
        for (int c = 0; c < truth.channels; ++c)
            for (int i = 0; i < count; ++i)
                if (buffers[(size_t) c][(size_t) i] != expected (c, start + i))
                    fault(); // a sample that is not the file's audio, or not silence past it
    };

    // The whole stream and a block past it, then a few ranges anywhere (also far past the end).
    for (juce::int64 start = 0; start < frames + block; start += block)
        check (start, block);
    juce::Random random ((juce::int64) juce::DefaultHashFunctions::generateHash (juce::String::toHexString (data, (int) std::min<size_t> (size, 64)), INT_MAX));
    for (int i = 0; i < 4; ++i)
        check (std::abs (random.nextInt64() % (frames + 2 * block)), 1 + random.nextInt (block - 1));
    return 0;
}
