#!/usr/bin/env python3
"""Checks that the source folders include each other only as allowed.

tools/layers.txt lists, for every source folder, the folders it may include
directly (the build reads the same table: one library per folder, linking
only those). This reads every `#include "folder/file"` in the source
folders' .h and .cpp files, prints the graph as it is beside the allowed
table, and fails when a folder includes one it may not, when the table
itself has a cycle, when a source folder is missing from the table, or when
an OpenSSL header is included outside crypto/. Tests, fuzz targets,
benchmarks and tools may include anything and are not part of the graph.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)
OPENSSL = re.compile(r'^\s*#\s*include\s+<openssl/', re.MULTILINE)
NOT_SOURCE = {"tests", "fuzz", "bench", "tools", "python", "build", ".git", ".venv"}


def read_table(path: Path) -> dict[str, list[str]]:
    table: dict[str, list[str]] = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, _, deps = line.partition(":")
        table[folder.strip()] = deps.split()
    return table


def source_folders(root: Path) -> list[str]:
    """Top-level folders holding C++ sources (other than tests and tools)."""
    return sorted(d.name for d in root.iterdir()
                  if d.is_dir() and d.name not in NOT_SOURCE
                  and any(f.suffix in (".h", ".cpp") for f in d.iterdir()))


def folder_graph(root: Path, folders: list[str]) -> tuple[dict[str, set[str]], list[str]]:
    """The folders each folder includes, and the files including OpenSSL
    outside crypto/."""
    graph: dict[str, set[str]] = {}
    openssl_outside: list[str] = []
    for folder in folders:
        deps = graph.setdefault(folder, set())
        for f in sorted((root / folder).iterdir()):
            if f.suffix not in (".h", ".cpp"):
                continue
            text = f.read_text(encoding="utf-8")
            for target in INCLUDE.findall(text):
                if target != folder and target in folders:
                    deps.add(target)
            if folder != "crypto" and OPENSSL.search(text):
                openssl_outside.append(f"{folder}/{f.name}")
    return graph, openssl_outside


def find_cycle(graph: dict[str, list[str]] | dict[str, set[str]]) -> list[str] | None:
    state: dict[str, int] = {}  # 1 on the current path, 2 finished
    path: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    table = read_table(root / "tools" / "layers.txt")
    folders = source_folders(root)
    graph, openssl_outside = folder_graph(root, folders)
    failures: list[str] = []
    used = {f: ", ".join(sorted(graph[f])) or "(nothing)" for f in folders}
    width = max(map(len, folders))
    used_width = max(len("includes"), *map(len, used.values()))
    print(f"deps: {'folder':<{width}}  {'includes':<{used_width}}  may include (tools/layers.txt)")
    for folder in folders:
        allowed = ", ".join(table.get(folder, [])) or "(nothing)"
        print(f"deps: {folder:<{width}}  {used[folder]:<{used_width}}  {allowed}")
        if folder not in table:
            failures.append(f"{folder}/ is not in tools/layers.txt")
            continue
        for dep in sorted(graph[folder] - set(table[folder])):
            failures.append(f"{folder}/ includes {dep}/, which tools/layers.txt does not allow")
    for folder in sorted(set(table) - set(folders)):
        failures.append(f"tools/layers.txt names {folder}/, which holds no sources")
    cycle = find_cycle(table)
    if cycle:
        failures.append("tools/layers.txt has a cycle: " + " -> ".join(cycle))
    for f in openssl_outside:
        failures.append(f"{f} includes an OpenSSL header; only crypto/ may")
    for message in failures:
        print("deps: " + message, file=sys.stderr)
    if failures:
        return 1
    print("deps: every include allowed, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
