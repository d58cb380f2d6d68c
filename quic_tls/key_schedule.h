// The TLS 1.3 key schedule (RFC 8446 §7.1) for the one suite
// TLS_AES_128_GCM_SHA256: the running transcript hash, the early, handshake
// and master secrets with their traffic secrets, Finished keys and
// verify_data, PSK binders, the resumption master secret and ticket PSKs,
// and the QUIC key-update secret (RFC 9001 §6). Every secret and hash is 32
// bytes. The functions fail only on allocation or library failure
// (OutOfMemory, CryptoError), except where stated.
#pragma once

#include "common/error.h"
#include "common/span.h"
#include "crypto/crypto.h"

#include <cstddef>
#include <cstdint>

namespace velk {

constexpr size_t kSecretLen = 32;

// Running SHA-256 over complete handshake messages (type, 3-byte length,
// body) in the order sent or received; NewSessionTicket is never added.
struct TranscriptHash {
    Sha256 state;
};

// Starts an empty transcript. Returns Ok or OutOfMemory.
Error transcript_init(TranscriptHash& t);
// Adds one complete handshake message (borrowed for the call). Returns Ok or
// CryptoError (transcript not initialised).
Error transcript_add(TranscriptHash& t, ByteSpan message);
// The hash of everything added so far; the running state continues.
// Returns Ok, OutOfMemory or CryptoError.
Error transcript_hash(const TranscriptHash& t, uint8_t out[kSecretLen]);

// The secrets of one connection's handshake. Secrets are filled step by step
// by the ks_* functions; reading one before its step gives zeros.
struct KeySchedule {
    uint8_t early_secret[kSecretLen] = {};
    uint8_t client_early_traffic_secret[kSecretLen] = {};
    uint8_t handshake_secret[kSecretLen] = {};
    uint8_t client_handshake_traffic_secret[kSecretLen] = {};
    uint8_t server_handshake_traffic_secret[kSecretLen] = {};
    uint8_t master_secret[kSecretLen] = {};
    uint8_t client_application_traffic_secret[kSecretLen] = {};
    uint8_t server_application_traffic_secret[kSecretLen] = {};
    uint8_t resumption_master_secret[kSecretLen] = {};
    bool resumption_present = false;
    bool full_handshake = false; // set by ks_early: no PSK, the early secret is fixed
};

// Derive-Secret(secret, label, messages) with the transcript hash of those
// messages given: HKDF-Expand-Label(secret, label, hash, 32).
Error derive_secret(const uint8_t secret[kSecretLen], const char* label,
                    const uint8_t hash[kSecretLen], uint8_t out[kSecretLen]);

// Step 1: early secret = HKDF-Extract(32 zero bytes, psk), or with 32 zero
// bytes as input when `psk` is empty (a full handshake: that secret, and the
// salt ks_handshake derives from it, are constants then).
Error ks_early(KeySchedule& ks, ByteSpan psk);

// Early secret of a PSK on its own (for a binder before the schedule is
// chosen).
Error early_secret_of(ByteSpan psk, uint8_t out[kSecretLen]);

// PSK binder (RFC 8446 §4.2.11.2): binder key = Derive-Secret(early secret,
// "res binder", ""), binder = HMAC(finished_key(binder key), hash of the
// truncated ClientHello).
Error psk_binder(const uint8_t early_secret[kSecretLen], const uint8_t truncated_hello_hash[32],
                 uint8_t binder[kSecretLen]);

// Step 3: client early traffic secret = Derive-Secret(early, "c e traffic",
// ClientHello).
Error ks_client_early(KeySchedule& ks, const uint8_t client_hello_hash[32]);

// Steps 4 and 5: handshake secret = HKDF-Extract(Derive-Secret(early,
// "derived", ""), shared secret); client and server handshake traffic
// secrets over ClientHello..ServerHello.
Error ks_handshake(KeySchedule& ks, const uint8_t shared_secret[32], const uint8_t hello_hash[32]);

// Steps 6 and 7: master secret = HKDF-Extract(Derive-Secret(handshake,
// "derived", ""), 32 zero bytes); client and server application traffic
// secrets over ClientHello..server Finished.
Error ks_master(KeySchedule& ks, const uint8_t server_finished_hash[32]);

// Step 9: resumption master secret = Derive-Secret(master, "res master",
// ClientHello..client Finished); sets resumption_present.
Error ks_resumption(KeySchedule& ks, const uint8_t client_finished_hash[32]);

// finished_key(base) = HKDF-Expand-Label(base, "finished", "", 32).
Error finished_key(const uint8_t base[kSecretLen], uint8_t out[kSecretLen]);

// verify_data = HMAC(finished_key(base), transcript hash).
Error finished_verify_data(const uint8_t base[kSecretLen], const uint8_t hash[32],
                           uint8_t out[kSecretLen]);

// Step 10: ticket PSK = HKDF-Expand-Label(resumption master secret,
// "resumption", ticket_nonce, 32). Returns CryptoError when the nonce is
// longer than 255 bytes.
Error resumption_psk(const uint8_t resumption_master_secret[kSecretLen], ByteSpan ticket_nonce,
                     uint8_t out[kSecretLen]);

// RFC 9001 §6.1: next_generation_secret = HKDF-Expand-Label(secret,
// "quic ku", "", 32).
Error next_generation_secret(const uint8_t secret[kSecretLen], uint8_t out[kSecretLen]);

// X25519 for the handshake (RFC 7748): the ephemeral key pair of the 32-byte
// seed used as private scalar (clamped), with its public value, and the
// shared secret of that key with the peer's value (IdentityElement when the
// result is 32 zero bytes). Each side makes its pair once and computes its
// one secret with it: two scalar multiplications in all.
Error ephemeral_key(const uint8_t seed[32], X25519Key& key, uint8_t pub[32]);
Error ephemeral_shared(const X25519Key& key, const uint8_t peer[32], uint8_t out[32]);

// Wipes every secret.
void key_schedule_clear(KeySchedule& ks);
// Wipes every secret but the resumption master secret (all a confirmed
// handshake still derives from).
void key_schedule_keep_resumption(KeySchedule& ks);

} // namespace velk
