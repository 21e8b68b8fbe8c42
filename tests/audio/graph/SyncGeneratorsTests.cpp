// MIDI clock and MIDI timecode as a follower reads them: the messages of a scripted transport
// (starts, stops, seeks, loop wraps inside a block, the next song, a count) are decoded the way a
// drum machine or a video server does, and every pulse and every timecode is checked against the
// sample where the beat map (or the song time) puts it.
#include "audio/graph/SyncGenerators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quorvelle;

namespace
{
// Device samples per second throughout. Figures in the tests rest on it: a beat at 120 lasts 24000
// samples, a clock pulse 1000.
constexpr double rate = 48000.0;

// A song: its beat times (all in 4/4 from a downbeat), or a constant tempo when there are none.
struct SongShape
{
    // In seconds and ascending; pulseTime needs at least two of them to have an interval to read
    // from, and falls back on `bpm` with fewer.
    std::vector<double> beats;
    // A scripted count takes its pulse from this value even when the song has beats, and ramp()
    // leaves it at 120.
    double bpm = 120.0;
};

// The song time of pulse `pulse` (24ths of a quarter from the first beat), worked out from the
// beats alone: linear between two beats, at the nearest interval's pace beyond them.
double pulseTime (const SongShape& song, int64_t pulse)
{
    // At 120, pulse 48 is two quarters in: 48 / 24 * 60 / 120 = 1.0 s.
    if (song.beats.size() < 2)
        return (double) pulse / 24.0 * 60.0 / song.bpm;
    const auto n = (int64_t) song.beats.size();
    // Held to n - 2 so that beat b + 1 exists. Past the last beat `frac` then grows above 1 and
    // extends the last interval; before the first beat it is negative and extends the first one
    // backwards. With beats at 0, 0.5 and 1.0, pulse 60 gives b = 1, frac = 1.5 and so 1.25 s.
    const auto b = std::clamp<int64_t> ((int64_t) std::floor ((double) pulse / 24.0), 0, n - 2);
    const auto frac = ((double) pulse - (double) b * 24.0) / 24.0;
    return song.beats[(size_t) b] + frac * (song.beats[(size_t) b + 1] - song.beats[(size_t) b]);
}

// A tempo ramp: beats from `fromBpm` to `toBpm` over `count` beats, then steady.
SongShape ramp (double fromBpm, double toBpm, int count, int steady)
{
    SongShape song;
    double t = 0.0;
    for (int i = 0; i < count + steady; ++i)
    {
        song.beats.push_back (t);
        // The tempo holds for one whole beat and changes at the next, and `toBpm` itself is first
        // used on beat `count`. From 90 to 150 over 32 beats, beat 16 runs at 120.
        const auto bpm = i < count ? fromBpm + (toBpm - fromBpm) * i / count : toBpm;
        t += 60.0 / bpm;
    }
    return song;
}

// Builds the generator's view of the song from the same beats that pulseTime reads, so the two can
// be compared. Beat numbers cycle 1, 2, 3, 4; a song without beats gets an empty map and relies on
// the bpm passed to bind().
SongTimingRecords recordsFor (const SongShape& song)
{
    SongTimingRecords records;
    Beatmap map;
    map.beatTimes = song.beats;
    for (size_t i = 0; i < song.beats.size(); ++i)
        map.beatNumbers.push_back ((int32_t) (i % 4) + 1);
    records.replaceBeatmap (map);
    return records;
}

// What happens at a device sample.
struct Step
{
    // A seek keeps the play state as it is; `nextSong` goes to song time 0 of the following song
    // and wraps to the first after the last.
    enum Kind { play, stop, seek, nextSong, count } kind;
    // Steps must be listed in ascending order, as the runner only looks at the next one. Steps at
    // the same sample are applied in the order they are listed.
    int64_t sample;
    double songTime = 0.0;      // play, seek
    int64_t countSamples = 0;   // count: its length (the song then plays from 0)
};

// A run of samples played without a break at one pace: sample `first + n` is at song time
// `songTime + n * secondsPerSample`. The readers use it to turn a message's stamp back into song
// time.
struct Stretch
{
    int64_t first;
    int length;
    double songTime, secondsPerSample;
    int song;
};

// What the generators sent, beside the record of what was playing when, which the readers check it
// against.
struct Run
{
    std::vector<platform::StampedMidiMessage> messages;
    std::vector<Stretch> stretches;
    int lastSong = 0;
    // Song time just after the last sample played, in the song `lastSong`.
    double endTime = 0.0;
};

// Plays the script block by block through both generators.
Run runScript (const std::vector<SongShape>& songs, double tempoRatio, int block, int64_t total, const std::vector<Step>& steps,
               bool mtc, MtcGenerator::Rate mtcRate = MtcGenerator::Rate::fps25, double mtcOffset = 0.0)
{
    std::vector<SongTimingRecords> records;
    for (const auto& s : songs)
        records.push_back (recordsFor (s));
    std::vector<SyncTimeline> timelines (songs.size());

    // Both live for the whole script, since a follower's place has to carry over from block to
    // block.
    MidiClockGenerator clock;
    MtcGenerator timecode;
    timecode.setRate (mtcRate);
    timecode.setOffsetSeconds (mtcOffset);
    SyncMessageBuffer out;
    Run run;

    bool playing = false, locate = false, counting = false, countBegins = false;
    int64_t countLeft = 0;
    double songTime = 0.0;
    int song = 0;
    // Song seconds that pass per device sample: a ratio of 1.2 moves the song on 1.2 s for each
    // 48000 samples.
    const double sps = tempoRatio / rate;
    size_t next = 0;

    // Blocks are run whole, so playback can pass `total`: 480000 samples in blocks of 512 make 938
    // blocks, or 480256 samples.
    for (int64_t b = 0; b < total; b += block)
    {
        out.clear();
        for (size_t i = 0; i < songs.size(); ++i)
            timelines[i].bind (records[i], songs[i].bpm);
        int64_t at = b;
        const int64_t end = b + block;
        while (at < end)
        {
            // A loop rather than a test, so that several steps on one sample all take effect
            // before any of it is played.
            while (next < steps.size() && steps[next].sample == at)
            {
                const auto& step = steps[next++];
                switch (step.kind)
                {
                    case Step::play: playing = true; locate = true; songTime = step.songTime; break;
                    case Step::stop:
                        playing = false;
                        clock.halt (at, out);
                        timecode.halt();
                        break;
                    case Step::seek: songTime = step.songTime; locate = true; break;
                    case Step::nextSong: song = (song + 1) % (int) songs.size(); songTime = 0.0; locate = true; break;
                    case Step::count: counting = countBegins = true; countLeft = step.countSamples; playing = false; break;
                }
            }
            // Cuts the block at the next step, which puts that step on its exact sample rather
            // than on a block edge.
            int64_t until = end;
            if (next < steps.size() && steps[next].sample < until)
                until = steps[next].sample;
            if (counting)
            {
                const auto len = (int) std::min<int64_t> (until - at, countLeft);
                // Samples between count pulses, at the live tempo: 60 / 120 / 24 * 48000 = 1000 at
                // 120 and a ratio of 1.
                const double pulse = 60.0 / (songs[(size_t) song].bpm * tempoRatio) / 24.0 * rate;
                clock.count (at, len, pulse, countBegins, out);
                countBegins = false;
                countLeft -= len;
                at += len;
                // The song takes over on the sample after the count, in the same block if there is
                // room. A count of 96000 samples from 0 ends 256 samples into a block of 512, and
                // the other 256 are played as song.
                if (countLeft == 0)
                {
                    counting = false;
                    playing = true;
                    locate = true;
                    songTime = 0.0;
                }
                // Goes back to the top so that a step due at the new place is applied before
                // playback goes on.
                continue;
            }
            const auto len = (int) (until - at);
            if (playing)
            {
                // `locate` marks a jump and goes with the first stretch after it only; it is
                // cleared below once the generators have seen it. A jump made while stopped stays
                // pending until playback.
                const SongStretch s { at, len, songTime, sps, locate };
                clock.play (timelines[(size_t) song], s, out);
                if (mtc)
                    timecode.play (s, out);
                run.stretches.push_back ({ at, len, songTime, sps, song });
                songTime += len * sps;
                locate = false;
            }
            // Reached when stopped too: time passes with no stretch recorded, so a message stamped
            // there has nothing to match.
            at = until;
        }
        for (int i = 0; i < out.count; ++i)
            run.messages.push_back (out.items[(size_t) i]);
    }
    run.lastSong = song;
    run.endTime = songTime;
    return run;
}

// The stretch that was playing at `sample`, or null during a stop or a count. Stretches don't
// overlap, so at most one matches. The pointer is into `run` and lasts as long as its vector is
// left alone.
const Stretch* stretchAt (const Run& run, int64_t sample)
{
    const Stretch* found = nullptr;
    for (const auto& s : run.stretches)
        if (s.first <= sample && sample < s.first + s.length)
            found = &s;
    return found;
}

struct ClockReading
{
    // `preRollPulses` are those received while not running, as in a count; they move no position
    // and are not checked.
    int checkedPulses = 0, starts = 0, continues = 0, stops = 0, preRollPulses = 0;
    int64_t position = 0; // the follower's next pulse at the end
    bool running = false;
    std::vector<std::string> faults;
};

// Decodes the clock as a follower does and checks each counted pulse against the beat map.
ClockReading readClock (const Run& run, const std::vector<SongShape>& songs)
{
    ClockReading r;
    int64_t lastStamp = -1;
    // The position is the number of the next pulse due, so one missing or extra pulse puts every
    // later one off its expected sample until the next Start or song position.
    for (const auto& m : run.messages)
    {
        if (m.sample < lastStamp)
            r.faults.push_back ("out of order at " + std::to_string (m.sample));
        lastStamp = m.sample;
        switch (m.bytes[0])
        {
            case MidiClockGenerator::start: r.running = true; r.position = 0; ++r.starts; break;
            case MidiClockGenerator::continueMessage: r.running = true; ++r.continues; break;
            case MidiClockGenerator::stop: r.running = false; ++r.stops; break;
            case MidiClockGenerator::songPosition:
                if (r.running)
                    r.faults.push_back ("song position while running at " + std::to_string (m.sample));
                // The pointer counts sixteenths of 6 pulses each, as 14 bits with the low seven
                // first: 9 gives pulse 54, or 2.25 quarters.
                r.position = 6 * (m.bytes[1] | (m.bytes[2] << 7));
                break;
            case MidiClockGenerator::clock:
            {
                if (! r.running)
                {
                    ++r.preRollPulses;
                    break;
                }
                const auto* s = stretchAt (run, m.sample);
                if (s == nullptr)
                {
                    r.faults.push_back ("pulse outside playback at " + std::to_string (m.sample));
                    break;
                }
                const auto t = pulseTime (songs[(size_t) s->song], r.position);
                // The stretch's start plus the song time left to the pulse, in samples. For a song
                // at 120 played from 0, pulse 24 is at 0.5 s and so expected at sample 24000.
                const auto expected = (double) s->first + (t - s->songTime) / s->secondsPerSample;
                if (std::abs ((double) m.sample - expected) > 1.0)
                    r.faults.push_back ("pulse " + std::to_string (r.position) + " at " + std::to_string (m.sample) + ", expected "
                                        + std::to_string (expected));
                ++r.checkedPulses;
                ++r.position;
                break;
            }
            default: break;
        }
    }
    return r;
}

struct ClockCase
{
    // Becomes part of the generated test's name, so it has to be unique and hold only characters
    // googletest accepts there.
    const char* name;
    std::vector<SongShape> songs;
    double tempoRatio;
    int block;
    int64_t total;
    std::vector<Step> steps;
    // Messages expected over the whole script. A seek during playback costs one Stop and one
    // Continue, while a new song from its beginning gets a Stop and a Start.
    int starts, continues, stops;
};

// Lets googletest name the case in its output instead of dumping the bytes of the struct.
void PrintTo (const ClockCase& c, std::ostream* os) { *os << c.name; }

class MidiClockCases : public ::testing::TestWithParam<ClockCase>
{
};
} // namespace

TEST_P (MidiClockCases, EveryPulseLandsOnItsSampleAndFollowersKeepTheirPlace)
{
    const auto& c = GetParam();
    const auto run = runScript (c.songs, c.tempoRatio, c.block, c.total, c.steps, false);
    const auto r = readClock (run, c.songs);

    for (const auto& fault : r.faults)
        ADD_FAILURE() << fault;
    // Without a floor on the count, a generator that sent nothing would pass with no faults.
    EXPECT_GT (r.checkedPulses, 100);
    EXPECT_EQ (r.starts, c.starts);
    EXPECT_EQ (r.continues, c.continues);
    EXPECT_EQ (r.stops, c.stops);

    // No pulse missing at the end either: the follower stands on the last pulse before the end.
    if (r.running)
    {
        SyncTimeline timeline;
        auto records = recordsFor (c.songs[(size_t) run.lastSong]);
        timeline.bind (records, c.songs[(size_t) run.lastSong].bpm);
        const auto expected = timeline.quarterAt (run.endTime) * 24.0;
        // The steady case ends at 480256 samples, or 480.256 pulses. Pulses 0 to 480 have been
        // sent and the follower waits for 481, which is within the one pulse allowed.
        EXPECT_NEAR ((double) r.position, expected, 1.0);
    }
}

// The last three numbers of each case are its starts, continues and stops. The loop wraps and the
// hand-off are placed off the block grid: 200123 is 187 samples into a block of 256, and 300007 is
// 7 samples into a block of 480.
INSTANTIATE_TEST_SUITE_P (
    Cases, MidiClockCases,
    ::testing::Values (
        ClockCase { "steadyFromTheStart", { { {}, 120.0 } }, 1.0, 512, 480000, { { Step::play, 0, 0.0 } }, 1, 0, 0 },
        ClockCase { "tempoRampAtLiveTempo", { ramp (90.0, 150.0, 32, 40) }, 1.13, 441, 960000, { { Step::play, 0, 0.0 } }, 1, 0, 0 },
        ClockCase { "loopWrapInsideABlock",
                    { ramp (100.0, 130.0, 16, 60) },
                    1.0,
                    256,
                    700000,
                    { { Step::play, 0, 0.0 }, { Step::seek, 200123, 2.5 }, { Step::seek, 400077, 2.5 } },
                    1,
                    2,
                    2 },
        ClockCase { "seekWhileStoppedThenResume",
                    { ramp (120.0, 80.0, 24, 40) },
                    0.9,
                    512,
                    600000,
                    { { Step::play, 0, 0.0 }, { Step::stop, 150016 }, { Step::play, 200192, 7.31 }, { Step::stop, 400384 },
                      { Step::play, 450048, 7.31 } },
                    1,
                    2,
                    2 },
        ClockCase { "gaplessHandOffToTheNextSong",
                    { ramp (110.0, 125.0, 8, 40), { {}, 97.0 } },
                    1.0,
                    480,
                    700000,
                    { { Step::play, 0, 0.0 }, { Step::nextSong, 300007 } },
                    2,
                    0,
                    1 },
        ClockCase { "countThenSong", { ramp (100.0, 100.0, 4, 60) }, 1.2, 512, 500000,
                    { { Step::count, 1024, 0.0, (int64_t) std::llround (4 * 60.0 / 120.0 * rate) } }, 1, 0, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (MidiClock, ACountPulsesAtItsTempoAndTheSongStartsOnTheNextPulse)
{
    const std::vector<SongShape> songs { { {}, 120.0 } };
    const int64_t countLength = 4 * 24000; // four beats at 120
    const auto run = runScript (songs, 1.0, 512, 200000, { { Step::count, 0, 0.0, countLength } }, false);
    std::vector<int64_t> pulses;
    int64_t startAt = -1;
    for (const auto& m : run.messages)
    {
        if (m.bytes[0] == MidiClockGenerator::start)
            startAt = m.sample;
        // Only pulses ahead of the Start belong to the count; those after it are the song's.
        if (m.bytes[0] == MidiClockGenerator::clock && startAt < 0)
            pulses.push_back (m.sample);
    }
    // Four beats of 24. The pulse that would be the 97th falls on sample 96000, where the Start is
    // expected and the song's own pulse 0 takes its place.
    ASSERT_EQ (pulses.size(), 96u);
    for (size_t i = 0; i < pulses.size(); ++i)
        EXPECT_NEAR ((double) pulses[i], i * 1000.0, 1.0) << i;
    EXPECT_EQ (startAt, countLength);
}

TEST (MidiClock, ASongThatStartsMidBarGetsThePointerToTheNextSixteenth)
{
    const std::vector<SongShape> songs { { {}, 120.0 } };
    // 1.01 s at 120 = 2.02 quarters: the pointer names sixteenth 9 (2.25 quarters), the first pulse
    // after Continue lands there.
    const auto run = runScript (songs, 1.0, 512, 100000, { { Step::play, 0, 1.01 } }, false);
    // An assertion that ends the test, because the checks below index the first three messages.
    ASSERT_GE (run.messages.size(), 3u);
    EXPECT_EQ (run.messages[0].bytes[0], MidiClockGenerator::songPosition);
    EXPECT_EQ (run.messages[0].bytes[1], 9);
    EXPECT_EQ (run.messages[1].bytes[0], MidiClockGenerator::continueMessage);
    EXPECT_EQ (run.messages[2].bytes[0], MidiClockGenerator::clock);
    // Sixteenth 9 is at 1.125 s, which is 5520 samples after the start at 1.01 s. As this is the
    // third message, no clock may come between Continue and that sample.
    EXPECT_NEAR ((double) run.messages[2].sample, (1.125 - 1.01) * rate, 1.0);
}

//==============================================================================
namespace
{
struct TimecodeReading
{
    int cycles = 0, fullFrames = 0;
    double worstError = 0.0; // in frames
    std::vector<std::string> faults;
};

// SMPTE's count of a label: drop-frame labels skip frames 0 and 1 of each minute but every tenth.
int64_t frameOfLabel (int h, int m, int s, int f, MtcGenerator::Rate rateCode)
{
    const int nominal = rateCode == MtcGenerator::Rate::fps24 ? 24 : rateCode == MtcGenerator::Rate::fps25 ? 25 : 30;
    const int64_t minutes = h * 60 + m;
    // Counts as if no label were skipped, then takes off two for each minute begun except the
    // tenths. 00:01:00;02 gives 1802 - 2 = 1800, and 00:10:00;00 gives 18000 - 18 = 17982.
    int64_t frame = ((minutes * 60) + s) * nominal + f;
    if (rateCode == MtcGenerator::Rate::fps2997drop)
        frame -= 2 * (minutes - minutes / 10);
    return frame;
}

// Checks full frames against the song time at the stretch they are stamped on, and puts quarter
// frames together into cycles of eight whose time is compared with the song's at the last piece.
// Clock messages in the run are passed over.
TimecodeReading readTimecode (const Run& run, MtcGenerator::Rate rateCode, double offset)
{
    TimecodeReading r;
    const auto fps = MtcGenerator::framesPerSecond (rateCode);
    int pieces[8] {};
    // -1 accepts whichever piece comes next, at the beginning and again after a full frame, where
    // the sequence may restart.
    int expectedPiece = -1;
    int inOrder = 0; // pieces received in order since the last piece 0 (a cycle decodes at 8)
    for (const auto& m : run.messages)
    {
        if (m.bytes[0] == 0xf0 && m.size == 10)
        {
            ++r.fullFrames;
            expectedPiece = -1;
            inOrder = 0;
            // The hours byte carries the rate in bits 5 and 6 and the hour in the low five. The
            // comparison relies on the values of `Rate` being these codes.
            const auto code = (m.bytes[5] >> 5) & 3;
            if (code != (int) rateCode)
                r.faults.push_back ("full frame rate code " + std::to_string (code));
            const auto frame = frameOfLabel (m.bytes[5] & 0x1f, m.bytes[6], m.bytes[7], m.bytes[8], rateCode);
            const auto* s = stretchAt (run, m.sample);
            if (s == nullptr || s->first != m.sample)
                r.faults.push_back ("full frame away from a locate at " + std::to_string (m.sample));
            else if (frame != (int64_t) std::floor ((s->songTime + offset) * fps + 1.0e-6))
                r.faults.push_back ("full frame " + std::to_string (frame) + " at " + std::to_string (m.sample));
            continue;
        }
        if (m.bytes[0] != 0xf1)
            continue;
        const int piece = m.bytes[1] >> 4;
        if (expectedPiece >= 0 && piece != expectedPiece)
            r.faults.push_back ("piece " + std::to_string (piece) + " after " + std::to_string (expectedPiece - 1));
        expectedPiece = (piece + 1) % 8;
        pieces[piece] = m.bytes[1] & 0x0f;
        // Before piece n, n pieces must have come in order. Joining at piece 3 leaves the count at
        // 0 until the next piece 0, so a partial cycle is never decoded.
        inOrder = piece == 0 ? 1 : (inOrder == piece ? inOrder + 1 : 0);
        if (piece != 7 || inOrder != 8)
            continue;
        // Each field arrives low nibble first: 59 seconds is 11 in piece 2 and 3 in piece 3. Piece
        // 7 shares its nibble between the top bit of the hour and, above it, the rate code.
        const int f = pieces[0] | (pieces[1] << 4), s = pieces[2] | (pieces[3] << 4), mi = pieces[4] | (pieces[5] << 4);
        const int h = pieces[6] | ((pieces[7] & 1) << 4);
        if (((pieces[7] >> 1) & 3) != (int) rateCode)
            r.faults.push_back ("quarter frame rate code");
        // A follower takes the cycle's frame plus the two frames it took to arrive.
        const auto decoded = ((double) frameOfLabel (h, mi, s, f, rateCode) + 2.0) / fps;
        const auto* st = stretchAt (run, m.sample);
        if (st == nullptr)
        {
            r.faults.push_back ("quarter frame outside playback");
            continue;
        }
        // The offset is added because the timecode carries it too, so both sides are compared on
        // the follower's clock.
        const auto songNow = st->songTime + (double) (m.sample - st->first) * st->secondsPerSample + offset;
        const auto error = std::abs (decoded - songNow) * fps;
        r.worstError = std::max (r.worstError, error);
        ++r.cycles;
    }
    return r;
}

struct TimecodeCase
{
    const char* name;
    MtcGenerator::Rate rate;
    // The offset is in seconds added to song time: 3600 makes a song's beginning read as one hour.
    double offset, tempoRatio;
    std::vector<Step> steps;
};

void PrintTo (const TimecodeCase& c, std::ostream* os) { *os << c.name; }

class TimecodeCases : public ::testing::TestWithParam<TimecodeCase>
{
};
} // namespace

TEST_P (TimecodeCases, EveryTimecodeIsWithinAQuarterFrameOfSongTime)
{
    const auto& c = GetParam();
    const std::vector<SongShape> songs { { {}, 120.0 } };
    const auto run = runScript (songs, c.tempoRatio, 512, 48000 * 4, c.steps, true, c.rate, c.offset);
    const auto r = readTimecode (run, c.rate, c.offset);
    for (const auto& fault : r.faults)
        ADD_FAILURE() << fault;
    EXPECT_GT (r.cycles, 20);
    int locates = 0;
    // Each play or seek must send exactly one full frame, and a stop none.
    for (const auto& step : c.steps)
        locates += step.kind == Step::play || step.kind == Step::seek ? 1 : 0;
    EXPECT_EQ (r.fullFrames, locates);
    // A cycle's last piece leaves a quarter frame before the time it names; one sample of rounding.
    const auto fps = MtcGenerator::framesPerSecond (c.rate);
    // The last piece leaves 7 quarter frames after the first while the decoded time is 8 on, hence
    // 0.25. At 25 frames a second a sample is 25 / 48000, about 0.0005 of a frame.
    EXPECT_LE (r.worstError, 0.25 + fps / rate * 1.01);
}

// The seek at 96011 falls inside a block, and the fps30 case has a stopped gap in which any
// complete cycle would be reported as a fault.
INSTANTIATE_TEST_SUITE_P (
    Rates, TimecodeCases,
    ::testing::Values (
        TimecodeCase { "fps24", MtcGenerator::Rate::fps24, 0.0, 1.0, { { Step::play, 0, 3.3 }, { Step::seek, 96011, 30.0 } } },
        TimecodeCase { "fps25WithOffset", MtcGenerator::Rate::fps25, 3600.0, 1.1, { { Step::play, 0, 0.0 } } },
        // Across 00:00:59;29 to 00:01:00;02 (labels ;00 and ;01 skipped) and across minute 10 (kept).
        TimecodeCase { "fps2997DropFrame", MtcGenerator::Rate::fps2997drop, 0.0, 1.0,
                       { { Step::play, 0, 59.5 }, { Step::seek, 96000, 599.6 } } },
        TimecodeCase { "fps30", MtcGenerator::Rate::fps30, -1.0, 0.95, { { Step::play, 0, 2.0 }, { Step::stop, 60000 }, { Step::play, 90000, 10.0 } } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (MidiTimecode, DropFrameLabelsSkipTheFirstTwoFramesOfMostMinutes)
{
    using R = MtcGenerator::Rate;
    // The rows sit on either side of each kind of minute change: a minute that skips two labels, a
    // tenth minute that keeps them, and the full hour at 6 * 17982 = 107892 frames.
    const struct { int64_t frame; std::array<int, 4> label; } rows[] = {
        { 1799, { 0, 0, 59, 29 } }, { 1800, { 0, 1, 0, 2 } }, { 17981, { 0, 9, 59, 29 } }, { 17982, { 0, 10, 0, 0 } },
        { 17982 + 1800, { 0, 11, 0, 2 } }, { 107892, { 1, 0, 0, 0 } },
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ (MtcGenerator::labelOf (row.frame, R::fps2997drop), row.label) << row.frame;
        const auto& l = row.label;
        // Runs the row backwards through the decoder that readTimecode uses, so that the timecode
        // cases don't rest on an unchecked conversion.
        EXPECT_EQ (frameOfLabel (l[0], l[1], l[2], l[3], R::fps2997drop), row.frame);
    }
    // Without drop-frame the label is plain division: 3661 seconds is 1:01:01, with 7 frames over.
    EXPECT_EQ (MtcGenerator::labelOf (25 * 3661 + 7, R::fps25), (std::array<int, 4> { 1, 1, 1, 7 }));
}
