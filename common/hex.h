// Lowercase hexadecimal text of bytes, for logs meant to be read by tools
// (key logs, qlog).
#pragma once

#include "common/span.h"

namespace velk {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the 2 × bytes.len digits of `bytes` at `out` (which has room for
// them); returns the end of what was written.
inline char* hex_encode(char* out, ByteSpan bytes) {
    for (size_t i = 0; i < bytes.len; i++) {
        *out++ = kHexDigits[bytes.ptr[i] >> 4];
        *out++ = kHexDigits[bytes.ptr[i] & 15];
    }
    return out;
}

} // namespace velk
