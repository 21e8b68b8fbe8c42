#!/usr/bin/env python3
"""Start-up time and idle memory of `quorvelle --bridge-stdio`, as a new user meets them: N launches,
each with a fresh HOME; the time from the launch to the BACKEND_READY line on stdout, and the
resident size (VmRSS) 1 s after BACKEND_READY. Prints every launch and the medians.

    python3 bench/startup-ready.py [build-dir] [launches]

The audio server in force is whatever JACK_DEFAULT_SERVER names (none: the ALSA default path)."""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
launches = int(sys.argv[2]) if len(sys.argv) > 2 else 7


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


ready_times, rss = [], []
for launch in range(launches):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        start = time.monotonic()
        program = subprocess.Popen([os.path.join(build, "quorvelle"), "--bridge-stdio"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        ready = None
        for line in program.stdout:
            if '"BACKEND_READY"' in line:
                ready = time.monotonic() - start
                break
        if ready is None:
            program.kill()
            program.wait()
            sys.exit(f"launch {launch}: no BACKEND_READY")
        # Keep reading stdout so the program never blocks on a full pipe while it idles.
        drain = threading.Thread(target=lambda: program.stdout.read(), daemon=True)
        drain.start()
        time.sleep(1.0)
        resident = resident_mib(program.pid)
        program.stdin.close()
        program.wait(timeout=60)
        drain.join(timeout=10)
        ready_times.append(ready)
        rss.append(resident)
        print(f"launch {launch}: BACKEND_READY after {ready:.3f} s, VmRSS 1 s later {resident:.1f} MiB", flush=True)

print(f"median of {launches} launches (JACK_DEFAULT_SERVER={os.environ.get('JACK_DEFAULT_SERVER', '')!r}): "
      f"BACKEND_READY {statistics.median(ready_times):.3f} s, idle VmRSS {statistics.median(rss):.1f} MiB")
