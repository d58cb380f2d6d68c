// The packet protection keys a connection holds, per packet space and
// direction, and the choice of keys for each packet sent or received:
//
//   space        packets                    receive                  send
//   Initial      Initial                    Initial                  Initial
//   Handshake    Handshake                  Handshake                Handshake
//   Application  0-RTT long, 1-RTT short    0-RTT (server), 1-RTT    0-RTT (client, until
//                                           current/next/previous    1-RTT exists), 1-RTT
//
// Each slot has a present flag; a space without send keys cannot send and a
// space without receive keys drops what it receives.
#pragma once

#include "common/error.h"
#include "quic/key_update.h"
#include "quic/protection.h"

#include <cstddef>
#include <cstdint>

namespace velk {

enum class PacketSpace : uint8_t { Initial = 0, Handshake = 1, Application = 2 };

// The kind of a received packet, from its header.
enum class ReceivedKind : uint8_t { Initial, ZeroRtt, Handshake, OneRtt };

// One key record with its present flag.
struct KeySlot {
    bool present = false;
    PacketKeys keys;
};

struct KeySlots {
    KeySlot initial_recv, initial_send;
    KeySlot handshake_recv, handshake_send;
    KeySlot zero_rtt_recv; // server
    KeySlot zero_rtt_send; // client sending early data
    OneRttKeys one_rtt;
};

// Installs a record from a traffic secret (32 bytes) into `slot`, replacing
// what it held. Returns Ok, OutOfMemory or CryptoError (slot then absent).
Error key_slot_install(KeySlot& slot, const uint8_t secret[32]);
// Erases the record; the slot becomes absent.
void key_slot_clear(KeySlot& slot);

// Derives both Initial records from `dcid` (RFC 9001 §5.2) and installs them
// for the given role: a client sends with the client record and receives
// with the server record, a server the reverse. Also used by a client after
// a Retry, with the Retry's source connection ID. Returns Ok, OutOfMemory or
// CryptoError (both Initial slots then absent).
Error key_slots_install_initial(KeySlots& k, ByteSpan dcid, bool is_client);

// Opens a received packet of `kind` with the keys its space calls for (see
// open_packet and one_rtt_open for the arguments; `out` has room for `len`
// bytes). Absent keys give Dropped. Once a 1-RTT packet has opened, the 0-RTT
// receive keys are erased. Returns Ok, Dropped, or OutOfMemory/CryptoError
// from preparing the next 1-RTT generation.
Error key_slots_open(KeySlots& k, ReceivedKind kind, const uint8_t* pkt, size_t len,
                     size_t pn_offset, const PnReceiveState& space, uint8_t* out,
                     OpenedPacket& result);

// How the next packet of a space is sealed.
struct SendKeys {
    PacketKeys* keys = nullptr; // borrowed from the slots
    bool short_header = false;  // 1-RTT
    bool zero_rtt = false;      // a 0-RTT long header (type 1)
    bool key_phase = false;     // the key phase bit for a short header
};

// Chooses the send keys of `space`: Initial and Handshake use their slot;
// Application uses the 1-RTT send keys with the current send phase, or the
// 0-RTT send keys while no 1-RTT keys exist. Returns Ok, or
// ProtocolViolation when the space has no send keys (nothing may be sent).
Error key_slots_for_send(KeySlots& k, PacketSpace space, SendKeys& out);

// Drops the Initial or Handshake space's keys (both directions). The
// Application space is never discarded this way.
void key_slots_discard(KeySlots& k, PacketSpace space);

// Erases every key.
void key_slots_clear(KeySlots& k);

} // namespace velk
