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
its source is gone. Timings are printed, never judged.

    python3 bench/long-import.py [build-dir]

SECONDS (1800) sizes the WAV."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
seconds = int(os.environ.get("SECONDS", "1800"))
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
    """(seconds, succeeded, what went wrong or the file's size)."""
    program = Program(home)
    try:
        if program.wait_for(['"BACKEND_READY"'], 60) is None:
            return None, False, "no BACKEND_READY"
        request = {"action": "SAVE_AND_TRANSCODE_FROM_PATH", "id": "long1", "trackId": "long1", "subfolder": "Songs/long",
                   "pathB64": base64.b64encode(source.encode()).decode(), "deleteSourceAfterRead": True}
        start = time.monotonic()
        program.send(json.dumps(request))
        at = program.wait_for(['"TRANSCODE_COMPLETE"', '"long1"'], 1800)
        if at is None:
            return None, False, "no TRANSCODE_COMPLETE"
        took = program.times[at] - start
        answer = json.loads(program.lines[at])
        path = answer.get("path", "")
        if not answer.get("transcoded") or not os.path.isfile(path):
            return took, False, "answer: " + program.lines[at].strip()
        if os.path.getsize(path) != answer.get("sizeBytes"):
            return took, False, f"the file holds {os.path.getsize(path)} bytes, the answer says {answer.get('sizeBytes')}"
        if os.path.exists(source):
            return took, False, "the source is still there"
        return took, True, f"{os.path.getsize(path)} bytes"
    finally:
        program.close()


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

        took, ok, detail = import_through_program(source, home)
        peer, flac_alone = encode_with_flac(wav, os.path.join(folder, "peer.flac"))
        peer_size = os.path.getsize(os.path.join(folder, "peer.flac"))

        print(f"WAV: {seconds} s stereo noise, {os.path.getsize(wav)} bytes")
        print(f"import: {'succeeded' if ok else 'FAILED'} ({detail})" + (f" in {took:.2f} s" if took is not None else ""))
        print(f"flac -5 then fsync: {peer:.2f} s (flac alone {flac_alone:.2f} s), {peer_size} bytes")
        if took is not None:
            print(f"ratio import / peer: {took / peer:.2f} (against flac alone: {took / flac_alone:.2f})")


if __name__ == "__main__":
    main()
