// What a connection gives back once its handshake is confirmed and once it
// is idle (quic_release_idle), and that every later step still works
// without it: session tickets, NEW_TOKEN, key updates, connection IDs,
// CONNECTION_CLOSE.
#include "tests/cpp/quic/connection_harness.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velk;
using namespace velk_test;

namespace {

// Brings a client and server pair to a confirmed handshake, then checks which memory and secrets
// each side has dropped and which it must keep. The first test looks at confirmation alone, the
// second at the buffers after quic_release_idle, and the third runs one later operation per table
// row on a fresh, released pair. The helpers here hold the shared steps: wiped secrets are
// recognised by their zero bytes, freed buffers by their null pointers.
bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Works for either role, since both keep the same three parts. The last two checks go the other
// way: the resumption secret must survive, because session tickets sent later derive their PSK
// from it.
void expect_handshake_state_gone(const HandshakeIo& io, const TranscriptHash& t,
                                 const KeySchedule& ks) {
    for (int i = 0; i < 2; i++) { // Initial and Handshake levels
        EXPECT_EQ(io.partial[i].data, nullptr);
        EXPECT_EQ(io.to_send[i].data, nullptr);
    }
    EXPECT_EQ(t.state.ctx, nullptr);
    EXPECT_TRUE(all_zero(ks.handshake_secret, sizeof ks.handshake_secret));
    EXPECT_TRUE(all_zero(ks.master_secret, sizeof ks.master_secret));
    EXPECT_TRUE(all_zero(ks.client_handshake_traffic_secret, 32));
    EXPECT_TRUE(all_zero(ks.server_application_traffic_secret, 32));
    EXPECT_TRUE(ks.resumption_present);
    EXPECT_FALSE(all_zero(ks.resumption_master_secret, 32));
}

// Confirms a pair and lets both sides go idle.
void confirm_idle(Link& l) {
    confirm(l);
    // Has to come before the release: a connection that still has datagrams queued releases
    // nothing, as IdleConnectionHoldsNoBuffers checks.
    run(l);
    expect_confirmed(l);
    quic_release_idle(*l.client);
    quic_release_idle(*l.server);
}

} // namespace

// quic_release_idle is not called here, so the handshake state must already be gone through
// confirmation itself.
TEST(IdleRelease, ConfirmationDropsHandshakeOnlyState) {
    Link l;
    confirm(l);
    run(l);
    expect_confirmed(l);
    expect_handshake_state_gone(l.server->server_hs->io, l.server->server_hs->transcript,
                                l.server->server_hs->ks);
    expect_handshake_state_gone(l.client->client_hs->io, l.client->client_hs->transcript,
                                l.client->client_hs->ks);
    // The ephemeral key is checked on the client and the Finished hash on the server, outside the
    // helper, because they are read from role-specific state.
    EXPECT_EQ(l.client->client_hs->ephemeral_key.pkey, nullptr);
    EXPECT_TRUE(all_zero(l.server->server_hs->server_finished_hash, 32));
    // What the accessors read stays.
    EXPECT_TRUE(span_eq(quic_alpn(*l.server), "h3"));
    EXPECT_TRUE(span_eq(quic_alpn(*l.client), "h3"));
}

TEST(IdleRelease, IdleConnectionHoldsNoBuffers) {
    Link l;
    confirm_idle(l);
    for (QuicConnection* c : {l.client, l.server}) {
        EXPECT_EQ(c->out.bytes.data, nullptr);
        EXPECT_EQ(c->out.entries.data, nullptr);
        EXPECT_EQ(c->rx_scratch.data, nullptr);
        EXPECT_EQ(c->tx_scratch.data, nullptr);
        for (const QuicSpace& s : c->spaces) {
            // A space that still has sent-packet records may keep its array, so only empty ones
            // must have given it up.
            if (s.sent.len == 0) {
                EXPECT_EQ(s.sent.items, nullptr);
            }
        }
    }
    // With datagrams queued nothing is released.
    ASSERT_EQ(quic_send_new_token(*l.server, ByteSpan("t", 1)), Error::Ok);
    // Without this check, the same one after the release could not show that the queue was left
    // alone. The delivery below then shows that the queued bytes are still intact.
    ASSERT_GT(quic_outgoing_count(*l.server), 0u);
    quic_release_idle(*l.server);
    ASSERT_GT(quic_outgoing_count(*l.server), 0u);
    deliver(l.client, take(l.server), l.now, l.client_error);
    EXPECT_EQ(l.client_error, Error::Ok);
    EXPECT_EQ(quic_validation_token_count(*l.client), 1u);
}

// Each later step on a confirmed pair released while idle, released again
// between its rounds.
struct AfterRelease {
    const char* name;
    std::function<void(Link&)> step;
};

TEST(IdleRelease, LaterStepsStillWork) {
    const AfterRelease cases[] = {
        {"session ticket",
         [](Link& l) {
             TicketToSend t;
             const std::string ticket = "idle-ticket";
             t.ticket = span(ticket);
             t.lifetime = 3600;
             // Filled in by the send call with the server's PSK, for comparison with the one the
             // client stores.
             uint8_t psk[32];
             ASSERT_EQ(quic_send_session_ticket(*l.server, t, psk), Error::Ok);
             deliver(l.client, take(l.server), l.now, l.client_error);
             ASSERT_EQ(l.client_error, Error::Ok);
             const ReceivedTickets* got = quic_received_tickets(*l.client);
             ASSERT_EQ(got->count, 1u);
             ASSERT_TRUE(got->entries[0].has_psk);
             // Both sides derived the same PSK from the resumption secret
             // they kept.
             EXPECT_EQ(bytes(ByteSpan(got->entries[0].psk, 32)), bytes(ByteSpan(psk, 32)));
         }},
        {"new token",
         [](Link& l) {
             ASSERT_EQ(quic_send_new_token(*l.server, ByteSpan("tok", 3)), Error::Ok);
             run(l);
             EXPECT_EQ(quic_validation_token_count(*l.client), 1u);
         }},
        {"key update",
         [](Link& l) {
             ASSERT_EQ(quic_request_key_update(*l.server), Error::Ok);
             // The PING is sealed after the request, so it carries the new phase. Opening it moves
             // the client's receive phase from false to true.
             Datagram ping = craft(l.server, PacketSpace::Application, {0x01});
             ASSERT_EQ(quic_receive_datagram(*l.client, span(ping), l.now, {}), Error::Ok);
             EXPECT_TRUE(l.client->keys.one_rtt.recv_phase);
             run(l);
             quic_release_idle(*l.server);
             // The second update starts after another release, so the release must leave what is
             // needed to derive the next key generation.
             EXPECT_EQ(quic_request_key_update(*l.server), Error::Ok);
         }},
        {"connection id",
         [](Link& l) {
             const Datagram cid(8, 0x5a), token(16, 0x77);
             ASSERT_EQ(quic_issue_connection_id(*l.server, 1, span(cid), span(token), 0),
                       Error::Ok);
             ASSERT_EQ(quic_flush(*l.server), Error::Ok); // NEW_CONNECTION_ID
             run(l);
             EXPECT_EQ(l.client->peer_cid_count, 1u);
         }},
        {"close",
         [](Link& l) {
             ASSERT_EQ(quic_close(*l.server, true, 7, ByteSpan("bye", 3)), Error::Ok);
             deliver(l.client, take(l.server), l.now, l.client_error);
             const QuicPeerClose* pc = quic_peer_close(*l.client);
             // Must be an ASSERT, because the next line dereferences the pointer.
             ASSERT_NE(pc, nullptr);
             EXPECT_EQ(pc->error_code, 7u);
         }},
    };
    for (const AfterRelease& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own pair: the steps expect exact counts, such as one ticket or one
        // connection ID, and one of them closes the connection.
        Link l;
        confirm_idle(l);
        // A failed ASSERT inside a step returns only from its lambda, so the error checks below
        // and the remaining cases still run.
        c.step(l);
        EXPECT_EQ(l.client_error, Error::Ok);
        EXPECT_EQ(l.server_error, Error::Ok);
    }
}
