/*
 * Carries log records from any thread to the message thread through a bounded ring, and turns them
 * into text only on the way out. push claims a position and fills its cell, pop empties cells in
 * the same order, and drain formats each record and calls its sink or the logger. Each cell's
 * sequence number tells both sides whose turn it is, so the ring needs no lock; the mutex guards
 * the sink map alone.
 */
#include "audio/graph/AudioThreadLog.h"
#include "platform/Utf8Text.h"

#include <cstring>

namespace quorvelle
{
void AudioThreadLog::Record::setName (const char* text) noexcept
{
    nameBytes = 0;
    nameShortened = false;
    if (text == nullptr)
        return;

    const auto length = std::strlen (text);
    auto count = length;
    if (count > (size_t) maxNameBytes)
    {
        // text[count] is the first byte left out. If a three-byte character starts at byte 511,
        // byte 512 is a continuation byte, so count backs up to 511 and the whole character is
        // dropped.
        count = (size_t) maxNameBytes;
        // Do not split a multi-byte character: back up over continuation bytes.
        while (count > 0 && (static_cast<unsigned char> (text[count]) & 0xc0) == 0x80)
            --count;
        nameShortened = true;
    }
    std::memcpy (name, text, count);
    nameBytes = (uint16_t) count;
}

struct AudioThreadLog::Drainer : juce::Timer
{
    explicit Drainer (AudioThreadLog& owner) : owner (owner) {}
    void timerCallback() override { owner.drain(); }
    AudioThreadLog& owner;
};

// The size is rounded up to a power of two, 1000 to 1024, so that masking a position gives its
// cell. Two cells are the least: with one, the sequence of a filled cell would equal that of a
// cell free for the next position.
AudioThreadLog::AudioThreadLog (int capacity)
{
    size_t size = 2;
    while (size < (size_t) juce::jmax (2, capacity))
        size <<= 1;

    cells.reset (new Cell[size]);
    mask = size - 1;
    for (size_t i = 0; i < size; ++i)
        cells[i].sequence.store (i, std::memory_order_relaxed);
}

// Defined here because Drainer is incomplete in the header. The drainer is the last member, so it
// is destroyed first and its timer stops before the ring goes.
AudioThreadLog::~AudioThreadLog() = default;

AudioThreadLog& AudioThreadLog::shared()
{
    static AudioThreadLog log;
    return log;
}

bool AudioThreadLog::push (const Record& record) noexcept
{
    auto position = enqueuePosition.load (std::memory_order_relaxed);
    Cell* cell = nullptr;

    for (;;)
    {
        cell = &cells[position & mask];
        const auto sequence = cell->sequence.load (std::memory_order_acquire);
        // Zero means free for this position, negative means still holding the record of the lap
        // before, positive means another producer took the position. With 1024 cells, position
        // 1024 finds cell 0 at sequence 1 until it is popped, which gives -1023: full.
        const auto difference = (intptr_t) sequence - (intptr_t) position;

        if (difference == 0)
        {
            if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                break;
        }
        else if (difference < 0)
        {
            dropped.fetch_add (1, std::memory_order_relaxed);
            totalDropped.fetch_add (1, std::memory_order_relaxed);
            return false;
        }
        else
        {
            position = enqueuePosition.load (std::memory_order_relaxed);
        }
    }

    cell->record = record;
    // Published only after the copy; the release pairs with the acquire in pop, which would
    // otherwise read a half-written record.
    cell->sequence.store (position + 1, std::memory_order_release);
    return true;
}

bool AudioThreadLog::pop (Record& record) noexcept
{
    auto position = dequeuePosition.load (std::memory_order_relaxed);
    Cell* cell = nullptr;

    for (;;)
    {
        cell = &cells[position & mask];
        const auto sequence = cell->sequence.load (std::memory_order_acquire);
        // A filled cell stands at position + 1. A cell claimed but not yet published also reads as
        // empty, so later records wait behind it and the order holds.
        const auto difference = (intptr_t) sequence - (intptr_t) (position + 1);

        if (difference == 0)
        {
            if (dequeuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                break;
        }
        else if (difference < 0)
        {
            return false;
        }
        else
        {
            position = dequeuePosition.load (std::memory_order_relaxed);
        }
    }

    record = cell->record;
    // Frees the cell for the producer one lap on: position 0 of 1024 cells becomes 1024. The
    // record must be copied out first.
    cell->sequence.store (position + mask + 1, std::memory_order_release);
    return true;
}

juce::String AudioThreadLog::format (const Record& r)
{
    const auto name = platform::textFromBytes (std::string_view (r.name, (size_t) r.nameBytes));

    switch (r.kind)
    {
        case Kind::handoff:
            return "[HANDOFF] completedAt=" + juce::String (r.ints[0]) + " n=" + juce::String (r.ints[1])
                   + " tSamples=" + juce::String (r.ints[1] - r.ints[0]);

        case Kind::postPauseDiag:
            return "[POST-PAUSE-DIAG] cb#" + juce::String (r.ints[0]) + " path=" + name + " tPlaying=N"
                   + " outputPeak=" + juce::String (r.reals[0], 6) + " masterGain=" + juce::String (r.reals[1], 3);

        case Kind::resamplerOverrun:
            return "[F6-OVERRUN] ZeroLatencyResampler.inputBuffer < need (" + juce::String (r.ints[0]) + " < "
                   + juce::String (r.ints[1]) + ")";

        case Kind::splitMonitorOverrun:
            return "[F6-OVERRUN] SplitRouterSource.monitorBuffer < block (" + juce::String (r.ints[0]) + " < "
                   + juce::String (r.ints[1]) + ")";

        case Kind::text:
            break;
    }
    return name;
}

int AudioThreadLog::drain()
{
    int delivered = 0;
    Record record;

    while (pop (record))
    {
        const auto line = format (record);
        if (record.nameShortened)
            shortened.fetch_add (1, std::memory_order_relaxed);

        // The sink is copied under the lock and called after it is released, so a sink may itself
        // add or remove sinks without deadlock.
        std::function<void (const juce::String&)> sink;
        if (record.sink != loggerSink)
        {
            const std::lock_guard<std::mutex> lock (sinksMutex);
            if (auto found = sinks.find (record.sink); found != sinks.end())
                sink = found->second;
        }

        if (sink)
            sink (line);
        else
            juce::Logger::writeToLog (line);
        ++delivered;
    }

    // The exchange reads and clears in one step, so a line dropped meanwhile is counted in the
    // next report.
    if (const auto lost = dropped.exchange (0); lost > 0)
        juce::Logger::writeToLog ("[AUDIO-LOG] dropped " + juce::String (lost) + " lines (queue full)");
    if (const auto cut = shortened.exchange (0); cut > 0)
        juce::Logger::writeToLog ("[AUDIO-LOG] " + juce::String (cut) + " lines had a name longer than "
                                  + juce::String (maxNameBytes) + " bytes, shortened");
    return delivered;
}

int AudioThreadLog::addSink (std::function<void (const juce::String&)> sink)
{
    const std::lock_guard<std::mutex> lock (sinksMutex);
    // Ids start at 1, since 0 is loggerSink, and are not reused, so a queued line can't reach a
    // later sink by mistake.
    const int id = nextSinkId++;
    sinks[id] = std::move (sink);
    return id;
}

void AudioThreadLog::removeSink (int sinkId)
{
    const std::lock_guard<std::mutex> lock (sinksMutex);
    sinks.erase (sinkId);
}

void AudioThreadLog::startDrainTimer (int intervalMs)
{
    if (drainer == nullptr)
        drainer = std::make_unique<Drainer> (*this);
    drainer->startTimer (intervalMs);
}

void AudioThreadLog::stopDrainTimer()
{
    // Lines still queued stay in the ring until the next drain.
    if (drainer != nullptr)
        drainer->stopTimer();
}
} // namespace quorvelle
