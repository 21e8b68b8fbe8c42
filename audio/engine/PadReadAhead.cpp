#include "audio/engine/PadReadAhead.h"

#include "audio/loading/StemReaders.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvelle
{
namespace
{
// What the ring holds is marked with the seek it belongs to and the count of the filler's starts
// (it starts again where the play went when the play overtook it); odd while the filler moves it.
juce::uint64 stampOf (juce::uint64 seek, juce::uint32 starts, bool moving)
{
    return (seek << 32) | ((juce::uint64) (starts & 0x7fffffffu) << 1) | (moving ? 1u : 0u);
}

bool stampHolds (juce::uint64 stamp, juce::uint64 seek) { return (stamp & 1u) == 0 && (stamp >> 32) == (seek & 0xffffffffu); }

// Samples read at once: small, so that a slow medium delivers them often.
constexpr int fillChunk = 2 * stemDecodeChunk;
// How long the filler waits before it tries a read the medium failed again.
constexpr int retryAfterFailureMs = 1000;

std::atomic<int> fillers { 0 };
} // namespace

struct PadReadAhead::Shared
{
    Shared (std::unique_ptr<juce::AudioFormatReader> readerIn, int capacityIn, int channels)
        : reader (std::move (readerIn)), channelsRead (reader != nullptr ? (int) reader->numChannels : 0),
          sampleRate (reader != nullptr ? reader->sampleRate : 0.0), ring (channels, std::max (1, capacityIn)), capacity (std::max (1, capacityIn)),
          length (reader != nullptr ? std::max<juce::int64> (0, reader->lengthInSamples) : 0)
    {
        ring.clear();
        // Both threads reach the samples through these pointers only: the buffer's own accessors
        // also write and read its "clear" flag, which would be shared between them.
        samples = ring.getArrayOfWritePointers();
    }

    // The filler's alone once it has started; it lets it go as it ends.
    std::unique_ptr<juce::AudioFormatReader> reader;
    // What a reader opened anew must match: the file as it was first opened.
    const int channelsRead;
    const double sampleRate;
    // Set by `start`, before the filler runs.
    Reopen reopen;
    juce::String file;
    juce::AudioBuffer<float> ring;
    float* const* samples = nullptr;
    const int capacity;
    const juce::int64 length;
    std::atomic<bool> closed { false };

    // The seeks asked for: the last one's position, and how many there were.
    std::atomic<juce::int64> seekPosition { 0 };
    std::atomic<juce::uint64> seeks { 0 };
    // What the ring holds: [filledFrom, filledTo) of the seek its stamp names.
    std::atomic<juce::uint64> stamp { 1 };
    std::atomic<juce::int64> filledFrom { 0 }, filledTo { 0 };
    // Where the audio thread plays, and of which seek (the position written first).
    std::atomic<juce::uint64> playSeek { 0 };
    std::atomic<juce::int64> playPosition { 0 };
    // Set by the audio thread while it copies from the ring. The filler, having moved the stamp,
    // writes nothing before the copy it may have overlapped is over: either the copy saw the new
    // stamp and did not start, or the filler sees this flag and waits for it to fall.
    std::atomic<bool> copying { false };
    // When the filler's read under way began (juce::Time::getMillisecondCounterHiRes), 0 between reads.
    std::atomic<double> readSinceMs { 0.0 };
    // Raised while the filler's reads fail (the medium answered an error), lowered once one reads
    // again; `readFailure` says where and what.
    std::atomic<bool> readFailed { false };
    std::mutex failureLock;
    juce::String readFailure; // under `failureLock`

    std::mutex wakeLock;
    std::condition_variable wake;

    void wakeFiller()
    {
        {
            const std::scoped_lock lock (wakeLock);
        }
        wake.notify_all();
    }

    // The pause before a failed read (or open) is tried again.
    void waitBeforeRetry (const StopCheck& stop)
    {
        for (int waited = 0; waited < retryAfterFailureMs && ! stop(); waited += 20)
        {
            std::unique_lock lock (wakeLock);
            wake.wait_for (lock, std::chrono::milliseconds (20));
        }
    }

    // The filler's loop: keeps the ring full ahead of the play, from where the last seek put it.
    WorkOutcome fill (const StopCheck& stop, juce::String& why)
    {
        struct Counted
        {
            Counted() { ++fillers; }
            ~Counted() { --fillers; }
        } counted;
        // From here on it reads the file: a read that stops showing signs of life is watched.
        DecodeWatch::arm();
        juce::AudioBuffer<float> chunk (ring.getNumChannels(), fillChunk);
        juce::uint64 seek = ~(juce::uint64) 0;
        juce::uint32 starts = 0;
        juce::int64 next = 0, seekStart = 0;
        bool reopened = false;
        const auto startAt = [&] (juce::int64 at)
        {
            ++starts;
            stamp.store (stampOf (seek, starts, true), std::memory_order_seq_cst);
            while (copying.load (std::memory_order_seq_cst))
                std::this_thread::yield();
            filledFrom.store (at, std::memory_order_release);
            filledTo.store (at, std::memory_order_release);
            stamp.store (stampOf (seek, starts, false), std::memory_order_release);
            next = at;
        };
        while (! stop())
        {
            if (const auto wanted = seeks.load (std::memory_order_acquire); wanted != seek)
            {
                seek = wanted;
                seekStart = std::clamp<juce::int64> (seekPosition.load (std::memory_order_relaxed), 0, length);
                startAt (seekStart);
                continue;
            }
            // Until the play takes the seek, it will play from where the seek put it.
            auto play = seekStart;
            if (playSeek.load (std::memory_order_acquire) == seek)
            {
                play = playPosition.load (std::memory_order_acquire);
                // Overtaken (a read slower than the play): it goes on from where the play is.
                if (play > next)
                    startAt (std::min (play, length));
            }
            const auto count = std::min<juce::int64> ({ (juce::int64) fillChunk, play + capacity - next, length - next });
            if (count <= 0)
            {
                // Full, or at the end.
                std::unique_lock lock (wakeLock);
                wake.wait_for (lock, std::chrono::milliseconds (20));
                continue;
            }
            // The file closed after a failed read: opened anew (a wait there is a read's wait).
            if (reader == nullptr)
            {
                readSinceMs.store (std::max (1.0, juce::Time::getMillisecondCounterHiRes()), std::memory_order_release);
                auto again = reopen (stop.requested);
                readSinceMs.store (0.0, std::memory_order_release);
                if (stop())
                    break;
                if (again == nullptr || again->lengthInSamples != length || (int) again->numChannels != channelsRead
                    || again->sampleRate != sampleRate)
                {
                    waitBeforeRetry (stop);
                    continue;
                }
                reader = std::move (again);
                reopened = true;
            }
            // Read into the filler's own buffer, then into the ring past what the play may read.
            readSinceMs.store (std::max (1.0, juce::Time::getMillisecondCounterHiRes()), std::memory_order_release);
            const bool read = reader->read (&chunk, 0, (int) count, next, true, true);
            readSinceMs.store (0.0, std::memory_order_release);
            if (stop())
                break;
            if (! read)
            {
                // The medium answered an error: the ring plays what it holds, and the owner hears
                // the pad has lost its file. A share whose server comes back may answer again, so
                // the same read is tried again every second; a reader that cannot read afresh
                // after a failure gives nothing more, and the filler ends (the owner opens the
                // file anew when the pad is switched on again).
                const auto where = readFailureOf (*reader);
                const auto failure = where.isNotEmpty() ? where : "at sample " + juce::String (next) + " of " + juce::String (length);
                {
                    const std::scoped_lock lock (failureLock);
                    readFailure = failure;
                }
                readFailed.store (true, std::memory_order_release);
                if (! clearReadFailure (*reader))
                {
                    // A decoder's state may hold what the failed read left half done: it is
                    // closed, and the file opened anew once the medium answers.
                    reader.reset();
                    if (! reopen)
                    {
                        why = "read failed: " + failure;
                        return WorkOutcome::failed;
                    }
                }
                waitBeforeRetry (stop);
                continue;
            }
            readFailed.store (false, std::memory_order_release);
            // Said once the file opened anew reads (a medium that still fails is opened every second).
            if (reopened)
            {
                reopened = false;
                juce::Logger::writeToLog ("AudioEngine: Pad read-ahead opened its file again at sample " + juce::String (next) + " " + file);
            }
            const auto at = (int) (next % capacity);
            const auto first = (int) std::min<juce::int64> (count, capacity - at);
            for (int c = 0; c < ring.getNumChannels(); ++c)
            {
                const auto* from = chunk.getReadPointer (c);
                juce::FloatVectorOperations::copy (samples[c] + at, from, first);
                if (first < count)
                    juce::FloatVectorOperations::copy (samples[c], from + first, (int) count - first);
            }
            next += count;
            filledTo.store (next, std::memory_order_release);
        }
        // The file is closed here, on this worker, whoever else still holds the ring.
        reader.reset();
        return WorkOutcome::stopped;
    }
};

PadReadAhead::PadReadAhead (std::unique_ptr<juce::AudioFormatReader> reader, int capacitySamples, int channels)
    : shared (std::make_shared<Shared> (std::move (reader), capacitySamples, std::max (2, channels)))
{
}

PadReadAhead::~PadReadAhead()
{
    shared->closed = true;
    shared->wakeFiller();
}

bool PadReadAhead::start (PadWorkers& workers, const juce::String& file, Reopen reopen)
{
    shared->reopen = std::move (reopen);
    shared->file = file;
    WatchedWork::Job job;
    job.run = [s = shared] (const StopCheck& stop, juce::String& why) { return s->fill (stop, why); };
    job.shouldStop = [s = shared] { return s->closed.load(); };
    // A read that waits (a disk spinning up, a share's link dropping out) holds the filler alone:
    // the ring plays on, and the filler goes on when the read returns.
    job.abandonWhenStalled = false;
    // Only a filler held in a read past its owner's stop is let go: the watch then says why. A
    // filler whose read failed ends by itself, and says why too.
    job.ended = [file] (WorkOutcome outcome, const juce::String& why)
    {
        if (outcome == WorkOutcome::failed && why.startsWith ("read failed: "))
            juce::Logger::writeToLog ("AudioEngine: Pad read-ahead ended (" + why + ") " + file);
        else if (why.isNotEmpty())
            juce::Logger::writeToLog ("AudioEngine: Pad read-ahead let go (" + why + ") " + file);
    };
    if (workers.launch (std::move (job)))
        return true;
    juce::Logger::writeToLog ("AudioEngine: Pad read-ahead refused (no thread) " + file);
    shared->reader.reset();
    return false;
}

void PadReadAhead::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    auto& s = *shared;
    info.clearActiveBufferRegion();
    if (const auto seek = s.seeks.load (std::memory_order_acquire); seek != playedSeek)
    {
        playedSeek = seek;
        s.playPosition.store (s.seekPosition.load (std::memory_order_relaxed), std::memory_order_relaxed);
        s.playSeek.store (seek, std::memory_order_release);
    }
    const auto position = s.playPosition.load (std::memory_order_relaxed);
    const auto n = info.numSamples;
    const auto stamp = s.stamp.load (std::memory_order_acquire);
    s.copying.store (true, std::memory_order_seq_cst);
    if (stampHolds (stamp, playedSeek) && s.stamp.load (std::memory_order_seq_cst) == stamp)
    {
        const auto begin = std::max (position, s.filledFrom.load (std::memory_order_acquire));
        const auto end = std::min (position + n, s.filledTo.load (std::memory_order_acquire));
        if (end > begin)
        {
            const auto channels = std::min (s.ring.getNumChannels(), info.buffer->getNumChannels());
            const auto at = (int) (begin % s.capacity);
            const auto count = (int) (end - begin);
            const auto first = std::min (count, s.capacity - at);
            const auto dest = info.startSample + (int) (begin - position);
            for (int c = 0; c < channels; ++c)
            {
                info.buffer->copyFrom (c, dest, s.samples[c] + at, first);
                if (first < count)
                    info.buffer->copyFrom (c, dest + first, s.samples[c], count - first);
            }
        }
    }
    s.copying.store (false, std::memory_order_release);
    s.playPosition.store (position + n, std::memory_order_release);
}

void PadReadAhead::setNextReadPosition (juce::int64 position)
{
    // Already there (a chain installed over a ring that has not played yet): what it holds stays.
    if (std::clamp<juce::int64> (position, 0, shared->length) == getNextReadPosition())
        return;
    shared->seekPosition.store (std::clamp<juce::int64> (position, 0, shared->length), std::memory_order_relaxed);
    shared->seeks.fetch_add (1, std::memory_order_release);
    shared->wakeFiller();
}

juce::int64 PadReadAhead::getNextReadPosition() const
{
    const auto& s = *shared;
    return s.playSeek.load (std::memory_order_acquire) == s.seeks.load (std::memory_order_acquire) ? s.playPosition.load (std::memory_order_acquire)
                                                                                                      : s.seekPosition.load (std::memory_order_relaxed);
}

juce::int64 PadReadAhead::getTotalLength() const { return shared->length; }

bool PadReadAhead::waitForNextAudioBlockReady (const juce::AudioSourceChannelInfo& info, juce::uint32 timeoutMs) const
{
    const auto& s = *shared;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        const auto position = getNextReadPosition();
        const auto wanted = std::min (position + info.numSamples, s.length);
        if (stampHolds (s.stamp.load (std::memory_order_acquire), s.seeks.load (std::memory_order_acquire))
            && s.filledFrom.load (std::memory_order_acquire) <= position && s.filledTo.load (std::memory_order_acquire) >= wanted)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

bool PadReadAhead::runDry() const noexcept
{
    const auto& s = *shared;
    // The play has not begun from the last seek yet: nothing is wanted from the ring.
    const auto seek = s.seeks.load (std::memory_order_acquire);
    if (s.playSeek.load (std::memory_order_acquire) != seek)
        return false;
    // The ring holds nothing of that seek yet, or the play has gone past what it holds.
    const auto filledTo = s.filledTo.load (std::memory_order_acquire);
    return ! stampHolds (s.stamp.load (std::memory_order_acquire), seek)
           || (filledTo < s.length && s.playPosition.load (std::memory_order_acquire) >= filledTo);
}

double PadReadAhead::dryReadWaitMs() const noexcept
{
    const auto since = shared->readSinceMs.load (std::memory_order_acquire);
    if (since <= 0.0 || ! runDry())
        return 0.0;
    return std::max (0.0, juce::Time::getMillisecondCounterHiRes() - since);
}

juce::String PadReadAhead::readFailure() const
{
    auto& s = *shared;
    if (! s.readFailed.load (std::memory_order_acquire))
        return {};
    const std::scoped_lock lock (s.failureLock);
    return s.readFailure;
}

juce::int64 PadReadAhead::ringBytes() const noexcept { return (juce::int64) shared->ring.getNumChannels() * shared->capacity * (juce::int64) sizeof (float); }

int PadReadAhead::fillersRunning() noexcept { return fillers.load(); }
} // namespace quorvelle
