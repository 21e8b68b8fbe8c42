#!/usr/bin/env python3
"""LOAD_SONG of 10 stereo FLAC stems of 4 minutes through the real program, against `flac -d` of the
same files under `xargs -P 8`, alternating in one run on one JACK dummy server (48 kHz, 256 frames).

Each round, at each stem rate (48 kHz and 44.1 kHz by default), starts `quorvelle --bridge-stdio`
with a fresh HOME, waits for BACKEND_READY, writes the LOAD_SONG and times it to SESSION_LOADED;
the peer decodes the same files with `flac -d -s -c` under `xargs -P 8` to /dev/null. The order of
the contenders rotates from round to round, and the files are read once first, so all find them
in the page cache. While a load runs a TEST_CONNECTION goes every 20 ms; each one's answer time is
from its write to its CONNECTED line (the message thread answers it), and the time the message
thread took it is the answer's serverTime against the write (milliseconds; this one leaves out
how late this script reads the answer on a busy machine). For the program the run also gives,
from /proc over the load, its user and system CPU seconds and minor faults, and those of its main
(message) thread alone, with the system's large-page faults, their fallbacks to small pages and
its compaction stalls over the load (/proc/vmstat, every process's).

PERF=<prefix> records each load with `perf record` into <prefix>-<rate>-<n>.data (PERF_EVENT,
default cpu-clock, and PERF_ARGS, default -g, choose what it records; the clock is
CLOCK_MONOTONIC), and the probes' write times and answer times into <prefix>-probes-<pid>.txt.

    python3 bench/song-loads.py [build-dir] [rounds]

After its first load each program loads the same stems again (another song id), which replaces
the first song: that load's figures are given as "again". ALSO="label=path ..." adds other builds
of the program to the alternation (say, the build before a change). RATES (default "48000 44100")
narrows the stem rates; STEMS (10) and SECONDS (240) size the song. SETTLE (10 s) is the pause before
each contender: without it, a program that starts just after another one ended finds that one's
freed memory still at hand, while one that starts later pays to have it brought back (in a virtual
machine that reports free pages to its host), so the order alone would tell them apart. With it,
every first load finds its memory so; the "again" load finds the first load's memory at hand.
The stems are made with sox in a temporary folder (pink noise and tones, so they compress about
as real stems do) and removed at the end. The server is started under a name of its own and
stopped by its process id."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
rates = [int(r) for r in os.environ.get("RATES", "48000 44100").split()]
settle = float(os.environ.get("SETTLE", "10"))
stems = int(os.environ.get("STEMS", "10"))
seconds = int(os.environ.get("SECONDS", "240"))
probe_every = 0.020
ticks = os.sysconf("SC_CLK_TCK")


def proc_stat(path):
    """(user s, system s, minor faults) of a /proc stat file."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is fields[0]; minflt is field 10 of stat, utime 14, stime 15.
    return int(fields[11]) / ticks, int(fields[12]) / ticks, int(fields[7])


def vmstat():
    """The system's counters of large-page faults and of compaction stalls (every process's)."""
    wanted = ("thp_fault_alloc", "thp_fault_fallback", "compact_stall")
    with open("/proc/vmstat") as f:
        pairs = (line.split() for line in f)
        return {k: int(v) for k, v in pairs if k in wanted}


def make_stems(folder, rate):
    os.makedirs(folder, exist_ok=True)
    jobs = []
    for i in range(stems):
        path = os.path.join(folder, f"stem{i}.flac")
        tone = 55 * (i + 2)
        jobs.append(subprocess.Popen(["sox", "-n", "-r", str(rate), "-b", "16", "-c", "2", path, "synth", str(seconds),
                                      "pinknoise", "sine", str(tone), "sine", str(tone * 1.5), "tremolo", "3", "40",
                                      "gain", "-14"]))
    if any(job.wait() != 0 for job in jobs):
        sys.exit("sox could not write the stems")
    return [os.path.join(folder, f"stem{i}.flac") for i in range(stems)]


def load_song_line(files, song_id):
    kinds = ["DRUMS", "BASS", "KEYS", "VOCALS", "GUITAR", "MELODIC"]
    tracks = [{"id": f"t{i}", "url": path, "instrumentType": kinds[i % len(kinds)]} for i, path in enumerate(files)]
    return json.dumps({"action": "LOAD_SONG", "songId": song_id, "bpm": 120, "tracks": tracks}, separators=(",", ":"))


class Program:
    """The program over stdio with a fresh HOME; every stdout line with the time it arrived."""

    def __init__(self, binary, home, env):
        self.lines, self.times = [], []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([binary, "--bridge-stdio"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(env, HOME=home),
                                     text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            with self.cond:
                self.lines.append(line)
                self.times.append(now)
                self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_for(self, text, start, timeout):
        """Index of the first line from `start` on that holds `text`, or None after `timeout` s."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                start = max(start, len(self.lines))
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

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
        self.reader.join(timeout=10)


def timed_load(program, files, rate, song_id):
    """One LOAD_SONG to SESSION_LOADED with a probe every 20 ms, and what the program spent on it."""
    pid = program.proc.pid
    before, main_before = proc_stat(f"/proc/{pid}/stat"), proc_stat(f"/proc/{pid}/task/{pid}/stat")
    counters_before = vmstat()
    written, done = [], threading.Event()
    with program.cond:
        first = len(program.lines)

    def probe():
        while not done.wait(probe_every):
            written.append((time.monotonic(), time.time() * 1000.0))
            program.send('{"action":"TEST_CONNECTION"}')

    perf = None
    if os.environ.get("PERF"):
        perf = subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-e", os.environ.get("PERF_EVENT", "cpu-clock")]
                                + os.environ.get("PERF_ARGS", "-g").split()
                                + ["-p", str(pid), "-o", f"{os.environ['PERF']}-{rate}-{time.monotonic_ns()}.data"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    start = time.monotonic()
    program.send(load_song_line(files, song_id))
    prober = threading.Thread(target=probe)
    prober.start()
    at = program.wait_for('"SESSION_LOADED"', first, 120)
    done.set()
    prober.join()
    if perf is not None:
        perf.send_signal(2)
        perf.wait()
    if at is None:
        sys.exit("no SESSION_LOADED")
    load_s = program.times[at] - start
    after, main_after = proc_stat(f"/proc/{pid}/stat"), proc_stat(f"/proc/{pid}/task/{pid}/stat")
    counters = {k: v - counters_before[k] for k, v in vmstat().items()}
    if '"trackCount":%d' % stems not in program.lines[at]:
        sys.exit("SESSION_LOADED without every stem: " + program.lines[at])
    # Every probe is answered in order: wait for the last answer, then pair answers with writes.
    deadline = time.monotonic() + 30
    while True:
        with program.cond:
            answers = [(program.times[i], json.loads(program.lines[i])["serverTime"]) for i in range(first, len(program.lines))
                       if '"CONNECTED"' in program.lines[i]]
        if len(answers) >= len(written) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if len(answers) < len(written):
        sys.exit("a TEST_CONNECTION was not answered")
    if os.environ.get("PERF"):
        with open(f"{os.environ['PERF']}-probes-{pid}.txt", "a") as f:
            for a, w in zip(answers, written):
                f.write(f"{w[0]:.6f} {a[0] - w[0]:.6f} {a[1] - w[1]:.0f}\n")
    worst = max((a[0] - w[0] for a, w in zip(answers, written)), default=0.0)
    # The answer's serverTime is when the message thread took the probe (ms of the epoch).
    worst_taken = max((a[1] - w[1] for a, w in zip(answers, written)), default=0.0)
    delta = [b - a for a, b in zip(before, after)]
    main = [b - a for a, b in zip(main_before, main_after)]
    return {"load": load_s, "user": delta[0], "sys": delta[1], "minflt": delta[2], "main_user": main[0], "main_sys": main[1],
            "main_minflt": main[2], "worst_ms": worst * 1000.0, "taken_ms": worst_taken, "probes": len(written),
            "counters": counters}


def program_loads(binary, files, rate, env):
    """The first load of a fresh program, then a second LOAD_SONG of the same stems that replaces it."""
    with tempfile.TemporaryDirectory() as home:
        program = Program(binary, home, env)
        try:
            if program.wait_for('"BACKEND_READY"', 0, 60) is None:
                sys.exit("the program did not start")
            time.sleep(0.3)  # let the start-up's own work settle
            first = timed_load(program, files, rate, f"bench-{rate}")
            time.sleep(0.5)
            again = timed_load(program, files, rate, f"bench-{rate}-again")
            return first, again
        finally:
            program.close()


def peer_decode(files):
    start = time.monotonic()
    subprocess.run("printf '%s\\n' " + " ".join(f"'{f}'" for f in files) + " | xargs -P 8 -n 1 flac -d -s -c > /dev/null",
                   shell=True, check=True)
    return time.monotonic() - start


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"


def main():
    folder = tempfile.mkdtemp(prefix="song-loads-")
    server = f"quorvelle-loads-{os.getpid()}"
    log = open(os.path.join(folder, "jackd.log"), "w")
    jackd = subprocess.Popen(["jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"], stdout=log, stderr=log)
    env = dict(os.environ, JACK_DEFAULT_SERVER=server, JACK_NO_AUDIO_RESERVATION="1")
    try:
        subprocess.run(["jack_wait", "-s", server, "-w", "-t", "10"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        songs = {rate: make_stems(os.path.join(folder, str(rate)), rate) for rate in rates}
        for files in songs.values():
            subprocess.run(["cat"] + files, stdout=subprocess.DEVNULL, check=True)  # into the page cache
        thp = open("/sys/kernel/mm/transparent_hugepage/enabled").read().strip()
        defrag = open("/sys/kernel/mm/transparent_hugepage/defrag").read().strip()
        print(f"{stems} stereo FLAC stems of {seconds} s, JACK dummy 48000 Hz / 256 frames; THP enabled {thp}, defrag {defrag}")
        programs = [("ours", os.path.join(build, "quorvelle"))]
        for extra in os.environ.get("ALSO", "").split():
            label, path = extra.split("=", 1)
            programs.append((label, path))
        contenders = [label for label, _ in programs] + ["peer"]
        results = {rate: {who: [] for who in contenders + [label + " again" for label, _ in programs]} for rate in rates}
        for r in range(rounds):
            for rate in rates:
                order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
                for who in order:
                    # Memory one contender gave back a moment ago is quick to take again; memory the
                    # kernel has since handed back to the machine under it (free page reporting in
                    # a virtual machine, seconds after it was freed) costs a fault on the host for
                    # each page first written. Every contender starts after the same pause.
                    time.sleep(settle)
                    if who == "peer":
                        s = peer_decode(songs[rate])
                        results[rate]["peer"].append(s)
                        print(f"round {r + 1} {rate} Hz  flac -d -P 8 {s:.3f} s", flush=True)
                        continue
                    first, again = program_loads(dict(programs)[who], songs[rate], rate, env)
                    results[rate][who].append(first)
                    results[rate][who + " again"].append(again)
                    for name, m in ((who, first), (who + " again", again)):
                        print(f"round {r + 1} {rate} Hz  {name:12s} LOAD_SONG {m['load']:.3f} s  user {m['user']:.2f} s "
                              f"sys {m['sys']:.2f} s minflt {m['minflt']}  | main thread user {m['main_user']:.2f} "
                              f"sys {m['main_sys']:.2f} minflt {m['main_minflt']}  | worst TEST_CONNECTION "
                              f"{m['worst_ms']:.1f} ms of {m['probes']} (taken by the message thread after {m['taken_ms']:.0f} ms)"
                              f"  | system: {' '.join(f'{k} {v}' for k, v in m['counters'].items())}",
                              flush=True)
        print("median (range); 'again' is a second load of the same stems in the same program, replacing the first:")
        for rate in rates:
            peer = results[rate]["peer"]
            print(f"  {rate} Hz: flac -d -P 8 {spread(peer)} s")
            for name, ours in results[rate].items():
                if name == "peer":
                    continue
                loads = [m["load"] for m in ours]
                print(f"    {name:12s} LOAD_SONG {spread(loads)} s, ratio to flac {statistics.median(loads) / statistics.median(peer):.2f}; "
                      f"sys {spread([m['sys'] for m in ours])} s, user {spread([m['user'] for m in ours])} s, "
                      f"minflt {int(statistics.median([m['minflt'] for m in ours]))}; "
                      f"worst TEST_CONNECTION {max(m['worst_ms'] for m in ours):.1f} ms, taken after "
                      f"{max(m['taken_ms'] for m in ours):.0f} ms (budget 50)")
    finally:
        jackd.terminate()
        try:
            jackd.wait(timeout=10)
        except subprocess.TimeoutExpired:
            jackd.kill()
            jackd.wait()
        log.close()
        subprocess.run(["rm", "-rf", folder])


main()
