#pragma once

#include "audio/graph/BusRenderPool.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/CountIn.h"
#include "audio/graph/DirectSourceDelay.h"
#include "audio/graph/GraphUtils.h"
#include "audio/graph/LateSilence.h"
#include "audio/graph/OverlaySampleSource.h"
#include "audio/graph/SongBlockObserver.h"
#include "audio/graph/SongHandoff.h"
#include "audio/graph/SongTransportSource.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace quorvelle
{
struct BusRoute
{
    juce::AudioSource* source = nullptr; // not owned; a bus route holds its group's tap
    int32_t firstChannel = 0;
    bool stereo = true;
    bool monitor = false;
    float gain = 1.0f; // direct sources only
};

// The audio thread's view of one route.
struct RouteSlot
{
    juce::String name;
    int32_t firstChannel = 0;
    bool stereo = true;
    TapAudioSource* tap = nullptr;
    juce::AudioSource* source = nullptr;
    bool monitor = false;
    float gain = 1.0f;
    bool isCountIn = false; // name is "countIn"
    int delayLane = -1;     // song-locked sources: their lane in the router's delay
    bool nextSong = false;  // a player of the next song (the count overlays, its opening)
};

// The state of one output channel's linear resampler.
struct SrcState
{
    double phase = 0.0;
    float carry = 0.0f;
    bool hasCarry = false;
};

// The device's audio source: mixes the song chain, the group buses and the direct sources (metronome,
// cues, pads, count-in, count overlays) into the device outputs, on one of three paths per block
// (SPLIT, FAST, CUSTOM), and hands off from a count or an overlay to the song on the exact sample.
//
// The message thread changes routes under `routerLock` and republishes the whole route snapshot; the
// audio thread reads the published snapshot without a lock. A snapshot the audio thread may still be
// reading is never rewritten, and nothing is freed on the audio thread.
class MultiBusRouter : public juce::AudioSource
{
public:
    static constexpr int maxSlots = 32;
    static constexpr int maxOutputs = 16;

    MultiBusRouter();
    ~MultiBusRouter() override;

    // Message thread; each republishes the snapshot.
    void addBus (const juce::String& name, TapAudioSource* tap);
    void addDirectSource (const juce::String& name, juce::AudioSource* source);
    void setMonitor (const juce::String& name, bool monitor);
    void setRouting (const juce::String& name, int firstChannel, bool stereo);
    void setDirectGain (const juce::String& name, float gain);

    // Delays the song-locked direct sources (click, cues, count-in, count overlays) by `samples`
    // at the device rate, from the next block start (any thread). The rings hold up to
    // `maxSongLockedDelaySeconds`, sized at prepare.
    void setSongLockedDelay (int samples) noexcept { songLockedDelay.setDelay (samples); }
    int getSongLockedDelay() const noexcept { return songLockedDelay.getAppliedDelay(); }
    // Any thread: drops what the delay holds (at the next block start).
    void clearSongLockedDelay() noexcept { songLockedDelay.clear(); }
    // Audio thread, at the top of a block (before it renders): the delay asked for applies now, and
    // the click and the cues render `samples` ahead into it, so that the new delay starts with what
    // they play from where they stand instead of silence.
    void leadSongLockedSources (int samples) noexcept;
    // Any thread: a new song-locked delay waits for leadSongLockedSources (true), or no longer.
    void holdSongLockedDelayForLead (bool held) noexcept { songLockedDelay.hold (held); }
    std::atomic<double> maxSongLockedDelaySeconds { 0.5 };

    bool needsCustomRouting() const noexcept { return customRouting.load(); }

    // The device's active output count (the engine sets it whenever a device opens). The player may
    // hand the router more channels than that (max(inputs, outputs)); the paths and channel bounds
    // follow this count. 0: the block's channel count.
    void setDeviceOutputChannels (int count) noexcept { deviceOutputChannels.store (count); }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    // Linear interpolation of m input samples into n output samples at ratio r, continuing from state.
    static void resampleLinear (const float* x, int m, float* y, int n, double r, SrcState& state) noexcept;
    // The output guard: replaces every NaN and infinity among `n` samples with 0 and holds every
    // value past full scale at full scale (+-1). True when it changed a sample. No allocation, no lock.
    static bool guardOutput (float* samples, int n) noexcept;

    // Bindings (not owned; null until set; set before the device starts).
    juce::AudioSource* mainSource = nullptr;
    const SongTransportSource* transport = nullptr; // read only for its playing state
    // The same transport, read for its position around each block (the song block observer's).
    SongTransportSource* songTransport = nullptr;
    CountInState* countInState = nullptr;
    // True while a session is in the graph (the engine's session id is not empty).
    const std::atomic<bool>* sessionPresent = nullptr;
    std::atomic<bool>* standaloneCountActive = nullptr;
    const std::atomic<bool>* countJumpArmed = nullptr; // read only: the count jump's own mark
    // The song-to-song hand-off the router asks and carries out (null: none).
    SongHandoff* songHandoff = nullptr;
    // The pool the song chain's bus mixer renders through: started at prepareToPlay (the device
    // starts) unless offline, stopped at releaseResources (the device stops) and before a prepare.
    BusRenderPool* renderPool = nullptr;

    // Set before the device starts and never reassigned while it runs. Lines logged while rendering
    // reach logCallback on the message thread, through the audio-thread log. The song-to-song
    // hand-off and the count-jump callback run on the audio thread at the exact sample (they start
    // transports and seek): what runs inside them must neither allocate nor block (the router tests
    // arm the allocation and lock counter around them).
    std::function<void (const juce::String&)> logCallback;
    std::function<void()> countJumpCallback; // audio thread, when an armed standalone count ends
    std::function<void()> blockRenderedCallback; // audio thread, after every block
    std::function<void()> blockStartCallback;    // audio thread, before every block renders (the transport's inbox, the count jump's commands)
    // Audio thread: the song's transport played when the song chain began to render a piece of the
    // block and stands stopped once it has (it reached the song's end); called before the click, the
    // cues and the other direct sources of that piece render, so what it shuts is silent there.
    std::function<void()> songStoppedCallback;
    // The thread that pulled the blocks pulls none any more: after the device's last block (its stop
    // releases the router) and after an export's render. Not on the thread that rendered.
    std::function<void()> renderingStoppedCallback;
    void renderingStopped()
    {
        if (renderingStoppedCallback)
            renderingStoppedCallback();
    }
    // Audio thread, inside `blockStartCallback`: the samples of the block about to render, and the
    // song started there begins `offset` samples into it (a start held for an outside bar).
    int currentBlockSamples() const noexcept { return blockSamples; }
    void startSongInBlock (int offset) noexcept { heldSongStart = offset; }
    // Told the song's facts of every block after it (the sync outputs); null: nobody. Any thread
    // may set it; it must outlive the device's run.
    std::atomic<SongBlockObserver*> songBlockObserver { nullptr };
    // Audio thread, from the song chain while it renders: the chain moved inside this block, and
    // `tailSamples` device samples at the block's end come from the new position.
    void noteSongJump (int tailSamples) noexcept { songJumpTail.store (tailSamples); }

    // Settings.
    std::atomic<bool> splitMonitor { false };
    std::atomic<bool> offline { false };
    std::atomic<float> masterGain { 1.0f }, standbyGain { 1.0f };
    std::atomic<float> countInGain { 1.0f };
    std::atomic<double> sessionSampleRate { 0.0 };
    double getDeviceSampleRate() const noexcept { return deviceSampleRate; }

    // Diagnostics.
    std::atomic<int64_t> renderedSamples { 0 }; // since the tick last took it
    // Every sample rendered, never reset: the device sample count the song's facts are stamped with.
    std::atomic<int64_t> deviceSamples { 0 };
    std::atomic<int64_t> lastCallbackMicros { 0 };
    std::atomic<int64_t> maxCallbackMicros { 0 };
    // Of the last block: the song chain's share (the buses and the song's source) and the direct
    // sources' share (click, cues, pads, counts), so a long block shows which side took the time.
    std::atomic<int64_t> lastSongMicros { 0 }, lastDirectMicros { 0 };
    std::atomic<double> measuredSampleRate { 0.0 }, driftPercent { 0.0 }, averageBlockSize { 0.0 };
    std::atomic<int32_t> reportCallbacks { 0 };
    std::atomic<bool> clockMismatch { false };
    std::atomic<bool> reportReady { false };
    // The blocks in which the output guard changed a sample (a value not finite or past full scale).
    BlockTally outputGuard;
    // Silence handed out for lateness, by cause: the sources note their silent spans, the router
    // counts the blocks after each one.
    LateSilence lateSilence;

    // Audio-thread view of the routes, for tests and diagnostics on the audio thread.
    template <typename Visit>
    void visitSnapshot (Visit&& visit)
    {
        const PublishedState<Snapshot>::ReadScope snapshot (snapshots);
        visit (snapshot->slots, snapshot->busCount, snapshot->directCount);
    }

private:
    struct Snapshot
    {
        RouteSlot slots[maxSlots];
        int busCount = 0, directCount = 0;
        CountInInterface* countInSource = nullptr;
        OverlaySampleSource* handoffOverlay = nullptr;
        int countInDelayLane = -1;
    };

    enum class Path { split, fast, custom };

    void rebuildRouteSnapshot(); // caller holds routerLock
    std::vector<juce::AudioSource*> directSources() const; // takes routerLock
    void updateRateMonitor (int n);
    // Steps of one piece of a block; no path when the silence gate holds.
    std::optional<Path> renderPiece (juce::AudioBuffer<float>& dest, int n);
    Path choosePath (int channels) const noexcept;
    // SPLIT and FAST: the song in stereo from `songStart` on, then each direct source (rendered into
    // directScratch) mixed in.
    void renderSongStereo (juce::AudioBuffer<float>& dest, int n, int songStart);
    void mixStereo (juce::AudioBuffer<float>& dest, int n, Path path, float gain, bool monitor) noexcept;
    // CUSTOM: the song drives the bus taps, each bus goes to its outputs (resampled when the session
    // rate is not the device's), then the count-in and the direct sources to theirs.
    void renderSongForTaps (int n, int songStart);
    // `fade`: the next song's fade-in, when the song chain plays the next song under it (null: none).
    void routeBuses (const Snapshot& snapshot, juce::AudioBuffer<float>& dest, int n, int songStart, bool songPlayed,
                     const NextSongFade* fade);
    void routeCountIn (const Snapshot& snapshot, juce::AudioBuffer<float>& dest, int n);
    void routeDirectSources (const Snapshot& snapshot, juce::AudioBuffer<float>& dest, int n, bool fading);
    // The next song's fade-in on what `slot` rendered into directScratch (its players that do not
    // play on the monitor side; on FAST, where nothing is apart, all of them).
    void fadeNextSongDirect (const RouteSlot& slot, int n, Path path) noexcept;
    // The next song's opening, while it waits: started where song A ends in this piece and what
    // leads into B has ended. Returns the offset at which A is cut in this piece (-1: none).
    int startOpening (const Snapshot& snapshot, int n, bool countWasActive) noexcept;
    int processHandoff (const Snapshot& snapshot, int n, bool& fired, bool& countInRendered);
    void renderDirect (const RouteSlot& slot, int n);
    void logPostPauseDiag (const juce::AudioBuffer<float>& dest, int start, int n, Path path);

    static void routeAdd (const juce::AudioBuffer<float>& from, int n, juce::AudioBuffer<float>& dest, int destStart,
                          int firstChannel, bool stereo, int destChannels, const float* gains = nullptr) noexcept;

    juce::SpinLock routerLock;
    std::map<juce::String, BusRoute> buses, directs;
    std::atomic<bool> customRouting { false };
    PublishedState<Snapshot> snapshots;

    std::atomic<int> deviceOutputChannels { 0 };
    double deviceSampleRate = 0.0;

    juce::AudioBuffer<float> mainScratch, directScratch, workBuffer;
    // The next song's fade-in levels of the piece in progress (`fadeGains`, valid while
    // `fadeInPiece`), and the same at the session's rate for its buses' resampled routes.
    std::vector<float> fadeGains, sessionFadeGains;
    bool fadeInPiece = false;
    DirectSourceDelay songLockedDelay;
    SrcState srcStates[maxOutputs];
    int lastSrcInputCount = 0;
    bool overlayHandedOff = false;

    int postPauseCallbacks = 0;
    double lastCallbackMs = 0.0, accumulatedMs = 0.0;
    int64_t accumulatedSamples = 0;
    int32_t accumulatedCallbacks = 0;
    double expectedSampleRate = 0.0;

    int logSink = 0;
    int64_t songTicks = 0, directTicks = 0; // of the block in progress

    // The song facts of the block in progress.
    void tellSongBlock (SongBlockFacts& facts) noexcept;
    std::atomic<int> songJumpTail { -1 };
    int blockSongStart = -1;
    bool blockHandedOff = false;
    int blockSamples = 0;
    int heldSongStart = -1; // samples left before a held start's song begins; -1: none
    double lastSongSeconds = 0.0;
    double songSeconds() noexcept;
};
} // namespace quorvelle
