// How long the message thread takes to answer TEST_CONNECTION while a 16-stem LOAD_SONG runs,
// through the real program on --bridge-stdio without an audio device: loads at the rate of the
// load before and at another one (the live stretchers' rate changes with the song's). A probe is
// written every 5 ms from the LOAD_SONG until SESSION_LOADED; each probe's time is from its write
// to its CONNECTED line. Each line gives the worst probe of its loads and its ratio to 50 ms.
#include "tests/app/ProgramProcess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

namespace
{
using namespace quorvelle;
using test::ProgramProcess;

constexpr int stems = 16;
constexpr double seconds = 60.0;
constexpr double budgetMs = 50.0;

bool writeStem (const juce::File& file, double rate, int index)
{
    const auto command = "sox -n -r " + juce::String ((int) rate) + " -b 16 -c 2 '" + file.getFullPathName() + "' synth "
                         + juce::String (seconds) + " sine " + juce::String (110 + 40 * index) + " gain -12";
    return std::system (command.toRawUTF8()) == 0 && file.existsAsFile();
}

std::string loadSong (const juce::File& folder, const juce::String& songId)
{
    juce::Array<juce::var> tracks;
    for (int i = 0; i < stems; ++i)
        tracks.add (makeObject ({ { "id", "t" + juce::String (i) },
                                  { "url", folder.getChildFile ("stem" + juce::String (i) + ".wav").getFullPathName() },
                                  { "instrumentType", i % 2 == 0 ? "DRUMS" : "KEYS" } }));
    return juce::JSON::toString (makeObject ({ { "action", "LOAD_SONG" }, { "songId", songId }, { "bpm", 120 }, { "tracks", tracks } }), true)
        .toStdString();
}

// The worst round trip of the probes written while one load ran; -1 when the load never ended.
double worstProbeDuringLoad (ProgramProcess& program, const std::string& request)
{
    const auto from = program.lines().size();
    std::deque<double> written;
    program.send (request);
    const auto begun = juce::Time::getMillisecondCounterHiRes();
    while (! program.waitForAction ("SESSION_LOADED", 0, from).has_value())
    {
        if (juce::Time::getMillisecondCounterHiRes() - begun > 120000.0)
            return -1.0;
        written.push_back (juce::Time::getMillisecondCounterHiRes());
        program.send (std::string (R"({"action":"TEST_CONNECTION"})"));
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    // Every probe is answered in order: wait for the last, then pair answers with writes.
    const auto answered = [&]
    {
        std::vector<double> times;
        const auto lines = program.lines();
        const auto at = program.lineTimesMs();
        for (auto i = from; i < lines.size(); ++i)
            if (lines[i].find ("\"CONNECTED\"") != std::string::npos)
                times.push_back (at[i]);
        return times;
    };
    for (int waited = 0; answered().size() < written.size() && waited < 600; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    const auto answers = answered();
    double worst = 0.0;
    for (size_t i = 0; i < std::min (answers.size(), written.size()); ++i)
        worst = std::max (worst, answers[i] - written[i]);
    return answers.size() < written.size() ? 1.0e9 : worst;
}
} // namespace

int main()
{
    const auto home = juce::File::createTempFile ("load-bench-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("QUORVELLE_BUILD_DIR", QUORVELLE_BUILD_DIR_DEFAULT, 0);

    const auto at44 = home.getChildFile ("song44"), at48 = home.getChildFile ("song48");
    at44.createDirectory();
    at48.createDirectory();
    for (int i = 0; i < stems; ++i)
        if (! writeStem (at44.getChildFile ("stem" + juce::String (i) + ".wav"), 44100.0, i)
            || ! writeStem (at48.getChildFile ("stem" + juce::String (i) + ".wav"), 48000.0, i))
        {
            std::fprintf (stderr, "sox could not write the stems\n");
            return 1;
        }
    {
        ProgramProcess program;
        if (! program.waitForAction ("BACKEND_READY", 60000).has_value())
        {
            std::fprintf (stderr, "the program did not start\n%s\n", program.stderrText().c_str());
            return 1;
        }
        // A first song with live stretch asked for: the stretchers are built once, so every later
        // change of the song's rate rebuilds them.
        program.send (loadSong (at44, "warm-up"));
        program.waitForAction ("SESSION_LOADED", 120000);
        program.send (std::string (R"({"action":"SET_BPM","bpm":126})"));
        std::this_thread::sleep_for (std::chrono::seconds (3));

        struct Load
        {
            const char* name;
            const juce::File* folder;
        };
        const Load loads[] = { { "48 kHz after 44.1 kHz (another rate)", &at48 }, { "48 kHz after 48 kHz (same rate)", &at48 },
                               { "44.1 kHz after 48 kHz (another rate)", &at44 }, { "44.1 kHz after 44.1 kHz (same rate)", &at44 } };
        std::printf ("TEST_CONNECTION round trip during a %d-stem LOAD_SONG of %.0f s stems (budget %.0f ms)\n", stems, seconds, budgetMs);
        int n = 0;
        for (const auto& load : loads)
        {
            const auto worst = worstProbeDuringLoad (program, loadSong (*load.folder, "song" + juce::String (++n)));
            std::printf ("  %-40s worst %8.1f ms  %.2fx of the budget%s\n", load.name, worst, worst / budgetMs, worst > budgetMs ? "  OVER" : "");
        }
        program.closeStdin();
        program.waitForExit (30000);
    }
    home.deleteRecursively();
    return 0;
}
