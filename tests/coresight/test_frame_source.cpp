// Frame sources: the memory image cut into frames across chunks that split
// them, the end position, the saved state (also damaged), the synthetic test
// frames, and the pending probe records with their delivery.
#include <gtest/gtest.h>

#include <vector>

#include "base/gen_mem.h"
#include "coresight/frame_source.h"
#include "coresight/stream_extractor.h"
#include "coresight/test_reformatter_support.h"
#include "formats/json/js_value.h"
#include "util/ut_string.h"

using namespace cstest;

namespace {

// Byte i is first + i, wrapping at 256, so each byte of a frame shows where in the data it came
// from; with first = 0 a frame starting at offset 16 begins with 16.
std::vector<u8> counting(size_t n, u8 first = 0) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = u8(first + i);
    return v;
}

// The defaults (no frame, position all ones) show when the source did not set a field.
struct Got {
    const u8* frame = nullptr;
    u32 position = 0xFFFFFFFF;
};

// Neither source tested with this helper gives timestamps, so every fetch also checks that the
// timestamp pointer stays null.
Got fetch(Abstract_CoreSight_Frame_Source& src) {
    Got g;
    u64* ts = nullptr;
    src.GetNextCoresightFrame(&g.frame, &ts, &g.position);
    EXPECT_EQ(ts, nullptr);
    return g;
}

}  // namespace

TEST(MemoryImageSource, FramesAcrossChunksThatSplitThem) {
    std::vector<u8> a = counting(40), b = counting(8, 40), c = counting(3, 40);

    // 40 bytes: two frames, 8 bytes held.
    ETB_CoreSight_Reformatter etb;
    etb.init(a.data(), 40);
    Got g = fetch(etb);
    ASSERT_NE(g.frame, nullptr);
    EXPECT_EQ(g.position, 0u);
    EXPECT_EQ(g.frame[0], 0);
    g = fetch(etb);
    ASSERT_NE(g.frame, nullptr);
    EXPECT_EQ(g.position, 16u);
    EXPECT_EQ(g.frame[15], 31);
    g = fetch(etb);
    EXPECT_EQ(g.frame, nullptr);
    EXPECT_EQ(etb.frame_size, 8);
    EXPECT_EQ(etb.bytes_consumed(), 40u);
    // Taken before b is fed, so the other path below can continue from the same held 8 bytes.
    JsValue* after_first = etb.save();

    // 8 more complete the held frame.
    etb.init(b.data(), 8);
    g = fetch(etb);
    ASSERT_NE(g.frame, nullptr);
    // The 8 held bytes (32 to 39) and the 8 new ones (40 to 47) make the frame, in order.
    EXPECT_EQ(std::vector<u8>(g.frame, g.frame + 16), counting(16, 32));
    EXPECT_EQ(fetch(etb).frame, nullptr);
    EXPECT_EQ(etb.frame_size, 0);  // nothing left after the whole frame

    // Instead, 3 more leave 11 held (restored from the saved state).
    ETB_CoreSight_Reformatter other;
    other.load(after_first);
    other.init(c.data(), 3);
    EXPECT_EQ(fetch(other).frame, nullptr);
    EXPECT_EQ(other.frame_size, 11);
    // 8 held plus 3 new gives the 11 bytes 32 to 42, still short of a frame.
    EXPECT_EQ(std::vector<u8>(other.frame, other.frame + 11), counting(11, 32));
    // An empty chunk keeps them.
    other.init(nullptr, 0);
    EXPECT_EQ(fetch(other).frame, nullptr);
    EXPECT_EQ(other.frame_size, 11);
    JsValue_Free(after_first);
}

TEST(MemoryImageSource, EndPositionMarksTheFrameThatHoldsTheEnd) {
    std::vector<u8> raw = counting(64);
    ETB_CoreSight_Reformatter etb;
    etb.init(raw.data(), 64);
    // With 64 bytes the frames start with 64, 48, 32 and 16 bytes left, so the third frame, at
    // offset 32, is the one that holds the end.
    etb.setEndPosition(32, 7);  // the end lies in the frame that starts with 32 bytes left
    std::vector<u8> ends;
    while (fetch(etb).frame != nullptr) ends.push_back(etb.currentFrameEnd());
    // Frames before the end report 15 (the last slot), the marked frame reports 7, and the frame
    // after it reports 0.
    EXPECT_EQ(ends, (std::vector<u8>{15, 15, 7, 0}));
    // init clears it again.
    etb.init(raw.data(), 64);
    fetch(etb);
    fetch(etb);
    fetch(etb);
    // The third frame, marked before, is whole again.
    EXPECT_EQ(etb.currentFrameEnd(), 15);
}

TEST(MemoryImageSource, SavedStateKeepsAWholeFrameAndRejectsDamage) {
    std::vector<u8> raw = counting(16, 100);
    ETB_CoreSight_Reformatter etb;
    etb.init(raw.data(), 16);
    fetch(etb);
    // The state is saved after one whole frame was fetched, and that frame is restored with it:
    // first byte 100, end 15.
    JsValue* saved = etb.save();
    ETB_CoreSight_Reformatter back;
    back.load(saved);
    JsValue_Free(saved);
    const u8* frame = nullptr;
    u64* ts = nullptr;
    back.currentFramePointers(&frame, &ts);
    ASSERT_EQ(frame, back.frame);
    EXPECT_EQ(frame[0], 100);
    EXPECT_EQ(back.currentFrameEnd(), 15);

    // Size beyond a frame, or fewer bytes than the size: nothing is held.
    for (const char* text : {"{\"frame_size\":200,\"frame\":[1,2,3],\"frame_end\":99}",
                             "{\"frame_size\":9,\"frame\":[1,2,3]}", "{\"frame_size\":4}"}) {
        UTString err;
        JsValue* bad = JsParse(text, &err);
        ASSERT_NE(bad, nullptr);
        ETB_CoreSight_Reformatter d;
        d.load(bad);
        JsValue_Free(bad);
        EXPECT_EQ(d.frame_size, 0) << text;
        // Even the frame_end of 99 in the first text comes back as at most 15.
        EXPECT_LE(d.frame_end, 15) << text;
        d.currentFramePointers(&frame, &ts);
        EXPECT_EQ(frame, nullptr);
    }
    // reset drops a restored frame, as the damaged states did.
    back.reset();
    EXPECT_EQ(back.frame_size, 0);
    back.currentFramePointers(&frame, &ts);
    EXPECT_EQ(frame, nullptr);
}

TEST(TestModeSource, SynthesisedFramesCarryTheIdAndAnAlignmentSync) {
    // 101 whole frames and 5 bytes too few for another; only the whole frames come out.
    std::vector<u8> raw(16 * 101 + 5, 0xFF);
    Random_Decomp_CoreSight_Reformatter src;
    src.init(raw.data(), u32(raw.size()), 0x12);
    std::vector<std::vector<u8>> frames;
    for (;;) {
        Got g = fetch(src);
        if (g.frame == nullptr) break;
        EXPECT_EQ(g.position, frames.size() * 16);
        frames.emplace_back(g.frame, g.frame + 16);
    }
    ASSERT_EQ(frames.size(), 101u);
    // The frames sent first and last, 0x25 in slot 0 is an ID byte for 0x12 by the deframer's rule
    // (bit 0 set, ID in the upper seven bits), slots 1 to 12 zero, 0x80 and 0xFE in slots 13 and
    // 14, auxiliary byte zero.
    const std::vector<u8> sync = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0};
    EXPECT_EQ(frames[0], sync);
    EXPECT_EQ(frames[100], sync);
    // Others: the ID byte, even bytes as data, odd bytes as they were.
    EXPECT_EQ(frames[1][0], 0x25);
    EXPECT_EQ(frames[1][2], 0xFE);
    EXPECT_EQ(frames[1][3], 0xFF);
    EXPECT_EQ(frames[1][15], 0xFF);

    // Through the extractor: the sync bytes reach the stream of that ID.
    cstest::RecordingClient client;
    TracePluginInitData d = initData();
    TestReformatter plugin(&client, &d);
    // Only 32 bytes: two frames, the first of them the sync frame.
    src.init(raw.data(), 32, 0x12);
    CoreSight_Stream_Extractor ex;
    const u8 id = 0x12;
    ASSERT_TRUE(ex.setup(&src, &id, 1, false, nullptr, &plugin, nullptr));
    std::vector<u8> got;
    // next is called without commit, and each call still gives the following byte: slots 1 to 14
    // of the sync frame.
    for (int i = 0; i < 14; i++) got.push_back(ex.next(id, false));
    EXPECT_EQ(got, (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE}));
}

TEST(PendingRecords, QueueOrderAndInsertion) {
    PendingProbeQueue q;
    ProbeRecord r{};
    // Pushed in offset order; the inserted records below go in by offset.
    for (u32 off : {5u, 9u, 9u, 12u}) q.push_back(off, &r, 0);
    auto* extra = static_cast<PendingProbeRecord*>(gen_calloc_checked(1, sizeof(PendingProbeRecord)));
    extra->offset = 9;
    extra->trigger = 1;  // marks it
    // An offset equal to existing ones goes after all of them: the mark ends up fifth, after the
    // three records at 9.
    q.insert(extra);
    auto* first = static_cast<PendingProbeRecord*>(gen_calloc_checked(1, sizeof(PendingProbeRecord)));
    first->offset = 1;
    // A smaller offset than any becomes the head, and below a larger one becomes the tail.
    q.insert(first);
    auto* last = static_cast<PendingProbeRecord*>(gen_calloc_checked(1, sizeof(PendingProbeRecord)));
    last->offset = 50;
    q.insert(last);
    std::vector<u32> order;
    std::vector<u8> marks;
    for (PendingProbeRecord* p = q.head; p; p = p->next) {
        order.push_back(p->offset);
        marks.push_back(p->trigger);
    }
    EXPECT_EQ(order, (std::vector<u32>{1, 5, 9, 9, 9, 12, 50}));
    EXPECT_EQ(marks, (std::vector<u8>{0, 0, 0, 0, 1, 0, 0}));  // after the equal ones
    EXPECT_EQ(q.tail, last);
    EXPECT_EQ(q.count, 7u);
    // pop_front gives the head to the caller, who releases it; the count drops by one.
    PendingProbeQueue::release(q.pop_front());
    EXPECT_EQ(q.count, 6u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.tail, nullptr);
}

class PendingDeliveryTest : public ReformatterTest {};

TEST_F(PendingDeliveryTest, TriggerDiscontinuityAndOrdinaryRecords) {
    CoreSight_Stream_Extractor ex;
    PendingProbeRecord rec{};
    rec.trigger = 1;
    rec.record = record({0x04, 0, 11, 0, 0, 0, 0, 0});
    // A trigger record calls probeTrigger only and leaves the extractor running.
    deliverPendingProbeRecord(plugin, &ex, &rec);
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"probeTrigger"});
    EXPECT_EQ(ex.stop, 0);

    rec.trigger = 0;
    // The same record without the trigger mark, type 0x04 with 11 in its third byte, stops the
    // extractor and reports a discontinuity.
    deliverPendingProbeRecord(plugin, &ex, &rec);
    EXPECT_EQ(ex.stop, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Injected Discontinuity Event", "E1"}));

    // The stop stays set until it is cleared, so it is cleared before each check of a record that
    // must not set it.
    ex.clear_stop();
    rec.record = record({0x04, 0, 1, 0, 0, 0, 0, 0});  // trace start: no stop
    deliverPendingProbeRecord(plugin, &ex, &rec);
    EXPECT_EQ(ex.stop, 0);
    EXPECT_EQ(plugin->calls.back(), "traceStart");
    // Types the probe sources do not deliver are ignored.
    for (u8 type : {7, 8, 10, 11, 12, 15}) {
        size_t before = plugin->calls.size();
        rec.record = record({type, 0, 1, 1, 0, 0, 0, 1});
        deliverPendingProbeRecord(plugin, &ex, &rec);
        EXPECT_EQ(plugin->calls.size(), before) << int(type);
    }
}

TEST_F(PendingDeliveryTest, AbsoluteTimestampOnlyInSeparateStreamsMode) {
    CoreSight_Stream_Extractor ex;
    ETB_CoreSight_Reformatter src;
    src.init(nullptr, 0);
    const u8 id = 0x10;
    ASSERT_TRUE(ex.setup(&src, &id, 1, true, nullptr, plugin, nullptr));
    // The stream is filled by hand: two bytes with deltas 40 and 2, both already read, so the read
    // position is at the end.
    CoreSight_Stream* s = ex.streamAt(0);
    ASSERT_TRUE(s->reserve(2));
    s->bytes[0] = 1;
    s->bytes[1] = 2;
    s->deltas[0] = 40;
    s->deltas[1] = 2;
    s->size = 2;
    s->read_pos = 2;

    PendingProbeRecord rec{};
    rec.record = record({0x06, 0, 0, 0, 0, 0, 0, 100});
    // The extractor was set up with true, but the plugin is not in separate-streams mode, and that
    // decides.
    deliverPendingProbeRecord(plugin, &ex, &rec);  // framed mode: ignored
    EXPECT_TRUE(plugin->calls.empty());
    EXPECT_EQ(s->cur_timestamp, 0u);

    plugin->separate_streams = 1;
    plugin->extra_timestamp_checks = 1;
    deliverPendingProbeRecord(plugin, &ex, &rec);
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"absoluteTimestampSeen 100"});
    // 40 + 2 = 42 from the deltas of the bytes already read.
    EXPECT_EQ(s->cur_timestamp, 100u);  // brought to 42 first, then set
    EXPECT_EQ(plugin->absolute_timestamp_seen, 1);
    EXPECT_TRUE(lines().empty());

    // Checked against the previous value: 100 + 5 != 90; and 50 < 100.
    rec.record = record({0x06, 0, 0, 0, 0, 0, 0, 50});
    rec.prev_timestamp = 90;
    rec.delta = 5;
    // Both checks fail here, each reported with E63, and the current timestamp stays at 100.
    deliverPendingProbeRecord(plugin, &ex, &rec);
    EXPECT_EQ(s->cur_timestamp, 100u);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "E63", "prev_tstamp before absolute timestamp doesn't match accumulated timestamp", "E63",
                           "absolute timestamp smaller than current_timestamp"}));
    // Undoes the mode set above.
    plugin->separate_streams = 0;
}
