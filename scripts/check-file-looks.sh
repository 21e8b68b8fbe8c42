#!/usr/bin/env bash
# Fails when product code outside platform/ looks at a file directly: juce::File's exists,
# existsAsFile, isDirectory, isSymbolicLink, getSize, getLastModificationTime, hasWriteAccess,
# findChildFiles, getNumberOfChildFiles, getBytesFreeOnVolume or getVolumeTotalSize, JUCE's
# directory iterators, a std::filesystem look (status, exists, is_directory, is_regular_file,
# file_size, last_write_time, a directory iterator) or a ::stat, ::lstat, ::statx, ::statvfs or
# ::access.
# A look at a user's medium (stems, imports, pads, the storage root, its cache, its log) may wait
# as long as the medium takes to wake, or for good on a share that hangs: it belongs in platform/,
# whose looks are bounded and judged as the medium's opens and reads are, off the message thread.
#
# A site that stays is listed in scripts/allowed-file-looks.txt under a "reason:" line that says
# why it may (its line as it stands, comments and spaces aside). A listed line that no longer
# looks at a file fails the run too, so the list says what the code does.
#
# getSize is a file's size only on a name that is neither a juce::MemoryBlock nor an open file
# (platform::OpenRegularFile): a name declared as one in the source or in a header it includes
# (quoted, at any depth) is taken for one.
set -euo pipefail
cd "$(dirname "$0")/.."

folders="app bridge net typedbridge audio core charts"

python3 - scripts/allowed-file-looks.txt $folders <<'PY'
import os, re, sys

sys.path.insert(0, "scripts")
from source_text import strip_comments

def squeeze(line):
    return " ".join(line.split())

list_path, folders = sys.argv[1], sys.argv[2:]

# The list: "reason: ..." lines, each followed by the "path: line" entries it covers.
allowed, reason, problems = {}, None, []
for number, raw in enumerate(open(list_path, encoding="utf-8"), 1):
    line = raw.strip()
    if not line or line.startswith("#"):
        continue
    if line.startswith("reason:"):
        reason = line[len("reason:"):].strip()
        if not reason:
            problems.append(f"{list_path}:{number}: a reason line without its reason")
        continue
    path, sep, code = line.partition(": ")
    if not sep or not code.strip():
        problems.append(f"{list_path}:{number}: not \"path: line\": {line}")
        continue
    if not reason:
        problems.append(f"{list_path}:{number}: {path} is listed under no reason")
        continue
    allowed[(path, squeeze(code))] = [number, False]

member = re.compile(r'(?P<recv>[\w\[\]\)]+)\s*(\.|->)\s*(?P<call>exists|existsAsFile|isDirectory|isSymbolicLink|getSize|getLastModificationTime|hasWriteAccess|findChildFiles|getNumberOfChildFiles|getBytesFreeOnVolume|getVolumeTotalSize)\s*\(')
filesystem = re.compile(r'\b(std::filesystem|fs)::(status|symlink_status|exists|is_directory|is_regular_file|file_size|last_write_time|(recursive_)?directory_iterator)\b|\b(Ranged)?DirectoryIterator\b')
system_call = re.compile(r'(?<![\w.>])(::)?(?P<call>stat|lstat|statx|statvfs|access)\s*\(')
block_name = re.compile(r'\b(?:MemoryBlock|OpenRegularFile)\s*>*\s*[&*]?\s*(\w+)')

sources = []
for folder in folders:
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(root, name)
                raw = open(path, encoding="utf-8", errors="surrogateescape").read()
                sources.append((path, strip_comments(raw, True), strip_comments(raw, False)))

declared = {path: set(block_name.findall(text)) for path, text, _ in sources}
includes = {path: re.findall(r'^\s*#\s*include\s*"([^"]+)"', kept, re.M) for path, _, kept in sources}

def names_seen(path):
    names, seen, todo = set(), set(), [path]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        names |= declared.get(current, set())
        todo += includes.get(current, [])
    return names

hits = []
for path, text, kept in sources:
    blocks = names_seen(path)
    shown = kept.split("\n")
    for number, line in enumerate(text.split("\n"), 1):
        found = []
        for m in member.finditer(line):
            receiver = re.sub(r'\[.*$', '', m.group("recv"))
            if m.group("call") == "getSize" and receiver in blocks:
                continue
            found.append(m.group("call"))
        found += [m.group(0) for m in filesystem.finditer(line)]
        # "struct stat info" names the type; only a call looks.
        found += ["::" + m.group("call") for m in system_call.finditer(line) if not re.search(r'\bstruct\s*$', line[:m.start()])]
        if found:
            hits.append((path, number, squeeze(shown[number - 1]), found))

failures = 0
for path, number, code, found in hits:
    entry = allowed.get((path, code))
    if entry is not None:
        entry[1] = True
        continue
    print(f"{path}:{number}: a direct file look ({', '.join(found)}): {code}")
    failures += 1

for (path, code), (number, used) in sorted(allowed.items(), key=lambda item: item[1][0]):
    if not used:
        problems.append(f"{list_path}:{number}: {path} no longer looks at a file there: {code[:100]}")

for problem in problems:
    print(problem)
if failures:
    print(f"check-file-looks: {failures} direct file look(s) outside platform/: look through platform/, or list the site "
          f"in {list_path} with its reason")
if failures or problems:
    sys.exit(1)
print(f"check-file-looks: no direct file look outside platform/ but the {len(hits)} listed with their reasons")
PY
