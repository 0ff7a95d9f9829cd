#!/usr/bin/env python3
"""Checks every project #include against the folder table in scripts/layers.txt.

Usage: check_layers.py [root]
Exit status 1, with one line per offending include, when a source includes a folder its
own folder may not use. Tests, benchmarks and the fuzz targets may include anything.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ("*.h", "*.cpp", "*.inc")


def read_table(path):
    table = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, _, deps = line.partition(":")
        table[folder.strip()] = set(deps.split())
    return table


def owner(path, folders):
    """The longest listed folder that holds `path` (a path relative to the root)."""
    best = None
    for f in folders:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def included_folder(name, folders, root):
    """The listed folder an include names: includes are relative to src/ or the root."""
    for base in ("src/", ""):
        candidate = base + name
        if (root / candidate).exists() or base == "":
            found = owner(candidate, folders)
            if found:
                return found
    return None


def main():
    table = read_table(ROOT / "scripts" / "layers.txt")
    folders = list(table)
    bad = []
    for top in ("src", "app", "entity", "migration"):
        for pattern in SOURCES:
            for src in sorted((ROOT / top).rglob(pattern)):
                rel = src.relative_to(ROOT).as_posix()
                me = owner(rel, folders)
                for n, line in enumerate(src.read_text(errors="replace").splitlines(), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = included_folder(m.group(1), folders, ROOT)
                    if target is None or target == me:
                        continue
                    if me is None or target not in table[me]:
                        bad.append(f"{rel}:{n}: {me or '(unlisted folder)'} may not include {m.group(1)} ({target})")
    if bad:
        print("layers: includes against scripts/layers.txt:")
        print("\n".join("  " + b for b in bad))
        return 1
    print("layers: every include follows scripts/layers.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
