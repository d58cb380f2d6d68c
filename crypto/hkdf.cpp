// HKDF over HMAC-SHA-256, and the TLS 1.3 HKDF-Expand-Label form.
#include "crypto/crypto.h"

#include "crypto/hmac_scope.h"

#include <openssl/crypto.h>

#include <cstring>

namespace velk {

using crypto_detail::MacScope;

namespace {

// HKDF-Expand (RFC 5869 §2.3): T(i) = HMAC(PRK, T(i-1) || info || i), T(0)
// empty. `keyed` tells whether `m` holds `prk` already and is set once it
// does.
Error expand_with(MacScope& m, ByteSpan prk, bool& keyed, ByteSpan info, uint8_t* out, size_t len) {
    uint8_t t[kSha256Len];
    size_t done = 0;
    Error e = Error::Ok;
    // Callers cap `len` at 255 blocks, so `i` reaches 255 at most within a MAC; its wrap to 0
    // after that block is harmless because `done` equals `len`. A zero `len` computes no MAC and
    // returns Ok.
    for (uint8_t i = 1; done < len && ok(e); i++) {
        ByteSpan parts[3] = {ByteSpan(t, i == 1 ? 0 : kSha256Len), info, ByteSpan(&i, 1)};
        e = keyed ? m.again(parts, 3, t) : m.mac(prk, parts, 3, t);
        keyed = ok(e);
        if (ok(e)) {
            // The last block may be cut short: for a `len` of 42, T(1) gives 32 bytes and T(2) the
            // remaining 10.
            size_t take = len - done < kSha256Len ? len - done : kSha256Len;
            std::memcpy(out + done, t, take);
            done += take;
        }
    }
    OPENSSL_cleanse(t, sizeof t);
    return e;
}

// The HkdfLabel info of RFC 8446 §7.1 for `l` into `info` (at most 514
// bytes); its length, or 0 when a limit is exceeded.
size_t label_info(const HkdfLabel& l, uint8_t info[2 + 1 + 255 + 1 + 255]) {
    static const char kPrefix[] = "tls13 ";
    const size_t prefix_len = sizeof kPrefix - 1;
    const size_t label_len = std::strlen(l.label);
    // These limits keep the one-byte and two-byte length fields below from truncating; the label
    // itself may have 249 bytes, as the prefix takes 6.
    if (label_len > 255 - prefix_len || l.context.len > 255 || l.len > 255 * kSha256Len) return 0;
    size_t n = 0;
    // For label "key", no context and 16 output bytes, the info is 00 10, 09, "tls13 key", 00: 13
    // bytes.
    info[n++] = uint8_t(l.len >> 8);
    info[n++] = uint8_t(l.len);
    info[n++] = uint8_t(prefix_len + label_len);
    std::memcpy(info + n, kPrefix, prefix_len);
    n += prefix_len;
    std::memcpy(info + n, l.label, label_len);
    n += label_len;
    info[n++] = uint8_t(l.context.len);
    if (l.context.len) std::memcpy(info + n, l.context.ptr, l.context.len);
    n += l.context.len;
    return n;
}

} // namespace

Error hkdf_extract(ByteSpan salt, ByteSpan ikm, uint8_t prk[kSha256Len]) {
    return hmac_sha256(salt, ikm, prk);
}

Error hkdf_expand(ByteSpan prk, ByteSpan info, uint8_t* out, size_t len) {
    if (len > 255 * kSha256Len) return Error::CryptoError;
    MacScope m;
    bool keyed = false;
    return expand_with(m, prk, keyed, info, out, len);
}

Error hkdf_expand_labels(ByteSpan secret, const HkdfLabel* labels, size_t n) {
    uint8_t info[2 + 1 + 255 + 1 + 255];
    // Every label is checked before any output is written, so one over a limit fails the whole
    // call with all outputs untouched.
    for (size_t i = 0; i < n; i++)
        if (label_info(labels[i], info) == 0) return Error::CryptoError;
    // One scope and one `keyed` flag serve all labels, so the secret is keyed once and later
    // labels reuse it.
    MacScope m;
    bool keyed = false;
    Error e = Error::Ok;
    for (size_t i = 0; i < n && ok(e); i++) {
        const size_t info_len = label_info(labels[i], info);
        e = expand_with(m, secret, keyed, ByteSpan(info, info_len), labels[i].out, labels[i].len);
    }
    return e;
}

Error hkdf_expand_label(ByteSpan secret, const char* label, ByteSpan context, uint8_t* out,
                        size_t len) {
    const HkdfLabel l{label, context, out, len};
    return hkdf_expand_labels(secret, &l, 1);
}

} // namespace velk
