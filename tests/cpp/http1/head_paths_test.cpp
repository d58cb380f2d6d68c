// A request head that arrives whole is parsed in one pass; one that arrives
// in pieces is located line by line and then parsed. Both must agree on
// every input: the same events, the same error kinds, the same leftovers.
// These cases mutate valid heads byte by byte and vary lengths around the
// 16-byte blocks the scanners read.
#include "h1_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velk::test::Driver;

namespace {

std::vector<std::string> run(const std::string& input, bool bytewise) {
    Driver d(false);
    d.auto_cycle = true;
    if (bytewise)
        d.feed_bytes(input);
    else
        d.feed_whole(input);
    if (!d.failed) d.events.push_back("state " + std::to_string(int(d.e.state)));
    return d.events;
}

void expect_same(const std::string& input) {
    std::vector<std::string> whole = run(input, false);
    std::vector<std::string> bytes = run(input, true);
    EXPECT_EQ(whole, bytes) << "input: " << ::testing::PrintToString(input);
}

const std::string kBase = "POST /a/b?q=1 HTTP/1.1\r\n"
                          "Host: h\r\n"
                          "Content-Length: 3\r\n"
                          "Transfer-Encoding: chunked\r\n"
                          "Connection: keep-alive, Upgrade\r\n"
                          "Upgrade: websocket\r\n"
                          "Expect: 100-continue\r\n"
                          "X_Odd.Name~: \t a\tb  \r\n"
                          "\r\n"
                          "abc";

TEST(H1HeadPaths, EveryByteReplaced) {
    // Bytes that end or break lines, tokens, targets and values, and bytes
    // that pass them only through the table check.
    const unsigned char subs[] = {0x00, 0x09, '\n', '\r', ' ', '"', ':', ',', '?',
                                  0x7F, 0x80, 0xFF, '_',  '|', 'A', '0', '-'};
    // Without the framing conflict, so that valid variants complete.
    std::string base = kBase;
    base.erase(base.find("Transfer-Encoding"), 28);
    for (size_t k = 0; k < base.size(); k++)
        for (unsigned char c : subs) {
            std::string s = base;
            s[k] = char(c);
            expect_same(s);
        }
    expect_same(kBase);
}

TEST(H1HeadPaths, EveryCut) {
    std::string next = "GET /n HTTP/1.0\r\n\r\n";
    for (size_t k = 1; k <= kBase.size(); k++) {
        expect_same(kBase.substr(0, k));
        expect_same(kBase.substr(0, k) + next);
    }
}

TEST(H1HeadPaths, LengthsAroundBlocks) {
    // Names and values of many lengths, the line last in the buffer or
    // followed by a long one (so that 64 bytes from its start are buffered).
    std::string pad = "Z: ";
    pad.append(70, 'z');
    pad += "\r\n";
    for (const std::string& after : {std::string(), pad})
        for (size_t a = 0; a < 40; a++)
            for (size_t b = 0; b < 90; b += 3) {
                std::string head = "GET /";
                head.append(a, 't');
                head += " HTTP/1.1\r\nHost: h\r\nX-";
                head.append(a, 'n');
                head += ": ";
                head.append(b, 'v');
                head += "\r\n" + after + "\r\n";
                expect_same(head);
                expect_same(head.substr(0, head.size() - 1));
                size_t line_end = head.find("\r\n", head.find("X-"));
                for (size_t back : {1u, 2u, 5u, 17u, 40u}) {
                    if (back > line_end) continue;
                    std::string odd = head;
                    odd[line_end - back] = '\x01'; // a control byte late in the value or name
                    expect_same(odd);
                    odd[line_end - back] = '\x80';
                    expect_same(odd);
                }
            }
    expect_same("G / HTTP/1.1\r\nHost: h\r\n\r\n");
    expect_same("GET / HTTP/1.0\r\n\r\n");
}

TEST(H1HeadPaths, LineEndsAcrossMaskWords) {
    // The one-pass parse finds line ends in masks of 64-byte words kept in a
    // small ring: CR LF at every offset within a word, heads of many words,
    // a name longer than the ring, and a value that starts past it.
    for (size_t start : {0u, 1u, 31u, 62u, 63u}) {
        std::string head = "GET /" + std::string(start, 'p') + " HTTP/1.1\r\nHost: h\r\n";
        for (size_t v = 0; v < 70; v++)
            head += "X-L: " + std::string(v, 'v') + "\r\n";
        expect_same(head + "\r\n");
        expect_same(head + std::string(700, 'N') + ": x\r\nY: " + std::string(600, 'y') +
                    "\r\n\r\n");
        expect_same(head + "Z: a\tb\x80"
                           "c\r\n\r\n");
        expect_same(head + "Z: abc\r\r\n\r\n");
    }
    // Line ends are gathered in batches: header counts around their size.
    for (int n : {31, 32, 33, 63, 64, 65}) {
        std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
        for (int i = 1; i < n; i++)
            head += "X: v\r\n";
        expect_same(head + "\r\n");
        expect_same(head + "X : v\r\n\r\n");
    }
}

TEST(H1HeadPaths, Limits) {
    // Start line and header lines at and just over the line limit, header
    // counts at and over the field limit, heads at and over the head limit.
    for (size_t len : {16384u, 16385u}) {
        std::string start = "GET /";
        start.append(len - 15, 'a');
        expect_same(start + " HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string field = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
        field.append(len - 3, 'v');
        expect_same(field + "\r\n\r\n");
    }
    for (int n : {99, 100, 101}) {
        std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
        for (int i = 1; i < n; i++)
            head += "X: v\r\n";
        expect_same(head + "\r\n");
    }
    for (size_t total : {65536u, 65537u}) {
        std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
        while (head.size() + 16000 + 7 < total) {
            head += "X: ";
            head.append(16000 - 3, 'v');
            head += "\r\n";
        }
        size_t rest = total - head.size() - 7;
        head += "Y: ";
        head.append(rest, 'w');
        head += "\r\n\r\n";
        EXPECT_EQ(head.size(), total);
        expect_same(head);
    }
}

} // namespace
