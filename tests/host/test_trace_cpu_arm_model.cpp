// The ARM trace-CPU library's AArch64 model through the host's bridge: the
// library loaded as the plug-in loads it, configured for an AArch64 core,
// working on the host's register and memory model. Encodings come from
// aarch64-linux-gnu-as (the disassembly is beside each), the expected values
// are worked out by hand from the architecture's definitions.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gen_shlib.h"
#include "formats/json/jsonrpc.h"
#include "host/cpu/trace_cpu.h"
#include "host/plugin/trace_plugin.h"

namespace {

constexpr int SP = 31, NZCV = 33;
constexpr u64 kPc = 0x400000;
using Reg = std::pair<int, std::optional<u64>>;  // number, value (none: not known)

class A64Model : public testing::Test {
protected:
    void SetUp() override {
        void* library = twk_open_shared_library(TWK_TRACECPU_LIB);
        ASSERT_NE(library, nullptr) << gen_shared_library_error();
        auto init = reinterpret_cast<TraceCpuInitFn>(twk_get_shared_library_func_ptr(library, TRACE_CPU_INIT_NAME));
        ASSERT_NE(init, nullptr);
        TraceCpuEntryPoints e;
        memset(&e, 0, sizeof e);
        TraceCpuType type{24, 0, 0};
        const i64 session = init(TWK_TRACECPU_LIB, &type, TracePluginCpu::hostCallbacks(), &e);
        ASSERT_NE(session, 0);
        JrService* rpc = new JrService;
        JrServiceInit(rpc, e.rpc);
        cpu = new TracePluginCpu(nullptr, type, library, rpc, session, e, nullptr);
        plugin_info info;
        memset(&info, 0, sizeof info);
        info.has_64bit_addrs = 1;
        u8 mva = 0;
        ASSERT_TRUE(cpu->configure(type, false, false, true, 0, info, true, &mva));
        ASSERT_TRUE(cpu->supports_register_reconstruction);
        ASSERT_TRUE(cpu->supports_gap_reconstruction);
        cpu->resetReconstruction();
        ASSERT_EQ(cpu->pc_register, 32);
        for (void* entry : {(void*)e.decide, (void*)e.indirect_target, (void*)e.reconstruct_data, (void*)e.execute,
                            (void*)e.not_executed})
            ASSERT_NE(entry, nullptr);
    }
    void TearDown() override { delete cpu; }

    void set(int reg, u64 value) { cpu->registerRecord((u32)reg)->setValue(value, 1); }
    std::optional<u64> get(int reg) {
        u64 v = 0;
        const u8 mask = cpu->registerRecord((u32)reg)->getValue(&v);
        if (mask == 0) return std::nullopt;
        EXPECT_EQ(mask, 0xFF) << reg;
        return v;
    }
    void poke(u64 address, u64 value, u8 size) {
        u8 bytes[8];
        for (int i = 0; i < size; i++) bytes[i] = u8(value >> (8 * i));
        cpu->memory.writeMemory(address, bytes, size);
    }
    // The state every case starts from.
    void baseState() {
        cpu->forgetAll();
        set(0, 0x1111222233334444);
        set(2, 0x1000);
        set(3, 0x2000);
        set(4, 0x13);
        set(6, 5);
        set(8, 100);
        set(9, 5);
        set(11, 0x80000123456789AB);
        set(12, 0xF0);
        set(13, 0x1111111111111111);
        set(15, u64(-100));
        set(18, 0xFFFFFFFF);
        set(20, 1000);
        set(21, 0x160);
        set(23, 0x0F0F);
        set(24, 0x00FF);
        set(30, 0x400800);
        set(SP, 0x8000);
        set(NZCV, 0x40000000);  // Z
        poke(0x1001, 0x80, 1);
        poke(0x104C, 0xFFFFFFFE, 4);
        poke(0x8008, 0x0000000700000006, 8);
    }
    static TS_Packet inst(u32 opcode, u64 pc = kPc) {
        TS_Packet p;
        memset(&p, 0, sizeof p);
        p.type = TS_PKT_INST;
        p.address = pc;
        p.u.instr.opcode = opcode;
        p.u.instr.executed = 1;
        return p;
    }
    std::vector<TS_Packet> accesses(u32 opcode, u64 pc = kPc) {
        std::vector<TS_Packet> r(65);
        r[0] = inst(opcode, pc);
        const u8 n = cpu->reconstructData(10, r.data(), 64);
        return std::vector<TS_Packet>(r.begin() + 1, r.begin() + 1 + n);
    }
    // Reconstructs the accesses of the instruction (as the host does when
    // none were traced) and executes it with them.
    bool run(u32 opcode, u64 pc = kPc) {
        TS_Packet i = inst(opcode, pc);
        std::vector<TS_Packet> data = accesses(opcode, pc);
        cpu->current_packet_index = 10;
        return cpu->executeInstruction(10, &i, data.empty() ? nullptr : data.data(), int(data.size()));
    }

    TracePluginCpu* cpu = nullptr;
};

// Register results of data-processing, branch-with-link and system
// instructions.
TEST_F(A64Model, RegisterResults) {
    struct Case {
        const char* what;
        u32 opcode;
        std::vector<Reg> after;
    };
    const std::nullopt_t unknown = std::nullopt;
    const Case cases[] = {
        {"mov x0, #0x12340000", 0xD2A24680, {{0, 0x12340000}}},
        {"movk x0, #0xbeef", 0xF297DDE0, {{0, 0x111122223333BEEF}}},
        {"mov w1, #0xffffffff (movn)", 0x12800001, {{1, 0xFFFFFFFF}}},
        {"mov x2, #0xff00ff00ff00ff00 (orr imm)", 0xB2089FE2, {{2, 0xFF00FF00FF00FF00}}},
        {"and w3, w4, #0xf0", 0x121C0C83, {{3, 0x10}}},
        {"adds x5, x6, #1", 0xB10004C5, {{5, 6}, {NZCV, 0}}},
        {"subs w7, w8, #2", 0x71000907, {{7, 98}, {NZCV, 0x20000000}}},
        {"cmp x6, x9", 0xEB0900DF, {{NZCV, 0x60000000}}},
        {"ubfx x10, x11, #8, #8", 0xD3483D6A, {{10, 0x89}}},
        {"sbfx x12, x11, #4, #4", 0x93441D6C, {{12, 0xFFFFFFFFFFFFFFFA}}},
        {"bfi x13, x11, #16, #8", 0xB3701D6D, {{13, 0x1111111111AB1111}}},
        {"lsl w14, w11, #3", 0x531D716E, {{14, 0x2B3C4D58}}},
        {"asr x15, x11, #60", 0x937CFD6F, {{15, 0xFFFFFFFFFFFFFFF8}}},
        {"extr x16, x11, x12, #32", 0x93CC8170, {{16, 0x456789AB00000000}}},
        {"add x17, sp, w18, sxtw #2", 0x8B32CBF1, {{17, 0x7FFC}}},
        {"sub x19, x20, x21, lsr #4", 0xCB551293, {{19, 978}}},
        {"eon x22, x23, x24", 0xCA3802F6, {{22, 0xFFFFFFFFFFFFF00F}}},
        {"csel x25, x6, x9, eq", 0x9A8900D9, {{25, 5}}},
        {"csinc w26, w6, w9, lt", 0x1A89B4DA, {{26, 6}}},
        {"ccmp x6, #5, #8, ne (condition fails)", 0xFA4518C8, {{NZCV, 0x80000000}}},
        {"ccmp x6, #5, #8, eq (compares)", 0xFA4508C8, {{NZCV, 0x60000000}}},
        {"madd x27, x6, x9, x11", 0x9B092CDB, {{27, 0x80000123456789C4}}},
        {"umulh x28, x11, x11", 0x9BCB7D7C, {{28, 0x400001234568D511}}},
        {"udiv w1, w8, w4", 0x1AC40901, {{1, 5}}},
        {"sdiv x2, x15, x4", 0x9AC40DE2, {{2, u64(-5)}}},
        {"rbit w3, w4", 0x5AC00083, {{3, 0xC8000000}}},
        {"rev x5, x11", 0xDAC00D65, {{5, 0xAB89674523010080}}},
        {"clz x7, x6", 0xDAC010C7, {{7, 61}}},
        {"adr x8, .+0x100", 0x10000808, {{8, kPc + 0x100}}},
        {"adrp x9, .+0x3000", 0xF0000009, {{9, kPc + 0x3000}}},
        {"mrs x10, nzcv", 0xD53B420A, {{10, 0x40000000}}},
        {"mrs x11, tpidr_el0", 0xD53BD04B, {{11, unknown}}},
        {"bl .+0x40", 0x94000010, {{30, kPc + 4}}},
        {"blr x6", 0xD63F00C0, {{30, kPc + 4}, {6, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        baseState();
        EXPECT_TRUE(run(c.opcode));
        for (const Reg& r : c.after) {
            EXPECT_EQ(get(r.first), r.second) << "register " << r.first;
        }
        // What the instruction does not write stays.
        EXPECT_EQ(get(20), 1000u);
    }
}

// An operand that is not known makes the result unknown, never a guess.
TEST_F(A64Model, UnknownOperandsForgetTheResult) {
    struct Case {
        const char* what;
        u32 opcode;
        int forgotten_operand;
        std::vector<int> unknown_after;
    };
    const Case cases[] = {
        {"adds x5, x6, #1", 0xB10004C5, 6, {5, NZCV}},
        {"movk x0, #0xbeef", 0xF297DDE0, 0, {0}},
        {"bfi x13, x11, #16, #8 (old x13)", 0xB3701D6D, 13, {13}},
        {"csel x25, x6, x9, eq (flags)", 0x9A8900D9, NZCV, {25}},
        {"add x17, sp, w18, sxtw #2", 0x8B32CBF1, SP, {17}},
        {"ldr x7, [x2, #-8]! (base)", 0xF85F8C47, 2, {7, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        baseState();
        cpu->registerRecord((u32)c.forgotten_operand)->forget(5);
        run(c.opcode);
        for (int r : c.unknown_after) EXPECT_EQ(get(r), std::nullopt) << "register " << r;
    }
}

// The accesses of loads and stores whose addresses the model knows, and
// what executing them does to registers and memory.
TEST_F(A64Model, LoadsAndStores) {
    struct Access {
        u64 address;
        u8 size;
        bool store;
        std::optional<u64> value;
    };
    struct Case {
        const char* what;
        u32 opcode;
        std::vector<Access> made;
        std::vector<Reg> after;
    };
    const Case cases[] = {
        {"ldrsb w1, [x2, #1]", 0x39C00441, {{0x1001, 1, false, 0x80}}, {{1, 0xFFFFFF80}, {2, 0x1000}}},
        {"ldrsw x3, [x2, x4, lsl #2]", 0xB8A47843, {{0x104C, 4, false, 0xFFFFFFFE}}, {{3, u64(-2)}}},
        {"ldp w5, w6, [sp, #8]", 0x29411BE5, {{0x8008, 4, false, 6}, {0x800C, 4, false, 7}}, {{5, 6}, {6, 7}}},
        {"ldr x7, [x2, #-8]!", 0xF85F8C47, {{0xFF8, 8, false, std::nullopt}}, {{7, std::nullopt}, {2, 0xFF8}}},
        {"str x6, [x2], #16", 0xF8010446, {{0x1000, 8, true, 5}}, {{2, 0x1010}, {6, 5}}},
        {"ldr q0, [x2, #16]", 0x3DC00440, {{0x1010, 8, false, std::nullopt}, {0x1018, 8, false, std::nullopt}}, {}},
        {"ldr x1, .+0x20 (literal)", 0x58000101, {{kPc + 0x20, 8, false, std::nullopt}}, {{1, std::nullopt}}},
        {"ldrh w2, [x3, w4, uxtw #1]", 0x78645862, {{0x2026, 2, false, std::nullopt}}, {{2, std::nullopt}}},
        {"sturb w6, [x2, #-1]", 0x381FF046, {{0xFFF, 1, true, 5}}, {{2, 0x1000}}},
        // A store-exclusive may fail: no access, the status not known.
        {"stxr w8, x9, [x2]", 0xC8087C49, {}, {{8, std::nullopt}, {9, 5}}},
        // Not modelled: no access; the register written forgotten, the
        // others kept.
        {"ldadd x1, x2, [x3]", 0xF8210062, {}, {{2, std::nullopt}, {3, 0x2000}}},
        {"ld1 {v0.16b}, [x2], #16", 0x4CDF7040, {}, {{2, std::nullopt}, {3, 0x2000}}},
        {"prfm pldl1keep, [x2]", 0xF9800040, {}, {{2, 0x1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        baseState();
        const std::vector<TS_Packet> made = accesses(c.opcode);
        ASSERT_EQ(made.size(), c.made.size());
        for (size_t i = 0; i < made.size(); i++) {
            EXPECT_EQ(made[i].type, TS_PKT_DATA);
            EXPECT_EQ(made[i].address, c.made[i].address) << i;
            EXPECT_EQ(made[i].u.data.size, c.made[i].size) << i;
            EXPECT_EQ((made[i].u.data.access & 3), c.made[i].store ? 2 : 1) << i;
            const bool known = (made[i].u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) == 0;
            EXPECT_EQ(known, c.made[i].value.has_value()) << i;
            if (known && c.made[i].value) {
                EXPECT_EQ(made[i].u.data.value, *c.made[i].value) << i;
            }
        }
        run(c.opcode);
        for (const Reg& r : c.after) EXPECT_EQ(get(r.first), r.second) << "register " << r.first;
    }

    // A store goes into the memory model; a load of it gives the value back.
    baseState();
    run(0xF8010446);  // str x6, [x2], #16
    set(2, 0x1008);
    run(0xF85F8C47);  // ldr x7, [x2, #-8]!
    EXPECT_EQ(get(7), 5u);

    // Without a known base there is no access; the traced one tells the
    // base: after ldr x7, [x2, #-8]! at 0x3000 x2 is 0x3000.
    baseState();
    cpu->registerRecord(2)->forget(5);
    EXPECT_TRUE(accesses(0xF85F8C47).empty());
    TS_Packet d;
    memset(&d, 0, sizeof d);
    d.type = TS_PKT_DATA;
    d.address = 0x3000;
    d.u.data.size = 8;
    d.u.data.access = 1;
    d.u.data.value = 0x77;
    TS_Packet i = inst(0xF85F8C47);
    EXPECT_TRUE(cpu->executeInstruction(11, &i, &d, 1));
    EXPECT_EQ(get(2), 0x3000u);
    EXPECT_EQ(get(7), 0x77u);
    u64 v = 0;

    // Data trace of values only: a traced store goes where the model says.
    baseState();
    memset(&d, 0, sizeof d);
    d.type = TS_PKT_DATA;
    d.u.data.size = 8;
    d.u.data.access = 2 | 0x10;
    d.u.data.value = 0x1234;
    TS_Packet st = inst(0xF8010446);  // str x6, [x2], #16
    EXPECT_TRUE(cpu->executeInstruction(12, &st, &d, 1));
    EXPECT_TRUE(cpu->readDataValue(0x1000, 8, &v));
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(get(2), 0x1010u);
    EXPECT_EQ(get(6), 0x1234u);

    // A store to an address the model does not know clears the memory.
    baseState();
    cpu->registerRecord(2)->forget(5);
    run(0xF8010446);  // str x6, [x2], #16
    EXPECT_FALSE(cpu->memory.readMemory(0x8008, reinterpret_cast<u8*>(&v), 8));
}

// Conditions, indirect targets and the instructions after which nothing is
// known.
TEST_F(A64Model, DecisionsTargetsAndExceptions) {
    struct Case {
        const char* what;
        u32 opcode;
        int forget;  // a register to forget first, or -1
        int decision;
    };
    const Case cases[] = {
        {"b.eq with Z", 0x54000040, -1, TCI_EXECUTED},
        {"b.eq, flags unknown", 0x54000040, NZCV, TCI_UNDECIDABLE},
        {"cbnz w6, w6 = 5", 0x35000046, -1, TCI_EXECUTED},
        {"cbnz w6 unknown", 0x35000046, 6, TCI_UNDECIDABLE},
        {"tbnz x11, #40, bit set", 0xB740004B, -1, TCI_EXECUTED},
        {"tbnz x11, #40 unknown", 0xB740004B, 11, TCI_UNDECIDABLE},
        {"add x5, x6, #1 always", 0xB10004C5, NZCV, TCI_EXECUTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        baseState();
        if (c.forget >= 0) cpu->registerRecord((u32)c.forget)->forget(5);
        const TS_Packet i = inst(c.opcode);
        EXPECT_EQ(cpu->decideExecution(10, &i), c.decision);
    }
    // TBNZ on bit 40 with only the low half of x11 known.
    baseState();
    cpu->registerRecord(11)->forget(5);
    cpu->registerRecord(11)->setLow32(0x456789AB, 6);
    TS_Packet tb = inst(0xB740004B);
    EXPECT_EQ(cpu->decideExecution(10, &tb), TCI_UNDECIDABLE);

    // Indirect targets.
    baseState();
    u64 next = 0;
    u8 thumb = 1;
    TS_Packet br = inst(0xD61F00C0), ret = inst(0xD65F03C0), eret = inst(0xD69F03E0);
    EXPECT_TRUE(cpu->indirectTarget(10, &br, false, &next, &thumb));
    EXPECT_EQ(next, 5u);
    EXPECT_EQ(thumb, 0);
    EXPECT_TRUE(cpu->indirectTarget(10, &ret, false, &next, &thumb));
    EXPECT_EQ(next, 0x400800u);
    EXPECT_FALSE(cpu->indirectTarget(10, &eret, false, &next, &thumb));
    cpu->registerRecord(30)->forget(5);
    EXPECT_FALSE(cpu->indirectTarget(10, &ret, false, &next, &thumb));

    // After a supervisor call or an exception return the registers are not
    // known (the host forgets them when execution says false), and after a
    // call the memory neither.
    baseState();
    EXPECT_FALSE(run(0xD4000001));  // svc #0
    u64 v = 0;
    EXPECT_FALSE(cpu->memory.readMemory(0x8008, reinterpret_cast<u8*>(&v), 8));
    baseState();
    EXPECT_FALSE(run(0xD69F03E0));  // eret
}

// Every 32-bit word, known registers or not: the model answers within its
// limits (run under the sanitizers, also without undefined arithmetic); an
// indirect target only for BR, BLR and RET.
TEST_F(A64Model, AnyWord) {
    u64 x = 0x9E3779B97F4A7C15ULL;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 200000; i++) {
        if (i % 1000 == 0) {
            baseState();
            if (i % 2000 == 0) cpu->forgetRegisters();
        }
        const u32 op = u32(next());
        TS_Packet in = inst(op, kPc + 4 * u64(i % 64));
        const int d = cpu->decideExecution(10, &in);
        EXPECT_TRUE(d == TCI_EXECUTED || d == TCI_NOT_EXECUTED || d == TCI_UNDECIDABLE);
        u64 target = 0;
        u8 thumb = 0;
        if (cpu->indirectTarget(10, &in, false, &target, &thumb)) {
            EXPECT_EQ(op & 0xFF9FFC1F, 0xD61F0000u) << std::hex << op;
        }
        std::vector<TS_Packet> r(5);
        r[0] = in;
        const u8 n = cpu->reconstructData(10, r.data(), 4);
        ASSERT_LE(n, 4);
        cpu->executeInstruction(10, &in, n ? &r[1] : nullptr, n);
    }
}

// A core that is not an AArch64 one is not modelled, and says so.
TEST(A64ModelConfigure, OnlyAArch64CoresAreModelled) {
    void* library = twk_open_shared_library(TWK_TRACECPU_LIB);
    ASSERT_NE(library, nullptr);
    auto init = reinterpret_cast<TraceCpuInitFn>(twk_get_shared_library_func_ptr(library, TRACE_CPU_INIT_NAME));
    TraceCpuEntryPoints e;
    memset(&e, 0, sizeof e);
    TraceCpuType type{24, 0, 0};
    const i64 session = init(TWK_TRACECPU_LIB, &type, TracePluginCpu::hostCallbacks(), &e);
    JrService* rpc = new JrService;
    JrServiceInit(rpc, e.rpc);
    TracePluginCpu cpu(nullptr, type, library, rpc, session, e, nullptr);
    plugin_info info;
    memset(&info, 0, sizeof info);
    u8 mva = 0;
    for (bool a64 : {true, false, true}) {
        SCOPED_TRACE(a64);
        ASSERT_TRUE(cpu.configure(type, false, false, true, 0, info, a64, &mva));
        EXPECT_EQ(cpu.supports_register_reconstruction, a64);
        EXPECT_EQ(cpu.supports_gap_reconstruction, a64);
        EXPECT_EQ(cpu.regs_64bit, a64);
        EXPECT_EQ(cpu.pc_register, a64 ? 32 : 15);
        cpu.resetReconstruction();
        // An A32 load is neither reconstructed nor modelled on an ARMv7 core.
        TS_Packet r[3];
        memset(r, 0, sizeof r);
        r[0].type = TS_PKT_INST;
        r[0].address = 0x8000;
        r[0].u.instr.opcode = 0xE5910000;  // ldr r0, [r1] (A32); stp x0, x0, [x0, #-..] as A64
        r[0].u.instr.executed = 1;
        if (!a64) {
            cpu.registerRecord(1)->setValue(0x1000, 1);
            EXPECT_EQ(cpu.reconstructData(2, r, 2), 0);
            EXPECT_FALSE(cpu.executeInstruction(2, &r[0], nullptr, 0));
        }
    }
}

}  // namespace
