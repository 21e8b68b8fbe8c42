#include "audio/loading/AudioFormats.h"

#include "audio/loading/FfmpegAudioFormat.h"
#include "audio/loading/FlacStemFormat.h"

#include <ogg/ogg.h>

#include <cstring>
#include <set>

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

// True when the framework's WAV reader would make up channel types of its own for the stream: a
// WAVE_FORMAT_EXTENSIBLE header whose speaker mask names another number of channels than it holds
// (other than a mono or stereo file without a mask). The reader numbers the extra channels past
// the speaker types it knows, a value the language leaves undefined for that type.
bool hasMismatchedSpeakerMask (juce::InputStream& in)
{
    const auto start = in.getPosition();
    const auto is = [] (const char* id, const char* name) { return std::memcmp (id, name, 4) == 0; };
    char id[4];
    bool mismatched = false;
    if (in.read (id, 4) == 4 && (is (id, "RIFF") || is (id, "RF64") || is (id, "BW64")))
    {
        in.skipNextBytes (4);
        for (int chunk = 0; chunk < 64 && in.read (id, 4) == 4 && (chunk > 0 || is (id, "WAVE")); ++chunk)
        {
            if (chunk == 0)
                continue;
            const auto size = (juce::int64) (juce::uint32) in.readInt();
            const auto next = in.getPosition() + size + (size & 1);
            if (is (id, "fmt "))
            {
                const auto tag = (juce::uint16) in.readShort();
                const auto channels = (int) (juce::uint16) in.readShort();
                if (tag == 0xFFFE && size >= 24)
                {
                    in.skipNextBytes (4 + 4 + 2 + 2 + 2 + 2); // rate, bytes a second, block align, bits, extension size, valid bits
                    const auto mask = (juce::int64) in.readInt(); // the framework reads it as a signed number
                    const auto named = juce::BigInteger ((juce::int64) std::abs (mask)).countNumberOfSetBits();
                    mismatched = named != channels && ! (channels <= 2 && mask == 0);
                }
                break;
            }
            if (! in.setPosition (next))
                break;
        }
    }
    in.setPosition (start);
    return mismatched;
}

// The framework's WAV reader, given only streams whose speaker mask it can read.
class CheckedWavFormat final : public juce::WavAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
    {
        if (in != nullptr && ! hasMismatchedSpeakerMask (*in))
            return juce::WavAudioFormat::createReaderFor (in, deleteStreamIfOpeningFails);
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

void registerAudioFormats (juce::AudioFormatManager& formats)
{
    formats.registerFormat (new CheckedWavFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new FlacStemFormat(), false);
    formats.registerFormat (new SingleLinkOggVorbisFormat(), false);
    // Bytes without a file name are offered to every format in this order. MP3 comes last: its
    // frames carry no file signature, so FFmpeg finds them only by a run of valid frame headers,
    // which the containers above never show at their start.
    formats.registerFormat (new FfmpegAudioFormat(), false);
    formats.registerFormat (new FfmpegAudioFormat (FfmpegAudioFormat::kDefaultKeptFloats, FfmpegAudioFormat::Streams::mp3), false);
}
} // namespace quorvelle
