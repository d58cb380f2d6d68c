"""The handshake engines against aioquic's TLS context, both roles, in memory.

Prints the bytes aioquic sent and digests of what the engines sent, for the
replay in ../interop_test.cpp. aioquic is used as a black box through its
public Context. Run from the repository root after `make build`:

    g++ -std=c++20 -O1 -fPIC -shared -I. tests/cpp/quic_tls/interop/shim.cpp \
        quic_tls/*.cpp crypto/*.cpp common/buffer.cpp common/varint.cpp \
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

lib.srv_send_ticket.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32]
lib.cli_new_resuming.restype = ctypes.c_void_p
lib.cli_new_resuming.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                 ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int]
lib.cli_ticket.restype = ctypes.c_size_t
lib.cli_ticket.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_char_p,
                           ctypes.POINTER(ctypes.c_uint32)]
for f in ('srv_psk_selected', 'srv_early_data', 'cli_psk_accepted', 'cli_early_data'):
    getattr(lib, f).argtypes = [ctypes.c_void_p]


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


def check_secrets(velk, aioquic):
    for (lvl, d), sec in velk.items():
        other = 'send' if d == 'recv' else 'recv'
        assert aioquic[(lvl, other)] == sec, (lvl, d)
    return len(velk)


# ---- aioquic client resumes with a ticket from the velk server, 0-RTT asked
tickets = []
c.new_session_ticket_cb = tickets.append
assert lib.srv_send_ticket(s, b'velk-ticket-1', 13, 3600, 0x01020304, b'\x00', 1, 0xFFFFFFFF) == 0
nst = take('srv', s, 3)
b = bufs(); c.handle_message(nst, b)
assert len(tickets) == 1, 'aioquic kept no ticket'
aq = {}
c2 = tls.Context(is_client=True, alpn_protocols=['h3'], cadata=x509.load_der_x509_certificate(ca).public_bytes(serialization.Encoding.PEM), server_name='localhost')
c2.handshake_extensions = c.handshake_extensions
c2.session_ticket = tickets[0]
c2.update_traffic_key_cb = key_cb(aq)
b = bufs(); c2.handle_message(b'', b)
resume_hello = b[tls.Epoch.INITIAL].data
s2 = lib.srv_new(leaf, len(leaf), ca, len(ca), scalar)
assert lib.srv_feed(s2, 0, resume_hello, len(resume_hello)) == 0, 'velk server refused the resuming ClientHello'
assert lib.srv_psk_selected(s2) == 1
sh2, flight2 = take('srv', s2, 0), take('srv', s2, 2)
b = bufs(); c2.handle_message(sh2, b); c2.handle_message(flight2, b)
fin2 = b[tls.Epoch.HANDSHAKE].data
assert lib.srv_feed(s2, 2, fin2, len(fin2)) == 0 and lib.srv_state(s2) == 2
n = check_secrets(velk_secrets('srv', s2), aq)
print('server resumption ok:', n, 'secrets agree; early data', lib.srv_early_data(s2), 'aioquic resumed', c2.session_resumed, c2.early_data_accepted, c2.state)
print('AQ_RESUME_HELLO', resume_hello.hex())
print('AQ_RESUME_FINISHED', fin2.hex())
print('VELK_RESUME_FLIGHT_SHA', hashlib.sha256(sh2 + flight2).hexdigest())
print('VELK_TICKET', nst.hex())

# ---- velk client resumes with a ticket from the aioquic server, 0-RTT asked
issued = {}
def make_server(record):
    srv = tls.Context(is_client=False, alpn_protocols=['h3'], max_early_data=0xFFFFFFFF)
    srv.certificate = x509.load_der_x509_certificate(leaf)
    srv.certificate_private_key = ec.derive_private_key(int.from_bytes(scalar, 'big'), ec.SECP256R1())
    srv.handshake_extensions = sv.handshake_extensions
    srv.new_session_ticket_cb = lambda t: issued.__setitem__(t.ticket, t)
    srv.get_session_ticket_cb = issued.get
    srv.update_traffic_key_cb = key_cb(record)
    return srv
aq = {}
sv1 = make_server(aq)
cl1 = lib.cli_new(leaf, len(leaf))
ch1 = take('cli', cl1, 0)
b = bufs(); sv1.handle_message(ch1, b)
sh1, fl1 = b[tls.Epoch.INITIAL].data, b[tls.Epoch.HANDSHAKE].data
assert lib.cli_feed(cl1, 0, sh1, len(sh1)) == 0 and lib.cli_feed(cl1, 2, fl1, len(fl1)) == 0
fin1 = take('cli', cl1, 2)
b = bufs(); sv1.handle_message(fin1, b)
aq_ticket = b[tls.Epoch.ONE_RTT].data
assert aq_ticket, 'aioquic sent no ticket'
assert lib.cli_feed(cl1, 3, aq_ticket, len(aq_ticket)) == 0
tbuf, pbuf, age_add = ctypes.create_string_buffer(4096), ctypes.create_string_buffer(32), ctypes.c_uint32()
tlen = lib.cli_ticket(cl1, 0, tbuf, pbuf, ctypes.byref(age_add))
assert tlen
aq = {}
sv2 = make_server(aq)
obfuscated = age_add.value  # a ticket age of 0 ms
cl2 = lib.cli_new_resuming(leaf, len(leaf), tbuf.raw[:tlen], tlen, pbuf.raw[:32], obfuscated, 1)
ch2 = take('cli', cl2, 0)
b = bufs(); sv2.handle_message(ch2, b)
sh2, fl2 = b[tls.Epoch.INITIAL].data, b[tls.Epoch.HANDSHAKE].data
assert lib.cli_feed(cl2, 0, sh2, len(sh2)) == 0
r = lib.cli_feed(cl2, 2, fl2, len(fl2))
assert r == 0, 'velk client refused the resumed flight: %d' % r
assert lib.cli_state(cl2) == 3 and lib.cli_psk_accepted(cl2) == 1
fin2 = take('cli', cl2, 2)
b = bufs(); sv2.handle_message(fin2, b)
n = check_secrets(velk_secrets('cli', cl2), aq)
print('client resumption ok:', n, 'secrets agree; early data', lib.cli_early_data(cl2), 'aioquic', sv2.session_resumed, sv2.early_data_accepted, sv2.state)
print('AQ_SERVER_HELLO_1', sh1.hex())
print('AQ_SERVER_FLIGHT_1', fl1.hex())
print('AQ_TICKET', aq_ticket.hex())
print('AQ_OBFUSCATED_AGE', '%08x' % obfuscated)
print('AQ_RESUME_SERVER_HELLO', sh2.hex())
print('AQ_RESUME_SERVER_FLIGHT', fl2.hex())
print('VELK_RESUME_CLIENT_FINISHED', fin2.hex())
print('VELK_RESUME_CLIENT_HELLO_SHA', hashlib.sha256(ch2).hexdigest())
