#pragma once

#include "audio/engine/LinkSync.h"
#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/graph/SongBlockObserver.h"
#include "audio/graph/SyncGenerators.h"
#include "audio/transport/TransportMachine.h"
#include "platform/MidiPorts.h"
#include "platform/TimedMidiOutput.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace quorvelle
{
// The sync outputs: MIDI clock and MIDI timecode on chosen MIDI outputs, made on the audio thread
// from the song's facts of each device block (the router tells them) and the song timing the click
// renders from, and sent by the timed MIDI road at the moment the block's audio leaves the device:
// each message is due at the block's start plus its offset, the device's output latency and the
// router's delay of the song-locked sources, less the output's own latency.
//
// Threads: the setters and readers run on the message thread; `songBlockRendered` on the audio
// thread (no lock but the click's state lock the click itself takes per block, no allocation). The
// settings reach the audio thread through atomics.
// As the transport's start hold: with Link's start/stop sync on and a peer in the session, a start
// waits for the session's next bar and the song begins on the block sample heard at that bar.
// Owns: the timed road with its open outputs, the generators and their settings.
class SyncOut final : public SongBlockObserver, public TransportStartHold, private juce::ChangeListener
{
public:
    struct Output
    {
        juce::String portId;
        bool clock = false, timecode = false;
        double latencyMs = 0.0; // how late the output's gear sounds: its messages leave that much earlier
    };

    // The click and the count-in are read through the graph's slots, filled when the graph is built.
    SyncOut (std::shared_ptr<platform::MidiPortSystem> ports, const std::unique_ptr<MetronomeAudioSource>& click,
             const std::unique_ptr<CountInAudioSource>& count);
    ~SyncOut() override;

    // Replaces the outputs. Returns the ids of the ports that could not be opened (left out).
    juce::StringArray setOutputs (const std::vector<Output>& outputs);
    std::vector<Output> getOutputs() const { return outputs; }
    void setTimecodeRate (MtcGenerator::Rate rate) noexcept { timecodeRate.store ((int) rate); }
    MtcGenerator::Rate getTimecodeRate() const noexcept { return (MtcGenerator::Rate) timecodeRate.load(); }
    void setTimecodeOffset (double seconds) noexcept { timecodeOffset.store (seconds); }
    double getTimecodeOffset() const noexcept { return timecodeOffset.load(); }
    std::vector<platform::MidiPortInfo> availableOutputs() const { return ports->getAvailableOutputs(); }

    // Follows the device's output latency (read at every device change of `manager`).
    void watchDevice (juce::AudioDeviceManager& manager);
    void setDeviceLatencySamples (int samples) noexcept { deviceLatency.store (samples); }
    int getDeviceLatencySamples() const noexcept { return deviceLatency.load(); }

    // Audio thread.
    void songBlockRendered (const SongBlockFacts& facts) noexcept override;

    // The start hold. `router`: the router whose blocks the held start lands in (set before the
    // device renders).
    void holdStartsIn (MultiBusRouter& router) noexcept { holdRouter = &router; }
    bool holdsStarts() const noexcept override { return holdRouter != nullptr && link.holdsStarts(); }
    int startOffsetInBlock (bool first) noexcept override;

    platform::TimedMidiSender& getSender() noexcept { return sender; }
    LinkSync& getLink() noexcept { return link; }
    int64_t droppedMessages() const noexcept { return sender.droppedMessages() + dropped.load(); }

private:
    enum Stream : uint8_t { clockStream = 1, timecodeStream = 2 };

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void render (const SongBlockFacts& facts, SyncTimeline& timeline, double tempoRatio) noexcept;
    // The Link session's share of the block, after render.
    void tellLink (const SongBlockFacts& facts, SyncTimeline& timeline, const SongTimingRecords& records, double tempoRatio) noexcept;
    void playStretch (SyncTimeline& timeline, const SongStretch& stretch) noexcept;
    void send (const SongBlockFacts& facts) noexcept;

    std::shared_ptr<platform::MidiPortSystem> ports;
    const std::unique_ptr<MetronomeAudioSource>& click;
    const std::unique_ptr<CountInAudioSource>& count;
    platform::TimedMidiSender sender;
    std::vector<Output> outputs; // message thread
    std::array<std::atomic<uint8_t>, platform::TimedMidiSender::maxOutputs> streams {};
    std::atomic<int> timecodeRate { (int) MtcGenerator::Rate::fps25 };
    std::atomic<double> timecodeOffset { 0.0 };
    std::atomic<int> deviceLatency { 0 };
    std::atomic<int64_t> dropped { 0 };
    juce::AudioDeviceManager* watched = nullptr;
    LinkSync link;

    // Audio thread only.
    MidiClockGenerator clock;
    MtcGenerator timecode;
    SyncTimeline timeline;
    SyncMessageBuffer messages;
    bool wasPlaying = false, wasCounting = false;
    // Blocks whose messages wait for the click's timing, oldest first. A block pushed out of a full
    // list is lost (counted as one dropped message): the click's lock was held for that many blocks.
    static constexpr int maxLateBlocks = 8;
    std::array<SongBlockFacts, maxLateBlocks> lateBlocks {};
    int lateCount = 0;
    double lastSongTime = 0.0;
    double appliedOffset = 0.0;
    // What render found for Link: the song's first sample in the block, its song time there, and
    // whether it started or located in this block.
    int songBegin = 0;
    double songTimeAtBegin = 0.0;
    bool songLocated = false;

    // The start hold's: the router, what the last block told of the device, the bar (Link's clock)
    // a held start waits for, and whether a start waited in this block and in the last.
    MultiBusRouter* holdRouter = nullptr;
    double heardRate = 0.0;
    int heardDelay = 0;
    double lastQuantum = 4.0;
    int64_t barMicros = -1;
    bool heldThisBlock = false, heldLastBlock = false;
};
} // namespace quorvelle
