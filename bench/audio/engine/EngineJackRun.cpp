// The engine on the running JACK server (JACK_DEFAULT_SERVER) through its own start-up, for a given
// time, then the device's xrun count. bench/jack-xruns.sh runs it against jack_simple_client.
//
//     build/bench/audio_engine_EngineJackRun --seconds 60 [--idle | --bypassed | --live] [--workers N]
//
// Every device callback is timed (CallbackTrace.h): the long ones, with their page faults, context
// switches, the router's shares and the kernel's view of a stalled one, go to stderr at the end.
//
// --idle: no session (the router renders silence); --bypassed: the load of a large show
// (EngineLoad.h) with the stretchers bypassed; --live: the same with live stretch on every bus and
// the router's delay of the direct sources active. --workers sets the bus render workers (by
// default one per core less the audio thread's).

#include "CallbackTrace.h"
#include "EngineLoad.h"

#include "audio/engine/Assets.h"
#include "audio/engine/EngineGraph.h"
#include "audio/graph/MultiBusRouter.h"

#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

using namespace quorvelle;

namespace
{
// The CPU time (user and system) this process has used so far, in seconds, from /proc/self/stat.
double processCpuSeconds()
{
    std::ifstream file ("/proc/self/stat");
    std::string stat ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    const auto end = stat.rfind (')');
    if (end == std::string::npos)
        return 0.0;
    std::istringstream fields (stat.substr (end + 2));
    std::string field;
    long long user = 0, system = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
    {
        if (i == 11)
            user = std::atoll (field.c_str());
        else if (i == 12)
            system = std::atoll (field.c_str());
    }
    return (double) (user + system) / (double) sysconf (_SC_CLK_TCK);
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 60.0;
    int workers = -1;
    juce::String mode ("idle");
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof (argv[++i]);
        else if (std::strcmp (argv[i], "--workers") == 0 && i + 1 < argc)
            workers = std::atoi (argv[++i]);
        else if (argv[i][0] == '-' && argv[i][1] == '-')
            mode = juce::String (argv[i] + 2);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    test::TempFolder root;
    const auto engineOwned = createAudioEngine ({}, [&root] { return root.folder(); });
    auto& engine = *engineOwned;
    std::unique_ptr<bench::EngineLoad> load;
    if (mode != "idle")
        load = std::make_unique<bench::EngineLoad> (engine, 48000.0);

    if (workers >= 0)
        engine.getGraphForTesting().getRenderPool().setWorkerCount (workers);
    // The trace's callbacks go in before the engine adds its player (see CallbackTrace).
    std::vector<RenderAheadStage*> stages;
    for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
        stages.push_back (bus->ahead.get());
    bench::CallbackTrace trace (engine.getRouter(), stages);
    engine.getDeviceManager().addAudioCallback (&trace.before);
    engine.getDeviceManager().addAudioCallback (&trace.after);
    struct TraceRemoval
    {
        juce::AudioDeviceManager& manager;
        bench::CallbackTrace& trace;
        ~TraceRemoval()
        {
            manager.removeAudioCallback (&trace.before);
            manager.removeAudioCallback (&trace.after);
        }
    } traceRemoval { engine.getDeviceManager(), trace };
    engine.initialise();
    engine.getAssetsForTesting().waitForAssetLoader();
    auto* device = engine.getDeviceManager().getCurrentAudioDevice();
    if (device == nullptr || device->getTypeName() != "JACK")
    {
        std::fprintf (stderr, "no JACK device opened\n");
        return 1;
    }
    if (load != nullptr)
    {
        if (! load->setLiveStretch (mode == "live"))
        {
            std::fprintf (stderr, "the live stretchers did not come into force\n");
            return 1;
        }
        load->start();
    }

    trace.arm (device->getCurrentBufferSizeSamples() / device->getCurrentSampleRate());
    const auto xrunsAtStart = device->getXRunCount();
    const auto cpuAtStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (seconds));
    // When the longest callback came (to the loop's 0.2 s), and the device's xruns by then.
    int64_t longest = engine.getRouter().maxCallbackMicros.load();
    double longestAt = 0.0;
    int xrunsBeforeLongest = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        test::runMessageLoopFor (200);
        if (const auto now = engine.getRouter().maxCallbackMicros.load(); now > longest)
        {
            longest = now;
            longestAt = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            xrunsBeforeLongest = device->getXRunCount() - xrunsAtStart;
        }
    }

    const auto cpuPerMinute = (processCpuSeconds() - cpuAtStart) * 60.0 / seconds;

    // How the buses' work ahead went: the longest a pull waited for a worker holding a bus, and the
    // samples pulls rendered themselves.
    int64_t inPull = 0;
    for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
        inPull += bus->ahead->renderedInPull.load();
    std::printf ("engine %s: %s at %.0f Hz, %d frames, %.0f s, xruns %d, router max %lld us, delay %d, ahead wait max %lld us, "
                 "rendered in pulls %lld, longest callback by %.1f s (xruns by then %d), cpu %.1f s/min\n",
                 mode.toRawUTF8(), device->getName().toRawUTF8(), device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples(),
                 seconds, device->getXRunCount() - xrunsAtStart, (long long) engine.getRouter().maxCallbackMicros.load(),
                 engine.getRouter().getSongLockedDelay(), (long long) (engine.getRouter().renderPool->longestAheadWaitNanos.load() / 1000),
                 (long long) inPull, longestAt, xrunsBeforeLongest, cpuPerMinute);
    // The trace goes to stderr: the xrun script keeps only the line above.
    trace.report (stderr);
    return 0;
}
