// velk.HeaderBlock: an immutable, lazily materialised view of one parsed
// header section. One allocation holds an index entry per field followed by
// the field bytes; tuples are built only for the fields the caller touches.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/span.h"

namespace velk {

struct HeaderIndexEntry {
    uint32_t name_off;
    uint32_t name_len;
    uint32_t value_off;
    uint32_t value_len;
    uint8_t name_hash;
};

struct HeaderBlockObject {
    PyObject_VAR_HEAD uint64_t field_count;
    uint64_t byte_total;
    HeaderIndexEntry items[1];
};

extern PyType_Spec header_block_spec;

// Case-folded 8-bit hash of a header name.
uint8_t header_name_hash(ByteSpan name);

// Builds a block from `n` fields (spans copied). `source`, when not empty,
// holds every field span and may be read anywhere inside it and 16 bytes
// past its end (the copies then move 16 bytes at a time). Null with MemoryError (or OverflowError
// when a field does not fit the 32-bit offsets) on failure. `total`, when not 0, is the sum of all
// name and value lengths, already counted by the caller.
PyObject* header_block_build(const HeaderField* fields, uint64_t n, ByteSpan source,
                             uint64_t total = 0);

// New list of (name, value) tuples in received order (interned where possible).
PyObject* header_block_to_list(HeaderBlockObject* b, bool lowercase);

} // namespace velk
