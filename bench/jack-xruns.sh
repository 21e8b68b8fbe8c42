#!/usr/bin/env bash
# Xruns on jackd's dummy backend (48 kHz, 8 playback ports) over SECONDS_PER_RUN (default 60) at 128
# and 256 frames, in one run: jack_simple_client alone (the peer), then the engine through its own
# start-up, idle (no session) and with the load of a large show in live stretch, so with the router's
# delay of the direct sources active. The server's count is its "XRun" lines during each client's
# run; the engine also reports the xruns its JACK device counted. Each count is split by what the
# server saw: its own timer woke late ("timer late"), the client had not yet been woken by the next
# cycle ("not woken"), or its callback was still running ("not finished"). Only the last is time
# the client itself spent. Before the clients, a real-time thread alone that works half of every
# period shows what the machine itself gives one: how often it loses the CPU while working, and how
# late it is woken for the next period.
#
#     bash bench/jack-xruns.sh [build-dir]
#
# FRAMES (default "128 256") and MODES (default "idle live") narrow the run; RUNS (default 1)
# repeats the peer and the modes, alternating, on one server. The server runs with its
# realtime scheduling, as jackd does by default and a stage machine runs it; REALTIME=0 runs the
# server and its clients at normal priority instead.
set -euo pipefail
build=${1:-build}
seconds=${SECONDS_PER_RUN:-60}
runner=$build/bench/audio_engine_EngineJackRun
export JACK_NO_AUDIO_RESERVATION=1

# A thread of the server's real-time class (normal with REALTIME=0) that, for $1 seconds, reads the
# clock for half of every period of $2 frames at 48 kHz and sleeps to the next period, as a client
# would: the times the machine took the CPU from it for over 1 ms while it ran, and how late it was
# woken. (A thread that never sleeps would meet the kernel's real-time throttling instead.)
machine_stalls() {
  python3 - "$1" "$2" "${REALTIME:-1}" <<'PY'
import os, sys, time
seconds, period = float(sys.argv[1]), int(int(sys.argv[2]) * 1e9 / 48000)
if sys.argv[3] == "1":
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(5))
    except OSError:
        pass
clock = time.monotonic_ns
end = clock() + int(seconds * 1e9)
start = clock()
stalls, longest, late_wakes, latest = 0, 0, 0, 0
while start < end:
    last = start
    while last - start < period // 2:
        now = clock()
        if now - last > 1_000_000:
            stalls += 1
            longest = max(longest, now - last)
        last = now
    due = start + period
    time.sleep(max(0, due - clock()) / 1e9)
    start = clock()
    if start - due > 1_000_000:
        late_wakes += 1
        latest = max(latest, start - due)
print(f"a thread busy half of each period lost the CPU {stalls} times for over 1 ms (longest {longest / 1e6:.1f} ms) "
      f"and woke over 1 ms late {late_wakes} times (latest {latest / 1e6:.1f} ms) in {seconds:.0f} s")
PY
}

jackd_pid=
cleanup() { [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null || true; }
trap cleanup EXIT

for frames in ${FRAMES:-128 256}; do
  name=quorvelle-xruns-$$-$frames
  log=$(mktemp)
  jackd -n "$name" $([ "${REALTIME:-1}" = 1 ] || echo -r) -d dummy -r 48000 -p "$frames" -P 8 -C 0 > "$log" 2>&1 &
  jackd_pid=$!
  export JACK_DEFAULT_SERVER=$name
  jack_wait -s "$name" -w -t 10 > /dev/null
  count() { grep -c "$1" "$log" || true; }
  kinds() { echo "$(count XRun) $(count "TimedDriver::Process XRun") $(count "state = Triggered") $(count "state = Running")"; }
  # The server's xruns since `kinds` printed $1, by kind.
  since() {
    read -r all timer woken running <<< "$1"
    read -r all2 timer2 woken2 running2 <<< "$(kinds)"
    echo "server xruns $(( all2 - all )) (timer late $(( timer2 - timer )), not woken $(( woken2 - woken )), not finished $(( running2 - running )))"
  }

  echo "frames=$frames machine: $(machine_stalls "$seconds" "$frames")"
  for run in $(seq "${RUNS:-1}"); do
    before=$(kinds)
    timeout -k 5 "$seconds" jack_simple_client > /dev/null 2>&1 || true
    echo "frames=$frames peer jack_simple_client: $(since "$before")"

    for mode in ${MODES:-idle live}; do
      before=$(kinds)
      home=$(mktemp -d)
      out=$(HOME=$home "$runner" --seconds "$seconds" --$mode 2> /dev/null | grep '^engine' || echo "engine $mode: did not run")
      rm -rf "$home"
      echo "frames=$frames $out; $(since "$before")"
    done
  done

  kill "$jackd_pid"
  wait "$jackd_pid" 2> /dev/null || true
  jackd_pid=
  rm -f "$log"
done
