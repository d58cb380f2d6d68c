"""Running ``python -m velk.asgi`` on the test application (asgi_app.py) in
a subprocess on a free loopback port, and the small clients the serving tests
share: running a peer program with a bounded wait, hashing the pattern."""

from __future__ import annotations

import hashlib
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
START_SECONDS = 20
MIB = 1 << 20


def free_tcp_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class AsgiServer:
    """``python -m velk.asgi asgi_app:app`` with `args`; its output goes to
    a log file (read by `log()`)."""

    def __init__(self, directory: Path, *args: str, app: str = "asgi_app:app",
                 env: dict[str, str] | None = None) -> None:
        self.port = free_tcp_port()
        self.log_path = directory / f"velk-asgi-{self.port}.log"
        environ = dict(os.environ)
        environ["PYTHONPATH"] = os.pathsep.join(
            [str(HERE)] + [p for p in environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        environ.update(env or {})
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "velk.asgi", app, "--host", "127.0.0.1",
             "--port", str(self.port), *args],
            stdout=self.log_file, stderr=subprocess.STDOUT, env=environ)
        deadline = time.monotonic() + START_SECONDS
        while b"velk.asgi: serving" not in self.log_path.read_bytes():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"velk.asgi did not start:\n{self.log()}")
            time.sleep(0.05)

    def log(self) -> str:
        return self.log_path.read_bytes().decode(errors="replace")

    def url(self, path: str = "/", scheme: str = "http") -> str:
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def stop(self, timeout: float = 15) -> int:
        """SIGTERM (a graceful shutdown), then SIGKILL if it hangs; the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log_file.close()
        return int(self.proc.returncode)


def run(argv: list[str], input_path: Path | None = None, timeout: float = 60) -> bytes:
    """Runs a peer program to completion; its stdout (fails on a non-zero exit)."""
    done = subprocess.run(argv, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        pytest.fail(f"{argv[0]} exited {done.returncode}: {done.stderr.decode(errors='replace')}")
    return done.stdout


def pattern_sha256(size: int) -> str:
    """The sha256 of asgi_app.pattern(size)."""
    block = bytes(range(256)) * 256
    digest = hashlib.sha256()
    for i in range(0, size, len(block)):
        digest.update(block[:min(len(block), size - i)])
    return digest.hexdigest()
