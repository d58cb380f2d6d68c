"""Timing helpers shared by the Python benchmarks."""

from __future__ import annotations

import time
from typing import Callable


def timeit(fn: Callable[[int], object], n: int, repeat: int = 5) -> float:
    """Best seconds per iteration over `repeat` runs of n iterations."""
    fn(min(n, 1000))  # warm up
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - t0)
    return best / n


def interleaved(
    cases: dict[str, tuple[Callable[[int], object], int]], rounds: int = 5
) -> dict[str, float]:
    """Best seconds per iteration of each case, the cases taking turns."""
    best = {k: float("inf") for k in cases}
    for _ in range(rounds):
        for k, (fn, n) in cases.items():
            best[k] = min(best[k], timeit(fn, n, repeat=2))
    return best
