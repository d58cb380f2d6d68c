// The QPACK offline-interop formats and the two drivers that the qif tool
// and the C++ corpus tests share.
//
// A .qif file holds header lists: "name<TAB>value" lines, a blank line
// between lists, '#' lines being comments. An encoded file is a sequence of
// records (stream id: 8 bytes, length: 4 bytes, both big-endian, then the
// bytes); stream 0 carries the encoder stream, every other record is one
// field section of that stream.
#pragma once

#include "common/prefix_int.h"
#include "common/span.h"
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qif {

using Field = std::pair<std::string, std::string>;
using FieldList = std::vector<Field>;

struct Record {
    uint64_t stream_id;
    std::string bytes;
};

inline bool read_file(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

inline bool write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return bool(f);
}

inline std::vector<FieldList> parse_qif(const std::string& text) {
    std::vector<FieldList> lists;
    FieldList cur;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            if (!cur.empty()) lists.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            cur.emplace_back(line, "");
        else
            cur.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    if (!cur.empty()) lists.push_back(std::move(cur));
    return lists;
}

inline std::string format_qif(const std::vector<FieldList>& lists) {
    std::string out;
    for (size_t i = 0; i < lists.size(); i++) {
        if (i) out += '\n';
        for (const Field& f : lists[i])
            out += f.first + '\t' + f.second + '\n';
    }
    return out;
}

// Splits an encoded file into records. Returns false when it is cut off.
inline bool parse_records(const std::string& data, std::vector<Record>* out) {
    size_t i = 0;
    while (i < data.size()) {
        if (data.size() - i < 12) return false;
        uint64_t id = 0;
        uint32_t len = 0;
        for (int k = 0; k < 8; k++)
            id = id << 8 | uint8_t(data[i + size_t(k)]);
        for (int k = 8; k < 12; k++)
            len = len << 8 | uint8_t(data[i + size_t(k)]);
        i += 12;
        if (data.size() - i < len) return false;
        out->push_back(Record{id, data.substr(i, len)});
        i += len;
    }
    return true;
}

inline void put_record(std::string& out, uint64_t id, const uint8_t* p, size_t n) {
    for (int k = 7; k >= 0; k--)
        out += char(uint8_t(id >> (8 * k)));
    for (int k = 3; k >= 0; k--)
        out += char(uint8_t(uint64_t(n) >> (8 * k)));
    out.append(reinterpret_cast<const char*>(p), n);
}

inline velk::ByteSpan span(const std::string& s) {
    return velk::ByteSpan(s.data(), s.size());
}

inline FieldList to_list(const velk::HeaderField* f, size_t n) {
    FieldList l;
    for (size_t i = 0; i < n; i++)
        l.emplace_back(std::string(reinterpret_cast<const char*>(f[i].name.ptr), f[i].name.len),
                       std::string(reinterpret_cast<const char*>(f[i].value.ptr), f[i].value.len));
    return l;
}

struct DecodeResult {
    velk::Error error = velk::Error::Ok;
    std::map<uint64_t, FieldList> lists; // by stream id
    std::string decoder_stream;          // what the decoder wrote
    uint64_t blocked_seen = 0;           // sections that had to wait
};

// Feeds the records in order to a decoder with `limits`: stream 0 to the
// encoder stream, then every stream that became decodable; other records as
// field sections. Stops at the first error. A section still parked at the end
// is reported as DecompressionFailed.
inline DecodeResult decode_records(const std::vector<Record>& records,
                                   const velk::QpackDecoderLimits& limits) {
    using namespace velk;
    DecodeResult r;
    QpackDecoder d;
    if (!ok(r.error = qpack_decoder_init(d, limits))) return r;
    ByteBuffer ds;
    const HeaderField* f = nullptr;
    size_t n = 0;
    for (const Record& rec : records) {
        if (rec.stream_id == 0) {
            if (!ok(r.error = qpack_on_encoder_stream(d, span(rec.bytes)))) break;
            uint64_t id = 0;
            while (qpack_decoder_next_unblocked(d, &id)) {
                bool trailers = false;
                if (!ok(r.error = qpack_decoder_resume(d, id, ds, &f, &n, &trailers))) break;
                r.lists[id] = to_list(f, n);
            }
            if (ok(r.error)) r.error = qpack_decoder_acknowledge_inserts(d, ds);
            if (!ok(r.error)) break;
            continue;
        }
        r.error = qpack_decode_section(d, rec.stream_id, span(rec.bytes), false, ds, &f, &n);
        if (r.error == Error::Blocked) {
            r.blocked_seen++;
            r.error = Error::Ok;
            continue;
        }
        if (!ok(r.error)) break;
        r.lists[rec.stream_id] = to_list(f, n);
    }
    if (ok(r.error)) r.error = qpack_decoder_acknowledge_inserts(d, ds);
    if (ok(r.error) && d.parked_count) r.error = Error::DecompressionFailed;
    if (ok(r.error)) r.error = qpack_decoder_encoder_stream_end(d);
    r.decoder_stream.assign(reinterpret_cast<const char*>(ds.data), ds.len);
    qpack_decoder_free(d);
    return r;
}

struct EncodeResult {
    velk::Error error = velk::Error::Ok;
    std::string encoded; // records
    uint64_t encoder_stream_bytes = 0;
    uint64_t section_bytes = 0;
};

// Encodes each list as the section of stream i + 1 for a peer announcing
// `capacity` and `max_blocked`; encoder-stream bytes, when a section needs
// any, go in a stream-0 record before it. With `ack_immediately` a velk
// decoder plays the peer: it reads each delivery at once and its
// decoder-stream output (Insert Count Increments, Section Acknowledgments)
// goes straight back to the encoder. Without it nothing is ever
// acknowledged.
inline EncodeResult encode_lists(const std::vector<FieldList>& lists, uint64_t capacity,
                                 uint64_t max_blocked, bool ack_immediately,
                                 const velk::QpackEncoderOptions& options = {}) {
    using namespace velk;
    EncodeResult r;
    QpackEncoder e;
    qpack_encoder_init(e, options);
    QpackDecoder peer;
    QpackDecoderLimits limits;
    limits.max_table_capacity = uint32_t(capacity);
    limits.max_blocked_streams = uint32_t(max_blocked);
    limits.max_field_section_size = UINT64_MAX;
    if (!ok(r.error = qpack_decoder_init(peer, limits))) return r;
    if (!ok(r.error = qpack_encoder_apply_settings(e, capacity, max_blocked, UINT64_MAX))) {
        qpack_decoder_free(peer);
        return r;
    }
    ByteBuffer section, es, ds;
    std::vector<HeaderField> fields;
    for (size_t i = 0; i < lists.size() && ok(r.error); i++) {
        const uint64_t stream_id = i + 1;
        fields.clear();
        for (const Field& fl : lists[i])
            fields.push_back(HeaderField{span(fl.first), span(fl.second)});
        section.len = es.len = 0;
        r.error = qpack_encode_section(e, stream_id, fields.data(), fields.size(), section, es);
        if (!ok(r.error)) break;
        if (es.len) put_record(r.encoded, 0, es.data, es.len);
        put_record(r.encoded, stream_id, section.data, section.len);
        r.encoder_stream_bytes += es.len;
        r.section_bytes += section.len;
        if (!ack_immediately) continue;
        ds.len = 0;
        const HeaderField* f = nullptr;
        size_t n = 0;
        if (!ok(r.error = qpack_on_encoder_stream(peer, es.span()))) break;
        if (!ok(r.error = qpack_decode_section(peer, stream_id, section.span(), false, ds, &f, &n)))
            break;
        if (!ok(r.error = qpack_decoder_acknowledge_inserts(peer, ds))) break;
        r.error = qpack_on_decoder_stream(e, ds.span());
    }
    qpack_decoder_free(peer);
    qpack_encoder_free(e);
    return r;
}

// Capacity, blocked streams and ack mode from a corpus file name ending in
// ".out.CAPACITY.BLOCKED.ACK". Returns false when the name has no such end.
inline bool settings_from_name(const std::string& path, uint64_t* capacity, uint64_t* blocked,
                               int* ack_mode) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t at = name.rfind(".out.");
    if (at == std::string::npos) return false;
    unsigned long long c = 0, b = 0;
    int a = 0;
    if (std::sscanf(name.c_str() + at, ".out.%llu.%llu.%d", &c, &b, &a) != 3) return false;
    *capacity = c;
    *blocked = b;
    *ack_mode = a;
    return true;
}

} // namespace qif
