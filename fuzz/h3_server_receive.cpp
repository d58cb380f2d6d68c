// Fuzz an HTTP/3 server connection with client stream data: the QUIC
// handshake of quic_drive.h runs first, then each input record becomes a
// write (or a reset) on one of the client's streams, sent through the
// client's transport as real 1-RTT packets and received by the server,
// whose stream notices go to its HTTP/3 layer (http3/session.h). The
// server's answers go back to the client, so acknowledgements, credit and
// retirement run too.
//
// Input records: a selector byte (bits 0-5: stream index; bit 6: a
// unidirectional stream; bit 7: reset the stream instead of writing), a
// flags byte (bit 0: FIN after the bytes), a length byte, then that many
// bytes (cut short at the end of the input).
//
// Checked after every record: the server's calls report only kinds its
// contract lists, a failed layer has closed the connection, the event
// queue is drained, and the outgoing queue stays bounded.
#include "http3/engine.h"
#include "http3/session.h"
#include "quic/streams.h"
#include "quic_drive.h"

#include <cstdlib>

using namespace quic_fuzz;

namespace {

void move(QuicConnection& from, QuicConnection& to, uint64_t now) {
    for (const Datagram& d : drain(from))
        (void)quic_receive_datagram(to, ByteSpan(d.data(), d.size()), now, {});
}

void check_result(Error e, const H3Layer& l, const QuicConnection& server) {
    switch (e) {
    case Error::Ok:
        break;
    case Error::H3Error:
        if (!h3_failed(l) || !quic_is_closed(server)) std::abort();
        break;
    case Error::OutOfMemory:
        break;
    default:
        if (!quic_is_closed(server)) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuicConnection* client = nullptr;
    QuicConnection* server = nullptr;
    handshake(&client, &server, nullptr, nullptr);
    H3LayerConfig config;
    H3Layer* layer = h3_layer_create(config);
    if (!layer) std::abort();
    uint64_t now = 2000000;
    size_t at = 0;
    while (at + 3 <= size && !quic_is_closed(*server)) {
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
            Error e = quic_receive_datagram(*server, ByteSpan(d.data(), d.size()), now, {});
            if (!ok(e)) {
                if (!quic_is_closed(*server) && e != Error::OutOfMemory) std::abort();
                break;
            }
            check_result(h3_session_deliver(*layer, *server), *layer, *server);
            EngineEvent ev;
            while (h3_next_event(*layer, &ev), ev.kind != EventKind::NeedData) {
                if (ev.kind == EventKind::Data)
                    check_result(
                        h3_session_after_call(*layer, *server,
                                              h3_consume_data(*layer, ev.stream_id, ev.data.len)),
                        *layer, *server);
            }
        }
        (void)quic_flush(*server);
        if (server->out.bytes.len > kMaxQueuedDatagramBytes) std::abort();
        move(*server, *client, now);
    }
    h3_layer_free(layer);
    quic_connection_free(server);
    quic_connection_free(client);
    return 0;
}
