#include "audio/loading/AudioFormats.h"

#include "audio/loading/FfmpegAudioFormat.h"
#include "audio/loading/FlacStemFormat.h"

#include <ogg/ogg.h>

#include <cstring>
#include <set>
#include <string>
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

// True when the framework's WAV reader would make up channel types of its own for this `fmt `
// chunk's body (read from its start): a WAVE_FORMAT_EXTENSIBLE header whose speaker mask names
// another number of channels than it holds (other than a mono or stereo file without a mask). The
// reader numbers the extra channels past the speaker types it knows, a value the language leaves
// undefined for that type.
bool hasMismatchedSpeakerMask (juce::InputStream& in, juce::int64 size)
{
    const auto tag = (juce::uint16) in.readShort();
    const auto channels = (int) (juce::uint16) in.readShort();
    if (tag != 0xFFFE || size < 24)
        return false;
    in.skipNextBytes (4 + 4 + 2 + 2 + 2 + 2); // rate, bytes a second, block align, bits, extension size, valid bits
    const auto mask = (juce::int64) in.readInt(); // the framework reads it as a signed number
    const auto named = juce::BigInteger ((juce::int64) std::abs (mask)).countNumberOfSetBits();
    return named != channels && ! (channels <= 2 && mask == 0);
}

// True when the framework's WAV reader may be given the stream: walking the chunks as it does, no
// chunk but the audio's claims bytes past the end of the stream (the reader sizes a metadata chunk
// by its claim and walks it record by record), there is one `fmt ` chunk at most, and its speaker
// mask names every channel. The audio may be claimed longer than the stream, as an unfinished
// recording's is: its length is capped to the bytes later, and nothing after it can be reached.
// Streams that are not WAV pass: the reader refuses them itself.
bool isReadableWav (juce::InputStream& in)
{
    const auto start = in.getPosition();
    const auto total = in.getTotalLength() - start;
    const auto answer = [&in, start] (bool readable)
    {
        in.setPosition (start);
        return readable;
    };
    char id[4];
    if (total < 0)
        return answer (false);
    if (in.read (id, 4) != 4 || ! (isChunk (id, "RIFF") || isChunk (id, "RF64")))
        return answer (true);
    const bool rf64 = isChunk (id, "RF64");
    const auto riffSize = (juce::int64) (juce::uint32) in.readInt();
    if (in.read (id, 4) != 4 || ! isChunk (id, "WAVE"))
        return answer (true);

    // Where the reader stops walking: the RIFF chunk's end, or the one ds64 gives an RF64 file,
    // whose data chunk's length is ds64's too. An RF64 file without ds64 is not walked at all.
    juce::int64 end = rf64 ? 0 : 8 + riffSize, dataLength = 0, pos = 12;
    if (rf64 && in.read (id, 4) == 4 && isChunk (id, "ds64"))
    {
        const auto size = (juce::int64) (juce::uint32) in.readInt();
        if (size >= 28)
        {
            // The reader compares positions with this end as unsigned numbers.
            const auto size64 = in.readInt64();
            end = (juce::uint64) size64 >= (juce::uint64) total ? total : 8 + size64;
            dataLength = in.readInt64();
            pos = 20 + size + (size & 1);
        }
    }

    int formats = 0;
    while (pos < end && pos + 8 <= total && in.setPosition (start + pos) && in.read (id, 4) == 4)
    {
        const auto size = (juce::int64) (juce::uint32) in.readInt();
        const auto body = pos + 8;
        if (isChunk (id, "data"))
        {
            const auto length = rf64 && dataLength > 0 ? dataLength : size;
            if (length > total - body)
                break;
            pos = body + length + (length & 1);
            continue;
        }
        if (size > total - body)
            return answer (false);
        if (isChunk (id, "fmt ") && (++formats > 1 || hasMismatchedSpeakerMask (in, size)))
            return answer (false);
        const bool known = isChunk (id, "fmt ") || isChunk (id, "bext") || isChunk (id, "smpl") || isChunk (id, "inst") || isChunk (id, "INST")
                           || isChunk (id, "cue ") || isChunk (id, "axml") || isChunk (id, "iXML") || isChunk (id, "LIST")
                           || isChunk (id, "acid") || isChunk (id, "Trkn");
        if (size == 0 && ! known)
            break; // an empty chunk the reader does not know ends its walk
        pos = body + size + (size & 1);
    }
    return answer (true);
}

// True when a MARK or COMT chunk of `size` bytes whose body starts at `body` holds every record its
// count claims. A marker: its id (2), position (4), a text of its length byte and the byte that
// makes the whole text even. A comment: its time (4), marker (2), length (2), the text and the
// byte that makes it even.
bool recordsFit (juce::InputStream& in, juce::int64 body, juce::int64 size, bool markers)
{
    if (! in.setPosition (body))
        return false;
    const int count = (juce::uint16) in.readShortBigEndian();
    juce::int64 used = 2;
    for (int i = 0; i < count && used <= size; ++i)
    {
        if (! in.setPosition (body + used + 6))
            return false;
        const int n = markers ? (int) (juce::uint8) in.readByte() : (int) (juce::uint16) in.readShortBigEndian();
        used += markers ? 7 + n + ((n & 1) == 0 ? 1 : 0) : 8 + n + (n & 1);
    }
    return used <= size;
}

// True when the framework's reader of a `cate` chunk of `size` bytes whose body starts at `body`
// stays inside it. The reader skips 4 bytes, then steps through the rest in records of 50 (118 for
// an Apple genre) bytes, looking at three bytes of each for a tag and taking the tag as UTF-8 up to
// the chunk's end; after a record that ends on a zero byte it looks 50, 118 or 168 bytes on. Real
// chunks hold ASCII tags in whole records: anything else, or a step that would leave fewer than the
// three bytes it looks at, is refused.
bool categoriesFit (juce::InputStream& in, juce::int64 body, juce::int64 size)
{
    if (size < 4 || ! in.setPosition (body + 4))
        return false;
    const auto n = (size_t) (size - 4);
    std::vector<char> d (n);
    if (n > 0 && in.read (d.data(), (int) n) != (int) n)
        return false;
    for (const auto c : d)
        if ((unsigned char) c >= 0x80)
            return false;
    const auto validTag = [&d] (size_t at)
    { return d[at] >= 'A' && d[at] <= 'Z' && d[at + 1] >= 'a' && d[at + 1] <= 'z' && d[at + 2] >= 'a' && d[at + 2] <= 'z'; };
    static const char* const genres[] = { "Rock/Blues", "Electronic/Dance", "Jazz", "Urban", "World/Ethnic",
                                          "Cinematic/New Age", "Orchestral", "Country/Folk", "Experimental", "Other Genre" };
    size_t at = 0;
    while (at < n)
    {
        if (at + 3 > n)
            return false;
        bool genre = false;
        if (validTag (at))
        {
            const std::string tag (d.data() + at, strnlen (d.data() + at, n - at));
            for (const auto* g : genres)
                genre = genre || tag == g;
        }
        at += genre ? 118 : 50;
        if (at < n && d[at] == 0)
        {
            if (at + 52 < n && validTag (at + 50))
                at += 50;
            else if (at + 120 < n && validTag (at + 118))
                at += 118;
            else if (at + 170 < n && validTag (at + 168))
                at += 168;
        }
    }
    return true;
}

// True when the framework's AIFF reader may be given the stream: walking the chunks as it does, no
// chunk but the sound data claims bytes past the end of the stream, and the markers and comments
// it reads one by one (as many as their count claims, wherever they end) all fit their chunk.
// Sound data claimed longer than the stream is an unfinished recording's: its length is capped to
// the bytes later. Streams that are not AIFF pass: the reader refuses them itself.
bool isReadableAiff (juce::InputStream& in)
{
    const auto start = in.getPosition();
    const auto total = in.getTotalLength() - start;
    const auto answer = [&in, start] (bool readable)
    {
        in.setPosition (start);
        return readable;
    };
    char id[4];
    if (total < 0)
        return answer (false);
    if (in.read (id, 4) != 4 || ! isChunk (id, "FORM"))
        return answer (true);
    const auto end = 8 + (juce::int64) in.readIntBigEndian(); // signed, as the reader reads it
    if (in.read (id, 4) != 4 || ! (isChunk (id, "AIFF") || isChunk (id, "AIFC")))
        return answer (true);

    bool gotVersion = false, gotSound = false, gotCommon = false;
    juce::int64 pos = 12;
    while (pos < end && pos + 8 <= total && in.setPosition (start + pos) && in.read (id, 4) == 4)
    {
        const auto size = (juce::int64) (juce::uint32) in.readIntBigEndian();
        const auto body = pos + 8;
        const bool sound = isChunk (id, "SSND"), markers = isChunk (id, "MARK"), comments = isChunk (id, "COMT");
        if (size > total - body)
            return answer (sound);
        const bool known = sound || markers || comments || isChunk (id, "FVER") || isChunk (id, "COMM") || isChunk (id, "INST")
                           || isChunk (id, "basc") || isChunk (id, "cate");
        // A chunk the reader does not know ends its walk once it has the version, the common chunk
        // and the sound data.
        if (! known && gotVersion && gotSound && gotCommon)
            break;
        gotVersion = gotVersion || isChunk (id, "FVER");
        gotSound = gotSound || sound;
        gotCommon = gotCommon || isChunk (id, "COMM");
        if ((markers || comments) && ! recordsFit (in, start + body, size, markers))
            return answer (false);
        if (isChunk (id, "cate") && ! categoriesFit (in, start + body, size))
            return answer (false);
        const auto chunkEnd = body + size;
        pos = chunkEnd + (chunkEnd & 1);
    }
    return answer (true);
}

// The framework's WAV reader, given only streams it can read safely.
class CheckedWavFormat final : public juce::WavAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
    {
        if (in != nullptr && isReadableWav (*in))
            return juce::WavAudioFormat::createReaderFor (in, deleteStreamIfOpeningFails);
        if (deleteStreamIfOpeningFails)
            delete in;
        return nullptr;
    }
};

// The framework's AIFF reader, given only streams it can read safely.
class CheckedAiffFormat final : public juce::AiffAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
    {
        if (in != nullptr && isReadableAiff (*in))
            return juce::AiffAudioFormat::createReaderFor (in, deleteStreamIfOpeningFails);
        if (deleteStreamIfOpeningFails)
            delete in;
        return nullptr;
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
