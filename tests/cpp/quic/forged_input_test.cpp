// Malformed and forged input: every datagram of a recorded handshake,
// truncated and with bits flipped, handed to the side that receives it at
// the point where it arrives; then the genuine datagrams must still complete
// the handshake (bad input is dropped and loses nothing). Also wrong
// connection IDs, packets for discarded spaces, CRYPTO beyond the window,
// and datagrams of 1 and of 65535 bytes.
#include "tests/cpp/quic/connection_harness.h"
#include "tests/cpp/quic/rfc9001_vectors.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

namespace {

// The server's connection ID differs from the client's, so that no forged
// packet can pass for a Version Negotiation answering the client.
QuicServerSetup setup() {
    QuicServerSetup ss;
    ss.server_connection_id = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e};
    return ss;
}

struct Recording {
    Datagrams client_sent, server_sent;
    Recording() {
        Link l;
        QuicServerSetup ss = setup();
        open(l, ss, client_pinned_to(ss));
        run(l);
        expect_confirmed(l);
        client_sent = l.client_sent;
        server_sent = l.server_sent;
    }
};

const Recording& recording() {
    static Recording r;
    return r;
}

// The server made from the recorded first datagram, fed recorded datagrams
// 0..k-1, then `forged`, then the rest: must end confirmed.
void server_survives(size_t k, const Datagram& forged, const std::string& what) {
    const Recording& r = recording();
    Link l;
    QuicServerSetup ss = setup();
    l.server_setup = ss;
    build_server_config(ss.tls, l.config);
    ASSERT_EQ(make_server(l, r.client_sent[0]), Error::Ok);
    for (size_t i = 0; i < r.client_sent.size(); i++) {
        if (i == k) {
            EXPECT_EQ(quic_receive_datagram(*l.server, span(forged), l.now, {}), Error::Ok) << what;
            ASSERT_FALSE(quic_is_closed(*l.server)) << what;
        }
        ASSERT_EQ(quic_receive_datagram(*l.server, span(r.client_sent[i]), l.now, {}), Error::Ok)
            << what;
    }
    EXPECT_TRUE(quic_handshake_confirmed(*l.server)) << what;
    EXPECT_FALSE(quic_is_closed(*l.server)) << what;
}

// A fresh client fed recorded server datagrams with `forged` before number k.
void client_survives(size_t k, const Datagram& forged, const std::string& what) {
    const Recording& r = recording();
    Link l;
    QuicServerSetup ss = setup();
    open(l, ss, client_pinned_to(ss));
    for (size_t i = 0; i < r.server_sent.size(); i++) {
        if (i == k) {
            EXPECT_EQ(quic_receive_datagram(*l.client, span(forged), l.now, {}), Error::Ok) << what;
            ASSERT_FALSE(quic_is_closed(*l.client)) << what;
        }
        ASSERT_EQ(quic_receive_datagram(*l.client, span(r.server_sent[i]), l.now, {}), Error::Ok)
            << what;
    }
    EXPECT_TRUE(quic_handshake_confirmed(*l.client)) << what;
}

// Truncations (every length up to 64 bytes, then every 17th) and single
// bit flips (every bit of the first 48 bytes, then one bit of every 11th byte).
std::vector<std::pair<Datagram, std::string>> mutations(const Datagram& d) {
    std::vector<std::pair<Datagram, std::string>> out;
    for (size_t n = 0; n < d.size(); n += n < 64 ? 1 : 17)
        out.push_back({Datagram(d.begin(), d.begin() + long(n)), "cut at " + std::to_string(n)});
    for (size_t i = 0; i < d.size(); i += i < 48 ? 1 : 11) {
        for (int bit = 0; bit < 8; bit++) {
            if (i >= 48 && bit != int(i % 8)) continue;
            Datagram m = d;
            m[i] ^= uint8_t(1 << bit);
            out.push_back({m, "bit " + std::to_string(bit) + " of byte " + std::to_string(i)});
        }
    }
    return out;
}

} // namespace

TEST(ForgedInput, EveryClientDatagramTruncatedOrFlippedIsDropped) {
    const Recording& r = recording();
    ASSERT_GE(r.client_sent.size(), 4u); // Initial, Initial ACK, Handshake, 1-RTT
    for (size_t k = 0; k < r.client_sent.size(); k++)
        for (const auto& [m, what] : mutations(r.client_sent[k]))
            server_survives(k, m, "client datagram " + std::to_string(k) + ", " + what);
}

TEST(ForgedInput, EveryServerDatagramTruncatedOrFlippedIsDropped) {
    const Recording& r = recording();
    ASSERT_GE(r.server_sent.size(), 4u); // Initial, Handshake, Initial ACK, 1-RTT
    for (size_t k = 0; k < r.server_sent.size(); k++)
        for (const auto& [m, what] : mutations(r.server_sent[k]))
            client_survives(k, m, "server datagram " + std::to_string(k) + ", " + what);
}

TEST(ForgedInput, TinyHugeAndGarbageDatagrams) {
    const Recording& r = recording();
    std::vector<std::pair<Datagram, std::string>> cases = {
        {{}, "empty"},
        {{0x00}, "one zero byte"},
        {{0x40}, "one short-header byte"},
        {{0xC0}, "one long-header byte"},
        {{0xFF}, "one 0xff byte"},
        {Datagram(65535, 0x00), "65535 zero bytes"},
        {Datagram(65535, 0x4F), "65535 bytes of a short header"},
        {Datagram(65535, 0xFF), "65535 bytes of a long header"},
    };
    // A genuine Initial followed by junk up to 65535 bytes: processed, the
    // junk dropped.
    Datagram padded = r.client_sent[0];
    padded.resize(65535, 0xC3);
    for (const auto& [d, what] : cases) {
        server_survives(1, d, what);
        client_survives(1, d, what);
    }
    Link l;
    QuicServerSetup ss = setup();
    l.server_setup = ss;
    build_server_config(ss.tls, l.config);
    ASSERT_EQ(make_server(l, padded), Error::Ok);
    ASSERT_EQ(quic_receive_datagram(*l.server, span(padded), l.now, {}), Error::Ok);
    EXPECT_FALSE(quic_awaits_client_hello(*l.server));
    // And a server cannot be made from nonsense.
    QuicConnection* c = nullptr;
    QuicServerConfig sc;
    sc.tls = &l.config;
    EXPECT_EQ(quic_server_create(sc, ByteSpan(), 0, &c), Error::Dropped);
    EXPECT_EQ(quic_server_create(sc, span(Datagram{0x40, 1, 2}), 0, &c), Error::Dropped);
    EXPECT_EQ(quic_server_create(sc, span(Datagram{0xC0, 0, 0}), 0, &c), Error::Malformed);
    Datagram v2 = r.client_sent[0];
    v2[4] = 2;
    EXPECT_EQ(quic_server_create(sc, span(v2), 0, &c), Error::Malformed);
    Datagram hs = r.client_sent[0];
    hs[0] = 0xE0; // a Handshake packet
    EXPECT_EQ(quic_server_create(sc, span(hs), 0, &c), Error::Dropped);
    EXPECT_EQ(c, nullptr);
    sc.tls = nullptr;
    EXPECT_EQ(quic_server_create(sc, span(r.client_sent[0]), 0, &c), Error::ProtocolViolation);
}

TEST(ForgedInput, WrongConnectionIdsAreDropped) {
    struct Case {
        const char* name;
        std::function<void(QuicConnection&)> spoil;
        PacketSpace space;
    } cases[] = {
        {"1-RTT to an unknown ID",
         [](QuicConnection& c) { connection_id_assign(c.peer_cid, span(Datagram(6, 9))); },
         PacketSpace::Application},
        {"1-RTT to a shorter ID",
         [](QuicConnection& c) { connection_id_assign(c.peer_cid, span(Datagram(3, 0x5e))); },
         PacketSpace::Application},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        confirm(l, setup());
        c.spoil(*l.client);
        Datagram d = craft(l.client, c.space, {0x01});
        EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok);
        EXPECT_EQ(quic_outgoing_count(*l.server), 0u); // not acknowledged
        EXPECT_FALSE(quic_is_closed(*l.server));
    }
    // Long headers: an Initial to another DCID, or from another SCID.
    for (int which = 0; which < 2; which++) {
        Link l;
        QuicServerSetup ss = setup();
        Datagrams first = client_hello(l, ss);
        ASSERT_EQ(make_server(l, first[0]), Error::Ok);
        if (which == 0)
            connection_id_assign(l.client->peer_cid, span(Datagram(8, 7)));
        else
            connection_id_assign(l.client->local_cid, span(Datagram(8, 7)));
        Datagram d = craft(l.client, PacketSpace::Initial, {0x01});
        EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok) << which;
        EXPECT_EQ(quic_outgoing_count(*l.server), 0u) << which;
        EXPECT_TRUE(quic_awaits_client_hello(*l.server));
    }
}

TEST(ForgedInput, PacketsForDiscardedSpacesAreDropped) {
    const Recording& r = recording();
    Link l;
    confirm(l, setup());
    for (const auto& d : r.client_sent) {
        if (long_type(d) < 0) continue; // the Initial and Handshake datagrams
        EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok);
    }
    for (const auto& d : r.server_sent) {
        if (long_type(d) < 0) continue;
        EXPECT_EQ(quic_receive_datagram(*l.client, span(d), l.now, {}), Error::Ok);
    }
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
    expect_confirmed(l);
}

TEST(ForgedInput, CryptoOffsetsOutOfBounds) {
    const CloseCase cases[] = {
        // Offset 2^62 - 2, one byte: valid encoding, far beyond the window.
        {"beyond the window",
         {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0xAA},
         Error::CryptoBufferExceeded,
         0x0D},
        // Offset + length reaching 2^62: a frame encoding error.
        {"end at 2^62",
         {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xAA},
         Error::ProtocolViolation,
         0x0A},
        {"just past the window",
         {0x06, 0x80, 0x01, 0x00, 0x00, 0x01, 0xAA},
         Error::CryptoBufferExceeded,
         0x0D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        QuicServerSetup ss = setup();
        Datagrams first = client_hello(l, ss);
        ASSERT_EQ(make_server(l, first[0]), Error::Ok);
        Datagram d = craft(l.client, PacketSpace::Initial, c.payload);
        // The close goes out in an Initial packet, which the client reads.
        expect_close(l.server, d, l.now, c.want, l.client, c.code);
    }
    // Many separate pieces ahead of the contiguous offset: buffering stays
    // within the window and 32 held ranges, then the connection closes.
    Link l;
    QuicServerSetup ss = setup();
    Datagrams first = client_hello(l, ss);
    ASSERT_EQ(make_server(l, first[0]), Error::Ok);
    Error e = Error::Ok;
    for (uint64_t i = 0; i < 40 && ok(e); i++) {
        ByteBuffer b;
        ASSERT_EQ(crypto_frame_write(b, 100 + 2 * i, ByteSpan("x", 1)), Error::Ok);
        Datagram d = craft(l.client, PacketSpace::Initial, bytes(b.span()));
        e = quic_receive_datagram(*l.server, span(d), l.now, {});
        take(l.server);
    }
    EXPECT_EQ(e, Error::CryptoBufferExceeded);
    ASSERT_NE(l.server->spaces[0].crypto_in.held, nullptr);
    EXPECT_LE(l.server->spaces[0].crypto_in.held->count, kRangeSetCapacity);
}

TEST(ForeignInput, TheClientInitialOfRfc9001AppendixA) {
    // Built by others: our server opens it and reads its ClientHello, whose
    // initial_source_connection_id (8394c8f03e515708) is not the packet's
    // empty SCID, so it closes with TRANSPORT_PARAMETER_ERROR (RFC 9000 §7.3)
    // in an Initial the sample's client could open.
    using namespace velk_test::rfc9001;
    const Datagram initial = unhex(kClientProtected);
    ASSERT_EQ(initial.size(), 1200u);
    ServerTlsConfig config;
    build_server_config(ServerSetup(), config);
    QuicServerConfig sc;
    sc.tls = &config;
    QuicConnection* server = nullptr;
    ASSERT_EQ(quic_server_create(sc, span(initial), 0, &server), Error::Ok);
    EXPECT_EQ(quic_receive_datagram(*server, span(initial), 0, {}), Error::TransportParameterError);
    ASSERT_EQ(quic_outgoing_count(*server), 1u);
    const Datagram close = bytes(quic_outgoing_at(*server, 0).data);
    LongHeader h;
    ASSERT_EQ(long_header_read(span(close), &h), Error::Ok);
    EXPECT_EQ(h.type, LongPacketType::Initial);
    EXPECT_TRUE(h.dcid.empty());
    EXPECT_EQ(hex(h.scid), kDcid);
    PacketKeys client_keys, server_keys;
    ASSERT_EQ(derive_initial_keys(span(unhex(kDcid)), client_keys, server_keys), Error::Ok);
    Datagram out(close.size());
    OpenedPacket op;
    ASSERT_EQ(open_packet(server_keys, close.data(), close.size(), h.pn_offset, true,
                          PhaseCheck::Any, PnReceiveState{}, out.data(), op),
              Error::Ok);
    Frame f;
    uint64_t pos = 0;
    ASSERT_EQ(
        frame_next(ByteSpan(op.plaintext, op.plaintext_len), &pos, PacketKind::Initial, false, &f),
        Error::Ok);
    EXPECT_EQ(f.kind, FrameKind::ConnectionClose);
    EXPECT_EQ(f.error_code, 0x08u);
    packet_keys_clear(client_keys);
    packet_keys_clear(server_keys);
    quic_connection_free(server);
    server_tls_config_free(config);
}
