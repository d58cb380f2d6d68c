// The QPACK offline-interop corpus (../shared/corpora/qifs), read through the
// loader the qif tool uses: every encoder's output decodes to its .qif lists,
// the inputs under errors/ are rejected, and velk's own encoding of every
// list at each setting decodes back.
#include "qpack_test_util.h"
#include "tests/cpp/support/shared_input.h"
#include "tools/qif_io.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velk;
namespace fs = std::filesystem;

namespace {

const fs::path kQifs = velk_test::shared_input("corpora/qifs");

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<qif::FieldList> load_qif(const std::string& name) {
    std::string text;
    if (!qif::read_file((kQifs / "qifs" / (name + ".qif")).string(), &text)) return {};
    return qif::parse_qif(text);
}

std::vector<qif::FieldList> in_order(const std::map<uint64_t, qif::FieldList>& m) {
    std::vector<qif::FieldList> out;
    for (const auto& [id, l] : m)
        out.push_back(l);
    return out;
}

qif::DecodeResult decode_file(const fs::path& p, uint64_t capacity, uint64_t blocked) {
    std::string data;
    std::vector<qif::Record> recs;
    EXPECT_TRUE(qif::read_file(p.string(), &data));
    EXPECT_TRUE(qif::parse_records(data, &recs));
    QpackDecoderLimits l;
    l.max_table_capacity = uint32_t(capacity);
    l.max_blocked_streams = uint32_t(blocked);
    l.max_field_section_size = 1 << 20;
    l.capacity_starts_at_max = true; // the corpus predates RFC 9204 §3.2.3
    return qif::decode_records(recs, l);
}

} // namespace

TEST(QifCorpus, EveryEncodedFileDecodesToItsLists) {
    VELK_REQUIRE_INPUT(kQifs);
    size_t files = 0;
    for (const fs::path& p : files_under(kQifs / "encoded" / "qpack-05")) {
        SCOPED_TRACE(p.string());
        const std::string name =
            p.filename().string().substr(0, p.filename().string().find(".out"));
        uint64_t cap = 4096, bl = 100;
        int ack = 0;
        (void)qif::settings_from_name(p.string(), &cap, &bl, &ack);
        const qif::DecodeResult r = decode_file(p, cap, bl);
        ASSERT_EQ(r.error, Error::Ok) << kind_name(r.error);
        std::vector<qif::FieldList> want = load_qif(name);
        if (name == "examples") // RFC 9204 Appendix B
            want = {{{":path", "/index.html"}},
                    {{":authority", "www.example.com"}, {":path", "/sample/path"}},
                    {{":authority", "www.example.com"},
                     {":path", "/"},
                     {"custom-key", "custom-value"}}};
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(in_order(r.lists), want);
        // With the table off, nothing is ever acknowledged.
        if (cap == 0) {
            EXPECT_EQ(r.decoder_stream, "");
        }
        files++;
    }
    EXPECT_GE(files, 140u);
}

TEST(QifCorpus, ErrorInputsAreRejected) {
    VELK_REQUIRE_INPUT(kQifs);
    // What each input is. err9 and err10 are valid under RFC 9204: static
    // indices 0 and 62 exist in its 99-entry table (the inputs date from
    // drafts that used HPACK's table), so they decode.
    const std::map<std::string, Error> want = {
        {"err1", Error::DecompressionFailed}, // Required Insert Count cut off
        {"err2", Error::DecompressionFailed}, // no Base
        {"err3", Error::DecompressionFailed}, // Delta Base cut off
        {"err4", Error::DecompressionFailed}, // Base below 0
        {"err5", Error::BadIndex},            // dynamic name with no table
        {"err6", Error::DecompressionFailed}, // name length cut off
        {"err7", Error::DecompressionFailed}, // value length cut off
        {"err8", Error::DecompressionFailed}, // index cut off
        {"err9", Error::Ok},                  // static 0, :authority
        {"err10", Error::Ok},                 // static 62, x-xss-protection
        {"err11", Error::EncoderStreamError}, // Duplicate in an empty table
        {"err12", Error::EncoderStreamError}, // static index 2^35 in an insert
    };
    size_t n = 0;
    for (const fs::path& p : files_under(kQifs / "encoded" / "errors")) {
        SCOPED_TRACE(p.string());
        ASSERT_TRUE(want.count(p.filename().string()));
        EXPECT_EQ(decode_file(p, 4096, 100).error, want.at(p.filename().string()));
        n++;
    }
    EXPECT_EQ(n, want.size());
}

TEST(QifCorpus, VelkEncodingDecodesBackAtEverySetting) {
    VELK_REQUIRE_INPUT(kQifs);
    for (const fs::path& p : files_under(kQifs / "qifs")) {
        const std::string name = p.stem().string();
        const std::vector<qif::FieldList> lists = load_qif(name);
        for (uint64_t cap : {0u, 256u, 512u, 4096u})
            for (uint64_t bl : {0u, 100u})
                for (bool ack : {false, true}) {
                    SCOPED_TRACE(name + " " + std::to_string(cap) + "." + std::to_string(bl) + "." +
                                 std::to_string(ack));
                    const qif::EncodeResult e = qif::encode_lists(lists, cap, bl, ack);
                    ASSERT_EQ(e.error, Error::Ok);
                    std::vector<qif::Record> recs;
                    ASSERT_TRUE(qif::parse_records(e.encoded, &recs));
                    QpackDecoderLimits l;
                    l.max_table_capacity = uint32_t(cap);
                    l.max_blocked_streams = uint32_t(bl);
                    l.max_field_section_size = 1 << 20;
                    const qif::DecodeResult r = qif::decode_records(recs, l);
                    ASSERT_EQ(r.error, Error::Ok) << kind_name(r.error);
                    EXPECT_EQ(in_order(r.lists), lists);
                    if (cap == 0) {
                        EXPECT_EQ(e.encoder_stream_bytes, 0u);
                    }
                }
    }
}
