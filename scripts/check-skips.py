#!/usr/bin/env python3
"""Fails when a test reported Skipped and is not on the allow-list.

CTest counts a skipped test as passed, and a GoogleTest program run on its own exits 0 when a test
skips: a test that skips on every run would never fail. Each skip must be named, with its reason,
in the allow-list (tests/allowed-skips.txt); any other one fails the run, named with the reason it
gave.

    check-skips.py ALLOW_LIST [--junit CTEST_JUNIT_XML]... [--gtest-log GTEST_OUTPUT]...
"""
import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

SKIPPED_LINE = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)\s*$")


def read_allow_list(path):
    """Test name -> reason. An entry without a reason is an error."""
    allowed, errors = {}, []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 1)
            if len(parts) < 2 or not parts[1].strip():
                errors.append(f"{path}:{number}: {parts[0]} has no reason")
                continue
            allowed[parts[0]] = parts[1].strip()
    return allowed, errors


def skip_reason(output, name=None):
    """The message GoogleTest printed with the skip: the lines after "...: Skipped" up to the
    "[  SKIPPED ]" line of `name` (any test when None)."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        m = SKIPPED_LINE.match(line)
        if not m or (name is not None and m.group(1) != name):
            continue
        start = i
        while start > 0 and not lines[start - 1].rstrip().endswith(": Skipped") and not lines[start - 1].startswith("[ RUN      ]"):
            start -= 1
        return " / ".join(l.strip() for l in lines[start:i] if l.strip())
    return ""


def skips_in_junit(path):
    tree = ET.parse(path)
    for case in tree.iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.find("system-out")
        text = out.text if out is not None and out.text else ""
        yield case.get("name"), skip_reason(text)


def skips_in_gtest_log(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    seen = set()
    for line in text.splitlines():
        m = SKIPPED_LINE.match(line)
        if m and m.group(1) not in seen:
            seen.add(m.group(1))
            yield m.group(1), skip_reason(text, m.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("allow_list")
    parser.add_argument("--junit", action="append", default=[])
    parser.add_argument("--gtest-log", action="append", default=[])
    args = parser.parse_args()

    allowed, errors = read_allow_list(args.allow_list)
    skipped = []
    for path in args.junit:
        if not os.path.isfile(path):
            # ctest wrote no results (it could not list the tests): nothing here can be judged.
            errors.append(f"no test results at {path}: the tests did not run")
            continue
        skipped += list(skips_in_junit(path))
    for path in args.gtest_log:
        skipped += list(skips_in_gtest_log(path))

    unexpected = [(name, why) for name, why in skipped if name not in allowed]
    for name, why in skipped:
        if name in allowed:
            print(f"skipped, allowed: {name}: {why or '(no message)'} [{allowed[name]}]")
    for error in errors:
        print(error, file=sys.stderr)
    for name, why in unexpected:
        print(f"SKIPPED and not on {args.allow_list}: {name}: {why or '(no message)'}", file=sys.stderr)
    if unexpected:
        print(f"{len(unexpected)} test(s) skipped outside the allow-list: a skip must not pass for a result", file=sys.stderr)
    return 1 if errors or unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
