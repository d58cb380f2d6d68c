// HPACK encode + decode of a typical 12-field request head, ns per block.
// Also reports the two halves alone, and decoding the same list when every
// string is Huffman coded (as browsers send it).
#include "bench/browser_request.h"
#include "bench/timing.h"
#include "common/huffman.h"
#include "common/prefix_int.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"

#include <cstdio>
#include <cstring>

using namespace velk;

namespace {

const auto& kFields = kBrowserRequest;

ByteSpan sp(const char* s) {
    return ByteSpan(s, std::strlen(s));
}

// Resetting the length makes each call overwrite the previous block instead of appending to it, so
// out.len afterwards is the size of exactly one block.
void encode_block(HpackEncoder& enc, ByteBuffer& out) {
    out.len = 0;
    (void)hpack_encoder_begin_block(enc, out);
    for (const auto& f : kFields)
        (void)encode_header_field(out, sp(f[0]), sp(f[1]));
}

// The string is coded into tmp first because its length prefix counts coded bytes, not characters.
// 0x80 is the Huffman flag above the 7-bit length: "GET" takes 21 bits, padded to 3 bytes, so its
// prefix is 0x83. tmp must be large enough for the coded string.
void put_huffman(ByteBuffer& out, ByteSpan s) {
    uint8_t tmp[256];
    const size_t n = huffman_encode(s, tmp);
    (void)encode_prefixed_integer(out, n, 7, 0x80);
    (void)buffer_append(out, tmp, n);
}

} // namespace

int main() {
    const long iters = 1000000;
    HpackEncoder enc;
    HpackDecoder dec;
    if (!ok(hpack_decoder_init(dec))) return 1;
    ByteBuffer out;
    const HeaderField* f = nullptr;
    size_t n = 0;
    // Collects sizes and field counts from the timed loops so that their results are used; the
    // exit status depends on it.
    size_t sink = 0;

    encode_block(enc, out);
    const size_t raw_size = out.len;
    const double encode_ns = ns_per_iter(iters, [&] {
        encode_block(enc, out);
        sink += out.len;
    });
    // A separate copy gives the decode-only loop a fixed input, independent of out, which
    // encode_block rewrites.
    ByteBuffer raw;
    (void)buffer_append(raw, out.data, out.len);
    const double decode_ns = ns_per_iter(iters, [&] {
        (void)decode_header_block(dec, raw.span(), &f, &n);
        sink += n;
    });
    const double both_ns = ns_per_iter(iters, [&] {
        encode_block(enc, out);
        (void)decode_header_block(dec, out.span(), &f, &n);
        sink += n;
    });

    // The same list as literals without indexing with Huffman-coded strings.
    ByteBuffer huff;
    // Index zero in the 0x00 byte means the name follows as a string too. Such literals add
    // nothing to the dynamic table, so the same block can be decoded repeatedly.
    for (const auto& fld : kFields) {
        (void)buffer_push(huff, 0x00);
        put_huffman(huff, sp(fld[0]));
        put_huffman(huff, sp(fld[1]));
    }
    const double huff_ns = ns_per_iter(iters, [&] {
        (void)decode_header_block(dec, huff.span(), &f, &n);
        sink += n;
    });

    std::printf("hpack 12-field request: encode+decode %.1f ns/block (encode %.1f, decode %.1f; "
                "%zu bytes)\n",
                both_ns, encode_ns, decode_ns, raw_size);
    std::printf("hpack 12-field request, Huffman strings: decode %.1f ns/block (%zu bytes)\n",
                huff_ns, huff.len);
    hpack_decoder_free(dec);
    // Exits with 1 if nothing was encoded or decoded.
    return sink == 0;
}
