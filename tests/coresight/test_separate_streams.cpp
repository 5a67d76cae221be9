// The separate-streams buffer: sections appended to the extractor's streams,
// per-byte timestamp deltas (LEB128) and absolute timestamps as ordered
// records, event records for both streams, bad lengths, overflow, sections of
// streams the extractor does not hold, and positions past the data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/gen_mem.h"
#include "coresight/frame_source.h"
#include "coresight/separate_streams.h"
#include "coresight/stm_support.h"
#include "coresight/stream_extractor.h"
#include "coresight/test_reformatter_support.h"
#include "formats/json/js_value.h"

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
    EXPECT_EQ(in->position(r), 2u);
    EXPECT_EQ(r->record.bytes[0], 0x06);
    EXPECT_EQ(r->delta, 7u);
    EXPECT_EQ(in->deltas[2], 0u);
    r = r->next;
    EXPECT_EQ(in->position(r), 4u);  // the event, queued before the later timestamp
    EXPECT_EQ(r->record.bytes[2], 11);
    r = r->next;
    EXPECT_EQ(in->position(r), 5u);
    EXPECT_EQ(r->delta, 3u);
    EXPECT_EQ(in->event_pending, 1);
    EXPECT_EQ(in->event_pos, 4u);

    // With the extra checks an 8-byte big-endian check value follows.
    std::vector<u8> tsx{0xFF, 0x00, 0x01, 0x06, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    ASSERT_TRUE(parse(make(seq(4, 0), {}, {}, tsx), true));
    const PendingProbeRecord* last = in->pending.tail;
    EXPECT_EQ(in->position(last), 8u + 1);
    EXPECT_EQ(last->prev_timestamp, 0x102u);
}

TEST_F(SeparateStreamsTest, DiscontinuityEventsAlsoGoToTheDataStream) {
    ASSERT_TRUE(parse(make(seq(4, 0), seq(40, 0))));
    // Type 4 / event 11 goes to both; another event only to the instruction stream.
    std::vector<u8> ev = event(1, {0x04, 0, 9, 0, 0x10, 0, 0, 0});
    std::vector<u8> disc = event(3, {0x14, 0xAA, 11, 0x55, 0x10, 0x00, 0x00, 0x00});
    ev.insert(ev.end(), disc.begin(), disc.end());
    ASSERT_TRUE(parse(make(seq(4, 0), seq(4, 0), ev)));
    ASSERT_EQ(s(DATA)->pending.count, 1u);
    EXPECT_EQ(s(DATA)->position(s(DATA)->pending.head), 40u + 16);
    ASSERT_EQ(s(INST)->pending.count, 2u);
    EXPECT_EQ(s(INST)->position(s(INST)->pending.head), 4u + 1);
    EXPECT_EQ(s(INST)->position(s(INST)->pending.tail), 4u + 3);
    EXPECT_EQ(s(INST)->event_pending, 1);
    EXPECT_EQ(s(INST)->event_pos, 4u + 3);
    // The data stream's discontinuity lies beyond its 44 bytes: it becomes
    // its event once the bytes and the look-ahead of 1 reach it (the reader
    // cannot come to it before).
    EXPECT_EQ(s(DATA)->event_pending, 0);
    ASSERT_TRUE(parse(make({}, seq(10, 0))));
    EXPECT_EQ(s(DATA)->event_pending, 0);
    ASSERT_TRUE(parse(make({}, seq(1, 0))));
    EXPECT_EQ(s(DATA)->event_pending, 1);
    EXPECT_EQ(s(DATA)->event_pos, 56u);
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
    EXPECT_EQ(s(INST)->position(s(INST)->pending.tail), 1u);
    // A packet cut off at the end of its section waits for the next buffer.
    s(INST)->size = 0;
    EXPECT_TRUE(parse(make(seq(4, 0), {}, {}, {0x01, 0x80})));
    EXPECT_TRUE(s(INST)->ts_reader.pending());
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

// ---------------------------------------------------------------------------
// Streams of a decoder in separate-streams mode: the forced commit of each
// buffer drops what was read, moving every position with the bytes, and
// reading delivers the queued records.

class SeparateStreamsDecoderTest : public ::testing::Test {
protected:
    cstest::RecordingClient client;
    TracePluginInitData init = cstest::initData();
    cstest::TestReformatter plugin{&client, &init};
    CoreSight_Stream_Extractor ex;
    char* error = nullptr;
    bool overflow = false;
    u8 ids[2] = {INST, DATA};

    void SetUp() override {
        plugin.separate_streams = 1;
        // Room for what a delivered discontinuity adds to the output.
        plugin.createPacketRing(false);
        char* err = nullptr;
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &err));
    }
    void TearDown() override { gen_free(error); }
    // Parses a buffer of the given sections (no data-stream bytes unless
    // given) into `into` (the fixture's extractor when null).
    bool parse(const std::vector<u8>& inst, const std::vector<u8>& ts, const std::vector<u8>& events = {},
               bool extra = false, const std::vector<u8>& data = {}, CoreSight_Stream_Extractor* into = nullptr) {
        gen_free(error);
        error = nullptr;
        Buf b;
        b.section(events);
        b.section(inst);
        b.section(data);
        b.section(ts);
        return SeparateStreams::parse(into != nullptr ? into : &ex, b.b.data(), u32(b.b.size()), 2, ids, overflow,
                                      extra, &error);
    }
    // Reads the instruction stream to the end of what it lets be read; the
    // bytes read.
    std::vector<u8> readAll() {
        std::vector<u8> got;
        for (;;) {
            const u8 b = ex.next(INST, false);
            if (!ex.has_data(INST)) break;
            got.push_back(b);
        }
        return got;
    }
    CoreSight_Stream* in() { return ex.stream(INST); }
};

// An absolute packet: advance, then the probe's record type 6 with a 56-bit
// time, and with the extra checks the 8-byte check value.
std::vector<u8> absolute(u8 advance, u64 time, bool extra = false, u64 check = 0) {
    std::vector<u8> v{0xFF, 0x00, advance, 0x06};
    for (int k = 6; k >= 0; k--) v.push_back(u8(time >> (8 * k)));
    if (extra)
        for (int k = 7; k >= 0; k--) v.push_back(u8(check >> (8 * k)));
    return v;
}

std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a buffer leaves in the instruction stream: its bytes and their
// times, the time waiting for its next byte, the queued records in order and
// the cut packet held.
using Queued = std::tuple<u32, std::vector<u8>, u64, u64>;  // position, record, delta, check value
struct StreamState {
    std::vector<u8> bytes;
    std::vector<u64> deltas;
    u64 next_delta;
    std::vector<Queued> records;
    bool cut;
    u32 cut_position, cut_taken;
    bool operator==(const StreamState&) const = default;
};
void PrintTo(const StreamState& st, std::ostream* os) {
    *os << st.bytes.size() << " bytes, deltas";
    for (u64 d : st.deltas) *os << ' ' << d;
    *os << ", " << st.next_delta << " before the next byte, " << st.records.size() << " records"
        << (st.cut ? ", a packet cut" : "");
}
StreamState stateOf(const CoreSight_Stream* s) {
    const bool cut = s->ts_reader.pending();
    StreamState st{{s->bytes, s->bytes + s->size}, {s->deltas, s->deltas + s->size}, s->pending_tstamp,
                   {}, cut, cut ? s->ts_reader.position : 0, cut ? s->ts_reader.taken() : 0};
    for (const PendingProbeRecord* r = s->pending.head; r != nullptr; r = r->next)
        st.records.emplace_back(s->position(r), std::vector<u8>(r->record.bytes, r->record.bytes + 8), r->delta,
                                r->prev_timestamp);
    return st;
}

// A timestamp packet cut anywhere between two buffers is held, and the next
// buffer's section completes it at the position where it began: the
// stream ends as if the packet had come whole in the first buffer. The
// second buffer's own packets count from its own start. (The packet used to
// be dropped.)
TEST_F(SeparateStreamsDecoderTest, TimestampPacketCutBetweenBuffersIsCompleted) {
    const struct {
        const char* name;
        std::vector<u8> packet;
        bool extra;
    } cases[] = {
        {"delta of three LEB128 bytes", {0x03, 0x85, 0x81, 0x01}, false},
        {"delta with groups beyond 64 bits", {0x03, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                              0x80, 0x7F}, false},
        {"absolute", absolute(0x02, 0x123456789ABCDull), false},
        {"absolute with the check value", absolute(0x02, 0x1234, true, 0x0102030405060708ull), true},
    };
    for (const auto& c : cases) {
        // The packet whole in the first buffer, after a delta of 5 at byte 1.
        const std::vector<u8> before{0x01, 0x05}, after{0x02, 0x07};
        CoreSight_Stream_Extractor whole;
        ASSERT_TRUE(whole.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        ASSERT_TRUE(parse(seq(8, 0), cat(before, c.packet), {}, c.extra, {}, &whole));
        ASSERT_TRUE(parse(seq(4, 0x40), after, {}, c.extra, {}, &whole));
        const StreamState expected = stateOf(whole.stream(INST));
        ASSERT_FALSE(expected.cut);

        for (size_t k = 1; k < c.packet.size(); k++) {
            SCOPED_TRACE(std::string(c.name) + ", cut after " + std::to_string(k) + " bytes");
            ex.reset(true);
            ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
            ASSERT_TRUE(parse(seq(8, 0), cat(before, {c.packet.begin(), c.packet.begin() + k}), {}, c.extra));
            EXPECT_TRUE(in()->ts_reader.pending());
            EXPECT_EQ(in()->ts_reader.taken(), k);
            // The bytes from where the packet began wait for it.
            EXPECT_EQ(in()->readable(), 1u);
            ASSERT_TRUE(parse(seq(4, 0x40), cat({c.packet.begin() + k, c.packet.end()}, after), {}, c.extra));
            EXPECT_EQ(in()->readable(), 12u);
            EXPECT_EQ(stateOf(in()), expected);
        }
    }

    // A held absolute packet may lie beyond the bytes of its own buffer:
    // the second buffer's own packet before it is queued before it.
    ex.reset(true);
    ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
    const std::vector<u8> far = absolute(0x0A, 0x500);
    ASSERT_TRUE(parse(seq(8, 0), cat({0x01, 0x00}, {far.begin(), far.begin() + 2})));
    ASSERT_TRUE(parse(seq(4, 0x40), cat({far.begin() + 2, far.end()}, absolute(0x01, 0x600))));
    std::vector<std::pair<u32, u64>> queued;
    for (const PendingProbeRecord* r = in()->pending.head; r != nullptr; r = r->next)
        queued.emplace_back(in()->position(r), r->record.value56());
    EXPECT_EQ(queued, (std::vector<std::pair<u32, u64>>{{9, 0x600}, {11, 0x500}}));
}

// A timestamp packet may lie at the end of a buffer's stream bytes (the
// byte count is a valid position): it times the stream's next byte, which a
// later buffer brings. A delta there waits with the stream, also through a
// buffer without bytes of it and through the end cookie, and goes to that
// byte; an absolute packet there takes the deltas before it. The stream ends
// as if all had come in one buffer. (The delta used to be lost.)
TEST_F(SeparateStreamsDecoderTest, TimestampAtTheEndOfTheBytesTimesTheNextBuffersFirstByte) {
    const std::vector<u8> first{0x02, 0x05};   // delta 5 at byte 2
    const std::vector<u8> second{0x01, 0x03};  // delta 3 at the next buffer's byte 1
    const std::vector<u8> empty{0x00, 0x02};   // delta 2 from a buffer without bytes
    const struct {
        const char* name;
        std::vector<u8> at_end;  // packets at byte 6, the end of the first buffer's 6 bytes
        u64 waits;               // the time waiting after the first buffer
    } cases[] = {
        {"a delta", {0x04, 0x81, 0x01}, 129},
        {"two deltas", {0x04, 0x07, 0x00, 0x09}, 16},
        {"a delta, then an absolute packet", cat({0x04, 0x07}, absolute(0x00, 0x900)), 0},
        {"an absolute packet, then a delta", cat(absolute(0x04, 0x900), {0x00, 0x0B}), 11},
    };
    for (const auto& c : cases) {
        for (const bool through_empty : {false, true}) {
            for (const bool through_cookie : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (through_empty ? ", a buffer without bytes after it" : "") +
                             (through_cookie ? ", through the end cookie" : ""));
                CoreSight_Stream_Extractor whole;
                ASSERT_TRUE(whole.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
                const std::vector<u8> middle = through_empty ? empty : std::vector<u8>{};
                ASSERT_TRUE(parse(cat(seq(6, 0), seq(3, 0x40)), cat(cat(cat(first, c.at_end), middle), second), {},
                                  false, {}, &whole));
                const StreamState expected = stateOf(whole.stream(INST));
                EXPECT_EQ(expected.next_delta, 0u);

                ex.reset(true);
                ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
                ASSERT_TRUE(parse(seq(6, 0), cat(first, c.at_end)));
                EXPECT_EQ(in()->pending_tstamp, c.waits);
                if (through_empty) {
                    ASSERT_TRUE(parse({}, empty));
                    EXPECT_EQ(in()->pending_tstamp, c.waits + 2);
                }
                CoreSight_Stream_Extractor restored;
                CoreSight_Stream_Extractor* next = &ex;
                if (through_cookie) {
                    JsValue* saved = ex.save();
                    restored.load(saved);
                    JsValue_Free(saved);
                    ASSERT_TRUE(restored.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
                    next = &restored;
                }
                ASSERT_TRUE(parse(seq(3, 0x40), second, {}, false, {}, next));
                EXPECT_EQ(stateOf(next->stream(INST)), expected);
            }
        }
    }
}

// While a cut packet is held, the reader stops where it began (as at the
// end of the bytes); the buffer that completes it lets the reader on, with
// the record delivered at its place. The trace's end drops a packet still
// cut, and the waiting bytes are read without it.
TEST_F(SeparateStreamsDecoderTest, BytesAfterACutPacketWaitForIt) {
    const std::vector<u8> packet = absolute(0x01, 0x2000);
    ASSERT_TRUE(parse(seq(6, 0), cat({0x02, 0x05}, {packet.begin(), packet.begin() + 6})));
    EXPECT_EQ(readAll(), (std::vector<u8>{0, 1}));
    EXPECT_TRUE(ex.stream_done(INST));
    EXPECT_TRUE(plugin.calls.empty());

    // Bytes 0 and 1 were read: the packet begins at byte 0 of the stream
    // now, and its record lies one byte on.
    ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
    ASSERT_TRUE(parse(seq(2, 0x40), cat({packet.begin() + 6, packet.end()}, absolute(0x01, 0x3000))));
    EXPECT_FALSE(in()->ts_reader.pending());
    EXPECT_EQ(ex.next(INST, false), 2);
    EXPECT_TRUE(plugin.calls.empty());
    EXPECT_EQ(ex.next(INST, false), 3);
    EXPECT_EQ(plugin.calls, std::vector<std::string>{"absoluteTimestampSeen 8192"});
    EXPECT_EQ(readAll(), (std::vector<u8>{4, 5, 0x40, 0x41}));
    // and the second buffer's own at its byte 1.
    EXPECT_EQ(plugin.calls, (std::vector<std::string>{"absoluteTimestampSeen 8192", "absoluteTimestampSeen 12288"}));

    // Cut again, and the trace ends: nothing to drop for another stream, the
    // packet's 4 bytes for this one; then every byte is read.
    plugin.calls.clear();
    ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
    ASSERT_TRUE(parse(seq(3, 0x50), {0xFF, 0x00, 0x00, 0x06}));
    EXPECT_EQ(readAll(), std::vector<u8>{});
    EXPECT_EQ(SeparateStreams::dropCutTimestamp(&ex, DATA), 0u);
    EXPECT_EQ(SeparateStreams::dropCutTimestamp(&ex, INST), 4u);
    EXPECT_EQ(SeparateStreams::dropCutTimestamp(&ex, INST), 0u);
    ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
    EXPECT_EQ(readAll(), (std::vector<u8>{0x50, 0x51, 0x52}));
    EXPECT_TRUE(plugin.calls.empty());
}

// A refused buffer takes nothing: not its bytes, its events nor any of its
// timestamps, and a packet held from before stays held; the buffer after it
// leaves the streams as if the refused one had never come. (The stream
// bytes and events of a buffer whose timestamps ran past its data used to
// be appended before the refusal, and were decoded, twice when sent again.)
TEST_F(SeparateStreamsDecoderTest, RefusedBufferTakesNothing) {
    const std::vector<u8> discontinuity = event(1, {0x04, 0, 11, 0, 0x02, 0, 0, 0});
    const std::vector<u8> packet = absolute(0x00, 0x4000);
    // Held: 0xFF 0x00, the packet's advance still to come.
    const std::vector<u8> held(packet.begin(), packet.begin() + 2);
    const std::vector<u8> rest(packet.begin() + 2, packet.end());
    std::vector<u8> far_rest = rest;
    far_rest[0] = 0x40;  // 64 bytes on from where it began
    const struct {
        const char* name;
        std::vector<u8> inst, ts;
        std::string error;
    } cases[] = {
        {"delta past the data", seq(5, 0x60), cat(rest, {0x08, 0x01}), "Timestamp past end of data"},
        {"absolute past the data", seq(5, 0x60), cat(rest, absolute(0x08, 0x5000)),
         "Absolute timestamp past end of data"},
        {"the held packet completed past the data", seq(5, 0x60), far_rest, "Absolute timestamp past end of data"},
        {"a section larger than a stream", std::vector<u8>(CS_STREAM_CAPACITY + 1, 0x70), rest,
         "Invalid trace data buffer. The section of trace ID 0x10 holds 2359297 bytes, more than the 2359296 bytes "
         "a stream can hold."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ex.reset(true);
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        // A delta of 9 at byte 1, and the packet from byte 2 on held.
        ASSERT_TRUE(parse(seq(4, 0), cat({0x01, 0x09, 0x01, 0x00}, held)));
        ASSERT_EQ(readAll(), (std::vector<u8>{0, 1}));
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        const StreamState kept = stateOf(in());
        ASSERT_TRUE(kept.cut);

        EXPECT_FALSE(parse(c.inst, c.ts, discontinuity, false, seq(3, 0x90)));
        EXPECT_STREQ(error, c.error.c_str());
        EXPECT_EQ(stateOf(in()), kept);
        EXPECT_EQ(in()->read_pos, 2u) << "nothing dropped either";
        EXPECT_EQ(ex.stream(DATA)->size, 0u);
        EXPECT_EQ(ex.stream(DATA)->pending.count, 0u);

        // The good buffer after it: the held packet completed at byte 2.
        ASSERT_TRUE(parse(seq(2, 0x70), cat(rest, {0x01, 0x03})));
        EXPECT_EQ(readAll(), (std::vector<u8>{2, 3, 0x70, 0x71}));
        EXPECT_EQ(plugin.calls, std::vector<std::string>{"absoluteTimestampSeen 16384"});
        plugin.calls.clear();
    }
}

// The end cookie of a decode keeps a stream's queued records and its cut
// timestamp packet, so that a decoder that starts from the cookie goes on as
// the one that saved it would (they used to be lost). A damaged cookie
// loses them, or has its positions limited to the stream's bytes, and
// nothing else.
TEST_F(SeparateStreamsDecoderTest, CookieKeepsQueuedRecordsAndTheCutPacket) {
    const std::vector<u8> events =
        cat(event(2, {0x04, 0, 9, 0, 0, 0, 0, 1}), event(5, {0xF4, 0x81, 11, 0x99, 0xFF, 0xFE, 0xFD, 0xFC}));
    const std::vector<u8> delta{0x0C, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF, 0xFF};  // cut
    const std::vector<u8> packet = absolute(0x03, 0xABCDEF, true, 0x1122334455667788ull);
    const struct {
        const char* name;
        std::vector<u8> ts;
    } cuts[] = {
        {"an absolute packet with its check value", cat(absolute(0x01, 0x77, true, 5), {packet.begin(), packet.end() - 3})},
        {"a delta beyond 64 bits", cat(absolute(0x01, 0x77, true, 5), delta)},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        ex.reset(true);
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        ASSERT_TRUE(parse(seq(20, 0), c.ts, events, true));
        const StreamState before = stateOf(in());
        ASSERT_TRUE(before.cut);
        ASSERT_EQ(before.records.size(), 3u);
        JsValue* saved = ex.save();

        CoreSight_Stream_Extractor restored;
        restored.load(saved);
        CoreSight_Stream* s = restored.streamAt(0);
        ASSERT_NE(s, nullptr);
        StreamState after = stateOf(s);
        if (!std::string(c.name).starts_with("an absolute")) {
            // A delta's groups beyond 64 bits are not kept: they add nothing.
            EXPECT_EQ(after.cut_taken, 11u);
            after.cut_taken = before.cut_taken;
        }
        EXPECT_EQ(after, before);
        EXPECT_EQ(s->event_pending, 1);
        EXPECT_EQ(s->event_pos, 5u);

        // The restored stream completes the packet as the saved one does.
        ASSERT_TRUE(restored.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        const std::vector<u8> rest = c.ts.back() == 0xFF ? std::vector<u8>{0x01}
                                                         : std::vector<u8>(packet.end() - 3, packet.end());
        ASSERT_TRUE(parse(seq(2, 0x40), rest, {}, true));
        ASSERT_TRUE(parse(seq(2, 0x40), rest, {}, true, {}, &restored));
        EXPECT_EQ(stateOf(restored.streamAt(0)), stateOf(in()));

        // Damaged cookies.
        JsValue* streams = nullptr;
        ASSERT_TRUE(JsValue_ObjGet(saved, "streams", &streams));
        JsValue* one = streams->value.elements[0];
        // The saved cookie with one key set (it stays set for the next).
        const auto load_with = [&](const char* key, JsValue* value) {
            JsValue_ObjSet(one, key, value);
            CoreSight_Stream_Extractor e;
            e.load(saved);
            return stateOf(e.streamAt(0));
        };
        const auto u8s = [](std::vector<u8> v) {
            JsValue* a = JsValue_NewArray();
            JsValue_ArrAddUint8s(a, v.data(), u32(v.size()));
            return a;
        };
        StreamState damaged = load_with("ts_cut_position", JsValue_NewUint64(1000000));
        EXPECT_TRUE(damaged.cut);
        EXPECT_EQ(damaged.cut_position, 20u) << "limited to the stream's bytes";
        // A cut packet that would begin inside the bytes already read is
        // left out; one that begins where reading goes on is kept.
        load_with("rewind_idx", JsValue_NewUint64(10));
        EXPECT_FALSE(load_with("ts_cut_position", JsValue_NewUint64(9)).cut);
        damaged = load_with("ts_cut_position", JsValue_NewUint64(10));
        EXPECT_TRUE(damaged.cut);
        EXPECT_EQ(damaged.cut_position, 10u);
        load_with("rewind_idx", JsValue_NewUint64(0));
        for (const std::vector<u8>& bytes : {std::vector<u8>{0x01, 0x05}, std::vector<u8>{}, std::vector<u8>(20, 0xFF),
                                             std::vector<u8>{0xFF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                             16, 17}}) {
            damaged = load_with("ts_cut", u8s(bytes));
            EXPECT_FALSE(damaged.cut) << bytes.size() << " bytes";
            EXPECT_EQ(damaged.records, before.records);
        }
        JsValue* four = JsValue_NewArray();
        const u64 numbers[4] = {1, 2, 3, 4};
        JsValue_ArrAddUint64s(four, numbers, 4);
        damaged = load_with("pending_records", four);
        EXPECT_TRUE(damaged.records.empty());
        JsValue* far = JsValue_NewArray();
        const u64 record[5] = {u64(1) << 40, 0x0400090000000000ull, 0, 0, 0};
        JsValue_ArrAddUint64s(far, record, 5);
        damaged = load_with("pending_records", far);
        ASSERT_EQ(damaged.records.size(), 1u);
        EXPECT_EQ(std::get<0>(damaged.records[0]), 0xFFFFFFFFu);
        // Records out of position order were never saved so (a discontinuity
        // behind a record at a far position would never be delivered): the
        // saved state is refused, naming the first, and no stream is kept.
        // In order, the same records are taken.
        const u64 records[3][5] = {{2, 0x0400090000000000ull, 0, 0, 0},
                                   {1000, 0x0400090000000000ull, 0, 0, 0},
                                   {3, 0x04000B0000000000ull, 0, 0, 0}};
        for (const bool in_order : {false, true}) {
            JsValue* list = JsValue_NewArray();
            for (const u32 k : {0u, in_order ? 2u : 1u, in_order ? 1u : 2u}) JsValue_ArrAddUint64s(list, records[k], 5);
            JsValue_ObjSet(one, "pending_records", list);
            CoreSight_Stream_Extractor e;
            EXPECT_EQ(e.load(saved), in_order);
            if (in_order) {
                EXPECT_EQ(e.streamAt(0)->pending.count, 3u);
                EXPECT_EQ(e.streamAt(0)->event_pos, 3u);
            } else {
                EXPECT_STREQ(e.load_error, "record 3 of the 3 probe records waiting in the stream of trace ID 0x10 "
                                           "lies at 3, before the 1000 of the record before it");
                EXPECT_EQ(e.streamAt(0), nullptr);
            }
        }
        JsValue_Free(saved);
    }

    // The cookie keeps the first 65536 records, and says what it leaves out.
    ex.reset(true);
    ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
    std::vector<u8> many;
    for (u32 i = 0; i < 65536 + 3; i++) many = cat(std::move(many), absolute(0, 0x100 + i));
    ASSERT_TRUE(parse(seq(4, 0), many));
    testing::internal::CaptureStderr();
    JsValue* saved = ex.save();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("The end cookie keeps 65536 of the 65539 probe records waiting in the stream of "
                                   "trace ID 0x10: a decode that starts from it goes without the last 3"));
    CoreSight_Stream_Extractor restored;
    restored.load(saved);
    ASSERT_EQ(restored.streamAt(0)->pending.count, 65536u);
    EXPECT_EQ(restored.streamAt(0)->pending.tail->record.value56(), 0x100u + 65535);
    JsValue_Free(saved);
}

// Absolute packets are queued before the first record of a higher position,
// after those of an equal one, searching from the head of the queue. Event
// records come first, in their order, their offsets not checked against the
// data (here past it, and far beyond): the many absolute packets of a buffer
// keep that order while each search goes on from the previous one.
TEST_F(SeparateStreamsDecoderTest, AbsoluteRecordsQueueInPositionOrder) {
    const u32 offsets[] = {0, 2, 3, 3, 7, 40, 0xFFFFFF00u};
    std::vector<u8> events;
    for (u32 i = 0; i < std::size(offsets); i++)
        events = cat(events, event(offsets[i], {0x04, 0, u8(100 + i), 0, 0, 0, 0, 0}));
    std::vector<u8> ts;
    std::vector<std::pair<u32, u64>> stamps;  // position, time
    u32 p = 0;
    for (u32 i = 0; i < 300; i++) {
        const u8 advance = i % 7 == 0 ? 1 : 0;
        p += advance;
        stamps.emplace_back(p, 0x1000 + i);
        ts = cat(ts, absolute(advance, 0x1000 + i));
    }
    ASSERT_LE(p, 50u);
    ASSERT_TRUE(parse(seq(50, 0), ts, events));

    // The model: each record put before the first with a higher position.
    std::vector<std::pair<u32, u64>> model;  // position, time (0 for an event: its code in the low byte)
    for (u32 i = 0; i < std::size(offsets); i++) model.emplace_back(offsets[i], 100 + i);
    for (const auto& st : stamps) {
        auto at = model.begin();
        while (at != model.end() && at->first <= st.first) ++at;
        model.insert(at, st);
    }
    std::vector<std::pair<u32, u64>> got;
    for (const PendingProbeRecord* r = in()->pending.head; r != nullptr; r = r->next)
        got.emplace_back(in()->position(r), r->record.type() == 6 ? r->record.value56() : r->record.bytes[2]);
    EXPECT_EQ(got, model);
    EXPECT_EQ(in()->pending.count, model.size());
    EXPECT_EQ(in()->position(in()->pending.tail), model.back().first);
}

// The probe writes its events in position order. A buffer whose events fall
// back, in the instruction stream's offsets or in the data-stream offsets of
// its injected discontinuities, is refused naming the first event out of
// order, and nothing of it is taken; the same events in order are queued
// in order, and a discontinuity is delivered at its byte, where the reader
// stops. (Events were queued as they came: a discontinuity behind a record
// at a far offset was never delivered, and every byte read searched the
// whole queue for it.)
TEST_F(SeparateStreamsDecoderTest, EventsOutOfPositionOrderAreRefused) {
    const std::vector<u8> far = event(0xFFFFFF00u, {0x04, 0, 9, 0, 0, 0, 0, 0});
    const auto discontinuity = [](u32 offset, u32 data_offset) {
        return event(offset, {0x04, 0, 11, 0, u8(data_offset), u8(data_offset >> 8), 0, 0});
    };
    const auto repeat = [](const std::vector<u8>& one, u32 n) {
        std::vector<u8> all;
        for (u32 i = 0; i < n; i++) all = cat(all, one);
        return all;
    };
    std::vector<u32> in_order(41, 1 + 0xFFFFFF00u);
    in_order[0] = 1;
    const struct {
        const char* name;
        std::vector<u8> events;
        std::string error;        // empty: taken
        std::vector<u32> queued;  // instruction-stream positions, in queue order (the first a discontinuity's)
        size_t read;              // bytes read before the reader stops
    } cases[] = {
        {"a discontinuity behind records at a far offset", cat(repeat(far, 40), discontinuity(0, 0)),
         "Invalid trace data buffer. Event record 41 of 41 names offset 0x0 of the instruction stream, before the "
         "offset 0xffffff00 of the record before it: events come in the order of their offsets.",
         {}, 0},
        {"the same in position order", cat(discontinuity(0, 0), repeat(far, 40)), "",
         in_order, 1},
        {"one falling back between others", cat(cat(discontinuity(1, 0), event(5, {0x04, 0, 9, 0, 0, 0, 0, 0})),
                                                cat(discontinuity(4, 0), discontinuity(7, 0))),
         "Invalid trace data buffer. Event record 3 of 4 names offset 0x4 of the instruction stream, before the "
         "offset 0x5 of the record before it: events come in the order of their offsets.",
         {}, 0},
        {"equal offsets", cat(cat(event(2, {0x04, 0, 9, 0, 9, 9, 9, 9}), discontinuity(2, 0)), discontinuity(2, 1)),
         "", {3, 3, 3}, 3},
        {"discontinuities whose data-stream offsets fall back",
         cat(cat(discontinuity(1, 6), event(2, {0x04, 0, 9, 0, 1, 0, 0, 0})), discontinuity(3, 5)),
         "Invalid trace data buffer. Event record 3 of 3, an injected discontinuity, names offset 0x5 of the data "
         "stream, before the offset 0x6 of the discontinuity before it: events come in the order of their offsets.",
         {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ex.reset(true);
        ex.clear_stop();
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        // Two of three bytes read: the next buffer's positions count on
        // from the one left.
        ASSERT_TRUE(parse(seq(3, 0x30), {}, {}, false, seq(2, 0x60)));
        ASSERT_EQ(ex.next(INST, false), 0x30);
        ASSERT_EQ(ex.next(INST, false), 0x31);
        const StreamState kept = stateOf(in());

        const bool taken = parse(seq(8, 0), {}, c.events, false, seq(8, 0x80));
        if (!c.error.empty()) {
            EXPECT_FALSE(taken);
            EXPECT_STREQ(error, c.error.c_str());
            EXPECT_EQ(stateOf(in()), kept);
            EXPECT_EQ(ex.stream(DATA)->size, 2u);
            EXPECT_TRUE(ex.stream(DATA)->pending.empty());
            continue;
        }
        ASSERT_TRUE(taken) << error;
        std::vector<u32> queued;
        for (const PendingProbeRecord* r = in()->pending.head; r != nullptr; r = r->next) queued.push_back(in()->position(r));
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(in()->event_pos, c.queued[0]);
        EXPECT_EQ(readAll().size(), c.read);
        EXPECT_EQ(ex.stop, 1) << "a discontinuity was delivered";
    }
}

// Events of a later buffer are queued before a record of an earlier one
// that named an offset beyond its buffer's bytes, so that a later buffer's
// discontinuity is still delivered at its byte. (They were queued behind it,
// and the discontinuity never came.)
TEST_F(SeparateStreamsDecoderTest, LaterEventsQueueBeforeAnEarlierFarOne) {
    ASSERT_TRUE(parse(seq(4, 0), {}, event(0x1000, {0x04, 0, 9, 0, 0, 0, 0, 0})));
    ASSERT_EQ(readAll(), (std::vector<u8>{0, 1, 2, 3}));
    ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
    ASSERT_TRUE(parse(seq(4, 0x40), {}, event(2, {0x04, 0, 11, 0, 0, 0, 0, 0})));
    ASSERT_EQ(in()->pending.count, 2u);
    EXPECT_EQ(in()->position(in()->pending.head), 2u);
    EXPECT_EQ(in()->position(in()->pending.tail), 0x1000u - 4) << "moved with the bytes";
    EXPECT_EQ(in()->event_pos, 2u);
    EXPECT_EQ(readAll(), (std::vector<u8>{0x40, 0x41}));
    EXPECT_EQ(ex.stop, 1);
    EXPECT_EQ(in()->pending.count, 1u);
}

// However many records lie at one position, a stream delivers them only
// while the output has room for what a delivery adds (an event and its
// text), and then stops the reader, its output full, before the byte they
// precede; the next decode (its output empty again) delivers the rest, each
// record once and in order, and only then the byte. (Every record at or
// before the read position was delivered in one go: a full output ended the
// program.)
TEST_F(SeparateStreamsDecoderTest, CrowdedRecordsWaitForOutputRoom) {
    const struct {
        const char* name;
        u32 records;  // events of code 9, their values 0, 1, ...
        u32 offset;   // of all of them, in the buffer's 4 bytes
        u32 room;     // packets free before the first read
        u32 first;    // records the first read delivers
        size_t bytes_first;  // bytes it reads
    } cases[] = {
        {"a few, with room for all", 5, 0, 300, 5, 4},
        {"crowded at the first byte", 400, 0, 300, 15, 0},
        {"crowded at the end of the bytes", 400, 4, 300, 15, 4},
        {"room at the limit", 2, 0, CS_RECORD_MIN_ROOM, 1, 0},
        {"room below the limit", 2, 0, CS_RECORD_MIN_ROOM - 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ex.reset(true);
        ex.clear_stop();
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        std::vector<u8> events;
        for (u32 i = 0; i < c.records; i++)
            events = cat(events, event(c.offset, {0x04, 0, 9, 0, u8(i >> 24), u8(i >> 16), u8(i >> 8), u8(i)}));
        ASSERT_TRUE(parse(seq(4, 0x40), {}, events));
        // The output with `room` packets free: its end moved in.
        TS_Packet_Buf* out = plugin.packet_ring;
        cstest::clearOutput(plugin);
        u8* const end = out->end;
        out->end = out->cursor + c.room * sizeof(TS_Packet);

        // The delivered values, in order, from the output.
        std::vector<u32> delivered;
        const auto take = [&] {
            for (const std::string& line : cstest::linesOf(plugin))
                if (line.rfind("Trigger Parsing Error 0x", 0) == 0)
                    delivered.push_back(u32(std::stoul(line.substr(24), nullptr, 16)));
            cstest::clearOutput(plugin);
        };
        EXPECT_EQ(readAll().size(), c.bytes_first);
        EXPECT_GE(out->freeSlots(), 1u) << "the output never fills";
        take();
        EXPECT_EQ(delivered.size(), c.first);
        const bool held = c.first < c.records;
        EXPECT_EQ(ex.output_full(), held);
        EXPECT_EQ(in()->pending.count, c.records - c.first);
        EXPECT_EQ(ex.stream_done(INST), !held) << "a stream waits for its records";

        // The next decode, its output empty.
        out->end = end;
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        ex.clear_stop();
        EXPECT_FALSE(ex.output_full());
        EXPECT_EQ(readAll().size(), 4 - c.bytes_first);
        take();
        std::vector<u32> all(c.records);
        for (u32 i = 0; i < c.records; i++) all[i] = i;
        EXPECT_EQ(delivered, all);
        EXPECT_FALSE(ex.output_full());
        EXPECT_TRUE(ex.stream_done(INST));
    }
}

// What a stream holds that no reader took is named by kind: its queued
// records, the bytes from the start of the packet being parsed on, and a
// timestamp packet cut at the end of a buffer.
TEST_F(SeparateStreamsDecoderTest, WhatWaitsIsNamedByKind) {
    const std::vector<u8> disc{0x04, 0, 11, 0, 0, 0, 0, 0}, code9{0x04, 0, 9, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        std::vector<u8> inst, ts, events;
        size_t read;  // bytes read and committed after the parse
        std::string text;
    } cases[] = {
        {"nothing", {}, {}, {}, 0, ""},
        {"one byte", seq(1, 0x70), {}, {}, 0, "1 byte of trace"},
        {"bytes not read", seq(5, 0x70), {}, {}, 0, "5 bytes of trace"},
        {"bytes read and committed", seq(5, 0x70), {}, {}, 5, ""},
        {"records beyond the bytes", seq(4, 0x70), {},
         cat(cat(event(5, disc), event(5, code9)), event(40, code9)), 4,
         "3 probe records (2 injected events, 1 injected discontinuity)"},
        {"a record, bytes and a cut packet", seq(4, 0x70), cat(absolute(4, 0x77), {0x01, 0x80}), {}, 0,
         "1 probe record (1 absolute timestamp), 4 bytes of trace and the first 2 bytes of a timestamp packet"},
        {"kinds without a name, and plurals", seq(2, 0x70), {},
         cat(cat(event(3, {0x07, 0, 0, 0, 0, 0, 0, 0}), event(3, {0x00, 0, 0, 0, 0, 0, 0, 0})),
             event(3, {0x00, 0, 0, 0, 0, 0, 0, 0})),
         0, "3 probe records (2 status changes, 1 record of type 7) and 2 bytes of trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ex.reset(true);
        ASSERT_TRUE(ex.setup(nullptr, ids, 2, false, nullptr, &plugin, &error));
        ASSERT_TRUE(parse(c.inst, c.ts, c.events)) << error;
        for (size_t i = 0; i < c.read; i++) ex.next(INST, false);
        ex.commit(INST, false);
        EXPECT_EQ(in()->waiting(), c.text);
    }
}

}  // namespace
