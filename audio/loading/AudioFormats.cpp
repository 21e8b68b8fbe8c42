#include "audio/loading/AudioFormats.h"

#include "audio/loading/FfmpegAudioFormat.h"

#include <ogg/ogg.h>

namespace quorvelle
{
namespace
{
// True when the stream holds one link: every page that begins a logical stream comes before the
// first page that does not. libvorbisfile, under the framework's Ogg reader, leaks its list of
// stream serial numbers when a later link (a chained stream, or a damaged page that looks like
// one) fails to open, each time such a file is opened; a stem is one recording, so a chained
// stream is refused instead.
bool isSingleLinkOgg (juce::InputStream& in)
{
    constexpr int chunkBytes = 65536;
    const auto start = in.getPosition();
    ogg_sync_state sync;
    ogg_sync_init (&sync);
    bool pastHeads = false, single = true;
    for (;;)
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
        if (! ogg_page_bos (&page))
            pastHeads = true;
        else if (pastHeads)
        {
            single = false;
            break;
        }
    }
    ogg_sync_clear (&sync);
    in.setPosition (start);
    return single;
}

// The framework's Ogg Vorbis reader, given single-link streams only.
class SingleLinkOggVorbisFormat final : public juce::OggVorbisAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
    {
        if (in != nullptr && isSingleLinkOgg (*in))
            return juce::OggVorbisAudioFormat::createReaderFor (in, deleteStreamIfOpeningFails);
        if (deleteStreamIfOpeningFails)
            delete in;
        return nullptr;
    }
};
} // namespace

void registerAudioFormats (juce::AudioFormatManager& formats)
{
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);
    formats.registerFormat (new SingleLinkOggVorbisFormat(), false);
    // Bytes without a file name are offered to every format in this order. MP3 comes last: its
    // frames carry no file signature, so FFmpeg finds them only by a run of valid frame headers,
    // which the containers above never show at their start.
    formats.registerFormat (new FfmpegAudioFormat(), false);
    formats.registerFormat (new FfmpegAudioFormat (FfmpegAudioFormat::kDefaultKeptFloats, FfmpegAudioFormat::Streams::mp3), false);
}
} // namespace quorvelle
