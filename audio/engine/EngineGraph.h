#pragma once

#include "audio/graph/BusRenderPool.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/CountIn.h"
#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/GroupBus.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/graph/OverlaySampleSource.h"
#include "audio/graph/SongGate.h"
#include "audio/graph/SongTransportSource.h"
#include "audio/graph/SourcePlayer.h"
#include "audio/graph/ZeroLatencyResamplingSource.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quorvelle
{
struct LoadedTrack;

// Every atomic the graph's sources read through a pointer that `EngineGraph::build` binds: the
// sources see the engine's state through this one record.
//
// Threads: written by the message thread and by the engine's audio-thread callbacks (hand-off,
// count-in completion, position jumps); read by the sources on the audio thread. Lock-free.
// Owns: the flags below, nothing else.
struct TransportFlags
{
    // The music may sound: the click, the cue source and the router follow it.
    std::atomic<bool> playbackGate { false };
    // A count-in is sounding: the click and its gain stage stay quiet, the song waits.
    std::atomic<bool> countInRunning { false };
    // A song is active (the router's session flag).
    std::atomic<bool> sessionPresent { false };
    // A standalone count is running (the router renders it without a song).
    std::atomic<bool> standaloneCountInActive { false };
    // The song time the tick publishes for the cue source.
    std::atomic<double> songTimeSeconds { 0.0 };
    // A click section is active (the cue source speaks its indications).
    std::atomic<bool> cueClickSectionFlag { false };
    // The device rate changed while a click section ran (the click re-derives its timing).
    std::atomic<bool> deviceRateChangedDuringClickSection { false };
};

// The playback graph: the 16 group buses and their mixer, the music path (crossfade, gain, loop
// region, split router, song resampler, master transport), the click, cue and pad chains, the
// count-in source and its overlays, the router and the device player, with the `TransportFlags`
// they read.
//
// Threads: built once on the message thread (`build`, before any device runs); rendered on the
// audio thread. The objects are private: the message thread reaches them through the getters and
// slots here and writes their plain fields and the flags only through the setters here, so `build`
// and these setters are the only code that binds pointers into the graph or stores into its
// fields. The setters are lock-free and may run on the audio thread where their comment says so.
// Owns: every graph object, the bus render pool, the master read-ahead thread and `flags`.
class EngineGraph
{
public:
    // What the graph calls and reads outside itself, bound once by `build`.
    struct Links
    {
        // A log line of a graph object (reaches the engine's log on the message thread).
        std::function<void (const juce::String&)> log;
        // Audio thread: after every click block, with its length; at the top of every pull of the click.
        std::function<void (int)> clickBlockRendered;
        std::function<void()> clickBlockStarting;
        // Audio thread: the loop region moved (new position, rate, samples from there).
        std::function<void (int64_t, double, int)> positionJump;
        // Audio thread: the end of an armed count jump, every block's end, every block's start.
        std::function<void()> countJumpEnd, blockRendered, blockStart;
        // The thread that rendered the blocks renders none any more (the router's).
        std::function<void()> renderingStopped;
        // Audio thread: the song's transport stopped while the song chain rendered a piece of the
        // block (it reached the song's end), before the click and the cues of that piece render.
        std::function<void()> songStopped;
        // The song-to-song hand-off the router asks and carries out on its sample (the overlap's step).
        SongHandoff* handoff = nullptr;
        // The count state the count-in source and the router read, and the armed count jump.
        CountInState* countInState = nullptr;
        const std::atomic<bool>* countJumpArmed = nullptr;
        // The click and guide levels the chains start at; whether the buses start bypassed.
        float metronomeGain = 1.0f, guideGain = 1.0f;
        bool stretchBypassed = true;
    };

    EngineGraph() = default;
    // Takes the router from the player, stops the read-ahead thread and empties the transport before
    // the objects go (the engine has closed the device by then).
    ~EngineGraph();

    // Builds every object, binds them to each other, to `flags` and to `links`, and hands the router
    // to the player. Once, before any device runs.
    void build (Links links);

    GroupBus* getGroupBus (const juce::String& name) const;
    // A stem's tap joins, or leaves, the mixer of the bus the stem records (`LoadedTrack::bus`);
    // nothing when it has no tap or the graph no such bus. The mixer takes the change under its own
    // spin lock, so either is safe while the song plays. The tap joins gated by its song's tag
    // (`songGate`; a stem without one takes the tag heard now).
    void attachStem (const LoadedTrack& track);
    void detachStem (const LoadedTrack& track);
    const std::map<juce::String, std::unique_ptr<GroupBus>>& getGroupBuses() const noexcept { return groupBuses; }
    // Which song's stems sound.
    SongGate& getSongGate() noexcept { return songGate; }
    MultiBusRouter& getRouter() noexcept { return *router; }
    const MultiBusRouter& getRouter() const noexcept { return *router; }
    MetronomeAudioSource& getMetronome() const noexcept { return *metronome; }
    CueAudioSource* getCueSource() const noexcept { return cue.get(); }
    CountInAudioSource& getCountIn() const noexcept { return *countIn; }
    SongTransportSource& getMasterTransport() noexcept { return masterTransport; }
    CosineSmoothedGainAudioSource* getMusicGain() const noexcept { return musicGain.get(); }
    // The music path's end (the song resampler's input at activation), its loop region and the
    // song resampler in force (null before the first song).
    juce::PositionableAudioSource& getMusicPathEnd() noexcept { return *splitRouter; }
    LoopRegionSource& getLoopRegion() noexcept { return *loopRegion; }
    ZeroLatencyResamplingSource* getSongResampler() const noexcept { return songResampler.get(); }

    SourcePlayer& getPlayer() noexcept { return player; }
    juce::TimeSliceThread& getMasterReadAhead() noexcept { return masterReadAhead; }
    PositionableMixerSource& getGroupMixer() noexcept { return groupMixer; }
    PositionableMixerSource& getMusicMixer() noexcept { return musicMixer; }
    SourceMixer& getPadMixer() noexcept { return padMixer; }
    BusRenderPool& getRenderPool() noexcept { return renderPool; }

    // The slots `build` fills: the parts made before it hold them, and the objects without a getter
    // above are reached through them. Never replaced.
    const std::unique_ptr<MusicCrossfadeSource>& musicCrossfadeSlot() const noexcept { return musicCrossfade; }
    const std::unique_ptr<CosineSmoothedGainAudioSource>& musicGainSlot() const noexcept { return musicGain; }
    const std::unique_ptr<FilteredAudioSource>& padFilterSlot() const noexcept { return padFilter; }
    const std::unique_ptr<MetronomeAudioSource>& metronomeSlot() const noexcept { return metronome; }
    const std::unique_ptr<SmoothedGainAudioSource>& metronomeVolumeGainSlot() const noexcept { return metronomeVolumeGain; }
    const std::unique_ptr<SmoothedGainAudioSource>& metronomeBusGainSlot() const noexcept { return metronomeBusGain; }
    const std::unique_ptr<CueAudioSource>& cueSlot() const noexcept { return cue; }
    const std::unique_ptr<SmoothedGainAudioSource>& cueVolumeGainSlot() const noexcept { return cueVolumeGain; }
    const std::unique_ptr<SmoothedGainAudioSource>& cueBusGainSlot() const noexcept { return cueBusGain; }
    const std::unique_ptr<CountInAudioSource>& countInSlot() const noexcept { return countIn; }
    const std::unique_ptr<OverlaySampleSource>& countOverlaySlot() const noexcept { return countOverlay; }
    const std::unique_ptr<OverlaySampleSource>& countOverlayClickSlot() const noexcept { return countOverlayClick; }
    const std::unique_ptr<OverlaySampleSource>& countOverlayGuideSlot() const noexcept { return countOverlayGuide; }
    // The players of the count overlay's (and the opening's) music on the routes other than the
    // mains, and the router's name of each.
    static constexpr size_t routedOverlayCount = 3;
    const std::array<std::unique_ptr<OverlaySampleSource>, routedOverlayCount>& countOverlayRoutedSlots() const noexcept { return countOverlayRouted; }
    static juce::String routedOverlayName (size_t index);
    const std::unique_ptr<TapAudioSource>& metronomeTapSlot() const noexcept { return metronomeTap; }
    const std::unique_ptr<TapAudioSource>& cueTapSlot() const noexcept { return cueTap; }
    const std::unique_ptr<SplitRouterSource>& splitRouterSlot() const noexcept { return splitRouter; }
    const std::unique_ptr<SimpleSmoothedGainAudioSource>& padMasterGainSlot() const noexcept { return padMasterGain; }
    const std::unique_ptr<SimpleSmoothedGainAudioSource>& padBusGainSlot() const noexcept { return padBusGain; }
    const std::unique_ptr<SimpleTapAudioSource>& padTapSlot() const noexcept { return padTap; }

    // Audio or message thread: the loop region moves to a landing sample at once; the stretchers
    // start afresh there.
    void seekToLanding (int64_t transportSample) noexcept;
    // Audio thread: queues one line for the engine's log (the sink `auditSink` names). No lock, no
    // allocation.
    void auditLine (const char* line) const noexcept;
    int auditSink = 0;

    // Message thread: a fresh song resampler at `ratio` from the music path's end, played by the
    // transport at the device's rate (the transport lets go of the old one before it is destroyed);
    // the player plays the router. And the transport's letting go of the song chain.
    void installSongResampler (double ratio, double deviceRate);
    void removeSongResampler();

    // Field writes of the engine, on the message thread unless noted.
    void setRouterSessionRate (double rate) noexcept;
    void setRouterOffline (bool offline) noexcept;
    void setRouterSplitMonitor (bool enabled) noexcept;
    // Turns the router's split monitor off and answers whether it was on.
    bool takeRouterSplitMonitor() noexcept;
    void setMetronomeLatencyCompensation (bool on) noexcept;
    // Audio or message thread.
    void setMetronomeLoopEndBoundary (double songTime) noexcept;
    void setMetronomeJumpBoundary (double songTime) noexcept;
    // Audio or message thread: the click moves to `songTime`, with `tailSeconds` of the block from there.
    void setMetronomePendingSeek (double songTime, double tailSeconds) noexcept;
    // Audio, export or message thread.
    void setCuePendingSeek (double transportSeconds) noexcept;
    // The count-in's tempo, metre, the rate it renders at (the device's; left as it is when not
    // positive) and the rate its voice samples are at, with the speed it reads them at; and the
    // metronome's selected click pair, which the count clicks with.
    void setCountInTiming (double bpm, int numerator, int denominator, double outputSampleRate, double voiceSampleRate) noexcept;
    void setCountInRendering (bool clicks, bool voice) noexcept;
    // The count-in speaks from the cue source's sample bank.
    void bindCountInCueSamples() noexcept;
    // The count-in's eighth and sixteenth click levels.
    void setCountInSubdivisionLevels (float eighth, float sixteenth) noexcept;

    // Every bus's stretcher: bypassed (with the samples its bus renders ahead; message thread, it
    // may allocate), the tempo ratio, the semitones (0 on the unpitched buses), and whether its next
    // seek keeps its state (audio or message thread).
    void setBusesBypass (bool bypass, int aheadSamples);
    void setBusesStretchRate (float ratio) noexcept;
    void setBusesSemitones (float semitones) noexcept;
    void setBusesKeepStateOnSeek (bool keep) noexcept;
    void setBusesLeadInOnSeek (bool leadIn) noexcept;
    // A bypass that waits for the switch to the song made ready under the playing one: staged on the
    // message thread, it is taken at the top of the block that carries the switch out (the audio
    // thread, or the poster while nothing renders), where the buses start passing their stems
    // through and the router stops delaying the song-locked sources; no allocation, no lock. Unstaged
    // when the switch went without it (true when it was still staged).
    void stageBypassAtSongSwitch() noexcept { bypassAtSongSwitch.store (true); }
    bool unstageBypassAtSongSwitch() noexcept { return bypassAtSongSwitch.exchange (false); }
    void takeBypassAtSongSwitch() noexcept;
    // The rate of a song made ready under the playing one at another rate than it: staged on the
    // message thread with the song resampler's ratio for it, taken at the top of the block that
    // carries the switch out, before the chain moves. From that block on the resampler reads the
    // next song at its own rate, the loop region reports its moves in its samples and the router
    // routes its buses at it. The chain below the resampler stays prepared at the song before's
    // rate until the transport next stands (`prepareStoppedSongChain`).
    void stageRateAtSongSwitch (double songRate, double ratio) noexcept;
    void unstageRateAtSongSwitch() noexcept { rateAtSongSwitch.store (false); }
    // The rate taken (0 when none was staged).
    double takeRateAtSongSwitch() noexcept;
    // The next song's click and cue timing (its tempo, beat map and time signature), staged on the
    // message thread for the switch to the song made ready under the playing one and swapped in at
    // the top of the block that carries the switch out, before the click and the cues move to the
    // next song's start: they follow its beats from its first sample, whenever the message thread
    // installs it. Unstaged when the switch went without it; what the swap gave back is freed by
    // `collectTimingAtSongSwitch` (message thread).
    void stageTimingAtSongSwitch (SongTimingUpdate click, SongTimingUpdate cues);
    void unstageTimingAtSongSwitch();
    void takeTimingAtSongSwitch() noexcept;
    void collectTimingAtSongSwitch();
    // The rate the song chain below the resampler was last prepared at (message thread).
    double songChainPreparedRate() const noexcept { return groupMixer.getPreparedRate(); }
    // Message thread, the transport standing: the song chain prepared again at the resampler's rate,
    // under the transport's seek lock (its blocks are silent meanwhile).
    // False when the transport is not prepared (no device has started it).
    bool prepareStoppedSongChain() { return masterTransport.prepareSourceAgain(); }

    // The flags the sources read (`TransportFlags`). The transport, the playback operations and the
    // session are handed theirs at construction; everything else writes them here.
    bool isPlaybackGateOpen() const noexcept { return flags.playbackGate.load(); }
    void setPlaybackGate (bool open) noexcept { flags.playbackGate = open; }
    // Opens the gate and answers whether it was open.
    bool openPlaybackGate() noexcept { return flags.playbackGate.exchange (true); }
    bool isCountHeld() const noexcept { return flags.countInRunning.load(); }
    void setCountHold (bool held) noexcept { flags.countInRunning = held; }
    bool isStandaloneCountActive() const noexcept { return flags.standaloneCountInActive.load(); }
    void setStandaloneCountActive (bool active) noexcept { flags.standaloneCountInActive = active; }
    // Ends a standalone count and answers whether one was active.
    bool endStandaloneCount() noexcept { return flags.standaloneCountInActive.exchange (false); }
    void publishSongTime (double seconds) noexcept { flags.songTimeSeconds.store (seconds); }
    void setCueClickSection (bool on) noexcept { flags.cueClickSectionFlag = on; }
    bool isCueClickSectionOn() const noexcept { return flags.cueClickSectionFlag.load(); }
    // The mark the click raises when the device rate changes under a click section: taken by the
    // tick, cleared when a section starts.
    bool takeDeviceRateChangedDuringClickSection() noexcept { return flags.deviceRateChangedDuringClickSection.exchange (false); }
    void clearDeviceRateChangedDuringClickSection() noexcept { flags.deviceRateChangedDuringClickSection = false; }
    std::atomic<bool>& playbackGateFlag() noexcept { return flags.playbackGate; }
    std::atomic<bool>& countHoldFlag() noexcept { return flags.countInRunning; }
    std::atomic<bool>& standaloneCountFlag() noexcept { return flags.standaloneCountInActive; }
    std::atomic<bool>* sessionPresentFlag() noexcept { return &flags.sessionPresent; }

private:
    TransportFlags flags;

    SourcePlayer player; // the device callback: plays the router without a lock
    juce::TimeSliceThread masterReadAhead { "Master Read Ahead" };

    // Music path and song.
    std::map<juce::String, std::unique_ptr<GroupBus>> groupBuses;
    SongGate songGate;
    std::atomic<bool> bypassAtSongSwitch { false };
    std::atomic<bool> rateAtSongSwitch { false };
    std::atomic<bool> timingAtSongSwitch { false };
    std::atomic<double> songRateAtSwitch { 0.0 }, ratioAtSwitch { 1.0 };
    PositionableMixerSource groupMixer;
    PositionableMixerSource musicMixer;
    std::unique_ptr<MusicCrossfadeSource> musicCrossfade;
    std::unique_ptr<CosineSmoothedGainAudioSource> musicGain;
    SongTransportSource masterTransport;

    // Pads.
    SourceMixer padMixer;
    std::unique_ptr<FilteredAudioSource> padFilter;

    // Metronome, cue and count-in chains.
    std::unique_ptr<MetronomeAudioSource> metronome;
    std::unique_ptr<SmoothedGainAudioSource> metronomeVolumeGain;
    std::unique_ptr<SmoothedGainAudioSource> metronomeBusGain;
    std::unique_ptr<CueAudioSource> cue;
    std::unique_ptr<SmoothedGainAudioSource> cueVolumeGain;
    std::unique_ptr<SmoothedGainAudioSource> cueBusGain;
    std::unique_ptr<CountInAudioSource> countIn;
    std::unique_ptr<OverlaySampleSource> countOverlay, countOverlayClick, countOverlayGuide;
    std::array<std::unique_ptr<OverlaySampleSource>, routedOverlayCount> countOverlayRouted;

    // Graph ends.
    std::unique_ptr<TapAudioSource> metronomeTap, cueTap;
    std::unique_ptr<LoopRegionSource> loopRegion;
    std::unique_ptr<SplitRouterSource> splitRouter;
    std::unique_ptr<ZeroLatencyResamplingSource> songResampler;
    std::unique_ptr<MultiBusRouter> router;
    std::unique_ptr<SimpleSmoothedGainAudioSource> padMasterGain;
    std::unique_ptr<SimpleSmoothedGainAudioSource> padBusGain;
    std::unique_ptr<SimpleTapAudioSource> padTap;

    // Parallel rendering of the group buses: the router starts and stops it with the device. Last,
    // so it goes first, before the buses whose work it holds.
    BusRenderPool renderPool;

    void buildClickChain (const Links& links);
    void buildCueChain (const Links& links);
    void buildBuses (bool stretchBypassed);
    void buildMusicPath (const Links& links);
    void buildPadChain();
    void buildCountSources (const Links& links);
    void bindRouter (Links& links);
    void addRouterSources();

    JUCE_DECLARE_NON_COPYABLE (EngineGraph)
};
} // namespace quorvelle
