// The qlog records the transport writes: frames of a packet as their
// fields, strings escaped, and a bounded buffer that says what it dropped.
#include "quic/qlog.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;

namespace {

// Copies by explicit length, so the text ends at out.len. Setting out.len to 0 is how the tests
// consume the records.
std::string text(const QuicQlog& log) {
    return std::string(reinterpret_cast<const char*>(log.out.data), log.out.len);
}

} // namespace

TEST(Qlog, PacketFramesAsFieldsWithoutPayloadBytes) {
    QuicQlog* log = qlog_new(false);
    ASSERT_NE(log, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test. A new log
    // already holds its header record, opened by the 0x1e record separator.
    EXPECT_EQ(text(*log).rfind("\x1e{\"qlog_version\":\"0.3\",\"qlog_format\":\"JSON-SEQ\"", 0),
              0u);
    EXPECT_NE(text(*log).find("\"type\":\"server\""), std::string::npos);
    // Discards the header record so that the later comparison sees the packet record alone.
    log->out.len = 0;

    ByteBuffer payload;
    const AckRange ranges[] = {{10, 12}, {3, 5}}; // highest first
    ASSERT_EQ(ack_frame_write(payload, ranges, 2), Error::Ok);
    ASSERT_EQ(stream_frame_write(payload, 4, 100, ByteSpan("secret!", 7), true), Error::Ok);
    ASSERT_EQ(connection_close_write(payload, true, 0x10c, ByteSpan("a\"b\\\x01", 5)), Error::Ok);
    // The time is in microseconds and is logged in milliseconds: 12345678 becomes 12345.678. The
    // final 3 is the padding count; the payload holds no padding frames, yet the record ends with
    // one.
    qlog_packet(*log, 12'345'678, true, PacketKind::OneRtt, 7, 80, payload.span(), 3);
    const std::string expected =
        "\x1e{\"time\":12345.678,\"name\":\"transport:packet_sent\",\"data\":{\"header\":"
        "{\"packet_type\":\"1RTT\",\"packet_number\":7},\"raw\":{\"length\":80},\"frames\":["
        "{\"frame_type\":\"ack\",\"acked_ranges\":[[10,12],[3,5]]},"
        "{\"frame_type\":\"stream\",\"stream_id\":4,\"offset\":100,\"length\":7,\"fin\":true},"
        "{\"frame_type\":\"connection_close\",\"error_code\":268,\"error_space\":\"application\","
        "\"reason\":\"a\\u0022b\\u005c\\u0001\"},"
        "{\"frame_type\":\"padding\",\"length\":3}]}}\n";
    EXPECT_EQ(text(*log), expected);
    EXPECT_EQ(text(*log).find("secret"), std::string::npos);
    qlog_free(log);
}

TEST(Qlog, BoundedWithANoticeOfWhatWasDropped) {
    QuicQlog* log = qlog_new(true);
    ASSERT_NE(log, nullptr);
    size_t written = 0;
    // Records are accepted while the buffered length is below the limit, so the last one may run
    // past it. If a record that did not fit were refused instead, the length could stay short and
    // this loop would not end.
    while (log->out.len < kQlogMaxBuffered) {
        qlog_packet_lost(*log, 1000, PacketSpace::Application, written++, "time_threshold");
    }
    const size_t full = log->out.len;
    for (int i = 0; i < 5; i++)
        qlog_packet_lost(*log, 1000, PacketSpace::Application, written++, nullptr);
    // Refused records leave the buffer unchanged and are only counted.
    EXPECT_EQ(log->out.len, full);
    EXPECT_EQ(log->dropped, 5u);
    // Once the caller took the records, the next event follows a notice.
    log->out.len = 0;
    // The notice carries the time of the event that triggers it, and comes first so a reader meets
    // the gap where it occurred.
    qlog_key_updated(*log, 2000, "server_1rtt_secret", "local_update", false, 0);
    EXPECT_EQ(text(*log),
              "\x1e{\"time\":2.000,\"name\":\"velk:events_dropped\",\"data\":{\"count\":5}}\n"
              "\x1e{\"time\":2.000,\"name\":\"security:key_updated\",\"data\":{\"key_type\":"
              "\"server_1rtt_secret\",\"trigger\":\"local_update\"}}\n");
    qlog_free(log);
}
