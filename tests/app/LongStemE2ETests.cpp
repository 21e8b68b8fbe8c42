// Long and slow stems through the whole program (`--bridge-stdio`, no audio device), with the
// decode watch's stall limit shortened for the test (QUORVELLE_TEST_DECODE_STALL_MS) so that a
// stem of minutes takes longer than the limit in each of its phases: a long MP3's open, which
// counts its samples by decoding it whole, and the backing of a stem's pages, slowed piece by
// piece (QUORVELLE_TEST_PAGE_BACKING_DELAY_MS) as on a machine busy compacting memory. A stem that
// advances is slow, not stalled: it loads. A stem that does stall on the preload road fails the
// preload with that reason, in its events and in the log, and SIGTERM with its worker still
// running ends the program with status 0 and no crash dump.
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/audio/loading/DecodeReference.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 120000; // bounds that only turn a hang into a failure
constexpr int exitMs = 20000;

juce::var songRequest (const juce::String& action, const juce::String& songId, const juce::File& stem)
{
    juce::Array<juce::var> tracks { makeObject (
        { { "id", "t0" }, { "name", "long" }, { "url", "file://" + stem.getFullPathName() }, { "instrumentType", "DRUMS" } }) };
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "tracks", tracks } });
}

std::vector<juce::String> diagsOf (const ProgramProcess& program, size_t from)
{
    std::vector<juce::String> diags;
    for (const auto& e : songEventsOf (program, "TRACK_LOAD_ERROR", from))
        diags.push_back (e["diag"].toString());
    return diags;
}

// The program with the given test settings, its storage root once it is ready.
struct Program
{
    explicit Program (std::vector<std::string> settings) : process ({ "--bridge-stdio" }, ProgramProcess::programPath(), std::move (settings))
    {
        if (const auto ready = process.waitForAction ("BACKEND_READY", startupMs))
            root = juce::File (process.events()[*ready]["storageRoot"].toString());
    }
    ~Program()
    {
        if (process.isRunning())
            process.signal (SIGKILL);
    }

    // Sends `request` and waits for its answer about `songId`: `done`, or `failed` when one is
    // named (sent as JSON or on the typed road). The answer's event, or a void var when none came.
    juce::var ask (const juce::var& request, const juce::String& songId, const juce::String& done, const juce::String& failed = {})
    {
        const auto answer = [&] (const juce::var& e)
        {
            const auto answers = [&] (const juce::var& event)
            {
                const auto action = actionOf (event);
                return (action == done || (failed.isNotEmpty() && action == failed)) && event["songId"].toString() == songId;
            };
            if (answers (e))
                return e;
            const auto typed = typedSongEvent (e);
            return answers (typed) ? typed : juce::var();
        };
        sentFrom = process.lines().size();
        process.send (request);
        const auto answered = process.waitForEvent ([&] (const juce::var& e) { return answer (e).isObject(); }, answerMs, sentFrom);
        return answered.has_value() ? answer (process.events()[*answered]) : juce::var();
    }

    // SIGTERM: the exit status (-1 when it did not end in time), and the dumps a crash would have left.
    int terminate()
    {
        process.signal (SIGTERM);
        return process.waitForExit (exitMs).value_or (-1);
    }
    int crashDumps() const
    {
        return root.getChildFile ("crashes").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
    }

    ProgramProcess process;
    juce::File root;
    size_t sentFrom = 0;
};
} // namespace

// A 30-minute stereo 128 kbit/s MP3 takes over a second to count (a 2-hour one about 5 s on a
// quiet machine), more than twice the shortened limit; the count goes on beating the watch, so the
// stem loads at its full length, and SIGTERM then ends the program cleanly.
TEST (LongStemE2E, ALongMp3WhoseCountOutlastsTheStallLimitLoadsAndSigtermThenExitsZero)
{
    TempFolder temp;
    const auto mp3 = temp / "long.mp3";
    ASSERT_TRUE (runToTheEnd ({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:sample_rate=44100:duration=1800", "-ac", "2", "-c:a",
                                "libmp3lame", "-b:a", "128k", mp3.getFullPathName() })
                     .has_value());

    Program program ({ "QUORVELLE_TEST_DECODE_STALL_MS=500" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();

    const auto loaded = program.ask (songRequest ("LOAD_SONG", "long-mp3", mp3), "long-mp3", "SESSION_LOADED");
    ASSERT_TRUE (loaded.isObject()) << program.process.stderrText();
    EXPECT_EQ ((int) loaded["trackCount"], 1);
    EXPECT_NEAR ((double) loaded["audioDuration"], 1800.0, 0.1);
    EXPECT_TRUE (diagsOf (program.process, program.sentFrom).empty()) << diagsOf (program.process, program.sentFrom).front();

    EXPECT_EQ (program.terminate(), 0) << program.process.stderrText();
    EXPECT_EQ (program.crashDumps(), 0);
}

// Each 2 MiB piece of a stem's pages takes 150 ms to back: 42 MiB of 16-bit samples a channel take
// about six seconds, many times the limit, and every piece is progress. The song load and the
// preload both keep the stem.
TEST (LongStemE2E, AStemWhosePageBackingIsSlowIsNotAbandoned)
{
    TempFolder temp;
    const auto wav = temp / "slow.wav";
    ASSERT_TRUE (writeAudioFile (wav, makeSine (2, 44100 * 500, 44100.0, 220.0, 0.25f), 44100.0, FixtureFormat::wav16));

    Program program ({ "QUORVELLE_TEST_DECODE_STALL_MS=1000", "QUORVELLE_TEST_PAGE_BACKING_DELAY_MS=150" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();

    const auto loaded = program.ask (songRequest ("LOAD_SONG", "slow-load", wav), "slow-load", "SESSION_LOADED");
    ASSERT_TRUE (loaded.isObject()) << program.process.stderrText();
    EXPECT_EQ ((int) loaded["trackCount"], 1);
    EXPECT_TRUE (diagsOf (program.process, program.sentFrom).empty()) << diagsOf (program.process, program.sentFrom).front();

    const auto preloaded = program.ask (songRequest ("PRELOAD_SONG", "slow-preload", wav), "slow-preload", "PRELOAD_COMPLETE", "PRELOAD_FAILED");
    ASSERT_TRUE (preloaded.isObject()) << program.process.stderrText();
    EXPECT_EQ (actionOf (preloaded), "PRELOAD_COMPLETE") << juce::JSON::toString (preloaded, true);
    EXPECT_TRUE (diagsOf (program.process, program.sentFrom).empty()) << diagsOf (program.process, program.sentFrom).front();

    EXPECT_EQ (program.terminate(), 0) << program.process.stderrText();
}

// A piece that takes 6 s to back is a stall under a 500 ms limit: the preload fails naming it, in
// its TRACK_LOAD_ERROR, its PRELOAD_FAILED and the log. Its worker is still backing when SIGTERM
// comes: the program ends with status 0 without tearing down under it, and leaves no crash dump.
TEST (LongStemE2E, APreloadStallIsNamedAndLoggedAndSigtermWithItsWorkerStillRunningExitsZero)
{
    TempFolder temp;
    const auto wav = temp / "stuck.wav";
    ASSERT_TRUE (writeAudioFile (wav, makeSine (2, 44100 * 60, 44100.0, 220.0, 0.25f), 44100.0, FixtureFormat::wav16));

    Program program ({ "QUORVELLE_TEST_DECODE_STALL_MS=500", "QUORVELLE_TEST_PAGE_BACKING_DELAY_MS=6000" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();

    const auto failed = program.ask (songRequest ("PRELOAD_SONG", "stuck", wav), "stuck", "PRELOAD_COMPLETE", "PRELOAD_FAILED");
    ASSERT_TRUE (failed.isObject()) << program.process.stderrText();
    EXPECT_EQ (actionOf (failed), "PRELOAD_FAILED");
    EXPECT_EQ (failed["reason"].toString(), "decode-stalled");
    const auto diags = diagsOf (program.process, program.sentFrom);
    ASSERT_EQ (diags.size(), 1u);
    EXPECT_TRUE (diags.front().startsWith ("preload: decode stalled: no progress in ")) << diags.front();
    EXPECT_TRUE (program.process.waitForStderr ("Preloader: FAILED track t0 (long) url=[file://" + wav.getFullPathName().toStdString() + "] preload: decode stalled", exitMs))
        << program.process.stderrText();
    EXPECT_TRUE (program.process.waitForStderr ("Preloader: PRELOAD_FAILED song stuck reason=decode-stalled", exitMs));

    EXPECT_EQ (program.terminate(), 0) << program.process.stderrText();
    EXPECT_NE (program.process.stderrText().find ("abandoned decode worker(s) still running"), std::string::npos) << program.process.stderrText();
    EXPECT_EQ (program.crashDumps(), 0);
}
} // namespace quorvelle::test
