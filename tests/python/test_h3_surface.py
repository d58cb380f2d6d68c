"""The Python surface of H3Connection: constructor options and their checks in
order, TlsCredentials with real certificates, QuicTransportParameters
conversion, randomness from os.urandom, and every method's surface checks."""

import datetime
import hashlib
import hmac
import inspect
import os
import types

import pytest

import velk
from velk.results import CloseInfo

from peers import require_module

x509 = require_module("cryptography.x509")
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

SERVER, CLIENT = velk.SERVER, velk.CLIENT
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

ROLE = "role must be velk.SERVER or velk.CLIENT"
MISMATCH = ("protocol does not match this Connection subclass; "
            "construct velk.Connection to choose by protocol")
NOT_ESTABLISHED = "no datagram received yet: the HTTP/3 connection is not established"
QUIC_VIOLATION = "QUIC protocol violation"
EVERY_CERT = "every certificate must be non-empty bytes"
NO_P256 = "the leaf certificate must contain a P-256 public key"
KEY_MISMATCH = "the leaf certificate public key does not match the signing key"
URANDOM_LENGTH = "os.urandom returned an unexpected number of bytes"

# Fixed inputs so that no test depends on os.urandom unless it says so.
FIXED = {"random": b"r" * 32, "ephemeral_seed": b"e" * 32}
CLIENT_FIXED = {**FIXED, "connection_id": b"c" * 8}


# ---- certificates -------------------------------------------------------------


def point_of(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def scalar_of(key) -> bytes:
    return key.private_numbers().private_value.to_bytes(32, "big")


def certificate(subject_key, name="leaf", issuer_key=None, issuer="leaf") -> bytes:
    """A DER certificate for subject_key's public key, signed by issuer_key
    (self-signed when None)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
               .public_key(subject_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now)
               .not_valid_after(now + datetime.timedelta(days=1)))
    signed = builder.sign(issuer_key or subject_key, hashes.SHA256())
    return signed.public_bytes(serialization.Encoding.DER)


@pytest.fixture(scope="module")
def leaf_key():
    return ec.generate_private_key(ec.SECP256R1())


@pytest.fixture(scope="module")
def leaf_cert(leaf_key):
    return certificate(leaf_key)


@pytest.fixture(scope="module")
def chain_of_two(leaf_key):
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = certificate(ca_key, name="ca", issuer="ca")
    leaf = certificate(leaf_key, name="leaf", issuer_key=ca_key, issuer="ca")
    return leaf, ca


def seed_scalar(seed: bytes) -> int:
    """The signing scalar a 32-byte `private_key` seed stands for: an
    HMAC-SHA-256 DRBG in the manner of RFC 6979 section 3.2."""
    def mac(k, m):
        return hmac.new(k, m, hashlib.sha256).digest()

    v, k = b"\x01" * 32, b"\x00" * 32
    for separator in (b"\x00", b"\x01"):
        k = mac(k, v + separator + seed + b"\x01" * 32 + b"\x00" * 32)
        v = mac(k, v)
    while True:
        v = mac(k, v)
        candidate = int.from_bytes(v, "big")
        if candidate < P256_ORDER:
            return candidate
        k = mac(k, v + b"\x00")
        v = mac(k, v)


def server(**options) -> velk.H3Connection:
    return velk.H3Connection(SERVER, **{**FIXED, **options})


def client(**options) -> velk.H3Connection:
    return velk.H3Connection(CLIENT, **{**CLIENT_FIXED, **options})


# ---- constructor: arguments, order of checks ------------------------------------


class Resumption:
    def __init__(self, identity=b"ticket", psk=b"k" * 32):
        self.identity = identity
        self.psk = psk


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((SERVER, 2), {}, ValueError, MISMATCH),
    ((9, 2), {}, ValueError, MISMATCH),  # the protocol is checked before the role
    ((9,), {}, ValueError, ROLE),
    ((0, 3), {}, ValueError, ROLE),
    ((SERVER, 3, None), {}, TypeError,
     "H3Connection() takes at most 2 positional arguments (3 given)"),
    ((), {"protocol": 3}, TypeError, "H3Connection() missing required argument 'role' (pos 1)"),
    (("server",), {}, TypeError, None),
    ((SERVER,), {"alpn_protocols": [b"h3"]}, TypeError,
     "H3Connection() got an unexpected keyword argument 'alpn_protocols'"),
])
def test_role_protocol_and_argument_parsing(args, kwargs, exc, message):
    with pytest.raises(exc) as err:
        velk.H3Connection(*args, **kwargs)
    if message is not None:
        assert str(err.value) == message


TP_TYPE = "transport_params must be a QuicTransportParameters dictionary"
TP_INT = "transport parameter integer values must be non-negative integers"
TP_U64 = "transport parameter integer values must fit in an unsigned 64-bit integer"
TP_RANGE = "transport_params contains a value outside the QUIC range"
TP_UNKNOWN = "transport_params contains an unknown field"


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("role, params, exc, message", [
    (SERVER, [("initial_max_data", 1)], TypeError, TP_TYPE),
    (CLIENT, types.MappingProxyType({}), TypeError, TP_TYPE),
    (SERVER, {"initial_max_data": True}, ValueError, TP_INT),
    (SERVER, {"initial_max_data": 1.0}, ValueError, TP_INT),
    (CLIENT, {"max_idle_timeout": "30"}, ValueError, TP_INT),
    (CLIENT, {"max_idle_timeout": None}, ValueError, TP_INT),
    (SERVER, {"initial_max_data": -1}, ValueError, TP_U64),
    (SERVER, {"initial_max_data": 2**64}, ValueError, TP_U64),
    (SERVER, {"max_udp_payload_size": 1199}, ValueError, TP_RANGE),
    (SERVER, {"max_udp_payload_size": 65528}, ValueError, TP_RANGE),
    (CLIENT, {"max_idle_timeout": 2**32 + 1}, ValueError, TP_RANGE),
    (CLIENT, {"initial_max_data": 2**62}, ValueError, TP_RANGE),
    (CLIENT, {"initial_max_stream_data_uni": 2**64 - 1}, ValueError, TP_RANGE),
    (SERVER, {"initial_max_streams_bidi": 2**60 + 1}, ValueError, TP_RANGE),
    (SERVER, {"ack_delay_exponent": 21}, ValueError, TP_RANGE),
    (SERVER, {"max_ack_delay": 16384}, ValueError, TP_RANGE),
    (SERVER, {"active_connection_id_limit": 1}, ValueError, TP_RANGE),
    (SERVER, {"bogus": 1}, ValueError, TP_UNKNOWN),
    (SERVER, {1: 1}, ValueError, TP_UNKNOWN),
    (SERVER, {"initial_max_data": 10, "Initial_max_data": 10}, ValueError, TP_UNKNOWN),
    (CLIENT, {"stateless_reset_token": b"t" * 16}, ValueError,
     "stateless_reset_token is only valid for HTTP/3 servers"),
    (SERVER, {"stateless_reset_token": b"t" * 15}, ValueError,
     "stateless_reset_token must be exactly 16 bytes"),
    (SERVER, {"stateless_reset_token": "t" * 16}, ValueError,
     "stateless_reset_token must be exactly 16 bytes"),
    (SERVER, {"disable_active_migration": 1}, ValueError,
     "disable_active_migration must be a bool"),
    # Integer keys are read first, in a fixed order, whatever the dict order.
    (SERVER, {"disable_active_migration": 1, "max_idle_timeout": -1}, ValueError, TP_U64),
    (SERVER, {"ack_delay_exponent": True, "initial_max_data": -1}, ValueError, TP_U64),
    # Unknown keys are found after every known one was read, and before the
    # ranges are checked.
    (SERVER, {"bogus": 1, "max_udp_payload_size": 10}, ValueError, TP_UNKNOWN),
    (SERVER, {"bogus": 1, "initial_max_data": -1}, ValueError, TP_U64),
])
def test_transport_params_errors(role, params, exc, message):
    with pytest.raises(exc) as err:
        velk.H3Connection(role, transport_params=params, **FIXED)
    assert str(err.value) == message


@pytest.mark.parametrize("params", [
    {},
    {"max_udp_payload_size": 1200},
    {"max_udp_payload_size": 65527},
    {"max_idle_timeout": 2**32, "ack_delay_exponent": 20, "max_ack_delay": 16383},
    {"initial_max_data": 2**62 - 1, "initial_max_streams_bidi": 2**60,
     "initial_max_streams_uni": 0, "active_connection_id_limit": 2},
    {"disable_active_migration": True},
    {"disable_active_migration": False},
    DictSubclass(initial_max_stream_data_bidi_local=0, initial_max_stream_data_bidi_remote=1,
                 initial_max_stream_data_uni=2),
])
@pytest.mark.parametrize("role", [SERVER, CLIENT])
def test_transport_params_accepted(role, params):
    velk.H3Connection(role, transport_params=params, **FIXED)


def test_every_transport_parameter_at_once():
    every = {
        "max_idle_timeout": 30000, "max_udp_payload_size": 1350, "initial_max_data": 1 << 20,
        "initial_max_stream_data_bidi_local": 1, "initial_max_stream_data_bidi_remote": 2,
        "initial_max_stream_data_uni": 3, "initial_max_streams_bidi": 4,
        "initial_max_streams_uni": 5, "ack_delay_exponent": 3, "max_ack_delay": 25,
        "active_connection_id_limit": 4, "disable_active_migration": True,
    }
    velk.H3Connection(CLIENT, transport_params=every, **CLIENT_FIXED)
    velk.H3Connection(SERVER, transport_params={**every, "stateless_reset_token": b"s" * 16},
                      **FIXED)


def test_handshake_and_idle_defaults_through_next_timeout():
    # A client's handshake deadline counts from its first call that brings
    # the clock: 10 s by default, or as configured; never None before the
    # handshake is confirmed. The 30 s idle timer runs during the handshake
    # too: a longer deadline is cut short by it.
    for option, end, by_deadline in ((None, 10_000_000, True), (1, 1, True),
                                     (20_000_000, 20_000_000, True),
                                     (3_600_000_000, 30_000_000, False)):
        c = velk.H3Connection(CLIENT, handshake_timeout=option, **CLIENT_FIXED)
        c.data_to_send()
        c.handle_timeout(1_000_000)
        fired = 1_000_000
        for _ in range(100):
            due = c.next_timeout()
            if due is None:
                break
            assert fired <= due <= 1_000_000 + end
            c.handle_timeout(due)
            c.data_to_send()
            fired = due
        assert fired == 1_000_000 + end, option
        assert c.is_closed() and c.handshake_timed_out() == by_deadline
        assert c.idle_timed_out() != by_deadline
        assert c.close_info().cause == ("handshake_timeout" if by_deadline else "idle_timeout")
        assert c.data_to_send() == []
    # A server awaiting its first datagram has no timer yet.
    s = velk.H3Connection(SERVER, **FIXED)
    assert s.next_timeout() is None and not s.handshake_timed_out()


CRED_TYPE = "credentials must be a TlsCredentials dictionary"
NO_KEY = "credentials must include private_key or private_key_scalar"


@pytest.mark.parametrize("credentials, exc, message", [
    ([("private_key", b"k" * 32)], TypeError, CRED_TYPE),
    ({"private_key": b"k" * 32, "private_key_scalar": b"s" * 32}, ValueError,
     "pass either private_key or private_key_scalar, not both"),
    ({"certificate": b"c"}, TypeError, NO_KEY),
    ({}, TypeError, NO_KEY),
    ({"private_key": b"k" * 32, "certificate": b"c", "certificates": [b"c"]}, ValueError,
     "pass either certificate or certificates, not both"),
    ({"private_key": b"k" * 32}, ValueError,
     "credentials must include certificate or certificates"),
    ({"private_key": b"k" * 32, "certificate": b"c", "ocsp": b""}, ValueError,
     "credentials contains an unknown field"),
    # The shape is checked before any value: a bad key with a stray field.
    ({"private_key": 5, "certificate": None, "chain": []}, ValueError,
     "credentials contains an unknown field"),
])
@pytest.mark.parametrize("role", [SERVER, CLIENT])
def test_credentials_shape(role, credentials, exc, message):
    with pytest.raises(exc) as err:
        velk.H3Connection(role, credentials=credentials, **FIXED)
    assert str(err.value) == message


def test_a_client_only_checks_the_credentials_shape():
    # A client validates the dictionary but uses none of its values.
    client(credentials={"private_key": "not bytes", "certificate": b""})


def test_order_of_the_option_groups():
    # transport_params, then credentials, then the resumption attributes,
    # then everything that depends on the role.
    with pytest.raises(TypeError, match="transport_params"):
        velk.H3Connection(SERVER, transport_params=[], credentials=[], resumption=object(),
                          server_certificate=b"c")
    with pytest.raises(TypeError, match="credentials must be"):
        velk.H3Connection(SERVER, credentials=[], resumption=object(), server_certificate=b"c")
    with pytest.raises(AttributeError, match="identity"):
        velk.H3Connection(SERVER, resumption=object(), server_certificate=b"c")
    with pytest.raises(AttributeError, match="psk"):
        velk.H3Connection(SERVER, resumption=types.SimpleNamespace(identity=b"i"),
                          server_certificate=b"c")
    with pytest.raises(ValueError, match="server_certificate"):
        velk.H3Connection(SERVER, resumption=Resumption(), server_certificate=b"c")


@pytest.mark.parametrize("options, message", [
    ({"server_certificate": b"c", "obfuscated_ticket_age": 1, "early_data": True,
      "remembered_transport_params": b"", "validation_token": b"t"},
     "server_certificate is only valid for HTTP/3 clients"),
    ({"obfuscated_ticket_age": 0, "early_data": True, "remembered_transport_params": b"",
      "validation_token": b"t"},
     "obfuscated_ticket_age is only valid for HTTP/3 clients"),
    ({"early_data": 1, "remembered_transport_params": b"", "validation_token": b"t"},
     "early_data is only valid for HTTP/3 clients"),
    ({"early_data": False, "remembered_transport_params": b"", "validation_token": b"t"},
     "remembered_transport_params is only valid for HTTP/3 clients"),
    ({"early_data": 0, "validation_token": b""},
     "validation_token is only valid for HTTP/3 clients"),
    # ... and all of them before the server's own options.
    ({"validation_token": b"t", "random": b"short"},
     "validation_token is only valid for HTTP/3 clients"),
])
def test_server_refuses_client_options_in_order(options, message):
    with pytest.raises(ValueError) as err:
        velk.H3Connection(SERVER, **options)
    assert str(err.value) == message


def test_server_accepts_and_ignores_client_only_identity_options():
    # A false early_data is accepted; connection_id and server_name are not
    # even converted by a server.
    server(early_data=False, connection_id=b"", server_name=12)
    server(early_data=None, connection_id=object())


HS_RANGE = "handshake_timeout must be 1..3600000000 microseconds (at most one hour)"
HS_TYPE = "handshake_timeout must be an int of microseconds or None"
WINDOW_RANGE = "{} must be 0..4611686018427387903 bytes"
WINDOW_TYPE = "{} must be an int of bytes or None"


@pytest.mark.parametrize("role", [SERVER, CLIENT])
@pytest.mark.parametrize("options, exc, message", [
    ({"random": b"r" * 31}, ValueError, "random must be exactly 32 bytes"),
    ({"random": b"r" * 33}, ValueError, "random must be exactly 32 bytes"),
    ({"random": "r" * 32}, TypeError, None),
    ({"random": bytearray(32)}, TypeError, None),
    ({"ephemeral_seed": b""}, ValueError, "ephemeral_seed must be exactly 32 bytes"),
    ({"ephemeral_seed": 0}, TypeError, None),
    # random is checked before ephemeral_seed
    ({"random": b"", "ephemeral_seed": 0}, ValueError, "random must be exactly 32 bytes"),
    # handshake_timeout: microseconds, 1 us to one hour.
    ({"handshake_timeout": -1}, ValueError, HS_RANGE),
    ({"handshake_timeout": 0}, ValueError, HS_RANGE),
    ({"handshake_timeout": 3_600_000_001}, ValueError, HS_RANGE),
    ({"handshake_timeout": 2**64}, ValueError, HS_RANGE),
    ({"handshake_timeout": 10.0}, TypeError, HS_TYPE),
    ({"handshake_timeout": True}, TypeError, HS_TYPE),
    ({"handshake_timeout": "10"}, TypeError, HS_TYPE),
    # The caps of receive-window auto-tuning: bytes, 0..2**62-1.
    ({"max_stream_window": -1}, ValueError, WINDOW_RANGE.format("max_stream_window")),
    ({"max_stream_window": 2**62}, ValueError, WINDOW_RANGE.format("max_stream_window")),
    ({"max_stream_window": 1.0}, TypeError, WINDOW_TYPE.format("max_stream_window")),
    ({"max_connection_window": 2**64}, ValueError, WINDOW_RANGE.format("max_connection_window")),
    ({"max_connection_window": True}, TypeError, WINDOW_TYPE.format("max_connection_window")),
])
def test_options_of_both_roles(role, options, exc, message):
    with pytest.raises(exc) as err:
        velk.H3Connection(role, **{**FIXED, **options})
    if message:
        assert str(err.value) == message


TOGETHER = "resumption_identity and resumption_psk must be provided together"


@pytest.mark.parametrize("options, exc, message", [
    ({"connection_id": b""}, ValueError, "connection_id must be 1..20 bytes"),
    ({"connection_id": b"c" * 21}, ValueError, "connection_id must be 1..20 bytes"),
    ({"connection_id": "c" * 8}, TypeError, None),
    ({"alpn": "h3"}, TypeError, None),
    ({"server_name": "example.com"}, TypeError, None),
    ({"server_certificate": b""}, ValueError, "server_certificate must not be empty"),
    ({"server_certificate": "cert"}, TypeError, None),
    ({"validation_token": b""}, ValueError, "validation_token must not be empty"),
    ({"validation_token": b"t" * 1110}, ValueError,
     "validation_token is too long to fit in a QUIC Initial packet"),
    ({"validation_token": bytearray(b"t")}, TypeError, None),
    # The resumption check comes after every bytes option.
    ({"validation_token": b"", "early_data": True}, ValueError,
     "validation_token must not be empty"),
    ({"early_data": True}, ValueError,
     "early_data requires resumption_identity and resumption_psk"),
    ({"early_data": True, "obfuscated_ticket_age": 5}, ValueError,
     "obfuscated_ticket_age requires resumption_identity and resumption_psk"),
    ({"obfuscated_ticket_age": 0, "resumption": Resumption(None, None)}, ValueError,
     "obfuscated_ticket_age requires resumption_identity and resumption_psk"),
    ({"resumption": Resumption(psk=None)}, ValueError, TOGETHER),
    ({"resumption": Resumption(identity=None)}, ValueError, TOGETHER),
    ({"resumption": Resumption(identity="ticket")}, TypeError, None),
    ({"resumption": Resumption(psk=bytearray(32))}, TypeError, None),
    ({"resumption": Resumption(identity=b"")}, ValueError,
     "resumption_identity must be 1..65535 bytes"),
    ({"resumption": Resumption(identity=b"i" * 65536)}, ValueError,
     "resumption_identity must be 1..65535 bytes"),
    ({"resumption": Resumption(psk=b"k" * 31)}, ValueError,
     "resumption_psk must be exactly 32 bytes"),
    ({"resumption": Resumption(identity=b"", psk=b"k")}, ValueError,
     "resumption_identity must be 1..65535 bytes"),
    ({"resumption": Resumption(), "obfuscated_ticket_age": 2**32}, ValueError,
     "obfuscated_ticket_age must fit in uint32"),
    ({"resumption": Resumption(), "obfuscated_ticket_age": 2**70}, ValueError,
     "obfuscated_ticket_age must fit in uint32"),
    ({"resumption": Resumption(), "obfuscated_ticket_age": -1}, OverflowError, None),
    ({"resumption": Resumption(), "obfuscated_ticket_age": "1"}, TypeError, None),
    # Engine start: an ALPN name longer than TLS allows, parameters that do
    # not decode.
    ({"alpn": b"a" * 256}, velk.RemoteProtocolError, QUIC_VIOLATION),
    ({"remembered_transport_params": b"\x04"}, velk.RemoteProtocolError, QUIC_VIOLATION),
    ({"remembered_transport_params": b"\x03\x01\x01"}, velk.RemoteProtocolError, QUIC_VIOLATION),
    ({"remembered_transport_params": "params"}, TypeError, None),
    # An identity the surface admits but that leaves no room in a ClientHello.
    ({"resumption": Resumption(identity=b"i" * 65535)}, velk.RemoteProtocolError,
     QUIC_VIOLATION),
])
def test_client_options(options, exc, message):
    with pytest.raises(exc) as err:
        client(**options)
    if message:
        assert str(err.value) == message


@pytest.mark.parametrize("options", [
    {"connection_id": b"c"},
    {"connection_id": b"c" * 20},
    {"alpn": b"a" * 255, "server_name": b"example.com"},
    {"alpn": b"h3-29", "server_name": b""},
    {"server_certificate": b"any leaf bytes"},
    {"validation_token": b"t" * 1109},
    {"early_data": False},
    {"early_data": 0, "obfuscated_ticket_age": None, "resumption": None},
    {"resumption": Resumption()},
    {"resumption": Resumption(identity=b"i" * 4096), "obfuscated_ticket_age": 2**32 - 1,
     "early_data": True},
    {"resumption": Resumption(), "early_data": "yes"},
    # initial_max_data 1048576: a parameter list of one integer.
    {"remembered_transport_params": bytes([0x04, 0x04, 0x80, 0x10, 0x00, 0x00])},
    {"remembered_transport_params": b""},
])
def test_client_options_accepted(options):
    client(**options)


def test_client_early_data_truthiness_errors_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        client(early_data=Bad(), resumption=Resumption())
    with pytest.raises(ZeroDivisionError):
        server(early_data=Bad())


# ---- randomness -------------------------------------------------------------------


@pytest.fixture
def urandom_calls(monkeypatch):
    """Records every os.urandom(n) the module makes."""
    calls = []
    real = os.urandom

    def recording(n):
        calls.append(n)
        return real(n)

    monkeypatch.setattr(os, "urandom", recording)
    return calls


def test_client_randomness(urandom_calls):
    velk.H3Connection(CLIENT)
    assert urandom_calls == [32, 32, 8]
    urandom_calls.clear()
    velk.H3Connection(CLIENT, **FIXED, connection_id=b"c" * 4)
    assert urandom_calls == [8]  # drawn even when connection_id is given
    urandom_calls.clear()
    with pytest.raises(ValueError, match="connection_id must be 1..20 bytes"):
        velk.H3Connection(CLIENT, **FIXED, connection_id=b"c" * 21)
    assert urandom_calls == [8]


def test_server_randomness(urandom_calls, leaf_key, leaf_cert):
    velk.H3Connection(SERVER)
    assert urandom_calls == [32, 32, 32]  # random, ephemeral seed, one key seed
    urandom_calls.clear()
    velk.H3Connection(SERVER, **FIXED, credentials={"private_key_scalar": scalar_of(leaf_key),
                                                    "certificate": leaf_cert})
    assert urandom_calls == []
    urandom_calls.clear()
    velk.H3Connection(SERVER, random=b"r" * 32)
    assert urandom_calls == [32, 32]


@pytest.mark.parametrize("role", [SERVER, CLIENT])
@pytest.mark.parametrize("result", [b"x" * 31, b"x" * 33, bytearray(32), "x" * 32, None])
def test_urandom_with_an_unexpected_result(monkeypatch, role, result):
    monkeypatch.setattr(os, "urandom", lambda n: result)
    with pytest.raises(RuntimeError) as err:
        velk.H3Connection(role)
    assert str(err.value) == URANDOM_LENGTH


def test_urandom_failures_propagate(monkeypatch):
    def broken(n):
        raise OSError("no entropy")

    monkeypatch.setattr(os, "urandom", broken)
    for role in (SERVER, CLIENT):
        with pytest.raises(OSError, match="no entropy"):
            velk.H3Connection(role)
    # With every value given, a server needs no randomness at all.
    with pytest.raises(OSError):
        velk.H3Connection(SERVER, **FIXED)  # the key is still generated
    velk.H3Connection(SERVER, **FIXED, credentials={
        "private_key": b"k" * 32,
        "certificate": point_of(ec.derive_private_key(seed_scalar(b"k" * 32), ec.SECP256R1()))})


# ---- credentials with real keys and certificates ----------------------------------------


def test_credentials_with_a_certificate_and_its_scalar(leaf_key, leaf_cert):
    server(credentials={"private_key_scalar": scalar_of(leaf_key), "certificate": leaf_cert})


def test_credentials_with_a_chain_of_two(leaf_key, chain_of_two):
    scalar = scalar_of(leaf_key)
    leaf, ca = chain_of_two
    server(credentials={"private_key_scalar": scalar, "certificates": [leaf, ca]})
    server(credentials={"private_key_scalar": scalar, "certificates": (leaf, ca)})
    server(credentials={"private_key_scalar": scalar, "certificates": [leaf]})
    # The first certificate is the leaf: the CA's key is not ours.
    with pytest.raises(ValueError) as err:
        server(credentials={"private_key_scalar": scalar, "certificates": [ca, leaf]})
    assert str(err.value) == KEY_MISMATCH


def test_a_key_that_does_not_match_the_certificate(leaf_cert):
    other = ec.generate_private_key(ec.SECP256R1())
    with pytest.raises(ValueError) as err:
        server(credentials={"private_key_scalar": scalar_of(other), "certificate": leaf_cert})
    assert str(err.value) == KEY_MISMATCH


def test_private_key_is_a_seed_of_the_signing_key():
    seed = bytes(range(32))
    key = ec.derive_private_key(seed_scalar(seed), ec.SECP256R1())
    cert = certificate(key)
    server(credentials={"private_key": seed, "certificate": cert})
    server(credentials={"private_key": seed, "certificate": point_of(key)})
    # The seed is not the scalar.
    with pytest.raises(ValueError) as err:
        server(credentials={"private_key_scalar": seed, "certificate": cert})
    assert str(err.value) == KEY_MISMATCH
    with pytest.raises(ValueError) as err:
        server(credentials={"private_key": bytes(32), "certificate": cert})
    assert str(err.value) == KEY_MISMATCH


@pytest.mark.parametrize("make_key", [
    lambda: ec.generate_private_key(ec.SECP384R1()),
    lambda: ec.generate_private_key(ec.SECP256K1()),
    lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048),
])
def test_a_certificate_without_a_p256_key(leaf_key, make_key):
    other = make_key()
    with pytest.raises(ValueError) as err:
        server(credentials={"private_key_scalar": scalar_of(leaf_key),
                            "certificate": certificate(other)})
    assert str(err.value) == NO_P256


P256_OIDS = bytes.fromhex("06072a8648ce3d020106082a8648ce3d030107")


@pytest.mark.parametrize("describe", [
    # A raw 65-byte point stands for the certificate.
    lambda point: point,
    # The key is found by the algorithm identifier and the BIT STRING after it,
    # with a short or a long-form length.
    lambda point: b"\x30\x59\x30\x13" + P256_OIDS + b"\x03\x42\x00" + point,
    lambda point: b"junk" + P256_OIDS + b"\x03\x81\x42\x00" + point + b"trailer",
    lambda point: P256_OIDS + b"\x03\x88" + (66).to_bytes(8, "big") + b"\x00" + point,
    # An occurrence not followed by a BIT STRING is skipped.
    lambda point: P256_OIDS + b"\x04\x42\x00" + point + P256_OIDS + b"\x03\x42\x00" + point,
    lambda point: P256_OIDS + b"\x03\x41\x00" + P256_OIDS + b"\x03\x42\x00" + point,
])
def test_leaf_key_search(leaf_key, describe):
    server(credentials={"private_key_scalar": scalar_of(leaf_key),
                        "certificate": describe(point_of(leaf_key))})


@pytest.mark.parametrize("describe", [
    lambda point: point[:64],
    lambda point: b"\x02" + point[1:33] + bytes(32),  # 65 bytes, not an uncompressed point
    lambda point: point[:-1] + bytes([point[-1] ^ 1]),  # not on the curve
    lambda point: P256_OIDS + b"\x03\x42\x01" + point,  # unused bits
    lambda point: P256_OIDS + b"\x03\x89" + (66).to_bytes(9, "big") + b"\x00" + point,
    lambda point: P256_OIDS + b"\x03\x42\x00" + point[:-1],  # runs past the end
    lambda point: P256_OIDS[:-1] + b"\x08\x03\x42\x00" + point,
    lambda point: b"\x03\x42\x00" + point,
])
def test_leaf_without_a_usable_key(leaf_key, describe):
    with pytest.raises(ValueError) as err:
        server(credentials={"private_key_scalar": scalar_of(leaf_key),
                            "certificate": describe(point_of(leaf_key))})
    assert str(err.value) == NO_P256


def test_the_first_key_found_is_the_one_compared(leaf_key):
    other = point_of(ec.generate_private_key(ec.SECP256R1()))
    ours = point_of(leaf_key)
    scalar = scalar_of(leaf_key)
    found_first = P256_OIDS + b"\x03\x42\x00" + other + P256_OIDS + b"\x03\x42\x00" + ours
    with pytest.raises(ValueError) as err:
        server(credentials={"private_key_scalar": scalar, "certificate": found_first})
    assert str(err.value) == KEY_MISMATCH


def key_for_scalar(value: int) -> bytes:
    return point_of(ec.derive_private_key(value, ec.SECP256R1()))


@pytest.mark.parametrize("credentials, exc, message", [
    ({"private_key": b"k" * 31, "certificate": b"c"}, ValueError,
     "private_key must be 32 bytes (the signing key seed)"),
    ({"private_key": b"k" * 33, "certificate": b"c"}, ValueError,
     "private_key must be 32 bytes (the signing key seed)"),
    ({"private_key": "k" * 32, "certificate": b"c"}, TypeError, None),
    ({"private_key_scalar": b"\x01" * 31, "certificate": b"c"}, ValueError,
     "private_key_scalar must be exactly 32 bytes"),
    ({"private_key_scalar": None, "certificate": b"c"}, TypeError, None),
    ({"private_key_scalar": bytes(32), "certificate": b"c"}, ValueError,
     "private_key_scalar is not a valid P-256 scalar"),
    ({"private_key_scalar": P256_ORDER.to_bytes(32, "big"), "certificate": b"c"}, ValueError,
     "private_key_scalar is not a valid P-256 scalar"),
    ({"private_key_scalar": b"\xff" * 32, "certificate": b"c"}, ValueError,
     "private_key_scalar is not a valid P-256 scalar"),
    ({"private_key_scalar": b"\x01" * 32, "certificate": b""}, ValueError, EVERY_CERT),
    ({"private_key_scalar": b"\x01" * 32, "certificate": "cert"}, ValueError, EVERY_CERT),
    ({"private_key_scalar": b"\x01" * 32, "certificate": None}, ValueError, EVERY_CERT),
    ({"private_key_scalar": b"\x01" * 32, "certificates": 5}, TypeError,
     "certificates must be a sequence"),
    ({"private_key_scalar": b"\x01" * 32, "certificates": {b"c": 1}}, TypeError,
     "certificates must be a sequence"),
    ({"private_key_scalar": b"\x01" * 32, "certificates": []}, ValueError,
     "the certificate chain must not be empty"),
    ({"private_key_scalar": b"\x01" * 32, "certificates": b""}, ValueError,
     "the certificate chain must not be empty"),
    ({"private_key_scalar": b"\x01" * 32, "certificates": b"cert"}, ValueError, EVERY_CERT),
    ({"private_key_scalar": b"\x01" * 32, "certificates": [b"c"] * 9 + [b""]}, ValueError,
     EVERY_CERT),
    ({"private_key_scalar": b"\x01" * 32, "certificates": [b"c", "c"]}, ValueError, EVERY_CERT),
    # The signing key is checked before the chain.
    ({"private_key_scalar": bytes(32), "certificates": []}, ValueError,
     "private_key_scalar is not a valid P-256 scalar"),
    # A chain of good shape, then its leaf.
    ({"private_key_scalar": b"\x01" * 32, "certificates": [b"c"] * 20}, ValueError, NO_P256),
])
def test_credentials_values(credentials, exc, message):
    with pytest.raises(exc) as err:
        server(credentials=credentials)
    if message:
        assert str(err.value) == message


def test_largest_scalar_is_valid():
    n_minus_1 = P256_ORDER - 1
    server(credentials={"private_key_scalar": n_minus_1.to_bytes(32, "big"),
                        "certificate": key_for_scalar(n_minus_1)})


def test_server_build_order(leaf_key, leaf_cert):
    good = {"private_key_scalar": scalar_of(leaf_key), "certificate": leaf_cert}
    bad_key = {"private_key_scalar": bytes(32), "certificates": []}
    # random and ephemeral_seed come first, then the key, then the accepted
    # PSK, then the chain, then the ALPN.
    with pytest.raises(ValueError, match="^random"):
        velk.H3Connection(SERVER, random=b"", credentials=bad_key)
    with pytest.raises(ValueError, match="^ephemeral_seed"):
        velk.H3Connection(SERVER, random=b"r" * 32, ephemeral_seed=b"", credentials=bad_key)
    with pytest.raises(ValueError, match="^private_key_scalar"):
        server(credentials=bad_key, resumption=Resumption(psk=b""))
    with pytest.raises(ValueError, match="^resumption_psk"):
        server(credentials={**good, "certificate": b""}, resumption=Resumption(psk=b""))
    with pytest.raises(ValueError, match="^every certificate"):
        server(credentials={**good, "certificate": b""}, alpn="h3")
    with pytest.raises(TypeError):
        server(credentials=good, alpn="h3")


@pytest.mark.parametrize("options, exc, message", [
    ({"alpn": b"a" * 256}, ValueError, "alpn must be at most 255 bytes"),
    ({"alpn": bytearray(b"h3")}, TypeError, None),
    ({"resumption": Resumption(identity=b"")}, ValueError,
     "resumption_identity must be 1..65535 bytes"),
    ({"resumption": Resumption(psk=None)}, ValueError, TOGETHER),
])
def test_server_options(options, exc, message):
    with pytest.raises(exc) as err:
        server(**options)
    if message:
        assert str(err.value) == message


def test_server_options_accepted(leaf_key, chain_of_two):
    server(alpn=b"a" * 255, resumption=Resumption(identity=b"i" * 65535))
    server(alpn=b"h3", resumption=Resumption(None, None))
    server(credentials={"private_key_scalar": scalar_of(leaf_key),
                        "certificates": list(chain_of_two)},
           transport_params={"initial_max_data": 5, "stateless_reset_token": b"s" * 16},
           alpn=b"h3", resumption=Resumption())


def test_certificates_may_be_any_sequence(leaf_key, chain_of_two):
    class Chain:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return chain_of_two[i]

    server(credentials={"private_key_scalar": scalar_of(leaf_key), "certificates": Chain()})
    with pytest.raises(TypeError, match="certificates must be a sequence"):
        server(credentials={"private_key_scalar": scalar_of(leaf_key),
                            "certificates": iter(chain_of_two)})


# ---- the factory ------------------------------------------------------------------------


def test_factory_builds_a_server_from_credentials(leaf_key, chain_of_two):
    credentials = {"private_key_scalar": scalar_of(leaf_key), "certificates": list(chain_of_two)}
    conn = velk.Connection(SERVER, velk.HTTP3, credentials=credentials, **FIXED)
    assert type(conn) is velk.H3Connection
    assert isinstance(conn, velk.Connection)
    with pytest.raises(ValueError) as routed:
        velk.Connection(SERVER, protocol=velk.HTTP3,
                        credentials={**credentials, "certificates": list(chain_of_two)[::-1]})
    assert str(routed.value) == KEY_MISMATCH


# ---- methods --------------------------------------------------------------------------


@pytest.fixture
def fresh_server():
    return server()


@pytest.fixture
def fresh_client():
    return client()


def test_a_fresh_server_answers_the_read_only_methods(fresh_server):
    s = fresh_server
    assert s.next_event() is velk.NEED_DATA
    assert s.data_to_send() == []
    assert s.data_to_send_with_addresses() == []
    assert s.close_info() is None
    assert s.peer_transport_parameters() is None
    assert s.session_tickets() == []
    assert s.validation_tokens() == []
    assert s.idle_timed_out() is False
    assert s.is_closed() is False
    assert s._endpoint_ready() is False
    assert s._endpoint_connection_id_generation() == 0
    assert s._endpoint_peer_address() is None
    assert s.peer_settings() is None
    assert s.goaway_received() is None
    assert s.next_timeout() is None
    assert s.handle_timeout(10**6) is None


CID, TOKEN = b"n" * 8, b"t" * 16


@pytest.mark.parametrize("call", [
    lambda c: c.request_key_update(),
    lambda c: c.close(),
    lambda c: c.close(app=False, error_code=2**62 - 1, reason=None),
    lambda c: c.send_new_token(b""),
    lambda c: c.send_session_ticket(b""),
    lambda c: c.send_session_ticket(b"t", 604800, 2**32 - 1, None, None, 2**32 - 1, 2**64 - 1),
    lambda c: c.issue_connection_id(1, CID, TOKEN),
    lambda c: c.issue_connection_id(0, b"", b""),  # the values are checked after
    lambda c: c._endpoint_issue_connection_id(1, CID, TOKEN, 0),
    lambda c: c.use_peer_connection_id(1),
    lambda c: c.challenge_path(b"", b""),
    lambda c: c.local_connection_ids(),
    lambda c: c.shutdown(5),
    lambda c: c.shutdown(2**64 - 1),
    lambda c: c.consume_data(0, 1),
    lambda c: c.send_request(b"GET", b"/", b"3", [(b"host", b"example")]),
    lambda c: c.initiate_connection(),
])
def test_a_fresh_server_refuses_what_needs_the_transport(fresh_server, call):
    with pytest.raises(velk.LocalProtocolError) as err:
        call(fresh_server)
    assert str(err.value) == NOT_ESTABLISHED


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("truth of app")


@pytest.mark.parametrize("call, exc, message", [
    # Argument parsing and conversion come before the transport check.
    (lambda c: c.close(error_code=2**62), ValueError,
     "error_code must fit in QUIC's 62-bit integer range"),
    (lambda c: c.close(True, 2**64 - 1), ValueError,
     "error_code must fit in QUIC's 62-bit integer range"),
    (lambda c: c.close(reason="bye"), TypeError, None),
    (lambda c: c.close(app=Falsy()), ZeroDivisionError, None),
    (lambda c: c.close(True, 0, b"", 1), TypeError, None),
    (lambda c: c.close(code=1), TypeError, None),
    (lambda c: c.send_session_ticket(b"t", 2**32), ValueError,
     "lifetime and age_add must fit in uint32"),
    (lambda c: c.send_session_ticket(b"t", 0, 2**32), ValueError,
     "lifetime and age_add must fit in uint32"),
    (lambda c: c.send_session_ticket(b"t", 604801), ValueError,
     "lifetime must be at most 604800 seconds (RFC 8446 4.6.1)"),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", b"", None, -1), OverflowError, None),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", b"", None, "1"), TypeError, None),
    (lambda c: c.send_session_ticket("t"), TypeError, None),
    (lambda c: c.send_session_ticket(b"t", 0, 0, "n"), TypeError, None),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", bytearray()), TypeError, None),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", b"", 2**32), ValueError,
     "max_early_data_size must fit in uint32"),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", b"", 2**64 - 1), ValueError,
     "max_early_data_size must fit in uint32"),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", b"", -1), OverflowError, None),
    (lambda c: c.send_session_ticket(b"t", 0, 0, b"", b"", "1"), TypeError, None),
    (lambda c: c.send_session_ticket(b"t", lifetime=10), TypeError, None),
    (lambda c: c.send_new_token("t"), TypeError, None),
    (lambda c: c.issue_connection_id(1, "cid", TOKEN), TypeError, None),
    (lambda c: c.issue_connection_id(1, CID, None), TypeError, None),
    (lambda c: c.issue_connection_id(1, CID), TypeError, None),
    (lambda c: c._endpoint_issue_connection_id("1", CID, TOKEN), TypeError, None),
    (lambda c: c.use_peer_connection_id(-1), OverflowError, None),
    (lambda c: c.use_peer_connection_id("1"), TypeError, None),
    (lambda c: c.challenge_path("addr", b"12345678"), TypeError, None),
    (lambda c: c.challenge_path(b"addr", bytearray(8)), TypeError, None),
    (lambda c: c.shutdown(-4), OverflowError, None),
    (lambda c: c.shutdown(2**64), OverflowError, None),
    (lambda c: c.shutdown("0"), TypeError, None),
    (lambda c: c.handle_timeout(-1), OverflowError, None),
    (lambda c: c.handle_timeout(None), TypeError, None),
    (lambda c: c.consume_data(0), TypeError, None),
    (lambda c: c.consume_data("0", 1), TypeError, None),
    (lambda c: c.send_request("GET", b"/", b"3", []), TypeError, None),
    (lambda c: c.send_request(b"GET", b"/", b"3", (x for x in [])), TypeError,
     "headers must be a sequence of (name, value) pairs"),
    (lambda c: c.send_request(b"GET", b"/", b"3", [(b"a",)]), TypeError,
     "each header must be a (name, value) pair"),
    (lambda c: c.receive_datagram("datagram"), TypeError, None),
    (lambda c: c.receive_datagram(b"\xc0", 0, "peer"), TypeError, None),
    (lambda c: c.receive_datagram(b"\xc0", "now"), TypeError, None),
    (lambda c: c.receive_datagram(), TypeError, None),
])
@pytest.mark.parametrize("role", [SERVER, CLIENT])
def test_argument_checks(role, call, exc, message):
    conn = server() if role == SERVER else client()
    with pytest.raises(exc) as err:
        call(conn)
    if message:
        assert str(err.value) == message


def test_client_side_refusals(fresh_client):
    c = fresh_client
    with pytest.raises(velk.LocalProtocolError) as err:
        c.send_session_ticket(b"t", 7200)
    assert str(err.value) == ("cannot send a TLS session ticket before the HTTP/3 server "
                              "handshake is confirmed, or the ticket fields are invalid")
    with pytest.raises(velk.LocalProtocolError) as err:
        c.send_new_token(b"token")
    assert str(err.value) == ("cannot send a NEW_TOKEN before the HTTP/3 server handshake is "
                              "confirmed, or the token is empty")


INVALID_SEQUENCE = ("invalid local connection id sequence, retire_prior_to, value, or active "
                    "connection id limit")


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.challenge_path(b"", b"12345678"), ValueError, "peer_address must not be empty"),
    (lambda c: c.challenge_path(b"a", b"1234567"), ValueError,
     "path challenge data must be exactly 8 bytes"),
    (lambda c: c.challenge_path(b"a", b"123456789"), ValueError,
     "path challenge data must be exactly 8 bytes"),
    (lambda c: c.issue_connection_id(1, b"", TOKEN), ValueError,
     "connection_id must be 1..20 bytes"),
    (lambda c: c.issue_connection_id(1, b"c" * 21, b"short"), ValueError,
     "connection_id must be 1..20 bytes"),
    (lambda c: c._endpoint_issue_connection_id(1, CID, b"t" * 17), ValueError,
     "stateless_reset_token must be exactly 16 bytes"),
    (lambda c: c.issue_connection_id(0, CID, TOKEN), ValueError, INVALID_SEQUENCE),
    (lambda c: c.issue_connection_id(1, CID, TOKEN, 2), ValueError, INVALID_SEQUENCE),
    (lambda c: c.shutdown(2**62), velk.LocalProtocolError, "HTTP/3 protocol error"),
])
def test_value_checks_once_the_transport_exists(fresh_client, call, exc, message):
    # A client has its transport from construction on, so these reach the
    # value checks that follow the transport check.
    with pytest.raises(exc) as err:
        call(fresh_client)
    assert str(err.value) == message


@pytest.mark.parametrize("call, check", [
    # Issued before the handshake: announced once 1-RTT keys exist.
    (lambda c: c.issue_connection_id(1, CID, TOKEN, 1),
     lambda c, r: r is None and [i.sequence for i in c.local_connection_ids()] == [0, 1]),
    (lambda c: c._endpoint_issue_connection_id(2, CID, TOKEN),
     lambda c, r: r is None and c._endpoint_connection_id_generation() == 1),
    (lambda c: c.local_connection_ids(),
     lambda c, r: r == [velk.results.LocalConnectionId(0, b"c" * 8)]),
    # Queued until 1-RTT keys exist.
    (lambda c: c.challenge_path(b"a", b"12345678"), lambda c, r: r is None),
    (lambda c: c._endpoint_connection_id_generation(), lambda c, r: r == 0),
    (lambda c: c._endpoint_peer_address(), lambda c, r: r is None),
])
def test_connection_id_methods_on_a_fresh_client(fresh_client, call, check):
    assert fresh_client._endpoint_ready() is False  # nothing of the server opened yet
    assert check(fresh_client, call(fresh_client))


def test_a_fresh_client_knows_no_peer_connection_id(fresh_client):
    with pytest.raises(ValueError) as err:
        fresh_client.use_peer_connection_id(3)
    assert str(err.value) == "unknown or retired peer connection id sequence"


def test_fresh_client_queues_http3_work_for_the_handshake(fresh_client):
    # The HTTP/3 layer exists from construction on: nothing is known of the
    # peer yet, and what is sent waits for keys.
    c = fresh_client
    assert c.peer_settings() is None and c.goaway_received() is None
    with pytest.raises(ValueError) as err:
        c.consume_data(0, 10)
    assert str(err.value) == "unknown stream or length exceeds its unconsumed DATA"
    c.initiate_connection()
    c.shutdown(3)  # a client's GOAWAY carries a push ID
    stream = c.send_request(b"GET", b"/", b"3", [(b"host", b"example")])
    assert stream.stream_id == 0
    stream.end_message()
    assert [len(d) for d in c.data_to_send()] == [1200]  # the ClientHello only


def test_fresh_client_drives_its_transport(fresh_client):
    c = fresh_client
    # Bytes that open no packet are dropped without a word.
    assert c.receive_datagram(b"\x40" + b"x" * 30) is None
    assert c.receive_datagram(memoryview(b""), 5, b"peer") is None
    assert c.next_event() is velk.NEED_DATA
    assert c.session_tickets() == [] and c.validation_tokens() == []
    assert c._handshake_state() == (False, False, b"")
    with pytest.raises(velk.LocalProtocolError) as err:
        c.request_key_update()
    assert str(err.value) == "cannot request a key update before 1-RTT keys are available"
    # The ClientHello went out in one 1200-byte Initial, once.
    initials = c.data_to_send()
    assert [len(d) for d in initials] == [1200]
    assert velk.parse_datagram_header(initials[0]).is_initial
    assert c.data_to_send() == [] and c.data_to_send_with_addresses() == []
    assert c.handle_timeout(0) is None
    assert not c.is_closed() and not c.idle_timed_out() and c.close_info() is None
    assert c.peer_transport_parameters() is None
    c.close(app=None, error_code=0x100, reason=b"bye")
    assert c.is_closed() and not c.idle_timed_out()
    closes = c.data_to_send_with_addresses()
    # The only datagram with an address opened nothing: it named no path, so
    # the close goes to none.
    assert closes and all(isinstance(d.data, bytes) and d.peer_address is None for d in closes)
    # Ours: as asked for, though before the handshake it left as 0x1c with
    # APPLICATION_ERROR.
    assert c.close_info() == CloseInfo(0x100, b"bye", True, "local")
    assert c.next_timeout() is None
    assert c.next_event() is velk.CONNECTION_CLOSED
    c.close()  # closing twice sends nothing more
    assert c.data_to_send() == []
    for call in (lambda: c.receive_datagram(initials[0]), lambda: c.handle_timeout(1)):
        with pytest.raises(velk.RemoteProtocolError) as err:
            call()
        assert str(err.value) == QUIC_VIOLATION


# ---- receive_datagram on a server without a transport ------------------------------------


def long_header(type_bits: int, payload_len: int = 1162, version: bytes = b"\x00\x00\x00\x01",
                token: bytes = b"") -> bytes:
    """A version-1 long-header packet (Initial when type_bits is 0) with 8-byte
    connection IDs, padded to 1200 bytes by default."""
    head = bytes([0xC0 | type_bits << 4]) + version + b"\x08" + b"d" * 8 + b"\x08" + b"s" * 8
    if type_bits == 0:
        head += bytes([len(token)]) + token
    return head + (0x4000 | payload_len).to_bytes(2, "big") + b"\x00" * payload_len


NOT_INITIAL = "the first HTTP/3 datagram must be a long-header Initial"
MALFORMED_INITIAL = "malformed QUIC Initial packet"


@pytest.mark.parametrize("datagram, message", [
    (b"", NOT_INITIAL),
    (b"\x7f" + b"x" * 1199, NOT_INITIAL),
    (b"\x40\x00", NOT_INITIAL),
    (b"\xc0\x00\x00", MALFORMED_INITIAL),
    (b"\x80" + long_header(0)[1:], MALFORMED_INITIAL),  # fixed bit clear
    (long_header(0, version=b"\x00\x00\x00\x02"), MALFORMED_INITIAL),
    (long_header(0, version=b"\x00\x00\x00\x00"), MALFORMED_INITIAL),
    (long_header(0)[:-1], MALFORMED_INITIAL),  # Length runs past the end
    (long_header(2), NOT_INITIAL),  # Handshake
    (long_header(1), NOT_INITIAL),  # 0-RTT
])
def test_first_datagram_checks(fresh_server, datagram, message):
    with pytest.raises(velk.RemoteProtocolError) as err:
        fresh_server.receive_datagram(datagram)
    assert str(err.value) == message
    # Nothing changed: the server still waits for its first datagram.
    assert fresh_server.data_to_send() == []
    fresh_server._set_endpoint_context(b"s" * 8)


@pytest.mark.parametrize("datagram", [
    long_header(0),
    bytearray(long_header(0, token=b"retry-token")),
    memoryview(long_header(0, payload_len=20)),
])
def test_a_first_initial_that_opens_nothing_leaves_the_server_fresh(fresh_server, datagram):
    s = fresh_server
    assert velk.parse_datagram_header(datagram).is_initial
    # The packet does not open: it is dropped silently and nothing is kept,
    # so a forged Initial cannot take the connection from the real client.
    assert s.receive_datagram(datagram, 1_000_000, b"peer") is None
    assert s.data_to_send() == [] and not s.is_closed()
    assert s._handshake_state() == (False, False, b"")
    assert s.next_timeout() is None
    # Still a fresh server: the first-datagram checks apply to what follows,
    # and an endpoint context may still be bound.
    with pytest.raises(velk.RemoteProtocolError) as err:
        s.receive_datagram(b"\x40" + b"x" * 30, 1_000_001)
    assert str(err.value) == NOT_INITIAL
    s._set_endpoint_context(b"s" * 8)


def test_receive_data_is_not_for_http3(fresh_server):
    # H3Connection has no receive_data at all: datagrams only.
    assert not hasattr(fresh_server, "receive_data")


# ---- endpoint context ----------------------------------------------------------------------


def test_set_endpoint_context(fresh_server):
    s = fresh_server
    fresh = "endpoint context requires a fresh HTTP/3 server connection"
    for args, message in [
        ((b"",), "server_connection_id must be 1..20 bytes"),
        ((b"s" * 21,), "server_connection_id must be 1..20 bytes"),
        ((b"s", b"o" * 7), "original_destination_connection_id must be 8..20 bytes"),
        ((b"s", b"o" * 21), "original_destination_connection_id must be 8..20 bytes"),
    ]:
        with pytest.raises(ValueError) as err:
            s._set_endpoint_context(*args)
        assert str(err.value) == message
    with pytest.raises(TypeError):
        s._set_endpoint_context("s")
    with pytest.raises(TypeError):
        s._set_endpoint_context(b"s", "o" * 8)
    with pytest.raises(TypeError):
        s._set_endpoint_context(b"s", None, True, 1)
    # None of the failures above used up the one setting.
    assert s._set_endpoint_context(b"s" * 20, b"o" * 8, 1) is None
    with pytest.raises(velk.LocalProtocolError) as err:
        s._set_endpoint_context(b"s")
    assert str(err.value) == fresh
    with pytest.raises(velk.LocalProtocolError) as err:
        client()._set_endpoint_context(b"s")
    assert str(err.value) == fresh
    server()._set_endpoint_context(b"s", None, False)


def test_issue_connection_id_belongs_to_the_endpoint_once_it_has_a_context(fresh_server):
    s = fresh_server
    s._set_endpoint_context(b"s" * 8)
    with pytest.raises(velk.LocalProtocolError) as err:
        s.issue_connection_id(1, CID, TOKEN)
    assert str(err.value) == "use QuicEndpoint.issue_connection_id() for this connection"
    with pytest.raises(velk.LocalProtocolError) as err:
        s._endpoint_issue_connection_id(1, CID, TOKEN)
    assert str(err.value) == NOT_ESTABLISHED


# ---- streams ---------------------------------------------------------------------------------


@pytest.mark.parametrize("role", [SERVER, CLIENT])
def test_stream_handles(role):
    conn = server() if role == SERVER else client()
    for sid in (0, 4, 2**62 - 1):
        stream = conn.stream(sid)
        assert isinstance(stream, velk.Stream)
        assert stream.stream_id == sid
    for sid in (-1, 2**62, 2**64):
        with pytest.raises(ValueError) as err:
            conn.stream(sid)
        assert str(err.value) == "stream_id out of range for this connection"
    with pytest.raises(TypeError):
        conn.stream("0")
    stream = conn.stream(0)
    assert stream.send_window is None and stream.pending_bytes is None
    calls = (lambda: stream.send_response(200), lambda: stream.send_data(b"x"),
             lambda: stream.end_message(), lambda: stream.reset())
    for call in calls:
        if role == SERVER:
            # No datagram yet: no HTTP/3 layer to send on.
            with pytest.raises(velk.LocalProtocolError) as err:
                call()
            assert str(err.value) == ("no datagram received yet: the HTTP/3 connection is "
                                      "not established")
        else:
            # A client has its layer; stream 0 is not open, so the sends
            # break the layer's rules (a reset of an unknown stream too):
            # the caller's mistake.
            with pytest.raises(velk.LocalProtocolError) as err:
                call()
            assert str(err.value) == "HTTP/3 protocol error"
    with pytest.raises(ValueError) as err:
        stream.reset(2**62)
    assert str(err.value) == "error code exceeds the 62-bit QUIC range"


# ---- surface ---------------------------------------------------------------------------------

METHODS = {
    "receive_datagram": ["datagram", "now", "peer_address"],
    "consume_data": ["stream_id", "length"],
    "data_to_send": [],
    "data_to_send_with_addresses": [],
    "_set_endpoint_context": ["server_connection_id", "original_destination_connection_id",
                              "address_validated"],
    "_endpoint_ready": [],
    "_endpoint_connection_id_generation": [],
    "_endpoint_peer_address": [],
    "data_to_send_segmented": ["max_segments"],
    "receive_datagrams": ["buffer", "segment_size", "now", "peer_address"],
    "challenge_path": ["peer_address", "data"],
    "use_peer_connection_id": ["sequence_number"],
    "local_connection_ids": [],
    "issue_connection_id": ["sequence_number", "connection_id", "stateless_reset_token",
                            "retire_prior_to"],
    "_endpoint_issue_connection_id": ["sequence_number", "connection_id",
                                      "stateless_reset_token", "retire_prior_to"],
    "request_key_update": [],
    "send_request": ["method", "target", "version", "headers"],
    "stream": ["stream_id"],
    "next_timeout": [],
    "handle_timeout": ["now"],
    "initiate_connection": [],
    "is_closed": [],
    "idle_timed_out": [],
    "handshake_timed_out": [],
    "send_session_ticket": ["ticket", "lifetime", "age_add", "nonce", "extensions",
                            "max_early_data_size", "now"],
    "send_new_token": ["token"],
    "session_tickets": [],
    "validation_tokens": [],
    "close": ["app", "error_code", "reason"],
    "close_info": [],
    "peer_transport_parameters": [],
    "peer_settings": [],
    "shutdown": ["id"],
    "goaway_received": [],
    "_handshake_state": [],
    "_resumption_state": [],
    "_recovery_stats": [],
    "_flow_windows": [],
}


def test_method_table():
    own = {name for name, member in vars(velk.H3Connection).items()
           if isinstance(member, types.MethodDescriptorType)}
    assert own == set(METHODS)
    for name, params in METHODS.items():
        sig = inspect.signature(getattr(velk.H3Connection, name))
        assert list(sig.parameters)[1:] == params, name
        kinds = {p.kind for p in list(sig.parameters.values())[1:]}
        # close alone takes keywords.
        expected = ({inspect.Parameter.POSITIONAL_OR_KEYWORD} if name == "close"
                    else {inspect.Parameter.POSITIONAL_ONLY})
        assert kinds <= expected, name


def test_constructor_signature():
    sig = inspect.signature(velk.H3Connection)
    params = list(sig.parameters.values())
    assert [p.name for p in params] == [
        "role", "protocol", "credentials", "transport_params", "random", "ephemeral_seed",
        "alpn", "connection_id", "server_name", "server_certificate", "resumption",
        "obfuscated_ticket_age", "early_data", "remembered_transport_params", "validation_token",
        "handshake_timeout", "max_stream_window", "max_connection_window", "secrets_log",
        "qlog"]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY and p.default is None
               for p in params[2:])


def test_connections_are_independent(leaf_key, leaf_cert):
    # Many servers and clients, built and dropped: each owns its state.
    credentials = {"private_key_scalar": scalar_of(leaf_key), "certificate": leaf_cert}
    conns = [server(credentials=credentials) if i % 2 else client(resumption=Resumption())
             for i in range(50)]
    for i, conn in enumerate(conns):
        if i % 2:
            assert conn.data_to_send() == []
    del conns
