/*
 * Turns stretches of song into MIDI clock and timecode messages stamped with device samples. Both
 * generators keep the index of the next pulse or quarter frame, work out where it falls in the
 * stretch, add it and step on until one belongs to a later stretch. The song position is carried
 * as an index, so sample rounding does not build up; only the count before a song carries a
 * fractional distance in samples. Stretches are expected in playing order, with jumps marked by
 * `locate`.
 */
#include "audio/graph/SyncGenerators.h"

#include <algorithm>
#include <cmath>

namespace quorvelle
{
namespace
{
// Positions this close to a pulse, a sixteenth or a quarter frame count as on it.
constexpr double onGrid = 1.0e-6;

// The offset in a stretch of the sample nearest `x` samples from its start, or -1 when that sample
// belongs to the next stretch.
int sampleIn (double x, int length) noexcept
{
    // An event that would round to `length` is left to the next stretch, which sees it at -0.5 or
    // later and clamps it to 0. With 512 samples, 511.4 gives 511 and 511.5 gives -1, so the event
    // is neither lost nor sent twice.
    if (x >= (double) length - 0.5)
        return -1;
    return std::clamp ((int) std::llround (x), 0, length - 1);
}
} // namespace

void SyncMessageBuffer::add (int64_t sample, std::initializer_list<uint8_t> bytes) noexcept
{
    add (sample, bytes.begin(), (int) bytes.size());
}

void SyncMessageBuffer::add (int64_t sample, const uint8_t* bytes, int size) noexcept
{
    // Tested before anything is written: a message goes in whole or only raises `dropped`, which
    // `clear` leaves alone.
    if (count >= capacity || size > platform::StampedMidiMessage::maxBytes)
    {
        ++dropped;
        return;
    }
    auto& m = items[(size_t) count++];
    m.sample = sample;
    m.dueNanos = 0;
    m.size = (uint8_t) size;
    std::copy (bytes, bytes + size, m.bytes.begin());
}

//==============================================================================
void MidiClockGenerator::reset() noexcept
{
    mode = Mode::stopped;
    running = false;
    startPending = false;
    nextPulse = 0;
    countNext = 0.0;
}

void MidiClockGenerator::halt (int64_t sample, SyncMessageBuffer& out) noexcept
{
    // A count, or a song still waiting for pulse 0, has sent no Start and so ends without a Stop.
    if (running)
        out.add (sample, { stop });
    running = false;
    startPending = false;
    mode = Mode::stopped;
}

void MidiClockGenerator::count (int64_t first, int length, double pulseSamples, bool begins, SyncMessageBuffer& out) noexcept
{
    if (begins || mode != Mode::counting)
    {
        if (running)
            out.add (first, { stop });
        running = false;
        startPending = false;
        mode = Mode::counting;
        countNext = 0.0;
    }
    // Turns away NaN as well; a step of zero would keep the loop below on one sample for ever.
    if (! (pulseSamples > 0.0))
        return;
    for (;;)
    {
        const auto at = sampleIn (countNext, length);
        if (at < 0)
            break;
        out.add (first + at, { clock });
        countNext += pulseSamples;
    }
    // Rebases the distance on the next stretch's first sample, fraction included: a pulse every
    // 1000 samples in stretches of 512 leaves 488, then 976, then 464.
    countNext -= length;
}

void MidiClockGenerator::play (SyncTimeline& timeline, const SongStretch& s, SyncMessageBuffer& out) noexcept
{
    if (s.length <= 0 || ! (s.secondsPerSample > 0.0))
        return;

    // A pulse owed from before this stretch means the song moved without a locate: it locates.
    bool relocate = s.locate || mode != Mode::playing;
    // Rounding can leave a pulse half a sample before the stretch, so only one more than 1.5
    // samples late counts as missed.
    if (! relocate)
        relocate = (timeline.songTimeAtQuarter ((double) nextPulse / 24.0) - s.songTime) / s.secondsPerSample < -1.5;
    if (relocate)
    {
        if (running && mode == Mode::playing)
            out.add (s.first, { stop });
        running = false;
        const auto q0 = timeline.quarterAt (s.songTime);
        // At or before the downbeat the pulses run ahead of Start: q0 = -0.5 sets `nextPulse` to
        // -12, and twelve clocks precede the Start at pulse 0.
        if (q0 < onGrid)
        {
            startPending = true;
            nextPulse = (int64_t) std::ceil (q0 * 24.0 - onGrid);
        }
        else
        {
            // The pointer counts sixteenths of six pulses each, hence the rounding up: q0 = 2.1
            // gives sixteenth 9 and pulse 54, which is quarter 2.25.
            const auto sixteenth = (int64_t) std::ceil (q0 * 4.0 - onGrid);
            // Held to the 14 bits that two data bytes carry, low seven first: 200 is sent as 0x48,
            // 0x01.
            const auto pointer = (int) std::min<int64_t> (sixteenth, 16383);
            out.add (s.first, { songPosition, (uint8_t) (pointer & 0x7f), (uint8_t) ((pointer >> 7) & 0x7f) });
            out.add (s.first, { continueMessage });
            running = true;
            startPending = false;
            nextPulse = sixteenth * 6;
        }
        mode = Mode::playing;
    }

    for (;;)
    {
        const auto t = timeline.songTimeAtQuarter ((double) nextPulse / 24.0);
        const auto at = sampleIn ((t - s.songTime) / s.secondsPerSample, s.length);
        if (at < 0)
            break;
        // Start is added ahead of the clock on the same sample, because a follower takes the first
        // clock after Start as the song's beginning.
        if (nextPulse == 0 && startPending)
        {
            out.add (s.first + at, { start });
            running = true;
            startPending = false;
        }
        out.add (s.first + at, { clock });
        ++nextPulse;
    }
}

//==============================================================================
double MtcGenerator::framesPerSecond (Rate r) noexcept
{
    switch (r)
    {
        case Rate::fps24: return 24.0;
        case Rate::fps25: return 25.0;
        case Rate::fps2997drop: return 30000.0 / 1001.0;
        case Rate::fps30: break;
    }
    return 30.0;
}

std::array<int, 4> MtcGenerator::labelOf (int64_t frame, Rate r) noexcept
{
    int64_t label = std::max<int64_t> (0, frame);
    int nominal = (int) std::lround (framesPerSecond (r));
    if (r == Rate::fps2997drop)
    {
        // Frames 0 and 1 of every minute but each tenth are skipped in the labels.
        nominal = 30;
        // Ten minutes hold 17982 frames (18000 labels less 9 x 2), and a minute with skipped
        // labels holds 1798. Frame 1799 stays 00:00:59:29, frame 1800 gains 2 and becomes
        // 00:01:00:02, and frame 17982 gains 18 and becomes 00:10:00:00.
        const auto tens = label / 17982, rest = label % 17982;
        label += 18 * tens + (rest > 1 ? 2 * ((rest - 2) / 1798) : 0);
    }
    const auto perHour = (int64_t) nominal * 3600;
    return { (int) ((label / perHour) % 24), (int) ((label / ((int64_t) nominal * 60)) % 60), (int) ((label / nominal) % 60),
             (int) (label % nominal) };
}

void MtcGenerator::setRate (Rate r) noexcept
{
    if (r != rate)
        playing = false; // the next block locates afresh at the new rate
    rate = r;
}

void MtcGenerator::fullFrame (int64_t sample, int64_t frame, SyncMessageBuffer& out) const noexcept
{
    const auto l = labelOf (frame, rate);
    // The hour needs five bits at most, which leaves bits 5 and 6 for the rate: hour 1 at 25 fps
    // is 0x21.
    const uint8_t bytes[] = { 0xf0, 0x7f, 0x7f, 0x01, 0x01, (uint8_t) (((int) rate << 5) | l[0]), (uint8_t) l[1], (uint8_t) l[2],
                              (uint8_t) l[3], 0xf7 };
    out.add (sample, bytes, (int) sizeof (bytes));
}

void MtcGenerator::quarterFrame (int64_t sample, int64_t index, SyncMessageBuffer& out) const noexcept
{
    // Pieces 0 to 7 carry the frame that piece 0 began, two frames before the cycle's end.
    const auto piece = (int) (index % 8);
    // Eight pieces span two frames but must describe one label, so the index goes back to its
    // cycle's start: index 13 is piece 5 of frame (13 - 5) / 4 = 2.
    const auto l = labelOf ((index - piece) / 4, rate);
    int nibble = 0;
    switch (piece)
    {
        case 0: nibble = l[3] & 0x0f; break;
        case 1: nibble = (l[3] >> 4) & 0x01; break;
        case 2: nibble = l[2] & 0x0f; break;
        case 3: nibble = (l[2] >> 4) & 0x03; break;
        case 4: nibble = l[1] & 0x0f; break;
        case 5: nibble = (l[1] >> 4) & 0x03; break;
        case 6: nibble = l[0] & 0x0f; break;
        // The rate sits above the hour's top bit: 30 fps at hour 20 gives 7, and the data byte is
        // 0x77.
        default: nibble = ((int) rate << 1) | ((l[0] >> 4) & 0x01); break;
    }
    out.add (sample, { 0xf1, (uint8_t) ((piece << 4) | nibble) });
}

void MtcGenerator::play (const SongStretch& s, SyncMessageBuffer& out) noexcept
{
    if (s.length <= 0 || ! (s.secondsPerSample > 0.0))
        return;
    const auto fps = framesPerSecond (rate);
    const auto x0 = s.songTime + offset;
    if (s.locate || ! playing)
    {
        if (x0 >= 0.0)
            fullFrame (s.first, (int64_t) std::floor (x0 * fps + onGrid), out);
        // Rounded up, so the quarter frames may begin inside a cycle: 0.1 s at 25 fps is frame
        // 2.5, the full frame says 2, and quarter 10 (piece 2 of frame 2) follows. A negative x0
        // waits at quarter 0.
        nextQuarter = std::max<int64_t> (0, (int64_t) std::ceil (x0 * fps * 4.0 - onGrid));
        playing = true;
    }

    for (;;)
    {
        // Computed from the index each time, so a rate such as 30000/1001 gathers no error.
        const auto x = (double) nextQuarter / (fps * 4.0);
        const auto at = sampleIn ((x - x0) / s.secondsPerSample, s.length);
        if (at < 0)
            break;
        quarterFrame (s.first + at, nextQuarter, out);
        ++nextQuarter;
    }
}
} // namespace quorvelle
