// The client and server handshakes against each other in memory: full and
// resumed handshakes, the checks each side makes, bounded input, and
// determinism.
#include "quic_tls/client_handshake.h"
#include "quic_tls/messages.h"
#include "quic_tls/server_handshake.h"
#include "tests/cpp/quic_tls/handshake_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

// Handshake message types in sending order: EncryptedExtensions 8, Certificate 11,
// CertificateVerify 15, Finished 20. The PSK flight lacks 11 and 15, since the PSK authenticates
// the server.
const std::vector<int> kFullFlight = {8, 11, 15, 20};
const std::vector<int> kPskFlight = {8, 20};

// The leaf comes first because the configuration checks the signing key against the first entry;
// the setup's default scalar is the leaf's.
ServerSetup chain_server() {
    ServerSetup s;
    s.chain = {unhex(kLeafCert), unhex(kCaCert)};
    return s;
}

// A client with nothing pinned refuses the server's Certificate, so tests that need a full
// handshake start from here. The pin is chain[0], or the 65-byte point when the setup has no
// chain.
ClientSetup pinned_to(const ServerSetup& s) {
    ClientSetup c;
    c.pinned = leaf_of(s);
    return c;
}

// The init results are checked here because start records them without asserting and run does not
// look at them. A failed init thus shows up by itself and not just as a wrong final state.
void expect_confirmed(const Pair& p) {
    EXPECT_EQ(p.server_init, Error::Ok);
    EXPECT_EQ(p.client_init, Error::Ok);
    EXPECT_EQ(p.server_error, Error::Ok);
    EXPECT_EQ(p.client_error, Error::Ok);
    EXPECT_EQ(p.server.state, ServerHandshakeState::Confirmed);
    EXPECT_EQ(p.client.state, ClientHandshakeState::Connected);
}

// A first handshake whose server then issues a ticket allowing 0-RTT; the
// ticket is recorded in `store` and received by the client.
struct Issued {
    // Held as copies, since the Pair that received the ticket is gone by the time these are used.
    std::vector<uint8_t> ticket, psk;
    uint32_t age_add = 0;
};

// Completes a handshake, sends the ticket, records it, then runs the pair again to deliver it.
// Sending comes before recording because it derives the PSK that the store needs. The returned
// values are the client's view, checked against the server's first.
Issued issue_ticket(IssuedTicketStore& store, uint64_t now_us, bool allow_early_data = true,
                    const std::string& ticket_text = "ticket-1") {
    ServerSetup ss = chain_server();
    Pair p;
    // Must be set before start, which hands the store pointer to the server when it is
    // initialised.
    p.store = &store;
    start(p, ss, pinned_to(ss), now_us);
    run(p);
    expect_confirmed(p);
    TicketToSend t;
    // In seconds. The fallback test relies on it: 3601 s after issue is one second too late.
    t.lifetime = 3600;
    t.age_add = 0x01020304;
    // The ticket description holds spans, so the nonce needs a name that outlives the calls below.
    const std::vector<uint8_t> nonce = {0, 1};
    t.nonce = span(nonce);
    t.ticket = span(ticket_text);
    t.allow_early_data = allow_early_data;
    uint8_t psk[32];
    EXPECT_EQ(server_handshake_send_ticket(p.server, t, psk), Error::Ok);
    // The terms record the ALPN and limits this server ran with; a later 0-RTT attempt is measured
    // against them.
    EXPECT_EQ(ticket_store_record(store, t, server_handshake_ticket_terms(p.server, now_us), psk),
              Error::Ok);
    // Just the ticket is left to move, at the 1-RTT level. The secrets were drained by the first
    // run, and releasing one again would fail in collect_secrets.
    run(p);
    EXPECT_EQ(p.client_error, Error::Ok);
    EXPECT_EQ(p.client.tickets.count, 1u);
    const ReceivedTicket& got = p.client.tickets.entries[0];
    EXPECT_TRUE(got.has_psk);
    EXPECT_EQ(hex(got.psk, 32), hex(psk, 32)) << "both sides derive the ticket PSK";
    EXPECT_TRUE(span_eq(got.ticket.span(), t.ticket));
    // Without 0-RTT the extension must be absent altogether, not present with a zero size.
    EXPECT_EQ(got.has_max_early_data, allow_early_data);
    if (allow_early_data) {
        EXPECT_EQ(got.max_early_data_size, 0xFFFFFFFFu) << "RFC 9001 §4.6.1";
    }
    Issued out;
    // got refers into p.client, which is freed on return, so the bytes are copied out now.
    out.ticket = bytes(got.ticket.span());
    out.psk.assign(got.psk, got.psk + 32);
    out.age_add = got.age_add;
    return out;
}

ClientSetup resuming_with(const ServerSetup& ss, const Issued& t, bool early, uint32_t age_ms) {
    ClientSetup c = pinned_to(ss);
    c.resuming = true;
    c.identity = t.ticket;
    c.psk = t.psk;
    c.obfuscated_age = age_ms + t.age_add;
    c.early_data = early;
    return c;
}

} // namespace

// Message boundaries must not depend on how the bytes arrive. Pieces are 7 bytes long, so they
// split the 4-byte headers as well as the bodies.
TEST(Handshake, FullHandshakeInEveryFeed) {
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime, Feed::Pieces}) {
        ServerSetup ss = chain_server();
        Pair p;
        start(p, ss, pinned_to(ss));
        run(p, feed);
        expect_confirmed(p);
        // Handshake and 1-RTT in both directions, equal on both sides; no 0-RTT.
        EXPECT_EQ(matching_secret_pairs(p), 4) << feed_name(feed);
        EXPECT_EQ(p.client_secrets.count({TlsLevel::ZeroRtt, TlsDirection::Send}), 0u);
        // The arrays are indexed by CRYPTO level: 0 is Initial, 1 Handshake, 2 1-RTT. Type 1 is
        // the ClientHello and 2 the ServerHello.
        EXPECT_EQ(message_types(p.client_sent[0]), std::vector<int>{1});
        EXPECT_EQ(message_types(p.server_sent[0]), std::vector<int>{2});
        EXPECT_EQ(message_types(p.server_sent[1]), kFullFlight) << feed_name(feed);
        EXPECT_EQ(message_types(p.client_sent[1]), std::vector<int>{20});
        EXPECT_FALSE(p.server.psk_selected);
        EXPECT_TRUE(span_eq(server_handshake_alpn(p.server), "h3"));
        EXPECT_TRUE(p.server.ks.resumption_present);
        EXPECT_TRUE(p.client.ks.resumption_present);
        // Ticket PSKs are derived from this secret, so both sides must hold the same one for
        // resumption to work later.
        EXPECT_EQ(hex(p.server.ks.resumption_master_secret, 32),
                  hex(p.client.ks.resumption_master_secret, 32));
        // Each side holds the other's transport parameters with the
        // connection IDs the engines added.
        EXPECT_EQ(p.server.peer_parameters.initial_max_data, 65536u);
        // The client and server defaults differ, so a side that had kept its own parameters in
        // place of the peer's would be caught.
        EXPECT_EQ(p.client.peer_parameters.initial_max_data, 1048576u);
        EXPECT_TRUE(span_eq(p.server.peer_parameters.initial_source_connection_id.span(),
                            span(kClientCid)));
        // This holds because the setup's default odcid has the same eight bytes as kClientCid, the
        // ID the client is configured with.
        EXPECT_TRUE(span_eq(p.client.peer_parameters.original_destination_connection_id.span(),
                            span(kClientCid)));
        EXPECT_TRUE(span_eq(p.client.peer_parameters.initial_source_connection_id.span(),
                            span(kServerCid)));
    }
}

TEST(Handshake, SameInputsSameBytes) {
    std::string runs[2];
    for (std::string& out : runs) {
        ServerSetup ss = chain_server();
        Pair p;
        start(p, ss, pinned_to(ss));
        run(p, Feed::Pieces);
        expect_confirmed(p);
        // The slashes keep the levels and directions apart, so bytes that moved from one to
        // another would change the string even if the total stayed the same.
        for (int i = 0; i < 3; i++)
            out += hex(p.client_sent[i]) + "/" + hex(p.server_sent[i]) + "/";
        // The map is ordered by level and direction, so the secrets are appended in the same order
        // in both runs.
        for (const auto& [k, v] : p.client_secrets)
            out += v;
    }
    EXPECT_EQ(runs[0], runs[1]);
    // Another client random changes the bytes.
    ServerSetup ss = chain_server();
    ClientSetup cs = pinned_to(ss);
    cs.random_byte = 0x99;
    Pair p;
    start(p, ss, cs);
    run(p);
    expect_confirmed(p);
    // The new client's entire ClientHello is searched for. How run feeds the bytes has no
    // influence, since the log holds them as they were sent.
    EXPECT_EQ(runs[0].find(hex(p.client_sent[0])), std::string::npos);
}

TEST(Handshake, ServerAuthentication) {
    const auto leaf = unhex(kLeafCert);
    auto flipped = leaf;
    // Flips one bit in the middle and keeps the length, so the mismatch can be found just by
    // comparing contents.
    flipped[flipped.size() / 2] ^= 1;
    // The CA row pins a certificate that is in the chain but not first, so matching somewhere in
    // the chain is not enough. A default ServerSetup has no chain and sends its raw public key,
    // and ServerSetup{{leaf}} sets the chain to that one certificate.
    struct Case {
        const char* name;
        ServerSetup server;
        std::vector<uint8_t> pinned;
        Error client_error;
    } cases[] = {
        {"chain of two, leaf pinned", chain_server(), leaf, Error::Ok},
        {"pin differs in one byte", chain_server(), flipped, Error::ProtocolViolation},
        {"pinned to the CA", chain_server(), unhex(kCaCert), Error::ProtocolViolation},
        {"nothing pinned", chain_server(), {}, Error::ProtocolViolation},
        {"raw public key pinned", ServerSetup(), leaf_of(ServerSetup()), Error::Ok},
        {"single certificate", ServerSetup{{leaf}}, leaf, Error::Ok},
    };
    for (const Case& c : cases) {
        Pair p;
        // The pin is copied as it is, so in the "nothing pinned" row the client has no expected
        // leaf at all.
        ClientSetup cs;
        cs.pinned = c.pinned;
        start(p, c.server, cs);
        run(p, Feed::Pieces);
        EXPECT_EQ(p.client_error, c.client_error) << c.name;
        if (ok(c.client_error)) {
            expect_confirmed(p);
        } else {
            // Rejected when the Certificate is read: no 1-RTT keys, no Finished.
            EXPECT_EQ(p.client.io.failure_reason, TlsFailure::BadCertificate) << c.name;
            EXPECT_EQ(p.client.state, ClientHandshakeState::WaitServerFlight) << c.name;
            // The client already has Handshake keys from the ServerHello by then; the 1-RTT keys
            // are what must be held back.
            EXPECT_EQ(p.client_secrets.count({TlsLevel::OneRtt, TlsDirection::Send}), 0u);
            EXPECT_TRUE(p.client_sent[1].empty()) << c.name;
            // The server has sent its complete flight by now and waits for a Finished that does
            // not come.
            EXPECT_EQ(p.server.state, ServerHandshakeState::WaitClientFinished);
        }
    }
}

TEST(Handshake, CertificateVerifyMustMatchTheLeafKey) {
    // The server signs with a key that is not the pinned leaf's: built by
    // hand, since the configuration refuses such a pair.
    ServerSetup ss = chain_server();
    Pair p;
    // start builds the configuration with the matching key, so the check in the builder passes
    // before the key is replaced.
    start(p, ss, pinned_to(ss));
    SigningKey other;
    ASSERT_EQ(credentials_key_from_scalar(span(unhex(kCaScalar)), other), CredentialsResult::Ok);
    // The server goes on reading p.config after its init, so the swap takes effect when it signs,
    // while the Certificate message still carries the pinned leaf. For the same reason the Pair
    // frees the configuration after the server.
    p.config.key = other;
    run(p);
    EXPECT_EQ(p.client_error, Error::ProtocolViolation);
    EXPECT_EQ(p.client.io.failure_reason, TlsFailure::BadSignature);
    // The client was waiting for CertificateVerify when it failed, so the Certificate itself had
    // been accepted.
    EXPECT_EQ(p.client.next_message, uint8_t(HandshakeType::CertificateVerify));
}

TEST(Handshake, AlpnAgreement) {
    // "h3-29" against "h3" shows that whole names are compared: a shared beginning is no
    // agreement.
    struct Case {
        const char *server, *client;
        Error server_error;
    } cases[] = {
        {"h3", "h3", Error::Ok},
        {"h3", "h2", Error::ProtocolViolation},
        {"h3-29", "h3", Error::ProtocolViolation},
        {"custom-protocol", "custom-protocol", Error::Ok},
    };
    for (const Case& c : cases) {
        ServerSetup ss;
        ss.alpn = c.server;
        ClientSetup cs = pinned_to(ss);
        cs.alpn = c.client;
        Pair p;
        start(p, ss, cs);
        run(p);
        EXPECT_EQ(p.server_error, c.server_error) << c.server << " / " << c.client;
        if (ok(c.server_error)) {
            expect_confirmed(p);
            EXPECT_TRUE(span_eq(client_handshake_alpn(p.client), c.client));
        } else {
            // Nothing is answered to a ClientHello without agreement.
            EXPECT_EQ(p.server.io.failure_reason, TlsFailure::NoCommonAlpn);
            EXPECT_TRUE(p.server_sent[0].empty());
            // The refusal comes before the state moves on, so no keys have been derived for a
            // connection without a protocol.
            EXPECT_EQ(p.server.state, ServerHandshakeState::WaitClientHello);
        }
    }
}

TEST(Handshake, ResumptionWithEarlyData) {
    IssuedTicketStore store;
    // Server times are in microseconds while the client's ages are in milliseconds: t0 + 2'000'000
    // goes with an age of 2000.
    const uint64_t t0 = 1'000'000'000;
    Issued t = issue_ticket(store, t0);
    ASSERT_EQ(store.count, 1u);

    // The order matters. Both connections present one ticket from one store, and the Whole run
    // comes first and uses up its 0-RTT.
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime}) {
        // Later connections present the ticket 2 s on, with 0-RTT asked for.
        ServerSetup ss = chain_server();
        Pair p;
        p.store = &store;
        start(p, ss, resuming_with(ss, t, true, 2000), t0 + 2'000'000);
        ASSERT_EQ(p.client_init, Error::Ok);
        // The client has its 0-RTT key before anything arrives.
        collect_secrets(p.client.io, p.client_secrets);
        // The early key exists before a ServerHello because it depends on the PSK and the
        // ClientHello alone. Collecting here and again in run works since a released secret is not
        // handed out twice.
        EXPECT_EQ(p.client_secrets.count({TlsLevel::ZeroRtt, TlsDirection::Send}), 1u);
        run(p, feed);
        expect_confirmed(p);
        const bool first = feed == Feed::Whole;
        EXPECT_TRUE(p.server.psk_selected);
        EXPECT_TRUE(p.client.psk_accepted);
        // 0-RTT once per ticket: the second connection resumes without it.
        EXPECT_EQ(p.server.early_data_accepted, first) << feed_name(feed);
        // The client learns the outcome from the server's flight, so the two flags must agree
        // whichever way it went.
        EXPECT_EQ(p.client.early_data_accepted, first) << feed_name(feed);
        EXPECT_EQ(p.server_secrets.count({TlsLevel::ZeroRtt, TlsDirection::Receive}),
                  first ? 1u : 0u);
        // Handshake, 1-RTT and, when accepted, 0-RTT secrets agree.
        if (first) {
            // The four secrets of a full handshake plus the client's 0-RTT sending secret and its
            // receiving twin.
            EXPECT_EQ(matching_secret_pairs(p), 5);
        }
        // RFC 8446 §2.2: no Certificate or CertificateVerify with a PSK.
        EXPECT_EQ(message_types(p.server_sent[1]), kPskFlight) << feed_name(feed);
        // The mark is set by the first connection and must still be there after the second, which
        // was refused 0-RTT.
        EXPECT_TRUE(store.entries[0].early_data_used);
    }
    // The servers hold a pointer to the store, so it is freed after the Pairs inside the loop are
    // destroyed.
    ticket_store_free(store);
}

TEST(Handshake, ReplayedClientHelloGetsNoEarlyData) {
    // A captured first flight accepted with 0-RTT, replayed to another
    // server connection after the ticket was recorded again (same bytes, same
    // PSK): the PSK still resumes, but 0-RTT is refused (RFC 8446 §8).
    IssuedTicketStore store;
    const uint64_t t0 = 1'000'000'000;
    Issued t = issue_ticket(store, t0);
    ServerSetup ss = chain_server();
    // Declared outside the block so that the captured bytes outlast the connection that made them.
    std::vector<uint8_t> hello;
    {
        // The block ends the first connection before the ticket is recorded again.
        Pair p;
        p.store = &store;
        start(p, ss, resuming_with(ss, t, true, 1000), t0 + 1'000'000);
        // Taken straight from the queue and not through run, which would carry the handshake
        // further. The bytes include the binder, so they can be presented again unchanged.
        hello = take(p.client.io, TlsLevel::Initial);
        ASSERT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, span(hello)), Error::Ok);
        EXPECT_TRUE(p.server.early_data_accepted);
    }
    TicketToSend again;
    again.ticket = span(t.ticket);
    again.lifetime = 3600;
    again.age_add = t.age_add;
    again.allow_early_data = true;
    TicketTerms terms;
    terms.issue_time_us = t0;
    terms.alpn = ByteSpan("h3", 2);
    // Named because terms keeps a pointer to it, which must be valid until the record call
    // returns.
    const TransportParameterSet defaults = transport_parameters_defaults(true);
    terms.parameters = &defaults;
    // Recording the same ticket bytes updates the entry but keeps its used mark. That mark, not
    // the PSK, is what denies 0-RTT below; a fresh entry would have admitted it.
    ASSERT_EQ(ticket_store_record(store, again, terms, t.psk.data()), Error::Ok);
    Pair replay;
    replay.store = &store;
    // The client made here takes no part. The server is handed the captured bytes, at the same
    // time and so with the same ticket age as before.
    start(replay, ss, resuming_with(ss, t, true, 1000), t0 + 1'000'000);
    ASSERT_EQ(server_handshake_receive(replay.server, TlsLevel::Initial, span(hello)), Error::Ok);
    EXPECT_TRUE(replay.server.psk_selected);
    EXPECT_FALSE(replay.server.early_data_accepted);
    collect_secrets(replay.server.io, replay.server_secrets);
    // A refusal must also mean that no key for reading early data is released, not just that the
    // flag is off.
    EXPECT_EQ(replay.server_secrets.count({TlsLevel::ZeroRtt, TlsDirection::Receive}), 0u);
    ticket_store_free(store);
}

TEST(Handshake, EarlyDataRefusedOnChangedTerms) {
    // RFC 9001 §4.6.2: a server whose protocol or limits changed since the
    // ticket was issued resumes without 0-RTT, and the handshake completes.
    struct Case {
        const char* name;
        std::string alpn;
        uint64_t initial_max_data; // 0: the default
        bool early;
    } cases[] = {
        {"same terms", "h3", 0, true},
        {"larger limit", "h3", 4 * 1048576, true},
        {"smaller initial_max_data", "h3", 1024, false},
        {"another ALPN", "h3-x", 0, false},
    };
    for (const Case& c : cases) {
        // A new store for each row, because an accepted 0-RTT marks the ticket and would make the
        // following rows fail for that reason.
        IssuedTicketStore store;
        const uint64_t t0 = 1'000'000'000;
        Issued t = issue_ticket(store, t0);
        ServerSetup ss = chain_server();
        ss.alpn = c.alpn;
        // The ticket was issued under the default of 1048576 bytes. Four times that keeps the
        // client's remembered limit valid, while 1024 would let early data overrun what the server
        // now allows.
        if (c.initial_max_data) {
            TransportParameterSet now = transport_parameters_defaults(true);
            now.initial_max_data = c.initial_max_data;
            ByteBuffer enc;
            ASSERT_EQ(encode_transport_parameters(now, enc), Error::Ok);
            ss.params = bytes(enc.span());
        }
        ClientSetup cs = resuming_with(ss, t, true, 1000);
        // Both sides take the new name, so the handshake agrees on it and the one mismatch is with
        // the name stored in the ticket.
        cs.alpn = c.alpn;
        Pair p;
        p.store = &store;
        start(p, ss, cs, t0 + 1'000'000);
        run(p);
        expect_confirmed(p);
        EXPECT_TRUE(p.server.psk_selected) << c.name;
        EXPECT_EQ(p.server.early_data_accepted, c.early) << c.name;
        EXPECT_EQ(p.client.early_data_accepted, c.early) << c.name;
        // A refusal leaves the mark alone, so changed terms do not use up the ticket's single
        // 0-RTT.
        EXPECT_EQ(store.entries[0].early_data_used, c.early) << c.name;
        ticket_store_free(store);
    }
}

TEST(Handshake, ResumptionFallsBackToFullHandshake) {
    IssuedTicketStore store;
    // Far enough from zero that the row one second before issue does not wrap the unsigned time.
    const uint64_t t0 = 5'000'000'000;
    Issued t = issue_ticket(store, t0);
    // The text differs from the first ticket's, since recording equal bytes would overwrite that
    // entry instead of adding one.
    Issued no_early = issue_ticket(store, t0, false, "ticket-without-0rtt");
    // The identity is still known to the store but the client's PSK is not the recorded one, so
    // the binder cannot verify.
    Issued wrong_psk = t;
    wrong_psk.psk[0] ^= 1;
    Issued unknown = t;
    unknown.ticket = {'n', 'o', 'p', 'e'};

    // The server compares its own age for the ticket with the client's. At t0 + 30 s against
    // 10'000 ms they are 20 s apart and the ticket is passed over; at t0 + 20 s they are exactly
    // 10 s apart, which still counts. The 3601 s row has matching ages and fails on the lifetime
    // alone. Just one row may expect 0-RTT with t, since it uses up the ticket.
    struct Case {
        const char* name;
        Issued ticket;
        uint64_t now_us;
        uint32_t age_ms;
        bool psk, early;
        Error server_error;
    } cases[] = {
        {"unknown identity", unknown, t0 + 1'000'000, 1000, false, false, Error::Ok},
        {"past its lifetime", t, t0 + 3601'000'000, 3'601'000, false, false, Error::Ok},
        {"before its issue", t, t0 - 1'000'000, 0, false, false, Error::Ok},
        {"age off by more than 10 s", t, t0 + 30'000'000, 10'000, false, false, Error::Ok},
        {"age off by 10 s exactly", t, t0 + 20'000'000, 10'000, true, true, Error::Ok},
        {"no max_early_data_size", no_early, t0 + 1'000'000, 1000, true, false, Error::Ok},
        {"wrong binder", wrong_psk, t0 + 1'000'000, 1000, false, false, Error::ProtocolViolation},
    };
    for (const Case& c : cases) {
        ServerSetup ss = chain_server();
        Pair p;
        p.store = &store;
        start(p, ss, resuming_with(ss, c.ticket, true, c.age_ms), c.now_us);
        run(p);
        EXPECT_EQ(p.server_error, c.server_error) << c.name;
        // A ticket the server cannot use is ignored and a full handshake follows, but a wrong
        // binder for a known identity ends the connection, so there is nothing further to compare.
        if (!ok(c.server_error)) {
            EXPECT_EQ(p.server.io.failure_reason, TlsFailure::BadBinder) << c.name;
            continue;
        }
        expect_confirmed(p);
        EXPECT_EQ(p.server.psk_selected, c.psk) << c.name;
        EXPECT_EQ(p.client.psk_accepted, c.psk) << c.name;
        EXPECT_EQ(p.client.early_data_accepted, c.early) << c.name;
        EXPECT_EQ(message_types(p.server_sent[1]), c.psk ? kPskFlight : kFullFlight) << c.name;
        // The client asks for 0-RTT in each row and so holds an early secret even when refused;
        // matching_secret_pairs leaves that one out, which gives 4.
        EXPECT_EQ(matching_secret_pairs(p), c.early ? 5 : 4) << c.name;
    }
    ticket_store_free(store);
}

TEST(Handshake, ConfiguredPskNeverAdmitsEarlyData) {
    ServerSetup ss = chain_server();
    // Setting an identity makes build_server_config configure a PSK. No ticket store is involved,
    // so there are no recorded terms to admit 0-RTT under.
    ss.psk_identity = "out-of-band";
    ClientSetup cs = pinned_to(ss);
    cs.resuming = true;
    // The same bytes as psk_identity above; the server finds the PSK by this identity.
    cs.identity = {'o', 'u', 't', '-', 'o', 'f', '-', 'b', 'a', 'n', 'd'};
    cs.psk = ss.psk_key;
    cs.early_data = true;
    Pair p;
    start(p, ss, cs);
    run(p);
    expect_confirmed(p);
    EXPECT_TRUE(p.server.psk_selected);
    EXPECT_FALSE(p.server.early_data_accepted);
    EXPECT_FALSE(p.client.early_data_accepted);
    EXPECT_EQ(message_types(p.server_sent[1]), kPskFlight);

    // The same identity with another key fails on the binder.
    Pair q;
    // One bit of the key changes while the identity stays. As with tickets, that is an error and
    // not a fall back to certificates.
    cs.psk[31] ^= 0x80;
    start(q, ss, cs);
    run(q);
    EXPECT_EQ(q.server_error, Error::ProtocolViolation);
}

TEST(Handshake, EarlyDataLimitsMustNotShrink) {
    IssuedTicketStore store;
    const uint64_t t0 = 1'000'000'000;
    Issued t = issue_ticket(store, t0);
    ServerSetup ss = chain_server();
    // Remembered from an earlier connection: initial_max_data 2 MB; the
    // server now offers its default 1 MB.
    TransportParameterSet remembered = transport_parameters_defaults(true);
    // The server runs with the limits the ticket was issued under and so accepts 0-RTT. It is the
    // client that must object, because it may already have sent early data counting on 2 MB.
    remembered.initial_max_data = 2 * 1048576;
    ByteBuffer enc;
    ASSERT_EQ(encode_transport_parameters(remembered, enc), Error::Ok);
    // The true pass comes first and uses the ticket's 0-RTT. The second pass does not ask for it,
    // so the smaller limit is acceptable.
    for (bool early : {true, false}) {
        ClientSetup cs = resuming_with(ss, t, early, 0);
        cs.remembered = bytes(enc.span());
        Pair p;
        p.store = &store;
        start(p, ss, cs, t0);
        run(p);
        // RFC 9000 §7.4.1 binds only a server that accepted 0-RTT.
        EXPECT_EQ(p.client_error, early ? Error::ProtocolViolation : Error::Ok);
    }
    ticket_store_free(store);
}

TEST(Handshake, ConnectionIdAuthentication) {
    // The server answers with another original_destination_connection_id
    // than the client used: the client refuses it (RFC 9000 §7.3).
    ServerSetup ss;
    // Replaces the default that equals kClientCid. The server trusts what it is told here and puts
    // it into its parameters, so the mismatch comes to light at the client.
    ss.odcid = {1, 2, 3};
    Pair p;
    start(p, ss, pinned_to(ss));
    run(p);
    EXPECT_EQ(p.client_error, Error::TransportParameterError);
    EXPECT_EQ(p.client.state, ClientHandshakeState::WaitServerFlight);

    // A client that sends a server-only parameter is refused by the server.
    TransportParameterSet bad = transport_parameters_defaults(false);
    ByteBuffer enc;
    ASSERT_EQ(encode_transport_parameters(bad, enc), Error::Ok);
    const uint8_t token[16] = {};
    // The parameters encode without trouble as client defaults; the token is added to the encoded
    // bytes, so it is the one thing wrong with them. A stateless reset token is 16 bytes long.
    ASSERT_EQ(append_transport_parameter(enc, kTpStatelessResetToken, ByteSpan(token, 16)),
              Error::Ok);
    ServerSetup plain;
    ClientSetup cs = pinned_to(plain);
    cs.params = bytes(enc.span());
    Pair q;
    start(q, plain, cs);
    run(q);
    EXPECT_EQ(q.server_error, Error::TransportParameterError);

    // Configured parameters may not carry connection IDs: the engines add them.
    ByteBuffer with_cid;
    ASSERT_EQ(transport_parameters_write_defaults(false, with_cid), Error::Ok);
    ASSERT_EQ(append_transport_parameter(with_cid, kTpInitialSourceConnectionId, span(kClientCid)),
              Error::Ok);
    ServerSetup s2;
    s2.params = bytes(with_cid.span());
    ClientSetup c2 = pinned_to(s2);
    // Both sides get the same bytes, so one buffer covers the check in each engine.
    c2.params = s2.params;
    Pair r;
    start(r, s2, c2);
    // The configuration builder lets these parameters through and the refusal comes from init.
    // start does not assert on the init results, which is why they can be read here, and nothing
    // is run.
    EXPECT_EQ(r.server_init, Error::ProtocolViolation);
    EXPECT_EQ(r.client_init, Error::ProtocolViolation);
}

TEST(Handshake, RetryIsEchoed) {
    for (bool server_knows : {true, false}) {
        // Assembled by hand because start has no setting for a Retry; the steps otherwise follow
        // the same order.
        ServerSetup ss;
        Pair p;
        build_server_config(ss, p.config);
        const std::vector<uint8_t> retry_scid = {7, 7, 7, 7};
        ServerConnectionIds ids;
        ids.original_destination = span(kClientCid);
        ids.local = span(kServerCid);
        ids.client_source = span(kClientCid);
        // The flag alone decides whether the server reports the Retry; retry_source is filled in
        // either way. With it off, the client misses the parameter it expects after noting a
        // Retry.
        ids.retry = server_knows;
        ids.retry_source = span(retry_scid);
        ASSERT_EQ(server_handshake_init(p.server, p.config, ids, nullptr, 0), Error::Ok);
        ClientSetup cs = pinned_to(ss);
        ByteBuffer defaults;
        ASSERT_EQ(transport_parameters_write_defaults(false, defaults), Error::Ok);
        const std::vector<uint8_t> r(32, 1);
        // No ALPN is set, yet the passing run requires agreement with the server's "h3", so the
        // unset name must still lead to that offer.
        ClientTlsConfig c;
        c.random = span(r);
        c.ephemeral_seed = span(r);
        c.transport_parameters = defaults.span();
        c.connection_id = span(kClientCid);
        c.server_certificate = span(cs.pinned);
        ASSERT_EQ(client_handshake_init(p.client, c), Error::Ok);
        ASSERT_EQ(client_handshake_set_server_connection_id(p.client, span(kServerCid)), Error::Ok);
        // Must come before the run: the client compares the server's parameters with what it has
        // noted by the time they arrive.
        ASSERT_EQ(client_handshake_note_retry(p.client, span(retry_scid)), Error::Ok);
        run(p);
        EXPECT_EQ(p.client_error, server_knows ? Error::Ok : Error::TransportParameterError);
    }
}

TEST(Handshake, ServerHelloPskSelection) {
    // A ServerHello selecting identity 1, or any identity when none was
    // offered, is refused.
    IssuedTicketStore store;
    Issued t = issue_ticket(store, 0);
    const std::vector<uint8_t> random(32, 9);
    uint8_t share[32];
    const uint8_t seed[32] = {1};
    // A genuine public share lets the key exchange succeed, so the PSK selection is what decides
    // each row.
    ASSERT_EQ(x25519_public(seed, share), Error::Ok);
    struct Case {
        const char* name;
        bool offered;
        bool has_psk;
        uint16_t selected;
        Error error;
    } cases[] = {
        {"identity 0 offered", true, true, 0, Error::Ok},
        {"identity 1", true, true, 1, Error::ProtocolViolation},
        {"nothing offered", false, true, 0, Error::ProtocolViolation},
        {"offer declined", true, false, 0, Error::Ok},
    };
    for (const Case& c : cases) {
        ServerSetup ss;
        // 0-RTT is not asked for, which keeps the rows to the question of which identity was
        // selected.
        ClientSetup cs = c.offered ? resuming_with(ss, t, false, 0) : pinned_to(ss);
        Pair p;
        start(p, ss, cs);
        ByteBuffer sh;
        // Written directly, since a velk server would not select an identity that was not offered.
        // The pair's own server is left idle and the client reads this message as the answer to
        // its ClientHello.
        ASSERT_EQ(server_hello_write(sh, span(random), ByteSpan(), ByteSpan(share, 32), c.has_psk,
                                     c.selected),
                  Error::Ok);
        EXPECT_EQ(client_handshake_receive(p.client, TlsLevel::Initial, sh.span()), c.error)
            << c.name;
        // Declining the offer is legal and must leave the flag clear, just as a refused
        // ServerHello must.
        EXPECT_EQ(p.client.psk_accepted, ok(c.error) && c.has_psk) << c.name;
    }
    ticket_store_free(store);
}

namespace {

// Starts a pair and runs it until the client has read the ServerHello; the
// server's Handshake flight is handed back instead of to the client.
void up_to_server_flight(Pair& p, const ServerSetup& ss, const ClientSetup& cs,
                         std::vector<uint8_t>& server_hello, std::vector<uint8_t>& flight) {
    start(p, ss, cs);
    auto ch = take(p.client.io, TlsLevel::Initial);
    // This one call queues both the ServerHello and the whole Handshake flight; the two takes
    // below separate them by level.
    ASSERT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, span(ch)), Error::Ok);
    server_hello = take(p.server.io, TlsLevel::Initial);
    flight = take(p.server.io, TlsLevel::Handshake);
    // Gives the client its Handshake keys and moves it on, so the caller can alter the flight
    // before delivering it.
    ASSERT_EQ(client_handshake_receive(p.client, TlsLevel::Initial, span(server_hello)), Error::Ok);
}

} // namespace

TEST(Handshake, InputOutOfPlace) {
    ServerSetup ss;
    ClientSetup cs = pinned_to(ss);
    // Starts the pair but delivers nothing, so both engines are still at their first step when the
    // bytes are changed or misdirected.
    auto client_hello = [&](Pair& p) {
        start(p, ss, cs);
        return take(p.client.io, TlsLevel::Initial);
    };
    // Server side.
    {
        Pair p;
        auto ch = client_hello(p);
        ch.push_back(0x14); // a byte after the ClientHello at Initial
        EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, span(ch)),
                  Error::ProtocolViolation);
        // The engine is done: the same error every time, nothing more queued.
        EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Handshake, ByteSpan()),
                  Error::ProtocolViolation);
        EXPECT_EQ(p.server.io.failure_reason, TlsFailure::UnexpectedMessage);
    }
    // The ClientHello is well formed; the level it arrives at is the one thing wrong. Nothing may
    // be queued in answer.
    for (TlsLevel l : {TlsLevel::ZeroRtt, TlsLevel::Handshake, TlsLevel::OneRtt}) {
        Pair p;
        auto ch = client_hello(p);
        EXPECT_EQ(server_handshake_receive(p.server, l, span(ch)), Error::ProtocolViolation);
        EXPECT_TRUE(handshake_io_to_send(p.server.io, TlsLevel::Initial).empty());
    }
    {
        // A Finished instead of the ClientHello; then a second ClientHello.
        Pair p;
        auto ch = client_hello(p);
        // Type 20 with a 24-bit length of 32. With the body filled in to 4 + 32 = 36 bytes the
        // message is complete, so it is refused for its type and not left waiting for more.
        std::vector<uint8_t> fin = {20, 0, 0, 32};
        fin.resize(36);
        EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, span(fin)),
                  Error::ProtocolViolation);
        Pair q;
        ch = client_hello(q);
        EXPECT_EQ(server_handshake_receive(q.server, TlsLevel::Initial, span(ch)), Error::Ok);
        EXPECT_EQ(server_handshake_receive(q.server, TlsLevel::Initial, span(ch)),
                  Error::ProtocolViolation);
    }
    {
        // A client Finished with one bit changed.
        Pair p;
        std::vector<uint8_t> sh, flight;
        up_to_server_flight(p, ss, cs, sh, flight);
        ASSERT_EQ(client_handshake_receive(p.client, TlsLevel::Handshake, span(flight)), Error::Ok);
        auto fin = take(p.client.io, TlsLevel::Handshake);
        // The last byte belongs to the verify data, so the framing stays intact and just the check
        // value is wrong.
        fin.back() ^= 1;
        EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Handshake, span(fin)),
                  Error::ProtocolViolation);
        EXPECT_EQ(p.server.io.failure_reason, TlsFailure::BadFinished);
        EXPECT_EQ(p.server.state, ServerHandshakeState::WaitClientFinished);
        // The resumption secret covers the client's Finished, so it must not exist until that
        // message has been verified.
        EXPECT_FALSE(p.server.ks.resumption_present);
    }
    {
        // Client side: server flight messages out of order, and data at
        // Handshake after its Finished.
        Pair p;
        std::vector<uint8_t> sh, flight;
        // p stays where the client has read the ServerHello, and its flight is delivered last,
        // after the copies have been used with other clients.
        up_to_server_flight(p, ss, cs, sh, flight);
        // ServerHello again, now out of place.
        Pair q;
        // Inputs are fixed, so this client sends the same ClientHello as p's, and the ServerHello
        // made for p is valid for it too.
        start(q, ss, cs);
        ASSERT_EQ(client_handshake_receive(q.client, TlsLevel::Initial, span(sh)), Error::Ok);
        EXPECT_EQ(client_handshake_receive(q.client, TlsLevel::Initial, span(sh)),
                  Error::ProtocolViolation);
        // The flight with the Certificate dropped.
        HandshakeMessage ee;
        ASSERT_TRUE(handshake_message_next(span(flight), &ee));
        HandshakeMessage cert;
        // message covers the 4-byte header as well as the body, so its length is the offset of the
        // next message.
        ASSERT_TRUE(handshake_message_next(span(flight).from(ee.message.len), &cert));
        std::vector<uint8_t> skipped = bytes(ee.message);
        // What is left is CertificateVerify and Finished; joined to EncryptedExtensions they make
        // a well-framed flight with one message missing.
        auto rest = bytes(span(flight).from(ee.message.len + cert.message.len));
        skipped.insert(skipped.end(), rest.begin(), rest.end());
        Pair r;
        start(r, ss, cs);
        ASSERT_EQ(client_handshake_receive(r.client, TlsLevel::Initial, span(sh)), Error::Ok);
        EXPECT_EQ(client_handshake_receive(r.client, TlsLevel::Handshake, span(skipped)),
                  Error::ProtocolViolation);
        EXPECT_EQ(r.client.io.failure_reason, TlsFailure::UnexpectedMessage);
        // The whole flight plus one byte.
        flight.push_back(0);
        // Everything up to and including the Finished is valid, so the single zero byte behind it
        // is the cause of the error.
        EXPECT_EQ(client_handshake_receive(p.client, TlsLevel::Handshake, span(flight)),
                  Error::ProtocolViolation);
    }
}

TEST(Handshake, MessageSizeIsBounded) {
    // A header announcing more than the limit is refused at once, whatever
    // the level it is read at, before its body arrives.
    ServerSetup ss;
    ClientSetup cs = pinned_to(ss);
    // The limit counts the 4-byte header, so the largest body is kMaxHandshakeMessage - 4 and this
    // is one more.
    const uint64_t over = kMaxHandshakeMessage - 4 + 1;
    // The length is written as three big-endian bytes after the type. No body follows, so a
    // refusal shows that the announced length was enough.
    const std::vector<uint8_t> huge = {1, uint8_t(over >> 16), uint8_t(over >> 8), uint8_t(over)};
    for (Feed feed : {Feed::Whole, Feed::ByteAtATime}) {
        Pair p;
        start(p, ss, cs);
        EXPECT_EQ(feed_bytes(p.server, server_handshake_receive, TlsLevel::Initial, huge, feed),
                  Error::ProtocolViolation);
        EXPECT_EQ(feed_bytes(p.client, client_handshake_receive, TlsLevel::Initial, huge, feed),
                  Error::ProtocolViolation);
    }
    // Exactly at the limit is buffered (and refused only for what it is).
    const uint64_t at = kMaxHandshakeMessage - 4;
    std::vector<uint8_t> big = {1, uint8_t(at >> 16), uint8_t(at >> 8), uint8_t(at)};
    // One byte short of the complete message, which keeps it in the partial buffer for the Initial
    // level. The next byte completes it, and the zero-filled body is then refused as a
    // ClientHello.
    big.resize(kMaxHandshakeMessage - 1);
    Pair p;
    start(p, ss, cs);
    EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, span(big)), Error::Ok);
    EXPECT_EQ(p.server.io.partial[0].len, big.size());
    const uint8_t last = 0;
    EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, ByteSpan(&last, 1)),
              Error::ProtocolViolation);
}

TEST(Handshake, SmallOrderKeyShareRefused) {
    // RFC 7748 §6.1 / RFC 8446 §7.4.2: an X25519 share giving the all-zero
    // secret fails the handshake.
    ServerSetup ss;
    Pair p;
    start(p, ss, pinned_to(ss));
    ByteBuffer params;
    ASSERT_EQ(transport_parameters_write_defaults(false, params), Error::Ok);
    // The connection ID the engine would have added is supplied here, so the share is the one part
    // of this ClientHello that is not acceptable.
    ASSERT_EQ(append_transport_parameter(params, kTpInitialSourceConnectionId, span(kClientCid)),
              Error::Ok);
    // The zero share has the correct 32 bytes and cannot be rejected by length; it fails because
    // the result of the exchange is all zero.
    const std::vector<uint8_t> random(32, 1), zero(32, 0);
    ClientHelloParams h;
    h.random = span(random);
    h.alpn = ByteSpan("h3", 2);
    h.key_share = span(zero);
    h.transport_parameters = params.span();
    ByteBuffer ch;
    ASSERT_EQ(client_hello_write(ch, h, nullptr), Error::Ok);
    EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, ch.span()),
              Error::ProtocolViolation);
    EXPECT_TRUE(handshake_io_to_send(p.server.io, TlsLevel::Initial).empty());
}

TEST(SessionTickets, ServerSendChecks) {
    ServerSetup ss;
    Pair p;
    start(p, ss, pinned_to(ss));
    uint8_t psk[32];
    const std::string ticket = "t";
    TicketToSend t;
    t.ticket = span(ticket);
    // Not before the handshake is confirmed.
    EXPECT_EQ(server_handshake_send_ticket(p.server, t, psk), Error::LocalProtocol);
    run(p);
    expect_confirmed(p);

    // Fills one extension to an exact size: for 4088 bytes the length field is 4084, written as 0F
    // F4, and the body is zeros.
    auto extensions = [](size_t total, uint16_t type) {
        // One extension of `total` bytes (4 of them header).
        std::vector<uint8_t> e = {uint8_t(type >> 8), uint8_t(type), uint8_t((total - 4) >> 8),
                                  uint8_t(total - 4)};
        e.resize(total);
        return e;
    };
    const std::vector<uint8_t> nonce255(255, 1), nonce256(256, 1), ticket4097(4097, 2);
    // The extension block may take 4096 bytes. The server's early_data extension needs 2 + 2 + 4 =
    // 8 of them, so 4088 is the most a caller may add beside it, while 4089 still fits alone.
    const auto ext4088 = extensions(4088, 0x1234), ext4089 = extensions(4089, 0x1234);
    // 0x002A is the early_data type. The server writes that extension itself, so one from the
    // caller is refused whether or not 0-RTT is allowed.
    const auto early = extensions(8, 0x002A);
    auto twice = extensions(4, 0x0005);
    twice.insert(twice.end(), twice.begin(), twice.end());
    // The header announces 9 bytes of body and one is there.
    const std::vector<uint8_t> torn = {0x00, 0x05, 0x00, 0x09, 0x00};
    struct Case {
        const char* name;
        std::vector<uint8_t> nonce, ticket, ext;
        bool max_early;
        Error result;
    } cases[] = {
        {"nonce of 255", nonce255, {1}, {}, false, Error::Ok},
        {"nonce of 256", nonce256, {1}, {}, false, Error::LocalProtocol},
        {"ticket of 4097", {}, ticket4097, {}, false, Error::LocalProtocol},
        {"empty ticket", {}, {}, {}, false, Error::LocalProtocol},
        {"4088 extension bytes with early data", {}, {1}, ext4088, true, Error::Ok},
        {"4089 extension bytes with early data", {}, {1}, ext4089, true, Error::LocalProtocol},
        {"4089 extension bytes alone", {}, {1}, ext4089, false, Error::Ok},
        // The early_data extension is the server's own (RFC 9001 §4.6.1).
        {"own early_data, none given", {}, {1}, early, false, Error::LocalProtocol},
        {"own early_data and one given", {}, {1}, early, true, Error::LocalProtocol},
        {"a type twice", {}, {1}, twice, false, Error::LocalProtocol},
        {"torn extension", {}, {1}, torn, false, Error::LocalProtocol},
    };
    // Nothing is waiting after the run above, so counting starts at zero. The queue is not drained
    // inside the loop, and its length must grow for an accepted ticket and stay put for a refused
    // one.
    size_t queued = 0;
    for (const Case& c : cases) {
        TicketToSend x;
        x.nonce = span(c.nonce);
        x.ticket = span(c.ticket);
        x.extensions = span(c.ext);
        x.allow_early_data = c.max_early;
        EXPECT_EQ(server_handshake_send_ticket(p.server, x, psk), c.result) << c.name;
        const size_t now = handshake_io_to_send(p.server.io, TlsLevel::OneRtt).len;
        EXPECT_EQ(now > queued, ok(c.result)) << c.name;
        queued = now;
    }
    // What was sent reads back on the client, PSK and all.
    run(p);
    EXPECT_EQ(p.client_error, Error::Ok);
    // One for each of the three accepted rows, in order, so entries[1] is the ticket with 4088
    // extension bytes; the stored block includes the 8 bytes of early_data.
    EXPECT_EQ(p.client.tickets.count, 3u);
    EXPECT_EQ(p.client.tickets.entries[1].extensions.len, 4088u + 8u);
    EXPECT_EQ(p.client.tickets.entries[1].max_early_data_size, 0xFFFFFFFFu);
}

TEST(SessionTickets, ClientKeepsTheLastEight) {
    ServerSetup ss;
    Pair p;
    start(p, ss, pinned_to(ss));
    run(p);
    expect_confirmed(p);
    uint8_t psks[9][32];
    for (uint8_t i = 0; i < 9; i++) {
        TicketToSend t;
        // The index serves as ticket, nonce and lifetime, so an entry can be traced back to the
        // send that made it.
        const uint8_t ticket[] = {i};
        t.ticket = ByteSpan(ticket, 1);
        t.nonce = ByteSpan(ticket, 1);
        t.lifetime = i;
        ASSERT_EQ(server_handshake_send_ticket(p.server, t, psks[i]), Error::Ok);
    }
    run(p, Feed::ByteAtATime);
    EXPECT_EQ(p.client_error, Error::Ok);
    ASSERT_EQ(p.client.tickets.count, 8u);
    for (size_t i = 0; i < 8; i++) {
        // Ticket 0 is gone and the rest keep their order: entry i holds ticket i + 1, with the PSK
        // the server derived for it.
        EXPECT_EQ(p.client.tickets.entries[i].lifetime, i + 1);
        EXPECT_EQ(hex(p.client.tickets.entries[i].psk, 32), hex(psks[i + 1], 32));
    }
    // Distinct nonces give distinct PSKs.
    EXPECT_NE(hex(psks[0], 32), hex(psks[1], 32));
    // Anything but a ticket after the handshake is refused.
    const std::vector<uint8_t> fin = {20, 0, 0, 0};
    EXPECT_EQ(client_handshake_receive(p.client, TlsLevel::OneRtt, span(fin)),
              Error::ProtocolViolation);
}

TEST(SessionTickets, StoreRecordsAndEvicts) {
    IssuedTicketStore store;
    const uint8_t psk1[32] = {1}, psk2[32] = {2};
    TicketTerms terms;
    terms.issue_time_us = 7'000'000;
    terms.alpn = ByteSpan("h3", 2);
    // Records under the shared terms; each call varies just the ticket bytes, lifetime, age_add
    // and PSK.
    auto rec = [&](const std::string& ticket, uint32_t lifetime, uint32_t age_add,
                   const uint8_t* psk) {
        TicketToSend t;
        t.ticket = span(ticket);
        t.lifetime = lifetime;
        t.age_add = age_add;
        return ticket_store_record(store, t, terms, psk);
    };
    // A zero lifetime is accepted without error, so a caller need not treat it specially, but it
    // leaves no entry.
    EXPECT_EQ(rec("a", 0, 0, psk1), Error::Ok);
    EXPECT_EQ(store.count, 0u) << "lifetime 0 is never stored";
    EXPECT_EQ(rec("a", 10, 1, psk1), Error::Ok);
    store.entries[0].early_data_used = true;
    // Equal ticket bytes replace the entry in place: lifetime, age_add and PSK are the new ones
    // and the count stays at 1. If the used mark were cleared, reissuing a ticket would open it to
    // 0-RTT a second time.
    EXPECT_EQ(rec("a", 20, 2, psk2), Error::Ok);
    ASSERT_EQ(store.count, 1u);
    EXPECT_EQ(store.entries[0].lifetime, 20u);
    EXPECT_EQ(store.entries[0].age_add, 2u);
    EXPECT_EQ(store.entries[0].psk[0], 2);
    EXPECT_TRUE(store.entries[0].early_data_used) << "issuing the same bytes again keeps the mark";
    // Issue times come in as microseconds and are kept as milliseconds: 7'000'000 becomes 7000.
    EXPECT_EQ(store.entries[0].issue_time_ms, 7000u);
    EXPECT_TRUE(span_eq(ByteSpan(store.entries[0].alpn, store.entries[0].alpn_len), "h3"));
    // With "a" already present this makes 65 tickets for 64 places. The oldest goes and the others
    // move up, so "t0" ends at index 0.
    for (int i = 0; i < 64; i++) {
        std::string name = "t";
        name += std::to_string(i);
        EXPECT_EQ(rec(name, 10, 0, psk1), Error::Ok);
    }
    ASSERT_EQ(store.count, 64u);
    EXPECT_TRUE(span_eq(store.entries[0].ticket.span(), "t0")) << "the 65th evicts the first";
    // An empty ticket could not be told apart as an identity, so it is refused before the store
    // changes.
    EXPECT_EQ(rec("", 10, 0, psk1), Error::Malformed);
    ticket_store_free(store);
    EXPECT_EQ(store.count, 0u);
}

TEST(SessionTickets, EarlyDataTerms) {
    // What a recorded ticket admits 0-RTT under (RFC 9001 §4.6.2): its own
    // ALPN, limits no smaller than those it was issued with, and only once.
    const TransportParameterSet issued = transport_parameters_defaults(true);
    IssuedTicket t;
    t.allow_early_data = true;
    std::memcpy(t.alpn, "h3", 2);
    t.alpn_len = 2;
    t.parameters = issued;
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas capture nothing. It may change the ticket, the
        // server's present limits or both.
        void (*change)(IssuedTicket&, TransportParameterSet&);
        const char* alpn;
        bool admits;
    } cases[] = {
        {"same terms", [](IssuedTicket&, TransportParameterSet&) {}, "h3", true},
        {"larger limits now",
         [](IssuedTicket&, TransportParameterSet& now) { now.initial_max_data *= 2; }, "h3", true},
        {"another protocol", [](IssuedTicket&, TransportParameterSet&) {}, "h3-x", false},
        {"fewer bidirectional streams",
         [](IssuedTicket&, TransportParameterSet& now) { now.initial_max_streams_bidi--; }, "h3",
         false},
        {"smaller uni stream window",
         [](IssuedTicket&, TransportParameterSet& now) { now.initial_max_stream_data_uni--; }, "h3",
         false},
        {"fewer connection IDs",
         [](IssuedTicket& x, TransportParameterSet&) { x.parameters.active_connection_id_limit++; },
         "h3", false},
        {"0-RTT not allowed",
         [](IssuedTicket& x, TransportParameterSet&) { x.allow_early_data = false; }, "h3", false},
        {"0-RTT used already",
         [](IssuedTicket& x, TransportParameterSet&) { x.early_data_used = true; }, "h3", false},
    };
    for (const Case& c : cases) {
        // Each row starts from a new ticket and a new copy of the limits, so one row's change does
        // not reach the next. Raising the ticket's connection ID limit has the same effect as
        // lowering the server's present one: the remembered value is larger.
        IssuedTicket x;
        x.allow_early_data = t.allow_early_data;
        std::memcpy(x.alpn, t.alpn, t.alpn_len);
        x.alpn_len = t.alpn_len;
        x.parameters = t.parameters;
        TransportParameterSet now = issued;
        c.change(x, now);
        EXPECT_EQ(issued_ticket_admits_early_data(x, span(c.alpn), now), c.admits) << c.name;
    }
}

TEST(SessionTickets, NoncesAreUniquePerConnection) {
    ServerSetup ss;
    Pair p;
    start(p, ss, pinned_to(ss));
    run(p);
    expect_confirmed(p);
    // The nonce is taken by value and viewed by span, which is enough since the parameter lives
    // until the call returns. A caller may therefore pass a braced list.
    auto send = [&](std::vector<uint8_t> nonce, uint8_t psk[32]) {
        TicketToSend t;
        t.ticket = ByteSpan("t", 1);
        t.lifetime = 60;
        t.nonce = span(nonce);
        return server_handshake_send_ticket(p.server, t, psk);
    };
    uint8_t a[32], b[32], c[32], d[32];
    // An empty nonce: the connection's counter, 0 then 1 (8 bytes each);
    // the counter steps over a value the caller took.
    const std::vector<uint8_t> counter2 = {0, 0, 0, 0, 0, 0, 0, 2};
    // The four nonces are 0, 1, the caller's 2, and then 3, because the counter finds 2 taken.
    ASSERT_EQ(send({}, a), Error::Ok);
    ASSERT_EQ(send({}, b), Error::Ok);
    ASSERT_EQ(send(counter2, c), Error::Ok);
    ASSERT_EQ(send({}, d), Error::Ok);
    // RFC 8446 §4.6.1: a nonce used on the connection is refused, nothing sent.
    const size_t queued = handshake_io_to_send(p.server.io, TlsLevel::OneRtt).len;
    uint8_t e[32];
    EXPECT_EQ(send(counter2, e), Error::LocalProtocol);
    // Nonces the connection made itself count as used as well: this is the one given to the first
    // ticket.
    EXPECT_EQ(send({0, 0, 0, 0, 0, 0, 0, 0}, e), Error::LocalProtocol);
    EXPECT_EQ(handshake_io_to_send(p.server.io, TlsLevel::OneRtt).len, queued);
    run(p);
    ASSERT_EQ(p.client_error, Error::Ok);
    ASSERT_EQ(p.client.tickets.count, 4u);
    const std::vector<std::vector<uint8_t>> nonces = {
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}, counter2, {0, 0, 0, 0, 0, 0, 0, 3}};
    const uint8_t* psks[] = {a, b, c, d};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(bytes(p.client.tickets.entries[i].nonce.span()), nonces[i]) << i;
        EXPECT_EQ(hex(p.client.tickets.entries[i].psk, 32), hex(psks[i], 32)) << i;
        // Compares each PSK with those before it, so the four are shown to be pairwise different.
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(hex(psks[i], 32), hex(psks[j], 32)) << i << " " << j;
    }
    // A connection issues a bounded number of tickets.
    for (size_t i = 4; i < kMaxTicketsPerConnection; i++)
        ASSERT_EQ(send({}, e), Error::Ok) << i;
    // Four tickets plus the loop reach the limit exactly, so the refused sends above did not count
    // towards it. The next line shows that an unused nonce does not help.
    EXPECT_EQ(send({}, e), Error::LocalProtocol);
    EXPECT_EQ(send({9}, e), Error::LocalProtocol);
}

TEST(SessionTickets, LifetimeIsAtMostSevenDays) {
    // RFC 8446 §4.6.1, both sides: a server sends no ticket living longer
    // than 604800 s, and a client offers none older than its lifetime or
    // than that.
    TicketToSend t;
    t.ticket = ByteSpan("t", 1);
    // 604800 s is 7 × 86400, seven days, and the limit itself is still allowed.
    t.lifetime = kMaxTicketLifetime;
    EXPECT_EQ(ticket_to_send_check(t), Error::Ok);
    t.lifetime = kMaxTicketLifetime + 1;
    EXPECT_EQ(ticket_to_send_check(t), Error::Malformed);

    // The sum wraps modulo 2^32: 3'600'000 + 0xFFFFFF00 gives 3'599'744. The client has to
    // subtract modulo 2^32 as well to get the age back.
    const uint32_t age_add = 0xFFFFFF00; // the age wraps when obfuscated
    // Ages are in milliseconds and lifetimes in seconds, so 3600 allows up to 3'600'000. A
    // lifetime of 0xFFFFFFFF is capped at seven days, or 604'800'000 ms.
    struct Case {
        uint32_t lifetime;
        uint32_t age_ms;
        bool known, offered;
    } cases[] = {
        {3600, 3'600'000, true, true},         {3600, 3'600'001, true, false},
        {0xFFFFFFFF, 604'800'000, true, true}, {0xFFFFFFFF, 604'800'001, true, false},
        {0xFFFFFFFF, 0xFFFFFFFF, false, true}, // age unknown: offered
    };
    for (const Case& c : cases) {
        ServerSetup ss;
        ClientSetup cs = pinned_to(ss);
        cs.resuming = true;
        cs.identity = {'i'};
        cs.psk.assign(32, 7);
        cs.early_data = true;
        cs.obfuscated_age = c.age_ms + age_add;
        cs.ticket_known = c.known;
        cs.ticket_lifetime = c.lifetime;
        cs.ticket_age_add = age_add;
        Pair p;
        start(p, ss, cs);
        ASSERT_EQ(p.client_init, Error::Ok);
        // An offer that is too old is dropped quietly: init still succeeds, and early data goes
        // with the PSK since it cannot be sent without one.
        EXPECT_EQ(p.client.psk_offered, c.offered) << c.lifetime << " " << c.age_ms;
        EXPECT_EQ(p.client.early_data_offered, c.offered) << c.lifetime << " " << c.age_ms;
        // Not offered: a full handshake, without 0-RTT keys.
        collect_secrets(p.client.io, p.client_secrets);
        EXPECT_EQ(p.client_secrets.count({TlsLevel::ZeroRtt, TlsDirection::Send}),
                  c.offered ? 1u : 0u);
        if (!c.offered) {
            run(p);
            expect_confirmed(p);
        }
    }
}

TEST(SessionTickets, ClientRefusesAnotherEarlyDataSize) {
    // RFC 9001 §4.6.1: an early_data extension other than 0xffffffff is a
    // PROTOCOL_VIOLATION.
    for (uint32_t size : {0u, 16384u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        ServerSetup ss;
        Pair p;
        start(p, ss, pinned_to(ss));
        run(p);
        expect_confirmed(p);
        ByteBuffer msg;
        ASSERT_EQ(
            new_session_ticket_write(msg, 60, 0, span("n"), span("t"), ByteSpan(), true, size),
            Error::Ok);
        // Written by hand and given to the client directly, because the server's own ticket call
        // takes just a flag and supplies 0xFFFFFFFF itself.
        EXPECT_EQ(client_handshake_receive(p.client, TlsLevel::OneRtt, msg.span()),
                  size == 0xFFFFFFFF ? Error::Ok : Error::ProtocolViolation)
            << size;
    }
}

TEST(SessionTickets, Freshness) {
    IssuedTicket t;
    // Issued at 100 s with 60 s to live, so 160'000 ms is the last moment at which the ticket is
    // good.
    t.issue_time_ms = 100'000;
    t.lifetime = 60;
    t.age_add = 0xFFFFF000; // the obfuscated age wraps
    // The true age is now_ms - 100'000. At 130'000 that is 30'000, and the client's figure may lie
    // from 20'000 to 40'000, both ends included. The last row has no true age, since the clock is
    // before the issue.
    struct Case {
        uint64_t now_ms;
        uint32_t client_age;
        bool fresh;
    } cases[] = {
        {100'000, 0, true},       {130'000, 30'000, true},
        {130'000, 20'000, true},  // 10 s skew allowed
        {130'000, 19'999, false}, // 10.001 s
        {130'000, 40'000, true},  {130'000, 40'001, false},
        {160'000, 60'000, true},  // at the end of the lifetime
        {160'001, 60'001, false}, // past it
        {99'999, 0, false},       // before the issue
    };
    // Adding age_add wraps: 30'000 + 0xFFFFF000 is 25'904 modulo 2^32, so the check must undo it
    // with the same 32-bit arithmetic.
    for (const Case& c : cases)
        EXPECT_EQ(issued_ticket_fresh(t, c.now_ms, c.client_age + t.age_add), c.fresh)
            << c.now_ms << " " << c.client_age;
    // At the very moment of issue, with a matching age, a zero lifetime alone makes the ticket
    // stale.
    t.lifetime = 0;
    EXPECT_FALSE(issued_ticket_fresh(t, 100'000, t.age_add));
}

namespace {

// Big-endian, highest byte first: be(0x1301, 2) gives 13 01. Bits above n bytes are dropped, so n
// must be wide enough for the value.
std::vector<uint8_t> be(uint64_t v, unsigned n) {
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < n; i++)
        out.push_back(uint8_t(v >> (8 * (n - 1 - i))));
    return out;
}

// Puts the body's length in n bytes before it, the form TLS uses for variable vectors: vec(1,
// "h3") gives 02 68 33. The body must fit the prefix, since be drops what does not.
std::vector<uint8_t> vec(unsigned n, std::vector<uint8_t> body) {
    std::vector<uint8_t> out = be(body.size(), n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An extension is a 2-byte type, a 2-byte length and the body; a list inside the body needs its
// own length, which the caller adds.
std::vector<uint8_t> ext(uint16_t type, std::vector<uint8_t> body) {
    return cat({be(type, 2), vec(2, std::move(body))});
}

// A ClientHello with the extensions a server requires plus `extra`.
std::vector<uint8_t> hand_made_client_hello(std::vector<uint8_t> extra) {
    uint8_t share[32];
    const uint8_t seed[32] = {9};
    EXPECT_EQ(x25519_public(seed, share), Error::Ok);
    ByteBuffer params;
    EXPECT_EQ(transport_parameters_write_defaults(false, params), Error::Ok);
    EXPECT_EQ(append_transport_parameter(params, kTpInitialSourceConnectionId, span(kClientCid)),
              Error::Ok);
    // Bodies carry their inner list lengths: 2 before the one version 03 04, and 36 before the key
    // share, made of group 2, length 2 and key 32. extra already has its own header and goes last;
    // left empty, it adds nothing.
    auto exts = cat(
        {ext(kExtSupportedVersions, {2, 3, 4}),
         ext(kExtKeyShare,
             vec(2, cat({be(kGroupX25519, 2), vec(2, std::vector<uint8_t>(share, share + 32))}))),
         ext(kExtSignatureAlgorithms, {0, 2, 4, 3}), ext(kExtSupportedGroups, {0, 2, 0, 0x1D}),
         ext(kExtQuicTransportParameters, bytes(params.span())), extra});
    // Legacy version 03 03, 32 random bytes, an empty session ID, a 2-byte list with cipher suite
    // 0x1301, one null compression method, then the extensions. Type 1 and a 3-byte length go in
    // front.
    auto body =
        cat({{3, 3}, std::vector<uint8_t>(32, 7), {0}, {0, 2, 0x13, 0x01}, {1, 0}, vec(2, exts)});
    return cat({{1}, vec(3, body)});
}

// Names have a 1-byte length and the list a 2-byte one: "h2" and "h3" make a list of 6 bytes and
// an extension body of 8, 00 06 02 68 32 02 68 33.
std::vector<uint8_t> alpn_ext(std::vector<std::string> names) {
    std::vector<uint8_t> list;
    for (const auto& n : names)
        list = cat({list, vec(1, std::vector<uint8_t>(n.begin(), n.end()))});
    return ext(kExtAlpn, vec(2, list));
}

} // namespace

TEST(Handshake, AlpnOffers) {
    // RFC 7301 §3.2: the first offered name the server speaks; RFC 9001 §8.1:
    // no agreement, no handshake.
    struct Case {
        const char* name;
        std::vector<uint8_t> extra;
        Error result;
    } cases[] = {
        {"h2 then h3", alpn_ext({"h2", "h3"}), Error::Ok},
        {"h3 twice", alpn_ext({"h3", "h3"}), Error::Ok},
        {"h2 only", alpn_ext({"h2"}), Error::ProtocolViolation},
        {"h3 as a prefix", alpn_ext({"h33", "h"}), Error::ProtocolViolation},
        {"no ALPN extension", {}, Error::ProtocolViolation},
    };
    for (const Case& c : cases) {
        ServerSetup ss;
        Pair p;
        // The client is started but not used; the server reads the hand-made ClientHello in place
        // of the client's own.
        start(p, ss, ClientSetup());
        const auto ch = hand_made_client_hello(c.extra);
        EXPECT_EQ(server_handshake_receive(p.server, TlsLevel::Initial, span(ch)), c.result)
            << c.name;
        // The setup has no PSK, so success means the full flight of four messages, and a refusal
        // must leave nothing queued at the Handshake level.
        EXPECT_EQ(message_types(take(p.server.io, TlsLevel::Handshake)).size(),
                  ok(c.result) ? 4u : 0u)
            << c.name;
        EXPECT_EQ(span_eq(server_handshake_alpn(p.server), "h3"), ok(c.result)) << c.name;
    }
}
