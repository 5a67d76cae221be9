// Bytestream round trip: randomised packet streams of every kind, encoded
// with markers and expanded again, from the start and from every marker's
// byte offset, must reproduce the packets exactly; the self-check agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/full_targets.h"

#include "test_bytestream_support.h"

using namespace tbs_test;

namespace {

// Both synthetic images start here; every code address the generator produces lies in [kBase,
// kBase + kSize).
constexpr u64 kBase = 0x10000;
constexpr u64 kSize = 0x2000;
constexpr u64 kKernelAid = 0x55;  // the plug-in's kernel id, written as 0
// The user address space id. It is also the index of that space's image in target->images, and it
// survives unchanged in the expected PID packets.
constexpr u64 kUserAid = 7;
// The loop body ends at kLoop + 0x20 = kBase + 0x1F20, which is still inside the kSize = 0x2000
// image.
constexpr u64 kLoop = kBase + 0x1F00;  // a loop body ending in an indirect branch back

// Draws kSize values from the shared generator. How many draws SetUp makes therefore decides
// everything that follows for a given seed.
std::vector<u8> randomImage(std::mt19937_64& rng) {
    std::vector<u8> v(kSize);
    for (auto& b : v) b = u8(rng());
    return v;
}

// track turns address-space tracking on, tids turns thread ids on, and seed seeds rng. The first
// two go both to the encoder and to the reader options.
struct Case {
    bool track;
    bool tids;
    u64 seed;
};

class BytestreamRoundTrip : public testing::TestWithParam<Case> {
protected:
    // The order matters: seed, then kernel image, then user image, then classification, all from
    // one generator. A seed thus fixes the program, the classes and the packet stream. The switch
    // table is reset on both sides because one test turns on XSW_TraceBytestreamStats.
    void SetUp() override {
        gen_switch_table_init();
        const Case& c = GetParam();
        rng.seed(c.seed);
        target.reset(new SyntheticTarget(kBase, {{0, false, randomImage(rng)}, {kUserAid, true, randomImage(rng)}}));
        cache.setAppInfo(&target->app, false);
        classify();
    }
    void TearDown() override { gen_switch_table_init(); }

    // Returns an even address in [kBase, kBase + 0x1E00). For example, rng() % 0x1E00 = 0x1235
    // becomes 0x1234, giving 0x11234. The 0x200 top margin keeps such addresses clear of the bound
    // checked in instruction().
    u64 randomCodeAddress() { return kBase + (rng() % (kSize - 0x200)) / 2 * 2; }

    // Gives each even address a class from r in 0..99: 8% direct branch, 3% conditional direct, 3%
    // call, 3% return, 2% conditional return, 2% conditional indirect, 1% conditional indirect
    // with a direct target, 6% plain conditional, and the remaining 72% plain. Only classes with
    // TCI_DIRECT_BRANCH get a target.
    void classify() {
        for (u64 a = kBase; a < kBase + kSize; a += 2) {
            StubInfo s;
            const u32 r = u32(rng() % 100);
            if (r < 8) s.flags = TCI_DIRECT_BRANCH;
            else if (r < 11) s.flags = TCI_DIRECT_BRANCH | TCI_CONDITIONAL;
            else if (r < 14) s.flags = TCI_DIRECT_BRANCH | TCI_CALL;
            else if (r < 17) s.flags = TCI_RETURN;
            else if (r < 19) s.flags = TCI_RETURN | TCI_CONDITIONAL;
            else if (r < 21) s.flags = TCI_INDIRECT_BRANCH | TCI_CONDITIONAL;
            else if (r < 22) s.flags = TCI_INDIRECT_BRANCH | TCI_CONDITIONAL | TCI_DIRECT_BRANCH;
            else if (r < 28) s.flags = TCI_CONDITIONAL;
            if (s.flags & TCI_DIRECT_BRANCH) s.target = randomCodeAddress();
            cpu.table[a] = s;
        }
        // The loop: plain instructions, then an indirect branch that a
        // reader cannot follow, so each pass is one run of the same shape.
        for (u64 a = kLoop; a < kLoop + 0x20; a += 2) cpu.table[a] = StubInfo{};
        // This entry has no target, so the generator never follows it; loop() picks a new pc
        // instead.
        cpu.table[kLoop + 0x20] = StubInfo{TCI_INDIRECT_BRANCH, 0, 0};
    }

    // --- the packet stream ---
    std::vector<TS_Packet> packets;
    // The running timetag. nextTime() advances it by step, so times only grow.
    u64 t = 1000;
    u64 step = 3;
    u64 pc = kBase;
    // Nonzero means 16-bit. It feeds is16bit, opcodeAt and lengthOf, so the encoder and decoder
    // see the same instruction lengths.
    u8 mode = 0;
    // Copied into every instruction packet until instruction() redraws it.
    u16 cycles = 0;
    u64 aid = kKernelAid;  // as the packets carry it
    // The return address left by the most recent call; a return jumps here. It is 0 until a call
    // is seen.
    u64 link = 0;

    // Gives the image whose bytes become each packet's opcode. The reader reads code through its
    // own cache, so both must pick the same space.
    const std::vector<u8>& image() {
        // Without address-space tracking every instruction is read in the
        // reader's own (kernel) space.
        const bool user = GetParam().track && aid == kUserAid;
        return target->images[user ? kUserAid : 0];
    }

    // One call in ten redraws step to 1..5, so deltas vary in runs rather than on every packet.
    u64 nextTime() {
        if (rng() % 10 == 0) step = 1 + rng() % 5;
        t += step;
        return t;
    }

    // The opcode comes from the current image at the current mode. A reader rebuilding the packet
    // from the code cache must therefore produce an identical value.
    void inst(u64 address, u8 executed) {
        TS_Packet p = zeroPacket(TS_PKT_INST);
        p.address = address;
        p.u.instr.timetag = nextTime();
        p.u.instr.opcode = opcodeAt(image(), kBase, address, mode);
        p.u.instr.is16bit = mode;
        p.u.instr.executed = executed;
        p.u.instr.cycles = cycles;
        packets.push_back(p);
    }

    void instruction() {
        const StubInfo s = cpu.table[pc];
        const u8 len = cpu.lengthOf(pc, mode);
        // Conditional instructions execute half the time; all others execute unless rng() % 20 is
        // 0, i.e. 19 times in 20.
        u8 executed = (s.flags & TCI_CONDITIONAL) ? u8(rng() % 2) : u8(rng() % 20 != 0);
        inst(pc, executed);
        // The return address is recorded whether or not the call executes.
        if (s.flags & TCI_CALL) link = pc + len;
        const u64 fall = pc + len;
        u64 next = fall;
        if (executed) {
            if (s.flags & TCI_DIRECT_BRANCH) next = s.target;
            else if (s.flags & TCI_RETURN) next = link;
        }
        if (executed && (s.flags & TCI_CONDITIONAL) && (s.flags & TCI_INDIRECT_BRANCH) && next == fall) {
            // An executed conditional indirect branch that falls through is
            // written as not executed (covered by its own test); go elsewhere.
            next = randomCodeAddress();
            // A random address that happens to equal the fall-through is moved on by one halfword,
            // so next always differs from fall.
            if (next == fall) next += 2;
        }
        if (rng() % 30 == 0) next = randomCodeAddress();  // a discontinuity
        // Keeps pc where an opcode can be read. A return before any call (link 0) or a target
        // within 0x104 bytes of the image end is replaced by a random address.
        if (next < kBase || next + 4 > kBase + kSize - 0x100) next = randomCodeAddress();
        pc = next;
        // One instruction in fifty switches the instruction size for what follows.
        if (rng() % 50 == 0) mode ^= 1;
        // cycles becomes 0, 7 or 14.
        if (rng() % 10 == 0) cycles = u16((rng() % 3) * 7);
    }

    // Emits passes identical runs over the loop body, all executed. It uses a fixed step of 2 that
    // is restored afterwards, and then moves pc elsewhere, since the closing indirect branch is
    // not followed.
    void loop(int passes) {
        const u64 saveStep = step;
        step = 2;
        for (int k = 0; k < passes; k++)
            for (u64 a = kLoop; a <= kLoop + 0x20; a += cpu.lengthOf(a, mode)) {
                TS_Packet p = zeroPacket(TS_PKT_INST);
                p.address = a;
                // Advances t directly rather than through nextTime(), so no step redraw happens
                // mid-loop and every pass has the same time deltas.
                t += step;
                p.u.instr.timetag = t;
                p.u.instr.opcode = opcodeAt(image(), kBase, a, mode);
                p.u.instr.is16bit = mode;
                p.u.instr.executed = 1;
                p.u.instr.cycles = cycles;
                packets.push_back(p);
            }
        step = saveStep;
        pc = randomCodeAddress();
    }

    // Emits n data packets sharing one access kind, size and uncorrelated flag. Addresses mostly
    // advance by the access size.
    void dataBurst() {
        static const u8 accesses[] = {1, 2, 1, 2, 1 | 8, 5, 0x11, 2 | 8};
        const u8 access = accesses[rng() % 8];
        // Half the bursts use size 4 or 8 (4 << 0 or 4 << 1); the rest use any size from 1 to 8.
        const u8 size = (rng() % 2) ? u8(4 << (rng() % 2)) : u8(1 + rng() % 8);
        const u8 unc = rng() % 4 == 0;
        // Two bursts in three fall in a 4 KiB window at 0x20000000; the rest may start anywhere in
        // the 64-bit space.
        u64 address = rng() % 3 ? 0x20000000 + (rng() % 0x1000) : rng();
        // One burst in four is long (1..300 packets); the rest have 1..3.
        const u32 n = rng() % 4 == 0 ? 1 + u32(rng() % 300) : 1 + u32(rng() % 3);
        for (u32 k = 0; k < n; k++) {
            TS_Packet p = zeroPacket(TS_PKT_DATA);
            p.address = address;
            p.u.data.access = access;
            p.u.data.size = size;
            p.u.data.uncorrelated = unc;
            // Accesses with bit 8 set carry value 0. Others get either a full 64-bit value or a
            // small one below 300.
            p.u.data.value = (access & 8) ? 0 : (rng() % 2 ? rng() : rng() % 300);
            packets.push_back(p);
            // One step in eight jumps 64 bytes instead of the size, which breaks the run of
            // consecutive addresses.
            address += rng() % 8 == 0 ? 64 : size;
        }
    }

    // Picks one of eleven kinds; strings take two of the slots. The default data burst pushes its
    // own packets, so it returns before the push at the end.
    void other() {
        TS_Packet p = zeroPacket(0);
        switch (rng() % 11) {
            case 0:
                p.type = TS_PKT_EVENT;
                p.u.event = u32(rng() % 256);
                break;
            case 1:
            case 2:
                p.type = rng() % 2 ? TS_PKT_STRING : TS_PKT_STRING_CONT;
                for (auto& b : p.u.rawdata) b = u8(rng());
                break;
            case 3: {
                p.type = rng() % 3 ? TS_PKT_PID : TS_PKT_PREV_PID;
                // The tid is either 0xFFFFFFFE or 0x100000000 plus 0..49.
                p.u.pid.tid = rng() % 2 ? 0xFFFFFFFEull : 0x100000000ull + rng() % 50;
                p.u.pid.aid = rng() % 2 ? kKernelAid : kUserAid;
                // Only PID packets change the space that image() reads; PREV_PID leaves it alone.
                if (p.type == TS_PKT_PID) aid = p.u.pid.aid;
                break;
            }
            case 4: {
                p.type = TS_PKT_EXTENDED_OPCODE;
                const u32 n = 1 + u32(rng() % 12);
                p.u.extended_opcode.num_bytes = n;
                for (u32 i = 0; i < n; i++) p.u.extended_opcode.data[i] = u8(rng());
                break;
            }
            case 5:
                p.type = TS_PKT_REGVAL;
                p.u.regval.value = rng();
                p.u.regval.regnum = u32(rng());
                p.u.regval.size = u8(rng());
                p.u.regval.access = u8(rng());
                break;
            case 6: {
                p.type = TS_PKT_RAW_TRACE;
                // c counts the data bytes, 0..7. The first-piece and mark flags are ORed into the
                // same size byte.
                const u8 c = u8(rng() % 8);
                p.u.raw_trace_packet.size = u8(c | (rng() % 2 ? TS_RAW_FIRST_PIECE : 0) | (rng() % 2 ? TS_RAW_MARK : 0));
                for (u8 i = 0; i < c; i++) p.u.raw_trace_packet.data[i] = u8(rng());
                p.u.raw_trace_packet.timetag = nextTime() + 1;
                break;
            }
            case 7:
                p.type = TS_PKT_FUNCTION_EVENT;
                p.address = rng();
                p.u.fn_event.type = u32(rng() % 256);
                p.u.fn_event.timetag = nextTime();
                break;
            case 8:
                p.type = TS_PKT_ADDRESS_SYNC;
                p.address = rng();
                p.u.addr_sync.timetag = nextTime();
                break;
            case 9:
                p.type = TS_PKT_WALLCLOCK_SYNC;
                p.u.clock_sync.timetag = nextTime();
                // seconds is kept to 40 bits and microseconds to 24 bits.
                p.u.clock_sync.seconds = rng() & 0xFFFFFFFFFFull;
                p.u.clock_sync.microseconds = rng() & 0xFFFFFF;
                break;
            default:
                dataBurst();
                return;
        }
        packets.push_back(p);
    }

    // Stops once at least approx packets exist. Loops and long bursts can overshoot, which is why
    // callers take packets.size() afterwards. The mix is 78% instructions, 2% loops and 20% other
    // packets.
    void generate(u32 approx) {
        while (packets.size() < approx) {
            const u32 r = u32(rng() % 100);
            if (r < 78) instruction();
            else if (r < 80) loop(2 + int(rng() % 6));
            else other();
        }
    }

    // What a reader yields for a source packet.
    TS_Packet expected(const TS_Packet& p) const {
        // Only PID and PREV_PID packets change. Without tids the tid reads back as 0xFFFFFFFF. The
        // aid is 0 untracked, and when tracked the kernel id 0x55 becomes 0 while 7 stays 7.
        TS_Packet e = p;
        if (p.type == TS_PKT_PID || p.type == TS_PKT_PREV_PID) {
            if (!GetParam().tids) e.u.pid.tid = 0xFFFFFFFFull;
            e.u.pid.aid = GetParam().track ? (p.u.pid.aid == kKernelAid ? 0 : p.u.pid.aid) : 0;
        }
        return e;
    }

    // Uses a fresh decoder per call, so each start offset is read with no state from earlier
    // reads. out has one slot beyond room, so an extra packet shows as a size mismatch instead of
    // being cut off.
    std::vector<TS_Packet> decodeFrom(const TBS_Stream_Buf& buf, u32 offset, size_t room) {
        TraceBytestreamDecoder dec;
        dec.setup(kKernelAid, &cache, &cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
        // A reader starting afresh reads code in its own address space.
        cache.selectAddressSpace(TCS_ID(0, TCS_ENTITY_ADDRESS_SPACE));
        cpu.current = 0;
        std::vector<TS_Packet> out(room + 1);
        const u8* in = buf.base + offset;
        TS_Packet* o = out.data();
        const TraceBytestreamReaderOptions opt{u8(GetParam().track), u8(GetParam().tids)};
        while (in < buf.cursor && o < out.data() + out.size()) dec.decode(opt, &in, buf.cursor, &o, out.data() + out.size());
        // The whole stream from offset to cursor must be consumed, not just the expected number of
        // packets.
        EXPECT_EQ(in, buf.cursor);
        out.resize(size_t(o - out.data()));
        return out;
    }

    void expectSame(const std::vector<TS_Packet>& got, size_t from) {
        ASSERT_EQ(got.size(), packets.size() - from);
        for (size_t i = 0; i < got.size(); i++) {
            const TS_Packet e = expected(packets[from + i]);
            // Compares every byte of the packet, so any field the reader fills differently counts
            // as a difference.
            if (std::memcmp(&e, &got[i], sizeof e) != 0) {
                // The summary prints each packet through its instruction fields whatever its type,
                // plus the address of the packet before it.
                ADD_FAILURE() << "packet " << from + i << " differs: type " << int(e.type) << "/" << int(got[i].type)
                              << " addr 0x" << std::hex << e.address << "/0x" << got[i].address << " time 0x"
                              << e.u.instr.timetag << "/0x" << got[i].u.instr.timetag << " op 0x" << e.u.instr.opcode
                              << "/0x" << got[i].u.instr.opcode << " exec " << int(e.u.instr.executed) << "/"
                              << int(got[i].u.instr.executed) << " mode " << int(e.u.instr.is16bit) << "/"
                              << int(got[i].u.instr.is16bit) << " prev 0x" << packets[from + i - (i ? 1 : 0)].address;
                // Only the first differing packet is reported, to keep a broken run from flooding
                // the log.
                return;
            }
        }
    }

    // One generator serves images, classes and packets, in the order SetUp and the tests call
    // them.
    std::mt19937_64 rng;
    std::unique_ptr<SyntheticTarget> target;
    TraceBytestreamOpcodeCache cache;
    // Its class table is shared by the generator, the encoder and every decoder.
    StubCpu cpu;
};

TEST_P(BytestreamRoundTrip, EveryMarkerSegmentDecodesToTheSourcePackets) {
    const Case& c = GetParam();
    // Requests about 6000 packets; count holds the real number.
    generate(6000);
    const u32 count = u32(packets.size());

    // Markers at random indices in order, some equal, one at 0, one behind the end.
    std::vector<TracePacketMarker> markers;
    // Index 0 always has a marker. Forty random indices follow, and idx[5] is duplicated so at
    // least two markers share a packet. count is appended after sorting, so it is the last marker.
    std::vector<u64> idx = {0};
    for (int k = 0; k < 40; k++) idx.push_back(rng() % count);
    idx.push_back(idx[5]);
    std::sort(idx.begin(), idx.end());
    idx.push_back(count);
    for (u64 i : idx) {
        TracePacketMarker m{};
        // A random timestamp, checked below to be stored unchanged.
        m.timestamp = rng();
        m.start_pnum = i;
        m.next_timetag = ~0ull;
        markers.push_back(m);
    }

    // A 4 MiB heap buffer (the false flag; the shared variant below passes true).
    TBS_Stream_Buf buf(4 << 20, false);
    TraceBytestreamEncoder enc(c.track, c.tids, kKernelAid, TraceCpuType{0, 0, 0}, &cpu, false);
    enc.out = &buf;
    std::vector<TS_Packet> work = packets;  // the encoder gets its own copy
    Messages messages;
    enc.encodePackets(work.data(), count, markers.data(), u32(markers.size()));
    EXPECT_EQ(messages.countCode(GEN_MSG_WARNING), 0);
    EXPECT_EQ(buf.packetCount, count);
    // For example, 6000 packets must encode into fewer than 64000 bytes.
    EXPECT_LT(buf.streamBytes(), count * 32 / 3) << "the stream should be far smaller than the packets";

    // Stored markers: in order, each with the offset where its segment begins.
    ASSERT_EQ(buf.markerCount(), markers.size());
    for (size_t k = 0; k < markers.size(); k++) {
        EXPECT_EQ(buf.markerBase[k].start_pnum, markers[k].start_pnum);
        EXPECT_EQ(buf.markerBase[k].timestamp, markers[k].timestamp);
        if (k) {
            EXPECT_GE(buf.markerBase[k].byte_offset, buf.markerBase[k - 1].byte_offset);
        }
    }
    // The marker placed at count lies exactly at the stream's end.
    EXPECT_EQ(buf.markerBase[markers.size() - 1].byte_offset, buf.streamBytes());

    // The PID table lists every PID packet by index, from the end downward.
    std::vector<u32> pidIndex;
    for (u32 i = 0; i < count; i++)
        if (packets[i].type == TS_PKT_PID) pidIndex.push_back(i);
    ASSERT_EQ(buf.pidCount(), pidIndex.size());
    for (size_t k = 0; k < pidIndex.size(); k++) {
        // Each PID record holds an 8-byte little-endian packet index followed by the 8-byte tid.
        EXPECT_EQ(tbs_get_le(buf.pidRecord(u32(k)), 8), pidIndex[k]);
        // The record is compared with the source tid, not the expected one, so the table keeps the
        // tid even when tids is off.
        EXPECT_EQ(tbs_get_le(buf.pidRecord(u32(k)) + 8, 8), packets[pidIndex[k]].u.pid.tid);
    }

    expectSame(decodeFrom(buf, 0, count), 0);
    // Decodes from every stored marker's offset and stops at the first marker that fails.
    for (const TracePacketMarker& m : std::vector<TracePacketMarker>(buf.markerBase, buf.markerCur)) {
        SCOPED_TRACE(testing::Message() << "marker at packet " << m.start_pnum);
        expectSame(decodeFrom(buf, m.byte_offset, count), size_t(m.start_pnum));
        if (HasFailure()) break;
    }

    // The self-check of the same stream finds nothing.
    TraceBytestreamDecoder dec;
    dec.setup(kKernelAid, &cache, &cpu, TraceCpuType{0, 0, 0}, nullptr, nullptr);
    cache.selectAddressSpace(TCS_ID(0, TCS_ENTITY_ADDRESS_SPACE));
    // Turns on the statistics switch so the check prints the summary counted below; TearDown turns
    // it off again.
    gen_switch_values[XSW_TraceBytestreamStats] = 1;
    Messages checkMessages;
    dec.checkAgainstPackets({u8(c.track), u8(c.tids)}, work.data(), work.data() + count, &buf, 0, count, true);
    // Only with both tracking and tids must the self-check find no errors; the other cases just
    // run it.
    if (c.tids && c.track) {
        EXPECT_EQ(dec.lastCheckErrors(), 0u);
        EXPECT_EQ(checkMessages.countCode(GEN_MSG_ERROR), 0);
        EXPECT_EQ(checkMessages.count("compared " + std::to_string(count) + " packets against bytestream, 0 errors"), 1);
    }
}

// A 64 MiB shared stream buffer on a /dev/shm of its own takes space only as
// its stream and PID table grow. With room the stream and the table are
// those of a heap buffer, byte for byte; with room for a part the stream
// ends at a whole record (it reads back as the packets it counts) and the
// buffer tells ENOSPC; with none nothing is written. No write touches a page
// that was not reserved (that would raise SIGBUS and end the test).
TEST_P(BytestreamRoundTrip, SharedStreamReservesItsSpaceAsItGrows) {
    const Case& c = GetParam();
    // 100000 packets make a stream larger than the 256 KiB /dev/shm used below.
    generate(100000);
    const u32 count = u32(packets.size());
    auto encodeInto = [&](TBS_Stream_Buf* buf) {
        TraceBytestreamEncoder enc(c.track, c.tids, kKernelAid, TraceCpuType{0, 0, 0}, &cpu, false);
        enc.out = buf;
        std::vector<TS_Packet> work = packets;
        enc.encodePackets(work.data(), count, nullptr, 0);
    };
    // A 64 MiB heap buffer gives the reference stream and PID table.
    TBS_Stream_Buf heap(0x4000000, false);
    encodeInto(&heap);
    const std::string stream(reinterpret_cast<const char*>(heap.base), heap.streamBytes());
    // The PID table occupies the buffer between limit and end.
    const std::string table(reinterpret_cast<const char*>(heap.limit), size_t(heap.end - heap.limit));
    ASSERT_GT(stream.size(), 256u << 10) << "a stream larger than the small /dev/shm below";

    struct Room {
        const char* name;
        unsigned shm;
        bool full;
    };
    // The three cases are 4 MiB free, 256 KiB free, and 64 KiB filled before encoding.
    for (const Room& r : {Room{"room for all", 4u << 20, false}, Room{"room for a part", 256u << 10, false},
                          Room{"no room", 64u << 10, true}}) {
        SCOPED_TRACE(r.name);
        SmallShm shm(r.shm);
        // Replacing /dev/shm needs privileges, so the test is skipped where that fails.
        if (!shm.ok()) GTEST_SKIP() << "/dev/shm cannot be replaced here (not root?)";
        if (r.full) {
            ASSERT_TRUE(fillFileSystem("/dev/shm"));
        }
        TBS_Stream_Buf buf(0x4000000, true);
        encodeInto(&buf);
        const std::string got(reinterpret_cast<const char*>(buf.base), buf.streamBytes());
        // If the whole stream fits, the result matches the heap buffer. Usage must stay under the
        // stream size plus 2 MiB rather than reach 64 MiB.
        if (r.shm > stream.size()) {
            EXPECT_EQ(buf.reserveError, 0);
            EXPECT_TRUE(got == stream) << "the same stream as in a heap buffer";
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buf.limit), size_t(buf.end - buf.limit)) == table);
            EXPECT_LT(fileSystemBytesUsed("/dev/shm"), stream.size() + (2u << 20))
                << "space taken as the stream grew, not for the whole segment";
            continue;
        }
        EXPECT_EQ(buf.reserveError, ENOSPC);
        EXPECT_FALSE(buf.spaceReserved()) << "nothing more is written until reset";
        if (r.full) {
            EXPECT_EQ(buf.streamBytes(), 0u);
            EXPECT_EQ(buf.packetCount, 0u);
            continue;
        }
        // A part fits: some packets, but not all, are written, and they must decode back exactly.
        EXPECT_GT(buf.packetCount, 0u);
        EXPECT_LT(buf.packetCount, count);
        EXPECT_TRUE(got == stream.substr(0, got.size())) << "what is written is the stream's start";
        const std::vector<TS_Packet> back = decodeFrom(buf, 0, count);
        ASSERT_EQ(back.size(), buf.packetCount);
        for (size_t i = 0; i < back.size(); i++) {
            const TS_Packet e = expected(packets[i]);
            ASSERT_EQ(std::memcmp(&e, &back[i], sizeof e), 0) << "packet " << i;
        }
        // reset clears the reservation error.
        buf.reset();
        EXPECT_EQ(buf.reserveError, 0);
    }
}

// Three seeds with both options on, then one seed for each other combination.
INSTANTIATE_TEST_SUITE_P(Seeds, BytestreamRoundTrip,
                         testing::Values(Case{true, true, 1}, Case{true, true, 2}, Case{true, true, 3},
                                         Case{false, true, 4}, Case{true, false, 5}, Case{false, false, 6}),
                         [](const testing::TestParamInfo<Case>& info) {
                             // For example, Case{false, true, 4} is named NoSpacesTidsSeed4.
                             return std::string(info.param.track ? "Spaces" : "NoSpaces") +
                                    (info.param.tids ? "Tids" : "NoTids") + "Seed" + std::to_string(info.param.seed);
                         });

}  // namespace
