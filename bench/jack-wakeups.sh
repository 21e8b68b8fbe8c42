#!/usr/bin/env bash
# Why a real-time thread woke late: the program plays the 40-stem song of bench/jack-xruns.sh on
# jackd's dummy backend (48 kHz, FRAMES frames, default 256), bypassed or live (x1.1 +2 semitones),
# while the kernel's scheduler events of every CPU are recorded for 15 s: every
# wake-up, every switch and every local timer interrupt (tracefs, as root); TRACE_SECONDS sets the
# time. Then, for the program's
# JACK process thread and the server's real-time thread: how long each wake-up waited before the
# thread ran, and for the longest, what the CPU ran meanwhile and how many timer interrupts it took
# (interrupts in the gap: the CPU was running, in a kernel section that was not preempted; none: the
# virtual CPU itself was away).
#
#     bash bench/jack-wakeups.sh [build-dir] [bypassed|live]
#
# tracefs is the machine's: the script turns its events on only for the recording and back off,
# with the buffer at its usual size.
set -euo pipefail
build=${1:-build}
mode=${2:-bypassed}
seconds=${TRACE_SECONDS:-15}
frames=${FRAMES:-256}
T=/sys/kernel/tracing
# The stems bench/jack-xruns.sh made (any run of a program mode makes them).
stems=$(for d in "$build"/jack-xruns-stems-*; do [ -f "$d/done" ] && echo "$d"; done | tail -1)
[ -n "$stems" ] || { echo "no stems: run MODES=program-bypassed bash bench/jack-xruns.sh first" >&2; exit 1; }

work=$(mktemp -d)
export JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER=quorvelle-wakeups-$$
jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$frames" -P 8 -C 0 > "$work/jackd.log" 2>&1 &
server=$!
program=
cleanup() {
  echo 0 > $T/tracing_on 2> /dev/null || true
  for e in sched/sched_wakeup sched/sched_switch irq_vectors/local_timer_entry; do echo 0 > "$T/events/$e/enable" 2> /dev/null || true; done
  echo > $T/trace 2> /dev/null || true
  echo 1408 > $T/buffer_size_kb 2> /dev/null || true
  echo 1 > $T/tracing_on 2> /dev/null || true
  [ -n "$program" ] && kill -9 "$program" 2> /dev/null || true
  kill "$server" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
jack_wait -s "$JACK_DEFAULT_SERVER" -w -t 10 > /dev/null 2>&1

mkdir -p "$work/home"; mkfifo "$work/in"
HOME=$work/home "$build/quorvelle" --bridge-stdio < "$work/in" > "$work/events" 2> /dev/null &
program=$!
exec 8> "$work/in"
types=(CLICK CUES DRUMS PERC LOOP BASS PIANO KEYS GUITAR_EL GUITAR_AC STRINGS HORNS PAD VOCALS FX OTHER)
tracks=""
for i in $(seq 0 39); do tracks+="${tracks:+,}{\"id\":\"t$i\",\"url\":\"$stems/stem$i.wav\",\"instrumentType\":\"${types[i % 16]}\"}"; done
echo "{\"action\":\"LOAD_SONG\",\"songId\":\"wakeups\",\"bpm\":120,\"tracks\":[$tracks]}" >&8
for _ in $(seq 600); do grep -q SESSION_LOADED "$work/events" && break; sleep 0.2; done
if [ "$mode" = live ]; then
  echo '{"action":"SET_BPM","bpm":132}' >&8
  echo '{"action":"SET_PITCH","pitch":2}' >&8
fi
echo '{"action":"TRANSPORT_CONTROL","command":"PLAY"}' >&8
sleep 5

# The real-time threads: the program's JACK process thread and the server's.
rt_thread() { for t in /proc/"$1"/task/*; do [ "$(awk '{print $(NF-11)}' "$t/stat")" = 1 ] && basename "$t" && return; done; }
process_thread=$(rt_thread "$program")
server_thread=$(rt_thread "$server")

echo 0 > $T/tracing_on; echo > $T/trace; echo 30000 > $T/buffer_size_kb
for e in sched/sched_wakeup sched/sched_switch irq_vectors/local_timer_entry; do echo 1 > "$T/events/$e/enable"; done
before=$(grep -c XRun "$work/jackd.log" || true)
echo 1 > $T/tracing_on; sleep "$seconds"; echo 0 > $T/tracing_on
after=$(grep -c XRun "$work/jackd.log" || true)
cat $T/trace > "$work/trace"
echo "program $mode, $frames frames: $(( after - before )) server xruns in the $seconds s recorded; load $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/trace" "program's process thread:$process_thread" "server's thread:$server_thread" <<'PY'
import bisect, collections, re, sys
ev_re = re.compile(r'^\s*(.+?)-(\d+)\s+\[(\d+)\].*?\s(\d+\.\d+):\s+(\w+):\s*(.*)$')
events = [(float(m.group(4)), int(m.group(3)), m.group(5), m.group(6)) for m in map(ev_re.match, open(sys.argv[1], errors='replace')) if m]
ticks = collections.defaultdict(list)
switched_in = collections.defaultdict(list)
for t, cpu, name, rest in events:
    if name == 'local_timer_entry':
        ticks[cpu].append(t)
    elif name == 'sched_switch':
        m = re.search(r'next_comm=(.*?) next_pid=(\d+) next_prio=(\d+)', rest)
        if m:
            switched_in[cpu].append((t, m.group(1), int(m.group(2)), int(m.group(3))))
for label in sys.argv[2:]:
    what, tid = label.rsplit(':', 1)
    if not tid:
        continue
    tid = int(tid)
    pending, waits = None, []
    for t, cpu, name, rest in events:
        if name == 'sched_wakeup' and pending is None:
            m = re.search(r'pid=(\d+).*target_cpu=(\d+)', rest)
            if m and int(m.group(1)) == tid:
                pending = t
        elif name == 'sched_switch' and pending is not None and f'next_pid={tid} ' in rest:
            waits.append(((t - pending) * 1000, pending, t, cpu))
            pending = None
    waits.sort(reverse=True)
    print(f"{what} ({tid}): {len(waits)} wake-ups, over 2 ms: {sum(1 for w in waits if w[0] > 2)}, over 5 ms: {sum(1 for w in waits if w[0] > 5)}")
    for ms, t0, t1, cpu in waits[:8]:
        if ms <= 2:
            break
        times = [s[0] for s in switched_in[cpu]]
        i = bisect.bisect_left(times, t0) - 1
        ran = switched_in[cpu][i] if i >= 0 else None
        n = sum(1 for x in ticks[cpu] if t0 < x < t1)
        print(f"  {ms:.1f} ms on cpu {cpu}: " + (f"{ran[1]}/{ran[2]} (prio {ran[3]}) ran through the gap" if ran else "?")
              + f", {n} timer interrupts in it")
PY
exec 8>&-
