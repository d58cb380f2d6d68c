// Fuzz a fresh client handshake with server bytes. Input: a flags byte (bit
// 0: the client resumes with PSK "fuzz-psk", key 32 × 0x11, asking for
// 0-RTT; bit 1: bytes are fed one at a time), a 2-byte length L, then L bytes
// of Initial CRYPTO data, then the Handshake CRYPTO data and nothing more.
// The client is pinned to the raw public key of the signing key from seed
// 32 × 0x07 (0x07 then zeros), as the seed corpus's server used.
//
// Whatever the input: the client ends Connected with exactly its Finished
// queued at Handshake and both 1-RTT secrets released, or short of it with
// nothing queued at Handshake and no 1-RTT secret; an error is final.
#include "quic_tls/client_handshake.h"
#include "quic_tls/signing_key.h"
#include "quic_tls/transport_params.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace velk;

namespace {

const uint8_t kClientCid[8] = {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1};
const uint8_t kServerCid[5] = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e};

Error feed(ClientHandshake& hs, TlsLevel level, ByteSpan in, bool bytewise) {
    if (!bytewise) return client_handshake_receive(hs, level, in);
    for (uint64_t i = 0; i < in.len; i++) {
        Error e = client_handshake_receive(hs, level, in.sub(i, 1));
        if (!ok(e)) return e;
    }
    return Error::Ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SigningKey server_key;
    static ByteBuffer params;
    if (params.len == 0) {
        const uint8_t seed[32] = {7};
        if (!ok(signing_key_from_seed(seed, server_key)) ||
            !ok(transport_parameters_write_defaults(false, params)))
            std::abort();
    }
    if (size < 3) return 0;
    const bool resuming = data[0] & 1, bytewise = data[0] & 2;
    const size_t initial_len = size_t(data[1]) << 8 | data[2];
    if (initial_len > size - 3) return 0;
    const ByteSpan initial(data + 3, initial_len);
    const ByteSpan handshake(data + 3 + initial_len, size - 3 - initial_len);

    uint8_t random[32] = {3}, seed[32] = {4}, psk[32];
    std::memset(psk, 0x11, 32);
    ClientTlsConfig c;
    c.random = ByteSpan(random, 32);
    c.ephemeral_seed = ByteSpan(seed, 32);
    c.transport_parameters = params.span();
    c.connection_id = ByteSpan(kClientCid, 8);
    c.server_certificate = ByteSpan(server_key.public_point, 65);
    c.resuming = resuming;
    c.resumption = {ByteSpan("fuzz-psk", 8), ByteSpan(psk, 32), 0, true};
    ClientHandshake hs;
    if (!ok(client_handshake_init(hs, c)) ||
        !ok(client_handshake_set_server_connection_id(hs, ByteSpan(kServerCid, 5))))
        std::abort();
    handshake_io_sent(hs.io, TlsLevel::Initial, 1 << 20);

    Error e = feed(hs, TlsLevel::Initial, initial, bytewise);
    if (ok(e)) e = feed(hs, TlsLevel::Handshake, handshake, bytewise);
    if (!ok(e)) {
        if (e != Error::ProtocolViolation && e != Error::TransportParameterError &&
            e != Error::OutOfMemory)
            std::abort();
        if (client_handshake_receive(hs, TlsLevel::Initial, ByteSpan()) != e) std::abort();
    }
    int one_rtt = 0;
    TlsSecret s;
    while (handshake_io_next_secret(hs.io, &s))
        if (s.level == TlsLevel::OneRtt) one_rtt++;
    const ByteSpan finished = handshake_io_to_send(hs.io, TlsLevel::Handshake);
    if (hs.state == ClientHandshakeState::Connected) {
        if (one_rtt != 2 || finished.len != 36 || finished[0] != 20) std::abort();
        if (hs.psk_accepted && !resuming) std::abort();
        if (hs.early_data_accepted && !hs.psk_accepted) std::abort();
    } else if (one_rtt != 0 || !finished.empty()) {
        std::abort();
    }
    client_handshake_free(hs);
    return 0;
}
