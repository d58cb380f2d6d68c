"""HTTP/3 downloads of 4 MiB (VELK_BIG bytes) between velk and ngtcp2's example client and
server (Debian) over loopback UDP, with ngtcp2 dropping 10% of the datagrams
it sends and 10% of those it receives (`-t 0.1 -r 0.1`): velk's loss
detection, retransmission and probe timeouts must carry the handshake and
the body through. Each scenario checks the body's sha256 and that the
connection closes without an error code."""

import asyncio
import hashlib
import subprocess

from velk.examples import http3_client

from h3util import free_udp_port  # noqa: E402
from test_h3_interop import (BIG, NGTCP2_TLS, big_body, identity,  # noqa: F401
                             need, with_velk_server)

LOSS = ["-t", "0.1", "-r", "0.1"]


def test_ngtcp2_client_with_loss_fetches_from_velk_server(identity, tmp_path):  # noqa: F811
    gtlsclient = need("gtlsclient")
    port = free_udp_port()
    download = tmp_path / "download"
    download.mkdir()

    async def client() -> tuple[int, str]:
        proc = await asyncio.create_subprocess_exec(
            gtlsclient, *NGTCP2_TLS, *LOSS, "--timeout=30s", "--exit-on-all-streams-close",
            f"--download={download}", "127.0.0.1", str(port), f"https://localhost:{port}/big",
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = await asyncio.wait_for(proc.communicate(), 100)
        except TimeoutError:
            proc.kill()
            out, _ = await proc.communicate()
            return -1, out.decode(errors="replace")
        return proc.returncode, out.decode(errors="replace")

    rc, log = asyncio.run(with_velk_server(identity, port, client, deadline=110.0))
    assert rc == 0, log[-3000:]
    got = (download / "big").read_bytes() if (download / "big").exists() else b""
    assert len(got) == BIG, (len(got), log[-3000:])
    assert hashlib.sha256(got).digest() == hashlib.sha256(big_body()).digest()
    closes = [line for line in log.splitlines() if "CONNECTION_CLOSE" in line]
    assert all("(0x100)" in line for line in closes), closes


def test_velk_client_fetches_from_ngtcp2_server_with_loss(identity, tmp_path):  # noqa: F811
    gtlsserver = need("gtlsserver")
    key_path, cert_path = identity.write_pem(tmp_path)
    docs = tmp_path / "docs"
    docs.mkdir()
    body = big_body()
    (docs / "big.bin").write_bytes(body)
    port = free_udp_port()

    async def run() -> list[http3_client.Result]:
        proc = await asyncio.create_subprocess_exec(
            gtlsserver, *NGTCP2_TLS, *LOSS, "--timeout=30s", f"--htdocs={docs}", "127.0.0.1",
            str(port), key_path, cert_path,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            await asyncio.sleep(0.3)
            return await http3_client.fetch("127.0.0.1", port, [(b"GET", b"/big.bin", None)],
                                            pinned=identity.der, deadline=100.0)
        finally:
            proc.kill()
            await proc.wait()

    [result] = asyncio.run(run())
    assert result.error is None, result.error
    assert result.status == 200
    assert hashlib.sha256(bytes(result.body)).digest() == hashlib.sha256(body).digest()
