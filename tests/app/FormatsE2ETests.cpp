// Stems in every format the program reads, played through the whole program on jackd's dummy
// backend (48 kHz) and recorded from its outputs: each stem sounds as ffmpeg decodes the same file,
// from the song's first sample (no shift beyond one sample of a lossy decoder), on both outputs
// for a mono stem, and silent after a stem that ends before the song; SESSION_LOADED's
// audioDuration is the length of ffmpeg's decode.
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

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
constexpr float markerValue = 0.25f;

juce::String actionOf (const juce::var& v) { return v.getProperty ("action", {}).toString(); }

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

// The recording's channels as float, each from the first sample of channel 0 that is not zero.
juce::AudioBuffer<float> songFromRecording (const juce::File& file)
{
    const auto channels = readRecording (file);
    if (channels.size() != 2)
        return {};
    const auto first = std::find_if (channels[0].begin(), channels[0].end(), [] (int s) { return s != 0; });
    const int from = static_cast<int> (first - channels[0].begin());
    const int n = static_cast<int> (channels[0].size()) - from;
    juce::AudioBuffer<float> out (2, std::max (0, n));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            out.setSample (c, i, static_cast<float> (channels[(size_t) c][(size_t) (from + i)] / 2147483648.0));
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
    // The corpus at the server's rate, then every format made from it (and a 1 s cut of a few).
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

    const struct
    {
        const char* name;
        juce::File file;
        bool lossless;
        bool shortStem; // 1 s in a 3 s song: silence after its end
    } rows[] = {
        { "16-bit WAV", make ("s16.wav", { "-c:a", "pcm_s16le" }, false), true, false },
        { "24-bit WAV", make ("s24.wav", { "-c:a", "pcm_s24le" }, false), true, false },
        { "float WAV", make ("f32.wav", { "-c:a", "pcm_f32le" }, false), true, false },
        { "24-bit AIFF", make ("s24.aiff", { "-c:a", "pcm_s24be" }, false), true, false },
        { "FLAC", make ("a.flac", {}, false), true, false },
        { "Ogg Vorbis", make ("a.ogg", { "-c:a", "libvorbis" }, false), false, false },
        { "MP3 (lame VBR)", lame, false, false },
        { "MP3 (ffmpeg)", make ("lavc.mp3", { "-c:a", "libmp3lame", "-b:a", "192k" }, false), false, false },
        { "M4A", make ("a.m4a", { "-c:a", "aac" }, false), false, false },
        { "raw AAC", make ("a.aac", { "-c:a", "aac", "-f", "adts" }, false), false, false },
        { "Opus", make ("a.opus", { "-c:a", "libopus" }, false), false, false },
        { "WebM", make ("a.webm", { "-c:a", "libopus" }, false), false, false },
        { "CAF", make ("a.caf", { "-c:a", "pcm_s16le" }, false), true, false },
        { "WMA", make ("a.wma", { "-c:a", "wmav2" }, false), false, false },
        { "short 24-bit WAV", make ("short.wav", { "-c:a", "pcm_s24le" }, true), true, true },
        { "short MP3", make ("short.mp3", { "-c:a", "libmp3lame" }, true), false, true },
        { "short M4A", make ("short.m4a", { "-c:a", "aac" }, true), false, true },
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
        const auto reference = ffmpegDecode (row.file);
        ASSERT_TRUE (reference.has_value());

        const auto loadFrom = program.lines().size();
        juce::Array<juce::var> tracks { stemObject ("marker", (row.shortStem ? longMarker : marker).getFullPathName()),
                                        stemObject ("stem", row.file.getFullPathName()) };
        program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "formats-" + juce::String (++songIndex) }, { "name", row.name },
                                    { "bpm", 120 }, { "tracks", tracks } }));
        const auto loaded = program.waitForAction ("SESSION_LOADED", eventMs, loadFrom);
        ASSERT_TRUE (loaded.has_value()) << program.stderrText();
        EXPECT_TRUE (songEventsOf (program, "TRACK_LOAD_ERROR", loadFrom).empty());
        const auto songSamples = row.shortStem ? 3 * 48000 : reference->getNumSamples();
        EXPECT_NEAR ((double) program.events()[*loaded].getProperty ("audioDuration", {}), songSamples / rate, 1.0e-6);

        const auto recording = temp / ("out" + juce::String (songIndex) + ".wav");
        BackgroundTool recorder = startJackRecorder (recording, 3);
        ASSERT_TRUE (recorder.started);
        ASSERT_TRUE (waitForJackRecorder());
        const auto playFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false); },
                                           eventMs, playFrom));
        ASSERT_TRUE (recorder.waitForEnd());
        const auto stopFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true); },
                                           eventMs, stopFrom));

        const auto played = songFromRecording (recording);
        ASSERT_GT (played.getNumSamples(), 2 * 48000) << "at least 2 s of the song recorded";

        // In line with ffmpeg's decode: 0 for lossless files, at most one sample for lossy ones.
        const int compared = std::min (reference->getNumSamples(), 48000 - 16);
        const int lag = lagAt (*reference, played, 12000, 2000);
        EXPECT_LE (std::abs (lag), row.lossless ? 0 : 1);
        float worst = 0.0f;
        for (int i = 0; i < compared; ++i)
            worst = std::max (worst, std::abs (played.getSample (0, i) - reference->getSample (0, i)));
        EXPECT_LT (worst, row.lossless ? 1.0e-4f : 2.0e-3f) << "left output against ffmpeg's decode";

        // A mono stem on both outputs.
        float sides = 0.0f;
        for (int i = 0; i < compared; ++i)
            sides = std::max (sides, std::abs (played.getSample (0, i) - played.getSample (1, i)));
        EXPECT_LT (sides, 1.0e-6f) << "both outputs play the mono stem";

        // After a short stem's end, silence (no repeat from its start).
        if (row.shortStem)
        {
            float after = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = reference->getNumSamples() + 64; i < std::min (played.getNumSamples(), 2 * 48000 + 24000); ++i)
                    after = std::max (after, std::abs (played.getSample (c, i)));
            EXPECT_EQ (after, 0.0f) << "silence after the stem's end";
        }
    }
}
} // namespace quorvelle::test
