// TLS 1.3 key schedule with SHA-256. Labels are passed without the "tls13 "
// prefix; hkdf_expand_label adds it.
#include "quic_tls/key_schedule.h"

#include <cstring>

namespace velk {

namespace {

constexpr uint8_t kZeros[kSecretLen] = {};

// SHA-256 of the empty string, the transcript hash of "no messages".
Error empty_hash(uint8_t out[32]) {
    return sha256(ByteSpan(), out);
}

// Derive-Secret(secret, "derived", "") as the salt of the next extraction.
Error derived_salt(const uint8_t secret[kSecretLen], uint8_t out[kSecretLen]) {
    uint8_t h[32];
    Error e = empty_hash(h);
    if (ok(e)) e = derive_secret(secret, "derived", h, out);
    return e;
}

// The client's and the server's Derive-Secret of one secret over the same
// messages.
Error derive_secret_pair(const uint8_t secret[kSecretLen], const char* client_label,
                         const char* server_label, const uint8_t hash[kSecretLen],
                         uint8_t client_out[kSecretLen], uint8_t server_out[kSecretLen]) {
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
    return sha256_peek(t.state, out);
}

Error derive_secret(const uint8_t secret[kSecretLen], const char* label,
                    const uint8_t hash[kSecretLen], uint8_t out[kSecretLen]) {
    return hkdf_expand_label(ByteSpan(secret, kSecretLen), label, ByteSpan(hash, 32), out,
                             kSecretLen);
}

Error early_secret_of(ByteSpan psk, uint8_t out[kSecretLen]) {
    ByteSpan ikm = psk.empty() ? ByteSpan(kZeros, kSecretLen) : psk;
    return hkdf_extract(ByteSpan(kZeros, kSecretLen), ikm, out);
}

Error ks_early(KeySchedule& ks, ByteSpan psk) {
    return early_secret_of(psk, ks.early_secret);
}

Error psk_binder(const uint8_t early_secret[kSecretLen], const uint8_t truncated_hello_hash[32],
                 uint8_t binder[kSecretLen]) {
    uint8_t h[32], binder_key[kSecretLen];
    Error e = empty_hash(h);
    if (ok(e)) e = derive_secret(early_secret, "res binder", h, binder_key);
    if (ok(e)) e = finished_verify_data(binder_key, truncated_hello_hash, binder);
    secure_zero(binder_key, sizeof binder_key);
    return e;
}

Error ks_client_early(KeySchedule& ks, const uint8_t client_hello_hash[32]) {
    return derive_secret(ks.early_secret, "c e traffic", client_hello_hash,
                         ks.client_early_traffic_secret);
}

Error ks_handshake(KeySchedule& ks, const uint8_t shared_secret[32], const uint8_t hello_hash[32]) {
    uint8_t salt[kSecretLen];
    Error e = derived_salt(ks.early_secret, salt);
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
    Error e = derive_secret(ks.master_secret, "res master", client_finished_hash,
                            ks.resumption_master_secret);
    ks.resumption_present = ok(e);
    return e;
}

Error finished_key(const uint8_t base[kSecretLen], uint8_t out[kSecretLen]) {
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
    return hkdf_expand_label(ByteSpan(resumption_master_secret, kSecretLen), "resumption",
                             ticket_nonce, out, kSecretLen);
}

Error next_generation_secret(const uint8_t secret[kSecretLen], uint8_t out[kSecretLen]) {
    return hkdf_expand_label(ByteSpan(secret, kSecretLen), "quic ku", ByteSpan(), out, kSecretLen);
}

Error ephemeral_key(const uint8_t seed[32], X25519Key& key, uint8_t pub[32]) {
    return x25519_key_init(key, seed, pub);
}

Error ephemeral_shared(const X25519Key& key, const uint8_t peer[32], uint8_t out[32]) {
    return x25519_key_shared(key, peer, out);
}

void key_schedule_clear(KeySchedule& ks) {
    secure_zero(&ks, sizeof ks);
    ks.resumption_present = false;
}

} // namespace velk
