// Test fixture of instruction fetch, program flow and conditional trace: an
// ETMv4 decoder with a packet buffer, code poked into its opcode cache and
// a trace-CPU bridge whose classification is the ARM trace-CPU library's
// own (compiled into the test), with counters of the classification calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "../tools/tracecpu/classify_arm.cpp"
#include "etm4/etm4_element.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"
#include "host/decode/packet_buffer.h"
#include "host/cpu/trace_cpu.h"
#include "host/decode/ts_packet.h"

namespace etm4inst {

// Number of calls to describe since the current test's SetUp, which resets it to zero, so a test
// can count the classifications its own decode made.
inline int g_describe_calls = 0;

// Picks the ISA from the packet and lets arm_classify fill info. If is16bit is 0 the opcode is
// A32. Otherwise a nonzero upper half means a 32-bit Thumb opcode: 0xF000F800 gives 0xF000, so
// T32, while 0x4770 gives 0, so T16.
inline void describe(i64, const TS_Packet* inst, TraceCpuInstructionInfo* info) {
    g_describe_calls++;
    const u32 op = inst->u.instr.opcode;
    if (inst->u.instr.is16bit == 0)
        arm_classify(ARM_ISA_A32, op, inst->address, info);
    else if ((op >> 16) != 0)
        arm_classify(ARM_ISA_T32, op, inst->address, info);
    else
        arm_classify(ARM_ISA_T16, op, inst->address, info);
}

// Host client whose callbacks drop everything, so the plug-in can run with no host attached.
class NullClient : public TracePluginInterface {
public:
    void sendDecodeResponse(DecodeResult*) override {}
    void printToCommandPane(bool, const char*) override {}
    void printToCommandPaneOnce(int, const char*) override {}
    void notifyUserOfTraceProblem(const char*, const char*) override {}
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
};

struct Inst {
    u64 address;
    u8 executed;
    bool operator==(const Inst& o) const { return address == o.address && executed == o.executed; }
};
// Lets gtest print a mismatched instruction as its hex address followed by E or N.
inline std::ostream& operator<<(std::ostream& os, const Inst& i) {
    return os << std::hex << "0x" << i.address << (i.executed ? " E" : " N");
}

class InstTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_describe_calls = 0;
        init.arch = ETM4_ARCH_CODE;
        init.corbel_tspe_max = 128;
        init.os = -1;
        p = new TracePluginETM4(&client, &init);
        p->setBufferSize(1 << 20);
        p->createPacketRing(false);
        TraceCpuEntryPoints entries;
        // Zeroed first, so describe is the only entry point the trace CPU gets.
        std::memset(&entries, 0, sizeof entries);
        entries.describe = describe;
        p->trace_cpu = new TracePluginCpu(p, init.cpu_type, nullptr, nullptr, 1, entries, nullptr);
        p->inst_state->set_queue_size(4096);
        p->inst_state->reset();
        // Starts the decoder fully synchronised, so the tests can feed elements without a sync
        // sequence first.
        p->inst_state->tracestate = ETM4_SYNC_FULL_MASK;
        p->armv7ar = 1;
        p->return_stack_on = 1;
    }
    void TearDown() override { delete p; }

    // Stores each halfword little-endian: 0x4770 at 0x1000 puts 0x70 at 0x1000 and 0x47 at 0x1001,
    // and the next halfword goes to 0x1002.
    void thumb(u64 address, std::initializer_list<u16> halfwords) {
        for (u16 h : halfwords) {
            const u8 b[2] = {u8(h), u8(h >> 8)};
            p->opcode_cache.poke(address, b, 2);
            address += 2;
        }
    }
    void arm(u64 address, std::initializer_list<u32> words) {
        for (u32 w : words) {
            p->opcode_cache.poke32(address, w);
            address += 4;
        }
    }

    // Scans the ring from its first packet up to the write cursor and keeps only instruction
    // packets, as address and executed flag.
    std::vector<Inst> insts() {
        std::vector<Inst> out;
        TS_Packet_Buf* buf = p->packet_ring;
        for (TS_Packet* q = buf->packets(); (u8*)q < buf->cursor; q++)
            if (q->type == TS_PKT_INST) out.push_back({q->address, q->u.instr.executed});
        return out;
    }
    // Event packets as "E<n>" and message texts, in output order.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        TS_Packet_Buf* buf = p->packet_ring;
        for (TS_Packet* q = buf->packets(); (u8*)q < buf->cursor; q++) {
            // Reads at most 16 bytes and stops at the first NUL, so a fragment that fills all 16
            // bytes has no terminator. A continuation with no message before it is dropped.
            std::string piece((const char*)q->u.rawdata, strnlen((const char*)q->u.rawdata, 16));
            if (q->type == TS_PKT_EVENT)
                out.push_back("E" + std::to_string(q->u.event));
            else if (q->type == TS_PKT_STRING)
                out.push_back(piece);
            else if (q->type == TS_PKT_STRING_CONT && !out.empty())
                out.back() += piece;
        }
        return out;
    }
    // True only when a whole message matches the text exactly, not a part of it.
    bool reported(const std::string& text) {
        for (const std::string& m : messages())
            if (m == text) return true;
        return false;
    }
    // Resets the ring, so insts and messages see only packets written after this call.
    void clear_output() { p->packet_ring->reset(); }

    // Queues an atom element, executed or not, and sets its mispredict count. The element is
    // returned so a test can set more of its fields.
    ETM4Element* atom(bool executed, u8 mispredicts = 0) {
        ETM4Element* e = p->inst_state->add_atom_element(executed ? 1 : 0, 0);
        e->atom.mispredict_count = mispredicts;
        return e;
    }

    NullClient client;
    TracePluginInitData init;
    // Created in SetUp and deleted in TearDown.
    TracePluginETM4* p = nullptr;
};

}  // namespace etm4inst
