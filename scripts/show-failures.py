#!/usr/bin/env python3
"""Prints, at the end of a run, what each failed test reported: its failures and the last lines of
its output. CTest shows a failed test's output where the test ended, deep inside a long log; a
reader who sees only the log's end still sees why each test failed.

    show-failures.py CTEST_JUNIT_XML [--lines N]
"""
import argparse
import re
import sys
import xml.etree.ElementTree as ET

FAILURE_START = re.compile(r"^\S.*:\d+: Failure$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("junit")
    parser.add_argument("--lines", type=int, default=10)
    args = parser.parse_args()
    try:
        tree = ET.parse(args.junit)
    except (OSError, ET.ParseError) as error:
        print(f"show-failures: cannot read {args.junit}: {error}")
        return 0
    for case in tree.iter("testcase"):
        if case.find("failure") is None and case.get("status") not in ("fail", "failed"):
            continue
        out = case.find("system-out")
        lines = (out.text if out is not None and out.text else "").splitlines()
        print(f"==== {case.get('name')}: failed")
        # Each "file:line: Failure" with the lines that explain it, then the output's end.
        shown, blocks = set(), 0
        for i, line in enumerate(lines):
            if FAILURE_START.match(line) and blocks < 3:
                blocks += 1
                for j in range(i, min(i + 8, len(lines))):
                    if j not in shown:
                        shown.add(j)
                        print("  " + lines[j][:400])
        print(f"  -- the last {args.lines} lines of its output:")
        for line in lines[-args.lines:]:
            print("  " + line[:400])
    return 0


if __name__ == "__main__":
    sys.exit(main())
