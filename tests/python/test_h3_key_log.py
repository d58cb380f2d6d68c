"""The secrets_log option: NSS key log lines for each side of a connection,
checked by opening captured packets independently of velk (HKDF-Expand-Label,
AES-128-GCM and header protection of RFC 9001 §5, with `cryptography`)."""

from __future__ import annotations

import io

import pytest

import velk

from h3util import VELK_SERVER_LIMITS, Identity, Pair, encode_transport_params  # noqa: E402
from peers import require_module  # noqa: E402

require_module("cryptography")
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand  # noqa: E402

CID = b"c" * 8  # the client's connection ID, which the server uses as its own too
FULL_LABELS = ["CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
               "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"]


@pytest.fixture(scope="module")
def identity() -> Identity:
    return Identity()


def expand_label(secret: bytes, label: bytes, length: int) -> bytes:
    """HKDF-Expand-Label(secret, label, "", length) of TLS 1.3 (RFC 8446 §7.1)."""
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def open_short_header(packet: bytes, secret: bytes, dcid_len: int) -> bytes:
    """The payload of a 1-RTT packet, opened with the keys of `secret`."""
    key = expand_label(secret, b"quic key", 16)
    iv = expand_label(secret, b"quic iv", 12)
    hp = expand_label(secret, b"quic hp", 16)
    pn_offset = 1 + dcid_len
    sample = packet[pn_offset + 4:pn_offset + 20]
    encryptor = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = encryptor.update(sample) + encryptor.finalize()
    first = packet[0] ^ (mask[0] & 0x1F)
    pn_len = (first & 0x03) + 1
    pn_bytes = bytes(b ^ m for b, m in zip(packet[pn_offset:pn_offset + pn_len], mask[1:]))
    header = bytes([first]) + packet[1:pn_offset] + pn_bytes
    nonce = bytes(a ^ b for a, b in zip(iv, int.from_bytes(pn_bytes, "big").to_bytes(12, "big")))
    return AESGCM(key).decrypt(nonce, packet[pn_offset + pn_len:], header)


def key_log(text: str) -> dict[str, tuple[str, bytes]]:
    """label -> (client random hex, secret)."""
    out = {}
    for line in text.splitlines():
        label, random, secret = line.split(" ")
        assert label not in out, f"{label} logged twice"
        out[label] = (random, bytes.fromhex(secret))
    return out


def test_both_sides_log_secrets_that_open_their_packets(identity):
    client_log, server_log = io.StringIO(), io.StringIO()
    pair = Pair(identity, handshake=False,
                client_options={"connection_id": CID, "random": bytes(range(32)),
                                "secrets_log": client_log},
                server_options={"secrets_log": server_log})
    pair.on_request = lambda stream, req, body, trailers: (
        stream.send_response(200, [(b"content-length", b"5")]), stream.send_data(b"hello"),
        stream.end_message())
    pair.request(b"GET", b"/")
    pair.capture = []
    pair.run()
    client_lines, server_lines = key_log(client_log.getvalue()), key_log(server_log.getvalue())
    assert list(client_lines) == FULL_LABELS and list(server_lines) == FULL_LABELS
    assert client_lines == server_lines
    assert {random for random, _ in client_lines.values()} == {bytes(range(32)).hex()}

    # A 1-RTT packet each way opens with the other side's logged secret.
    opened = {}
    for side, label in (("server", "SERVER_TRAFFIC_SECRET_0"),
                        ("client", "CLIENT_TRAFFIC_SECRET_0")):
        short = [d for sender, d in pair.capture if sender == side and not d[0] & 0x80]
        assert short, f"no 1-RTT packet from the {side}"
        opened[side] = [open_short_header(d, client_lines[label][1], len(CID)) for d in short]
    # The response's body is in one of the server's packets.
    assert any(b"hello" in payload for payload in opened["server"])


def test_the_early_secret_is_logged_with_zero_rtt(identity):
    first = Pair(identity)
    first.server.send_session_ticket(b"key-log-early", 3600, 0, b"", b"", 0xFFFFFFFF)
    first.run()
    [ticket] = first.client.session_tickets()
    client_log, server_log = io.StringIO(), io.StringIO()
    # The client's early secret exists as soon as it is built.
    later = Pair(identity, handshake=False, server_options={"secrets_log": server_log},
                 client_options={"resumption": ticket, "obfuscated_ticket_age": ticket.age_add,
                                 "early_data": True, "secrets_log": client_log,
                                 "remembered_transport_params":
                                     encode_transport_params(VELK_SERVER_LIMITS)})
    assert list(key_log(client_log.getvalue())) == ["CLIENT_EARLY_TRAFFIC_SECRET"]
    later.run()
    assert later.server._resumption_state() == (True, True)
    client_lines, server_lines = key_log(client_log.getvalue()), key_log(server_log.getvalue())
    assert list(client_lines) == ["CLIENT_EARLY_TRAFFIC_SECRET"] + FULL_LABELS
    assert client_lines == server_lines


class Broken:
    def write(self, text: str) -> int:
        raise OSError("disk full")


def test_a_failing_log_is_reported_and_dropped(identity):
    seen = []
    import sys
    hook, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        pair = Pair(identity, client_options={"secrets_log": Broken()})
    finally:
        sys.unraisablehook = hook
    assert pair.client._handshake_state()[:2] == (True, True)
    assert len(seen) == 1 and isinstance(seen[0].exc_value, OSError)


@pytest.mark.parametrize("log", [b"", object(), 5])
def test_secrets_log_must_be_writable(log):
    with pytest.raises(TypeError, match="secrets_log must be a writable text file object"):
        velk.H3Connection(velk.CLIENT, secrets_log=log)
