// The stateless packets an endpoint writes without connection state: Version
// Negotiation (RFC 9000 §17.2.1) and Retry (RFC 9000 §17.2.5), plus the Retry
// pseudo-packet that the Retry Integrity Tag is computed over (RFC 9001 §5.8).
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstdint>

namespace velk {

// Appends a Version Negotiation packet answering a packet whose DCID was
// `answered_dcid` and whose SCID was `answered_scid`: 0xC0, version 0, the
// answered SCID as DCID, the answered DCID as SCID (RFC 9000 §17.2.1 swaps
// them), then the one supported version 0x00000001. 11 + both lengths bytes.
// All or nothing. Errors: Malformed (an ID over 20 bytes), OutOfMemory.
Error version_negotiation_write(ByteBuffer& out, ByteSpan answered_dcid, ByteSpan answered_scid);

// Computes the 16-byte Retry Integrity Tag over `pseudo_packet` (AES-128-GCM
// with the fixed version-1 Retry key and nonce of RFC 9001 §5.8, empty
// plaintext, the pseudo-packet as associated data) into `tag`. Supplied by the
// packet-protection layer, which owns the AEAD; `ctx` is passed through.
// Returns Ok, or the error kind that retry_write then returns.
using RetryTagFunction = Error (*)(ByteSpan pseudo_packet, uint8_t tag[16], void* ctx);

// Appends a version-1 Retry: 0xF0, version 1, DCID = `client_scid` (the
// client's source connection ID), SCID = `server_scid` (the new server
// connection ID), the token unprefixed, then the integrity tag computed by
// `tag_fn` over the pseudo-packet built from `original_dcid` (the DCID of the
// client's first Initial). All or nothing: on any failure `out` is unchanged.
// Errors: Malformed (original_dcid not 8..20 bytes, client_scid over 20 bytes,
// server_scid not 1..20 bytes, empty token), OutOfMemory, or what `tag_fn`
// returns.
Error retry_write(ByteBuffer& out, ByteSpan original_dcid, ByteSpan client_scid,
                  ByteSpan server_scid, ByteSpan token, RetryTagFunction tag_fn, void* ctx);

// Appends the Retry pseudo-packet of RFC 9001 §5.8: one byte with the length
// of `original_dcid`, that ID, then `retry_without_tag` (the Retry packet up
// to, not including, its 16-byte tag). A client builds it to check a received
// Retry; retry_write builds it to seal one. All or nothing.
// Errors: Malformed (original_dcid over 20 bytes), OutOfMemory.
Error retry_pseudo_packet_write(ByteBuffer& out, ByteSpan original_dcid,
                                ByteSpan retry_without_tag);

} // namespace velk
