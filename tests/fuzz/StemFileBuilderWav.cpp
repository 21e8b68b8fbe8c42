// WAV and RF64: a RIFF (or RF64) WAVE chunk list. After the container byte come the header's own
// choices (how the RIFF chunk claims its size; for RF64 the ds64 chunk), then one byte per chunk
// naming its kind (the byte modulo 16) followed by that chunk's choices: first how it claims its
// size (SizeClaim), then its fields in order.
#include "StemFileBuilder.h"

namespace quorvelle::fuzz
{
namespace
{
// A 64-bit size of the ds64 chunk: the true one most often, else 0, all ones, 2^63 or read whole.
struct Size64
{
    uint8_t mode = 0;
    uint64_t value = 0;

    static Size64 draw (Choices& choices)
    {
        Size64 size;
        size.mode = choices.byte() % 8;
        if (size.mode == 7)
            size.value = choices.u64();
        return size;
    }
    uint64_t claim (uint64_t trueSize) const noexcept
    {
        switch (mode)
        {
            case 4: return 0;
            case 5: return ~(uint64_t) 0;
            case 6: return (uint64_t) 1 << 63;
            case 7: return value;
            default: return trueSize;
        }
    }
};

//==============================================================================
// WAV and RF64.
enum WavPart
{
    wavFormat,
    wavData,
    wavAdtl,
    wavInfo,
    wavCue,
    wavSampler,
    wavBroadcast,
    wavIxml,
    wavAxml,
    wavAcid,
    wavJunk,
    wavFact,
    wavInstrument,
    wavTrackInfo,
    wavRawChunk,
    wavRawBytes
};

struct WavState
{
    uint32_t frameBytes = 0; // of the first fmt chunk
    bool haveFormat = false;
    uint64_t dataSize = 0; // of the first data chunk
    bool haveData = false;
};

constexpr uint8_t pcmGuidTail[] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
constexpr uint8_t ambisonicGuidTail[] = { 0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00 };

// fmt : tag, channels, rate, bits, block align, bytes a second, then the extension: the natural
// one (the extensible format's 22 bytes for tag 0xFFFE, none else), none, an empty one, or the
// extensible one cut short. Its speaker mask names the channels, or not.
void writeWavFormat (FileBytes& out, Choices& choices, WavState& state)
{
    OpenChunk chunk (out, choices, "fmt ", false);
    const auto tag = choices.pickOrRead<uint16_t> ({ 1, 1, 3, 0xFFFE, 0xFFFE, 2, 6, 7, 0x674F });
    const auto channels = choices.pickOrRead<uint16_t> ({ 2, 1, 2, 6, 8, 64, 65, 0 });
    const auto rate = choices.pickOrRead<uint32_t> ({ 44100, 48000, 8000, 96000, 192000, 768000, 769000, 7999, 0, 1 });
    const auto bits = choices.pickOrRead<uint16_t> ({ 16, 24, 32, 8, 0, 12, 20, 33, 721, 32767, 64, 65 });
    const auto frame = (uint32_t) channels * bits / 8;
    const auto align = choices.pickOrRead<uint16_t> ({ (uint16_t) frame, (uint16_t) frame, 0 });
    const auto perSecond = choices.pickOrRead<uint32_t> ({ rate * frame, rate * frame, 0 });
    out.le16 (tag);
    out.le16 (channels);
    out.le32 (rate);
    out.le32 (perSecond);
    out.le16 (align);
    out.le16 (bits);

    const auto extension = choices.byte() % 4;
    if (extension == 2)
        out.le16 (0);
    if ((extension == 0 && tag == 0xFFFE) || extension == 3)
    {
        FileBytes ext;
        const auto named = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
        ext.le16 (choices.pickOrRead<uint16_t> ({ 22, 22, 0 }));
        ext.le16 (choices.pickOrRead<uint16_t> ({ bits, bits, 0 }));
        ext.le32 (choices.pickOrRead<uint32_t> ({ named, named, 0, 3, 0x3F, 0xFFFFFFFF, 0x80000000u | named }));
        switch (choices.byte() % 5)
        {
            case 1: ext.le32 (3); ext.append (pcmGuidTail, sizeof pcmGuidTail); break;
            case 2: ext.le32 (1); ext.append (ambisonicGuidTail, sizeof ambisonicGuidTail); break;
            case 3: ext.le32 (3); ext.append (ambisonicGuidTail, sizeof ambisonicGuidTail); break;
            case 4: ext.le32 (choices.u32()); ext.append (pcmGuidTail, sizeof pcmGuidTail); break;
            default: ext.le32 (1); ext.append (pcmGuidTail, sizeof pcmGuidTail); break;
        }
        if (extension == 3)
            ext.bytes.resize (choices.byte() % ext.size());
        out.append (ext.bytes);
    }
    chunk.close();
    if (! state.haveFormat)
        state.frameBytes = frame;
    state.haveFormat = true;
}

// LIST/adtl: up to 7 sub-chunks (labl, note, ltxt or a code of the input), each written once or
// repeated, with an identifier and text, or bare (a header alone).
void writeWavAdtl (FileBytes& out, Choices& choices)
{
    OpenChunk list (out, choices, "LIST", false);
    out.text ("adtl");
    const int subChunks = choices.byte() % 8;
    for (int i = 0; i < subChunks && ! out.full(); ++i)
    {
        const auto id = drawId (choices, { "labl", "note", "ltxt" });
        const auto repeats = choices.pick<int> ({ 1, 1, 1, 1, 2, 3, 16, 4096 });
        const bool bare = choices.byte() % 8 == 7;
        FileBytes sub;
        OpenChunk chunk (sub, choices, asText (id), false);
        if (! bare)
        {
            sub.le32 (choices.pickOrRead<uint32_t> ({ (uint32_t) i + 1 }));
            if (asText (id) == "ltxt")
            {
                sub.le32 (choices.pickOrRead<uint32_t> ({ 1000, 0 }));
                sub.text ("rgn ");
                sub.zeros (8); // country, language, dialect, code page
            }
            sub.append (drawText (choices));
        }
        chunk.close();
        for (int r = 0; r < repeats && ! out.full(); ++r)
            out.append (sub.bytes);
    }
    list.close();
}

// LIST/INFO: up to 7 text sub-chunks.
void writeWavInfo (FileBytes& out, Choices& choices)
{
    OpenChunk list (out, choices, "LIST", false);
    out.text ("INFO");
    const int subChunks = choices.byte() % 8;
    for (int i = 0; i < subChunks; ++i)
    {
        const auto id = drawId (choices, { "INAM", "IART", "ICMT", "ISFT", "ICRD", "IGNR" });
        OpenChunk chunk (out, choices, asText (id), false);
        out.append (drawText (choices));
        chunk.close();
    }
    list.close();
}

// cue : up to 7 points under a count that may claim more.
void writeWavCue (FileBytes& out, Choices& choices)
{
    OpenChunk chunk (out, choices, "cue ", false);
    const uint32_t points = choices.byte() % 8;
    out.le32 (choices.pickOrRead<uint32_t> ({ points, points, points + 1, 0xFFFFFFFF, 0x0AAAAAAB }));
    for (uint32_t i = 0; i < points; ++i)
    {
        const auto position = choices.pickOrRead<uint32_t> ({ i * 100, 0xFFFFFFFF });
        out.le32 (i + 1);
        out.le32 (position);
        out.text ("data");
        out.le32 (0);
        out.le32 (0);
        out.le32 (position);
    }
    chunk.close();
}

// smpl: the sampler header, a loop count that may claim more than the loops that follow, sampler data.
void writeWavSampler (FileBytes& out, Choices& choices)
{
    OpenChunk chunk (out, choices, "smpl", false);
    const uint32_t loops = choices.byte() % 4;
    out.le32 (0); // manufacturer
    out.le32 (0); // product
    out.le32 (choices.pickOrRead<uint32_t> ({ 22675 }));
    out.le32 (choices.pickOrRead<uint32_t> ({ 60 }));
    out.le32 (0); // pitch fraction
    out.le32 (0); // SMPTE format
    out.le32 (0); // SMPTE offset
    out.le32 (choices.pickOrRead<uint32_t> ({ loops, loops, loops + 1, 0xFFFFFFFF }));
    const auto samplerData = choices.pickOrRead<uint32_t> ({ 0, 0xFFFFFFFF });
    out.le32 (samplerData);
    for (uint32_t i = 0; i < loops; ++i)
    {
        out.le32 (i);
        out.le32 (choices.pickOrRead<uint32_t> ({ 0, 1, 2 }));
        out.le32 (choices.pickOrRead<uint32_t> ({ 0 }));
        out.le32 (choices.pickOrRead<uint32_t> ({ 1000 }));
        out.le32 (0);
        out.le32 (choices.pickOrRead<uint32_t> ({ 0 }));
    }
    if (samplerData < 256)
        out.append (choices.take (samplerData));
    chunk.close();
}

// A text of exactly `width` bytes: the drawn text cut or filled with zeros (a full field has no
// terminating zero).
void writeFixedText (FileBytes& out, Choices& choices, size_t width)
{
    auto text = drawText (choices, width);
    text.resize (width, 0);
    out.append (text);
}

// bext: the broadcast extension's fixed fields and coding history, whole or cut.
void writeWavBroadcast (FileBytes& out, Choices& choices)
{
    OpenChunk chunk (out, choices, "bext", false);
    FileBytes body;
    writeFixedText (body, choices, 256); // description
    writeFixedText (body, choices, 32); // originator
    writeFixedText (body, choices, 32); // originator reference
    body.text ("2025-01-0210:11:12");
    body.le64 (choices.pickOrRead<uint64_t> ({ 0, 48000 * 60 }));
    body.le16 (choices.pickOrRead<uint16_t> ({ 1, 2 }));
    body.zeros (64 + 10 + 180); // UMID, loudness, reserved
    body.append (drawText (choices));
    appendMaybeCut (out, choices, body);
    chunk.close();
}

// iXML and axml: a document around a drawn text, the document up to the text's end (so that a text
// ending inside a character ends the chunk), or the text alone; then whole or cut at a chosen byte.
void writeWavXml (FileBytes& out, Choices& choices, bool ixml)
{
    OpenChunk chunk (out, choices, ixml ? "iXML" : "axml", false);
    const std::string_view head = ixml ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><IXML_VERSION>2.10</IXML_VERSION>"
                                         "<PROJECT>Canción €</PROJECT><NOTE>"
                                       : "<ebucore:ebuCoreMain xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>";
    const std::string_view tail = ixml ? "</NOTE><ASWG><project>Misa</project><contentType>music</contentType></ASWG></BWFXML>"
                                       : "</dc:title></ebucore:ebuCoreMain>";
    const auto text = drawText (choices);
    const auto shape = choices.byte() % 4;
    FileBytes body;
    if (shape != 3)
        body.text (head);
    body.append (text);
    if (shape < 2)
        body.text (tail);
    appendMaybeCut (out, choices, body);
    chunk.close();
}

// acid: the loop fields (flags, root note, beats, meter, tempo), whole or cut.
void writeWavAcid (FileBytes& out, Choices& choices)
{
    OpenChunk chunk (out, choices, "acid", false);
    FileBytes body;
    body.le32 (choices.pickOrRead<uint32_t> ({ 1, 0 }));
    body.le16 (choices.pickOrRead<uint16_t> ({ 60 }));
    body.le16 (0x8000);
    body.le32 (0);
    body.le32 (choices.pickOrRead<uint32_t> ({ 4, 0 }));
    body.le16 (choices.pickOrRead<uint16_t> ({ 4, 0 }));
    body.le16 (choices.pickOrRead<uint16_t> ({ 4, 0 }));
    body.le32 (choices.pickOrRead<uint32_t> ({ 0x42F00000 /* 120.0f */, 0, 0x7FC00000, 0x7F800000, 0xBF800000 }));
    appendMaybeCut (out, choices, body);
    chunk.close();
}
} // namespace

std::vector<uint8_t> buildWav (Choices& choices, bool rf64)
{
    FileBytes out;
    WavState state;
    const auto riffClaim = SizeClaim::draw (choices);
    out.text (rf64 ? "RF64" : "RIFF");
    out.le32 (0);
    out.text ("WAVE");

    // RF64: ds64 (or not), its three sizes, and a table of chunk sizes of 0 to 3 entries.
    size_t ds64At = 0;
    Size64 riff64, data64, count64;
    if (rf64)
    {
        const auto shape = choices.byte();
        if (shape % 8 != 7)
        {
            OpenChunk chunk (out, choices, "ds64", false);
            ds64At = out.size();
            riff64 = Size64::draw (choices);
            data64 = Size64::draw (choices);
            count64 = Size64::draw (choices);
            out.zeros (24);
            const uint32_t entries = (shape >> 3) % 4;
            out.le32 (entries);
            for (uint32_t i = 0; i < entries; ++i)
            {
                out.append (drawId (choices, { "data", "JUNK" }));
                out.le64 (choices.pickOrRead<uint64_t> ({ 0, (uint64_t) 1 << 33 }));
            }
            chunk.close();
        }
    }

    for (int part = 0; part < maxParts && ! choices.spent() && ! out.full(); ++part)
    {
        switch ((WavPart) (choices.byte() % 16))
        {
            case wavFormat: writeWavFormat (out, choices, state); break;
            case wavData:
            {
                OpenChunk chunk (out, choices, "data", false);
                writeAudioBytes (out, choices, drawAudioLength (choices));
                const auto size = chunk.close();
                if (! state.haveData)
                    state.dataSize = size;
                state.haveData = true;
                break;
            }
            case wavAdtl: writeWavAdtl (out, choices); break;
            case wavInfo: writeWavInfo (out, choices); break;
            case wavCue: writeWavCue (out, choices); break;
            case wavSampler: writeWavSampler (out, choices); break;
            case wavBroadcast: writeWavBroadcast (out, choices); break;
            case wavIxml: writeWavXml (out, choices, true); break;
            case wavAxml: writeWavXml (out, choices, false); break;
            case wavAcid: writeWavAcid (out, choices); break;
            case wavJunk:
            {
                OpenChunk chunk (out, choices, "JUNK", false);
                out.zeros (choices.byte());
                chunk.close();
                break;
            }
            case wavFact:
            {
                OpenChunk chunk (out, choices, "fact", false);
                out.le32 (choices.pickOrRead<uint32_t> ({ 1000, 0, 0xFFFFFFFF }));
                chunk.close();
                break;
            }
            case wavInstrument:
            {
                OpenChunk chunk (out, choices, "inst", false);
                out.append (choices.take (choices.pick<size_t> ({ 7, 7, 7, 0, 1, 6, 8, 64 })));
                chunk.close();
                break;
            }
            case wavTrackInfo:
            {
                OpenChunk chunk (out, choices, "Trkn", false);
                out.append (drawText (choices));
                chunk.close();
                break;
            }
            case wavRawChunk: writeRawChunk (out, choices, false); break;
            case wavRawBytes: out.append (choices.take (choices.byte())); break;
        }
    }

    const auto fileSize = (uint64_t) out.size();
    out.patchLe32 (4, rf64 && riffClaim.mode < 8 ? 0xFFFFFFFF : riffClaim.claim (fileSize - 8));
    if (ds64At != 0)
    {
        out.patchLe64 (ds64At, riff64.claim (fileSize - 8));
        out.patchLe64 (ds64At + 8, data64.claim (state.dataSize));
        out.patchLe64 (ds64At + 16, count64.claim (state.frameBytes > 0 ? state.dataSize / state.frameBytes : 0));
    }
    return std::move (out.bytes);
}
} // namespace quorvelle::fuzz
