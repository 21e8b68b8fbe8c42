// The read-ahead of a streaming pad alone: what the audio thread plays is the file's samples in
// order, through many turns of a ring far shorter than the file, from where a seek puts it, with a
// mono file in both channels and silence past the end. A read that waits far past the stall limit
// ends nothing: the ring plays what it holds, the wait is told once the ring has run out, and when
// the read returns the filler goes on from where the play is. A read that fails with no way to open
// the file anew ends the filler: the ring plays what it holds, then silence, and the failure is
// told. With one, a reader that cannot read on is replaced by the file opened anew once the medium
// answers, and the play goes on from where it failed; the ring is told run dry only once the play
// has gone past all it holds.
#include "audio/engine/PadReadAhead.h"
#include "audio/loading/StemReaders.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace quorvelle;
using quorvelle::test::waitUntil;

namespace
{
// A 16-bit WAV at 48 kHz whose samples rise in every channel (no two samples within a ring's
// length alike).
juce::MemoryBlock rampWav (int channels, int samples)
{
    juce::MemoryBlock bytes;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, (unsigned int) channels, 16, {}, 0));
    juce::AudioBuffer<float> ramp (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            ramp.setSample (c, i, (float) (i % 20000) / 32768.0f);
    writer->writeFromAudioSampleBuffer (ramp, 0, samples);
    writer.reset();
    return bytes;
}

std::unique_ptr<juce::AudioFormatReader> readerOf (const juce::MemoryBlock& bytes)
{
    return std::unique_ptr<juce::AudioFormatReader> (juce::WavAudioFormat().createReaderFor (new juce::MemoryInputStream (bytes, false), true));
}

// The bytes of a file whose reads from byte `heldFrom` on wait until the gate opens, as a disk
// that pauses or a share whose link drops out.
struct Gate
{
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    bool reached = false;

    void release()
    {
        {
            const std::scoped_lock hold (lock);
            open = true;
        }
        opened.notify_all();
    }
    bool wasReached()
    {
        const std::scoped_lock hold (lock);
        return reached;
    }
};

class HeldStream final : public juce::InputStream
{
public:
    HeldStream (const juce::MemoryBlock& bytes, juce::int64 heldFromIn, std::shared_ptr<Gate> gateIn)
        : inner (bytes, false), heldFrom (heldFromIn), gate (std::move (gateIn))
    {
    }
    juce::int64 getTotalLength() override { return inner.getTotalLength(); }
    bool isExhausted() override { return inner.isExhausted(); }
    juce::int64 getPosition() override { return inner.getPosition(); }
    bool setPosition (juce::int64 position) override { return inner.setPosition (position); }
    int read (void* dest, int bytes) override
    {
        if (inner.getPosition() + bytes > heldFrom)
        {
            std::unique_lock hold (gate->lock);
            gate->reached = true;
            gate->opened.wait (hold, [this] { return gate->open; });
        }
        return inner.read (dest, bytes);
    }

private:
    juce::MemoryInputStream inner;
    const juce::int64 heldFrom;
    const std::shared_ptr<Gate> gate;
};

// A reader whose reads reaching sample `failFrom` fail, as a reader over a medium that answers an
// error does.
class FailingReader final : public juce::AudioFormatReader
{
public:
    FailingReader (std::unique_ptr<juce::AudioFormatReader> sourceIn, juce::int64 failFromIn)
        : juce::AudioFormatReader (nullptr, "failing"), source (std::move (sourceIn)), failFrom (failFromIn)
    {
        sampleRate = source->sampleRate;
        bitsPerSample = source->bitsPerSample;
        lengthInSamples = source->lengthInSamples;
        numChannels = source->numChannels;
    }
    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int n) override
    {
        return start + n <= failFrom && source->readSamples (dest, numDest, offset, start, n);
    }

private:
    std::unique_ptr<juce::AudioFormatReader> source;
    const juce::int64 failFrom;
};

TEST (PadReadAhead, PlaysTheFileInOrderThroughTheRingFromWhereASeekPutsIt)
{
    struct Case
    {
        const char* name;
        int channels;
        juce::int64 seekTo; // -1: none
    };
    const Case cases[] = {
        { "stereo from its start", 2, -1 },
        { "mono, in both channels", 1, -1 },
        { "stereo after a seek", 2, 30000 },
    };
    constexpr int samples = 48000, ring = 4096, block = 512;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bytes = rampWav (c.channels, samples);
        PadWorkers workers;
        // What the file holds, read whole by a reader of its own (a mono file in both channels).
        juce::AudioBuffer<float> file (2, samples);
        ASSERT_TRUE (readerOf (bytes)->read (&file, 0, samples, 0, true, true));
        auto reader = readerOf (bytes);
        ASSERT_NE (reader, nullptr);
        PadReadAhead source (std::move (reader), ring, c.channels);
        EXPECT_EQ (source.getTotalLength(), samples);
        ASSERT_TRUE (source.start (workers, c.name));

        juce::int64 position = 0;
        if (c.seekTo >= 0)
        {
            // A block played first, then the seek: the ring is read again from there.
            juce::AudioBuffer<float> first (2, block);
            ASSERT_TRUE (source.waitForNextAudioBlockReady (juce::AudioSourceChannelInfo (first), 10000));
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (first));
            source.setNextReadPosition (c.seekTo);
            position = c.seekTo;
            EXPECT_EQ (source.getNextReadPosition(), c.seekTo);
        }
        // To the end and a block past it, each block waited for as a real-time player never would.
        int wrong = 0;
        for (; position < samples + block; position += block)
        {
            juce::AudioBuffer<float> out (2, block);
            out.clear();
            const juce::AudioSourceChannelInfo info (out);
            ASSERT_TRUE (source.waitForNextAudioBlockReady (info, 10000)) << "at " << position;
            source.getNextAudioBlock (info);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                {
                    const auto at = position + i;
                    const auto expected = at < samples ? file.getSample (ch, (int) at) : 0.0f;
                    if (out.getSample (ch, i) != expected && wrong++ < 5)
                        ADD_FAILURE() << "channel " << ch << " sample " << at << ": " << out.getSample (ch, i) << " for " << expected;
                }
        }
        EXPECT_EQ (wrong, 0);
        EXPECT_EQ (source.getNextReadPosition(), position);
    }
}

TEST (PadReadAhead, AReadThatWaitsPastTheStallLimitEndsNothingAndTheFillerGoesOnWhenItReturns)
{
    constexpr int samples = 48000, ring = 16384, block = 512, heldSample = 30000;
    constexpr double stallLimitMs = 100.0;
    const auto bytes = rampWav (2, samples);
    juce::AudioBuffer<float> file (2, samples);
    ASSERT_TRUE (readerOf (bytes)->read (&file, 0, samples, 0, true, true));
    auto gate = std::make_shared<Gate>();
    // The data begins after the header; reads from the held sample's bytes on wait.
    const auto dataStart = (juce::int64) bytes.getSize() - (juce::int64) samples * 4;
    std::unique_ptr<juce::AudioFormatReader> reader (
        juce::WavAudioFormat().createReaderFor (new HeldStream (bytes, dataStart + (juce::int64) heldSample * 4, gate), true));
    ASSERT_NE (reader, nullptr);

    PadWorkers workers;
    workers.setStallLimitForTesting (stallLimitMs);
    const auto fillersBefore = PadReadAhead::fillersRunning();
    PadReadAhead source (std::move (reader), ring, 2);
    ASSERT_TRUE (source.start (workers, "held"));

    // Plays the next block once the ring holds it (false, playing nothing, when it does not within
    // `waitMs`), counting in `wrong` the samples that are not the file's.
    juce::int64 position = 0;
    int wrong = 0;
    const auto playNext = [&] (int waitMs)
    {
        juce::AudioBuffer<float> out (2, block);
        const juce::AudioSourceChannelInfo info (out);
        if (! source.waitForNextAudioBlockReady (info, (juce::uint32) waitMs))
            return false;
        source.getNextAudioBlock (info);
        for (int i = 0; i < block && position + i < samples; ++i)
            wrong += out.getSample (0, i) != file.getSample (0, (int) (position + i)) ? 1 : 0;
        position += block;
        return true;
    };

    // The filler reaches the held read with much of the ring still to play: waiting there far past
    // the stall limit ends nothing.
    while (! gate->wasReached() && position < heldSample)
        ASSERT_TRUE (playNext (10000)) << "at " << position;
    ASSERT_TRUE (gate->wasReached());
    juce::Thread::sleep ((int) (6 * stallLimitMs));
    EXPECT_EQ (source.dryReadWaitMs(), 0.0) << "the ring has not run out";
    EXPECT_EQ (PadReadAhead::fillersRunning(), fillersBefore + 1) << "the filler still runs";

    // The ring plays whole, up to the held read.
    while (playNext (300))
        ;
    EXPECT_EQ (wrong, 0) << "what the ring held plays as the file";
    EXPECT_GT (position, heldSample - 2 * stemDecodeChunk - block);
    EXPECT_LE (position, heldSample);

    // Past what the ring holds: silence, and the wait is told.
    juce::AudioBuffer<float> out (2, block);
    for (int i = 0; i < 20; ++i, position += block)
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (out));
    EXPECT_GT (source.dryReadWaitMs(), 6 * stallLimitMs);
    EXPECT_EQ (PadReadAhead::fillersRunning(), fillersBefore + 1) << "the filler still runs";

    // The read returns: the filler goes on from where the play is, to the file's end.
    gate->release();
    wrong = 0;
    while (position + block <= samples)
        ASSERT_TRUE (playNext (10000)) << "the filler did not go on (at " << position << ")";
    EXPECT_EQ (wrong, 0) << "from where the play is, the file to its end";
    EXPECT_EQ (source.dryReadWaitMs(), 0.0);
}

TEST (PadReadAhead, AReadThatFailsEndsTheFillerAndIsToldWhileTheRingPlaysWhatItHolds)
{
    constexpr int samples = 48000, ring = 16384, block = 512, failSample = 10000;
    const auto bytes = rampWav (2, samples);
    juce::AudioBuffer<float> file (2, samples);
    ASSERT_TRUE (readerOf (bytes)->read (&file, 0, samples, 0, true, true));
    auto failing = std::make_unique<FailingReader> (readerOf (bytes), failSample);

    PadWorkers workers;
    const auto fillersBefore = PadReadAhead::fillersRunning();
    PadReadAhead source (std::move (failing), ring, 2);
    EXPECT_TRUE (source.readFailure().isEmpty());
    ASSERT_TRUE (source.start (workers, "failing"));

    // The failure is told, and the filler ends instead of reading again.
    const auto until = juce::Time::getMillisecondCounter() + 10000;
    while ((source.readFailure().isEmpty() || PadReadAhead::fillersRunning() != fillersBefore) && juce::Time::getMillisecondCounter() < until)
        juce::Thread::sleep (5);
    EXPECT_TRUE (source.readFailure().startsWith ("at sample ")) << source.readFailure();
    EXPECT_EQ (PadReadAhead::fillersRunning(), fillersBefore) << "the filler still runs";

    // What was read before it plays as the file, and silence after it; no read waits.
    juce::int64 position = 0;
    int wrong = 0;
    for (; position < failSample + 4 * block; position += block)
    {
        juce::AudioBuffer<float> out (2, block);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (out));
        for (int i = 0; i < block; ++i)
        {
            const auto at = position + i;
            const auto filled = at < failSample - failSample % (2 * stemDecodeChunk);
            if (filled ? out.getSample (0, i) != file.getSample (0, (int) at) : at >= failSample && out.getSample (0, i) != 0.0f)
                ++wrong;
        }
    }
    EXPECT_EQ (wrong, 0);
    EXPECT_EQ (source.dryReadWaitMs(), 0.0);
}

TEST (PadReadAhead, AReaderThatCannotReadOnIsOpenedAnewOnceTheMediumAnswersAndPlaysOnFromWhereItFailed)
{
    constexpr int samples = 48000, ring = 16384, block = 512, failSample = 10000;
    const auto bytes = rampWav (2, samples);
    juce::AudioBuffer<float> file (2, samples);
    ASSERT_TRUE (readerOf (bytes)->read (&file, 0, samples, 0, true, true));

    // The medium fails the open too until it is mended; a reopen that answers gives the whole file.
    std::atomic<bool> mended { false };
    std::atomic<int> opens { 0 };
    PadReadAhead::Reopen reopen = [&] (const std::function<bool()>&) -> std::unique_ptr<juce::AudioFormatReader>
    {
        ++opens;
        return mended ? readerOf (bytes) : nullptr;
    };

    PadWorkers workers;
    const auto fillersBefore = PadReadAhead::fillersRunning();
    PadReadAhead source (std::make_unique<FailingReader> (readerOf (bytes), failSample), ring, 2);
    ASSERT_TRUE (source.start (workers, "failing", reopen));

    // The failure is known while the ring still holds what plays: not run dry.
    ASSERT_TRUE (waitUntil ([&] { return source.readFailure().isNotEmpty() && opens > 0; }, 10000));
    EXPECT_FALSE (source.runDry());
    EXPECT_EQ (source.dryReadWaitMs(), 0.0);
    EXPECT_EQ (PadReadAhead::fillersRunning(), fillersBefore + 1) << "the filler ended";

    juce::int64 position = 0;
    int wrong = 0;
    juce::AudioBuffer<float> out (2, block);
    const auto playNext = [&] (bool heard)
    {
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (out));
        for (int i = 0; heard && i < block && position + i < samples; ++i)
            wrong += out.getSample (0, i) != file.getSample (0, (int) (position + i)) ? 1 : 0;
        position += block;
    };
    // What the ring holds plays as the file; past it, silence, and the ring is told run dry.
    const auto filled = failSample - failSample % (2 * stemDecodeChunk);
    while (position + block <= filled)
        playNext (true);
    EXPECT_EQ (wrong, 0);
    while (position < failSample + 4 * block)
        playNext (false);
    EXPECT_TRUE (source.runDry());
    EXPECT_TRUE (source.readFailure().isNotEmpty());

    // The medium answers again: the file is opened anew and plays on from where the play is.
    mended = true;
    wrong = 0;
    while (position + block <= samples)
    {
        const juce::AudioSourceChannelInfo info (out);
        ASSERT_TRUE (source.waitForNextAudioBlockReady (info, 10000)) << "the filler did not go on (at " << position << ")";
        playNext (true);
    }
    EXPECT_EQ (wrong, 0) << "from where the play is, the file to its end";
    EXPECT_TRUE (source.readFailure().isEmpty());
    EXPECT_FALSE (source.runDry());
}
} // namespace
