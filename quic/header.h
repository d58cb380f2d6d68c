// QUIC packet headers (RFC 9000 §17): the long-header reader, the short-header
// reader, the routable-prefix reader used to demultiplex a shared socket, and
// the header writers. Only version 1 is spoken. Readers return views into the
// datagram they were given; nothing is copied.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstdint>

namespace velk {

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
// RFC 9000 §17.2: connection IDs are at most 20 bytes in version 1.
inline constexpr uint64_t kMaxConnectionIdLength = 20;
// RFC 9001 §5.8: the Retry Integrity Tag.
inline constexpr uint64_t kRetryTagLength = 16;
// RFC 9001 §5.3: the AES-128-GCM tag that follows every protected payload.
inline constexpr uint64_t kAeadTagLength = 16;

// Long-header packet types (bits 5-4 of the first byte).
enum class LongPacketType : uint8_t { Initial = 0, ZeroRtt = 1, Handshake = 2, Retry = 3 };

// A version-1 long header as read. For Initial, 0-RTT and Handshake packets
// the packet occupies pn_offset + payload_length bytes of the datagram. For a
// Retry, `token` is everything between the SCID and the last 16 bytes,
// `retry_tag` is those 16 bytes, payload_length is 0 and pn_offset is the
// datagram length (the Retry fills the datagram).
struct LongHeader {
    uint8_t first_byte = 0; // still header-protected in its low four bits
    LongPacketType type = LongPacketType::Initial;
    uint32_t version = 0;
    ByteSpan dcid;
    ByteSpan scid;
    ByteSpan token;          // Initial and Retry; empty otherwise
    ByteSpan retry_tag;      // Retry only
    uint64_t payload_length; // the Length field: packet number + protected payload
    uint64_t pn_offset;      // offset of the packet number from the start of `in`
};

// Reads the long header at the start of `in` (a datagram or the rest of one).
// Errors, checked in this order: Truncated (fewer than 7 bytes), Malformed
// (first byte below 0xC0: long form with the fixed bit clear), UnknownVersion
// (version other than 1, including 0 = Version Negotiation), Malformed (a
// connection-ID length above 20), Truncated (a field, the token, the Length
// range, or a Retry's 16-byte tag running past the end of `in`).
Error long_header_read(ByteSpan in, LongHeader* out);

// A short (1-RTT) header as read. The key phase and packet-number length bits
// are protected and only meaningful after header protection is removed.
struct ShortHeader {
    uint8_t first_byte = 0;
    ByteSpan dcid;
    uint64_t pn_offset = 0; // 1 + dcid_length
};

// Reads a short header whose destination connection ID is `dcid_length` bytes
// (the length of the local connection ID the caller matched). The packet runs
// to the end of `in`.
// Errors: Malformed (bit 7 set, or the fixed bit 6 clear), Truncated (empty,
// or shorter than 1 + dcid_length bytes).
Error short_header_read(ByteSpan in, uint64_t dcid_length, ShortHeader* out);

// The routable prefix of a datagram, for an endpoint that shares one socket
// among connections. Views into the datagram.
struct RoutablePrefix {
    ByteSpan dcid;        // empty for a short header
    ByteSpan scid;        // empty for a short header
    uint32_t version = 0; // 0 for a short header
    bool is_long = false;
    bool is_initial = false; // a version-1 Initial
    ByteSpan token;          // a version-1 Initial's token, else empty
};

// Reads the routable prefix of `datagram`. Long headers of any version give
// their DCID, SCID and version; a version-1 Initial also its token (the Length
// field and the rest are not examined). A short header gives empty IDs (the
// caller slices the DCID itself, knowing the length of the IDs it issued).
// Errors: Malformed (empty; first byte below 0x40; a long header shorter than
// 7 bytes, with the fixed bit clear, a connection-ID length above 20 or an ID
// running past the end; a version-1 Initial whose token length or token runs
// past the end).
Error routable_prefix_read(ByteSpan datagram, RoutablePrefix* out);

// Appends a version-1 long header for an Initial, 0-RTT or Handshake packet:
// first byte 0xC0 | type << 4 | (pn_length - 1), version, DCID, SCID, for an
// Initial the token (varint length + bytes), the Length field (shortest varint)
// = pn_length + payload_length + 16, then the packet number's low pn_length
// bytes. *pn_offset receives the offset of the packet number within `out`.
// All or nothing.
// Errors: Malformed (type Retry, pn_length outside 1..4, an ID over 20 bytes,
// a token on a non-Initial packet), TooLarge (Length or token length above
// 2^62 - 1), OutOfMemory.
Error long_header_write(ByteBuffer& out, LongPacketType type, ByteSpan dcid, ByteSpan scid,
                        ByteSpan token, unsigned pn_length, uint64_t pn, uint64_t payload_length,
                        uint64_t* pn_offset);

// Appends a short header: 0x40 | 0x04 when key_phase | (pn_length - 1), the
// peer's connection ID, then the packet number's low pn_length bytes. The spin
// and reserved bits are 0. *pn_offset receives the packet number's offset
// within `out`. All or nothing.
// Errors: Malformed (pn_length outside 1..4, DCID over 20 bytes), OutOfMemory.
Error short_header_write(ByteBuffer& out, ByteSpan dcid, bool key_phase, unsigned pn_length,
                         uint64_t pn, uint64_t* pn_offset);

} // namespace velk
