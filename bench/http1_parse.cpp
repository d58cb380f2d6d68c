// Cost per request of the HTTP/1.1 head parser alone (no Python): a typical
// browser GET of about 500 bytes with 12 fields is appended, parsed into a
// request event and the cycle restarted, over and over.
#include "http1/engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace velk;

static const char kRequest[] =
    "GET /articles/2024/http-parsing?ref=home&lang=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://www.example.com/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f2a9c1e7b; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "\r\n";

int main(int argc, char** argv) {
    const size_t len = std::strlen(kRequest);
    Http1Engine e;
    h1_init(e, false);
    // An optional iteration count, e.g. a small one under valgrind --tool=callgrind.
    const long iters = argc > 1 ? std::atol(argv[1]) : 2000000, warm = iters / 100;
    uint64_t fields = 0;
    auto run = [&](long n) {
        for (long i = 0; i < n; i++) {
            h1_append(e, ByteSpan(kRequest, len));
            EngineEvent ev;
            H1Retain r;
            if (!ok(h1_next_event(e, ev, r)) || ev.kind != EventKind::Request) {
                std::fprintf(stderr, "parse failed\n");
                std::exit(1);
            }
            h1_deliver_head(e, ev);
            fields += ev.field_count;
            h1_start_next_cycle(e);
        }
    };
    // CPU time of this thread: on a shared machine wall time also counts
    // the time other processes held the core.
    auto cpu_ns = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
    };
    run(warm);
    auto w0 = std::chrono::steady_clock::now();
    double c0 = cpu_ns();
    run(iters);
    double c1 = cpu_ns();
    auto w1 = std::chrono::steady_clock::now();
    double ns = (c1 - c0) / double(iters);
    double wall = std::chrono::duration<double, std::nano>(w1 - w0).count() / double(iters);
    std::printf("http1_parse: %zu-byte GET, %llu fields: %.1f ns/request (CPU), %.0f requests/s "
                "(wall %.1f ns/request)\n",
                len, (unsigned long long)(fields / uint64_t(warm + iters)), ns, 1e9 / ns, wall);
    h1_free(e);
    return 0;
}
