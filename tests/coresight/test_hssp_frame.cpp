// High-speed serial frame source: 32-byte packets with encoded frame starts
// and byte counts, tag bytes and verification counters, packets split across
// chunks and cookies, probe records, trigger headers, flush packets, 16- and
// 56-bit timestamp packets and the packet counts between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresight/hssp_frame_source.h"
#include "coresight/test_probe_cut_support.h"
#include "coresight/test_reformatter_support.h"
#include "formats/json/js_value.h"

using namespace cstest;

namespace {

using Bytes = std::vector<u8>;

Bytes traceFrames(u32 n) {
    Bytes out;
    for (u32 k = 0; k < n; k++) {
        out.push_back(idByte(0x10));
        for (u32 i = 1; i < 15; i++) out.push_back(u8((k * 16 + i) * 2 + 1));
        out.push_back(0);
    }
    return out;
}

// Header of a data packet whose trace bytes start after k header bytes,
// with the frame start at index fs (0 to 15) of its trace bytes.
u8 dataHeader(u32 fs, u32 k) {
    const u32 hi = fs / 4, lo = fs % 4;
    // ((h & 3) + 3 - k) mod 4 == lo
    const u32 low2 = (lo + 1 + k) % 4;
    return u8((hi << 5) | low2);
}

// Full data packets (31 - k trace bytes each) carrying `stream`, frames
// starting at index 0; with a tag and/or verification counters.
std::vector<Bytes> dataPackets(const Bytes& stream, u8 tag = 0, bool verify = false, u32 counter0 = 0) {
    std::vector<Bytes> out;
    const u32 k = (tag != 0) + (verify ? 1 : 0);
    const u32 per = 31 - k;
    u32 counter = counter0;
    for (u32 o = 0; o < stream.size(); o += per) {
        Bytes p(32, 0);
        u32 fs = 0;
        while ((o + fs) % 16 != 0) fs++;
        p[0] = dataHeader(fs, k);
        u32 h = 1;
        if (tag != 0) p[h++] = tag;
        if (verify) p[h++] = u8(counter++ % 251);
        for (u32 j = 0; j < per && o + j < stream.size(); j++) p[h + j] = stream[o + j];
        if (stream.size() - o < per) {
            // A short last packet names its byte count in byte 31.
            p[0] |= 0x04;
            p[31] = u8(stream.size() - o + k);
        }
        out.push_back(p);
    }
    return out;
}

Bytes ts16(std::initializer_list<u16> deltas) {
    Bytes p(32, 0);
    p[0] = 0x83;
    u32 i = 0;
    for (u16 d : deltas) {
        p[2 * i + 1] = u8(d >> 8);
        p[2 * i + 2] = u8(d);
        i++;
    }
    p[31] = u8(i);
    return p;
}

Bytes ts56(std::initializer_list<u64> values) {
    Bytes p(32, 0);
    p[0] = 0x84;
    u32 i = 0;
    for (u64 v : values) {
        for (u32 b = 0; b < 7; b++) p[7 * i + 3 + b] = u8(v >> (8 * (6 - b)));
        i++;
    }
    p[31] = u8(i);
    return p;
}

Bytes record(std::initializer_list<u8> r) {
    Bytes p(32, 0);
    p[0] = 0x80;
    u32 i = 4;
    for (u8 b : r) p[i++] = b;
    return p;
}

Bytes join(const std::vector<Bytes>& packets) {
    Bytes out;
    for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Bytes> split(const Bytes& s) {
    std::vector<Bytes> out;
    for (size_t o = 0; o + 16 <= s.size(); o += 16) out.emplace_back(s.begin() + long(o), s.begin() + long(o) + 16);
    return out;
}

class HsspFrameTest : public ReformatterTest {
protected:
    void SetUp() override {
        ReformatterTest::SetUp();
        src = new HSST_CoreSight_Reformatter(plugin);
    }
    void TearDown() override {
        delete src;
        ReformatterTest::TearDown();
    }
    void feed(HSST_CoreSight_Reformatter* s, const u8* d, u32 n, bool probe_ts = false, bool verify = false) {
        s->init(d, n, probe_ts, false, plugin, verify, nullptr);
    }
    std::vector<Bytes> frames(HSST_CoreSight_Reformatter* s, std::vector<std::vector<u64>>* deltas = nullptr) {
        std::vector<Bytes> out;
        for (;;) {
            const u8* f = nullptr;
            u64* ts = nullptr;
            u32 pos = 0;
            s->GetNextCoresightFrame(&f, &ts, &pos);
            if (f == nullptr) break;
            out.emplace_back(f, f + 16);
            if (deltas != nullptr) deltas->emplace_back(ts, ts + 16);
        }
        return out;
    }
    int reported(const std::string& text) {
        int n = 0;
        for (const std::string& l : lines()) n += l == text;
        return n;
    }

    HSST_CoreSight_Reformatter* src = nullptr;
};

TEST_F(HsspFrameTest, FramesAcrossPacketsChunksAndCookies) {
    const Bytes fr = traceFrames(8);
    const Bytes all = join(dataPackets(fr));
    feed(src, all.data(), u32(all.size()));
    EXPECT_EQ(frames(src), split(fr));

    // A chunk ending 20 bytes into a packet holds them; the next chunk
    // supplies the other 12 first. The held bytes also travel in a cookie.
    for (u32 cut : {20u, 32u + 20, 64u + 31, 96u + 1}) {
        HSST_CoreSight_Reformatter a(plugin);
        feed(&a, all.data(), cut);
        std::vector<Bytes> got = frames(&a);
        EXPECT_EQ(a.held_count, cut % 32) << cut;
        JsValue* cookie = a.save();
        HSST_CoreSight_Reformatter b(plugin);
        b.load(cookie);
        JsValue_Free(cookie);
        EXPECT_EQ(b.held_count, cut % 32);
        feed(&b, all.data() + cut, u32(all.size() - cut));
        std::vector<Bytes> rest = frames(&b);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, split(fr)) << "cut " << cut;
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(HsspFrameTest, ByteCountsFrameStartsTagsAndCounters) {
    struct Case {
        Bytes packet;
        u8 tag;
        bool verify;
        u8 frame_start_bit;
        u32 bytes;          // trace bytes taken into the ring
        bool frame_start;  // the first frame start was found
    } cases[] = {
        // Header 0x04, byte 31 = 10: ten bytes; with the frame-start bit Off
        // no frame start.
        {[] { Bytes p(32, 0); p[0] = 0x04; p[31] = 10; return p; }(), 0, false, 0, 0, false},
        // The same with the bit On and header bit 4 clear: frame start 3.
        {[] { Bytes p(32, 0); p[0] = 0x04; p[31] = 10; return p; }(), 0, false, 1, 7, true},
        // ...and with header bit 4 set: none.
        {[] { Bytes p(32, 0); p[0] = 0x14; p[31] = 10; return p; }(), 0, false, 1, 0, false},
        // Tag 'S': a packet of source 'M' carries nothing.
        {[] { Bytes p(32, 0); p[0] = dataHeader(0, 1); p[1] = 'M'; return p; }(), 'S', false, 0, 0, false},
        {[] { Bytes p(32, 0); p[0] = dataHeader(0, 1); p[1] = 'S'; return p; }(), 'S', false, 0, 30, true},
        // Tag and verification: k = 2, 29 bytes.
        {[] { Bytes p(32, 0); p[0] = dataHeader(4, 2); p[1] = 'S'; p[2] = 7; return p; }(), 'S', true, 0, 25, true},
        // A count beyond the packet is refused.
        {[] { Bytes p(32, 0); p[0] = 0x04; p[31] = 40; return p; }(), 0, false, 0, 0, false},
        {[] { Bytes p(32, 0); p[0] = 0x04 | dataHeader(0, 1); p[1] = 'S'; p[31] = 32; return p; }(), 'S', false, 0,
         0, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        src->reset();
        plugin->hsst_tag_byte = c.tag;
        plugin->hsst_frame_start_bit = c.frame_start_bit;
        feed(src, c.packet.data(), 32, false, c.verify);
        src->extract_frame();
        EXPECT_EQ(src->cur_frame_size, c.bytes) << "case " << i;
        EXPECT_EQ(src->found_frame_start != 0, c.frame_start) << "case " << i;
        i++;
    }
    EXPECT_EQ(reported("Invalid HSST packet. More than 31 bytes in packet."), 2);
    EXPECT_EQ(int(lines().size()), 6);
}

TEST_F(HsspFrameTest, VerificationCounterWithTag) {
    plugin->hsst_tag_byte = 'S';
    const Bytes fr = traceFrames(4);
    Bytes all = join(dataPackets(fr, 'S', true, 249));
    feed(src, all.data(), u32(all.size()), false, true);
    EXPECT_EQ(frames(src), split(fr));
    EXPECT_TRUE(lines().empty());
    // A gap in the counters (byte 2) is reported.
    src->reset();
    all[32 + 2] = 9;
    feed(src, all.data(), u32(all.size()), false, true);
    frames(src);
    EXPECT_EQ(reported("QTP_CoreSight_Reformatter::verify_packet() error. Verification counter mismatch"), 2);
}

TEST_F(HsspFrameTest, HeadersOutsideTheDataRange) {
    const Bytes fr = traceFrames(2);
    std::vector<Bytes> dp = dataPackets(fr);
    Bytes trig = dp[0];
    trig[0] |= 0x08;  // a data packet that is also a trigger
    Bytes bad_flush(32, 0);
    bad_flush[0] = 0xC0;
    const u8 flush_bytes[7] = {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
    for (int i = 0; i < 7; i++) bad_flush[1 + i] = flush_bytes[i];
    Bytes good_flush = bad_flush;
    good_flush[7] = 0;
    Bytes odd(32, 0);
    odd[0] = 0x88;  // bit 7 set: no trigger, and an unknown header
    std::vector<Bytes> packets = {trig, good_flush, bad_flush, odd, record({0x02, 0, 0, 5, 0, 0, 0, 9}), dp[1]};
    Bytes all = join(packets);
    feed(src, all.data(), u32(all.size()));
    EXPECT_EQ(frames(src), split(fr));
    EXPECT_EQ(reported("Invalid HSST Flush After Trigger packet."), 1);
    EXPECT_EQ(reported("Unexpected packet header 0x88"), 1);
    // One trigger (the 0x08 header, not 0x88), and the record delivered.
    EXPECT_EQ(std::count(plugin->calls.begin(), plugin->calls.end(), "probeTrigger"), 1);
    EXPECT_EQ(std::count(plugin->calls.begin(), plugin->calls.end(), "statusChangedEx 5 9"), 1);
}

TEST_F(HsspFrameTest, TimestampPackets) {
    // 15 packets, then a 0x83 packet with 15 deltas from bytes 1 to 30.
    const Bytes fr = traceFrames(29);  // 464 bytes: 15 packets of 31 bytes
    std::vector<Bytes> packets = dataPackets(fr);
    ASSERT_EQ(packets.size(), 15u);
    Bytes t = ts16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x100, 0x1234, 0xFFFF});
    packets.push_back(t);
    Bytes all = join(packets);
    feed(src, all.data(), u32(all.size()), true);
    std::vector<std::vector<u64>> d;
    EXPECT_EQ(frames(src, &d), split(fr));
    // Packet i's first byte is stream byte 31 i.
    const u64 expect[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x100, 0x1234, 0xFFFF};
    for (u32 i = 0; i < 15; i++) EXPECT_EQ(d[31 * i / 16][31 * i % 16], expect[i]) << i;
    EXPECT_TRUE(lines().empty());
}

TEST_F(HsspFrameTest, FiftySixBitValuesAndCountChecks) {
    const Bytes fr = traceFrames(3);  // 48 bytes: 2 packets
    std::vector<Bytes> dp = dataPackets(fr);
    Bytes too_many = ts56({1});
    too_many[31] = 5;  // values beyond the packet's bytes
    Bytes bad_count = ts16({});
    bad_count[31] = 16;
    std::vector<Bytes> packets = {dp[0], dp[1], too_many, bad_count, ts56({0x12345678901234ull, 77})};
    Bytes all = join(packets);
    feed(src, all.data(), u32(all.size()), true);
    std::vector<std::vector<u64>> d;
    EXPECT_EQ(frames(src, &d), split(fr));
    EXPECT_EQ(d[0][0], 0x12345678901234ull);
    EXPECT_EQ(d[1][31 - 16], 77u);
    EXPECT_EQ(reported("Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x5"), 1);
    EXPECT_EQ(reported("Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x10"), 1);
}

// Cut anywhere, with the held packet in the saved state, the capture reads
// as it does whole, with its timestamps and probe records.
TEST_F(HsspFrameTest, CutAtEveryByteOffset) {
    const std::vector<Bytes> data = dataPackets(traceFrames(8));
    std::vector<Bytes> packets;
    u16 delta = 1;
    for (size_t i = 0; i < data.size(); i += 2) {
        packets.push_back(data[i]);
        if (i + 1 < data.size()) packets.push_back(data[i + 1]);
        if (i == 2) packets.push_back(record({0x03, 0, 0, 5, 0, 0, 0, 9}));
        // One delta per packet since the previous timestamp packet.
        Bytes t(32, 0);
        t[0] = 0x83;
        u32 count = 0;
        for (size_t k = packets.size(); k-- > 0 && packets[k][0] != 0x83;) count++;
        for (u32 k = 0; k < count; k++, delta++) {
            t[2 * k + 1] = u8(delta >> 8);
            t[2 * k + 2] = u8(delta);
        }
        t[31] = u8(count);
        packets.push_back(t);
    }
    for (bool probe_ts : {false, true}) {
        SCOPED_TRACE(probe_ts ? "probe timestamps" : "no probe timestamps");
        expectSameAtEveryCut<HSST_CoreSight_Reformatter>(plugin, join(packets), probe_ts);
    }
    EXPECT_EQ(reported("Protocol Error"), 0);
}

// Fifteen full data packets, the most one timestamp packet can serve, fill
// the ring up to their timestamp packet: it is taken, and every byte gets its
// time.
TEST_F(HsspFrameTest, FifteenFullPacketsPerTimestampPacket) {
    const std::vector<Bytes> data = dataPackets(traceFrames(60));
    std::vector<Bytes> packets;
    for (size_t i = 0; i + 15 <= data.size(); i += 15) {
        packets.insert(packets.end(), data.begin() + long(i), data.begin() + long(i) + 15);
        packets.push_back(ts16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    }
    const Bytes all = join(packets);
    feed(src, all.data(), u32(all.size()), true);
    std::vector<std::vector<u64>> deltas;
    const std::vector<Bytes> got = frames(src, &deltas);
    EXPECT_TRUE(lines().empty());
    const size_t bytes = (packets.size() / 16) * 15 * 31;
    ASSERT_EQ(got.size(), bytes / 16);
    const std::vector<Bytes> sent = split(traceFrames(60));
    EXPECT_EQ(got, std::vector<Bytes>(sent.begin(), sent.begin() + long(got.size())));
    // Each packet's first byte carries its delta: 1 to 15, packet after packet.
    u64 sum = 0;
    for (const auto& d : deltas)
        for (u64 v : d) sum += v;
    u64 want = 0;
    for (size_t b = 0; b < got.size() * 16; b++)
        if (b % 31 == 0) want += b / 31 % 15 + 1;
    EXPECT_EQ(sum, want);
}

TEST_F(HsspFrameTest, SixteenthPacketWithoutTimestamp) {
    struct Case {
        bool flush_last;
        int reports;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& c : cases) {
        src->reset();
        clearOutput(*plugin);
        // 15 packets without a timestamp packet (records carry no bytes),
        // then a sixteenth.
        std::vector<Bytes> packets(15, record({0x03, 0, 0, 1, 0, 0, 0, 1}));
        Bytes last(32, 0);
        if (c.flush_last) {
            last[0] = 0xC0;
            const u8 fb[7] = {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
            for (int i = 0; i < 7; i++) last[1 + i] = fb[i];
        } else {
            last = record({0x03, 0, 0, 1, 0, 0, 0, 1});
        }
        packets.push_back(last);
        Bytes all = join(packets);
        feed(src, all.data(), u32(all.size()), true);
        frames(src);
        EXPECT_EQ(reported("Too many packets without a timestamp."), c.reports) << c.flush_last;
    }
}

TEST_F(HsspFrameTest, CookieWithBadHeldCount) {
    JsValue* cookie = src->save();
    JsValue_ObjSet(cookie, "hsst_buf_count", JsValue_NewInt64(40));
    HSST_CoreSight_Reformatter b(plugin);
    b.load(cookie);
    EXPECT_EQ(b.held_count, 0u);
    // A count whose bytes are missing holds nothing either.
    JsValue_ObjSet(cookie, "hsst_buf_count", JsValue_NewInt64(5));
    b.load(cookie);
    EXPECT_EQ(b.held_count, 0u);
    JsValue_Free(cookie);
}

}  // namespace
