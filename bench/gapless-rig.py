#!/usr/bin/env python3
"""Gapless song changes under load on jackd's dummy backend, each change recorded and judged.

Two songs of eight stereo sine stems of 40 s each (every tone a multiple of 100 Hz, so a whole number
of periods in each 10 ms window at 48 kHz), song A at 44.1 kHz and 96 bpm, song B at 48 kHz and
132 bpm, one stem on each of eight instrument buses, loaded with `skipPeaks`. Each run starts its own
`jackd -d dummy -r 48000 -p 256` under a server name of its own, the program over stdio with a HOME
of its own (QUORVELLE_VERBOSE=1), count-in off, click and guide muted, LOAD_SONG A and PLAY; then, each
turn:
  PAUSE, wait for PLAYBACK_UPDATE not playing; SET_BPM +4 %, wait for the engine's "setBpm X (Orig: Y)"
  log line; RESUME, 3 s of play; the same back to the song's own tempo, 2 s of play;
  PRELOAD_SONG of the other song (whole), wait for PRELOAD_COMPLETE;
  jack_rec on quorvelle:out_1/out_2 for 8 s (counted once jack_lsp -c shows its connections);
  1 s later ACTIVATE_PRELOADED with autoPlay, wait for SESSION_LOADED, wait for the recording's end;
  judge the take.
Several runs go at once (each with its own JACK server), beside `stress-ng --vm 6 --vm-bytes 7g` and
`stress-ng --cpu 4`, in rounds until the total count of changes is reached.

The judge of a take, in 10 ms windows: the next song's first window is the first one its tones explain
alone. No window anywhere in the take may pass the song's own level (the sum of its stems' peaks, with
a margin) -- "noise"; from the next song's first window on no run of windows below a small fraction of
the song's RMS may last past 0.5 s, nor may the silence right before that window (the change's own
gap) -- "silence"; the stems have identical channels, so no window may hold left and right further
apart than a small tolerance -- "L!=R" (or "torn" when all such samples lie within at most two of
jackd's 256-frame cycles: the recorder reading a cycle while the program writes the next, seen
under load in jackd's asynchronous mode as a cycle's tail cleared on one channel a few samples
before the other; reported apart, and counted among the bad takes in the strict total). A take in which the next song never plays alone is "absent".
A turn in which the program refused to decode a stem (its memory reserve, under the stress) is set
aside and not counted.
With MALLOC_PERTURB_=N among the program's variables, the judge also counts the samples that hold the
float made of the byte N (glibc's fill of freed blocks) or N^0xff (its fill of fresh ones), as the
recorder writes them (see `pattern_ints`).

    python3 bench/gapless-rig.py [options]
    python3 bench/gapless-rig.py --self-test
    python3 bench/gapless-rig.py --judge take.wav --next A|B

Bad takes are kept (the WAV and the program's stderr since the turn began) in --out.
"""
import argparse
import array
import json
import math
import operator
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

DEVICE_RATE = 48000
WINDOW = DEVICE_RATE // 100            # 10 ms
CYCLE = 256                            # jackd's period: the take's frame 0 starts one
TORN_CYCLES = 2                        # at most this many cycles with L!=R: torn reads
STEM_LEVEL = 0.05                      # each sine's amplitude
STEM_SECONDS = 40
INSTRUMENTS = ["DRUMS", "BASS", "PIANO", "KEYS", "GUITAR_EL", "STRINGS", "VOCALS", "PAD"]
SONGS = {
    "A": {"id": "rig-song-a", "rate": 44100, "bpm": 96, "tones": [200, 300, 400, 500, 600, 700, 800, 900]},
    "B": {"id": "rig-song-b", "rate": 48000, "bpm": 132, "tones": [1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800]},
}
SONG_PEAK = STEM_LEVEL * 8                       # the sum of the stems' peaks
SONG_RMS = math.sqrt(8 * STEM_LEVEL ** 2 / 2)    # per channel
EVENT_TIMEOUT = 120
INT_SCALE = 2.0 ** 31


# ----------------------------------------------------------------------------------------------
# Reading takes

def read_take(path):
    """A 32-bit (or 16/24-bit) PCM WAV as two lists of floats (int / 2^31) and the raw int arrays."""
    try:
        with wave.open(path, "rb") as w:
            channels, width, frames = w.getnchannels(), w.getsampwidth(), w.getnframes()
            data = w.readframes(frames)
    except (wave.Error, EOFError):
        channels, width, data = read_riff(path)
    if width == 4:
        ints = array.array("i")
        ints.frombytes(data[: len(data) - len(data) % 4])
    elif width == 2:
        ints = array.array("h")
        ints.frombytes(data[: len(data) - len(data) % 2])
        ints = array.array("i", (x << 16 for x in ints))
    elif width == 3:
        ints = array.array("i", (int.from_bytes(data[i:i + 3], "little", signed=True) << 8
                                 for i in range(0, len(data) - 2, 3)))
    else:
        raise ValueError(f"{path}: {width}-byte samples")
    if sys.byteorder != "little":
        ints.byteswap()
    frames = len(ints) // channels
    left_i = ints[0:frames * channels:channels]
    right_i = ints[1:frames * channels:channels] if channels > 1 else left_i
    scale = 1.0 / INT_SCALE
    return [x * scale for x in left_i], [x * scale for x in right_i], left_i, right_i


def read_riff(path):
    """The fmt and data of a WAV the wave module refuses (an extensible header, a size left unset by a
    recorder that was stopped)."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, channels, width = 12, None, None
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        body = blob[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            channels = struct.unpack("<H", body[2:4])[0]
            width = struct.unpack("<H", body[14:16])[0] // 8
        elif tag == b"data":
            return channels, width, blob[pos + 8:] if size in (0, 0xFFFFFFFF) else body
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


# ----------------------------------------------------------------------------------------------
# The perturb pattern

def float_of_byte(b):
    return struct.unpack("<f", bytes([b] * 4))[0]


def recorded_int(value):
    """The int a float sample becomes in jack_rec's 32-bit file, or None when it cannot be told apart.
    Seen with a JACK client of known values (Debian 12's jack_rec and libsndfile): a value is scaled by
    2^31 and rounded; every value whose product leaves the int range (anything at or past full scale,
    +1.0 included, and NaN and infinities) is written as -2^31; a value below 2^-32 is written as 0."""
    if not math.isfinite(value):
        return None
    scaled = struct.unpack("<f", struct.pack("<f", max(-3e38, min(3e38, value * INT_SCALE))))[0]
    if not -INT_SCALE <= scaled < INT_SCALE:
        return None
    rounded = int(round(scaled))
    return rounded if rounded != 0 else None


def pattern_ints(perturb):
    """(label, float value, recorded int or None) for MALLOC_PERTURB_=perturb: glibc fills a freed block
    with the byte, a fresh one with the byte ^ 0xff."""
    out = []
    for label, byte in (("freed", perturb & 0xFF), ("fresh", (perturb ^ 0xFF) & 0xFF)):
        value = float_of_byte(byte)
        out.append((label, value, recorded_int(value)))
    return out


# ----------------------------------------------------------------------------------------------
# The judge

class Tables:
    """Sine and cosine of each tone over one window (every tone is whole periods in it)."""

    def __init__(self, tones):
        self.tones = tones
        self.cos = [[math.cos(2 * math.pi * hz * i / DEVICE_RATE) for i in range(WINDOW)] for hz in tones]
        self.sin = [[math.sin(2 * math.pi * hz * i / DEVICE_RATE) for i in range(WINDOW)] for hz in tones]

    def energy(self, samples):
        """The mean energy the tones explain in one window (sum of amplitude^2 / 2)."""
        total = 0.0
        for c, s in zip(self.cos, self.sin):
            re_ = sum(map(operator.mul, samples, c))
            im_ = sum(map(operator.mul, samples, s))
            amp = 2.0 * math.sqrt(re_ * re_ + im_ * im_) / WINDOW
            total += amp * amp / 2.0
        return total


_TABLES = {}


def tables_for(key):
    if key not in _TABLES:
        _TABLES[key] = Tables(SONGS[key]["tones"])
    return _TABLES[key]


class Verdict:
    def __init__(self):
        self.kinds = []
        self.first_song_s = None
        self.gap_s = 0.0
        self.longest_silence_s = 0.0
        self.silent_after_s = 0.0
        self.peak = 0.0
        self.loud_windows = []
        self.max_lr = 0.0
        self.lr_windows = []
        self.lr_cycles = 0
        self.pattern = {}          # label -> (samples, [window seconds])
        self.overflow = 0          # samples written as -2^31: a value at or past full scale, or not finite
        self.notes = []

    @property
    def bad(self):
        return bool(self.kinds)

    @property
    def bad_beyond_torn(self):
        return any(k != "torn" for k in self.kinds)

    def line(self):
        pattern = ""
        if self.pattern:
            pattern = " pattern " + ",".join(f"{k}:{n}" for k, (n, _) in self.pattern.items())
        first = f"{self.first_song_s:.2f} s" if self.first_song_s is not None else "never"
        return (f"song from {first}, gap {self.gap_s:.2f} s, longest silence {self.longest_silence_s:.2f} s, "
                f"peak {self.peak:.3f}, max|L-R| {self.max_lr:.5f}, at -2^31 {self.overflow}{pattern} -> "
                + ("BAD " + "+".join(self.kinds) if self.bad else "ok")
                + (" (" + "; ".join(self.notes) + ")" if self.notes else ""))


def judge(left, right, next_key, peak_limit, silence_fraction=0.05, lr_tolerance=1e-4, max_silence_s=0.5,
          left_i=None, right_i=None, patterns=()):
    """Judges one take (floats from -1 to 1 at 48 kHz) of a change to song `next_key`."""
    v = Verdict()
    n = min(len(left), len(right)) // WINDOW
    if n == 0:
        v.kinds.append("absent")
        v.notes.append("empty take")
        return v
    tab = tables_for(next_key)
    silence_ms = (silence_fraction * SONG_RMS) ** 2
    # The sound begins where the recorder's connections were made: jack_rec connects its two inputs
    # one after the other, so a cycle or two may hold the first channel alone.
    def first_sound(chan):
        return next((i for i, x in enumerate(chan) if x != 0.0), len(chan))
    start = min(n, -(-max(first_sound(left), first_sound(right)) // WINDOW))
    silent = [False] * n
    first = None
    for w in range(start, n):
        a, b = w * WINDOW, (w + 1) * WINDOW
        lw, rw = left[a:b], right[a:b]
        pk = max(max(lw), -min(lw), max(rw), -min(rw))
        v.peak = max(v.peak, pk)
        if pk > peak_limit:
            v.loud_windows.append(w)
        lr = max(map(abs, map(operator.sub, lw, rw)))
        v.max_lr = max(v.max_lr, lr)
        if lr > lr_tolerance:
            v.lr_windows.append(w)
        ms = (sum(map(operator.mul, lw, lw)) + sum(map(operator.mul, rw, rw))) / (2 * WINDOW)
        silent[w] = ms < silence_ms
        if first is None and ms > (0.3 * SONG_RMS) ** 2 and ms < (1.5 * SONG_RMS) ** 2:
            # The next song alone: its tones explain all but 10 % of the window (both channels).
            if tab.energy(lw) >= 0.9 * sum(map(operator.mul, lw, lw)) / WINDOW and \
                    tab.energy(rw) >= 0.9 * sum(map(operator.mul, rw, rw)) / WINDOW:
                first = w
    sec = WINDOW / DEVICE_RATE
    if first is None:
        v.kinds.append("absent")
        # Judge the silence over the sound of the take instead.
        first_for_silence = start
    else:
        v.first_song_s = first * sec
        gap = 0
        w = first - 1
        while w >= start and silent[w]:
            gap += 1
            w -= 1
        v.gap_s = gap * sec
        first_for_silence = first
    run = longest = total = 0
    for w in range(first_for_silence, n):
        if silent[w]:
            run += 1
            total += 1
            longest = max(longest, run)
        else:
            run = 0
    v.longest_silence_s = longest * sec
    v.silent_after_s = total * sec
    if v.loud_windows:
        v.kinds.append("noise")
        v.notes.append(f"{len(v.loud_windows)} windows above {peak_limit:.3f}, first at {v.loud_windows[0] * sec:.2f} s")
    if v.gap_s > max_silence_s or v.longest_silence_s > max_silence_s or v.silent_after_s > max_silence_s:
        v.kinds.append("silence")
        v.notes.append(f"gap {v.gap_s:.2f} s at the change, {v.silent_after_s:.2f} s silent after the song began")
    if v.lr_windows:
        # The JACK cycles (of CYCLE frames from the take's first frame) that hold the differences.
        cycles = sorted({i // CYCLE for w in v.lr_windows for i in range(w * WINDOW, (w + 1) * WINDOW)
                         if abs(left[i] - right[i]) > lr_tolerance})
        v.lr_cycles = len(cycles)
        where = f"{len(v.lr_windows)} windows with L!=R in {len(cycles)} JACK cycles, first at {v.lr_windows[0] * sec:.3f} s"
        if len(cycles) <= TORN_CYCLES:
            # A cycle read by the recorder while the program was already writing the next one
            # (jackd's asynchronous mode on a loaded machine): the cycle's tail shows the other
            # channel's new block (often its clearing, zeros up to the cycle's end) a few samples
            # apart. Kept apart from a program's own L!=R, which lasts.
            v.kinds.append("torn")
            v.notes.append(where + " (torn cycles)")
        else:
            v.kinds.append("L!=R")
            v.notes.append(where)
    if left_i is not None:
        v.overflow = left_i.count(-2 ** 31) + right_i.count(-2 ** 31)
    if patterns and left_i is not None:
        for label, value, rec in patterns:
            if rec is None:
                continue
            count, windows = 0, set()
            for chan in (left_i, right_i):
                for i, x in enumerate(chan):
                    if abs(x - rec) <= 1:
                        count += 1
                        windows.add(i // WINDOW)
            v.pattern[label] = (count, sorted(windows))
            if count:
                v.notes.append(f"{count} samples of the {label} pattern {value:.6g} in windows at "
                               + ",".join(f"{w * sec:.2f}" for w in sorted(windows)[:8]) + (" ..." if len(windows) > 8 else ""))
    return v


# ----------------------------------------------------------------------------------------------
# Self-test: synthetic takes the judge must pass or flag

def song_window(key, level=STEM_LEVEL):
    return [sum(level * math.sin(2 * math.pi * hz * i / DEVICE_RATE + k) for k, hz in enumerate(SONGS[key]["tones"]))
            for i in range(WINDOW)]


def synthetic_take(prev_key, next_key, seconds=8.0, change_s=1.3, lead_zeros_s=0.02):
    n = int(seconds * 100)
    pw, nw = song_window(prev_key), song_window(next_key)
    left = []
    for w in range(n):
        t = w / 100
        if t < lead_zeros_s:
            left.extend([0.0] * WINDOW)
        elif t < change_s:
            left.extend(pw)
        else:
            left.extend(nw)
    return left, list(left)


def write_take(path, left, right):
    ints = array.array("i")
    for a, b in zip(left, right):
        ints.append(max(-2 ** 31, min(2 ** 31 - 1, int(round(a * INT_SCALE)))))
        ints.append(max(-2 ** 31, min(2 ** 31 - 1, int(round(b * INT_SCALE)))))
    if sys.byteorder != "little":
        ints.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(4)
        w.setframerate(DEVICE_RATE)
        w.writeframes(ints.tobytes())


def self_test(args):
    rng = random.Random(82)
    folder = tempfile.mkdtemp(prefix="gapless-rig-selftest-")
    perturb = 63
    patterns = pattern_ints(perturb)
    freed_value = patterns[0][1]
    cases = []

    left, right = synthetic_take("A", "B")
    cases.append(("clean change A->B", "B", left, right, []))
    left, right = synthetic_take("B", "A")
    cases.append(("clean change B->A", "A", left, right, []))
    left, right = synthetic_take("A", "B")
    for i in range(int(4.0 * DEVICE_RATE), int(4.3 * DEVICE_RATE)):
        left[i] = rng.choice((-1, 1)) * rng.uniform(0.9, 0.999)
        right[i] = rng.choice((-1, 1)) * rng.uniform(0.9, 0.999)
    cases.append(("burst of full-scale noise at 4.0-4.3 s", "B", left, right, ["noise", "L!=R"]))
    left, right = synthetic_take("A", "B")
    # Full-scale blocks on both channels alike (L==R): noise alone.
    for i in range(int(5.0 * DEVICE_RATE), int(5.5 * DEVICE_RATE)):
        left[i] = right[i] = 0.975 if (i // WINDOW) % 2 == 0 else 0.0
    cases.append(("full-scale blocks alike on both channels at 5.0-5.5 s", "B", left, right, ["noise"]))
    left, right = synthetic_take("A", "B")
    for i in range(int(4.0 * DEVICE_RATE), int(6.0 * DEVICE_RATE)):
        left[i] = right[i] = 0.0
    cases.append(("2 s of silence at 4-6 s", "B", left, right, ["silence"]))
    left, right = synthetic_take("A", "B", change_s=2.1)
    for i in range(int(1.3 * DEVICE_RATE), int(2.1 * DEVICE_RATE)):
        left[i] = right[i] = 0.0
    cases.append(("0.8 s gap at the change", "B", left, right, ["silence"]))
    left, right = synthetic_take("A", "B")
    for i in range(int(5.0 * DEVICE_RATE), int(8.0 * DEVICE_RATE)):
        left[i] = right[i] = 0.0
    cases.append(("silence from 5 s to the end of the take", "B", left, right, ["silence"]))
    left, right = synthetic_take("A", "B")
    for i in range(int(3.0 * DEVICE_RATE), int(3.2 * DEVICE_RATE)):
        right[i] *= 0.9
    cases.append(("right channel 10 % lower at 3.0-3.2 s (L!=R, level normal)", "B", left, right, ["L!=R"]))
    left, right = synthetic_take("A", "B", lead_zeros_s=0.0)
    for i in range(CYCLE):
        right[i] = 0.0
    cases.append(("the recorder's second input connected a cycle after the first", "B", left, right, []))
    left, right = synthetic_take("A", "B")
    c = 1100 * CYCLE
    for i in range(c + 92, c + CYCLE):
        left[i] = 0.0
    for i in range(c + 99, c + CYCLE):
        right[i] = 0.0
    cases.append(("a torn cycle: its tail zero on L from sample 92, on R from 99", "B", left, right, ["torn"]))
    left, right = synthetic_take("A", "B")
    right = right[7:] + [0.0] * 7
    cases.append(("right channel 7 samples early (L!=R)", "B", left, right, ["L!=R"]))
    left, right = synthetic_take("A", "B")
    for i in range(int(2.0 * DEVICE_RATE), int(2.0 * DEVICE_RATE) + 512):
        left[i] = right[i] = -1.0
    cases.append(("512 samples past full scale as jack_rec writes them (-2^31) at 2.0 s", "B", left, right, ["noise"]))
    left, right = synthetic_take("A", "A")
    cases.append(("the next song never plays (the old one goes on)", "B", left, right, ["absent"]))
    left, right = synthetic_take("A", "B")
    for i in range(int(6.0 * DEVICE_RATE), int(6.0 * DEVICE_RATE) + 256):
        left[i] = right[i] = freed_value
    cases.append((f"256 samples of the freed pattern of MALLOC_PERTURB_={perturb} ({freed_value:.6f}) at 6.0 s", "B", left, right,
                  ["noise", "pattern"]))

    print(f"self-test: MALLOC_PERTURB_={perturb} patterns as jack_rec writes them: "
          + "; ".join(f"{lab} {val:.6g} -> {rec if rec is not None else 'not told apart (0 or -2^31)'}"
                      for lab, val, rec in patterns))
    failures = 0
    for name, next_key, left, right, expect in cases:
        path = os.path.join(folder, "take.wav")
        write_take(path, left, right)
        lf, rf, li, ri = read_take(path)
        v = judge(lf, rf, next_key, peak_limit=SONG_PEAK * args.margin, left_i=li, right_i=ri, patterns=patterns)
        got = set(v.kinds) | ({"pattern"} if any(n for n, _ in v.pattern.values()) else set())
        ok = got == set(expect)
        failures += not ok
        print(f"  {'PASS' if ok else 'FAIL'} {name}: expected {'+'.join(expect) or 'ok'}; {v.line()}")
    shutil.rmtree(folder, ignore_errors=True)
    print(f"self-test: {len(cases) - failures} of {len(cases)} cases judged as expected")
    return 1 if failures else 0


# ----------------------------------------------------------------------------------------------
# The songs

def make_songs(folder, same_rate):
    jobs, files = [], {}
    for key, song in SONGS.items():
        rate = DEVICE_RATE if same_rate else song["rate"]
        files[key] = []
        for i, hz in enumerate(song["tones"]):
            path = os.path.join(folder, f"{song['id']}-{i}.wav")
            # Without dither: the two channels stay sample for sample alike.
            jobs.append(subprocess.Popen(["sox", "-D", "-n", "-r", str(rate), "-b", "16", "-c", "2", path, "synth",
                                          str(STEM_SECONDS), "sine", str(hz), "vol", str(STEM_LEVEL)]))
            files[key].append(path)
    if any(job.wait() != 0 for job in jobs):
        sys.exit("sox could not write the stems")
    return files


def song_line(action, key, files):
    song = SONGS[key]
    tracks = [{"id": f"{song['id']}-{i}", "name": f"{INSTRUMENTS[i]} {song['tones'][i]} Hz", "url": "file://" + path,
               "instrumentType": INSTRUMENTS[i]} for i, path in enumerate(files[key])]
    bars = int(STEM_SECONDS * song["bpm"] / 60 / 4)
    return json.dumps({"action": action, "songId": song["id"], "bpm": song["bpm"], "numBars": bars,
                       "timeSignature": [4, 4], "skipPeaks": True, "tracks": tracks}, separators=(",", ":"))


# ----------------------------------------------------------------------------------------------
# Processes

STARTED = {}          # pid -> description, every process the rig started and has not yet reaped
STARTED_LOCK = threading.Lock()


def spawn(argv, name, **kw):
    proc = subprocess.Popen(argv, **kw)
    with STARTED_LOCK:
        STARTED[proc.pid] = (name, proc)
    return proc


def reap(proc, term_timeout=10.0, group=False):
    """Ends one process the rig started, by its id (its process group when it leads one of its own)."""
    if proc.poll() is None:
        try:
            (os.killpg if group else os.kill)(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=term_timeout)
        except subprocess.TimeoutExpired:
            try:
                (os.killpg if group else os.kill)(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=30)
    elif group:
        # The leader has ended: nothing it left behind in its group may stay.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    with STARTED_LOCK:
        STARTED.pop(proc.pid, None)


def jack_env(server):
    env = dict(os.environ, JACK_DEFAULT_SERVER=server, JACK_NO_AUDIO_RESERVATION="1")
    return env


def run_tool(argv, env, timeout=20):
    try:
        proc = spawn(argv, argv[0], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    except OSError:
        return None
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        reap(proc)
        return None
    with STARTED_LOCK:
        STARTED.pop(proc.pid, None)
    return out if proc.returncode == 0 else None


def connected(lsp, port, to):
    lines = lsp.splitlines()
    for i, line in enumerate(lines):
        if line != port:
            continue
        j = i + 1
        while j < len(lines) and lines[j].startswith((" ", "\t")):
            if lines[j].strip() == to:
                return True
            j += 1
    return False


class Program:
    """The program over stdio: stdout lines parsed as events, stderr kept as lines with their times."""

    def __init__(self, argv, env):
        self.events, self.errors = [], []
        self.cond = threading.Condition()
        self.proc = spawn(argv, "quorvelle", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          text=True, bufsize=1, errors="replace", start_new_session=True)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True)]
        for r in self.readers:
            r.start()

    def _read(self, stream, parse):
        for line in stream:
            item = line
            if parse:
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(item, dict):
                    continue
            with self.cond:
                (self.events if parse else self.errors).append(item)
                self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def mark(self):
        with self.cond:
            return len(self.events), len(self.errors)

    def wait(self, what, start, predicate, timeout=EVENT_TIMEOUT):
        items = self.events if what == "event" else self.errors
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(items)):
                    if predicate(items[i]):
                        return items[i]
                start = max(start, len(items))
                left = end - time.monotonic()
                if left <= 0:
                    raise RunFailed(f"waited {timeout} s in vain for a {what} ({predicate.__doc__})")
                if self.proc.poll() is not None:
                    raise RunFailed(f"the program ended (exit {self.proc.returncode}) while waiting for {predicate.__doc__}")
                self.cond.wait(min(left, 0.5))

    def errors_since(self, start):
        with self.cond:
            return list(self.errors[start:])

    def stderr_since(self, start):
        with self.cond:
            return "".join(self.errors[start:])

    def close(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        reap(self.proc, group=True)
        for r in self.readers:
            r.join(timeout=10)


class RunFailed(Exception):
    pass


def action_is(name, song_id=None):
    def test(e):
        return e.get("action") == name and (song_id is None or e.get("songId") == song_id)
    test.__doc__ = f"{name} {song_id or ''}".strip()
    return test


def playing(flag):
    def test(e):
        return e.get("action") == "PLAYBACK_UPDATE" and bool(e.get("isPlaying")) == flag
    test.__doc__ = f"PLAYBACK_UPDATE isPlaying={flag}"
    return test


def stderr_has(text):
    def test(line):
        return text in line
    test.__doc__ = repr(text)
    return test


BPM_LINE = re.compile(r"AudioEngine: setBpm (\S+) \(Orig: (\S+)\)")


def bpm_taken(bpm):
    def test(line):
        m = BPM_LINE.search(line)
        return m is not None and abs(float(m.group(1)) - bpm) < 1e-6
    test.__doc__ = f"the log line 'AudioEngine: setBpm {bpm} (Orig: ...)'"
    return test


# ----------------------------------------------------------------------------------------------
# One run: its own jackd, HOME and program, `turns` changes

class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.changes = {}
        self.bad = {}
        self.kinds = {}
        self.loads = []
        self.kept = []
        self.failed_runs = []
        self.pattern_takes = 0
        self.refused = 0
        self.bad_beyond_torn = {}

    def add(self, label, verdict, load, kept):
        with self.lock:
            self.changes[label] = self.changes.get(label, 0) + 1
            self.loads.append(load)
            if any(n for n, _ in verdict.pattern.values()):
                self.pattern_takes += 1
            if verdict.bad_beyond_torn:
                self.bad_beyond_torn[label] = self.bad_beyond_torn.get(label, 0) + 1
            if verdict.bad:
                self.bad[label] = self.bad.get(label, 0) + 1
                for k in verdict.kinds:
                    self.kinds[(label, k)] = self.kinds.get((label, k), 0) + 1
                self.kept.append(kept)

    def total(self):
        with self.lock:
            return sum(self.changes.values())


PRINT_LOCK = threading.Lock()


def say(text):
    with PRINT_LOCK:
        print(text, flush=True)


def mem_available_gb():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) / 1024 / 1024
    except OSError:
        pass
    return float("nan")


def one_run(args, label, binary, tag, server, files, totals, stop_at):
    folder = tempfile.mkdtemp(prefix=f"gapless-rig-{tag}-")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    env = jack_env(server)
    jackd = program = None
    done = 0
    try:
        jlog = open(os.path.join(folder, "jackd.log"), "w")
        jargs = ["jackd", "-n", server, "-r", "-t", "10000"] + (["-S"] if args.sync else []) + \
                ["-d", "dummy", "-r", str(DEVICE_RATE), "-p", "256"]
        jackd = spawn(jargs, "jackd", env=env, stdout=jlog, stderr=subprocess.STDOUT)
        for _ in range(4):
            if run_tool(["jack_wait", "-s", server, "-w", "-t", "10"], env, 15) is not None:
                break
        else:
            raise RunFailed("jackd did not answer")

        penv = dict(env, HOME=home, QUORVELLE_VERBOSE="1")
        penv.pop("DISPLAY", None)
        for item in args.env:
            name, _, value = item.partition("=")
            penv[name] = value
        argv = (["nice", "-n", "19"] if args.nice else []) + [binary, "--bridge-stdio"]
        program = Program(argv, penv)
        program.wait("event", 0, action_is("BACKEND_READY"), 90)
        program.send('{"action":"SET_COUNT_IN","enabled":false}')
        program.send(json.dumps({"action": "SET_METRONOME_MUTE", "muted": not args.click}))
        program.send('{"action":"SET_GUIDE_MUTE","muted":true}')
        ev, _ = program.mark()
        program.send(song_line("LOAD_SONG", "A", files))
        loaded = program.wait("event", ev, action_is("SESSION_LOADED", SONGS["A"]["id"]))
        if loaded.get("trackCount") != len(files["A"]):
            raise RunFailed(f"song A loaded with {loaded.get('trackCount')} of {len(files['A'])} stems")
        ev, _ = program.mark()
        program.send('{"action":"TRANSPORT_CONTROL","command":"PLAY"}')
        program.wait("event", ev, playing(True))

        current = "A"
        patterns = []
        for item in args.env:
            if item.startswith("MALLOC_PERTURB_="):
                patterns = pattern_ints(int(item.split("=", 1)[1]))
        for turn in range(args.turns):
            if time.time() > stop_at:
                break
            nxt = "B" if current == "A" else "A"
            turn_ev, turn_err = program.mark()
            bpm0 = SONGS[current]["bpm"]
            if args.tempo:
                for bpm, play_s in ((round(bpm0 * 1.04, 2), 3.0), (bpm0, 2.0)):
                    ev, err = program.mark()
                    program.send('{"action":"TRANSPORT_CONTROL","command":"PAUSE"}')
                    program.wait("event", ev, playing(False))
                    program.send(json.dumps({"action": "SET_BPM", "bpm": bpm}))
                    program.wait("stderr", err, bpm_taken(bpm))
                    ev, _ = program.mark()
                    program.send('{"action":"TRANSPORT_CONTROL","command":"RESUME"}')
                    program.wait("event", ev, playing(True))
                    time.sleep(play_s)
            else:
                time.sleep(5.0)
            # Its stdout event goes to the typed bridge's peers; the engine's log line is the same moment.
            _, err = program.mark()
            program.send(song_line("PRELOAD_SONG", nxt, files))
            done_line = program.wait("stderr", err, stderr_has(f"AudioEngine: Preload complete for song: {SONGS[nxt]['id']} ("))
            m = re.search(r"\((\d+) tracks\)", done_line)
            preloaded = int(m.group(1)) if m else -1

            take = os.path.join(folder, f"take-{turn}.wav")
            t_spawn = time.time()
            rec = spawn(["jack_rec", "-b", "32", "-B", "1048576", "-f", take, "-d", str(args.take_seconds),
                         "quorvelle:out_1", "quorvelle:out_2"], "jack_rec", env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while True:
                lsp = run_tool(["jack_lsp", "-c"], env, 10)
                if lsp and connected(lsp, "quorvelle:out_1", "jackrec:input1") and connected(lsp, "quorvelle:out_2", "jackrec:input2"):
                    break
                if time.monotonic() > deadline or rec.poll() is not None:
                    reap(rec)
                    raise RunFailed("jack_rec's connections never showed")
                time.sleep(0.05)
            t_conn = time.time()
            time.sleep(max(0.0, t_conn + 1.0 - time.time()))
            ev, _ = program.mark()
            t_act = time.time()
            program.send(json.dumps({"action": "ACTIVATE_PRELOADED", "songId": SONGS[nxt]["id"], "autoPlay": True}))
            program.wait("event", ev, action_is("SESSION_LOADED", SONGS[nxt]["id"]))
            try:
                rec.wait(timeout=120)
            except subprocess.TimeoutExpired:
                reap(rec)
                raise RunFailed("jack_rec did not end")
            with STARTED_LOCK:
                STARTED.pop(rec.pid, None)
            load = os.getloadavg()[0]
            mem = mem_available_gb()

            # A stem the program refused to decode (its memory reserve under the stress) leaves a song
            # short of its stems: not a change under test, set aside.
            refused = sum("FAILED track" in line for line in program.errors_since(turn_err))
            if refused or preloaded != len(SONGS[nxt]["tones"]):
                with totals.lock:
                    totals.refused += 1
                say(f"[{label} {tag}] turn {turn:2d} {current}->{nxt} load {load:5.1f} mem {mem:4.1f}G: set aside, "
                    f"{refused} stems refused since the turn began, {preloaded} of 8 preloaded")
                os.remove(take)
                current = nxt
                continue

            lf, rf, li, ri = read_take(take)
            peak_limit = SONG_PEAK * args.margin + (args.click_peak if args.click else 0.0)
            v = judge(lf, rf, nxt, peak_limit, args.silence_fraction, args.lr_tolerance, 0.5, li, ri, patterns)
            kept = None
            if v.bad:
                os.makedirs(args.out, exist_ok=True)
                base = os.path.join(args.out, f"{label}-{tag}-turn{turn}-{current}to{nxt}")
                shutil.copy(take, base + ".wav")
                with open(base + ".log", "w") as f:
                    f.write(f"# {label} {binary} {tag} turn {turn} {current}->{nxt} load {load:.1f} "
                            f"MemAvailable {mem:.1f} GB\n# recorder spawned {t_spawn:.3f}, connected {t_conn:.3f}, "
                            f"ACTIVATE_PRELOADED {t_act:.3f} (wall clock); {v.line()}\n")
                    f.write(program.stderr_since(max(0, turn_err - 50)))
                kept = base + ".wav"
            totals.add(label, v, load, kept)
            say(f"[{label} {tag}] turn {turn:2d} {current}->{nxt} load {load:5.1f} mem {mem:4.1f}G "
                f"act~{t_act - t_spawn:4.2f}s: {v.line()}" + (f" kept {kept}" if kept else ""))
            os.remove(take)
            done += 1
            current = nxt
    except RunFailed as e:
        with totals.lock:
            totals.failed_runs.append(f"{label} {tag} after {done} turns: {e}")
        say(f"[{label} {tag}] RUN FAILED after {done} turns: {e}")
        if program is not None:
            os.makedirs(args.out, exist_ok=True)
            path = os.path.join(args.out, f"{label}-{tag}-failed.log")
            with open(path, "w") as f:
                f.write(program.stderr_since(0)[-200000:])
            say(f"[{label} {tag}] program stderr kept in {path}")
    finally:
        if program is not None:
            program.close()
        if jackd is not None:
            reap(jackd)
        shutil.rmtree(folder, ignore_errors=True)
    return done


# ----------------------------------------------------------------------------------------------

def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", default="build/quorvelle", help="the program's binary (default build/quorvelle)")
    p.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                   help="another build; the runs of each round take the programs in turn")
    p.add_argument("--runs", type=int, default=3, help="runs at once, each with its own JACK server (3)")
    p.add_argument("--turns", type=int, default=12, help="changes per run (12)")
    p.add_argument("--changes", type=int, default=36, help="rounds go on until this many changes (36)")
    p.add_argument("--until", default=None, metavar="HH:MM", help="start no round, and no turn, after this local time")
    p.add_argument("--no-stress", dest="stress", action="store_false", help="no stress-ng beside the runs")
    p.add_argument("--vm-bytes", default="7g", help="the memory stress-ng churns, shared by its 6 workers (7g)")
    p.add_argument("--same-rate", action="store_true", help="both songs at 48 kHz (default: A at 44.1 kHz)")
    p.add_argument("--no-tempo", dest="tempo", action="store_false", help="no tempo change at all")
    p.add_argument("--click", action="store_true", help="the click on (default muted)")
    p.add_argument("--click-peak", type=float, default=0.35, help="what the click may add to the level (0.35: it adds about 0.3)")
    p.add_argument("--nice", action="store_true", help="the program at nice 19")
    p.add_argument("--sync", action="store_true", help="jackd in synchronous mode (-S)")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="a variable for the program, e.g. MALLOC_PERTURB_=63 (the judge then counts its patterns)")
    p.add_argument("--take-seconds", type=int, default=8)
    p.add_argument("--margin", type=float, default=1.25, help="the level's margin (1.25 of the stems' summed peaks)")
    p.add_argument("--silence-fraction", type=float, default=0.05, help="silent below this fraction of the song's RMS")
    p.add_argument("--lr-tolerance", type=float, default=1e-4)
    p.add_argument("--out", default=None, help="where bad takes are kept (default $TMPDIR/gapless-rig-TIME)")
    p.add_argument("--self-test", action="store_true", help="judge synthetic takes and exit")
    p.add_argument("--judge", metavar="WAV", help="judge one recorded take and exit (with --next)")
    p.add_argument("--next", choices=["A", "B"], help="the song the take changes to")
    args = p.parse_args()
    if args.out is None:
        args.out = os.path.join(tempfile.gettempdir(), "gapless-rig-" + time.strftime("%Y%m%d-%H%M%S"))
    return args


def main():
    args = parse_args()
    if args.self_test:
        sys.exit(self_test(args))
    if args.judge:
        lf, rf, li, ri = read_take(args.judge)
        patterns = []
        for item in args.env:
            if item.startswith("MALLOC_PERTURB_="):
                patterns = pattern_ints(int(item.split("=", 1)[1]))
        v = judge(lf, rf, args.next or "B", SONG_PEAK * args.margin + (args.click_peak if args.click else 0.0),
                  args.silence_fraction, args.lr_tolerance, 0.5, li, ri, patterns)
        print(f"{args.judge}: {v.line()}")
        sys.exit(1 if v.bad else 0)

    programs = [("main", os.path.abspath(args.program))]
    for extra in args.also:
        lab, _, path = extra.partition("=")
        programs.append((lab, os.path.abspath(path)))
    for _, path in programs:
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path}")
    stop_at = float("inf")
    if args.until:
        hh, mm = (int(x) for x in args.until.split(":"))
        now = time.localtime()
        stop_at = time.mktime(now[:3] + (hh, mm, 0) + now[6:])

    folder = tempfile.mkdtemp(prefix="gapless-rig-songs-")
    stress = []
    totals = Totals()
    began = time.time()
    try:
        files = make_songs(folder, args.same_rate)
        variant = ("both songs at 48 kHz" if args.same_rate else "A at 44.1 kHz, B at 48 kHz") + \
                  (", live-stretched (+4 % and back)" if args.tempo else ", no tempo change") + \
                  (", click on" if args.click else ", click muted") + (", program at nice 19" if args.nice else "") + \
                  (", env " + " ".join(args.env) if args.env else "") + (", jackd -S" if args.sync else "")
        say(f"gapless rig: {variant}; {args.runs} runs at once of {args.turns} turns until {args.changes} changes"
            + (f" or {args.until}" if args.until else "") + (f"; stress-ng --vm 6 --vm-bytes {args.vm_bytes} and --cpu 4" if args.stress else "; no stress")
            + f"; programs: " + ", ".join(f"{l}={p}" for l, p in programs) + f"; bad takes kept in {args.out}")
        if args.stress:
            for argv in (["stress-ng", "--vm", "6", "--vm-bytes", args.vm_bytes], ["stress-ng", "--cpu", "4"]):
                stress.append(spawn(argv, "stress-ng", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True))
        rnd = empty_rounds = 0
        while totals.total() < args.changes and time.time() < stop_at:
            before = totals.total()
            threads = []
            for slot in range(args.runs):
                label, binary = programs[(rnd * args.runs + slot) % len(programs)]
                tag = f"r{rnd}s{slot}"
                server = f"gapless-rig-{os.getpid()}-{tag}"
                t = threading.Thread(target=one_run, args=(args, label, binary, tag, server, files, totals, stop_at))
                t.start()
                threads.append(t)
                time.sleep(1.0)
            for t in threads:
                t.join()
            rnd += 1
            empty_rounds = empty_rounds + 1 if totals.total() == before else 0
            if empty_rounds == 3:
                say("three rounds in a row without a single change: giving up")
                break
            if empty_rounds:
                time.sleep(20)
    except KeyboardInterrupt:
        say("interrupted")
    finally:
        for proc in stress:
            reap(proc, group=True)
        with STARTED_LOCK:
            left = list(STARTED.values())
        for name, proc in left:
            reap(proc, group=(name in ("quorvelle", "stress-ng")))
        shutil.rmtree(folder, ignore_errors=True)

    loads = sorted(totals.loads)
    say(f"\n=== {totals.total()} changes in {(time.time() - began) / 60:.1f} min")
    if loads:
        say(f"load average (1 min) at the takes: min {loads[0]:.1f}, median {loads[len(loads) // 2]:.1f}, max {loads[-1]:.1f}")
    for label, _ in programs:
        kinds = ", ".join(f"{k} {n}" for (l, k), n in sorted(totals.kinds.items()) if l == label) or "none"
        say(f"{label}: {totals.changes.get(label, 0)} changes, {totals.bad.get(label, 0)} bad takes ({kinds}); "
            f"{totals.bad_beyond_torn.get(label, 0)} bad for more than torn cycles")
    if totals.refused:
        say(f"turns set aside (stems refused for memory, not counted): {totals.refused}")
    if totals.pattern_takes:
        say(f"takes holding a perturb pattern: {totals.pattern_takes}")
    for f in totals.failed_runs:
        say(f"run failed: {f}")
    for k in totals.kept:
        say(f"kept: {k}")


if __name__ == "__main__":
    main()
