// QUIC packet protection (RFC 9001 §5): the key record of one direction and
// key generation, Initial key derivation, payload sealing and opening with
// AES-128-GCM, header protection with the AES-128 block cipher, packet-number
// truncation and reconstruction, and the Retry integrity tag.
//
// Only TLS_AES_128_GCM_SHA256 is spoken, so every key is 16 bytes, every
// nonce base 12 bytes and every header-protection key 16 bytes.
#pragma once

#include "common/error.h"
#include "common/span.h"
#include "crypto/crypto.h"
#include "quic/packet_number.h"

#include <cstddef>
#include <cstdint>

namespace velk {

constexpr size_t kQuicKeyLen = 16;
constexpr size_t kQuicIvLen = 12;
constexpr size_t kQuicHpLen = 16;
constexpr size_t kQuicTagLen = 16;
constexpr size_t kQuicSampleLen = 16;
// Header protection samples 16 bytes starting 4 bytes after the packet number
// offset (RFC 9001 §5.4.2), so a protected packet has at least this many
// bytes from the packet number offset on.
constexpr size_t kQuicMinProtectedFromPn = 4 + kQuicSampleLen;

// Packet protection key record: the 44 bytes of material and the expanded
// contexts made from them once, so that sealing and opening allocate nothing.
// Move-only (the contexts have one owner); its contexts are released with it.
struct PacketKeys {
    uint8_t key[kQuicKeyLen] = {};
    uint8_t iv[kQuicIvLen] = {};
    uint8_t hp[kQuicHpLen] = {};
    Aead aead;
    HpKey hp_key;
};

// Fills `out` from a 32-byte traffic secret: key = HKDF-Expand-Label(secret,
// "quic key", "", 16), iv = ("quic iv", 12), hp = ("quic hp", 16), and
// expands the contexts. Returns Ok, OutOfMemory or CryptoError; on failure
// `out` holds no contexts.
Error derive_packet_keys(ByteSpan secret, PacketKeys& out);

// The record of the next key generation (RFC 9001 §6): key and iv from
// `next_secret` as above, hp copied from `current` (header protection keys
// never change). Returns Ok, OutOfMemory or CryptoError.
Error derive_updated_packet_keys(ByteSpan next_secret, const PacketKeys& current, PacketKeys& out);

// Wipes the material and releases the contexts.
void packet_keys_clear(PacketKeys& k);

// RFC 9001 §5.2: initial_secret = HKDF-Extract(v1 salt, dcid), then the
// client and server secrets with "client in" / "server in" (32 bytes each).
// `dcid` is the client's original destination connection ID (any length the
// caller accepted). Returns Ok, OutOfMemory or CryptoError.
Error derive_initial_secrets(ByteSpan dcid, uint8_t client_secret[32], uint8_t server_secret[32]);

// Both Initial key records from `dcid`. A client seals with `client` and
// opens with `server`; a server the reverse. Returns Ok, OutOfMemory or
// CryptoError.
Error derive_initial_keys(ByteSpan dcid, PacketKeys& client, PacketKeys& server);

// RFC 9001 §5.3: nonce = iv XOR the packet number, big-endian, right-aligned.
void packet_nonce(const uint8_t iv[kQuicIvLen], uint64_t pn, uint8_t nonce[kQuicIvLen]);

// Seals a packet in place. `packet` holds the header in clear at
// [0, header_len) (its last bytes are the packet number, which starts at
// `pn_offset`), then `payload_len` bytes of plaintext, and has room for the
// 16-byte tag after them. The associated data is the whole header. Then
// applies header protection. Returns Ok; Truncated when header plus payload
// plus tag leave fewer than 20 bytes from `pn_offset` on (nothing is changed
// then); CryptoError on library failure. No allocation.
Error protect_packet(PacketKeys& k, uint64_t pn, uint8_t* packet, size_t pn_offset,
                     size_t header_len, size_t payload_len, bool long_header);

// Payload sealing alone (the step before header protection): ciphertext and
// tag written over [header_len, header_len + payload_len + 16). Returns Ok or
// CryptoError.
Error seal_packet(PacketKeys& k, uint64_t pn, uint8_t* packet, size_t header_len,
                  size_t payload_len);

// Header protection on a sealed packet of `packet_len` bytes: masks the low
// 4 (long header) or 5 (short header) bits of the first byte and the packet
// number bytes, whose count comes from the unmasked first byte. Returns Ok;
// Truncated when packet_len < pn_offset + 20 (nothing changed); CryptoError.
Error apply_header_protection(HpKey& hp, uint8_t* packet, size_t packet_len, size_t pn_offset,
                              bool long_header);

// What header-protection removal yields.
struct UnprotectedHeader {
    uint8_t first_byte = 0; // unmasked
    unsigned pn_len = 0;    // 1..4
    uint64_t truncated = 0; // the packet number as sent
    bool key_phase = false; // short headers: first byte & 0x04
    size_t header_len = 0;  // pn_offset + pn_len
};

// Removes header protection from the received packet `pkt` (`len` bytes,
// never modified) and writes the unprotected header, [0, pn_offset + pn_len),
// into `out`, which has room for `len` bytes. The reserved bits are not
// checked. Returns Ok or Dropped (len < pn_offset + 20, uninitialised key).
Error remove_header_protection(HpKey& hp, const uint8_t* pkt, size_t len, size_t pn_offset,
                               bool long_header, uint8_t* out, UnprotectedHeader& h);

// Opens the payload of `pkt` (`len` bytes) whose header was unprotected into
// `out` by remove_header_protection, with packet number `pn`: the plaintext
// goes to out[h.header_len, len - 16), authenticated with out[0, h.header_len)
// as associated data. `pkt` is never modified. Returns Ok or Dropped
// (authentication failure, no room for a tag). No allocation.
Error open_payload(PacketKeys& k, const uint8_t* pkt, size_t len, const UnprotectedHeader& h,
                   uint64_t pn, uint8_t* out);

// Packet-number state of the space the packet arrived in, for reconstruction.
struct PnReceiveState {
    bool largest_present = false;
    uint64_t largest = 0;
};

// Which key phase a short-header packet must carry, if any.
enum class PhaseCheck : uint8_t { Any, Zero, One };

// The result of opening a packet. `plaintext` points into the caller's
// output buffer.
struct OpenedPacket {
    uint64_t pn = 0;
    ByteSpan header; // unprotected header in the output buffer
    uint8_t* plaintext = nullptr;
    size_t plaintext_len = 0;
    bool key_phase = false;
};

// Opens a received packet with one key record: header protection removal,
// the key-phase check (short headers only; a mismatch is dropped before any
// decryption), packet-number reconstruction against `space`, and payload
// opening. `pkt` (`len` bytes, the packet alone, without coalesced
// followers) is never modified; `out` must have room for `len` bytes and
// receives the header and plaintext. Returns Ok or Dropped. No allocation.
Error open_packet(PacketKeys& k, const uint8_t* pkt, size_t len, size_t pn_offset, bool long_header,
                  PhaseCheck phase, const PnReceiveState& space, uint8_t* out,
                  OpenedPacket& result);

// RFC 9001 §5.8: the Retry Integrity Tag over the pseudo-packet
// (odcid length byte, odcid, then `retry` = the Retry packet without its
// tag), under the fixed version 1 key and nonce. `odcid` is at most 255
// bytes (the caller enforces the 20-byte limit). Returns Ok, OutOfMemory or
// CryptoError.
Error retry_integrity_tag(ByteSpan odcid, ByteSpan retry, uint8_t tag[kQuicTagLen]);

// Checks the last 16 bytes of `retry_packet` against the tag computed over
// the rest. Returns Ok; Truncated when the packet is shorter than 16 bytes;
// Dropped when the tag does not match; OutOfMemory or CryptoError.
Error retry_integrity_verify(ByteSpan odcid, ByteSpan retry_packet);

} // namespace velk
