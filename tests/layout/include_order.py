#!/usr/bin/env python3
"""Checks that every project #include in src/ follows the folder order declared in HACKING.md.

A file in one folder may include headers of its own folder and of the folders below it, never
of a folder above it. The order is the line of HACKING.md that lists the folders joined by
" < ", bottom first. Every include against the order is reported as FILE:LINE with the two
folders, and the check fails.

    include_order.py [--root DIR]           check (exit 0 clean, 1 violations, 2 setup error)
    include_order.py [--root DIR] --graph   print the folder-to-folder include counts instead
"""
import argparse
import pathlib
import re
import sys

ORDER_LINE = re.compile(r"^\s*([a-z_]+(?:\s*<\s*[a-z_]+)+)\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def declared_order(hacking):
    for line in hacking.read_text(encoding="utf-8").splitlines():
        match = ORDER_LINE.match(line)
        if match:
            return [name.strip() for name in match.group(1).split("<")]
    return None


def includes(src):
    """Yields (file, line number, including folder, included folder) for project includes."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        for number, text in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(text)
            if match and "/" in match.group(1):
                yield path, number, folder, match.group(1).split("/")[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parents[2])
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    src = root / "src"

    if args.graph:
        edges = {}
        for _, _, folder, target in includes(src):
            if folder != target:
                edges[(folder, target)] = edges.get((folder, target), 0) + 1
        for (folder, target), count in sorted(edges.items()):
            print(f"{folder} -> {target}  ({count})")
        return 0

    order = declared_order(root / "HACKING.md")
    if not order:
        print("HACKING.md declares no folder order (a line such as 'util < state < cli')")
        return 2
    rank = {name: i for i, name in enumerate(order)}
    folders = sorted({p.name for p in src.iterdir() if p.is_dir()})
    unknown = [name for name in folders if name not in rank]
    if unknown:
        print(f"folders missing from the order in HACKING.md: {', '.join(unknown)}")
        return 1

    bad = 0
    for path, number, folder, target in includes(src):
        if target not in rank:
            continue  # a system or library header written with a folder
        if rank[target] > rank[folder]:
            print(f"{path.relative_to(root)}:{number}: {folder}/ includes {target}/, "
                  f"which lies above it ({' < '.join(order)})")
            bad += 1
    if bad:
        print(f"{bad} include(s) against the folder order")
        return 1
    print(f"include order holds: {' < '.join(order)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
