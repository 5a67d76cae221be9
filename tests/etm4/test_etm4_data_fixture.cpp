// ETMv4 data trace from tools/etm4gen: the encoder's data-trace packets
// against bytes worked out by hand, and the a64-data fixture (an AArch64
// program recorded under qemu-aarch64 with the address and value of every
// load and store) decoded back to its recorded transfers, each attached to
// its instruction, with the trace in one chunk and cut between every two
// bytes of either stream.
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
using etm4fixture::decode_in_chunks;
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
            d.transfers.emplace_back(d.insts.empty() ? 0 : d.insts.back().first, p.u.data.access == 2, p.address,
                                     p.u.data.size, p.u.data.value);
        } else {
            d.other++;
        }
    }
    return d;
}

TEST(Etm4DataFixture, DecodesToTheRecordedTransfers) {
    const char* name = "a64-data";
    const std::vector<FlowInst> flow = fixture_flow(name);
    std::vector<std::pair<uint64_t, bool>> insts;
    std::vector<Transfer> recorded;
    size_t loads = 0, stores = 0, pairs = 0, wide = 0;
    for (const FlowInst& f : flow) {
        insts.push_back({f.addr, !f.cond_failed});
        for (const DataAccess& a : f.data) {
            recorded.emplace_back(f.addr, a.store, a.addr, a.size, a.value);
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
    EXPECT_LT(wide, recorded.size());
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

    const Decoded whole = split(decode_in_chunks(name, read_bytes(fixture_path(name, "frames.bin")), 0));
    EXPECT_EQ(whole.insts, insts);
    EXPECT_EQ(whole.transfers, recorded);

    // Both streams one byte to a frame, each frame a chunk of its own
    // continued from the end cookie of the one before.
    const Bytes cut_frames =
        etm4gen::frames_interleaved(read_bytes(fixture_path(name, "trace.bin")), 16,
                                    read_bytes(fixture_path(name, "data-trace.bin")), 17, 1);
    const Decoded cut = split(decode_in_chunks(name, cut_frames, 16));
    EXPECT_EQ(cut.insts, insts);
    EXPECT_EQ(cut.transfers, recorded);
    EXPECT_EQ(cut.other, whole.other);
}

}  // namespace
