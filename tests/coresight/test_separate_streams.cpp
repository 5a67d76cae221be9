// The separate-streams buffer: sections appended to the extractor's streams,
// per-byte timestamp deltas (LEB128) and absolute timestamps as ordered
// records, event records for both streams, bad lengths, overflow, sections of
// streams the extractor does not hold, and positions past the data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "coresight/frame_source.h"
#include "coresight/separate_streams.h"
#include "coresight/stm_support.h"
#include "coresight/stream_extractor.h"

namespace {

constexpr u8 INST = 0x10;
constexpr u8 DATA = 0x11;

struct Buf {
    std::vector<u8> b;
    void u32le(u32 v) {
        for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
    }
    void section(const std::vector<u8>& bytes) {
        u32le(u32(bytes.size()));
        b.insert(b.end(), bytes.begin(), bytes.end());
    }
};

std::vector<u8> seq(size_t n, u8 start) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = u8(start + i);
    return v;
}

std::vector<u8> event(u32 offset, std::vector<u8> rec) {
    std::vector<u8> v(4 + rec.size());
    for (int i = 0; i < 4; i++) v[i] = u8(offset >> (8 * i));
    std::copy(rec.begin(), rec.end(), v.begin() + 4);
    return v;
}

class SeparateStreamsTest : public ::testing::Test {
protected:
    CoreSight_Stream_Extractor ex;
    TracePluginSTMSupport support{&ex};
    char* error = nullptr;
    bool overflow = false;
    u8 ids[2] = {INST, DATA};

    void SetUp() override { setupStreams(ids, 2); }
    void TearDown() override { gen_free(error); }
    void setupStreams(const u8* list, u8 n) {
        char* err = nullptr;
        ASSERT_TRUE(ex.setup(nullptr, list, n, false, nullptr, nullptr, &err));
    }
    bool parse(const Buf& buf, bool extra = false) {
        gen_free(error);
        error = nullptr;
        return SeparateStreams::parse(&support, buf.b.data(), u32(buf.b.size()), 2, ids, overflow, extra, &error);
    }
    // A buffer of the two stream sections with the given events and timestamps.
    static Buf make(const std::vector<u8>& inst, const std::vector<u8>& data, const std::vector<u8>& events = {},
                    const std::vector<u8>& ts = {}) {
        Buf b;
        b.section(events);
        b.section(inst);
        b.section(data);
        b.section(ts);
        return b;
    }
    CoreSight_Stream* s(u8 id) { return ex.stream(id); }
};

TEST_F(SeparateStreamsTest, SectionsAppendToTheirStreams) {
    ASSERT_TRUE(parse(make(seq(16, 0x40), seq(16, 0x80))));
    EXPECT_FALSE(overflow);
    ASSERT_EQ(s(INST)->size, 16u);
    ASSERT_EQ(s(DATA)->size, 16u);
    EXPECT_EQ(s(INST)->bytes[15], 0x4F);
    EXPECT_EQ(s(DATA)->bytes[0], 0x80);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(s(INST)->deltas[i], 0u);
    EXPECT_TRUE(s(INST)->pending.empty());
    // The reader sees them in order; a second buffer follows the first.
    EXPECT_EQ(ex.next(INST, false), 0x40);
    EXPECT_EQ(ex.next(INST, false), 0x41);
    ASSERT_TRUE(parse(make(seq(2, 0x01), {})));
    // Forced commit dropped the two bytes already read.
    EXPECT_EQ(s(INST)->size, 16u);
    EXPECT_EQ(s(INST)->bytes[0], 0x42);
    EXPECT_EQ(s(INST)->bytes[15], 0x02);
    EXPECT_EQ(s(DATA)->size, 16u);
}

TEST_F(SeparateStreamsTest, DeltaPacketsSetPerByteTimestamps) {
    ASSERT_TRUE(parse(make(seq(100, 0), {})));
    ASSERT_TRUE(parse(make(seq(16, 0), {}, {}, {0x03, 0x05, 0x02, 0x81, 0x01, 0x00, 0x00})));
    EXPECT_EQ(s(INST)->deltas[103], 5u);
    EXPECT_EQ(s(INST)->deltas[105], 129u);
    EXPECT_EQ(s(INST)->deltas[104], 0u);
    // A zero delta changes nothing.
    EXPECT_EQ(s(INST)->deltas[100], 0u);
}

TEST_F(SeparateStreamsTest, AbsoluteTimestampsBecomeOrderedRecords) {
    const std::vector<u8> ts{0x02, 0x07,                                   // byte 2: delta 7
                             0xFF, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5, 6, 7,  // absolute at 2 (takes the 7)
                             0x03, 0x03,                                   // byte 5: delta 3
                             0xFF, 0x00, 0x00, 0x06, 9, 9, 9, 9, 9, 9, 9}; // absolute at 5
    // Events: one discontinuity at offset 4.
    ASSERT_TRUE(parse(make(seq(8, 0), {}, event(4, {0x04, 0, 11, 0, 0, 0, 0, 0}), ts)));
    CoreSight_Stream* in = s(INST);
    ASSERT_EQ(in->pending.count, 3u);
    const PendingProbeRecord* r = in->pending.head;
    EXPECT_EQ(r->offset, 2u);
    EXPECT_EQ(r->record.bytes[0], 0x06);
    EXPECT_EQ(r->delta, 7u);
    EXPECT_EQ(in->deltas[2], 0u);
    r = r->next;
    EXPECT_EQ(r->offset, 4u);  // the event, queued before the later timestamp
    EXPECT_EQ(r->record.bytes[2], 11);
    r = r->next;
    EXPECT_EQ(r->offset, 5u);
    EXPECT_EQ(r->delta, 3u);
    EXPECT_EQ(in->event_pending, 1);
    EXPECT_EQ(in->event_pos, 4u);

    // With the extra checks an 8-byte big-endian check value follows.
    std::vector<u8> tsx{0xFF, 0x00, 0x01, 0x06, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    ASSERT_TRUE(parse(make(seq(4, 0), {}, {}, tsx), true));
    const PendingProbeRecord* last = in->pending.tail;
    EXPECT_EQ(last->offset, 8u + 1);
    EXPECT_EQ(last->prev_timestamp, 0x102u);
}

TEST_F(SeparateStreamsTest, DiscontinuityEventsAlsoGoToTheDataStream) {
    ASSERT_TRUE(parse(make(seq(4, 0), seq(40, 0))));
    // Type 4 / event 11 goes to both; another event only to the instruction stream.
    std::vector<u8> ev = event(3, {0x14, 0xAA, 11, 0x55, 0x10, 0x00, 0x00, 0x00});
    std::vector<u8> other = event(1, {0x04, 0, 9, 0, 0x10, 0, 0, 0});
    ev.insert(ev.end(), other.begin(), other.end());
    ASSERT_TRUE(parse(make(seq(4, 0), seq(4, 0), ev)));
    ASSERT_EQ(s(DATA)->pending.count, 1u);
    EXPECT_EQ(s(DATA)->pending.head->offset, 40u + 16);
    EXPECT_EQ(s(DATA)->event_pos, 56u);
    ASSERT_EQ(s(INST)->pending.count, 2u);
    EXPECT_EQ(s(INST)->pending.head->offset, 4u + 3);
}

TEST_F(SeparateStreamsTest, MalformedLengthsFailAndAppendNothing) {
    Buf b = make(seq(8, 0), seq(8, 0));
    // Third length (the data section) points past the end.
    b.b[4 + 4 + 8] = 0xFF;
    EXPECT_FALSE(parse(b));
    EXPECT_STREQ(error, "Invalid trace data buffer. Total size in headers is larger than buffer.");
    EXPECT_EQ(s(INST)->size, 0u);
    // A buffer too short for the length words.
    Buf shortb;
    shortb.u32le(0);
    shortb.u32le(0);
    EXPECT_FALSE(parse(shortb));
    EXPECT_EQ(s(INST)->size, 0u);
    // Empty buffer: nothing to do.
    EXPECT_TRUE(SeparateStreams::parse(&support, nullptr, 0, 2, ids, overflow, false, &error));
}

TEST_F(SeparateStreamsTest, OverflowAppendsNothing) {
    s(DATA)->size = CS_STREAM_CAPACITY - 4;
    EXPECT_TRUE(parse(make(seq(3, 0), seq(5, 0), event(0, {0x04, 0, 11, 0, 0, 0, 0, 0}))));
    EXPECT_TRUE(overflow);
    EXPECT_EQ(s(INST)->size, 0u);
    EXPECT_TRUE(s(INST)->pending.empty());
    EXPECT_TRUE(parse(make(seq(3, 0), seq(4, 0))));
    EXPECT_FALSE(overflow);
    EXPECT_EQ(s(DATA)->size, CS_STREAM_CAPACITY);
}

// A section larger than a whole stream can never be appended: the buffer is
// refused, naming the section's size and the limit, even into an empty
// stream; one of exactly the limit fits. One that does not fit beside what
// its stream holds says so with the overflow.
TEST_F(SeparateStreamsTest, SectionLargerThanAStreamIsRefused) {
    EXPECT_FALSE(parse(make(std::vector<u8>(CS_STREAM_CAPACITY + 1, 0x70), seq(4, 0))));
    EXPECT_STREQ(error, "Invalid trace data buffer. The section of trace ID 0x10 holds 2359297 bytes, more than the "
                        "2359296 bytes a stream can hold.");
    EXPECT_EQ(s(INST)->size, 0u);
    EXPECT_EQ(s(DATA)->size, 0u);
    EXPECT_FALSE(parse(make(seq(4, 0), std::vector<u8>(CS_STREAM_CAPACITY + 1, 0x70))));
    EXPECT_STREQ(error, "Invalid trace data buffer. The section of trace ID 0x11 holds 2359297 bytes, more than the "
                        "2359296 bytes a stream can hold.");
    ASSERT_TRUE(parse(make(std::vector<u8>(CS_STREAM_CAPACITY, 0x70), {})));
    EXPECT_FALSE(overflow);
    EXPECT_EQ(s(INST)->size, CS_STREAM_CAPACITY);
    s(INST)->read_pos = CS_STREAM_CAPACITY - 3;  // the start of an unfinished packet stays
    EXPECT_TRUE(parse(make(std::vector<u8>(CS_STREAM_CAPACITY - 2, 0x70), {})));
    EXPECT_TRUE(overflow);
    EXPECT_STREQ(error, "Invalid trace data buffer. The section of trace ID 0x10 holds 2359294 bytes, which do not "
                        "fit beside the 3 bytes its stream still holds: a stream can hold 2359296 bytes.");
    EXPECT_EQ(s(INST)->size, 3u);
}

TEST_F(SeparateStreamsTest, TimestampPacketsChecked) {
    // Past the end of the data: an error, not a write beyond the bytes.
    EXPECT_FALSE(parse(make(seq(4, 0), {}, {}, {0x05, 0x01})));
    EXPECT_STREQ(error, "Timestamp past end of data");
    EXPECT_FALSE(parse(make(seq(4, 0), {}, {}, {0xFF, 0x00, 0x20, 0x06, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_STREQ(error, "Absolute timestamp past end of data");
    // The byte count itself is a valid position.
    s(INST)->size = 0;
    EXPECT_TRUE(parse(make(seq(4, 0), {}, {}, {0x04, 0x01})));
    // 0xFF not followed by 0x00: read as if it were, with a warning text.
    s(INST)->size = 0;
    EXPECT_TRUE(parse(make(seq(4, 0), {}, {}, {0xFF, 0x07, 0x01, 0x06, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_STREQ(error, "Unrecognized timestamp packet. 0xFF not followed by 0x0.");
    EXPECT_EQ(s(INST)->pending.tail->offset, 1u);
    // A packet cut off at the end of its section is ignored.
    s(INST)->size = 0;
    EXPECT_TRUE(parse(make(seq(4, 0), {}, {}, {0x01, 0x80})));
}

// With only the instruction stream set up, the data section must not land in
// the instruction stream (an unknown ID selects the first stream).
TEST(SeparateStreamsOneStream, SectionOfAStreamNotHeldIsSkipped) {
    CoreSight_Stream_Extractor ex;
    TracePluginSTMSupport support(&ex);
    const u8 one[1] = {INST};
    char* err = nullptr;
    ASSERT_TRUE(ex.setup(nullptr, one, 1, false, nullptr, nullptr, &err));
    Buf b;
    b.section(event(0, {0x04, 0, 11, 0, 0, 0, 0, 0}));
    b.section(seq(3, 1));
    b.section(seq(9, 0x70));
    b.section({});
    const u8 ids[2] = {INST, DATA};
    bool overflow = false;
    ASSERT_TRUE(SeparateStreams::parse(&support, b.b.data(), u32(b.b.size()), 2, ids, overflow, false, &err));
    CoreSight_Stream* in = ex.stream(INST);
    EXPECT_EQ(in->size, 3u);
    EXPECT_EQ(in->bytes[2], 3);
    EXPECT_EQ(in->pending.count, 1u);
    gen_free(err);
}

}  // namespace
