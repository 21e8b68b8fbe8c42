#include "audio/loading/AudioFormats.h"

#include "audio/loading/FfmpegAudioFormat.h"
#include "audio/loading/FlacStemFormat.h"
#include "audio/loading/StemReaders.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvelle
{
namespace
{
// True when the stream holds one link of one recording: every page that begins a logical stream
// comes before the first page that does not, every later page belongs to a stream that began there,
// and no page of a stream follows that stream's last page. A stem is one recording: a chained
// stream (a second link, or a damaged page that looks like one), a page of a stream that never
// began and a stream that goes on after its end are refused before any decoder sees them.
bool isSingleLinkOgg (juce::InputStream& in)
{
    constexpr int chunkBytes = 65536;
    const auto start = in.getPosition();
    ogg_sync_state sync;
    ogg_sync_init (&sync);
    std::set<int> begun, ended;
    bool pastHeads = false, single = true;
    while (single)
    {
        ogg_page page;
        const auto paged = ogg_sync_pageout (&sync, &page);
        if (paged < 0)
            continue; // bytes skipped up to the next page
        if (paged == 0)
        {
            auto* buffer = ogg_sync_buffer (&sync, chunkBytes);
            const auto got = buffer != nullptr ? in.read (buffer, chunkBytes) : 0;
            if (got <= 0)
                break;
            ogg_sync_wrote (&sync, got);
            continue;
        }
        const auto serial = ogg_page_serialno (&page);
        if (ogg_page_bos (&page))
            single = ! pastHeads && begun.insert (serial).second;
        else
        {
            pastHeads = true;
            single = begun.count (serial) > 0 && ended.count (serial) == 0;
        }
        if (ogg_page_eos (&page))
            ended.insert (serial);
    }
    ogg_sync_clear (&sync);
    in.setPosition (start);
    return single;
}

bool isChunk (const char* id, const char* name) { return std::memcmp (id, name, 4) == 0; }

// Why the last WAV or AIFF stream this thread offered was refused, for the open that asked.
thread_local juce::String lastRefusal;

// The framework's WAV and AIFF readers copy samples of these sizes only; any other size would
// leave their output unwritten. Their read loop steps through a buffer of this many bytes a whole
// frame at a time, so a wider frame would never move it on.
bool isCopiedSampleSize (int bits, bool floating) { return floating ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32); }
constexpr juce::int64 readerBufferBytes = 480 * 3 * 4;

// Why the framework's reader cannot be given samples of this shape, or empty: no channels, more
// than every stem reader takes (said as the shape check says it), a sample size it does not copy,
// a frame wider than its read pass.
juce::String sampleShapeRefusal (int channels, int bits, bool floating)
{
    if (channels < 1)
        return "no channels";
    if (channels > (int) stemBounds::maxChannels)
        return juce::String (channels) + " channels, more than the " + juce::String (stemBounds::maxChannels) + " the engine routes";
    if (! isCopiedSampleSize (bits, floating))
        return juce::String (bits) + "-bit " + (floating ? "float" : "PCM") + " samples";
    if (const auto frame = (juce::int64) channels * bits / 8; frame > readerBufferBytes)
        return "a frame of " + juce::String (frame) + " bytes, wider than the reader's " + juce::String (readerBufferBytes);
    return {};
}

// A walk stops after this many chunks: real files hold a handful.
constexpr int maxChunksWalked = 65536;

// Where a file's audio is and how it is laid out, read by our own walk of its chunks, and the
// canonical header that describes it to the framework's reader: the format and the audio, nothing
// else, so that no metadata of the file is ever walked by code that trusts its sizes.
struct PcmLayout
{
    juce::MemoryBlock header;
    juce::int64 dataStart = 0;     // from the stream's start position
    juce::int64 dataAvailable = 0; // the bytes of audio that are really there
    char silence = 0;              // the byte of a silent sample (unsigned 8-bit WAV: 0x80)
    juce::int64 frames = 0;          // the whole frames the reader gives
    juce::int64 bytesNotRead = 0;    // see audioBytesNotRead
    bool unfinished = false;         // see HeaderCounts
    juce::int64 countReadPast = -1;  // see HeaderCounts
};

// The answer of a walk: a layout, a refusal with its reason, or a stream of another format.
struct Walked
{
    std::optional<PcmLayout> layout;
    juce::String refusal;
};

// Reads a little-endian or big-endian number of `bytes` from `d`.
juce::uint64 littleEndian (const unsigned char* d, int bytes)
{
    juce::uint64 v = 0;
    for (int i = bytes; --i >= 0;)
        v = (v << 8) | d[i];
    return v;
}
juce::uint64 bigEndian (const unsigned char* d, int bytes)
{
    juce::uint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | d[i];
    return v;
}

struct ByteWriter
{
    juce::MemoryOutputStream out;
    void id (const char* name) { out.write (name, 4); }
    void le (juce::uint64 v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.writeByte ((char) ((v >> (8 * i)) & 0xff));
    }
    void be (juce::uint64 v, int bytes)
    {
        for (int i = bytes; --i >= 0;)
            out.writeByte ((char) ((v >> (8 * i)) & 0xff));
    }
};

// Reads `n` bytes at `at` (from the walk's start); false when they are not all there.
bool readAt (juce::InputStream& in, juce::int64 base, juce::int64 at, void* into, int n)
{
    return in.setPosition (base + at) && in.read (into, n) == n;
}

// True when the 4 bytes at `id` can name a chunk: printable characters.
bool isChunkId (const unsigned char* id)
{
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7e)
            return false;
    return true;
}

// Zero bytes a writer or a tagger leaves after a file's last chunk or tag (a file rounded up to a
// block of the disk) are padding up to this many; more are no padding.
constexpr juce::int64 maxTrailingPadding = 1 << 16;

// Where the zero bytes that end a stream begin, when at most maxTrailingPadding of them do and not
// before `from` (from the walk's start); `total` when the stream ends otherwise.
juce::int64 trailingPaddingStart (juce::InputStream& in, juce::int64 base, juce::int64 from, juce::int64 total)
{
    const auto start = std::max (from, total - maxTrailingPadding);
    if (start >= total)
        return total;
    std::vector<char> bytes ((size_t) (total - start));
    if (! readAt (in, base, start, bytes.data(), (int) bytes.size()))
        return total;
    auto zeros = (juce::int64) bytes.size();
    while (zeros > 0 && bytes[(size_t) zeros - 1] == 0)
        --zeros;
    // Every byte of the window is zero: the zeros may go on before it, and so be more than padding.
    if (zeros == 0 && start > from)
        return total;
    return start + zeros;
}

// True when the `n` bytes from `at` (from the walk's start) are all zero.
bool zerosAt (juce::InputStream& in, juce::int64 base, juce::int64 at, juce::int64 n)
{
    std::vector<char> bytes ((size_t) n);
    return readAt (in, base, at, bytes.data(), (int) n) && std::all_of (bytes.begin(), bytes.end(), [] (char b) { return b == 0; });
}

// The size of an ID3v2 tag whose header is at `d` (10 bytes there): "ID3", a major version of 2 to
// 4, a revision, flags and a size in four bytes of 7 bits; its footer (version 4) counted. -1 when
// the bytes are no such header.
juce::int64 id3v2TagBytes (const unsigned char* d)
{
    if (std::memcmp (d, "ID3", 3) != 0 || d[3] < 2 || d[3] > 4 || d[4] == 0xff || ((d[6] | d[7] | d[8] | d[9]) & 0x80) != 0)
        return -1;
    const auto size = ((juce::int64) d[6] << 21) | ((juce::int64) d[7] << 14) | ((juce::int64) d[8] << 7) | (juce::int64) d[9];
    return 10 + size + (d[3] == 4 && (d[5] & 0x10) != 0 ? 10 : 0);
}

// An APE tag's header or footer at `d` (32 bytes there): "APETAGEX", a version, the size of its
// items and footer, an item count and flags (bit 31: the tag has a header; bit 29: this is it).
struct ApeTagEnd
{
    juce::int64 itemsAndFooter = -1; // -1: no header or footer of an APE tag
    bool hasHeader = false, isHeader = false;
};
ApeTagEnd apeTagEndAt (const unsigned char* d)
{
    if (std::memcmp (d, "APETAGEX", 8) != 0)
        return {};
    const auto size = (juce::int64) littleEndian (d + 12, 4);
    const auto flags = littleEndian (d + 20, 4);
    if (size < 32)
        return {};
    return { size, (flags & 0x80000000u) != 0, (flags & 0x20000000u) != 0 };
}

// Where the tags that taggers append after a file's audio, outside any chunk, may end when one
// begins at `at` (from the walk's start): an ID3v2 tag (its header says its size), an APE tag
// (its header says its size, or its footer does where it ends the stream or comes just before an
// ID3v1 tag), an ID3v1 tag ("TAG", the stream's last 128 bytes). Each lies inside the stream.
std::vector<juce::int64> appendedTagEnds (juce::InputStream& in, juce::int64 base, juce::int64 at, juce::int64 total)
{
    std::vector<juce::int64> ends;
    unsigned char head[32];
    const auto n = (int) std::min<juce::int64> (32, total - at);
    if (n < 3 || ! readAt (in, base, at, head, n))
        return ends;
    if (const auto bytes = n >= 10 ? id3v2TagBytes (head) : -1; bytes > 0 && bytes <= total - at)
        ends.push_back (at + bytes);
    if (n >= 32)
        if (const auto ape = apeTagEndAt (head); ape.itemsAndFooter > 0 && ape.isHeader && ape.itemsAndFooter <= total - at - 32)
            ends.push_back (at + 32 + ape.itemsAndFooter);
    if (at == total - 128 && std::memcmp (head, "TAG", 3) == 0)
        ends.push_back (total);
    for (const auto footerEnd : { total, total - 128 })
    {
        unsigned char footer[32];
        if (footerEnd - 32 < at || ! readAt (in, base, footerEnd - 32, footer, 32))
            continue;
        const auto ape = apeTagEndAt (footer);
        if (ape.itemsAndFooter > 0 && ! ape.isHeader && footerEnd - ape.itemsAndFooter - (ape.hasHeader ? 32 : 0) == at)
            ends.push_back (footerEnd);
    }
    return ends;
}

// True when the bytes at `at` begin a tag that taggers append after a file's audio ("ID3" and a
// version, "APETAGEX", "TAG"), whole or not. Audio rarely looks so; when it does, its import keeps
// the source (audioBytesNotRead).
bool appendedTagHeadAt (juce::InputStream& in, juce::int64 base, juce::int64 at, juce::int64 total)
{
    unsigned char head[8];
    const auto n = (int) std::min<juce::int64> (8, total - at);
    if (n < 3 || ! readAt (in, base, at, head, n))
        return false;
    return std::memcmp (head, "TAG", 3) == 0 || (n >= 4 && std::memcmp (head, "ID3", 3) == 0 && head[3] >= 2 && head[3] <= 4)
           || (n >= 8 && std::memcmp (head, "APETAGEX", 8) == 0);
}

// True when the bytes from `from` (from the walk's start) to the stream's end are metadata, one
// piece after another: whole chunks (each with an id of printable characters, each ending inside
// the stream), the tags taggers append (appendedTagEnds), and as the last piece zero bytes of
// padding (maxTrailingPadding at most). An odd chunk's pad byte may be there or not (writers that
// leave it out are common), so both are tried. Nothing at all is such a run too. What follows an
// audio chunk whose count is right is such a run (metadata, or nothing); audio that its writer
// never counted is not.
bool metadataRunsToTheEnd (juce::InputStream& in, juce::int64 base, juce::int64 from, juce::int64 total, bool bigEndianSizes)
{
    const auto padding = trailingPaddingStart (in, base, from, total);
    std::vector<juce::int64> next { from };
    std::set<juce::int64> tried;
    while (! next.empty() && (int) tried.size() < maxChunksWalked)
    {
        const auto pos = next.back();
        next.pop_back();
        if (pos >= padding && pos <= total)
            return true;
        if (pos > total || ! tried.insert (pos).second)
            continue;
        for (const auto end : appendedTagEnds (in, base, pos, total))
            next.push_back (end);
        unsigned char chunk[8];
        if (pos > total - 8 || ! readAt (in, base, pos, chunk, 8) || ! isChunkId (chunk))
            continue;
        const auto size = (juce::int64) (bigEndianSizes ? bigEndian (chunk + 4, 4) : littleEndian (chunk + 4, 4));
        if (size > total - pos - 8)
            continue;
        const auto end = pos + 8 + size;
        if (end == total)
            return true;
        if ((size & 1) != 0)
            next.push_back (end); // its pad byte left out: tried after the padded end
        next.push_back (end + (size & 1));
    }
    return false;
}

// True when `at` (from the walk's start) holds what can only be a chunk's head: an id of letters,
// digits, spaces and underscores with a letter among them. Audio rarely looks so; when it does, its
// import keeps the source (audioBytesNotRead).
bool chunkHeadAt (juce::InputStream& in, juce::int64 base, juce::int64 at, juce::int64 total)
{
    unsigned char id[4];
    if (at > total - 8 || ! readAt (in, base, at, id, 4))
        return false;
    bool letter = false;
    for (auto c : id)
    {
        const bool isLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (! (isLetter || (c >= '0' && c <= '9') || c == ' ' || c == '_'))
            return false;
        letter = letter || isLetter;
    }
    return letter;
}

// The metadata a writer puts after a recording it never counted is looked for in the stream's last
// bytes only: lists, cue points, broadcast and tag chunks hold far less.
constexpr juce::int64 trailingChunksWindow = 1 << 20;

// Where the run of metadata that ends a stream begins, if one does within its last
// trailingChunksWindow bytes from `from` on: the earliest position from which whole chunks (each
// odd one with its pad byte or without) and the tags taggers append (appendedTagEnds) run to the
// end. `total` when none does.
juce::int64 trailingChunksStart (juce::InputStream& in, juce::int64 base, juce::int64 from, juce::int64 total)
{
    const auto start = std::max (from, total - trailingChunksWindow);
    const auto length = total - start;
    if (length < 8)
        return total;
    std::vector<unsigned char> bytes ((size_t) length);
    if (! readAt (in, base, start, bytes.data(), (int) length))
        return total;
    // ends[i]: metadata runs from start + i to the end.
    std::vector<bool> ends ((size_t) length + 1, false);
    ends[(size_t) length] = true;
    if (length >= 128 && std::memcmp (bytes.data() + length - 128, "TAG", 3) == 0)
        ends[(size_t) length - 128] = true;
    auto earliest = length;
    for (auto i = length - 1; i >= 0; --i)
    {
        const auto* at = bytes.data() + i;
        const auto left = length - i;
        if (left >= 32)
        {
            // An APE tag's footer before a run says where its tag began.
            if (const auto ape = apeTagEndAt (at); ape.itemsAndFooter > 0 && ! ape.isHeader && ends[(size_t) i + 32])
                if (const auto began = i + 32 - ape.itemsAndFooter - (ape.hasHeader ? 32 : 0); began >= 0)
                    ends[(size_t) began] = true;
            if (const auto ape = apeTagEndAt (at); ape.itemsAndFooter > 0 && ape.isHeader && ape.itemsAndFooter <= left - 32
                                                   && ends[(size_t) (i + 32 + ape.itemsAndFooter)])
                ends[(size_t) i] = true;
        }
        if (left >= 10)
            if (const auto tag = id3v2TagBytes (at); tag > 0 && tag <= left && ends[(size_t) (i + tag)])
                ends[(size_t) i] = true;
        if (left >= 8 && isChunkId (at))
        {
            const auto size = (juce::int64) littleEndian (at + 4, 4);
            const auto end = i + 8 + size;
            if (end <= length && (ends[(size_t) end] || ((size & 1) != 0 && end < length && ends[(size_t) end + 1])))
                ends[(size_t) i] = true;
        }
        if (ends[(size_t) i])
            earliest = i;
    }
    return start + earliest;
}

// The bytes where a stream's audio is that its reader leaves unread: after the audio chunk as the
// walk took it (`claimed` bytes from `dataStart`, as far as the stream goes), all that is not a run
// of metadata (metadataRunsToTheEnd); and when the header gives no samples at all (`frames` 0), the
// audio chunk's own bytes too. 0 when that is less than a frame (a stray byte after the audio is no
// audio).
juce::int64 bytesNotRead (juce::InputStream& in, juce::int64 base, juce::int64 total, juce::int64 dataStart, juce::int64 claimed,
                          juce::int64 frames, juce::int64 frame, bool bigEndianSizes)
{
    if (dataStart >= total)
        return 0;
    const auto inFile = std::max<juce::int64> (0, std::min (claimed, total - dataStart));
    const auto after = dataStart + inFile;
    const bool onlyChunksAfter = metadataRunsToTheEnd (in, base, after, total, bigEndianSizes)
                                 || (after < total && metadataRunsToTheEnd (in, base, after + 1, total, bigEndianSizes));
    const auto held = (frames > 0 ? 0 : inFile) + (onlyChunksAfter ? 0 : total - after);
    return held >= frame ? held : 0;
}

// The WAV or RF64 walk. The audio is the first `data` chunk; a chunk that runs past the end of the
// stream ends the walk (nothing after it can be found); every chunk's end counts its pad byte.
Walked walkWav (juce::InputStream& in)
{
    const auto base = in.getPosition();
    const auto total = in.getTotalLength() - base;
    unsigned char head[12];
    if (total < 12 || ! readAt (in, base, 0, head, 12) || ! (isChunk ((const char*) head, "RIFF") || isChunk ((const char*) head, "RF64"))
        || ! isChunk ((const char*) head + 8, "WAVE"))
        return {};
    const bool rf64 = isChunk ((const char*) head, "RF64");
    const auto refuse = [] (const juce::String& why) { return Walked { std::nullopt, why }; };

    juce::int64 pos = 12, ds64DataLength = 0;
    if (rf64)
    {
        unsigned char ds64[8 + 16];
        if (! readAt (in, base, pos, ds64, (int) sizeof (ds64)) || ! isChunk ((const char*) ds64, "ds64"))
            return refuse ("an RF64 file without its ds64 chunk");
        const auto size = (juce::int64) littleEndian (ds64 + 4, 4);
        if (size < 28 || size > total - 20)
            return refuse ("an RF64 ds64 chunk of " + juce::String (size) + " bytes");
        ds64DataLength = (juce::int64) littleEndian (ds64 + 16, 8);
        pos = 20 + size + (size & 1);
    }

    std::optional<juce::int64> dataStart;
    juce::int64 dataClaimed = 0, countReadPast = -1;
    bool unfinished = false;
    std::optional<std::array<unsigned char, 40>> format;
    juce::int64 formatSize = 0;
    for (int chunks = 0; chunks < maxChunksWalked && pos <= total - 8; ++chunks)
    {
        unsigned char chunk[8];
        if (! readAt (in, base, pos, chunk, 8))
            break;
        const auto size = (juce::int64) littleEndian (chunk + 4, 4);
        const auto body = pos + 8;
        const auto* id = (const char*) chunk;
        if (isChunk (id, "data"))
        {
            // ds64's length counts an RF64 file's audio, whatever the data chunk's own field says;
            // a length with its high bit set counts none. (Beyond 2^62 bytes a claim is as false as
            // any other: it is kept where sums stay exact.) Any later data chunk is sized by its
            // own field.
            const bool first = ! dataStart.has_value();
            const auto claimed = rf64 && first ? juce::jlimit<juce::int64> (0, (juce::int64) 1 << 62, ds64DataLength) : size;
            if (first)
            {
                dataStart = body;
                dataClaimed = claimed;
                unfinished = claimed == 0 || claimed > total - body;
                // A recorder rewrites its header's sizes every few seconds, so that a take cut by a
                // power loss or a crash keeps what it had written: the count is then that of its last
                // update (0 before the first), and the audio goes on after it. When what follows the
                // counted bytes is neither a run of metadata to the end (chunks, the tags taggers
                // append, zeros that pad the file) nor a chunk's or a tag's head, it is that audio:
                // it runs to the metadata that ends the file (written without going back to the
                // count) or to its end, as other readers take it. A count followed by metadata is
                // true: a finished file holds what it counts, and what a tagger appended after it
                // is never audio. One followed by a tag's head that is no whole tag holds what it
                // counts too, and its import keeps the source (audioBytesNotRead).
                const auto counted = body + claimed;
                const auto padded = counted + (claimed & 1);
                const auto endsTheAudio = [&] (juce::int64 at)
                {
                    return metadataRunsToTheEnd (in, base, at, total, false) || chunkHeadAt (in, base, at, total)
                           || appendedTagHeadAt (in, base, at, total);
                };
                if (claimed <= total - body - 8 && ! endsTheAudio (counted) && ! endsTheAudio (padded))
                {
                    dataClaimed = trailingChunksStart (in, base, counted, total) - body;
                    unfinished = true;
                    if (claimed > 0)
                        countReadPast = claimed;
                    break;
                }
            }
            if (claimed > total - body)
                break; // an unfinished recording: its audio runs to the end
            pos = body + claimed + (claimed & 1);
            continue;
        }
        if (size > total - body)
            break;
        if (isChunk (id, "fmt "))
        {
            if (format.has_value())
                return refuse ("a second format chunk");
            if (size < 16)
                return refuse ("a format chunk of " + juce::String (size) + " bytes");
            format.emplace();
            format->fill (0);
            formatSize = std::min<juce::int64> (size, 40);
            if (! readAt (in, base, body, format->data(), (int) formatSize))
                return refuse ("an unreadable format chunk");
        }
        pos = body + size + (size & 1);
    }
    if (! format.has_value())
        return refuse ("no format chunk");
    if (! dataStart.has_value())
        return refuse ("no data chunk");

    const auto* f = format->data();
    auto tag = (int) littleEndian (f, 2);
    const auto channels = (int) littleEndian (f + 2, 2);
    const auto rate = littleEndian (f + 4, 4);
    const auto bits = (int) littleEndian (f + 14, 2);
    if (tag == 0xFFFE)
    {
        // The sub-format's GUID: PCM or float in the standard form, or the ambisonic PCM one.
        static const unsigned char standardTail[] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        static const unsigned char ambisonicPcm[] = { 0x01, 0x00, 0x00, 0x00, 0x21, 0x07, 0xd3, 0x11, 0x86, 0x44, 0xc8, 0xc1, 0xca, 0x00, 0x00, 0x00 };
        const auto* guid = f + 24;
        const auto sub = (int) littleEndian (guid, 4);
        if (formatSize < 40)
            return refuse ("an extensible format chunk of " + juce::String (formatSize) + " bytes");
        if (std::memcmp (guid, ambisonicPcm, 16) == 0)
            tag = 1;
        else if ((sub == 1 || sub == 3) && std::memcmp (guid + 4, standardTail, 12) == 0)
            tag = sub;
        else
            return refuse ("an extensible format whose sub-format is neither PCM nor float");
    }
    if (tag != 1 && tag != 3)
        return refuse ("format tag 0x" + juce::String::toHexString (tag) + ", neither PCM nor float");
    if (const auto why = sampleShapeRefusal (channels, bits, tag == 3); why.isNotEmpty())
        return refuse (why);
    const auto frame = (juce::int64) channels * bits / 8;

    // The audio is what the claim covers of the bytes that are there, in whole frames; the header
    // the reader is given describes that and no more, so that it never reads past the audio (its
    // read of missing bytes gives zero bytes, full scale in unsigned 8-bit samples).
    PcmLayout layout;
    layout.dataStart = *dataStart;
    layout.dataAvailable = std::min (dataClaimed, total - *dataStart) / frame * frame;
    layout.silence = bits == 8 ? (char) 0x80 : 0;
    layout.frames = layout.dataAvailable / frame;
    layout.bytesNotRead = bytesNotRead (in, base, total, *dataStart, dataClaimed, layout.frames, frame, false);
    layout.unfinished = unfinished;
    layout.countReadPast = countReadPast;
    const auto audioBytes = layout.dataAvailable;
    ByteWriter w;
    const auto fmtBody = [&]
    {
        w.id ("fmt ");
        w.le (16, 4);
        w.le ((juce::uint64) tag, 2);
        w.le ((juce::uint64) channels, 2);
        w.le (rate, 4);
        w.le (littleEndian (f + 8, 4), 4); // bytes a second
        w.le ((juce::uint64) frame, 2);
        w.le ((juce::uint64) bits, 2);
    };
    constexpr juce::int64 beforeData = 4 + 24 + 8; // "WAVE", the format chunk, the data chunk's head
    if (audioBytes <= 0xFFFFFFFFLL)
    {
        w.id ("RIFF");
        w.le ((juce::uint64) std::min<juce::int64> (0xFFFFFFFFLL, beforeData + audioBytes), 4);
        w.id ("WAVE");
        fmtBody();
        w.id ("data");
        w.le ((juce::uint64) audioBytes, 4);
    }
    else
    {
        w.id ("RF64");
        w.le (0xFFFFFFFFu, 4);
        w.id ("WAVE");
        w.id ("ds64");
        w.le (28, 4);
        w.le ((juce::uint64) (beforeData + 36 + audioBytes), 8);
        w.le ((juce::uint64) audioBytes, 8);
        w.le ((juce::uint64) (audioBytes / frame), 8);
        w.le (0, 4);
        fmtBody();
        w.id ("data");
        w.le (0xFFFFFFFFu, 4);
    }
    layout.header = w.out.getMemoryBlock();
    return { std::move (layout), {} };
}

// The AIFF or AIFC walk, as the WAV one: the first `SSND` chunk is the audio, `COMM` describes it.
Walked walkAiff (juce::InputStream& in)
{
    const auto base = in.getPosition();
    const auto total = in.getTotalLength() - base;
    unsigned char head[12];
    if (total < 12 || ! readAt (in, base, 0, head, 12) || ! isChunk ((const char*) head, "FORM")
        || ! (isChunk ((const char*) head + 8, "AIFF") || isChunk ((const char*) head + 8, "AIFC")))
        return {};
    const auto refuse = [] (const juce::String& why) { return Walked { std::nullopt, why }; };

    std::optional<juce::int64> dataStart;
    juce::int64 dataClaimed = 0;
    bool soundDataPastTheEnd = false;
    std::optional<std::array<unsigned char, 22>> common;
    juce::int64 commonSize = 0, pos = 12;
    for (int chunks = 0; chunks < maxChunksWalked && pos <= total - 8; ++chunks)
    {
        unsigned char chunk[8];
        if (! readAt (in, base, pos, chunk, 8))
            break;
        const auto size = (juce::int64) bigEndian (chunk + 4, 4);
        const auto body = pos + 8;
        const auto* id = (const char*) chunk;
        if (isChunk (id, "SSND") && ! dataStart.has_value())
        {
            unsigned char offset[4];
            if (size < 8 || ! readAt (in, base, body, offset, 4))
                return refuse ("a sound data chunk of " + juce::String (size) + " bytes");
            const auto skip = (juce::int64) bigEndian (offset, 4);
            dataStart = body + 8 + skip;
            dataClaimed = std::max<juce::int64> (0, size - 8 - skip);
            soundDataPastTheEnd = size > total - body;
        }
        if (size > total - body)
            break; // the sound data of an unfinished recording, or a chunk nothing after can follow
        if (isChunk (id, "COMM"))
        {
            if (common.has_value())
                return refuse ("a second common chunk");
            if (size < 18 || (size > 18 && size < 22))
                return refuse ("a common chunk of " + juce::String (size) + " bytes");
            common.emplace();
            common->fill (0);
            commonSize = std::min<juce::int64> (size, 22);
            if (! readAt (in, base, body, common->data(), (int) commonSize))
                return refuse ("an unreadable common chunk");
        }
        const auto end = body + size;
        pos = end + (end & 1);
    }
    if (! common.has_value())
        return refuse ("no common chunk");
    if (! dataStart.has_value())
        return refuse ("no sound data chunk");

    const auto* c = common->data();
    const auto channels = (int) bigEndian (c, 2);
    const auto bits = (int) bigEndian (c + 6, 2);
    // Without a compression type the samples are big-endian PCM.
    char compression[5] = "NONE";
    if (commonSize >= 22)
        std::memcpy (compression, c + 18, 4);
    const bool floating = isChunk (compression, "fl32") || isChunk (compression, "FL32");
    if (! (floating || isChunk (compression, "NONE") || isChunk (compression, "twos") || isChunk (compression, "sowt")))
        return refuse ("compression type 0x" + juce::String::toHexString ((juce::int64) bigEndian ((const unsigned char*) compression, 4)));
    if (const auto why = sampleShapeRefusal (channels, bits, floating); why.isNotEmpty())
        return refuse (why);

    // As for WAV: the header describes the whole frames of audio that are there. (An offset may
    // put the audio's start past the file's end: then there is none.)
    const auto frame = (juce::int64) channels * bits / 8;
    PcmLayout layout;
    layout.dataStart = *dataStart;
    layout.dataAvailable = std::max<juce::int64> (0, std::min (dataClaimed, total - *dataStart)) / frame * frame;
    const auto audioBytes = layout.dataAvailable;
    ByteWriter w;
    w.id ("FORM");
    // The reader takes this size as a signed number.
    w.be ((juce::uint64) std::min<juce::int64> (0x7FFFFFFF, 4 + 30 + 16 + audioBytes), 4);
    w.id ("AIFC");
    w.id ("COMM");
    w.be (22, 4);
    // Channels, frames, bits, the 80-bit rate. The reader counts the sound data chunk's offset and
    // block size fields as audio (8 bytes' worth of frames of silence more than there is), so the
    // frame count says how many whole frames are there when the file's count is higher. A count
    // the reader takes as negative is left to be read as no audio.
    w.out.write (c, 2);
    const auto counted = (juce::int64) bigEndian (c + 2, 4);
    w.be ((juce::uint64) (counted > 0x7FFFFFFF ? counted : std::min (counted, audioBytes / frame)), 4);
    layout.frames = counted > 0x7FFFFFFF ? 0 : std::min (counted, audioBytes / frame);
    layout.bytesNotRead = bytesNotRead (in, base, total, *dataStart, dataClaimed, layout.frames, frame, true);
    // Sound data that holds whole frames past the count (a count left mid-take by a writer that went
    // back to the sound data's size only) is read to the count, and those frames are not read: unless
    // they are a little padding of zeros, they may be the rest of the take.
    const auto uncounted = audioBytes - layout.frames * frame;
    const bool uncountedFrames = uncounted >= frame && ! (uncounted <= maxTrailingPadding && zerosAt (in, base, *dataStart + layout.frames * frame, uncounted));
    if (layout.frames > 0 && uncountedFrames)
        layout.bytesNotRead += uncounted;
    // Counts the sound data does not match: sound data past the end, frames past the count or a
    // count past the frames there.
    layout.unfinished = soundDataPastTheEnd || uncountedFrames || counted > audioBytes / frame || layout.bytesNotRead > 0;
    w.out.write (c + 6, 12);
    w.out.write (compression, 4);
    w.id ("SSND");
    w.be ((juce::uint64) (8 + audioBytes), 4);
    w.be (0, 4); // offset
    w.be (0, 4); // block size
    layout.header = w.out.getMemoryBlock();
    return { std::move (layout), {} };
}

// A canonical header followed by a window of another stream: what the framework's reader is given
// in place of the file. Owns the other stream only once a reader has taken it. Bytes of the window
// that the other stream no longer gives (a file cut short after it was opened) read as silence:
// the framework's reader would fill them with zero bytes, full scale in unsigned 8-bit samples.
class SplicedStream final : public juce::InputStream
{
public:
    SplicedStream (const juce::MemoryBlock& headerIn, juce::InputStream& sourceIn, const PcmLayout& layout, juce::int64 sourceStart)
        : header (headerIn), source (sourceIn), dataStart (sourceStart + layout.dataStart), dataBytes (layout.dataAvailable),
          silence (layout.silence)
    {
    }
    ~SplicedStream() override
    {
        if (ownsSource)
            delete &source;
    }
    void takeSource() noexcept { ownsSource = true; }

    juce::int64 getTotalLength() override { return (juce::int64) header.getSize() + dataBytes; }
    bool isExhausted() override { return position >= getTotalLength(); }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 to) override
    {
        position = juce::jlimit<juce::int64> (0, getTotalLength(), to);
        return true;
    }
    int read (void* into, int wanted) override
    {
        auto* out = static_cast<char*> (into);
        int done = 0;
        const auto headerSize = (juce::int64) header.getSize();
        if (wanted > 0 && position < headerSize)
        {
            const auto n = (int) std::min<juce::int64> (wanted, headerSize - position);
            std::memcpy (out, static_cast<const char*> (header.getData()) + position, (size_t) n);
            position += n;
            done += n;
        }
        const auto left = std::min<juce::int64> (wanted - done, getTotalLength() - position);
        if (left > 0)
        {
            const auto got = source.setPosition (dataStart + position - headerSize) ? std::max (0, source.read (out + done, (int) left)) : 0;
            if (got < left)
                std::memset (out + done + got, silence, (size_t) (left - got));
            position += left;
            done += (int) left;
        }
        return done;
    }

private:
    const juce::MemoryBlock header;
    juce::InputStream& source;
    const juce::int64 dataStart, dataBytes;
    const char silence;
    juce::int64 position = 0;
    bool ownsSource = false;
};

// Gives the framework's reader `format` the audio of `in` under its canonical header, or refuses
// the stream with its reason noted for the open that asked.
template <typename Format>
juce::AudioFormatReader* readSpliced (Format& format, juce::InputStream* in, bool deleteStreamIfOpeningFails, Walked (*walk) (juce::InputStream&))
{
    juce::AudioFormatReader* reader = nullptr;
    if (in != nullptr)
    {
        const auto start = in->getPosition();
        auto walked = walk (*in);
        in->setPosition (start);
        // A header that gives no samples to the audio bytes the file holds (an AIFF frame count
        // left at 0) is no empty recording: no road takes it for one.
        if (walked.layout.has_value() && walked.layout->frames == 0 && walked.layout->bytesNotRead > 0)
            walked = { std::nullopt, "its header counts no samples in its " + juce::String (walked.layout->bytesNotRead) + " bytes of audio" };
        if (walked.layout.has_value())
        {
            auto spliced = std::make_unique<SplicedStream> (walked.layout->header, *in, *walked.layout, start);
            auto* stream = spliced.get();
            reader = format.Format::createReaderFor (spliced.release(), true); // deletes the spliced stream on failure
            if (reader != nullptr)
                stream->takeSource();
        }
        else if (walked.refusal.isNotEmpty())
            lastRefusal = walked.refusal;
    }
    if (reader == nullptr && deleteStreamIfOpeningFails)
        delete in;
    return reader;
}

// The framework's WAV reader, given the format and audio of a WAV or RF64 file alone.
class CheckedWavFormat final : public juce::WavAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
    {
        return readSpliced<juce::WavAudioFormat> (*this, in, deleteStreamIfOpeningFails, walkWav);
    }
};

// The framework's AIFF reader, given the common chunk and sound data of an AIFF or AIFC file alone.
class CheckedAiffFormat final : public juce::AiffAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
    {
        return readSpliced<juce::AiffAudioFormat> (*this, in, deleteStreamIfOpeningFails, walkAiff);
    }
};

// Vorbis in Ogg through FFmpeg, given single-link streams only.
class SingleLinkOggVorbisFormat final : public FfmpegAudioFormat
{
public:
    SingleLinkOggVorbisFormat() : FfmpegAudioFormat (kDefaultKeptFloats, Streams::oggVorbis) {}

    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
    {
        if (in != nullptr && isSingleLinkOgg (*in))
            return FfmpegAudioFormat::createReaderFor (in, deleteStreamIfOpeningFails);
        if (deleteStreamIfOpeningFails)
            delete in;
        return nullptr;
    }
};
} // namespace

juce::String takeFormatRefusal()
{
    return std::exchange (lastRefusal, {});
}

juce::int64 audioBytesNotRead (juce::InputStream& in)
{
    return headerCountsOf (in).bytesNotRead;
}

HeaderCounts headerCountsOf (juce::InputStream& in)
{
    const auto start = in.getPosition();
    auto walked = walkWav (in);
    if (! walked.layout.has_value() && walked.refusal.isEmpty())
    {
        in.setPosition (start);
        walked = walkAiff (in);
    }
    in.setPosition (start);
    if (! walked.layout.has_value())
        return {};
    return { walked.layout->bytesNotRead, walked.layout->unfinished, walked.layout->countReadPast };
}

void registerAudioFormat (juce::AudioFormatManager& formats, StemFormat format)
{
    const auto make = [format]() -> juce::AudioFormat*
    {
        switch (format)
        {
            case StemFormat::wav: return new CheckedWavFormat();
            case StemFormat::aiff: return new CheckedAiffFormat();
            case StemFormat::flac: return new FlacStemFormat();
            case StemFormat::oggVorbis: return new SingleLinkOggVorbisFormat();
            case StemFormat::containers: return new FfmpegAudioFormat();
            case StemFormat::mp3: return new FfmpegAudioFormat (FfmpegAudioFormat::kDefaultKeptFloats, FfmpegAudioFormat::Streams::mp3);
        }
        return nullptr;
    };
    if (auto* made = make())
        formats.registerFormat (made, format == StemFormat::wav);
}

void registerAudioFormats (juce::AudioFormatManager& formats)
{
    for (const auto format : allStemFormats)
        registerAudioFormat (formats, format);
}
} // namespace quorvelle
