/*
 * Encodes the local settings as the control stream's first bytes and records the peer's SETTINGS
 * payload. Both directions work on plain id/value pairs, leaving frame encoding and payload
 * parsing to the shared helpers. Both functions are all-or-nothing: the writer restores the
 * buffer's length on error, and the reader finishes every step that can fail before it touches the
 * record.
 */
#include "http3/settings.h"

#include "common/varint.h"

#include <cstdlib>

namespace velk {

Error h3_write_control_preamble(ByteBuffer& out, const H3LocalSettings& local) {
    const SettingPair pairs[3] = {
        {kH3SettingQpackMaxTableCapacity, local.qpack_max_table_capacity},
        {kH3SettingQpackBlockedStreams, local.qpack_blocked_streams},
        {kH3SettingMaxFieldSectionSize, local.max_field_section_size},
    };
    // A failure in either write cuts the buffer back to this length, so a stream type never stays
    // behind without its SETTINGS frame.
    const size_t mark = out.len;
    Error err = varint_write(out, kH3StreamControl);
    if (ok(err)) err = h3_write_settings(out, pairs, 3);
    if (!ok(err)) out.len = mark;
    return err;
}

H3PeerSettings::~H3PeerSettings() {
    std::free(pairs);
}

Error h3_apply_peer_settings(H3PeerSettings& peer, ByteSpan payload) {
    SettingPair pairs[kH3MaxSettings];
    size_t n = 0;
    const Error err = h3_parse_settings(payload, pairs, &n);
    if (!ok(err)) return err;
    // Kept at their own size: most peers send a handful.
    SettingPair* kept = nullptr;
    if (n > 0) {
        // Allocated before `peer` changes, so running out of memory leaves the old pairs in place.
        // With n = 0 this is skipped: `pairs` becomes null, yet `received` still turns true.
        kept = static_cast<SettingPair*>(std::malloc(n * sizeof(SettingPair)));
        if (!kept) return Error::OutOfMemory;
    }
    std::free(peer.pairs);
    peer.pairs = kept;
    peer.received = true;
    for (size_t i = 0; i < n; i++) {
        const SettingPair& p = pairs[i];
        peer.pairs[i] = p;
        if (p.id == kH3SettingQpackMaxTableCapacity) {
            peer.qpack_max_table_capacity = p.value;
            peer.has_qpack_max_table_capacity = true;
        } else if (p.id == kH3SettingMaxFieldSectionSize) {
            peer.max_field_section_size = p.value;
            peer.has_max_field_section_size = true;
        } else if (p.id == kH3SettingQpackBlockedStreams) {
            peer.qpack_blocked_streams = p.value;
            peer.has_qpack_blocked_streams = true;
        }
    }
    peer.count = n;
    return Error::Ok;
}

} // namespace velk
