#!/usr/bin/env python3
"""Checks every project #include against the folder table in scripts/layers.txt, and the
table against the includes and the CMake module lists.

Usage: check_layers.py [root]
Exit status 1, with one line per finding, when
- a source includes a folder its own folder may not use (tests, benchmarks and the fuzz
  targets may include anything);
- the table allows an edge no include uses;
- a module's zephyn_* LIBS differ from the modules its folders include (the table and the
  CMake lists say the same thing, so each is checked against the includes).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ("*.h", "*.cpp", "*.inc")
MODULE = re.compile(r"zephyn_module\(\s*(\w+)(.*?)\)", re.S)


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


def read_modules(root):
    """zephyn_module(<target> DIRS ... LIBS ...) calls of the program's CMakeLists.txt files:
    target -> (source folders relative to the root, libraries)."""
    modules = {}
    for top in ("src", "app", "entity", "migration"):
        for cmake in sorted((root / top).rglob("CMakeLists.txt")):
            here = cmake.parent.relative_to(root).as_posix()
            text = "\n".join(l.split("#", 1)[0] for l in cmake.read_text().splitlines())
            for m in MODULE.finditer(text):
                dirs, libs, into = [], [], None
                for word in m.group(2).split():
                    if word in ("DIRS", "LIBS"):
                        into = dirs if word == "DIRS" else libs
                    elif into is not None:
                        into.append(word)
                dirs = [d.replace("${CMAKE_CURRENT_SOURCE_DIR}", here) for d in dirs]
                modules[m.group(1)] = (dirs, libs)
    return modules


def check_modules(table, used, modules):
    """Each module's zephyn_* LIBS are exactly the modules its folders include."""
    folders = list(table)
    target_of = {}
    for target, (dirs, _) in modules.items():
        for d in dirs:
            f = owner(d, folders)
            if f:
                target_of[f] = target
    needed = {}
    for folder, deps in used.items():
        target = target_of.get(folder)
        if target is None:
            continue
        mine = needed.setdefault(target, set())
        mine.update(target_of[d] for d in deps if d in target_of and target_of[d] != target)
    bad = []
    for target, (_, libs) in sorted(modules.items()):
        declared = {l for l in libs if l in modules}
        want = needed.get(target, set())
        for lib in sorted(want - declared):
            bad.append(f"{target}: LIBS lack {lib}, which its sources include")
        for lib in sorted(declared - want):
            bad.append(f"{target}: LIBS list {lib}, which none of its sources includes")
    return bad


def main():
    table = read_table(ROOT / "scripts" / "layers.txt")
    folders = list(table)
    bad = []
    used = {f: set() for f in table}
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
                    if me is not None:
                        used[me].add(target)
                    if me is None or target not in table[me]:
                        bad.append(f"{rel}:{n}: {me or '(unlisted folder)'} may not include {m.group(1)} ({target})")
    for folder, deps in table.items():
        for dep in sorted(deps - used[folder]):
            bad.append(f"scripts/layers.txt: {folder} may include {dep}, which none of its sources does")
    bad += check_modules(table, used, read_modules(ROOT))
    if bad:
        print("layers: includes, scripts/layers.txt and the CMake module lists disagree:")
        print("\n".join("  " + b for b in bad))
        return 1
    print("layers: every include follows scripts/layers.txt, which allows only edges in use and "
          "agrees with the CMake module lists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
