// Encoder-stream bytes and field sections, interleaved, through one QPACK
// decoder: the table never exceeds its capacity, blocked streams never exceed
// the limit, decoded sections never exceed the size limit, every failure is
// one of the documented kinds, and a section too large fails only its stream
// (the decoder goes on after the stream is abandoned).
//
// Input: records of [op][length][bytes]. op % 4: 0 encoder-stream bytes,
// 1 a field section on stream op / 4 % 8, 2 resume the unblocked streams,
// 3 abandon stream op / 4 % 8; after each record the pending Insert Count
// Increment is written.
#include "http3/qpack_decoder.h"

#include <cstdlib>

using namespace velk;

namespace {

bool allowed(Error e) {
    switch (e) {
    case Error::DecompressionFailed:
    case Error::BadIndex:
    case Error::BlockedStreamLimit:
    case Error::SectionTooLarge:
    case Error::EncoderStreamError:
        return true;
    default:
        return false;
    }
}

void check_fields(const QpackDecoder& d, const HeaderField* f, size_t n) {
    uint64_t size = 0;
    for (size_t i = 0; i < n; i++)
        size += f[i].name.len + f[i].value.len + 32;
    if (size > d.limits.max_field_section_size) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QpackDecoderLimits limits;
    limits.max_table_capacity = 256;
    limits.max_blocked_streams = 4;
    limits.max_field_section_size = 2048;
    QpackDecoder d;
    if (!ok(qpack_decoder_init(d, limits))) return 0;
    ByteBuffer out;
    const HeaderField* f = nullptr;
    size_t n = 0;
    size_t i = 0;
    Error e = Error::Ok;
    while (i + 2 <= size && ok(e)) {
        const uint8_t op = data[i];
        size_t len = data[i + 1];
        i += 2;
        if (len > size - i) len = size - i;
        const ByteSpan bytes(data + i, len);
        i += len;
        const uint64_t stream = uint64_t(op / 4 % 8) * 4;
        switch (op % 4) {
        case 0:
            e = qpack_on_encoder_stream(d, bytes);
            break;
        case 1:
            e = qpack_decode_section(d, stream, bytes, op & 0x80, out, &f, &n);
            if (ok(e)) check_fields(d, f, n);
            if (e == Error::Blocked) e = Error::Ok;
            // Only the stream fails: the decoder goes on.
            if (e == Error::SectionTooLarge) e = qpack_stream_abandoned(d, stream, true, out);
            break;
        case 2: {
            uint64_t id = 0;
            while (ok(e) && qpack_decoder_next_unblocked(d, &id)) {
                bool trailers = false;
                e = qpack_decoder_resume(d, id, out, &f, &n, &trailers);
                if (ok(e)) check_fields(d, f, n);
                if (e == Error::SectionTooLarge) e = qpack_stream_abandoned(d, id, true, out);
            }
            break;
        }
        case 3:
            e = qpack_stream_abandoned(d, stream, op & 0x80, out);
            break;
        }
        if (ok(e)) e = qpack_decoder_acknowledge_inserts(d, out);
        if (!ok(e) && !allowed(e)) std::abort();
        if (d.table.t.size > d.table.t.max_size || d.table.t.max_size > 256) std::abort();
        if (d.parked_count > limits.max_blocked_streams) std::abort();
        if (d.pending.len > qpack_decoder_max_instruction(d)) std::abort();
        if (out.len > 1 << 20) out.len = 0;
    }
    if (ok(e) && qpack_decoder_encoder_stream_end(d) != Error::Ok && d.pending.len == 0)
        std::abort();
    qpack_decoder_free(d);
    return 0;
}
