// Stems in every format the program reads, played through the whole program on jackd's dummy
// backend (48 kHz) and recorded from its outputs: each stem sounds as ffmpeg decodes the same file,
// from the song's first sample (no shift beyond one sample of a lossy decoder), on both outputs
// for a mono stem, and silent after a stem that ends before the song; SESSION_LOADED's
// audioDuration is the length of ffmpeg's decode at the file's own rate.
//
// Each song holds the stem under test and a 16-bit marker stem whose only sample that is not zero is
// its first: the recording's first sample that is not zero is the song's first sample, and the
// marker is taken out again before the stem is compared.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/audio/loading/DecodeReference.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
constexpr float markerValue = 0.25f;

juce::var stemObject (const juce::String& id, const juce::String& url)
{
    return makeObject ({ { "id", id }, { "name", id }, { "url", url }, { "instrumentType", "KEYS" } });
}

// A mono 16-bit WAV of `samples` samples: markerValue first, zeros after.
juce::File writeMarker (const TempFolder& temp, const juce::String& name, int samples)
{
    auto buffer = makeSilence (1, samples);
    buffer.setSample (0, 0, markerValue);
    const auto file = temp / name;
    EXPECT_TRUE (writeAudioFile (file, buffer, rate, FixtureFormat::wav16));
    return file;
}

// A RIFF WAVE file's chunks, in order.
struct Chunk
{
    juce::String id;
    juce::MemoryBlock body;
};

std::vector<Chunk> chunksOf (const juce::File& wav)
{
    juce::MemoryBlock bytes;
    std::vector<Chunk> chunks;
    if (! wav.loadFileAsData (bytes) || bytes.getSize() < 12)
        return chunks;
    const auto* b = static_cast<const unsigned char*> (bytes.getData());
    for (size_t at = 12; at + 8 <= bytes.getSize();)
    {
        const auto size = static_cast<size_t> (juce::ByteOrder::littleEndianInt (b + at + 4));
        if (at + 8 + size > bytes.getSize())
            break;
        chunks.push_back ({ juce::String::fromUTF8 (reinterpret_cast<const char*> (b + at), 4), juce::MemoryBlock (b + at + 8, size) });
        at += 8 + size + (size & 1);
    }
    return chunks;
}

// Writes the chunks as a RIFF WAVE file, each odd-sized one followed by its pad byte.
bool writeChunks (const juce::File& file, const std::vector<Chunk>& chunks)
{
    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    for (const auto& chunk : chunks)
    {
        body.write (chunk.id.toRawUTF8(), 4);
        body.writeInt (static_cast<int> (chunk.body.getSize()));
        body.write (chunk.body.getData(), chunk.body.getSize());
        if ((chunk.body.getSize() & 1) != 0)
            body.writeByte (0);
    }
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    out.writeInt (static_cast<int> (body.getDataSize()));
    out << body.getMemoryBlock();
    return file.replaceWithData (out.getData(), out.getDataSize());
}

// The format tag of a WAV file's "fmt " chunk (1 PCM, 3 float, 0xFFFE WAVE_FORMAT_EXTENSIBLE).
int formatTagOf (const juce::File& wav)
{
    for (const auto& chunk : chunksOf (wav))
        if (chunk.id == "fmt " && chunk.body.getSize() >= 2)
            return static_cast<int> (juce::ByteOrder::littleEndianShort (chunk.body.getData()));
    return -1;
}

// A mono 16-bit PCM WAV rewritten with the WAVE_FORMAT_EXTENSIBLE header (front centre, PCM sub-format).
juce::File asExtensible (const juce::File& wav, const juce::File& out)
{
    auto chunks = chunksOf (wav);
    for (auto& chunk : chunks)
    {
        if (chunk.id != "fmt " || chunk.body.getSize() < 16)
            continue;
        juce::MemoryOutputStream fmt;
        fmt.writeShort (static_cast<short> (0xFFFE));
        fmt.write (static_cast<const char*> (chunk.body.getData()) + 2, 14); // channels, rate, byte rate, block, bits
        fmt.writeShort (22);
        fmt.writeShort (16);  // valid bits
        fmt.writeInt (0x4);   // front centre
        const unsigned char pcm[16] = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71 };
        fmt.write (pcm, sizeof (pcm));
        chunk.body = fmt.getMemoryBlock();
    }
    EXPECT_TRUE (writeChunks (out, chunks));
    return out;
}

// A WAV with the chunks taggers and recorders leave around the audio (a file ffmpeg wrote with
// bext and LIST): an odd-sized JUNK chunk with its pad byte and an ID3 chunk before the data, and
// another ID3 chunk after it.
juce::File withOddChunks (const juce::File& wav, const juce::File& out)
{
    const unsigned char id3[] = { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0 };
    const Chunk junk { "JUNK", juce::MemoryBlock (27, true) };
    const Chunk tag { "id3 ", juce::MemoryBlock (id3, sizeof (id3)) };
    std::vector<Chunk> chunks;
    for (const auto& chunk : chunksOf (wav))
    {
        if (chunk.id == "data")
            chunks.insert (chunks.end(), { junk, tag });
        chunks.push_back (chunk);
    }
    chunks.push_back (tag);
    EXPECT_TRUE (writeChunks (out, chunks));
    return out;
}

// A WAV as a recorder leaves it when it never goes back to its header: its RIFF and data sizes 0.
juce::File unfinished (const juce::File& wav, const juce::File& out)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (wav.loadFileAsData (bytes));
    auto* b = static_cast<unsigned char*> (bytes.getData());
    for (size_t at = 12; at + 8 <= bytes.getSize();)
    {
        if (std::memcmp (b + at, "data", 4) == 0)
        {
            std::memset (b + at + 4, 0, 4);
            std::memset (b + 4, 0, 4);
            break;
        }
        const auto size = static_cast<size_t> (juce::ByteOrder::littleEndianInt (b + at + 4));
        at += 8 + size + (size & 1);
    }
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (b + 4), 0u) << "a data chunk was found";
    EXPECT_TRUE (out.replaceWithData (bytes.getData(), bytes.getSize()));
    return out;
}

// Where the song begins in a recording's channels: the first sample of channel 0 that is not zero.
int songStartIn (const std::vector<std::vector<float>>& channels)
{
    if (channels.empty())
        return -1;
    return static_cast<int> (std::find_if (channels[0].begin(), channels[0].end(), [] (float s) { return s != 0.0f; }) - channels[0].begin());
}

// The recording's channels, each from where the song begins.
juce::AudioBuffer<float> songFromRecording (const std::vector<std::vector<float>>& channels)
{
    if (channels.size() != 2)
        return {};
    const int from = songStartIn (channels);
    const int n = static_cast<int> (channels[0].size()) - from;
    juce::AudioBuffer<float> out (2, std::max (0, n));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            out.setSample (c, i, channels[(size_t) c][(size_t) (from + i)]);
    // The marker, on both outputs (a mono 16-bit stem plays on both).
    if (n > 0)
        for (int c = 0; c < 2; ++c)
            out.setSample (c, 0, out.getSample (c, 0) - markerValue);
    return out;
}

// The shift of `played` against `reference` (played[i + lag] ~ reference[i]) over 8192 samples
// from `from`, within +-maxLag.
int lagAt (const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& played, int from, int maxLag)
{
    int best = 0;
    double bestError = -1.0;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double error = 0.0;
        for (int i = from; i < from + 8192; ++i)
        {
            const double d = reference.getSample (0, i) - played.getSample (0, i + lag);
            error += d * d;
        }
        if (bestError < 0.0 || error < bestError)
        {
            bestError = error;
            best = lag;
        }
    }
    return best;
}
} // namespace

TEST (FormatsE2E, EveryFormatPlaysInLineWithFfmpegsDecodeOnBothOutputsAndEndsInSilence)
{
    const auto corpus = recordingCorpus();
    ASSERT_TRUE (corpus.getChildFile ("lena.wav").existsAsFile()) << "the recording corpus is missing: run scripts/setup-peer.sh";

    TempFolder temp;
    // The corpus at the server's rate, then every format made from it (and a 1 s cut of a few), with
    // the variants real files come in: WAVE_FORMAT_EXTENSIBLE, chunks around the audio, cover art,
    // a recording whose header was never finished.
    const auto wav48 = temp / "lena48.wav";
    ASSERT_TRUE (runToTheEnd ({ "sox", corpus.getChildFile ("lena.wav").getFullPathName(), "-r", "48000", wav48.getFullPathName() }));
    auto make = [&] (const juce::String& name, juce::StringArray arguments, bool cut) {
        const auto file = temp / name;
        juce::StringArray command { "ffmpeg", "-v", "error", "-i", wav48.getFullPathName() };
        if (cut)
            command.addArray ({ "-t", "1" });
        command.addArray (arguments);
        command.add (file.getFullPathName());
        EXPECT_TRUE (runToTheEnd (command).has_value()) << command.joinIntoString (" ");
        return file;
    };
    const auto lame = temp / "lame.mp3";
    ASSERT_TRUE (runToTheEnd ({ "lame", "--quiet", "-V", "2", wav48.getFullPathName(), lame.getFullPathName() }));
    // Cover art: a small picture in the MP3's ID3 tag and in a FLAC PICTURE block.
    const auto cover = temp / "cover.png";
    ASSERT_TRUE (runToTheEnd ({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", cover.getFullPathName() }));
    const auto lameCover = temp / "cover.mp3";
    ASSERT_TRUE (runToTheEnd ({ "lame", "--quiet", "-V", "2", "--ti", cover.getFullPathName(), wav48.getFullPathName(), lameCover.getFullPathName() }));
    const auto flacCover = make ("cover.flac", {}, false);
    ASSERT_TRUE (runToTheEnd ({ "metaflac", "--import-picture-from=" + cover.getFullPathName(), flacCover.getFullPathName() }));
    const auto s16 = make ("s16.wav", { "-c:a", "pcm_s16le" }, false);
    const auto s24 = make ("s24.wav", { "-c:a", "pcm_s24le" }, false);
    ASSERT_EQ (formatTagOf (s24), 0xFFFE) << "ffmpeg writes 24-bit WAV as WAVE_FORMAT_EXTENSIBLE";
    const auto s16Extensible = asExtensible (s16, temp / "s16x.wav");
    const auto tagged = withOddChunks (make ("bext.wav", { "-c:a", "pcm_s16le", "-write_bext", "1", "-metadata", "title=A take" }, false),
                                       temp / "chunks.wav");

    const struct
    {
        const char* name;
        juce::File file;
        bool lossless;
        bool shortStem; // 1 s in a 3 s song: silence after its end
    } rows[] = {
        { "16-bit WAV", s16, true, false },
        { "16-bit WAV, WAVE_FORMAT_EXTENSIBLE", s16Extensible, true, false },
        { "16-bit WAV with bext, LIST, JUNK and id3 chunks", tagged, true, false },
        { "16-bit WAV whose header was never finished (RIFF and data sizes 0)", unfinished (s16, temp / "unfinished.wav"), true, false },
        { "24-bit WAV, WAVE_FORMAT_EXTENSIBLE", s24, true, false },
        { "float WAV", make ("f32.wav", { "-c:a", "pcm_f32le" }, false), true, false },
        { "24-bit AIFF", make ("s24.aiff", { "-c:a", "pcm_s24be" }, false), true, false },
        { "FLAC", make ("a.flac", {}, false), true, false },
        { "FLAC with cover art", flacCover, true, false },
        { "Ogg Vorbis", make ("a.ogg", { "-c:a", "libvorbis" }, false), false, false },
        { "MP3, lame VBR with its LAME tag", lame, false, false },
        { "MP3, lame VBR with cover art", lameCover, false, false },
        { "MP3, ffmpeg CBR with its Lavc tag", make ("lavc.mp3", { "-c:a", "libmp3lame", "-b:a", "192k" }, false), false, false },
        { "M4A (AAC)", make ("a.m4a", { "-c:a", "aac" }, false), false, false },
        { "raw ADTS AAC", make ("a.aac", { "-c:a", "aac", "-f", "adts" }, false), false, false },
        { "Opus", make ("a.opus", { "-c:a", "libopus" }, false), false, false },
        { "WebM (Opus)", make ("a.webm", { "-c:a", "libopus" }, false), false, false },
        { "CAF (16-bit PCM)", make ("a.caf", { "-c:a", "pcm_s16le" }, false), true, false },
        { "WMA", make ("a.wma", { "-c:a", "wmav2" }, false), false, false },
        { "1 s cut, 24-bit WAV", make ("short.wav", { "-c:a", "pcm_s24le" }, true), true, true },
        { "1 s cut, MP3", make ("short.mp3", { "-c:a", "libmp3lame" }, true), false, true },
        { "1 s cut, M4A", make ("short.m4a", { "-c:a", "aac" }, true), false, true },
        // A stereo file of another rate, converted to the song's 48 kHz as it loads.
        { "corpus M4A (stereo AAC, 44.1 kHz, priming in an edit list)", corpus.getChildFile ("lena.m4a"), false, false },
    };
    const auto marker = writeMarker (temp, "marker.wav", 4800);
    const auto longMarker = writeMarker (temp, "marker3s.wav", 3 * 48000);

    DummyJackServer server (temp / "jackd.log", "quorvelle-formats", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));

    int songIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // ffmpeg's decode at the file's own rate gives the length; at another rate the samples
        // played are compared with ffmpeg's conversion to 48 kHz through the same converter (soxr,
        // 28-bit precision).
        const auto decoded = ffmpegDecode (row.file);
        ASSERT_TRUE (decoded.has_value());
        const int fileRate = ffprobeStreamValue (row.file, "sample_rate");
        ASSERT_GT (fileRate, 0);
        const auto reference = fileRate == (int) rate ? decoded
                                                      : ffmpegDecode (row.file, { "-af", "aresample=48000:resampler=soxr:precision=28" });
        ASSERT_TRUE (reference.has_value());

        const auto loadFrom = program.lines().size();
        juce::Array<juce::var> tracks { stemObject ("marker", (row.shortStem ? longMarker : marker).getFullPathName()),
                                        stemObject ("stem", row.file.getFullPathName()) };
        program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "formats-" + juce::String (++songIndex) }, { "name", row.name },
                                    { "bpm", 120 }, { "tracks", tracks } }));
        const auto loaded = program.waitForAction ("SESSION_LOADED", eventMs, loadFrom);
        ASSERT_TRUE (loaded.has_value()) << program.stderrText();
        EXPECT_TRUE (songEventsOf (program, "TRACK_LOAD_ERROR", loadFrom).empty());
        // The length at the file's own rate, within the one sample of the song's rate that the
        // conversion rounds up to.
        const double seconds = row.shortStem ? 3.0 : decoded->getNumSamples() / (double) fileRate;
        EXPECT_NEAR ((double) program.events()[*loaded].getProperty ("audioDuration", {}), seconds,
                     fileRate == (int) rate ? 1.0e-6 : 1.0 / rate);

        // Recorded until the song's first 2.5 s are in (the short stem's silence is looked for up to
        // there), however late the program starts playing.
        JackTap tap (30.0);
        ASSERT_TRUE (tap.running());
        const auto playFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false); },
                                           eventMs, playFrom));
        EXPECT_TRUE (tap.waitFor ([&] { return tap.soundFrames() > (size_t) (2 * 48000 + 24000); }));
        tap.stop();
        const auto stopFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true); },
                                           eventMs, stopFrom));

        const auto recorded = tap.all();
        const auto played = songFromRecording (recorded);
        // Where a comparison fails: where the song began in the recording, and what the server and
        // the program said, so that a failure on a loaded machine tells its cause.
        const auto circumstances = [&]
        {
            juce::StringArray lines, said;
            lines.addLines (juce::String (program.stderrText()));
            for (const auto& line : lines)
                if (line.containsIgnoreCase ("late") || line.containsIgnoreCase ("xrun") || line.containsIgnoreCase ("error")
                    || line.containsIgnoreCase ("stall"))
                    said.add (line.substring (0, 300));
            return "\nthe song began at sample " + juce::String (songStartIn (recorded)) + " of the recording\njackd: " + server.logText().getLastCharacters (2000)
                   + "\nthe program: " + said.joinIntoString ("\n");
        };
        ASSERT_GT (played.getNumSamples(), 2 * 48000) << "at least 2 s of the song recorded" << circumstances();

        // In line with ffmpeg's decode: 0 for lossless files, at most one sample for lossy ones.
        const int compared = std::min (reference->getNumSamples(), 48000 - 16);
        const int lag = lagAt (*reference, played, 12000, 2000);
        EXPECT_LE (std::abs (lag), row.lossless ? 0 : 1) << circumstances();
        float worst = 0.0f;
        int worstAt = 0;
        for (int i = 0; i < compared; ++i)
            if (const auto d = std::abs (played.getSample (0, i) - reference->getSample (0, i)); d > worst)
            {
                worst = d;
                worstAt = i;
            }
        EXPECT_LT (worst, row.lossless ? 1.0e-4f : 2.0e-3f) << "left output against ffmpeg's decode, worst at sample " << worstAt << " (played "
                                                             << played.getSample (0, worstAt) << ", ffmpeg " << reference->getSample (0, worstAt)
                                                             << ")" << circumstances();

        // A mono stem on both outputs; a stereo one's right channel on the right output.
        if (reference->getNumChannels() == 1)
        {
            float sides = 0.0f;
            for (int i = 0; i < compared; ++i)
                sides = std::max (sides, std::abs (played.getSample (0, i) - played.getSample (1, i)));
            EXPECT_LT (sides, 1.0e-6f) << "both outputs play the mono stem" << circumstances();
        }
        else
        {
            float right = 0.0f;
            for (int i = 0; i < compared; ++i)
                right = std::max (right, std::abs (played.getSample (1, i) - reference->getSample (1, i)));
            EXPECT_LT (right, row.lossless ? 1.0e-4f : 2.0e-3f) << "right output against ffmpeg's decode" << circumstances();
        }

        // After a short stem's end, silence (no repeat from its start).
        if (row.shortStem)
        {
            float after = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = reference->getNumSamples() + 64; i < std::min (played.getNumSamples(), 2 * 48000 + 24000); ++i)
                    after = std::max (after, std::abs (played.getSample (c, i)));
            EXPECT_EQ (after, 0.0f) << "silence after the stem's end" << circumstances();
        }
    }
}
} // namespace quorvelle::test
