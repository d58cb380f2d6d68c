// A velk client and a velk server transport talking in memory: the
// handshake to confirmation, what each datagram looks like on the way, key
// discard, close, determinism.
#include "tests/cpp/quic/connection_harness.h"

#include "quic/header.h"
#include "quic/recovery.h"
#include "quic/streams.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

TEST(QuicConnection, HandshakeToConfirmed) {
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    ASSERT_EQ(l.client_error, Error::Ok);
    run(l);
    expect_confirmed(l);
    EXPECT_TRUE(span_eq(quic_alpn(*l.client), "h3"));
    EXPECT_TRUE(span_eq(quic_alpn(*l.server), "h3"));
    ASSERT_NE(quic_peer_transport_parameters(*l.client), nullptr);
    ASSERT_NE(quic_peer_transport_parameters(*l.server), nullptr);
    EXPECT_EQ(quic_peer_transport_parameters(*l.client)->initial_max_data, 1048576u);
    EXPECT_EQ(quic_peer_transport_parameters(*l.server)->initial_max_data, 65536u);

    // Every client datagram with an Initial is exactly 1200 bytes; the
    // server's are not padded.
    ASSERT_FALSE(l.client_sent.empty());
    for (const auto& d : l.client_sent) {
        if (long_type(d) == 0) {
            EXPECT_EQ(d.size(), 1200u);
        }
    }
    for (const auto& d : l.server_sent)
        EXPECT_LT(d.size(), 1200u);

    // Keys: both sides dropped Initial and Handshake, kept 1-RTT only.
    for (QuicConnection* c : {l.client, l.server}) {
        EXPECT_TRUE(c->spaces[0].discarded);
        EXPECT_TRUE(c->spaces[1].discarded);
        EXPECT_FALSE(c->keys.initial_send.present);
        EXPECT_FALSE(c->keys.handshake_send.present);
        EXPECT_TRUE(c->keys.one_rtt.present);
    }
    // HANDSHAKE_DONE was acknowledged: no timer but the idle one.
    EXPECT_EQ(l.server->handshake_done, HandshakeDoneState::Acked);
    uint64_t deadline;
    ASSERT_TRUE(quic_next_timeout(*l.server, &deadline));
    EXPECT_EQ(deadline, l.server->idle_deadline);
    // Nothing more to say.
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
}

TEST(QuicConnection, SameInputsGiveTheSameDatagrams) {
    Link a, b;
    confirm(a);
    confirm(b);
    EXPECT_EQ(a.client_sent, b.client_sent);
    EXPECT_EQ(a.server_sent, b.server_sent);
    // A different client random changes everything the client sends.
    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.random_byte = 0x99;
    Link c;
    open(c, ss, cs);
    run(c);
    expect_confirmed(c);
    EXPECT_NE(a.client_sent[0], c.client_sent[0]);
}

TEST(QuicConnection, DiscardsKeysWhenRfc9001SaysSo) {
    Link l;
    Datagrams flight = server_first_flight(l, QuicServerSetup());
    // The client keeps its Initial keys until it sends a Handshake packet.
    ASSERT_EQ(flight.size(), 3u); // the Initial ACK, ServerHello, the Handshake flight
    EXPECT_EQ(long_type(flight[0]), 0);
    EXPECT_EQ(long_type(flight[1]), 0);
    EXPECT_EQ(long_type(flight[2]), 2);
    for (int i : {0, 1}) {
        EXPECT_EQ(quic_receive_datagram(*l.client, span(flight[size_t(i)]), l.now, {}), Error::Ok);
        EXPECT_TRUE(l.client->keys.initial_send.present);
    }
    EXPECT_EQ(quic_receive_datagram(*l.client, span(flight[2]), l.now, {}), Error::Ok);
    EXPECT_FALSE(l.client->keys.initial_send.present);
    EXPECT_TRUE(l.client->keys.handshake_send.present);
    // The server keeps Initial keys until it processes a Handshake packet...
    Datagrams answer = take(l.client);
    ASSERT_GE(answer.size(), 3u);
    EXPECT_EQ(long_type(answer[0]), 0); // the Initial ACK
    EXPECT_EQ(long_type(answer[1]), 2); // the Handshake ACK, ahead of the Finished
    EXPECT_EQ(long_type(answer[2]), 2);
    EXPECT_EQ(quic_receive_datagram(*l.server, span(answer[0]), l.now, {}), Error::Ok);
    EXPECT_TRUE(l.server->keys.initial_recv.present);
    EXPECT_EQ(quic_receive_datagram(*l.server, span(answer[1]), l.now, {}), Error::Ok);
    EXPECT_FALSE(l.server->keys.initial_recv.present);
    EXPECT_TRUE(l.server->keys.handshake_recv.present);
    EXPECT_EQ(quic_receive_datagram(*l.server, span(answer[2]), l.now, {}), Error::Ok);
    // ...and its Handshake keys until the client's Finished confirms it.
    EXPECT_FALSE(l.server->keys.handshake_recv.present);
    EXPECT_TRUE(quic_handshake_confirmed(*l.server));
    EXPECT_FALSE(quic_handshake_confirmed(*l.client));
    EXPECT_TRUE(quic_handshake_complete(*l.client));
    EXPECT_TRUE(l.client->keys.handshake_recv.present); // until HANDSHAKE_DONE
}

TEST(QuicConnection, HandshakeDoneIsSentAgainUntilAcknowledged) {
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    exchange_once(l);
    deliver(l.server, take(l.client), l.now, l.server_error);
    // The client's Finished reached the server; its HANDSHAKE_DONE is lost.
    ASSERT_TRUE(quic_handshake_confirmed(*l.server));
    Datagrams lost = take(l.server);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(l.server->handshake_done, HandshakeDoneState::Sent);
    // The probe timeout of the Application space (the handshake gave an RTT
    // sample; max_ack_delay is the default 25 ms).
    const uint64_t pto = recovery_pto_duration(*l.server, PacketSpace::Application);
    EXPECT_EQ(pto, rtt_pto_base(l.server->rtt) + 25000);
    uint64_t deadline = 0;
    ASSERT_TRUE(quic_next_timeout(*l.server, &deadline));
    EXPECT_EQ(deadline, l.now + pto);
    EXPECT_EQ(quic_handle_timeout(*l.server, deadline - 1), Error::Ok);
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
    EXPECT_EQ(quic_handle_timeout(*l.server, deadline), Error::Ok);
    Datagrams again = take(l.server);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].size(), lost[0].size());
    EXPECT_NE(again[0], lost[0]); // a new packet number
    // The retransmission backs off.
    uint64_t next = 0;
    ASSERT_TRUE(quic_next_timeout(*l.server, &next));
    EXPECT_EQ(next, deadline + 2 * pto);
    deliver(l.client, again, deadline, l.client_error);
    EXPECT_TRUE(quic_handshake_confirmed(*l.client));
    deliver(l.server, take(l.client), deadline, l.server_error);
    EXPECT_EQ(l.server->handshake_done, HandshakeDoneState::Acked);
    ASSERT_TRUE(quic_next_timeout(*l.server, &next));
    EXPECT_EQ(next, l.server->idle_deadline); // the idle timer alone
}

TEST(QuicConnection, PingIsAcknowledgedAloneAckIsNot) {
    Link l;
    confirm(l);
    Datagram ping = craft(l.client, PacketSpace::Application, {0x01});
    EXPECT_EQ(quic_receive_datagram(*l.server, span(ping), l.now, {}), Error::Ok);
    // One ack-eliciting packet: acknowledged within max_ack_delay (after
    // the timer granularity, 1 ms).
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
    uint64_t at = 0;
    ASSERT_TRUE(quic_next_timeout(*l.server, &at));
    EXPECT_EQ(at, l.now + 1000);
    l.now = at;
    EXPECT_EQ(quic_handle_timeout(*l.server, l.now), Error::Ok);
    Datagrams acks = take(l.server);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(quic_receive_datagram(*l.client, span(acks[0]), l.now, {}), Error::Ok);
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u); // an ACK-only packet asks for nothing
    EXPECT_TRUE(l.client->spaces[2].largest_acked_present);
    // The same packet again is a duplicate: no frames run, no ACK.
    EXPECT_EQ(quic_receive_datagram(*l.server, span(ping), l.now, {}), Error::Ok);
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
}

TEST(QuicConnection, TransportErrorsCloseWithTheirCodes) {
    const CloseCase cases[] = {
        // RFC 9000 §7.5: CRYPTO beyond what we buffer.
        {"crypto beyond the window",
         {0x06, 0x80, 0x01, 0x00, 0x01, 0x01, 0xAA},
         Error::CryptoBufferExceeded,
         0x0D},
        // RFC 9000 §13.1: an ACK for a packet never sent.
        {"ack of an unsent packet", {0x02, 0x3F, 0x00, 0x00, 0x00}, Error::ProtocolViolation, 0x0A},
        {"ack range count past the payload",
         {0x02, 0x05, 0x00, 0x05, 0x00},
         Error::ProtocolViolation,
         0x0A},
        {"unknown frame type", {0x1F}, Error::ProtocolViolation, 0x0A},
        // RFC 9000 §19.8: a STREAM frame for a stream of ours never opened.
        {"stream frame for a server stream",
         {0x0A, 0x01, 0x01, 0x00},
         Error::StreamStateError,
         0x05},
        // RFC 9000 §4.6: beyond the 8 bidirectional streams the server allows.
        {"stream beyond the limit", {0x0A, 0x20, 0x01, 0x00}, Error::StreamLimitError, 0x04},
        {"stop sending on the peer's unidirectional stream",
         {0x05, 0x02, 0x00},
         Error::StreamStateError,
         0x05},
        {"retire the ID in use", {0x19, 0x00}, Error::ProtocolViolation, 0x0A},
        {"retire an ID never issued", {0x19, 0x05}, Error::ProtocolViolation, 0x0A},
        {"handshake done to a server", {0x1E}, Error::ProtocolViolation, 0x0A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        confirm(l);
        Datagram d = craft(l.client, PacketSpace::Application, c.payload);
        expect_close(l.server, d, l.now, c.want, l.client, c.code);
        // Closed is final.
        EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::ProtocolViolation);
        EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
        EXPECT_EQ(quic_handle_timeout(*l.server, l.now), Error::ProtocolViolation);
    }
}

TEST(QuicConnection, StreamFramesAreNoticedOncePerStream) {
    Link l;
    confirm(l);
    std::vector<uint8_t> payload;
    ByteBuffer b;
    ASSERT_EQ(stream_frame_write(b, 0, 0, ByteSpan("GET", 3), false), Error::Ok); // client bidi 0
    ASSERT_EQ(stream_frame_write(b, 2, 0, ByteSpan("ctl", 3), false), Error::Ok); // client uni 2
    ASSERT_EQ(stream_frame_write(b, 0, 3, ByteSpan("x", 1), true), Error::Ok);
    Datagram d = craft(l.client, PacketSpace::Application, bytes(b.span()));
    EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok);
    QuicStreamNotice n;
    ASSERT_TRUE(quic_stream_next_notice(*l.server, &n));
    EXPECT_EQ(n.stream_id, 0u);
    EXPECT_TRUE(n.readable);
    ASSERT_TRUE(quic_stream_next_notice(*l.server, &n));
    EXPECT_EQ(n.stream_id, 2u);
    EXPECT_FALSE(quic_stream_next_notice(*l.server, &n));
    ByteSpan got;
    bool fin = false;
    quic_stream_peek(*l.server, 0, &got, &fin);
    EXPECT_TRUE(span_eq(got, "GETx"));
    EXPECT_TRUE(fin);
    quic_stream_peek(*l.server, 2, &got, &fin);
    EXPECT_TRUE(span_eq(got, "ctl"));
    EXPECT_FALSE(fin);
}

TEST(QuicConnection, CloseReachesThePeer) {
    // After confirmation: an application close in a 1-RTT packet.
    Link l;
    confirm(l);
    std::string reason(2000, 'r');
    ASSERT_EQ(quic_close(*l.client, true, 0x100, span(reason)), Error::Ok);
    EXPECT_TRUE(quic_is_closed(*l.client));
    Datagrams d = take(l.client);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(long_type(d[0]), -1);
    EXPECT_LE(d[0].size(), 1200u);
    EXPECT_EQ(quic_close(*l.client, true, 0x100, span(reason)), Error::Ok); // nothing more
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
    deliver(l.server, d, l.now, l.server_error);
    EXPECT_EQ(l.server_error, Error::Ok);
    EXPECT_TRUE(quic_is_closed(*l.server));
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u); // no reply (RFC 9000 §10.2.2)
    const QuicPeerClose* pc = quic_peer_close(*l.server);
    ASSERT_NE(pc, nullptr);
    EXPECT_TRUE(pc->application);
    EXPECT_EQ(pc->error_code, 0x100u);
    EXPECT_GT(pc->reason.len, 1000u);
    EXPECT_LE(pc->reason.len, kMaxCloseReason);
    uint64_t t;
    EXPECT_FALSE(quic_next_timeout(*l.server, &t));

    // A peer's reason over 1024 bytes is kept cut (built by hand: ours are
    // never that long).
    Link m;
    confirm(m);
    Frame f;
    f.kind = FrameKind::ConnectionClose;
    f.error_code = 7;
    std::string long_reason(1100, 'q');
    f.data = span(long_reason);
    Datagram close = craft(m.client, PacketSpace::Application, frame_bytes(f), false);
    EXPECT_EQ(quic_receive_datagram(*m.server, span(close), m.now, {}), Error::Ok);
    ASSERT_NE(quic_peer_close(*m.server), nullptr);
    EXPECT_EQ(quic_peer_close(*m.server)->reason.len, kMaxCloseReason);
    EXPECT_EQ(quic_close(*l.client, false, uint64_t(1) << 62, ByteSpan()), Error::Ok);

    // Before any handshake keys: an application close becomes 0x1c with
    // APPLICATION_ERROR in an Initial (RFC 9000 §10.2.3), still 1200 bytes.
    QuicServerSetup ss;
    Link e;
    open(e, ss, client_pinned_to(ss));
    take(e.client);
    EXPECT_EQ(quic_close(*e.client, false, uint64_t(1) << 62, ByteSpan()), Error::TooLarge);
    ASSERT_EQ(quic_close(*e.client, true, 0x100, ByteSpan("early", 5)), Error::Ok);
    Datagrams early = take(e.client);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(long_type(early[0]), 0);
    EXPECT_EQ(early[0].size(), 1200u);
    ASSERT_EQ(make_server(e, early[0]), Error::Ok);
    deliver(e.server, early, e.now, e.server_error);
    ASSERT_NE(quic_peer_close(*e.server), nullptr);
    EXPECT_FALSE(quic_peer_close(*e.server)->application);
    EXPECT_EQ(quic_peer_close(*e.server)->error_code, 0x0Cu);
    EXPECT_TRUE(span_eq(quic_peer_close(*e.server)->reason.span(), "early"));
}

TEST(QuicConnection, CloseBeforeConfirmationGoesOutInEverySpace) {
    // The server fails on a bad ACK in the client's Handshake packet while
    // the client has no 1-RTT keys yet: the close must reach it in Handshake.
    Link l;
    Datagrams flight = server_first_flight(l, QuicServerSetup());
    // The Initial ACK and the ServerHello: Handshake keys, no 1-RTT ones.
    for (size_t i : {0u, 1u})
        EXPECT_EQ(quic_receive_datagram(*l.client, span(flight[i]), l.now, {}), Error::Ok);
    take(l.client);
    Datagram bad = craft(l.client, PacketSpace::Handshake, {0x02, 0x30, 0x00, 0x00, 0x00});
    EXPECT_EQ(quic_receive_datagram(*l.server, span(bad), l.now, {}), Error::ProtocolViolation);
    Datagrams closes = take(l.server);
    ASSERT_EQ(closes.size(), 2u); // Handshake, then 1-RTT (Initial keys are gone)
    EXPECT_EQ(long_type(closes[0]), 2);
    EXPECT_EQ(long_type(closes[1]), -1);
    deliver(l.client, closes, l.now, l.client_error);
    ASSERT_NE(quic_peer_close(*l.client), nullptr);
    EXPECT_EQ(quic_peer_close(*l.client)->error_code, 0x0Au);
}

TEST(QuicConnection, IdleTimeoutClosesSilently) {
    ByteBuffer params;
    TransportParameterSet tp = transport_parameters_defaults(false);
    tp_set_integer(tp, kTpMaxIdleTimeout, 30000);
    ASSERT_EQ(encode_transport_parameters(tp, params), Error::Ok);
    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.params = bytes(params.span());
    Link l;
    open(l, ss, cs);
    run(l);
    expect_confirmed(l);
    // Activity at a known time restarts the timers: two PINGs and their ACK (sent at once for the
    // second).
    const uint64_t t = l.now + 5000;
    ASSERT_EQ(quic_handle_timeout(*l.client, t), Error::Ok);
    Datagram ping = craft(l.client, PacketSpace::Application, {0x01});
    Datagram ping2 = craft(l.client, PacketSpace::Application, {0x01});
    deliver(l.server, {ping, ping2}, t, l.server_error);
    deliver(l.client, take(l.server), t, l.client_error);
    // The client's 30 s and the server's default 30 s: 30 s for both.
    uint64_t deadline = 0;
    ASSERT_TRUE(quic_next_timeout(*l.server, &deadline));
    EXPECT_EQ(deadline, t + 30000000);
    ASSERT_TRUE(quic_next_timeout(*l.client, &deadline));
    EXPECT_EQ(deadline, t + 30000000);
    EXPECT_EQ(quic_handle_timeout(*l.client, deadline - 1), Error::Ok);
    EXPECT_FALSE(quic_is_closed(*l.client));
    EXPECT_EQ(quic_handle_timeout(*l.client, deadline), Error::Ok);
    EXPECT_TRUE(quic_is_closed(*l.client));
    EXPECT_TRUE(quic_idle_timed_out(*l.client));
    EXPECT_EQ(quic_peer_close(*l.client), nullptr);
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
    EXPECT_FALSE(quic_next_timeout(*l.client, &deadline));
    EXPECT_EQ(quic_handle_timeout(*l.client, deadline + 1), Error::ProtocolViolation);
}

TEST(QuicConnection, LargeClientHelloLeavesInFullInitials) {
    // A 5000-byte ClientHello: five 1200-byte Initial datagrams.
    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.server_name = std::string(4700, 'n');
    Link l;
    open(l, ss, cs);
    ASSERT_EQ(l.client_error, Error::Ok);
    const uint64_t hello = l.client->spaces[0].crypto_out.data.len;
    ASSERT_GT(hello, 4 * kMaxChunk);
    ASSERT_LT(hello, 5 * kMaxChunk);
    Datagrams first = take(l.client);
    ASSERT_EQ(first.size(), 5u);
    for (const auto& d : first)
        EXPECT_EQ(d.size(), 1200u);
    ASSERT_EQ(make_server(l, first[0]), Error::Ok);
    deliver(l.server, first, l.now, l.server_error);
    deliver(l.client, take(l.server), l.now, l.client_error);
    run(l);
    expect_confirmed(l);
}

namespace {

// A client Initial sealed by hand with the Initial keys of `l`'s client:
// CRYPTO with `crypto` at offset 0, padded so the datagram is `size` bytes.
Datagram initial_of_size(Link& l, ByteSpan crypto, size_t size, uint64_t pn) {
    PacketKeys client_keys, server_keys;
    EXPECT_EQ(derive_initial_keys(span(kClientConnectionId), client_keys, server_keys), Error::Ok);
    ByteBuffer payload;
    EXPECT_EQ(crypto_frame_write(payload, 0, crypto), Error::Ok);
    // Header: 1 + 4 + 1 + 8 + 1 + 8 + 1 (empty token) + 2 (Length) + 1 (pn).
    const size_t header = 27;
    EXPECT_GT(size, header + payload.len + 16);
    const size_t pad = size - header - payload.len - 16;
    ByteBuffer b;
    uint64_t pn_offset;
    EXPECT_EQ(long_header_write(b, LongPacketType::Initial, l.client->peer_cid.span(),
                                l.client->local_cid.span(), ByteSpan(), 1, pn, payload.len + pad,
                                &pn_offset),
              Error::Ok);
    EXPECT_EQ(b.len, header);
    EXPECT_TRUE(buffer_append(b, payload.span()));
    EXPECT_TRUE(buffer_reserve(b, pad + 16));
    std::memset(b.data + b.len, 0, pad + 16);
    b.len += pad + 16;
    EXPECT_EQ(protect_packet(client_keys, pn, b.data, pn_offset, header, payload.len + pad, true),
              Error::Ok);
    packet_keys_clear(client_keys);
    packet_keys_clear(server_keys);
    return bytes(b.span());
}

} // namespace

TEST(QuicConnection, ServerDropsInitialsInDatagramsUnder1200Bytes) {
    QuicServerSetup ss;
    Link l;
    Datagrams first = client_hello(l, ss);
    ASSERT_EQ(make_server(l, first[0]), Error::Ok);
    const ByteSpan hello = l.client->spaces[0].crypto_out.data.span();
    Datagram small = initial_of_size(l, hello, 1199, 5);
    ASSERT_EQ(small.size(), 1199u);
    EXPECT_EQ(quic_receive_datagram(*l.server, span(small), l.now, {}), Error::Ok);
    EXPECT_TRUE(quic_awaits_client_hello(*l.server));
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
    Datagram full = initial_of_size(l, hello, 1200, 6);
    EXPECT_EQ(quic_receive_datagram(*l.server, span(full), l.now, {}), Error::Ok);
    EXPECT_FALSE(quic_awaits_client_hello(*l.server));
    EXPECT_GT(quic_outgoing_count(*l.server), 0u);
}

TEST(QuicConnection, CoalescedPacketsAreEachProcessed) {
    QuicServerSetup ss;
    struct Case {
        const char* name;
        bool spoil_first;   // the Initial fails decryption
        bool handshake_too; // a Handshake packet follows
    } cases[] = {
        {"Initial then Handshake", false, true},
        {"a broken Initial, then Handshake", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        // The Initial ACK, the ServerHello, the Handshake flight.
        Datagrams flight = server_first_flight(l, ss);
        ASSERT_EQ(flight.size(), 3u);
        ASSERT_EQ(long_type(flight[1]), 0);
        ASSERT_EQ(long_type(flight[2]), 2);
        Datagram both = flight[1];
        if (c.spoil_first) both[both.size() - 1] ^= 1;
        both.insert(both.end(), flight[2].begin(), flight[2].end());
        EXPECT_EQ(quic_receive_datagram(*l.client, span(both), l.now, {}), Error::Ok);
        // Without the ServerHello the Handshake packet has no keys: dropped.
        EXPECT_EQ(quic_handshake_complete(*l.client), !c.spoil_first);
        EXPECT_FALSE(quic_is_closed(*l.client));
        if (c.spoil_first) {
            // The ServerHello alone, then the Handshake packet again.
            deliver(l.client, {flight[1], flight[2]}, l.now, l.client_error);
            EXPECT_TRUE(quic_handshake_complete(*l.client));
        }
    }
    // A Handshake packet coalesced ahead of the Initial carrying the keys
    // for it is dropped; the Initial is still processed.
    Link l;
    Datagrams flight = server_first_flight(l, ss);
    Datagram both = flight[2];
    both.insert(both.end(), flight[1].begin(), flight[1].end());
    EXPECT_EQ(quic_receive_datagram(*l.client, span(both), l.now, {}), Error::Ok);
    EXPECT_TRUE(l.client->keys.handshake_recv.present);
    EXPECT_FALSE(quic_handshake_complete(*l.client));
}

TEST(QuicConnection, RetransmittedClientHelloIsNotFedTwice) {
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    const std::vector<uint8_t> hello = bytes(l.client->spaces[0].crypto_out.data.span());
    exchange_once(l);
    ASSERT_FALSE(quic_awaits_client_hello(*l.server));
    take(l.client); // the client's answers are lost
    const uint64_t flight = l.server->spaces[0].crypto_out.data.len;
    // The same CRYPTO bytes at offset 0 in a new Initial packet: not fed to
    // the handshake again (it writes no second ServerHello). The packet is
    // acknowledged, and since it shows that our ServerHello did not arrive,
    // that goes again at once (RFC 9002 §6.2.3).
    const uint64_t pn = l.server->spaces[0].next_pn;
    Datagram again = initial_of_size(l, span(hello), 1200, 9);
    EXPECT_EQ(quic_receive_datagram(*l.server, span(again), l.now, {}), Error::Ok);
    EXPECT_FALSE(quic_is_closed(*l.server));
    EXPECT_EQ(l.server->spaces[0].crypto_in.contiguous, hello.size());
    EXPECT_EQ(l.server->spaces[0].crypto_out.data.len, flight);
    Datagrams out = take(l.server);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(l.server->spaces[0].next_pn, pn + 2);
    EXPECT_LT(out[0].size(), out[1].size()); // the ACK, then the ServerHello
    EXPECT_EQ(l.server->early_handshake_resends, 1u);
}

TEST(QuicConnection, ClientParametersMustNameTheConnectionIdOfItsPackets) {
    // The client's Initial carries another SCID than its
    // initial_source_connection_id: TRANSPORT_PARAMETER_ERROR (RFC 9000 §7.3).
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    take(l.client);
    connection_id_assign(l.client->local_cid, span(Datagram(8, 0x77)));
    crypto_send_requeue_all(l.client->spaces[0].crypto_out);
    ASSERT_EQ(quic_send_pending_crypto(*l.client, PacketSpace::Initial), Error::Ok);
    Datagrams first = take(l.client);
    ASSERT_EQ(make_server(l, first[0]), Error::Ok);
    expect_close(l.server, first[0], l.now, Error::TransportParameterError, l.client, 0x08);
}
