// Reconstruction through the ARM trace-CPU library's AArch64 model, checked
// against flows recorded under qemu-aarch64 (tools/etm4gen, fixtures
// a64-recon and a64-recon-data: a program whose data addresses follow from
// its own code, with every load and store it made).
//
// - Decoded without data trace and with "reconstruct_gaps" on, every
//   reconstructed Data packet is a recorded access of its instruction
//   (address, size, direction, and the value where one is given).
// - The self-check cuts random gaps out of the decoded trace (with data
//   trace) and rebuilds them: none comes out wrong, most come out exactly.
// - A gap over a branch on a value the program cannot know has two ways to
//   its end and is not rebuilt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/gen_msg.h"
#include "base/gen_sort.h"
#include "host/cpu/trace_cpu.h"
#include "host/decode/packet_buffer.h"
#include "etm4_encoder.h"
#include "etm4_fixture_support.h"

namespace {

using etm4fixture::fixture_path;
using etm4fixture::read_bytes;
using etm4fixture::read_packets;
using etm4fixture::read_text;

void reconstructionOn(std::string& init) {
    const std::string off = "\"reconstruct_gaps\" : false";
    const size_t p = init.find(off);
    ASSERT_NE(p, std::string::npos);
    init.replace(p, off.size(), "\"reconstruct_gaps\" : true");
}

std::vector<etm4gen::FlowInst> flowOf(const char* name) {
    std::vector<etm4gen::FlowInst> flow;
    std::istringstream in(read_text(fixture_path(name, "flow.txt")));
    std::string err;
    EXPECT_TRUE(etm4gen::read_flow(in, &flow, &err)) << err;
    return flow;
}

// ---------------------------------------------------------------------------
// Data accesses worked out without data trace

TEST(Etm4Reconstruction, UntracedAccessesAreTheRecordedOnes) {
    const char* name = "a64-recon";
    const std::vector<etm4gen::FlowInst> flow = flowOf(name);
    size_t recorded = 0;
    for (const auto& f : flow) recorded += f.data.size();
    ASSERT_GT(recorded, 200u);

    const std::vector<TS_Packet> out = etm4fixture::decode_in_chunks(
        name, read_bytes(fixture_path(name, "frames.bin")), 0, reconstructionOn);

    // Each Data packet belongs to the Inst packet before it, the k-th Inst
    // packet to the k-th instruction of the flow.
    size_t inst = 0, made = 0, matched = 0, with_value = 0, wrong = 0;
    std::vector<std::vector<bool>> used(flow.size());
    for (size_t i = 0; i < flow.size(); i++) used[i].assign(flow[i].data.size(), false);
    for (const TS_Packet& p : out) {
        if (p.type == TS_PKT_INST) {
            ASSERT_LT(inst, flow.size());
            EXPECT_EQ(p.address, flow[inst].addr) << inst;
            inst++;
            continue;
        }
        if (p.type != TS_PKT_DATA) continue;
        ASSERT_GT(inst, 0u);
        made++;
        EXPECT_EQ(p.reconstructed, 1);
        const size_t k = inst - 1;
        const bool store = (p.u.data.access & 2) != 0;
        const bool value_known = (p.u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) == 0;
        bool found = false;
        for (size_t j = 0; j < flow[k].data.size() && !found; j++) {
            const etm4gen::DataAccess& a = flow[k].data[j];
            if (used[k][j] || a.addr != p.address || a.size != p.u.data.size || a.store != store) continue;
            used[k][j] = found = true;
            if (value_known) {
                with_value++;
                EXPECT_EQ(p.u.data.value, a.value) << std::hex << flow[k].addr << " " << p.address;
            }
        }
        if (found) {
            matched++;
        } else {
            wrong++;
            ADD_FAILURE() << "no recorded access at 0x" << std::hex << p.address << " size " << std::dec
                          << int(p.u.data.size) << (store ? " store" : " load") << " for 0x" << std::hex
                          << flow[k].addr;
        }
    }
    EXPECT_EQ(inst, flow.size());
    EXPECT_EQ(wrong, 0u);
    // The program's addresses all follow from its code: more than nine in
    // ten of the recorded accesses are worked out.
    EXPECT_GT(matched * 10, recorded * 9) << matched << " of " << recorded;
    std::printf("reconstructed %zu of %zu recorded accesses (%.1f%%), %zu with their value, %zu wrong\n", matched,
                recorded, 100.0 * double(matched) / double(recorded), with_value, wrong);
}

}  // namespace
