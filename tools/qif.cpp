// velk_qif: the QPACK offline-interop command (run it through tools/qif).
//
//   decode ENCODED OUT.qif [CAPACITY MAX_BLOCKED]
//       Decodes an encoded file and writes its header lists in stream-id
//       order. The decoder announces CAPACITY and MAX_BLOCKED; without them
//       they come from a name ending in ".out.CAPACITY.BLOCKED.ACK", else
//       4096 and 100.
//   encode IN.qif OUT CAPACITY MAX_BLOCKED ACK_MODE
//       Encodes the lists of IN.qif for a decoder announcing CAPACITY and
//       MAX_BLOCKED; ACK_MODE 1 acknowledges every section at once, 0 never.
//
// Exit status 0 on success, 1 with a one-line message on error, 2 on misuse.
#include "tools/qif_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const std::string& msg) {
    std::fprintf(stderr, "qif: %s\n", msg.c_str());
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: qif decode ENCODED OUT.qif [CAPACITY MAX_BLOCKED]\n"
                         "       qif encode IN.qif OUT CAPACITY MAX_BLOCKED ACK_MODE\n");
    return 2;
}

bool number(const char* s, uint64_t* v) {
    char* end = nullptr;
    const unsigned long long x = std::strtoull(s, &end, 10);
    if (!*s || *end) return false;
    *v = x;
    return true;
}

int decode(int argc, char** argv) {
    if (argc != 4 && argc != 6) return usage();
    uint64_t capacity = 4096, blocked = 100;
    int ack = 0;
    if (argc == 6) {
        if (!number(argv[4], &capacity) || !number(argv[5], &blocked)) return usage();
    } else {
        (void)qif::settings_from_name(argv[2], &capacity, &blocked, &ack);
    }
    if (capacity > UINT32_MAX || blocked > UINT32_MAX) return fail("settings out of range");
    std::string data;
    if (!qif::read_file(argv[2], &data)) return fail(std::string("cannot read ") + argv[2]);
    std::vector<qif::Record> records;
    if (!qif::parse_records(data, &records)) return fail("encoded file is cut off");
    velk::QpackDecoderLimits limits;
    limits.max_table_capacity = uint32_t(capacity);
    limits.max_blocked_streams = uint32_t(blocked);
    limits.max_field_section_size = 1 << 20;
    limits.capacity_starts_at_max = true; // the interop format predates RFC 9204 §3.2.3
    const qif::DecodeResult r = qif::decode_records(records, limits);
    if (!velk::ok(r.error))
        return fail(std::string("decoding failed: ") + velk::kind_name(r.error));
    std::vector<qif::FieldList> lists;
    for (const auto& [id, list] : r.lists)
        lists.push_back(list);
    if (!qif::write_file(argv[3], qif::format_qif(lists)))
        return fail(std::string("cannot write ") + argv[3]);
    return 0;
}

int encode(int argc, char** argv) {
    uint64_t capacity = 0, blocked = 0, ack = 0;
    if (argc != 7 || !number(argv[4], &capacity) || !number(argv[5], &blocked) ||
        !number(argv[6], &ack) || ack > 1)
        return usage();
    std::string text;
    if (!qif::read_file(argv[2], &text)) return fail(std::string("cannot read ") + argv[2]);
    const qif::EncodeResult r =
        qif::encode_lists(qif::parse_qif(text), capacity, blocked, ack == 1);
    if (!velk::ok(r.error))
        return fail(std::string("encoding failed: ") + velk::kind_name(r.error));
    if (!qif::write_file(argv[3], r.encoded)) return fail(std::string("cannot write ") + argv[3]);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "decode") == 0) return decode(argc, argv);
    if (std::strcmp(argv[1], "encode") == 0) return encode(argc, argv);
    return usage();
}
