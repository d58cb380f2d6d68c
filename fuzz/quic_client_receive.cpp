// Fuzz a client transport with server datagrams (input format and checks in
// quic_drive.h): a fresh client whose ClientHello is out, or one that has
// completed the deterministic handshake.
#include "quic_drive.h"

using namespace quic_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<ByteSpan> ds = datagrams_of(data, size);
    QuicConnection* server = nullptr;
    QuicConnection* client = nullptr;
    if (data[0] & 1) {
        handshake(&client, &server, nullptr, nullptr);
    } else {
        client = make_client();
        drain(*client);
    }
    feed(*client, ds);
    quic_connection_free(server);
    quic_connection_free(client);
    return 0;
}
