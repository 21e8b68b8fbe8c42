#!/usr/bin/env python3
"""A 30-minute stereo WAV of noise (44.1 kHz, 16 bits, about 318 MB; its two channels apart, so its
FLAC file is hardly smaller) imported through the real program with deleteSourceAfterRead, against
the `flac` command-line tool encoding the same file, in one run.

The WAV is made with sox in a temporary folder (under TMPDIR, on the disk to measure) and read once,
so that both find it in the page cache. The program (`quorvelle --bridge-stdio`, a fresh HOME in
that folder) is timed from the SAVE_AND_TRANSCODE_FROM_PATH line to its TRANSCODE_COMPLETE, on a
copy of the WAV (the import deletes its source): its FLAC file (level 5) is committed (flushed to
the disk) before the answer. The peer is `flac -5` of the same WAV, then an fsync of its output, so
that both times include the file reaching the disk; `flac`'s own time is given too. The import
counts as done only when the answer says transcoded, its file is there with the answer's size, and
its source is gone. The last step (from TRANSCODE_PROGRESS 95 to the answer) is timed on its own.
Timings are printed, never judged.

With QUIT=1 the program is sent SIGTERM the moment progress 95 arrives instead, and the run tells
how it ended: its exit status and how long the quit took, whether an answer came, and whether the
source, the song folder and the answer agree (the answered file in place and the source gone, or no
answer, the source whole and nothing in the folder). LOAD=N runs N busy loops beside it.

    python3 bench/long-import.py [build-dir]

SECONDS (1800) sizes the WAV."""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
seconds = int(os.environ.get("SECONDS", "1800"))
quit_at_last_step = os.environ.get("QUIT") == "1"
busy_loops = int(os.environ.get("LOAD", "0"))
binary = os.path.abspath(os.path.join(build, "quorvelle"))


class Program:
    """The program over stdio with a fresh HOME; every stdout line with the time it arrived."""

    def __init__(self, home):
        self.lines, self.times = [], []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([binary, "--bridge-stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home), text=True, bufsize=1)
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

    def wait_for(self, texts, timeout):
        """Index of the first line that holds every one of `texts`, or None after `timeout` s."""
        end = time.monotonic() + timeout
        start = 0
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if all(t in self.lines[i] for t in texts):
                        return i
                start = len(self.lines)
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


def read_once(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def import_through_program(source, home):
    """(seconds, succeeded, what went wrong or the file's size, seconds of the last step)."""
    program = Program(home)
    try:
        if program.wait_for(['"BACKEND_READY"'], 60) is None:
            return None, False, "no BACKEND_READY", None
        request = {"action": "SAVE_AND_TRANSCODE_FROM_PATH", "id": "long1", "trackId": "long1", "subfolder": "Songs/long",
                   "pathB64": base64.b64encode(source.encode()).decode(), "deleteSourceAfterRead": True}
        start = time.monotonic()
        program.send(json.dumps(request))
        at = program.wait_for(['"TRANSCODE_COMPLETE"', '"long1"'], 1800)
        if at is None:
            return None, False, "no TRANSCODE_COMPLETE", None
        took = program.times[at] - start
        last = program.wait_for(['"TRANSCODE_PROGRESS"', '"long1"', '"progress":95'], 0)
        last_step = program.times[at] - program.times[last] if last is not None else None
        answer = json.loads(program.lines[at])
        path = answer.get("path", "")
        if not answer.get("transcoded") or not os.path.isfile(path):
            return took, False, "answer: " + program.lines[at].strip(), last_step
        if os.path.getsize(path) != answer.get("sizeBytes"):
            return took, False, f"the file holds {os.path.getsize(path)} bytes, the answer says {answer.get('sizeBytes')}", last_step
        if os.path.exists(source):
            return took, False, "the source is still there", last_step
        return took, True, f"{os.path.getsize(path)} bytes", last_step
    finally:
        program.close()


def quit_at_the_last_step(source, home):
    """Sends SIGTERM at progress 95; what the end looks like."""
    program = Program(home)
    if program.wait_for(['"BACKEND_READY"'], 60) is None:
        program.close()
        return "no BACKEND_READY"
    size = os.path.getsize(source)
    request = {"action": "SAVE_AND_TRANSCODE_FROM_PATH", "id": "long1", "trackId": "long1", "subfolder": "Songs/long",
               "pathB64": base64.b64encode(source.encode()).decode(), "deleteSourceAfterRead": True}
    program.send(json.dumps(request))
    if program.wait_for(['"TRANSCODE_PROGRESS"', '"long1"', '"progress":95'], 1800) is None:
        program.close()
        return "no progress 95"
    start = time.monotonic()
    program.proc.send_signal(signal.SIGTERM)
    try:
        status = program.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        program.proc.kill()
        status = program.proc.wait()
    quit_took = time.monotonic() - start
    program.reader.join(timeout=10)
    folder = [f for f in os.listdir(os.path.join(home, "Music", "Quorvelle", "Songs", "long"))] \
        if os.path.isdir(os.path.join(home, "Music", "Quorvelle", "Songs", "long")) else []
    answers = [json.loads(line) for line in program.lines if '"TRANSCODE_COMPLETE"' in line and '"long1"' in line]
    if answers:
        path = answers[0].get("path", "")
        agree = os.path.isfile(path) and not os.path.exists(source) and folder == [os.path.basename(path)]
        outcome = f"answered ({'transcoded' if answers[0].get('transcoded') else answers[0].get('error')})"
    else:
        agree = os.path.isfile(source) and os.path.getsize(source) == size and not folder
        outcome = "no answer"
    return (f"exit {status} in {quit_took:.2f} s; {outcome}; source {'kept' if os.path.exists(source) else 'gone'}; "
            f"folder {folder}; {'they agree' if agree else 'THEY DO NOT AGREE'}")


def encode_with_flac(source, output):
    """(seconds with the output's fsync, seconds of flac alone)."""
    start = time.monotonic()
    subprocess.run(["flac", "-5", "-s", "-f", "-o", output, source], check=True)
    encoded = time.monotonic()
    fd = os.open(output, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return time.monotonic() - start, encoded - start


def main():
    if not os.access(binary, os.X_OK):
        sys.exit(f"no program at {binary}")
    for tool in ("sox", "flac"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    with tempfile.TemporaryDirectory(prefix="long-import.") as folder:
        wav = os.path.join(folder, "set.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", str(seconds), "whitenoise", "whitenoise", "vol", "0.5"],
                       check=True)
        source = os.path.join(folder, "set-import.wav")
        shutil.copyfile(wav, source)
        os.sync()
        read_once(wav)
        read_once(source)
        home = os.path.join(folder, "home")
        os.makedirs(home)
        loops = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(busy_loops)]
        try:
            print(f"WAV: {seconds} s stereo noise, {os.path.getsize(wav)} bytes; {busy_loops} busy loops")
            if quit_at_last_step:
                print("quit at progress 95: " + quit_at_the_last_step(source, home))
                return
            took, ok, detail, last_step = import_through_program(source, home)
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()
        peer, flac_alone = encode_with_flac(wav, os.path.join(folder, "peer.flac"))
        peer_size = os.path.getsize(os.path.join(folder, "peer.flac"))

        print(f"import: {'succeeded' if ok else 'FAILED'} ({detail})" + (f" in {took:.2f} s" if took is not None else ""))
        if last_step is not None:
            print(f"last step (progress 95 to the answer): {last_step:.2f} s")
        print(f"flac -5 then fsync: {peer:.2f} s (flac alone {flac_alone:.2f} s), {peer_size} bytes")
        if took is not None:
            print(f"ratio import / peer: {took / peer:.2f} (against flac alone: {took / flac_alone:.2f})")


if __name__ == "__main__":
    main()
