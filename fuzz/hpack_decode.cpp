// Arbitrary header blocks through one HPACK decoder context, several blocks
// per input, with the field rules run over every decoded list.
//
// Input: a sequence of records. A record starts with one byte L: L < 0xf0 is a
// block of L bytes; L >= 0xf0 announces a new SETTINGS_HEADER_TABLE_SIZE taken
// from the next two bytes (big-endian).
#include "common/fields.h"
#include "http2/hpack_decoder.h"

#include <cstdlib>
#include <vector>

using namespace velk;

static void check_fields(const HeaderField* f, size_t n) {
    std::vector<HeaderField> copy(f, f + n);
    for (FieldProtocol p : {FieldProtocol::Http2, FieldProtocol::Http3}) {
        size_t m = n;
        copy.assign(f, f + n);
        RequestHead rh;
        if (ok(validate_request_head(copy.data(), &m, p, &rh)) && m > n) std::abort();
        m = n;
        copy.assign(f, f + n);
        ResponseHead sh;
        if (ok(validate_response_head(copy.data(), &m, p, &sh)) && (sh.status < 100 || m >= n))
            std::abort();
        (void)validate_trailers(f, n, p);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HpackDecoder d;
    if (!ok(hpack_decoder_init(d, 8192))) return 0;
    (void)hpack_decoder_set_allowed_max(d, 4096);
    size_t i = 0;
    while (i < size) {
        const uint8_t l = data[i++];
        if (l >= 0xf0) {
            if (size - i < 2) break;
            const uint32_t v = (uint32_t(data[i]) << 8 | data[i + 1]) % 8193;
            i += 2;
            if (!ok(hpack_decoder_set_allowed_max(d, v))) std::abort();
            continue;
        }
        const size_t n = l < size - i ? l : size - i;
        const HeaderField* f = nullptr;
        size_t count = 0;
        const Error e = decode_header_block(d, ByteSpan(data + i, n), &f, &count);
        i += n;
        if (e == Error::CompressionError || e == Error::MessageTooLong) break;
        if (!ok(e)) std::abort();
        if (d.table.size > d.table.max_size || d.table.max_size > d.allowed_max) std::abort();
        uint64_t list = 0;
        for (size_t k = 0; k < count; k++)
            list += f[k].name.len + f[k].value.len + 32;
        if (list > kHpackMaxHeaderListSize) std::abort();
        check_fields(f, count);
    }
    hpack_decoder_free(d);
    return 0;
}
