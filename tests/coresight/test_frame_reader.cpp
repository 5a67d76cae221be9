// Reading CoreSight formatter frames, through both users of the one frame
// reader: the stream extractor (with the memory-image source) and the probe
// packet reformatting. Frames written by hand from the frame format, random
// frames with many IDs and delayed changes in every even slot, and the real
// juno-uname-002 capture, whole and cut into chunks with cookies at every
// cut; each compared with a small deframer written here from the format and,
// for the capture, with the byte positions of the independent decoder's
// listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "coresight/frame_source.h"
#include "coresight/probe_reformat.h"
#include "coresight/stream_extractor.h"
#include "coresight/test_reformatter_support.h"
#include "formats/json/js_value.h"

using namespace cstest;

namespace {

using Bytes = std::vector<u8>;
using Streams = std::map<u8, Bytes>;

// ---------------------------------------------------------------------------
// The independent deframer: a frame is 15 slots and an auxiliary byte. An
// even slot with bit 0 set names a new ID; its auxiliary bit set means the
// data byte right after it still belongs to the old ID. An ID in slot 14 has
// no data byte after it in the frame and so starts the next frame. Even data
// slots carry their bit 0 in the auxiliary byte. Also records the buffer
// position of every data byte.
struct Deframed {
    Streams streams;
    std::map<u8, std::vector<size_t>> positions;
};

Deframed deframe(const Bytes& data) {
    Deframed out;
    int id = -1;  // nothing before the first ID byte
    for (size_t at = 0; at + 16 <= data.size(); at += 16) {
        const u8* f = &data[at];
        int switch_after = -1;  // slot after which a delayed ID applies
        int delayed = -1;
        for (int slot = 0; slot < 15; slot++) {
            const bool aux = (f[15] >> (slot / 2)) & 1;
            if (slot % 2 == 0 && (f[slot] & 1)) {
                if (aux && slot < 14) {
                    delayed = f[slot] >> 1;
                    switch_after = slot + 1;
                } else {
                    id = f[slot] >> 1;
                }
                continue;
            }
            const u8 b = slot % 2 == 0 ? u8(f[slot] | (aux ? 1 : 0)) : f[slot];
            if (id >= 0) {
                out.streams[u8(id)].push_back(b);
                out.positions[u8(id)].push_back(at + size_t(slot));
            }
            if (slot == switch_after) {
                id = delayed;
                switch_after = -1;
            }
        }
    }
    return out;
}

// The streams of the given IDs.
Streams only(const Streams& all, const Bytes& ids) {
    Streams out;
    for (u8 id : ids)
        if (all.count(id) != 0) out[id] = all.at(id);
    return out;
}

// The extractor over the memory-image source: the data cut into chunks of
// the given sizes (repeated), each chunk read by new objects restored from the
// cookies the previous chunk saved. Every stream is drained byte by byte and
// committed, the way a decoder reads packets.
class FrameReaderTest : public ReformatterTest {
protected:
    Streams extract(const Bytes& data, const Bytes& ids, const std::vector<size_t>& cuts) {
        Streams got;
        JsValue* etb_state = nullptr;
        JsValue* ex_state = nullptr;
        size_t pos = 0;
        size_t k = 0;
        do {
            size_t len = cuts.empty() ? data.size() : cuts[k++ % cuts.size()];
            if (len > data.size() - pos) len = data.size() - pos;
            ETB_CoreSight_Reformatter etb;
            CoreSight_Stream_Extractor ex;
            if (etb_state != nullptr) {
                etb.load(etb_state);
                ex.owner = plugin;
                ex.load(ex_state);
                JsValue_Free(etb_state);
                JsValue_Free(ex_state);
            }
            etb.init(data.data() + pos, u32(len));
            pos += len;
            char* error = nullptr;
            EXPECT_TRUE(ex.setup(&etb, ids.data(), u8(ids.size()), false, nullptr, plugin, &error));
            gen_free(error);
            int guard = 0;
            while (!ex.all_streams_done()) {
                if (++guard > 1000000) {
                    ADD_FAILURE() << "extraction does not end";
                    break;
                }
                for (u8 id : ids) {
                    for (;;) {
                        const u8 b = ex.next(id, false);
                        if (!ex.has_data(id)) break;
                        got[id].push_back(b);
                        ex.commit(id, false);
                    }
                }
            }
            etb_state = etb.save();
            ex_state = ex.save();
        } while (pos < data.size());
        JsValue_Free(etb_state);
        JsValue_Free(ex_state);
        // Drop the empty streams, as the deframer has none for them.
        for (auto it = got.begin(); it != got.end();) it = it->second.empty() ? got.erase(it) : std::next(it);
        return got;
    }

    // The probe reformatting's frame state, fed the same bytes in pieces of
    // the given size, writing the bytes of one ID.
    static Bytes reformat(const Bytes& data, u8 id, size_t piece) {
        SpoolState s;
        memset(&s, 0, sizeof s);
        spool_reset_state(&s);
        s.itm_id = 0xFF;
        s.alternate_id = 0xFFFFFFFF;
        s.frame_index = 0;  // the data starts at a frame boundary
        Bytes out(data.size() + 16);
        u8* w = out.data();
        u64* t = nullptr;
        i32 room = i32(out.size());
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            ReformatCoreSightFrame(&s, data.data() + at, &w, &t, &room, i32(n), 0, 1, &id);
        }
        out.resize(size_t(w - out.data()));
        return out;
    }

    // Both users and the independent deframer agree with `want`.
    void expectEverywhere(const Bytes& data, const Bytes& ids, const Streams& want, const std::string& what) {
        EXPECT_EQ(only(deframe(data).streams, ids), want) << what << ": the deframer of this test";
        EXPECT_EQ(extract(data, ids, {}), want) << what << ": stream extractor";
        for (u8 id : ids) {
            auto it = want.find(id);
            const Bytes expected = it != want.end() ? it->second : Bytes{};
            EXPECT_EQ(reformat(data, id, 16), expected) << what << ": probe reformatting, ID " << int(id);
            EXPECT_EQ(reformat(data, id, 5), expected) << what << ": probe reformatting in pieces, ID " << int(id);
        }
    }
};

// A frame from its 15 slots and auxiliary byte.
Bytes frame(std::initializer_list<u8> slots, u8 aux) {
    Bytes f(slots);
    f.resize(15, 0);
    f.push_back(aux);
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes range(u8 first, int n, int step = 1) {
    Bytes b;
    for (int i = 0; i < n; i++) b.push_back(u8(first + i * step));
    return b;
}

}  // namespace

// Frames written by hand from the frame format.
TEST_F(FrameReaderTest, HandWrittenFrames) {
    const u8 A = 0x10, B = 0x11, C = 0x2A;
    struct Case {
        const char* what;
        Bytes data;
        Streams want;
    };
    // Two frames: ID A, 13 data bytes and an ID change to B in the last slot
    // (its auxiliary bit as given), then 15 data bytes.
    auto change_in_last_slot = [&](u8 aux) {
        return cat({frame({idByte(A), 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1A,
                           idByte(B)},
                          aux),
                    frame({0x20, 0x22, 0x24, 0x26, 0x28, 0x2A, 0x2C, 0x2E, 0x30, 0x32, 0x34, 0x36, 0x38, 0x3A, 0x3C},
                          0)});
    };
    // Data slots hold even values so that the auxiliary byte alone decides
    // their bit 0.
    const Case cases[] = {
        {"delayed change in the last slot: the old ID gets 13 bytes, the new one the whole next frame",
         change_in_last_slot(0x80), {{A, range(0x02, 13, 2)}, {B, range(0x20, 15, 2)}}},
        {"immediate change in the last slot: the same", change_in_last_slot(0x00),
         {{A, range(0x02, 13, 2)}, {B, range(0x20, 15, 2)}}},
        {"delayed change in slot 12: slot 13 is the old ID's, slot 14 the new one's",
         frame({idByte(A), 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, idByte(B), 0x1A, 0x1C},
               0x40),
         {{A, {0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x1A}}, {B, {0x1C}}}},
        {"delayed change in slot 0 keeps slot 1 with the ID of the previous frame",
         cat({frame({idByte(A), 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C},
                    0),
              frame({idByte(B), 0x40, 0x42, 0x44, 0x46, 0x48, 0x4A, 0x4C, 0x4E, 0x50, 0x52, 0x54, 0x56, 0x58, 0x5A},
                    0x01)}),
         {{A, cat({range(0x02, 14, 2), {0x40}})}, {B, range(0x42, 13, 2)}}},
        {"a delayed change followed at once by an immediate one",
         frame({idByte(A), 0x02, idByte(B), 0x06, idByte(C), 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1A,
                0x1C},
               0x02),
         {{A, {0x02, 0x06}}, {C, range(0x0A, 10, 2)}}},
        {"two delayed changes in a row: the first one's ID gets the byte between them",
         frame({idByte(A), 0x02, idByte(B), 0x06, idByte(C), 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1A,
                0x1C},
               0x06),
         {{A, {0x02, 0x06}}, {B, {0x0A}}, {C, range(0x0C, 9, 2)}}},
        {"auxiliary bits restore bit 0 of even data slots; odd slots are taken as they are",
         frame({idByte(A), 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}, 0xAA),
         {{A, {0x03, 0x05, 0x05, 0x06, 0x07, 0x09, 0x09, 0x0A, 0x0B, 0x0D, 0x0D, 0x0E, 0x0F, 0x11}}}},
        {"bytes before the first ID byte and of IDs without a stream go nowhere",
         frame({0x02, 0x04, idByte(0x33), 0x06, idByte(A), 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1A},
               0),
         {{A, range(0x08, 10, 2)}}},
    };
    for (const Case& c : cases) expectEverywhere(c.data, {A, B, C}, c.want, c.what);
}

// Random frames with 34 IDs, an ID change in any even slot (the last one
// too) with or without delay, several in a frame; cut into chunks at random
// places with cookies in between.
TEST_F(FrameReaderTest, RandomFramesWithManyIdsAgreeWithTheDeframerWholeAndCut) {
    Bytes ids;
    for (u8 id = 0x10; id < 0x10 + CS_MAX_STREAMS; id++) ids.push_back(id);
    for (unsigned seed = 1; seed <= 4; seed++) {
        std::mt19937 rng(seed);
        Bytes data;
        for (int n = 0; n < 600; n++) {
            u8 f[16];
            u8 aux = 0;
            for (int slot = 0; slot < 15; slot++) {
                const bool id_here = slot % 2 == 0 && (rng() % 3 == 0 || (n == 0 && slot == 0));
                if (id_here) {
                    f[slot] = idByte(ids[rng() % ids.size()]);
                } else {
                    f[slot] = u8(rng());
                    if (slot % 2 == 0) f[slot] &= 0xFE;
                }
                if (slot % 2 == 0 && (rng() & 1)) aux |= u8(1 << (slot / 2));
            }
            f[15] = aux;
            data.insert(data.end(), f, f + 16);
        }
        const Streams want = deframe(data).streams;
        ASSERT_EQ(want.size(), ids.size());
        std::vector<size_t> cuts;
        for (int i = 0; i < 50; i++) cuts.push_back(1 + rng() % 97);
        EXPECT_EQ(extract(data, ids, {}), want) << "seed " << seed;
        EXPECT_EQ(extract(data, ids, cuts), want) << "seed " << seed << ", cut";
        for (u8 id : {ids[0], ids[17], ids[33]}) {
            auto it = want.find(id);
            EXPECT_EQ(reformat(data, id, 1 + rng() % 40), it != want.end() ? it->second : Bytes{})
                << "seed " << seed << " ID " << int(id);
        }
    }
}

// ---------------------------------------------------------------------------
// The juno-uname-002 capture: six ETMv4 sources into one on-chip buffer. The
// files are kept (gzip-compressed, with their attribution) beside the ETMv4
// decoder's capture test.

namespace {

const char kCaptureDir[] = TWK_TEST_SOURCE_DIR "/etm4/captures/juno-uname-002/";

Bytes gunzip(const std::string& path) {
    Bytes out;
    FILE* f = popen(("gzip -dc '" + path + "'").c_str(), "r");
    if (f == nullptr) return out;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    if (pclose(f) != 0) out.clear();
    return out;
}

const Bytes& capture() {
    static const Bytes data = gunzip(std::string(kCaptureDir) + "trace.bin.gz");
    return data;
}

// The trace IDs of the six sources (TRCTRACEIDR of device_6 to device_11).
const Bytes kCaptureIds = {0x18, 0x1A, 0x10, 0x12, 0x14, 0x16};

}  // namespace

TEST_F(FrameReaderTest, CaptureWholeAndCutAtEveryFrameBoundaryAndOddOffsets) {
    const Bytes& data = capture();
    ASSERT_EQ(data.size(), 102992u);
    const Streams want = deframe(data).streams;
    // Only the source with ID 0x16 traced anything (ID 0 is the formatter's
    // padding, which no source has).
    ASSERT_EQ(want.at(0x16).size(), 95730u);

    const Streams sources = only(want, kCaptureIds);
    EXPECT_EQ(extract(data, kCaptureIds, {}), sources) << "whole";
    EXPECT_EQ(extract(data, kCaptureIds, {16}), sources) << "cut at every frame boundary";
    EXPECT_EQ(extract(data, kCaptureIds, {7}), sources) << "cut every 7 bytes";
    EXPECT_EQ(extract(data, kCaptureIds, {1, 3, 5, 9, 15, 17, 31, 33, 255, 1023}), sources) << "cut at odd sizes";
    EXPECT_EQ(reformat(data, 0x16, 4096), want.at(0x16)) << "probe reformatting";
}

// The independent decoder's listing of ID 0x16 gives, for every element, the
// buffer position of the packet that made it: a byte this reader gives to ID
// 0x16, or the ID byte that switched to 0x16 just before the packet.
TEST_F(FrameReaderTest, CapturePacketPositionsOfTheReferenceListingAreBytesOfId0x16) {
    const Bytes& data = capture();
    ASSERT_FALSE(data.empty());
    const Bytes listing = gunzip(std::string(kCaptureDir) + "reference-decode-0x16.txt.gz");
    ASSERT_FALSE(listing.empty());
    std::set<size_t> reference;
    const std::string text(listing.begin(), listing.end());
    for (size_t at = text.find("Idx:"); at != std::string::npos; at = text.find("Idx:", at + 4))
        reference.insert(std::strtoul(text.c_str() + at + 4, nullptr, 10));
    ASSERT_EQ(reference.size(), 17637u);

    // Where the extractor found each byte of 0x16: it stops right after the
    // wanted byte, so the byte lay one before the frame index.
    std::set<size_t> ours;
    ETB_CoreSight_Reformatter etb;
    CoreSight_Stream_Extractor ex;
    etb.init(data.data(), u32(data.size()));
    const u8 id = 0x16;
    ASSERT_TRUE(ex.setup(&etb, &id, 1, false, nullptr, plugin, nullptr));
    for (;;) {
        ex.next(id, false);
        if (!ex.has_data(id)) break;
        ours.insert(size_t(ex.frame_offset()) + ex.frame_index() - 1);
        ex.commit(id, false);
    }
    ASSERT_EQ(ours.size(), 95730u);
    const Deframed independent = deframe(data);
    const std::vector<size_t>& positions = independent.positions.at(0x16);
    EXPECT_EQ(ours, std::set<size_t>(positions.begin(), positions.end()));

    size_t at_id_bytes = 0;
    for (size_t p : reference) {
        if (ours.count(p) != 0) continue;
        const bool id_byte = p % 16 % 2 == 0 && p % 16 != 15 && (data[p] & 1) && (data[p] >> 1) == 0x16;
        EXPECT_TRUE(id_byte) << "reference position " << p;
        at_id_bytes++;
    }
    EXPECT_LT(at_id_bytes, reference.size() / 50);
}
