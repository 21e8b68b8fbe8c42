#pragma once

#include "audio/graph/SongTransportSource.h"
#include "audio/transport/MusicGate.h"
#include "audio/transport/TransportMachine.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace quorvelle
{
// The published state of the transport as other threads see it (the redundancy link's workers).
struct TransportSnapshot
{
    int64_t positionSamples = 0;
    double sampleRate = 0.0;
    bool playing = false;
    double bpm = 120.0;
};

// The song's transport as the engine drives it: the mapping between song time and transport time,
// the start position play holds, the published snapshot, and the state machine that starts the song
// (`machine`: its one start sets, together, the playback gate, the running flag and the count phase
// 2, "the transport was started").
//
// Threads: `start`, `halt` and the tempo fields are the message thread's (the tick copies the
// ratio for the audio thread into `positionTempoRatio`). `start` and `halt` post to the machine, which
// starts or stops the song at the top of the next block on the audio thread (at once when no other
// thread renders); `startAt` runs on the audio thread inside the router's block (the count-in
// completion, the overlap hand-off), or for a hand-off at once on the message thread while no
// other thread renders. Starting the song's transport takes no lock and never waits; a
// halt waits for the device's next block only. The snapshot is written and read from any thread
// through atomics.
// Owns: the tempo mapping (`originalBpm`, `currentBpm`, `tempoRatio`, `songTimeOffset`,
// `positionTempoRatio`), `pendingSeekSeconds`, the machine, the published snapshot and the music
// gate (`musicGate`, reached through the music calls only: the transport is the one writer of the
// music's gain). The transport source, the gain stage, the playback gate and the count phase belong
// to the graph and the counts; they are handed in at construction.
class Transport final
{
public:
    Transport (SongTransportSource& source, const std::unique_ptr<CosineSmoothedGainAudioSource>& musicGain,
               std::atomic<bool>& playbackGateFlag, std::atomic<int>& countPhase, TransportClient& clientToUse) noexcept
        : musicGate (musicGain), transport (source), machine ({ source, playbackGateFlag, countPhase, clientToUse })
    {
    }
    Transport (const Transport&) = delete;
    Transport& operator= (const Transport&) = delete;

    // Message thread: asks the machine to start the transport at the top of the next block (at once
    // when no other thread renders); the machine reports the start as a notice. True when it was
    // carried out at once and the transport reports playing (it may not, while its source waits to
    // be prepared by the audio thread; it then starts rendering when ready).
    bool start (StartCause cause);
    // Audio thread: starts the transport with the click and cues `offset` samples into this block.
    void startAt (int offset) noexcept { machine.startInBlock (offset); }
    // Message thread: stops the transport (pause and stop), keeping its position; a start still
    // queued is dropped. The machine stops the song at the top of the device's next block, which
    // fades it out, and the call returns once that block has rendered (at once without a device).
    void halt();
    bool isRunning() const noexcept { return machine.isRunning(); }
    // The transport's state machine (its state, its notices, the starts it has not carried out yet).
    TransportMachine& getMachine() noexcept { return machine; }

    // Song time is seconds of the song at its recorded tempo; the transport runs in transport time:
    // songTime / tempoRatio + songTimeOffset (the stretcher delay, 0 while the stems carry none).
    double getTempoRatio() const noexcept;
    double transportSecondsForSongTime (double songTime) const noexcept;
    double songTimeForTransportSeconds (double seconds) const noexcept;

    // Stores the transport's state for `snapshot`. Any thread; no lock, no allocation.
    void publish (int64_t positionSamples, double sampleRate, bool playing) noexcept
    {
        publishedPositionSamples.store (positionSamples);
        publishedSampleRate.store (sampleRate);
        publishedPlaying.store (playing);
    }
    TransportSnapshot snapshot() const noexcept
    {
        return { publishedPositionSamples.load(), publishedSampleRate.load(), publishedPlaying.load(), currentBpm.load() };
    }

    // The music's level: each reason it is held, muted, faded or let through is a call of its own,
    // with the gate's target and ramp. Message thread, except the count's hold and the click
    // section's ramp up, which also run on the audio thread. None blocks or allocates.

    // Full level at once: a song was installed.
    void openMusicAtOnce() noexcept { musicGate.openAtOnce(); }
    // Full level over the short restore ramp: the graph is built.
    void restoreMusic() noexcept { musicGate.restore(); }
    // Any level over any ramp: the transitions' fades.
    void fadeMusicTo (float target, float seconds) noexcept { musicGate.fadeTo (target, seconds); }
    // FADE_IN / FADE_OUT: starts the fade and reports it (nothing before the graph is built).
    std::optional<MusicGate::Fade> fadeMusic (bool fadeOut, float seconds) noexcept { return musicGate.fade (fadeOut, seconds); }
    // A stop: full level, and no click-section mute is left to give back.
    void resetMusic() noexcept { musicGate.reset(); }
    // Click sections: the level a section asks for, the music after a cancel, the music a cancel
    // muted while stopped given back by play and resume (true when it was), and the landing's ramp up.
    void muteMusicForClickSection (float level) noexcept { musicGate.muteForClickSection (level); }
    void restoreMusicAfterClickSectionCancel (bool running) noexcept { musicGate.restoreAfterClickSectionCancel (running); }
    bool releaseMusicFromClickSectionCancel() noexcept { return musicGate.releaseClickSectionCancel(); }
    void rampMusicUpForClickSection() noexcept { musicGate.rampUpForClickSection(); }
    // A count jump holds the music while its count speaks, and lets it go at the end.
    void holdMusicForCount (bool held) noexcept { musicGate.holdForCount (held); }

    // Tempo of the stems as recorded and as played.
    void setTempo (double original, double current) noexcept
    {
        originalBpm = original;
        currentBpm = current;
    }
    void setCurrentBpm (double bpm) noexcept { currentBpm = bpm; }
    double getOriginalBpm() const noexcept { return originalBpm; }
    double getCurrentBpm() const noexcept { return currentBpm.load(); }
    // The stretcher delay the mapping adds.
    void setSongTimeOffset (double seconds) noexcept { songTimeOffset = seconds; }
    double getSongTimeOffset() const noexcept { return songTimeOffset; }
    // The tick: takes its copy of the ratio, and the offset goes back to 0.
    void takeTickMapping() noexcept
    {
        tempoRatio = getTempoRatio();
        songTimeOffset = 0.0;
    }
    // The ratio the audio thread's position callback maps with: the tick's copy, or one given.
    void publishTickRatio() noexcept { positionTempoRatio = tempoRatio; }
    void setPositionTempoRatio (double ratio) noexcept { positionTempoRatio = ratio; }
    double getPositionTempoRatio() const noexcept { return positionTempoRatio.load(); }

    // The start position play holds between its entry and the start of playback (-1: none).
    double pendingSeekSeconds = -1.0;

private:
    // Who may hear the music.
    MusicGate musicGate;

    double originalBpm = 120.0;
    std::atomic<double> currentBpm { 120.0 };
    // The tick's copy of the mapping, and the ratio the audio thread's position callback maps with.
    double tempoRatio = 1.0;
    double songTimeOffset = 0.0;
    std::atomic<double> positionTempoRatio { 1.0 };

    SongTransportSource& transport;
    TransportMachine machine;
    std::atomic<int64_t> publishedPositionSamples { 0 };
    std::atomic<double> publishedSampleRate { 0.0 };
    std::atomic<bool> publishedPlaying { false };
};
} // namespace quorvelle
