// Fuzz the transport-parameter decoder. A set that decodes and whose values
// are in the configurable range is encoded again (with its connection-ID
// parameters appended) and must decode to the same set.
#include "quic_tls/transport_params.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TransportParameterSet s;
    if (!ok(decode_transport_parameters(ByteSpan(data, size), &s))) return 0;

    ByteBuffer out;
    if (!ok(encode_transport_parameters(s, out))) return 0; // e.g. a capped or large peer value
    const uint64_t cid_ids[] = {kTpOriginalDestinationConnectionId, kTpInitialSourceConnectionId,
                                kTpRetrySourceConnectionId};
    const TransportConnectionId* cids[] = {&s.original_destination_connection_id,
                                           &s.initial_source_connection_id,
                                           &s.retry_source_connection_id};
    for (int i = 0; i < 3; i++)
        if (tp_has(s, cid_ids[i]) &&
            !ok(append_transport_parameter(out, cid_ids[i], cids[i]->span())))
            std::abort();

    TransportParameterSet back;
    if (!ok(decode_transport_parameters(out.span(), &back))) std::abort();
    // preferred_address is not written again, and disable_active_migration
    // only when true (it always is once decoded).
    const uint32_t mask = ~(uint32_t(1) << kTpPreferredAddress);
    if ((back.present & mask) != (s.present & mask)) std::abort();
    for (uint64_t id = 0; id <= kTpRetrySourceConnectionId; id++)
        if (tp_get_integer(back, id) != tp_get_integer(s, id)) std::abort();
    if (std::memcmp(back.stateless_reset_token, s.stateless_reset_token, 16) != 0) std::abort();
    if (back.disable_active_migration != s.disable_active_migration) std::abort();
    for (int i = 0; i < 3; i++) {
        const TransportConnectionId* b[] = {&back.original_destination_connection_id,
                                            &back.initial_source_connection_id,
                                            &back.retry_source_connection_id};
        if (!span_eq(b[i]->span(), cids[i]->span())) std::abort();
    }
    return 0;
}
