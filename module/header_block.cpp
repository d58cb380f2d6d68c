/*
 * Stores one parsed header section in a single Python object and serves it as a read-only sequence
 * of (name, value) bytes tuples with lookup by name. header_block_build copies the field spans
 * into a byte area behind an index of offsets, lengths and 8-bit name hashes. Lookups hash their
 * argument, skip entries whose hash or length differs and compare bytes only for the rest. The
 * SSE2 and scalar hashes must therefore agree, since a block may be built with one and is searched
 * with the other. A block holds no references to field objects; tuples are made anew on each
 * access.
 */
#include "module/header_block.h"

#include "common/copy.h"

#include "module/globals.h"
#include "module/interned.h"

#include <cstddef>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velk {

namespace {

// The bytes start right behind the last index entry, so the position depends on field_count, which
// must be set before this is called. With 20-byte entries and 3 fields the area starts 60 bytes
// after items.
inline uint8_t* byte_area(HeaderBlockObject* b) {
    return reinterpret_cast<uint8_t*>(&b->items[0]) + b->field_count * sizeof(HeaderIndexEntry);
}

// Offsets count from the start of the byte area. The span points into the block and is valid only
// while the block lives; i is not checked here.
inline ByteSpan name_of(HeaderBlockObject* b, uint64_t i) {
    const HeaderIndexEntry& e = b->items[i];
    return ByteSpan(byte_area(b) + e.name_off, e.name_len);
}

inline ByteSpan value_of(HeaderBlockObject* b, uint64_t i) {
    const HeaderIndexEntry& e = b->items[i];
    return ByteSpan(byte_area(b) + e.value_off, e.value_len);
}

PyObject* field_tuple(HeaderBlockObject* b, uint64_t i, bool lowercase) {
    return header_tuple(name_of(b, i), value_of(b, i), lowercase);
}

// Python code cannot create instances, because the index and bytes must be laid out together by
// header_block_build, which allocates the object itself.
PyObject* hb_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "velk.HeaderBlock objects are created by HTTP/1 parsing");
    return nullptr;
}

void hb_dealloc(PyObject* self) {
    // An instance of a heap type owns a reference to its type. The type is read before the memory
    // is freed and released last, since tp_free is reached through it.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

Py_ssize_t hb_length(PyObject* self) {
    // The length comes from field_count, not from the object's ob_size, which also counts the
    // units that hold the byte area.
    return Py_ssize_t(reinterpret_cast<HeaderBlockObject*>(self)->field_count);
}

PyObject* hb_item(PyObject* self, Py_ssize_t i) {
    auto* b = reinterpret_cast<HeaderBlockObject*>(self);
    Py_ssize_t n = Py_ssize_t(b->field_count);
    // With 3 fields, -1 becomes 2, while -4 becomes -1 and fails the range check. The IndexError
    // also ends iteration, as the sequence iterator calls up to the first index that raises it.
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "header index out of range");
        return nullptr;
    }
    return field_tuple(b, uint64_t(i), false);
}

PyObject* hb_subscript(PyObject* self, PyObject* key) {
    auto* b = reinterpret_cast<HeaderBlockObject*>(self);
    if (PySlice_Check(key)) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        // Clips the bounds to the field count and returns the number of selected fields. For 5
        // fields and [::-2] it gives start 4 and length 3, so the loop reads fields 4, 2 and 0.
        Py_ssize_t len = PySlice_AdjustIndices(Py_ssize_t(b->field_count), &start, &stop, step);
        PyObject* list = PyList_New(len);
        if (!list) return nullptr;
        for (Py_ssize_t k = 0, i = start; k < len; k++, i += step) {
            PyObject* t = field_tuple(b, uint64_t(i), false);
            if (!t) {
                // Releasing the list also releases the tuples already stored; slots not yet filled
                // are null, which list deallocation accepts.
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, k, t);
        }
        return list;
    }
    if (PyIndex_Check(key)) {
        // Accepts any object with __index__. A value too large for Py_ssize_t raises IndexError
        // instead of OverflowError.
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        // -1 is also a valid index, the last field, so it counts as an error only with an
        // exception pending.
        if (i == -1 && PyErr_Occurred()) return nullptr;
        return hb_item(self, i);
    }
    PyErr_SetString(PyExc_TypeError, "header indices must be integers or slices");
    return nullptr;
}

// The hash must come from header_name_hash(name). Different names can share one of its 256 values,
// so a match of hash and length is still confirmed by the case-insensitive compare.
bool name_matches(HeaderBlockObject* b, uint64_t i, ByteSpan name, uint8_t hash) {
    const HeaderIndexEntry& e = b->items[i];
    if (e.name_hash != hash || e.name_len != name.len) return false;
    return span_ieq(name_of(b, i), name);
}

PyObject* hb_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    char* p;
    Py_ssize_t n;
    // Only bytes names are accepted; a str raises TypeError. The pointer leads into the argument
    // object, which the caller keeps alive during the call.
    if (PyBytes_AsStringAndSize(args[0], &p, &n) < 0) return nullptr;
    auto* b = reinterpret_cast<HeaderBlockObject*>(self);
    ByteSpan name(p, uint64_t(n));
    uint8_t h = header_name_hash(name);
    for (uint64_t i = 0; i < b->field_count; i++)
        if (name_matches(b, i, name, h)) return header_value_object(value_of(b, i));
    PyObject* dflt = nargs == 2 ? args[1] : Py_None;
    // The default is a borrowed reference, so a new one is taken before it is returned.
    return Py_NewRef(dflt);
}

PyObject* hb_getall(PyObject* self, PyObject* arg) {
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(arg, &p, &n) < 0) return nullptr;
    auto* b = reinterpret_cast<HeaderBlockObject*>(self);
    ByteSpan name(p, uint64_t(n));
    uint8_t h = header_name_hash(name);
    // A first pass counts the matches so that the list can be created at its exact size. Without a
    // match the result is an empty list.
    Py_ssize_t count = 0;
    for (uint64_t i = 0; i < b->field_count; i++)
        if (name_matches(b, i, name, h)) count++;
    PyObject* list = PyList_New(count);
    if (!list) return nullptr;
    Py_ssize_t k = 0;
    // The loop stops once the last counted match has been stored, without scanning the remaining
    // fields.
    for (uint64_t i = 0; i < b->field_count && k < count; i++) {
        if (!name_matches(b, i, name, h)) continue;
        PyObject* v = header_value_object(value_of(b, i));
        if (!v) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, k++, v);
    }
    return list;
}

PyObject* hb_to_list_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"lowercase_names", nullptr};
    int lowercase = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:to_list", const_cast<char**>(kwlist),
                                     &lowercase))
        return nullptr;
    return header_block_to_list(reinterpret_cast<HeaderBlockObject*>(self), lowercase != 0);
}

PyObject* hb_repr(PyObject* self) {
    PyObject* list = header_block_to_list(reinterpret_cast<HeaderBlockObject*>(self), false);
    if (!list) return nullptr;
    PyObject* r = PyObject_Repr(list);
    Py_DECREF(list);
    return r;
}

// Compares both sides as lists of tuples, so a block can also equal a plain list. Order and letter
// case count here, unlike in get: blocks that differ only in Host and host are unequal. Operators
// other than == and != are left to Python's fallback.
PyObject* hb_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    PyObject* mine = header_block_to_list(reinterpret_cast<HeaderBlockObject*>(self), false);
    if (!mine) return nullptr;
    PyObject* theirs;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        theirs = header_block_to_list(reinterpret_cast<HeaderBlockObject*>(other), false);
        if (!theirs) {
            Py_DECREF(mine);
            return nullptr;
        }
    } else {
        theirs = Py_NewRef(other);
    }
    PyObject* r = PyObject_RichCompare(mine, theirs, op);
    Py_DECREF(mine);
    Py_DECREF(theirs);
    return r;
}

// Functions with other signatures than PyCFunction are cast through void (*)(void), which avoids
// compiler warnings about mismatched function types; the METH flags tell Python how to call them.
PyMethodDef hb_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(hb_get)), METH_FASTCALL,
     "get($self, name, default=None, /)\n--\n\n"
     "Return the first case-insensitive header value, or default."},
    {"getall", hb_getall, METH_O,
     "getall($self, name, /)\n--\n\n"
     "Return all values for a case-insensitive header name."},
    {"to_list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(hb_to_list_method)),
     METH_VARARGS | METH_KEYWORDS,
     "to_list($self, /, *, lowercase_names=False)\n--\n\n"
     "Materialize the fields, optionally with lowercase names."},
    {nullptr, nullptr, 0, nullptr},
};

// Iteration uses Python's generic sequence iterator over hb_item. Defining comparison without a
// hash slot makes the objects unhashable. No garbage collector slots are needed, as an instance
// refers to no object except its type.
PyType_Slot hb_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(hb_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hb_dealloc)},
    {Py_tp_methods, hb_methods},
    {Py_tp_repr, reinterpret_cast<void*>(hb_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(hb_richcompare)},
    {Py_tp_iter, reinterpret_cast<void*>(PySeqIter_New)},
    {Py_sq_length, reinterpret_cast<void*>(hb_length)},
    {Py_sq_item, reinterpret_cast<void*>(hb_item)},
    {Py_mp_length, reinterpret_cast<void*>(hb_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(hb_subscript)},
    {Py_tp_doc, const_cast<char*>("An immutable, lazily materialised header section.")},
    {0, nullptr},
};

} // namespace

// The fixed part ends where items begins, and the variable part is counted in index entries. The
// byte area is also measured in that unit, so ob_size must cover both.
PyType_Spec header_block_spec = {
    "velk.HeaderBlock",
    int(offsetof(HeaderBlockObject, items)),
    int(sizeof(HeaderIndexEntry)),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    hb_slots,
};

namespace {

inline uint32_t fold(uint8_t c) {
    // The subtraction wraps in 8 bits, so one compare tests both ends of the range: 'G' (71) gives
    // 6 and becomes 103, while '@' (64) wraps to 255 and stays unchanged.
    return c + (uint8_t(c - 'A') < 26 ? 0x20u : 0u);
}

// Scalar form: h = (h * 33 + fold(c)) mod 256 per byte. Arithmetic modulo
// 2^32 agrees modulo 256, so four bytes are folded in at once with
// precomputed powers of 33, shortening the dependency chain.
uint32_t hash_scalar(uint32_t h, const uint8_t* s, uint64_t n) {
    constexpr uint32_t p2 = 33u * 33u, p3 = p2 * 33u, p4 = p3 * 33u;
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4)
        h = h * p4 + fold(s[i]) * p3 + fold(s[i + 1]) * p2 + fold(s[i + 2]) * 33u + fold(s[i + 3]);
    // Folds in the last zero to three bytes one at a time.
    for (; i < n; i++)
        h = h * 33u + fold(s[i]);
    return h;
}

#ifdef __SSE2__
// Powers of 33 modulo 2^16: kPow[k] = 33^k.
struct HashTables {
    uint16_t pow[33];
    // For a block of n bytes (1..16): weight of byte i is 33^(n-1-i), zero
    // for i >= n, as 16 lanes split in two halves of eight.
    alignas(16) uint16_t weights[17][16];
    constexpr HashTables() : pow(), weights() {
        uint16_t p = 1;
        for (int k = 0; k <= 32; k++) {
            pow[k] = p;
            p = uint16_t(p * 33u);
        }
        // For n = 3 the row starts 1089, 33, 1 and the rest is zero. Bytes loaded from behind the
        // name thus add nothing to the hash, whatever they are.
        for (int n = 1; n <= 16; n++)
            for (int i = 0; i < n; i++)
                weights[n][i] = pow[n - 1 - i];
    }
};
constexpr HashTables kHash{};

// Folds the first n (1..16) bytes of v into h (w is kHash.weights[n]).
inline uint32_t hash_block(uint32_t h, __m128i v, unsigned n, const uint16_t* weights) {
    // ASCII fold: add 0x20 to bytes 'A'..'Z' (v - 'A' below 26 unsigned, as
    // a signed compare on the byte shifted by 0x80).
    __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(char(0x80 - 'A'))),
                                   _mm_set1_epi8(char(-128 + 26)));
    v = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    // Interleaving with zero widens each byte to an unsigned 16-bit lane, low eight bytes first
    // and then the high eight, to match the two halves of the weights row.
    const __m128i zero = _mm_setzero_si128();
    // The aligned loads need a 16-byte boundary. Each row is 32 bytes in a 16-byte aligned array,
    // so every half row lies on one.
    const __m128i* w = reinterpret_cast<const __m128i*>(weights);
    // Weights read as signed 16-bit values are congruent modulo 2^16, which
    // is all the 8-bit result needs.
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), _mm_load_si128(w)),
                                _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), _mm_load_si128(w + 1)));
    // Two swaps, first of the 64-bit halves and then of neighbouring lanes, add the four 32-bit
    // sums into the lowest lane.
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    // Multiplying by 33^n moves the earlier hash past n bytes, as n scalar steps would. The powers
    // are reduced modulo 2^16, so only the low 16 bits are meaningful, and copy_name keeps just
    // the low 8.
    return h * kHash.pow[n] + uint32_t(_mm_cvtsi128_si32(sum));
}

inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#endif

// Slack behind the byte area: a 16-byte block copy of the last span may
// write up to 15 bytes past the area's last byte.
constexpr uint64_t kCopySlack = 16;

// Copies the name s[0..n) to d and returns its hash. With `blocks`, moves
// whole 16-byte blocks: reads up to 15 bytes past the name, writes up to 15
// bytes past d + n.
inline uint8_t copy_name(uint8_t* d, const uint8_t* s, uint64_t n, bool blocks) {
#ifdef __SSE2__
    // The subtraction is unsigned, so n = 0 wraps to a huge value and fails the test; lengths 1 to
    // 16 take this single-block path.
    if (blocks && n - 1 < 16) {
        __m128i v = load16(s);
        store16(d, v);
        return uint8_t(hash_block(157, v, unsigned(n), kHash.weights[n]));
    }
    if (blocks && n) {
        uint32_t h = 157;
        uint64_t i = 0;
        // A 40-byte name takes two full blocks, at 0 and 16, and then the tail below with 8 bytes
        // and the weights row for 8.
        for (; i + 16 <= n; i += 16) {
            __m128i v = load16(s + i);
            store16(d + i, v);
            h = hash_block(h, v, 16, kHash.weights[16]);
        }
        if (i < n) {
            __m128i v = load16(s + i);
            store16(d + i, v);
            h = hash_block(h, v, unsigned(n - i), kHash.weights[n - i]);
        }
        return uint8_t(h);
    }
#else
    (void)blocks;
#endif
    // Reached for an empty name, for spans that may not be read past their end, and on builds
    // without SSE2. The start value 157 must match header_name_hash.
    copy_short(d, s, n);
    return uint8_t(hash_scalar(157, s, n));
}

// Copies the value s[0..n) to d (reads and writes as for copy_name).
inline void copy_value(uint8_t* d, const uint8_t* s, uint64_t n, bool blocks) {
#ifdef __SSE2__
    if (blocks) {
        uint64_t i = 0;
        // The body runs at least once, so even an empty value moves 16 bytes. When that value is
        // the last one, the store begins at the end of the area and can use all 16 bytes of slack.
        do {
            store16(d + i, load16(s + i));
            i += 16;
        } while (i < n);
        return;
    }
#else
    (void)blocks;
#endif
    copy_short(d, s, n);
}

} // namespace

uint8_t header_name_hash(ByteSpan name) {
    // One step shows the folding: "A" and "a" both give 157 * 33 + 97 = 5278, which is 158 modulo
    // 256. An empty name gives 157.
    return uint8_t(hash_scalar(157, name.ptr, name.len));
}

PyObject* header_block_build(const HeaderField* fields, uint64_t n, ByteSpan source,
                             uint64_t total) {
    // A total passed by the caller must be the exact sum, because the allocation is sized from it.
    if (total == 0) {
        for (uint64_t i = 0; i < n; i++)
            total += fields[i].name.len + fields[i].value.len;
    }
    // Bounding the total also bounds each offset and length, so the uint32_t casts in the loop
    // below lose nothing.
    if (total > UINT32_MAX || n > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "header section too large");
        return nullptr;
    }
    const uint64_t item = sizeof(HeaderIndexEntry);
    // Rounds the bytes up to whole index entries. With 20-byte entries, 3 fields and 50 bytes,
    // that is 3 + 3 = 6 items, whose last three hold 60 bytes.
    Py_ssize_t nitems = Py_ssize_t(n + (total + item - 1) / item);
    PyTypeObject* tp = g.HeaderBlockType;
    // Every byte of the instance is written below, so it is not zero-filled.
    size_t size = offsetof(HeaderBlockObject, items) + size_t(nitems) * item + kCopySlack;
    auto* b = static_cast<HeaderBlockObject*>(PyObject_Malloc(size));
    if (!b) return PyErr_NoMemory();
    // Sets the reference count and the size, and takes the type reference that hb_dealloc gives
    // back.
    PyObject_InitVar(reinterpret_cast<PyVarObject*>(b), tp, nitems);
    b->field_count = n;
    b->byte_total = total;
    uint8_t* area = byte_area(b);
    // Spans lying in a source (which may be read 16 bytes past its end) are
    // moved in 16-byte blocks; writes past the area's end stay inside its
    // slack.
    const bool blocks = source.len != 0;
    uint32_t off = 0;
    // Fields must be written in rising offset order, because a block copy may spill into the space
    // of the next field, which then overwrites it. A 4-byte name and 9-byte value get offsets 0
    // and 4, and the next name starts at 13.
    for (uint64_t i = 0; i < n; i++) {
        const HeaderField& f = fields[i];
        HeaderIndexEntry& e = b->items[i];
        e.name_off = off;
        e.name_len = uint32_t(f.name.len);
        e.name_hash = copy_name(area + off, f.name.ptr, f.name.len, blocks);
        off += uint32_t(f.name.len);
        e.value_off = off;
        e.value_len = uint32_t(f.value.len);
        copy_value(area + off, f.value.ptr, f.value.len, blocks);
        off += uint32_t(f.value.len);
    }
    // The unused end of the byte area and the index entries' padding stay
    // unset; nothing reads them.
    return reinterpret_cast<PyObject*>(b);
}

PyObject* header_block_to_list(HeaderBlockObject* b, bool lowercase) {
    PyObject* list = PyList_New(Py_ssize_t(b->field_count));
    if (!list) return nullptr;
    for (uint64_t i = 0; i < b->field_count; i++) {
        PyObject* t = field_tuple(b, i, lowercase);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        // The list takes over the tuple's reference, so t is not released here.
        PyList_SET_ITEM(list, Py_ssize_t(i), t);
    }
    return list;
}

} // namespace velk
