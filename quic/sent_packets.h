// The sent-packet records of one packet number space: every ack-eliciting
// packet queued, in send order (so in packet-number order), with its size,
// send time and the one frame it carried, until an acknowledgement covers
// it or it is declared lost. What an acknowledgement or a loss means for the
// frame is decided by the frame's owner (recovery.cpp dispatches).
//
// ACK-only and CONNECTION_CLOSE packets are not recorded: nothing in them is
// ever sent again, they are not in flight (RFC 9002 §2), and a peer never
// acknowledges them on its own, so their records would only pile up. Every
// record is in flight, so the congestion window bounds how many exist.
//
// Records live in one growable array: acknowledged ones are dropped from the
// front at once and, behind an older record still outstanding, marked and
// dropped in bulk once they make up half the array. Finding the records of
// an acknowledged range is a binary search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// The frame a packet carried, as far as acknowledgement and loss care.
enum class SentFrameKind : uint8_t {
    Other,              // nothing to do on acknowledgement or loss (PING, PATH_RESPONSE)
    Crypto,             // offset, length
    HandshakeDone,      //
    NewToken,           //
    RetireConnectionId, // offset: the sequence number
    NewConnectionId,    // offset: the sequence number
    PathChallenge,      // offset: the data (8 bytes, big-endian)
    Stream,             // stream_id, offset, length, fin
    ResetStream,        // stream_id
    StopSending,        // stream_id
    MaxData,            //
    MaxStreamData,      // stream_id
    MaxStreams,         // bidi
    DataBlocked,        // value
    StreamDataBlocked,  // stream_id, value
    StreamsBlocked,     // bidi, value
};

struct SentFrame {
    SentFrameKind kind = SentFrameKind::Other;
    bool fin = false;
    bool bidi = false;
    uint64_t stream_id = 0;
    uint64_t offset = 0;
    uint64_t length = 0; // STREAM and CRYPTO bytes; the value of a blocked frame
};

struct SentPacket {
    uint64_t pn = 0;
    uint64_t time = 0; // the connection's clock when queued
    uint64_t seq = 0;  // the connection's send sequence (congestion.h)
    SentFrame frame;
    uint32_t size = 0;      // bytes of the datagram, all in flight
    bool gone = false;      // acknowledged or lost, waiting to be dropped
    bool requeued = false;  // a probe already queued its frame again
    bool unclocked = false; // queued before the clock started: no RTT sample
};

struct SentPackets {
    SentPacket* items = nullptr; // owned; records [head, len) are live
    size_t head = 0;
    size_t len = 0;
    size_t cap = 0;
    size_t gone = 0; // records in [head, len) marked gone
};

// Makes room for one more record (so that recording a packet already sealed
// cannot fail). False when out of memory.
bool sent_packets_reserve(SentPackets& s);

// Appends a record after sent_packets_reserve; `p.pn` above every recorded one.
void sent_packets_push(SentPackets& s, const SentPacket& p);

// The index of the first live record whose packet number is >= pn (len when
// none).
size_t sent_packets_lower_bound(const SentPackets& s, uint64_t pn);

// Marks record `i` (live, not gone) acknowledged or lost.
inline void sent_packets_mark_gone(SentPackets& s, size_t i) {
    s.items[i].gone = true;
    s.gone++;
}

// Drops gone records from the front, and all of them once they make up half
// of the live records.
void sent_packets_drop_gone(SentPackets& s);

// Records not acknowledged or lost.
inline size_t sent_packets_outstanding(const SentPackets& s) {
    return s.len - s.head - s.gone;
}

// Frees the storage.
void sent_packets_free(SentPackets& s);
// Frees the array when no record is left in it (an idle space).
void sent_packets_release_empty(SentPackets& s);

} // namespace velk
