#!/usr/bin/env bash
# Xruns on jackd's dummy backend (48 kHz, 8 playback ports) over SECONDS_PER_RUN (default 60), per
# client, alternating on one server, so one command compares the engine with its peers:
#
#   simple            jack_simple_client (the lightest client there is)
#   peer16            Rubber Band's real-time pitch shifter (+2 semitones, no tempo change) as 16
#                     stereo JACK clients (jalv with rubberband-lv2), fed by one ecasound client
#                     playing 16 stems: what the same stretching costs as separate clients
#   idle bypassed live
#                     the engine through its own start-up (build/bench/audio_engine_EngineJackRun):
#                     no session, the load of a large show (40 stems on 16 buses) bypassed, or live
#                     at x1.1 +2 semitones with the router's delay of the direct sources
#   program-bypassed program-live
#                     the real program over stdio (build/quorvelle --bridge-stdio, a fresh HOME): a
#                     song of 40 noise stems on the 16 buses, played bypassed, or live after SET_BPM
#                     132 (the song is at 120: x1.1) and SET_PITCH 2 sent while stopped
#
#     bash bench/jack-xruns.sh [build-dir]
#
# FRAMES (default "128 256") and MODES (default "simple idle live") choose what runs; RUNS (default
# 1) repeats the modes, alternating, on one server per frame count, and the summary gives each mode's
# median. A mode written MODE:DIR runs the engine runner or the program of the build folder DIR
# (for example the build before a change, alternating with this one). TRACE=1 prints the engine runner's trace of its long callbacks (stage times, page faults,
# context switches, the kernel's view of a stalled one) under its line. CORES="0,1" runs every client under `taskset -c 0,1` (the engine's render workers follow
# the cores it may use); the server is not pinned. MACHINE=0 leaves out the probe of the machine.
# The server runs with its realtime scheduling, as jackd does by default and a stage machine runs
# it; REALTIME=0 runs the server and its clients at normal priority instead.
#
# Each line gives the server's xruns during the client's run, and a minute's worth of them, split by
# what the server saw: its own timer woke late ("timer late"), the client had not yet been woken by
# the next cycle ("not woken"), or its callback was still running ("not finished"). Only the last is
# time the client itself spent. "cpu" is the CPU time the client's processes used in its run (user
# and system, from /proc/<pid>/stat), in seconds a minute; the load average of the machine follows.
# Before the clients, a real-time thread alone that works half of every period shows what the
# machine itself gives one: how often it loses the CPU while working, and how late it is woken for
# the next period. The program modes also print the scheduling class of every thread of the program
# while it plays (from /proc/<pid>/task/*/stat) and whether each sits below the audio thread.
set -euo pipefail
build=${1:-build}
seconds=${SECONDS_PER_RUN:-60}
runner=$build/bench/audio_engine_EngineJackRun
program=$build/quorvelle
here=$(cd "$(dirname "$0")" && pwd)
export JACK_NO_AUDIO_RESERVATION=1
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
ticks=$(getconf CLK_TCK)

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

# The CPU time (user and system, in clock ticks) the processes $@ have used so far; a process gone
# counts nothing.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2> /dev/null) || continue
    read -r -a f <<< "$fields"
    total=$(( total + f[11] + f[12] ))
  done
  echo "$total"
}
# Ticks over $1 seconds as CPU-seconds a minute.
per_minute() { awk -v t="$1" -v s="$2" -v hz="$ticks" 'BEGIN { printf "%.1f", t / hz * 60 / s }'; }
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

# Every thread of process $1: its name, class and priority or nice value, from /proc, and whether
# each of the threads the program makes sits below the thread that plays (the JACK process thread,
# the virtual device's clock, an ALSA device's thread: the highest real-time thread of the process).
thread_classes() {
  python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
names = {0: "OTHER", 1: "FIFO", 2: "RR", 3: "BATCH", 5: "IDLE"}
threads = []
for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
    try:
        comm = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
        stat = open(f"/proc/{pid}/task/{tid}/stat").read()
    except OSError:
        continue
    f = stat[stat.rindex(")") + 2:].split()
    nice, rt, policy = int(f[16]), int(f[37]), int(f[38])
    threads.append((comm, tid, policy, rt, nice))
# The audio thread: the highest real-time priority in the process.
audio = max((t for t in threads if t[2] in (1, 2)), key=lambda t: t[3], default=None)
def rank(t):  # higher runs first
    return (1, t[3], 0) if t[2] in (1, 2) else (0, 0, -t[4])
above = [t for t in threads if audio and t is not audio and rank(t) >= rank(audio)]
summary = {}
for comm, tid, policy, rt, nice in threads:
    key = f"{comm} {names.get(policy, policy)} {rt if policy in (1, 2) else 'nice ' + str(nice)}"
    summary[key] = summary.get(key, 0) + 1
print("threads: " + "; ".join(f"{k}" + (f" x{n}" if n > 1 else "") for k, n in summary.items()))
if audio:
    print(f"audio thread {audio[0]} ({names[audio[2]]} {audio[3]}): "
          + ("every other thread below it" if not above else "not below it: " + ", ".join(f"{t[0]} ({names.get(t[2])} {t[3]})" for t in above)))
else:
    print("no real-time thread in the program")
PY
}

# The stems the peer and the program play: 40 noise stems long enough for a run, made once and kept
# beside the build.
stems=$build/jack-xruns-stems-$(( seconds + 20 ))
make_stems() {
  [ -f "$stems/done" ] && return
  mkdir -p "$stems"
  for i in $(seq 0 39); do
    sox -R -n -r 48000 -b 16 -c 2 "$stems/stem$i.wav" synth $(( seconds + 20 )) pinknoise gain -20 2> /dev/null
  done
  touch "$stems/done"
}
# One stem of each instrument type on the 16 buses in turn (click, guide, drums, percussion, loops,
# bass, piano, keys, electric and acoustic guitar, strings, brass, pad, vocals, fx, aux).
types=(CLICK CUES DRUMS PERC LOOP BASS PIANO KEYS GUITAR_EL GUITAR_AC STRINGS HORNS PAD VOCALS FX OTHER)
song_line() {
  local tracks="" i
  for i in $(seq 0 39); do
    tracks+="${tracks:+,}{\"id\":\"t$i\",\"url\":\"$stems/stem$i.wav\",\"instrumentType\":\"${types[i % 16]}\"}"
  done
  echo "{\"action\":\"LOAD_SONG\",\"songId\":\"xruns\",\"bpm\":120,\"tracks\":[$tracks]}"
}

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_for() {
  local end=$(( SECONDS + $3 ))
  until grep -q "$2" "$1" 2> /dev/null; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# Stops the processes $@ (ours, by id): TERM, up to 5 s, then KILL.
stop_pids() {
  kill "$@" 2> /dev/null || true
  local p alive
  for _ in $(seq 50); do
    alive=0
    for p in "$@"; do kill -0 "$p" 2> /dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  kill -9 "$@" 2> /dev/null || true
  wait "$@" 2> /dev/null || true
}

jackd_pid=
helpers=()
cleanup() {
  [ ${#helpers[@]} -gt 0 ] && kill -9 "${helpers[@]}" 2> /dev/null || true
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2> /dev/null || true
}
trap cleanup EXIT
trap "exit 1" INT TERM

declare -A results
note() { results["$1"]+="${results[$1]:+ }$2"; }

# Runs one mode; prints its line and notes its xruns a minute.
run_mode() {
  local frames=$1 mode=${2%%:*} from=$build before out cpu0 cpu1 xr pids=()
  # MODE:DIR runs the engine or the program of another build folder (a build before a change).
  [ "$mode" != "$2" ] && from=${2#*:}
  local runner=$from/bench/audio_engine_EngineJackRun program=$from/quorvelle
  before=$(kinds)
  case $mode in
    simple)
      "${pin[@]}" jack_simple_client > /dev/null 2>&1 &
      pids=($!); helpers=("${pids[@]}")
      sleep 1; cpu0=$(cpu_ticks "${pids[@]}"); before=$(kinds)
      sleep "$seconds"
      cpu1=$(cpu_ticks "${pids[@]}")
      stop_pids "${pids[@]}"
      out="peer jack_simple_client"
      ;;
    peer16)
      make_stems
      local dir hold i chains=() rb=()
      dir=$(mktemp -d); hold=$dir/hold; mkfifo "$hold"
      # jalv reads commands from its standard input and ends at its end: a fifo this script holds
      # open for writing keeps them, and closing it ends them.
      for i in $(seq 1 16); do
        "${pin[@]}" jalv -n "rb$i" -c semitones=2 "http://breakfastquay.com/rdf/lv2-rubberband#stereo" < "$hold" > /dev/null 2>&1 &
        rb+=($!)
        [ "$i" = 1 ] && exec 7> "$hold"
      done
      helpers=("${rb[@]}")
      local end=$(( SECONDS + 20 ))
      until [ "$(jack_lsp 2> /dev/null | grep -c '^rb[0-9]*:output_r$')" -ge 16 ] || [ $SECONDS -ge $end ]; do sleep 0.2; done
      for i in $(seq 1 16); do chains+=(-a:"$i" -i:"$stems/stem$((i - 1)).wav" -o:jack,"rb$i"); done
      "${pin[@]}" ecasound -q -f:f32_le,2,48000 "${chains[@]}" > /dev/null 2>&1 < /dev/null &
      local player=$!
      helpers+=("$player")
      for i in $(seq 1 16); do
        jack_connect "rb$i:output_l" "system:playback_$(( (2 * i - 2) % 8 + 1 ))" 2> /dev/null || true
        jack_connect "rb$i:output_r" "system:playback_$(( (2 * i - 1) % 8 + 1 ))" 2> /dev/null || true
      done
      sleep 2
      before=$(kinds); cpu0=$(cpu_ticks "${rb[@]}"); local p0; p0=$(cpu_ticks "$player")
      sleep "$seconds"
      cpu1=$(cpu_ticks "${rb[@]}"); local p1; p1=$(cpu_ticks "$player")
      exec 7>&-
      stop_pids "$player" "${rb[@]}"
      helpers=()
      rm -rf "$dir"
      out="peer 16 jalv rubberband-lv2 (+2 st) fed by ecasound (player cpu $(per_minute $(( p1 - p0 )) "$seconds") s/min)"
      ;;
    idle|bypassed|live)
      local home; home=$(mktemp -d)
      out=$(HOME=$home "${pin[@]}" "$runner" --seconds "$seconds" --"$mode" 2> "$home/trace" | grep '^engine' || echo "engine $mode: did not run")
      # TRACE=1: the runner's trace of its long callbacks under its line.
      [ "${TRACE:-0}" = 1 ] && out+=$'\n'"$(sed -n '/^trace:/,$p' "$home/trace")"
      rm -rf "$home"
      # The runner reports its own CPU over the measured time (from /proc/self/stat).
      cpu0=0; cpu1=$(sed -n 's/.*cpu \([0-9.]*\) s\/min.*/\1/p' <<< "$out"); cpu1=${cpu1:-0}
      ;;
    program-bypassed|program-live)
      make_stems
      local dir home pid
      dir=$(mktemp -d); home=$dir/home; mkdir -p "$home"; mkfifo "$dir/in"
      HOME=$home QUORVELLE_VERBOSE=1 "${pin[@]}" "$program" --bridge-stdio < "$dir/in" > "$dir/events" 2> "$dir/log" &
      pid=$!; helpers=("$pid")
      exec 8> "$dir/in"
      song_line >&8
      if ! wait_for "$dir/events" SESSION_LOADED 120; then
        out="program ${mode#program-}: the song did not load"
      else
        if [ "$mode" = program-live ]; then
          echo '{"action":"SET_BPM","bpm":132}' >&8
          echo '{"action":"SET_PITCH","pitch":2}' >&8
        fi
        echo '{"action":"TRANSPORT_CONTROL","command":"PLAY"}' >&8
        wait_for "$dir/events" '"isPlaying":true' 30 || true
        sleep 2
        before=$(kinds); cpu0=$(cpu_ticks "$pid")
        sleep "$seconds"
        cpu1=$(cpu_ticks "$pid")
        local classes live="bypassed"
        classes=$(thread_classes "$pid" 2>&1 | sed 's/^/    /')
        grep -q "live stretchers ready\|start waited" "$dir/log" && [ "$mode" = program-live ] && live="live stretch in force"
        out="program ${mode#program-} ($live)"$'\n'"$classes"
      fi
      exec 8>&-
      # Closing stdin quits the program; a bounded wait, then it is stopped.
      for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.2; done
      stop_pids "$pid"
      helpers=()
      rm -rf "$dir"
      ;;
    *) echo "unknown mode $mode" >&2; return ;;
  esac
  local head=${out%%$'\n'*} rest=""
  [ "$head" != "$out" ] && rest=${out#*$'\n'}
  xr=$(since "$before")
  local n=${xr#server xruns }; n=${n%% *}
  local cpu; cpu=$([ "$cpu0" = 0 ] && [[ $cpu1 == *.* ]] && echo "$cpu1" || per_minute $(( cpu1 - cpu0 )) "$seconds")
  local tag=""
  [ "$from" != "$build" ] && tag=" [$from]"
  echo "frames=$frames$tag $head; $xr; $(awk -v n="$n" -v s="$seconds" 'BEGIN { printf "%.1f", n * 60 / s }') a minute; cpu $cpu s/min; load $(load_now)"
  [ -n "$rest" ] && echo "$rest"
  note "$frames $2" "$(awk -v n="$n" -v s="$seconds" 'BEGIN { printf "%.1f", n * 60 / s }')"
}

for frames in ${FRAMES:-128 256}; do
  name=quorvelle-xruns-$$-$frames
  log=$(mktemp)
  jackd -n "$name" $([ "${REALTIME:-1}" = 1 ] || echo -r) -d dummy -r 48000 -p "$frames" -P 8 -C 0 > "$log" 2>&1 &
  jackd_pid=$!
  export JACK_DEFAULT_SERVER=$name
  jack_wait -s "$name" -w -t 10 > /dev/null 2>&1
  count() { grep -c "$1" "$log" || true; }
  kinds() { echo "$(count XRun) $(count "TimedDriver::Process XRun") $(count "state = Triggered") $(count "state = Running")"; }
  # The server's xruns since `kinds` printed $1, by kind.
  since() {
    read -r all timer woken running <<< "$1"
    read -r all2 timer2 woken2 running2 <<< "$(kinds)"
    echo "server xruns $(( all2 - all )) (timer late $(( timer2 - timer )), not woken $(( woken2 - woken )), not finished $(( running2 - running )))"
  }

  [ "${MACHINE:-1}" = 1 ] && echo "frames=$frames machine: $(machine_stalls "$seconds" "$frames"); load $(load_now)"
  echo "frames=$frames clients${CORES:+ on cores $CORES}, $(nproc) cores in the machine"
  for run in $(seq "${RUNS:-1}"); do
    for mode in ${MODES:-simple idle live}; do
      run_mode "$frames" "$mode"
    done
  done

  kill "$jackd_pid"
  wait "$jackd_pid" 2> /dev/null || true
  jackd_pid=
  rm -f "$log"
done

# Each mode's xruns a minute over the runs, and their median.
echo "summary (xruns a minute; median of ${RUNS:-1} alternating runs):"
for key in "${!results[@]}"; do
  echo "$key: ${results[$key]} -> median $(tr ' ' '\n' <<< "${results[$key]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
done | sort -n
