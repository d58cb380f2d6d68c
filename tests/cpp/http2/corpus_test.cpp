// The hpack-test-case corpus: every encoder's stories decoded in one context
// per story (with the table size changes they announce), and the raw-data
// stories re-encoded by our encoder and decoded back.
#include "hpack_test_util.h"
#include "http2/hpack_encoder.h"
#include "tests/cpp/support/shared_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

using namespace velk;
using namespace hpack_test;
namespace fs = std::filesystem;

namespace {

// A minimal JSON reader for the corpus shape: objects, arrays, strings,
// numbers, true/false/null. Enough for these files, nothing more.
struct Json {
    // Number keeps its value in number, String in text, Array its elements in items, and Object
    // its members in keys and values. The fields that don't belong to the kind keep their
    // defaults.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::string> keys; // object members: keys[i] names values[i]
    std::vector<Json> values;

    // Linear search in file order, so the first of two equal keys wins. Anything but an object has
    // no keys and yields nullptr. The pointer refers into values and is good only while this Json
    // lives unchanged.
    const Json* get(const std::string& key) const {
        for (size_t i = 0; i < keys.size(); i++)
            if (keys[i] == key) return &values[i];
        return nullptr;
    }
};

struct JsonReader {
    // Held by reference, so the text must outlive the reader.
    const std::string& s;
    size_t i = 0;
    // Once set it is never cleared, so a caller can parse the whole document and check it once at
    // the end.
    bool failed = false;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t'))
            i++;
    }
    // Leading whitespace is consumed even when the character doesn't match; the character itself
    // only on a match.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    // Four hex digits reach at most 0xffff, so three bytes is the longest form needed. For example
    // 0xe9 takes the two-byte branch: 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xc0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(char(0xe0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        }
    }
    std::string string() {
        std::string out;
        if (!eat('"')) return failed = true, out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the very last character leaves the loop here, and the end-of-input
            // check below marks the failure.
            if (i >= s.size()) break;
            char e = s[i++];
            switch (e) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'u':
                if (i + 4 > s.size()) return failed = true, out;
                utf8(out, unsigned(std::stoul(s.substr(i, 4), nullptr, 16)));
                i += 4;
                break;
            // Quote, backslash and slash stand for themselves once escaped.
            default:
                out.push_back(e);
                break;
            }
        }
        // The loop stops at the closing quote or at the end of the input; only the former is a
        // complete string, and its quote is then stepped over.
        if (i >= s.size()) failed = true;
        i++;
        return out;
    }
    Json value() {
        Json v;
        ws();
        if (i >= s.size()) return failed = true, v;
        const char c = s[i];
        if (c == '{') {
            i++;
            v.kind = Json::Object;
            // The loop below expects at least one member, so an empty object has to be handled
            // first.
            if (eat('}')) return v;
            do {
                std::string k = string();
                if (!eat(':')) return failed = true, v;
                v.keys.push_back(std::move(k));
                // Recursion handles nesting. The nested call advances the same i, so parsing
                // resumes right after the member's value.
                v.values.push_back(value());
            } while (!failed && eat(','));
            if (!eat('}')) failed = true;
        } else if (c == '[') {
            i++;
            v.kind = Json::Array;
            if (eat(']')) return v;
            do
                v.items.push_back(value());
            while (!failed && eat(','));
            if (!eat(']')) failed = true;
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = string();
        } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
            // Only the kind is recorded: true and false both become a plain Bool.
            v.kind = c == 't' ? Json::Bool : Json::Null;
            i += 4;
        } else if (s.compare(i, 5, "false") == 0) {
            v.kind = Json::Bool;
            i += 5;
        } else {
            size_t used = 0;
            v.kind = Json::Number;
            // The slice bounds the copy to 32 characters instead of the rest of the file. stod
            // stops at the first character that isn't part of the number, so "4096," gives used =
            // 4 and leaves the comma for the caller.
            v.number = std::stod(s.substr(i, 32), &used);
            i += used;
        }
        return v;
    }
};

const fs::path kCorpus = velk_test::shared_input("corpora/hpack-test-case");

struct Case {
    // Raw block bytes, already converted from the corpus's hex text.
    std::string wire;
    Fields headers;
    long table_size = -1; // -1: no change announced
};

// Parse failures are reported with EXPECT because ASSERT can't be used in a function that returns
// a value. A document without "cases" yields an empty vector.
std::vector<Case> load_story(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    JsonReader r{text};
    Json root = r.value();
    EXPECT_FALSE(r.failed) << file;
    std::vector<Case> out;
    const Json* cases = root.get("cases");
    if (!cases) return out;
    for (const Json& c : cases->items) {
        Case k;
        if (const Json* w = c.get("wire")) k.wire = unhex(w->text);
        if (const Json* t = c.get("header_table_size")) k.table_size = long(t->number);
        // Each header is an object whose member name is the field name. Appending to a list keeps
        // the order and repeated names, which the tests compare exactly.
        if (const Json* h = c.get("headers"))
            for (const Json& f : h->items)
                for (size_t m = 0; m < f.keys.size(); m++)
                    k.headers.emplace_back(f.keys[m], f.values[m].text);
        out.push_back(std::move(k));
    }
    return out;
}

std::vector<fs::path> stories(const std::string& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(kCorpus / dir))
        if (e.path().extension() == ".json") out.push_back(e.path());
    // Directory iteration order is unspecified; sorting makes runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(HpackCorpus, DecodesEveryEncodersStories) {
    VELK_REQUIRE_INPUT(kCorpus);
    size_t blocks = 0;
    for (const char* dir : {"go-hpack", "nghttp2", "nghttp2-change-table-size", "python-hpack"}) {
        for (const fs::path& file : stories(dir)) {
            SCOPED_TRACE(file.string());
            std::vector<Case> cases = load_story(file);
            // Cases without a change hold -1 and never win the max below, so the result is at
            // least the default.
            long largest = kHpackDefaultTableSize;
            for (const Case& c : cases)
                largest = std::max(largest, c.table_size);
            // One decoder serves the whole story, since later blocks may refer to table entries
            // inserted by earlier ones.
            HpackDecoder d;
            // The size given at init caps later settings: raising the allowed maximum above it
            // returns TooLarge. So init takes the story's largest size, and the limit then drops
            // to the default until a case announces another.
            ASSERT_EQ(hpack_decoder_init(d, uint32_t(largest)), Error::Ok);
            ASSERT_EQ(hpack_decoder_set_allowed_max(d, kHpackDefaultTableSize), Error::Ok);
            for (size_t i = 0; i < cases.size(); i++) {
                SCOPED_TRACE(i);
                // Zero is a real announcement, hence >= 0. The new limit must be in place before
                // this case's block is decoded.
                if (cases[i].table_size >= 0) {
                    ASSERT_EQ(hpack_decoder_set_allowed_max(d, uint32_t(cases[i].table_size)),
                              Error::Ok);
                }
                Fields got;
                // A failure ends the test at once, because the following blocks depend on the
                // table state this one leaves.
                ASSERT_EQ(decode(d, cases[i].wire, &got), Error::Ok);
                ASSERT_EQ(got, cases[i].headers);
                ASSERT_LE(d.table.size, d.table.max_size);
                blocks++;
            }
            hpack_decoder_free(d);
        }
    }
    // Guards against passing with little or no corpus data decoded.
    EXPECT_GT(blocks, 1000u);
}

TEST(HpackCorpus, RawDataRoundTripsThroughOurEncoder) {
    VELK_REQUIRE_INPUT(kCorpus);
    for (const fs::path& file : stories("raw-data")) {
        SCOPED_TRACE(file.string());
        HpackDecoder d;
        ASSERT_EQ(hpack_decoder_init(d), Error::Ok);
        HpackEncoder enc;
        std::vector<Case> cases = load_story(file);
        ASSERT_FALSE(cases.empty());
        // Sizes alternate: blocks 3 and 17 set 0, blocks 10 and 24 set 4096.
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(i);
            // Exercise the size update path on some blocks.
            if (i % 7 == 3) hpack_encoder_set_table_size(enc, uint32_t(i % 2 ? 0 : 4096));
            ByteBuffer out;
            // Comes before the fields because a size update must open the block.
            // encode_header_field gets no encoder, so a pending change can reach the output only
            // here.
            ASSERT_EQ(hpack_encoder_begin_block(enc, out), Error::Ok);
            for (const auto& [n, v] : cases[i].headers) {
                ASSERT_EQ(encode_header_field(out, span(n), span(v)), Error::Ok);
            }
            Fields got;
            ASSERT_EQ(decode(d, std::string(reinterpret_cast<char*>(out.data), out.len), &got),
                      Error::Ok);
            ASSERT_EQ(got, cases[i].headers);
        }
        hpack_decoder_free(d);
    }
}
