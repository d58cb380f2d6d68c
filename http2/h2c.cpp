// h2c upgrade (RFC 7540 §3.2): decoding the HTTP2-Settings field and seeding
// stream 1 of a fresh server engine with the upgraded HTTP/1.1 request.
//
// Every check runs on copies; the engine changes only once all have passed.
#include "http2/h2c.h"
#include "common/fields.h"
#include "http2/engine.h"

#include <cstring>

namespace velk {

namespace {

// Limits the decoded size, so the caller's output array must hold this many bytes. 256 leaves room
// for 42 complete settings.
constexpr size_t kMaxSettingsBytes = 256;

// Returns the 6-bit value, or -1 for anything outside the URL-safe alphabet, including '+', '/'
// and '='.
int b64url_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

} // namespace

Error h2c_decode_settings(ByteSpan text, uint8_t* out, size_t* out_len) {
    // RFC 4648 §5 without padding: 4 characters give 3 bytes, a tail of 2 or 3
    // characters gives 1 or 2 bytes whose unused low bits must be zero.
    if (text.len % 4 == 1) return Error::InvalidEncoding;
    // Checking all characters first means the decoding loop never sees -1, which would turn into a
    // huge unsigned value.
    for (uint64_t i = 0; i < text.len; i++)
        if (b64url_value(text[i]) < 0) return Error::InvalidEncoding;
    // Six characters give 3 + 1 = 4 bytes. The limit is tested before anything is written to
    // `out`.
    const uint64_t decoded = text.len / 4 * 3 + (text.len % 4 ? text.len % 4 - 1 : 0);
    if (decoded > kMaxSettingsBytes) return Error::TooLarge;
    size_t n = 0;
    uint32_t acc = 0;
    unsigned bits = 0;
    // `acc` holds fewer than 8 pending bits between rounds. For "AB" the 12 bits yield one zero
    // byte and leave 4 bits with value 1.
    for (uint64_t i = 0; i < text.len; i++) {
        acc = (acc << 6) | uint32_t(b64url_value(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = uint8_t(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits that are not zero are refused, so "AB" fails while "AA" decodes to a single
    // zero byte. On this error `out` has been written but *out_len has not.
    if (acc != 0) return Error::InvalidEncoding;
    *out_len = n;
    return Error::Ok;
}

// `settings` is the decoded payload, not the header text. Without it the engine's current peer
// settings stay in force.
Error h2c_seed_upgrade(H2Engine& e, ByteSpan method, ByteSpan target, const HeaderField* fields,
                       size_t count, ByteSpan settings, bool has_settings) {
    // Lowercase names and drop the upgrade's hop-by-hop fields, into scratch.
    ByteBuffer names;
    ByteBuffer list;
    if (!buffer_reserve(list, (count + 4) * sizeof(HeaderField))) return Error::OutOfMemory;
    HeaderField* prepared = reinterpret_cast<HeaderField*>(list.data) + 4;
    size_t n = 0;
    Error err = h2c_prepare_fields(fields, count, names, prepared, &n);
    if (!ok(err)) return err;
    ByteSpan authority;
    err = extract_authority(prepared, &n, &authority);
    if (!ok(err)) return err;
    // Stream 1 must be unused on a server engine. A second call fails here, because the commit
    // below sets the highest peer id and the opened count.
    if (e.is_client || e.highest_peer_id != 0 || e.peer_streams_opened != 0 || e.streams.count)
        return Error::StreamStateError;
    // Parsing can stop after applying some entries, so it works on a copy that is stored only at
    // commit.
    H2Settings peer = e.peer_settings;
    H2SettingsResult r;
    if (has_settings) {
        err = parse_settings_payload(settings, peer, &r);
        if (!ok(err)) return err;
    }

    // Copy every byte the request refers to into engine storage, then build
    // :method, :scheme, [:authority,] :path and the fields over that copy.
    uint64_t total = method.len + target.len + authority.len;
    for (size_t i = 0; i < n; i++)
        total += prepared[i].name.len + prepared[i].value.len;
    ByteBuffer bytes;
    ByteBuffer arr;
    // Both buffers get their full size now, because spans into `bytes` are handed out while it is
    // still being filled; growth could move it. At most four pseudo-header fields precede the n
    // regular ones.
    if (total > SIZE_MAX / 2 || !buffer_reserve(bytes, size_t(total) + 1) ||
        !buffer_reserve(arr, (n + 5) * sizeof(HeaderField)))
        return Error::OutOfMemory;
    // Does no bounds check and relies on `total` counting every span passed to it. Copying
    // detaches the queued request from the caller's input and from the local scratch buffers.
    auto keep = [&bytes](ByteSpan s) {
        ByteSpan copy(bytes.data + bytes.len, s.len);
        if (s.len) std::memcpy(bytes.data + bytes.len, s.ptr, size_t(s.len));
        bytes.len += size_t(s.len);
        return copy;
    };
    HeaderField* f = reinterpret_cast<HeaderField*>(arr.data);
    size_t m = 0;
    // Pseudo-header fields must come before regular ones in HTTP/2. Literal names and "http" have
    // static storage, so they need no copy.
    f[m++] = HeaderField{ByteSpan(":method", 7), keep(method)};
    f[m++] = HeaderField{ByteSpan(":scheme", 7), ByteSpan("http", 4)};
    if (authority.len) f[m++] = HeaderField{ByteSpan(":authority", 10), keep(authority)};
    f[m++] = HeaderField{ByteSpan(":path", 5), keep(target)};
    for (size_t i = 0; i < n; i++)
        f[m++] = HeaderField{keep(prepared[i].name), keep(prepared[i].value)};
    arr.len = m * sizeof(HeaderField);
    RequestHead head;
    if (!ok(validate_request_head(f, &m, FieldProtocol::Http2, &head))) return Error::Malformed;
    // The upgraded request has no HTTP/2 body: its body (if any) was HTTP/1.1.
    if (head.has_content_length && head.content_length != 0) return Error::Malformed;
    // Tested before the insert, so a full queue does not leave stream 1 behind without its event.
    if (e.queue_len == 4) return Error::StreamStateError;

    // The last step that can return an error; everything after it is commit.
    H2Stream* s = stream_map_insert(e.streams, 1);
    if (!s) return Error::OutOfMemory;
    // Commit: settings, stream 1, the Request event.
    e.peer_settings = peer;
    // The encoder table only shrinks here: a peer value of 1024 is applied, while 8192 changes
    // nothing.
    if (has_settings && peer.header_table_size < kH2HeaderTableSize)
        hpack_encoder_set_table_size(e.encoder, peer.header_table_size);
    // The cast fits because parse_settings_payload rejects windows above 2^31-1.
    s->send_window = int32_t(peer.initial_window_size);
    // The client has finished sending on this stream, so only the response remains; ending it
    // locally moves the stream straight to Closed.
    s->state = H2StreamState::HalfClosedRemote;
    s->final_head_received = true;
    s->remote_end_seen = true;
    s->has_content_length = head.has_content_length;
    s->content_length = head.content_length;
    e.highest_peer_id = 1;
    history_open(e.history, 1);
    e.peer_streams_opened = 1;
    // `f` and the spans in it are still used after these moves, so the move must hand over the
    // allocation and keep its address.
    e.seed_bytes = static_cast<ByteBuffer&&>(bytes);
    e.seed_fields = static_cast<ByteBuffer&&>(arr);

    // The queue is a ring of 4 and the slot is computed before the length grows: head 3 with
    // length 2 gives slot 1. Resetting the slot clears what an earlier event left.
    H2QueuedEvent& q = e.queue[(e.queue_head + e.queue_len) % 4];
    e.queue_len++;
    q = H2QueuedEvent();
    EngineEvent& ev = q.ev;
    ev.kind = EventKind::Request;
    ev.stream_id = 1;
    ev.method = head.method;
    ev.target = head.target;
    ev.path = head.path;
    ev.query = head.query;
    ev.protocol = head.protocol;
    ev.has_protocol = head.has_protocol;
    ev.version = ByteSpan("2", 1);
    ev.fields = m ? f : nullptr;
    ev.field_count = m;
    ev.end_stream = true;
    return Error::Ok;
}

Error h2c_prepare_fields(const HeaderField* in, size_t count, ByteBuffer& arena, HeaderField* out,
                         size_t* out_count) {
    static const char* const kDropped[] = {"connection", "upgrade", "http2-settings", "keep-alive",
                                           "proxy-connection"};
    // Counts dropped names too, so it is an upper bound and the arena never grows while spans
    // point into it. Host, Upgrade and Connection reserve 21 bytes and use 4.
    uint64_t total = 0;
    for (size_t i = 0; i < count; i++)
        total += in[i].name.len;
    arena.len = 0;
    if (total > SIZE_MAX / 2 || !buffer_reserve(arena, size_t(total))) return Error::OutOfMemory;
    // `w` advances only for kept fields, which closes the gaps and preserves their order.
    size_t w = 0;
    for (size_t i = 0; i < count; i++) {
        const HeaderField& f = in[i];
        bool drop = false;
        for (const char* d : kDropped)
            drop = drop || span_ieq(f.name, d);
        if (drop) continue;
        uint8_t* name = arena.data + arena.len;
        for (uint64_t k = 0; k < f.name.len; k++)
            name[k] = ascii_lower(f.name.ptr[k]);
        arena.len += size_t(f.name.len);
        out[w++] = HeaderField{ByteSpan(name, f.name.len), f.value};
    }
    *out_count = w;
    return Error::Ok;
}

} // namespace velk
