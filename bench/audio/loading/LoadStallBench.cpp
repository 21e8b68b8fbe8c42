// How long the message thread is held during a 16-stem song load, at the rate the stretchers were
// last built for and at another: a prober thread posts a message every 2 ms and the longest time one
// waited before it ran is what a TEST_CONNECTION sent during the load would wait for its answer
// (the bridge answers it on the message thread). Cases: 44.1 kHz and 48 kHz songs, with the live
// stretchers never used and with them built at 44.1 kHz beforehand (a change of rate rebuilds them).
//
// Counters: max_wait_ms (the longest hold, against the 50 ms the front end may wait) and
// max_wait_frac (the same over the 50 ms), load_s (loadSession to SESSION_LOADED).
//
// cacheRoadStall: the same probe while a 16-stem song of 4-minute stereo stems loads from the
// stretch cache (activateFromStretchCache to SESSION_LOADED), cache files at 44.1 kHz or 48 kHz.
#include "audio/engine/EngineHandle.h"
#include "audio/engine/LiveStretch.h"
#include "audio/engine/SessionInstaller.h"

#include "audio/loading/StretchCache.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MessageLoop.h"

#include "bench/JuceBenchmarkMain.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace quorvelle;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int numStems = 16;

// Posts a message every 2 ms while alive; `longest()` is the longest any of them waited to run.
class MessageProber
{
public:
    MessageProber()
        : thread ([this]
          {
              while (probing.load())
              {
                  const auto posted = Clock::now();
                  juce::MessageManager::callAsync ([posted, wait = maxWait]
                  {
                      const std::chrono::duration<double> waited = Clock::now() - posted;
                      auto seen = wait->load();
                      while (waited.count() > seen && ! wait->compare_exchange_weak (seen, waited.count())) {}
                  });
                  std::this_thread::sleep_for (std::chrono::milliseconds (2));
              }
          })
    {
    }
    ~MessageProber() { stop(); }
    // Stops posting and lets the messages already posted run.
    void stop()
    {
        probing = false;
        if (thread.joinable())
            thread.join();
        test::runMessageLoopFor (20);
    }
    double longest() const { return maxWait->load(); }

private:
    std::atomic<bool> probing { true };
    std::shared_ptr<std::atomic<double>> maxWait = std::make_shared<std::atomic<double>> (0.0);
    std::thread thread;
};

void cacheRoadStall (benchmark::State& state)
{
    const double rate = state.range (0) == 0 ? 44100.0 : 48000.0;
    constexpr double songBpm = 120.0, stretchBpm = 132.0;
    constexpr float semitones = 1.0f;
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quorvelle-cache-road-stall-bench-" + juce::String (juce::Time::currentTimeMillis()));
    folder.createDirectory();
    const auto root = folder.getChildFile ("root");
    const auto audio = test::makeNoise (2, (int) (240.0 * rate), 0.25f, 3);
    juce::Array<juce::var> stems;
    for (int i = 0; i < numStems; ++i)
    {
        const auto id = "stem" + juce::String (i);
        if (! writeStretchCacheFile (stretchCachePath (root, "bench", id, stretchBpm / songBpm, semitones, rate), id, audio, rate, {}))
        {
            state.SkipWithError ("cache file not written");
            return;
        }
        auto* stem = new juce::DynamicObject();
        stem->setProperty ("id", id);
        stem->setProperty ("instrumentType", "MELODIC");
        stem->setProperty ("url", "file://" + folder.getChildFile (id + ".wav").getFullPathName());
        stems.add (juce::var (stem));
    }

    std::atomic<int> loaded { 0 };
    const auto engineOwned = createAudioEngine ([&loaded] (const juce::String&, const juce::var& e)
                                                { loaded += e.getProperty ("action", {}).toString() == "SESSION_LOADED" ? 1 : 0; },
                                                [root] { return root; });
    auto& engine = *engineOwned;
    double longest = 0.0, loadSeconds = 0.0;
    for (auto _ : state)
    {
        MessageProber prober;
        const auto before = loaded.load();
        engine.setPendingLoad (songBpm, juce::var (stems));
        const auto start = Clock::now();
        if (! engine.activateFromStretchCache ("bench", stretchBpm, semitones, {}, {}, 8, juce::JSON::parse ("[4, 4]"), true, {}, 0.0))
        {
            state.SkipWithError ("the cache did not activate");
            break;
        }
        const bool ok = test::runMessageLoopUntil ([&] { return loaded.load() > before; }, 600000);
        loadSeconds = std::chrono::duration<double> (Clock::now() - start).count();
        test::runMessageLoopFor (100);
        prober.stop();
        if (! ok)
        {
            state.SkipWithError ("no SESSION_LOADED");
            break;
        }
        longest = std::max (longest, prober.longest());
        state.SetIterationTime (loadSeconds);
    }

    state.counters["max_wait_ms"] = longest * 1000.0;
    state.counters["max_wait_frac"] = longest / 0.05;
    state.counters["load_s"] = loadSeconds;
    state.counters["tracks"] = (double) engine.getSessionForTesting().stems().size();
    folder.deleteRecursively();
}
BENCHMARK (cacheRoadStall)->DenseRange (0, 1)->ArgName ("rate48k")->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);

void loadStall (benchmark::State& state)
{
    const double rate = state.range (0) == 0 ? 44100.0 : 48000.0;
    const bool stretchersBuilt = state.range (1) != 0;
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quorvelle-load-stall-bench-" + juce::String (juce::Time::currentTimeMillis()));
    folder.createDirectory();
    const auto audio = test::makeNoise (2, (int) (10.0 * rate), 0.25f, 3);
    juce::Array<juce::var> stems;
    for (int i = 0; i < numStems; ++i)
    {
        const auto file = folder.getChildFile ("stem" + juce::String (i) + ".wav");
        test::writeAudioFile (file, audio, rate, test::FixtureFormat::wav16);
        auto* stem = new juce::DynamicObject();
        stem->setProperty ("id", "stem" + juce::String (i));
        stem->setProperty ("url", "file://" + file.getFullPathName());
        stems.add (juce::var (stem));
    }

    std::atomic<int> loaded { 0 };
    const auto engineOwned = createAudioEngine ([&loaded] (const juce::String&, const juce::var& e)
                                                { loaded += e.getProperty ("action", {}).toString() == "SESSION_LOADED" ? 1 : 0; },
                                                [folder] { return folder.getChildFile ("root"); });
    auto& engine = *engineOwned;
    if (stretchersBuilt)
    {
        engine.getLiveStretchForTesting().setStretchBypass (false);
        if (! test::runMessageLoopUntil ([&engine] { return ! engine.getLiveStretchForTesting().isStretchBypassed(); }, 30000))
        {
            state.SkipWithError ("the live stretchers never came");
            return;
        }
        engine.getLiveStretchForTesting().setStretchBypass (true);
    }

    double longest = 0.0, loadSeconds = 0.0;
    for (auto _ : state)
    {
        std::atomic<bool> probing { true };
        std::atomic<double> maxWait { 0.0 };
        std::thread prober ([&]
        {
            while (probing.load())
            {
                const auto posted = Clock::now();
                juce::MessageManager::callAsync ([posted, &maxWait]
                {
                    const std::chrono::duration<double> waited = Clock::now() - posted;
                    auto seen = maxWait.load();
                    while (waited.count() > seen && ! maxWait.compare_exchange_weak (seen, waited.count())) {}
                });
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

        const auto before = loaded.load();
        const auto start = Clock::now();
        engine.loadSession (juce::var (stems), {}, {}, {}, {}, 120.0, 800, "bench", true, 0.0);
        const bool ok = test::runMessageLoopUntil ([&] { return loaded.load() > before; }, 600000);
        loadSeconds = std::chrono::duration<double> (Clock::now() - start).count();
        // The stretchers' rebuild lands after the load: keep probing until it is in.
        test::runMessageLoopUntil ([&engine, stretchersBuilt] { return ! stretchersBuilt || engine.getLiveStretchForTesting().liveStretchersReady(); }, 30000);
        test::runMessageLoopFor (100);
        probing = false;
        prober.join();
        test::runMessageLoopFor (20);
        if (! ok)
        {
            state.SkipWithError ("no SESSION_LOADED");
            break;
        }
        longest = maxWait.load();
        state.SetIterationTime (loadSeconds);
    }

    state.counters["max_wait_ms"] = longest * 1000.0;
    state.counters["max_wait_frac"] = longest / 0.05;
    state.counters["load_s"] = loadSeconds;
    state.counters["stretchers_ready"] = engine.getLiveStretchForTesting().liveStretchersReady() ? 1.0 : 0.0;
    folder.deleteRecursively();
}
BENCHMARK (loadStall)->ArgsProduct ({ { 0, 1 }, { 0, 1 } })->ArgNames ({ "rate48k", "stretchersBuilt" })->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv) { return quorvelle::bench::runWithJuce (argc, argv); }
