// TLS 1.3 key schedule with SHA-256. Labels are passed without the "tls13 "
// prefix; hkdf_expand_label adds it.
#include "quic_tls/key_schedule.h"

#include <cstring>

namespace velk {

namespace {

// Stands in for an absent input: the salt of the early extraction, its key material when there is
// no PSK, and the key material of the master secret.
constexpr uint8_t kZeros[kSecretLen] = {};

// SHA-256 of the empty string, the transcript hash of "no messages".
constexpr uint8_t kEmptyHash[32] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// Without a PSK the early secret, HKDF-Extract(0, 0), and the salt derived
// from it are the same in every handshake (the values of RFC 8448 §3).
constexpr uint8_t kFullEarlySecret[32] = {
    0x33, 0xad, 0x0a, 0x1c, 0x60, 0x7e, 0xc0, 0x3b, 0x09, 0xe6, 0xcd, 0x98, 0x93, 0x68, 0x0c, 0xe2,
    0x10, 0xad, 0xf3, 0x00, 0xaa, 0x1f, 0x26, 0x60, 0xe1, 0xb2, 0x2e, 0x10, 0xf1, 0x70, 0xf9, 0x2a};
// Equals derived_salt(kFullEarlySecret), so the two tables belong together: changing one without
// the other breaks every full handshake.
constexpr uint8_t kFullDerivedSalt[32] = {
    0x6f, 0x26, 0x15, 0xa1, 0x08, 0xc7, 0x02, 0xc5, 0x67, 0x8f, 0x54, 0xfc, 0x9d, 0xba, 0xb6, 0x97,
    0x16, 0xc0, 0x76, 0x18, 0x9c, 0x48, 0x25, 0x0c, 0xeb, 0xea, 0xc3, 0x57, 0x6c, 0x36, 0x11, 0xba};

// Derive-Secret(secret, "derived", "") as the salt of the next extraction.
Error derived_salt(const uint8_t secret[kSecretLen], uint8_t out[kSecretLen]) {
    // The context is the 32-byte hash of no messages, not an empty context; passing an empty span
    // here would give a different salt.
    return derive_secret(secret, "derived", kEmptyHash, out);
}

// The client's and the server's Derive-Secret of one secret over the same
// messages.
Error derive_secret_pair(const uint8_t secret[kSecretLen], const char* client_label,
                         const char* server_label, const uint8_t hash[kSecretLen],
                         uint8_t client_out[kSecretLen], uint8_t server_out[kSecretLen]) {
    // Both labels expand the same secret over the same hash, so only the label keeps the two
    // directions' keys apart; swapping the outputs would break interoperation.
    const HkdfLabel labels[2] = {{client_label, ByteSpan(hash, 32), client_out, kSecretLen},
                                 {server_label, ByteSpan(hash, 32), server_out, kSecretLen}};
    return hkdf_expand_labels(ByteSpan(secret, kSecretLen), labels, 2);
}

} // namespace

Error transcript_init(TranscriptHash& t) {
    return sha256_init(t.state);
}

Error transcript_add(TranscriptHash& t, ByteSpan message) {
    return sha256_update(t.state, message);
}

Error transcript_hash(const TranscriptHash& t, uint8_t out[kSecretLen]) {
    // Peeking leaves the state open, so one transcript can yield a hash at several points, such as
    // after the ServerHello and again after the server's Finished.
    return sha256_peek(t.state, out);
}

Error derive_secret(const uint8_t secret[kSecretLen], const char* label,
                    const uint8_t hash[kSecretLen], uint8_t out[kSecretLen]) {
    return hkdf_expand_label(ByteSpan(secret, kSecretLen), label, ByteSpan(hash, 32), out,
                             kSecretLen);
}

Error early_secret_of(ByteSpan psk, uint8_t out[kSecretLen]) {
    // With an empty `psk` the result is the value stored in kFullEarlySecret.
    ByteSpan ikm = psk.empty() ? ByteSpan(kZeros, kSecretLen) : psk;
    return hkdf_extract(ByteSpan(kZeros, kSecretLen), ikm, out);
}

Error ks_early(KeySchedule& ks, ByteSpan psk) {
    // ks_handshake picks its salt by this flag, so this step must come first: on a fresh schedule
    // the flag is false, and the salt would be derived from an all-zero early secret.
    ks.full_handshake = psk.empty();
    if (ks.full_handshake) {
        std::memcpy(ks.early_secret, kFullEarlySecret, kSecretLen);
        return Error::Ok;
    }
    return early_secret_of(psk, ks.early_secret);
}

// Chains early secret to binder key to Finished key to HMAC. It takes the early secret as an
// argument rather than a KeySchedule, so a server can test an offered PSK before committing a
// schedule to it.
Error psk_binder(const uint8_t early_secret[kSecretLen], const uint8_t truncated_hello_hash[32],
                 uint8_t binder[kSecretLen]) {
    uint8_t binder_key[kSecretLen];
    Error e = derive_secret(early_secret, "res binder", kEmptyHash, binder_key);
    if (ok(e)) e = finished_verify_data(binder_key, truncated_hello_hash, binder);
    // Runs on failure too, so the binder key does not outlive the call on the stack.
    secure_zero(binder_key, sizeof binder_key);
    return e;
}

Error ks_client_early(KeySchedule& ks, const uint8_t client_hello_hash[32]) {
    return derive_secret(ks.early_secret, "c e traffic", client_hello_hash,
                         ks.client_early_traffic_secret);
}

// Needs ks_early first. The shared secret goes in as key material and the early secret only
// through the salt, so with a PSK the result depends on both. An error can leave handshake_secret
// already written; callers must go by the returned value, not by the fields.
Error ks_handshake(KeySchedule& ks, const uint8_t shared_secret[32], const uint8_t hello_hash[32]) {
    uint8_t salt[kSecretLen];
    Error e = Error::Ok;
    if (ks.full_handshake)
        std::memcpy(salt, kFullDerivedSalt, kSecretLen);
    else
        e = derived_salt(ks.early_secret, salt);
    if (ok(e))
        e = hkdf_extract(ByteSpan(salt, kSecretLen), ByteSpan(shared_secret, 32),
                         ks.handshake_secret);
    if (ok(e))
        e = derive_secret_pair(ks.handshake_secret, "c hs traffic", "s hs traffic", hello_hash,
                               ks.client_handshake_traffic_secret,
                               ks.server_handshake_traffic_secret);
    return e;
}

Error ks_master(KeySchedule& ks, const uint8_t server_finished_hash[32]) {
    uint8_t salt[kSecretLen];
    // No constant can replace this salt as in a full handshake's ks_handshake, because the
    // handshake secret differs with each shared secret.
    Error e = derived_salt(ks.handshake_secret, salt);
    if (ok(e))
        e = hkdf_extract(ByteSpan(salt, kSecretLen), ByteSpan(kZeros, kSecretLen),
                         ks.master_secret);
    if (ok(e))
        e = derive_secret_pair(ks.master_secret, "c ap traffic", "s ap traffic",
                               server_finished_hash, ks.client_application_traffic_secret,
                               ks.server_application_traffic_secret);
    return e;
}

Error ks_resumption(KeySchedule& ks, const uint8_t client_finished_hash[32]) {
    // Reads master_secret, so it must run after ks_master and before key_schedule_keep_resumption,
    // which zeroes it.
    Error e = derive_secret(ks.master_secret, "res master", client_finished_hash,
                            ks.resumption_master_secret);
    // A failure also clears a flag left true by an earlier call.
    ks.resumption_present = ok(e);
    return e;
}

Error finished_key(const uint8_t base[kSecretLen], uint8_t out[kSecretLen]) {
    // The context here is truly empty (length 0), unlike derive_secret, where "no messages" is
    // still a 32-byte hash.
    return hkdf_expand_label(ByteSpan(base, kSecretLen), "finished", ByteSpan(), out, kSecretLen);
}

Error finished_verify_data(const uint8_t base[kSecretLen], const uint8_t hash[32],
                           uint8_t out[kSecretLen]) {
    uint8_t key[kSecretLen];
    Error e = finished_key(base, key);
    if (ok(e)) e = hmac_sha256(ByteSpan(key, kSecretLen), ByteSpan(hash, 32), out);
    secure_zero(key, sizeof key);
    return e;
}

Error resumption_psk(const uint8_t resumption_master_secret[kSecretLen], ByteSpan ticket_nonce,
                     uint8_t out[kSecretLen]) {
    // The nonce is the context, so tickets with different nonces from one connection get different
    // PSKs.
    return hkdf_expand_label(ByteSpan(resumption_master_secret, kSecretLen), "resumption",
                             ticket_nonce, out, kSecretLen);
}

Error next_generation_secret(const uint8_t secret[kSecretLen], uint8_t out[kSecretLen]) {
    // Each call advances one generation: reaching the third update from the first 1-RTT secret
    // takes three calls, each fed the previous output.
    return hkdf_expand_label(ByteSpan(secret, kSecretLen), "quic ku", ByteSpan(), out, kSecretLen);
}

Error ephemeral_key(const uint8_t seed[32], X25519Key& key, uint8_t pub[32]) {
    return x25519_key_init(key, seed, pub);
}

Error ephemeral_shared(const X25519Key& key, const uint8_t peer[32], uint8_t out[32]) {
    return x25519_key_shared(key, peer, out);
}

// Afterwards resumption_psk still has its input, while the other ks_* steps would derive from
// zeros.
void key_schedule_keep_resumption(KeySchedule& ks) {
    uint8_t keep[kSecretLen];
    std::memcpy(keep, ks.resumption_master_secret, kSecretLen);
    const bool present = ks.resumption_present, full = ks.full_handshake;
    // Wipes the whole struct, flags included, so a field added later is lost here unless it is
    // saved before this line and restored after it.
    secure_zero(&ks, sizeof ks);
    std::memcpy(ks.resumption_master_secret, keep, kSecretLen);
    secure_zero(keep, sizeof keep);
    ks.resumption_present = present;
    ks.full_handshake = full;
}

void key_schedule_clear(KeySchedule& ks) {
    // This also resets full_handshake to false, so a reused schedule has to start again at
    // ks_early.
    secure_zero(&ks, sizeof ks);
    ks.resumption_present = false;
}

} // namespace velk
