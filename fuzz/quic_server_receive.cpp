// Fuzz a server transport with client datagrams (input format and checks in
// quic_drive.h): a fresh server made from the first datagram, or one that
// has completed the deterministic handshake (mode bit 0); with mode bit 1 the
// datagrams come from changing peer addresses.
#include "quic_drive.h"

using namespace quic_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<ByteSpan> ds = datagrams_of(data, size);
    QuicConnection* server = nullptr;
    QuicConnection* client = nullptr;
    if (data[0] & 1) {
        handshake(&client, &server, nullptr, nullptr);
        feed(*server, ds, data[0] & 2);
    } else if (!ds.empty() && ok(make_server(ds[0], &server))) {
        feed(*server, ds, data[0] & 2);
    }
    quic_connection_free(server);
    quic_connection_free(client);
    return 0;
}
