#pragma once

#include "audio/graph/SyncTimeline.h"
#include "platform/TimedMidiOutput.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace quorvelle
{
// The messages one block makes, stamped with their device samples (fixed capacity, no allocation).
struct SyncMessageBuffer
{
    static constexpr int capacity = 1024;
    std::array<platform::StampedMidiMessage, capacity> items {};
    int count = 0;
    int64_t dropped = 0;

    void clear() noexcept { count = 0; }
    void add (int64_t sample, std::initializer_list<uint8_t> bytes) noexcept;
    void add (int64_t sample, const uint8_t* bytes, int size) noexcept;
};

// One stretch of a block over which the song time moves evenly: samples [first, first + length)
// of the device, from song time `songTime` on, `secondsPerSample` of song time a sample (the live
// tempo over the device rate). `locate`: the song did not arrive here by playing on (a start, a
// seek, a loop wrap, a section jump, the next song).
struct SongStretch
{
    int64_t first = 0;
    int length = 0;
    double songTime = 0.0;
    double secondsPerSample = 0.0;
    bool locate = false;
};

// MIDI clock: 24 pulses per quarter note on the song's musical position (`SyncTimeline`), so the
// pulses follow the beat map, its tempo ramps and the live tempo. A song that starts at or before
// its first downbeat gets Start with the pulse of position 0 (pulses before it let followers lock
// to the tempo); one that starts later, a resume and every locate while playing get Song Position
// Pointer (the next sixteenth at or after the position) and Continue, and then the pulses from that
// sixteenth. A locate while running is preceded by Stop, and a stretch that starts past a pulse not
// yet sent counts as a locate. A count before the song pulses at the
// count's tempo and ends in the song's Start. Audio thread; no allocation.
class MidiClockGenerator
{
public:
    static constexpr uint8_t clock = 0xf8, start = 0xfa, continueMessage = 0xfb, stop = 0xfc, songPosition = 0xf2;

    void reset() noexcept;
    void play (SyncTimeline& timeline, const SongStretch& stretch, SyncMessageBuffer& out) noexcept;
    // A count before the song over [first, first + length): pulses every `pulseSamples` from its
    // first sample (`begins`: this stretch starts the count).
    void count (int64_t first, int length, double pulseSamples, bool begins, SyncMessageBuffer& out) noexcept;
    // The song stopped (stop or pause) at `sample`.
    void halt (int64_t sample, SyncMessageBuffer& out) noexcept;
    bool isPlaying() const noexcept { return mode == Mode::playing; }

private:
    enum class Mode { stopped, counting, playing };
    Mode mode = Mode::stopped;
    bool running = false;      // followers were sent Start or Continue and no Stop since
    bool startPending = false; // Start goes out with pulse 0
    int64_t nextPulse = 0;     // the next pulse, in 24ths of a quarter from the first downbeat
    double countNext = 0.0;    // samples from the stretch's first sample to the count's next pulse
};

// MIDI timecode: quarter-frame messages at the chosen frame rate on song time plus an offset
// (positive: the timecode runs later), piece 0 on even frames, and a full-frame message at every
// start and locate. 29.97 drop-frame counts frames at 30000/1001 a second and labels them as SMPTE
// drop-frame does. Nothing is sent before timecode 0. Audio thread; no allocation.
class MtcGenerator
{
public:
    enum class Rate { fps24 = 0, fps25 = 1, fps2997drop = 2, fps30 = 3 };

    void setRate (Rate r) noexcept;
    Rate getRate() const noexcept { return rate; }
    void setOffsetSeconds (double seconds) noexcept { offset = seconds; }
    void reset() noexcept { playing = false; }

    void play (const SongStretch& stretch, SyncMessageBuffer& out) noexcept;
    void halt() noexcept { playing = false; }

    // The frames per second of a rate, and the label (hours, minutes, seconds, frames) of the
    // frame numbered `frame` counted from timecode 0 at that rate.
    static double framesPerSecond (Rate r) noexcept;
    static std::array<int, 4> labelOf (int64_t frame, Rate r) noexcept;

private:
    void fullFrame (int64_t sample, int64_t frame, SyncMessageBuffer& out) const noexcept;
    void quarterFrame (int64_t sample, int64_t index, SyncMessageBuffer& out) const noexcept;

    Rate rate = Rate::fps25;
    double offset = 0.0;
    bool playing = false;
    int64_t nextQuarter = 0; // the next quarter frame, counted from timecode 0
};
} // namespace quorvelle
