// Reading an instruction stream (the encoder stream on the decoder side, the
// decoder stream on the encoder side): instructions arrive in arbitrary
// pieces, each is applied only once whole, and an incomplete one is kept
// for the next delivery.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Feeds `bytes` (borrowed) to `apply(p, end)`, which parses one instruction
// at p and applies it, advancing p on Ok, or returns Truncated having changed
// nothing, or an error. `pending` holds the start of an incomplete
// instruction from an earlier delivery; no instruction is longer than
// `max_instruction` bytes (so `pending` stays below that), and one that would
// be is `too_long`. Returns Ok, apply's error, `too_long` or OutOfMemory.
template <class Apply>
Error feed_instructions(ByteBuffer& pending, ByteSpan bytes, uint64_t max_instruction,
                        Error too_long, Apply&& apply) {
    const uint8_t* p = bytes.ptr;
    const uint8_t* end = bytes.ptr + bytes.len;
    if (pending.len > 0 && p < end) {
        // Complete the kept instruction with at most one instruction's worth
        // of the new bytes, then carry on in place.
        const size_t had = pending.len;
        const size_t take = size_t(max_instruction < bytes.len ? max_instruction : bytes.len);
        if (!buffer_append(pending, p, take)) return Error::OutOfMemory;
        const uint8_t* q = pending.data;
        const Error e = apply(q, static_cast<const uint8_t*>(pending.data + pending.len));
        if (e == Error::Truncated) {
            if (take < bytes.len) return too_long;
            return Error::Ok;
        }
        if (!ok(e)) return e;
        p += size_t(q - pending.data) - had;
        pending.len = 0;
    }
    while (p < end) {
        const Error e = apply(p, end);
        if (e == Error::Truncated) {
            if (uint64_t(end - p) >= max_instruction) return too_long;
            return buffer_append(pending, p, size_t(end - p)) ? Error::Ok : Error::OutOfMemory;
        }
        if (!ok(e)) return e;
    }
    return Error::Ok;
}

} // namespace velk
