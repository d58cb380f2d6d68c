// h2c upgrade: the HTTP/1.1 request's fields prepared for HTTP/2.
#include "common/fields.h"
#include "http2/h2c.h"

#include "tests/cpp/support/field_section.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace velk;

namespace {

using velk_test::Fields;
using velk_test::Section;
inline ByteSpan span(const std::string& s) {
    return velk_test::field_span(s);
}
inline std::string str(ByteSpan s) {
    return velk_test::field_str(s);
}

const FieldProtocol H2 = FieldProtocol::Http2;

} // namespace

TEST(H2cFields, FoldsAndDropsHopByHop) {
    // Eight fields go in and three come out: Connection, Upgrade, HTTP2-Settings, Keep-Alive and
    // Proxy-Connection are dropped, and the names that stay are lowercased while their values keep
    // their case.
    Section in({{"Host", "ex.com"},
                {"Connection", "Upgrade, HTTP2-Settings"},
                {"Upgrade", "h2c"},
                {"HTTP2-Settings", "AAMAAABkAAQAAP__"},
                {"Keep-Alive", "5"},
                {"Proxy-Connection", "x"},
                {"Accept", "*/*"},
                {"X-Mixed-Case", "V"}});
    ByteBuffer arena;
    // The call below gets no capacity for this array, so it is sized up front to the input count;
    // n receives how many entries were filled.
    std::vector<HeaderField> out(in.f.size());
    size_t n = 0;
    ASSERT_EQ(h2c_prepare_fields(in.f.data(), in.f.size(), arena, out.data(), &n), Error::Ok);
    Fields got;
    for (size_t i = 0; i < n; i++)
        got.emplace_back(str(out[i].name), str(out[i].value));
    EXPECT_EQ(got, (Fields{{"host", "ex.com"}, {"accept", "*/*"}, {"x-mixed-case", "V"}}));

    // The prepared fields then pass as an HTTP/2 request.
    ByteSpan authority;
    ASSERT_EQ(extract_authority(out.data(), &n, &authority), Error::Ok);
    // Pseudo-headers must come before regular fields in HTTP/2, so these four are placed first and
    // the prepared fields appended after them.
    Fields req = {
        {":method", "GET"}, {":scheme", "http"}, {":authority", str(authority)}, {":path", "/"}};
    for (size_t i = 0; i < n; i++)
        req.emplace_back(str(out[i].name), str(out[i].value));
    Section s(req);
    // The count goes in as the whole section and comes back as the regular fields left, with host
    // now last instead of first.
    size_t m = s.f.size();
    RequestHead h;
    ASSERT_EQ(validate_request_head(s.f.data(), &m, H2, &h), Error::Ok);
    EXPECT_EQ(s.result(m), (Fields{{"accept", "*/*"}, {"x-mixed-case", "V"}, {"host", "ex.com"}}));
}
