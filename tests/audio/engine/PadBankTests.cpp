// The pad bank alone, without an engine or a device: the memory-or-streaming rule at its edges,
// the slots' bookkeeping of cache holders through a crossfade and a full reset, the opens that
// stay off the message thread and end on a release, a release that is no failure (also when a new
// request of the same file comes before the released fetch has ended), jobs refused for want of a
// thread, reads that hang or merely crawl, and jobs let go at the bank's end, with the engine's
// hooks played by the test (its thread stands for the message thread).
#include "audio/engine/PadBank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvelle;

namespace
{
constexpr juce::uint64 mib = 1048576;

TEST (PadBankForm, SizeAgainstTheThresholdAndTheResidentTotal)
{
    using Form = PadBank::Form;
    const struct
    {
        const char* name;
        juce::uint64 bytes, resident, threshold;
        Form form;
    } rows[] = {
        { "below T, nothing resident", 99 * mib, 0, 100 * mib, Form::memory },
        { "equal to T", 100 * mib, 0, 100 * mib, Form::streaming },
        { "above T, nothing resident", 150 * mib, 0, 100 * mib, Form::streaming },
        { "below T, total above 2T", 99 * mib, 120 * mib, 100 * mib, Form::streamingOverAggregate },
        { "below T, total exactly 2T", 99 * mib, 101 * mib, 100 * mib, Form::memory },
        { "below T, total one byte over 2T", 99 * mib, 101 * mib + 1, 100 * mib, Form::streamingOverAggregate },
        { "at or above T wins over the total", 100 * mib, 500 * mib, 100 * mib, Form::streaming },
        { "empty file, threshold 1", 0, 0, 1, Form::memory },
    };
    for (const auto& row : rows)
        EXPECT_EQ (PadBank::chooseForm (row.bytes, row.resident, row.threshold), row.form) << row.name;
}

// `samples` of a 16-bit stereo sine at 48 kHz, as WAV bytes, digital silence before `toneFrom`.
juce::MemoryBlock makeWav (int samples = 48000, int toneFrom = 0)
{
    juce::MemoryBlock bytes;
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> sine (2, samples);
        sine.clear();
        for (int i = toneFrom; i < sine.getNumSamples(); ++i)
            for (int c = 0; c < 2; ++c)
                sine.setSample (c, i, 0.5f * std::sin (0.1f * (float) i));
        writer->writeFromAudioSampleBuffer (sine, 0, sine.getNumSamples());
    }
    return bytes;
}

// The bytes of a file on a slow share that keeps moving: once `crawl` is raised, every read takes `ms`.
class CrawlingStream final : public juce::InputStream
{
public:
    CrawlingStream (const juce::MemoryBlock& bytes, int msIn) : in (bytes, false), ms (msIn) {}
    juce::int64 getTotalLength() override { return in.getTotalLength(); }
    bool isExhausted() override { return in.isExhausted(); }
    juce::int64 getPosition() override { return in.getPosition(); }
    bool setPosition (juce::int64 position) override { return in.setPosition (position); }
    int read (void* dest, int bytes) override
    {
        if (crawl)
            std::this_thread::sleep_for (std::chrono::milliseconds (ms));
        return in.read (dest, bytes);
    }
    bool crawl = false;

private:
    juce::MemoryInputStream in;
    const int ms;
};

// The engine as the bank sees it: every file but "missing" opens; posted work waits in a queue the
// test thread runs; delayed work waits until the test runs it.
class PadBankTest : public testing::Test
{
protected:
    PadBank::Client hooks()
    {
        PadBank::Client c;
        c.createReader = [this] (const juce::String& file, const std::function<bool()>& shouldStop) -> std::unique_ptr<juce::AudioFormatReader>
        {
            {
                const std::scoped_lock sl (lock);
                openThreads.insert (std::this_thread::get_id());
            }
            ++opens;
            if (file == "missing")
                return nullptr;
            // "held..." (or any file while `holdEveryOpen` is raised) stands for a hung share: its
            // bytes have met the format's code (the watch is armed, as a real open arms it), then a
            // read does not return, whatever the stop check says, until the test opens `heldGate`.
            if (file.startsWith ("held") || holdEveryOpen)
            {
                DecodeWatch::arm();
                ++heldOpens;
                heldGate.wait (120000);
                return std::unique_ptr<juce::AudioFormatReader> (juce::WavAudioFormat().createReaderFor (new juce::MemoryInputStream (wav, false), true));
            }
            // "crawl..." stands for a share that keeps moving slowly: mostly digital silence, every
            // read of its samples taking a while, the whole read longer than the stall limit.
            if (file.startsWith ("crawl"))
            {
                DecodeWatch::arm();
                auto* stream = new CrawlingStream (quietWav, crawlReadMs);
                std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (stream, true));
                stream->crawl = true;
                return reader;
            }
            // "gated..." stands for a fetch caught between a release and a new request of its file:
            // its first open waits for the release, then for the test's gate, and fails; later opens serve.
            if (file.startsWith ("gated") && gatedOpens++ == 0)
            {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
                while (! shouldStop() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                heldAfterRelease = true;
                gate.wait (30000);
                return nullptr;
            }
            // "slow..." stands for an origin that trickles: the open lasts until its stop check ends it.
            if (file.startsWith ("slow") || hangOpens)
            {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
                while (! shouldStop() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                if (shouldStop())
                    ++stoppedOpens;
                return nullptr;
            }
            return std::unique_ptr<juce::AudioFormatReader> (juce::WavAudioFormat().createReaderFor (new juce::MemoryInputStream (wav, false), true));
        };
        c.post = [this] (std::function<void()> work)
        {
            const std::scoped_lock sl (lock);
            posted.push_back (std::move (work));
        };
        c.postAfter = [this] (int ms, std::function<void()> work) { delayed.push_back ({ ms, std::move (work) }); };
        c.sendEvent = [this] (const juce::var& event) { events.push_back (event); };
        c.runAfterExport = [] (std::function<void()> work) { work(); };
        c.soloSilence = [] { return false; };
        c.baseGain = [this] (int slot) -> float& { return baseGains[slot == 2 ? 1 : 0]; };
        return c;
    }

    // Runs posted work until no pad job runs and nothing is left to run.
    // Every job has ended but the read-aheads of the streaming pads, which run as long as their pads.
    bool settle()
    {
        return pumpUntil ([this]
        {
            const std::scoped_lock sl (lock);
            return jobsRunning->load() == PadReadAhead::fillersRunning() && posted.empty();
        });
    }

    // Runs posted work on this thread until `done` (bounded only to catch a hang).
    bool pumpUntil (const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! done())
        {
            std::deque<std::function<void()>> batch;
            {
                const std::scoped_lock sl (lock);
                batch.swap (posted);
            }
            for (auto& work : batch)
                work();
            if (batch.empty())
            {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }
        return true;
    }

    void attach (int slot, const juce::String& file, float volumeDb, float fade)
    {
        if (slot == 2)
            bank.updatePad2 (true, file, volumeDb, fade);
        else
            bank.updatePad (true, file, volumeDb, fade);
        ASSERT_TRUE (pumpUntil ([&]
        {
            const auto stream = bank.getPadStreamForTesting (slot, false);
            return stream != nullptr && stream->file == file;
        }));
    }

    // The threads that opened a file, other than this one (the message thread here).
    bool openedOnlyOffThisThread()
    {
        const std::scoped_lock sl (lock);
        return ! openThreads.empty() && openThreads.count (std::this_thread::get_id()) == 0;
    }

    int padLoadErrors() const
    {
        return (int) std::count_if (events.begin(), events.end(), [] (const juce::var& e) { return e["action"].toString() == "PAD_LOAD_ERROR"; });
    }

    const juce::MemoryBlock wav = makeWav();
    // 2 s, a tone in its last 0.2 s only.
    static constexpr int quietSamples = 96000, quietToneFrom = 86400, crawlReadMs = 25;
    const juce::MemoryBlock quietWav = makeWav (quietSamples, quietToneFrom);
    std::atomic<int> opens { 0 }, stoppedOpens { 0 }, heldOpens { 0 };
    std::atomic<bool> holdEveryOpen { false };
    juce::WaitableEvent heldGate { true };
    std::atomic<bool> hangOpens { false };
    std::atomic<int> gatedOpens { 0 };
    std::atomic<bool> heldAfterRelease { false };
    juce::WaitableEvent gate { true };
    std::set<std::thread::id> openThreads; // under `lock`
    std::mutex lock;
    std::deque<std::function<void()>> posted;
    std::vector<std::pair<int, std::function<void()>>> delayed;
    std::vector<juce::var> events;
    float baseGains[2] { 1.0f, 1.0f };
    SourceMixer mixer;
    std::atomic<double> deviceRate { 48000.0 };
    // Raised: no thread can be had, as under a thread limit; every launch is refused.
    std::atomic<bool> refuseThreads { false };
    std::atomic<int> refusals { 0 };
    // The pad jobs started and not yet ended; the jobs hold it, as their last step may come after the bank's end.
    const std::shared_ptr<std::atomic<int>> jobsRunning = std::make_shared<std::atomic<int>> (0);
    PadWorkers::Launcher launcher()
    {
        return [this] (std::function<void()> job)
        {
            if (refuseThreads)
            {
                ++refusals;
                return false;
            }
            ++*jobsRunning;
            if (platform::launchThread ([running = jobsRunning, job = std::move (job)]() mutable
                {
                    job();
                    job = nullptr;
                    --*running;
                }))
                return true;
            --*jobsRunning;
            return false;
        };
    }
    PadBank bank { hooks(), mixer, deviceRate, launcher() };

    ~PadBankTest() override
    {
        // Reads still held go before the bank's end waits for them.
        heldGate.signal();
    }
};

class PadBankWithoutThreads : public PadBankTest
{
protected:
    PadBankWithoutThreads() { refuseThreads = true; }
};
} // namespace

TEST_F (PadBankTest, CrossfadeAndFullResetGiveEachChainsHolderBack)
{
    attach (1, "a", 0.0f, 0.0f);
    ASSERT_NE (bank.findCachedPad ("a"), nullptr);
    EXPECT_EQ (bank.findCachedPad ("a")->useCount.load(), 1);
    EXPECT_FALSE (bank.findCachedPad ("a")->streaming);

    // A file change with the continue flag: the old chain fades, and its timer hands it back.
    bank.setContinuePad (true, false);
    attach (1, "b", -6.0f, 0.5f);
    ASSERT_NE (bank.getPadStreamForTesting (1, true), nullptr);
    EXPECT_EQ (bank.getPadStreamForTesting (1, true)->file, "a");
    EXPECT_FALSE (bank.continues (1)) << "the attach used the flag up";
    EXPECT_NEAR (baseGains[0], 0.501f, 0.001f);
    ASSERT_EQ (delayed.size(), 1u);
    EXPECT_EQ (delayed[0].first, 600) << "100 ms after the fade";
    delayed[0].second();
    EXPECT_EQ (bank.getPadStreamForTesting (1, true), nullptr);
    EXPECT_EQ (bank.findCachedPad ("a"), nullptr) << "the faded chain gave its holder back";
    delayed[0].second(); // a second run of the timer finds the position empty
    EXPECT_NE (bank.findCachedPad ("b"), nullptr);

    // The full reset: both slots emptied, every holder given back, the levels and flags forgotten.
    attach (2, "c", 0.0f, 0.0f);
    bank.setContinuePad (true, true);
    ASSERT_EQ (bank.getPadCacheSize(), 2);
    bank.silencePadsForFullReset();
    EXPECT_EQ (bank.getPadCacheSize(), 0);
    for (int slot : { 1, 2 })
    {
        EXPECT_EQ (bank.getPadGainForTesting (slot, false), nullptr);
        EXPECT_EQ (bank.getPadStreamForTesting (slot, false), nullptr);
        EXPECT_EQ (bank.enabledSlotGain (slot), nullptr);
        EXPECT_FALSE (bank.continues (slot));
    }
    EXPECT_EQ (baseGains[0], 1.0f);
    EXPECT_TRUE (events.empty());

    // The last update was forgotten too: the same one asks for the pad again.
    attach (1, "b", -6.0f, 0.5f);
    EXPECT_EQ (bank.findCachedPad ("b")->useCount.load(), 1);
}

// The second slot of a streaming pad whose stream plays in the first: its own stream is opened on
// a worker, never on the calling thread, and installed when it is ready; the two chains share
// nothing of their streams.
TEST_F (PadBankTest, ASecondSlotOpensItsOwnStreamOnAWorker)
{
    bank.setPadRamThresholdForTesting (1);
    attach (1, "a", 0.0f, 0.0f);
    ASSERT_TRUE (bank.findCachedPad ("a")->streaming);
    ASSERT_EQ (opens.load(), 1);

    bank.updatePad2 (true, "a", 0.0f, 0.0f);
    EXPECT_EQ (bank.getPadStreamForTesting (2, false), nullptr) << "installed only once the worker's open is back";
    ASSERT_TRUE (pumpUntil ([&] { return bank.getPadStreamForTesting (2, false) != nullptr; }));
    EXPECT_EQ (opens.load(), 2);
    EXPECT_TRUE (openedOnlyOffThisThread());

    const auto first = bank.getPadStreamForTesting (1, false), second = bank.getPadStreamForTesting (2, false);
    ASSERT_NE (first->bufferingSource, nullptr);
    ASSERT_NE (second->bufferingSource, nullptr);
    // Each read-ahead reads through a reader of its own (the chain's, opened by the worker).
    EXPECT_NE (first->bufferingSource.get(), second->bufferingSource.get());
    EXPECT_EQ (bank.findCachedPad ("a")->useCount.load(), 2);
    EXPECT_TRUE (events.empty());
}

// A release ends the fetch of what it released: a slot's decode (by its file or with every pad) and
// a second slot's open (with every pad). The open's stop check turns true, nothing is installed, and
// a release is no load failure: the file is not marked bad, no PAD_LOAD_ERROR is sent, and the same
// update sent again, once the origin serves the file, asks for it again and plays it.
TEST_F (PadBankTest, AReleasedLoadIsNoFailureAndTheSameUpdateLoadsItAgain)
{
    // A decode of a file that trickles, released by its file, with every pad, and by a song's reset.
    enum class Release { file, all, songReset };
    for (const auto release : { Release::file, Release::all, Release::songReset })
    {
        const juce::String file = release == Release::file ? "trickle-one" : release == Release::all ? "trickle-all" : "trickle-reset";
        SCOPED_TRACE (file);
        const int stoppedBefore = stoppedOpens.load(), opensBefore = opens.load();
        hangOpens = true;
        bank.updatePad (true, file, 0.0f, 0.0f);
        ASSERT_TRUE (pumpUntil ([&] { return opens.load() == opensBefore + 1; }));
        if (release == Release::file)
            bank.releasePad (file);
        else if (release == Release::all)
            bank.releaseAllPads();
        else
        {
            // A song's reset drops the slot's load; the fetch it leaves is ended by the release that follows.
            bank.resetPadSlot (1);
            bank.releasePad (file);
        }
        EXPECT_TRUE (pumpUntil ([&] { return stoppedOpens.load() == stoppedBefore + 1; })) << "the open went on after the release";
        ASSERT_TRUE (settle());
        const auto playing = bank.getPadStreamForTesting (1, false);
        EXPECT_TRUE (playing == nullptr || playing->file != file) << "a released load was installed";
        EXPECT_EQ (padLoadErrors(), 0);
        EXPECT_FALSE (bank.isPadFileFailed (file)) << "a release marked the file as bad";

        hangOpens = false; // the origin now serves the file whole
        bank.updatePad (true, file, 0.0f, 0.0f);
        ASSERT_TRUE (pumpUntil ([&]
        {
            const auto stream = bank.getPadStreamForTesting (1, false);
            return stream != nullptr && stream->file == file;
        })) << "the same update after the release brought no pad";
        EXPECT_EQ (opens.load(), opensBefore + 2);
        EXPECT_EQ (padLoadErrors(), 0);
        bank.updatePad (true, "", 0.0f, 0.0f);
    }

    // Slot 2's own stream of a streaming pad, its origin trickling, then every pad released; the
    // same update for slot 2 afterwards opens the stream again.
    bank.setPadRamThresholdForTesting (1);
    attach (1, "a", 0.0f, 0.0f);
    hangOpens = true;
    const int stoppedBefore = stoppedOpens.load();
    const int opensBefore = opens.load();
    bank.updatePad2 (true, "a", 0.0f, 0.0f);
    ASSERT_TRUE (pumpUntil ([&] { return opens.load() == opensBefore + 1; }));
    bank.releaseAllPads();
    EXPECT_TRUE (pumpUntil ([&] { return stoppedOpens.load() == stoppedBefore + 1; })) << "RELEASE_ALL_PADS left the open running";
    ASSERT_TRUE (settle());
    EXPECT_EQ (bank.getPadStreamForTesting (2, false), nullptr);
    EXPECT_EQ (padLoadErrors(), 0);
    EXPECT_TRUE (openedOnlyOffThisThread());

    hangOpens = false;
    attach (2, "a", 0.0f, 0.0f);
    EXPECT_EQ (padLoadErrors(), 0);
    EXPECT_FALSE (bank.isPadFileFailed ("a"));
}

// A release and a new request of the same file close together: the released fetch is held at the
// moment after it saw its release, the new request comes (from the same slot, the other slot or a
// preload), and only then does the released fetch end. The new request gets its pad, one pad is
// cached, and nothing is reported as an error: the released decode ends as released, whoever asked
// for the file since.
TEST_F (PadBankTest, AReleaseAndANewRequestOfTheSameFileGiveOnePadAndNoError)
{
    enum class Requester { sameSlot, otherSlot, preload };
    const struct
    {
        const char* name;
        bool releaseAll;
        Requester requester;
    } rows[] = {
        { "RELEASE_PAD, the same slot again", false, Requester::sameSlot },
        { "RELEASE_PAD, the other slot", false, Requester::otherSlot },
        { "RELEASE_PAD, a preload", false, Requester::preload },
        { "RELEASE_ALL_PADS, the same slot again", true, Requester::sameSlot },
        { "RELEASE_ALL_PADS, the other slot", true, Requester::otherSlot },
        { "RELEASE_ALL_PADS, a preload", true, Requester::preload },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const juce::String file = "gated-" + juce::String ((int) (&row - rows));
        gatedOpens = 0;
        heldAfterRelease = false;
        gate.reset();

        bank.updatePad (true, file, 0.0f, 0.0f);
        ASSERT_TRUE (pumpUntil ([&] { return gatedOpens.load() == 1; }));
        if (row.releaseAll)
            bank.releaseAllPads();
        else
            bank.releasePad (file);
        ASSERT_TRUE (pumpUntil ([&] { return heldAfterRelease.load(); })) << "the fetch did not see its release";

        // The new request, while the released fetch is held.
        bool preloadAnswered = false;
        std::shared_ptr<LoadedPad> preloaded;
        if (row.requester == Requester::sameSlot)
            bank.updatePad (true, file, 0.0f, 0.0f);
        else if (row.requester == Requester::otherSlot)
            bank.updatePad2 (true, file, 0.0f, 0.0f);
        else
            bank.requestPadDecode (file, [&] (std::shared_ptr<LoadedPad> pad)
            {
                preloadAnswered = true;
                preloaded = std::move (pad);
            }, true);
        gate.signal();
        ASSERT_TRUE (settle());

        EXPECT_EQ (gatedOpens.load(), 2) << "the new request was not fetched";
        const auto slotPlaying = [&] (int slot)
        {
            const auto stream = bank.getPadStreamForTesting (slot, false);
            return stream != nullptr && stream->file == file;
        };
        switch (row.requester)
        {
            case Requester::sameSlot: EXPECT_TRUE (slotPlaying (1)) << "the new request got no pad"; break;
            case Requester::otherSlot:
                EXPECT_TRUE (slotPlaying (2)) << "the new request got no pad";
                EXPECT_FALSE (slotPlaying (1)) << "the released request was served";
                break;
            case Requester::preload:
                EXPECT_TRUE (preloadAnswered);
                EXPECT_NE (preloaded, nullptr) << "the new request got no pad";
                EXPECT_FALSE (slotPlaying (1)) << "the released request was served";
                break;
        }
        const auto cached = bank.findCachedPad (file);
        EXPECT_NE (cached, nullptr);
        EXPECT_EQ (cached != nullptr ? cached->useCount.load() : 0, 1) << "one pad, held once";
        EXPECT_EQ (padLoadErrors(), 0) << "a released load was reported as an error";
        EXPECT_FALSE (bank.isPadFileFailed (file));

        bank.silencePadsForFullReset();
        bank.releaseAllPads();
        ASSERT_TRUE (settle());
    }
}

// With no thread to be had, a decode and a slot's own stream are refused, never run on the caller:
// no file is opened, the decode is reported as the pad's load failure, the slot stays empty, and
// the bank still ends (no job is left counted). A missing thread says nothing about the file: it is
// not marked bad, and once threads can be had again the same update and the same preload are served.
TEST_F (PadBankWithoutThreads, AJobRefusedForWantOfAThreadIsNotRunOnTheCaller)
{
    bank.updatePad (true, "a", 0.0f, 0.0f);
    std::shared_ptr<LoadedPad> preloaded = std::make_shared<LoadedPad>();
    bool answered = false;
    bank.requestPadDecode ("b", [&] (std::shared_ptr<LoadedPad> pad)
    {
        answered = true;
        preloaded = std::move (pad);
    }, true);
    ASSERT_TRUE (pumpUntil ([&] { return answered && padLoadErrors() == 2; }));
    EXPECT_EQ (refusals.load(), 2);
    EXPECT_EQ (opens.load(), 0) << "a refused job ran on the caller";
    EXPECT_EQ (preloaded, nullptr);
    EXPECT_EQ (bank.getPadStreamForTesting (1, false), nullptr);
    EXPECT_FALSE (bank.isPadFileFailed ("a")) << "a refused thread marked the file as bad";
    EXPECT_EQ (bank.getPadCacheSize(), 0);
    EXPECT_EQ (events[0]["file"].toString(), "a");
    EXPECT_EQ (events[0]["reason"].toString(), "No se pudo abrir el archivo del pad");
    EXPECT_EQ (events[0]["diag"].toString(), "no thread for the decode");

    // A slot's own stream refused: the slot forgets the load, so the same update asks again.
    refuseThreads = false;
    bank.setPadRamThresholdForTesting (1);
    attach (2, "s", 0.0f, 0.0f);
    refuseThreads = true;
    const int opensBefore = opens.load();
    bank.updatePad (true, "s", 0.0f, 0.0f);
    ASSERT_TRUE (settle());
    EXPECT_EQ (bank.getPadStreamForTesting (1, false), nullptr);
    EXPECT_EQ (opens.load(), opensBefore) << "a refused job ran on the caller";

    // Threads again: the same requests are served.
    refuseThreads = false;
    attach (1, "s", 0.0f, 0.0f);
    attach (1, "a", 0.0f, 0.0f);
    answered = false;
    bank.requestPadDecode ("b", [&] (std::shared_ptr<LoadedPad> pad)
    {
        answered = true;
        preloaded = std::move (pad);
    }, true);
    ASSERT_TRUE (pumpUntil ([&] { return answered; }));
    EXPECT_NE (preloaded, nullptr);
    EXPECT_EQ (padLoadErrors(), 2);
    bank.setPadRamThresholdForTesting (104857600);
}

// A read that hangs (a hung share) is let go after the stall limit and answered as failed,
// "stalled", with one PAD_LOAD_ERROR per request, for a slot's update and for a preload alike; the
// preload queued behind the hung one is decoded while its read still hangs; the file is not marked
// bad (the same update asks again), and the hung reads, once they return, change nothing. A read
// that keeps moving, slowly, for longer than the stall limit in all is no stall: its pad, mostly
// digital silence, loads whole.
TEST_F (PadBankTest, AHeldReadIsAnsweredAsStalledAndHoldsNoOtherPad)
{
    constexpr double stallMs = 500.0;
    bank.setStallLimitForTesting (stallMs);
    struct Answered
    {
        int count = 0;
        std::shared_ptr<LoadedPad> pad;
    };
    Answered heldPreload, goodPreload;
    const auto answer = [] (Answered& into) { return [&into] (std::shared_ptr<LoadedPad> pad) { ++into.count; into.pad = std::move (pad); }; };

    bank.updatePad (true, "held", 0.0f, 0.0f);
    bank.requestPadDecode ("held", answer (heldPreload), true);
    bank.requestPadDecode ("good", answer (goodPreload), true);
    ASSERT_TRUE (pumpUntil ([&] { return padLoadErrors() == 2 && heldPreload.count == 1 && goodPreload.count == 1; }))
        << padLoadErrors() << " errors; the hung read was never answered or held the queue";
    EXPECT_EQ (heldOpens.load(), 2);
    EXPECT_EQ (heldPreload.pad, nullptr);
    EXPECT_NE (goodPreload.pad, nullptr) << "the preload behind the hung one was not decoded";
    for (const auto& e : events)
    {
        EXPECT_EQ (e["file"].toString(), "held");
        EXPECT_EQ (e["reason"].toString(), "No se pudo abrir el archivo del pad");
        EXPECT_TRUE (e["diag"].toString().startsWith ("stalled: no progress in")) << e["diag"].toString();
    }
    EXPECT_EQ (bank.getPadStreamForTesting (1, false), nullptr);
    EXPECT_FALSE (bank.isPadFileFailed ("held")) << "a stalled read marked the file as bad";

    // The same update asks again (no "known-bad" skip), and is answered the same way.
    bank.updatePad (true, "held", 0.0f, 0.0f);
    ASSERT_TRUE (pumpUntil ([&] { return padLoadErrors() == 3; }));
    EXPECT_EQ (heldOpens.load(), 3);

    // The hung reads return: nothing is answered twice, cached or played.
    heldGate.signal();
    ASSERT_TRUE (settle());
    EXPECT_EQ (padLoadErrors(), 3);
    EXPECT_EQ (heldPreload.count, 1);
    EXPECT_EQ (bank.findCachedPad ("held"), nullptr);
    EXPECT_EQ (bank.getPadStreamForTesting (1, false), nullptr);
    ASSERT_NE (bank.findCachedPad ("good"), nullptr);
    EXPECT_EQ (bank.findCachedPad ("good")->useCount.load(), 1);

    // The crawling read: the whole of it takes several stall limits, each read far less than one.
    const auto start = std::chrono::steady_clock::now();
    attach (2, "crawl", 0.0f, 0.0f);
    const auto tookMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    std::cout << "the crawling read took " << (int) tookMs << " ms against a stall limit of " << (int) stallMs << " ms" << std::endl;
    EXPECT_EQ (padLoadErrors(), 3);
    const auto crawled = bank.findCachedPad ("crawl");
    ASSERT_NE (crawled, nullptr);
    ASSERT_NE (crawled->int16Channels, nullptr);
    const auto& left = crawled->int16Channels->front();
    ASSERT_EQ (left.numSamples, quietSamples);
    const auto nonZeroFrom = [&left]
    {
        for (int64_t i = 0; i < left.numSamples; ++i)
            if (left.samples[(size_t) i] != 0)
                return i;
        return left.numSamples;
    }();
    EXPECT_GE (nonZeroFrom, quietToneFrom) << "the silence did not read as silence";
    EXPECT_LT (nonZeroFrom, quietToneFrom + 100) << "the tone after the silence is missing";
}

// A job let go at the bank's end (held in a read past the grace) touches nothing of the bank once its
// read returns: a slot's decode, a queued decode and a slot's own stream open, each held, the bank
// ended, then the read let return. The bank lies in storage the test keeps, so a late touch reaches
// the test's hooks (posted work, events, timers) instead of memory given back.
TEST_F (PadBankTest, AJobLetGoAtTheEndTouchesNothingOfTheBankOnceItsReadReturns)
{
    enum class Job { slotDecode, queuedDecode, streamOpen };
    for (const auto job : { Job::slotDecode, Job::queuedDecode, Job::streamOpen })
    {
        SCOPED_TRACE ((int) job);
        struct Storage
        {
            alignas (PadBank) unsigned char bytes[sizeof (PadBank)];
        };
        SourceMixer otherMixer; // holds the other bank's chains, which its end does not take out
        const auto storage = std::make_unique<Storage>();
        auto* other = new (storage->bytes) PadBank (hooks(), otherMixer, deviceRate, launcher());
        heldGate.reset();
        const int heldBefore = heldOpens.load();
        if (job == Job::slotDecode)
            other->updatePad (true, "held-slot", 0.0f, 0.0f);
        else if (job == Job::queuedDecode)
            other->requestPadDecode ("held-queued", [] (std::shared_ptr<LoadedPad>) {}, true);
        else
        {
            other->setPadRamThresholdForTesting (1);
            other->updatePad (true, "s", 0.0f, 0.0f);
            ASSERT_TRUE (pumpUntil ([&] { return other->getPadStreamForTesting (1, false) != nullptr; }));
            holdEveryOpen = true;
            other->updatePad2 (true, "s", 0.0f, 0.0f);
        }
        ASSERT_TRUE (pumpUntil ([&] { return heldOpens.load() == heldBefore + 1; }));

        other->~PadBank(); // lets the held job go after the grace
        holdEveryOpen = false;
        const auto touched = [this]
        {
            const std::scoped_lock sl (lock);
            return std::make_tuple (posted.size(), events.size(), delayed.size());
        };
        const auto atTheEnd = touched();
        heldGate.signal();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (jobsRunning->load() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        ASSERT_EQ (jobsRunning->load(), 0) << "the held job never returned";
        EXPECT_EQ (touched(), atTheEnd) << "the job touched its bank after its end";
        otherMixer.removeAllInputs();
        // What the bank's end posted names the bank: it never runs.
        const std::scoped_lock sl (lock);
        posted.clear();
    }
}

TEST (PadWorkers, ARefusedJobIsNotRunAndLeavesNothingToWaitFor)
{
    std::atomic<int> ran { 0 };
    {
        PadWorkers workers ([] (std::function<void()>) { return false; });
        EXPECT_FALSE (workers.launch ([&] { ++ran; }));
    } // the end waits for counted jobs: a refused one must not be counted
    EXPECT_EQ (ran.load(), 0);

    PadWorkers workers;
    std::atomic<bool> done { false };
    std::thread::id where;
    ASSERT_TRUE (workers.launch ([&]
    {
        where = std::this_thread::get_id();
        done = true;
    }));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_TRUE (done.load());
    EXPECT_NE (where, std::this_thread::get_id());
}

// The same under a real limit, in a child process: an address space too small for one more
// thread's stack makes the system refuse the thread, as a thread limit does. The launch says so
// and the job has not run on the caller.
TEST (PadWorkers, UnderARealLimitTheRefusedJobDoesNotRunOnTheCaller)
{
    const pid_t child = fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        long pages = 0;
        if (FILE* statm = fopen ("/proc/self/statm", "r"))
        {
            if (fscanf (statm, "%ld", &pages) != 1)
                pages = 0;
            fclose (statm);
        }
        if (pages <= 0)
            _exit (3);
        const rlim_t room = (rlim_t) pages * (rlim_t) sysconf (_SC_PAGESIZE) + ((rlim_t) 4 << 20);
        const rlimit limit { room, room };
        if (setrlimit (RLIMIT_AS, &limit) != 0)
            _exit (4);
        bool ran = false;
        bool launched = true;
        {
            PadWorkers workers;
            launched = workers.launch ([&ran] { ran = true; });
        }
        _exit (launched ? 5 : ran ? 6 : 0);
    }
    int status = 0;
    ASSERT_EQ (waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "3, 4: the limit could not be set; 5: a thread was made; 6: the job ran on the caller";
}
