"""The stateless QUIC endpoint functions: parse_datagram_header,
_build_version_negotiation and _build_retry."""

import pytest

import _velk
import velk
from velk.results import DatagramHeader

from peers import require_module

# RFC 9001 Appendix A.2: the start of the client's protected Initial.
CLIENT_INITIAL = bytes.fromhex("c000000001088394c8f03e5157080000449e7b9aec34") + bytes(1178)
# RFC 9001 Appendix A.4.
RFC_RETRY = bytes.fromhex(
    "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"
)


def header(dcid=b"", scid=b"", version=0, is_long=False, is_initial=False, token=b""):
    return DatagramHeader(dcid, scid, version, is_long, is_initial, token)


@pytest.mark.parametrize(
    "datagram, expected",
    [
        (b"\x40", header()),
        (bytes.fromhex("7f0102030405"), header()),
        (CLIENT_INITIAL, header(bytes.fromhex("8394c8f03e515708"), b"", 1, True, True)),
        (RFC_RETRY, header(b"", bytes.fromhex("f067a5502a4262b5"), 1, True, False)),
        # A Handshake header ending right after the SCID parses.
        (bytes.fromhex("e00000000101aa01bb"), header(b"\xaa", b"\xbb", 1, True, False)),
        (bytes.fromhex("c30000000101aa01bb03010203ff"),
         header(b"\xaa", b"\xbb", 1, True, True, b"\x01\x02\x03")),
        # Another version with an Initial-like first byte: no token is read.
        (bytes.fromhex("c00000000201aa01bb03010203"), header(b"\xaa", b"\xbb", 2, True, False)),
        # Version Negotiation.
        (bytes.fromhex("c0000000000001bb00000001"), header(b"", b"\xbb", 0, True, False)),
    ],
)
def test_parse_datagram_header(datagram, expected):
    assert _velk.parse_datagram_header(datagram) == expected
    assert velk.parse_datagram_header(bytearray(datagram)) == expected
    assert velk.parse_datagram_header(memoryview(datagram)) == expected


@pytest.mark.parametrize(
    "datagram",
    [
        b"",
        b"\x3f",
        b"\x00",
        bytes.fromhex("80000000000000"),  # fixed bit clear, version 0
        bytes.fromhex("bf00000001000000"),
        bytes.fromhex("c000000001"),  # shorter than 7 bytes
        bytes.fromhex("c00000000101aa"),  # SCID length byte missing
        bytes.fromhex("c00000000101aa01bb"),  # Initial without its token length
        bytes.fromhex("c00000000101aa01bb04010203"),  # token runs past the end
        bytes.fromhex("c00000000115") + bytes(23),  # DCID length 21
        bytes.fromhex("c0000000010015") + bytes(22),  # SCID length 21
    ],
)
def test_parse_datagram_header_malformed(datagram):
    with pytest.raises(velk.RemoteProtocolError, match="^malformed QUIC packet header$"):
        _velk.parse_datagram_header(datagram)


def test_parse_datagram_header_argument_errors():
    with pytest.raises(TypeError):
        _velk.parse_datagram_header("not bytes")
    with pytest.raises(TypeError):
        _velk.parse_datagram_header(b"\x40", b"")
    # A buffer is released on every exit: the bytearray can still be resized.
    buf = bytearray(b"\x3f")
    with pytest.raises(velk.RemoteProtocolError):
        _velk.parse_datagram_header(buf)
    buf.extend(b"x")
    _velk.parse_datagram_header(bytearray(b"\x40"))


def test_parse_datagram_header_docstring():
    assert _velk.parse_datagram_header.__doc__ == (
        "Parse the routable prefix of a received QUIC datagram: "
        "parse_datagram_header(datagram) -> DatagramHeader. Reads no connection state; "
        "for demultiplexing a shared UDP socket by connection id."
    )


def test_version_negotiation():
    # C0, version 0, two empty connection IDs, then version 1: 11 bytes.
    assert _velk._build_version_negotiation(b"", b"") == bytes.fromhex("c0 00000000 00 00 00000001")
    pkt = _velk._build_version_negotiation(b"\x01" * 8, b"\xaa\xbb")
    # The answered packet's SCID becomes the DCID and its DCID the SCID.
    assert pkt == bytes.fromhex("c000000000" "02aabb" "08" + "01" * 8 + "00000001")
    pkt = _velk._build_version_negotiation(b"\x01" * 20, b"\x02" * 20)
    assert len(pkt) == 51
    assert _velk._build_version_negotiation.__doc__ == (
        "Build a stateless QUIC Version Negotiation packet for QuicEndpoint."
    )


def test_version_negotiation_errors():
    with pytest.raises(ValueError, match="^connection IDs must be at most 20 bytes$"):
        _velk._build_version_negotiation(b"\x00" * 21, b"")
    with pytest.raises(ValueError, match="^connection IDs must be at most 20 bytes$"):
        _velk._build_version_negotiation(b"", b"\x00" * 21)
    with pytest.raises(TypeError):
        _velk._build_version_negotiation(bytearray(b""), b"")
    with pytest.raises(TypeError):
        _velk._build_version_negotiation(b"")
    with pytest.raises(TypeError):
        _velk._build_version_negotiation(b"", b"", b"")


ODCID = bytes.fromhex("8394c8f03e515708")
SCID = bytes.fromhex("f067a5502a4262b5")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((b"\x00" * 7, b"", SCID, b"t"), {"version": 2},
         "only QUIC version 1 Retry packets are supported"),
        ((b"\x00" * 7, b"", SCID, b"t"), {"version": 1},
         "original_destination_connection_id must be 8..20 bytes"),
        ((b"\x00" * 7, b"", SCID, b"t"), {},
         "original_destination_connection_id must be 8..20 bytes"),
        ((b"\x00" * 21, b"", SCID, b"t"), {},
         "original_destination_connection_id must be 8..20 bytes"),
        ((ODCID, b"\x00" * 21, SCID, b"t"), {},
         "client_source_connection_id must be at most 20 bytes"),
        ((ODCID, b"", b"", b"t"), {}, "server_source_connection_id must be 1..20 bytes"),
        ((ODCID, b"", b"\x00" * 21, b"t"), {}, "server_source_connection_id must be 1..20 bytes"),
        ((ODCID, b"", SCID, b""), {}, "token must not be empty"),
        ((ODCID, b"", b"", b""), {"version": 0},
         "only QUIC version 1 Retry packets are supported"),
    ],
)
def test_retry_argument_checks(args, kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        _velk._build_retry(*args, **kwargs)


def test_retry_argument_conversion():
    with pytest.raises(TypeError):
        _velk._build_retry("x", b"", SCID, b"t")
    with pytest.raises(TypeError):
        _velk._build_retry(ODCID, b"", SCID, b"t", version="1")
    with pytest.raises(OverflowError):
        _velk._build_retry(ODCID, b"", SCID, b"t", version=-1)
    with pytest.raises(TypeError):
        _velk._build_retry(ODCID, b"", SCID)
    assert _velk._build_retry.__doc__ == "Build a stateless QUIC v1 Retry packet for QuicEndpoint."


def build_retry(*args, **kwargs):
    return _velk._build_retry(*args, **kwargs)


def test_retry_layout():
    pkt = build_retry(
        original_destination_connection_id=ODCID,
        client_source_connection_id=b"",
        server_source_connection_id=SCID,
        token=b"token",
        version=1,
    )
    assert pkt[:-16] == bytes.fromhex("f0000000010008f067a5502a4262b5") + b"token"
    assert len(pkt) == 15 + 5 + 16
    parsed = _velk.parse_datagram_header(pkt)
    assert parsed == header(b"", SCID, 1, True, False)
    # The tag covers the original DCID: a different one changes it.
    other = build_retry(b"\x01" * 8, b"", SCID, b"token")
    assert other[:-16] == pkt[:-16] and other[-16:] != pkt[-16:]


def test_retry_integrity_tag_checks_with_an_independent_aead():
    # RFC 9001 §5.8: AES-128-GCM under the fixed v1 key and nonce, empty
    # plaintext, the pseudo-packet (ODCID length, ODCID, Retry without tag)
    # as associated data. Checked with the cryptography package's AEAD.
    aead = require_module("cryptography.hazmat.primitives.ciphers.aead")
    key = bytes.fromhex("be0c690b9f66575a1d766b54e368c84e")
    nonce = bytes.fromhex("461599d35d632bf2239825bb")
    for odcid, cscid, token in [(ODCID, b"", b"token"), (b"\x07" * 20, b"\x01\x02", b"t" * 100)]:
        pkt = _velk._build_retry(odcid, cscid, SCID, token)
        pseudo = bytes([len(odcid)]) + odcid + pkt[:-16]
        assert aead.AESGCM(key).encrypt(nonce, b"", pseudo) == pkt[-16:]
