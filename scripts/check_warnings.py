#!/usr/bin/env python3
"""Fails when a build log holds a compiler warning located in the project's own sources.

Warnings located in system headers (the libraries are included with -isystem) do not count:
GCC 12 reports some false positives inside libstdc++ after inlining, at the header's line.
Usage: check_warnings.py BUILD_DIR LOG
"""
import os
import re
import sys

WARNING = re.compile(r"^(?P<path>[^\s:][^:]*):(?P<line>\d+):(?:\d+:)? warning: (?P<text>.*)$")


def main() -> int:
    build_dir, log = sys.argv[1], sys.argv[2]
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    build = os.path.realpath(build_dir)
    ours = []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = WARNING.match(line.rstrip("\n"))
            if not m:
                continue
            path = os.path.realpath(os.path.join(build, m.group("path")))
            if not path.startswith(root + os.sep) or path.startswith(build + os.sep):
                continue
            ours.append(f"{os.path.relpath(path, root)}:{m.group('line')}: {m.group('text')}")
    if ours:
        print(f"warnings: {len(ours)} in the project's own sources (the build must have none):")
        for w in sorted(set(ours)):
            print("  " + w)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
