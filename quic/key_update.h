// 1-RTT keys with key update (RFC 9001 §6): the current send and receive
// generations with their key phase bits, the next receive generation
// (prepared on demand when a packet arrives with the flipped phase bit) and
// the previous receive generation kept for reordered packets.
//
// We start an update with one_rtt_request_update (send side first). When the
// peer starts one, accepting its first packet in the new phase also moves
// our send side to that phase (RFC 9001 §6.2), so that the acknowledgement
// of that packet already travels under the new keys.
#pragma once

#include "common/error.h"
#include "quic/protection.h"
#include "quic_tls/key_schedule.h"

#include <cstddef>
#include <cstdint>

namespace velk {

struct OneRttKeys {
    bool present = false;
    uint8_t send_secret[kSecretLen] = {};
    uint8_t recv_secret[kSecretLen] = {};
    PacketKeys send;
    PacketKeys recv;
    bool send_phase = false;
    bool recv_phase = false;
    // The generation after `recv`, derived the first time a packet shows the
    // opposite phase bit and kept until it is used or the keys are replaced.
    bool next_present = false;
    uint8_t next_recv_secret[kSecretLen] = {};
    PacketKeys next_recv;
    // The generation before `recv` (phase bit !recv_phase).
    bool previous_present = false;
    PacketKeys previous_recv;
};

// Installs the 1-RTT keys from the two application traffic secrets (32 bytes
// each): both phase bits 0, no next or previous receive generation. Returns
// Ok, OutOfMemory or CryptoError; on failure the set is left absent.
Error one_rtt_install(OneRttKeys& k, const uint8_t send_secret[kSecretLen],
                      const uint8_t recv_secret[kSecretLen]);

// Sending side of a key update: send secret := next_generation_secret(send
// secret), key and iv from it with hp unchanged, send phase flipped.
// Returns Ok; ProtocolViolation when no 1-RTT keys are installed; OutOfMemory
// or CryptoError (nothing changed then).
Error one_rtt_request_update(OneRttKeys& k);

// Opens a received 1-RTT short-header packet (`pkt`, `len` bytes, never
// modified) into `out` (room for `len` bytes). Tries the current receive
// keys with the expected phase; on a drop, the next generation with the
// opposite phase (success makes it current, the old current becomes
// previous and the expected phase flips); otherwise the previous generation
// with its phase. Accepting the next generation also advances the send keys
// one generation when the send phase differs from the new receive phase
// (the peer initiated the update). Returns Ok; Dropped (absent keys or no
// generation opens it); OutOfMemory or CryptoError when the next generation
// cannot be derived (nothing changed then).
Error one_rtt_open(OneRttKeys& k, const uint8_t* pkt, size_t len, size_t pn_offset,
                   const PnReceiveState& space, uint8_t* out, OpenedPacket& result);

// Erases every secret and releases the contexts; the set becomes absent.
void one_rtt_clear(OneRttKeys& k);

} // namespace velk
