// Probe packet reformatting: the 8-byte packet walk and its timestamp
// packets, output writing and record framing, probe-record markers, the
// formatter frame state with ITM and alternate-ID routing, data packets,
// packed packets and packet-sequence verification.
#include <string>
#include <vector>

#include "coresight/test_probe_reformat_support.h"

using namespace prtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

Bytes pkt(std::initializer_list<u8> b) { return Bytes(b); }

// A small timestamp packet with the given 7-bit deltas (delta 0 in the low bits).
Bytes smallTs(std::initializer_list<u64> deltas) {
    // Each delta fills seven bits of a 56-bit value, the first delta lowest, and the header's low
    // bits hold the delta count minus one. For example, {5, 7, 11} gives v = 5 | 7<<7 | 11<<14 and
    // a header of 0x32, followed by v's seven low bytes, most significant first.
    u64 v = 0;
    int k = 0;
    for (u64 d : deltas) v |= d << (7 * k++);
    Bytes p{u8(0x30 | (k - 1))};
    for (int i = 6; i >= 0; i--) p.push_back(u8(v >> (8 * i)));
    return p;
}

// Header 0x38 followed by the low 56 bits of v, big-endian, so any bits above bit 55 are dropped.
Bytes largeTs(u64 v) {
    Bytes p{0x38};
    for (int i = 6; i >= 0; i--) p.push_back(u8(v >> (8 * i)));
    return p;
}

// Type byte 0xA7 with the tag in byte 1, so a test can tell which packet was handed out by reading
// bytes[1].
Bytes dataPkt(u8 tag) { return Bytes{0xA7, tag, 0, 0, 0, 0, 0, 0}; }

// Collects the tick_base of each handed-out record, in the order they were handed out.
std::vector<u64> ticksHanded() {
    std::vector<u64> t;
    for (const Handed& h : handed()) t.push_back(h.tick_base);
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Timestamp packets and held packets.

class TimestampWalkTest : public SpoolTest {
protected:
    // The packet count is the byte size divided by eight, so a trailing fragment shorter than
    // eight bytes is not walked.
    void walk(const Bytes& packets, const SpoolPacketEntry* table = recordingTable, ArchReformatter* arch = nullptr) {
        ReformatTimestampPackets(&s, u32(packets.size() / 8), packets.data(), &w, &t, &room, table, arch);
    }
};

// Three deltas arrive for two held packets, and before any timestamp has been seen the surplus
// leading delta (5) is dropped without a message. The two packets get ticks 0+7=7 and 7+11=18, and
// the first of them carries the timestamp flag.
TEST_F(TimestampWalkTest, SmallTimestampSkipsLeadingDeltasOnlyBeforeTheFirstTimestamp) {
    CaptureStdout();
    walk(cat({dataPkt(1), dataPkt(2), smallTs({5, 7, 11})}));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{7, 18}));
    EXPECT_EQ(handed()[0].flags, SPOOL_WF_TIMESTAMP);
    EXPECT_EQ(handed()[1].bytes[1], 2);
    EXPECT_EQ(s.opt_data_counter, 0u);

    handed().clear();
    CaptureStdout();
    // Once a timestamp has been seen, the same count mismatch is reported, and the deltas apply
    // from the first one: 18+5=23 and 23+7=30.
    walk(cat({dataPkt(3), dataPkt(4), smallTs({5, 7, 11})}));
    EXPECT_EQ(GetCapturedStdout(), "Mismatched timestamps. 3 timestamps and 2 packets\n");
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{23, 30}));
}

// A large timestamp with nothing held still moves tick_base from 0 to 1000 and marks a timestamp
// as seen.
TEST_F(TimestampWalkTest, LargeTimestamps) {
    CaptureStdout();
    walk(largeTs(1000));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(s.tick_base, 1000u);
    EXPECT_TRUE(s.timestamp_seen);

    CaptureStdout();
    // The large value is added to the running tick_base rather than replacing it, so the held
    // packet gets tick 1000 + 0x123456789ABCD.
    walk(cat({dataPkt(1), largeTs(0x123456789ABCDull)}));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{1000 + 0x123456789ABCDull}));

    CaptureStdout();
    // A zero value, large or small, prints a message, and the text names which kind of timestamp
    // it was.
    walk(cat({dataPkt(1), largeTs(0)}));
    walk(cat({dataPkt(1), smallTs({0})}));
    EXPECT_EQ(GetCapturedStdout(),
              "Large timestamp of 0 should not occur.\nSmall timestamp of 0 should not occur.\n");
}

// Without timestamps the hold area keeps at most eight packets. The ninth packet pushes all eight
// earlier ones out untimed, with flags 0 and tick 0, and it stays held itself.
TEST_F(TimestampWalkTest, NinthPacketHandsOutTheEightHeldWithoutTimestamps) {
    Bytes packets;
    for (u8 i = 0; i < 9; i++) packets = cat({packets, dataPkt(i)});
    walk(packets);
    ASSERT_EQ(handed().size(), 8u);
    for (u8 i = 0; i < 8; i++) {
        EXPECT_EQ(handed()[i].bytes[1], i);
        EXPECT_EQ(handed()[i].flags, 0u);
        EXPECT_EQ(handed()[i].tick_base, 0u);
    }
    EXPECT_EQ(s.opt_data_counter, 8u);
    // opt_data_counter counts held bytes, so 8 means one packet is held. held[1] is that packet's
    // tag byte.
    EXPECT_EQ(s.held[1], 8);
}

// A 0xC0 packet with this body and a zero last byte is consumed outright: it is neither held nor
// counted as data.
TEST_F(TimestampWalkTest, FlushAfterTriggerMarkerIsConsumedOnlyWithZeroLastByte) {
    walk(pkt({0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x55, 0x00}));
    EXPECT_EQ(s.opt_data_counter, 0u);
    EXPECT_FALSE(s.data_seen);
    // The same packet with a nonzero last byte is held as ordinary data, taking one packet's worth
    // (8) of the counter.
    walk(pkt({0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x55, 0x01}));
    EXPECT_EQ(s.opt_data_counter, 8u);
    EXPECT_TRUE(s.data_seen);
}

// With collapse_start_timestamps set and no data seen yet, the first delta is reduced to a single
// tick. That gives tick 1 for the first probe record, and the next delta is applied in full:
// 1+7=8.
TEST_F(TimestampWalkTest, CollapsedStartTimestampsAdvanceOneTickBeforeData) {
    s.collapse_start_timestamps = 1;
    // Probe records are not data: data_seen stays clear.
    walk(cat({pkt({0x91, 0, 0, 0, 0, 0, 0, 1}), pkt({0x91, 0, 0, 0, 0, 0, 0, 1}), smallTs({5, 7})}));
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{1, 8}));

    handed().clear();
    // No data has been seen yet, so this large timestamp is also collapsed to one tick: 8+1=9.
    walk(largeTs(500));  // no data yet: one tick
    EXPECT_EQ(s.tick_base, 9u);
    walk(cat({dataPkt(1), smallTs({5})}));  // data seen: real delta
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{14}));
    // The first large timestamp after data still collapses (14+1=15). Only the second one adds its
    // full value: 15+500=515.
    walk(largeTs(500));  // still collapsed once; now large timestamps are on
    walk(largeTs(500));
    EXPECT_EQ(s.tick_base, 515u);
}

TEST_F(TimestampWalkTest, TraceStartAfterInjectedDiscontinuityDropsHeldPackets) {
    // A 0x94 packet with 0xFF in byte 1 and 11 in byte 2 sets resume_pending. Both it and the data
    // packet are held, which gives a counter of 16.
    walk(cat({smallTs({1}), dataPkt(1), pkt({0x94, 0xFF, 11, 0, 0, 0, 0, 0})}));
    EXPECT_TRUE(s.resume_pending);
    EXPECT_EQ(s.opt_data_counter, 16u);
    // A 0x94/0xFF packet with 1 in byte 2 arrives while a resume is pending. It clears the pending
    // flag and the timestamp_seen flag, and drops what was held, keeping only itself (held[2] is
    // its byte 2).
    walk(pkt({0x94, 0xFF, 1, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(s.resume_pending);
    EXPECT_FALSE(s.timestamp_seen);
    ASSERT_EQ(s.opt_data_counter, 8u);
    EXPECT_EQ(s.held[2], 1);
    // A trace start without a pending discontinuity keeps what is held.
    walk(pkt({0x94, 0xFF, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.opt_data_counter, 16u);
}

// Before any timestamp, flushing hands out every held packet without the timestamp flag.
TEST_F(TimestampWalkTest, FlushHandsOutHeldPacketsAtTheCurrentTime) {
    walk(cat({dataPkt(1), dataPkt(2)}));
    ReformatFlushTimestampPackets(&s, &w, &t, &room, recordingTable, nullptr);
    ASSERT_EQ(handed().size(), 2u);
    EXPECT_EQ(handed()[0].flags, 0u);
    handed().clear();

    // The small timestamp hands out dataPkt(9), so only dataPkt(3) is held. The flush stamps it
    // with the current tick (0+3=3), sets the timestamp flag and empties the counter.
    walk(cat({dataPkt(9), smallTs({3}), dataPkt(3)}));
    handed().clear();
    ReformatFlushTimestampPackets(&s, &w, &t, &room, recordingTable, nullptr);
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_EQ(handed()[0].bytes[1], 3);
    EXPECT_EQ(handed()[0].flags, SPOOL_WF_TIMESTAMP);
    EXPECT_EQ(handed()[0].tick_base, 3u);
    EXPECT_EQ(s.opt_data_counter, 0u);
}

// The packet type printed is the high nibble of byte 0 in lowercase hex: 0xB0 gives "b". Output is
// captured across both the walk and the flush.
TEST_F(TimestampWalkTest, PacketsWithoutHandlerAreReportedAndSkipped) {
    CaptureStdout();
    walk(cat({dataPkt(1), pkt({0xB0, 0, 0, 0, 0, 0, 0, 0})}));
    ReformatFlushTimestampPackets(&s, &w, &t, &room, spool_coresight_packet_table, nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Unhandled packet of type b\n");
}

// When an arch reformatter is given, no table is used. The single collected alternate byte (0x99)
// is emitted as a 0x9B record ahead of the first walked packet, and the collection is emptied
// afterwards.
TEST_F(TimestampWalkTest, ArchReformatterGetsEveryPacketAndTheCollectedAlternateBytes) {
    RecordingArch arch(&s);
    s.alternate_id = 0x07;
    CollectAlternateByte(&s, 0x99);
    walk(cat({dataPkt(1), smallTs({2})}), nullptr, &arch);
    ASSERT_EQ(handed().size(), 2u);
    // The alternate-ID bytes go out after the first packet is walked.
    EXPECT_EQ(handed()[0].bytes, (Bytes{0x9B, 0xFF, 0x07, 0x00, 0x99, 0, 0, 0}));
    EXPECT_EQ(handed()[1].bytes, dataPkt(1));
    EXPECT_EQ(handed()[1].flags, SPOOL_WF_TIMESTAMP);
    EXPECT_EQ(s.collected_count, 0);
}

// ---------------------------------------------------------------------------
// Packet sequence verification.

TEST_F(SpoolTest, PacketSequenceVerification) {
    // Each case lists the sequence counters fed in order and the exact text they should print.
    struct Case {
        std::vector<u32> counters;
        std::string printed;
    };
    // Case one shows that 250 followed by 0 wraps at sequence_max without a message. In case two,
    // 13 after the bad 15 continues the sequence from 11, which is reported as a bit error. In
    // case three, after each error the next expected value follows the value actually received
    // (7+1=8).
    const Case cases[] = {
        {{250, 0, 1}, ""},
        {{11, 15, 13, 14},
         "Packet Verification Error: Expected 12, got 15, (max 250)\n"
         "Packet Verification Error: Resumed previous sequence (bit error).\n"},
        {{5, 7, 9}, "Packet Verification Error: Expected 6, got 7, (max 250)\n"
                    "Packet Verification Error: Expected 8, got 9, (max 250)\n"},
    };
    for (const Case& c : cases) {
        // Reset sets last_sequence to all ones and sequence_max to 32748. That is why the first
        // counter of each case is never reported and why the maximum has to be set again
        // afterwards.
        spool_reset_state(&s);
        s.sequence_max = 250;
        CaptureStdout();
        for (u32 v : c.counters) VerifyPacketSequence(&s, v);
        EXPECT_EQ(GetCapturedStdout(), c.printed) << c.counters[0];
    }
}

// ---------------------------------------------------------------------------
// Output writing.

TEST_F(SpoolTest, RoomCheckAllowsUpTo512ItemsPastTheWrapPoint) {
    // With check_output_room set, a negative room counts items already written past the wrap
    // point. A write may take room down to -512 but no further.
    s.check_output_room = 1;
    s.wrap_output = out.data();
    const Bytes items(113, 0x5A);
    // Starting from -400, 112 items end exactly at -512 and are written. 113 items would reach
    // -513, so the whole write is refused with a message, and w and room stay unchanged.
    room = -400;
    ReformatWriteBytes(&s, items.data(), 112, 1, &w, &t, &room, 0, 1);
    EXPECT_EQ(w, out.data() + 112);
    EXPECT_EQ(room, -512);

    w = out.data() + 1000;
    room = -400;
    CaptureStdout();
    ReformatWriteBytes(&s, items.data(), 113, 1, &w, &t, &room, 0, 1);
    EXPECT_EQ(GetCapturedStdout(), "Attempt to write past end of packets buffer. Discarding remaining data\n");
    EXPECT_EQ(w, out.data() + 1000);
    EXPECT_EQ(room, -400);
}

// Three items fit in the remaining room. The other two go to wrap_output (out+100), and room then
// counts them as negative, ending at -2.
TEST_F(SpoolTest, UsedUpRoomWrapsToTheWrapTarget) {
    s.wrap_output = out.data() + 100;
    room = 3;
    const u8 items[] = {'a', 'b', 'c', 'd', 'e'};
    ReformatWriteBytes(&s, items, 5, 1, &w, &t, &room, 0, 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(Bytes(out.begin() + 100, out.begin() + 102), (Bytes{'d', 'e'}));
    EXPECT_EQ(w, out.data() + 102);
    EXPECT_EQ(room, -2);
}

TEST_F(SpoolTest, WithoutWrapTargetNothingIsWrittenPastTheRoom) {
    const u8 items[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Both with no wrap target and with SPOOL_WF_NO_WRAP, the write stops once room reaches 0. The
    // rest is discarded with a message, and out[5] keeps its prior fill value.
    for (u32 flags : {0u, SPOOL_WF_NO_WRAP}) {
        w = out.data();
        room = 5;
        s.wrap_output = flags ? out.data() + 100 : nullptr;
        CaptureStdout();
        ReformatWriteBytes(&s, items, 8, 1, &w, &t, &room, flags, 1);
        EXPECT_EQ(GetCapturedStdout(), "Attempt to write past end of packets buffer. Discarding remaining data\n");
        EXPECT_EQ(w, out.data() + 5) << flags;
        EXPECT_EQ(room, 0);
        EXPECT_EQ(out[5], 0xEE);
    }
}

TEST_F(SpoolTest, ItemTimestampsUseThePeriodWithoutOverflow) {
    s.timestamps_in_data = 1;
    s.period_num = 480000;
    s.period_den = 61;
    // The expected time is tick_base x period_num / period_den, worked out here with 128-bit
    // arithmetic.
    s.tick_base = 1000000000000ull;  // tick x 480000 overflows 64 bits
    const u64 expected = u64((unsigned __int128)s.tick_base * 480000 / 61);
    const u8 items[] = {7, 8, 9, 10, 11, 12};
    // Room and the stamp pointer both advance per item, not per byte. Three two-byte items write
    // six bytes, use three stamps and leave room at 4096-3=4093.
    ReformatWriteBytes(&s, items, 3, 2, &w, &t, &room, SPOOL_WF_TIMESTAMP, 1);
    ASSERT_EQ(t, stamps.data() + 3);
    EXPECT_EQ(written(), (Bytes{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(room, 4093);
    // By default a stamp is stored big-endian. SPOOL_WF_HOST_ORDER stores it in host order
    // instead.
    EXPECT_EQ(__builtin_bswap64(stamps[0]), expected);  // big-endian by default
    ReformatWriteBytes(&s, items, 1, 1, &w, &t, &room, SPOOL_WF_TIMESTAMP | SPOOL_WF_HOST_ORDER, 1);
    EXPECT_EQ(stamps[3], expected);
    // Without the flag, or without timestamps in the data, none is written.
    ReformatWriteBytes(&s, items, 1, 1, &w, &t, &room, 0, 1);
    s.timestamps_in_data = 0;
    ReformatWriteBytes(&s, items, 1, 1, &w, &t, &room, SPOOL_WF_TIMESTAMP, 1);
    EXPECT_EQ(t, stamps.data() + 4);
}

// Each record is framed as a type byte (1 for data, 2 for a marker here) followed by a two-byte
// big-endian length and the items. The data record stays open after its write, while writing the
// marker leaves no record open.
TEST_F(SpoolTest, RecordFramingKeepsDataRecordsOpenAndClosesMarkers) {
    s.records_mode = 1;
    s.timestamps_in_data = 1;
    const u32 f = SPOOL_WF_RECORDS | SPOOL_WF_TIMESTAMP;
    const u8 data1[] = {0xD1, 0xD2};
    const u8 marker[] = {0x30, 1, 2, 3, 4, 5, 6};
    const u8 data2[] = {0xD3};
    ReformatWriteBytes(&s, data1, 2, 1, &w, &t, &room, f, SPOOL_RECORD_DATA);
    EXPECT_EQ(s.open_record_type, SPOOL_RECORD_DATA);
    ReformatWriteBytes(&s, marker, 7, 1, &w, &t, &room, f, SPOOL_RECORD_MARKER);
    EXPECT_EQ(s.open_record_type, 0u);
    ReformatWriteBytes(&s, data2, 1, 1, &w, &t, &room, f, SPOOL_RECORD_DATA);
    ReformatCloseRecord(&s);
    // The three headers add 9 bytes to the 10 items, and header bytes use up room and get stamps
    // just like items, giving 19 of each.
    EXPECT_EQ(written(), (Bytes{1, 0, 2, 0xD1, 0xD2, 2, 0, 7, 0x30, 1, 2, 3, 4, 5, 6, 1, 0, 1, 0xD3}));
    EXPECT_EQ(room, 4096 - 19);
    EXPECT_EQ(stampsWritten().size(), 19u);  // header bytes count as items

    // Without the flag no framing happens even in records mode.
    w = out.data();
    ReformatWriteBytes(&s, data1, 2, 1, &w, &t, &room, 0, SPOOL_RECORD_DATA);
    EXPECT_EQ(written(), (Bytes{0xD1, 0xD2}));
}

// A record of two items needs 3+2=5 bytes but only 4 remain. The 4 bytes are zero-filled and the
// whole record is written at the wrap target, which leaves room at -5.
TEST_F(SpoolTest, RecordThatDoesNotFitIsPaddedAndMovedToTheWrapTarget) {
    s.records_mode = 1;
    s.wrap_output = out.data() + 200;
    room = 4;
    const u8 items[] = {0xAA, 0xBB};
    ReformatWriteBytes(&s, items, 2, 1, &w, &t, &room, SPOOL_WF_RECORDS, SPOOL_RECORD_MARKER);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 200, out.begin() + 205), (Bytes{2, 0, 2, 0xAA, 0xBB}));
    EXPECT_EQ(room, -5);
}

// ---------------------------------------------------------------------------
// Probe records.

TEST_F(SpoolTest, ProbeRecordMarkers) {
    // An empty marker means ReformatProbeRecord must write nothing for that packet.
    struct Case {
        Bytes packet;
        Bytes marker;  // empty: nothing written
    };
    // Only the listed byte patterns produce a seven-byte marker beginning 0x30. The nearby
    // variants (a different last byte, byte 3 of 5, byte 2 of 1, or type 0x95) produce none.
    const Case cases[] = {
        {{0x91, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}, {0x30, 1, 0, 0x12, 0x34, 0x56, 0x78}},
        {{0x91, 0, 0, 0, 0x12, 0x34, 0x56, 0x79}, {}},
        {{0x90, 0, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD}, {0x30, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD}},
        {{0x90, 0, 0, 4, 0xAA, 0xBB, 0xCC, 0xDD}, {0x30, 0, 4, 0xAA, 0xBB, 0xCC, 0xDD}},
        {{0x90, 0, 0, 5, 0xAA, 0xBB, 0xCC, 0xDD}, {}},
        {{0x94, 0, 2, 6, 0x11, 0x22, 0x33, 0x44}, {0x30, 4, 2, 6, 0x11, 0x22, 0x33}},
        {{0x94, 0, 2, 5, 0x11, 0x22, 0x33, 0x44}, {}},
        {{0x94, 0, 1, 0, 0, 0, 0, 0}, {}},
        {{0x95, 1, 2, 3, 4, 5, 6, 7}, {}},
    };
    // Whether or not a marker is written, every probe record consumes exactly eight bytes.
    for (const Case& c : cases) {
        w = out.data();
        const u8* pos = c.packet.data();
        ReformatProbeRecord(&s, &pos, &w, &t, &room, 0);
        EXPECT_EQ(pos, c.packet.data() + 8);
        EXPECT_EQ(written(), c.marker) << int(c.packet[0]) << " " << int(c.packet[3]);
    }
}

// This 0x94 pattern writes a marker and also drops formatter frame sync, so the next frame has to
// be found again.
TEST_F(SpoolTest, AutotuneRecordMarksAndDesynchronisesTheFrame) {
    s.frame_index = 3;
    const Bytes p{0x94, 0, 2, 1, 0x11, 0x22, 0x33, 0x44};
    const u8* pos = p.data();
    ReformatProbeRecord(&s, &pos, &w, &t, &room, 0);
    EXPECT_EQ(written(), (Bytes{0x30, 4, 2, 1, 0x11, 0x22, 0x33}));
    EXPECT_EQ(s.frame_index, SPOOL_FRAME_UNSYNCED);
}

// With quiet_unhandled clear, a 0x91 packet that makes no marker is reported by its type nibble.
// With arch 39, a quiet run skips it silently, writes nothing and still advances eight bytes.
TEST_F(SpoolTest, ProbeRecordsAreSkippedWhenNotQuietOrForArch39) {
    const Bytes p{0x91, 0, 0, 0, 0, 0, 0, 0};
    const u8* pos = p.data();
    s.quiet_unhandled = 0;
    CaptureStdout();
    ReformatProbeRecord(&s, &pos, &w, &t, &room, 0);
    EXPECT_EQ(GetCapturedStdout(), "Unhandled packet of type 9\n");
    s.quiet_unhandled = 1;
    s.arch = 39;
    pos = p.data();
    CaptureStdout();
    ReformatProbeRecord(&s, &pos, &w, &t, &room, 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(w, out.data());
    EXPECT_EQ(pos, p.data() + 8);
}

// Gathers a copy of each record the callback receives, together with its tick.
struct CallbackLog {
    std::vector<std::pair<Bytes, u64>> records;
};

// With alt_output set, probe records go to record_callback along with chunk_tag instead of being
// written to out. w therefore never moves.
TEST_F(SpoolTest, AlternativeOutputHandsRecordsToTheCallback) {
    CallbackLog log;
    s.alt_output = 1;
    s.chunk_tag = 'S';
    s.callback_context = &log;
    s.record_callback = [](void* ctx, const u8* rec, u64 tick, u8 tag) {
        EXPECT_EQ(tag, 'S');
        static_cast<CallbackLog*>(ctx)->records.push_back({Bytes(rec, rec + 8), tick});
    };
    s.frame_index = 4;
    s.frame_ids.current_id = 9;
    // Read as a big-endian number this packet holds 256, which becomes the tick passed with the
    // record.
    const Bytes abs{0x96, 0, 0, 0, 0, 0, 0x01, 0x00};
    const Bytes start{0x94, 0, 1, 0, 0, 0, 0, 0};
    for (const Bytes* p : {&abs, &start}) {
        const u8* pos = p->data();
        ReformatProbeRecord(&s, &pos, &w, &t, &room, 0);
    }
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[0].second, 256u);
    EXPECT_EQ(log.records[1].first, start);
    EXPECT_EQ(s.frame_index, SPOOL_FRAME_UNSYNCED);
    EXPECT_EQ(s.frame_ids.current_id, 0);
    EXPECT_EQ(w, out.data());
}

// ---------------------------------------------------------------------------
// Formatter frames.

class FrameTest : public SpoolTest {
protected:
    // The whole buffer is fed as a single call, with s.output_id as the ID whose data is kept.
    void feed(const Bytes& b, u32 flags = 0) {
        ReformatCoreSightFrame(&s, b.data(), &w, &t, &room, i32(b.size()), flags, 1, &s.output_id);
    }
};

// The ID 0x10 frame is written in full: the odd data bytes get their low bits back from the
// auxiliary byte. The frame ends exactly, so frame_index returns to 0.
TEST_F(FrameTest, DataOfTheOutputIdIsWrittenWithAuxiliaryBits) {
    const Bytes data{0x11, 0x13, 0x15, 0x17, 0x19, 0x1B, 0x1D, 0x1F, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2B};
    s.frame_index = 0;
    feed(frameOf(0x10, data));
    EXPECT_EQ(written(), data);
    EXPECT_EQ(s.frame_index, 0);
    feed(frameOf(0x11, data));  // another ID: dropped
    EXPECT_EQ(written(), data);
}

// The state starts unsynchronised, so frames are ignored until frame_index is set.
TEST_F(FrameTest, NothingHappensWhileUnsynchronised) {
    feed(frameOf(0x10, seq(1, 14)));
    EXPECT_EQ(written(), Bytes{});
    EXPECT_EQ(s.frame_index, SPOOL_FRAME_UNSYNCED);
}

TEST_F(FrameTest, DelayedIdChangeLeavesTheNextByteWithTheOldId) {
    // 0x21 in slot 0 selects ID 0x10, and 0x41 in slot 4 selects 0x20. Bit 2 of the auxiliary byte
    // 0x04 belongs to slot 4 and delays its change by one byte, so 0xA5 still goes to 0x10.
    Bytes f{0x21, 0xA1, 0xA2, 0xA3, 0x41, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0x04};
    s.frame_index = 0;
    feed(f);
    EXPECT_EQ(written(), (Bytes{0xA1, 0xA2, 0xA3, 0xA5}));

    spool_reset_state(&s);
    s.frame_index = 0;
    // With the output ID at 0x20, only the bytes after 0xA5 are written.
    s.output_id = 0x20;
    w = out.data();
    feed(f);
    EXPECT_EQ(written(), (Bytes{0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE}));

    // Auxiliary bit clear: the change is immediate.
    spool_reset_state(&s);
    s.frame_index = 0;
    s.output_id = 0x10;
    w = out.data();
    // With the auxiliary byte cleared, 0x20 takes over at slot 4 straight away, and 0x10 keeps
    // only 0xA1 to 0xA3.
    f[15] = 0;
    feed(f);
    EXPECT_EQ(written(), (Bytes{0xA1, 0xA2, 0xA3}));
}

TEST_F(FrameTest, IdInTheLastSlotTakesEffectWithTheNextFrame) {
    // Slot 14 holds ID 0x20 with its auxiliary bit (7) set: no data byte
    // follows it in its frame, so the whole next frame belongs to 0x20.
    Bytes f1 = frameOf(0x10, seq(0x40, 14));
    // (0x20 << 1) | 1 = 0x41 marks slot 14 as an ID byte. Overwriting it removes the last data
    // byte, so ID 0x10 gets 13 bytes.
    f1[14] = u8((0x20 << 1) | 1);
    // Sets the top auxiliary bit, which belongs to slot 14, while keeping the other seven bits.
    f1[15] = u8((f1[15] & 0x7F) | 0x80);
    Bytes f2(16, 0);
    for (int k = 0; k < 15; k++) f2[size_t(k)] = u8(0x60 + 2 * k);
    struct Case {
        u8 output_id;
        Bytes want;
    };
    Bytes second;
    for (int k = 0; k < 15; k++) second.push_back(u8(0x60 + 2 * k));
    // f2 holds only even bytes and has a zero auxiliary byte, so all 15 of its bytes are data, and
    // they go to whichever ID follows from slot 14.
    const Case cases[] = {{0x10, seq(0x40, 13)}, {0x20, second}};
    for (const Case& c : cases) {
        spool_reset_state(&s);
        s.frame_index = 0;
        s.output_id = c.output_id;
        w = out.data();
        feed(cat({f1, f2}));
        EXPECT_EQ(written(), c.want) << int(c.output_id);
        EXPECT_EQ(s.frame_ids.current_id, 0x20);
    }
}

TEST_F(FrameTest, ItmBytesAreParsedAndAlternateBytesCollected) {
    s.itm_id = 0x05;
    s.itm_pid_port = 1;
    s.alternate_id = 0x07;
    s.frame_index = 0;
    // The ITM frame holds five zeros then 0x80, followed by header 0x0B (port 1, four bytes) and
    // 0x78 0x56 0x34 0x12. Those four bytes are read little-endian as process ID 0x12345678.
    feed(frameOf(0x05, {0, 0, 0, 0, 0, 0x80, 0x0B, 0x78, 0x56, 0x34, 0x12, 0, 0, 0}));
    feed(frameOf(0x07, seq(0x71, 14)));
    EXPECT_EQ(written(), Bytes{});
    EXPECT_TRUE(s.itm_error_pending);
    EXPECT_EQ(s.itm_error_kind, 4);
    EXPECT_TRUE(s.itm_pid_pending);
    EXPECT_EQ(s.itm_pid, 0x12345678u);
    // The fourteen alternate-ID bytes are gathered into a buffer that grows to a capacity of 16.
    ASSERT_EQ(s.collected_count, 14);
    EXPECT_EQ(Bytes(s.collected, s.collected + 14), seq(0x71, 14));
    EXPECT_EQ(s.collected_capacity, 16);

    RecordingArch arch;
    // Alternate bytes go out four per 0x9B record, with byte 3 holding the count minus one.
    // Fourteen bytes make four records (4, 4, 4, 2). The ITM error record and the process-ID
    // record come next, and each emit clears its pending state.
    EmitAlternateIdRecords(&s, &arch, 0);
    EmitItmErrorRecord(&s, &arch, 0);
    EmitItmPidRecord(&s, &arch, 0);
    ASSERT_EQ(handed().size(), 6u);
    EXPECT_EQ(handed()[0].bytes, (Bytes{0x9B, 0xFF, 0x07, 3, 0x71, 0x72, 0x73, 0x74}));
    EXPECT_EQ(handed()[3].bytes, (Bytes{0x9B, 0xFF, 0x07, 1, 0x7D, 0x7E, 0, 0}));
    EXPECT_EQ(handed()[4].bytes, (Bytes{0x9A, 0xFF, 0x01, 4, 0, 0, 0, 0}));
    EXPECT_EQ(handed()[5].bytes, (Bytes{0x9A, 0xFF, 0x00, 1, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(s.collected_count, 0);
    EXPECT_FALSE(s.itm_error_pending);
    EXPECT_FALSE(s.itm_pid_pending);
}

TEST_F(SpoolTest, ItmParserErrors) {
    // Feeds bytes one at a time, just as the frame path does for the ITM ID.
    auto feed = [&](const Bytes& b) {
        for (u8 x : b) ParseItmByte(&s, x);
    };
    s.itm_pid_port = 2;
    // Bytes before the first synchronisation are ignored.
    feed({0x0B, 1, 2, 3, 4});
    EXPECT_FALSE(s.itm_error_pending);
    EXPECT_EQ(s.itm_state, 0u);

    // Five zero bytes followed by 0x80 synchronise the parser, which moves itm_state to 1.
    feed({0, 0, 0, 0, 0, 0x80});
    EXPECT_EQ(s.itm_state, 1u);
    s.itm_error_pending = 0;

    // A header's port is the byte shifted right by three and its size comes from the low two bits.
    // 0x11 is port 2 with one byte, so 0xAB becomes the process ID.
    feed({0x11, 0xAB});  // port 2, one byte: a process ID
    feed({0x09, 0xCD});  // port 1: not one
    EXPECT_EQ(s.itm_pid, 0xABu);
    // A second process ID arrives while the first is still pending. It replaces the first (two
    // bytes read little-endian as 0x0201) and records error kind 2.
    feed({0x12, 0x01, 0x02});  // port 2 again, two bytes, before delivery
    EXPECT_EQ(s.itm_pid, 0x0201u);
    EXPECT_TRUE(s.itm_error_pending);
    EXPECT_EQ(s.itm_error_kind, 2);

    s.itm_error_pending = 0;
    // Header 0x70 records error kind 3. A second 0x70 leaves the error already pending in place.
    feed({0x70});
    EXPECT_EQ(s.itm_error_kind, 3);
    feed({0x70});  // an error already pending is kept
    s.itm_error_pending = 0;
    // Byte 0x04 records error kind 1, keeps the byte itself, and resets itm_state to 0, so later
    // bytes are ignored until the next synchronisation.
    feed({0x04});
    EXPECT_EQ(s.itm_error_kind, 1);
    EXPECT_EQ(s.itm_error_byte, 0x04);
    EXPECT_EQ(s.itm_state, 0u);
    s.itm_pid_pending = 0;
    feed({0x11, 0x55});  // ignored until the next synchronisation
    EXPECT_FALSE(s.itm_pid_pending);
}

// Twenty bytes outgrow a capacity of 16, which doubles to 32, and the earlier bytes are kept in
// order.
TEST_F(SpoolTest, CollectedBytesGrowByDoubling) {
    for (int i = 0; i < 20; i++) CollectAlternateByte(&s, u8(i));
    EXPECT_EQ(s.collected_capacity, 32);
    ASSERT_EQ(s.collected_count, 20);
    EXPECT_EQ(Bytes(s.collected, s.collected + 20), seq(0, 20));
}

// ---------------------------------------------------------------------------
// Data packets through the CoreSight packet table.

TEST_F(SpoolTest, FullPacketsCarryFramesWithTheirTimestamps) {
    s.timestamps_in_data = 1;
    const Bytes data1 = seq(0x31, 14), data2 = seq(0x51, 14);
    const Bytes packets = cat({fullPackets(cat({frameOf(0x10, data1), frameOf(0x10, data2)})),
                               smallTs({1, 2, 3, 4, 5})});
    ASSERT_EQ(packets.size(), 48u);
    CaptureStdout();
    // Full packets carry seven trace bytes each, so the two 16-byte frames fill five packets, and
    // the five deltas give ticks 1, 3, 6, 10 and 15. The first frame's auxiliary byte, byte 15,
    // lands in the third packet (tick 6). The second frame's, byte 31, lands in the fifth (tick
    // 15).
    ReformatCoreSightPackets(&s, u32(packets.size() / 8), packets.data(), &w, &t, &room);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(written(), cat({data1, data2}));
    // A frame is written when its auxiliary byte arrives: packet 2 (tick 6)
    // for the first, packet 4 (tick 15) for the second.
    const std::vector<u64> ts = stampsWritten();
    ASSERT_EQ(ts.size(), 28u);
    // The call also sets sequence_max to 250.
    EXPECT_EQ(__builtin_bswap64(ts[0]), 6u);
    EXPECT_EQ(__builtin_bswap64(ts[27]), 15u);
    EXPECT_EQ(s.sequence_max, 250u);
}

TEST_F(SpoolTest, FrameStartMismatchReportsAndResynchronises) {
    s.frame_index = 5;
    // The low nibble of byte 0 gives where a new frame starts among the seven payload bytes. From
    // frame_index 5, a new frame was expected at 16-5=11, but 3 was found.
    const Bytes p{0xA3, 1, 2, 3, 4, 5, 6, 7};
    const u8* pos = p.data();
    CaptureStdout();
    // After resynchronising, payload bytes 3 to 6 (values 4 to 7) start the new frame, so
    // frame_index is 4.
    ReformatFullPacket(&s, &pos, &w, &t, &room, 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Unsynchronized CoreSight frame. Expected 11 found 3. Packet is 0xa301020304050607\n");
    EXPECT_EQ(s.frame_index, 4);  // restarted at byte 3: four bytes of the new frame
    EXPECT_EQ(s.frame_bytes[0], 4);  // byte 4 of the packet opens the new frame
    EXPECT_EQ(s.frame_is_id[0], 0u);

    // In step: no message.
    s.frame_index = 13;
    // At frame_index 13 the frame needs 3 more bytes, which matches the start nibble. The
    // remaining 4 bytes begin the next frame.
    pos = p.data();
    CaptureStdout();
    ReformatFullPacket(&s, &pos, &w, &t, &room, 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(s.frame_index, 4);
}

TEST_F(SpoolTest, FullPacketWithSequenceCounter) {
    s.verify_packets = 1;
    s.sequence_max = 250;
    s.frame_index = 0;
    // With verify_packets set, the last byte is a sequence counter rather than trace data: 10
    // followed by 12 skips 11.
    const Bytes p1{0xA7, 1, 2, 3, 4, 5, 6, 10}, p2{0xA7, 1, 2, 3, 4, 5, 6, 12};
    CaptureStdout();
    for (const Bytes* p : {&p1, &p2}) {
        const u8* pos = p->data();
        ReformatFullPacket(&s, &pos, &w, &t, &room, 0);
    }
    EXPECT_EQ(GetCapturedStdout(), "Packet Verification Error: Expected 11, got 12, (max 250)\n");
    // Each packet contributes six trace bytes, so 0+6+6=12.
    EXPECT_EQ(s.frame_index, 12);  // six trace bytes per packet
}

TEST_F(SpoolTest, PartialPackets) {
    struct Case {
        Bytes packet;
        u8 frame_before;
        u8 frame_after;
        std::string printed;
    };
    // In a partial packet the low nibble gives the frame start and the last byte gives the number
    // of valid payload bytes. A start at or beyond the valid count either means no frame starts
    // here (while unsynchronised) or is reported. A count above six is reported, and those bytes
    // are still added (2+7=9).
    const Case cases[] = {
        // Unsynchronised, start 1, 4 valid bytes: bytes 2-4 start the frame.
        {{0xC1, 1, 2, 3, 4, 5, 6, 4}, 16, 3, ""},
        {{0xC7, 1, 2, 3, 4, 5, 6, 4}, 16, 16, ""},
        {{0xC5, 1, 2, 3, 4, 5, 6, 3}, 16, 0, "Invalid partial packet. Frame starts after last valid byte.\n"},
        {{0xC7, 1, 2, 3, 4, 5, 6, 7}, 2, 9, "Invalid partial packet. 7 is too many bytes.\n"},
        // Synchronised: a start of 0 in a partial packet is not checked.
        {{0xC0, 1, 2, 3, 4, 5, 6, 2}, 6, 8, ""},
        // Out of step: resynchronised at the packet's start, which lies past
        // its valid bytes.
        {{0xC2, 1, 2, 3, 4, 5, 6, 2}, 6, 0,
         "Unsynchronized CoreSight frame. Expected 10 found 2. Packet is 0xc201020304050602\n"
         "Invalid partial packet. Frame starts after last valid byte.\n"},
    };
    // Every partial packet consumes eight bytes, whatever it prints.
    for (const Case& c : cases) {
        s.frame_index = c.frame_before;
        const u8* pos = c.packet.data();
        CaptureStdout();
        ReformatPartialPacket(&s, &pos, &w, &t, &room, 0);
        EXPECT_EQ(GetCapturedStdout(), c.printed) << int(c.packet[0]);
        EXPECT_EQ(s.frame_index, c.frame_after) << int(c.packet[0]);
        EXPECT_EQ(pos, c.packet.data() + 8);
    }
    // The frame-start flag checks a start of 0 too.
    s.frame_start_flag = 1;
    // With frame_start_flag set, a start of 0 is checked as well. From frame_index 6 the expected
    // start is 10, so a mismatch is printed.
    s.frame_index = 6;
    const Bytes p{0xC0, 1, 2, 3, 4, 5, 6, 2};
    const u8* pos = p.data();
    CaptureStdout();
    ReformatPartialPacket(&s, &pos, &w, &t, &room, 0);
    EXPECT_NE(GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// Packed packets.

namespace {

// A packed packet of type 3 or 9 from its two 30-bit slots.
Bytes packed(u8 type, u64 slot0, u64 slot1 = 0) {
    // The type sits in bits 60 to 63 and the slots in bits 30 to 59 and 0 to 29, and the eight
    // bytes are stored most significant first.
    const u64 v = (u64(type) << 60) | (slot1 << 30) | slot0;
    Bytes p;
    for (int i = 7; i >= 0; i--) p.push_back(u8(v >> (8 * i)));
    return p;
}
// Op 1 carries a 16-bit word in bits 4 to 19, and bit 3 marks the start of a frame.
u64 op1(u16 word, bool fs) { return 1 | (fs ? 8 : 0) | (u64(word) << 4); }

}  // namespace

TEST_F(SpoolTest, PackedWordsCarryFrames) {
    const Bytes data = seq(0x31, 14);
    const Bytes f = frameOf(0x10, data);
    Bytes packets;
    // Each packed packet carries four frame bytes as two little-endian words, and only the first
    // word of the frame has the frame-start bit set. Four packets carry the 16-byte frame, whose
    // 14 data bytes are written.
    for (int i = 0; i < 16; i += 4)
        packets = cat({packets, packed(3, op1(u16(f[size_t(i)] | (f[size_t(i + 1)] << 8)), i == 0),
                                       op1(u16(f[size_t(i + 2)] | (f[size_t(i + 3)] << 8)), false))});
    CaptureStdout();
    ReformatPackedPackets(&s, u32(packets.size() / 8), packets.data(), &w, &t, &room);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(written(), data);
    EXPECT_EQ(room, 4096 - 14);
}

TEST_F(SpoolTest, PackedOps) {
    // One data word, then the end of the packet.
    Bytes p = packed(3, op1(0x2211, true), 0);
    // One op-1 word adds two bytes to the frame, and the zero in slot 1 ends the packet.
    ReformatPackedPackets(&s, 1, p.data(), &w, &t, &room);
    EXPECT_EQ(s.frame_index, 2);

    // Op 4 (delta, word), op 5 (delta, two words), op 6 and op 7 (36-bit deltas).
    s.frame_index = 0;
    // Op 4 has a 10-bit delta in bits 4 to 13 and a word in bits 14 to 29. Ops 5 to 7 reach beyond
    // bit 30, so each one fills both slots of its packet.
    const u64 op4 = 4 | (u64(100) << 4) | (u64(0x0302) << 14);
    const u64 op5 = 5 | (u64(1000) << 4) | (u64(0x0504) << 14) | (u64(0x0706) << 30);
    const u64 op6 = 6 | (u64(0xFFFFFFFFFull) << 4);
    const u64 op7 = 7 | (u64(5) << 4) | (u64(0x0908) << 40);
    // The ticks add up to 100+100+1000+0xFFFFFFFFF+5. The frame gets 2, 3 twice from op 4, then 4
    // to 7 from op 5, nothing from op 6, and 8, 9 from op 7: ten bytes.
    p = cat({packed(3, op4, op4), packed(3, op5), packed(3, op6), packed(9, op7)});
    ReformatPackedPackets(&s, 4, p.data(), &w, &t, &room);
    EXPECT_EQ(s.tick_base, 100u + 100u + 1000u + 0xFFFFFFFFFull + 5u);
    EXPECT_EQ(s.frame_index, 10);  // 2 + 2 + 4 + 2 bytes
    EXPECT_EQ(Bytes(s.frame_bytes, s.frame_bytes + 10), (Bytes{2, 3, 2, 3, 4, 5, 6, 7, 8, 9}));

    // A frame start in mid-frame restarts the frame.
    CaptureStdout();
    // A frame-start word that arrives at frame_index 10 resynchronises the frame, leaving just
    // that word's two bytes.
    p = packed(3, op1(0x0100, true));
    ReformatPackedPackets(&s, 1, p.data(), &w, &t, &room);
    EXPECT_EQ(GetCapturedStdout(), "Unsynchronized CoreSight frame.\n");
    EXPECT_EQ(s.frame_index, 2);

    CaptureStdout();
    // The type is the high nibble of the first byte, so 0x50 is reported as type 0x5.
    p = pkt({0x50, 0, 0, 0, 0, 0, 0, 0});
    ReformatPackedPackets(&s, 1, p.data(), &w, &t, &room);
    EXPECT_EQ(GetCapturedStdout(), "Skipping unrecognized trace packet type: 0x5.\n");
}

TEST_F(SpoolTest, ResumePositions) {
    s.output_base = out.data();
    s.wrap_output = out.data() + 64;
    // A resume_offset of -2 asks for the next position. Op 2 changes nothing, so the offset
    // becomes w - output_base = 10.
    s.resume_offset = -2;
    w = out.data() + 10;
    const Bytes p = packed(9, 2);  // op 2: nothing
    ReformatPackedPackets(&s, 1, p.data(), &w, &t, &room);
    EXPECT_EQ(s.resume_offset, 10);

    s.resume_offset = -2;
    // When room is negative, the write position lies past the wrap point. resume_offset becomes -1
    // and the position is measured from wrap_output instead: 70-64 = 6.
    room = -1;
    w = out.data() + 70;
    ReformatPackedPackets(&s, 1, p.data(), &w, &t, &room);
    EXPECT_EQ(s.resume_offset, -1);
    EXPECT_EQ(s.resume_offset_wrapped, 6);

    // Note positions in units; a unit size of 0 counts bytes instead of dividing by zero.
    s.resume_tracking = 1;
    // With resume tracking on, offset 40 is divided by the unit size (40/4=10). A unit of 0 keeps
    // the raw byte count of 40.
    for (u8 unit : {u8(4), u8(0)}) {
        s.resume_unit = unit;
        s.resume_offset = -2;
        spool_note_resume_position(&s, out.data() + 40, 0);
        EXPECT_EQ(s.resume_offset, unit ? 10 : 40);
    }
    // An offset already recorded (7) is not overwritten.
    s.resume_offset = 7;
    spool_note_resume_position(&s, out.data() + 40, 0);
    EXPECT_EQ(s.resume_offset, 7);
}

TEST_F(SpoolTest, ResetKeepsTimeIdsAndItmState) {
    s.tick_base = 77;
    s.output_id = 3;
    s.itm_state = 2;
    s.frame_index = 4;
    s.opt_data_counter = 16;
    s.alt_output = 1;
    s.sequence_max = 250;
    s.last_sequence = 9;
    s.open_record_type = 1;
    s.open_record_length = out.data();
    // Reset keeps tick_base, output_id and itm_state. It resets the period, frame sync, ID slot,
    // held count, alternate output, sequence limits and the open record.
    spool_reset_state(&s);
    EXPECT_EQ(s.tick_base, 77u);
    EXPECT_EQ(s.output_id, 3);
    EXPECT_EQ(s.itm_state, 2u);
    EXPECT_EQ(s.period_num, 1);
    EXPECT_EQ(s.frame_index, SPOOL_FRAME_UNSYNCED);
    EXPECT_EQ(s.frame_ids.next_id_index, 255);
    EXPECT_EQ(s.opt_data_counter, 0u);
    EXPECT_EQ(s.alt_output, 0);
    EXPECT_EQ(s.sequence_max, 32748u);
    EXPECT_EQ(s.last_sequence, 0xFFFFFFFFu);
    EXPECT_EQ(s.open_record_length, nullptr);
}
