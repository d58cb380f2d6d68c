"""bench/threads.py runs every workload on one and on two threads (a brief
functional run; no figure is checked)."""

import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "threads.py"


def test_thread_benchmark_runs():
    out = subprocess.run([sys.executable, str(BENCH), "--quick"], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "build" in lines[0]
    assert sum(line.endswith("x") for line in lines) == 6
