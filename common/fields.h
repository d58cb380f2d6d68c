// Field rules shared by the HTTP/1.1, HTTP/2 and HTTP/3 engines.
#pragma once

#include "common/span.h"

namespace velk {

// False for the field names that must not appear in a trailer section
// (RFC 9110 §6.5.1: framing, routing, connection control and content
// metadata): content-length, transfer-encoding, trailer, host, connection,
// upgrade, te, content-encoding, content-type, content-range, compared
// without ASCII case. True for every other name.
bool trailer_allowed(ByteSpan name);

} // namespace velk
