#include "common/fields.h"

namespace velk {

bool trailer_allowed(ByteSpan name) {
    static const char* const kForbidden[] = {
        "content-length", "transfer-encoding", "trailer", "host",
        "connection",     "upgrade",           "te",      "content-encoding",
        "content-type",   "content-range",
    };
    for (const char* f : kForbidden)
        if (span_ieq(name, f)) return false;
    return true;
}

} // namespace velk
