// decode(encode(x)) == x for fuzzer-built header lists. Each field is written
// either by the endpoint's encoder or, to reach every decoder path, as a
// literal with incremental indexing (raw or Huffman strings), a never-indexed
// literal, or an indexed reference to an entry of a shadow dynamic table that
// the decoder's table must match after every block.
//
// Input: records of [op][name length][name][value length][value]; an op byte
// with the top bits 11 ends the current block; 10 sets a table size update.
#include "common/huffman.h"
#include "common/prefix_int.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

using namespace velk;

namespace {

using Field = std::pair<std::string, std::string>;

struct Shadow {
    std::deque<Field> entries; // newest first
    uint64_t size = 0;
    uint64_t max = 4096;
    void fit(uint64_t limit) {
        while (size > limit) {
            size -= entries.back().first.size() + entries.back().second.size() + 32;
            entries.pop_back();
        }
    }
    void insert(const Field& f) {
        const uint64_t e = f.first.size() + f.second.size() + 32;
        if (e > max) {
            fit(0);
            return;
        }
        fit(max - e);
        entries.push_front(f);
        size += e;
    }
};

void put_string(ByteBuffer& out, const std::string& s, bool huffman) {
    const ByteSpan in(s.data(), s.size());
    if (!huffman) {
        (void)encode_prefixed_integer(out, s.size(), 7, 0x00);
        (void)buffer_append(out, s.data(), s.size());
        return;
    }
    std::string h(huffman_encoded_length(in), '\0');
    huffman_encode(in, reinterpret_cast<uint8_t*>(h.data()));
    (void)encode_prefixed_integer(out, h.size(), 7, 0x80);
    (void)buffer_append(out, h.data(), h.size());
}

struct Input {
    const uint8_t* p;
    const uint8_t* end;
    bool take(std::string& s) {
        if (p >= end) return false;
        size_t n = *p++ % 48;
        if (n > size_t(end - p)) n = size_t(end - p);
        s.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HpackDecoder d;
    if (!ok(hpack_decoder_init(d))) return 0;
    HpackEncoder enc;
    Shadow shadow;
    Input in{data, data + size};
    bool more = true;
    while (more) {
        ByteBuffer block;
        std::vector<Field> want;
        bool started = false;
        while (in.p < in.end) {
            const uint8_t op = *in.p++;
            if ((op & 0xc0) == 0xc0) break;
            if ((op & 0xc0) == 0x80) {
                if (started) continue; // size updates only open a block
                // The encoder signals the smallest value then the final one;
                // evicting to each value in turn ends in the same table.
                const uint32_t v = uint32_t(op & 0x3f) * 64;
                hpack_encoder_set_table_size(enc, v);
                shadow.fit(v);
                shadow.max = v;
                continue;
            }
            started = true;
            Field f;
            switch (op & 3) {
            case 0: // the endpoint's encoder
                if (!in.take(f.first) || !in.take(f.second)) break;
                if (!ok(encode_header_field(block, ByteSpan(f.first.data(), f.first.size()),
                                            ByteSpan(f.second.data(), f.second.size()))))
                    std::abort();
                want.push_back(f);
                break;
            case 1: // literal with incremental indexing
            case 2: // never indexed
                if (!in.take(f.first) || !in.take(f.second)) break;
                (void)buffer_push(block, (op & 3) == 1 ? 0x40 : 0x10);
                put_string(block, f.first, op & 4);
                put_string(block, f.second, op & 8);
                want.push_back(f);
                if ((op & 3) == 1) shadow.insert(f);
                break;
            case 3: { // indexed reference into the dynamic table
                if (shadow.entries.empty()) break;
                const size_t k = (op >> 2) % shadow.entries.size();
                (void)encode_prefixed_integer(block, 62 + k, 7, 0x80);
                want.push_back(shadow.entries[k]);
                break;
            }
            }
        }
        more = in.p < in.end;
        ByteBuffer wire;
        if (!ok(hpack_encoder_begin_block(enc, wire))) std::abort();
        (void)buffer_append(wire, block.data, block.len);
        const HeaderField* f = nullptr;
        size_t n = 0;
        const Error e = decode_header_block(d, ByteSpan(wire.data, wire.len), &f, &n);
        if (e == Error::MessageTooLong) break;
        if (!ok(e) || n != want.size()) std::abort();
        for (size_t k = 0; k < n; k++) {
            if (f[k].name.len != want[k].first.size() || f[k].value.len != want[k].second.size())
                std::abort();
            if (f[k].name.len && std::memcmp(f[k].name.ptr, want[k].first.data(), f[k].name.len))
                std::abort();
            if (f[k].value.len &&
                std::memcmp(f[k].value.ptr, want[k].second.data(), f[k].value.len))
                std::abort();
        }
        if (d.table.count != shadow.entries.size() || d.table.size != shadow.size) std::abort();
    }
    hpack_decoder_free(d);
    return 0;
}
