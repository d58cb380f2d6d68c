// 1-RTT key generations and the key phase bit.
#include "quic/key_update.h"

#include <cstring>
#include <utility>

namespace velk {

namespace {

PhaseCheck phase_of(bool bit) {
    return bit ? PhaseCheck::One : PhaseCheck::Zero;
}

void drop_next(OneRttKeys& k) {
    k.next_present = false;
    secure_zero(k.next_recv_secret, sizeof k.next_recv_secret);
    packet_keys_clear(k.next_recv);
}

void drop_previous(OneRttKeys& k) {
    k.previous_present = false;
    packet_keys_clear(k.previous_recv);
}

// Derives the next receive generation unless it is already held.
Error prepare_next(OneRttKeys& k) {
    if (k.next_present) return Error::Ok;
    uint8_t secret[kSecretLen];
    Error e = next_generation_secret(k.recv_secret, secret);
    if (ok(e)) e = derive_updated_packet_keys(ByteSpan(secret, kSecretLen), k.recv, k.next_recv);
    if (ok(e)) {
        std::memcpy(k.next_recv_secret, secret, kSecretLen);
        k.next_present = true;
    }
    secure_zero(secret, sizeof secret);
    return e;
}

} // namespace

Error one_rtt_install(OneRttKeys& k, const uint8_t send_secret[kSecretLen],
                      const uint8_t recv_secret[kSecretLen]) {
    one_rtt_clear(k);
    Error e = derive_packet_keys(ByteSpan(send_secret, kSecretLen), k.send);
    if (ok(e)) e = derive_packet_keys(ByteSpan(recv_secret, kSecretLen), k.recv);
    if (!ok(e)) {
        one_rtt_clear(k);
        return e;
    }
    std::memcpy(k.send_secret, send_secret, kSecretLen);
    std::memcpy(k.recv_secret, recv_secret, kSecretLen);
    k.present = true;
    return Error::Ok;
}

Error one_rtt_request_update(OneRttKeys& k) {
    if (!k.present) return Error::ProtocolViolation;
    uint8_t secret[kSecretLen];
    PacketKeys next;
    Error e = next_generation_secret(k.send_secret, secret);
    if (ok(e)) e = derive_updated_packet_keys(ByteSpan(secret, kSecretLen), k.send, next);
    if (ok(e)) {
        packet_keys_clear(k.send);
        k.send = std::move(next);
        std::memcpy(k.send_secret, secret, kSecretLen);
        k.send_phase = !k.send_phase;
    }
    secure_zero(secret, sizeof secret);
    return e;
}

Error one_rtt_open(OneRttKeys& k, const uint8_t* pkt, size_t len, size_t pn_offset,
                   const PnReceiveState& space, uint8_t* out, OpenedPacket& result) {
    if (!k.present) return Error::Dropped;
    Error e =
        open_packet(k.recv, pkt, len, pn_offset, false, phase_of(k.recv_phase), space, out, result);
    if (e != Error::Dropped) return e;

    // Header protection keys are the same in every generation, so the phase
    // bit read with the current hp key is the one every generation sees.
    UnprotectedHeader h;
    if (!ok(remove_header_protection(k.recv.hp_key, pkt, len, pn_offset, false, out, h)))
        return Error::Dropped;
    if (h.key_phase == k.recv_phase) return Error::Dropped;

    e = prepare_next(k);
    if (!ok(e)) return e;
    e = open_packet(k.next_recv, pkt, len, pn_offset, false, phase_of(!k.recv_phase), space, out,
                    result);
    if (ok(e)) {
        // RFC 9001 §6.2: when the peer started the update, the send keys must
        // follow to the same phase before anything (an ACK of this packet
        // included) is sent. When this packet answers our own update, the
        // send side is already there.
        const bool new_phase = !k.recv_phase;
        if (k.send_phase != new_phase) {
            e = one_rtt_request_update(k);
            if (!ok(e)) return e;
        }
        // The current receive generation becomes the previous one.
        drop_previous(k);
        k.previous_recv = std::move(k.recv);
        k.previous_present = true;
        k.recv = std::move(k.next_recv);
        std::memcpy(k.recv_secret, k.next_recv_secret, kSecretLen);
        drop_next(k);
        k.recv_phase = new_phase;
        return Error::Ok;
    }
    if (e != Error::Dropped) return e;
    if (!k.previous_present) return Error::Dropped;
    return open_packet(k.previous_recv, pkt, len, pn_offset, false, phase_of(!k.recv_phase), space,
                       out, result);
}

void one_rtt_clear(OneRttKeys& k) {
    k.present = false;
    secure_zero(k.send_secret, sizeof k.send_secret);
    secure_zero(k.recv_secret, sizeof k.recv_secret);
    packet_keys_clear(k.send);
    packet_keys_clear(k.recv);
    k.send_phase = false;
    k.recv_phase = false;
    drop_next(k);
    drop_previous(k);
}

} // namespace velk
