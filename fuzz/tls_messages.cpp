// Fuzz the TLS handshake message readers. The first input byte picks the
// reader; the rest is the message body. What a reader accepts is written
// again where a writer exists and must read back the same.
#include "quic_tls/messages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace velk;

namespace {

// Aborts unless a span the reader returned lies wholly within the input, so a reader can't hand
// out bytes from elsewhere. Empty spans are skipped first because an absent field may have no
// pointer worth comparing.
void check_inside(ByteSpan in, ByteSpan v) {
    if (v.len == 0) return;
    if (v.ptr < in.ptr || v.ptr + v.len > in.ptr + in.len) std::abort();
}

// Turns a writer's output back into something a body reader takes: the writers emit a framed
// message, the readers want only its body. Requiring the message to span the whole buffer catches
// a wrong length field or trailing bytes. The result points into `b`, which must outlive it.
HandshakeMessage reframe(const ByteBuffer& b) {
    HandshakeMessage m;
    if (!handshake_message_next(b.span(), &m) || m.message.len != b.len) std::abort();
    return m;
}

// Checks only the structure of an accepted body: spans in bounds, fixed lengths, and lists that
// walk to their end.
void client_hello(ByteSpan body) {
    ClientHello ch;
    if (!ok(client_hello_read(body, &ch))) return;
    check_inside(body, ch.server_name);
    check_inside(body, ch.transport_parameters);
    if (ch.random.len != 32 || ch.key_share.len != 32) std::abort();
    ByteSpan list = ch.alpn_list, name;
    while (alpn_name_next(&list, &name))
        if (name.empty()) std::abort();
    // The walk consumes `list`, so bytes left over mean the reader accepted a list the iterator
    // can't finish.
    if (!list.empty()) std::abort();
    if (ch.has_pre_shared_key) {
        if (ch.binders_offset > body.len) std::abort();
        ByteSpan ids = ch.psk_identities, binders = ch.psk_binders;
        PskOffer o;
        uint64_t n = 0;
        // Identities and binders advance together, one of each per offer. Both lists must run out
        // at the same step and the count must match the reader's, so neither can hold an extra
        // entry.
        while (psk_offer_next(&ids, &binders, &o)) {
            if (o.identity.empty() || o.binder.len != 32) std::abort();
            n++;
        }
        if (n != ch.psk_count || !ids.empty() || !binders.empty()) std::abort();
    }
}

void server_hello(ByteSpan body) {
    ServerHello sh;
    if (!ok(server_hello_read(body, &sh))) return;
    ByteBuffer b;
    if (!ok(server_hello_write(b, sh.random, ByteSpan(), sh.key_share, sh.has_pre_shared_key,
                               sh.selected_identity)))
        std::abort();
    ServerHello back;
    if (!ok(server_hello_read(reframe(b).body, &back))) std::abort();
    // `selected_identity` is compared even without a pre-shared key, so the reader must leave it
    // the same in both passes.
    if (!span_eq(back.random, sh.random) || !span_eq(back.key_share, sh.key_share) ||
        back.has_pre_shared_key != sh.has_pre_shared_key ||
        back.selected_identity != sh.selected_identity)
        std::abort();
}

void encrypted_extensions(ByteSpan body) {
    EncryptedExtensions ee;
    if (!ok(encrypted_extensions_read(body, &ee))) return;
    ByteBuffer b;
    // The writer isn't given `has_alpn`; comparing the flag below checks that it survives being
    // carried by the span alone.
    if (!ok(encrypted_extensions_write(b, ee.transport_parameters, ee.alpn, ee.early_data)))
        std::abort();
    EncryptedExtensions back;
    if (!ok(encrypted_extensions_read(reframe(b).body, &back))) std::abort();
    if (!span_eq(back.transport_parameters, ee.transport_parameters) ||
        back.has_alpn != ee.has_alpn || !span_eq(back.alpn, ee.alpn) ||
        back.early_data != ee.early_data)
        std::abort();
}

void certificate(ByteSpan body) {
    ByteSpan leaf;
    if (!ok(certificate_read(body, &leaf))) return;
    check_inside(body, leaf);
    // The reader can accept a body that yields no leaf; there is then nothing to write back.
    if (leaf.empty()) return;
    ByteBuffer b;
    if (!ok(certificate_write(b, &leaf, 1))) std::abort();
    ByteSpan back;
    if (!ok(certificate_read(reframe(b).body, &back)) || !span_eq(back, leaf)) std::abort();
}

void certificate_verify(ByteSpan body) {
    CertificateVerify cv;
    Error e = certificate_verify_read(body, &cv);
    if (!ok(e)) {
        // Unlike the other readers here, this one is also held to a fixed set of error kinds.
        if (e != Error::Truncated && e != Error::EncodingError && e != Error::InvalidEncoding)
            std::abort();
        return;
    }
    ByteBuffer b;
    // Written from the decoded r and s, not from the received signature bytes, so the comparison
    // is of values.
    if (!ok(certificate_verify_write(b, cv.r, cv.s))) std::abort();
    CertificateVerify back;
    if (!ok(certificate_verify_read(reframe(b).body, &back))) std::abort();
    if (std::memcmp(back.r, cv.r, 32) || std::memcmp(back.s, cv.s, 32)) std::abort();
    // Longest DER form: a 2-byte sequence header plus two integers of 2 + 33 bytes, the 33rd being
    // the zero put before a set top bit: 2 + 35 + 35 = 72.
    if (back.signature.len > 72) std::abort();
}

void finished(ByteSpan body) {
    ByteSpan vd;
    if (!ok(finished_read(body, &vd))) return;
    ByteBuffer b;
    if (!ok(finished_write(b, vd))) std::abort();
    ByteSpan back;
    if (!ok(finished_read(reframe(b).body, &back)) || !span_eq(back, vd)) std::abort();
}

void new_session_ticket(ByteSpan body) {
    NewSessionTicket t;
    if (!ok(new_session_ticket_read(body, &t))) return;
    ByteBuffer b;
    if (!ok(new_session_ticket_write(b, t.lifetime, t.age_add, t.nonce, t.ticket, ByteSpan(),
                                     t.has_max_early_data, t.max_early_data_size)))
        std::abort();
    NewSessionTicket back;
    if (!ok(new_session_ticket_read(reframe(b).body, &back))) std::abort();
    // The early-data size must match even when its flag is false.
    if (back.lifetime != t.lifetime || back.age_add != t.age_add || !span_eq(back.nonce, t.nonce) ||
        !span_eq(back.ticket, t.ticket) || back.has_max_early_data != t.has_max_early_data ||
        back.max_early_data_size != t.max_early_data_size)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a selector byte, `size - 1` below would wrap.
    if (size == 0) return 0;
    ByteSpan body(data + 1, size - 1);
    // The modulo gives every byte value a target: 11 picks case 3, and 7 or 15 the framing check.
    switch (data[0] % 8) {
    case 0:
        client_hello(body);
        break;
    case 1:
        server_hello(body);
        break;
    case 2:
        encrypted_extensions(body);
        break;
    case 3:
        certificate(body);
        break;
    case 4:
        certificate_verify(body);
        break;
    case 5:
        finished(body);
        break;
    case 6:
        new_session_ticket(body);
        break;
    default: {
        // Framing: whatever splits must fit.
        HandshakeMessage m;
        if (handshake_message_next(body, &m) && m.message.len > body.len) std::abort();
        break;
    }
    }
    return 0;
}
