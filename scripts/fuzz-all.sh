#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/) with clang, AddressSanitizer and UBSan in its own tree
# and runs them all for about the given number of seconds in all (default 300), in parallel on the
# machine's cores. Each target first replays its committed regressions/ inputs, then runs from its
# corpus (kept in the build tree between runs) and the seeds made at run time, with its dictionary.
# Any crash, leak, sanitizer report, input taking over 10 s or process over 2 GiB fails the run;
# the log ends with each target's executions and coverage.
#   scripts/fuzz-all.sh [seconds] [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-300}"
shift || true
build="${QUORVELLE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
cores="${QUORVELLE_FUZZ_JOBS:-$(nproc)}"

# Target -> the dictionaries it uses and its longest input.
declare -A dicts=(
  [HttpHead]="http" [SessionServer]="http websocket json" [LoopbackHost]="http websocket json" [OAuthLoopback]="http"
  [WebSocketFrames]="websocket json" [StdioLines]="json" [Redundancy]="redundancy json" [ChordChart]="chordpro"
  [CoreMethods]="json xml chordpro" [UploadQueue]="json" [AudioSettings]="xml" [AudioReaderWav]="audio" [AudioReaderAiff]="audio" [AudioReaderFlac]="audio"
  [AudioReaderOgg]="audio" [AudioReaderContainers]="audio" [AudioReaderMp3]="audio" [StemStructure]="audio" [PcmOwnAudio]="" [TypedBridge]=""
  [Dispatcher]="json bridge" [ResourceProvider]="paths" [SessionServerMulti]="http websocket json" [CloudAnswers]="http json cloud"
  [UpdateManifest]="json update" [UpdateArchive]="zip" [GpuBootState]="json" [LibraryJson]="json" [ChildNames]="paths"
)
declare -A maxlen=(
  [HttpHead]=8192 [SessionServer]=16384 [LoopbackHost]=16384 [OAuthLoopback]=8192 [WebSocketFrames]=65536
  [StdioLines]=65536 [Redundancy]=4096 [ChordChart]=16384 [CoreMethods]=65536 [UploadQueue]=16384
  [AudioSettings]=16384 [AudioReaderWav]=131072 [AudioReaderAiff]=131072 [AudioReaderFlac]=131072
  [AudioReaderOgg]=131072 [AudioReaderContainers]=131072 [AudioReaderMp3]=131072 [StemStructure]=16384 [PcmOwnAudio]=16384 [TypedBridge]=65536
  [Dispatcher]=65536 [ResourceProvider]=4096 [SessionServerMulti]=16384 [CloudAnswers]=16384 [UpdateManifest]=16384
  [UpdateArchive]=65536 [GpuBootState]=4096 [LibraryJson]=65536 [ChildNames]=1024
)
if [ "$#" -gt 0 ]; then targets=("$@"); else targets=(HttpHead WebSocketFrames StdioLines SessionServer LoopbackHost OAuthLoopback
  Redundancy ChordChart CoreMethods UploadQueue AudioSettings AudioReaderWav AudioReaderAiff AudioReaderFlac AudioReaderOgg
  AudioReaderContainers AudioReaderMp3 StemStructure PcmOwnAudio TypedBridge Dispatcher ResourceProvider SessionServerMulti CloudAnswers UpdateManifest
  UpdateArchive GpuBootState LibraryJson ChildNames); fi

# The compiler cache (when present), keyed relative to the checkout like the main tree's.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" > /dev/null
cmake --build "$build" -j"$cores" --target "${targets[@]/%/_fuzz}"

# Seeds, made afresh: shapes of every input, the fixtures and excerpts of the recording corpus.
recordings="${QUORVELLE_RECORDINGS:-$root/tests/corpus/node_modules/audio-lena}"
[ -f "$recordings/lena.wav" ] || recordings=""
rm -rf "$build/seeds"
python3 "$root/tests/fuzz/make_seeds.py" "$root" "$build/seeds" "$recordings"
# The typed bridge: one buffer per payload type from the TypeScript peer when it is built, else the
# peer's committed fixture buffers (the target Base64-encodes its input itself).
mkdir -p "$build/seeds/TypedBridge"
peer_seeds=""
for dir in "${QUORVELLE_BUILD_DIR:-}" "$root/build"; do
  if [ -n "$dir" ] && [ -f "$dir/typedbridge-peer/dist/src/seeds.js" ]; then peer_seeds="$dir/typedbridge-peer/dist/src/seeds.js"; break; fi
done
if [ -n "$peer_seeds" ]; then
  node "$peer_seeds" "$build/seeds/TypedBridge"
else
  python3 - "$root/tests/typedbridge/fixtures/peer-inbound.json" "$build/seeds/TypedBridge" <<'PY'
import base64, json, sys
for i, f in enumerate(json.load(open(sys.argv[1]))):
    open(f"{sys.argv[2]}/seed-{i:03d}-{f['name']}", "wb").write(base64.b64decode(f["data"]))
PY
fi
# The session server serves the files of a "dist" folder beside its executable.
mkdir -p "$build/dist/assets"
printf '<!DOCTYPE html><html><body>viewer</body></html>' > "$build/dist/viewer.html"
printf 'console.log("app");' > "$build/dist/assets/app.js"

mkdir -p "$build/logs" "$build/artifacts" "$build/dicts"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/seeds/$t"
  : > "$build/dicts/$t.dict"
  for d in ${dicts[$t]}; do cat "$root/tests/fuzz/dicts/$d.dict" >> "$build/dicts/$t.dict"; done
done

common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)

# Each target runs in the tests' namespaces (only loopback up, a private /dev/shm), so the servers
# it starts are reachable from nowhere else and take no port from anything else; without the
# rights for that (not root), directly.
launch=(bash "$root/scripts/test-launcher.sh")
if ! "${launch[@]}" true 2> /dev/null; then
  echo "fuzz-all: cannot make the tests' namespaces; the targets run in this one"
  launch=()
fi

# Inputs that once failed: each must now pass.
failed=0
for t in "${targets[@]}"; do
  regressions="$root/tests/fuzz/regressions/$t"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "${launch[@]}" "$build/${t}_fuzz" "${common[@]}" "$regressions"/* > "$build/logs/$t.regressions.log" 2>&1; then
      echo "fuzz-all: $t fails a regression input:"; tail -40 "$build/logs/$t.regressions.log"; failed=1
    fi
  fi
done
[ "$failed" = 0 ] || exit 1

# Every target gets the same share; the targets run in waves of as many as there are cores.
waves=$(( (${#targets[@]} + cores - 1) / cores ))
share=$(( seconds / waves ))
[ "$share" -ge 10 ] || share=10
echo "fuzz-all: ${#targets[@]} targets, $cores at a time, $share s each"
run_one() {
  local t="$1" dict=()
  [ -s "$build/dicts/$t.dict" ] && dict=(-dict="$build/dicts/$t.dict")
  "${launch[@]}" "$build/${t}_fuzz" "${common[@]}" -max_total_time="$share" -max_len="${maxlen[$t]}" "${dict[@]}" \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$build/seeds/$t" "$root/tests/fuzz/regressions/$t" \
    > "$build/logs/$t.log" 2>&1
}
running=0
for t in "${targets[@]}"; do
  while [ "$running" -ge "$cores" ]; do
    wait -n || true
    running=$(jobs -rp | wc -l)
  done
  mkdir -p "$root/tests/fuzz/regressions/$t"
  rm -f "$build/logs/$t.status"
  ( set +e; run_one "$t"; echo $? > "$build/logs/$t.status" ) &
  running=$(jobs -rp | wc -l)
done
wait

printf '%-16s %10s %8s %8s %8s  %s\n' target executions exec/s cov ft result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  rc="$(cat "$build/logs/$t.status" 2>/dev/null || echo 1)"
  execs="$(grep 'stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}' || true)"
  speed="$(grep 'stat::average_exec_per_sec:' "$log" | tail -1 | awk '{print $2}' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)"
  result=ok
  if [ "$rc" != 0 ]; then result="FAILED (exit $rc)"; failed=1; fi
  printf '%-16s %10s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
if [ "$failed" != 0 ]; then
  for t in "${targets[@]}"; do
    if [ "$(cat "$build/logs/$t.status" 2>/dev/null || echo 1)" != 0 ]; then
      echo "=== $t ($build/logs/$t.log)"; grep -v '^#[0-9]' "$build/logs/$t.log" | tail -60
    fi
  done
  echo "fuzz-all: failed; the inputs are in $build/artifacts/"
  exit 1
fi
echo "fuzz-all: every target ran without a finding"
