// QUIC packet protection over the crypto adapter. Sealing works in place on
// the outgoing packet; opening reads the received bytes and writes header and
// plaintext into a separate buffer, so a failed trial with one key leaves the
// input intact for the next.
#include "quic/protection.h"

#include <bit>
#include <cstring>

namespace velk {

namespace {

// RFC 9001 §5.2: the QUIC version 1 initial salt.
constexpr uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// RFC 9001 §5.8: the fixed version 1 Retry integrity key and nonce.
constexpr uint8_t kRetryKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                     0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                       0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

// Header protection masks the low 4 bits of a long header's first byte
// (reserved bits and packet number length) and the low 5 bits of a short
// header's (adding the key phase), RFC 9001 §5.4.1.
uint8_t first_byte_mask(bool long_header) {
    return long_header ? 0x0F : 0x1F;
}

// RFC 9001 §5.1: the packet protection key and IV, and with `hp` the header
// protection key, of a secret; the AEAD key expanded.
Error derive_key_iv(ByteSpan secret, PacketKeys& out, bool hp) {
    const HkdfLabel labels[3] = {{"quic key", ByteSpan(), out.key, kQuicKeyLen},
                                 {"quic iv", ByteSpan(), out.iv, kQuicIvLen},
                                 {"quic hp", ByteSpan(), out.hp, kQuicHpLen}};
    // The hp label stands last so that a count of 2 leaves it out; `out.hp` is then untouched and
    // the caller has to fill it.
    Error e = hkdf_expand_labels(secret, labels, hp ? 3 : 2);
    if (ok(e)) e = aead_init(out.aead, out.key);
    return e;
}

} // namespace

// A failure at any step clears `out`, so no partly derived key set stays behind.
Error derive_packet_keys(ByteSpan secret, PacketKeys& out) {
    Error e = derive_key_iv(secret, out, true);
    if (ok(e)) e = hp_key_init(out.hp_key, out.hp);
    if (!ok(e)) packet_keys_clear(out);
    return e;
}

// A key update replaces key and iv but keeps the header protection key, so hp is copied from
// `current`. Each generation still gets its own `hp_key` context, because packet_keys_clear
// releases one generation without regard to the others. one_rtt_open relies on the shared hp when
// it reads the phase bit with the current keys.
Error derive_updated_packet_keys(ByteSpan next_secret, const PacketKeys& current, PacketKeys& out) {
    Error e = derive_key_iv(next_secret, out, false);
    if (ok(e)) {
        std::memcpy(out.hp, current.hp, kQuicHpLen);
        e = hp_key_init(out.hp_key, out.hp);
    }
    if (!ok(e)) packet_keys_clear(out);
    return e;
}

// Also runs as cleanup after a failed derivation, when `aead` or `hp_key` may not have been set up
// yet, so both free calls must accept a context in that state.
void packet_keys_clear(PacketKeys& k) {
    secure_zero(k.key, sizeof k.key);
    secure_zero(k.iv, sizeof k.iv);
    secure_zero(k.hp, sizeof k.hp);
    aead_free(k.aead);
    hp_key_free(k.hp_key);
}

// Both endpoints compute both secrets from the same connection ID: one extract with the fixed
// salt, then one expand per direction.
Error derive_initial_secrets(ByteSpan dcid, uint8_t client_secret[32], uint8_t server_secret[32]) {
    uint8_t initial[32];
    Error e = hkdf_extract(ByteSpan(kInitialSaltV1, sizeof kInitialSaltV1), dcid, initial);
    const HkdfLabel labels[2] = {{"client in", ByteSpan(), client_secret, 32},
                                 {"server in", ByteSpan(), server_secret, 32}};
    if (ok(e)) e = hkdf_expand_labels(ByteSpan(initial, 32), labels, 2);
    // Reached on failure as well, so the intermediate secret does not stay on the stack.
    secure_zero(initial, sizeof initial);
    return e;
}

Error derive_initial_keys(ByteSpan dcid, PacketKeys& client, PacketKeys& server) {
    uint8_t cs[32], ss[32];
    Error e = derive_initial_secrets(dcid, cs, ss);
    if (ok(e)) e = derive_packet_keys(ByteSpan(cs, 32), client);
    if (ok(e)) e = derive_packet_keys(ByteSpan(ss, 32), server);
    // A failure in either direction clears both, so the caller is not left with keys for one side.
    if (!ok(e)) {
        packet_keys_clear(client);
        packet_keys_clear(server);
    }
    secure_zero(cs, sizeof cs);
    secure_zero(ss, sizeof ss);
    return e;
}

void packet_nonce(const uint8_t iv[kQuicIvLen], uint64_t pn, uint8_t nonce[kQuicIvLen]) {
    // The last 8 bytes of the iv as a big-endian number, XOR the packet number.
    uint64_t low;
    std::memcpy(&low, iv + 4, 8);
    // The packet number is put in network byte order to line up with the iv bytes as loaded.
    // Packet number 1 thus flips the lowest bit of the nonce's last byte, and the first 4 iv bytes
    // pass through unchanged.
    if constexpr (std::endian::native == std::endian::little) pn = __builtin_bswap64(pn);
    low ^= pn;
    std::memcpy(nonce, iv, 4);
    std::memcpy(nonce + 4, &low, 8);
}

// Encrypts in place and writes the tag right behind the payload, so the buffer needs kQuicTagLen
// bytes of room there. The header is the associated data and must be final, packet number
// included, but not yet masked.
Error seal_packet(PacketKeys& k, uint64_t pn, uint8_t* packet, size_t header_len,
                  size_t payload_len) {
    uint8_t nonce[kQuicIvLen];
    packet_nonce(k.iv, pn, nonce);
    uint8_t* payload = packet + header_len;
    return aead_seal(k.aead, nonce, ByteSpan(packet, header_len), payload, payload_len,
                     payload + payload_len);
}

Error apply_header_protection(HpKey& hp, uint8_t* packet, size_t packet_len, size_t pn_offset,
                              bool long_header) {
    if (packet_len < pn_offset || packet_len - pn_offset < kQuicMinProtectedFromPn)
        return Error::Truncated;
    uint8_t mask[16];
    // The sample starts 4 bytes after the packet number's offset whatever its real length, since
    // the receiver does not know that length before unmasking.
    Error e = hp_key_encrypt_block(hp, packet + pn_offset + 4, mask);
    if (!ok(e)) return e;
    const unsigned pn_len = (packet[0] & 0x03) + 1u; // read before masking
    packet[0] = uint8_t(packet[0] ^ (mask[0] & first_byte_mask(long_header)));
    // mask[0] went to the first byte, so the packet number takes mask[1] up to mask[4] at most.
    for (unsigned i = 0; i < pn_len; i++)
        packet[pn_offset + i] ^= mask[1 + i];
    return Error::Ok;
}

Error protect_packet(PacketKeys& k, uint64_t pn, uint8_t* packet, size_t pn_offset,
                     size_t header_len, size_t payload_len, bool long_header) {
    const size_t total = header_len + payload_len + kQuicTagLen;
    // Checked before sealing, so a packet too short to sample is refused with its payload still in
    // plaintext. With a 1-byte packet number, 2 payload bytes leave 1 + 2 + 16 = 19 and fail; 3
    // reach the minimum of 20.
    if (header_len < pn_offset || total - pn_offset < kQuicMinProtectedFromPn)
        return Error::Truncated;
    // Sealing comes first: the header protection sample is taken from the ciphertext, and the tag
    // covers the unmasked header.
    Error e = seal_packet(k, pn, packet, header_len, payload_len);
    if (ok(e)) e = apply_header_protection(k.hp_key, packet, total, pn_offset, long_header);
    return e;
}

Error remove_header_protection(HpKey& hp, const uint8_t* pkt, size_t len, size_t pn_offset,
                               bool long_header, uint8_t* out, UnprotectedHeader& h) {
    // RFC 9001 §5.4.2: the sample assumes a 4-byte packet number.
    if (len < pn_offset || len - pn_offset < kQuicMinProtectedFromPn) return Error::Dropped;
    uint8_t mask[16];
    if (!ok(hp_key_encrypt_block(hp, pkt + pn_offset + 4, mask))) return Error::Dropped;
    const uint8_t first = pkt[0] ^ (mask[0] & first_byte_mask(long_header));
    // The length bits are themselves masked, so they are read from the unmasked `first`, not from
    // `pkt`.
    const unsigned pn_len = (first & 0x03) + 1u;
    // The packet number bytes copied here are still masked; the loop below overwrites them. `out`
    // then starts with the clear header, which open_payload uses as associated data.
    std::memcpy(out, pkt, pn_offset + pn_len);
    out[0] = first;
    uint64_t truncated = 0;
    for (unsigned i = 0; i < pn_len; i++) {
        out[pn_offset + i] = pkt[pn_offset + i] ^ mask[1 + i];
        // Builds the number big-endian: bytes 0x9B, 0x32 give 0x9B32.
        truncated = truncated << 8 | out[pn_offset + i];
    }
    h.first_byte = first;
    h.pn_len = pn_len;
    h.truncated = truncated;
    // In a long header this bit is a reserved one, so the phase is reported as false there.
    h.key_phase = !long_header && (first & 0x04) != 0;
    h.header_len = pn_offset + pn_len;
    return Error::Ok;
}

Error open_payload(PacketKeys& k, const uint8_t* pkt, size_t len, const UnprotectedHeader& h,
                   uint64_t pn, uint8_t* out) {
    // The 20-byte minimum from the packet number offset already guarantees
    // room for the tag; checked again here for direct callers.
    if (len < h.header_len || len - h.header_len < kQuicTagLen) return Error::Dropped;
    const size_t ct_len = len - h.header_len - kQuicTagLen;
    uint8_t nonce[kQuicIvLen];
    packet_nonce(k.iv, pn, nonce);
    // Taken from `out`, not `pkt`, whose header is still masked. remove_header_protection must
    // therefore have filled `out` before this call.
    ByteSpan aad(out, h.header_len);
    Error e = aead_open(k.aead, nonce, &aad, 1, pkt + h.header_len, ct_len, out + h.header_len,
                        pkt + len - kQuicTagLen);
    // Every failure of the AEAD becomes Dropped, the result on which one_rtt_open goes on to
    // another key generation.
    return ok(e) ? Error::Ok : Error::Dropped;
}

Error open_packet(PacketKeys& k, const uint8_t* pkt, size_t len, size_t pn_offset, bool long_header,
                  PhaseCheck phase, const PnReceiveState& space, uint8_t* out,
                  OpenedPacket& result) {
    UnprotectedHeader h;
    Error e = remove_header_protection(k.hp_key, pkt, len, pn_offset, long_header, out, h);
    if (!ok(e)) return e;
    // A packet of the other phase is turned away before any decryption. `out` already holds its
    // header by now, but `result` is untouched.
    if (!long_header && phase != PhaseCheck::Any && h.key_phase != (phase == PhaseCheck::One))
        return Error::Dropped;
    const uint64_t pn = packet_number_decode(
        packet_number_expected(space.largest_present, space.largest), h.truncated, h.pn_len);
    e = open_payload(k, pkt, len, h, pn, out);
    if (!ok(e)) return e;
    // Filled in once the tag has verified, so a failed trial leaves `result` as it was. The header
    // and plaintext point into `out` and last as long as that buffer.
    result.pn = pn;
    result.header = ByteSpan(out, h.header_len);
    result.plaintext = out + h.header_len;
    result.plaintext_len = len - h.header_len - kQuicTagLen;
    result.key_phase = h.key_phase;
    return Error::Ok;
}

Error retry_integrity_tag(ByteSpan odcid, ByteSpan retry, uint8_t tag[kQuicTagLen]) {
    // The length goes into the pseudo-packet as a single byte, so 255 is the largest it can
    // express.
    if (odcid.len > 255) return Error::CryptoError;
    Aead a;
    Error e = aead_init(a, kRetryKeyV1);
    if (!ok(e)) return e;
    const uint8_t odcid_len = uint8_t(odcid.len);
    // The tag covers the length byte, the original connection ID and the Retry packet without its
    // tag, all as associated data. The plaintext is empty, so the tag is the whole output.
    ByteSpan pseudo[3] = {ByteSpan(&odcid_len, 1), odcid, retry};
    return aead_seal(a, kRetryNonceV1, pseudo, 3, nullptr, 0, nullptr, tag);
}

Error retry_integrity_verify(ByteSpan odcid, ByteSpan retry_packet) {
    if (retry_packet.len < kQuicTagLen) return Error::Truncated;
    uint8_t tag[kQuicTagLen];
    // The last kQuicTagLen bytes are the received tag and everything before them is what it
    // covers; the check above keeps this from wrapping.
    const uint64_t body = retry_packet.len - kQuicTagLen;
    Error e = retry_integrity_tag(odcid, retry_packet.sub(0, body), tag);
    if (!ok(e)) return e;
    // A tag that does not match gives Dropped, while a packet too short to hold one gave
    // Truncated.
    return bytes_equal_ct(tag, retry_packet.ptr + body, kQuicTagLen) ? Error::Ok : Error::Dropped;
}

} // namespace velk
