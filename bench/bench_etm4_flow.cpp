// Program-flow walk of the ETMv4 decoder on a hot loop: a 16-instruction
// Thumb loop body ending in a taken branch, walked once per atom. The
// cached walk replays the body from the decoded-instruction cache; the
// baseline forgets the loop's run before every atom, so each instruction is
// fetched from the opcode cache and classified again (through the
// trace-CPU bridge and its own per-address cache) as on a first pass.
// Both write the same Inst packets.
// Items processed are instructions output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "../tools/tracecpu/classify_arm.cpp"
#include "etm4/etm4_element.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"
#include "host/decode/packet_buffer.h"
#include "host/cpu/trace_cpu.h"

namespace {

void describe(i64, const TS_Packet* inst, TraceCpuInstructionInfo* info) {
    const u32 op = inst->u.instr.opcode;
    if (inst->u.instr.is16bit == 0)
        arm_classify(ARM_ISA_A32, op, inst->address, info);
    else if ((op >> 16) != 0)
        arm_classify(ARM_ISA_T32, op, inst->address, info);
    else
        arm_classify(ARM_ISA_T16, op, inst->address, info);
}

constexpr u64 kLoop = 0x8000;
constexpr int kBody = 16;  // instructions per atom, the branch included

struct Decoder {
    TracePluginInitData init;
    std::unique_ptr<TracePluginETM4> p;
    ETM4Element* atom = nullptr;

    Decoder() {
        init.arch = ETM4_ARCH_CODE;
        init.os = -1;
        p = std::make_unique<TracePluginETM4>(nullptr, &init);
        p->setBufferSize(1 << 22);
        p->createPacketRing(false);
        TraceCpuEntryPoints entries;
        std::memset(&entries, 0, sizeof entries);
        entries.describe = describe;
        p->trace_cpu = new TracePluginCpu(p.get(), init.cpu_type, nullptr, nullptr, 1, entries, nullptr);
        p->inst_state->set_queue_size(64);
        p->inst_state->reset();
        p->inst_state->tracestate = ETM4_SYNC_FULL_MASK;
        p->armv7ar = 1;
        // 15 data-processing instructions and B back to the start.
        for (int i = 0; i < kBody - 1; i++) {
            const u16 op = u16(0x3001 + (i & 7) * 0x100);  // ADDS rN,#1
            const u8 b[2] = {u8(op), u8(op >> 8)};
            p->opcode_cache.poke(kLoop + 2 * u64(i), b, 2);
        }
        const i32 back = -(2 * (kBody - 1) + 4);  // to kLoop from the branch
        const u16 branch = u16(0xE000 | ((back >> 1) & 0x7FF));
        const u8 b[2] = {u8(branch), u8(branch >> 8)};
        p->opcode_cache.poke(kLoop + 2 * (kBody - 1), b, 2);
        p->cur_pc = kLoop;
        p->cur_is = ETM4_IS_THUMB;
        atom = p->inst_state->add_atom_element(1, 0);
    }

    void walk(benchmark::State& state, bool cached) {
        int64_t items = 0;
        for (auto _ : state) {
            if (!cached) p->inst_cache.get()->forget(kLoop, ETM4_IS_THUMB);
            if (p->output_atom(atom) != 0 || p->cur_pc != kLoop) {
                state.SkipWithError("the walk did not come round the loop");
                break;
            }
            items += kBody;
            if (p->packet_ring->freeSlots() < 4096) p->packet_ring->reset();
        }
        state.SetItemsProcessed(items);
    }
};

void BM_FlowCachedLoop(benchmark::State& state) {
    Decoder d;
    d.walk(state, true);
}
BENCHMARK(BM_FlowCachedLoop);

void BM_FlowDecodeEveryTime(benchmark::State& state) {
    Decoder d;
    d.walk(state, false);
}
BENCHMARK(BM_FlowDecodeEveryTime);

}  // namespace
