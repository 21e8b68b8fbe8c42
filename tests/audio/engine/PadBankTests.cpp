// The pad bank alone, without an engine or a device: the memory-or-streaming rule at its edges,
// and the slots' bookkeeping of cache holders through a crossfade and a full reset, with the
// engine's hooks played by the test (its thread stands for the message thread).
#include "audio/engine/PadBank.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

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

// 1 s of a 16-bit stereo sine at 48 kHz, as WAV bytes.
juce::MemoryBlock makeWav()
{
    juce::MemoryBlock bytes;
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> sine (2, 48000);
        for (int i = 0; i < sine.getNumSamples(); ++i)
            for (int c = 0; c < 2; ++c)
                sine.setSample (c, i, 0.5f * std::sin (0.1f * (float) i));
        writer->writeFromAudioSampleBuffer (sine, 0, sine.getNumSamples());
    }
    return bytes;
}

// The engine as the bank sees it: every file but "missing" opens; posted work waits in a queue the
// test thread runs; delayed work waits until the test runs it.
class PadBankTest : public testing::Test
{
protected:
    PadBank::Client hooks()
    {
        PadBank::Client c;
        c.createReader = [this] (const juce::String& file, const std::function<bool()>&) -> std::unique_ptr<juce::AudioFormatReader>
        {
            if (file == "missing")
                return nullptr;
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

    const juce::MemoryBlock wav = makeWav();
    std::mutex lock;
    std::deque<std::function<void()>> posted;
    std::vector<std::pair<int, std::function<void()>>> delayed;
    std::vector<juce::var> events;
    float baseGains[2] { 1.0f, 1.0f };
    SourceMixer mixer;
    std::atomic<double> deviceRate { 48000.0 };
    PadBank bank { hooks(), mixer, deviceRate };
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
