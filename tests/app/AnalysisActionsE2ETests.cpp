// The analysis jobs and the automation switch of the whole program, driven through
// `--bridge-stdio` on generated audio files. Jobs answer when they finish, so every result is
// found by its action and id, never by its place among the lines; stdin stays open until the
// last result has arrived (the program does not wait for running jobs when it quits).
#include "EndedProgram.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"
#include "TypedDebugLog.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
// Milliseconds. jobMs applies to each resultFor call separately, so the five waits of the first
// test can take up to five minutes in all before it gives up.
constexpr int startupMs = 15000;
constexpr int jobMs = 60000;

// Gives the answer that matches both action and id, or nullopt when none comes within jobMs. The
// test asks for results in another order than the jobs finish, so this relies on waitForEvent also
// looking at events that have already arrived.
std::optional<juce::var> resultFor (ProgramProcess& program, const juce::String& action, const juce::String& id)
{
    // The id has to come back as a string. Without the isString check, toString would turn a
    // numeric 7 into "7" and hide an id of the wrong type.
    const auto index = program.waitForEvent ([&] (const juce::var& v)
    { return actionOf (v) == action && v.getProperty ("id", {}).isString() && v.getProperty ("id", {}).toString() == id; }, jobMs);
    if (! index.has_value())
        return std::nullopt;
    return program.events()[*index];
}

// Decodes to bytes and reads them as UTF-8, so paths outside ASCII compare correctly. Bad input
// gives a marker that equals no path, and a failed expectation then shows what went wrong.
juce::String fromBase64 (const juce::String& text)
{
    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64 (decoded, text))
        return "<not base64>";
    return decoded.toUTF8();
}

// Hashes the whole file as hex text. A file that cannot be opened gives an empty string instead of
// the hash of no bytes.
juce::String sha256Of (const juce::File& file)
{
    juce::FileInputStream in (file);
    return in.openedOk() ? juce::SHA256 (in).toHexString() : juce::String();
}

TEST (StdioAnalysisJobs, EachJobAnswersItsOwnRequest)
{
    TempFolder dir;
    const auto toFingerprint = dir / "print.wav";
    const auto loud = dir / "loud.wav";
    const auto stemA = dir / "stemA.wav";
    const auto stemB = dir / "stemB.flac";
    const auto mixOut = (dir / "out").getChildFile ("mix.wav");
    const auto full = dir / "full.wav";
    const auto part = dir / "part.wav";
    // 44100 * 5 frames at 44.1 kHz make exactly 5 s, which is both the duration and the upper
    // bound for the offsets checked below.
    ASSERT_TRUE (writeAudioFile (toFingerprint, makeNoise (2, 44100 * 5, 0.5f, 3), 44100.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (loud, makeSine (1, 48000 * 4, 48000.0, 997.0, 0.5f), 48000.0, FixtureFormat::wav24));
    // The stems differ in channel count and format but share rate and length: 48000 * 2 = 96000
    // frames each, the frame count the mix must have.
    ASSERT_TRUE (writeAudioFile (stemA, makeSine (1, 48000 * 2, 48000.0, 220.0, 0.25f), 48000.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (stemB, makeNoise (2, 48000 * 2, 0.2f, 5), 48000.0, FixtureFormat::flac16));
    // Only the folder is made here. mix.wav itself is not, so the file read back later can only
    // come from the job.
    ASSERT_TRUE (mixOut.getParentDirectory().createDirectory());
    ASSERT_TRUE (writeAudioFile (full, makeNoise (2, 44100 * 2, 0.4f, 9), 44100.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (part, makeSine (2, 44100 * 2, 44100.0, 440.0, 0.3f), 44100.0, FixtureFormat::wav16));

    // Declared after `dir`, so it is destroyed first, while the folder its jobs work in still
    // exists.
    EndedProgram program;
    ASSERT_TRUE (program.started());
    const auto readyIndex = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (readyIndex.has_value()) << program.stderrText();
    // The program chooses its own storage root and announces it with BACKEND_READY; the expected
    // place of the subtraction's file is built from it.
    const auto storageRoot = juce::File (program.events()[*readyIndex].getProperty ("storageRoot", {}).toString());

    const auto paths = [] (std::initializer_list<juce::String> list)
    {
        juce::Array<juce::var> array;
        for (const auto& p : list)
            array.add (p);
        return juce::var (array);
    };

    // All four at once, plus a fingerprint of a missing file that finishes first.
    program.send (makeObject ({ { "action", "FINGERPRINT_AUDIO_FILE" }, { "id", "fp" }, { "path", toFingerprint.getFullPathName() },
                                { "deleteSourceAfterRead", true } }));
    // The id goes out as a number and is looked up below as the string "7". absent.wav is never
    // written, so one of the two paths can be decoded.
    program.send (makeObject ({ { "action", "MEASURE_GROUP_LOUDNESS" }, { "id", 7 }, { "groupId", "drums" },
                                { "paths", paths ({ loud.getFullPathName(), (dir / "absent.wav").getFullPathName() }) } }));
    program.send (makeObject ({ { "action", "MIX_STEMS_FOR_BPM" }, { "id", "mix" }, { "outPath", mixOut.getFullPathName() },
                                { "paths", paths ({ stemA.getFullPathName(), "file://" + stemB.getFullPathName() }) } }));
    // The output name is put together from three fields: subfolder "Songs/abc", filename
    // "song.wav" without its extension, and trackId "t1" give Songs/abc/song_t1.flac.
    program.send (makeObject ({ { "action", "SUBTRACT_STEMS" }, { "id", "sub" }, { "originalPath", full.getFullPathName() },
                                { "stemPaths", paths ({ part.getFullPathName() }) }, { "trackId", "t1" }, { "subfolder", "Songs/abc" },
                                { "filename", "song.wav" }, { "computeRms", true } }));
    program.send (makeObject ({ { "action", "FINGERPRINT_AUDIO_FILE" }, { "id", "fp-none" }, { "path", (dir / "none.wav").getFullPathName() } }));

    // Fingerprint: hashes and their times, and the source deleted once read.
    const auto fingerprint = resultFor (program, "FINGERPRINT_AUDIO_RESULT", "fp");
    ASSERT_TRUE (fingerprint.has_value()) << program.stderrText();
    ASSERT_TRUE ((bool) fingerprint->getProperty ("ok", false)) << fingerprint->getProperty ("error", {}).toString();
    // The pointer stays valid because `fingerprint` keeps the reference-counted array alive. It is
    // null when the property is not an array, hence the assertions before its use.
    const auto* hashes = fingerprint->getProperty ("hashes", {}).getArray();
    const auto* offsets = fingerprint->getProperty ("offsets", {}).getArray();
    ASSERT_NE (hashes, nullptr);
    ASSERT_NE (offsets, nullptr);
    EXPECT_GT (hashes->size(), 0);
    // The two lists run in parallel, one time for each hash, so their lengths must agree.
    EXPECT_EQ (hashes->size(), offsets->size());
    for (const auto& t : *offsets)
    {
        EXPECT_GE ((double) t, 0.0);
        EXPECT_LE ((double) t, 5.0);
    }
    EXPECT_NEAR ((double) fingerprint->getProperty ("durationSeconds", {}), 5.0, 1e-9);
    // Checked as soon as the answer is in, so the job must delete the source before it reports its
    // result.
    EXPECT_FALSE (toFingerprint.exists());

    const auto missing = resultFor (program, "FINGERPRINT_AUDIO_RESULT", "fp-none");
    ASSERT_TRUE (missing.has_value());
    // The default is true here and false in the checks for success, so an answer without "ok"
    // fails either way.
    EXPECT_FALSE ((bool) missing->getProperty ("ok", true));
    EXPECT_EQ (missing->getProperty ("error", {}).toString(), "file_not_found");

    // Loudness: a mono 997 Hz sine at half scale reads -3.01 - 6.02 LUFS; the absent path adds nothing.
    const auto loudness = resultFor (program, "LOUDNESS_RESULT", "7");
    ASSERT_TRUE (loudness.has_value()) << program.stderrText();
    EXPECT_EQ (loudness->getProperty ("groupId", {}).toString(), "drums");
    EXPECT_TRUE ((bool) loudness->getProperty ("ok", false));
    EXPECT_TRUE ((bool) loudness->getProperty ("valid", false));
    EXPECT_NEAR ((double) loudness->getProperty ("loudnessLufs", {}), -9.03, 0.1);
    // One of two paths was decoded, yet "ok" and "valid" stay true: an absent file lowers this
    // count but does not fail the group.
    EXPECT_EQ ((int) loudness->getProperty ("decoded", {}), 1);

    // Mix: one mono 16-bit WAV at the first stem's rate, as long as the longest stem.
    const auto mix = resultFor (program, "MIX_FOR_BPM_COMPLETE", "mix");
    ASSERT_TRUE (mix.has_value()) << program.stderrText();
    ASSERT_TRUE ((bool) mix->getProperty ("ok", false)) << mix->getProperty ("error", {}).toString();
    EXPECT_EQ (mix->getProperty ("outPath", {}).toString(), mixOut.getFullPathName());
    EXPECT_EQ (fromBase64 (mix->getProperty ("outPathB64", {}).toString()), mixOut.getFullPathName());
    EXPECT_EQ ((juce::int64) mix->getProperty ("sizeBytes", {}), mixOut.getSize());
    EXPECT_NEAR ((double) mix->getProperty ("durationSeconds", {}), 2.0, 1e-9);
    double mixRate = 0.0;
    const auto mixed = readAudioFile (mixOut, &mixRate);
    EXPECT_EQ (mixed.getNumChannels(), 1);
    EXPECT_EQ (mixed.getNumSamples(), 96000);
    EXPECT_EQ (mixRate, 48000.0);

    // Subtraction: a stereo 16-bit FLAC at 44.1 kHz below the storage root, with its hash.
    const auto sub = resultFor (program, "SUBTRACT_COMPLETE", "sub");
    ASSERT_TRUE (sub.has_value()) << program.stderrText();
    ASSERT_TRUE ((bool) sub->getProperty ("ok", false)) << sub->getProperty ("error", {}).toString();
    const auto written = juce::File (sub->getProperty ("path", {}).toString());
    EXPECT_EQ (written, storageRoot.getChildFile ("Songs/abc/song_t1.flac"));
    EXPECT_TRUE (written.existsAsFile());
    EXPECT_EQ (sub->getProperty ("url", {}).toString(), "file://" + written.getFullPathName());
    EXPECT_EQ (fromBase64 (sub->getProperty ("pathB64", {}).toString()), written.getFullPathName());
    // The hash is taken again from the file on disk, so the reported one must cover the finished
    // file, header included.
    EXPECT_EQ (sub->getProperty ("contentHash", {}).toString(), sha256Of (written));
    EXPECT_EQ ((juce::int64) sub->getProperty ("sizeBytes", {}), written.getSize());
    EXPECT_EQ ((double) sub->getProperty ("sampleRate", {}), 44100.0);
    EXPECT_EQ ((int) sub->getProperty ("channels", {}), 2);
    EXPECT_EQ ((int) sub->getProperty ("bitDepth", {}), 16);
    EXPECT_NEAR ((double) sub->getProperty ("durationSeconds", {}), 2.0, 1e-9);
    // Sent because the request set computeRms. Its presence is checked, not its value.
    EXPECT_TRUE (sub->getDynamicObject()->hasProperty ("rmsDbFs"));

    // Every job answered once, and only as JSON.
    int answers = 0;
    for (const auto& e : program.events())
        for (const auto* name : { "FINGERPRINT_AUDIO_RESULT", "LOUDNESS_RESULT", "MIX_FOR_BPM_COMPLETE", "SUBTRACT_COMPLETE" })
            answers += actionOf (e) == name ? 1 : 0;
    // Two fingerprint answers, one of them the failure, plus one each for loudness, mix and
    // subtraction. A job that had answered twice by now would raise the sum.
    EXPECT_EQ (answers, 5);
    // stderr is a separate stream with no order relative to the events, so this line is waited for
    // even though the job has already answered.
    EXPECT_TRUE (program.waitForStderr ("FINGERPRINT_AUDIO_FILE: ", 20000));
}

TEST (StdioAutomation, SwitchAndParseErrorReachTheFrontEndAsDebugLog)
{
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    program.send (makeObject ({ { "action", "SET_USE_CORE_AUTOMATION" }, { "enabled", true } }));
    program.send (makeObject ({ { "action", "SET_AUTOMATION_CUES" }, { "payloadJson", "" } }));
    // Without "enabled" the request must switch automation off, even though it was on: the third
    // line is expected to say OFF.
    program.send (makeObject ({ { "action", "SET_USE_CORE_AUTOMATION" } }));
    // Serves as a fence: requests are taken in order, so once CONNECTED arrives the log lines of
    // the three before it can be collected.
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; }, 30000)
                     .has_value());

    std::vector<std::string> autoLines;
    for (const auto& e : program.events())
        if (const auto text = typedDebugLog (e); text.has_value() && text->rfind ("[AUTO-CORE]", 0) == 0)
            autoLines.push_back (*text);

    // An assertion rather than an expectation, because the lines below index entries 0 to 2.
    ASSERT_EQ (autoLines.size(), 3u);
    EXPECT_EQ (autoLines[0], "[AUTO-CORE] useCoreAutomation=ON");
    // Compares the start of the line only; the rest is the JSON library's own wording, and the
    // whole line is printed on failure.
    EXPECT_EQ (autoLines[1].rfind ("[AUTO-CORE] payloadJson parse error: [json.exception.parse_error.101]", 0), 0u) << autoLines[1];
    EXPECT_EQ (autoLines[2], "[AUTO-CORE] useCoreAutomation=OFF");
    for (const auto& e : program.events())
        EXPECT_NE (actionOf (e), "DEBUG_LOG") << "DEBUG_LOG travels typed only";
}
} // namespace
} // namespace quorvelle::test
