/*
 * Answers name lookups from an index built and checked at compile time.
 */
#include "http2/hpack_table.h"

namespace velk {

namespace {

constexpr auto kIndex = build_static_table_index(kHpackStaticTable);
static_assert(kIndex.start[kStaticMaxName] == kHpackStaticCount, "every name indexed");

} // namespace

uint32_t hpack_static_find_name(ByteSpan name) {
    unsigned begin = 0, end = 0;
    if (!static_table_find_name(kIndex, kHpackStaticTable, name, &begin, &end)) return 0;
    // Stored positions are zero-based; adding one keeps 0 for "not found".
    return kIndex.order[begin] + 1u;
}

} // namespace velk
