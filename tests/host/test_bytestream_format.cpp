// Bytestream format, output buffer and encoder record choices, and the
// reader's behaviour on limits and broken input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/gen_shm.h"
#include "test_bytestream_support.h"

using namespace tbs_test;

namespace {

std::vector<u8> bytesOf(i64 v) {
    u8 buf[16];
    u8* e = tbs_put_varint(buf, v);
    return std::vector<u8>(buf, e);
}

TEST(BytestreamVarint, SizeClassesAndRoundTrip) {
    struct Case {
        i64 v;
        std::vector<u8> bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {5, {0x05}},
        {-5, {0x85}},
        {15, {0x0F}},
        {16, {0x10, 0x10}},
        {-16, {0x90, 0x10}},
        {-1, {0x81}},
        {255, {0x10, 0xFF}},
        {256, {0x20, 0x00, 0x01}},
        {300, {0x20, 0x2C, 0x01}},
        {65535, {0x20, 0xFF, 0xFF}},
        {65536, {0x30, 0x00, 0x00, 0x01, 0x00}},
        {-70000, {0xB0, 0x70, 0x11, 0x01, 0x00}},
        {0xFFFFFFFFll, {0x30, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967296ll, {0x40, 0, 0, 0, 0, 1, 0, 0, 0}},
        {INT64_MIN, {0xC0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {INT64_MAX, {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(bytesOf(c.v), c.bytes);
        EXPECT_EQ(tbs_varint_size(c.v), c.bytes.size());
        const u8* p = c.bytes.data();
        i64 back = 0;
        ASSERT_TRUE(tbs_get_varint(&p, c.bytes.data() + c.bytes.size(), &back));
        EXPECT_EQ(back, c.v);
        EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
        // Cut short: refused, nothing consumed.
        p = c.bytes.data();
        if (c.bytes.size() > 1) {
            EXPECT_FALSE(tbs_get_varint(&p, c.bytes.data() + c.bytes.size() - 1, &back));
        }
        EXPECT_EQ(p, c.bytes.data());
    }
    for (u8 h : {0x50, 0x60, 0x70, 0xD0}) {  // size classes 5..7 are never written
        const u8 in[9] = {h};
        const u8* p = in;
        i64 v;
        EXPECT_FALSE(tbs_get_varint(&p, in + 9, &v)) << int(h);
    }
}

TEST(BytestreamOpcodeAssembly, LengthRulesByFamily) {
    struct Case {
        u32 family;
        u8 mode;
        u16 h;
        bool wide;
    };
    const Case cases[] = {
        {24, 1, 0xE800, true},  {24, 1, 0xE000, false}, {24, 1, 0xF000, true},  {24, 1, 0x4000, false},
        {16, 1, 0x1000, true},  {16, 1, 0x7FFF, true},  {16, 1, 0x2000, false}, {16, 1, 0x8000, false},
        {10, 1, 0xF000, true},  {10, 1, 0x1800, true},  {10, 1, 0xE000, false}, {3, 2, 0xFFFF, false},
        {3, 4, 0x0000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tbs_halfword_is_32bit(c.family, c.mode, c.h), c.wide) << c.family << " " << std::hex << c.h;
    EXPECT_EQ(tbs_opcode_fetch_size(4, 3), 3u);
    EXPECT_EQ(tbs_opcode_fetch_size(4, 9), 4u);
    EXPECT_EQ(tbs_opcode_fetch_size(16, 0), 4u);
    EXPECT_EQ(tbs_opcode_fetch_size(16, 1), 2u);
}

class StreamBufTest : public testing::Test {
protected:
    void SetUp() override { gen_switch_table_init(); }
    void TearDown() override { gen_switch_table_init(); }
};

TEST_F(StreamBufTest, LayoutPidTableAndVarints) {
    {
        TBS_Stream_Buf b(16 << 20, true);
        EXPECT_EQ(b.kind, u32(TBS_Stream_Buf::KIND_SHM_SIZED));
        EXPECT_NE(b.shmId, 0xFFFFFFFFu);
        // The decode result names the buffer by shmId: the key under which
        // the trace server opens the segment the stream is written in.
        char path[48];
        twk_shmseg_path(b.shmId, path, sizeof path);
        struct stat st {};
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_EQ(st.st_size, 16 << 20);
        EXPECT_EQ(b.streamOffset(), 41000u);
        EXPECT_EQ(b.end, b.allocation + (16 << 20));
        EXPECT_EQ(b.markerEnd - b.markerBase, 1025);
        b.packetCount = 1;
        b.pushTask(0x11, 0x21);
        b.packetCount = 5;
        b.pushTask(0x12, 0);
        b.packetCount = 9;
        b.pushTask(0x13, 0x23);
        EXPECT_EQ(b.limit, b.end - 72);
        EXPECT_EQ(b.pidCount(), 3u);
        EXPECT_EQ(tbs_get_le(b.end - 24, 8), 0u);  // first record in the last 24 bytes
        EXPECT_EQ(tbs_get_le(b.end - 16, 8), 0x11u);
        EXPECT_EQ(tbs_get_le(b.pidRecord(1), 8), 4u);
        EXPECT_EQ(tbs_get_le(b.pidRecord(2) + 16, 8), 0x23u);
        b.putVarint(0);
        b.putVarint(-16);
        EXPECT_EQ(b.streamBytes(), 3u);
        EXPECT_EQ(std::vector<u8>(b.base, b.cursor), (std::vector<u8>{0x00, 0x90, 0x10}));
        b.reset();
        EXPECT_EQ(b.limit, b.end);
        EXPECT_EQ(b.cursor, b.base);
    }
    {
        TBS_Stream_Buf d(0, true);
        EXPECT_EQ(d.kind, u32(TBS_Stream_Buf::KIND_SHM_DEFAULT));
        EXPECT_EQ(d.end - d.allocation, 0x200000);
    }
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    TBS_Stream_Buf h(4096, false);
    EXPECT_EQ(h.kind, u32(TBS_Stream_Buf::KIND_HEAP));
    EXPECT_EQ(h.shmId, 0xFFFFFFFFu);
    EXPECT_EQ(h.streamOffset(), 0u);
    EXPECT_EQ(h.markerBase, nullptr);
    EXPECT_EQ(h.markerCount(), 0u);
}

TEST_F(StreamBufTest, PidTableNeverGrowsIntoTheStream) {
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    EXPECT_EXIT(
        {
            TBS_Stream_Buf b(64, false);
            b.cursor = b.end - 20;
            b.packetCount = 1;
            b.pushTask(1, 2);
        },
        testing::ExitedWithCode(1), "plugin alt_packets buffer filled");
}

// ---------------------------------------------------------------------------
// Encoder record choices on small, hand-made streams.
// ---------------------------------------------------------------------------

constexpr u64 kBase = 0x8000;

class EncoderTest : public testing::Test {
protected:
    // The stream buffer below sizes its marker area from the switch table
    // when it is constructed, which is before SetUp: the table must hold its
    // defaults by then, whatever test ran before in this process.
    struct SwitchDefaults {
        SwitchDefaults() { gen_switch_table_init(); }
    };

    void SetUp() override {
        std::vector<u8> code(0x1000);
        for (size_t i = 0; i < code.size(); i++) code[i] = u8(i * 7 + 3);
        target.reset(new SyntheticTarget(kBase, {{0, false, code}, {9, true, std::vector<u8>(0x1000, 0xAB)}}));
        cache.setAppInfo(&target->app, false);
    }
    void TearDown() override { gen_switch_table_init(); }

    TS_Packet inst(u64 addr, u64 time, u8 executed = 1, u8 mode = 0) {
        TS_Packet p = zeroPacket(TS_PKT_INST);
        p.address = addr;
        p.u.instr.timetag = time;
        p.u.instr.is16bit = mode;
        p.u.instr.executed = executed;
        p.u.instr.opcode = opcodeAt(target->images[0], kBase, addr, mode);
        return p;
    }
    TS_Packet data(u64 addr, u8 access, u8 size, u64 value) {
        TS_Packet p = zeroPacket(TS_PKT_DATA);
        p.address = addr;
        p.u.data.access = access;
        p.u.data.size = size;
        p.u.data.value = value;
        return p;
    }

    // Encodes the packets; returns the stream bytes.
    std::vector<u8> encode(std::vector<TS_Packet> packets, std::vector<TracePacketMarker> markers = {},
                           bool track = false) {
        enc.reset(new TraceBytestreamEncoder(track, true, 0x77, TraceCpuType{0, 0, 0}, &cpu, false));
        enc->out = &buf;
        buf.reset();
        enc->encodePackets(packets.data(), u32(packets.size()), markers.data(), u32(markers.size()));
        return std::vector<u8>(buf.base, buf.cursor);
    }
    std::vector<TS_Packet> decode(bool track = false, size_t room = 100000) {
        TraceBytestreamDecoder dec;
        dec.setup(0x77, &cache, &cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
        std::vector<TS_Packet> out(room);
        const u8* in = buf.base;
        TS_Packet* o = out.data();
        dec.decode({u8(track), 1}, &in, buf.cursor, &o, out.data() + out.size());
        out.resize(size_t(o - out.data()));
        return out;
    }

    SwitchDefaults switchDefaults;
    std::unique_ptr<SyntheticTarget> target;
    TraceBytestreamOpcodeCache cache;
    StubCpu cpu;
    TBS_Stream_Buf buf{1 << 20, false};
    std::unique_ptr<TraceBytestreamEncoder> enc;
};

TEST_F(EncoderTest, StraightLineRunLoopRepeatAndConditionLimit) {
    // 300 sequential instructions with a constant time step: one VarRun.
    std::vector<TS_Packet> ps;
    for (u64 i = 0; i < 300; i++) ps.push_back(inst(kBase + 4 * i, 100 + 2 * i));
    std::vector<u8> s = encode(ps);
    std::vector<u8> want = {TBS_OP_ABS_TIMETAG_DIFF, 100, 0, 0, 0, 0, 0, 0, 0, 0x02, TBS_OP_CPU_MODE, 0,
                            TBS_OP_VAR_RUN, 0x10, 0x20, 0x00, 0x80, 0x20, 0x2B, 0x01, 0x00};
    EXPECT_EQ(s, want);
    EXPECT_EQ(buf.packetCount, 300u);

    // A loop body of 4 instructions ending in an indirect branch, 5 passes:
    // the first pass's address delta counts from 0, the second pass's run is
    // written once and the three further passes become Repeat 3.
    cpu.table[kBase + 12] = StubInfo{TCI_INDIRECT_BRANCH, 0, 0};
    ps.clear();
    u64 t = 10;
    for (int pass = 0; pass < 5; pass++)
        for (u64 a = kBase; a <= kBase + 12; a += 4) ps.push_back(inst(a, t++));
    s = encode(ps);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(std::vector<u8>(s.end() - 2, s.end()), (std::vector<u8>{TBS_OP_REPEAT, 3}));
    EXPECT_EQ(buf.packetCount, 20u);
    std::vector<TS_Packet> back = decode();
    ASSERT_EQ(back.size(), ps.size());
    EXPECT_EQ(0, std::memcmp(back.data(), ps.data(), ps.size() * sizeof(TS_Packet)));

    // 65 conditional instructions that were not executed: 64 mask bits in
    // the first record, the 65th starts the next.
    cpu.table.clear();
    ps.clear();
    for (u64 i = 0; i < 65; i++) {
        cpu.table[kBase + 4 * i] = StubInfo{TCI_CONDITIONAL, 0, 0};
        ps.push_back(inst(kBase + 4 * i, 500 + i, 0));
    }
    s = encode(ps);
    const u8 runHeader[] = {TBS_OP_MASKED_RUN, 0x00, 0x20, 0x00, 0x80, 63, 0x81 /* all 64 bits */, TBS_OP_MASKED_RUN};
    EXPECT_NE(std::search(s.begin(), s.end(), runHeader, runHeader + 8), s.end());
    back = decode();
    ASSERT_EQ(back.size(), 65u);
    EXPECT_EQ(0, std::memcmp(back.data(), ps.data(), ps.size() * sizeof(TS_Packet)));
}

TEST_F(EncoderTest, DataRecordsAndRuns) {
    std::vector<TS_Packet> ps;
    for (u64 i = 0; i < 300; i++) ps.push_back(data(0x1000 + 4 * i, 1, 4, i));
    std::vector<u8> s = encode(ps);
    // CpuMode, then ReadRun4 with n = 255, then the rest (n = 43).
    ASSERT_GE(s.size(), 6u);
    EXPECT_EQ(s[2], TBS_OP_READ_RUN4);
    EXPECT_EQ(s[6], 255);
    EXPECT_EQ(buf.packetCount, 300u);
    std::vector<TS_Packet> back = decode();
    ASSERT_EQ(back.size(), 300u);
    EXPECT_EQ(0, std::memcmp(back.data(), ps.data(), ps.size() * sizeof(TS_Packet)));

    // A read of size 0 cannot use the fixed-size opcodes (it would be read
    // back as a data run); access 1 size 3, a write of size 8 and an
    // uncorrelated read use the records that carry them.
    ps = {data(0x10, 1, 0, 5), data(0x10, 1, 3, 6), data(0x20, 2, 8, 7), data(0x40, 1, 4, 8)};
    ps[3].u.data.uncorrelated = 1;
    s = encode(ps);
    EXPECT_EQ(s[2], TBS_OP_DATA);
    back = decode();
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(0, std::memcmp(back.data(), ps.data(), ps.size() * sizeof(TS_Packet)));
}

TEST_F(EncoderTest, TaskRecordsMarkersAndRecovery) {
    TS_Packet pid = zeroPacket(TS_PKT_PID);
    pid.u.pid.tid = 0x42;
    pid.u.pid.aid = 0x77;  // the kernel's: written as 0
    TS_Packet prev = zeroPacket(TS_PKT_PREV_PID);
    prev.u.pid.tid = 0x43;
    prev.u.pid.aid = 9;
    std::vector<TS_Packet> ps = {pid, inst(kBase, 10), prev, inst(kBase + 4, 20), inst(kBase + 8, 30)};
    TracePacketMarker m{};
    m.start_pnum = 3;
    std::vector<u8> s = encode(ps, {m}, true);
    EXPECT_EQ(buf.pidCount(), 1u);
    EXPECT_EQ(tbs_get_le(buf.pidRecord(0) + 16, 8), 0u);
    EXPECT_NE(buf.prevPidOffset, 0u);
    EXPECT_EQ(s[buf.prevPidOffset - 1], TBS_OP_PREV_PID);
    // After the marker: the kernel space of the last PID is recovered (not
    // the PrevPID's), then the CPU mode, then an absolute time.
    const u32 off = buf.markerBase[0].byte_offset;
    ASSERT_LT(off + 12u, s.size());
    EXPECT_EQ(s[off], TBS_OP_ABS_TIMETAG_DIFF);
    const u8 recovered[] = {TBS_OP_RECOVERED_AID, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_NE(std::search(s.begin() + off, s.end(), recovered, recovered + 9), s.end());
    // From the marker the code is read in the kernel space, not in AID 9.
    TraceBytestreamDecoder dec;
    dec.setup(0x77, &cache, &cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
    std::vector<TS_Packet> out(8);
    const u8* in = buf.base + off;
    TS_Packet* o = out.data();
    dec.decode({1, 1}, &in, buf.cursor, &o, out.data() + 8);
    ASSERT_EQ(o - out.data(), 2);
    EXPECT_EQ(out[0].u.instr.opcode, ps[3].u.instr.opcode);

    // After forgetTask nothing is recovered.
    enc->forgetTask();
    enc->reset();
    buf.reset();
    TS_Packet* c = &ps[3];
    enc->encodePacket(&c, ps.data() + 5);
    EXPECT_EQ(std::find(buf.base, buf.cursor, u8(TBS_OP_RECOVERED_AID)), buf.cursor);
}

TEST_F(EncoderTest, UnknownKindAndOversizedExtendedOpcode) {
    TS_Packet odd = zeroPacket(7);
    TS_Packet ext = zeroPacket(TS_PKT_EXTENDED_OPCODE);
    ext.u.extended_opcode.num_bytes = 200;  // beyond the 12 bytes a packet holds
    for (u8 i = 0; i < 12; i++) ext.u.extended_opcode.data[i] = u8(i + 1);
    TS_Packet ev = zeroPacket(TS_PKT_EVENT);
    ev.u.event = 9;
    Messages m;
    encode({odd, ext, ev});
    EXPECT_EQ(m.count("Unknown TracePacket type in TranslateTracePacketsToBytestream"), 1);
    EXPECT_EQ(buf.packetCount, 3u);
    // The reader keeps its place: the event after the opcode bytes survives.
    std::vector<TS_Packet> back = decode();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].u.extended_opcode.num_bytes, 12u);
    EXPECT_EQ(back[1].type, TS_PKT_EVENT);
    EXPECT_EQ(back[1].u.event, 9u);
}

TEST_F(EncoderTest, DirectEncodingSpreadsTimes) {
    TraceBytestreamEncoder d(false, true, 0, TraceCpuType{0, 0, 0}, &cpu, true);
    d.out = &buf;
    d.encodeInstruction(kBase, 0, 1, 0, 100);
    d.encodeInstruction(kBase + 4, 0, 1, 0, 100);
    d.encodeInstruction(kBase + 8, 0, 1, 0, 100);
    d.encodeInstruction(kBase + 12, 0, 1, 0, 110);
    d.finish(&buf);
    EXPECT_EQ(buf.instCount, 4u);
    EXPECT_EQ(buf.groupTime, 109u);
    std::vector<TS_Packet> back = decode();
    ASSERT_EQ(back.size(), 4u);
    const u64 times[] = {100, 103, 106, 109};
    for (int i = 0; i < 4; i++) EXPECT_EQ(back[i].u.instr.timetag, times[i]) << i;

    // A timed packet of another kind with a later time: AbsTimetag with its
    // time; the packet reads back with exactly that time.
    buf.reset();
    d.reset();
    d.encodeInstruction(kBase, 0, 1, 0, 0);  // a segment may start at time 0
    d.encodeInstruction(kBase + 4, 0, 1, 0, 0);
    TS_Packet as = zeroPacket(TS_PKT_ADDRESS_SYNC);
    as.address = 0x1234;
    as.u.addr_sync.timetag = 50;
    d.preparePacket(&as);
    TS_Packet* c = &as;
    d.encodePacket(&c, &as + 1);
    const u64 values[3] = {1, 2, 3};
    d.encodeDataValues(3, 1, 0x2000, 4, values, 0);
    d.finish(&buf);
    back = decode();
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[2].type, TS_PKT_ADDRESS_SYNC);
    EXPECT_EQ(back[2].u.addr_sync.timetag, 50u);
    EXPECT_EQ(back[5].address, 0x2008u);
    EXPECT_EQ(back[5].u.data.value, 3u);
    const u8 run[] = {TBS_OP_READ_RUN4, 0x20, 0x00, 0x20, 2, 1, 2, 3};
    EXPECT_NE(std::search(buf.base, buf.cursor, run, run + 8), buf.cursor);
}

// Every instruction reads back with its executed flag: a conditional
// instruction that was not executed in direct encoding (it read back as
// executed), and an executed conditional indirect branch whose target is the
// next instruction in packet-array encoding (it was written as not executed).
TEST_F(EncoderTest, ExecutedFlagsSurviveBothEncodings) {
    cpu.table[kBase + 4] = StubInfo{TCI_DIRECT_BRANCH | TCI_CONDITIONAL, kBase + 0x100, 0};
    cpu.table[kBase + 12] = StubInfo{TCI_INDIRECT_BRANCH | TCI_CONDITIONAL, 0, 0};
    cpu.table[kBase + 16] = StubInfo{TCI_CONDITIONAL, 0, 0};
    struct Step {
        u64 address;
        u8 executed;
    };
    const Step flow[] = {{kBase, 1},      {kBase + 4, 0},  {kBase + 8, 1},  {kBase + 12, 1},
                         {kBase + 16, 0}, {kBase + 20, 1}, {kBase + 24, 0}, {kBase + 28, 1}};
    std::vector<TS_Packet> ps;
    u64 t = 100;
    for (const Step& f : flow) ps.push_back(inst(f.address, t++, f.executed));

    encode(ps);
    std::vector<TS_Packet> back = decode();
    ASSERT_EQ(back.size(), ps.size());
    for (size_t i = 0; i < ps.size(); i++) EXPECT_EQ(back[i].u.instr.executed, ps[i].u.instr.executed) << i;

    TraceBytestreamEncoder d(false, true, 0, TraceCpuType{0, 0, 0}, &cpu, true);
    d.out = &buf;
    buf.reset();
    d.keepEncoded(true);
    for (const TS_Packet& p : ps)
        d.encodeInstruction(p.address, 0, p.u.instr.executed, 0, p.u.instr.timetag, p.u.instr.opcode);
    d.finish(&buf);
    back = decode();
    ASSERT_EQ(back.size(), ps.size());
    for (size_t i = 0; i < ps.size(); i++) EXPECT_EQ(back[i].u.instr.executed, ps[i].u.instr.executed) << i;
    // The copy kept for the self-check is what was given.
    ASSERT_EQ(d.encodedPackets().size(), ps.size());
    for (size_t i = 0; i < ps.size(); i++)
        EXPECT_EQ(0, std::memcmp(&d.encodedPackets()[i], &ps[i], sizeof(TS_Packet))) << i;
}

// Equal times are no step back; a lower time (a backward step in the trace)
// is held at the last one, in both encodings, and warned about once.
TEST_F(EncoderTest, TimesThatStepBackAreHeldNotFatal) {
    testing::internal::CaptureStderr();
    encode({inst(kBase, 5), inst(kBase + 4, 5)});
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("went backwards"), std::string::npos);

    TraceBytestreamEncoder d(false, true, 0, TraceCpuType{0, 0, 0}, &cpu, true);
    d.out = &buf;
    buf.reset();
    testing::internal::CaptureStderr();
    const u64 raw[] = {100, 200, 150, 150, 300};
    for (int i = 0; i < 5; i++) d.encodeInstruction(kBase + 4 * u64(i), 0, 1, 0, raw[i]);
    d.finish(&buf);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Timetags went backwards in encoder"), std::string::npos) << err;
    std::vector<TS_Packet> back = decode();
    ASSERT_EQ(back.size(), 5u);
    for (size_t i = 1; i < back.size(); i++) {
        EXPECT_GE(back[i].u.instr.timetag, back[i - 1].u.instr.timetag) << i;
        EXPECT_LE(back[i].u.instr.timetag, 300u) << i;
    }
}

// ---------------------------------------------------------------------------
// Reader limits and broken input.
// ---------------------------------------------------------------------------

TEST_F(EncoderTest, ReaderOutputLimits) {
    // A Repeat that would pass the limit keeps the repetitions before it.
    cpu.table[kBase + 4] = StubInfo{TCI_INDIRECT_BRANCH, 0, 0};
    std::vector<TS_Packet> ps;
    u64 t = 1;
    for (int pass = 0; pass < 6; pass++)
        for (u64 a = kBase; a <= kBase + 4; a += 4) ps.push_back(inst(a, t++));
    encode(ps);
    {
        Messages m;
        std::vector<TS_Packet> back = decode(false, 7);
        EXPECT_EQ(back.size(), 7u);
        EXPECT_GE(m.count("attempt to output instructions beyond end of output buffer") +
                      m.count("exhausted output buffer capacity during decode"),
                  1);
    }
    // A data run cut by the limit is still read to its end, so the next call
    // goes on with the next record.
    ps.clear();
    for (u64 i = 0; i < 10; i++) ps.push_back(data(0x100 + 4 * i, 2, 4, 1000 + i));
    TS_Packet ev = zeroPacket(TS_PKT_EVENT);
    ev.u.event = 3;
    ps.push_back(ev);
    encode(ps);
    TraceBytestreamDecoder dec;
    dec.setup(0x77, &cache, &cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
    std::vector<TS_Packet> out(4);
    const u8* in = buf.base;
    TS_Packet* o = out.data();
    Messages m;
    dec.decode({0, 1}, &in, buf.cursor, &o, out.data() + 4);
    EXPECT_EQ(m.count("attempt to output data beyond end of output buffer"), 1);
    o = out.data();
    EXPECT_EQ(dec.decode({0, 1}, &in, buf.cursor, &o, out.data() + 4), 1u);
    EXPECT_EQ(out[0].type, TS_PKT_EVENT);
    EXPECT_EQ(in, buf.cursor);
}

TEST_F(EncoderTest, UnreadableCodeGivesOpcodeZeroAndOneError) {
    Messages m;
    buf.reset();
    const u8 stream[] = {TBS_OP_CPU_MODE, 0, TBS_OP_ABS_TIMETAG, 5, 0, 0, 0, 0, 0, 0, 0,
                         TBS_OP_INST, 0x10, 0x30, 0x00, 0x00, 0x10, 0x00,  // 0x100000: outside the image
                         TBS_OP_INST, 0x10, 0x08};
    std::memcpy(buf.base, stream, sizeof stream);
    buf.cursor = buf.base + sizeof stream;
    std::vector<TS_Packet> back = decode();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].address, 0x100000u);
    EXPECT_EQ(back[0].u.instr.opcode, 0u);
    EXPECT_EQ(back[1].address, 0x100008u);
    EXPECT_EQ(m.count("errors getting opcodes starting at address 0x100000"), 1);
    EXPECT_EQ(m.count("errors getting opcodes"), 1);  // once per process
    decode();
    EXPECT_EQ(m.count("errors getting opcodes"), 1);
}

void decodeZeroDiffTrusted() {
    TraceBytestreamDecoder dec;
    std::vector<TS_Packet> out(4);
    const u8 bytes[] = {TBS_OP_TIMETAG_DIFF, 0x00};
    const u8* in = bytes;
    TS_Packet* o = out.data();
    dec.decode({0, 1}, &in, bytes + 2, &o, out.data() + 4);
}

TEST_F(EncoderTest, BrokenStreamsStopUntrustedReadingAndEndTrustedOne) {
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    const Case cases[] = {
        {"AbsTimetag less than last_timetag",
         {TBS_OP_ABS_TIMETAG, 9, 0, 0, 0, 0, 0, 0, 0, TBS_OP_ADDRESS_SYNC, 1, TBS_OP_ABS_TIMETAG, 8, 0, 0, 0, 0, 0, 0, 0}},
        {"TimeTagDiff of 0", {TBS_OP_TIMETAG_DIFF, 0x00}},
        {"attempt to decode instruction without cpu mode set", {TBS_OP_INST, 0x10, 0x00}},
        {"cut short", {TBS_OP_PID, 1, 2, 3}},
        {"cut short", {TBS_OP_CPU_MODE, 0, TBS_OP_VAR_RUN, 0x10, 0x00, 0x50}},
        {"cut short", {TBS_OP_CPU_MODE, 0, TBS_OP_VAR_RUN, 0x10, 0x00, 0x81, 0x00}},  // negative length
        {"cut short", {TBS_OP_READ_RUN8, 0x00, 3, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceBytestreamDecoder dec;
        dec.setup(0x77, &cache, &cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
        dec.setUntrustedInput(true);
        std::vector<TS_Packet> out(16);
        const u8* in = c.bytes.data();
        const u8* end = in + c.bytes.size();
        TS_Packet* o = out.data();
        Messages m;
        dec.decode({0, 1}, &in, end, &o, out.data() + 16);
        EXPECT_TRUE(dec.sawBrokenStream());
        EXPECT_EQ(in, end);
    }
    // The writer's own stream is trusted: a contradiction is an internal error.
    EXPECT_EXIT(decodeZeroDiffTrusted(), testing::ExitedWithCode(1), "TimeTagDiff of 0");
    // Unassigned opcodes are skipped byte by byte with a warning.
    Messages m;
    const u8 junk[] = {1, 13, TBS_OP_EVENT, 4};
    TraceBytestreamDecoder dec;
    std::vector<TS_Packet> out(4);
    const u8* in = junk;
    TS_Packet* o = out.data();
    EXPECT_EQ(dec.decode({0, 1}, &in, junk + 4, &o, out.data() + 4), 1u);
    EXPECT_EQ(m.count("Suspicious packet type 0x1"), 1);
    EXPECT_EQ(m.count("Suspicious packet type 0xd"), 1);
}

TEST_F(EncoderTest, SelfCheckReportsMismatchesAndGivesUp) {
    std::vector<TS_Packet> ps;
    for (u64 i = 0; i < 150; i++) {
        TS_Packet ev = zeroPacket(TS_PKT_EVENT);
        ev.u.event = u32(i);
        ps.push_back(ev);
    }
    TS_Packet pid = zeroPacket(TS_PKT_PID);
    pid.u.pid.tid = 1;
    pid.u.pid.aid = 0x77;
    ps.push_back(pid);
    encode(ps, {}, true);
    TraceBytestreamDecoder dec;
    dec.setup(0x77, &cache, &cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
    gen_switch_values[XSW_TraceBytestreamInPluginCheck] = 1;
    {
        // PID aid 0 read back against the kernel's id: no mismatch.
        Messages m;
        dec.checkAgainstPackets({1, 1}, ps.data(), ps.data() + ps.size(), &buf, 0, u32(ps.size()), true);
        EXPECT_EQ(dec.lastCheckErrors(), 0u);
        EXPECT_EQ(m.countCode(GEN_MSG_ERROR), 0);
    }
    {
        // One packet more in the source than in the stream.
        Messages m;
        std::vector<TS_Packet> more = ps;
        more.push_back(ps[0]);
        dec.checkAgainstPackets({1, 1}, more.data(), more.data() + more.size(), &buf, 0, u32(more.size()), true);
        EXPECT_EQ(m.count("bytestream expanded to different number of packets (151, should have been 152)"), 1);
    }
    {
        // Every event differs: 100 reports, then the check gives up for good.
        Messages m;
        std::vector<TS_Packet> other = ps;
        for (auto& p : other) p.u.event += 1000;
        dec.checkAgainstPackets({1, 1}, other.data(), other.data() + other.size(), &buf, 0, u32(other.size()), true);
        EXPECT_EQ(m.count("bytestream does not match packet at offset"), 100);
        EXPECT_EQ(m.count("u.event differs: 0x3e8 != 0x0"), 1);
        EXPECT_EQ(m.count("too many errors, giving up and not checking anymore"), 1);
        EXPECT_FALSE(GEN_XSWITCH(XSW_TraceBytestreamInPluginCheck));
    }
}

}  // namespace
