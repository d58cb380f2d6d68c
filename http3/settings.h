// HTTP/3 SETTINGS (RFC 9114 §7.2.4): what this endpoint announces, and what
// the peer announced (defaults until its SETTINGS frame arrives, RFC 9114
// §7.2.4.2).
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/event.h"
#include "http3/frames.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// The three settings this endpoint sends, in this order, in the SETTINGS
// frame that opens its control stream.
struct H3LocalSettings {
    uint64_t qpack_max_table_capacity = 4096; // 0x1
    uint64_t qpack_blocked_streams = 16;      // 0x7
    uint64_t max_field_section_size = 65536;  // 0x6
};

// The peer's settings. Until its SETTINGS frame is processed the defaults
// apply: no QPACK dynamic table, no blocked streams, unlimited field
// sections.
struct H3PeerSettings {
    bool received = false;
    uint64_t qpack_max_table_capacity = 0;
    uint64_t max_field_section_size = UINT64_MAX;
    uint64_t qpack_blocked_streams = 0;
    bool has_qpack_max_table_capacity = false;
    bool has_max_field_section_size = false;
    bool has_qpack_blocked_streams = false;
    // Every pair received, in frame order (unknown identifiers included);
    // owned, `count` of them.
    SettingPair* pairs = nullptr;
    size_t count = 0;

    H3PeerSettings() = default;
    H3PeerSettings(const H3PeerSettings&) = delete;
    H3PeerSettings& operator=(const H3PeerSettings&) = delete;
    ~H3PeerSettings();
};

// Appends the stream type 0x00 and the local SETTINGS frame: the control
// stream's first bytes. Errors: TooLarge (a value above 2^62 - 1),
// OutOfMemory; nothing is written on error.
Error h3_write_control_preamble(ByteBuffer& out, const H3LocalSettings& local);

// Decodes a SETTINGS payload (h3_parse_settings) and, when it is valid,
// records it in `peer`: the three known identifiers set their values, every
// pair is kept. Malformed (H3_SETTINGS_ERROR) and OutOfMemory leave `peer`
// unchanged.
Error h3_apply_peer_settings(H3PeerSettings& peer, ByteSpan payload);

} // namespace velk
