// ETMv4 data trace from tools/etm4gen: the encoder's data-trace packets
// against bytes worked out by hand, and the a64-data and a64-simd-data
// fixtures (AArch64 programs recorded under qemu-aarch64 with the address and
// value of every load and store) decoded back to their recorded transfers,
// each attached to its instruction, with the trace in one chunk and cut
// between every two bytes of either stream. Transfers of 16-byte SIMD&FP
// registers are traced as two 8-byte transfers each: also in data trace
// written by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "etm4_encoder.h"
#include "etm4_fixture_support.h"

namespace {

using etm4gen::DataAccess;
using etm4gen::FlowInst;
using etm4gen::Isa;
using etm4gen::Kind;
using etm4fixture::cut;
using etm4fixture::fixture_path;
using etm4fixture::read_bytes;
using etm4fixture::read_text;

using Bytes = std::vector<uint8_t>;

// The packets of a listing ("offset  name  bytes..."), as name and bytes.
std::vector<std::pair<std::string, Bytes>> listed(const std::string& listing) {
    std::vector<std::pair<std::string, Bytes>> out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const std::string name = line.substr(8, 28);
        Bytes b;
        std::istringstream hex(line.substr(36));
        for (unsigned x; hex >> std::hex >> x;)
            b.push_back(uint8_t(x));
        out.push_back({name.substr(0, name.find_last_not_of(' ') + 1), b});
    }
    return out;
}

FlowInst ins(uint64_t a, Kind k, std::vector<DataAccess> data = {}) {
    FlowInst f;
    f.addr = a;
    f.isa = Isa::A64;
    f.kind = k;
    f.data = std::move(data);
    return f;
}

// A call, a store pair to a 64-bit stack address, a branch, a load from a
// table, a word store near the pair and a byte load near the table, worked
// out by hand from the packet formats.
TEST(Etm4DataEncoder, PacketsByHand) {
    const std::vector<FlowInst> flow = {
        ins(0x400000, Kind::Plain),
        ins(0x400004, Kind::DirectLink),  // P0 key 0
        ins(0x400100, Kind::Plain, {{true, 0x5500800e30, 8, 0}, {true, 0x5500800e38, 8, 0x400004}}),  // key 1
        ins(0x400104, Kind::Direct),                                                                 // key 2
        ins(0x40010c, Kind::Plain, {{false, 0x400208, 8, 0x4000a0}}),                                // key 3
        ins(0x400110, Kind::Plain, {{true, 0x5500800e20, 4, 0x11223344}}),                          // key 4
        ins(0x400114, Kind::Plain, {{false, 0x400300, 1, 0x7f}}),                                    // key 5
    };
    etm4gen::Options o;
    o.data_trace = true;
    etm4gen::Encoder e(o);
    ASSERT_TRUE(e.encode(flow)) << e.error();
    EXPECT_EQ(e.dataTraceId(), 0x11);

    const auto data = listed(e.dataPacketListing());
    const std::vector<std::pair<std::string, Bytes>> want_data = {
        {"A-sync", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        // Extension 0x01, PLCTL 0: all keys 0.
        {"Trace Info", {0x00, 0x01, 0x00}},
        // 0x1000 whole: 7-bit groups 0x00 (continued), 0x20.
        {"Timestamp", {0x02, 0x80, 0x20}},
        // Extension 0x11: numbered data synchronisation 0.
        {"Numbered Data Sync", {0x00, 0x11}},
        // Code 2: P0 key one after the last (0 -> 1), address register 0.
        // 0x5500800e30 does not fit 32 bits against registers of 0: five
        // continued 7-bit groups of bits 0-31 (0x30, 0x1c, 0x00, 0x04,
        // 0x00), a closing sixth byte, then bits 32-63 little-endian.
        {"P1 Format 1", {0x72, 0xb0, 0x9c, 0x80, 0x84, 0x80, 0x00, 0x55, 0x00, 0x00, 0x00}},
        // Size code 6: eight bytes, the next value key (1).
        {"P2 Format 1", {0x26, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Code 15, the second transfer: 7 address bits (0x38) against
        // register 0, then explicit P0 key 1, value key 2 and index 1.
        {"P1 Format 1", {0x7f, 0x38, 0x01, 0x02, 0x01}},
        {"P2 Format 1", {0x26, 0x04, 0x00, 0x40, 0, 0, 0, 0, 0}},
        // The timestamp after the synchronisation: 0x1000 + 3 instructions
        // x 3 ticks = 0x1009, only the low group changed.
        {"Timestamp", {0x02, 0x09}},
        // Code 6: P0 key two after the last (1 -> 3), address register 1
        // (0, after register 0 moved on to the stack address): 28 bits of
        // 0x400208 in four groups 0x08, 0x04, 0x00, 0x02.
        {"P1 Format 1", {0x76, 0x88, 0x84, 0x80, 0x02}},
        {"P2 Format 1", {0x26, 0xa0, 0x00, 0x40, 0, 0, 0, 0, 0}},
        // Registers now 0x400208, 0x5500800e38, 0. Key one after the last,
        // 0x5500800e20 is register 1 with bits 2-5 0b1000: Format 2 with
        // t = 1, header 0x80 | 0x20 | 1.
        {"P1 Format 2", {0xa1}},
        // Size code 4: four bytes.
        {"P2 Format 1", {0x24, 0x44, 0x33, 0x22, 0x11}},
        // Registers now 0x5500800e20, 0x400208, 0. 0x400300 is register 1
        // with bits 2-9 0xc0: Format 3 with t = 1 (0x14 | 1), one byte.
        {"P1 Format 3", {0x15, 0xc0}},
        {"P2 Format 1", {0x21, 0x7f}},
    };
    EXPECT_EQ(data, want_data);

    // The instruction stream: the store is an E atom like the call, the
    // numbered marker 0 (header 0x20) follows its atom with the same
    // timestamp as the data stream's; the branch and the three loads and
    // stores end it as four E atoms (Format 6: 3 + 0 E, then E), and the
    // last timestamp is 0x1000 + 7 x 3.
    const auto inst = listed(e.packetListing());
    ASSERT_GE(inst.size(), 5u);
    const std::vector<std::pair<std::string, Bytes>> tail(inst.end() - 5, inst.end());
    const std::vector<std::pair<std::string, Bytes>> want_tail = {
        {"Atom Format 2", {0xdb}},  {"Numbered Data Sync", {0x20}}, {"Timestamp", {0x02, 0x09}},
        {"Atom Format 6", {0xc0}},  {"Timestamp", {0x02, 0x15}},
    };
    EXPECT_EQ(tail, want_tail);
}

// Two streams in frames, by hand: each frame opens with its stream's ID;
// after the last byte the ID switches to 0, delayed by one byte when that
// byte would otherwise fall on an even slot.
TEST(Etm4DataEncoder, InterleavedFramesByHand) {
    const Bytes frames = etm4gen::frames_interleaved({0xAA, 0xBB, 0xCC}, 0x10, {0x01, 0x02}, 0x11, 14);
    Bytes want(32, 0);
    // ID 0x10, 0xAA, 0xBB with bit 0 in aux bit 1, 0xCC, ID 0.
    const uint8_t f0[] = {0x21, 0xAA, 0xBA, 0xCC, 0x01};
    std::copy(f0, f0 + 5, want.begin());
    want[15] = 0x02;
    // ID 0x11, 0x01, ID 0 delayed (aux bit 1), 0x02.
    const uint8_t f1[] = {0x23, 0x01, 0x01, 0x02};
    std::copy(f1, f1 + 4, want.begin() + 16);
    want[31] = 0x02;
    EXPECT_EQ(frames, want);
    // One byte a frame of a single stream: the same frames as the
    // instruction-only fixtures use.
    const Bytes one = {0x12, 0x34, 0x56};
    EXPECT_EQ(etm4gen::frames_interleaved(one, 0x10, {}, 0x11, 1), etm4gen::frames_one_byte_each(one, 0x10));
}

// A load as many P0 elements after the one before as there are keys would
// be taken for an earlier element with its key: an unnumbered data
// synchronisation in both streams places it; one element fewer needs none.
TEST(Etm4DataEncoder, UnnumberedSyncWhereKeysWrap) {
    for (uint32_t branches : {6u, 7u}) {
        SCOPED_TRACE(branches);
        std::vector<FlowInst> flow = {ins(0x400000, Kind::Plain, {{false, 0x1000, 8, 1}})};
        for (uint32_t k = 0; k < branches; k++)
            flow.push_back(ins(0x400004 + 4 * k, Kind::Direct));
        flow.push_back(ins(0x400100, Kind::Plain, {{false, 0x1008, 8, 2}}));
        etm4gen::Options o;
        o.data_trace = true;
        o.p0_keys = 8;
        etm4gen::Encoder e(o);
        ASSERT_TRUE(e.encode(flow)) << e.error();
        const auto inst = listed(e.packetListing());
        const auto data = listed(e.dataPacketListing());
        const bool wraps = branches + 1 == o.p0_keys;
        const std::pair<std::string, Bytes> inst_sync{"Unnumbered Data Sync", {0x28}};
        const std::pair<std::string, Bytes> data_sync{"Unnumbered Data Sync", {0x01}};
        EXPECT_EQ(std::count(inst.begin(), inst.end(), inst_sync), wraps ? 1 : 0);
        EXPECT_EQ(std::count(data.begin(), data.end(), data_sync), wraps ? 1 : 0);
        if (wraps) {
            // The data marker precedes the load's P1: P0 key 0 again, the
            // last one's, so explicit (code 10, header 0x7a), after 7 bits
            // of 0x1008 against register 0 (0x1000).
            const auto at = std::find(data.begin(), data.end(), data_sync);
            ASSERT_NE(at + 1, data.end());
            EXPECT_EQ(at[1], (std::pair<std::string, Bytes>{"P1 Format 1", {0x7a, 0x08, 0x00}}));
        }
    }
    etm4gen::Options o;
    o.data_trace = true;
    o.commit_every = 2;
    EXPECT_FALSE(etm4gen::Encoder(o).encode({ins(0x400000, Kind::Plain, {{false, 0x1000, 8, 1}})}));
}

// One recorded or decoded transfer, with its instruction.
using Transfer = std::tuple<uint64_t /*instruction*/, bool /*store*/, uint64_t /*address*/, uint32_t /*size*/,
                            uint64_t /*value*/>;

std::vector<FlowInst> fixture_flow(const char* name) {
    std::vector<FlowInst> flow;
    std::istringstream in(read_text(fixture_path(name, "flow.txt")));
    std::string err;
    EXPECT_TRUE(etm4gen::read_flow(in, &flow, &err)) << err;
    return flow;
}

struct Decoded {
    std::vector<std::pair<uint64_t, bool>> insts;
    std::vector<Transfer> transfers;
    size_t other = 0;
};

// Each Data packet belongs to the instruction output before it.
Decoded split(const std::vector<TS_Packet>& packets) {
    Decoded d;
    for (const TS_Packet& p : packets) {
        if (p.type == TS_PKT_INST) {
            d.insts.push_back({p.address, p.u.instr.executed != 0});
        } else if (p.type == TS_PKT_DATA) {
            // Access flags: 1 load, 2 store; 8 value unknown, 0x10 no address.
            EXPECT_EQ(p.u.data.access & ~3u, 0u) << std::hex << p.address;
            EXPECT_EQ(p.reconstructed, 0) << std::hex << p.address;
            d.transfers.emplace_back(d.insts.empty() ? 0 : d.insts.back().first, p.u.data.access == 2, p.address,
                                     p.u.data.size, p.u.data.value);
        } else {
            d.other++;
        }
    }
    return d;
}

// The instructions and recorded transfers of a fixture's flow.
struct Recorded {
    std::vector<std::pair<uint64_t, bool>> insts;
    std::vector<Transfer> transfers;
};

Recorded recorded_of(const std::vector<FlowInst>& flow) {
    Recorded r;
    for (const FlowInst& f : flow) {
        r.insts.push_back({f.addr, !f.cond_failed});
        for (const DataAccess& a : f.data)
            r.transfers.emplace_back(f.addr, a.store, a.addr, a.size, a.value);
    }
    return r;
}

// Adds the rows that decode the fixture whole and with both streams one
// byte to a frame, each frame a chunk of its own continued from the end
// cookie of the one before; the index of the first (the other follows it).
size_t add_recorded_rows(etm4fixture::FixtureRows& table, const char* name) {
    const size_t at = table.add(name, read_bytes(fixture_path(name, "frames.bin")), 0, {}, etm4fixture::Decoders::one,
                                etm4fixture::small_outputs);
    const Bytes cut_frames =
        etm4gen::frames_interleaved(read_bytes(fixture_path(name, "trace.bin")), 16,
                                    read_bytes(fixture_path(name, "data-trace.bin")), 17, 1);
    table.add(name, cut_frames, 16, {}, etm4fixture::Decoders::one, etm4fixture::small_outputs);
    return at;
}

// The rows add_recorded_rows added at `at` decode to the recorded
// instructions and transfers.
void expect_decodes_to_recorded(const std::vector<etm4fixture::RowOutput>& outs, size_t at, const Recorded& recorded) {
    ASSERT_GT(outs.size(), at + 1);
    const Decoded whole = split(outs[at].packets);
    EXPECT_EQ(whole.insts, recorded.insts);
    EXPECT_EQ(whole.transfers, recorded.transfers);

    const Decoded cut = split(outs[at + 1].packets);
    EXPECT_EQ(cut.insts, recorded.insts);
    EXPECT_EQ(cut.transfers, recorded.transfers);
    EXPECT_EQ(cut.other, whole.other);
}

TEST(Etm4DataFixture, DecodesToTheRecordedTransfers) {
    const char* name = "a64-data";
    const std::vector<FlowInst> flow = fixture_flow(name);
    const Recorded recorded = recorded_of(flow);
    size_t loads = 0, stores = 0, pairs = 0, wide = 0;
    for (const FlowInst& f : flow) {
        for (const DataAccess& a : f.data) {
            (a.store ? stores : loads)++;
            wide += a.addr > 0xFFFFFFFFu;
        }
        pairs += f.data.size() == 2;
    }
    // The recording has what the fixture is for: loads and stores, pairs,
    // stack addresses above 32 bits and table loads below.
    ASSERT_GT(flow.size(), 500u);
    EXPECT_GT(loads, 20u);
    EXPECT_GT(stores, 20u);
    EXPECT_GT(pairs, 10u);
    EXPECT_GT(wide, 20u);
    EXPECT_LT(wide, recorded.transfers.size());
    // Numbered data synchronisation at the first transfer, unnumbered where
    // 32 P0 keys wrap between two loads or stores, in both streams.
    for (const char* file : {"packets.txt", "data-packets.txt"}) {
        const auto packets = listed(read_text(fixture_path(name, file)));
        auto named = [&](const char* what) {
            return std::count_if(packets.begin(), packets.end(), [&](const auto& p) { return p.first == what; });
        };
        EXPECT_EQ(named("Numbered Data Sync"), 1) << file;
        EXPECT_GE(named("Unnumbered Data Sync"), 1) << file;
    }
    etm4fixture::FixtureRows table;
    const size_t at = add_recorded_rows(table, name);
    expect_decodes_to_recorded(table.decode(), at, recorded);
}

// Q-register loads and stores (post-indexed, pre-indexed, offset, register
// offset, pairs) beside D, S and X registers: each 16-byte register is two
// 8-byte transfers, decoded as the traced values, also with reconstruction
// on, which must find every access traced and make up none of its own.
TEST(Etm4DataFixture, SimdRegistersDecodeToTheirRecordedTransfers) {
    const char* name = "a64-simd-data";
    const std::vector<FlowInst> flow = fixture_flow(name);
    const Recorded recorded = recorded_of(flow);
    // The recording has what the fixture is for: str q0, [x1], #16 at
    // 0x400018 four times, its two halves at x1 and x1 + 8; ldp q1, q2, [x0]
    // at 0x40002c with four transfers.
    size_t str_q = 0, ldp_q = 0;
    for (const FlowInst& f : flow) {
        if (f.addr == 0x400018 && f.data.size() == 2 && f.data[0].store && f.data[1].addr == f.data[0].addr + 8)
            str_q++;
        ldp_q += f.addr == 0x40002c && f.data.size() == 4;
    }
    EXPECT_EQ(str_q, 4u);
    EXPECT_EQ(ldp_q, 1u);

    // Beside the rows of add_recorded_rows, the fixture decoded whole with
    // reconstruction on.
    etm4fixture::FixtureRows table;
    const size_t at = add_recorded_rows(table, name);
    const std::string dir = etm4fixture::make_reconstructing_session_dir(name);
    const size_t with_reconstruction = table.add({dir, cut(read_bytes(fixture_path(name, "frames.bin")), 0)});
    const std::vector<etm4fixture::RowOutput> outs = table.decode();
    std::system(("rm -rf '" + dir + "'").c_str());
    expect_decodes_to_recorded(outs, at, recorded);
    EXPECT_THAT(outs[with_reconstruction].err, testing::Not(testing::HasSubstr("maximum size")));
    const Decoded rebuilt = split(outs[with_reconstruction].packets);
    EXPECT_EQ(rebuilt.insts, recorded.insts);
    EXPECT_EQ(rebuilt.transfers, recorded.transfers);
}

// Data trace written by hand from the packet formats, decoded against the
// a64-simd-data program:
//
//   400014 ldr  q0, [x0], #16      x0 = 0x401080 (src)
//   400018 str  q0, [x1], #16      x1 = 0x4010c0 (dst)
//   40001c subs x2, x2, #1
//   400020 b.ne 400014             not taken here
//   400024 adrp x0, 401000
//   400028 add  x0, x0, #0xc0
//   40002c ldp  q1, q2, [x0]       x0 = 0x4010c0
//
// The data trace carries at most 8 bytes a transfer: each Q register is two
// transfers, the low half at the lower address first, with indices counting
// up within the instruction. Every transfer must come out as its traced
// value, none reconstructed and none too wide for a Data packet.
TEST(Etm4DataWide, QRegisterTransfersByHand) {
    const Bytes sync = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes inst = cat({
        sync,
        {0x01, 0x00},  // Trace Info: P0 key 0, no speculation
        {0x04},        // Trace On
        // Address with Context, 64-bit IS0: A[8:2] = 5, A[15:9] = 0,
        // A[23:16] = 0x40 (0x400014); AArch64 EL0 non-secure.
        {0x85, 0x05, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30},
        {0x02, 0x80, 0x20},  // Timestamp 0x1000
        {0xF7},              // E: ldr q0 (P0 key 0)
        {0x20},              // Numbered Data Sync 0
        {0x02, 0x12},        // Timestamp 0x1012 (low group)
        {0xF7, 0xF6, 0xF7},  // E: str q0 (key 1); N: b.ne (key 2); E: ldp q1, q2 (key 3)
        {0x02, 0x20},        // Timestamp 0x1020
    });
    auto le8 = [](uint64_t v) {
        Bytes b;
        for (int k = 0; k < 8; k++) b.push_back(uint8_t(v >> (8 * k)));
        return b;
    };
    const uint64_t lo0 = 0x0123456789abcdef, hi0 = 0xfedcba9876543210;  // src[0]
    const uint64_t lo1 = 0x1111111122222222, hi1 = 0x3333333344444444;  // src[1]
    const Bytes data = cat({
        sync,
        {0x00, 0x01, 0x00},  // Trace Info, PLCTL 0: keys 0
        {0x02, 0x80, 0x20},  // Timestamp 0x1000
        {0x00, 0x11},        // Numbered Data Sync 0
        // ldr q0: P1 Format 1 code 10 (explicit P0 key; value key 1): the
        // address field 0x401080 in four 7-bit groups (0x00, 0x21, 0x00,
        // 0x02) against register 0, then P0 key 0.
        {0x7A, 0x80, 0xA1, 0x80, 0x02, 0x00},
        cat({{0x2E, 0x01}, le8(lo0)}),  // P2 Format 1, explicit value key 1, 8 bytes
        // Code 15: 7 address bits (0x08, 0x401088 against 0x401080), P0
        // key 0, value key 2, index 1.
        {0x7F, 0x08, 0x00, 0x02, 0x01},
        cat({{0x2E, 0x02}, le8(hi0)}),
        {0x02, 0x12},  // Timestamp 0x1012
        // str q0: code 2 (P0 key + 1 = 1, value key 3), 0x4010c0 in 7 bits
        // (0x40) against 0x401088; its upper half with index 1, value key 4.
        {0x72, 0x40},
        cat({{0x26}, le8(lo0)}),  // P2 Format 1, the next value key (3), 8 bytes
        {0x7F, 0x48, 0x01, 0x04, 0x01},
        cat({{0x26}, le8(hi0)}),
        // ldp q1, q2: P1 Format 2 with t = 3 (P0 key + 2 = 3, register 0):
        // 0x4010c8 with bits 2-5 zero is 0x4010c0; then indices 1 to 3 at
        // + 8, + 16 and + 24, value keys 6 to 8.
        {0x83},
        cat({{0x26}, le8(lo0)}),
        {0x7F, 0x48, 0x03, 0x06, 0x01},
        cat({{0x26}, le8(hi0)}),
        {0x7F, 0x50, 0x03, 0x07, 0x02},
        cat({{0x26}, le8(lo1)}),
        {0x7F, 0x58, 0x03, 0x08, 0x03},
        cat({{0x26}, le8(hi1)}),
        {0x02, 0x20},  // Timestamp 0x1020
    });
    const std::vector<std::pair<uint64_t, bool>> want_insts = {
        {0x400014, true}, {0x400018, true}, {0x40001c, true}, {0x400020, false},
        {0x400024, true}, {0x400028, true}, {0x40002c, true},
    };
    const std::vector<Transfer> want = {
        {0x400014, false, 0x401080, 8, lo0}, {0x400014, false, 0x401088, 8, hi0},
        {0x400018, true, 0x4010c0, 8, lo0},  {0x400018, true, 0x4010c8, 8, hi0},
        {0x40002c, false, 0x4010c0, 8, lo0}, {0x40002c, false, 0x4010c8, 8, hi0},
        {0x40002c, false, 0x4010d0, 8, lo1}, {0x40002c, false, 0x4010d8, 8, hi1},
    };
    // Both streams 14 bytes or 1 byte to a frame, in one chunk or one chunk
    // a frame; without and with reconstruction.
    const std::string dirs[] = {etm4fixture::make_session_dir("a64-simd-data"),
                                etm4fixture::make_reconstructing_session_dir("a64-simd-data")};
    std::vector<etm4fixture::DecodeRow> rows;
    std::vector<std::string> names;
    for (bool reconstruct : {false, true})
        for (size_t per_frame : {size_t(14), size_t(1)})
            for (size_t chunk : {size_t(0), size_t(16)}) {
                rows.push_back({dirs[reconstruct], cut(etm4gen::frames_interleaved(inst, 16, data, 17, per_frame), chunk),
                                etm4fixture::Decoders::one, etm4fixture::small_outputs});
                names.push_back(std::string(reconstruct ? "reconstructing, " : "") +
                                std::to_string(per_frame) + " bytes a frame, chunk " + std::to_string(chunk));
            }
    const std::vector<etm4fixture::RowOutput> outs =
        etm4fixture::decode_rows(rows, testing::Not(testing::HasSubstr("maximum size")));
    for (const std::string& dir : dirs) std::system(("rm -rf '" + dir + "'").c_str());
    for (size_t n = 0; n < rows.size(); n++) {
        SCOPED_TRACE(names[n]);
        const Decoded d = split(outs[n].packets);
        EXPECT_EQ(d.insts, want_insts);
        EXPECT_EQ(d.transfers, want);
    }
}

}  // namespace
