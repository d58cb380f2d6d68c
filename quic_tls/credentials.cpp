/*
 * Turns seeds or scalars into P-256 signing keys, checks that a certificate chain's leaf carries
 * the signing key's own point, and assembles the configuration a server handshake borrows. A key
 * comes first; server_tls_config_build then runs the chain check with it, serializes the chain
 * once and copies the remaining inputs, so the borrowed spans may go away afterwards. The result
 * is given back in two stages: the handshake-only material can be released early, and
 * server_tls_config_free drops the rest. Helper errors are folded into CredentialsResult, with
 * running out of memory kept apart from bad input.
 */
#include "quic_tls/credentials.h"

#include "quic_tls/messages.h"

#include <cstring>
#include <utility>

namespace velk {

namespace {

// AlgorithmIdentifier contents of a P-256 SubjectPublicKeyInfo (RFC 5480
// §2.1.1): OID id-ecPublicKey, then OID prime256v1.
constexpr uint8_t kP256Algorithm[19] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                        0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// The subjectPublicKey BIT STRING at `pos`: tag 0x03, a DER length of 66
// (short form, or long form with 1..8 length bytes), no unused bits, an
// uncompressed point. Gives the offset of the point's 0x04.
bool point_bit_string_at(ByteSpan leaf, uint64_t pos, uint64_t* point) {
    // Bounds are tested before each read, and pos never passes leaf.len, so the unsigned
    // subtractions below cannot wrap.
    if (pos >= leaf.len || leaf[pos] != 0x03) return false;
    pos++;
    if (pos >= leaf.len) return false;
    const uint8_t first = leaf[pos++];
    uint64_t length = first;
    if (first & 0x80) {
        const unsigned n = first & 0x7F;
        // A count of 0 would be DER's indefinite form, and more than 8 bytes would shift the top
        // ones out of the 64-bit length. Both 03 42 00 04 and 03 81 42 00 04 announce 66 bytes and
        // are accepted.
        if (n < 1 || n > 8 || leaf.len - pos < n) return false;
        length = 0;
        for (unsigned i = 0; i < n; i++)
            length = length << 8 | leaf[pos++];
    }
    // 66 is the unused-bits byte plus the 65-byte point. Requiring that many remaining bytes also
    // lets the caller take 65 bytes from *point without another bounds check.
    if (length != 1 + kP256PointLen || leaf.len - pos < length) return false;
    if (leaf[pos] != 0x00 || leaf[pos + 1] != 0x04) return false;
    *point = pos + 1;
    return true;
}

// Keeps OutOfMemory distinct, so that a failed allocation is not reported as an invalid
// credential; any other error becomes `otherwise`.
CredentialsResult from_error(Error e, CredentialsResult otherwise) {
    return e == Error::OutOfMemory ? CredentialsResult::OutOfMemory : otherwise;
}

// An empty span counts as success and leaves the buffer untouched, so optional inputs need no
// special case.
bool copy_into(ByteBuffer& b, ByteSpan s) {
    return s.empty() || buffer_append(b, s);
}

} // namespace

const char* credentials_result_name(CredentialsResult r) {
    switch (r) {
    case CredentialsResult::Ok:
        return "Ok";
    case CredentialsResult::SeedLength:
        return "SeedLength";
    case CredentialsResult::SeedInvalid:
        return "SeedInvalid";
    case CredentialsResult::ScalarLength:
        return "ScalarLength";
    case CredentialsResult::ScalarInvalid:
        return "ScalarInvalid";
    case CredentialsResult::KeyGenerationFailed:
        return "KeyGenerationFailed";
    case CredentialsResult::ChainEmpty:
        return "ChainEmpty";
    case CredentialsResult::CertificateEmpty:
        return "CertificateEmpty";
    case CredentialsResult::LeafKeyMissing:
        return "LeafKeyMissing";
    case CredentialsResult::LeafKeyMismatch:
        return "LeafKeyMismatch";
    case CredentialsResult::ChainTooLarge:
        return "ChainTooLarge";
    case CredentialsResult::AlpnInvalid:
        return "AlpnInvalid";
    case CredentialsResult::PskInvalid:
        return "PskInvalid";
    case CredentialsResult::RandomLength:
        return "RandomLength";
    case CredentialsResult::OutOfMemory:
        return "OutOfMemory";
    }
    // Reached only for a value that is none of the enumerators.
    return "?";
}

CredentialsResult credentials_key_from_seed(ByteSpan seed, SigningKey& out) {
    if (seed.len != 32) return CredentialsResult::SeedLength;
    Error e = signing_key_from_seed(seed.ptr, out);
    if (ok(e)) return CredentialsResult::Ok;
    return from_error(e, CredentialsResult::SeedInvalid);
}

CredentialsResult credentials_key_from_scalar(ByteSpan scalar, SigningKey& out) {
    if (scalar.len != kP256ScalarLen) return CredentialsResult::ScalarLength;
    Error e = signing_key_from_scalar(scalar.ptr, out);
    if (ok(e)) return CredentialsResult::Ok;
    return from_error(e, CredentialsResult::ScalarInvalid);
}

CredentialsResult credentials_generate_key(const uint8_t (*seeds)[32], size_t count,
                                           SigningKey& out) {
    // Clamping comes first, so seeds past the limit are never read. A count of 0 goes straight to
    // KeyGenerationFailed.
    if (count > kMaxKeyGenerationAttempts) count = kMaxKeyGenerationAttempts;
    for (size_t i = 0; i < count; i++) {
        CredentialsResult r = credentials_key_from_seed(ByteSpan(seeds[i], 32), out);
        // Only an unusable seed moves on to the next one. Success and OutOfMemory both end the
        // loop, since another seed would not cure a failed allocation.
        if (r != CredentialsResult::SeedInvalid) return r;
    }
    return CredentialsResult::KeyGenerationFailed;
}

CredentialsResult leaf_public_key(ByteSpan leaf, uint8_t out[kP256PointLen]) {
    uint64_t at = 0;
    bool found = false;
    // `at` stays 0 here, so the whole leaf is taken as the point; it still has to pass the
    // decoding below.
    if (leaf.len == kP256PointLen) {
        found = true;
    } else if (leaf.len >= sizeof kP256Algorithm) {
        // The last offset tried leaves room for all 19 bytes: in a 100-byte leaf that is 81. A
        // match without a suitable BIT STRING behind it leaves `found` false, and the scan resumes
        // one byte further on.
        for (uint64_t i = 0; i + sizeof kP256Algorithm <= leaf.len && !found; i++)
            if (std::memcmp(leaf.ptr + i, kP256Algorithm, sizeof kP256Algorithm) == 0)
                found = point_bit_string_at(leaf, i + sizeof kP256Algorithm, &at);
    }
    if (!found) return CredentialsResult::LeafKeyMissing;
    P256Point p;
    // The search only compares bytes, so this decoding is what rejects a point that is not on the
    // curve. The decoded form is dropped, and `out` is written only after it succeeds.
    Error e = p256_point_decode(leaf.sub(at, kP256PointLen), p);
    if (!ok(e)) return from_error(e, CredentialsResult::LeafKeyMissing);
    std::memcpy(out, leaf.ptr + at, kP256PointLen);
    return CredentialsResult::Ok;
}

CredentialsResult credentials_check_chain(const ByteSpan* chain, size_t count,
                                          const SigningKey& key) {
    if (count == 0) return CredentialsResult::ChainEmpty;
    // Every entry is tested for emptiness before the leaf is searched, so an empty intermediate is
    // reported even when the leaf is bad too. Beyond that, only chain[0] is examined.
    for (size_t i = 0; i < count; i++)
        if (chain[i].empty()) return CredentialsResult::CertificateEmpty;
    uint8_t point[kP256PointLen];
    CredentialsResult r = leaf_public_key(chain[0], point);
    if (r != CredentialsResult::Ok) return r;
    if (std::memcmp(point, key.public_point, kP256PointLen) != 0)
        return CredentialsResult::LeafKeyMismatch;
    return CredentialsResult::Ok;
}

CredentialsResult server_tls_config_build(const ServerTlsConfigInput& in, ServerTlsConfig& out) {
    // Lengths are checked before anything is allocated; the fixed 32-byte copies further down rely
    // on these checks.
    if (in.random.len != 32 || in.ephemeral_seed.len != 32) return CredentialsResult::RandomLength;
    if (in.has_psk &&
        (in.psk.identity.empty() || in.psk.identity.len > 65535 || in.psk.key.len != 32))
        return CredentialsResult::PskInvalid;
    // With raw_public_key the key's own point stands in as a one-entry chain. It passes through
    // the same check, where its 65 bytes take the raw-point path, and is then written like a
    // certificate. The span borrows from in.key, which outlives its use here.
    const ByteSpan own_point(in.key.public_point, kP256PointLen);
    const ByteSpan* chain = in.chain;
    size_t count = in.chain_count;
    if (in.raw_public_key) {
        chain = &own_point;
        count = 1;
    }
    CredentialsResult r = credentials_check_chain(chain, count, in.key);
    if (r != CredentialsResult::Ok) return r;
    // The explicit length 2 leaves out the terminating zero byte. As an empty name is replaced
    // here, only the upper limit needs testing.
    static const char kDefaultAlpn[] = "h3";
    const ByteSpan alpn = in.alpn.empty() ? ByteSpan(kDefaultAlpn, 2) : in.alpn;
    if (alpn.len > 255) return CredentialsResult::AlpnInvalid;

    // Everything is gathered in a local first, so `out` keeps its previous contents until no step
    // can fail any more.
    ServerTlsConfig c;
    Error e = certificate_write(c.certificate_message, chain, count);
    if (e == Error::Malformed) return CredentialsResult::ChainTooLarge;
    if (!ok(e)) return CredentialsResult::OutOfMemory;
    // The copies stop at the first failure; freeing the local then releases whichever buffers were
    // already filled, along with the Certificate message.
    if (!copy_into(c.transport_parameters, in.transport_parameters) || !copy_into(c.alpn, alpn) ||
        (in.has_psk && !copy_into(c.psk_identity, in.psk.identity))) {
        server_tls_config_free(c);
        return CredentialsResult::OutOfMemory;
    }
    c.key = in.key;
    c.has_psk = in.has_psk;
    if (in.has_psk) std::memcpy(c.psk, in.psk.key.ptr, 32);
    std::memcpy(c.random, in.random.ptr, 32);
    std::memcpy(c.ephemeral_seed, in.ephemeral_seed.ptr, 32);
    // Releases what `out` held before the move replaces it.
    server_tls_config_free(out);
    out = std::move(c);
    server_tls_config_free(c); // wipes the moved-from copies of the secrets
    return CredentialsResult::Ok;
}

void server_tls_config_release_handshake(ServerTlsConfig& c) {
    buffer_free(c.certificate_message);
    buffer_free(c.psk_identity);
    signing_key_clear(c.key);
    secure_zero(c.psk, sizeof c.psk);
    secure_zero(c.random, sizeof c.random);
    secure_zero(c.ephemeral_seed, sizeof c.ephemeral_seed);
    // Cleared along with the key, so that the zeroed bytes are not taken for a configured PSK.
    // server_tls_config_free is still needed later for the ALPN and the transport parameters.
    c.has_psk = false;
}

void server_tls_config_free(ServerTlsConfig& c) {
    buffer_free(c.certificate_message);
    buffer_free(c.transport_parameters);
    buffer_free(c.alpn);
    buffer_free(c.psk_identity);
    signing_key_clear(c.key);
    secure_zero(c.psk, sizeof c.psk);
    secure_zero(c.ephemeral_seed, sizeof c.ephemeral_seed);
    c.has_psk = false;
}

} // namespace velk
