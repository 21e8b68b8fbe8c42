// The silence at an ACTIVATE_PRELOADED (auto-play) while the machine is kept busy: the real program on
// jackd's dummy backend (48 kHz, 256 frames, synchronous), recorded by a JACK client of the bench's
// own. Song A (a tone) plays; song B (another tone) is preloaded; then, beside `yes` processes that
// keep every core busy, B is activated. The silence is the longest run of the take, from A's sound to
// B's, in which both outputs stay below -80 dBFS: what the audience hears between the two songs.
// Each line gives one activation's silence in milliseconds and in device blocks; the last, the worst.
//
//     build/bench/app_activation_silence_bench [activations] [busy processes] [tempo|rate|count|region]
//
// (defaults: 6 activations, two busy processes per hardware thread). With `tempo`, song A plays at 150
// bpm (its recorded tempo 120) through the live stretchers, and each next song at its own tempo. With
// `rate`, every other song is recorded at 44.1 kHz, so that each activation changes the song's rate.
// With `count`, each activation asks for a bar's count-in (4/4 at 120 bpm) before the next song, with
// the click heard: the silence is then the longest quiet run from the song before's sound to the
// count's first beat (the count's own rests between beats are not the activation's). With `region`,
// each activation asks for a region count from 1 s (its voices asked, muted by the next song's strip):
// the next song plays from there, and the silence is measured as without a count.
// Needs jackd and the built program. With BENCH_LOG set to a path, the program's log is kept there.
#include "tests/app/BusyLoad.h"
#include "tests/app/DummyJackServer.h"
#include "tests/app/JackRecording.h"
#include "tests/app/ProgramProcess.h"
#include "tests/app/TypedSongEvents.h"
#include "tests/support/AudioFixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace
{
using namespace quorvelle;
using namespace quorvelle::test;

constexpr double rate = 48000.0;
constexpr int deviceBlock = 256;
constexpr float quiet = 1.0e-4f; // -80 dBFS

juce::var songRequest (const juce::String& action, const juce::String& songId, const juce::File& stem)
{
    const auto track = makeObject ({ { "id", songId + "-keys" }, { "name", "keys" }, { "url", stem.getFullPathName() }, { "instrumentType", "KEYS" } });
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } });
}

bool quietAt (const std::vector<std::vector<float>>& take, size_t i) { return std::abs (take[0][i]) < quiet && std::abs (take[1][i]) < quiet; }

// The longest run of samples quiet on both channels from `from` up to the count's first beat: the
// first sample above -10 dBFS, louder than the songs' tones (-12 dBFS), which the clicks reach.
size_t quietBeforeCount (const std::vector<std::vector<float>>& take, size_t from)
{
    constexpr float beat = 0.3f;
    size_t longest = 0, run = 0;
    for (size_t i = from; i < take[0].size() && std::abs (take[0][i]) < beat && std::abs (take[1][i]) < beat; ++i)
    {
        run = quietAt (take, i) ? run + 1 : 0;
        longest = std::max (longest, run);
    }
    return longest;
}

// The longest run of samples quiet on both channels from `from` on, up to the take's last sound.
size_t longestQuiet (const std::vector<std::vector<float>>& take, size_t from)
{
    size_t last = take[0].size();
    while (last > from && std::abs (take[0][last - 1]) < quiet && std::abs (take[1][last - 1]) < quiet)
        --last;
    size_t longest = 0, run = 0;
    for (size_t i = from; i < last; ++i)
    {
        run = std::abs (take[0][i]) < quiet && std::abs (take[1][i]) < quiet ? run + 1 : 0;
        longest = std::max (longest, run);
    }
    return longest;
}

bool playingSong (ProgramProcess& program, const juce::String& songId, size_t from)
{
    return waitForSongEvent (program, "SESSION_LOADED", songId, from).has_value()
           && program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false); },
                                    60000, from)
                  .has_value();
}
} // namespace

int main (int argc, char** argv)
{
    const int activations = argc > 1 ? std::max (1, std::atoi (argv[1])) : 6;
    const int busy = argc > 2 ? std::max (0, std::atoi (argv[2])) : 2 * (int) std::max (1u, std::thread::hardware_concurrency());
    const bool liveTempo = argc > 3 && juce::String (argv[3]) == "tempo";
    const bool otherRate = argc > 3 && juce::String (argv[3]) == "rate";
    const bool counted = argc > 3 && juce::String (argv[3]) == "count";
    const bool region = argc > 3 && juce::String (argv[3]) == "region";
    const double rateB = otherRate ? 44100.0 : rate;

    const auto home = juce::File::createTempFile ("activation-bench-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("QUORVELLE_BUILD_DIR", QUORVELLE_BUILD_DIR_DEFAULT, 0);
    const auto toneA = home.getChildFile ("a.wav"), toneB = home.getChildFile ("b.wav");
    if (! writeAudioFile (toneA, makeSine (2, (int) (120.0 * rate), rate, 220.0, 0.25f), rate, FixtureFormat::wav16)
        || ! writeAudioFile (toneB, makeSine (2, (int) (120.0 * rateB), rateB, 330.0, 0.25f), rateB, FixtureFormat::wav16))
    {
        std::fprintf (stderr, "the stems could not be written\n");
        return 1;
    }

    int status = 0;
    {
        DummyJackServer server (home.getChildFile ("jackd.log"), "quorvelle-activation-bench", true);
        if (! server.waitUntilRunning())
        {
            std::fprintf (stderr, "jackd did not start\n%s\n", server.logText().toRawUTF8());
            return 1;
        }
        ProgramProcess program;
        if (! program.waitForAction ("BACKEND_READY", 60000).has_value())
        {
            std::fprintf (stderr, "the program did not start\n%s\n", program.stderrText().c_str());
            return 1;
        }
        // The music alone: no count-in, no click, no guide.
        program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
        program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
        program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
        auto from = program.lines().size();
        program.send (songRequest ("LOAD_SONG", "song-0", toneA));
        if (! waitForSongEvent (program, "SESSION_LOADED", "song-0", from).has_value())
        {
            std::fprintf (stderr, "the first song did not load\n%s\n", program.stderrText().c_str());
            return 1;
        }
        if (liveTempo)
            program.send (std::string (R"({"action":"SET_BPM","bpm":150})"));
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));

        std::printf ("ACTIVATE_PRELOADED with auto-play beside %d busy processes%s (device block %d samples = %.2f ms)\n", busy,
                     liveTempo ? ", each song before at 150 bpm through the live stretchers" : otherRate ? ", the songs at 48 and 44.1 kHz in turn" : counted ? ", each with a bar's count-in" : region ? ", each with a region count from 1 s" : "", deviceBlock, deviceBlock * 1000.0 / rate);
        double worst = 0.0;
        for (int k = 1; k <= activations && status == 0; ++k)
        {
            const auto songId = "song-" + juce::String (k);
            if (liveTempo && k > 1)
            {
                // The song that plays now goes to 150 bpm: paused, so that the stretchers take over at
                // once. The pause runs on a later turn of the program's message loop and the tempo at
                // once: the tempo waits until the song is paused (one that meets a playing song is dropped).
                const auto pauseFrom = program.lines().size();
                program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PAUSE"})"));
                if (! program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true); },
                                            60000, pauseFrom))
                {
                    std::fprintf (stderr, "the song was not paused\n%s\n", program.stderrText().c_str());
                    status = 1;
                    break;
                }
                program.send (std::string (R"({"action":"SET_BPM","bpm":150})"));
                std::this_thread::sleep_for (std::chrono::milliseconds (500));
                program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
                std::this_thread::sleep_for (std::chrono::seconds (1));
            }
            from = program.lines().size();
            program.send (songRequest ("PRELOAD_SONG", songId, k % 2 == 1 ? toneB : toneA));
            if (! waitForSongEvent (program, "PRELOAD_COMPLETE", songId, from).has_value())
            {
                std::fprintf (stderr, "%s was not preloaded\n%s\n", songId.toRawUTF8(), program.stderrText().c_str());
                status = 1;
                break;
            }
            JackTap tap (30.0);
            if (! tap.running() || ! tap.waitFor ([&] { return tap.soundFrames() > (size_t) (0.5 * rate); }))
            {
                std::fprintf (stderr, "nothing recorded before the activation\n");
                status = 1;
                break;
            }
            {
                const BusyLoad load (busy);
                std::this_thread::sleep_for (std::chrono::milliseconds (500));
                const auto activateFrom = program.lines().size();
                auto activate = makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", songId }, { "autoPlay", true } });
                if (counted)
                    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, juce::var>> {
                             { "countIn", true }, { "countInBpm", 120 }, { "countInNumerator", 4 }, { "countInDenominator", 4 },
                             { "countClickVolumeDb", 0 }, { "countClickMuted", false }, { "countGuideVolumeDb", -100 }, { "countGuideMuted", true } })
                        activate.getDynamicObject()->setProperty (key, value);
                if (region)
                    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, juce::var>> {
                             { "countInRegion", true }, { "regionStartPos", 1.0 }, { "regionEndPos", 5.0 }, { "regionVoiceInt", true },
                             { "countInBpm", 120 }, { "countInNumerator", 4 }, { "countInDenominator", 4 }, { "countClickVolumeDb", -100 },
                             { "countClickMuted", true }, { "countGuideVolumeDb", -100 }, { "countGuideMuted", true } })
                        activate.getDynamicObject()->setProperty (key, value);
                program.send (activate);
                if (! playingSong (program, songId, activateFrom))
                {
                    std::fprintf (stderr, "%s did not play\n%s\n", songId.toRawUTF8(), program.stderrText().c_str());
                    status = 1;
                    break;
                }
                const auto playingAt = (size_t) tap.recorded();
                // A count plays for two bars (4 s) before its song: the next activation comes after it.
                tap.waitFor ([&] { return (size_t) tap.recorded() >= playingAt + (size_t) ((counted ? 4.5 : 0.5) * rate); });
            }
            tap.stop();
            const auto silence = counted ? quietBeforeCount (tap.all(), tap.soundStart()) : longestQuiet (tap.all(), tap.soundStart());
            const auto ms = silence * 1000.0 / rate;
            worst = std::max (worst, ms);
            // The log (stderr) tells which road the activation took, and whether each song before
            // took its tempo.
            const auto log = program.stderrText();
            const bool underSong = log.find ("SWITCH posted | songId=" + songId.toStdString() + " ") != std::string::npos;
            int tempos = 0;
            for (auto at = log.find ("AudioEngine: setBpm 150 ("); at != std::string::npos; at = log.find ("AudioEngine: setBpm 150 (", at + 1))
                ++tempos;
            std::printf ("  [%s%s]\n", underSong ? "made ready under the song before" : "after the song before stopped",
                         ! liveTempo ? "" : tempos >= k ? ", which played at 150 bpm" : ", which did NOT take its tempo");
            std::printf ("  activation %d: silence %8.1f ms = %6.1f device blocks%s\n", k, ms, (double) silence / deviceBlock,
                         tap.gaps() > 0 ? "  (the recorder missed cycles)" : "");
        }
        std::printf ("  worst: %.1f ms = %.1f device blocks\n", worst, worst * rate / 1000.0 / deviceBlock);
        if (auto* logPath = getenv ("BENCH_LOG"))
            juce::File (logPath).replaceWithText (program.stderrText());
        program.closeStdin();
        program.waitForExit (30000);
    }
    home.deleteRecursively();
    return status;
}
