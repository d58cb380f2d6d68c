/*
 * Tests the wire format of QUIC transport parameters and the connection ID checks made on a
 * decoded set. Small helpers build single parameters as hex and turn a whole set into text, so
 * that tables of cases can be encoded, decoded and compared with readable failures. Encoding and
 * decoding are held to different limits: some values refused when writing are accepted or capped
 * when reading. Wire errors are reported as Malformed, while a well-formed set that breaks the
 * connection ID rules gives TransportParameterError.
 */
#include "common/varint.h"
#include "quic_tls/transport_params.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk_test;

namespace {

// Turns a set into one line of text, so that a failed comparison shows which field differs. The
// present mask is printed beside the values because an absent integer reads as its default:
// without the mask, a missing max_ack_delay and one sent as 25 would look the same.
std::string describe(const TransportParameterSet& s) {
    std::string out = "present=" + std::to_string(s.present);
    // These are the integer parameters. The ids left out, such as 0x02 (reset token) and 0x0c
    // (migration flag), have another form and are printed separately below. The list type is
    // spelled out so that its elements are uint64_t.
    for (uint64_t id : std::initializer_list<uint64_t>{0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                       0x09, 0x0a, 0x0b, 0x0e}) {
        out += ' ';
        out += std::to_string(id);
        out += '=';
        out += std::to_string(tp_get_integer(s, id));
    }
    out += " token=" + hex(ByteSpan(s.stateless_reset_token, 16));
    out += " dam=" + std::to_string(s.disable_active_migration);
    out += " odcid=" + hex(s.original_destination_connection_id.span());
    out += " iscid=" + hex(s.initial_source_connection_id.span());
    out += " rscid=" + hex(s.retry_source_connection_id.span());
    return out;
}

// id, length and value of one parameter with a shortest-form integer value.
std::string param(uint64_t id, uint64_t value) {
    // The value is encoded into v first, because its encoded size becomes the length field. For
    // example, param(0x0b, 20000) gives 0b 04 80004e20: 20000 is above 16383, so it needs the
    // four-byte form.
    ByteBuffer v, b;
    varint_write(v, value);
    append_transport_parameter(b, id, v.span());
    return hex(b);
}

// Takes the value bytes as they are, so a test can give a parameter a wrong size or an integer in
// a longer form. raw_param(0x04, "4005") gives 04 02 4005, which is 5 written in two bytes.
std::string raw_param(uint64_t id, const std::string& value_hex) {
    ByteBuffer b;
    auto v = unhex(value_hex);
    append_transport_parameter(b, id, span(v));
    return hex(b);
}

} // namespace

// The parameters inside the RFC 9001 Appendix A.2 ClientHello.
TEST(TransportParams, DecodesRfc9001ClientParameters) {
    // Each entry is an id, a length and a value. The top two bits of an integer give its size:
    // 80007530 is a four-byte form holding 0x7530, or 30000, and eight ff bytes hold the largest
    // value, 2^62 - 1. The ids are not in ascending order here (07, 08, 01, 09, 0f, 06), so
    // decoding must not depend on order.
    auto b = unhex("0408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901"
                   "100f088394c8f03e51570806048000ffff");
    TransportParameterSet s;
    ASSERT_EQ(decode_transport_parameters(span(b), &s), Error::Ok);
    EXPECT_EQ(s.initial_max_data, kVarintMax);
    EXPECT_EQ(s.initial_max_stream_data_bidi_local, 0xffffu);
    EXPECT_EQ(s.initial_max_stream_data_bidi_remote, 0xffffu);
    EXPECT_EQ(s.initial_max_stream_data_uni, 0xffffu);
    EXPECT_EQ(s.initial_max_streams_bidi, 16u);
    EXPECT_EQ(s.initial_max_streams_uni, 16u);
    EXPECT_EQ(s.max_idle_timeout, 30000u);
    EXPECT_EQ(hex(s.initial_source_connection_id.span()), "8394c8f03e515708");
    EXPECT_TRUE(tp_has(s, kTpInitialSourceConnectionId));
    EXPECT_FALSE(tp_has(s, kTpOriginalDestinationConnectionId));
    // Absent parameters take the RFC 9000 §18.2 defaults.
    EXPECT_EQ(s.max_udp_payload_size, 65527u);
    EXPECT_EQ(s.ack_delay_exponent, 3u);
    EXPECT_EQ(s.max_ack_delay, 25u);
    EXPECT_EQ(s.active_connection_id_limit, 2u);
    EXPECT_FALSE(s.disable_active_migration);
}

TEST(TransportParams, RoundTripTable) {
    struct Case {
        const char* name;
        TransportParameterSet set;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", TransportParameterSet()});
    cases.push_back({"server defaults", transport_parameters_defaults(true)});
    cases.push_back({"client defaults", transport_parameters_defaults(false)});
    TransportParameterSet all;
    // The values sit at edges where possible: 1200 is the smallest UDP payload size, 20 and 16383
    // are the largest ack settings, 2 is the smallest connection ID limit, and 63 and 64 lie on
    // either side of the one-byte integer form. The zero stream count checks that a parameter can
    // be present with value 0.
    tp_set_integer(all, kTpMaxIdleTimeout, kTpMaxIdleTimeoutLimit);
    tp_set_integer(all, kTpMaxUdpPayloadSize, 1200);
    tp_set_integer(all, kTpInitialMaxData, kVarintMax);
    tp_set_integer(all, kTpInitialMaxStreamDataBidiLocal, 1);
    tp_set_integer(all, kTpInitialMaxStreamDataBidiRemote, 63);
    tp_set_integer(all, kTpInitialMaxStreamDataUni, 64);
    tp_set_integer(all, kTpInitialMaxStreamsBidi, kTpMaxStreamsLimit);
    tp_set_integer(all, kTpInitialMaxStreamsUni, 0);
    tp_set_integer(all, kTpAckDelayExponent, 20);
    tp_set_integer(all, kTpMaxAckDelay, 16383);
    tp_set_integer(all, kTpActiveConnectionIdLimit, 2);
    // Bits in present are indexed by parameter id. tp_set_integer covers the integers above, but
    // the token and the flag are not integers, so their bits and fields are set by hand. The flag
    // needs both: with the bit set but the field false, nothing is written.
    all.present |= 1u << kTpStatelessResetToken | 1u << kTpDisableActiveMigration;
    for (int i = 0; i < 16; i++)
        all.stateless_reset_token[i] = uint8_t(0xf0 + i);
    all.disable_active_migration = true;
    cases.push_back({"every configurable parameter", all});

    for (const Case& c : cases) {
        ByteBuffer b;
        ASSERT_EQ(encode_transport_parameters(c.set, b), Error::Ok) << c.name;
        TransportParameterSet back;
        ASSERT_EQ(decode_transport_parameters(b.span(), &back), Error::Ok) << c.name;
        // Comparing the text also compares the present masks, so the empty set must come back with
        // nothing marked present rather than with defaults filled in as if sent.
        EXPECT_EQ(describe(back), describe(c.set)) << c.name << " " << hex(b);
    }

    // The connection-ID parameters travel through append_transport_parameter.
    ByteBuffer b;
    auto odcid = unhex("8394c8f03e515708");
    auto iscid = unhex("f067a5502a4262b5");
    // A parameter list has no count or terminator, so further parameters can simply be appended to
    // an encoded set.
    ASSERT_EQ(encode_transport_parameters(all, b), Error::Ok);
    ASSERT_EQ(append_transport_parameter(b, kTpOriginalDestinationConnectionId, span(odcid)),
              Error::Ok);
    ASSERT_EQ(append_transport_parameter(b, kTpInitialSourceConnectionId, span(iscid)), Error::Ok);
    // An empty value is still a parameter: it must come back as present with length 0, which
    // differs from an absent one. A zero-length connection ID is legal in QUIC.
    ASSERT_EQ(append_transport_parameter(b, kTpRetrySourceConnectionId, ByteSpan()), Error::Ok);
    TransportParameterSet back;
    ASSERT_EQ(decode_transport_parameters(b.span(), &back), Error::Ok);
    EXPECT_EQ(hex(back.original_destination_connection_id.span()), "8394c8f03e515708");
    EXPECT_EQ(hex(back.initial_source_connection_id.span()), "f067a5502a4262b5");
    EXPECT_TRUE(tp_has(back, kTpRetrySourceConnectionId));
    EXPECT_EQ(back.retry_source_connection_id.len, 0u);
}

TEST(TransportParams, EncodesInAscendingIdOrder) {
    TransportParameterSet s;
    // Set in the order 0x0e, 0x01, 0x0c, yet written as 0x01, 0x0c, 0x0e. The flag has no value,
    // so it is just its id and a zero length, 0c 00.
    tp_set_integer(s, kTpActiveConnectionIdLimit, 4);
    tp_set_integer(s, kTpMaxIdleTimeout, 30000);
    s.present |= 1u << kTpDisableActiveMigration;
    s.disable_active_migration = true;
    ByteBuffer b;
    ASSERT_EQ(encode_transport_parameters(s, b), Error::Ok);
    EXPECT_EQ(hex(b), "010480007530"
                      "0c00"
                      "0e0104");
    // disable_active_migration present but false writes nothing.
    s.disable_active_migration = false;
    ByteBuffer c;
    ASSERT_EQ(encode_transport_parameters(s, c), Error::Ok);
    EXPECT_EQ(hex(c), "010480007530"
                      "0e0104");
}

TEST(TransportParams, DefaultBytes) {
    ByteBuffer s, c;
    ASSERT_EQ(transport_parameters_write_defaults(true, s), Error::Ok);
    ASSERT_EQ(transport_parameters_write_defaults(false, c), Error::Ok);
    // Four-byte integers take 6 bytes with id and length, and one-byte integers take 3. The server
    // list is 4 * 6 + 2 * 3 = 30 bytes; the client list has one more four-byte integer (id 0x05),
    // giving 36.
    EXPECT_EQ(s.len, 30u);
    EXPECT_EQ(c.len, 36u);
    // 80100000 is 0x100000, or 1048576, and 80040000 is 0x40000, or 262144. The idle timeout comes
    // last despite its low id, so these bytes differ in order from what
    // encode_transport_parameters writes.
    EXPECT_EQ(hex(s), "040480100000"
                      "080108"
                      "090108"
                      "060480040000"
                      "070480040000"
                      "010480007530"); // max_idle_timeout 30 s, last
    EXPECT_EQ(hex(c), "040480010000"
                      "050480040000"
                      "060480040000"
                      "070480040000"
                      "080100" // a client opens the bidirectional streams itself
                      "090110"
                      "010480007530");
    // The fixed bytes and transport_parameters_defaults must describe the same set. A default
    // changed in one place but not in the other fails here.
    for (bool server : {true, false}) {
        TransportParameterSet back;
        ASSERT_EQ(decode_transport_parameters(server ? s.span() : c.span(), &back), Error::Ok);
        EXPECT_EQ(describe(back), describe(transport_parameters_defaults(server)));
    }
}

TEST(TransportParams, EncodeRangeChecks) {
    struct Case {
        uint64_t id;
        uint64_t value;
        bool accepted;
    } cases[] = {
        {kTpMaxIdleTimeout, 4294967296ull, true},
        {kTpMaxIdleTimeout, 4294967297ull, false},
        {kTpMaxUdpPayloadSize, 1199, false},
        {kTpMaxUdpPayloadSize, 1200, true},
        {kTpMaxUdpPayloadSize, 65527, true},
        {kTpMaxUdpPayloadSize, 65528, false},
        {kTpInitialMaxData, kVarintMax, true},
        {kTpInitialMaxData, kVarintMax + 1, false},
        {kTpInitialMaxStreamDataUni, kVarintMax + 1, false},
        {kTpInitialMaxStreamsBidi, uint64_t(1) << 60, true},
        {kTpInitialMaxStreamsBidi, (uint64_t(1) << 60) + 1, false},
        {kTpInitialMaxStreamsUni, (uint64_t(1) << 60) + 1, false},
        {kTpAckDelayExponent, 20, true},
        {kTpAckDelayExponent, 21, false},
        {kTpMaxAckDelay, 16383, true},
        {kTpMaxAckDelay, 16384, false},
        {kTpActiveConnectionIdLimit, 1, false},
        {kTpActiveConnectionIdLimit, 2, true},
        {kTpActiveConnectionIdLimit, kVarintMax + 1, false},
    };
    // The rows pair the last accepted value with the first refused one where both are tested, such
    // as 2^32 and 2^32 + 1 for the idle timeout. kVarintMax + 1 has no encoding at all, as an
    // integer carries at most 62 bits.
    for (const Case& c : cases) {
        // Starting from the defaults keeps the other parameters valid, so a failure comes from the
        // value under test.
        TransportParameterSet s = transport_parameters_defaults(true);
        // The setter takes out-of-range values and returns true; the range is checked when
        // encoding. It returns false for an id that is not an integer parameter, as the last check
        // of this test shows.
        ASSERT_TRUE(tp_set_integer(s, c.id, c.value));
        ByteBuffer b;
        // This byte stands for data already in the buffer. A refused set must leave the length at
        // 1, with no partly written parameters behind it.
        buffer_push(b, 0xaa);
        EXPECT_EQ(encode_transport_parameters(s, b), c.accepted ? Error::Ok : Error::Malformed)
            << c.id << " " << c.value;
        if (!c.accepted) {
            EXPECT_EQ(b.len, 1u);
        }
    }
    TransportParameterSet s;
    EXPECT_FALSE(tp_set_integer(s, kTpStatelessResetToken, 1));
}

TEST(TransportParams, DecodeTable) {
    struct Case {
        const char* name;
        std::string hex;
        Error want;
        // An id of 0 means the row checks just the result code. That loses nothing, since id 0x00
        // is a connection ID and has no integer to compare.
        uint64_t id = 0;
        uint64_t value = 0;
    };
    const uint64_t streams_max = uint64_t(1) << 60;
    // Reading is more lenient than writing: an ack delay of 20000 becomes 16384, an idle timeout
    // of 2^40 becomes 2^32, and a UDP payload size of 70000 is kept, though the encoder refuses
    // all three. Size errors are not forgiven: "0500" leaves a byte after the integer 5, "80"
    // announces four bytes but has one, and "0405800000" claims five value bytes but has three.
    // Unknown ids are skipped, yet a repeated one is still refused.
    std::vector<Case> cases = {
        {"empty list", "", Error::Ok},
        {"ack delay capped", param(0x0b, 20000), Error::Ok, 0x0b, 16384},
        {"ack delay 16384 kept", param(0x0b, 16384), Error::Ok, 0x0b, 16384},
        {"idle capped", param(0x01, uint64_t(1) << 40), Error::Ok, 0x01, uint64_t(1) << 32},
        {"streams at 2^60", param(0x08, streams_max), Error::Ok, 0x08, streams_max},
        {"streams above 2^60", param(0x08, streams_max + 1), Error::Malformed},
        {"uni streams above 2^60", param(0x09, streams_max + 1), Error::Malformed},
        {"udp payload 1199", param(0x03, 1199), Error::Malformed},
        {"udp payload large", param(0x03, 70000), Error::Ok, 0x03, 70000},
        {"ack exponent 21", param(0x0a, 21), Error::Malformed},
        {"cid limit 1", param(0x0e, 1), Error::Malformed},
        {"integer with a trailing byte", raw_param(0x04, "0500"), Error::Malformed},
        {"integer empty", raw_param(0x04, ""), Error::Malformed},
        {"integer cut", raw_param(0x04, "80"), Error::Malformed},
        {"integer in a longer form", raw_param(0x04, "4005"), Error::Ok, 0x04, 5},
        {"reset token 15 bytes", raw_param(0x02, std::string(30, 'a')), Error::Malformed},
        {"reset token 17 bytes", raw_param(0x02, std::string(34, 'a')), Error::Malformed},
        {"migration with a value", raw_param(0x0c, "00"), Error::Malformed},
        {"odcid 21 bytes", raw_param(0x00, std::string(42, '1')), Error::Malformed},
        {"iscid 21 bytes", raw_param(0x0f, std::string(42, '1')), Error::Malformed},
        {"rscid 21 bytes", raw_param(0x10, std::string(42, '1')), Error::Malformed},
        {"odcid 20 bytes", raw_param(0x00, std::string(40, '1')), Error::Ok},
        {"preferred address skipped", raw_param(0x0d, "0102"), Error::Ok},
        {"unknown ids skipped", raw_param(0x1b, "ff") + raw_param(0x3fff, "") + param(0x04, 9),
         Error::Ok, 0x04, 9},
        {"repeated id", param(0x04, 1) + param(0x04, 1), Error::Malformed},
        {"repeated unknown id", raw_param(0x77, "") + raw_param(0x77, ""), Error::Malformed},
        {"value past the end", "0405800000", Error::Malformed},
        {"length cut", "04", Error::Malformed},
        {"id cut", "40", Error::Malformed},
    };
    for (const Case& c : cases) {
        auto b = unhex(c.hex);
        TransportParameterSet s;
        // The name is printed because the ASSERT ends the test at the first wrong row, so later
        // rows are not run.
        ASSERT_EQ(decode_transport_parameters(span(b), &s), c.want) << c.name;
        if (c.want == Error::Ok && c.id) {
            EXPECT_EQ(tp_get_integer(s, c.id), c.value) << c.name;
            EXPECT_TRUE(tp_has(s, c.id)) << c.name;
        }
    }
}

TEST(TransportParams, SixtyFourDistinctParametersButNotSixtyFive) {
    std::string list;
    // The ids 0x100 to 0x13f are unknown to the decoder but still count towards the limit of 64
    // parameters.
    for (uint64_t i = 0; i < 64; i++)
        list += raw_param(0x100 + i, "");
    auto b = unhex(list);
    TransportParameterSet s;
    EXPECT_EQ(decode_transport_parameters(span(b), &s), Error::Ok);
    // 0x200 is not in the list yet, so the refusal comes from the count and not from a repeated
    // id.
    list += raw_param(0x200, "");
    b = unhex(list);
    EXPECT_EQ(decode_transport_parameters(span(b), &s), Error::Malformed);
}

TEST(TransportParams, EveryCutInsideAParameterIsMalformed) {
    auto b = unhex("0408ffffffffffffffff05048000ffff0f088394c8f03e515708");
    // Offsets where a parameter ends: the first takes 2 + 8 = 10 bytes, the second 2 + 4 = 6, the
    // third 2 + 8 = 10, giving 10, 16 and 26. A prefix ending at one of these is a complete,
    // shorter list, and so is the empty prefix.
    const size_t boundaries[] = {0, 10, 16, b.size()};
    // The loop includes n = b.size(), so the uncut list is tried too. Of the 27 prefixes, 4 decode
    // and 23 are malformed.
    for (size_t n = 0; n <= b.size(); n++) {
        bool at_boundary = false;
        for (size_t x : boundaries)
            at_boundary |= x == n;
        TransportParameterSet s;
        EXPECT_EQ(decode_transport_parameters(ByteSpan(b.data(), n), &s),
                  at_boundary ? Error::Ok : Error::Malformed)
            << n;
    }
}

TEST(TransportParams, ConnectionIdAuthentication) {
    // The IDs have different contents, and other is a single byte, so the "differs" rows mismatch
    // in length as well as in content.
    auto client_scid = unhex("c1c1c1c1");
    auto server_scid = unhex("5e5e5e5e5e5e5e5e");
    auto odcid = unhex("0d0d0d0d0d0d0d0d");
    auto retry_scid = unhex("7777777777");
    auto other = unhex("99");

    // Builds each set by encoding and decoding it, so the presence bits come from the decoder just
    // as they would for a real peer.
    auto make = [](std::initializer_list<std::pair<uint64_t, std::vector<uint8_t>>> cids,
                   bool token) {
        ByteBuffer b;
        for (auto& [id, v] : cids)
            append_transport_parameter(b, id, span(v));
        if (token) {
            std::vector<uint8_t> t(16, 1);
            append_transport_parameter(b, kTpStatelessResetToken, span(t));
        }
        TransportParameterSet s;
        // EXPECT is used because ASSERT returns without a value, which would not compile in a
        // lambda that returns a set.
        EXPECT_EQ(decode_transport_parameters(b.span(), &s), Error::Ok);
        return s;
    };

    // Server checking a client's parameters.
    ConnectionIdExpectations at_server;
    // A server has one ID to compare: the source connection ID seen from the client must equal
    // initial_source_connection_id. The original destination ID, the retry source ID and the reset
    // token are parameters a client may not send, so their mere presence is an error, even beside
    // a matching ID.
    at_server.peer_source_connection_id = span(client_scid);
    struct ServerCase {
        const char* name;
        TransportParameterSet set;
        Error want;
    } server_cases[] = {
        {"initial scid matches", make({{kTpInitialSourceConnectionId, client_scid}}, false),
         Error::Ok},
        {"initial scid absent", make({}, false), Error::TransportParameterError},
        {"initial scid differs", make({{kTpInitialSourceConnectionId, other}}, false),
         Error::TransportParameterError},
        {"client sent reset token", make({{kTpInitialSourceConnectionId, client_scid}}, true),
         Error::TransportParameterError},
        {"client sent odcid",
         make({{kTpInitialSourceConnectionId, client_scid},
               {kTpOriginalDestinationConnectionId, odcid}},
              false),
         Error::TransportParameterError},
        {"client sent retry scid",
         make({{kTpInitialSourceConnectionId, client_scid},
               {kTpRetrySourceConnectionId, retry_scid}},
              false),
         Error::TransportParameterError},
    };
    for (const auto& c : server_cases)
        EXPECT_EQ(check_peer_connection_ids(c.set, at_server, true), c.want) << c.name;

    // Client checking a server's parameters.
    ConnectionIdExpectations plain;
    // A client checks two IDs without a Retry: the server's source ID and the destination ID the
    // client first used. Both must be present and equal.
    plain.peer_source_connection_id = span(server_scid);
    plain.original_destination_connection_id = span(odcid);
    // Copies the expectations above, so a Retry adds a third ID to check without relaxing the
    // first two. The retry source ID is required when a Retry was processed and forbidden when
    // none was.
    ConnectionIdExpectations retried = plain;
    retried.retry_processed = true;
    retried.retry_source_connection_id = span(retry_scid);
    struct ClientCase {
        const char* name;
        TransportParameterSet set;
        // A pointer lets rows share one of the two expectation sets, plain or retried, which
        // outlive the table.
        const ConnectionIdExpectations* expected;
        Error want;
    } client_cases[] = {
        {"all match",
         make({{kTpOriginalDestinationConnectionId, odcid},
               {kTpInitialSourceConnectionId, server_scid}},
              true),
         &plain, Error::Ok},
        {"odcid missing", make({{kTpInitialSourceConnectionId, server_scid}}, false), &plain,
         Error::TransportParameterError},
        {"odcid differs",
         make({{kTpOriginalDestinationConnectionId, other},
               {kTpInitialSourceConnectionId, server_scid}},
              false),
         &plain, Error::TransportParameterError},
        {"initial scid missing", make({{kTpOriginalDestinationConnectionId, odcid}}, false), &plain,
         Error::TransportParameterError},
        {"initial scid differs",
         make({{kTpOriginalDestinationConnectionId, odcid}, {kTpInitialSourceConnectionId, other}},
              false),
         &plain, Error::TransportParameterError},
        {"retry scid without a retry",
         make({{kTpOriginalDestinationConnectionId, odcid},
               {kTpInitialSourceConnectionId, server_scid},
               {kTpRetrySourceConnectionId, retry_scid}},
              false),
         &plain, Error::TransportParameterError},
        {"retry scid after a retry",
         make({{kTpOriginalDestinationConnectionId, odcid},
               {kTpInitialSourceConnectionId, server_scid},
               {kTpRetrySourceConnectionId, retry_scid}},
              false),
         &retried, Error::Ok},
        {"retry scid missing after a retry",
         make({{kTpOriginalDestinationConnectionId, odcid},
               {kTpInitialSourceConnectionId, server_scid}},
              false),
         &retried, Error::TransportParameterError},
        {"retry scid differs",
         make({{kTpOriginalDestinationConnectionId, odcid},
               {kTpInitialSourceConnectionId, server_scid},
               {kTpRetrySourceConnectionId, other}},
              false),
         &retried, Error::TransportParameterError},
    };
    // The last argument tells which side is checking: false for the client here, true for the
    // server above. It decides whether a reset token is allowed: the "all match" row carries one
    // and passes, while the same token from a client fails.
    for (const auto& c : client_cases)
        EXPECT_EQ(check_peer_connection_ids(c.set, *c.expected, false), c.want) << c.name;
}
