#!/usr/bin/env bash
# Lists the data members of the classes in audio/engine, audio/transport and audio/loading that five
# or more files of the product (tests and benchmarks left out) read or write directly, with the
# files. Uses clang-query over the build tree's compile_commands.json; takes a few minutes.
#
#   scripts/member-coupling.sh [build-dir]        # default: build beside the sources
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$source_dir/build}" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

python3 - "$build_dir/compile_commands.json" "$source_dir" > "$out/units" <<'PY'
import json, sys
units = {c["file"] for c in json.load(open(sys.argv[1]))}
root = sys.argv[2] + "/"
for f in sorted(units):
    rel = f[len(root):] if f.startswith(root) else ""
    if rel.endswith(".cpp") and rel.split("/")[0] in ("audio", "app", "bridge", "net", "typedbridge", "platform", "charts", "core"):
        print(f)
PY

matcher="match memberExpr(isExpansionInFileMatching(\"$source_dir/(audio|app|bridge|net|typedbridge|platform|charts|core)/\"),
  member(fieldDecl(isExpansionInFileMatching(\"$source_dir/audio/(engine|transport|loading)/\"),
                   hasParent(cxxRecordDecl().bind(\"c\"))).bind(\"f\")))"
export build_dir matcher out
xargs -P "$(nproc)" -I{} sh -c 'clang-query -p "$build_dir" "$1" -c "set output diag" -c "$matcher" 2> /dev/null \
  | grep "binds here" > "$out/$(echo "$1" | md5sum | cut -c1-12).txt" || true' sh {} < "$out/units"

python3 - "$out" "$source_dir" <<'PY'
import collections, glob, re, sys
out, root = sys.argv[1], sys.argv[2] + "/"
files, owner = collections.defaultdict(set), {}
for name in glob.glob(out + "/*.txt"):
    field = record = None
    for line in open(name):
        m = re.match(r'(\S+?):(\d+):\d+: note: "(f|root|c)" binds here', line)
        if not m:
            continue
        where, kind = (m.group(1), int(m.group(2))), m.group(3)
        if kind == "c":
            record = where
        elif kind == "f":
            field = where
        else:
            files[field].add(m.group(1)[len(root):])
            owner[field] = record
def line_of(where):
    return open(where[0]).read().split("\n")[where[1] - 1].strip()
rows = []
for field, touching in files.items():
    m = re.search(r"(class|struct|union)\s+(\w+)", line_of(owner[field]))
    rows.append((len(touching), m.group(2) if m else "?", line_of(field), sorted(touching)))
rows = sorted((r for r in rows if r[0] >= 5), key=lambda r: (-r[0], r[1]))
print("members touched by 5 or more files:", len(rows))
print("by class:", ", ".join(f"{c} {n}" for c, n in collections.Counter(r[1] for r in rows).most_common()))
for count, cls, decl, touching in rows:
    print(f"{count:3d} {cls}: {decl[:70]}\n      {' '.join(t.split('/')[-1] for t in touching)}")
PY
