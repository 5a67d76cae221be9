// Probe frame source, parallel-port format: frames cut out of 8-byte packets
// (frame starts, partial packets, flush markers, verification counters),
// probe timestamps turned into per-byte deltas (7-bit groups, 56-bit values,
// absolute timestamps and their checks), probe records delivered when the
// reader leaves their frame, resynchronisation, chunk boundaries and cookies,
// and a stream that never brings its timestamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "coresight/probe_frame_source.h"
#include "coresight/stream_extractor.h"
#include "coresight/test_probe_cut_support.h"
#include "coresight/test_reformatter_support.h"
#include "formats/json/js_value.h"

using namespace cstest;

namespace {

using Bytes = std::vector<u8>;
constexpr u8 ID = 0x10;

// n formatter frames for trace ID 0x10: byte 0 the ID, odd bytes and even
// bytes (bit 0 clear) counting up so that every frame differs.
Bytes traceFrames(u32 n) {
    Bytes out;
    for (u32 k = 0; k < n; k++) {
        out.push_back(idByte(ID));
        for (u32 i = 1; i < 15; i++) out.push_back(u8((k * 16 + i) * 2));
        out.push_back(0);
    }
    return out;
}

// Data packets (type 10) carrying `stream`, whose first formatter frame
// begins at stream index `first`; each packet names the first frame boundary
// among its bytes. per_packet is 7, or 6 with a verification counter
// (counting up from counter0).
std::vector<Bytes> dataPackets(const Bytes& stream, u32 first = 0, u32 per_packet = 7, u32 counter0 = 0) {
    std::vector<Bytes> out;
    u32 counter = counter0;
    for (u32 o = 0; o < stream.size(); o += per_packet) {
        Bytes p(8, 0);
        u8 fs = 15;
        for (u32 j = 0; j < per_packet && o + j < stream.size(); j++)
            if (o + j >= first && (o + j - first) % 16 == 0) {
                fs = u8(j);
                break;
            }
        p[0] = u8(0xA0 | fs);
        for (u32 j = 0; j < per_packet && o + j < stream.size(); j++) p[1 + j] = stream[o + j];
        if (per_packet == 6) p[7] = u8(counter++ % 251);
        out.push_back(p);
    }
    return out;
}

// Timestamp packet with up to eight 7-bit deltas, oldest first.
Bytes ts7(std::initializer_list<u64> deltas) {
    u64 v = 0;
    u32 k = 0;
    for (u64 d : deltas) v |= (d & 0x7F) << (7 * k++);
    Bytes p(8, 0);
    p[0] = u8(0x30 | (k - 1));
    for (int i = 0; i < 7; i++) p[1 + i] = u8(v >> (8 * (6 - i)));
    return p;
}

Bytes ts56(u64 value) {
    Bytes p(8, 0);
    p[0] = 0x38;
    for (int i = 0; i < 7; i++) p[1 + i] = u8(value >> (8 * (6 - i)));
    return p;
}

// A probe record as a type-9 packet.
Bytes rec(u8 type, std::initializer_list<u8> rest = {}) {
    Bytes p(8, 0);
    p[0] = u8(0x90 | type);
    u32 i = 1;
    for (u8 b : rest) p[i++] = b;
    return p;
}

Bytes absRecord(u64 value) {
    Bytes p = rec(6);
    for (int i = 0; i < 7; i++) p[1 + i] = u8(value >> (8 * (6 - i)));
    return p;
}

Bytes join(const std::vector<Bytes>& packets) {
    Bytes out;
    for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ProbeFrameTest : public ReformatterTest {
protected:
    void SetUp() override {
        ReformatterTest::SetUp();
        src = new Parallel_CoreSight_Reformatter(plugin);
    }
    void TearDown() override {
        delete src;
        ReformatterTest::TearDown();
    }
    void feed(const Bytes& chunk, bool probe_ts = false, bool absolute = false, bool verify = false) {
        held = chunk;
        src->init(held.data(), u32(held.size()), probe_ts, absolute, plugin, verify, &extractor);
    }
    // Every frame the chunk yields.
    std::vector<Bytes> frames(std::vector<std::vector<u64>>* deltas = nullptr) {
        std::vector<Bytes> out;
        for (;;) {
            const u8* f = nullptr;
            u64* ts = nullptr;
            u32 pos = 0;
            src->GetNextCoresightFrame(&f, &ts, &pos);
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
    // The first frame another source makes of a chunk (empty for none).
    Bytes firstFrame(Parallel_CoreSight_Reformatter& b, const Bytes& chunk) {
        b.init(chunk.data(), u32(chunk.size()), false, false, plugin, false, &extractor);
        const u8* f = nullptr;
        u64* ts = nullptr;
        u32 pos = 0;
        b.GetNextCoresightFrame(&f, &ts, &pos);
        return f != nullptr ? Bytes(f, f + 16) : Bytes{};
    }
    static std::vector<Bytes> split(const Bytes& s) {
        std::vector<Bytes> out;
        for (size_t o = 0; o + 16 <= s.size(); o += 16) out.emplace_back(s.begin() + long(o), s.begin() + long(o) + 16);
        return out;
    }

    Parallel_CoreSight_Reformatter* src = nullptr;
    CoreSight_Stream_Extractor extractor;
    Bytes held;
};

TEST_F(ProbeFrameTest, FramesFromDataPacketsAfterTheFirstFrameStart) {
    // Five bytes of a frame whose start was not captured come first.
    Bytes stream = {1, 2, 3, 4, 5};
    const Bytes frames_in = traceFrames(5);
    stream.insert(stream.end(), frames_in.begin(), frames_in.end());
    feed(join(dataPackets(stream, 5)));
    EXPECT_EQ(frames(), split(frames_in));
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeFrameTest, ChunkBoundariesAndCookiesKeepTheRing) {
    const Bytes frames_in = traceFrames(9);
    const Bytes all = join(dataPackets(frames_in));
    // Reference: one chunk.
    feed(all);
    const std::vector<Bytes> whole = frames();

    // Chunks cut at packet boundaries that fall inside frames; the state is
    // carried through a cookie between each pair of chunks.
    for (u32 cut : {8u, 24u, 56u, 96u}) {
        Parallel_CoreSight_Reformatter a(plugin);
        a.init(all.data(), cut, false, false, plugin, false, &extractor);
        std::vector<Bytes> got;
        const u8* f = nullptr;
        u64* ts = nullptr;
        u32 pos = 0;
        for (a.GetNextCoresightFrame(&f, &ts, &pos); f != nullptr; a.GetNextCoresightFrame(&f, &ts, &pos))
            got.emplace_back(f, f + 16);
        JsValue* cookie = a.save();
        Parallel_CoreSight_Reformatter b(plugin);
        b.load(cookie);
        JsValue_Free(cookie);
        b.init(all.data() + cut, u32(all.size() - cut), false, false, plugin, false, &extractor);
        for (b.GetNextCoresightFrame(&f, &ts, &pos); f != nullptr; b.GetNextCoresightFrame(&f, &ts, &pos))
            got.emplace_back(f, f + 16);
        EXPECT_EQ(got, whole) << "cut " << cut;
    }
    EXPECT_EQ(whole, split(frames_in));
}

// A chunk that ends inside a packet holds its beginning (also through the
// saved state) instead of dropping it: cut anywhere, the capture reads as it
// does whole, with its timestamps and probe records.
TEST_F(ProbeFrameTest, CutAtEveryByteOffset) {
    const std::vector<Bytes> data = dataPackets(traceFrames(6));
    for (bool probe_ts : {false, true}) {
        std::vector<Bytes> packets;
        for (size_t i = 0; i < data.size(); i += 3) {
            u64 n = 0;
            for (size_t k = i; k < i + 3 && k < data.size(); k++, n++) packets.push_back(data[k]);
            if (i == 6) {
                packets.push_back(rec(3, {0, 0, 5, 0, 0, 0, 9}));
                n++;
            }
            std::vector<u64> deltas;
            for (u64 k = 0; k < n; k++) deltas.push_back(10 * i + k + 1);
            Bytes t = ts7({});
            u64 v = 0;
            for (u64 k = 0; k < n; k++) v |= (deltas[k] & 0x7F) << (7 * k);
            t[0] = u8(0x30 | (n - 1));
            for (int b = 0; b < 7; b++) t[1 + b] = u8(v >> (8 * (6 - b)));
            packets.push_back(t);
        }
        SCOPED_TRACE(probe_ts ? "probe timestamps" : "no probe timestamps");
        expectSameAtEveryCut<Parallel_CoreSight_Reformatter>(plugin, join(packets), probe_ts);
    }
    EXPECT_EQ(reported("Protocol Error"), 0);
}

TEST_F(ProbeFrameTest, PartialPacketsAndFlushMarkers) {
    const Bytes fr = traceFrames(2);
    std::vector<Bytes> packets = dataPackets(Bytes(fr.begin(), fr.begin() + 14));
    // The last two bytes of frame 0 and three of frame 1 in partial packets.
    packets.push_back({0xB0 | 15, fr[14], fr[15], 0, 0, 0, 0, 2});
    packets.push_back({0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x55, 0x00});  // flush marker
    packets.push_back({0xB0 | 0, fr[16], fr[17], fr[18], 0, 0, 0, 3});
    // Partial-data packet with frame start 1 and no bytes: carries nothing.
    packets.push_back({0xC1, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x55, 0x00});
    std::vector<Bytes> rest = dataPackets(Bytes(fr.begin() + 19, fr.end()), 99);
    packets.insert(packets.end(), rest.begin(), rest.end());
    // A count naming more bytes than the packet holds is refused.
    packets.push_back({0xB0 | 15, 1, 2, 3, 4, 5, 6, 7});
    feed(join(packets));
    EXPECT_EQ(frames(), split(fr));
    EXPECT_EQ(reported("Invalid byte count 7 in partial data packet in QTP_CoreSight_Reformatter::extract_frame()"),
              1);
}

TEST_F(ProbeFrameTest, UnexpectedPacketTypeAndMisalignedFrameStart) {
    std::vector<Bytes> packets = dataPackets(traceFrames(1));
    packets.push_back({0x50, 0, 0, 0, 0, 0, 0, 0});
    // Frame start at index 3 although the ring is at a frame boundary + 2.
    packets.push_back({0xA3, 1, 2, 3, 4, 5, 6, 7});
    feed(join(packets));
    frames();
    EXPECT_EQ(reported("Unexpected packet type 0x5 in QTP_CoreSight_Reformatter::extract_frame()"), 1);
    EXPECT_EQ(reported("Misaligned frame start in QTP_CoreSight_Reformatter::extract_bytes()"), 1);
    EXPECT_EQ(std::count(plugin->calls.begin(), plugin->calls.end(), "protocolError"), 1);
    // The ring was dropped: a new frame start is needed.
    EXPECT_EQ(src->cur_frame_size, 0u);
    EXPECT_EQ(src->found_frame_start, 0);
}

TEST_F(ProbeFrameTest, VerificationCounters) {
    struct Case {
        std::vector<u32> counters;
        int mismatches;
    } cases[] = {
        {{249, 250, 0, 1}, 0},
        {{250, 1}, 1},
        {{5, 5, 6}, 1},
        {{17}, 0},  // the first counter after a resynchronisation never reports
    };
    for (const Case& c : cases) {
        src->reset();
        clearOutput(*plugin);
        for (u32 v : c.counters) src->verify_packet(v);
        EXPECT_EQ(reported("QTP_CoreSight_Reformatter::verify_packet() error. Verification counter mismatch"),
                  c.mismatches);
    }
    // Through the packet stream: six bytes per packet and the counter.
    src->reset();
    clearOutput(*plugin);
    const Bytes fr = traceFrames(3);
    feed(join(dataPackets(fr, 0, 6, 248)), false, false, true);
    EXPECT_EQ(frames(), split(fr));
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeFrameTest, SevenBitDeltasGoToTheFirstByteOfEachPacket) {
    const Bytes fr = traceFrames(2);
    std::vector<Bytes> dp = dataPackets(fr);  // 5 packets: bytes 0, 7, 14, 21, 28
    std::vector<Bytes> packets = {dp[0], dp[1], dp[2], ts7({5, 9, 100}), dp[3], dp[4], ts7({1, 2})};
    // Byte 0 of a 0x32 packet: three deltas, the least significant group first.
    EXPECT_EQ(packets[3][0], 0x32);
    feed(join(packets), true);
    std::vector<std::vector<u64>> d;
    EXPECT_EQ(frames(&d), split(fr));
    ASSERT_EQ(d.size(), 2u);
    std::vector<u64> f0(16, 0), f1(16, 0);
    f0[0] = 5;
    f0[7] = 9;
    f0[14] = 100;
    f1[21 - 16] = 1;
    f1[28 - 16] = 2;
    EXPECT_EQ(d[0], f0);
    EXPECT_EQ(d[1], f1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeFrameTest, TimestampsSummedByTheExtractor) {
    const Bytes fr = traceFrames(2);
    std::vector<Bytes> dp = dataPackets(fr);
    // A 56-bit delta for a single packet, then 7-bit deltas.
    std::vector<Bytes> packets = {dp[0], ts56(1000), dp[1], dp[2], ts7({3, 4}), dp[3], dp[4], ts7({10, 20})};
    feed(join(packets), true);
    const u8 ids[1] = {ID};
    char* error = nullptr;
    ASSERT_TRUE(extractor.setup(src, ids, 1, true, nullptr, plugin, &error));
    std::vector<u64> times;
    while (extractor.has_data(ID)) {
        extractor.next(ID, false);
        if (!extractor.has_data(ID)) break;
        times.push_back(extractor.current_timestamp(ID));
        extractor.commit(ID, false);
    }
    // The stream holds the 14 data bytes of each frame; the time before a
    // byte includes the delta of the packet that carried it.
    ASSERT_GE(times.size(), 28u);
    // Stream byte k of frame 0 is frame byte k + 1; the delta of the ID byte
    // (frame byte 0) passes to the next stream byte.
    EXPECT_EQ(times[0], 1000u);
    EXPECT_EQ(times[5], 1000u);
    EXPECT_EQ(times[6], 1003u);   // frame byte 7: packet 1
    EXPECT_EQ(times[13], 1007u);  // frame byte 14: packet 2
    EXPECT_EQ(times[17], 1007u);
    EXPECT_EQ(times[18], 1017u);  // frame 1 byte 5 (byte 21): packet 3
    EXPECT_EQ(times[27], 1037u);  // every delta counted
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeFrameTest, PacketCountsBetweenTimestamps) {
    const Bytes fr = traceFrames(12);
    std::vector<Bytes> dp = dataPackets(fr);
    // Eight data packets and a flush marker are fine; the ninth data packet
    // reports and so does the tenth.
    std::vector<Bytes> packets(dp.begin(), dp.begin() + 8);
    packets.insert(packets.begin() + 3, Bytes{0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x00});
    packets.push_back(ts7({1, 1, 1, 1, 1, 1, 1, 1}));
    packets.insert(packets.end(), dp.begin() + 8, dp.begin() + 18);
    packets.push_back(ts7({1, 1, 1, 1, 1, 1, 1, 1}));
    feed(join(packets), true);
    frames();
    EXPECT_EQ(reported("Too many packets without a timestamp."), 2);
    // The bytes of the two extra packets never got their time.
    EXPECT_EQ(reported("tstamp_write_offset (112) != frame_write_offset (126) in "
                       "QTP_CoreSight_Reformatter::extract_timestamp()"),
              1);
    EXPECT_EQ(int(lines().size()), 9);  // three reports (event, title, text)
}

TEST_F(ProbeFrameTest, StreamWithoutTimestampsNeverOverflowsTheRing) {
    // Probe timestamps are expected but never come: the ring must not grow
    // beyond its 512 bytes; frames still come out, without time.
    const Bytes fr = traceFrames(64);
    feed(join(dataPackets(fr)), true);
    std::vector<std::vector<u64>> d;
    const std::vector<Bytes> got = frames(&d);
    EXPECT_GE(got.size(), 30u);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], split(fr)[i]) << i;
    for (const auto& ts : d)
        for (u64 v : ts) EXPECT_EQ(v, 0u);
    EXPECT_LT(src->cur_frame_size, QTP_RING_BYTES);
    EXPECT_GT(reported("Too many packets without a timestamp."), 0);
}

TEST_F(ProbeFrameTest, AbsoluteTimestamps) {
    const Bytes fr = traceFrames(3);
    std::vector<Bytes> dp = dataPackets(fr);
    // Before the first absolute timestamp every packet is skipped (its
    // bytes never reach the ring); the absolute value becomes the time of
    // the first byte after it.
    std::vector<Bytes> packets = {dp[0], ts7({9}), absRecord(5000), dp[1], dp[2], dp[3], ts7({7, 1, 2, 3})};
    // A second absolute timestamp that agrees with the accumulated time,
    // then one that does not.
    packets.push_back(absRecord(5006));
    packets.push_back(dp[4]);
    packets.push_back(ts7({0, 4}));
    packets.push_back(absRecord(9999));
    packets.push_back(dp[5]);
    packets.push_back(ts7({0, 1}));
    Bytes stream(fr.begin() + 7, fr.end());
    feed(join(packets), true, true);
    std::vector<std::vector<u64>> d;
    std::vector<Bytes> got = frames(&d);
    ASSERT_GE(got.size(), 1u);
    // dp[0] was skipped, so the first frame start is the one in dp[2] (byte 16).
    EXPECT_EQ(got[0], split(fr)[1]);
    // The record's own delta (7) is skipped; dp[1] (discarded before the
    // frame start) and dp[2] bring 1 and 2.
    EXPECT_EQ(d[0][0], 5003u);
    EXPECT_EQ(d[0][5], 3u);  // byte 21, dp[3]
    EXPECT_EQ(reported("Full timestamps mismatch in QTP_CoreSight_Reformatter::extract_timestamp(). Previous abs "
                       "time 0x0x138e + deltas 0x0x4 = 0x0x1392 != New abs time 0x0x270f"),
              1);
    EXPECT_EQ(int(lines().size()), 3);  // that one report only
}

TEST_F(ProbeFrameTest, RecordsDeliveredWhenTheirFrameIsLeft) {
    const Bytes fr = traceFrames(4);
    std::vector<Bytes> dp = dataPackets(fr);
    // Status record after 21 bytes (in frame 1); trigger packet (type 14)
    // carrying bytes 28-34 (queued at 28, frame 1).
    std::vector<Bytes> packets = {dp[0], dp[1], dp[2], rec(2, {0, 0, 3, 0, 0, 0x12, 0x34}), dp[3]};
    Bytes trig = dp[4];
    trig[0] = u8(0xE0 | (trig[0] & 0x0F));
    packets.push_back(trig);
    packets.insert(packets.end(), dp.begin() + 5, dp.end());
    feed(join(packets));
    const u8* f = nullptr;
    u64* ts = nullptr;
    u32 pos = 0;
    src->GetNextCoresightFrame(&f, &ts, &pos);  // frame 0
    src->GetNextCoresightFrame(&f, &ts, &pos);  // frame 1
    EXPECT_TRUE(plugin->calls.empty());
    const std::vector<std::string> delivered = {"statusChangedEx 3 4660", "regInfo 3 4660", "probeTrigger"};
    // Waiting at the end of a chunk, they come back from the cookie as they
    // were: the mark of the trigger packet as a trigger (it used to come
    // back as a status record).
    JsValue* cookie = src->save();
    Parallel_CoreSight_Reformatter b(plugin);
    ASSERT_TRUE(b.load(cookie)) << b.load_error;
    JsValue_Free(cookie);
    b.deliverPending(0, true);
    EXPECT_EQ(plugin->calls, delivered);
    plugin->calls.clear();
    src->GetNextCoresightFrame(&f, &ts, &pos);  // leaving frame 1
    EXPECT_EQ(plugin->calls, delivered);
    EXPECT_TRUE(src->pending.empty());
}

TEST_F(ProbeFrameTest, InjectedDiscontinuityStopsTheExtractorAtItsFrame) {
    const Bytes fr = traceFrames(4);
    std::vector<Bytes> dp = dataPackets(fr);
    std::vector<Bytes> packets = {dp[0], dp[1], dp[2], rec(4, {0, 11}), dp[3]};
    packets.insert(packets.end(), dp.begin() + 4, dp.end());
    feed(join(packets));
    const u8 ids[1] = {ID};
    char* error = nullptr;
    ASSERT_TRUE(extractor.setup(src, ids, 1, false, nullptr, plugin, &error));
    u32 taken = 0;
    while (!extractor.stop) {
        extractor.next(ID, false);
        // A byte whose extraction raised the stop is still delivered.
        if (!extractor.stop && !extractor.has_data(ID)) break;
        taken++;
        extractor.commit(ID, false);
    }
    // The record arrived before ring byte 21 (frame 1, byte 5): it is
    // delivered once byte 20 was read, i.e. after the 14 data bytes of frame
    // 0 and bytes 1-4 of frame 1; the stop holds back everything after.
    EXPECT_EQ(extractor.stop, 1);
    EXPECT_EQ(taken, 18u);
}

// Records crowded before a frame, more of them than a cookie keeps
// (PENDING_RECORDS_COOKIE_MAX), fill outputs of 4,096 packets: each decode
// reads the stream as a decoder does until the output is full, and a fresh
// source and extractor that know only what it saved go on with the rest of
// the capture. Every record is delivered once and in order, and the stream
// bytes are those of the capture without the records, each read once. (The
// records were all delivered at once, the output overrunning; and all of
// them waited in the source for their frame, so that a cookie could keep
// only the first 65,536.)
TEST_F(ProbeFrameTest, CrowdedRecordsAllGoOnFromTheCookie) {
    plugin->setBufferSize(4096 * sizeof(TS_Packet));
    plugin->createPacketRing(false);
    const u32 kRecords = 70000;
    const Bytes fr = traceFrames(4);
    std::vector<Bytes> packets;
    for (u32 i = 0; i < kRecords; i++) packets.push_back(rec(4, {0, 9, 0, u8(i >> 24), u8(i >> 16), u8(i >> 8), u8(i)}));
    const std::vector<Bytes> dp = dataPackets(fr);
    packets.insert(packets.end(), dp.begin(), dp.end());
    const Bytes capture = join(packets), clean = join(dp);
    const u8 ids[1] = {ID};
    // Decodes of `raw` as described; the stream bytes read, the texts said.
    const auto decode = [&](const Bytes& raw, std::vector<std::string>* said) {
        Bytes bytes;
        JsValue* source_state = nullptr;
        JsValue* extractor_state = nullptr;
        size_t from = 0;
        for (int decodes = 0; decodes < 100; decodes++) {
            clearOutput(*plugin);
            Parallel_CoreSight_Reformatter source(plugin);
            CoreSight_Stream_Extractor ex;
            EXPECT_TRUE(source.load(source_state)) << source.load_error;
            EXPECT_TRUE(ex.load(extractor_state)) << ex.load_error;
            JsValue_Free(source_state);
            JsValue_Free(extractor_state);
            source.init(raw.data() + from, u32(raw.size() - from), false, false, plugin, false, &ex);
            char* error = nullptr;
            EXPECT_TRUE(ex.setup(&source, ids, 1, false, nullptr, plugin, &error));
            for (;;) {
                const u8 b = ex.next(ID, false);
                if (!ex.has_data(ID)) break;
                bytes.push_back(b);
                ex.commit(ID, false);
            }
            for (const std::string& l : lines())
                if (l.rfind("Trigger Parsing Error", 0) == 0) said->push_back(l);
            if (!ex.output_full()) return bytes;
            source_state = source.save();
            extractor_state = ex.save();
            from = raw.size() - source.bytes_remaining();
        }
        ADD_FAILURE() << "the decodes never end";
        return bytes;
    };
    std::vector<std::string> none, said;
    const Bytes want = decode(clean, &none);
    EXPECT_EQ(want.size(), 4u * 14);
    EXPECT_EQ(decode(capture, &said), want);
    ASSERT_EQ(said.size(), kRecords);
    for (u32 i = 0; i < kRecords; i++) {
        char text[40];
        std::snprintf(text, sizeof text, "Trigger Parsing Error 0x%08x", unsigned(i));
        ASSERT_EQ(said[i], text) << i;
    }
}

TEST_F(ProbeFrameTest, TraceStartResynchronises) {
    const Bytes fr = traceFrames(3);
    std::vector<Bytes> dp = dataPackets(fr);
    std::vector<Bytes> packets = {dp[0], dp[1], rec(4, {0, 1})};
    // After the restart the frames begin anew.
    std::vector<Bytes> again = dataPackets(fr);
    packets.insert(packets.end(), again.begin(), again.end());
    feed(join(packets));
    EXPECT_EQ(frames(), split(fr));
    EXPECT_EQ(std::count(plugin->calls.begin(), plugin->calls.end(), "traceStart"), 1);
}

TEST_F(ProbeFrameTest, CorruptCookiesLeaveAnEmptyRing) {
    feed(join(dataPackets(traceFrames(2))));
    frames();
    JsValue* cookie = src->save();
    JsValue_ObjSet(cookie, "cur_frame_offset", JsValue_NewInt64(7));
    JsValue_ObjSet(cookie, "cur_frame_size", JsValue_NewInt64(100000));
    JsValue_ObjSet(cookie, "packets_since_timestamp", JsValue_NewInt64(200));
    Parallel_CoreSight_Reformatter b(plugin);
    b.load(cookie);
    JsValue_Free(cookie);
    EXPECT_EQ(b.cur_frame_size, 0u);
    EXPECT_EQ(b.have_frame, 0);
    EXPECT_LE(b.packets_since_timestamp, QTP_MAX_PACKETS_PER_TIMESTAMP);
    // It still works.
    const Bytes fr = traceFrames(2);
    EXPECT_EQ(firstFrame(b, join(dataPackets(fr))), split(fr)[0]);
}

using ProbeFrameDeathTest = ProbeFrameTest;

TEST_F(ProbeFrameDeathTest, NullFrameOutputIsFatal) {
    EXPECT_EXIT(src->GetNextCoresightFrame(nullptr, nullptr, nullptr), ::testing::ExitedWithCode(1),
                "NULL frame pointer passed into QTP_CoreSight_Reformatter::GetNextCoresightFrame");
}

// A saved state without a key the source needs is refused with a message
// naming it; the source stays resynchronised and reads the next chunk.
TEST_F(ProbeFrameTest, SavedStateWithoutARequiredKeyIsRefused) {
    const Bytes fr = traceFrames(3);
    const Bytes all = join(dataPackets(fr));
    feed(Bytes(all.begin(), all.begin() + 20));  // ends 4 bytes into a packet
    frames();
    ASSERT_EQ(src->held_count, 4u);
    struct Case {
        const char* key;
        const char* message;
    };
    const Case cases[] = {
        {"frames", "Failed to get frames json"},
        {"timestamps", "Failed to get timestamps json"},
        {"cur_frame_offset", "Failed to get cur_frame_offset json"},
        {"frame_write_offset", "Failed to get frame_write_offset json"},
        {"cur_frame_size", "Failed to get cur_frame_size json"},
        {"tstamp_write_offset", "Failed to get tstamp_write_offset json"},
        {"trace_bytes_per_packet", "Failed to get trace_bytes_per_packet json"},
        {"injected_data_q", "Failed to get injected_data_q json"},
        {"frame_ends", "Failed to get frame_start_end_buffer_offsets json"},
    };
    for (const Case& c : cases) {
        JsValue* cookie = src->save();
        JsValue_ObjRemove(cookie, c.key, nullptr);
        Parallel_CoreSight_Reformatter b(plugin);
        EXPECT_FALSE(b.load(cookie)) << c.key;
        EXPECT_STREQ(b.load_error, c.message);
        EXPECT_EQ(b.cur_frame_size, 0u);
        EXPECT_EQ(b.held_count, 0u);
        JsValue_Free(cookie);
        // Resynchronised: the next frame start is found again.
        EXPECT_EQ(firstFrame(b, all), split(fr)[0]);
    }
    // A pending record without its bytes.
    JsValue* cookie = src->save();
    JsValue* q = JsValue_NewArray();
    JsValue_ArrAdd(q, JsValue_NewObject());
    JsValue_ObjSet(cookie, "injected_data_q", q);
    Parallel_CoreSight_Reformatter b(plugin);
    EXPECT_FALSE(b.load(cookie));
    EXPECT_STREQ(b.load_error, "Failed to get data from 0th injected data js_elem json");
    EXPECT_TRUE(b.pending.empty());
    JsValue_Free(cookie);
}

// Probe records wait at the ring offset written when they came, which only
// moves on from the current frame (round the end of the ring). A saved
// state whose records lie out of that order was never written so, and is
// refused naming the first out of order; the same records in order across
// the end of the ring are taken.
TEST_F(ProbeFrameTest, SavedRecordsOutOfRingOrderAreRefused) {
    // Data packets three at a time, each three followed by their timestamp
    // packet (which the ring reads up to); status records after 504 and 518
    // bytes (ring offsets 504 and 6) among them.
    const std::vector<Bytes> dp = dataPackets(traceFrames(34));
    std::vector<Bytes> packets;
    u32 since = 0;
    for (size_t i = 0; i < dp.size(); i++) {
        packets.push_back(dp[i]);
        since++;
        if (i == 71 || i == 73) {
            packets.push_back(rec(0, {0, 0, u8(i), 0, 0, 0, 1}));
            since++;
        }
        if (i % 3 == 2 || i + 1 == dp.size()) {
            Bytes t = ts7({1});
            t[0] = u8(0x30 | (since - 1));
            packets.push_back(t);
            since = 0;
        }
    }
    feed(join(packets), true);
    const u8* f = nullptr;
    u64* ts = nullptr;
    u32 pos = 0;
    for (int i = 0; i < 32; i++) src->GetNextCoresightFrame(&f, &ts, &pos);
    ASSERT_EQ(src->cur_frame_offset, 496u);
    ASSERT_EQ(src->pending.count, 2u);
    ASSERT_EQ(src->pending.head->offset, 504u);
    ASSERT_EQ(src->pending.tail->offset, 6u);
    JsValue* cookie = src->save();
    {
        Parallel_CoreSight_Reformatter b(plugin);
        EXPECT_TRUE(b.load(cookie)) << b.load_error;
        ASSERT_EQ(b.pending.count, 2u);
        EXPECT_EQ(b.pending.head->offset, 504u);
    }
    JsValue* q = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(cookie, "injected_data_q", &q));
    std::swap(q->value.elements[0], q->value.elements[1]);
    Parallel_CoreSight_Reformatter b(plugin);
    EXPECT_FALSE(b.load(cookie));
    EXPECT_STREQ(b.load_error, "Injected data record 1 (from 0) at ring offset 504 lies before the one before it");
    EXPECT_TRUE(b.pending.empty());
    JsValue_Free(cookie);
    EXPECT_EQ(reported("Protocol Error"), 0);
}
}  // namespace
