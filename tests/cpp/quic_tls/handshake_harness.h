// Runs a velk client handshake against a velk server handshake in memory:
// the CRYPTO bytes each queues are handed to the other level by level (whole,
// one byte at a time, or in small pieces), and the secrets each releases are
// collected for comparison.
#pragma once

#include "quic_tls/client_handshake.h"
#include "quic_tls/credentials.h"
#include "quic_tls/server_handshake.h"
#include "quic_tls/tickets.h"
#include "quic_tls/transport_params.h"
#include "tests/cpp/quic_tls/test_certs.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velk_test {

using namespace velk;

enum class Feed { Whole, ByteAtATime, Pieces };

inline const char* feed_name(Feed f) {
    return f == Feed::Whole ? "whole" : f == Feed::ByteAtATime ? "byte at a time" : "pieces";
}

// Every secret a side released, by (level, direction), as hex.
using SecretMap = std::map<std::pair<TlsLevel, TlsDirection>, std::string>;

inline void collect_secrets(HandshakeIo& io, SecretMap& out) {
    TlsSecret s;
    while (handshake_io_next_secret(io, &s)) {
        auto key = std::make_pair(s.level, s.direction);
        EXPECT_EQ(out.count(key), 0u) << "secret released twice";
        out[key] = hex(s.secret, 32);
    }
}

// Message types of a run of handshake bytes.
inline std::vector<int> message_types(const std::vector<uint8_t>& bytes) {
    std::vector<int> types;
    ByteSpan in = span(bytes);
    HandshakeMessage m;
    while (handshake_message_next(in, &m)) {
        types.push_back(m.type);
        in = in.from(m.message.len);
    }
    EXPECT_TRUE(in.empty());
    return types;
}

inline const TlsLevel kCryptoLevels[] = {TlsLevel::Initial, TlsLevel::Handshake, TlsLevel::OneRtt};

inline int level_index(TlsLevel l) {
    return handshake_io_index(l);
}

// Fixed inputs: two runs with the same ones give the same bytes.
struct ServerSetup {
    std::vector<std::vector<uint8_t>> chain; // empty: the raw public key
    std::string scalar = kLeafScalar;        // the signing key
    std::string alpn = "h3";
    std::string psk_identity; // non-empty: an accepted PSK
    std::vector<uint8_t> psk_key = std::vector<uint8_t>(32, 0x55);
    std::vector<uint8_t> params; // empty: the server defaults
    uint8_t random_byte = 0x52;
    uint8_t seed_byte = 0x53;
    std::vector<uint8_t> odcid = {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1};
};

struct ClientSetup {
    std::string alpn = "h3";
    std::string server_name = "localhost";
    std::vector<uint8_t> pinned; // the expected leaf; empty: none
    std::vector<uint8_t> params; // empty: the client defaults
    bool resuming = false;
    std::vector<uint8_t> identity;
    std::vector<uint8_t> psk;
    uint32_t obfuscated_age = 0;
    bool early_data = false;
    bool ticket_known = false; // the ticket's lifetime and age_add below are given
    uint32_t ticket_lifetime = 0;
    uint32_t ticket_age_add = 0;
    std::vector<uint8_t> remembered; // empty: none applied
    uint8_t random_byte = 0x43;
    uint8_t seed_byte = 0x44;
};

inline const std::vector<uint8_t> kClientCid = {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1};
inline const std::vector<uint8_t> kServerCid = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e};

struct Pair {
    ServerTlsConfig config;
    ServerHandshake server;
    ClientHandshake client;
    IssuedTicketStore* store = nullptr;
    Error server_init = Error::Ok, client_init = Error::Ok;
    Error server_error = Error::Ok, client_error = Error::Ok;
    SecretMap server_secrets, client_secrets;
    // Everything each side sent, per CRYPTO level.
    std::vector<uint8_t> server_sent[3], client_sent[3];

    Pair() = default;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        server_handshake_free(server);
        client_handshake_free(client);
        server_tls_config_free(config);
    }
};

inline void build_server_config(const ServerSetup& s, ServerTlsConfig& out) {
    ServerTlsConfigInput in;
    ASSERT_EQ(credentials_key_from_scalar(span(unhex(s.scalar)), in.key), CredentialsResult::Ok);
    std::vector<ByteSpan> chain;
    for (const auto& c : s.chain)
        chain.push_back(span(c));
    in.chain = chain.data();
    in.chain_count = chain.size();
    in.raw_public_key = s.chain.empty();
    ByteBuffer defaults;
    if (s.params.empty()) {
        ASSERT_EQ(transport_parameters_write_defaults(true, defaults), Error::Ok);
    }
    in.transport_parameters = s.params.empty() ? defaults.span() : span(s.params);
    in.alpn = span(s.alpn);
    in.has_psk = !s.psk_identity.empty();
    in.psk = {span(s.psk_identity), span(s.psk_key)};
    const std::vector<uint8_t> random(32, s.random_byte), seed(32, s.seed_byte);
    in.random = span(random);
    in.ephemeral_seed = span(seed);
    ASSERT_EQ(server_tls_config_build(in, out), CredentialsResult::Ok);
}

// The leaf a server of this setup sends.
inline std::vector<uint8_t> leaf_of(const ServerSetup& s) {
    if (!s.chain.empty()) return s.chain[0];
    SigningKey k;
    EXPECT_EQ(credentials_key_from_scalar(span(unhex(s.scalar)), k), CredentialsResult::Ok);
    return std::vector<uint8_t>(k.public_point, k.public_point + 65);
}

inline void start(Pair& p, const ServerSetup& ss, const ClientSetup& cs, uint64_t now_us = 0) {
    build_server_config(ss, p.config);
    ServerConnectionIds ids;
    ids.original_destination = span(ss.odcid);
    ids.local = span(kServerCid);
    ids.client_source = span(kClientCid);
    p.server_init = server_handshake_init(p.server, p.config, ids, p.store, now_us);

    ByteBuffer defaults;
    if (cs.params.empty()) {
        ASSERT_EQ(transport_parameters_write_defaults(false, defaults), Error::Ok);
    }
    const std::vector<uint8_t> random(32, cs.random_byte), seed(32, cs.seed_byte);
    ClientTlsConfig c;
    c.random = span(random);
    c.ephemeral_seed = span(seed);
    c.server_name = span(cs.server_name);
    c.alpn = span(cs.alpn);
    c.transport_parameters = cs.params.empty() ? defaults.span() : span(cs.params);
    c.connection_id = span(kClientCid);
    c.server_certificate = span(cs.pinned);
    c.resuming = cs.resuming;
    c.resumption = {span(cs.identity), span(cs.psk),       cs.obfuscated_age, cs.early_data,
                    cs.ticket_known,   cs.ticket_lifetime, cs.ticket_age_add};
    p.client_init = client_handshake_init(p.client, c);
    if (ok(p.client_init) && !cs.remembered.empty())
        p.client_init = client_handshake_apply_remembered(p.client, span(cs.remembered));
    if (ok(p.client_init))
        p.client_init = client_handshake_set_server_connection_id(p.client, span(kServerCid));
}

// Hands `bytes` to a receive function as `feed` says; the first error wins.
template <class Hs>
Error feed_bytes(Hs& hs, Error (*receive)(Hs&, TlsLevel, ByteSpan), TlsLevel level,
                 const std::vector<uint8_t>& bytes, Feed feed) {
    size_t step = feed == Feed::Whole ? bytes.size() : feed == Feed::ByteAtATime ? 1 : 7;
    if (step == 0) step = 1;
    for (size_t at = 0; at < bytes.size(); at += step) {
        const size_t n = std::min(step, bytes.size() - at);
        Error e = receive(hs, level, ByteSpan(bytes.data() + at, n));
        if (!ok(e)) return e;
    }
    return Error::Ok;
}

// Takes what `io` queued at `level`.
inline std::vector<uint8_t> take(HandshakeIo& io, TlsLevel level) {
    ByteSpan q = handshake_io_to_send(io, level);
    std::vector<uint8_t> out = bytes(q);
    handshake_io_sent(io, level, out.size());
    return out;
}

// Moves bytes both ways until neither side has anything more to say or one
// fails. Secrets are collected before the bytes of each round move on.
inline void run(Pair& p, Feed feed = Feed::Whole) {
    for (int round = 0; round < 8; round++) {
        bool moved = false;
        collect_secrets(p.client.io, p.client_secrets);
        for (TlsLevel l : kCryptoLevels) {
            auto b = take(p.client.io, l);
            if (b.empty() || !ok(p.server_error)) continue;
            moved = true;
            auto& log = p.client_sent[level_index(l)];
            log.insert(log.end(), b.begin(), b.end());
            p.server_error = feed_bytes(p.server, server_handshake_receive, l, b, feed);
        }
        collect_secrets(p.server.io, p.server_secrets);
        for (TlsLevel l : kCryptoLevels) {
            auto b = take(p.server.io, l);
            if (b.empty() || !ok(p.client_error)) continue;
            moved = true;
            auto& log = p.server_sent[level_index(l)];
            log.insert(log.end(), b.begin(), b.end());
            p.client_error = feed_bytes(p.client, client_handshake_receive, l, b, feed);
        }
        collect_secrets(p.client.io, p.client_secrets);
        if (!moved) return;
    }
}

// Both sides derived the same secret for each (level, direction) the other
// side uses the opposite way; returns the number of pairs checked. A client
// whose 0-RTT was refused keeps its 0-RTT key without a counterpart.
inline int matching_secret_pairs(const Pair& p) {
    int n = 0;
    size_t unmatched = 0;
    for (const auto& [key, secret] : p.client_secrets) {
        if (key.first == TlsLevel::ZeroRtt && !p.server.early_data_accepted) {
            unmatched++;
            continue;
        }
        auto other =
            std::make_pair(key.first, key.second == TlsDirection::Send ? TlsDirection::Receive
                                                                       : TlsDirection::Send);
        auto it = p.server_secrets.find(other);
        EXPECT_NE(it, p.server_secrets.end());
        if (it == p.server_secrets.end()) continue;
        EXPECT_EQ(secret, it->second) << "level " << int(key.first);
        n++;
    }
    EXPECT_EQ(p.client_secrets.size() - unmatched, p.server_secrets.size());
    return n;
}

} // namespace velk_test
