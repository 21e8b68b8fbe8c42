// Nothing on the audio thread waits: a whole show on the Virtual device (a song loaded, a play with
// its count-in, loop wraps, a click section, a count jump, a gapless hand-off to a preloaded song,
// pads, a stop) rendered block by block by an audio thread of its own, with every call that can make
// that thread wait or that it must not make counted while it is inside the device's callback (see
// AudioThreadWaits.h): blocking locks, condition waits, futex waits, sleeps, yields, contended spin
// locks, allocations, frees, file and socket calls. The message thread meanwhile posts the show's
// operations and ticks. Wakes are allowed and reported. Once more with MIDI clock, MIDI timecode and
// a Link session on. With live stretch on, the bus pool's own waits for its workers (told apart by
// the function that makes them) are the only ones. Every run shows first that the counter is armed
// inside the device's callback: a callback of the test's own yields there once, and that yield is
// counted.
#include "EngineTransportFixture.h"
#include "RecordingMidiPorts.h"

#include "audio/engine/AudioEngine.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/PadBank.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/graph/AudioThreadLog.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/AudioThreadWaits.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace quorvelle::test
{
namespace
{
const char* const showDevice = "Show 8";

// The device's callback thread: renders the blocks the test asks for, or freely while an operation
// that wants a device behind it runs. Counted only inside the device manager's callback lock.
class AudioThread
{
public:
    AudioThread (const juce::String& deviceToRender, const juce::CriticalSection& callbackLock) : device (deviceToRender)
    {
        thread = std::thread ([this, &callbackLock]
        {
            waits::armWhileHolding (&callbackLock, sizeof (callbackLock), (unsigned long) pthread_self());
            armed = true;
            while (! quit.load())
            {
                if (freeRun.load() || wanted.load() > 0)
                {
                    if (platform::VirtualAudioDevices::instance().renderBlocks (1, device) == 1)
                    {
                        rendered.fetch_add (1);
                        if (! freeRun.load())
                            wanted.fetch_sub (1);
                    }
                    else if (! freeRun.load())
                    {
                        wanted = 0;
                        failed = true;
                    }
                }
                else
                {
                    std::this_thread::sleep_for (std::chrono::microseconds (50));
                }
            }
            waits::armWhileHolding (nullptr, 0, 0);
        });
        while (! armed.load())
            std::this_thread::yield();
    }

    ~AudioThread()
    {
        quit = true;
        thread.join();
    }

    // Renders `blocks` blocks there and waits for them; false when the device stopped rendering.
    bool render (int blocks)
    {
        wanted.fetch_add (blocks);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (wanted.load() > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        return wanted.load() == 0 && ! failed.exchange (false);
    }

    // Runs `operation` here while the audio thread renders freely.
    void whileRendering (const std::function<void()>& operation)
    {
        freeRun = true;
        operation();
        freeRun = false;
    }

    long long blocksRendered() const { return rendered.load(); }

private:
    const juce::String device;
    std::atomic<int> wanted { 0 };
    std::atomic<bool> freeRun { false }, quit { false }, armed { false }, failed { false };
    std::atomic<long long> rendered { 0 };
    std::thread thread;
};

// A second callback of the device, after the engine's, while it lives: silent, and yields once when
// asked.
class KnownWait final : public juce::AudioIODeviceCallback
{
public:
    explicit KnownWait (juce::AudioDeviceManager& managerToUse) : manager (managerToUse) { manager.addAudioCallback (this); }
    ~KnownWait() override { manager.removeAudioCallback (this); }

    std::atomic<bool> asked { false };

    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);
        if (asked.exchange (false))
            std::this_thread::yield();
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

private:
    juce::AudioDeviceManager& manager;
};

struct ShowCase
{
    int block;
    bool liveStretch;
    bool sync = false; // clock and timecode out, a Link session joined
};

class AudioThreadNeverWaits : protected RecordingPortsFirst, public EngineTransportTest, public testing::WithParamInterface<ShowCase>
{
protected:
    void SetUp() override
    {
        EngineTransportTest::SetUp();
        defineDevice (showDevice, 8, rate, { 128, 256, 441 });
    }

    // Renders block by block with a tick after each until `done` holds; at most `limit` blocks.
    bool renderUntil (const std::function<bool()>& done, int limit)
    {
        for (int i = 0; i < limit && ! done(); ++i)
        {
            if (! audio->render (1))
                return false;
            engine.timerCallback();
        }
        return done();
    }

    void renderTicking (int blocks) { renderUntil ([] { return false; }, blocks); }

    int blocksFor (double seconds) const { return (int) (seconds * rate) / GetParam().block + 1; }

    bool playing() { return engine.getGraphForTesting().getMasterTransport().isPlaying(); }

    std::unique_ptr<AudioThread> audio;
    TempFolder temp;
};
} // namespace

TEST_P (AudioThreadNeverWaits, ThroughAWholeShow)
{
    const auto c = GetParam();
    loadCountSamples();
    openDevice (showDevice, c.block, 8);
    ASSERT_FALSE (HasFatalFailure());
    engine.setSplitMonitor (true);

    // The pad: one second of sine, decoded into memory.
    const auto padFile = temp / "pad.wav";
    ASSERT_TRUE (writeAudioFile (padFile, makeSine (2, 48000, rate, 440.0, 0.3f), rate, FixtureFormat::wav16));

    // The load: stems on four buses.
    const auto music = constant (40.0, 0.05f);
    for (const auto* bus : { "drums", "bass", "keys", "vocals" })
        addStem (juce::String ("t-") + bus, bus, music);
    activate (120.0, 40.0);
    if (c.liveStretch)
    {
        engine.setBpm (132.0);
        engine.setPitch (2.0f);
    }
    ASSERT_TRUE (liveStretchInForce (engine));
    ASSERT_EQ (engine.getLiveStretchForTesting().isStretchBypassed(), ! c.liveStretch);
    auto& sync = dynamic_cast<AudioEngine&> (engine).getSyncOut();
    if (c.sync)
    {
        ASSERT_TRUE (sync.setOutputs ({ { "clock-out", true, false, 0.0 }, { "mtc-out", false, true, 0.0 } }).isEmpty());
        sync.setTimecodeRate (MtcGenerator::Rate::fps2997drop);
        sync.getLink().setStartStopSync (true);
        sync.getLink().enable (true);
    }
    // The recorder's own store grows as it captures: that is the test's device, not the callback.
    devices().setCaptureEnabled (false);

    KnownWait knownWait (engine.getDeviceManager());
    audio = std::make_unique<AudioThread> (deviceName, engine.getDeviceManager().getAudioCallbackLock());
    ASSERT_TRUE (audio->render (20)) << "the device renders";
    waits::countApartCallsFrom ("BusRenderPool");
    waits::reset();
    std::vector<std::pair<std::string, waits::Counts>> steps;
    auto step = [&] (const char* name)
    {
        steps.emplace_back (name, waits::counts());
    };

    // The counter is armed where the callbacks run: the one yield asked there is counted.
    knownWait.asked = true;
    ASSERT_TRUE (audio->render (1));
    ASSERT_FALSE (knownWait.asked.load());
    step ("a yield in the device's callback");
    EXPECT_EQ (steps.back().second[waits::yield], 1) << "the yield made inside the device's callback is counted";

    // Play with a count-in of one bar: the song rolls when the count ends.
    engine.play (true, true, -1.0, {}, false, 240.0, 4, 4, -1);
    EXPECT_FALSE (playing()) << "the count speaks first";
    ASSERT_TRUE (renderUntil ([&] { return playing(); }, blocksFor (3.0))) << "the count-in ended and the song rolls";
    renderTicking (blocksFor (0.5));
    step ("play with a count-in");

    // Loop wraps: half a second looped four times, then the loop off.
    auto& loop = engine.getGraphForTesting().getLoopRegion();
    const auto wrapsBefore = countAction ("LOOP_TRIGGERED");
    engine.setLoopRegion (2.0, 2.5, true);
    ASSERT_TRUE (renderUntil ([&] { return countAction ("LOOP_TRIGGERED") >= wrapsBefore + 4; }, blocksFor (6.0))) << "the loop wrapped";
    engine.setLoopRegion (2.0, 2.5, false);
    renderTicking (4);
    step ("loop wraps");

    // A fixed click section of one bar, repeated once, that ends with a seek to 20 s.
    engine.startClickSection ("show", "fixed", 120.0, 4, 4, 1, 20.0, {}, {}, {}, {}, {}, true, false);
    ASSERT_TRUE (renderUntil ([&] { return countAction ("CLICK_SECTION_COMPLETE") == 1; }, blocksFor (6.0))) << "the section ended";
    renderTicking (4);
    step ("click section");

    // A primed count jump from a bit ahead to 10 s; the music comes back on the landing.
    engine.setCountJumpTempo (240.0, 4, 4, 0.0);
    engine.setBoundaryCountJump (true);
    const auto here = (int64_t) (engine.getGraphForTesting().getMasterTransport().getCurrentPosition() * rate);
    loop.setJump (here + 4 * c.block, (int64_t) (10.0 * rate), true);
    ASSERT_TRUE (renderUntil ([&] { return engine.getCountRowsProbeForTesting().countJumpActive; }, blocksFor (1.0))) << "the jump counts";
    ASSERT_TRUE (renderUntil ([&] { return ! engine.getCountRowsProbeForTesting().countJumpActive; }, blocksFor (3.0))) << "the jump landed";
    engine.setBoundaryCountJump (false);
    renderTicking (4);
    step ("count jump");

    // Pads over the song.
    engine.updatePad (true, padFile.getFullPathName(), -6.0f, 0.0f);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return engine.getPadBankForTesting().getPadStreamForTesting (1, false) != nullptr; }, 30000));
    renderTicking (blocksFor (0.5));
    engine.updatePad (false, padFile.getFullPathName(), -6.0f, 0.0f);
    renderTicking (blocksFor (0.2));
    step ("pads");

    // A gapless hand-off: song B continues on the sample where the count overlay over A's end ends.
    // (B's samples 1.0 s to 1.5 s play over A; A's end counts as past.)
    // B outlasts its opening: the device runs freely while the tick activates B, and may play the
    // whole opening meanwhile (B then takes over where the opening ends).
    preloadRampSong ("song-B", 30.0);
    engine.scheduleOverlapTransition ("song-B", 1.5, 0.0, false, 5.0, false);
    engine.startCountOverlay (1.0, 1.5, true);
    audio->whileRendering ([&] { engine.timerCallback(); }); // the first phase: B's opening waits for A's end
    // The tick that finds the opening playing makes B active behind it: its reset's stop wants a device.
    const auto bActive = [&] { return engine.getSessionForTesting().getActiveSongId() == "song-B"; };
    for (int i = 0; i < blocksFor (3.0) && ! bActive(); ++i)
    {
        ASSERT_TRUE (audio->render (1));
        audio->whileRendering ([&] { engine.timerCallback(); });
    }
    ASSERT_TRUE (bActive()) << "B made active behind its opening\n" << log.text().getLastCharacters (6000);
    ASSERT_TRUE (renderUntil ([&] { return playing(); }, blocksFor (3.0))) << "B started\n" << log.text().getLastCharacters (6000);
    renderTicking (blocksFor (0.5));
    step ("gapless hand-off");

    // A song change asked while the song plays at its recorded tempo: the next song is made ready
    // under it and the device switches to it at the top of a block, between two of the ticks that
    // complete it.
    if (! c.liveStretch)
    {
        preloadRampSong ("song-C", 8.0);
        PreloadActivation::Request change;
        change.songId = "song-C";
        change.autoPlay = true;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (change));
        ASSERT_TRUE (renderUntil ([&] { return engine.getSessionForTesting().getActiveSongId() == "song-C"; }, blocksFor (1.0)))
            << log.text().getLastCharacters (6000);
        EXPECT_EQ (countDebugLines ("activatePreloaded SWITCH done | songId=song-C"), 1) << "the device switched to the next song";
        EXPECT_TRUE (playing());
        renderTicking (blocksFor (0.5));
    }
    step ("song change");

    // Stop: the fade is rendered by the device while the message thread waits for it.
    audio->whileRendering ([&] { engine.stop(); });
    EXPECT_FALSE (playing());
    renderTicking (8);
    step ("stop");

    audio.reset();
    const auto total = waits::counts();
    const auto pool = waits::countsApart();
    waits::countApartCallsFrom (nullptr);
    if (c.sync)
    {
        ASSERT_NE (ports->port ("clock-out"), nullptr);
        ASSERT_NE (ports->port ("mtc-out"), nullptr);
        EXPECT_TRUE (ports->port ("clock-out")->waitForCount (100, 30000)) << "the clock ran";
        EXPECT_TRUE (ports->port ("mtc-out")->waitForCount (100, 30000)) << "the timecode ran";
        sync.getLink().enable (false);
    }
    std::ostringstream perStep;
    waits::Counts before {};
    for (const auto& [name, at] : steps)
    {
        perStep << "  " << name << ":";
        for (int k = 0; k < waits::kindCount; ++k)
            if (at[(size_t) k] != before[(size_t) k])
                perStep << " " << waits::nameOf ((waits::Kind) k) << " " << at[(size_t) k] - before[(size_t) k];
        perStep << "\n";
        before = at;
    }
    const auto report = perStep.str() + waits::report();
    RecordProperty ("wakes", (int) total[waits::wake]);
    std::cout << "[ NO-WAIT  ] block " << c.block << (c.liveStretch ? ", live stretch" : ", stretch bypassed")
              << (c.sync ? ", sync out" : "") << ": "
              << waits::waitsAndForbiddenCalls (total) << " waits or forbidden calls, " << total[waits::wake] << " wakes\n"
              << report;

    // Beside the yield asked on purpose, only the bus pool waits: for its workers' last chains (a
    // semaphore) or for a bus a worker renders (a futex), with live stretch on.
    waits::Counts others {};
    for (int k = 0; k < waits::kindCount; ++k)
        others[(size_t) k] = total[(size_t) k] - pool[(size_t) k];
    others[waits::yield] -= 1;
    EXPECT_EQ (waits::waitsAndForbiddenCalls (others), 0) << report;
    EXPECT_EQ (others[waits::yield], 0) << report;
    const auto poolWaits = pool[waits::futexWait] + pool[waits::semaphoreWait];
    EXPECT_EQ (waits::waitsAndForbiddenCalls (pool), poolWaits) << "the bus pool only waits\n" << report;
    if (! c.liveStretch)
        EXPECT_EQ (poolWaits, 0) << "no pool with live stretch bypassed\n" << report;
    std::cout << "[ NO-WAIT  ] the bus pool's waits: " << pool[waits::futexWait] << " futex, " << pool[waits::semaphoreWait] << " semaphore\n";
}

INSTANTIATE_TEST_SUITE_P (Blocks, AudioThreadNeverWaits,
                          testing::Values (ShowCase { 128, false }, ShowCase { 256, false }, ShowCase { 441, false }, ShowCase { 256, true },
                                          ShowCase { 128, false, true }, ShowCase { 441, false, true }),
                          [] (const testing::TestParamInfo<ShowCase>& info)
                          {
                              return std::to_string (info.param.block) + (info.param.liveStretch ? "_live" : "_bypassed")
                                   + (info.param.sync ? "_sync" : "");
                          });

//==============================================================================
// Two futex waits of a millisecond, each made by a function of its own (out of line, the wait not
// its last call), for the counter to tell apart by where they come from.
struct WaitsOfTheProbe
{
    __attribute__ ((noinline)) static long waitBriefly();
};
std::atomic<long> waitResult { 0 };

long WaitsOfTheProbe::waitBriefly()
{
    uint32_t word = 0;
    const timespec briefly { 0, 1000000 };
    waitResult = syscall (SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0u, &briefly, nullptr, 0);
    return waitResult.load();
}

__attribute__ ((noinline)) long waitBrieflyElsewhere()
{
    uint32_t word = 0;
    const timespec briefly { 0, 1000000 };
    waitResult = syscall (SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0u, &briefly, nullptr, 0);
    return waitResult.load();
}

// The counter sees each kind of wait on an armed thread, and nothing on a thread that is not.
TEST (AudioThreadWaitsCounter, SeesEachKindOfWaitOnTheArmedThreadOnly)
{
    std::mutex held;
    std::unique_lock<std::mutex> holding (held);
    juce::SpinLock spin;
    std::atomic<bool> armedDone { false };
    waits::Counts seen {};
    waits::reset();
    std::thread armed ([&]
    {
        {
            waits::ScopedArm arm;
            // A lock held elsewhere: found held, then taken when the holder lets go.
            std::thread releaser ([&] { std::this_thread::sleep_for (std::chrono::milliseconds (20)); holding.unlock(); });
            {
                std::lock_guard<std::mutex> g (held);
            }
            std::condition_variable condition;
            std::mutex m;
            std::unique_lock<std::mutex> l (m);
            condition.wait_for (l, std::chrono::milliseconds (1));
            l.unlock();
            std::this_thread::sleep_for (std::chrono::microseconds (10));
            std::this_thread::yield();
            auto* p = new int (3);
            delete p;
            juce::File ("/dev/null").loadFileAsString();
            uint32_t word = 0;
            const timespec briefly { 0, 1000000 };
            syscall (SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0u, &briefly, nullptr, 0);
            spin.enter();
            spin.exit();
            releaser.join();
        }
        seen = waits::counts();
        armedDone = true;
    });
    armed.join();
    ASSERT_TRUE (armedDone.load());
    for (const auto kind : { waits::contendedLock, waits::conditionWait, waits::sleep, waits::yield, waits::futexWait, waits::allocation,
                             waits::release, waits::fileOrSocket })
        EXPECT_GT (seen[(size_t) kind], 0) << waits::nameOf (kind);

    // A spin lock held by another thread.
    waits::reset();
    spin.enter();
    std::thread spinner ([&]
    {
        waits::ScopedArm arm;
        spin.enter();
        spin.exit();
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (waits::counts()[waits::contendedSpin] == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    spin.exit();
    spinner.join();
    EXPECT_EQ (waits::counts()[waits::contendedSpin], 1);

    // Calls of a thread that is not armed are not counted.
    waits::reset();
    auto* p = new int (4);
    delete p;
    std::this_thread::yield();
    EXPECT_EQ (waits::waitsAndForbiddenCalls (waits::counts()), 0);

    // The waits of the functions named are counted apart too; the others only in the total.
    waits::countApartCallsFrom ("WaitsOfTheProbe");
    waits::reset();
    {
        waits::ScopedArm arm;
        WaitsOfTheProbe::waitBriefly();
        waitBrieflyElsewhere();
        WaitsOfTheProbe::waitBriefly();
    }
    waits::countApartCallsFrom (nullptr);
    EXPECT_EQ (waits::counts()[waits::futexWait], 3);
    EXPECT_EQ (waits::countsApart()[waits::futexWait], 2);
    EXPECT_EQ (waits::waitsAndForbiddenCalls (waits::countsApart()), 2);
}
} // namespace quorvelle::test
