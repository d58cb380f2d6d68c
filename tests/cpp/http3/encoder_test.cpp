// QpackEncoder: the static encoding, dynamic-table use within the peer's
// limits, eviction only of evictable entries, and decoder-stream
// instructions. Every section written is checked by decoding it with a
// QpackDecoder fed the same encoder stream.
#include "qpack_test_util.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace qpack_test;

namespace {

QpackEncoderOptions raw() {
    QpackEncoderOptions o;
    o.huffman_inserts = false;
    o.huffman_literals = false;
    return o;
}

// An encoder and the decoder of its peer, with the peer's limits.
struct Pair {
    Enc enc;
    Dec dec;
    Pair(uint32_t capacity, uint32_t blocked, const QpackEncoderOptions& o = {})
        : enc(o), dec(limits(capacity, blocked)) {
        if (!ok(qpack_encoder_apply_settings(enc.e, capacity, blocked, UINT64_MAX))) std::abort();
    }
    static QpackDecoderLimits limits(uint32_t capacity, uint32_t blocked) {
        QpackDecoderLimits l;
        l.max_table_capacity = capacity;
        l.max_blocked_streams = blocked;
        return l;
    }
    // Encodes, delivers the encoder stream (unless held back) and the
    // section to the decoder, and checks the result. Returns the section.
    std::string send(uint64_t stream, const Fields& f, bool feed_encoder_stream = true) {
        const std::string s = enc.encode(stream, f);
        if (feed_encoder_stream) {
            EXPECT_EQ(dec.encoder(enc.take()), Error::Ok);
        }
        Fields got;
        const Error e = dec.section(stream, s, &got);
        if (e != Error::Blocked) {
            EXPECT_EQ(e, Error::Ok);
            EXPECT_EQ(got, f);
        }
        return s;
    }
    // Sends the decoder's feedback back to the encoder.
    void feedback() {
        ASSERT_EQ(qpack_decoder_acknowledge_inserts(dec.d, dec.out), Error::Ok);
        ASSERT_EQ(qpack_on_decoder_stream(enc.e, dec.out.span()), Error::Ok);
        dec.out.len = 0;
    }
};

} // namespace

TEST(QpackEncoder, StaticEncodingBeforeSettingsAndWithNoTable) {
    // Without a table, literals are raw whether or not Huffman coding is
    // enabled for sections that use the table.
    for (int peer_capacity : {-1, 0})
        for (bool huffman : {false, true}) {
            SCOPED_TRACE(peer_capacity);
            SCOPED_TRACE(huffman);
            Enc e(huffman ? QpackEncoderOptions{} : raw());
            if (peer_capacity == 0) {
                ASSERT_EQ(qpack_encoder_apply_settings(e.e, 0, 100, UINT64_MAX), Error::Ok);
            }
            // :status 200 is static entry 25: the single byte d9.
            EXPECT_EQ(hex(e.encode(0, {{":status", "200"}})), "0000d9");
            // Static name with a literal value (5 + 4-bit index), literal name.
            EXPECT_EQ(hex(e.encode(4, {{":status", "201"}, {"x-a", "b"}, {"accept", "*/*"}})),
                      "0000"
                      "5f0903323031"
                      "23782d610162"
                      "dd");
            // Repeating a field never inserts it: nothing on the encoder stream.
            for (int i = 0; i < 3; i++)
                (void)e.encode(8, {{"x-custom", "value"}});
            EXPECT_EQ(e.take(), "");
        }
}

TEST(QpackEncoder, InsertsReferencesAndAcknowledgment) {
    Pair p(4096, 16, raw());
    // A regular field not in the static table: inserted and referred to.
    const std::string s1 = p.send(0, {{":status", "200"}, {"x-custom", "value"}});
    EXPECT_EQ(hex(s1), "0200"
                       "d9"
                       "80");
    EXPECT_EQ(p.enc.e.outstanding_count, 1u);
    p.feedback(); // Section Acknowledgment for stream 0
    EXPECT_EQ(p.enc.e.outstanding_count, 0u);
    EXPECT_EQ(p.enc.e.known_received, 1u);
    // Sending it again refers to it and writes no instruction.
    EXPECT_EQ(hex(p.send(4, {{"x-custom", "value"}})), "020080");
    EXPECT_EQ(p.enc.e.table.insert_count, 1u);
}

// Dynamic tables take memory only once used: the encoder's at its first
// section, the decoder's at the encoder's first non-zero capacity; a
// section that needs no table leaves the decoder's unallocated.
TEST(QpackEncoder, TablesAreAllocatedWhenFirstUsed) {
    Pair p(4096, 16, raw());
    EXPECT_EQ(p.enc.e.table.t.bytes, nullptr);
    EXPECT_EQ(p.enc.e.scratch, nullptr);
    EXPECT_EQ(p.dec.d.table.t.bytes, nullptr);
    p.send(0, {{":status", "200"}});
    EXPECT_NE(p.enc.e.table.t.bytes, nullptr);
    EXPECT_EQ(p.dec.d.table.t.bytes, nullptr); // nothing inserted yet
    p.send(4, {{"x-custom", "value"}});
    EXPECT_NE(p.dec.d.table.t.bytes, nullptr);
    EXPECT_EQ(p.dec.d.table.insert_count, 1u);
    p.send(8, {{"x-custom", "value"}}); // decoded against the lazily made table
}

TEST(QpackEncoder, RequiredInsertCountUsesThePeersAnnouncedCapacity) {
    // The peer announced 100 bytes (MaxEntries 3, FullRange 6) while the
    // encoder itself would use up to 4096: the wire value must wrap at 6,
    // here over 300 inserts.
    Pair p(100, 16);
    for (int i = 0; i < 300; i++) {
        p.send(uint64_t(i) * 4, {{"x-" + std::to_string(i), "v"}});
        p.feedback();
    }
    EXPECT_EQ(p.enc.e.max_entries, 3u);
    EXPECT_GE(p.enc.e.table.insert_count, 290u);
    // The peer's capacity above the encoder's own: still its MaxEntries.
    Pair big(8192, 16);
    EXPECT_EQ(big.enc.e.capacity, kQpackEncoderMaxCapacity);
    EXPECT_EQ(big.enc.e.max_entries, 256u);
    for (int i = 0; i < 600; i++) {
        big.send(uint64_t(i) * 4,
                 {{"x-" + std::to_string(i), "v"}, {"x-m", std::to_string(i % 7)}});
        big.feedback();
    }
}

TEST(QpackEncoder, NeverEvictsWhatAnUnacknowledgedSectionNeeds) {
    // Room for two 50-byte entries. Sections are delivered but never
    // acknowledged: the first two inserts stay pinned, later fields go as
    // literals, and every section still decodes.
    Pair p(100, 16, raw());
    p.send(0, {{"x-a", "1234567890"}}); // 3 + 10 + 32 = 45
    p.send(4, {{"x-b", "1234567890"}});
    const uint64_t inserted = p.enc.e.table.insert_count;
    for (int i = 0; i < 10; i++)
        p.send(uint64_t(8 + 4 * i), {{"x-c", "value" + std::to_string(i)}});
    EXPECT_EQ(p.enc.e.table.insert_count, inserted);
    // Acknowledged and unreferenced, they may go.
    p.feedback();
    p.send(100, {{"x-d", "1234567890"}});
    EXPECT_EQ(p.enc.e.table.insert_count, inserted + 1);
    EXPECT_EQ(entries(p.enc.e.table), entries(p.dec.d.table));
}

TEST(QpackEncoder, NeverEvictsAnUnacknowledgedInsert) {
    Pair p(100, 0, raw()); // no blocking allowed: inserts cannot be referred to yet
    EXPECT_EQ(hex(p.send(0, {{"x-a", "1234567890"}})), "0000"
                                                       "23782d610a31323334353637383930");
    p.send(4, {{"x-b", "1234567890"}});
    p.send(8, {{"x-c", "1234567890"}}); // no room without evicting an unacknowledged insert
    EXPECT_EQ(p.enc.e.table.insert_count, 2u);
    p.feedback(); // Insert Count Increment 2
    EXPECT_EQ(p.enc.e.known_received, 2u);
    // Now they are known: referred to without blocking (RIC 1, relative 0).
    EXPECT_EQ(hex(p.send(12, {{"x-a", "1234567890"}})), "0200"
                                                        "80");
}

TEST(QpackEncoder, AnEntryInUseIsDuplicatedWhileThereIsRoomForTheCopy) {
    // A 400-byte entry used by every section of a 1024-byte table while each
    // section inserts two fresh 38-byte fields. It must be duplicated before
    // fewer than its own size of free room and older entries are left (the
    // copy needs that much room), whatever the number of entries. Otherwise
    // it is either evicted and inserted again in full, or, in use at the old
    // end of the table, keeps every fresh field out. Here its value goes on
    // the encoder stream once, every section after the first refers to it,
    // and the fresh fields all get entries.
    for (uint32_t blocked : {0u, 16u}) {
        SCOPED_TRACE(blocked);
        Pair p(1024, blocked, raw());
        const std::string big(358, 'b'); // 10 + 358 + 32 = 400
        size_t inserted = 0;
        for (int i = 0; i < 40; i++) {
            const Fields f = {{"x-big-value", big},
                              {"x-" + std::to_string(100 + i), "v"},
                              {"y-" + std::to_string(100 + i), "v"}};
            const std::string s = p.enc.encode(uint64_t(i) * 4, f);
            const std::string es = p.enc.take();
            for (size_t at = es.find(big); at != std::string::npos; at = es.find(big, at + 1))
                inserted++;
            ASSERT_EQ(p.dec.encoder(es), Error::Ok);
            Fields got;
            ASSERT_EQ(p.dec.section(uint64_t(i) * 4, s, &got), Error::Ok);
            EXPECT_EQ(got, f);
            // The first field line: 1 0 index, a dynamic reference.
            if (i > 0) {
                EXPECT_EQ(uint8_t(s[2]) & 0xc0, 0x80) << "section " << i;
            }
            p.feedback();
        }
        EXPECT_EQ(inserted, 1u);
        // The fresh fields all got entries: 1 + 80 inserts, and duplicates.
        EXPECT_GT(p.enc.e.table.insert_count, 81u);
        EXPECT_EQ(entries(p.enc.e.table), entries(p.dec.d.table));
    }
}

TEST(QpackEncoder, BlockedStreamsStayWithinThePeersLimit) {
    // Limit 2: streams whose sections refer to unacknowledged inserts.
    Pair p(4096, 2);
    p.send(0, {{"x-a", "1"}}, false);
    p.send(4, {{"x-b", "2"}}, false);
    p.send(0, {{"x-c", "3"}}, false); // stream 0 again: it counts once
    EXPECT_EQ(p.enc.e.outstanding_count, 3u);
    // A third stream may not refer to unacknowledged entries.
    const std::string s = p.send(8, {{"x-a", "1"}, {"x-d", "4"}}, false);
    EXPECT_EQ(s.substr(0, 2), bytes("0000"));
    // Every parked section decodes once the encoder stream arrives.
    ASSERT_EQ(p.dec.d.parked_count, 2u);
    ASSERT_EQ(p.dec.encoder(p.enc.take()), Error::Ok);
    uint64_t id = 0;
    int resumed = 0;
    while (qpack_decoder_next_unblocked(p.dec.d, &id)) {
        ASSERT_EQ(p.dec.resume(id), Error::Ok);
        resumed++;
    }
    EXPECT_EQ(resumed, 3);
    p.feedback();
    EXPECT_EQ(p.enc.e.outstanding_count, 0u);
    // Acknowledged: the third stream may refer to them now.
    EXPECT_EQ(hex(p.send(12, {{"x-a", "1"}})), "0200"
                                               "80");
}

TEST(QpackEncoder, OversizedSectionsAreRefusedBeforeAnythingIsWritten) {
    Enc e;
    ASSERT_EQ(qpack_encoder_apply_settings(e.e, 4096, 16, 100), Error::Ok);
    Error err = Error::Ok;
    // 32 + 3 + 65 = 100 fits; one byte more does not.
    (void)e.encode(0, {{"x-a", std::string(65, 'v')}}, &err);
    EXPECT_EQ(err, Error::Ok);
    e.take();
    const uint64_t inserts = e.e.table.insert_count;
    const std::string s = e.encode(4, {{"x-b", std::string(66, 'v')}}, &err);
    EXPECT_EQ(err, Error::H3Error);
    EXPECT_EQ(s, "");
    EXPECT_EQ(e.take(), "");
    EXPECT_EQ(e.e.table.insert_count, inserts);
    EXPECT_EQ(qpack_encoder_apply_settings(e.e, 4096, 16, 100), Error::StreamStateError);
}

TEST(QpackEncoder, DecoderStreamInstructions) {
    struct Case {
        const char* what;
        const char* hex;
        Error want;
    };
    // The encoder has sent 2 inserts and one section on stream 4 (RIC 2).
    const Case cases[] = {
        {"Section Acknowledgment", "84", Error::Ok},
        {"Section Acknowledgment with nothing outstanding", "88", Error::DecoderStreamError},
        {"a second one for the same section", "8484", Error::DecoderStreamError},
        {"Stream Cancellation of an unknown stream", "48", Error::Ok},
        {"Insert Count Increment 0", "00", Error::DecoderStreamError},
        {"Insert Count Increment to the inserts sent", "02", Error::Ok},
        {"Insert Count Increment past them", "03", Error::DecoderStreamError},
        {"past them in two steps", "0102", Error::DecoderStreamError},
        {"integer above 2^64 - 1", "3fffffffffffffffffffff01", Error::DecoderStreamError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Enc e;
        ASSERT_EQ(qpack_encoder_apply_settings(e.e, 4096, 16, UINT64_MAX), Error::Ok);
        (void)e.encode(4, {{"x-a", "1"}, {"x-b", "2"}});
        ASSERT_EQ(e.e.table.insert_count, 2u);
        EXPECT_EQ(qpack_on_decoder_stream(e.e, span(bytes(c.hex))), c.want);
    }
    // Split anywhere, and ending inside an instruction.
    Enc e;
    ASSERT_EQ(qpack_encoder_apply_settings(e.e, 4096, 16, UINT64_MAX), Error::Ok);
    (void)e.encode(300, {{"x-a", "1"}});
    const std::string ack = bytes("ffad01"); // Section Acknowledgment, stream 300
    ASSERT_EQ(qpack_on_decoder_stream(e.e, span(ack.substr(0, 1))), Error::Ok);
    EXPECT_EQ(qpack_encoder_decoder_stream_end(e.e), Error::DecoderStreamTruncated);
    ASSERT_EQ(qpack_on_decoder_stream(e.e, span(ack.substr(1))), Error::Ok);
    EXPECT_EQ(qpack_encoder_decoder_stream_end(e.e), Error::Ok);
    EXPECT_EQ(e.e.outstanding_count, 0u);
    EXPECT_EQ(e.e.known_received, 1u);
}
