// Key choice per packet space.
#include "quic/key_slots.h"

namespace velk {

Error key_slot_install(KeySlot& slot, const uint8_t secret[32]) {
    // Clearing first means a failed derivation cannot leave the previous keys usable.
    key_slot_clear(slot);
    Error e = derive_packet_keys(ByteSpan(secret, 32), slot.keys);
    slot.present = ok(e);
    return e;
}

void key_slot_clear(KeySlot& slot) {
    slot.present = false;
    packet_keys_clear(slot.keys);
}

Error key_slots_install_initial(KeySlots& k, ByteSpan dcid, bool is_client) {
    key_slot_clear(k.initial_recv);
    key_slot_clear(k.initial_send);
    // These references alias the slots, so derive_initial_keys writes straight into them. One
    // side's send keys are the other side's receive keys, and swapping the roles would make every
    // Initial fail to open.
    PacketKeys& client = is_client ? k.initial_send.keys : k.initial_recv.keys;
    PacketKeys& server = is_client ? k.initial_recv.keys : k.initial_send.keys;
    Error e = derive_initial_keys(dcid, client, server);
    k.initial_recv.present = k.initial_send.present = ok(e);
    return e;
}

Error key_slots_open(KeySlots& k, ReceivedKind kind, const uint8_t* pkt, size_t len,
                     size_t pn_offset, const PnReceiveState& space, uint8_t* out,
                     OpenedPacket& result) {
    KeySlot* slot = nullptr;
    switch (kind) {
    case ReceivedKind::Initial:
        slot = &k.initial_recv;
        break;
    case ReceivedKind::Handshake:
        slot = &k.handshake_recv;
        break;
    case ReceivedKind::ZeroRtt:
        slot = &k.zero_rtt_recv;
        break;
    case ReceivedKind::OneRtt: {
        // 1-RTT returns from inside the switch because one_rtt_open works on the whole OneRttKeys
        // record rather than a single slot. A packet that fails to open leaves the 0-RTT keys in
        // place.
        Error e = one_rtt_open(k.one_rtt, pkt, len, pn_offset, space, out, result);
        // RFC 9001 §4.9.3: 0-RTT keys are no longer needed once 1-RTT packets
        // arrive. (A slot that is not present holds nothing: installs that
        // fail clear what they wrote.)
        if (ok(e) && k.zero_rtt_recv.present) key_slot_clear(k.zero_rtt_recv);
        return e;
    }
    }
    // The null test also covers a kind value outside the enumeration.
    if (!slot || !slot->present) return Error::Dropped;
    // Long headers carry no key phase bit, so there is no phase to compare.
    return open_packet(slot->keys, pkt, len, pn_offset, true, PhaseCheck::Any, space, out, result);
}

Error key_slots_for_send(KeySlots& k, PacketSpace space, SendKeys& out) {
    // Resetting first leaves a null key pointer and false flags on every failure path.
    out = SendKeys{};
    switch (space) {
    case PacketSpace::Initial:
        if (!k.initial_send.present) return Error::ProtocolViolation;
        out.keys = &k.initial_send.keys;
        return Error::Ok;
    case PacketSpace::Handshake:
        if (!k.handshake_send.present) return Error::ProtocolViolation;
        out.keys = &k.handshake_send.keys;
        return Error::Ok;
    case PacketSpace::Application:
        // Tested before 0-RTT, so once 1-RTT keys are present the 0-RTT send keys are no longer
        // chosen, even if their slot is still filled.
        if (k.one_rtt.present) {
            out.keys = &k.one_rtt.send;
            out.short_header = true;
            out.key_phase = k.one_rtt.send_phase;
            return Error::Ok;
        }
        if (k.zero_rtt_send.present) {
            out.keys = &k.zero_rtt_send.keys;
            out.zero_rtt = true;
            return Error::Ok;
        }
        return Error::ProtocolViolation;
    }
    return Error::ProtocolViolation;
}

// Passing Application changes nothing.
void key_slots_discard(KeySlots& k, PacketSpace space) {
    if (space == PacketSpace::Initial) {
        key_slot_clear(k.initial_recv);
        key_slot_clear(k.initial_send);
    } else if (space == PacketSpace::Handshake) {
        key_slot_clear(k.handshake_recv);
        key_slot_clear(k.handshake_send);
    }
}

// Unlike key_slots_discard, this also erases the 0-RTT and 1-RTT keys. Any SendKeys obtained
// earlier still points into these slots and must not be used afterwards.
void key_slots_clear(KeySlots& k) {
    key_slot_clear(k.initial_recv);
    key_slot_clear(k.initial_send);
    key_slot_clear(k.handshake_recv);
    key_slot_clear(k.handshake_send);
    key_slot_clear(k.zero_rtt_recv);
    key_slot_clear(k.zero_rtt_send);
    one_rtt_clear(k.one_rtt);
}

} // namespace velk
