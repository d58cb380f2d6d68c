// The traffic secrets of a handshake as the NSS key log (the SSLKEYLOGFILE
// format Wireshark reads) names them: one line per secret,
// "LABEL <client random, hex> <secret, hex>". The handshakes keep every
// traffic secret they derive, so the log is read from them at any time after
// the secret exists; later 1-RTT key updates follow from the logged secret
// (RFC 9001 §6.1) and have no line of their own.
#pragma once

#include "common/span.h"
#include "quic_tls/client_handshake.h"
#include "quic_tls/server_handshake.h"

#include <cstddef>
#include <cstdint>

namespace velk {

enum class KeyLogLabel : uint8_t {
    ClientEarly = 0,     // CLIENT_EARLY_TRAFFIC_SECRET
    ClientHandshake = 1, // CLIENT_HANDSHAKE_TRAFFIC_SECRET
    ServerHandshake = 2, // SERVER_HANDSHAKE_TRAFFIC_SECRET
    ClientTraffic = 3,   // CLIENT_TRAFFIC_SECRET_0
    ServerTraffic = 4,   // SERVER_TRAFFIC_SECRET_0
};
inline constexpr size_t kKeyLogLabels = 5;

// The label as the key log spells it.
const char* key_log_label_name(KeyLogLabel label);

// One secret a handshake has derived; `secret` (32 bytes) points into the
// handshake and stays valid while it lives.
struct KeyLogEntry {
    KeyLogLabel label = KeyLogLabel::ClientEarly;
    const uint8_t* secret = nullptr;
};

// The secrets a handshake has derived so far, in the order it derived them
// (the early secret only when 0-RTT was offered, or for a server accepted);
// returns how many were written to `out`. *client_random receives the
// ClientHello's random (32 bytes), empty before a server has read it.
size_t client_handshake_key_log(const ClientHandshake& hs, KeyLogEntry out[kKeyLogLabels],
                                ByteSpan* client_random);
size_t server_handshake_key_log(const ServerHandshake& hs, KeyLogEntry out[kKeyLogLabels],
                                ByteSpan* client_random);

} // namespace velk
