#!/usr/bin/env bash
# Lists the data members of the classes in audio/engine, audio/transport and audio/loading that five
# or more files of the product (tests and benchmarks left out) read or write directly, with the
# files. Each member counts on its own, also where one declaration names several; the copies and
# moves the compiler writes for a class are not reads by any file. Uses clang-query over the build
# tree's compile_commands.json; takes a few minutes.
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

matcher="match memberExpr(unless(hasAncestor(functionDecl(isImplicit()))),
  isExpansionInFileMatching(\"$source_dir/(audio|app|bridge|net|typedbridge|platform|charts|core)/\"),
  member(fieldDecl(isExpansionInFileMatching(\"$source_dir/audio/(engine|transport|loading)/\"),
                   hasParent(cxxRecordDecl().bind(\"c\"))).bind(\"f\")))"
export build_dir matcher out
# The dump's first line of each binding names the node and gives its place.
xargs -P "$(nproc)" -I{} sh -c 'clang-query -p "$build_dir" "$1" -c "set output dump" -c "$matcher" 2> /dev/null \
  | grep -A1 "^Binding for" | grep -v "^Binding for\|^--" > "$out/$(echo "$1" | md5sum | cut -c1-12).txt" || true' sh {} < "$out/units"

python3 - "$out" "$source_dir" <<'PY'
import collections, glob, re, sys
out, root = sys.argv[1], sys.argv[2] + "/"
files, owner, names = collections.defaultdict(set), {}, {}
for name in glob.glob(out + "/*.txt"):
    path = record = field = None
    for line in open(name):
        # "<file:line:col, ...>": a place given without its file is in the last file named.
        m = re.match(r"(\w+) 0x[0-9a-f]+ (?:\w+ 0x[0-9a-f]+ )*<(?:([^<>:,]+):(\d+):\d+|(?:line|col):[^>]*)", line)
        if not m:
            continue
        kind = m.group(1)
        if m.group(2):
            path = m.group(2)
        if kind == "CXXRecordDecl":
            c = re.search(r"\b(?:struct|class|union) (\w+)", line)
            record = c.group(1) if c else "?"
        elif kind == "FieldDecl":
            # The member's own place (col:N on the declaration's line, or line:L:N) and its name.
            n = re.search(r"> (?:line:(\d+):)?col:(\d+) (?:\w+ )*?(\w+) '", line)
            field = (path, m.group(3), n.group(1), n.group(2), n.group(3)) if n else None
            if field:
                names[field], owner[field] = n.group(3), record
        elif kind == "MemberExpr" and field and path:
            files[field].add(path[len(root):] if path.startswith(root) else path)
rows = sorted(((len(t), owner[f], names[f], sorted(t)) for f, t in files.items() if len(t) >= 5), key=lambda r: (-r[0], r[1], r[2]))
print("members touched by 5 or more files:", len(rows))
print("by class:", ", ".join(f"{c} {n}" for c, n in collections.Counter(r[1] for r in rows).most_common()))
for count, cls, member, touching in rows:
    print(f"{count:3d} {cls}::{member}\n      {' '.join(t.split('/')[-1] for t in touching)}")
PY
