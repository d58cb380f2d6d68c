// The 12-field browser request the header-compression benchmarks share.
#pragma once

// Each row is a name and its value as C strings, with the four pseudo-headers first, as HTTP/2 and
// HTTP/3 require. Row order matters: bench_qpack swaps in a new :path value by writing to index 3.
inline const char* const kBrowserRequest[12][2] = {
    {":method", "GET"},
    {":scheme", "https"},
    {":authority", "www.example.com"},
    {":path", "/static/js/app.3f9a1c.js?v=20240101"},
    {"user-agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
    {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"accept-language", "en-US,en;q=0.5"},
    {"accept-encoding", "gzip, deflate, br, zstd"},
    {"referer", "https://www.example.com/index.html"},
    {"cookie", "session=8a7f6e5d4c3b2a190817; theme=dark; consent=yes"},
    {"sec-fetch-mode", "no-cors"},
    {"priority", "u=1"},
};
