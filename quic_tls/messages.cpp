#include "quic_tls/messages.h"

#include "common/wire_reader.h"
#include "crypto/crypto.h"

#include <cstring>

namespace velk {

namespace {

// ---- writing -------------------------------------------------------------

// Appends big-endian fields and length-prefixed vectors; remembers the first
// failure. The caller rolls the buffer back when finish() reports one.
struct MsgWriter {
    ByteBuffer& out;
    size_t start;
    Error err = Error::Ok;

    explicit MsgWriter(ByteBuffer& b) : out(b), start(b.len) {}

    void uint(uint64_t v, unsigned n) {
        if (!ok(err)) return;
        if (!buffer_reserve(out, n)) {
            err = Error::OutOfMemory;
            return;
        }
        put_be(out.data + out.len, v, n);
        out.len += n;
    }
    void u8(uint64_t v) { uint(v, 1); }
    void u16(uint64_t v) { uint(v, 2); }
    void raw(ByteSpan s) {
        if (ok(err) && !buffer_append(out, s)) err = Error::OutOfMemory;
    }
    // Starts a vector with an n-byte length; returns where the length goes.
    size_t open(unsigned n) {
        size_t at = out.len;
        uint(0, n);
        return at;
    }
    // Fills in the length of the vector opened at `at`.
    void close(size_t at, unsigned n) {
        if (!ok(err)) return;
        const uint64_t len = out.len - at - n;
        if (len >> (8 * n)) {
            err = Error::Malformed;
            return;
        }
        put_be(out.data + at, len, n);
    }
    void vec(unsigned n, ByteSpan s) {
        size_t at = open(n);
        raw(s);
        close(at, n);
    }
    // Writes an extension with a body given as bytes.
    void ext(uint16_t type, ByteSpan body) {
        u16(type);
        vec(2, body);
    }
    Error finish() {
        if (!ok(err)) out.len = start;
        return err;
    }
};

// Starts a handshake message: type byte and a 3-byte length to fill later.
size_t begin_message(MsgWriter& w, HandshakeType t) {
    w.u8(uint8_t(t));
    return w.open(3);
}

// ---- reading -------------------------------------------------------------

// The extension types seen in a block: RFC 8446 §4.2 forbids repeats. The
// first kInline types are compared one by one (a block rarely holds more);
// past them one bit per 16-bit type, cleared only then, keeps each insert
// O(1) however long the block.
struct ExtensionSet {
    static constexpr size_t kInline = 32;
    uint16_t types[kInline];
    size_t count = 0;
    bool use_bits = false;
    uint64_t bits[1024];

    bool insert(uint16_t t) {
        if (!use_bits) {
            for (size_t i = 0; i < count; i++)
                if (types[i] == t) return false;
            if (count < kInline) {
                types[count++] = t;
                return true;
            }
            std::memset(bits, 0, sizeof bits);
            use_bits = true;
            for (size_t i = 0; i < count; i++)
                set_bit(types[i]);
        }
        return set_bit(t);
    }

  private:
    bool set_bit(uint16_t t) {
        uint64_t& word = bits[t >> 6];
        const uint64_t bit = uint64_t(1) << (t & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
};

// Walks an extension block's body.
struct ExtensionWalker {
    WireReader r;
    ExtensionSet seen;
    explicit ExtensionWalker(ByteSpan block) : r(block) {}

    // 1: an extension was read; 0: the block is done; -1: malformed or a
    // repeated type.
    int next(uint16_t* type, ByteSpan* body) {
        if (r.at_end()) return 0;
        if (!r.u16(type) || !r.vec(2, body) || !seen.insert(*type)) return -1;
        return 1;
    }
};

// A 2-byte list of 16-bit values that fills `body`, non-empty and even;
// *found tells whether `want` is among them.
bool read_u16_list(ByteSpan body, unsigned len_bytes, uint16_t want, bool* found) {
    WireReader r(body);
    ByteSpan list;
    if (!r.vec(len_bytes, &list) || !r.at_end() || list.empty() || list.len % 2) return false;
    *found = false;
    for (uint64_t i = 0; i < list.len; i += 2)
        if ((uint16_t(list[i]) << 8 | list[i + 1]) == want) *found = true;
    return true;
}

// ALPN protocol_name_list (RFC 7301 §3.1): non-empty, every name non-empty.
bool read_alpn_list(ByteSpan body, ByteSpan* list) {
    WireReader r(body);
    if (!r.vec(2, list) || !r.at_end() || list->empty()) return false;
    WireReader names(*list);
    while (!names.at_end()) {
        ByteSpan name;
        if (!names.vec(1, &name) || name.empty()) return false;
    }
    return true;
}

// A reader's failure: ProtocolViolation, and the reason in *why when asked.
struct Refusal {
    TlsFailure* why;
    Error operator()(TlsFailure reason = TlsFailure::DecodeError) const {
        if (why) *why = reason;
        return Error::ProtocolViolation;
    }
};

} // namespace

bool handshake_message_next(ByteSpan in, HandshakeMessage* out) {
    if (in.len < 4) return false;
    const uint64_t len = uint64_t(in[1]) << 16 | uint64_t(in[2]) << 8 | in[3];
    if (len > in.len - 4) return false;
    out->type = in[0];
    out->body = in.sub(4, len);
    out->message = in.sub(0, 4 + len);
    return true;
}

// ---- ClientHello ---------------------------------------------------------

Error client_hello_write(ByteBuffer& out, const ClientHelloParams& p, ClientHelloLayout* layout) {
    if (p.random.len != 32 || p.key_share.len != 32 || p.alpn.empty() || p.alpn.len > 255 ||
        p.server_name.len > 65530 || p.transport_parameters.len > 65535 ||
        (p.resuming && (p.psk_identity.empty() || p.psk_identity.len > 65535)) ||
        (p.early_data && !p.resuming))
        return Error::Malformed;
    MsgWriter w(out);
    const size_t msg = begin_message(w, HandshakeType::ClientHello);
    w.u16(kTlsLegacyVersion);
    w.raw(p.random);
    w.u8(0);  // legacy_session_id: empty (RFC 9001 §8.4)
    w.u16(2); // cipher_suites
    w.u16(kCipherAes128GcmSha256);
    w.u8(1); // legacy_compression_methods: null only
    w.u8(0);
    const size_t exts = w.open(2);
    if (!p.server_name.empty()) {
        w.u16(kExtServerName);
        size_t e = w.open(2), list = w.open(2);
        w.u8(0); // host_name
        w.vec(2, p.server_name);
        w.close(list, 2);
        w.close(e, 2);
    }
    const uint8_t groups[] = {0x00, 0x02, 0x00, 0x1D};
    w.ext(kExtSupportedGroups, ByteSpan(groups, 4));
    const uint8_t sigs[] = {0x00, 0x02, 0x04, 0x03};
    w.ext(kExtSignatureAlgorithms, ByteSpan(sigs, 4));
    {
        w.u16(kExtAlpn);
        size_t e = w.open(2), list = w.open(2);
        w.vec(1, p.alpn);
        w.close(list, 2);
        w.close(e, 2);
    }
    const uint8_t versions[] = {0x02, 0x03, 0x04};
    w.ext(kExtSupportedVersions, ByteSpan(versions, 3));
    {
        w.u16(kExtKeyShare);
        size_t e = w.open(2), list = w.open(2);
        w.u16(kGroupX25519);
        w.vec(2, p.key_share);
        w.close(list, 2);
        w.close(e, 2);
    }
    w.ext(kExtQuicTransportParameters, p.transport_parameters);
    const uint8_t modes[] = {0x01, kPskModeDheKe};
    w.ext(kExtPskKeyExchangeModes, ByteSpan(modes, 2));
    if (p.early_data) w.ext(kExtEarlyData, ByteSpan());
    size_t binders_at = 0;
    if (p.resuming) {
        // RFC 8446 §4.2.11: pre_shared_key is the last extension.
        w.u16(kExtPreSharedKey);
        size_t e = w.open(2), ids = w.open(2);
        w.vec(2, p.psk_identity);
        w.uint(p.obfuscated_ticket_age, 4);
        w.close(ids, 2);
        binders_at = out.len;
        size_t binders = w.open(2);
        w.u8(32);
        const uint8_t zeros[32] = {};
        w.raw(ByteSpan(zeros, 32));
        w.close(binders, 2);
        w.close(e, 2);
    }
    w.close(exts, 2);
    w.close(msg, 3);
    Error err = w.finish();
    if (ok(err) && layout) {
        layout->message_start = msg - 1;
        layout->binders_start = binders_at;
        layout->binder = p.resuming ? binders_at + 3 : 0;
    }
    return err;
}

namespace {

// What client_hello_read learns from the extension block beyond the
// ClientHello record, checked once the whole block is read.
struct ClientHelloScan {
    bool has_versions = false, has_groups = false, has_sigs = false, has_tp = false;
    bool has_shares = false;
    bool tls13 = false, x25519_group = false, ecdsa = false;
    ByteSpan psk_body; // the pre_shared_key extension, read after the block
};

// A list filling `ext` (after its 2-byte length) of entries that are each a
// `type_len`-byte type and a value with a 2-byte length, as server_name and
// key_share hold them. The value of the entry of type `want` goes to
// *value, and *found is set; entries of other types are skipped. False when
// the list is malformed or `want` comes twice or with a value that is empty
// or, when `value_len` is not 0, not `value_len` bytes long.
bool read_entry_of_type(ByteSpan ext, unsigned type_len, uint64_t want, uint64_t value_len,
                        ByteSpan* value, bool* found) {
    WireReader er(ext);
    ByteSpan list;
    if (!er.vec(2, &list) || !er.at_end()) return false;
    WireReader lr(list);
    while (!lr.at_end()) {
        uint64_t type;
        ByteSpan v;
        if (!lr.uint(type_len, &type) || !lr.vec(2, &v)) return false;
        if (type != want) continue;
        if (v.empty() || (value_len && v.len != value_len) || *found) return false;
        *found = true;
        *value = v;
    }
    return true;
}

// server_name: the host_name entry, non-empty and at most one (RFC 6066 §3).
bool read_server_name(ByteSpan ext, ClientHello& ch) {
    return read_entry_of_type(ext, 1, 0, 0, &ch.server_name, &ch.has_server_name);
}

// key_share: the x25519 share, 32 bytes and at most one (RFC 8446 §4.2.8:
// one share per group).
bool read_key_share(ByteSpan ext, ClientHello& ch) {
    bool found = false;
    return read_entry_of_type(ext, 2, kGroupX25519, 32, &ch.key_share, &found);
}

// psk_key_exchange_modes: a non-empty list filling the extension; notes
// whether psk_dhe_ke is among the modes.
bool read_psk_modes(ByteSpan ext, ClientHello& ch) {
    WireReader er(ext);
    ByteSpan modes;
    if (!er.vec(1, &modes) || !er.at_end() || modes.empty()) return false;
    ch.has_psk_modes = true;
    for (uint64_t i = 0; i < modes.len; i++)
        if (modes[i] == kPskModeDheKe) ch.psk_dhe_ke = true;
    return true;
}

// pre_shared_key (`psk_body`, a view into the ClientHello `body`): the
// identities list, then the binders list filling the rest; at least one
// identity, every identity non-empty with its 4-byte age, every binder 32
// bytes, as many binders as identities. Notes where the binders start.
// False with *reason IllegalParameter when the counts differ (RFC 8446
// §4.2.11), otherwise left as the caller set it.
bool read_pre_shared_key(ByteSpan body, ByteSpan psk_body, ClientHello& ch, TlsFailure* reason) {
    WireReader pr(psk_body);
    if (!pr.vec(2, &ch.psk_identities)) return false;
    ch.binders_offset = uint64_t(psk_body.ptr + pr.pos - body.ptr);
    if (!pr.vec(2, &ch.psk_binders) || !pr.at_end()) return false;
    uint64_t ids = 0, binders = 0;
    WireReader ir(ch.psk_identities);
    while (!ir.at_end()) {
        ByteSpan identity;
        uint64_t age;
        if (!ir.vec(2, &identity) || identity.empty() || !ir.uint(4, &age)) return false;
        ids++;
    }
    WireReader br(ch.psk_binders);
    while (!br.at_end()) {
        ByteSpan binder;
        if (!br.vec(1, &binder) || binder.len != 32) return false;
        binders++;
    }
    if (ids == 0) return false;
    if (ids != binders) {
        *reason = TlsFailure::IllegalParameter;
        return false;
    }
    ch.psk_count = ids;
    return true;
}

// One extension of a ClientHello's block into `ch` and `scan`; false when
// it is malformed. Types not spoken are skipped.
bool read_client_extension(uint16_t type, ByteSpan ext, ClientHello& ch, ClientHelloScan& scan) {
    switch (type) {
    case kExtServerName:
        return read_server_name(ext, ch);
    case kExtSupportedGroups:
        scan.has_groups = true;
        return read_u16_list(ext, 2, kGroupX25519, &scan.x25519_group);
    case kExtSignatureAlgorithms:
        scan.has_sigs = true;
        return read_u16_list(ext, 2, kSigEcdsaSecp256r1Sha256, &scan.ecdsa);
    case kExtAlpn:
        ch.has_alpn = true;
        return read_alpn_list(ext, &ch.alpn_list);
    case kExtSupportedVersions:
        scan.has_versions = true;
        return read_u16_list(ext, 1, kTls13, &scan.tls13);
    case kExtPskKeyExchangeModes:
        return read_psk_modes(ext, ch);
    case kExtEarlyData:
        ch.early_data = true;
        return ext.empty();
    case kExtKeyShare:
        scan.has_shares = true;
        return read_key_share(ext, ch);
    case kExtQuicTransportParameters:
        ch.transport_parameters = ext;
        scan.has_tp = true;
        return true;
    case kExtPreSharedKey:
        ch.has_pre_shared_key = true;
        scan.psk_body = ext;
        return true;
    default:
        return true;
    }
}

} // namespace

Error client_hello_read(ByteSpan body, ClientHello* out, TlsFailure* why) {
    const Refusal bad{why};
    WireReader r(body);
    ClientHello ch;
    uint16_t version;
    ByteSpan session_id, suites, compression, block;
    if (!r.u16(&version) || !r.bytes(32, &ch.random) || !r.vec(1, &session_id) ||
        !r.vec(2, &suites) || suites.empty() || suites.len % 2 || !r.vec(1, &compression) ||
        !r.vec(2, &block) || !r.at_end() || block.empty())
        return bad();
    if (version != kTlsLegacyVersion) return bad(TlsFailure::NoCommonVersion);
    // RFC 9001 §8.4: a QUIC ClientHello has no session id.
    if (!session_id.empty()) return bad(TlsFailure::QuicProtocolViolation);
    // RFC 8446 §4.1.2: exactly the null compression method.
    if (compression.len != 1 || compression[0] != 0) return bad(TlsFailure::IllegalParameter);
    bool has_1301 = false;
    for (uint64_t i = 0; i < suites.len; i += 2)
        if ((uint16_t(suites[i]) << 8 | suites[i + 1]) == kCipherAes128GcmSha256) has_1301 = true;

    ClientHelloScan scan;
    ExtensionWalker walk(block);
    uint16_t type;
    ByteSpan ext;
    int step;
    while ((step = walk.next(&type, &ext)) == 1) {
        // RFC 8446 §4.2.11: it must be last.
        if (ch.has_pre_shared_key) return bad(TlsFailure::IllegalParameter);
        if (!read_client_extension(type, ext, ch, scan)) return bad();
    }
    if (step < 0) return bad();
    // RFC 8446 §9.2 and RFC 9001 §8.2: extensions a handshake cannot do
    // without; RFC 8446 §4.1.1: nothing in common is a handshake_failure.
    // Without supported_versions the client speaks TLS 1.2 at most.
    if (!scan.has_versions || !scan.tls13) return bad(TlsFailure::NoCommonVersion);
    if (!scan.has_sigs || !scan.has_groups || !scan.has_shares || !scan.has_tp)
        return bad(TlsFailure::MissingExtension);
    if (!has_1301) return bad(TlsFailure::NoCommonCipherSuite);
    // No x25519 share would need a HelloRetryRequest, which is not spoken.
    if (!scan.x25519_group || ch.key_share.empty()) return bad(TlsFailure::NoCommonGroup);
    if (!scan.ecdsa) return bad(TlsFailure::NoCommonSignatureScheme);
    if (ch.early_data && !ch.has_pre_shared_key) return bad(TlsFailure::IllegalParameter);
    if (ch.has_pre_shared_key) {
        // RFC 8446 §4.2.9: a PSK offer needs psk_key_exchange_modes; only
        // psk_dhe_ke is spoken.
        if (!ch.has_psk_modes) return bad(TlsFailure::MissingExtension);
        if (!ch.psk_dhe_ke) return bad(TlsFailure::IllegalParameter);
        TlsFailure reason = TlsFailure::DecodeError;
        if (!read_pre_shared_key(body, scan.psk_body, ch, &reason)) return bad(reason);
    }
    *out = ch;
    return Error::Ok;
}

bool alpn_name_next(ByteSpan* list, ByteSpan* name) {
    WireReader r(*list);
    if (!r.vec(1, name)) return false;
    *list = list->from(r.pos);
    return true;
}

bool psk_offer_next(ByteSpan* identities, ByteSpan* binders, PskOffer* out) {
    WireReader ir(*identities), br(*binders);
    uint64_t age;
    PskOffer o;
    if (!ir.vec(2, &o.identity) || !ir.uint(4, &age) || !br.vec(1, &o.binder)) return false;
    o.obfuscated_ticket_age = uint32_t(age);
    *identities = identities->from(ir.pos);
    *binders = binders->from(br.pos);
    *out = o;
    return true;
}

// ---- ServerHello ---------------------------------------------------------

Error server_hello_write(ByteBuffer& out, ByteSpan random, ByteSpan session_id_echo,
                         ByteSpan key_share, bool has_psk, uint16_t selected_identity) {
    if (random.len != 32 || session_id_echo.len > 32 || key_share.len != 32)
        return Error::Malformed;
    MsgWriter w(out);
    const size_t msg = begin_message(w, HandshakeType::ServerHello);
    w.u16(kTlsLegacyVersion);
    w.raw(random);
    w.vec(1, session_id_echo);
    w.u16(kCipherAes128GcmSha256);
    w.u8(0);
    const size_t exts = w.open(2);
    const uint8_t version[] = {0x03, 0x04};
    w.ext(kExtSupportedVersions, ByteSpan(version, 2));
    w.u16(kExtKeyShare);
    const size_t e = w.open(2);
    w.u16(kGroupX25519);
    w.vec(2, key_share);
    w.close(e, 2);
    if (has_psk) {
        const uint8_t sel[] = {uint8_t(selected_identity >> 8), uint8_t(selected_identity)};
        w.ext(kExtPreSharedKey, ByteSpan(sel, 2));
    }
    w.close(exts, 2);
    w.close(msg, 3);
    return w.finish();
}

Error server_hello_read(ByteSpan body, ServerHello* out, TlsFailure* why) {
    const Refusal bad{why};
    WireReader r(body);
    ServerHello sh;
    uint16_t version, suite;
    uint8_t compression;
    ByteSpan session_id, block;
    if (!r.u16(&version) || !r.bytes(32, &sh.random) || !r.vec(1, &session_id) || !r.u16(&suite) ||
        !r.u8(&compression) || !r.vec(2, &block) || !r.at_end())
        return bad();
    if (version != kTlsLegacyVersion) return bad(TlsFailure::NoCommonVersion);
    // RFC 8446 §4.1.3: a suite that was not offered, or any compression.
    if (suite != kCipherAes128GcmSha256 || compression != 0)
        return bad(TlsFailure::IllegalParameter);
    bool has_version = false;
    ExtensionWalker walk(block);
    uint16_t type;
    ByteSpan ext;
    int step;
    while ((step = walk.next(&type, &ext)) == 1) {
        switch (type) {
        case kExtPreSharedKey:
            if (ext.len != 2) return bad();
            sh.has_pre_shared_key = true;
            sh.selected_identity = uint16_t(ext[0] << 8 | ext[1]);
            break;
        case kExtSupportedVersions:
            if (ext.len != 2) return bad();
            // RFC 8446 §4.2.1: a version that was not offered.
            if ((uint16_t(ext[0]) << 8 | ext[1]) != kTls13)
                return bad(TlsFailure::IllegalParameter);
            has_version = true;
            break;
        case kExtKeyShare: {
            WireReader er(ext);
            uint16_t group;
            if (!er.u16(&group) || !er.vec(2, &sh.key_share) || !er.at_end()) return bad();
            // RFC 8446 §4.2.8: a group that was not offered.
            if (group != kGroupX25519 || sh.key_share.len != 32)
                return bad(TlsFailure::IllegalParameter);
            break;
        }
        default:
            break;
        }
    }
    if (step < 0) return bad();
    if (!has_version) return bad(TlsFailure::NoCommonVersion); // a TLS 1.2 server
    if (sh.key_share.empty()) return bad(TlsFailure::MissingExtension);
    *out = sh;
    return Error::Ok;
}

// ---- EncryptedExtensions -------------------------------------------------

Error encrypted_extensions_write(ByteBuffer& out, ByteSpan transport_parameters, ByteSpan alpn,
                                 bool early_data_accepted) {
    if (transport_parameters.len > 65535 || alpn.len > 255) return Error::Malformed;
    MsgWriter w(out);
    const size_t msg = begin_message(w, HandshakeType::EncryptedExtensions);
    const size_t exts = w.open(2);
    w.ext(kExtQuicTransportParameters, transport_parameters);
    if (!alpn.empty()) {
        w.u16(kExtAlpn);
        size_t e = w.open(2), list = w.open(2);
        w.vec(1, alpn);
        w.close(list, 2);
        w.close(e, 2);
    }
    if (early_data_accepted) w.ext(kExtEarlyData, ByteSpan());
    w.close(exts, 2);
    w.close(msg, 3);
    return w.finish();
}

Error encrypted_extensions_read(ByteSpan body, EncryptedExtensions* out, TlsFailure* why) {
    const Refusal bad{why};
    WireReader r(body);
    ByteSpan block;
    if (!r.vec(2, &block) || !r.at_end()) return bad();
    EncryptedExtensions ee;
    bool has_tp = false;
    ExtensionWalker walk(block);
    uint16_t type;
    ByteSpan ext;
    int step;
    while ((step = walk.next(&type, &ext)) == 1) {
        switch (type) {
        case kExtAlpn: {
            // RFC 7301 §3.1: the server answers with exactly one name.
            WireReader er(ext);
            ByteSpan list;
            if (!er.vec(2, &list) || !er.at_end()) return bad();
            WireReader lr(list);
            if (!lr.vec(1, &ee.alpn) || ee.alpn.empty() || !lr.at_end()) return bad();
            ee.has_alpn = true;
            break;
        }
        case kExtEarlyData:
            if (!ext.empty()) return bad();
            ee.early_data = true;
            break;
        case kExtQuicTransportParameters:
            ee.transport_parameters = ext;
            has_tp = true;
            break;
        default:
            break;
        }
    }
    if (step < 0) return bad();
    if (!has_tp) return bad(TlsFailure::MissingExtension); // RFC 9001 §8.2
    *out = ee;
    return Error::Ok;
}

// ---- Certificate ---------------------------------------------------------

Error certificate_write(ByteBuffer& out, const ByteSpan* certificates, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (certificates[i].empty() || certificates[i].len >= (uint64_t(1) << 24))
            return Error::Malformed;
    MsgWriter w(out);
    const size_t msg = begin_message(w, HandshakeType::Certificate);
    w.u8(0); // certificate_request_context
    const size_t list = w.open(3);
    for (size_t i = 0; i < count && ok(w.err); i++) {
        w.vec(3, certificates[i]);
        w.u16(0); // no per-certificate extensions
    }
    w.close(list, 3);
    w.close(msg, 3);
    return w.finish();
}

Error certificate_read(ByteSpan body, ByteSpan* leaf) {
    const Error bad = Error::ProtocolViolation;
    WireReader r(body);
    ByteSpan context, list;
    if (!r.vec(1, &context) || !r.vec(3, &list) || !r.at_end()) return bad;
    ByteSpan first, exts;
    if (!list.empty()) {
        WireReader lr(list);
        if (!lr.vec(3, &first) || !lr.vec(2, &exts)) return bad;
    }
    *leaf = first;
    return Error::Ok;
}

// ---- CertificateVerify ---------------------------------------------------

Error certificate_verify_write(ByteBuffer& out, const uint8_t r[32], const uint8_t s[32]) {
    uint8_t der[kEcdsaDerMaxLen];
    const size_t der_len = ecdsa_der_encode(r, s, der);
    MsgWriter w(out);
    const size_t msg = begin_message(w, HandshakeType::CertificateVerify);
    w.u16(kSigEcdsaSecp256r1Sha256);
    w.vec(2, ByteSpan(der, der_len));
    w.close(msg, 3);
    return w.finish();
}

Error certificate_verify_read(ByteSpan body, CertificateVerify* out) {
    WireReader r(body);
    uint16_t scheme;
    if (!r.u16(&scheme)) return Error::Truncated;
    if (scheme != kSigEcdsaSecp256r1Sha256) return Error::EncodingError;
    CertificateVerify cv;
    if (!r.vec(2, &cv.signature)) return Error::Truncated;
    if (!r.at_end()) return Error::EncodingError;
    // ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } (RFC 8446 §4.2.3),
    // short-form length only: a P-256 signature is at most 72 bytes.
    const Error e = ecdsa_der_decode(cv.signature, cv.r, cv.s);
    if (!ok(e)) return e;
    *out = cv;
    return Error::Ok;
}

// ---- Finished ------------------------------------------------------------

Error finished_write(ByteBuffer& out, ByteSpan verify_data) {
    if (verify_data.len != 32) return Error::Malformed;
    MsgWriter w(out);
    const size_t msg = begin_message(w, HandshakeType::Finished);
    w.raw(verify_data);
    w.close(msg, 3);
    return w.finish();
}

Error finished_read(ByteSpan body, ByteSpan* verify_data) {
    if (body.len != 32) return Error::ProtocolViolation;
    *verify_data = body;
    return Error::Ok;
}

// ---- NewSessionTicket ----------------------------------------------------

Error new_session_ticket_write(ByteBuffer& out, uint32_t lifetime, uint32_t age_add, ByteSpan nonce,
                               ByteSpan ticket, ByteSpan extensions, bool has_max_early_data,
                               uint32_t max_early_data_size) {
    if (nonce.len > 255 || ticket.empty() || ticket.len > kMaxTicketLength ||
        extensions.len + (has_max_early_data ? 8 : 0) > kMaxTicketExtensionsLength)
        return Error::Malformed;
    MsgWriter w(out);
    const size_t msg = begin_message(w, HandshakeType::NewSessionTicket);
    w.uint(lifetime, 4);
    w.uint(age_add, 4);
    w.vec(1, nonce);
    w.vec(2, ticket);
    const size_t exts = w.open(2);
    w.raw(extensions);
    if (has_max_early_data) {
        w.u16(kExtEarlyData);
        w.u16(4);
        w.uint(max_early_data_size, 4);
    }
    w.close(exts, 2);
    w.close(msg, 3);
    return w.finish();
}

Error new_session_ticket_read(ByteSpan body, NewSessionTicket* out) {
    const Error bad = Error::ProtocolViolation;
    WireReader r(body);
    NewSessionTicket t;
    uint64_t lifetime, age_add;
    ByteSpan block;
    if (!r.uint(4, &lifetime) || !r.uint(4, &age_add) || !r.vec(1, &t.nonce) ||
        !r.vec(2, &t.ticket) || t.ticket.empty() || t.ticket.len > kMaxTicketLength ||
        !r.vec(2, &block) || block.len > kMaxTicketExtensionsLength || !r.at_end())
        return bad;
    t.lifetime = uint32_t(lifetime);
    t.age_add = uint32_t(age_add);
    t.extensions = block;
    ExtensionWalker walk(block);
    uint16_t type;
    ByteSpan ext;
    int step;
    while ((step = walk.next(&type, &ext)) == 1) {
        if (type != kExtEarlyData) continue;
        if (ext.len != 4) return bad;
        t.has_max_early_data = true;
        t.max_early_data_size = uint32_t(ext[0]) << 24 | uint32_t(ext[1]) << 16 |
                                uint32_t(ext[2]) << 8 | uint32_t(ext[3]);
    }
    if (step < 0) return bad;
    *out = t;
    return Error::Ok;
}

} // namespace velk
