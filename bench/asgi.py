"""ASGI servers side by side: velk (``python -m velk.asgi``), uvicorn
(httptools, uvloop), hypercorn and granian serving the same minimal app,
driven by h2load on this machine.

Run with ``.venv/bin/python bench/asgi.py``. The app (``app`` below) answers
``/`` with "hello" and ``/16k`` with a 16 KiB body. Scenarios: HTTP/1.1 in
cleartext (``h2load --h1``, 50 connections), HTTP/2 over TLS (ALPN h2) and
h2c with prior knowledge (10 connections, 100 streams each; uvicorn speaks
no HTTP/2), and HTTP/3: velk ``--http3`` against hypercorn ``--quic-bind`` (which runs on
aioquic). This machine's h2load has no QUIC, so HTTP/3 is driven by one
small load loop on velk's own HTTP/3 client (`h3load`: 10 connections, 20
requests in flight on each), the same loop for both servers; it runs in
Python, so it caps what either server can show. The figure is requests/s of the best of `--rounds` runs; a run
with failed requests is reported with the count. Then velk's ``--workers 2``
against ``--workers 1`` on HTTP/1.1: threads on a free-threaded interpreter,
processes otherwise. ``--quick`` runs everything briefly as a functional
check (the figures then mean nothing); ``--only velk,uvicorn`` picks servers,
``--scenarios HTTP/3`` the rows.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import Any, Iterator

HELLO = b"hello"
BODY_16K = b"x" * 16384
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


async def app(scope: dict[str, Any], receive: Any, send: Any) -> None:
    if scope["type"] != "http":
        return
    body = BODY_16K if scope["path"] == "/16k" else HELLO
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"),
                            (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def command(server: str, port: int, tls: tuple[str, str] | None, workers: int = 1,
            http3: bool = False) -> list[str]:
    py = sys.executable
    if server == "velk":
        argv = [py, "-m", "velk.asgi", "asgi:app", "--port", str(port), "--no-access-log",
                "--workers", str(workers)] + (["--http3"] if http3 else [])
        return argv + (["--certfile", tls[1], "--keyfile", tls[0]] if tls else [])
    if server == "uvicorn":
        argv = [py, "-m", "uvicorn", "asgi:app", "--port", str(port), "--http", "httptools",
                "--loop", "uvloop", "--no-access-log", "--log-level", "warning"]
        return argv + (["--ssl-certfile", tls[1], "--ssl-keyfile", tls[0]] if tls else [])
    if server == "hypercorn":
        argv = [py, "-m", "hypercorn", "asgi:app", "--bind", f"127.0.0.1:{port}",
                "--log-level", "warning"] + (["--quic-bind", f"127.0.0.1:{port}"] if http3 else [])
        return argv + (["--certfile", tls[1], "--keyfile", tls[0]] if tls else [])
    if server == "granian":
        argv = [py, "-m", "granian", "--interface", "asgi", "asgi:app", "--host", "127.0.0.1",
                "--port", str(port), "--no-access-log", "--log-level", "warning"]
        return argv + (["--ssl-certificate", tls[1], "--ssl-keyfile", tls[0]] if tls else [])
    raise ValueError(server)


@contextlib.contextmanager
def running(server: str, tls: tuple[str, str] | None, workers: int = 1,
            http3: bool = False) -> Iterator[int]:
    port = free_port()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [HERE, os.path.join(ROOT, "python")] + [p for p in os.environ.get(
            "PYTHONPATH", "").split(os.pathsep) if p]))
    proc = subprocess.Popen(command(server, port, tls, workers, http3), cwd=HERE, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    err = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
                    raise RuntimeError(f"{server} did not start: {err[-2000:]}")
                time.sleep(0.1)
        time.sleep(0.3 * workers)  # every worker listening
        yield port
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def h3load(port: int, path: str, requests: int, der: bytes, connections: int = 10,
           in_flight: int = 20) -> tuple[float, int]:
    """(requests/s, failed requests) of `requests` HTTP/3 GETs of `path`."""
    import asyncio

    from velk.aio import connect_http3

    async def run() -> tuple[float, int]:
        conns = [await connect_http3("127.0.0.1", port, server_name="localhost",
                                     server_certificate=der, timeout=30)
                 for _ in range(connections)]
        left = [requests]
        failed = [0]

        async def worker(conn: Any) -> None:
            while left[0] > 0:
                left[0] -= 1
                try:
                    r = await conn.request(b"GET", path.encode())
                    if r.status != 200:
                        failed[0] += 1
                except (ConnectionError, TimeoutError):
                    failed[0] += 1

        start = time.perf_counter()
        await asyncio.gather(*(worker(c) for c in conns for _ in range(in_flight)))
        elapsed = time.perf_counter() - start
        for c in conns:
            await c.close()
        return requests / elapsed, failed[0]

    return asyncio.run(run())


def h2load(url: str, mode: str, requests: int) -> tuple[float, int]:
    """(requests/s, failed requests) of one h2load run."""
    if mode == "h1":
        argv = ["h2load", "--h1", "-c", "50", "-n", str(requests)]
    else:
        # Fewer than the engine's 4096 streams per connection: 10 connections.
        argv = ["h2load", "-c", "10", "-m", "100", "-n", str(requests)]
    out = subprocess.run(argv + [url], capture_output=True, text=True, timeout=300).stdout
    rate = re.search(r"finished in [^,]+, ([\d.]+) req/s", out)
    done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    if not rate or not done:
        return 0.0, requests
    return float(rate.group(1)), requests - int(done.group(1))


SCENARIOS = [
    # (name, protocol mode, TLS, path)
    ("HTTP/1.1 hello", "h1", False, "/"),
    ("HTTP/1.1 16 KiB", "h1", False, "/16k"),
    ("HTTP/2 TLS hello", "h2", True, "/"),
    ("HTTP/2 TLS 16 KiB", "h2", True, "/16k"),
    ("h2c hello", "h2", False, "/"),
    ("h2c 16 KiB", "h2", False, "/16k"),
    ("HTTP/3 hello", "h3", True, "/"),
    ("HTTP/3 16 KiB", "h3", True, "/16k"),
]
HTTP2_SERVERS = ("velk", "hypercorn", "granian")
HTTP3_SERVERS = ("velk", "hypercorn")


def measure(server: str, mode: str, tls: tuple[str, str] | None, path: str, requests: int,
            rounds: int, workers: int = 1, der: bytes = b"") -> tuple[float, int]:
    scheme = "https" if tls else "http"
    best, failed = 0.0, 0
    with running(server, tls, workers, http3=mode == "h3") as port:
        if mode == "h3":
            time.sleep(0.5)  # the QUIC side listening too
            h3load(port, path, max(100, requests // 10), der)  # warm-up
            for _ in range(rounds):
                rate, bad = h3load(port, path, requests, der)
                if rate > best:
                    best, failed = rate, bad
            return best, failed
        h2load(f"{scheme}://127.0.0.1:{port}{path}", mode, max(100, requests // 10))  # warm-up
        for _ in range(rounds):
            rate, bad = h2load(f"{scheme}://127.0.0.1:{port}{path}", mode, requests)
            if rate > best:
                best, failed = rate, bad
    return best, failed


def installed(server: str) -> bool:
    module = {"velk": "velk.asgi"}.get(server, server)
    probe = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
    return probe.returncode == 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="velk,uvicorn,hypercorn,granian")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scenarios", default="",
                        help="run only the scenarios whose names start with one of these "
                             "comma-separated prefixes (e.g. HTTP/3)")
    args = parser.parse_args()
    if shutil.which("h2load") is None:
        raise SystemExit("bench/asgi.py needs h2load (nghttp2-client)")
    servers = [s for s in args.only.split(",") if installed(s)]
    skipped = set(args.only.split(",")) - set(servers)
    rounds = 1 if args.quick else args.rounds
    gil = "free-threaded" if not sys._is_gil_enabled() else "GIL"
    print(f"ASGI servers, requests/s (best of {rounds}; Python {sys.version.split()[0]}, {gil})")
    if skipped:
        print(f"not installed: {', '.join(sorted(skipped))}")
    sys.path.insert(0, HERE)
    from velk.examples.certs import SelfSigned

    with tempfile.TemporaryDirectory() as d:
        identity = SelfSigned()
        tls = identity.write_pem(d)
        table: dict[str, dict[str, str]] = {}
        prefixes = tuple(p for p in args.scenarios.split(",") if p)
        for name, mode, use_tls, path in SCENARIOS:
            if prefixes and not name.startswith(prefixes):
                continue
            row = table.setdefault(name, {})
            for server in servers:
                if (mode == "h2" and server not in HTTP2_SERVERS) or \
                        (mode == "h3" and server not in HTTP3_SERVERS):
                    row[server] = "-"
                    continue
                slow = server == "hypercorn"
                requests = 300 if args.quick else (5000 if slow else 30000)
                rate, failed = measure(server, mode, tls if use_tls else None, path, requests,
                                       rounds, der=identity.der)
                row[server] = f"{rate:,.0f}" + (f" ({failed} failed)" if failed else "")
            print(f"{name:<20}" + "".join(f"{s}: {row[s]:<22}" for s in servers), flush=True)
        if "velk" in servers and not prefixes:
            requests = 300 if args.quick else 60000
            one, _ = measure("velk", "h1", None, "/", requests, rounds, workers=1)
            two, _ = measure("velk", "h1", None, "/", requests, rounds, workers=2)
            kind = "threads" if not sys._is_gil_enabled() else "processes"
            print(f"velk --workers 2 ({kind}) on HTTP/1.1 hello: {two:,.0f} req/s, "
                  f"{two / one if one else 0:.2f}x of --workers 1 ({one:,.0f})")


if __name__ == "__main__":
    main()
