#!/usr/bin/env python3
"""Checks that the source folders include each other one way only.

Reads every `#include "folder/file"` in the source folders' .h and .cpp
files, builds the graph of folder dependencies and fails when it has a cycle
(a folder that includes one that includes it back, directly or through
others). Prints the graph either way. Tests, fuzz targets and benchmarks may
include anything and are not part of the graph.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

SOURCE_FOLDERS = ("common", "crypto", "http1", "http2", "http3", "quic", "quic_tls", "module")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def folder_graph(root: Path) -> dict[str, set[str]]:
    graph: dict[str, set[str]] = {}
    for folder in SOURCE_FOLDERS:
        d = root / folder
        if not d.is_dir():
            continue
        deps = graph.setdefault(folder, set())
        for f in sorted(d.iterdir()):
            if f.suffix not in (".h", ".cpp"):
                continue
            for target in INCLUDE.findall(f.read_text(encoding="utf-8")):
                if target != folder and target in SOURCE_FOLDERS:
                    deps.add(target)
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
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
    graph = folder_graph(root)
    for folder in sorted(graph):
        print(f"deps: {folder} -> {', '.join(sorted(graph[folder])) or '(nothing)'}")
    cycle = find_cycle(graph)
    if cycle:
        print("deps: cycle: " + " -> ".join(cycle), file=sys.stderr)
        return 1
    print("deps: no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
