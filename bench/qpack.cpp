// QPACK encode + decode of the 12-field browser request of bench_hpack, in ns
// per section, beside the HPACK figure measured in the same run (the cases
// take turns over five rounds; the best round of each is reported):
// - static: no dynamic table (before the peer's SETTINGS, or a peer capacity
//   of 0): static references and raw literals, the representations HPACK's
//   encoder uses;
// - dynamic: a peer allowing 4096 bytes and 16 blocked streams; each section
//   goes through the encoder, its encoder-stream bytes and the section through
//   a decoder, and the decoder's acknowledgments back to the encoder. Once
//   with the same request each time, once with a new :path each time (its
//   literal Huffman-coded, as literals are when the table is in use).
// Usage: bench_qpack [iterations [case]]; with a case (hpack, static,
// dynamic-same, dynamic-new-path) only that one runs, for one round:
// tools/profile_qpack.sh counts instructions per section that way.
#include "bench/browser_request.h"
#include "bench/timing.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace velk;

namespace {

ByteSpan sp(const char* s) {
    return ByteSpan(s, std::strlen(s));
}

struct QpackPair {
    QpackEncoder enc;
    QpackDecoder dec;
    ByteBuffer section, es, ds;
    uint64_t stream = 0;
    size_t sink = 0;

    QpackPair(const QpackEncoderOptions& o, bool table) {
        qpack_encoder_init(enc, o);
        if (table) (void)qpack_encoder_apply_settings(enc, 4096, 16, 65536);
        (void)qpack_decoder_init(dec);
    }
    ~QpackPair() {
        qpack_encoder_free(enc);
        qpack_decoder_free(dec);
    }
    void round(const HeaderField* fields, size_t n) {
        section.len = es.len = ds.len = 0;
        (void)qpack_encode_section(enc, stream, fields, n, section, es);
        if (es.len) (void)qpack_on_encoder_stream(dec, es.span());
        const HeaderField* f = nullptr;
        size_t count = 0;
        (void)qpack_decode_section(dec, stream, section.span(), false, ds, &f, &count);
        (void)qpack_decoder_acknowledge_inserts(dec, ds);
        if (ds.len) (void)qpack_on_decoder_stream(enc, ds.span());
        sink += count + section.len;
        stream += 4;
    }
};

} // namespace

int main(int argc, char** argv) {
    // An iteration count and a case may be given (profiling under callgrind).
    const long iters = argc > 1 ? std::atol(argv[1]) : 200000;
    const char* only = argc > 2 ? argv[2] : nullptr;
    // The cases take turns; the best round of each counts.
    const int rounds = only ? 1 : 5;
    std::vector<HeaderField> fields;
    for (const auto& f : kBrowserRequest)
        fields.push_back(HeaderField{sp(f[0]), sp(f[1])});
    std::vector<std::string> paths;
    for (int i = 0; i < 4096; i++)
        paths.push_back("/static/js/chunk." + std::to_string(i * 7919) + ".js?v=20240101");

    // HPACK, as bench_hpack measures it.
    HpackEncoder henc;
    HpackDecoder hdec;
    if (!ok(hpack_decoder_init(hdec))) return 1;
    ByteBuffer hout;
    size_t sink = 0;
    auto hpack_round = [&] {
        hout.len = 0;
        (void)hpack_encoder_begin_block(henc, hout);
        for (const HeaderField& f : fields)
            (void)encode_header_field(hout, f.name, f.value);
        const HeaderField* f = nullptr;
        size_t n = 0;
        (void)decode_header_block(hdec, hout.span(), &f, &n);
        sink += n;
    };

    struct Case {
        const char* id;
        const char* name;
        QpackEncoderOptions options;
        bool table;
        bool new_path;
    };
    const Case cases[] = {
        {"static", "static table only", {}, false, false},
        {"dynamic-same", "dynamic table, same request", {}, true, false},
        {"dynamic-new-path", "dynamic table, new :path each time", {}, true, true},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<QpackPair*> pairs;
    for (const Case& c : cases)
        pairs.push_back(new QpackPair(c.options, c.table));
    std::vector<std::vector<HeaderField>> lists(kCases, fields);
    std::vector<size_t> next_path(kCases, 0);
    double hpack_ns = 1e30;
    std::vector<double> best(kCases, 1e30);
    auto runs = [&](const char* id) { return !only || std::strcmp(only, id) == 0; };
    for (int r = 0; r < rounds; r++) {
        if (runs("hpack")) {
            const double h = ns_per_iter(iters, hpack_round);
            if (h < hpack_ns) hpack_ns = h;
        }
        for (size_t k = 0; k < kCases; k++) {
            if (!runs(cases[k].id)) continue;
            const double ns = ns_per_iter(iters, [&] {
                if (cases[k].new_path) {
                    const std::string& p = paths[next_path[k]++ % paths.size()];
                    lists[k][3].value = ByteSpan(p.data(), p.size());
                }
                pairs[k]->round(lists[k].data(), lists[k].size());
            });
            if (ns < best[k]) best[k] = ns;
        }
    }
    if (runs("hpack"))
        std::printf("hpack  %-38s %7.1f ns/section (%zu bytes)\n", "12-field request", hpack_ns,
                    hout.len);
    for (size_t k = 0; k < kCases; k++) {
        if (runs(cases[k].id)) {
            std::printf("qpack  %-38s %7.1f ns/section (%zu + %zu bytes)", cases[k].name, best[k],
                        pairs[k]->section.len, pairs[k]->es.len);
            if (runs("hpack")) std::printf("  %.2fx hpack", best[k] / hpack_ns);
            std::printf("\n");
        }
        sink += pairs[k]->sink;
        delete pairs[k];
    }
    hpack_decoder_free(hdec);
    return sink == 0 && iters > 0;
}
