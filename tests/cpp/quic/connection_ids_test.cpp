// Connection IDs after the handshake: the IDs a server issues, which the
// client then addresses and retires; the IDs a peer issues to us, the
// retirements we owe for them and the limits on both.
#include "tests/cpp/quic/connection_harness.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

namespace {

const std::vector<uint8_t> kToken(16, 0x5a);

std::vector<uint8_t> id_of(uint8_t b, size_t n = 8) {
    return std::vector<uint8_t>(n, b);
}

Error issue(QuicConnection* c, uint64_t seq, const std::vector<uint8_t>& id, uint64_t rpt = 0) {
    return quic_issue_connection_id(*c, seq, span(id), span(kToken), rpt);
}

std::vector<uint8_t> new_cid_frame(uint64_t seq, uint64_t rpt, const std::vector<uint8_t>& id,
                                   uint8_t token_byte = 0x11) {
    static std::vector<uint8_t> token;
    token.assign(16, token_byte);
    Frame f;
    f.kind = FrameKind::NewConnectionId;
    f.value = seq;
    f.retire_prior_to = rpt;
    f.data = span(id);
    f.reset_token = span(token);
    return frame_bytes(f);
}

std::vector<uint8_t> retire_frame(uint64_t seq) {
    Frame f;
    f.kind = FrameKind::RetireConnectionId;
    f.value = seq;
    return frame_bytes(f);
}

// Our sequence numbers the peer may address, in order.
std::vector<uint64_t> local_sequences(const QuicConnection& c) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < quic_local_id_count(c); i++)
        out.push_back(quic_local_id_at(c, i).sequence);
    return out;
}

// Two PING packets from the client to whatever ID it addresses now,
// delivered; whether the server took them (two ack-eliciting packets are
// acknowledged at once).
bool server_takes_pings(Link& l) {
    take(l.server);
    for (int i = 0; i < 2; i++) {
        Datagram d = craft(l.client, PacketSpace::Application, {0x01});
        EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok);
    }
    return !take(l.server).empty();
}

// The client switches to the server's ID `seq`; whether the server takes
// its PINGs.
bool server_takes_ping_to(Link& l, uint64_t seq) {
    EXPECT_EQ(quic_use_peer_connection_id(*l.client, seq), Error::Ok);
    return server_takes_pings(l);
}

} // namespace

TEST(ConnectionIds, IssuedIdsAreAnnouncedMatchedAndRetired) {
    Link l;
    confirm(l);
    const uint64_t gen = quic_connection_id_generation(*l.server);
    ASSERT_EQ(issue(l.server, 1, id_of(0xA1)), Error::Ok);
    EXPECT_EQ(quic_connection_id_generation(*l.server), gen + 1);
    EXPECT_EQ(local_sequences(*l.server), (std::vector<uint64_t>{0, 1}));
    // NEW_CONNECTION_ID leaves with the flush; the client learns the ID.
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    run(l);
    ASSERT_EQ(l.client->peer_cid_count, 1u);
    EXPECT_TRUE(span_eq(l.client->peer_cids[0].cid.span(), span(id_of(0xA1))));
    // Both IDs reach the server.
    EXPECT_TRUE(server_takes_ping_to(l, 1));
    // Retiring sequence 0 in a packet addressed to 1: the initial ID stops
    // matching; a second retirement of it changes nothing.
    for (int round = 0; round < 2; round++) {
        Datagram d = craft(l.client, PacketSpace::Application, retire_frame(0));
        ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok);
        EXPECT_EQ(quic_connection_id_generation(*l.server), gen + 2);
    }
    EXPECT_EQ(local_sequences(*l.server), (std::vector<uint64_t>{1}));
    connection_id_assign(l.client->peer_cid, l.server->local_cid.span()); // the retired ID
    EXPECT_FALSE(server_takes_pings(l));
    EXPECT_FALSE(quic_is_closed(*l.server));
}

TEST(ConnectionIds, IssuingIsRefusedWithoutChange) {
    struct Case {
        const char* name;
        uint64_t seq, rpt;
        std::vector<uint8_t> id;
        size_t token_len;
    };
    Link l;
    confirm(l);
    ASSERT_EQ(issue(l.server, 1, id_of(0xA1)), Error::Ok); // the client allows 2 active
    const std::vector<uint8_t> initial = bytes(l.server->local_cid.span());
    const Case cases[] = {
        {"sequence 0", 0, 0, id_of(0xB0), 16},
        {"sequence 1 again", 1, 0, id_of(0xB1), 16},
        {"below the highest issued", 1, 1, id_of(0xB2), 16},
        {"below retire_prior_to", 3, 4, id_of(0xB3), 16},
        {"the initial ID", 2, 1, initial, 16},
        {"an issued ID", 2, 1, id_of(0xA1), 16},
        {"a prefix of an issued ID", 2, 1, id_of(0xA1, 4), 16},
        {"an issued ID and more", 2, 1, id_of(0xA1, 12), 16},
        {"three active with retire_prior_to 0", 2, 0, id_of(0xB4), 16},
        {"empty ID", 2, 1, {}, 16},
        {"21-byte ID", 2, 1, id_of(0xB5, 21), 16},
        {"15-byte token", 2, 1, id_of(0xB6), 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> token(c.token_len, 0x77);
        EXPECT_EQ(quic_issue_connection_id(*l.server, c.seq, span(c.id), span(token), c.rpt),
                  Error::LocalProtocol);
        EXPECT_EQ(local_sequences(*l.server), (std::vector<uint64_t>{0, 1}));
        EXPECT_EQ(quic_connection_id_generation(*l.server), 1u);
    }
    // Asking the peer to retire sequence 0 leaves room for sequence 2.
    EXPECT_EQ(issue(l.server, 2, id_of(0xB4), 1), Error::Ok);
}

TEST(ConnectionIds, RetirementsThatCloseTheConnection) {
    const CloseCase cases[] = {
        {"the ID the packet was addressed to", retire_frame(0), Error::ProtocolViolation, 0x0A},
        {"above every sequence issued", retire_frame(2), Error::ProtocolViolation, 0x0A},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        confirm(l);
        ASSERT_EQ(issue(l.server, 1, id_of(0xA1)), Error::Ok);
        expect_close(l.server, craft(l.client, PacketSpace::Application, c.payload), l.now, c.want,
                     l.client, c.code);
    }
}

TEST(ConnectionIds, PeerIdsBeyondTheLimitsClose) {
    // The client allows 2 active IDs (the handshake's and one more) and owes
    // at most 4 retirements.
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> frames; // each in its own packet
        size_t closes_at;
    };
    const Case cases[] = {
        {"a third active ID",
         {new_cid_frame(1, 0, id_of(0xD1)), new_cid_frame(2, 0, id_of(0xD2))},
         1},
        {"five retirements owed",
         {new_cid_frame(1, 0, id_of(0xD1)), new_cid_frame(2, 1, id_of(0xD2)),
          new_cid_frame(3, 2, id_of(0xD3)), new_cid_frame(4, 3, id_of(0xD4)),
          new_cid_frame(5, 4, id_of(0xD5)), new_cid_frame(6, 5, id_of(0xD6))},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        confirm(l);
        for (size_t i = 0; i < c.frames.size(); i++) {
            Datagram d = craft(l.server, PacketSpace::Application, c.frames[i]);
            if (i < c.closes_at) {
                // The retirements go out; their acknowledgements never come back.
                ASSERT_EQ(quic_receive_datagram(*l.client, span(d), l.now, {}), Error::Ok);
                take(l.client);
                continue;
            }
            // (The close goes to IDs the server never issued: only the
            // client's record shows it.)
            EXPECT_EQ(quic_receive_datagram(*l.client, span(d), l.now, {}),
                      Error::ConnectionIdLimitError);
            EXPECT_TRUE(quic_is_closed(*l.client));
            const QuicLocalClose* close = quic_local_close(*l.client);
            ASSERT_NE(close, nullptr);
            EXPECT_EQ(close->error_code, 0x09u);
            EXPECT_FALSE(take(l.client).empty());
            break;
        }
    }
}

TEST(ConnectionIds, LostFramesAreSentAgainUntilAcknowledged) {
    // The first packet carrying each frame is lost; probe timeouts send it
    // again until the peer has it and acknowledges it.
    struct Case {
        const char* name;
        bool retirement; // else NEW_CONNECTION_ID
    };
    for (const Case& c : {Case{"NEW_CONNECTION_ID", false}, Case{"RETIRE_CONNECTION_ID", true}}) {
        SCOPED_TRACE(c.name);
        Link l;
        confirm(l);
        // Sequence 1 replaces the server's handshake ID when the client is to
        // retire it (RETIRE_CONNECTION_ID 0 is then owed).
        ASSERT_EQ(issue(l.server, 1, id_of(0xA1), c.retirement ? 1 : 0), Error::Ok);
        ASSERT_EQ(quic_flush(*l.server), Error::Ok);
        QuicConnection* sender = l.server;
        if (c.retirement) {
            Error e = Error::Ok;
            deliver(l.client, take(l.server), l.now, e);
            ASSERT_EQ(e, Error::Ok);
            EXPECT_EQ(l.client->peer_cid_sequence, 1u);
            ASSERT_EQ(quic_flush(*l.client), Error::Ok);
            ASSERT_EQ(l.client->owed_retirement_count, 1u);
            EXPECT_TRUE(l.client->owed_retirements[0].sent);
            sender = l.client;
        }
        ASSERT_FALSE(take(sender).empty()); // lost
        auto done = [&] {
            return c.retirement ? l.client->owed_retirement_count == 0
                                : l.server->local_ids[0].frame == ControlFrameState::Acked;
        };
        for (int i = 0; i < 8 && !done(); i++) {
            uint64_t at = 0;
            ASSERT_TRUE(quic_next_timeout(*sender, &at));
            l.now = at;
            ASSERT_EQ(quic_handle_timeout(*sender, l.now), Error::Ok);
            run(l);
        }
        EXPECT_TRUE(done());
        ASSERT_EQ(l.client->peer_cid_count, 1u);
        EXPECT_EQ(l.client->peer_cids[0].sequence, 1u);
        const std::vector<uint64_t> left =
            c.retirement ? std::vector<uint64_t>{1} : std::vector<uint64_t>{0, 1};
        EXPECT_EQ(local_sequences(*l.server), left);
        expect_confirmed(l);
    }
}

TEST(ConnectionIds, UsePeerConnectionIdNeedsAStoredUnretiredSequence) {
    Link l;
    confirm(l);
    Datagram d = craft(l.server, PacketSpace::Application, new_cid_frame(2, 1, id_of(0xD2)));
    ASSERT_EQ(quic_receive_datagram(*l.client, span(d), l.now, {}), Error::Ok);
    for (uint64_t seq : {0u, 1u, 3u})
        EXPECT_EQ(quic_use_peer_connection_id(*l.client, seq), Error::LocalProtocol) << seq;
    EXPECT_EQ(quic_use_peer_connection_id(*l.client, 2), Error::Ok);
    EXPECT_TRUE(span_eq(l.client->peer_cid.span(), span(id_of(0xD2))));
}

TEST(ConnectionIds, PeerIdsBeyondWhatIsKeptAreRetiredAtOnce) {
    // The client allows 16 active IDs but keeps 8: the ninth is given back
    // with RETIRE_CONNECTION_ID, not forgotten.
    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    ByteBuffer params;
    TransportParameterSet tp = transport_parameters_defaults(false);
    ASSERT_TRUE(tp_set_integer(tp, kTpActiveConnectionIdLimit, 16));
    ASSERT_EQ(encode_transport_parameters(tp, params), Error::Ok);
    cs.tls.params = bytes(params.span());
    Link l;
    open(l, ss, cs);
    run(l);
    expect_confirmed(l);
    for (uint64_t seq = 1; seq <= kMaxPeerConnectionIds + 1; seq++) {
        Datagram d = craft(l.server, PacketSpace::Application,
                           new_cid_frame(seq, 0, id_of(uint8_t(0xD0 + seq))));
        ASSERT_EQ(quic_receive_datagram(*l.client, span(d), l.now, {}), Error::Ok);
    }
    EXPECT_EQ(l.client->peer_cid_count, kMaxPeerConnectionIds);
    ASSERT_EQ(l.client->owed_retirement_count, 1u);
    EXPECT_EQ(l.client->owed_retirements[0].sequence, kMaxPeerConnectionIds + 1);
    EXPECT_FALSE(quic_is_closed(*l.client));
}

TEST(ConnectionIds, OnlyActivePeerIdsResetTheConnection) {
    // The reset token of the server's handshake ID (its transport parameter)
    // counts until that ID is retired; a new ID's token counts from its
    // arrival.
    struct Case {
        const char* name;
        bool handshake_token; // else the new ID's
        uint64_t retire_prior_to;
        bool resets;
    };
    const Case cases[] = {
        {"handshake ID in use", true, 0, true},
        {"handshake ID retired", true, 1, false},
        {"new ID", false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuicServerSetup ss;
        ByteBuffer params;
        ASSERT_EQ(encode_transport_parameters(transport_parameters_defaults(true), params),
                  Error::Ok);
        ASSERT_EQ(append_transport_parameter(params, kTpStatelessResetToken,
                                             span(std::vector<uint8_t>(16, 0x7b))),
                  Error::Ok);
        ss.tls.params = bytes(params.span());
        Link l;
        confirm(l, ss);
        Datagram d = craft(l.server, PacketSpace::Application,
                           new_cid_frame(1, c.retire_prior_to, id_of(0xD1), 0x66));
        ASSERT_EQ(quic_receive_datagram(*l.client, span(d), l.now, {}), Error::Ok);
        take(l.client);
        ASSERT_TRUE(tp_has(l.client->peer_params, kTpStatelessResetToken));
        Datagram reset(40, 0x41);
        const std::vector<uint8_t> token(16, c.handshake_token ? 0x7b : 0x66);
        std::copy(token.begin(), token.end(), reset.end() - 16);
        ASSERT_EQ(quic_receive_datagram(*l.client, span(reset), l.now, {}), Error::Ok);
        EXPECT_EQ(quic_is_closed(*l.client), c.resets);
    }
}

TEST(ConnectionIds, AServerAnswersItsClientsNewIdWithANewOneOnce) {
    // Both sides allow 3 active IDs and issue two each. The client moves to
    // the server's sequence 1: the server moves to the client's sequence 1,
    // and the client does not answer that in turn.
    auto with_limit = [](bool server) {
        ByteBuffer params;
        TransportParameterSet tp = transport_parameters_defaults(server);
        EXPECT_TRUE(tp_set_integer(tp, kTpActiveConnectionIdLimit, 3));
        EXPECT_EQ(encode_transport_parameters(tp, params), Error::Ok);
        return bytes(params.span());
    };
    QuicServerSetup ss;
    ss.tls.params = with_limit(true);
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.params = with_limit(false);
    Link l;
    open(l, ss, cs);
    run(l);
    expect_confirmed(l);
    for (uint64_t seq : {1u, 2u}) {
        ASSERT_EQ(issue(l.server, seq, id_of(uint8_t(0xA0 + seq))), Error::Ok);
        ASSERT_EQ(issue(l.client, seq, id_of(uint8_t(0xE0 + seq))), Error::Ok);
    }
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    run(l);
    ASSERT_EQ(quic_use_peer_connection_id(*l.client, 1), Error::Ok);
    Datagram d = craft(l.client, PacketSpace::Application, {0x01});
    Error e = Error::Ok;
    deliver(l.server, {d}, l.now, e);
    ASSERT_EQ(e, Error::Ok);
    run(l);
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    run(l);
    EXPECT_EQ(l.server->peer_cid_sequence, 1u);
    EXPECT_EQ(l.client->peer_cid_sequence, 1u);
    expect_confirmed(l);
}
