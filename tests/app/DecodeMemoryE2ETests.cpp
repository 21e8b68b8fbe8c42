// Memory admitted once, on every road that decodes a whole file, through the whole program
// (`--bridge-stdio`, no audio device). The program runs in a mount namespace of its own whose
// /proc/meminfo the test rewrites as the program's memory grows (free = F - the growth of its
// resident memory), as on a machine where nothing else changes: a song that fits loads every stem,
// one that does not loses only what does not fit, the rest of a head-only preload that does not fit
// is refused at its activation instead of written, and a decode bomb is refused before its decode.
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 60000; // bounds that only turn a hang into a failure
constexpr int64_t mib = 1048576;

int64_t statusKb (int pid, const char* field)
{
    juce::StringArray lines;
    juce::File ("/proc/" + juce::String (pid) + "/status").readLines (lines);
    for (const auto& line : lines)
        if (line.startsWith (field))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return -1;
}

// User and system CPU time of `pid` in seconds.
double cpuSeconds (int pid)
{
    juce::String stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // The fields after the command's closing parenthesis: state is the first, utime the 12th.
    const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
    if (fields.size() < 13)
        return -1.0;
    return (double) (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / (double) ::sysconf (_SC_CLK_TCK);
}

// The program on a 4 GiB machine whose free memory is `freeMiB` when it is ready (or as set since),
// falling as its resident memory grows (sampled every 2 ms, the file rewritten in place at a fixed
// length).
class ProgramUnderMeminfo
{
public:
    explicit ProgramUnderMeminfo (int64_t freeMiBIn) : freeMiB (freeMiBIn)
    {
        fd = ::open (meminfo.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        write (freeMiB * 1024);
        const auto command = "mount --bind '" + meminfo.getFullPathName().toStdString() + "' /proc/meminfo && exec '"
                             + ProgramProcess::programPath() + "' --bridge-stdio";
        program = std::make_unique<ProgramProcess> (std::vector<std::string> { "-m", "--", "/bin/sh", "-c", command }, "/usr/bin/unshare",
                                                    ProgramProcess::environmentWith());
        ready = program->waitForAction ("BACKEND_READY", startupMs).has_value();
        if (! ready)
            return;
        baseKb = statusKb (program->processId(), "VmRSS:");
        follower = std::thread ([this]
        {
            while (! stopping.load())
            {
                const auto rss = statusKb (program->processId(), "VmRSS:");
                if (rss > 0)
                {
                    const auto growth = std::max<int64_t> (0, rss - baseKb);
                    growthKb = growth;
                    peakGrowthKb = std::max (peakGrowthKb.load(), growth);
                    write (std::max<int64_t> (0, freeMiB.load() * 1024 - growth));
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });
    }

    ~ProgramUnderMeminfo()
    {
        stopping = true;
        if (follower.joinable())
            follower.join();
        if (program != nullptr && program->isRunning())
        {
            program->signal (SIGTERM);
            if (! program->waitForExit (20000).has_value())
                program->signal (SIGKILL);
        }
        if (fd >= 0)
            ::close (fd);
    }

    // Memory freed or taken by the rest of the machine: `freeMiB` less the program's growth from now on.
    void setFreeMiB (int64_t mib) { freeMiB = mib; }

    // How much the program's resident memory has grown since it was ready, in MiB, as last sampled.
    int64_t growthMiB() const { return growthKb.load() / 1024; }

    // The most the program's resident memory has grown since it was ready, in MiB.
    int64_t peakGrowthMiB() const { return peakGrowthKb.load() / 1024; }

    ProgramProcess& operator*() { return *program; }
    ProgramProcess* operator->() { return program.get(); }

    bool ready = false;

private:
    // One write of the same length every time, so that a reader never sees the file empty.
    void write (int64_t availableKb)
    {
        char text[160];
        const auto n = std::snprintf (text, sizeof (text), "MemTotal:     %12lld kB\nMemFree:      %12lld kB\nMemAvailable: %12lld kB\n",
                                      (long long) (4096 * 1024), (long long) availableKb, (long long) availableKb);
        if (fd >= 0 && n > 0)
        {
            [[maybe_unused]] const auto written = ::pwrite (fd, text, (size_t) n, 0);
        }
    }

    TempFolder temp;
    const juce::File meminfo = temp / "meminfo";
    std::atomic<int64_t> freeMiB;
    int fd = -1;
    int64_t baseKb = 0;
    std::atomic<int64_t> peakGrowthKb { 0 }, growthKb { 0 };
    std::atomic<bool> stopping { false };
    std::unique_ptr<ProgramProcess> program;
    std::thread follower;
};

juce::var track (const juce::String& id, const juce::File& file)
{
    return makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "DRUMS" } });
}

// `count` copies of one 16-bit stereo WAV of `seconds` at 44.1 kHz, named stem0.wav, stem1.wav, ...
std::vector<juce::File> stemFiles (const TempFolder& temp, int count, double seconds)
{
    std::vector<juce::File> files;
    const auto first = temp / "stem0.wav";
    if (! writeAudioFile (first, makeSine (2, (int) (seconds * 44100.0), 44100.0, 220.0, 0.25f), 44100.0, FixtureFormat::wav16))
        return files;
    files.push_back (first);
    for (int i = 1; i < count; ++i)
    {
        const auto copy = temp / ("stem" + juce::String (i) + ".wav");
        if (! first.copyFileTo (copy))
            return {};
        files.push_back (copy);
    }
    return files;
}

juce::var songRequest (const juce::String& action, const juce::String& songId, const std::vector<juce::File>& files)
{
    juce::Array<juce::var> tracks;
    for (size_t i = 0; i < files.size(); ++i)
        tracks.add (track ("t" + juce::String ((int) i), files[i]));
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "tracks", tracks } });
}

// Loads `songId` and gives the SESSION_LOADED's track count and the refusals' diags, or -1 tracks
// when no answer came.
std::pair<int, std::vector<juce::String>> loadSong (ProgramProcess& program, const juce::String& songId, const std::vector<juce::File>& files)
{
    const auto from = program.lines().size();
    program.send (songRequest ("LOAD_SONG", songId, files));
    const auto loaded = waitForSongEvent (program, "SESSION_LOADED", songId, from, answerMs);
    std::vector<juce::String> diags;
    for (const auto& e : songEventsOf (program, "TRACK_LOAD_ERROR", from))
        diags.push_back (e["diag"].toString());
    if (! loaded.has_value())
        return { -1, diags };
    return { (int) songEventsOf (program, "SESSION_LOADED", from).front()["trackCount"], diags };
}
} // namespace

// A stem of 40 MiB as 16-bit samples (7.9 minutes of stereo at 44.1 kHz). With 1,100 MiB free and
// the 600 MiB reserve of a 4 GiB machine, a song of ten (400 MiB) fits with 100 MiB to spare, and
// every stem loads: the stems being decoded are never counted both as claimed and as resident.
// A song of fifteen (600 MiB) does not fit: it loses only the stems past the 500 MiB there is room
// for, each refused with its reason, and the program's memory never passes that room.
TEST (DecodeMemoryE2E, ASongThatFitsLoadsEveryStemAndOneThatDoesNotLosesOnlyWhatDoesNotFit)
{
    TempFolder temp;
    const auto files = stemFiles (temp, 15, 40.0 * (double) mib / (44100.0 * 4.0));
    ASSERT_EQ (files.size(), 15u);
    ProgramUnderMeminfo program (1100);
    ASSERT_TRUE (program.ready) << program->stderrText();

    const auto [fits, fitsRefusals] = loadSong (*program, "fits", std::vector<juce::File> (files.begin(), files.begin() + 10));
    EXPECT_EQ (fits, 10);
    EXPECT_TRUE (fitsRefusals.empty()) << (fitsRefusals.empty() ? juce::String() : fitsRefusals.front());

    // The next song's reset frees the first: 500 MiB of room for 600 MiB of stems.
    const auto [loaded, refusals] = loadSong (*program, "too-large", files);
    ASSERT_GE (loaded, 0) << program->stderrText();
    EXPECT_GE (loaded, 11) << "only what does not fit is refused";
    EXPECT_LE (loaded, 12);
    EXPECT_EQ (loaded + (int) refusals.size(), 15);
    for (const auto& diag : refusals)
        EXPECT_TRUE (diag.startsWith ("refused: not enough memory to decode it")) << diag;
    EXPECT_LE (program.peakGrowthMiB(), 500 + 40);
}

// Four stems of 50 MiB preloaded head-only with room for their heads and two of their rests: at
// the activation every stem plays its head, the rests of two are decoded, the other two are
// refused with their reason (TRACK_LOAD_ERROR), and the program's memory stays within the room it
// was given (and what an activation takes of its own) instead of taking the whole song.
TEST (DecodeMemoryE2E, TheRestOfAHeadOnlyPreloadIsAdmittedAtItsActivation)
{
    TempFolder temp;
    const auto stemSeconds = 50.0 * (double) mib / (44100.0 * 4.0);
    const auto files = stemFiles (temp, 4, stemSeconds);
    ASSERT_EQ (files.size(), 4u);
    // 600 MiB of reserve, 4 heads of about 1 MiB, and room for two and a half rests.
    ProgramUnderMeminfo program (600 + 4 + 125);
    ASSERT_TRUE (program.ready) << program->stderrText();

    auto from = program->lines().size();
    auto preload = songRequest ("PRELOAD_SONG", "next", files);
    preload.getDynamicObject()->setProperty ("headOnly", true);
    preload.getDynamicObject()->setProperty ("durationSec", stemSeconds);
    program->send (preload);
    ASSERT_TRUE (waitForSongEvent (*program, "PRELOAD_COMPLETE", "next", from, answerMs).has_value()) << program->stderrText();
    EXPECT_TRUE (songEventsOf (*program, "TRACK_LOAD_ERROR", from).empty());

    from = program->lines().size();
    program->send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", "next" } }));
    const auto activated = waitForSongEvent (*program, "SESSION_LOADED", "next", from, answerMs);
    ASSERT_TRUE (activated.has_value()) << program->stderrText();
    EXPECT_EQ ((int) songEventsOf (*program, "SESSION_LOADED", from).front()["trackCount"], 4);
    // Two of the four rests are refused: the fill's summary says so.
    ASSERT_TRUE (program->waitForStderr ("[F5-FILL] complemento NO rellenado | jobs=4 | rellenados=2 | sin rellenar=2", answerMs))
        << program->stderrText();
    EXPECT_EQ (program->stderrText().find ("[F5-FILL] complemento rellenado | jobs=4"), std::string::npos);

    const auto refusals = songEventsOf (*program, "TRACK_LOAD_ERROR", from);
    EXPECT_EQ (refusals.size(), 2u);
    for (const auto& e : refusals)
    {
        EXPECT_EQ (e["songId"].toString(), "next");
        EXPECT_TRUE (e["trackId"].toString().startsWith ("t")) << e["trackId"].toString();
        EXPECT_TRUE (e["diag"].toString().startsWith ("refused: not enough memory to decode it")) << e["diag"].toString();
    }
    // Beyond its stems, an activation takes a few tens of MiB of the program's own (its song chain,
    // the waveform peaks); the whole song would take 200 MiB more than the heads.
    EXPECT_LE (program.peakGrowthMiB(), 125 + 4 + 50);
}

// A FLAC of 1.2 MB whose constant frames decode to 2^31 samples of 8 channels (32 GiB) is refused
// with the ledger's reason once its length passes the 500 MiB there is room for: the program spends
// a small part of the CPU time its whole decode takes (about 20 s), and the next song loads.
TEST (DecodeMemoryE2E, ADecodeBombIsRefusedBeforeItsDecode)
{
    TempFolder temp;
    const auto bomb = temp / "bomb.flac";
    ASSERT_TRUE (hostile::writeBytes (bomb, hostile::constantFlac (8, uint64_t (1) << 31, true)));
    const auto healthy = stemFiles (temp, 1, 1.0);
    ASSERT_EQ (healthy.size(), 1u);
    ProgramUnderMeminfo program (1100);
    ASSERT_TRUE (program.ready) << program->stderrText();

    const auto cpuBefore = cpuSeconds (program->processId());
    const auto [loaded, refusals] = loadSong (*program, "bomb", { bomb });
    const auto cpuSpent = cpuSeconds (program->processId()) - cpuBefore;
    EXPECT_EQ (loaded, 0);
    ASSERT_EQ (refusals.size(), 1u);
    EXPECT_TRUE (refusals[0].startsWith ("refused: not enough memory to decode it: it needs ")) << refusals[0];
    // It stopped where its length passed the room there was, not at its 32 GiB.
    EXPECT_LE (refusals[0].fromFirstOccurrenceOf ("it needs ", false, false).getLargeIntValue(), 501) << refusals[0];
    EXPECT_LT (cpuSpent, 5.0) << "CPU seconds spent on the refusal";

    EXPECT_EQ (loadSong (*program, "next", healthy).first, 1);
}

namespace
{
constexpr double flacSeconds = 600.0;

// Ten minutes of stereo 16-bit sine at 44.1 kHz encoded by flac from a pipe: the encoder cannot go
// back to write the length into the header, which says 0 samples.
bool writeFlacWithoutLength (const juce::File& file)
{
    const auto command = "sox -n -r 44100 -c 2 -b 16 -e signed -t raw - synth " + juce::String ((int) flacSeconds)
                         + " sine 440 vol 0.5 | flac --silent --force-raw-format "
                         "--endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100 -c - > '"
                         + file.getFullPathName() + "'";
    juce::ChildProcess encode, show;
    if (! encode.start (juce::StringArray { "sh", "-c", command }) || ! encode.waitForProcessToFinish (60000) || encode.getExitCode() != 0)
        return false;
    if (! show.start (juce::StringArray { "metaflac", "--show-total-samples", file.getFullPathName() }))
        return false;
    return show.readAllProcessOutput().trim() == "0";
}

// The 600 MiB reserve of a 4 GiB machine, what the program has grown by and 50 MiB: room for about
// half of the ten minutes' 101 MiB as a whole decode (and for its head alone).
int64_t roomForHalf (const ProgramUnderMeminfo& program)
{
    return 600 + program.growthMiB() + 50;
}
} // namespace

// The import of a FLAC without its length, while memory is short, with its source to be deleted
// after reading: it writes the whole of it (the import streams it and claims no whole decode), or
// fails and keeps its source; never a part of it with the source gone.
TEST (DecodeMemoryE2E, AFlacWithoutItsLengthIsImportedWholeOrKept)
{
    TempFolder temp;
    const auto source = temp / "piped.flac";
    ASSERT_TRUE (writeFlacWithoutLength (source));
    ProgramUnderMeminfo program (2000);
    ASSERT_TRUE (program.ready) << program->stderrText();
    program.setFreeMiB (roomForHalf (program));

    program->send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" },
                                 { "id", "piped" },
                                 { "path", source.getFullPathName() },
                                 { "trackId", "t1" },
                                 { "deleteSourceAfterRead", true } }));
    const auto index = program->waitForEvent ([] (const juce::var& v)
    { return v.getProperty ("action", {}).toString() == "TRANSCODE_COMPLETE" && v.getProperty ("id", {}).toString() == "piped"; }, answerMs);
    ASSERT_TRUE (index.has_value()) << program->stderrText();
    const auto done = program->events()[*index];
    if (! (bool) done["transcoded"])
    {
        EXPECT_TRUE (source.existsAsFile()) << "a failed import keeps its source: " << juce::JSON::toString (done);
        return;
    }
    EXPECT_NEAR ((double) done["duration"], flacSeconds, 1.0e-9) << juce::JSON::toString (done);
    juce::ChildProcess show;
    ASSERT_TRUE (show.start (juce::StringArray { "metaflac", "--show-total-samples", done["path"].toString() }));
    EXPECT_EQ (show.readAllProcessOutput().trim(), juce::String ((int) (flacSeconds * 44100.0)));
    // The source goes once the answer is out, not before it.
    EXPECT_TRUE (waitUntil ([&] { return ! source.exists(); })) << "the source outlived its import";
}

// LOAD_SONG of a FLAC without its length: with room for half of it, the stem is refused with the
// ledger's reason (or loads whole); never loaded as the part counted. Once memory is free again it
// loads whole.
TEST (DecodeMemoryE2E, AFlacWithoutItsLengthLoadsWholeOrIsRefusedWithItsReason)
{
    TempFolder temp;
    const auto flac = temp / "piped.flac";
    ASSERT_TRUE (writeFlacWithoutLength (flac));
    ProgramUnderMeminfo program (2000);
    ASSERT_TRUE (program.ready) << program->stderrText();

    for (const bool memoryShort : { true, false })
    {
        SCOPED_TRACE (memoryShort ? "memory short" : "memory free");
        program.setFreeMiB (memoryShort ? roomForHalf (program) : 2000);
        const auto songId = memoryShort ? juce::String ("short") : juce::String ("free");
        const auto from = program->lines().size();
        program->send (songRequest ("LOAD_SONG", songId, { flac }));
        ASSERT_TRUE (waitForSongEvent (*program, "SESSION_LOADED", songId, from, answerMs).has_value()) << program->stderrText();
        const auto loaded = songEventsOf (*program, "SESSION_LOADED", from).front();
        const auto refusals = songEventsOf (*program, "TRACK_LOAD_ERROR", from);
        if ((int) loaded["trackCount"] == 1)
        {
            EXPECT_TRUE (refusals.empty());
            EXPECT_NEAR ((double) loaded["audioDuration"], flacSeconds, 1.0e-3) << juce::JSON::toString (loaded);
            continue;
        }
        EXPECT_TRUE (memoryShort) << "ten minutes of stereo fit in 1,400 MiB";
        ASSERT_EQ (refusals.size(), 1u);
        EXPECT_TRUE (refusals[0]["diag"].toString().startsWith ("refused: not enough memory to decode it")) << refusals[0]["diag"].toString();
    }
}

// A head-only preload of a FLAC without its length, activated once memory is free: the fill
// completes the whole stem, or the stem is named (TRACK_LOAD_ERROR) on the preload or the fill;
// never a stem of the part counted left as it is without a word. Preloaded while memory is short,
// and while it is free.
TEST (DecodeMemoryE2E, AHeadOnlyFlacWithoutItsLengthPlaysWholeOrIsNamed)
{
    TempFolder temp;
    const auto flac = temp / "piped.flac";
    ASSERT_TRUE (writeFlacWithoutLength (flac));
    ProgramUnderMeminfo program (2000);
    ASSERT_TRUE (program.ready) << program->stderrText();

    for (const bool memoryShort : { true, false })
    {
        SCOPED_TRACE (memoryShort ? "preloaded while memory is short" : "preloaded while memory is free");
        program.setFreeMiB (memoryShort ? roomForHalf (program) : 2000);
        const auto songId = memoryShort ? juce::String ("short") : juce::String ("free");
        const auto from = program->lines().size();
        auto preload = songRequest ("PRELOAD_SONG", songId, { flac });
        preload.getDynamicObject()->setProperty ("headOnly", true);
        preload.getDynamicObject()->setProperty ("durationSec", flacSeconds);
        program->send (preload);
        const auto preloaded = program->waitForEvent ([&songId] (const juce::var& e)
        {
            const auto v = actionOf (e) == "TYPED_BRIDGE_V1" ? typedSongEvent (e) : e;
            const auto action = actionOf (v);
            return v.getProperty ("songId", {}).toString() == songId
                   && (action == "PRELOAD_COMPLETE" || action == "PRELOAD_FAILED" || action == "PRELOAD_SKIPPED");
        }, answerMs, from);
        ASSERT_TRUE (preloaded.has_value()) << program->stderrText();

        program.setFreeMiB (2000);
        const auto fillsEnded = [&]
        {
            // Filled or not, the fill's summary ends it.
            const std::string text = program->stderrText();
            size_t n = 0;
            for (const std::string line : { "[F5-FILL] complemento rellenado | jobs=1", "[F5-FILL] complemento NO rellenado | jobs=1" })
                for (auto at = text.find (line); at != std::string::npos; at = text.find (line, at + 1))
                    ++n;
            return n;
        };
        const auto fillsBefore = fillsEnded();
        const auto activationFrom = program->lines().size();
        program->send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", songId } }));
        const auto activated = waitForSongEvent (*program, "SESSION_LOADED", songId, activationFrom, answerMs);
        const auto named = [&]
        {
            for (const auto& e : songEventsOf (*program, "TRACK_LOAD_ERROR", from))
                if (e["trackId"].toString() == "t0" && e["songId"].toString() == songId)
                    return true;
            return false;
        };
        if (activated.has_value() && (int) songEventsOf (*program, "SESSION_LOADED", activationFrom).front()["trackCount"] == 1)
        {
            const auto loaded = songEventsOf (*program, "SESSION_LOADED", activationFrom).front();
            // This activation's fill has ended (the first round's may have too).
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) answerMs;
            while (fillsEnded() < fillsBefore + 1 && juce::Time::getMillisecondCounter() < deadline)
                juce::Thread::sleep (20);
            ASSERT_EQ (fillsEnded(), fillsBefore + 1) << program->stderrText();
            if (named())
            {
                // The fill could not complete it, and said so, in its summary too.
                EXPECT_NE (program->stderrText().find ("[F5-FILL] complemento NO rellenado | jobs=1 | rellenados=0 | sin rellenar=1"), std::string::npos);
                continue;
            }
            EXPECT_NEAR ((double) loaded["audioDuration"], flacSeconds, 1.0e-3) << juce::JSON::toString (loaded);
            continue;
        }
        EXPECT_TRUE (named()) << "a stem left out of the song is named\n" << program->stderrText();
    }
}
} // namespace quorvelle::test
