#include "audio/engine/SyncOut.h"

#include <cmath>

namespace quorvelle
{
namespace
{
// A song position this many samples away from where the last block left it is a locate.
constexpr double locateSamples = 4.0;

bool isTimecodeMessage (const platform::StampedMidiMessage& m) noexcept { return m.bytes[0] == 0xf1 || m.bytes[0] == 0xf0; }
} // namespace

SyncOut::SyncOut (std::shared_ptr<platform::MidiPortSystem> portsToUse, const std::unique_ptr<MetronomeAudioSource>& clickToUse,
                  const std::unique_ptr<CountInAudioSource>& countToUse)
    : ports (std::move (portsToUse)), click (clickToUse), count (countToUse)
{
}

SyncOut::~SyncOut()
{
    if (watched != nullptr)
        watched->removeChangeListener (this);
}

juce::StringArray SyncOut::setOutputs (const std::vector<Output>& wanted)
{
    juce::StringArray failed;
    std::vector<Output> kept;
    int slot = 0;
    for (const auto& output : wanted)
    {
        if (slot >= platform::TimedMidiSender::maxOutputs || ! (output.clock || output.timecode))
            continue;
        auto port = ports->openOutput (output.portId);
        if (port == nullptr)
        {
            failed.add (output.portId);
            continue;
        }
        streams[(size_t) slot].store (0);
        sender.setOutput (slot, std::move (port), (int64_t) std::llround (output.latencyMs * 1.0e6));
        streams[(size_t) slot].store ((uint8_t) ((output.clock ? clockStream : 0) | (output.timecode ? timecodeStream : 0)));
        kept.push_back (output);
        ++slot;
    }
    for (; slot < platform::TimedMidiSender::maxOutputs; ++slot)
    {
        streams[(size_t) slot].store (0);
        sender.setOutput (slot, nullptr, 0);
    }
    outputs = std::move (kept);
    return failed;
}

void SyncOut::watchDevice (juce::AudioDeviceManager& manager)
{
    if (watched != nullptr)
        watched->removeChangeListener (this);
    watched = &manager;
    manager.addChangeListener (this);
    changeListenerCallback (&manager);
}

void SyncOut::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // The block rendered now leaves the device after its output latency and the buffer queued
    // before it. JACK's port latency already counts the periods the server queues (against LinkHut
    // on JACK, the buffer counted again put our click one period early).
    if (watched == nullptr)
        return;
    if (auto* device = watched->getCurrentAudioDevice())
    {
        const bool queuedInLatency = device->getTypeName() == "JACK";
        deviceLatency.store (device->getOutputLatencyInSamples() + (queuedInLatency ? 0 : device->getCurrentBufferSizeSamples()));
    }
}

//==============================================================================
void SyncOut::songBlockRendered (const SongBlockFacts& facts) noexcept
{
    // The start hold's view of the device, and a held start dropped before its bar (a halt): the
    // session's start published for it is taken back.
    if (! facts.offline && facts.deviceRate > 0.0)
    {
        heardRate = facts.deviceRate;
        heardDelay = deviceLatency.load() + facts.songLockedDelay;
    }
    if (heldLastBlock && ! heldThisBlock && ! facts.playingAfter)
    {
        const auto [linkNow, steadyNow] = link.clockPair();
        link.dropHeldStart (linkNow + (facts.startNanos - steadyNow) / 1000);
    }
    heldLastBlock = heldThisBlock && ! facts.playingAfter;
    heldThisBlock = false;

    bool anyOutput = false;
    for (const auto& s : streams)
        anyOutput = anyOutput || s.load() != 0;
    // Nothing on: nothing to make. Outputs turned on mid-song then locate with their first block.
    if (facts.offline || ! (facts.deviceRate > 0.0) || facts.numSamples <= 0 || click == nullptr || count == nullptr
        || ! (anyOutput || link.isEnabled()))
    {
        // An export or no device: followers stop with the song the device played last.
        clock.reset();
        timecode.reset();
        wasPlaying = wasCounting = false;
        lateCount = 0;
        return;
    }

    const auto rate = (MtcGenerator::Rate) timecodeRate.load();
    const auto offset = timecodeOffset.load();
    if (rate != timecode.getRate())
        timecode.setRate (rate);
    if (offset != appliedOffset)
    {
        appliedOffset = offset;
        timecode.setOffsetSeconds (offset);
        timecode.halt(); // the next stretch locates with a full frame
    }

    // The click's timing is read without waiting. While a setter on the message thread holds it, the
    // block waits and its messages are made with the next block's, stamped with their own samples
    // (the MIDI thread sends what is already due at once).
    const auto make = [this] (const SongBlockFacts& block, const SongTimingRecords& records, double ratio)
    {
        messages.clear();
        render (block, timeline, ratio);
        tellLink (block, timeline, records, ratio);
        send (block);
    };
    const bool made = click->tryReadSongTiming ([&] (const SongTimingRecords& records, double bpm, double originalBpm)
                                                {
                                                    timeline.bind (records, originalBpm);
                                                    const auto ratio = timing::tempoRatio (bpm, originalBpm);
                                                    for (int i = 0; i < lateCount; ++i)
                                                        make (lateBlocks[(size_t) i], records, ratio);
                                                    lateCount = 0;
                                                    make (facts, records, ratio);
                                                });
    if (made)
        return;
    if (lateCount == maxLateBlocks)
    {
        std::move (lateBlocks.begin() + 1, lateBlocks.end(), lateBlocks.begin());
        --lateCount;
        dropped.fetch_add (1);
    }
    lateBlocks[(size_t) lateCount++] = facts;
}

void SyncOut::playStretch (SyncTimeline& songTimeline, const SongStretch& stretch) noexcept
{
    clock.play (songTimeline, stretch, messages);
    timecode.play (stretch, messages);
}

void SyncOut::render (const SongBlockFacts& facts, SyncTimeline& songTimeline, double tempoRatio) noexcept
{
    const int n = facts.numSamples;
    const auto first = facts.firstSample;
    const double sps = tempoRatio / facts.deviceRate;
    const int songStart = juce::jlimit (0, n, facts.songStart);

    // A count before the song: pulses at the count's tempo up to the song's first sample.
    const bool counting = facts.counting && ! facts.playingBefore && songStart > 0;
    if (counting)
    {
        const auto bpm = count->bpm;
        const auto denominator = juce::jmax (1, (int) count->denominator);
        const auto pulse = bpm > 0.0 ? 60.0 * denominator / (96.0 * bpm) * facts.deviceRate : 0.0;
        clock.count (first, songStart, pulse, ! wasCounting, messages);
        timecode.halt();
        wasPlaying = false;
    }
    wasCounting = counting && ! facts.playingAfter;

    if (! facts.playingBefore && ! facts.playingAfter)
    {
        if (wasPlaying)
        {
            clock.halt (first, messages);
            timecode.halt();
        }
        wasPlaying = false;
        return;
    }

    // Where the song plays in this block, and from which song time. The last samples of a song
    // before the next one starts inside the block are left out: the click has the next song's
    // timing by now.
    const int begin = facts.playingBefore && ! facts.handedOff ? 0 : songStart;
    double songTime = facts.secondsBefore * tempoRatio;
    bool locate = ! wasPlaying || facts.handedOff;
    if (facts.handedOff)
        songTime = facts.secondsAfter * tempoRatio - (n - begin) * sps;
    else if (wasPlaying && std::abs (songTime - lastSongTime) > locateSamples * sps)
        locate = true;

    songBegin = begin;
    songTimeAtBegin = songTime;
    songLocated = locate;
    const int tail = facts.jumpTail;
    const int jumpAt = tail > 0 && tail <= n - begin ? n - tail : n;
    if (jumpAt > begin)
        playStretch (songTimeline, { first + begin, jumpAt - begin, songTime, sps, locate });
    if (jumpAt < n)
        playStretch (songTimeline, { first + jumpAt, n - jumpAt, facts.secondsAfter * tempoRatio - tail * sps, sps, true });

    lastSongTime = facts.secondsAfter * tempoRatio;
    wasPlaying = facts.playingAfter;
    if (! facts.playingAfter)
    {
        clock.halt (first + n, messages);
        timecode.halt();
    }
}

void SyncOut::tellLink (const SongBlockFacts& facts, SyncTimeline& songTimeline, const SongTimingRecords& records, double tempoRatio) noexcept
{
    if (! link.isEnabled())
        return;
    const bool playing = facts.playingAfter;
    const int begin = playing ? songBegin : 0;
    // Link's clock when the song's first sample of this block is heard.
    const auto [linkNow, steadyNow] = link.clockPair();
    const auto lead = (double) (begin + deviceLatency.load() + facts.songLockedDelay) / facts.deviceRate;
    const auto hostMicros = linkNow + (facts.startNanos - steadyNow) / 1000 + (int64_t) std::llround (lead * 1.0e6);

    // Stopped: where the song stands now (a start from there takes that bar's quantum).
    const auto t = playing ? songTimeAtBegin : facts.secondsAfter * tempoRatio;
    const auto beat = songTimeline.quarterAt (t);
    const double step = 0.05;
    const auto bpm = (songTimeline.quarterAt (t + step) - beat) / step * 60.0 * tempoRatio;
    // The quantum asked for, else the bar in force (in quarter notes).
    auto quantum = link.getQuantum();
    if (quantum <= 0.0)
    {
        int32_t numerator = records.numerator, denominator = records.denominator;
        if (records.useTimeSignatureMap)
            if (const auto* entry = core::signatureEntryAt (records.timeSignatureMap, t))
            {
                numerator = entry->numerator;
                denominator = entry->denominator;
            }
        quantum = juce::jmax (1, numerator) * 4.0 / juce::jmax (1, denominator);
    }
    lastQuantum = quantum;
    link.block (hostMicros, playing, playing && songLocated, beat, bpm, quantum);
}

int SyncOut::startOffsetInBlock (bool first) noexcept
{
    // Audio thread, at the top of a block: no device facts yet, or nothing to wait for: at once.
    const int n = holdRouter != nullptr ? holdRouter->currentBlockSamples() : 0;
    if (! (heardRate > 0.0) || n <= 0)
        return 0;
    heldThisBlock = true;
    // Link's clock when this block's first song sample is heard.
    const auto [linkNow, steadyNow] = link.clockPair();
    juce::ignoreUnused (steadyNow);
    const auto heard = linkNow + (int64_t) std::llround ((double) heardDelay / heardRate * 1.0e6);
    if (first)
        barMicros = link.startAtNextBar (heard, lastQuantum);
    if (barMicros < 0)
        return 0;
    const auto samples = (double) (barMicros - heard) * heardRate / 1.0e6;
    if (samples >= (double) n)
        return -1;
    const int offset = juce::jlimit (0, n - 1, (int) std::llround (samples));
    holdRouter->startSongInBlock (offset);
    return offset;
}

void SyncOut::send (const SongBlockFacts& facts) noexcept
{
    if (messages.dropped > 0)
    {
        dropped.fetch_add (messages.dropped);
        messages.dropped = 0;
    }
    // The clock's and the timecode's messages of the block leave in sample order: each queue is sent
    // in order, so a later message ahead of an earlier one would hold it back. An insertion sort
    // (stable, no allocation) of a block's few dozen messages.
    auto* items = messages.items.data();
    for (int i = 1; i < messages.count; ++i)
    {
        const auto m = items[i];
        int j = i;
        for (; j > 0 && items[j - 1].sample > m.sample; --j)
            items[j] = items[j - 1];
        items[j] = m;
    }

    const double nanosPerSample = 1.0e9 / facts.deviceRate;
    const auto lead = (double) (deviceLatency.load() + facts.songLockedDelay);
    for (int i = 0; i < messages.count; ++i)
    {
        auto& m = messages.items[(size_t) i];
        m.dueNanos = facts.startNanos + (int64_t) std::llround (((double) (m.sample - facts.firstSample) + lead) * nanosPerSample);
        const auto kind = isTimecodeMessage (m) ? timecodeStream : clockStream;
        for (int slot = 0; slot < platform::TimedMidiSender::maxOutputs; ++slot)
            if ((streams[(size_t) slot].load() & kind) != 0)
                sender.push (slot, m);
    }
}
} // namespace quorvelle
