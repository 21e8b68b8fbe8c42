// The built-in console page in headless Chromium, on jackd's dummy backend: the device it shows,
// the folder picker, a song of pasted paths loaded, played with the space bar and stopped, heard
// in a recording of the program's JACK ports (each stem at its level on both outputs) with the click
// on; a Play that counts in when its box is ticked; a seek on the position bar and a soloed track,
// heard at the position the page shows; then 64 tracks at 1280x720, every control reachable, and the
// page keeping up with the playback updates; the JACK server lost and back, as the page reports it,
// and the song heard through it again.
#include "DummyJackServer.h"
#include "JackRecording.h"
#include "LoopbackProgram.h"

#include "platform/FrontEndHost.h"
#include "platform/Opener.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr double rate = 48000.0;
constexpr int stepMs = 120000;

// A mono sine stem whose amplitude at song time t is `level (t)`.
juce::File writeTone (const juce::File& file, double seconds, double hz, FixtureFormat format,
                      const std::function<double (double)>& level = [] (double) { return 0.2; })
{
    juce::AudioBuffer<float> buffer (1, (int) (seconds * rate));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, (float) (level (i / rate) * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate)));
    EXPECT_TRUE (writeAudioFile (file, buffer, rate, format));
    return file;
}

// The song's three stems: drums at 110 Hz and bass at 55 Hz, both of amplitude 0.2, and keys at
// 440 Hz whose amplitude rises with the song time from 0.1 to 0.3 over its 30 s, so that the keys'
// level in a recording tells where in the song it was played.
constexpr double songSeconds = 30.0;
double keysLevel (double t) { return 0.1 + 0.2 * t / songSeconds; }
double keysTimeOf (double level) { return (level - 0.1) * songSeconds / 0.2; }

// The tones of the song on one output over 0.6 s from 0.1 s after the sound starts (past any
// fade-in), in three windows of 0.2 s (whole periods of the three tones): each figure is the
// middle one of its three, so that a period the recorder lost on a loaded machine, which breaks the
// tones' phase within one window, changes nothing. The keys' middle level is the middle window's.
struct Tones
{
    double drums, bass, keys, rms;
};
constexpr double toneFrom = 0.1, toneLength = 0.6;

Tones tonesOf (const std::vector<float>& sound)
{
    const auto length = (size_t) (toneLength / 3.0 * rate);
    std::vector<double> drums, bass, keys, rms;
    for (size_t w = 0; w < 3; ++w)
    {
        const auto from = (size_t) (toneFrom * rate) + w * length;
        drums.push_back (toneAmplitude (sound, from, length, 110.0, rate));
        bass.push_back (toneAmplitude (sound, from, length, 55.0, rate));
        keys.push_back (toneAmplitude (sound, from, length, 440.0, rate));
        rms.push_back (rmsOf (sound, from, length));
    }
    const auto middle = [] (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v[1];
    };
    return { middle (drums), middle (bass), middle (keys), middle (rms) };
}

// The song's first 0.7 s on both outputs, in a recording from where its sound begins: the three
// stems at their levels (the mixer's defaults are 0 dB everywhere), and nothing else.
void expectTheSongsStart (const std::vector<std::vector<float>>& sound)
{
    ASSERT_EQ (sound.size(), 2u);
    for (size_t c = 0; c < 2; ++c)
    {
        SCOPED_TRACE (testing::Message() << "output " << c + 1);
        ASSERT_GE (sound[c].size(), (size_t) ((toneFrom + toneLength) * rate)) << "too little sound";
        const auto tones = tonesOf (sound[c]);
        const auto keys = keysLevel (toneFrom + toneLength / 2.0);
        std::printf ("song start, output %d: drums %.4f, bass %.4f, keys %.4f (at %.4f), rms %.4f\n", (int) c + 1, tones.drums, tones.bass,
                     tones.keys, keys, tones.rms);
        EXPECT_NEAR (tones.drums, 0.2, 0.004);
        EXPECT_NEAR (tones.bass, 0.2, 0.004);
        EXPECT_NEAR (tones.keys, keys, 0.004);
        EXPECT_NEAR (tones.rms, std::sqrt ((0.2 * 0.2 + 0.2 * 0.2 + keys * keys) / 2.0), 0.006) << "the three tones and nothing else";
    }
}

// "m:ss.s" at the start of the page's song time.
double secondsOf (const juce::String& songTime)
{
    const auto shown = songTime.upToFirstOccurrenceOf (" ", false, false);
    return shown.upToFirstOccurrenceOf (":", false, false).getIntValue() * 60.0 + shown.fromFirstOccurrenceOf (":", false, false).getDoubleValue();
}

// The peer's next report of `step` (or of an error), from line `from` on.
std::optional<juce::var> nextStep (ProgramProcess& peer, const juce::String& step, size_t& from)
{
    const auto index = peer.waitForEvent ([&] (const juce::var& v)
    {
        const auto s = v.getProperty ("step", {}).toString();
        return s == step || s == "error";
    }, stepMs, from);
    if (! index)
        return std::nullopt;
    from = *index + 1;
    return peer.events()[*index];
}

std::string command (const juce::var& payload) { return platform::toCompactJson (payload); }

juce::var textArray (const juce::StringArray& lines)
{
    juce::Array<juce::var> out;
    for (const auto& line : lines)
        out.add (line);
    return out;
}
} // namespace

TEST (ConsolePagePeers, PastedStemsLoadPlayAndStopInChromium)
{
    const char* sourceRoot = std::getenv ("QUORVELLE_SOURCE_DIR");
    ASSERT_NE (sourceRoot, nullptr);
    const auto node = platform::findExecutableInPath ("node");
    ASSERT_TRUE (node.existsAsFile()) << "node is not installed (scripts/setup.sh)";

    TempFolder temp;
    std::optional<DummyJackServer> server (std::in_place, temp / "jackd.log", "quorvelle-console", true);
    ASSERT_TRUE (server->waitUntilRunning()) << server->logText();

    // Three 30 s stems, one name with a space, a FLAC among them, and a line that is no audio file.
    const auto stems = temp / "song";
    ASSERT_TRUE (stems.createDirectory());
    const juce::StringArray paths { writeTone (stems.getChildFile ("01 Drums.wav"), 30.0, 110.0, FixtureFormat::wav16).getFullPathName(),
                                    writeTone (stems.getChildFile ("02-bass.flac"), 30.0, 55.0, FixtureFormat::flac16).getFullPathName(),
                                    writeTone (stems.getChildFile ("03 Keys.wav"), 30.0, 440.0, FixtureFormat::wav24, keysLevel).getFullPathName() };
    ASSERT_TRUE (stems.getChildFile ("notes.txt").replaceWithText ("not audio"));

    // A scripted zenity first in PATH answers the folder picker with the stems' folder.
    const auto tools = temp / "bin";
    ASSERT_TRUE (tools.createDirectory());
    ASSERT_TRUE (tools.getChildFile ("zenity").replaceWithText ("#!/bin/sh\nprintf '%s\\n' '" + stems.getFullPathName() + "'\n", false, false, "\n"));
    ASSERT_TRUE (tools.getChildFile ("zenity").setExecutePermission (true));
    ::setenv ("PATH", (tools.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin")).toRawUTF8(), 1);

    LoopbackProgram host;
    ASSERT_NE (host.port, 0) << host.process.stderrText();
    ProgramProcess peer ({ juce::File (sourceRoot).getChildFile ("tests/app/peer/console.chromium.js").getFullPathName().toStdString(), host.url },
                         node.getFullPathName().toStdString());
    size_t from = 0;

    // The program's state, as the page shows it.
    const auto ready = nextStep (peer, "ready", from);
    ASSERT_TRUE (ready.has_value()) << peer.stderrText() << host.process.stderrText();
    ASSERT_EQ (ready->getProperty ("step", {}).toString(), "ready") << platform::toCompactJson (*ready);
    EXPECT_EQ (ready->getProperty ("version", {}).toString(), "version 1.0.0");
    EXPECT_EQ (ready->getProperty ("deviceType", {}).toString(), "JACK");
    EXPECT_EQ (ready->getProperty ("rate", {}).toString(), "48000 Hz");
    EXPECT_EQ (ready->getProperty ("buffer", {}).toString(), "256 frames");
    EXPECT_GE (ready->getProperty ("outputs", {}).toString().getIntValue(), 2);
    EXPECT_GE ((int) ready->getProperty ("deviceChoices", 0), 1);
    EXPECT_TRUE (ready->getProperty ("storageRoot", {}).toString().endsWith ("/Quorvelle")) << platform::toCompactJson (*ready);

    // The folder picker lists the audio files of the folder, in name order, and leaves the rest.
    peer.send (command (makeObject ({ { "cmd", "pickFolder" } })));
    const auto picked = nextStep (peer, "picked", from);
    ASSERT_TRUE (picked.has_value()) << peer.stderrText();
    EXPECT_EQ (platform::toCompactJson (picked->getProperty ("lines", {})), platform::toCompactJson (textArray (paths)))
        << platform::toCompactJson (*picked);

    // Paste, load: every audio file a track, typed from its name; progress to the end, then peaks.
    juce::StringArray lines (paths);
    lines.insert (1, "");
    lines.add (stems.getChildFile ("notes.txt").getFullPathName());
    peer.send (command (makeObject ({ { "cmd", "load" }, { "lines", textArray (lines) }, { "bpm", 120 } })));
    const auto loaded = nextStep (peer, "loaded", from);
    ASSERT_TRUE (loaded.has_value()) << peer.stderrText();
    ASSERT_EQ (loaded->getProperty ("step", {}).toString(), "loaded") << platform::toCompactJson (*loaded);
    EXPECT_TRUE (loaded->getProperty ("status", {}).toString().startsWith ("Loaded 3 of 3 track(s), 0:30.0 at 48000 Hz"))
        << loaded->getProperty ("status", {}).toString();
    EXPECT_EQ (platform::toCompactJson (loaded->getProperty ("types", {})), R"(["DRUMS","BASS","KEYS"])");
    EXPECT_EQ ((int) loaded->getProperty ("failed", -1), 0);
    EXPECT_EQ ((int) loaded->getProperty ("lastLoadProgress", -1), 100); // the typed progress events, read by the page
    EXPECT_EQ (loaded->getProperty ("songTime", {}).toString(), "0:00.0 / 0:30.0");

    // The recorder runs before the song starts and until the outputs have been silent for a second
    // after the stop (or the 30 s song has ended by itself).
    std::optional<JackTap> tap (std::in_place, 60.0);
    ASSERT_TRUE (tap->running());

    peer.send (command (makeObject ({ { "cmd", "play" }, { "untilSeconds", 1.0 } })));
    const auto playing = nextStep (peer, "playing", from);
    ASSERT_TRUE (playing.has_value()) << peer.stderrText();
    ASSERT_EQ (playing->getProperty ("step", {}).toString(), "playing") << platform::toCompactJson (*playing);
    EXPECT_TRUE ((bool) playing->getProperty ("stretchLocked", false)); // tempo and key wait for a stop

    peer.send (command (makeObject ({ { "cmd", "stop" } })));
    const auto stopped = nextStep (peer, "stopped", from);
    ASSERT_TRUE (stopped.has_value()) << peer.stderrText();
    ASSERT_EQ (stopped->getProperty ("step", {}).toString(), "stopped") << platform::toCompactJson (*stopped);
    EXPECT_FALSE ((bool) stopped->getProperty ("stretchLocked", true));
    EXPECT_TRUE (tap->waitFor ([&] { return tap->soundFrames() > 0 && tap->silentTail() >= (size_t) (1.0 * rate); }))
        << "the outputs never fell silent for a second";
    tap->stop();

    // The song sounds for at least the second the page saw, then the outputs fall silent long
    // before the 30 s song would end: the stop reached the audio.
    const auto channels = tap->all();
    const auto songSound = tap->sound();
    tap.reset();
    ASSERT_EQ (channels.size(), 2u);
    const auto& left = channels[0];
    const auto first = std::find_if (left.begin(), left.end(), [] (float s) { return s != 0.0f; });
    ASSERT_NE (first, left.end()) << "the recording is silent";
    const auto last = std::find_if (left.rbegin(), left.rend(), [] (float s) { return s != 0.0f; });
    const auto soundingSamples = (size_t) std::distance (first, last.base());
    const auto silentTail = (size_t) std::distance (left.rbegin(), last);
    EXPECT_GE (soundingSamples, (size_t) (0.9 * rate));
    EXPECT_LT (soundingSamples, (size_t) (13.0 * rate));
    EXPECT_GE (silentTail, (size_t) (1.0 * rate)) << "sounding " << soundingSamples << " samples";
    // Sines of amplitude 0.2: the mix is music, not the noise of a wrong path.
    const auto loudest = std::abs ((double) *std::max_element (left.begin(), left.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
    EXPECT_GT (loudest, 0.01);
    // The click sounds with the page's defaults: inside the song's first second the sharpest turn of
    // the output (its largest second difference) is a click's; the stems' sines alone turn at most
    // 0.2 x (2 pi 440 / 48000)^2 + ... < 0.001.
    {
        double sharpest = 0.0;
        const auto begin = std::distance (left.begin(), first) + (long) (0.1 * rate);
        for (auto i = begin; i < begin + (long) (0.8 * rate) && i + 1 < (long) left.size(); ++i)
            sharpest = std::max (sharpest, std::abs ((double) left[(size_t) i + 1] - 2.0 * left[(size_t) i] + left[(size_t) i - 1]));
        EXPECT_GT (sharpest, 0.01) << "no click in the song's first second";
    }
    // The three stems at their levels on both outputs.
    expectTheSongsStart (songSound);
    EXPECT_EQ (host.process.stderrText().find ("Count-in started"), std::string::npos) << "Play without the count-in box counted in";

    // With the count-in box ticked, Play from the song's start counts in first (with the program's
    // own spoken samples: no section in this song, so the count's bar says "1").
    peer.send (command (makeObject ({ { "cmd", "countIn" }, { "on", true } })));
    const auto ticked = nextStep (peer, "countIn", from);
    ASSERT_TRUE (ticked.has_value()) << peer.stderrText();
    EXPECT_TRUE ((bool) ticked->getProperty ("checked", false)) << platform::toCompactJson (*ticked);
    EXPECT_TRUE ((bool) ticked->getProperty ("clickOn", false)) << "the click box starts ticked";
    peer.send (command (makeObject ({ { "cmd", "play" }, { "untilSeconds", 0.5 } })));
    ASSERT_TRUE (nextStep (peer, "playing", from).has_value()) << peer.stderrText();
    EXPECT_TRUE (host.process.waitForStderr ("AudioEngine: Count-in started for section: 1", 30000)) << host.process.stderrText();
    EXPECT_TRUE (host.process.waitForStderr ("Count-in complete, transport started", 30000));
    peer.send (command (makeObject ({ { "cmd", "stop" } })));
    ASSERT_TRUE (nextStep (peer, "stopped", from).has_value()) << peer.stderrText();
    peer.send (command (makeObject ({ { "cmd", "countIn" }, { "on", false } })));
    ASSERT_TRUE (nextStep (peer, "countIn", from).has_value()) << peer.stderrText();

    // A click in the middle of the position bar seeks to the song's middle; with the keys soloed
    // only their 440 Hz is heard from there, at the level the keys have at the time the page shows.
    peer.send (command (makeObject ({ { "cmd", "seekAndSolo" }, { "expectSeconds", 15.0 }, { "soloTrack", "t3" } })));
    const auto soloed = nextStep (peer, "seekedAndSoloed", from);
    ASSERT_TRUE (soloed.has_value()) << peer.stderrText();
    ASSERT_EQ (soloed->getProperty ("step", {}).toString(), "seekedAndSoloed") << platform::toCompactJson (*soloed);
    {
        JackTap soloTap (30.0);
        ASSERT_TRUE (soloTap.running());
        peer.send (command (makeObject ({ { "cmd", "play" }, { "untilSeconds", 16.0 } })));
        ASSERT_TRUE (nextStep (peer, "playing", from).has_value()) << peer.stderrText();
        peer.send (command (makeObject ({ { "cmd", "stop" } })));
        ASSERT_TRUE (nextStep (peer, "stopped", from).has_value()) << peer.stderrText();
        EXPECT_TRUE (soloTap.waitFor ([&] { return soloTap.soundFrames() >= (size_t) ((toneFrom + toneLength) * rate); }));
        soloTap.stop();

        const auto solo = soloTap.all();
        ASSERT_EQ (solo.size(), 2u);
        const auto start = std::find_if (solo[0].begin(), solo[0].end(), [] (float s) { return s != 0.0f; });
        ASSERT_GE (std::distance (start, solo[0].end()), (long) (rate * 0.6)) << "too little sound in the solo recording";
        // 0.5 s from 0.1 s after the sound starts (past any fade-in), by frequency.
        const std::vector<float> window (start + (long) (rate * 0.1), start + (long) (rate * 0.6));
        const auto power = [&] (double hz)
        {
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < window.size(); ++i)
            {
                const auto phase = 2.0 * juce::MathConstants<double>::pi * hz * (double) i / rate;
                re += window[i] * std::cos (phase);
                im += window[i] * std::sin (phase);
            }
            return re * re + im * im;
        };
        EXPECT_GT (power (440.0), 100.0 * power (110.0));
        EXPECT_GT (power (440.0), 100.0 * power (55.0));

        const auto shownSeconds = secondsOf (soloed->getProperty ("songTime", {}).toString());
        const auto sound = soloTap.sound();
        ASSERT_EQ (sound.size(), 2u);
        for (size_t c = 0; c < 2; ++c)
        {
            ASSERT_GE (sound[c].size(), (size_t) ((toneFrom + toneLength) * rate));
            const auto tones = tonesOf (sound[c]);
            const auto heardSeconds = keysTimeOf (tones.keys) - (toneFrom + toneLength / 2.0);
            std::printf ("seek: the page shows %.1f s, output %d plays the keys of %.2f s\n", shownSeconds, (int) c + 1, heardSeconds);
            EXPECT_NEAR (shownSeconds, 15.0, 0.5);
            EXPECT_NEAR (heardSeconds, shownSeconds, 0.3) << "output " << c + 1 << " plays from elsewhere than the page shows";
        }
    }

        // 64 tracks at 1280x720: every control in reach, the mixer scrolling inside its panel.
    const juce::StringArray kinds { "kick", "Bass DI", "piano", "BGV", "click", "guitar" };
    const juce::StringArray kindTypes { "DRUMS", "BASS", "KEYS", "VOCALS", "CLICK", "MELODIC" };
    const auto shortStem = writeTone (stems.getChildFile ("short.wav"), 12.0, 220.0, FixtureFormat::wav16);
    juce::StringArray many;
    juce::Array<juce::var> expectedTypes;
    for (int i = 0; i < 64; ++i)
    {
        const auto link = stems.getChildFile (kinds[i % kinds.size()] + " " + juce::String (i + 1).paddedLeft ('0', 2) + ".wav");
        ASSERT_EQ (::link (shortStem.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0) << strerror (errno);
        many.add (link.getFullPathName());
        expectedTypes.add (kindTypes[i % kinds.size()]);
    }
    peer.send (command (makeObject ({ { "cmd", "load" }, { "lines", textArray (many) }, { "bpm", 96 } })));
    const auto loadedMany = nextStep (peer, "loaded", from);
    ASSERT_TRUE (loadedMany.has_value()) << peer.stderrText();
    ASSERT_EQ (loadedMany->getProperty ("step", {}).toString(), "loaded") << platform::toCompactJson (*loadedMany);
    EXPECT_TRUE (loadedMany->getProperty ("status", {}).toString().startsWith ("Loaded 64 of 64 track(s)")) << loadedMany->getProperty ("status", {}).toString();
    EXPECT_EQ (platform::toCompactJson (loadedMany->getProperty ("types", {})), platform::toCompactJson (expectedTypes));

    peer.send (command (makeObject ({ { "cmd", "reach" } })));
    const auto reach = nextStep (peer, "reach", from);
    ASSERT_TRUE (reach.has_value()) << peer.stderrText();
    const auto result = reach->getProperty ("result", {});
    EXPECT_EQ ((int) result.getProperty ("width", 0), 1280);
    EXPECT_EQ ((int) result.getProperty ("height", 0), 720);
    EXPECT_GT ((int) result.getProperty ("checked", 0), 64 * 3); // level, mute and solo per track and the rest
    EXPECT_EQ (platform::toCompactJson (result.getProperty ("unreachable", {})), "[]");

    // Every update of nine seconds of playback in the event stream: the drawn time catches up with
    // the newest update as soon as playback pauses, and the stream keeps its last 500 rows.
    peer.send (command (makeObject ({ { "cmd", "keepUp" }, { "seconds", 9 } })));
    const auto keptUp = nextStep (peer, "keptUp", from);
    ASSERT_TRUE (keptUp.has_value()) << peer.stderrText();
    ASSERT_EQ (keptUp->getProperty ("step", {}).toString(), "keptUp") << platform::toCompactJson (*keptUp);
    const auto updates = (int) keptUp->getProperty ("updates", 0);
    EXPECT_GT (updates, 0);
    const auto received = (int) keptUp->getProperty ("eventsReceived", 0);
    EXPECT_GT (received, 500);
    EXPECT_EQ ((int) keptUp->getProperty ("eventRows", 0), std::min (received, 500));
    EXPECT_TRUE (keptUp->getProperty ("lastRow", {}).toString().contains ("PLAYBACK_UPDATE")) << keptUp->getProperty ("lastRow", {}).toString();
    std::cout << "console page over " << (double) keptUp->getProperty ("seconds", 0.0) << " s of playback: " << updates << " updates, "
              << (int) keptUp->getProperty ("frames", 0) << " frames, drawn time at most " << (double) keptUp->getProperty ("maxLagSeconds", 0.0)
              << " s behind the newest update, slowest update handled in " << (double) keptUp->getProperty ("handlerMsMax", 0.0) << " ms"
              << std::endl;

    // The server goes and comes back under the same name: the page says so as it happens.
    server.reset();
    peer.send (command (makeObject ({ { "cmd", "badge" }, { "expect", "audio device lost" } })));
    const auto lost = nextStep (peer, "badge", from);
    ASSERT_TRUE (lost.has_value()) << peer.stderrText();
    EXPECT_EQ (lost->getProperty ("text", {}).toString(), "audio device lost") << platform::toCompactJson (*lost);
    server.emplace (temp / "jackd2.log", "quorvelle-console", true);
    ASSERT_TRUE (server->waitUntilRunning()) << server->logText();
    peer.send (command (makeObject ({ { "cmd", "badge" }, { "expect", "reconnected: system" } })));
    const auto back = nextStep (peer, "badge", from);
    ASSERT_TRUE (back.has_value()) << peer.stderrText();
    EXPECT_EQ (back->getProperty ("text", {}).toString(), "reconnected: system") << platform::toCompactJson (*back);

    // The program plays through the server it reconnected to: the three-stem song again, heard.
    peer.send (command (makeObject ({ { "cmd", "load" }, { "lines", textArray (paths) }, { "bpm", 120 } })));
    const auto reloaded = nextStep (peer, "loaded", from);
    ASSERT_TRUE (reloaded.has_value()) << peer.stderrText();
    ASSERT_EQ (reloaded->getProperty ("step", {}).toString(), "loaded") << platform::toCompactJson (*reloaded);
    {
        JackTap reconnectTap (30.0);
        ASSERT_TRUE (reconnectTap.running());
        peer.send (command (makeObject ({ { "cmd", "play" }, { "untilSeconds", 1.0 } })));
        ASSERT_TRUE (nextStep (peer, "playing", from).has_value()) << peer.stderrText();
        peer.send (command (makeObject ({ { "cmd", "stop" } })));
        ASSERT_TRUE (nextStep (peer, "stopped", from).has_value()) << peer.stderrText();
        EXPECT_TRUE (reconnectTap.waitFor ([&] { return reconnectTap.soundFrames() >= (size_t) ((toneFrom + toneLength) * rate); }));
        reconnectTap.stop();
        expectTheSongsStart (reconnectTap.sound());
    }

    peer.send (command (makeObject ({ { "cmd", "quit" } })));
    const auto done = nextStep (peer, "done", from);
    ASSERT_TRUE (done.has_value()) << peer.stderrText();
    EXPECT_EQ (platform::toCompactJson (done->getProperty ("errors", {})), "[]"); // no script error, no policy violation
}
} // namespace quorvelle::test
