// The HPACK Huffman code (RFC 7541 §5.2, Appendix B), shared by HPACK and
// QPACK. The decoder reads one or two codes within 12 bits per table lookup
// and walks the code tree for longer ones; the encoder joins the codes of four
// bytes at a time in a 64-bit accumulator and stores eight output bytes at a
// time.
#pragma once

#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Decodes the Huffman-coded string `in` (borrowed). With `out` null it only
// measures: `*out_len` receives the decoded length. With `out` non-null it
// writes at most `out_cap` bytes there and `*out_len` receives the count.
// Returns Ok; InvalidPadding for every coding error (a decoded EOS symbol,
// more than 7 bits of padding, padding that is not all ones); TooLong when
// the decoded string does not fit in `out_cap`. An empty input decodes to an
// empty output. Bytes written before an error are unspecified.
Error huffman_decode(ByteSpan in, uint8_t* out, size_t out_cap, size_t* out_len);

// An upper bound of the decoded length of `encoded_len` Huffman-coded bytes
// (the shortest code has 5 bits).
inline size_t huffman_decoded_max(size_t encoded_len) {
    return encoded_len / 5 * 8 + 8;
}

// The number of bytes the Huffman coding of `in` takes, padding included.
size_t huffman_encoded_length(ByteSpan in);

// Writes the Huffman coding of `in` to `out` when it takes at most `limit`
// bytes, padding the last byte with ones (the most significant bits of EOS),
// and returns its length. Returns 0 when it would take more (`out` may then
// hold up to `limit` bytes of it). Writes nothing past out + limit. One pass:
// a caller that wants the coding only when it is shorter than the raw bytes
// gives limit = in.len - 1 and needs no length pass first.
size_t huffman_encode_within(ByteSpan in, uint8_t* out, size_t limit);

// Writes the Huffman coding of `in` to `out`, which must hold
// huffman_encoded_length(in) bytes. Returns the number of bytes written.
size_t huffman_encode(ByteSpan in, uint8_t* out);

} // namespace velk
