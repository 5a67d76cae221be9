// High-speed serial chunk reformatting: splitting the input into 32-byte
// chunks, holding them until their timestamp chunk, the resume after an
// injected discontinuity, and the chunk handler's header, tag, counter and
// frame-alignment rules.
#include <string>
#include <vector>

#include "coresight/test_probe_reformat_support.h"

using namespace prtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Stands in for the real chunk handler. It copies the 32 chunk bytes, the flags and the tick base
// in force at the moment of handing, so tests can check which chunks left the hold, in what order
// and at which time. The output pointers and the arch reformatter are ignored.
void recordingChunkHandler(SpoolState* s, const u8* chunk, u8**, u64**, i32*, ArchReformatter*, u32 flags) {
    handed().push_back({Bytes(chunk, chunk + 32), flags, s->tick_base});
}

// Builds one 32-byte chunk: the header goes in byte 0 and the payload fills bytes 1-31, cut at 31
// bytes. A non-negative `last` then overwrites byte 31. For example, chunk(0x04, seq(0x20, 30),
// 10) holds 0x20..0x3D in bytes 1-30 and 10 in byte 31.
Bytes chunk(u8 header, const Bytes& payload = {}, int last = -1) {
    Bytes c(32, 0);
    c[0] = header;
    for (size_t i = 0; i < payload.size() && i < 31; i++) c[i + 1] = payload[i];
    if (last >= 0) c[31] = u8(last);
    return c;
}

// Builds a 0x83 chunk with each delta big-endian in two bytes from byte 1 and the count in byte
// 31. For example, {0x102, 0x304} gives bytes 1-4 as 01 02 03 04 and byte 31 as 2. Bytes 1-30 hold
// at most 15 deltas.
Bytes smallTsChunk(std::initializer_list<u16> deltas) {
    Bytes c(32, 0);
    c[0] = 0x83;
    int i = 0;
    for (u16 d : deltas) {
        c[size_t(2 * i + 1)] = u8(d >> 8);
        c[size_t(2 * i + 2)] = u8(d);
        i++;
    }
    c[31] = u8(i);
    return c;
}

// Places the first eight record bytes at chunk bytes 4-11 behind header 0x80. The record must hold
// at least eight bytes.
Bytes recordChunk(const Bytes& record) {
    Bytes c(32, 0);
    c[0] = 0x80;
    for (size_t i = 0; i < 8; i++) c[4 + i] = record[i];
    return c;
}

std::vector<u64> ticksHanded() {
    std::vector<u64> t;
    for (const Handed& h : handed()) t.push_back(h.tick_base);
    return t;
}

// Routes data either through the holding buffer, or straight to the chunk handler with `handle`.
class HsstTest : public SpoolTest {
protected:
    // The length is passed in 8-byte units, so 160 bytes become 20. Tests keep sizes a multiple of
    // 8; partial chunks of 16 bytes still qualify.
    void buffer(const Bytes& data, ArchReformatter* arch = nullptr, HSSTChunkHandler h = recordingChunkHandler) {
        HSSTReformatBuffer(&s, u32(data.size() / 8), data.data(), &w, &t, &room, h, arch);
    }
    void handle(const Bytes& c, ArchReformatter* arch = nullptr, u32 flags = 0) {
        HSSTReformatChunk(&s, c.data(), &w, &t, &room, arch, flags);
    }
};

}  // namespace

TEST_F(HsstTest, InputIsCutIntoChunksAcrossCalls) {
    int callbacks = 0;
    s.callback_context = &callbacks;
    s.chunk_callback = [](void* ctx, u32 bytes) {
        EXPECT_EQ(bytes, 32u);
        ++*static_cast<int*>(ctx);
    };
    Bytes data;
    // No chunk here is a timestamp chunk, so all five stay held: 5 × 32 = 160 bytes.
    for (u8 i = 0; i < 5; i++) data = cat({data, chunk(i, seq(u8(i * 40), 31))});
    buffer(data);
    EXPECT_EQ(s.opt_data_counter, 160u);
    EXPECT_EQ(callbacks, 5);
    EXPECT_EQ(s.sequence_max, 250u);

    const Bytes c6 = chunk(0x05, seq(200, 31)), c7 = chunk(0x06, seq(100, 31));
    // c6 is held whole, which makes 192 bytes. The first 16 bytes of c7 wait as a partial chunk
    // until the next call completes it at held offset 192.
    buffer(cat({c6, Bytes(c7.begin(), c7.begin() + 16)}));
    EXPECT_EQ(s.opt_data_counter, 192u);
    EXPECT_EQ(s.partial_chunk_bytes, 16);
    buffer(Bytes(c7.begin() + 16, c7.end()));
    EXPECT_EQ(s.opt_data_counter, 224u);
    EXPECT_EQ(s.partial_chunk_bytes, 0);
    EXPECT_EQ(Bytes(s.held + 192, s.held + 224), c7);
    EXPECT_TRUE(handed().empty());
}

TEST_F(HsstTest, SmallTimestampChunkAppliesItsDeltasInOrder) {
    buffer(cat({chunk(0x01, {1}), chunk(0x01, {2}), chunk(0x01, {3}), smallTsChunk({0x102, 0x304, 0x506})}));
    // The deltas accumulate: 0x102, then 0x102 + 0x304 = 0x406, then + 0x506 = 0x90C. The third
    // handed chunk is the third sent, so the order is kept.
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{0x102, 0x406, 0x90C}));
    ASSERT_EQ(handed().size(), 3u);
    EXPECT_EQ(handed()[2].bytes[1], 3);
    EXPECT_EQ(handed()[0].flags, SPOOL_WF_TIMESTAMP);
    EXPECT_EQ(s.opt_data_counter, 0u);
    EXPECT_EQ(s.num_timestamps, 0);
}

TEST_F(HsstTest, ExtraTimestampsAreSkippedOnlyBeforeTheFirst) {
    CaptureStdout();
    // Five deltas meet three chunks. Only before the first timestamp are the surplus leading
    // deltas 1 and 2 dropped silently. The ticks are then 4, 12 and 28.
    buffer(cat({chunk(0x01), chunk(0x01), chunk(0x01), smallTsChunk({1, 2, 4, 8, 16})}));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{4, 12, 28}));

    handed().clear();
    CaptureStdout();
    // The tick base carries on from 28. This time the first three deltas are used after the
    // mismatch message: 28 + 1, + 2, + 4.
    buffer(cat({chunk(0x01), chunk(0x01), chunk(0x01), smallTsChunk({1, 2, 4, 8, 16})}));
    EXPECT_EQ(GetCapturedStdout(), "HSST Mismatched timestamps. 5 timestamps and 3 chunks\n");
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{29, 31, 35}));
}

TEST_F(HsstTest, LargeTimestampChunk) {
    // Header 0x84 holds 7-byte big-endian values from byte 3, with the count in byte 31. Value 1
    // has 0x01 as its top byte (1 << 48) and 1 as its bottom byte, and it adds to value 0.
    Bytes ts(32, 0);
    ts[0] = 0x84;
    ts[31] = 2;
    ts[9] = 0x10;                // value 0: bytes 3-9
    ts[10] = 0x01, ts[16] = 1;  // value 1: bytes 10-16
    buffer(cat({chunk(0x01), chunk(0x01), ts}));
    EXPECT_EQ(ticksHanded(), (std::vector<u64>{0x10, 0x10 + (1ull << 48) + 1}));
}

TEST_F(HsstTest, SixteenthChunkHandsOutTheHeldOnesWithoutTimestamps) {
    s.tick_base = 50;
    Bytes data;
    // Sixteen chunks arrive with no timestamp chunk. The first 15 leave with flags 0 at the
    // untouched tick base 50, and the sixteenth stays held.
    for (u8 i = 0; i < 16; i++) data = cat({data, chunk(0x01, {i})});
    buffer(data);
    ASSERT_EQ(handed().size(), 15u);
    for (u8 i = 0; i < 15; i++) {
        EXPECT_EQ(handed()[i].bytes[1], i);
        EXPECT_EQ(handed()[i].flags, 0u);
        EXPECT_EQ(handed()[i].tick_base, 50u);
    }
    EXPECT_EQ(s.opt_data_counter, 32u);
}

TEST_F(HsstTest, RejectedTimestampCountsLeaveNothingBehind) {
    // A count of 16 small timestamps and a count of 5 large ones are both refused. Only the
    // leading data chunk remains held.
    Bytes bad_small = smallTsChunk({1, 2});
    bad_small[31] = 16;
    Bytes bad_large = chunk(0x84, {}, 5);
    CaptureStdout();
    buffer(cat({chunk(0x01), bad_small, bad_large}));
    EXPECT_EQ(GetCapturedStdout(),
              "Error in HSST timestamp. 16 is not a valid number of small timestamps.\n"
              "Error in HSST timestamp. 5 is not a valid number of large timestamps.\n");
    EXPECT_TRUE(handed().empty());
    EXPECT_EQ(s.num_timestamps, 0);
    EXPECT_EQ(s.opt_data_counter, 32u);  // neither chunk is held

    // The end of the data hands the held chunk out without reading a slot.
    HSSTReformatTimestamps(&s, &w, &t, &room, nullptr);
    EXPECT_EQ(s.opt_data_counter, 0u);
    EXPECT_EQ(s.tick_base, 0u);
}

TEST_F(HsstTest, FlushAfterTriggerChunksAreNotHeld) {
    CaptureStdout();
    // The two flush-after-trigger chunks differ only in their last payload byte. The test expects
    // a single message, without a newline, and neither chunk held.
    buffer(cat({chunk(0xC0, {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0}), chunk(0xC0, {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0, 1})}));
    EXPECT_EQ(GetCapturedStdout(), "Invalid HSST Flush After Trigger packet.");
    EXPECT_EQ(s.opt_data_counter, 0u);
}

TEST_F(HsstTest, TraceStartAfterInjectedDiscontinuityHandsOutTheResumeChunk) {
    s.tick_base = 9;
    // Both records start 0x94 0xFF. The one with 11 in its third byte leaves resume_pending set,
    // and the one with 1 is the trace start that releases it.
    const Bytes disc = recordChunk({0x94, 0xFF, 11, 0, 0, 0, 0, 0});
    const Bytes start = recordChunk({0x94, 0xFF, 1, 0, 0, 0, 0, 0});
    buffer(cat({chunk(0x01), disc}));
    EXPECT_TRUE(s.resume_pending);
    EXPECT_EQ(s.opt_data_counter, 64u);
    s.timestamp_seen = 1;
    // The released chunk is the held record chunk, stamped with tick base 9. The data chunk held
    // before it is not handed out, and only the trace-start chunk stays held.
    buffer(start);
    ASSERT_EQ(handed().size(), 1u);
    Bytes resume(32, 0);
    resume[0] = 0x80, resume[4] = 0x94, resume[5] = 0xFF, resume[6] = 0x0B;
    EXPECT_EQ(handed()[0].bytes, resume);
    EXPECT_EQ(handed()[0].tick_base, 9u);
    EXPECT_EQ(handed()[0].flags, SPOOL_WF_TIMESTAMP);
    EXPECT_FALSE(s.resume_pending);
    EXPECT_FALSE(s.timestamp_seen);
    ASSERT_EQ(s.opt_data_counter, 32u);
    EXPECT_EQ(Bytes(s.held, s.held + 32), start);
}

TEST_F(HsstTest, EndOfDataHandsOutHeldChunksAndClosesTheRecord) {
    buffer(cat({chunk(0x01), chunk(0x01)}));
    // The flush flag lets the dispatch hand out held chunks with no timestamps, each carrying
    // SPOOL_WF_FLUSH.
    HaldenHSSTReformatTimestampDispatch(&s, &w, &t, &room, recordingChunkHandler, nullptr, SPOOL_WF_FLUSH);
    ASSERT_EQ(handed().size(), 2u);
    EXPECT_EQ(handed()[0].flags, SPOOL_WF_FLUSH);

    // Without the flush flag and without timestamps the dispatch refuses.
    buffer(chunk(0x01));
    CaptureStdout();
    HaldenHSSTReformatTimestampDispatch(&s, &w, &t, &room, recordingChunkHandler, nullptr, 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Unexpected entry into HaldenHSSTReformatTimestampDispatch. num_timestamps = 0 and data_counter = 32.\n");
    EXPECT_EQ(s.opt_data_counter, 32u);
}

// ---------------------------------------------------------------------------
// The chunk handler.

TEST_F(HsstTest, ShortFlushChunkCarriesItsValidBytesWithoutFrameStart) {
    // Header 0x04 with byte 31 = 10 is a short flush chunk carrying 10 valid bytes.
    const Bytes c = chunk(0x04, seq(0x20, 30), 10);
    handle(c);
    EXPECT_EQ(s.frame_index, SPOOL_FRAME_UNSYNCED);  // no frame start in a short chunk
    s.frame_index = 0;
    handle(c);
    EXPECT_EQ(s.frame_index, 10);
    EXPECT_EQ(Bytes(s.frame_bytes, s.frame_bytes + 10), seq(0x20, 10));

    // With the frame-start bit on, a short chunk with bit 4 clear carries one.
    s.hsst_frame_start_bit = 1;
    s.frame_index = SPOOL_FRAME_UNSYNCED;
    // The ten valid bytes starting at byte 1 leave nine after the frame start.
    handle(chunk(0x06, seq(0x20, 30), 10));  // start ((2 + 3) mod 4) = 1
    EXPECT_EQ(s.frame_index, 9);
    s.frame_index = SPOOL_FRAME_UNSYNCED;
    handle(chunk(0x16, seq(0x20, 30), 10));
    EXPECT_EQ(s.frame_index, SPOOL_FRAME_UNSYNCED);

    CaptureStdout();
    s.frame_index = 0;
    // 40 (0x28) exceeds what fits, so the message appears and all 30 payload bytes are used: 0 +
    // 30 = 30, which is 14 mod 16.
    handle(chunk(0x05, seq(0x20, 30), 40));  // frame start 0
    EXPECT_EQ(GetCapturedStdout(), "Invalid bytes in flush chunk: 0x28\n");
    EXPECT_EQ(s.frame_index, 14);  // 30 bytes
}

TEST_F(HsstTest, FramesAcrossChunksAreWrittenOut) {
    s.timestamps_in_data = 1;
    const Bytes d1 = seq(0x11, 14), d2 = seq(0x31, 14), d3 = seq(0x51, 14);
    const Bytes stream = cat({frameOf(0x10, d1), frameOf(0x10, d2), frameOf(0x10, d3)});
    // Chunk 1: header 0x01 (frame start 0), stream bytes 0-30; chunk 2:
    // header 0x02 (frame start 1), stream bytes 31-47 and padding.
    const Bytes c1 = chunk(0x01, Bytes(stream.begin(), stream.begin() + 31));
    const Bytes c2 = chunk(0x02, Bytes(stream.begin() + 31, stream.end()));
    CaptureStdout();
    // 64 bytes are passed as 8 units. The timestamp chunk is 4 units and gives tick 3 to c1 and 3
    // + 4 = 7 to c2.
    HSSTReformat(&s, 8, cat({c1, c2}).data(), &w, &t, &room);
    const Bytes ts = smallTsChunk({3, 4});
    HSSTReformat(&s, 4, ts.data(), &w, &t, &room);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(written(), cat({d1, d2, d3}));
    // One stamp is written per output byte, 14 per frame, stored big-endian, so the test swaps
    // bytes before comparing. The second frame's last stream byte, 31, arrives in c2.
    const std::vector<u64> st = stampsWritten();
    ASSERT_EQ(st.size(), 42u);
    EXPECT_EQ(__builtin_bswap64(st[0]), 3u);    // first frame ends in chunk 1
    EXPECT_EQ(__builtin_bswap64(st[14]), 7u);   // second in chunk 2
    EXPECT_EQ(__builtin_bswap64(st[41]), 7u);
}

TEST_F(HsstTest, OutOfStepFrameStart) {
    s.frame_index = 5;
    CaptureStdout();
    // The header's frame start 0 disagrees with frame_index 5. Without an arch reformatter, the
    // message prints and the bytes are used anyway.
    handle(chunk(0x01, seq(0x20, 31)));
    EXPECT_EQ(GetCapturedStdout(), "HSSTP sync failure\n");
    EXPECT_EQ(s.frame_index, 4);  // used unchanged: (5 + 31) mod 16

    RecordingArch arch;
    arch.sync_error_answer = true;
    s.frame_index = 5;
    CaptureStdout();
    // When the arch reformatter answers the sync error, the chunk is dropped silently.
    handle(chunk(0x01, seq(0x20, 31)), &arch);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(s.frame_index, 5);  // dropped
}

TEST_F(HsstTest, TagAndCounterBytesLeadTheTraceBytes) {
    s.chunk_tag = 'S';
    // Byte 1 is compared with chunk_tag, and any other tag skips the chunk.
    handle(chunk(0x01, cat({{'M'}, seq(0x20, 30)})));
    EXPECT_EQ(s.frame_index, SPOOL_FRAME_UNSYNCED);  // another core's chunk

    s.verify_packets = 1;
    s.sequence_max = 250;
    // Lead 2: frame start ((1 + 3 - 2) mod 4) = 2, 29 trace bytes of which
    // the first two are skipped to synchronise.
    handle(chunk(0x01, cat({{'S', 17}, seq(0x20, 29)})));
    EXPECT_EQ(s.last_sequence, 17u);
    EXPECT_EQ(s.frame_index, 27 % 16);
    EXPECT_EQ(s.frame_bytes[0], 0x22 + 16);  // second frame: the skip was 2 bytes
}

TEST_F(HsstTest, RecordChunksAndUnexpectedHeaders) {
    // Without an arch reformatter the record becomes a marker.
    handle(recordChunk({0x91, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(written(), (Bytes{0x30, 1, 0, 0x12, 0x34, 0x56, 0x78}));

    RecordingArch arch;
    handle(recordChunk({0x91, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}), &arch);
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_EQ(handed()[0].bytes, (Bytes{0x91, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(handed()[0].flags, SPOOL_WF_RECORDS);

    CaptureStdout();
    // The message lists payload bytes 1-7 in hex.
    handle(chunk(0x81, seq(1, 7)));
    EXPECT_EQ(GetCapturedStdout(), "Unexpected HSST Header 0x81 : 01 02 03 04 05 06 07\n");
}

TEST_F(HsstTest, PendingItmRecordsFollowADataChunk) {
    RecordingArch arch;
    s.itm_id = 0x05;
    s.itm_pid_port = 1;
    s.itm_pid_pending = 1;
    s.itm_pid = 0x42;
    s.itm_error_pending = 1;
    s.itm_error_kind = 3;
    s.alternate_id = 0x07;
    CollectAlternateByte(&s, 0xAB);
    // One data chunk releases three pending records in a fixed order: the ITM error (kind in byte
    // 3), the ITM pid (port in byte 3, pid in byte 7), and then the alternate byte at byte 4 under
    // alternate_id.
    handle(chunk(0x01), &arch);
    ASSERT_EQ(handed().size(), 3u);
    EXPECT_EQ(handed()[0].bytes, (Bytes{0x9A, 0xFF, 0x01, 3, 0, 0, 0, 0}));
    EXPECT_EQ(handed()[1].bytes, (Bytes{0x9A, 0xFF, 0x00, 1, 0, 0, 0, 0x42}));
    EXPECT_EQ(handed()[2].bytes, (Bytes{0x9B, 0xFF, 0x07, 0, 0xAB, 0, 0, 0}));

    // Without an ITM source nothing is sent for it.
    handed().clear();
    // An itm_id of 0xFF means there is no ITM source, so the pending pid is not sent.
    s.itm_id = 0xFF;
    s.itm_pid_pending = 1;
    handle(chunk(0x01), &arch);
    EXPECT_TRUE(handed().empty());
}
