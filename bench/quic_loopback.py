"""HTTP/3 downloads over loopback UDP: the velk examples beside ngtcp2's
gtlsserver and gtlsclient, in one run.

Run with ``.venv/bin/python bench/quic_loopback.py`` (``--size`` in MiB,
100 by default; ``--runs`` repeats each transfer and keeps the median).

A temporary directory holds one file of that size (random bytes). Two
comparisons, each a pair of rows:

- server side: gtlsclient downloads the file from the velk example server
  (``--www``), then from gtlsserver serving the same directory;
- client side: the velk example client (``--output``) downloads it from
  gtlsserver, then gtlsclient does.

Every transfer is a fresh process of the client; its wall time includes
start-up and the handshake, so a download of a 1-byte file with the same
pair is timed too and subtracted: the rate is size / (time of the file −
time of the 1-byte file). Each downloaded file is checked by size. Both
stacks run with their default settings (AES-128-GCM, X25519).
"""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

from velk.examples.certs import SelfSigned

NGTCP2_TLS = ["--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM",
              "--groups=-GROUP-ALL:+GROUP-X25519"]
HOST = "127.0.0.1"
TIMEOUT_S = 300.0


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((HOST, 0))
        return int(s.getsockname()[1])


def udp_port_bound(port: int) -> bool:
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        if any(int(row.split()[1].rpartition(":")[2], 16) == port for row in rows):
            return True
    return False


def start(cmd: list[str], port: int) -> subprocess.Popen[bytes]:
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 15
    while not udp_port_bound(port):
        if proc.poll() is not None or time.monotonic() > end:
            proc.kill()
            raise SystemExit(f"{cmd[0]} {cmd[1:3]} did not start")
        time.sleep(0.02)
    return proc


def stop(proc: subprocess.Popen[bytes]) -> None:
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def timed(cmd: list[str], received: str, size: int) -> float:
    """Seconds `cmd` runs; it must leave `size` bytes in `received`."""
    if os.path.exists(received):
        os.unlink(received)
    start_s = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=TIMEOUT_S)
    elapsed = time.perf_counter() - start_s
    got = os.path.getsize(received) if os.path.exists(received) else -1
    if done.returncode != 0 or got != size:
        tail = done.stdout.decode(errors="replace")[-2000:]
        raise SystemExit(f"{cmd[0]} failed (status {done.returncode}, {got} of {size} bytes)\n"
                         f"{tail}")
    return elapsed


class Setup:
    def __init__(self, work: str, size: int) -> None:
        self.work = work
        self.size = size
        self.www = os.path.join(work, "www")
        os.mkdir(self.www)
        with open(os.path.join(self.www, "big"), "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 20)
                f.write(os.urandom(n))
                left -= n
        with open(os.path.join(self.www, "tiny"), "wb") as f:
            f.write(b"x")
        identity = SelfSigned()
        self.der = os.path.join(work, "cert.der")
        self.scalar = os.path.join(work, "key.bin")
        with open(self.der, "wb") as f:
            f.write(identity.der)
        with open(self.scalar, "wb") as f:
            f.write(identity.scalar)
        self.key_pem, self.cert_pem = (str(p) for p in identity.write_pem(work))
        self.download = os.path.join(work, "download")
        os.mkdir(self.download)

    def velk_server(self, port: int) -> list[str]:
        return [sys.executable, "-m", "velk.examples.http3_server", "--port", str(port),
                "--cert", self.der, "--key", self.scalar, "--www", self.www]

    def ngtcp2_server(self, port: int) -> list[str]:
        return ["gtlsserver", *NGTCP2_TLS, "-q", "--timeout=30s", f"--htdocs={self.www}",
                HOST, str(port), self.key_pem, self.cert_pem]

    def velk_client(self, port: int, name: str, *options: str) -> tuple[list[str], str]:
        out = os.path.join(self.download, name)
        return ([sys.executable, "-m", "velk.examples.http3_client", "--port", str(port),
                 "--pin", self.der, "--deadline", str(TIMEOUT_S), "--output", out, *options,
                 f"/{name}"], out)

    def velk_client_ngtcp2_windows(self, port: int, name: str) -> tuple[list[str], str]:
        return self.velk_client(port, name, f"--max-data={15 << 20}",
                                f"--max-stream-data={6 << 20}")

    def ngtcp2_client(self, port: int, name: str) -> tuple[list[str], str]:
        return (["gtlsclient", *NGTCP2_TLS, "-q", "--timeout=30s", "--exit-on-all-streams-close",
                 f"--download={self.download}", HOST, str(port),
                 f"https://localhost:{port}/{name}"], os.path.join(self.download, name))


Command = Callable[[int], list[str]]
ClientCommand = Callable[[int, str], tuple[list[str], str]]


def rate(setup: Setup, server: Command, client: ClientCommand, runs: int) -> tuple[float, float]:
    """(MB/s net of start-up, median wall seconds of the big file)."""
    port = free_udp_port()
    proc = start(server(port), port)
    try:
        tiny = statistics.median(timed(*client(port, "tiny"), 1) for _ in range(runs))
        big = statistics.median(timed(*client(port, "big"), setup.size) for _ in range(runs))
    finally:
        stop(proc)
    return setup.size / max(big - tiny, 1e-6) / 1e6, big


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=float, default=100, help="MiB to download")
    parser.add_argument("--runs", type=int, default=1, help="median of this many transfers")
    args = parser.parse_args()
    size = int(args.size * (1 << 20))
    with tempfile.TemporaryDirectory() as work:
        setup = Setup(work, size)
        # (side, pair, server, client, the ngtcp2 row it is compared with)
        rows: list[tuple[str, str, Command, ClientCommand, int | None]] = [
            ("server side", "velk server <- gtlsclient", setup.velk_server, setup.ngtcp2_client,
             1),
            ("server side", "gtlsserver <- gtlsclient", setup.ngtcp2_server, setup.ngtcp2_client,
             None),
            ("client side", "velk client -> gtlsserver", setup.ngtcp2_server, setup.velk_client, 4),
            # The same client with gtlsclient's default windows (15 MiB
            # connection, 6 MiB per stream) instead of velk's 64 KiB start.
            ("client side", "  with 15M/6M windows", setup.ngtcp2_server,
             setup.velk_client_ngtcp2_windows, 4),
            ("client side", "gtlsclient -> gtlsserver", setup.ngtcp2_server, setup.ngtcp2_client,
             None),
        ]
        print(f"loopback UDP, {size / (1 << 20):g} MiB download, median of {args.runs}")
        print(f"{'':12} {'pair':28} {'MB/s':>8} {'wall s':>8} {'velk/ngtcp2':>12}")
        measured = [rate(setup, row[2], row[3], args.runs) for row in rows]
        for (side, pair, _, _, ref), (mbps, wall) in zip(rows, measured):
            ratio = f"{mbps / measured[ref][0]:.2f}x" if ref is not None else ""
            print(f"{side:12} {pair:28} {mbps:8.1f} {wall:8.2f} {ratio:>12}")


if __name__ == "__main__":
    main()
