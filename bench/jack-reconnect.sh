#!/usr/bin/env bash
# How long the program takes to find a restarted JACK server again. The program runs on jackd's
# dummy backend (48 kHz, 256 frames); the server is stopped (SIGTERM) and started again one second
# later, RESTARTS times (default 10). Each delay runs from the moment the new server answers
# (jack_wait returns) to the program's AUDIO_DEVICE_RECONNECTED line; the target is the reconnect
# poller's period (2 s) plus 2 s.
#
#     bash bench/jack-reconnect.sh [build-dir]
set -euo pipefail
build=${1:-build}
restarts=${RESTARTS:-10}
program=$build/quorvelle
export JACK_NO_AUDIO_RESERVATION=1
name=quorvelle-reconnect-$$
export JACK_DEFAULT_SERVER=$name

work=$(mktemp -d)
jackd_pid=
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  # Not holding the program's stdin open: only this script writes to it.
  jackd -n "$name" -r -d dummy -r 48000 -p 256 -P 8 -C 0 >> "$work/jackd.log" 2>&1 3>&- &
  jackd_pid=$!
  jack_wait -s "$name" -w -t 10 > /dev/null 2>&1
}

stop_server() {
  kill "$jackd_pid"
  wait "$jackd_pid" 2> /dev/null || true
  jackd_pid=
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Waits until the program's stdout holds COUNT lines with FRAGMENT (60 s bound against a hang).
wait_for_lines() {
  local fragment=$1 count=$2 end=$(( $(now_ms) + 60000 ))
  until [ "$(grep -c -- "$fragment" "$work/out" || true)" -ge "$count" ]; do
    [ "$(now_ms)" -lt "$end" ] || { echo "no $fragment #$count within 60 s" >&2; exit 1; }
    sleep 0.01
  done
}

start_server
mkfifo "$work/in"
HOME=$work "$program" --bridge-stdio < "$work/in" > "$work/out" 2> "$work/err" &
program_pid=$!
exec 3> "$work/in"
wait_for_lines '"BACKEND_READY"' 1
sleep 1

delays=()
for i in $(seq 1 "$restarts"); do
  stop_server
  sleep 1
  start_server
  up=$(now_ms)
  wait_for_lines '"AUDIO_DEVICE_RECONNECTED"' "$i"
  delays+=($(( $(now_ms) - up )))
  echo "restart $i: reconnected ${delays[-1]} ms after the server answered"
  kill -0 "$program_pid" || { echo "the program ended during restart $i" >&2; exit 1; }
done

exec 3>&-
wait "$program_pid" || true
program_pid=

sorted=$(printf '%s\n' "${delays[@]}" | sort -n)
median=$(echo "$sorted" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
worst=$(echo "$sorted" | tail -1)
echo "reconnect after a server restart, ${restarts} restarts: median ${median} ms, worst ${worst} ms (target 4000 ms)"
echo "each: ${delays[*]}"
echo "libjack lines on the program's stderr: $(grep -c -e 'Cannot connect to server' -e 'jack server is not running' "$work/err" || true)"
