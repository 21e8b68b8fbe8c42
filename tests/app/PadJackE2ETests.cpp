// A pad through the whole program on jackd's dummy backend, recorded by a JACK client of the test's
// own: turned on, off once it has played to its end, and on again with the same file, it is heard
// again from its beginning. A pad streamed from a file on a medium whose reads of it pause (a disk
// or a share that stops answering for a while: a FUSE view of the test's folder that holds the
// file's reads from a chosen byte on) plays on through a pause its ring covers and after it is
// switched off and on; one whose read does not return in time is reported to the front end once
// its ring has run out, and is heard again when the read returns or when it is switched on again.
// One whose reads fail (the medium answers an error from a byte on) plays on when the medium answers
// again before its ring runs out, and is reported only once it has; it is heard again when the
// medium reads again, or when switched on once it does. A compressed pad (whose decoder cannot read
// on after a failed read) plays on through a failure its ring covers; a pad read whole whose read
// fails is not taken as read.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
// The pad: half a second of 440 Hz, then half a second of 660 Hz, at 0.25.
constexpr double firstHz = 440.0, secondHz = 660.0;
constexpr float padLevel = 0.25f;
constexpr size_t window = 480; // 10 ms

// The first 10 ms window from `from` on where `hz` sounds at the pad's level or near it; npos when none.
size_t firstWindowOf (const std::vector<float>& samples, size_t from, double hz)
{
    for (size_t at = from; at + window <= samples.size(); at += window)
        if (toneAmplitude (samples, at, window, hz, rate) > padLevel * 0.6)
            return at;
    return std::string::npos;
}

void updatePad (ProgramProcess& program, bool enabled, const juce::File& file)
{
    program.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", enabled }, { "file", file.getFullPathName() }, { "volume", 0 },
                                { "fadeTime", 0 } }));
}

// A silent song loaded and standing: the pads sound over a session.
::testing::AssertionResult loadSilentSong (ProgramProcess& program, const TempFolder& temp)
{
    juce::AudioBuffer<float> silence (2, (int) (4 * rate));
    silence.clear();
    const auto song = temp / "silence.wav";
    if (! writeAudioFile (song, silence, rate, FixtureFormat::wav16))
        return ::testing::AssertionFailure() << "no song file";
    const auto loadFrom = program.lines().size();
    const auto track = makeObject ({ { "id", "s" }, { "name", "s" }, { "url", song.getFullPathName() }, { "instrumentType", "KEYS" } });
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "pads" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
    if (! program.waitForAction ("SESSION_LOADED", eventMs, loadFrom).has_value())
        return ::testing::AssertionFailure() << "the song did not load\n" << program.stderrText();
    return ::testing::AssertionSuccess();
}

// A 16-bit stereo WAV at 48 kHz of `dataBytes` (over the memory threshold: it streams), whose first
// `toneSeconds` are the pad's 440 Hz tone and the rest silence the file does not store.
juce::File longTonePad (const TempFolder& temp, juce::uint32 dataBytes, double toneSeconds)
{
    const auto file = temp / "long-pad.wav";
    juce::MemoryOutputStream bytes;
    const auto word = [&] (juce::uint32 v) { bytes.writeInt ((int) v); };
    const auto half = [&] (juce::uint16 v) { bytes.writeShort ((short) v); };
    bytes.write ("RIFF", 4);
    word (36 + dataBytes);
    bytes.write ("WAVEfmt ", 8);
    word (16);
    half (1);
    half (2);
    word ((juce::uint32) rate);
    word ((juce::uint32) rate * 4);
    half (4);
    half (16);
    bytes.write ("data", 4);
    word (dataBytes);
    const auto tone = makeSine (2, (int) (toneSeconds * rate), rate, firstHz, padLevel);
    for (int i = 0; i < tone.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            half ((juce::uint16) (juce::int16) std::lround (tone.getSample (c, i) * 32767.0f));
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    const bool written = ::write (fd, bytes.getData(), bytes.getDataSize()) == (ssize_t) bytes.getDataSize()
                         && ::ftruncate (fd, (off_t) (44 + dataBytes)) == 0;
    ::close (fd);
    return written ? file : juce::File();
}

// The longest stretch of [from, to) where the pad's tone is not heard, in seconds.
double longestSilence (const std::vector<float>& samples, size_t from, size_t to)
{
    size_t longest = 0, run = 0;
    for (size_t at = from; at + window <= std::min (to, samples.size()); at += window)
    {
        run = toneAmplitude (samples, at, window, firstHz, rate) > padLevel * 0.6 ? 0 : run + window;
        longest = std::max (longest, run);
    }
    return (double) longest / rate;
}
} // namespace

TEST (PadJackE2E, APadTurnedOnAgainAfterItHasPlayedToItsEndSoundsFromItsBeginning)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-pad", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    const auto half = (int) (0.5 * rate);
    juce::AudioBuffer<float> padAudio (2, 2 * half);
    const auto first = makeSine (2, half, rate, firstHz, padLevel), second = makeSine (2, half, rate, secondHz, padLevel);
    for (int c = 0; c < 2; ++c)
    {
        padAudio.copyFrom (c, 0, first, c, 0, half);
        padAudio.copyFrom (c, half, second, c, 0, half);
    }
    const auto pad = temp / "pad.wav";
    ASSERT_TRUE (writeAudioFile (pad, padAudio, rate, FixtureFormat::wav16));
    juce::AudioBuffer<float> silence (2, (int) (4 * rate));
    silence.clear();
    const auto song = temp / "silence.wav";
    ASSERT_TRUE (writeAudioFile (song, silence, rate, FixtureFormat::wav16));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    // A song in place (silent, standing): the pads sound over a session.
    const auto loadFrom = program.lines().size();
    const auto track = makeObject ({ { "id", "s" }, { "name", "s" }, { "url", song.getFullPathName() }, { "instrumentType", "KEYS" } });
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "pads" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
    ASSERT_TRUE (program.waitForAction ("SESSION_LOADED", eventMs, loadFrom).has_value()) << program.stderrText();

    JackTap tap (120.0);
    ASSERT_TRUE (tap.running());
    const auto channel = [&tap] { return tap.all()[0]; };

    // On: heard, to its end (its second half, then silence).
    updatePad (program, true, pad);
    size_t end = std::string::npos;
    ASSERT_TRUE (tap.waitFor ([&]
    {
        const auto samples = channel();
        const auto second = firstWindowOf (samples, 0, secondHz);
        if (second == std::string::npos)
            return false;
        for (size_t at = second; at + window <= samples.size(); at += window)
            if (toneAmplitude (samples, at, window, secondHz, rate) < 1.0e-4 && toneAmplitude (samples, at, window, firstHz, rate) < 1.0e-4)
            {
                end = at;
                return samples.size() >= end + (size_t) rate / 2; // and half a second of silence after it
            }
        return false;
    })) << "the pad was not heard to its end\n" << program.stderrText();

    // Off, then on again with the same file.
    updatePad (program, false, pad);
    const auto offAt = (size_t) tap.recorded();
    ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= offAt + (size_t) rate / 4; }));
    const auto onAt = (size_t) tap.recorded();
    updatePad (program, true, pad);

    size_t again = std::string::npos;
    EXPECT_TRUE (tap.waitFor ([&]
    {
        again = firstWindowOf (channel(), onAt, firstHz);
        return again != std::string::npos && (size_t) tap.recorded() >= again + 2 * (size_t) half;
    }, 20000)) << "switched on again, the pad was not heard\n" << program.stderrText();
    if (again == std::string::npos)
        return;
    // From its beginning: its first half, then its second.
    const auto samples = channel();
    const auto secondAgain = firstWindowOf (samples, again, secondHz);
    ASSERT_NE (secondAgain, std::string::npos);
    EXPECT_NEAR ((double) (secondAgain - again) / rate, 0.5, 0.08) << "its first half sounds whole before its second";
    std::printf ("heard again %.3f s after it was switched on\n", (double) (again - onAt) / rate);
}

// The pad's file is far longer than the ring (10 s here, 30 s as shipped), and its reads are held
// from a byte on: from 11 s of the file on, read once the play is a second in (the ring full ahead
// of it), for 8 s (covered by the ring); from 3 s on, read at once (the ring holds 3 s), for 9 s
// (some seconds past the moment the pad is reported: it comes back by itself) or until the test
// lets the medium answer once the pad has been switched on again (it is opened anew and heard);
// or its reads fail from 11 s on for 5 s (covered by the ring: nothing is heard wrong, so nothing is
// reported), or from 3 s on, until the test mends the medium once the ring has run out (the read
// tried again goes on by itself) or before it switches the pad off and on again. The stall limit
// is the shipped 5 s.
TEST (PadJackE2E, AStreamedPadWhoseReadPausesPlaysOnOrIsReportedAndComesBack)
{
    constexpr double ringSeconds = 10.0;
    struct Case
    {
        const char* name;
        double heldFromSeconds;
        int heldMs; // -1: until the test lets it go (failing and reported: > 0 mends once the pad is silent)
        bool reported;
        bool failing = false; // the reads fail from the byte on instead of waiting
    };
    const Case cases[] = {
        { "held 8 s with 10 s of ring ahead", 11.0, 8000, false },
        { "held 9 s with 3 s of ring ahead", 3.0, 9000, true },
        { "held for good", 3.0, -1, true },
        { "failing 5 s from 11 s on with 10 s of ring ahead", 11.0, 5000, false, true },
        { "failing from 3 s on", 3.0, -1, true, true },
        { "failing from 3 s on, mended once silent", 3.0, 1, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-pad-held", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
        TempFolder shown;
        ASSERT_TRUE (longTonePad (shown, 110u * 1000u * 1000u, 40.0).existsAsFile());
        SlowMedium::Options options;
        (c.failing ? options.failName : options.holdName) = "long-pad.wav";
        options.holdMs = c.heldMs;
        options.holdFrom = options.failFrom = 44 + (juce::int64) (c.heldFromSeconds * rate) * 4;
        SlowMedium medium (shown.folder(), options);
        if (! medium.mounted())
            GTEST_SKIP() << "no FUSE medium for the test: " << medium.whyNot();
        const auto pad = medium / "long-pad.wav";
        // Held until the test ends: let go before the program's end.
        struct Release
        {
            const SlowMedium& medium;
            ~Release() { medium.command ("release"); }
        };

        EndedProgram program ({ "--bridge-stdio" }, ProgramProcess::programPath(),
                              ProgramProcess::environmentWith ({ "QUORVELLE_TEST_PAD_RING_SECONDS=" + std::to_string ((int) ringSeconds) }));
        const Release release { medium };
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        ASSERT_TRUE (loadSilentSong (program, temp));

        JackTap tap (90.0);
        ASSERT_TRUE (tap.running());
        const auto channel = [&tap] { return tap.all()[0]; };
        const auto seconds = [] (double s) { return (size_t) (s * rate); };
        const auto isError = [&] (const juce::var& v) { return actionOf (v) == "PAD_LOAD_ERROR" && v["file"].toString() == pad.getFullPathName(); };
        const auto errors = [&]
        {
            const auto events = program.events();
            return std::count_if (events.begin(), events.end(), isError);
        };

        const auto eventsFrom = program.lines().size();
        updatePad (program, true, pad);
        if (! c.failing)
        {
            ASSERT_TRUE (waitUntil ([&] { return medium.readsWaiting() > 0; }, eventMs, 10)) << "no read was held\n" << program.stderrText();
        }
        size_t start = std::string::npos;
        ASSERT_TRUE (tap.waitFor ([&] { return (start = firstWindowOf (channel(), 0, firstHz)) != std::string::npos; }, eventMs))
            << "the pad was not heard\n" << program.stderrText();

        if (! c.reported)
        {
            // Heard without a break through the pause and 3 s past the ring's end, and no error.
            const auto until = start + seconds (c.heldFromSeconds + 3.0);
            if (c.failing)
            {
                // The medium answers again while the ring still holds what plays.
                ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= start + seconds (c.heldMs / 1000.0); }));
                ASSERT_TRUE (medium.command ("mend"));
            }
            ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= until; }));
            EXPECT_LT (longestSilence (channel(), start, until), 0.5) << "the pad fell silent\n" << program.stderrText();
            EXPECT_EQ (errors(), 0) << program.stderrText();
            if (c.failing)
                continue;
        }
        else
        {
            // Reported once the ring has run out and the read has waited the stall limit or has
            // failed: when the pad is heard to have lost its file.
            const auto reported = program.waitForEvent (isError, 60000, eventsFrom);
            ASSERT_TRUE (reported.has_value()) << "the lost pad was not reported\n" << program.stderrText();
            const auto error = program.events()[*reported];
            EXPECT_EQ (error["reason"].toString(), juce::String::fromUTF8 ("No se pudo abrir el archivo del pad"));
            EXPECT_TRUE (error["diag"].toString().startsWith (c.failing ? "read failed: " : "stalled: ")) << error["diag"].toString();
            const auto reportedAt = (size_t) tap.recorded();
            // A failed read leaves the ring short of the failing byte by up to one read (8192
            // samples, 0.17 s).
            EXPECT_GT ((double) (reportedAt - start) / rate, c.heldFromSeconds - (c.failing ? 0.2 : 0.0)) << "reported before the ring ran out";
            if (c.heldMs > 0)
            {
                // The read returns (a failing medium answers again once the ring has run out and
                // the pad fell silent): heard again, with no second report.
                auto heardFrom = reportedAt;
                if (c.failing)
                {
                    ASSERT_TRUE (tap.waitFor ([&] { return longestSilence (channel(), reportedAt, (size_t) tap.recorded()) >= 1.0; }, 30000))
                        << "the pad did not fall silent\n" << program.stderrText();
                    heardFrom = (size_t) tap.recorded();
                    ASSERT_TRUE (medium.command ("mend"));
                }
                size_t again = std::string::npos;
                EXPECT_TRUE (tap.waitFor ([&]
                {
                    again = firstWindowOf (channel(), heardFrom, firstHz);
                    return again != std::string::npos && (size_t) tap.recorded() >= again + seconds (2.0);
                }, 30000)) << "the pad was not heard again once its read returned\n" << program.stderrText();
                if (again != std::string::npos)
                {
                    EXPECT_LT (longestSilence (channel(), again, (size_t) tap.recorded()), 0.5);
                }
                EXPECT_EQ (errors(), 1);
                continue;
            }
        }

        // Switched off and on again: heard.
        updatePad (program, false, pad);
        const auto offAt = (size_t) tap.recorded();
        ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= offAt + seconds (0.25); }));
        const auto onAt = (size_t) tap.recorded();
        const auto count = [&program] (const std::string& line)
        {
            const auto log = program.stderrText();
            int n = 0;
            for (auto at = log.find (line); at != std::string::npos; at = log.find (line, at + 1))
                ++n;
            return n;
        };
        const auto loads = count ("AudioEngine: Loading Pad "), attaches = count ("AudioEngine: Pad attached from cache ");
        if (c.failing)
        {
            ASSERT_TRUE (medium.command ("mend"));
        }
        updatePad (program, true, pad);
        if (c.failing)
        {
            // Switched on, the lost pad is opened anew, and reported no more.
            EXPECT_TRUE (waitUntil ([&] { return count ("AudioEngine: Pad attached from cache ") > attaches; }, eventMs, 10))
                << "the pad was not opened anew\n" << program.stderrText();
        }
        else if (c.heldMs < 0)
        {
            // Switched on, the lost pad is opened anew; its open waits on the medium as its read
            // does (a new open of a file waits for the file's held read), until the medium answers.
            ASSERT_TRUE (waitUntil ([&] { return count ("AudioEngine: Loading Pad ") > loads; }, eventMs, 10)) << program.stderrText();
            EXPECT_TRUE (medium.command ("release"));
            EXPECT_TRUE (waitUntil ([&] { return count ("AudioEngine: Pad attached from cache ") > attaches; }, eventMs, 10))
                << "the pad was not opened anew\n" << program.stderrText();
        }
        size_t heard = std::string::npos;
        EXPECT_TRUE (tap.waitFor ([&]
        {
            heard = firstWindowOf (channel(), onAt, firstHz);
            return heard != std::string::npos && (size_t) tap.recorded() >= heard + seconds (2.0);
        }, 30000)) << "switched on again, the pad was not heard\n" << program.stderrText();
        if (heard != std::string::npos)
        {
            EXPECT_LT (longestSilence (channel(), heard, heard + seconds (2.0)), 0.5) << program.stderrText();
        }
        if (c.failing)
        {
            EXPECT_EQ (errors(), 1) << program.stderrText();
        }
    }
}

// A pad under the memory threshold is read whole; its reads fail from 3 s of the file on. It is
// reported as a pad whose medium failed its read, and never attached with the silence the failed
// reads left in it; once the medium reads again, switching it on again reads it whole.
TEST (PadJackE2E, APadReadWholeWhoseReadsFailIsReportedNotAttached)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-pad-failing", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    TempFolder shown;
    // 10 s, 1.9 MB: far under the threshold.
    ASSERT_TRUE (longTonePad (shown, 10u * 48000u * 4u, 10.0).existsAsFile());
    SlowMedium::Options options;
    options.failName = "long-pad.wav";
    options.failFrom = 44 + (juce::int64) (3.0 * rate) * 4;
    SlowMedium medium (shown.folder(), options);
    if (! medium.mounted())
        GTEST_SKIP() << "no FUSE medium for the test: " << medium.whyNot();
    const auto pad = medium / "long-pad.wav";

    EndedProgram program ({ "--bridge-stdio" });
    const EndMediumReadsFirst endReads { medium };
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (loadSilentSong (program, temp));

    const auto eventsFrom = program.lines().size();
    updatePad (program, true, pad);
    const auto reported = program.waitForEvent ([&] (const juce::var& v)
                                                { return actionOf (v) == "PAD_LOAD_ERROR" && v["file"].toString() == pad.getFullPathName(); },
                                                eventMs, eventsFrom);
    ASSERT_TRUE (reported.has_value()) << "the pad whose reads failed was not reported\n" << program.stderrText();
    const auto error = program.events()[*reported];
    EXPECT_EQ (error["reason"].toString(), juce::String::fromUTF8 ("No se pudo abrir el archivo del pad"));
    EXPECT_TRUE (error["diag"].toString().startsWith ("read failed: at byte ")) << error["diag"].toString();
    // The decode's one answer was the failure (its log line may come after the event).
    EXPECT_TRUE (waitUntil ([&] { return program.stderrText().find ("AudioEngine: Pad decode failed (read failed: ") != std::string::npos; }, eventMs, 10))
        << program.stderrText();
    EXPECT_EQ (program.stderrText().find ("AudioEngine: Pad attached from cache "), std::string::npos) << program.stderrText();

    // The medium reads again: the file was not taken for a bad one, and is read whole.
    ASSERT_TRUE (medium.command ("mend"));
    updatePad (program, false, pad);
    updatePad (program, true, pad);
    EXPECT_TRUE (program.waitForStderr ("AudioEngine: Pad attached from cache " + pad.getFullPathName().toStdString(), eventMs))
        << program.stderrText();
}

// A compressed pad (FLAC, 290 s: over the 50 MB threshold of the "low" level, so it streams) whose
// reads fail from about 11 s of the file on for the first 6 s of its play, the ring holding 10 s
// ahead: its decoder cannot read on after a failed read, so the file is opened anew once the medium
// answers, and the pad plays on without a break, with nothing reported.
TEST (PadJackE2E, ACompressedStreamedPadWhoseReadsFailForAWhilePlaysOnOnceTheMediumAnswers)
{
    constexpr double ringSeconds = 10.0, failFromSeconds = 11.0, toneSeconds = 30.0, lengthSeconds = 290.0;
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-pad-flac", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    // The tone for `tone` seconds, then silence (which the format stores in a few bytes) to `length`.
    const auto writeFlac = [] (const juce::File& file, double tone, double length)
    {
        file.deleteFile();
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::FlacAudioFormat().createWriterFor (new juce::FileOutputStream (file), rate, 2, 16, {}, 0));
        if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (makeSine (2, (int) (tone * rate), rate, firstHz, padLevel), 0, (int) (tone * rate)))
            return false;
        juce::AudioBuffer<float> silence (2, (int) (10.0 * rate));
        silence.clear();
        for (double at = tone; at < length; at += 10.0)
            if (! writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples()))
                return false;
        return true;
    };
    TempFolder shown;
    ASSERT_TRUE (writeFlac (shown / "long-pad.flac", toneSeconds, lengthSeconds));
    // Where 11 s of the file begins: the size of the same file cut there.
    ASSERT_TRUE (writeFlac (temp / "prefix.flac", failFromSeconds, failFromSeconds));
    SlowMedium::Options options;
    options.failName = "long-pad.flac";
    options.failFrom = (temp / "prefix.flac").getSize();
    SlowMedium medium (shown.folder(), options);
    if (! medium.mounted())
        GTEST_SKIP() << "no FUSE medium for the test: " << medium.whyNot();
    const auto pad = medium / "long-pad.flac";

    EndedProgram program ({ "--bridge-stdio" }, ProgramProcess::programPath(),
                          ProgramProcess::environmentWith ({ "QUORVELLE_TEST_PAD_RING_SECONDS=" + std::to_string ((int) ringSeconds) }));
    const EndMediumReadsFirst endReads { medium };
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (makeObject ({ { "action", "SET_PERFORMANCE_LEVEL" }, { "level", "low" } }));
    ASSERT_TRUE (loadSilentSong (program, temp));

    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());
    const auto channel = [&tap] { return tap.all()[0]; };
    const auto seconds = [] (double s) { return (size_t) (s * rate); };

    updatePad (program, true, pad);
    size_t start = std::string::npos;
    ASSERT_TRUE (tap.waitFor ([&] { return (start = firstWindowOf (channel(), 0, firstHz)) != std::string::npos; }, eventMs))
        << "the pad was not heard\n" << program.stderrText();
    ASSERT_TRUE (program.stderrText().find ("AudioEngine: Pad STREAMING ") != std::string::npos) << program.stderrText();

    // The medium answers again 6 s into the play, 5 s before the ring runs out.
    ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= start + seconds (6.0); }));
    ASSERT_NE (medium.log().find ("long-pad.flac"), std::string::npos) << "no read failed\n" << medium.log();
    ASSERT_TRUE (medium.command ("mend"));

    // Heard without a break past the ring's end, and nothing reported.
    const auto until = start + seconds (ringSeconds + 8.0);
    ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= until; }, 60000));
    EXPECT_LT (longestSilence (channel(), start, until), 0.5) << "the pad fell silent\n" << program.stderrText();
    // Said once, when the file opened anew reads.
    const auto log = program.stderrText();
    const auto reopened = log.find ("AudioEngine: Pad read-ahead opened its file again at sample ");
    EXPECT_NE (reopened, std::string::npos) << log;
    EXPECT_EQ (log.find ("AudioEngine: Pad read-ahead opened its file again", reopened + 1), std::string::npos) << log;
    const auto events = program.events();
    EXPECT_EQ (std::count_if (events.begin(), events.end(), [] (const juce::var& v) { return actionOf (v) == "PAD_LOAD_ERROR"; }), 0)
        << program.stderrText();
}
} // namespace quorvelle::test
