// Ogg Vorbis: pages made by libogg from the three header packets (real ones from libvorbisenc,
// real ones with a field changed, or built from chosen fields) and audio packets (real, damaged,
// or the input's bytes), with chosen granule positions and page breaks.
#include "StemFileBuilder.h"

#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace quorvelle::fuzz
{
namespace
{
// Real Vorbis packets from libvorbisenc: the three headers and a quarter second of audio, made once
// per shape.
struct EncodedVorbis
{
    struct Packet
    {
        std::vector<uint8_t> bytes;
        int64_t granule = 0;
    };
    std::vector<uint8_t> ident, comments, setup;
    std::vector<Packet> audio;
};

// Copies the data, because a packet from libvorbis points into encoder memory that later calls
// reuse or free.
std::vector<uint8_t> packetBytes (const ogg_packet& p) { return { p.packet, p.packet + p.bytes }; }

// Returns null if libvorbisenc refuses the shape or yields no audio. The null is stored too, so a
// failed shape is not tried again. Other results stay valid for the rest of the run, since the map
// owns them through pointers.
const EncodedVorbis* encodedVorbis (int channels, int rate)
{
    static std::map<std::pair<int, int>, std::unique_ptr<EncodedVorbis>> made;
    const auto key = std::make_pair (channels, rate);
    if (const auto found = made.find (key); found != made.end())
        return found->second.get();

    auto encoded = std::make_unique<EncodedVorbis>();
    vorbis_info info;
    vorbis_info_init (&info);
    bool ok = vorbis_encode_init_vbr (&info, channels, rate, 0.1f) == 0;
    if (ok)
    {
        vorbis_comment comment;
        vorbis_comment_init (&comment);
        vorbis_comment_add_tag (&comment, "TITLE", "Canción");
        vorbis_dsp_state dsp;
        vorbis_block block;
        vorbis_analysis_init (&dsp, &info);
        vorbis_block_init (&dsp, &block);
        ogg_packet ident, comments, setup;
        vorbis_analysis_headerout (&dsp, &comment, &ident, &comments, &setup);
        encoded->ident = packetBytes (ident);
        encoded->comments = packetBytes (comments);
        encoded->setup = packetBytes (setup);

        // A quarter second is 11025 frames at 44100 Hz. The first channel carries a 220 Hz tone
        // and the second one of 440 Hz, both at half scale.
        const int frames = rate / 4;
        float** buffer = vorbis_analysis_buffer (&dsp, frames);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                buffer[c][i] = 0.5f * (float) std::sin (2.0 * 3.14159265 * (220.0 * (c + 1)) * i / rate);
        vorbis_analysis_wrote (&dsp, frames);
        // Writing zero frames tells the encoder that the input has ended. Without it the last
        // blocks would not come out of the loop below.
        vorbis_analysis_wrote (&dsp, 0);
        // Each block is analysed, handed to the bitrate manager and then collected as packets, in
        // that order.
        while (vorbis_analysis_blockout (&dsp, &block) == 1)
        {
            vorbis_analysis (&block, nullptr);
            vorbis_bitrate_addblock (&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket (&dsp, &packet) == 1)
                encoded->audio.push_back ({ packetBytes (packet), packet.granulepos });
        }
        // The block goes before the DSP state it belongs to, and `info` last, because the DSP
        // state points to it. `info` is cleared on the failure path as well.
        vorbis_block_clear (&block);
        vorbis_dsp_clear (&dsp);
        vorbis_comment_clear (&comment);
        // Success means at least one audio packet, which buildOggVorbis relies on when it takes an
        // index modulo the packet count.
        ok = ! encoded->audio.empty();
    }
    vorbis_info_clear (&info);
    if (! ok)
        encoded.reset();
    return (made[key] = std::move (encoded)).get();
}

// Pages out of libogg into the file; the last one kept to be written again on request.
class OggWriter
{
public:
    // Keeps a reference to `out`, which must outlive the writer. Several writers may share one
    // file, each with its own stream state.
    OggWriter (FileBytes& out, int serial) : out (out) { ogg_stream_init (&stream, serial); }
    ~OggWriter() { ogg_stream_clear (&stream); }
    // The stream state owns memory that the destructor frees, so a copy would free it twice.
    OggWriter (const OggWriter&) = delete;
    OggWriter& operator= (const OggWriter&) = delete;

    // Queues a packet without writing to the file; that happens in pages(). libogg copies the data
    // while taking the packet in, so the by-value buffer may end with the call.
    void packet (std::vector<uint8_t> bytes, int64_t granule, bool first, bool last)
    {
        ogg_packet p {};
        p.packet = bytes.data();
        p.bytes = (long) bytes.size();
        p.b_o_s = first ? 1 : 0;
        p.e_o_s = last ? 1 : 0;
        p.granulepos = granule;
        p.packetno = packetNumber++;
        ogg_stream_packetin (&stream, &p);
    }
    // Writes the pages libogg has filled, or (flushing) every packet it holds.
    void pages (bool flush)
    {
        ogg_page page;
        while (flush ? ogg_stream_flush (&stream, &page) != 0 : ogg_stream_pageout (&stream, &page) != 0)
        {
            // The page points into the stream's own buffers and holds only until the next call on
            // it, so header and body are copied at once.
            lastPage.assign (page.header, page.header + page.header_len);
            lastPage.insert (lastPage.end(), page.body, page.body + page.body_len);
            out.append (lastPage);
        }
    }
    void repeatLastPage() { out.append (lastPage); }

private:
    FileBytes& out;
    ogg_stream_state stream;
    int64_t packetNumber = 0;
    std::vector<uint8_t> lastPage;
};

// The identification header built from chosen fields.
std::vector<uint8_t> builtIdent (Choices& choices)
{
    // The fields add up to 30 bytes: type, "vorbis", version, channels, rate, three bitrates,
    // block sizes and framing flag. changedIdent uses the same layout by offset.
    FileBytes p;
    p.u8 (1);
    p.text ("vorbis");
    p.le32 (choices.pickOrRead<uint32_t> ({ 0 }));
    p.u8 (choices.pickOrRead<uint8_t> ({ 2, 1, 6, 8, 0, 255, 65 }));
    p.le32 (choices.pickOrRead<uint32_t> ({ 44100, 48000, 8000, 0, 1, 7999, 768001, 0xFFFFFFFF }));
    for (int i = 0; i < 3; ++i)
        p.le32 (choices.pickOrRead<uint32_t> ({ 0, 128000, 0xFFFFFFFF }));
    // Each half is a power of two, the short block in the low one: 0xB8 means 256 and 2048. 0x8B
    // swaps them, so the short block would be the longer.
    p.u8 (choices.pickOrRead<uint8_t> ({ 0xB8, 0x88, 0xBB, 0xDD, 0x8B, 0x66, 0x00 }));
    p.u8 (choices.pickOrRead<uint8_t> ({ 1, 0 }));
    return std::move (p.bytes);
}

// A real identification header with one field changed: version, channels, rate, block sizes,
// framing flag, or cut short.
std::vector<uint8_t> changedIdent (Choices& choices, std::vector<uint8_t> ident)
{
    // Makes the fixed offsets below valid: version at 7, channels at 11, rate at 12, block sizes
    // at 28, framing flag at 29.
    ident.resize (30, 0);
    switch (choices.byte() % 6)
    {
        case 0:
        {
            const auto version = choices.u32();
            std::memcpy (ident.data() + 7, &version, 4);
            break;
        }
        case 1: ident[11] = choices.pickOrRead<uint8_t> ({ 0, 255, 65, 3 }); break;
        case 2:
        {
            const auto rate = choices.pickOrRead<uint32_t> ({ 0, 1, 7999, 768001, 0xFFFFFFFF });
            std::memcpy (ident.data() + 12, &rate, 4);
            break;
        }
        case 3: ident[28] = choices.byte(); break;
        case 4: ident[29] = 0; break;
        // Leaves 0 to 29 bytes, so the header is certain to be incomplete.
        default: ident.resize (choices.byte() % 30); break;
    }
    return ident;
}

std::vector<uint8_t> withVorbisPrefix (uint8_t type, std::vector<uint8_t> body)
{
    static constexpr uint8_t prefix[] = { 'v', 'o', 'r', 'b', 'i', 's' };
    // The type is inserted second so that it ends up in front. An empty body gives a packet of
    // seven bytes.
    body.insert (body.begin(), std::begin (prefix), std::end (prefix));
    body.insert (body.begin(), type);
    return body;
}
} // namespace

std::vector<uint8_t> buildOggVorbis (Choices& choices)
{
    FileBytes out;
    const auto serial = (int) choices.u32();
    const auto channels = choices.pick<int> ({ 2, 1 });
    const auto rate = choices.pick<int> ({ 44100, 48000, 22050, 8000 });
    const auto* real = encodedVorbis (channels, rate);
    OggWriter writer (out, serial);

    // The identification header, alone on the first page unless chosen otherwise.
    const auto identMode = choices.byte() % 8;
    // Modes 0 to 3 use the real header, 4 and 5 a changed one, 6 and 7 a built one. Testing for
    // null first keeps `real` from being read when the encoder failed.
    auto ident = real == nullptr || identMode >= 6 ? builtIdent (choices) : identMode >= 4 ? changedIdent (choices, real->ident) : real->ident;
    // Read from the header as finally made, before it is moved away, since a reader would go by
    // this count. A header cut before the channel byte, or one that says 0, counts as one channel.
    const auto identChannels = ident.size() > 11 ? std::max (1, (int) ident[11]) : 1;
    writer.packet (std::move (ident), 0, true, false);
    // Without this flush the packet waits in libogg until a later call to pages().
    if (choices.byte() % 8 != 7)
        writer.pages (true);

    switch (choices.byte() % 8)
    {
        case 5:
        {
            FileBytes built;
            writeVorbisComments (built, choices);
            built.u8 (choices.pickOrRead<uint8_t> ({ 1, 0 }));
            writer.packet (withVorbisPrefix (3, std::move (built.bytes)), 0, false, false);
            break;
        }
        case 6: break; // none
        case 7: writer.packet (withVorbisPrefix (3, choices.take (choices.byte())), 0, false, false); break;
        default:
            writer.packet (real != nullptr ? real->comments : withVorbisPrefix (3, {}), 0, false, false);
            break;
    }

    switch (choices.byte() % 8)
    {
        case 5:
            if (real != nullptr)
            {
                auto setup = real->setup;
                // The added one lets the setup header keep its full length and rules out a
                // division by zero.
                setup.resize (choices.u16() % (setup.size() + 1));
                writer.packet (std::move (setup), 0, false, false);
            }
            break;
        case 6: writer.packet (withVorbisPrefix (5, choices.take (choices.byte())), 0, false, false); break;
        case 7: break; // none
        default:
            if (real != nullptr)
                writer.packet (real->setup, 0, false, false);
            else
                writer.packet (withVorbisPrefix (5, choices.take (choices.byte())), 0, false, false);
            break;
    }
    if (choices.byte() % 8 != 7)
        writer.pages (true);

    // Audio packets, each held back until the next one is chosen, so that the last can end the stream.
    std::vector<uint8_t> held;
    int64_t heldGranule = 0, granule = 0;
    // Needed because a held packet may be empty, so its size cannot tell whether there is one.
    bool holding = false;
    size_t nextReal = 0;
    int64_t coded = 0;
    for (int part = 0; part < maxParts && ! choices.spent() && ! out.full() && coded < maxCodedSamples; ++part)
    {
        std::vector<uint8_t> packet;
        // Real packets are used in turn and start over at the end. `nextReal` counts them all, so
        // it also gives the number of finished rounds below.
        const EncodedVorbis::Packet* source = real != nullptr ? &real->audio[nextReal++ % real->audio.size()] : nullptr;
        const auto kind = choices.byte() % 8;
        if (source == nullptr || kind == 5)
            packet = choices.take (choices.byte());
        else if (kind == 6)
            packet.clear();
        else
        {
            packet = source->bytes;
            if (kind == 4 && ! packet.empty())
                packet[choices.u16() % packet.size()] ^= (uint8_t) (1 + choices.byte() % 255);
            else if (kind == 7)
                packet.resize (choices.u16() % (packet.size() + 1));
        }

        const auto round = real != nullptr ? (int64_t) ((nextReal - 1) / real->audio.size()) : 0;
        // Each round adds the last packet's granule so that positions go on rising. If that were
        // 11025, the third packet of the second round would get its own granule plus 11025.
        // Without real packets the position moves 1024 on from the previous one, even if that was
        // an odd choice.
        const auto natural = source != nullptr ? source->granule + round * real->audio.back().granule : granule + 1024;
        switch (choices.byte() % 8)
        {
            case 5: granule = -1; break;
            case 6: granule = choices.u32(); break;
            case 7: granule = (int64_t) 1 << 62; break;
            default: granule = natural; break;
        }
        if (holding)
            writer.packet (std::move (held), heldGranule, false, false);
        held = std::move (packet);
        heldGranule = granule;
        holding = true;
        // A Vorbis packet yields at most 4096 samples a channel, half the largest block of 8192,
        // so this charges the most it could decode to. A header claiming 255 channels costs
        // 1,044,480 a packet.
        coded += 4096 * identChannels;

        // The packet just chosen is still held, so a flush here writes pages up to the one before
        // it.
        switch (choices.byte() % 8)
        {
            case 5: writer.pages (true); break;
            case 6:
                // Bytes between pages, which a reader must skip to find the next page.
                writer.pages (true);
                out.append (choices.take (choices.byte()));
                break;
            case 7:
                writer.pages (true);
                if (choices.byte() % 2 == 0)
                    writer.repeatLastPage();
                else
                {
                    // The first page of another stream, after this one has begun.
                    OggWriter other (out, (int) ((uint32_t) serial + 1));
                    other.packet (real != nullptr ? real->ident : withVorbisPrefix (1, {}), 0, true, false);
                    other.pages (true);
                }
                break;
            default: writer.pages (false); break;
        }
    }
    // If the loop never ran there is nothing held, and the stream ends after its headers without
    // an end mark. Otherwise one choice in eight leaves the mark off.
    if (holding)
        writer.packet (std::move (held), heldGranule, false, choices.byte() % 8 != 7);
    // Pushes out whatever libogg still holds, including header packets whose own flush was
    // skipped.
    writer.pages (true);
    return std::move (out.bytes);
}
} // namespace quorvelle::fuzz
