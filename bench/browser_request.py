"""The 12-field browser request of the header-compression benchmarks (the same
list as bench/browser_request.h)."""

REQUEST_FIELDS = [
    (b":method", b"GET"),
    (b":scheme", b"https"),
    (b":authority", b"www.example.com"),
    (b":path", b"/static/js/app.3f9a1c.js?v=20240101"),
    (b"user-agent", b"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
    (b"accept", b"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    (b"accept-language", b"en-US,en;q=0.5"),
    (b"accept-encoding", b"gzip, deflate, br, zstd"),
    (b"referer", b"https://www.example.com/index.html"),
    (b"cookie", b"session=8a7f6e5d4c3b2a190817; theme=dark; consent=yes"),
    (b"sec-fetch-mode", b"no-cors"),
    (b"priority", b"u=1"),
]
