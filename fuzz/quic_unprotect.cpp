// Header protection removal and payload opening on arbitrary received bytes,
// with Initial keys and with a 1-RTT key set (which exercises the key-phase
// trial of the next and previous generations), plus the Retry tag check.
// Input: byte 0 picks the packet number offset (low 5 bits) and the header
// form (bit 7); the rest is the packet. A round trip also seals the input as
// payload and requires it to open back to the same bytes.
#include "quic/key_update.h"
#include "quic/protection.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velk;

namespace {

struct Keys {
    PacketKeys client, server;
    OneRttKeys one_rtt, peer;
    Keys() {
        const uint8_t dcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
        uint8_t a[32], b[32];
        for (int i = 0; i < 32; i++) {
            a[i] = uint8_t(i);
            b[i] = uint8_t(0x80 | i);
        }
        if (!ok(derive_initial_keys(ByteSpan(dcid, 8), client, server)) ||
            !ok(one_rtt_install(one_rtt, a, b)) || !ok(one_rtt_install(peer, b, a)))
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Keys keys;
    if (size < 1) return 0;
    const bool long_header = (data[0] & 0x80) != 0;
    const size_t pn_offset = data[0] & 0x1F;
    const uint8_t* pkt = data + 1;
    const size_t len = size - 1;
    std::vector<uint8_t> out(len + 1);

    OpenedPacket op;
    PnReceiveState space{(data[0] & 0x40) != 0, uint64_t(data[0]) << 20};
    Error e = open_packet(keys.client, pkt, len, pn_offset, long_header, PhaseCheck::Any, space,
                          out.data(), op);
    if (ok(e) && (op.plaintext_len + op.header.len + kQuicTagLen != len)) std::abort();
    if (!long_header) {
        e = one_rtt_open(keys.one_rtt, pkt, len, pn_offset, space, out.data(), op);
        if (e != Error::Ok && e != Error::Dropped) std::abort();
    }
    (void)retry_integrity_verify(ByteSpan(data, size < 8 ? size : 8), ByteSpan(pkt, len));

    // Round trip: the input as the payload of a short-header packet sealed by
    // the peer (sometimes after a key update) opens back to the same bytes.
    if (len >= 4 && len <= 2048) {
        if (data[0] == 0x5A) (void)one_rtt_request_update(keys.peer);
        const uint64_t pn = 7 + (data[1] & 3);
        std::vector<uint8_t> p(7 + len + kQuicTagLen);
        p[0] = uint8_t(0x41 | (keys.peer.send_phase ? 0x04 : 0));
        std::memcpy(p.data() + 1, "\x01\x02\x03\x04", 4);
        p[5] = uint8_t(pn >> 8);
        p[6] = uint8_t(pn);
        std::memcpy(p.data() + 7, pkt, len);
        if (!ok(protect_packet(keys.peer.send, pn, p.data(), 5, 7, len, false))) std::abort();
        std::vector<uint8_t> o(p.size());
        if (!ok(one_rtt_open(keys.one_rtt, p.data(), p.size(), 5, PnReceiveState{true, 6}, o.data(),
                             op)))
            std::abort();
        if (op.pn != pn || op.plaintext_len != len || std::memcmp(op.plaintext, pkt, len) != 0)
            std::abort();
    }
    return 0;
}
