// How long the message thread takes to answer TEST_CONNECTION while one large request runs, for
// each request at the largest size it is accepted at and just past it (refused), through the real
// program on --bridge-stdio without an audio device. Each request is sent together with the
// TEST_CONNECTION in one write; the time is from that write to the CONNECTED line. The budget is
// one second: each line gives the worst of the runs and its ratio to the budget.
#include "tests/app/ProgramProcess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
using namespace quorvelle;
using test::ProgramProcess;

constexpr int runs = 5;
constexpr double budgetMs = 1000.0;

juce::Array<juce::var> repeated (int count, const juce::var& element)
{
    juce::Array<juce::var> list;
    list.ensureStorageAllocated (count);
    for (int i = 0; i < count; ++i)
        list.add (element);
    return list;
}

std::string line (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

// Milliseconds from writing `request` and a TEST_CONNECTION to the CONNECTED answer; -1 when none
// came within 60 s.
double roundTripMs (ProgramProcess& program, const std::string& request)
{
    const auto from = program.lines().size();
    const auto start = juce::Time::getMillisecondCounterHiRes();
    program.send (request + "\n" + R"({"action":"TEST_CONNECTION"})");
    const auto answer = program.waitForEvent ([] (const juce::var& v) { return v.getProperty ("status", {}).toString() == "CONNECTED"; },
                                              60000, from);
    if (! answer.has_value())
        return -1.0;
    return program.lineTimesMs()[*answer] - start;
}

// SET_BUS_ROUTING with `routes` named stereo routes, written out (a juce::DynamicObject of that
// many properties would itself take a while to build).
std::string routing (int routes)
{
    std::string text = R"({"action":"SET_BUS_ROUTING","routing":{)";
    for (int i = 0; i < routes; ++i)
        text += (i > 0 ? "," : "") + std::string ("\"route") + std::to_string (i) + R"(":{"channels":[0,1]})";
    return text + "}}";
}
} // namespace

int main()
{
    const auto home = juce::File::createTempFile ("payload-bench-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("QUORVELLE_BUILD_DIR", QUORVELLE_BUILD_DIR_DEFAULT, 0);
    {
        ProgramProcess program;
        if (! program.waitForAction ("BACKEND_READY", 60000).has_value())
        {
            std::fprintf (stderr, "the program did not start\n%s\n", program.stderrText().c_str());
            return 1;
        }

        const auto beat = quorvelle::makeObject ({ { "time", 0.5 }, { "beatNum", 1 } });
        const auto cue = quorvelle::makeObject ({ { "time", 1.0 }, { "type", "CC" } });
        const auto section = quorvelle::makeObject ({ { "name", "A" }, { "start", 0.0 } });
        const auto peakTrack = quorvelle::makeObject ({ { "id", "p" }, { "url", "/nonexistent.wav" } });
        const auto load = [] (const char* key, const juce::var& value)
        {
            auto request = quorvelle::makeObject ({ { "action", "LOAD_SONG" }, { "songId", "bench" }, { "tracks", juce::Array<juce::var>() } });
            request.getDynamicObject()->setProperty (key, value);
            return line (request);
        };
        const auto action = [] (const char* name, const char* key, const juce::var& value)
        {
            return line (quorvelle::makeObject ({ { "action", name }, { key, value } }));
        };

        struct Case
        {
            const char* name;
            std::string request;
        };
        const std::vector<Case> cases {
            { "GET_AUDIO_DEVICES (a small request)", line (quorvelle::makeObject ({ { "action", "GET_AUDIO_DEVICES" } })) },
            { "LOAD_SONG beatmap 100000 (cap)", load ("beatmap", repeated (100'000, beat)) },
            { "LOAD_SONG beatmap 1000000 (refused)", load ("beatmap", repeated (1'000'000, beat)) },
            { "LOAD_SONG peakTracks 512 (cap)", load ("peakTracks", repeated (512, peakTrack)) },
            { "LOAD_SONG sections 10000 (cap)", load ("sections", repeated (10'000, section)) },
            { "LOAD_SONG numBars 10000 (cap)", load ("numBars", 10'000) },
            { "LOAD_SONG numBars 100000000 (clamped)", load ("numBars", 100'000'000) },
            { "SET_BUS_ROUTING 256 routes (cap)", routing (256) },
            { "SET_BUS_ROUTING 100000 routes (refused)", routing (100'000) },
            { "UPDATE_MIDI_CUES 20000 (cap)", action ("UPDATE_MIDI_CUES", "cues", repeated (20'000, cue)) },
            { "UPDATE_MIDI_CUES 200000 (refused)", action ("UPDATE_MIDI_CUES", "cues", repeated (200'000, cue)) },
            { "SET_CUE_BEATMAP 100000 (cap)", action ("SET_CUE_BEATMAP", "times", repeated (100'000, 0.5)) },
            { "UPDATE_SECTIONS 10000 (cap)", action ("UPDATE_SECTIONS", "sections", repeated (10'000, section)) },
            { "SET_TIME_SIGNATURE_MAP 10000 (cap)", action ("SET_TIME_SIGNATURE_MAP", "map", repeated (10'000, quorvelle::makeObject ({ { "time", 0 } }))) },
            { "TRANSPORT PLAY+PAUSE+PLAY+STOP x10", [&]
              {
                  std::string burst;
                  for (int i = 0; i < 10; ++i)
                      for (const auto* command : { "PLAY", "PAUSE", "PLAY", "STOP" })
                          burst += (burst.empty() ? "" : "\n") + action ("TRANSPORT_CONTROL", "command", command);
                  return burst;
              }() },
        };

        // A song to play for the transport case (no stems: its bars run the clock).
        program.send (line (quorvelle::makeObject ({ { "action", "LOAD_SONG" }, { "songId", "clock" }, { "numBars", 8 }, { "tracks", juce::Array<juce::var>() } })));
        program.waitForAction ("SESSION_LOADED", 60000);

        std::printf ("TEST_CONNECTION round trip while one request runs (worst of %d; budget %.0f ms)\n", runs, budgetMs);
        for (const auto& c : cases)
        {
            double worst = 0.0;
            for (int r = 0; r < runs; ++r)
            {
                const auto ms = roundTripMs (program, c.request);
                worst = ms < 0.0 ? 1.0e9 : std::max (worst, ms);
            }
            std::printf ("  %-42s %9.1f ms  %.3fx of the budget%s\n", c.name, worst, worst / budgetMs, worst > budgetMs ? "  OVER" : "");
        }
        program.closeStdin();
        program.waitForExit (30000);
    }
    home.deleteRecursively();
    return 0;
}
