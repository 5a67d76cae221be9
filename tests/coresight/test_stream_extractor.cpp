// The stream extractor: formatter frames taken apart by trace ID (immediate
// and delayed ID changes, the auxiliary byte's low bits, the trigger ID),
// lazy extraction, stream limits with commit and rewind, end positions,
// probe timestamps, set-up errors and the saved state across chunks.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "coresight/frame_source.h"
#include "coresight/stream_extractor.h"
#include "coresight/test_reformatter_support.h"
#include "formats/json/js_value.h"
#include "util/ut_string.h"

using namespace cstest;

namespace {

// A source of ready-made frames, optionally with 16 deltas each.
class FakeSource : public Abstract_CoreSight_Frame_Source {
public:
    std::vector<Frame> frames;
    std::vector<std::vector<u64>> deltas;
    size_t next_frame = 0;
    std::vector<u32> delivered;  // deliverPending byte counts
    u8 frame_end_value = 15;

    void GetNextCoresightFrame(const u8** out, u64** ts, u32* position) override {
        if (next_frame >= frames.size()) {
            current_frame = nullptr;
            *out = nullptr;
            return;
        }
        *position = u32(next_frame * 16);
        current_frame = frames[next_frame].b;
        current_timestamps = deltas.empty() ? nullptr : deltas[next_frame].data();
        *out = current_frame;
        *ts = current_timestamps;
        next_frame++;
    }
    void deliverPending(u32 bytes, bool) override { delivered.push_back(bytes); }
    u8 currentFrameEnd() override { return frame_end_value; }
};

Frame makeFrame(std::initializer_list<u8> slots, u8 aux) {
    Frame f;
    size_t i = 0;
    for (u8 b : slots) f.b[i++] = b;
    f.b[15] = aux;
    return f;
}

// Writes (id, byte) items as formatter frames, independently of the
// extractor: an ID change at an odd slot moves the previous even slot's data
// byte behind a delayed ID byte; the last frame is padded with ID 0.
class FrameWriter {
public:
    std::vector<u8> out;

    void put(u8 id, u8 byte) {
        if (id != cur_) {
            if (slot_ & 1) {
                int even = slot_ - 1;
                if (isId_[even]) {
                    frame_[even] = idByte(id);  // nothing of the old ID in between
                } else {
                    u8 old = u8(frame_[even] | ((aux_ >> (even / 2)) & 1));
                    frame_[slot_] = old;
                    frame_[even] = idByte(id);
                    aux_ |= u8(1 << (even / 2));
                    isId_[even] = true;
                    advance();
                }
            } else {
                frame_[slot_] = idByte(id);
                aux_ &= u8(~(1 << (slot_ / 2)));
                isId_[slot_] = true;
                advance();
            }
            cur_ = id;
            if (slot_ & 1) {
                frame_[slot_] = byte;
                advance();
                return;
            }
        }
        if (slot_ & 1) {
            frame_[slot_] = byte;
        } else {
            frame_[slot_] = u8(byte & 0xFE);
            if (byte & 1)
                aux_ |= u8(1 << (slot_ / 2));
            else
                aux_ &= u8(~(1 << (slot_ / 2)));
            isId_[slot_] = false;
        }
        advance();
    }
    void finish() {
        if (slot_ != 0) {
            put(0, 0);
            while (slot_ != 0) put(0, 0);
        }
    }

private:
    void advance() {
        if (++slot_ == 15) {
            frame_[15] = aux_;
            out.insert(out.end(), frame_, frame_ + 16);
            slot_ = 0;
            aux_ = 0;
            for (bool& b : isId_) b = false;
        }
    }
    u8 frame_[16] = {};
    bool isId_[16] = {};
    u8 aux_ = 0;
    int slot_ = 0;
    u8 cur_ = 0xFF;
};

class ExtractorTest : public ReformatterTest {
protected:
    // Reads every byte of a stream until it has no more.
    std::vector<u8> drain(CoreSight_Stream_Extractor& ex, u8 id) {
        std::vector<u8> got;
        for (;;) {
            u8 b = ex.next(id, false);
            if (!ex.has_data(id)) break;
            got.push_back(b);
        }
        return got;
    }
    bool setup(CoreSight_Stream_Extractor& ex, Abstract_CoreSight_Frame_Source* src, std::vector<u8> ids,
               bool timestamps = false, const JsValue* end_cookie = nullptr) {
        char* err = nullptr;
        bool ok = ex.setup(src, ids.data(), u8(ids.size()), timestamps, end_cookie, plugin, &err);
        error = err ? err : "";
        gen_free(err);
        return ok;
    }
    std::string error;
};

}  // namespace

TEST_F(ExtractorTest, IdChangesImmediateAndDelayedAndEvenDataBits) {
    struct Case {
        u8 aux;
        std::vector<u8> want10, want11;
    };
    // Slots: ID 0x11, 0x01, ID 0x10 (slot 2), 0x33, 0x40, 0x55, then data.
    const Case cases[] = {
        // ID 0x10 takes effect at slot 3.
        {0x00, {0x33, 0x40, 0x55, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68}, {0x01}},
        // Delayed: slot 3 still belongs to 0x11; 0x10 from slot 4.
        {0x02, {0x40, 0x55, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68}, {0x01, 0x33}},
        // The flag bit of slot 4 (bit 2) is the low bit of its data byte.
        {0x04, {0x33, 0x41, 0x55, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68}, {0x01}},
    };
    for (const Case& c : cases) {
        FakeSource src;
        src.frames.push_back(makeFrame({idByte(0x11), 0x01, idByte(0x10), 0x33, 0x40, 0x55, 0x60, 0x61, 0x62, 0x63,
                                        0x64, 0x65, 0x66, 0x67, 0x68},
                                       c.aux));
        CoreSight_Stream_Extractor ex;
        ASSERT_TRUE(setup(ex, &src, {0x10, 0x11}));
        EXPECT_EQ(drain(ex, 0x10), c.want10) << int(c.aux);
        EXPECT_EQ(drain(ex, 0x11), c.want11) << int(c.aux);
        EXPECT_TRUE(ex.stream_done(0x10));
    }
}

TEST_F(ExtractorTest, BytesBeforeTheFirstIdAndOfUnknownIdsAreDropped) {
    FakeSource src;
    src.frames.push_back(makeFrame({0x10, 0x11, idByte(0x22), 0x12, idByte(0x10), 0x13, 0x14, 0x15, 0x16, 0x17,
                                    0x18, 0x19, 0x1A, 0x1B, 0x1C},
                                   0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}));
    EXPECT_EQ(drain(ex, 0x10), (std::vector<u8>{0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C}));
}

TEST_F(ExtractorTest, AnIdThatWasNotSetUpGetsNothing) {
    for (u8 unknown : {u8(0x00), u8(0x30)}) {
        FakeSource src;
        src.frames.push_back(makeFrame({idByte(0x10), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0));
        CoreSight_Stream_Extractor ex;
        ASSERT_TRUE(setup(ex, &src, {0x10, 0x20}));
        EXPECT_EQ(ex.next(unknown, false), 0);
        EXPECT_EQ(ex.next32le(unknown), 0u);
        EXPECT_FALSE(ex.has_data(unknown));
        EXPECT_TRUE(ex.stream_done(unknown));
        EXPECT_EQ(ex.packet_length(unknown), 0u);
        EXPECT_EQ(ex.commit(unknown, false), 0u);
        // Nothing was taken from the source for it, nor from the first stream.
        EXPECT_EQ(src.next_frame, 0u);
        EXPECT_EQ(ex.next(0x10, false), 1) << int(unknown);
    }
}

TEST_F(ExtractorTest, StreamsTakeStorageOnlyAsTheyFill) {
    std::vector<u8> ids;
    for (u8 id = 0x10; id < 0x10 + CS_MAX_STREAMS; id++) ids.push_back(id);
    FakeSource src;
    for (int f = 0; f < 100; f++)
        src.frames.push_back(makeFrame({idByte(0x10), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, ids));
    for (u32 k = 0; k < CS_MAX_STREAMS; k++) EXPECT_EQ(ex.streamAt(k)->allocated, 0u);
    // A normal-mode stream never needs more than its 256 bytes.
    for (int i = 0; i < 1400; i++) {
        ex.next(0x10, false);
        ex.commit(0x10, false);
    }
    EXPECT_EQ(ex.streamAt(0)->allocated, CS_STREAM_CAPACITY_NORMAL);
    EXPECT_EQ(ex.streamAt(1)->allocated, 0u);
    // A separate-streams stream grows up to its limit, and no further.
    CoreSight_Stream* s = ex.streamAt(1);
    EXPECT_TRUE(s->reserve(CS_STREAM_CAPACITY_NORMAL + 1));
    EXPECT_GT(s->allocated, CS_STREAM_CAPACITY_NORMAL);
    EXPECT_TRUE(s->reserve(CS_STREAM_CAPACITY));
    EXPECT_EQ(s->allocated, CS_STREAM_CAPACITY);
    EXPECT_FALSE(s->reserve(CS_STREAM_CAPACITY + 1));
}

TEST_F(ExtractorTest, TriggerIdCallsTheOwnerAndCollectsNothing) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 0xAA, 0xFB, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10, 0x20}));
    EXPECT_EQ(drain(ex, 0x10), std::vector<u8>{0xAA});
    EXPECT_EQ(ex.bytes_held(0x20), 0u);
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"probeTrigger"});
}

TEST_F(ExtractorTest, ExtractionIsLazyAndDeliversPendingRecordsUpToTheByte) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 0xA0, idByte(0x20), 0xB0, 0xB2, 0xB3, idByte(0x10), 0xA1, 0xA2,
                                    0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8},
                                   0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10, 0x20}));
    EXPECT_EQ(ex.next(0x20, false), 0xB0);
    // Only what lay before 0x20's first byte was taken apart.
    EXPECT_EQ(ex.bytes_held(0x10), 1u);
    EXPECT_EQ(ex.bytes_held(0x20), 1u);
    EXPECT_EQ(ex.frame_index(), 4);
    EXPECT_EQ(src.delivered, std::vector<u32>{4});
    EXPECT_EQ(ex.next(0x10, false), 0xA0);  // already held: no extraction
    EXPECT_EQ(ex.frame_index(), 4);
    EXPECT_EQ(ex.next(0x10, false), 0xA1);
    EXPECT_EQ(ex.bytes_held(0x20), 3u);
}

TEST_F(ExtractorTest, SetupRejectsDuplicateAndOutOfRangeIds) {
    struct Case {
        std::vector<u8> ids;
        const char* error;
    };
    const Case cases[] = {
        {{0x10, 0x10}, "Coresight ID 16 used for more than one stream"},
        {{0x7F}, "Coresight ID 127 exceeds maximum valid"},
        {{0x10, 125}, "Coresight ID 125 exceeds maximum valid"},
        {{124, 0x10}, ""},
    };
    for (const Case& c : cases) {
        FakeSource src;
        CoreSight_Stream_Extractor ex;
        EXPECT_EQ(setup(ex, &src, c.ids), c.error[0] == 0);
        EXPECT_EQ(error, c.error);
    }
    // Too many streams for the table is refused, not written past it.
    std::vector<u8> many;
    for (u8 i = 0; i < 40; i++) many.push_back(i);
    FakeSource src;
    CoreSight_Stream_Extractor ex;
    EXPECT_FALSE(setup(ex, &src, many));
    EXPECT_EQ(ex.num_streams, CS_MAX_STREAMS);
}

TEST_F(ExtractorTest, StreamsSurviveSetupWithTheSameIdsOnly) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10, 0x20}));
    EXPECT_EQ(ex.next(0x10, false), 1);
    ex.next(0x10, false);
    ex.rewind(0x10);
    FakeSource src2;
    ASSERT_TRUE(setup(ex, &src2, {0x20, 0x10}));  // same IDs, other order
    EXPECT_EQ(ex.bytes_held(0x10), 2u);
    EXPECT_EQ(ex.next(0x10, false), 1);
    ASSERT_TRUE(setup(ex, &src2, {0x20, 0x30}));
    EXPECT_EQ(ex.bytes_held(0x20), 0u);
    EXPECT_EQ(ex.next(0x20, false), 0);
    EXPECT_TRUE(ex.stream_done(0x20));
}

TEST_F(ExtractorTest, FullStreamRefusesUntilCommitAndRewindReplaysThePacket) {
    // 300 bytes for 0x10 (IDs in every frame keep it simple).
    FakeSource src;
    std::vector<u8> want;
    for (int f = 0; f < 22; f++) {
        Frame fr;
        fr.b[0] = idByte(0x10);
        for (int i = 1; i < 15; i++) {
            u8 v = u8(f * 14 + i);
            fr.b[i] = (i & 1) ? v : u8(v & 0xFE);
            want.push_back(fr.b[i]);
        }
        src.frames.push_back(fr);
    }
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}));
    std::vector<u8> got;
    for (int i = 0; i < 256; i++) got.push_back(ex.next(0x10, false));
    EXPECT_EQ(ex.bytes_held(0x10), 256u);
    EXPECT_EQ(ex.next(0x10, false), 0);
    EXPECT_FALSE(ex.has_data(0x10));
    EXPECT_FALSE(ex.stream_done(0x10));  // held back, not finished

    EXPECT_EQ(ex.commit(0x10, false), 256u);
    ex.rewind(0x10);  // has data again
    u8 b0 = ex.next(0x10, false);
    u8 b1 = ex.next(0x10, false);
    EXPECT_EQ(ex.packet_length(0x10), 2u);
    ex.rewind(0x10);
    EXPECT_EQ(ex.packet_length(0x10), 0u);
    EXPECT_EQ(ex.next(0x10, false), b0);
    EXPECT_EQ(ex.next(0x10, false), b1);
    EXPECT_EQ(ex.packet_bytes(0x10)[0], b0);
    got.push_back(b0);
    got.push_back(b1);
    ex.commit(0x10, false);
    for (;;) {
        u8 b = ex.next(0x10, false);
        if (!ex.has_data(0x10)) break;
        got.push_back(b);
        ex.commit(0x10, false);
    }
    EXPECT_EQ(got, want);
}

TEST_F(ExtractorTest, Next32LittleEndianAcrossFrames) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                    0x0C, 0x0D, 0x0E},
                                   0));
    src.frames.push_back(makeFrame({0x10, 0x11, 0x12, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}));
    EXPECT_EQ(ex.next32le(0x10), 0x04030201u);
    EXPECT_EQ(ex.next(0x10, false), 0x05);
    EXPECT_EQ(ex.next32le(0x10), 0x09080706u);
    EXPECT_EQ(ex.next32le(0x10), 0x0D0C0B0Au);
    EXPECT_EQ(ex.next32le(0x10), 0x1211100Eu);  // spans into the second frame
}

TEST_F(ExtractorTest, StopHoldsEverythingBackUntilCleared) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}));
    ex.set_stop();
    EXPECT_EQ(ex.next(0x10, true), 0);
    EXPECT_EQ(ex.next32le(0x10), 0u);
    EXPECT_FALSE(ex.has_data(0x10));
    ex.clear_stop();
    EXPECT_EQ(ex.next(0x10, false), 1);
}

TEST_F(ExtractorTest, EndPositionLimitsTheFrameAndSkipsTheRest) {
    // 36 frames of one ID; the end lies in frame 1 at index 7.
    std::vector<u8> raw;
    for (int f = 0; f < 36; f++) {
        u8 fr[16] = {idByte(0x10)};
        for (int i = 1; i < 15; i++) fr[i] = u8(0x80 + i * 2);
        raw.insert(raw.end(), fr, fr + 16);
    }
    ETB_CoreSight_Reformatter etb;
    etb.init(raw.data(), u32(raw.size()));
    JsValue* cookie = JsValue_NewObject();
    JsValue_ObjAddUint8(cookie, "frame_offset", 7);
    JsValue_ObjAddUint32(cookie, "frame_start_buffer_offset", u32(raw.size() - 16));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &etb, {0x10}, false, cookie));
    JsValue_Free(cookie);
    std::vector<u8> got = drain(ex, 0x10);
    // Frame 0 whole (14 data bytes), then bytes 1 to 6 of frame 1.
    ASSERT_EQ(got.size(), 14u + 6u);
    EXPECT_EQ(got[14], 0x82);
    EXPECT_EQ(got[19], 0x8C);
    EXPECT_EQ(ex.end_skip_count, 34u);
    // The 33rd and 34th skipped frames were reported (as protocol errors).
    const std::string text = "Skipped more than 32 frames due to end cookie in CoreSight_Stream_Extractor::extract()";
    EXPECT_EQ(lines(), (std::vector<std::string>{"E63", "Protocol Error", text, "E63", "Protocol Error", text}));
}

TEST_F(ExtractorTest, ProbeTimestampsSumPerStreamAndConvert) {
    FakeSource src;
    // Slot 8 switches to an ID without a stream; its bytes are dropped but
    // their time still counts for every stream.
    src.frames.push_back(makeFrame(
        {idByte(0x10), 0xA0, 0xA2, 0xA3, idByte(0x20), 0xB0, 0xB2, 0xB3, idByte(0x40), 0, 0, 0, 0, 0, 0}, 0));
    src.deltas.push_back({1, 5, 0, 0, 7, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 4});
    src.frames.push_back(makeFrame({idByte(0x20), 0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    src.deltas.push_back({10, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    plugin->time_scale = 3;
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10, 0x20}, true));
    EXPECT_EQ(ex.current_timestamp(0x10), 0u);
    EXPECT_EQ(ex.next(0x10, false), 0xA0);  // the time before it is 1 + 5
    EXPECT_EQ(ex.current_timestamp(0x10), 3u * 6);
    EXPECT_EQ(ex.next(0x10, false), 0xA2);  // nothing more
    EXPECT_EQ(ex.current_timestamp(0x10), 3u * 6);
    EXPECT_EQ(ex.next(0x20, false), 0xB0);  // 1 + 5 + 0 + 0 + 7 + 2
    EXPECT_EQ(ex.next(0x20, false), 0xB2);  // 3
    EXPECT_EQ(ex.current_timestamp(0x20), 3u * 18);
    ex.commit(0x20, false);
    EXPECT_EQ(ex.next(0x20, false), 0xB3);
    // C1 carries byte 15 of frame 0, then 10 and 20.
    EXPECT_EQ(ex.next(0x20, false), 0xC1);
    EXPECT_EQ(ex.current_timestamp(0x20), 3u * (18 + 4 + 10 + 20));
    // Deltas are consumed where they stood: rewinding counts nothing twice.
    ex.rewind(0x20);
    EXPECT_EQ(ex.next(0x20, false), 0xB3);
    EXPECT_EQ(ex.next(0x20, false), 0xC1);
    EXPECT_EQ(ex.current_timestamp(0x20), 3u * 52);
    // 0x10 got the same time after its last byte, waiting for its next one.
    EXPECT_EQ(ex.streamAt(0)->pending_tstamp, 7u + 2 + 3 + 4 + 10 + 20);
}

TEST_F(ExtractorTest, CurrentTimestampOfDeltasFiveZeroSeven) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 0xA0, 0xA2, 0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    src.deltas.push_back({0, 5, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}, true));
    for (int i = 0; i < 3; i++) ex.next(0x10, false);
    plugin->time_scale = 2;
    EXPECT_EQ(ex.current_timestamp(0x10), 24u);
}

TEST_F(ExtractorTest, FrameWithoutTimestampsTurnsProbeTimestampsOff) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}, true));
    EXPECT_EQ(ex.next(0x10, false), 0xA0);
    EXPECT_EQ(ex.use_qtp_timestamps, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "E63", "Protocol Error",
                           "CoreSight_Stream_Extractor::get_next_coresight_frame(): No timestamps present in "
                           "coresight frame"}));
}

TEST_F(ExtractorTest, FullestStreamAmongThoseNotDone) {
    FakeSource src;
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10, 0x20, 0x30}));
    ex.streamAt(0)->size = 10;
    ex.streamAt(1)->size = 10;
    ex.streamAt(2)->size = 4;
    EXPECT_EQ(ex.fullest_stream_id(), 0x10);
    ex.streamAt(0)->done = 1;
    EXPECT_EQ(ex.fullest_stream_id(), 0x20);
    ex.streamAt(1)->done = 1;
    ex.streamAt(2)->done = 1;
    EXPECT_EQ(ex.fullest_stream_id(), 0x10);
    EXPECT_TRUE(ex.all_streams_done());
    EXPECT_EQ(ex.min_free_space(), CS_STREAM_CAPACITY - 10);
}

TEST_F(ExtractorTest, ForgetIdsDropsBytesAndRestartsTimestampCounting) {
    FakeSource src;
    src.frames.push_back(makeFrame({idByte(0x10), 0xA0, 0xA2, 0xA3, 0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    src.deltas.push_back({0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    src.frames.push_back(makeFrame({idByte(0x10), 0xC1, 0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    src.deltas.push_back({0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}, true));
    for (int i = 0; i < 3; i++) ex.next(0x10, false);
    EXPECT_EQ(ex.current_timestamp(0x10), 3u);
    ex.forgetIds();
    EXPECT_EQ(ex.bytes_held(0x10), 0u);
    EXPECT_EQ(ex.ids.current_id, CS_NO_ID);
    // The rest of frame 0 has no ID any more; frame 1 brings 0x10 back.
    EXPECT_EQ(ex.next(0x10, false), 0xC1);
    EXPECT_EQ(ex.current_timestamp(0x10), 3u + 1 + 100);
}

TEST_F(ExtractorTest, ResetReleasesStreamsWhenForcedOrWithAbsoluteTimestamps) {
    for (int variant = 0; variant < 3; variant++) {
        FakeSource src;
        src.frames.push_back(makeFrame({idByte(0x10), 0xA0, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
        CoreSight_Stream_Extractor ex;
        ASSERT_TRUE(setup(ex, &src, {0x10}));
        ex.next(0x10, false);
        plugin->absolute_timestamps_usable = variant == 2;
        ex.reset(variant == 1);
        EXPECT_EQ(ex.ids.current_id, CS_NO_ID);
        EXPECT_EQ(ex.ids.next_id_index, 16);
        EXPECT_EQ(ex.num_streams, variant == 0 ? 1 : 0) << variant;
    }
    plugin->absolute_timestamps_usable = 0;
}

TEST_F(ExtractorTest, SeparateStreamsRecordsAndEventsFollowTheReadPosition) {
    plugin->separate_streams = 1;
    FakeSource src;  // no frames: bytes come from the separate-streams parser
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10}));
    CoreSight_Stream* s = ex.stream(0x10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capacity(), CS_STREAM_CAPACITY);
    ASSERT_TRUE(s->reserve(20));
    for (u32 i = 0; i < 20; i++) s->bytes[s->size++] = u8(i);
    s->has_data = 1;
    ProbeRecord start = record({0x04, 0, 1, 0, 0, 0, 0, 0});
    ProbeRecord disc = record({0x04, 0, 11, 0, 0, 0, 0, 0});
    ProbeRecord reg = record({0x03, 0, 0, 0x05, 0, 0, 0, 9});
    auto make = [](u32 offset, const ProbeRecord& r) {
        auto* rec = static_cast<PendingProbeRecord*>(gen_calloc_checked(1, sizeof(PendingProbeRecord)));
        rec->offset = offset;
        rec->record = r;
        return rec;
    };
    s->appendRecord(make(2, start));
    s->appendRecord(make(10, disc));
    s->insertRecord(make(5, reg));
    s->findPendingEvent();
    s->look_ahead = 3;
    EXPECT_TRUE(s->event_pending);
    EXPECT_EQ(s->event_pos, 10u);

    for (int i = 0; i < 3; i++) ex.next(0x10, false);  // read position 3
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"traceStart"});
    EXPECT_FALSE(ex.at_pending_event(0x10));
    for (int i = 0; i < 5; i++) ex.next(0x10, false);  // 8: 8 + 3 > 10
    EXPECT_TRUE(ex.at_pending_event(0x10));
    EXPECT_EQ(plugin->calls.back(), "regInfo 5 9");
    ex.next(0x10, false);
    ex.next(0x10, false);
    ex.next(0x10, false);  // delivers the discontinuity at 10: stops the extractor
    EXPECT_EQ(ex.next(0x10, false), 0);
    EXPECT_FALSE(ex.has_data(0x10));
    EXPECT_FALSE(s->event_pending);
    ex.clear_stop();
    // A non-forced commit keeps the bytes; a forced one drops them.
    EXPECT_EQ(ex.commit(0x10, false), 11u);
    EXPECT_EQ(ex.bytes_held(0x10), 20u);
    EXPECT_EQ(ex.commit(0x10, true), 11u);
    EXPECT_EQ(ex.bytes_held(0x10), 9u);
    EXPECT_EQ(ex.next(0x10, false), 11);
    // next32le takes four single bytes there, a missing one as 0.
    for (int i = 0; i < 6; i++) ex.next(0x10, false);
    EXPECT_EQ(ex.next32le(0x10), 0x00001312u);
    plugin->separate_streams = 0;
}

TEST_F(ExtractorTest, SavedStateRoundTripsAndDamagedStateIsBounded) {
    FakeSource src;
    src.frames.push_back(
        makeFrame({idByte(0x10), 0xA0, 0xA2, 0xA3, idByte(0x20), 0xB0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0));
    src.deltas.push_back({0, 4, 5, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    CoreSight_Stream_Extractor ex;
    ASSERT_TRUE(setup(ex, &src, {0x10, 0x20}, true));
    ex.next(0x20, false);
    ex.next(0x10, false);
    JsValue* saved = ex.save();

    CoreSight_Stream_Extractor back;
    back.owner = plugin;
    back.load(saved);
    EXPECT_EQ(back.num_streams, 2);
    EXPECT_EQ(back.frame_idx, ex.frame_idx);
    EXPECT_EQ(back.ids.current_id, 0x20);
    EXPECT_EQ(back.use_qtp_timestamps, 1);
    EXPECT_EQ(back.bytes_held(0x20), 1u);
    EXPECT_EQ(back.bytes_unread(0x10), 2u);
    EXPECT_EQ(back.stream(0x10)->deltas[1], 5u);
    // The ID map follows the restored streams.
    EXPECT_EQ(back.stream(0x20)->trace_id, 0x20);
    JsValue_Free(saved);

    // Damaged: sizes beyond the bytes given, indices beyond the size, a
    // frame index beyond a frame, too many streams.
    UTString err;
    JsValue* bad = JsParse("{\"frame_idx\":40,\"num_streams\":200,\"streams\":[{\"stream_id\":16,"
                           "\"rewind_size\":4000000,\"rewind_idx\":9000,\"start_idx\":9999,"
                           "\"start_tstamp_idx\":77777,\"rewind_buffer\":[1,2,3],"
                           "\"rewind_tstamp_buffer\":[1]}]}",
                           &err);
    ASSERT_NE(bad, nullptr);
    CoreSight_Stream_Extractor dam;
    dam.owner = plugin;
    dam.load(bad);
    JsValue_Free(bad);
    EXPECT_EQ(dam.frame_idx, 0);
    EXPECT_EQ(dam.num_streams, CS_MAX_STREAMS);
    CoreSight_Stream* s = dam.stream(0x10);
    EXPECT_EQ(s->size, 3u);
    EXPECT_LE(s->read_pos, 3u);
    EXPECT_LE(s->start_idx, s->read_pos);
    EXPECT_LE(s->tstamp_idx, 3u);
    EXPECT_EQ(dam.current_timestamp(0x10), 0u);
}

// What a separate-streams stream adds to its cookie (waiting records, a cut
// timestamp packet) holds its bytes only in that mode: a decoder of the
// other mode restored from such a cookie reads the bytes as they are and
// sees no event (the cut would hold them for ever, the event would never be
// delivered).
TEST_F(ExtractorTest, SeparateStreamsStateOfACookieHoldsOnlyInThatMode) {
    UTString err;
    JsValue* cookie = JsParse("{\"num_streams\":1,\"streams\":[{\"stream_id\":16,\"rewind_size\":3,"
                              "\"rewind_buffer\":[1,2,3],\"rewind_tstamp_buffer\":[0,0,0],"
                              "\"pending_records\":[3,288242470779617280,0,0,0],"  // a discontinuity
                              "\"ts_cut\":[255,0],\"ts_cut_position\":2}]}",
                              &err);
    ASSERT_NE(cookie, nullptr);
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "separate streams" : "formatter frames");
        plugin->separate_streams = separate;
        FakeSource src;
        CoreSight_Stream_Extractor ex;
        ex.load(cookie);
        ASSERT_TRUE(setup(ex, &src, {0x10}));
        EXPECT_EQ(ex.stream(0x10)->event_pending, separate);
        if (separate) {
            EXPECT_EQ(ex.stream(0x10)->event_pos, 3u);
        }
        std::vector<u8> got;
        for (;;) {
            const u8 b = ex.next(0x10, false);
            if (!ex.has_data(0x10)) break;
            got.push_back(b);
        }
        EXPECT_EQ(got, separate ? (std::vector<u8>{1, 2}) : (std::vector<u8>{1, 2, 3}));
    }
    plugin->separate_streams = 0;
    JsValue_Free(cookie);
}

// Frames of three interleaved IDs from an independent writer, fed to the
// memory-image source in chunks that split frames, read packet by packet with
// rewinds, and carried from chunk to chunk through the saved state.
TEST_F(ExtractorTest, InterleavedStreamsAcrossChunksAndCookies) {
    for (unsigned seed = 1; seed <= 8; seed++) {
        std::mt19937 rng(seed);
        const std::vector<u8> ids = {0x10, 0x11, 0x2A};
        std::map<u8, std::vector<u8>> want;
        FrameWriter w;
        for (int i = 0; i < 3000; i++) {
            u8 id = ids[rng() % 3];
            int run = 1 + int(rng() % 6);
            for (int k = 0; k < run; k++) {
                u8 b = u8(rng());
                w.put(id, b);
                want[id].push_back(b);
            }
        }
        w.finish();

        std::map<u8, std::vector<u8>> got;
        JsValue* ex_state = nullptr;
        JsValue* etb_state = nullptr;
        size_t pos = 0;
        std::vector<u8> leftover_check;
        while (pos < w.out.size()) {
            size_t len = std::min<size_t>(w.out.size() - pos, 1 + rng() % 500);
            ETB_CoreSight_Reformatter etb;
            CoreSight_Stream_Extractor ex;
            if (etb_state) {
                etb.load(etb_state);
                ex.owner = plugin;
                ex.load(ex_state);
                JsValue_Free(etb_state);
                JsValue_Free(ex_state);
            }
            etb.init(w.out.data() + pos, u32(len));
            pos += len;
            ASSERT_TRUE(setup(ex, &etb, ids));
            int guard = 0;
            while (!ex.all_streams_done()) {
                ASSERT_LT(++guard, 100000);
                u8 id = ids[rng() % 3];
                if (ex.stream_done(id)) continue;
                u32 n = 1 + rng() % 5;
                std::vector<u8> packet;
                for (u32 k = 0; k < n; k++) {
                    u8 b = ex.next(id, false);
                    if (!ex.has_data(id)) break;
                    packet.push_back(b);
                }
                if (packet.size() == n) {
                    EXPECT_EQ(ex.packet_length(id), n);
                    ex.commit(id, false);
                    got[id].insert(got[id].end(), packet.begin(), packet.end());
                } else {
                    ex.rewind(id);  // keep the partial packet for later
                    if (!ex.stream_done(id)) {
                        // Held back by a full stream: read that one.
                        u8 f = ex.fullest_stream_id();
                        while (ex.bytes_unread(f) > 0) got[f].push_back(ex.next(f, false));
                        ex.commit(f, false);
                    }
                }
            }
            etb_state = etb.save();
            ex_state = ex.save();
        }
        // What is still held at the end completes each stream.
        CoreSight_Stream_Extractor last;
        last.owner = plugin;
        last.load(ex_state);
        for (u8 id : ids) {
            CoreSight_Stream* s = last.stream(id);
            got[id].insert(got[id].end(), s->bytes + s->start_idx, s->bytes + s->size);
            EXPECT_EQ(got[id], want[id]) << "seed " << seed << " id " << int(id);
        }
        JsValue_Free(etb_state);
        JsValue_Free(ex_state);
    }
}
