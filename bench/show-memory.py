#!/usr/bin/env python3
"""Memory of `quorvelle --bridge-stdio` at the same moment of each pass of a setlist played over and
over, on the virtual device (QUORVELLE_VIRTUAL_AUDIO=1, real-time clock, 48 kHz).

One pass of the setlist:
  1. LOAD_SONG "stems-48k" (STEMS stereo FLAC stems at 48 kHz, with waveform peaks), PLAY;
  2. PRELOAD_SONG "stems-44k" (STEMS stems at 44.1 kHz: converted to the device's rate) while it
     plays, ACTIVATE_PRELOADED with autoPlay, then a live tempo change (PAUSE, SET_BPM 132, RESUME)
     heard for a moment and the tempo back to 120 the same way;
  3. LOAD_SONG "no-stems" (a song with an empty track list: the click only), PLAY;
  4. LOAD_SONG "failed-stems" (every stem a missing file), PLAY;
  5. PRELOAD_SONG "stems-48k-b" (other stems at 48 kHz), ACTIVATE_PRELOADED with a fast reset of the
     song before, then STOP.
After step 5 of each pass, once the program has been idle for SETTLE seconds, the benchmark reads
/proc/PID/status (VmRSS), /proc/PID/smaps_rollup (anonymous memory) and /proc/PID/smaps: the
memory of malloc's arenas is estimated as the resident bytes of the [heap] mapping (the main arena)
and of the anonymous 64 MiB-aligned mappings of 64 MiB with their reserve (the heaps of the other
arenas). Prints one line per pass and, at the end, each pass's growth over pass 2 (the first pass
builds what every later pass reuses: threads, stretchers, caches).

    python3 bench/show-memory.py [build-dir] [passes]

ALSO="label=path ..." runs other builds of the program the same way after this one (say, the build
before a change), so one run compares them. STEMS (8), SECONDS (60 s of each stem), PLAY (1.5 s of
play per song) and SETTLE (1.0 s) size the run. The stems are made with sox in a temporary folder and
removed at the end."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
passes = int(sys.argv[2]) if len(sys.argv) > 2 else 8
stems = int(os.environ.get("STEMS", "8"))
seconds = int(os.environ.get("SECONDS", "60"))
play_s = float(os.environ.get("PLAY", "1.5"))
settle_s = float(os.environ.get("SETTLE", "1.0"))
event_timeout = 120
arena_heap = 64 << 20


def make_stems(folder, rate, salt):
    os.makedirs(folder, exist_ok=True)
    jobs, files = [], []
    for i in range(stems):
        path = os.path.join(folder, f"stem{i}.flac")
        tone = 55 * (i + 2) + salt
        jobs.append(subprocess.Popen(["sox", "-n", "-r", str(rate), "-b", "16", "-c", "2", path, "synth", str(seconds),
                                      "pinknoise", "sine", str(tone), "sine", str(tone * 1.5), "tremolo", "3", "40",
                                      "gain", "-14"]))
        files.append(path)
    if any(job.wait() != 0 for job in jobs):
        sys.exit("sox could not write the stems")
    return files


def song_line(action, song_id, files):
    kinds = ["DRUMS", "BASS", "KEYS", "VOCALS", "GUITAR", "MELODIC"]
    tracks = [{"id": f"t{i}", "name": f"t{i}", "url": "file://" + path, "instrumentType": kinds[i % len(kinds)]}
              for i, path in enumerate(files)]
    return json.dumps({"action": action, "songId": song_id, "bpm": 120, "numBars": 32, "timeSignature": [4, 4],
                       "tracks": tracks}, separators=(",", ":"))


class Program:
    """The program over stdio with a fresh HOME: stdout lines parsed, stderr kept as lines."""

    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, QUORVELLE_VIRTUAL_AUDIO="1", QUORVELLE_VERBOSE="1")
        env.pop("DISPLAY", None)
        self.events, self.errors = [], []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([binary, "--bridge-stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, bufsize=1, errors="replace")
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True)]
        for reader in self.readers:
            reader.start()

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

    def wait(self, what, start, predicate, timeout=event_timeout):
        """The first event (or stderr line) from `start` on that satisfies `predicate`; exits after `timeout` s."""
        items = self.events if what == "event" else self.errors
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(items)):
                    if predicate(items[i]):
                        return items[i]
                start = max(start, len(items))
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    sys.exit(f"waited in vain for a {what} ({predicate.__doc__}); last stderr:\n" + "".join(self.errors[-20:]))
                self.cond.wait(min(left, 1.0))

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for reader in self.readers:
            reader.join(timeout=10)


def action_is(name, song_id=None):
    def test(e):
        return e.get("action") == name and (song_id is None or e.get("songId") == song_id)
    test.__doc__ = f"{name} {song_id or ''}".strip()
    return test


def playing_past(t):
    def test(e):
        return e.get("action") == "PLAYBACK_UPDATE" and e.get("isPlaying") and float(e.get("time", 0)) > t
    test.__doc__ = f"PLAYBACK_UPDATE past {t} s"
    return test


def stderr_has(text):
    def test(line):
        return text in line
    test.__doc__ = repr(text)
    return test


def play_a_while(program, start):
    program.send('{"action":"TRANSPORT_CONTROL","command":"PLAY"}')
    program.wait("event", start, playing_past(play_s))


def live_tempo(program, bpm):
    # As a musician changes tempo: the pause first (a tempo that meets a playing transport is
    # dropped), then the tempo, then the song goes on.
    start, err = program.mark()
    program.send('{"action":"TRANSPORT_CONTROL","command":"PAUSE"}')
    program.wait("event", start, lambda e: e.get("action") == "PLAYBACK_UPDATE" and not e.get("isPlaying"))
    program.send(json.dumps({"action": "SET_BPM", "bpm": bpm}))
    program.wait("stderr", err, stderr_has(f"AudioEngine: setBpm {bpm} ("))
    start, _ = program.mark()
    program.send('{"action":"TRANSPORT_CONTROL","command":"RESUME"}')
    program.wait("event", start, playing_past(0.0))


def load_and_play(program, song_id, files):
    start, _ = program.mark()
    program.send(song_line("LOAD_SONG", song_id, files))
    loaded = program.wait("event", start, action_is("SESSION_LOADED", song_id))
    if loaded.get("trackCount") != len(files) and files and "failed" not in song_id:
        sys.exit(f"{song_id}: loaded {loaded.get('trackCount')} of {len(files)} stems")
    play_a_while(program, start)


def preload_and_activate(program, song_id, files, fast):
    start, err = program.mark()
    program.send(song_line("PRELOAD_SONG", song_id, files))
    program.wait("stderr", err, stderr_has(f"Preload complete for song: {song_id} "))
    start, _ = program.mark()
    program.send(json.dumps({"action": "ACTIVATE_PRELOADED", "songId": song_id, "autoPlay": True, "fastReset": fast}))
    loaded = program.wait("event", start, action_is("SESSION_LOADED", song_id))
    if not loaded.get("wasPreloaded"):
        sys.exit(f"{song_id}: activated without its preload")
    program.wait("event", start, playing_past(play_s))


def memory(pid):
    """VmRSS, anonymous resident and the arenas' resident estimate, in MiB, and the arenas' count."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024.0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        anon = next(int(line.split()[1]) for line in f if line.startswith("Anonymous:")) / 1024.0
    # Mappings in address order: (start, end, name, resident kB, permissions).
    maps, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = [start, end, head[5] if len(head) > 5 else "", 0, head[1]]
                maps.append(current)
            elif head[0] == "Rss:" and current is not None:
                current[3] = int(head[1])
    arena_kb, arenas = 0, 0
    for i, (start, end, name, resident, perms) in enumerate(maps):
        if name == "[heap]":
            arena_kb += resident
            arenas += 1
        elif name == "" and perms.startswith("rw") and start % arena_heap == 0:
            # A heap of another arena: its used part, then (unless full) its reserve up to 64 MiB.
            reserve_end = end
            if i + 1 < len(maps) and maps[i + 1][0] == end and maps[i + 1][4].startswith("---") and maps[i + 1][2] == "":
                reserve_end = maps[i + 1][1]
            if reserve_end - start == arena_heap:
                arena_kb += resident
                arenas += 1
    return rss, anon, arena_kb / 1024.0, arenas


def run(label, binary, songs):
    rows = []
    with tempfile.TemporaryDirectory() as home:
        program = Program(binary, home)
        try:
            program.wait("event", 0, action_is("BACKEND_READY"), 60)
            _, err = program.mark()
            program.send('{"action":"SET_AUDIO_DRIVER","driver":"Virtual"}')
            program.wait("stderr", err, stderr_has("saveAudioSettings: driver=Virtual"), 30)
            program.send('{"action":"SET_COUNT_IN","enabled":false}')
            for n in range(1, passes + 1):
                began = time.monotonic()
                load_and_play(program, "stems-48k", songs["48k"])
                preload_and_activate(program, "stems-44k", songs["44k"], False)
                live_tempo(program, 132)
                start, _ = program.mark()
                program.wait("event", start, playing_past(play_s * 2))
                live_tempo(program, 120)
                load_and_play(program, "no-stems", [])
                load_and_play(program, "failed-stems", songs["missing"])
                preload_and_activate(program, "stems-48k-b", songs["48k-b"], True)
                program.send('{"action":"TRANSPORT_CONTROL","command":"STOP"}')
                time.sleep(settle_s)
                rss, anon, arena, arenas = memory(program.proc.pid)
                rows.append((rss, anon, arena, arenas))
                print(f"{label} pass {n}: VmRSS {rss:7.1f} MiB  anonymous {anon:7.1f} MiB  malloc arenas {arena:6.1f} MiB "
                      f"in {arenas} heaps  ({time.monotonic() - began:.1f} s)", flush=True)
        finally:
            program.close()
    return rows


def main():
    folder = tempfile.mkdtemp(prefix="show-memory-")
    try:
        songs = {"48k": make_stems(os.path.join(folder, "48k"), 48000, 0),
                 "44k": make_stems(os.path.join(folder, "44k"), 44100, 3),
                 "48k-b": make_stems(os.path.join(folder, "48k-b"), 48000, 7),
                 "missing": [os.path.join(folder, "missing", f"stem{i}.flac") for i in range(stems)]}
        print(f"{passes} passes; songs of {stems} stereo FLAC stems of {seconds} s (48 kHz, 44.1 kHz, 48 kHz), "
              f"a song without stems, a song whose stems all fail; {play_s} s of play each; virtual device 48 kHz")
        programs = [("ours", os.path.join(build, "quorvelle"))]
        for extra in os.environ.get("ALSO", "").split():
            programs.append(tuple(extra.split("=", 1)))
        results = {label: run(label, binary, songs) for label, binary in programs}
        print("growth over pass 2 at the same moment (MiB): VmRSS / malloc arenas")
        for label, rows in results.items():
            if len(rows) < 3:
                continue
            base = rows[1]
            growth = [(r[0] - base[0], r[2] - base[2]) for r in rows[2:]]
            print(f"  {label:8s} pass 1 {rows[0][0]:.1f}, pass 2 {base[0]:.1f}, last {rows[-1][0]:.1f}; "
                  + " ".join(f"{g[0]:+.1f}/{g[1]:+.1f}" for g in growth)
                  + f"; median step per pass after pass 2 {statistics.median(b[0] - a[0] for a, b in zip(rows[1:], rows[2:])):+.1f}")
    finally:
        subprocess.run(["rm", "-rf", folder])


main()
