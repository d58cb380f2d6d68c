// h2c upgrade helpers (RFC 7540 §3.2) that the engine's upgrade entry point
// is built from.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstddef>

namespace velk {

// Prepares the fields of an HTTP/1.1 request for use as an HTTP/2 request
// (h2c upgrade, RFC 9113 §8.2.2): copies names folded to lowercase into
// `arena` (which is cleared and reserved once, so the spans stay valid until
// it is next changed) and drops connection, upgrade, http2-settings,
// keep-alive and proxy-connection. `out` must hold `count` fields; *out_count
// receives how many were kept. Values are borrowed from `in`. Returns Ok or
// OutOfMemory.
Error h2c_prepare_fields(const HeaderField* in, size_t count, ByteBuffer& arena, HeaderField* out,
                         size_t* out_count);

} // namespace velk
