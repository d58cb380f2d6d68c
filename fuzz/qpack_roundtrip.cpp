// decode(encode(x)) == x for QPACK: a velk encoder and a fresh velk decoder
// exchange encoder-stream bytes, field sections and decoder-stream feedback
// in any order the fuzzer chooses (sections ahead of the inserts they need,
// acknowledgments late or split, streams abandoned while blocked). Every
// section must decode to the fields it was made from, and neither side may
// ever report an error.
//
// Input: two setting bytes (capacity / 16, blocked streams), then ops. op % 5:
// 0 encode a list built from the next bytes; 1 deliver part of the encoder
// stream (then resume what it unblocked); 2 deliver the oldest section;
// 3 deliver part of the decoder feedback; 4 abandon the oldest section's
// stream.
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"
#include "tools/qif_io.h"

#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

using namespace velk;

namespace {

using Fields = qif::FieldList;

const char* const kNames[] = {":authority", ":path",  ":status", "x-a",       "cookie",
                              "user-agent", "accept", "date",    "x-fb-debug"};
const char* const kValues[] = {
    "", "1", "200", "www.example.com", "text/html", "a somewhat longer value, with words"};

struct Input {
    const uint8_t* p;
    const uint8_t* end;
    uint8_t byte() { return p < end ? *p++ : 0; }
    std::string text(size_t max) {
        size_t n = byte() % (max + 1);
        if (n > size_t(end - p)) n = size_t(end - p);
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
};

struct Pending {
    uint64_t stream;
    std::string section;
    Fields want;
};

struct Run {
    QpackEncoder enc;
    QpackDecoder dec;
    std::string es;            // encoder stream not yet delivered
    ByteBuffer ds;             // decoder stream not yet delivered
    std::deque<Pending> sent;  // sections not yet delivered
    std::vector<Pending> held; // sections parked in the decoder

    void check(const Pending& p, const HeaderField* f, size_t n) {
        if (qif::to_list(f, n) != p.want) std::abort();
    }
    void resume_unblocked() {
        uint64_t id = 0;
        while (qpack_decoder_next_unblocked(dec, &id)) {
            const HeaderField* f = nullptr;
            size_t n = 0;
            bool trailers = false;
            if (!ok(qpack_decoder_resume(dec, id, ds, &f, &n, &trailers))) std::abort();
            size_t k = 0;
            while (k < held.size() && held[k].stream != id)
                k++;
            if (k == held.size()) std::abort();
            check(held[k], f, n);
            held.erase(held.begin() + long(k));
        }
        if (!ok(qpack_decoder_acknowledge_inserts(dec, ds))) std::abort();
    }
    void deliver_encoder_stream(size_t n) {
        if (n > es.size()) n = es.size();
        if (!ok(qpack_on_encoder_stream(dec, ByteSpan(es.data(), n)))) std::abort();
        es.erase(0, n);
        resume_unblocked();
    }
    void deliver_section() {
        if (sent.empty()) return;
        Pending p = std::move(sent.front());
        sent.pop_front();
        const HeaderField* f = nullptr;
        size_t n = 0;
        const Error e = qpack_decode_section(
            dec, p.stream, ByteSpan(p.section.data(), p.section.size()), false, ds, &f, &n);
        if (e == Error::Blocked) {
            held.push_back(std::move(p));
            return;
        }
        if (!ok(e)) std::abort();
        check(p, f, n);
    }
    void feedback(size_t n) {
        if (n > ds.len) n = ds.len;
        if (!ok(qpack_on_decoder_stream(enc, ByteSpan(ds.data, n)))) std::abort();
        buffer_consume(ds, n);
    }
    void abandon() {
        if (held.empty()) return;
        if (!ok(qpack_stream_abandoned(dec, held.front().stream, false, ds))) std::abort();
        held.erase(held.begin());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t capacity = uint32_t(data[0]) * 16;
    const uint32_t blocked = data[1] % 5;
    Input in{data + 2, data + size};
    Run r;
    QpackDecoderLimits limits;
    limits.max_table_capacity = capacity;
    limits.max_blocked_streams = blocked;
    limits.max_field_section_size = UINT64_MAX;
    if (!ok(qpack_decoder_init(r.dec, limits))) return 0;
    qpack_encoder_init(r.enc);
    if (!ok(qpack_encoder_apply_settings(r.enc, capacity, blocked, UINT64_MAX))) std::abort();
    uint64_t next_stream = 0;
    ByteBuffer section, es;
    while (in.p < in.end) {
        const uint8_t op = in.byte();
        switch (op % 5) {
        case 0: {
            Pending p{next_stream, {}, {}};
            next_stream += 4;
            const size_t count = in.byte() % 8;
            for (size_t k = 0; k < count; k++) {
                const uint8_t b = in.byte();
                std::string name = (b & 1) ? in.text(12) : kNames[(b >> 1) % 9];
                std::string value = (b & 0x10) ? in.text(40) : kValues[(b >> 5) % 6];
                p.want.emplace_back(std::move(name), std::move(value));
            }
            std::vector<HeaderField> hf;
            for (const auto& [n, v] : p.want)
                hf.push_back(
                    HeaderField{ByteSpan(n.data(), n.size()), ByteSpan(v.data(), v.size())});
            section.len = es.len = 0;
            if (!ok(qpack_encode_section(r.enc, p.stream, hf.data(), hf.size(), section, es)))
                std::abort();
            r.es.append(reinterpret_cast<const char*>(es.data), es.len);
            p.section.assign(reinterpret_cast<const char*>(section.data), section.len);
            r.sent.push_back(std::move(p));
            break;
        }
        case 1:
            r.deliver_encoder_stream(in.byte());
            break;
        case 2:
            r.deliver_section();
            break;
        case 3:
            r.feedback(in.byte() % 16);
            break;
        case 4:
            r.abandon();
            break;
        }
    }
    // Everything arrives in the end, and every section decodes.
    r.deliver_encoder_stream(r.es.size());
    while (!r.sent.empty())
        r.deliver_section();
    if (!r.held.empty() || r.dec.parked_count) std::abort();
    r.feedback(r.ds.len);
    qpack_encoder_free(r.enc);
    qpack_decoder_free(r.dec);
    return 0;
}
