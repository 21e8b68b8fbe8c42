#!/usr/bin/env bash
# Fails when product code hands JUCE bytes that may not be well-formed UTF-8 on the road that trusts
# them: juce::String::fromUTF8 with one argument (it sizes its copy by decoding and then copies raw
# bytes, so a stray byte writes past the block) or juce::CharPointer_UTF8 over anything but a
# string literal. Bytes from outside go through platform/Utf8Text.h; the one CharPointer_UTF8 over
# checked bytes lives in platform/Utf8Text.cpp. Literals may use both.
#
# Product code only: tests/ and bench/ build their text from literals and from bytes they made
# themselves, and are not shipped.
set -euo pipefail
cd "$(dirname "$0")/.."

folders="app bridge net platform typedbridge audio core charts"

python3 - $folders <<'PY'
import os, re, sys

allowed_char_pointer = {"platform/Utf8Text.cpp"}

sys.path.insert(0, "scripts")
from source_text import strip_comments

def arguments(text, open_at):
    """The top-level arguments of the call whose "(" is at open_at, or None when it does not close."""
    depth, i, start, args, n = 0, open_at, open_at + 1, [], len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            if c == '"' and i > 0 and text[i-1] == 'R':
                m = re.match(r'"([^(\s]*)\(', text[i:])
                end = text.find(")" + m.group(1) + '"', i) if m else -1
                i = n if end < 0 else end + len(m.group(1)) + 2
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i])
                return args
        elif c == "," and depth == 1:
            args.append(text[start:i]); start = i + 1
        i += 1
    return None

literal = re.compile(r'\s*((u8|u|U|L)?("(\\.|[^"\\])*"|R"(?P<d>[^(\s]*)\((.|\n)*?\)(?P=d)")\s*)+\s*$', re.S)

failures = 0
for folder in sys.argv[1:]:
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, name)
            text = strip_comments(open(path, encoding="utf-8", errors="surrogateescape").read())
            for m in re.finditer(r'\b(fromUTF8|CharPointer_UTF8)\s*\(', text):
                kind = m.group(1)
                if kind == "CharPointer_UTF8" and path in allowed_char_pointer:
                    continue
                args = arguments(text, m.end() - 1)
                if args is None:
                    continue
                if kind == "fromUTF8" and len(args) != 1:
                    continue
                if literal.match(args[0]):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                what = "one-argument fromUTF8" if kind == "fromUTF8" else "CharPointer_UTF8"
                print(f"{path}:{line}: {what} over a non-literal ({' '.join(args[0].split())[:80]}): use platform/Utf8Text.h")
                failures += 1

if failures:
    print(f"check-text: {failures} place(s) turn unchecked bytes into text")
    sys.exit(1)
print("check-text: every fromUTF8 and CharPointer_UTF8 in product code reads a literal or checked bytes")
PY
