// The key log view of a handshake: which secrets each side lists at each
// step, under which label, with the ClientHello's random.
#include "quic_tls/key_log.h"
#include "tests/cpp/quic_tls/handshake_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

// Each line reads label, random and secret with single spaces between them. The secret comes last
// as 32 bytes, so a test can take its 64 hex digits off the end of the line. When n is 0 the
// random is not read at all.
std::vector<std::string> lines(size_t n, const KeyLogEntry* entries, ByteSpan random) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        std::string line = key_log_label_name(entries[i].label);
        line += ' ';
        line += hex(random);
        line += ' ';
        line += hex(entries[i].secret, 32);
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> client_lines(const Pair& p) {
    KeyLogEntry e[kKeyLogLabels];
    ByteSpan random;
    const size_t n = client_handshake_key_log(p.client, e, &random);
    return lines(n, e, random);
}

std::vector<std::string> server_lines(const Pair& p) {
    KeyLogEntry e[kKeyLogLabels];
    ByteSpan random;
    const size_t n = server_handshake_key_log(p.server, e, &random);
    return lines(n, e, random);
}

} // namespace

TEST(KeyLog, BothSidesListTheSecretsTheyInstalled) {
    ServerSetup ss;
    ClientSetup cs;
    cs.pinned = leaf_of(ss);
    Pair p;
    start(p, ss, cs);
    EXPECT_TRUE(client_lines(p).empty()) << "no early data offered";
    EXPECT_TRUE(server_lines(p).empty()) << "no ClientHello yet";
    run(p);
    ASSERT_EQ(p.client.state, ClientHandshakeState::Connected);
    // The lists are compared in order, so both sides must put the same secret at the same place,
    // although a secret one side sends with is one the other receives with.
    const std::vector<std::string> c = client_lines(p), s = server_lines(p);
    EXPECT_EQ(c, s);
    ASSERT_EQ(c.size(), 4u);
    const char* labels[] = {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"};
    // Row i goes with labels[i] as the client sees it: the client sends with the CLIENT secrets
    // and receives with the SERVER ones.
    const std::pair<TlsLevel, TlsDirection> installed[] = {
        {TlsLevel::Handshake, TlsDirection::Send},
        {TlsLevel::Handshake, TlsDirection::Receive},
        {TlsLevel::OneRtt, TlsDirection::Send},
        {TlsLevel::OneRtt, TlsDirection::Receive}};
    for (size_t i = 0; i < 4; i++) {
        // With position 0, rfind can match only at the start of the line, so this is a prefix
        // check.
        EXPECT_EQ(c[i].rfind(labels[i], 0), 0u) << c[i];
        // The line's secret is the one the client installed.
        EXPECT_EQ(c[i].substr(c[i].size() - 64), p.client_secrets[installed[i]]) << labels[i];
    }
    // The ClientHello's random (the harness's client sends 32 bytes of 0x43).
    EXPECT_NE(c[0].find(hex(std::vector<uint8_t>(32, 0x43))), std::string::npos);
}

TEST(KeyLog, AClientOfferingEarlyDataListsItsEarlySecretAtOnce) {
    ServerSetup ss;
    ClientSetup cs;
    cs.pinned = leaf_of(ss);
    cs.resuming = true;
    cs.identity = {'t'};
    cs.psk.assign(32, 9);
    cs.early_data = true;
    Pair p;
    start(p, ss, cs);
    ASSERT_EQ(p.client_init, Error::Ok);
    // This test stops before run(p), so it moves the installed secrets into client_secrets itself.
    // That has to happen before the comparison at the end.
    collect_secrets(p.client.io, p.client_secrets);
    const std::vector<std::string> c = client_lines(p);
    ASSERT_EQ(c.size(), 1u);
    // The space after the label makes the whole name match, not just the start of a longer one.
    EXPECT_EQ(c[0].rfind("CLIENT_EARLY_TRAFFIC_SECRET ", 0), 0u);
    EXPECT_EQ(c[0].substr(c[0].size() - 64),
              (p.client_secrets[{TlsLevel::ZeroRtt, TlsDirection::Send}]));
}
