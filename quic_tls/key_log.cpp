/*
 * Lists the traffic secrets of a client or server handshake as label and pointer pairs for a key
 * log. Which entries appear follows from the handshake's state and its 0-RTT flag, not from the
 * secrets themselves, since one not yet derived is just zeros. Nothing is derived or copied: the
 * entries point into the handshake's KeySchedule, so wiping that schedule zeroes what they refer
 * to.
 */
#include "quic_tls/key_log.h"

namespace velk {

namespace {

size_t add(KeyLogEntry out[kKeyLogLabels], size_t n, KeyLogLabel label, const uint8_t* secret) {
    out[n].label = label;
    out[n].secret = secret;
    return n + 1;
}

} // namespace

// The label's value indexes the table, so the names must stay in enum order; a value of 5 or more
// gives an empty string.
const char* key_log_label_name(KeyLogLabel label) {
    static const char* const kNames[kKeyLogLabels] = {
        "CLIENT_EARLY_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
        "SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"};
    const size_t i = size_t(label);
    return i < kKeyLogLabels ? kNames[i] : "";
}

size_t client_handshake_key_log(const ClientHandshake& hs, KeyLogEntry out[kKeyLogLabels],
                                ByteSpan* client_random) {
    *client_random = ByteSpan(hs.client_random, sizeof hs.client_random);
    const KeySchedule& ks = hs.ks;
    size_t n = 0;
    if (hs.early_data_offered)
        n = add(out, n, KeyLogLabel::ClientEarly, ks.client_early_traffic_secret);
    // In this state the count is 0, or 1 with 0-RTT offered.
    if (hs.state == ClientHandshakeState::ClientHelloSent) return n;
    n = add(out, n, KeyLogLabel::ClientHandshake, ks.client_handshake_traffic_secret);
    n = add(out, n, KeyLogLabel::ServerHandshake, ks.server_handshake_traffic_secret);
    // Short of Connected the count is 2 or 3; past this line it is 4 or 5, which just fills `out`.
    if (hs.state != ClientHandshakeState::Connected) return n;
    n = add(out, n, KeyLogLabel::ClientTraffic, ks.client_application_traffic_secret);
    return add(out, n, KeyLogLabel::ServerTraffic, ks.server_application_traffic_secret);
}

size_t server_handshake_key_log(const ServerHandshake& hs, KeyLogEntry out[kKeyLogLabels],
                                ByteSpan* client_random) {
    // The whole flight's secrets exist once the ClientHello is answered.
    if (hs.state == ServerHandshakeState::WaitClientHello) {
        *client_random = ByteSpan();
        return 0;
    }
    *client_random = ByteSpan(hs.client_random, sizeof hs.client_random);
    const KeySchedule& ks = hs.ks;
    size_t n = 0;
    if (hs.early_data_accepted)
        n = add(out, n, KeyLogLabel::ClientEarly, ks.client_early_traffic_secret);
    // Unlike the client's list, these four need no further state check: 4 entries, or 5 with 0-RTT
    // accepted.
    n = add(out, n, KeyLogLabel::ClientHandshake, ks.client_handshake_traffic_secret);
    n = add(out, n, KeyLogLabel::ServerHandshake, ks.server_handshake_traffic_secret);
    n = add(out, n, KeyLogLabel::ClientTraffic, ks.client_application_traffic_secret);
    return add(out, n, KeyLogLabel::ServerTraffic, ks.server_application_traffic_secret);
}

} // namespace velk
