// QPACK encoding (RFC 9204 §2.1, §4.3, §4.5). A section is encoded in two
// passes: the first chooses a representation for each field, writing the
// inserts it needs to the encoder stream as it goes; the second writes the
// prefix and the field lines. Knowing every reference before writing lets the
// prefix use Base = Required Insert Count (Delta Base 0), so each dynamic
// reference is a relative index and post-Base indexing is never needed.
#include "http3/qpack_encoder.h"

#include "common/prefix_int.h"
#include "common/string_literal.h"
#include "http3/qpack_instructions.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velk {

namespace {

constexpr uint64_t kNone = UINT64_MAX;

enum class Rep : uint8_t {
    Static,         // indexed field line, static
    Dynamic,        // indexed field line, dynamic (relative to Base)
    LiteralStatic,  // literal with a static name reference
    LiteralDynamic, // literal with a dynamic name reference
    LiteralName,    // literal with a literal name
};

struct Choice {
    Rep rep;
    uint32_t static_index;
    uint64_t abs;
};

bool is_pseudo(ByteSpan name) {
    return name.len > 0 && name.ptr[0] == ':';
}

// What one section may do with the dynamic table, worked out before it is
// encoded.
struct SectionState {
    bool use_table = false;
    bool may_block = false; // may refer to entries whose insert is unacknowledged
    uint64_t pin = 0;       // entries at or above this absolute index must stay
    uint64_t min_ref = kNone;
    uint64_t max_ref = 0; // highest absolute index referred to, + 1 (0: none)
};

void prepare(const QpackEncoder& e, uint64_t stream_id, SectionState& s) {
    s.use_table = e.capacity > 0 && e.outstanding_count < kQpackMaxOutstanding;
    if (!s.use_table) return;
    // RFC 9204 §2.1.2: a stream could block while it has a section whose
    // Required Insert Count is above the Known Received Count.
    uint64_t blocking = 0;
    bool this_stream = false;
    s.pin = e.known_received;
    for (uint32_t i = 0; i < e.outstanding_count; i++) {
        const QpackOutstanding& o = e.outstanding[i];
        if (o.min_ref < s.pin) s.pin = o.min_ref;
        if (o.ric <= e.known_received) continue;
        if (o.stream_id == stream_id) this_stream = true;
        bool seen = false;
        for (uint32_t j = 0; j < i && !seen; j++)
            seen = e.outstanding[j].stream_id == o.stream_id &&
                   e.outstanding[j].ric > e.known_received;
        if (!seen) blocking++;
    }
    s.may_block = this_stream || blocking < e.peer_blocked_streams;
}

bool referable(const QpackEncoder& e, const SectionState& s, uint64_t abs) {
    return abs != kNone && (abs < e.known_received || s.may_block);
}

void note_ref(SectionState& s, uint64_t abs) {
    if (abs < s.min_ref) s.min_ref = abs;
    if (abs + 1 > s.max_ref) s.max_ref = abs + 1;
    if (abs < s.pin) s.pin = abs;
}

// RFC 9204 §2.1.1.1: whether an entry of `size` fits once the oldest entries
// are evicted, evicting only acknowledged entries that nothing refers to.
bool room_for(const QpackEncoder& e, const SectionState& s, uint64_t size) {
    const FieldTable& t = e.table.t;
    if (size > e.capacity) return false;
    uint64_t used = t.size;
    uint64_t abs = qpack_table_oldest_abs(e.table);
    for (uint32_t k = 0; used + size > e.capacity; k++, abs++) {
        if (abs >= s.pin) return false;
        used -= field_table_entry_size(field_table_oldest(t, k));
    }
    return true;
}

// Whether live entry `abs` is close to eviction: fewer bytes of inserts than
// its own size plus capacity / kQpackDrainFraction (the free room first, then
// the entries older than it) would evict it. Its own size counts because a
// duplicate needs that much room, made from the same free room and older
// entries: past that point the entry can only be evicted, and inserted again
// in full when it is next needed.
bool draining(const QpackEncoder& e, uint64_t abs, const FieldTableEntry& ent) {
    const FieldTable& t = e.table.t;
    const uint64_t zone = field_table_entry_size(ent) + e.capacity / kQpackDrainFraction;
    const uint64_t free = e.capacity - t.size;
    if (free >= zone) return false;
    // The ring holds entry bytes oldest first from byte_first, wrapping.
    const uint64_t older_bytes = ent.offset >= t.byte_first
                                     ? uint64_t(ent.offset - t.byte_first)
                                     : uint64_t(ent.offset) + t.capacity - t.byte_first;
    return free + older_bytes + kFieldEntryOverhead * (abs - qpack_table_oldest_abs(e.table)) <
           zone;
}

// Writes the insert of (name, value) to the encoder stream, naming it by a
// static or dynamic name reference when there is one, and adds it to the
// table. `out` has room reserved.
void insert(QpackEncoder& e, ByteSpan name, ByteSpan value, int static_name, uint64_t name_abs,
            uint8_t*& out) {
    const bool huff = e.options.huffman_inserts;
    if (static_name >= 0) {
        out += write_prefixed_integer(out, uint64_t(static_name), 6, 0xc0);
    } else if (name_abs != kNone) {
        out += write_prefixed_integer(out, e.table.insert_count - 1 - name_abs, 6, 0x80);
    } else {
        out += write_string_literal(out, name, 5, 0x40, huff);
    }
    out += write_string_literal(out, value, 7, 0x00, huff);
    qpack_table_insert(e.table, name, value);
}

// A hash of a whole string, eight bytes at a time.
uint32_t hash_bytes(ByteSpan s, uint64_t h) {
    const uint8_t* p = s.ptr;
    size_t n = size_t(s.len);
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; i++)
        w |= uint64_t(p[i]) << (8 * i);
    h = (h ^ w ^ s.len) * 0xc2b2ae3d27d4eb4full;
    return uint32_t(h >> 32) ^ uint32_t(h);
}

// Whether a field is worth a table entry. Of the pseudo-headers only the
// authority and the path are: the others take a few values, mostly in the
// static table (methods, schemes, common statuses). An entry may take at most
// half the table. A name seen before with another value gets an entry only
// for a value seen recently (QpackEncoder::history), so one-off values
// (dates, ids, lengths) do not push out the entries that repeat.
bool worth_inserting(QpackEncoder& e, ByteSpan name, ByteSpan value, uint64_t size) {
    if (size > e.capacity / 2) return false;
    if (is_pseudo(name) && !span_eq(name, ":authority") && !span_eq(name, ":path")) return false;
    const uint32_t nh = field_name_hash(name);
    const uint32_t vh = hash_bytes(value, nh);
    QpackAdmission& a = *e.admission;
    uint64_t& last = a.last_value[nh % kQpackNameSlots];
    const bool varies = uint32_t(last >> 32) == nh && uint32_t(last) != vh;
    last = uint64_t(nh) << 32 | vh;
    // A count rather than a flag: the compiler turns the sum into vector
    // compares.
    uint32_t seen = 0;
    for (uint32_t h : a.history)
        seen += h == vh;
    const bool recent = seen != 0;
    a.history[a.history_next] = vh;
    a.history_next = (a.history_next + 1) % kQpackHistory;
    return !varies || recent;
}

uint8_t* write_value(uint8_t* p, ByteSpan value, bool huff) {
    return p + write_string_literal(p, value, 7, 0x00, huff);
}

} // namespace

void qpack_encoder_init(QpackEncoder& e, const QpackEncoderOptions& options) {
    e.options = options;
}

namespace {

// Frees the dynamic table and what is allocated with it (table_allocate).
void table_release(QpackEncoder& e) {
    qpack_table_free(e.table);
    std::free(e.outstanding);
    std::free(e.scratch);
    delete e.admission;
    e.outstanding = nullptr;
    e.scratch = nullptr;
    e.admission = nullptr;
}

} // namespace

void qpack_encoder_free(QpackEncoder& e) {
    table_release(e);
    e.outstanding_count = 0;
    buffer_free(e.pending);
    buffer_free(e.plan);
}

Error qpack_encoder_apply_settings(QpackEncoder& e, uint64_t max_table_capacity,
                                   uint64_t blocked_streams, uint64_t max_field_section_size) {
    if (e.settings_applied) return Error::StreamStateError;
    e.settings_applied = true;
    e.peer_max_field_section_size = max_field_section_size;
    e.peer_max_capacity = max_table_capacity;
    e.peer_blocked_streams = blocked_streams;
    // RFC 9204 §4.5.1.1: the Required Insert Count wraps at twice the number
    // of entries the peer's announced capacity could hold, whatever capacity
    // this side chooses to use.
    e.max_entries = max_table_capacity / kFieldEntryOverhead;
    const uint64_t cap = max_table_capacity < kQpackEncoderMaxCapacity ? max_table_capacity
                                                                       : kQpackEncoderMaxCapacity;
    if (cap < kFieldEntryOverhead) return Error::Ok;
    // The table itself is allocated by the first section encoded
    // (table_allocate): an idle connection never needs it.
    e.capacity = cap;
    return Error::Ok;
}

namespace {

// Allocates the dynamic table, its record of outstanding sections and the
// duplicate scratch for `e.capacity`, once. On failure nothing is kept and
// the next section tries again.
Error table_allocate(QpackEncoder& e) {
    if (e.capacity == 0 || e.scratch) return Error::Ok;
    if (Error err = qpack_table_init(e.table, uint32_t(e.capacity), true); !ok(err)) return err;
    e.outstanding = static_cast<QpackOutstanding*>(
        std::malloc(sizeof(QpackOutstanding) * kQpackMaxOutstanding));
    e.scratch = static_cast<uint8_t*>(std::malloc(size_t(e.capacity)));
    e.admission = new (std::nothrow) QpackAdmission();
    if (!e.outstanding || !e.scratch || !e.admission) {
        table_release(e);
        return Error::OutOfMemory;
    }
    return Error::Ok;
}

} // namespace

Error qpack_encode_section(QpackEncoder& e, uint64_t stream_id, const HeaderField* fields,
                           size_t count, ByteBuffer& section, ByteBuffer& encoder_stream) {
    // RFC 9114 §4.2.2: the peer's limit on the decoded section size.
    uint64_t size = 0, bytes = 0;
    for (size_t i = 0; i < count; i++) {
        size += fields[i].name.len + fields[i].value.len + kFieldEntryOverhead;
        bytes += fields[i].name.len + fields[i].value.len + 3 * kPrefixIntMaxLen;
    }
    if (size > e.peer_max_field_section_size) return Error::H3Error;
    if (Error err = table_allocate(e); !ok(err)) return err;
    // Reserve everything first: once choices start changing the table,
    // nothing may fail.
    if (bytes > SIZE_MAX / 4 || count > SIZE_MAX / sizeof(Choice) ||
        !buffer_reserve(section, size_t(bytes) + 2 * kPrefixIntMaxLen) ||
        !buffer_reserve(encoder_stream, size_t(bytes) + kPrefixIntMaxLen))
        return Error::OutOfMemory;
    e.plan.len = 0;
    if (!buffer_reserve(e.plan, count * sizeof(Choice) + 1)) return Error::OutOfMemory;
    auto* plan = reinterpret_cast<Choice*>(e.plan.data);

    SectionState s;
    prepare(e, stream_id, s);
    uint8_t* ins = encoder_stream.data + encoder_stream.len;
    for (size_t i = 0; i < count; i++) {
        const ByteSpan name = fields[i].name;
        const ByteSpan value = fields[i].value;
        Choice& c = plan[i];
        int static_name = -1;
        const int static_exact = qpack_static_find(name, value, &static_name);
        if (static_exact >= 0) {
            c = Choice{Rep::Static, uint32_t(static_exact), 0};
            continue;
        }
        uint64_t exact = kNone, name_abs = kNone;
        if (s.use_table) qpack_table_find(e.table, name, value, 0, &exact, &name_abs);
        if (referable(e, s, exact)) {
            c = Choice{Rep::Dynamic, 0, exact};
            note_ref(s, exact);
            // RFC 9204 §2.1.1.1: an entry in use that is close to eviction
            // is duplicated, so later sections find a fresh copy.
            const FieldTableEntry* ent = qpack_table_entry(e.table, exact);
            if (draining(e, exact, *ent) && room_for(e, s, field_table_entry_size(*ent))) {
                ins += write_prefixed_integer(ins, e.table.insert_count - 1 - exact, 5, 0x00);
                qpack_table_duplicate(e.table, exact, e.scratch);
            }
            continue;
        }
        const uint64_t esize = name.len + value.len + kFieldEntryOverhead;
        if (s.use_table && exact == kNone && worth_inserting(e, name, value, esize) &&
            room_for(e, s, esize)) {
            if (!e.capacity_sent) {
                // RFC 9204 §4.3.1: the table starts at capacity 0.
                ins += write_prefixed_integer(ins, e.capacity, 5, 0x20);
                qpack_table_set_capacity(e.table, e.capacity);
                e.capacity_sent = true;
            }
            insert(e, name, value, static_name, name_abs, ins);
            const uint64_t abs = e.table.insert_count - 1;
            if (s.may_block) {
                c = Choice{Rep::Dynamic, 0, abs};
                note_ref(s, abs);
                continue;
            }
        }
        if (static_name >= 0) {
            c = Choice{Rep::LiteralStatic, uint32_t(static_name), 0};
        } else if (referable(e, s, name_abs) && qpack_table_entry(e.table, name_abs)) {
            c = Choice{Rep::LiteralDynamic, 0, name_abs};
            note_ref(s, name_abs);
            // A name in use close to eviction gets a fresh entry of its own.
            if (draining(e, name_abs, *qpack_table_entry(e.table, name_abs)) &&
                room_for(e, s, name.len + kFieldEntryOverhead))
                insert(e, name, ByteSpan(), -1, name_abs, ins);
        } else {
            c = Choice{Rep::LiteralName, 0, 0};
        }
    }
    encoder_stream.len = size_t(ins - encoder_stream.data);

    // RFC 9204 §4.5.1: Required Insert Count, then Base = Required Insert
    // Count (sign 0, Delta Base 0).
    const uint64_t ric = s.max_ref;
    uint8_t* out = section.data + section.len;
    out += write_prefixed_integer(out, qpack_encode_ric(ric, e.max_entries), 8, 0x00);
    *out++ = 0x00;
    const bool huff = e.options.huffman_literals && s.use_table;
    for (size_t i = 0; i < count; i++) {
        const Choice& c = plan[i];
        const ByteSpan value = fields[i].value;
        switch (c.rep) {
        case Rep::Static: // 1 1 index(6+)
            out += write_prefixed_integer(out, c.static_index, 6, 0xc0);
            break;
        case Rep::Dynamic: // 1 0 relative index(6+)
            out += write_prefixed_integer(out, ric - 1 - c.abs, 6, 0x80);
            break;
        case Rep::LiteralStatic: // 0 1 N=0 T=1 index(4+), value
            out += write_prefixed_integer(out, c.static_index, 4, 0x50);
            out = write_value(out, value, huff);
            break;
        case Rep::LiteralDynamic: // 0 1 N=0 T=0 relative index(4+), value
            out += write_prefixed_integer(out, ric - 1 - c.abs, 4, 0x40);
            out = write_value(out, value, huff);
            break;
        case Rep::LiteralName: // 0 0 1 N=0 H length(3+), name, value
            out += write_string_literal(out, fields[i].name, 3, 0x20, huff);
            out = write_value(out, value, huff);
            break;
        }
    }
    section.len = size_t(out - section.data);
    if (ric > 0) e.outstanding[e.outstanding_count++] = QpackOutstanding{stream_id, ric, s.min_ref};
    return Error::Ok;
}

namespace {

void remove_outstanding(QpackEncoder& e, uint32_t i) {
    std::memmove(e.outstanding + i, e.outstanding + i + 1,
                 sizeof(QpackOutstanding) * (e.outstanding_count - i - 1));
    e.outstanding_count--;
}

// Parses one decoder-stream instruction and applies it. Returns Ok,
// Truncated (nothing applied), or DecoderStreamError.
Error apply_instruction(QpackEncoder& e, const uint8_t*& p, const uint8_t* end) {
    const uint8_t b = *p;
    const unsigned prefix = (b & 0x80) ? 7 : 6;
    const uint8_t* q = p;
    uint64_t v = 0;
    const Error err = decode_prefixed_integer(q, end, prefix, v);
    if (err == Error::Truncated) return err;
    if (!ok(err)) return Error::DecoderStreamError;
    if (b & 0x80) {
        // RFC 9204 §4.4.1: Section Acknowledgment for the oldest
        // unacknowledged section of the stream.
        uint32_t i = 0;
        while (i < e.outstanding_count && e.outstanding[i].stream_id != v)
            i++;
        if (i == e.outstanding_count) return Error::DecoderStreamError;
        if (e.outstanding[i].ric > e.known_received) e.known_received = e.outstanding[i].ric;
        remove_outstanding(e, i);
    } else if (b & 0x40) {
        // RFC 9204 §4.4.2: Stream Cancellation drops every section of it.
        for (uint32_t i = e.outstanding_count; i-- > 0;)
            if (e.outstanding[i].stream_id == v) remove_outstanding(e, i);
    } else {
        // RFC 9204 §4.4.3: Insert Count Increment, never 0 nor past the
        // inserts sent.
        if (v == 0 || v > e.table.insert_count - e.known_received) return Error::DecoderStreamError;
        e.known_received += v;
    }
    p = q;
    return Error::Ok;
}

} // namespace

Error qpack_on_decoder_stream(QpackEncoder& e, ByteSpan bytes) {
    // Every decoder instruction is one prefixed integer.
    return feed_instructions(
        e.pending, bytes, kPrefixIntMaxLen, Error::DecoderStreamError,
        [&e](const uint8_t*& p, const uint8_t* end) { return apply_instruction(e, p, end); });
}

Error qpack_encoder_decoder_stream_end(const QpackEncoder& e) {
    return e.pending.len ? Error::DecoderStreamTruncated : Error::Ok;
}

} // namespace velk
