/*
 * Follows click files from a folder to the pair of buffers the metronome plays: each is stored
 * under a key made from its name, converted to the device rate and picked by the chosen sound.
 * Tests of the whole path write real audio files into a Bank's folder, call prepareToPlay, then
 * load, and read the outcome from getSelectedClicks, where null means no usable click. That order
 * makes the rate known when the files are converted; a later prepareToPlay at another rate
 * converts them again. Other tests call the helpers in `samples` directly, for lengths, rates and
 * failures that small files cannot produce.
 */
#include "SpokenAndClickFixtures.h"

#include "platform/ProgramLog.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "tests/support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <limits>
#include <new>
#include <unistd.h>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// The folders are declared before the source, so they exist first and outlive it. Nothing is read
// on construction: a test writes its files, prepares the source and then calls load, which takes
// what the clicks folder holds at that moment.
struct Bank
{
    AssetFolders assets;
    MetronomeAudioSource source;

    void load() { source.loadClickSamples (assets.clicks, plainDecoder()); }
};
} // namespace

TEST (ClickSamples, ConversionToTheDeviceRateAddsSixteenSamplesAndSameRateFilesAreKeptAsTheyAre)
{
    // A converted length is the scaled length cut to a whole number, plus 16. 2205 samples at
    // 44100 Hz give 2400 + 16 = 2416 at 48000 Hz; 1000 at 48000 Hz give 918.75, cut to 918, + 16 =
    // 934 at 44100 Hz. The equal-rate row adds nothing because its samples are not converted.
    const struct { double fileRate, deviceRate; int length; int expected; } cases[] = {
        { 44100.0, 48000.0, 2205, (int) (2205.0 * 48000.0 / 44100.0) + 16 },
        { 48000.0, 44100.0, 1000, (int) (1000.0 * 44100.0 / 48000.0) + 16 },
        { 48000.0, 48000.0, 1000, 1000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.fileRate) + " -> " + std::to_string (c.deviceRate));
        Bank bank;
        // The high click is written with two channels and the low one with a single channel, so
        // the channel check below fails if loading mixes a stereo file down.
        AssetFolders::writeTone (bank.assets.clicks, "clic_high.wav", c.fileRate, c.length, 0.9f, 2, 1000.0);
        AssetFolders::writeTone (bank.assets.clicks, "clic_low.wav", c.fileRate, c.length, 0.5f, 1, 1000.0);
        bank.source.prepareToPlay (512, c.deviceRate); // the bank loads after the device started
        bank.load();

        const auto clicks = bank.source.getSelectedClicks();
        ASSERT_NE (clicks.high, nullptr);
        ASSERT_NE (clicks.low, nullptr);
        EXPECT_EQ (clicks.high->getNumSamples(), c.expected);
        EXPECT_EQ (clicks.high->getNumChannels(), 2);
        EXPECT_EQ (clicks.low->getNumSamples(), c.expected);

        // The converted tone keeps its level and frequency: its RMS and its zero crossings.
        const auto original = makeKeyTone (1, c.length, c.fileRate, 1000.0, 0.9f);
        // The last 16 samples stay out of the measurement so that the tail a conversion adds
        // cannot lower the RMS. In the equal-rate row this leaves out 16 real samples, measuring
        // 984 of 1000, which the tolerance absorbs.
        EXPECT_NEAR (clicks.high->getRMSLevel (0, 0, c.expected - 16), original.getRMSLevel (0, 0, c.length), 0.02f);
        int crossings = 0;
        for (int i = 1; i < c.expected - 16; ++i)
            crossings += (clicks.high->getSample (0, i - 1) < 0.0f) != (clicks.high->getSample (0, i) < 0.0f) ? 1 : 0;
        // A sine crosses zero twice per cycle: 2205 samples at 44100 Hz last 0.05 s, so a 1000 Hz
        // tone makes 50 cycles and 100 crossings. The margin of 2 covers crossings gained or lost
        // at the ends.
        const int expectedCrossings = (int) (2.0 * 1000.0 * c.length / c.fileRate);
        EXPECT_NEAR (crossings, expectedCrossings, 2);
    }
}

TEST (ClickSamples, SoundNamesSelectTheirPairByKey)
{
    // High files hold 200 samples and low files 300, so a buffer's length shows which file it came
    // from. The last rows vary case, spaces and extension in the file name, and one leaves the low
    // file out: a missing half comes back null without taking the other with it.
    const struct { const char* sound; const char* highFile; const char* lowFile; bool hasHigh, hasLow; } cases[] = {
        { "estandar", "clic_high.wav", "clic_low.wav", true, true },
        { "ESTANDAR", "clic_high.wav", "clic_low.wav", true, true },
        { "Madera", "clic_madera_high.wav", "clic_madera_low.wav", true, true },
        { "madera", "clic_high.wav", "clic_low.wav", false, false }, // no fallback to the standard pair
        { "estandar", "CLIC_HIGH.WAV", nullptr, true, false },
        { "estandar", " Clic_High .wav", "clic_low.flac", true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sound + std::string (" ") + c.highFile);
        Bank bank;
        AssetFolders::writeTone (bank.assets.clicks, c.highFile, 48000.0, 200, 0.9f);
        if (c.lowFile != nullptr)
        {
            // The extension picks the writer, so the last row pairs a WAV with a FLAC file: the
            // two halves need not share a format.
            if (juce::String (c.lowFile).endsWith (".flac"))
                writeAudioFile (bank.assets.clicks.getChildFile (c.lowFile), makeKeyTone (1, 300, 48000.0, 997.0, 0.5f), 48000.0,
                                FixtureFormat::flac24);
            else
                AssetFolders::writeTone (bank.assets.clicks, c.lowFile, 48000.0, 300, 0.5f);
        }
        bank.source.prepareToPlay (512, 48000.0);
        bank.load();
        // The sound is chosen after loading here, so setSound has to select from a bank already in
        // memory. The test of the missing sound chooses it before loading, and both orders must
        // work.
        bank.source.setSound (c.sound);

        const auto clicks = bank.source.getSelectedClicks();
        EXPECT_EQ (clicks.high != nullptr, c.hasHigh);
        EXPECT_EQ (clicks.low != nullptr, c.hasLow);
        if (c.hasHigh)
        {
            EXPECT_EQ (clicks.high->getNumSamples(), 200);
        }
        if (c.hasLow)
        {
            EXPECT_EQ (clicks.low->getNumSamples(), 300);
        }
    }
}

TEST (ClickSamples, KeysAreFoldedAndTwoFilesOfOneKeyGiveOneEntry)
{
    // The last extension goes, outer spaces are trimmed and letters are lowered, so " Coro .wav"
    // gives "coro" while "pre.coro.mp3" keeps its inner dot. In ".hidden" the leading dot starts
    // no extension; cutting there would leave an empty key.
    EXPECT_EQ (samples::keyOfFile (juce::File ("/x/Clic_High.wav")), "clic_high");
    EXPECT_EQ (samples::keyOfFile (juce::File ("/x/clic_high.flac")), "clic_high");
    EXPECT_EQ (samples::keyOfFile (juce::File ("/x/ Coro .wav")), "coro");
    EXPECT_EQ (samples::keyOfFile (juce::File ("/x/pre.coro.mp3")), "pre.coro");
    EXPECT_EQ (samples::keyOfFile (juce::File ("/x/.hidden")), ".hidden");

    Bank bank;
    AssetFolders::writeTone (bank.assets.clicks, "clic_high.wav", 48000.0, 100, 0.9f);
    // Shares its key with the WAV but is 50 samples longer, so the length tells which of the two
    // files the single entry holds.
    writeAudioFile (bank.assets.clicks.getChildFile ("Clic_High.flac"), makeKeyTone (1, 150, 48000.0, 997.0, 0.9f), 48000.0,
                    FixtureFormat::flac24);
    bank.assets.clicks.getChildFile ("clic_low.wav").replaceWithText ("not audio"); // skipped without a message
    bank.source.prepareToPlay (512, 48000.0);
    bank.load();
    const auto clicks = bank.source.getSelectedClicks();
    ASSERT_NE (clicks.high, nullptr);
    const auto length = clicks.high->getNumSamples();
    EXPECT_TRUE (length == 100 || length == 150); // whichever the listing gave last
    EXPECT_EQ (clicks.low, nullptr);
}

TEST (ClickSamples, ARateChangeRebuildsTheBankAndTheSameRateDoesNot)
{
    Bank bank;
    AssetFolders::writeTone (bank.assets.clicks, "clic_high.wav", 44100.0, 441, 0.9f);
    bank.source.prepareToPlay (512, 48000.0);
    bank.load();
    // This reference keeps the first buffer alive during the rebuild. Its address therefore cannot
    // be reused for the new buffer, and the pointer comparisons below really tell a kept bank from
    // a rebuilt one.
    const auto first = bank.source.getSelectedClicks().high;
    ASSERT_NE (first, nullptr);

    bank.source.prepareToPlay (256, 48000.0);
    EXPECT_EQ (bank.source.getSelectedClicks().high, first); // the same buffer

    std::atomic<bool> rateChanged { false };
    // Attached after the two calls at 48000 Hz, so only the move to 96000 Hz can have raised the
    // flag.
    bank.source.deviceRateChangedFlag = &rateChanged;
    bank.source.prepareToPlay (512, 96000.0);
    const auto converted = bank.source.getSelectedClicks().high;
    ASSERT_NE (converted, nullptr);
    EXPECT_NE (converted, first);
    // The rebuild starts from the file's own samples: 441 * 96000 / 44100 = 960, + 16 = 976.
    // Converting the 496-sample buffer made for 48000 Hz once more would give 992 + 16 = 1008.
    EXPECT_EQ (converted->getNumSamples(), 960 + 16);
    EXPECT_TRUE (rateChanged.load());
    // The count-in's earlier reference still holds the old conversion whole.
    EXPECT_EQ (first->getNumSamples(), (int) (441.0 * 48000.0 / 44100.0) + 16);
}

// A device prepares before the bank has loaded at every start: the missing sound is then only not
// loaded yet, and that goes to the log file alone. Once a bank without the chosen sound has loaded,
// the warning reaches the terminal too.
TEST (ClickSamples, TheMissingSoundWarnsAtTheTerminalOnlyOnceTheBankHasLoaded)
{
    const juce::String warning = "MetronomeAudioSource: WARNING - Could not find samples for sound: madera";
    Bank bank;
    AssetFolders::writeTone (bank.assets.clicks, "clic_high.wav", 48000.0, 200, 0.9f);
    AssetFolders::writeTone (bank.assets.clicks, "clic_low.wav", 48000.0, 300, 0.5f);

    int fds[2] { -1, -1 };
    // The pipe stands in for the terminal. Its read end must not block: the write end stays open,
    // so a blocking read of an empty pipe would hang the test instead of ending the loop in
    // `terminal`.
    ASSERT_EQ (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK), 0);
    const auto logFile = bank.assets.root.getChildFile ("logs/quorvelle.log");
    platform::ProgramLogger logger (logFile, false, platform::ProgramLogger::defaultCapBytes, fds[1]);
    juce::Logger::setCurrentLogger (&logger);
    const auto terminal = [&]
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read (fds[0], buffer, sizeof (buffer))) > 0;)
            text.append (buffer, (size_t) n);
        return text;
    };

    bank.source.setSound ("madera");
    bank.source.prepareToPlay (512, 48000.0);
    EXPECT_EQ (terminal().find ("Could not find samples"), std::string::npos);
    // The log file is read only after a flush, which waits for pending lines to be written, with a
    // bound of 5000.
    logger.flush (5000);
    EXPECT_TRUE (logFile.loadFileAsString().contains (warning)) << logFile.loadFileAsString();

    bank.load();
    const auto afterLoad = terminal();
    // JUCE keeps only a plain pointer to the current logger, so it is cleared before `logger` goes
    // out of scope. The checks made while it is installed are all EXPECTs: an ASSERT would return
    // early and leave the pointer dangling.
    juce::Logger::setCurrentLogger (nullptr);
    ::close (fds[0]);
    ::close (fds[1]);
    EXPECT_NE (afterLoad.find (warning.toStdString()), std::string::npos) << afterLoad;
}

// Every length a bank computes from a file is 64-bit: a source of 358,476,450 samples at 8 kHz
// converted for 48 kHz is 2,150,858,716 samples (an int wrapped it to a negative length), and a
// length far past any buffer saturates instead of wrapping. A sample may last 15 minutes: one more
// sample is refused with its reason, as is a length no buffer holds.
TEST (ClickSamples, LengthsAreSixtyFourBitAndASampleLongerThanTheBoundIsRefused)
{
    constexpr int64_t intMax = std::numeric_limits<int>::max();
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    // Rows with usable rates follow trunc (length / (from / to)) + 16, equal rates included, since
    // keeping the source as it is happens in convertChecked. Half the 64-bit range times 48, or
    // the full range plus 16, stops at `top`. A source rate of 0 gives no ratio and returns the
    // length unchanged.
    const struct
    {
        int64_t length;
        double from, to;
        int64_t converted;
    } conversions[] = {
        { 2205, 44100.0, 48000.0, 2400 + 16 },
        { 4800, 48000.0, 44100.0, 4410 + 16 },
        { 358476450, 8000.0, 48000.0, 2150858700 + 16 },
        { intMax, 48000.0, 48000.0, intMax + 16 },
        { intMax, 44100.0, 192000.0, (int64_t) std::trunc ((double) intMax / (44100.0 / 192000.0)) + 16 },
        { top / 2, 8000.0, 384000.0, top },
        { top, 48000.0, 48000.0, top },
        { 1000, 0.0, 48000.0, 1000 },
    };
    for (const auto& c : conversions)
        EXPECT_EQ (samples::convertedLength (c.length, c.from, c.to), c.converted) << c.length << " at " << c.from << " -> " << c.to;

    const auto maxBuffer = intMax - 64;
    // The time bound is reported before the buffer bound: intMax + 1 at 48000 Hz breaks both and
    // says "longer than". To reach the buffer bound alone, the rate is raised to 3 MHz, where
    // intMax - 64 samples last about 716 s, under the 900 allowed.
    const struct
    {
        int64_t length;
        double rate;
        const char* refusal; // part of it; "" accepted
    } lengths[] = {
        { 0, 48000.0, "" },
        { 900 * 48000, 48000.0, "" },
        { 900 * 48000 + 1, 48000.0, "longer than the 900 s a sample may last" },
        { 900 * 384000, 384000.0, "" },
        { 358476450, 8000.0, "358476450 samples at 8000 Hz last 44810 s" },
        { intMax + 1, 48000.0, "longer than" },
        { maxBuffer, 3.0e6, "" },
        { maxBuffer + 1, 3.0e6, "more than a sample buffer holds" },
        { -1, 48000.0, "negative" },
        { 100, 0.0, "no sample rate" },
    };
    for (const auto& l : lengths)
    {
        const auto refusal = samples::lengthRefusal (l.length, l.rate);
        EXPECT_EQ (refusal.isEmpty(), juce::String (l.refusal).isEmpty()) << l.length << " at " << l.rate << ": " << refusal;
        EXPECT_TRUE (refusal.contains (l.refusal)) << refusal;
    }
}

// A conversion is refused with its reason, never a terminate, and before anything is allocated for
// a source too long or a result no buffer holds; an allocation that throws, a refused one and a stop
// each answer null with why.
TEST (ClickSamples, ConversionsAreRefusedWithTheirReasonBeforeAnythingIsAllocated)
{
    const auto shared = [] (int length) { return std::make_shared<const juce::AudioBuffer<float>> (makeKeyTone (1, length, 8000.0, 500.0, 0.5f)); };
    int allocations = 0;
    // Wraps the real allocator and counts its calls, which shows whether a refusal came before or
    // after memory was asked for.
    const samples::SampleAllocator counted = [&] (juce::AudioBuffer<float>& b, int channels, int64_t length, juce::String& why)
    {
        ++allocations;
        return samples::allocateCleared (b, channels, length, why);
    };
    const samples::SampleAllocator throwing = [] (juce::AudioBuffer<float>&, int, int64_t, juce::String&) -> bool { throw std::bad_alloc(); };
    const samples::SampleAllocator refusing = [] (juce::AudioBuffer<float>&, int, int64_t, juce::String& why)
    {
        why = "not enough memory: test";
        return false;
    };
    // Low rates keep the sources small: 90001 samples at 100 Hz last 900.01 s, just past the
    // bound. One second converted to 1.0e12 Hz would need 1.0e12 samples. The stopped row counts
    // one allocation because the stop takes effect after the buffer is obtained; the throwing and
    // refusing rows count 0 because they bypass `counted`.
    const struct
    {
        const char* name;
        SharedSampleBuffer source;
        double from, to;
        const samples::SampleAllocator* allocate;
        bool stop;
        const char* why;  // part of the refusal; "" converted
        int allocations;  // by `counted`
    } rows[] = {
        { "a short sample", shared (800), 8000.0, 48000.0, &counted, false, "", 1 },
        { "longer than the bound", shared (900 * 100 + 1), 100.0, 48000.0, &counted, false, "longer than", 0 },
        { "more than a buffer holds", shared (8000), 8000.0, 1.0e12, &counted, false, "more than a sample buffer holds", 0 },
        { "an allocation that throws", shared (800), 8000.0, 48000.0, &throwing, false, "out of memory", 0 },
        { "memory refused", shared (800), 8000.0, 48000.0, &refusing, false, "not enough memory: test", 0 },
        { "stopped", shared (80000), 8000.0, 48000.0, &counted, true, "stopped", 1 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        allocations = 0;
        juce::String why;
        const auto converted = samples::convertChecked (row.source, row.from, row.to, why, *row.allocate, [&row] { return row.stop; });
        EXPECT_EQ (converted == nullptr, juce::String (row.why).isNotEmpty()) << why;
        EXPECT_TRUE (why.contains (row.why)) << why;
        EXPECT_EQ (allocations, row.allocations);
        if (converted != nullptr)
            EXPECT_EQ (converted->getNumSamples(), samples::convertedLength (row.source->getNumSamples(), row.from, row.to));
    }

    // Nothing to convert: the source itself.
    const auto same = shared (100);
    juce::String why;
    // Equality here is of pointers: equal rates, or a target rate of 0, hand back the very same
    // buffer and not a copy.
    EXPECT_EQ (samples::convertChecked (same, 48000.0, 48000.0, why), same);
    EXPECT_EQ (samples::convertChecked (same, 48000.0, 0.0, why), same);
}

// A click whose conversion its owner's converter refuses is left out of the bank with a line that
// says why; the others load, and a device's rate change goes through the same converter.
TEST (ClickSamples, AClickWhoseConversionIsRefusedIsLeftOutWithItsReason)
{
    CapturingLogger log;
    Bank bank;
    AssetFolders::writeTone (bank.assets.clicks, "clic_high.wav", 44100.0, 441, 0.9f);
    AssetFolders::writeTone (bank.assets.clicks, "clic_low.wav", 44100.0, 882, 0.5f);
    bank.source.convertSample = [] (const SharedSampleBuffer& source, double from, double to, juce::String& why) -> SharedSampleBuffer
    {
        // The source length identifies the click, since the converter is given no name: 441 is the
        // high file, 882 the low one.
        if (source->getNumSamples() == 441)
        {
            why = "not enough memory: test";
            return nullptr;
        }
        return samples::convertChecked (source, from, to, why);
    };
    bank.source.prepareToPlay (512, 48000.0);
    bank.load();
    EXPECT_EQ (bank.source.getSelectedClicks().high, nullptr);
    ASSERT_NE (bank.source.getSelectedClicks().low, nullptr);
    EXPECT_EQ (bank.source.getSelectedClicks().low->getNumSamples(), samples::convertedLength (882, 44100.0, 48000.0));
    EXPECT_EQ (log.count ("MetronomeAudioSource: refused clic_high at 48000 Hz: not enough memory: test"), 1) << log.text();

    // The refused click is tried again at the new rate, so a refusal at one rate does not drop its
    // file for good. The low click is again converted from its 882 original samples, giving 1920 +
    // 16 = 1936.
    bank.source.prepareToPlay (512, 96000.0);
    EXPECT_EQ (log.count ("MetronomeAudioSource: refused clic_high at 96000 Hz: not enough memory: test"), 1) << log.text();
    ASSERT_NE (bank.source.getSelectedClicks().low, nullptr);
    EXPECT_EQ (bank.source.getSelectedClicks().low->getNumSamples(), samples::convertedLength (882, 44100.0, 96000.0));
}
