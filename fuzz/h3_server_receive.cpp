// Fuzz an HTTP/3 server connection (h3conn/h3conn.h, the composition the
// module ships) with client stream data: a raw velk client transport
// handshakes with it first, then each input record becomes a write (or a
// reset) on one of the client's streams, sent as real 1-RTT packets and
// received by the server connection, which hands them to its HTTP/3 layer.
// The server's answers go back to the client, so acknowledgements, credit
// and retirement run too.
//
// Input records: a selector byte (bits 0-5: stream index; bit 6: a
// unidirectional stream; bit 7: reset the stream instead of writing), a
// flags byte (bit 0: FIN after the bytes), a length byte, then that many
// bytes (cut short at the end of the input).
//
// Checked after every record: the server's calls report only kinds its
// contract lists, a failed layer has closed the connection, the event
// queue is drained, and the outgoing queue stays bounded. A record after
// which the server has nothing to send releases its idle buffers.
#include "h3conn/h3conn.h"
#include "quic/streams.h"
#include "quic_drive.h"

#include <cstdlib>

using namespace quic_fuzz;

namespace {

// The server connection with the deterministic configuration of
// quic_drive.h (its own copy: the connection owns and frees it).
H3Conn* make_h3_server() {
    H3Conn* s = h3conn_server_new();
    if (!s) std::abort();
    build_server_config(s->server_config);
    s->has_server_config = true;
    return s;
}

// Everything the server built, its queue emptied.
std::vector<Datagram> drain_server(H3Conn& s) {
    (void)h3conn_flush(s);
    std::vector<Datagram> out;
    if (!h3conn_has_transport(s)) return out;
    const QuicConnection& q = h3conn_transport(s);
    for (size_t i = 0; i < quic_outgoing_count(q); i++) {
        const ByteSpan d = quic_outgoing_at(q, i).data;
        out.emplace_back(d.ptr, d.ptr + d.len);
    }
    h3conn_outgoing_clear(s);
    return out;
}

bool server_closed(const H3Conn& s) {
    return h3conn_has_transport(s) && quic_is_closed(h3conn_transport(s));
}

void check_result(Error e, const H3Conn& s) {
    switch (e) {
    case Error::Ok:
    case Error::OutOfMemory:
        break;
    case Error::H3Error:
        if (!h3conn_failed(s) || !server_closed(s)) std::abort();
        break;
    default:
        // A refused consume is the only other answer, and only while the
        // connection stays open; any other failure has closed it.
        if (!server_closed(s) && e != Error::LocalProtocol) std::abort();
    }
}

// Runs the handshake to confirmation on both sides.
void handshake(QuicConnection& client, H3Conn& server, uint64_t now) {
    for (int round = 0; round < 8; round++) {
        std::vector<Datagram> to_server = drain(client);
        for (const auto& d : to_server)
            if (!ok(h3conn_receive(server, ByteSpan(d.data(), d.size()), now, {}, nullptr)))
                std::abort();
        std::vector<Datagram> to_client = drain_server(server);
        for (const auto& d : to_client)
            if (!ok(quic_receive_datagram(client, ByteSpan(d.data(), d.size()), now, {})))
                std::abort();
        if (to_server.empty() && to_client.empty()) break;
    }
    if (!quic_handshake_confirmed(client) || !quic_handshake_confirmed(h3conn_transport(server)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuicConnection* client = make_client();
    H3Conn* server = make_h3_server();
    handshake(*client, *server, 1000000);
    uint64_t now = 2000000;
    size_t at = 0;
    while (at + 3 <= size && !server_closed(*server)) {
        const uint8_t selector = data[at], flags = data[at + 1];
        size_t n = data[at + 2];
        at += 3;
        if (n > size - at) n = size - at;
        const bool uni = (selector & 0x40) != 0;
        // Client streams: bidirectional 0, 4, 8, ...; unidirectional 2, 6, ...
        const uint64_t id = uint64_t(selector & 0x3f) * 4 + (uni ? 2 : 0);
        if (selector & 0x80)
            (void)quic_stream_reset(*client, id, 0x10c);
        else
            (void)quic_stream_write(*client, id, ByteSpan(data + at, n), (flags & 1) != 0);
        at += n;
        now += 1000;
        (void)quic_handle_timeout(*client, now);
        (void)quic_flush(*client);
        for (const Datagram& d : drain(*client)) {
            Error e = h3conn_receive(*server, ByteSpan(d.data(), d.size()), now, {}, nullptr);
            if (e == Error::Blocked) std::abort(); // events are drained after every datagram
            check_result(e, *server);
            if (server_closed(*server)) break;
            EngineEvent ev;
            for (h3conn_next_event(*server, &ev);
                 ev.kind != EventKind::NeedData && ev.kind != EventKind::ConnectionClosed;
                 h3conn_next_event(*server, &ev)) {
                if (ev.kind == EventKind::Data)
                    check_result(h3conn_consume_data(*server, ev.stream_id, ev.data.len), *server);
            }
        }
        (void)h3conn_flush(*server);
        if (h3conn_transport(*server).out.bytes.len > kMaxQueuedDatagramBytes) std::abort();
        std::vector<Datagram> back = drain_server(*server);
        // A server with nothing to send gives back what an idle connection
        // need not keep; whatever comes next must allocate it again.
        if (back.empty()) h3conn_release_idle(*server);
        for (const Datagram& d : back)
            (void)quic_receive_datagram(*client, ByteSpan(d.data(), d.size()), now, {});
    }
    h3conn_free(server);
    quic_connection_free(client);
    return 0;
}
