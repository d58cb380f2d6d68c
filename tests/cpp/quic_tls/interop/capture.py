"""The handshake engines against aioquic's TLS context, both roles, in memory.

Prints the bytes aioquic sent and digests of what the engines sent, for the
replay in ../interop_test.cpp. aioquic is used as a black box through its
public Context. Run from the repository root after `make build`:

    g++ -std=c++20 -O1 -fPIC -shared -I. tests/cpp/quic_tls/interop/shim.cpp \
        quic_tls/*.cpp common/crypto.cpp common/buffer.cpp common/varint.cpp \
        common/error.cpp -lcrypto -o /tmp/libshim.so
    .venv/bin/python tests/cpp/quic_tls/interop/capture.py /tmp/libshim.so
"""
import ctypes
import hashlib
import re
import sys

from aioquic import tls
from aioquic.buffer import Buffer
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

src = open('tests/cpp/quic_tls/test_certs.h').read()
def get(name):
    m = re.search(r'inline const char\* ' + name + r' =\s*((?:"[0-9a-f]*"\s*)+);', src)
    return bytes.fromhex(''.join(re.findall(r'"([0-9a-f]*)"', m.group(1))))
leaf, ca, scalar = get('kLeafCert'), get('kCaCert'), get('kLeafScalar')

lib = ctypes.CDLL(sys.argv[1])
for f in ('srv_new', 'cli_new'):
    getattr(lib, f).restype = ctypes.c_void_p
lib.srv_new.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
lib.cli_new.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
for side in ('srv', 'cli'):
    getattr(lib, side + '_feed').argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
    getattr(lib, side + '_take').argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
    getattr(lib, side + '_take').restype = ctypes.c_size_t
    getattr(lib, side + '_state').argtypes = [ctypes.c_void_p]
    getattr(lib, side + '_secret').argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.c_char_p]

def take(side, h, level):
    buf = ctypes.create_string_buffer(70000)
    n = getattr(lib, side + '_take')(h, level, buf, 70000)
    return buf.raw[:n]

def velk_secrets(side, h):
    out = {}
    lv, d = ctypes.c_int(), ctypes.c_int()
    buf = ctypes.create_string_buffer(32)
    while getattr(lib, side + '_secret')(h, ctypes.byref(lv), ctypes.byref(d), buf):
        out[(lv.value, 'send' if d.value == 1 else 'recv')] = buf.raw[:32]
    return out

def varint(v):
    if v < 64: return bytes([v])
    if v < 16384: return (v | 0x4000).to_bytes(2, 'big')
    if v < 2**30: return (v | 0x80000000).to_bytes(4, 'big')
    return (v | 0xC000000000000000).to_bytes(8, 'big')
def tp(*items):
    return b''.join(varint(i) + varint(len(v)) + v for i, v in items)

def bufs():
    return {e: Buffer(capacity=70000) for e in (tls.Epoch.INITIAL, tls.Epoch.HANDSHAKE, tls.Epoch.ONE_RTT)}

def key_cb(store):
    def cb(direction, epoch, cipher_suite, secret):
        store[(epoch.value, 'send' if direction == tls.Direction.ENCRYPT else 'recv')] = secret
    return cb

QTP = tls.ExtensionType.QUIC_TRANSPORT_PARAMETERS
cid_client, cid_server = b'\xc1' * 8, b'\x5e' * 5

# ---- aioquic client, velk server
aq = {}
c = tls.Context(is_client=True, alpn_protocols=['h2', 'h3'], cadata=x509.load_der_x509_certificate(ca).public_bytes(serialization.Encoding.PEM), server_name='localhost')
c.handshake_extensions = [(QTP, tp((0x04, varint(65536)), (0x0f, cid_client)))]
c.update_traffic_key_cb = key_cb(aq)
b = bufs(); c.handle_message(b'', b)
client_hello = b[tls.Epoch.INITIAL].data
s = lib.srv_new(leaf, len(leaf), ca, len(ca), scalar)
assert lib.srv_feed(s, 0, client_hello, len(client_hello)) == 0, 'velk server refused the aioquic ClientHello'
server_hello, flight = take('srv', s, 0), take('srv', s, 2)
b = bufs(); c.handle_message(server_hello, b); c.handle_message(flight, b)
client_finished = b[tls.Epoch.HANDSHAKE].data
assert client_finished and client_finished[0] == 20, 'aioquic did not finish'
assert lib.srv_feed(s, 2, client_finished, len(client_finished)) == 0, 'velk server refused the aioquic Finished'
assert lib.srv_state(s) == 2
vs = velk_secrets('srv', s)
for (lvl, d), sec in vs.items():
    other = 'send' if d == 'recv' else 'recv'
    assert aq[(lvl, other)] == sec, (lvl, d)
print('server direction ok:', len(vs), 'secret pairs agree; aioquic alpn', c.alpn_negotiated)
print('AQ_CLIENT_HELLO', client_hello.hex())
print('AQ_CLIENT_FINISHED', client_finished.hex())
print('VELK_SERVER_FLIGHT_SHA', hashlib.sha256(server_hello + flight).hexdigest())

# ---- velk client, aioquic server
aq = {}
cl = lib.cli_new(leaf, len(leaf))
ch = take('cli', cl, 0)
sv = tls.Context(is_client=False, alpn_protocols=['h3'])
sv.certificate = x509.load_der_x509_certificate(leaf)
sv.certificate_chain = [x509.load_der_x509_certificate(ca)]
sv.certificate_private_key = ec.derive_private_key(int.from_bytes(scalar, 'big'), ec.SECP256R1())
sv.handshake_extensions = [(QTP, tp((0x00, cid_client), (0x04, varint(1 << 20)), (0x0f, cid_server)))]
sv.update_traffic_key_cb = key_cb(aq)
b = bufs(); sv.handle_message(ch, b)
aq_server_hello, aq_flight = b[tls.Epoch.INITIAL].data, b[tls.Epoch.HANDSHAKE].data
assert lib.cli_feed(cl, 0, aq_server_hello, len(aq_server_hello)) == 0, 'velk client refused the aioquic ServerHello'
r = lib.cli_feed(cl, 2, aq_flight, len(aq_flight))
assert r == 0, 'velk client refused the aioquic flight: %d' % r
assert lib.cli_state(cl) == 3
fin = take('cli', cl, 2)
b = bufs(); sv.handle_message(fin, b)
vc = velk_secrets('cli', cl)
for (lvl, d), sec in vc.items():
    other = 'send' if d == 'recv' else 'recv'
    assert aq[(lvl, other)] == sec, (lvl, d)
print('client direction ok:', len(vc), 'secret pairs agree; aioquic server alpn', sv.alpn_negotiated)
print('AQ_SERVER_HELLO', aq_server_hello.hex())
print('AQ_SERVER_FLIGHT', aq_flight.hex())
print('VELK_CLIENT_FINISHED', fin.hex())
print('VELK_CLIENT_HELLO_SHA', hashlib.sha256(ch).hexdigest())
print('AQ_SERVER_STATE', sv.state, 'AQ_CLIENT_STATE', c.state)
