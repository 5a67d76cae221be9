// Reconstruction inside the plug-in: data accesses produced for instructions
// traced without them, traced and uncorrelated accesses handed to the model,
// and gaps rebuilt by searching the program from the last instruction to the
// address where trace resumes (unique, ambiguous, broken and rolled-back
// paths), plus the self-check over straight-line code.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_sort.h"
#include "base/gen_xswitch.h"
#include "host/decode/packet_buffer.h"
#include "host/cpu/trace_cpu.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {

class TestPlugin : public TracePlugin {
public:
    explicit TestPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init) {}
    const char* getArchName() override { return "test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

// What the test's library knows about one instruction.
struct Insn {
    u16 flags = 0;
    u8 length = 4;
    u64 target = 0;
    int decide = TCI_EXECUTED;
    bool load = false;      // entry 5 produces one access
    int set_reg = -1;       // entry 6 sets this register to value
    u64 value = 0;
    int forget_reg = -1;    // entry 6 forgets this register
    int known_reg = -1;     // decide is undecidable while this register is unknown
    bool fails = false;     // entry 6 fails on it
};

struct Library {
    std::map<u64, Insn> code;
    std::vector<std::pair<u64, int>> executed;  // address, data count
    std::vector<u64> not_executed;
    TracePluginCpu* cpu = nullptr;
};
Library* g = nullptr;

const Insn& find(u64 address) {
    static const Insn plain;
    auto it = g->code.find(address);
    return it == g->code.end() ? plain : it->second;
}

void libDescribe(i64, const TS_Packet* inst, TraceCpuInstructionInfo* info) {
    const Insn& i = find(inst->address);
    info->flags = i.flags;
    info->length = i.length;
    info->target = i.target;
}

int libDecide(i64, u64, const TS_Packet* inst) {
    const Insn& i = find(inst->address);
    if (i.known_reg >= 0 && g->cpu->registerRecord((u32)i.known_reg)->valid == 0) return TCI_UNDECIDABLE;
    return i.decide;
}

u8 libData(i64, u64, TS_Packet* records, int room, int) {
    if (!find(records[0].address).load || room < 1) return 0;
    TS_Packet& d = records[1];
    memset(&d, 0, sizeof d);
    d.type = TS_PKT_DATA;
    d.address = 0x100;
    d.u.data.value = 0x55;
    d.u.data.size = 4;
    return 1;
}

bool libExecute(i64, u64 packet_index, const TS_Packet* inst, const TS_Packet*, int count) {
    g->executed.emplace_back(inst->address, count);
    const Insn& i = find(inst->address);
    if (i.set_reg >= 0) g->cpu->registerRecord((u32)i.set_reg)->setValue(i.value, packet_index);
    if (i.forget_reg >= 0) g->cpu->registerRecord((u32)i.forget_reg)->forget(packet_index);
    return !i.fails;
}

void libNotExecuted(i64, u64, const TS_Packet* inst) { g->not_executed.push_back(inst->address); }

class ReconstructionTest : public testing::Test {
protected:
    void SetUp() override {
        g = &lib;
        gen_switch_table_init();
        init.cpu_type.cpuMajorType = 24;
        tp = std::make_unique<TestPlugin>(&init);
        tp->plugin_info.output_buffer_size = 512 * 32;
        tp->createPacketRing(false);
        tp->packet_ring->reset();
        tp->last_inst_timestamp = 77;
        tp->reconstruct_gaps = 1;
        tp->max_gap = 40;

        TraceCpuEntryPoints e;
        memset(&e, 0, sizeof e);
        e.describe = libDescribe;
        e.decide = libDecide;
        e.reconstruct_data = libData;
        e.execute = libExecute;
        e.not_executed = libNotExecuted;
        cpu = new TracePluginCpu(tp.get(), init.cpu_type, nullptr, nullptr, 1, e, nullptr);
        cpu->register_count = 16;
        cpu->registers = new TraceRegisterInfo[16];
        for (int i = 0; i < 16; i++) cpu->registers[i].num = i;
        cpu->pc_register = 15;
        cpu->supports_gap_reconstruction = 1;  // the library claims it
        cpu->resetReconstruction();
        tp->trace_cpu = cpu;  // the plug-in deletes it
        lib.cpu = cpu;
    }
    void TearDown() override {
        tp.reset();
        g = nullptr;
    }

    // ARM words at consecutive addresses (their values do not matter to the
    // test library, only that the code can be read).
    void code(u64 from, int words) {
        std::vector<u8> bytes((size_t)words * 4, 0);
        tp->opcode_cache.poke(from, bytes.data(), (u32)bytes.size());
    }
    // A branch to itself at `at`: a walk on from a gap's target that reaches
    // it spins there until its budget is spent, never coming back. Without
    // it the walk would run into code that cannot be read, where the program
    // may have gone and come back from.
    void spin(u64 at) {
        code(at, 1);
        lib.code[at].flags = TCI_DIRECT_BRANCH;
        lib.code[at].target = at;
    }
    // What a walk meets at `at`: a branch to itself (spin), or something
    // past which it cannot follow the program.
    enum Meets { kSpin, kUnreadable, kUnknownIndirect, kUndecodable, kFailedStep };
    void plant(u64 at, Meets what) {
        if (what == kSpin) return spin(at);
        if (what == kUnreadable) return;  // no code there
        code(at, 1);
        // A branch through a register the model does not know.
        if (what == kUnknownIndirect) lib.code[at].flags = TCI_INDIRECT_BRANCH;
        if (what == kUndecodable) lib.code[at].length = 0;
        if (what == kFailedStep) lib.code[at].fails = true;  // the library fails to process it
    }
    void inst(u64 address, u8 executed = 1) { tp->addInstPacket(address, 0, 4, executed, 0, 10, 0); }
    std::vector<TS_Packet> out() const {
        const TS_Packet_Buf* b = tp->packet_ring;
        return std::vector<TS_Packet>(b->packets(), b->packets() + b->packetCount());
    }
    std::vector<u64> instAddresses() const {
        std::vector<u64> v;
        for (const TS_Packet& p : out()) {
            if (p.type == TS_PKT_INST) v.push_back(p.address);
        }
        return v;
    }
    // The text messages of the output, each put together from its pieces.
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        const TS_Packet_Buf* b = tp->packet_ring;
        for (u64 i = 0; i < b->packetCount(); i++) {
            const TS_Packet& p = b->packets()[i];
            if (p.type != TS_PKT_STRING && p.type != TS_PKT_STRING_CONT) continue;
            if (p.type == TS_PKT_STRING || v.empty()) v.emplace_back();
            const char* piece = reinterpret_cast<const char*>(p.u.rawdata);
            v.back().append(piece, strnlen(piece, sizeof p.u.rawdata));
        }
        return v;
    }
    // Whether the output holds a rebuilt instruction or access.
    bool anyRebuilt() const {
        for (const TS_Packet& p : out()) {
            if (p.reconstructed) return true;
        }
        return false;
    }
    bool hasEvent(u32 event) const {
        for (const TS_Packet& p : out()) {
            if (p.type == TS_PKT_EVENT && p.u.event == event) return true;
        }
        return false;
    }

    Library lib;
    TracePluginInitData init;
    std::unique_ptr<TestPlugin> tp;
    TracePluginCpu* cpu = nullptr;
};

// ---------------------------------------------------------------------------
// Instruction-level reconstruction

TEST_F(ReconstructionTest, ALoadTracedWithoutDataGetsReconstructedAccesses) {
    lib.code[0x1000].flags = TCI_TRANSFERS_DATA;
    lib.code[0x1000].load = true;
    inst(0x1000);
    inst(0x1004);
    const std::vector<TS_Packet> v = out();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].type, TS_PKT_INST);
    ASSERT_EQ(v[1].type, TS_PKT_DATA);
    EXPECT_EQ(v[1].reconstructed, 1);
    EXPECT_EQ(v[1].u.data.uncorrelated, 0);
    EXPECT_EQ(v[1].address, 0x100u);
    EXPECT_EQ(v[1].u.data.value, 0x55u);
    EXPECT_EQ(v[2].address, 0x1004u);
    ASSERT_EQ(lib.executed.size(), 1u);
    EXPECT_EQ(lib.executed[0], std::make_pair(u64(0x1000), 1));
    // The PC was set to the instruction, stamped just before it.
    EXPECT_EQ(cpu->pc_record->value, 0x1000u);
    EXPECT_EQ(cpu->pc_record->stamp, tp->packet_ring->firstNumber + 0 - 1);
}

TEST_F(ReconstructionTest, TracedAccessesAreHandedOnNotReconstructed) {
    lib.code[0x1000].flags = TCI_TRANSFERS_DATA;
    lib.code[0x1000].load = true;
    inst(0x1000);
    tp->addDataPacket(0, 0x200, 4, 0x77, 0);
    tp->addDataPacket(0, 0x204, 4, 0x78, 0);
    inst(0x1004);
    const std::vector<TS_Packet> v = out();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1].reconstructed, 0);
    ASSERT_EQ(lib.executed.size(), 1u);
    EXPECT_EQ(lib.executed[0].second, 2);
}

TEST_F(ReconstructionTest, UncorrelatedAccessesGoToTheModel) {
    lib.code[0x1000].flags = TCI_TRANSFERS_DATA;
    lib.code[0x1000].load = true;
    inst(0x1000);
    tp->addDataPacket(2, 0x300, 4, 0x99, 1);
    tp->addDataPacket(2, 0x304, 4, 0x9A, 0);  // after the uncorrelated one: to the model as well
    inst(0x1004);
    EXPECT_EQ(out().size(), 4u);  // nothing reconstructed
    ASSERT_EQ(lib.executed.size(), 1u);
    EXPECT_EQ(lib.executed[0].second, 0);
    u64 value = 0;
    EXPECT_TRUE(cpu->readDataValue(0x300, 4, &value));
    EXPECT_EQ(value, 0x99u);
    EXPECT_TRUE(cpu->readDataValue(0x304, 4, &value));
    EXPECT_EQ(value, 0x9Au);
}

TEST_F(ReconstructionTest, InstructionsThatFailedTheirConditionAdvanceThePc) {
    tp->plugin_info.has_unexecuted = 1;
    inst(0x1000, 0);
    inst(0x1004);
    EXPECT_EQ(lib.not_executed, std::vector<u64>{0x1000});
    EXPECT_TRUE(lib.executed.empty());
    EXPECT_EQ(cpu->pc_record->value, 0x1004u);
}

// ---------------------------------------------------------------------------
// Gaps

TEST_F(ReconstructionTest, AGapEndingAtTheFallThroughIsEmpty) {
    code(0x1004, 1);
    spin(0x1008);
    inst(0x1000);
    EXPECT_TRUE(tp->reconstructGap(0x1004, 1));
    EXPECT_EQ(out().size(), 1u);
    EXPECT_EQ(tp->gaps_reconstructed, 1u);
    EXPECT_EQ(tp->gaps_failed, 0u);
}

TEST_F(ReconstructionTest, AStraightGapIsRebuilt) {
    code(0x1004, 3);  // through the target, whose code is read as well
    spin(0x1010);
    inst(0x1000);
    EXPECT_TRUE(tp->reconstructGap(0x100C, 1));
    const std::vector<TS_Packet> v = out();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(instAddresses(), (std::vector<u64>{0x1000, 0x1004, 0x1008}));
    EXPECT_EQ(v[1].reconstructed, 1);
    EXPECT_EQ(v[1].u.instr.cycles, 0);
    EXPECT_EQ(v[1].u.instr.timetag, 10u);  // the timestamp of the last traced instruction
    EXPECT_EQ(tp->packet_ring->lastInst, tp->packet_ring->packets() + 2);
}

TEST_F(ReconstructionTest, TakenBranchesInsideAGapAreFollowed) {
    code(0x1004, 1);
    code(0x1100, 2);
    lib.code[0x1004].flags = TCI_DIRECT_BRANCH;
    lib.code[0x1004].target = 0x1100;
    lib.code[0x1100].load = true;
    spin(0x1108);
    inst(0x1000);
    EXPECT_TRUE(tp->reconstructGap(0x1104, 1));
    EXPECT_EQ(instAddresses(), (std::vector<u64>{0x1000, 0x1004, 0x1100}));
    // The access the library found on the way is output as reconstructed.
    const std::vector<TS_Packet> v = out();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[3].type, TS_PKT_DATA);
    EXPECT_EQ(v[3].reconstructed, 1);
}

// Trace resumes at the target, but the program may have passed it before
// and come back: a walk on from the target that meets what it cannot follow
// does not show that the target was reached once only, so the gap stays a
// gap instead of being rebuilt up to the first arrival.
TEST_F(ReconstructionTest, AWalkOnFromTheTargetThatCannotBeFollowedLeavesTheGap) {
    const struct {
        Meets after;
        bool rebuilt;
    } cases[] = {{kSpin, true}, {kUnreadable, false}, {kUnknownIndirect, false}, {kUndecodable, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        lib = Library();
        SetUp();
        code(0x1004, 3);  // the gap, then the target 0x100C
        plant(0x1010, c.after);
        inst(0x1000);
        EXPECT_EQ(tp->reconstructGap(0x100C, 1), c.rebuilt);
        EXPECT_EQ(instAddresses(), c.rebuilt ? (std::vector<u64>{0x1000, 0x1004, 0x1008}) : std::vector<u64>{0x1000});
        EXPECT_EQ(hasEvent(2), !c.rebuilt);
        EXPECT_EQ(tp->gaps_reconstructed, c.rebuilt ? 1u : 0u);
        EXPECT_EQ(tp->gaps_failed, c.rebuilt ? 0u : 1u);
    }
}

// After a load at 0x1004, a branch at 0x1008 on a value the model does not
// know: not taken, the program reaches the target 0x1010 through 0x100C;
// taken, it goes to 0x1100,
// where the search meets what each case puts there. A way the search cannot
// follow to its end may reach the target as well, so the gap is not rebuilt
// on the way it could follow; the gap event stands in the output with none
// of the search's instructions or accesses. Only a way shown not to arrive
// within the instructions a gap may hold (a branch to itself) leaves the
// other as the one way.
TEST_F(ReconstructionTest, AWayTheSearchCannotFollowBesideTheOneFoundLeavesTheGap) {
    enum { kLongWayBack = kFailedStep + 1 };
    const struct {
        int taken;  // a Meets or kLongWayBack
        const char* what;
        bool rebuilt;
    } cases[] = {
        {kSpin, "a branch to itself", true},
        {kUnknownIndirect, "a branch through a register the model does not know", false},
        {kUnreadable, "code that cannot be read", false},
        {kUndecodable, "code that cannot be decoded", false},
        {kFailedStep, "an instruction the library fails to process", false},
        // 20 loads, then a branch to the target: 41 records, more than a
        // rebuilt gap may hold, but not more instructions than a gap may.
        {kLongWayBack, "a way back longer than the budget of records", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lib = Library();
        SetUp();
        code(0x1004, 4);
        lib.code[0x1004].load = true;
        lib.code[0x1004].set_reg = 2;
        lib.code[0x1004].value = 9;
        lib.code[0x1008].flags = TCI_DIRECT_BRANCH | TCI_CONDITIONAL;
        lib.code[0x1008].target = 0x1100;
        lib.code[0x1008].decide = TCI_UNDECIDABLE;
        spin(0x1014);  // after the target: nothing comes back to it
        if (c.taken == kLongWayBack) {
            code(0x1100, 21);
            for (u64 a = 0x1100; a < 0x1150; a += 4) lib.code[a].load = true;
            lib.code[0x1150].flags = TCI_DIRECT_BRANCH;
            lib.code[0x1150].target = 0x1010;
        } else {
            plant(0x1100, Meets(c.taken));
        }
        cpu->registerRecord(5)->setValue(5, 1);
        inst(0x1000);
        EXPECT_EQ(tp->reconstructGap(0x1010, 1), c.rebuilt);
        EXPECT_EQ(hasEvent(2), !c.rebuilt);
        EXPECT_EQ(tp->gaps_reconstructed, c.rebuilt ? 1u : 0u);
        EXPECT_EQ(tp->gaps_failed, c.rebuilt ? 0u : 1u);
        if (c.rebuilt) {
            EXPECT_EQ(instAddresses(), (std::vector<u64>{0x1000, 0x1004, 0x1008, 0x100C}));
            EXPECT_EQ(out().size(), 5u);  // with the load's access
            continue;
        }
        EXPECT_EQ(instAddresses(), std::vector<u64>{0x1000});
        EXPECT_FALSE(anyRebuilt());
        EXPECT_EQ(cpu->registerRecord(5)->valid, 0);  // the model is forgotten

        // Aggressiveness bit 0 asks to see what the search found: its walk
        // up to the fork, beside the gap event. Bit 1 keeps the model: as it
        // was before the gap, or with bit 0 as that walk left it (r2 set at
        // 0x1004).
        const struct {
            u8 aggressiveness;
            bool walk_output;
            u8 r5_valid, r2_valid;
        } bits[] = {{1, true, 0, 0}, {2, false, 0xFF, 0}, {3, true, 0xFF, 0xFF}};
        for (const auto& b : bits) {
            SCOPED_TRACE(int(b.aggressiveness));
            tp->packet_ring->reset();
            tp->reconstruction_aggressiveness = b.aggressiveness;
            cpu->forgetAll();
            cpu->registerRecord(5)->setValue(5, 1);
            inst(0x1000);
            EXPECT_FALSE(tp->reconstructGap(0x1010, 1));
            EXPECT_TRUE(hasEvent(2));
            EXPECT_EQ(instAddresses(),
                      b.walk_output ? (std::vector<u64>{0x1000, 0x1004}) : std::vector<u64>{0x1000});
            EXPECT_EQ(anyRebuilt(), b.walk_output);
            EXPECT_EQ(cpu->registerRecord(5)->valid, b.r5_valid);
            EXPECT_EQ(cpu->registerRecord(2)->valid, b.r2_valid);
        }
    }
}

// How far the search looks: a gap may hold up to max_gap instructions (with
// their accesses more records than that), a rebuilt gap up to max_gap
// records. Loads (one access each) at 0x1004 and on as each case says; the
// branch at 0x1014 goes back to 0x1004 (when taken), 0x1018 spins.
TEST_F(ReconstructionTest, WaysAreLookedForOverTheInstructionsAGapMayHold) {
    struct Case {
        const char* what;
        u32 max_gap;
        std::vector<u64> loads;
        int back;  // the decision of the branch back at 0x1014
        u64 target;
        bool rebuilt;
    };
    const Case cases[] = {
        // 0x1004 to 0x1014: five records, as many as the budget.
        {"a way of exactly the budget", 5, {}, TCI_NOT_EXECUTED, 0x1018, true},
        // 0x1004 to 0x1010 with their accesses: eight records.
        {"a way of more records than the budget", 6, {0x1004, 0x1008, 0x100C, 0x1010}, TCI_NOT_EXECUTED, 0x1014,
         false},
        // To the target 0x100C: two instructions, four records. Going on,
        // the program comes back to it after five instructions (nine
        // records): more than the records left, within the instructions.
        {"coming back within the instructions a gap may hold", 8, {0x1004, 0x1008, 0x100C, 0x1010},
         TCI_EXECUTED, 0x100C, false},
        // The same with a budget of six: coming back after more
        // instructions than the gap may still hold.
        {"coming back after more instructions than a gap may hold", 6, {0x1004, 0x1008, 0x100C, 0x1010},
         TCI_EXECUTED, 0x100C, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lib = Library();
        SetUp();
        tp->max_gap = c.max_gap;
        code(0x1004, 5);
        spin(0x1018);
        for (const u64 a : c.loads) lib.code[a].load = true;
        lib.code[0x1014].flags = TCI_DIRECT_BRANCH | TCI_CONDITIONAL;
        lib.code[0x1014].target = 0x1004;
        lib.code[0x1014].decide = c.back;
        inst(0x1000);
        EXPECT_EQ(tp->reconstructGap(c.target, 1), c.rebuilt);
        EXPECT_EQ(hasEvent(2), !c.rebuilt);
        if (!c.rebuilt) {
            EXPECT_FALSE(anyRebuilt());
            continue;
        }
        std::vector<u64> want;
        for (u64 a = 0x1000; a < c.target; a += 4) want.push_back(a);
        EXPECT_EQ(instAddresses(), want);
    }
}

TEST_F(ReconstructionTest, TwoWaysToTheTargetAreNotReconstructed) {
    code(0x1004, 3);
    lib.code[0x1004].flags = TCI_DIRECT_BRANCH;
    lib.code[0x1004].target = 0x100C;
    lib.code[0x1004].decide = TCI_UNDECIDABLE;
    cpu->registerRecord(5)->setValue(5, 1);
    inst(0x1000);
    EXPECT_FALSE(tp->reconstructGap(0x100C, 1));
    EXPECT_EQ(instAddresses(), std::vector<u64>{0x1000});
    EXPECT_TRUE(hasEvent(2));
    EXPECT_EQ(tp->gaps_failed, 1u);
    EXPECT_EQ(cpu->registerRecord(5)->valid, 0);  // the model is forgotten

    // With aggressiveness bit 1 the model survives a failed gap.
    tp->reconstruction_aggressiveness = 2;
    cpu->registerRecord(5)->setValue(5, 1);
    inst(0x1000);
    EXPECT_FALSE(tp->reconstructGap(0x100C, 1));
    EXPECT_EQ(cpu->registerRecord(5)->valid, 0xFF);
}

// With aggressiveness bit 1 a failed gap keeps the model as it was before
// the gap, not as the abandoned search left it: a register the search set
// on its way (0x1004) before finding two ways on (0x1008) is not known.
TEST_F(ReconstructionTest, AFailedGapKeepsNothingItsSearchLearnt) {
    tp->reconstruction_aggressiveness = 2;
    code(0x1004, 4);
    lib.code[0x1004].set_reg = 1;
    lib.code[0x1004].value = 7;
    lib.code[0x1008].flags = TCI_DIRECT_BRANCH | TCI_CONDITIONAL;
    lib.code[0x1008].target = 0x1010;
    lib.code[0x1008].decide = TCI_UNDECIDABLE;
    cpu->registerRecord(5)->setValue(5, 1);
    inst(0x1000);
    EXPECT_FALSE(tp->reconstructGap(0x1010, 1));
    EXPECT_EQ(instAddresses(), std::vector<u64>{0x1000});
    EXPECT_EQ(cpu->registerRecord(1)->valid, 0);
    EXPECT_EQ(cpu->registerRecord(5)->valid, 0xFF);
}

TEST_F(ReconstructionTest, TheOnePathThatArrivesIsKeptAndTheOtherRolledBack) {
    code(0x1004, 3);
    code(0x1100, 1);
    lib.code[0x1004].flags = TCI_DIRECT_BRANCH;
    lib.code[0x1004].target = 0x1100;
    lib.code[0x1004].decide = TCI_UNDECIDABLE;
    lib.code[0x1008].set_reg = 1;
    lib.code[0x1008].value = 7;
    // The taken side spins at 0x1100 until the budget is spent.
    lib.code[0x1100].flags = TCI_DIRECT_BRANCH;
    lib.code[0x1100].target = 0x1100;
    lib.code[0x1100].set_reg = 0;
    lib.code[0x1100].value = 0xBAD;
    spin(0x1010);
    inst(0x1000);
    EXPECT_TRUE(tp->reconstructGap(0x100C, 1));
    EXPECT_EQ(instAddresses(), (std::vector<u64>{0x1000, 0x1004, 0x1008}));
    EXPECT_EQ(cpu->registerRecord(1)->value, 7u);
    EXPECT_EQ(cpu->registerRecord(1)->valid, 0xFF);
    EXPECT_EQ(cpu->registerRecord(0)->valid, 0);
    EXPECT_FALSE(hasEvent(2));
}

// The program may pass the gap's target more than once before trace
// resumes there: when going on from the target comes back to it within the
// budget, the gap has more than one way and is not rebuilt (it used to be
// rebuilt up to the first pass, one loop turn short); when it does not come
// back, it is rebuilt. A branch that is not taken is rebuilt as not executed.
TEST_F(ReconstructionTest, ATargetPassedAgainWithinTheBudgetIsNotUnique) {
    struct Case {
        int back_decision;  // of the branch at 0x100C back to 0x1004
        u64 target;
        bool rebuilt;
    };
    const Case cases[] = {
        {TCI_EXECUTED, 0x1008, false},     // 0x1008 comes again after every turn
        {TCI_NOT_EXECUTED, 0x1008, true},  // the loop is left: once only
        {TCI_EXECUTED, 0x1014, false},     // never reached
        {TCI_NOT_EXECUTED, 0x1014, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.back_decision) + " " + std::to_string(c.target));
        lib = Library();
        SetUp();
        code(0x1004, 8);
        spin(0x1024);
        lib.code[0x100C].flags = TCI_DIRECT_BRANCH | TCI_CONDITIONAL;
        lib.code[0x100C].target = 0x1004;
        lib.code[0x100C].decide = c.back_decision;
        inst(0x1000);
        EXPECT_EQ(tp->reconstructGap(c.target, 1), c.rebuilt);
        EXPECT_EQ(hasEvent(2), !c.rebuilt);
        if (!c.rebuilt) continue;
        std::vector<u64> want;
        for (u64 a = 0x1000; a < c.target; a += 4) want.push_back(a);
        EXPECT_EQ(instAddresses(), want);
        // A branch rebuilt as not taken reads as not executed.
        for (const TS_Packet& p : out()) {
            if (p.type == TS_PKT_INST) {
                EXPECT_EQ(p.u.instr.executed, p.address == 0x100C ? 0 : 1) << p.address;
            }
        }
    }
}

// The model orders a register's changes by the packet numbers the library is
// given, and a forget older than the last change is dropped. Every walk of a
// gap search numbers its instructions from where they stand in the output:
// a branch of a fork, and the walk on from the target, go on after the path
// that led there. Numbered from the start of the gap again, a register set
// on the way to the fork or the target and forgotten after it kept its stale
// value, and a branch on it was decided from that value (the path rebuilt
// was another than the program's, or a target the program may pass again
// was taken as passed once).
TEST_F(ReconstructionTest, ARegisterForgottenAfterAForkOrTheTargetIsUnknown) {
    // 0x100C sets r3, 0x1014 forgets it; 0x1018 branches to branch_to,
    // decided as known_decision while r3 is known, undecidable otherwise.
    struct Case {
        const char* what;
        int fork;  // the decision of the branch at 0x1010 to a dead end
        u64 branch_to;
        int known_decision;
        u64 target;
        bool rebuilt;
        std::vector<u64> insts;
    };
    const Case cases[] = {
        // The fork at 0x1010 keeps its not-taken side, where 0x1014 forgets
        // r3; the branch at 0x1018 is undecidable, its taken side a dead
        // end: one way to the target.
        {"forgotten in a branch of a fork", TCI_UNDECIDABLE, 0x1200, TCI_EXECUTED, 0x101C, true,
         {0x1000, 0x1004, 0x1008, 0x100C, 0x1010, 0x1014, 0x1018}},
        // The target 0x1014 forgets r3; going on from it, 0x1018 may branch
        // back to it: two ways.
        {"forgotten going on from the target", TCI_NOT_EXECUTED, 0x1014, TCI_NOT_EXECUTED, 0x1014, false, {0x1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lib = Library();
        SetUp();
        code(0x1004, 7);
        lib.code[0x100C].set_reg = 3;
        lib.code[0x100C].value = 9;
        lib.code[0x1010].flags = TCI_DIRECT_BRANCH | TCI_CONDITIONAL;
        lib.code[0x1010].target = 0x1200;
        lib.code[0x1010].decide = c.fork;
        lib.code[0x1014].forget_reg = 3;
        lib.code[0x1018].flags = TCI_DIRECT_BRANCH | TCI_CONDITIONAL;
        lib.code[0x1018].target = c.branch_to;
        lib.code[0x1018].known_reg = 3;
        lib.code[0x1018].decide = c.known_decision;
        // Dead ends after the target and off the way: each spins until the
        // budget is spent.
        for (const u64 a : {u64(0x1020), u64(0x1200)}) {
            code(a, 1);
            lib.code[a].flags = TCI_DIRECT_BRANCH;
            lib.code[a].target = a;
        }
        inst(0x1000);
        EXPECT_EQ(tp->reconstructGap(c.target, 1), c.rebuilt);
        EXPECT_EQ(instAddresses(), c.insts);
        EXPECT_EQ(hasEvent(2), !c.rebuilt);
        if (c.rebuilt) {
            EXPECT_EQ(cpu->registerRecord(3)->valid, 0);
        }
    }
}

TEST_F(ReconstructionTest, GapsThatCannotBeBridged) {
    // A discontinuity after the last instruction.
    inst(0x1000);
    tp->addEventPacket(1);
    EXPECT_FALSE(tp->reconstructGap(0x1004, 1));
    EXPECT_TRUE(hasEvent(2));
    EXPECT_EQ(tp->gaps_failed, 1u);

    // Code that cannot be read on the way.
    tp->packet_ring->reset();
    inst(0x2000);
    EXPECT_FALSE(tp->reconstructGap(0x2010, 1));
    EXPECT_EQ(tp->gaps_failed, 2u);

    // No instruction at all.
    tp->packet_ring->reset();
    EXPECT_FALSE(tp->reconstructGap(0x2010, 1));
    EXPECT_EQ(tp->gaps_failed, 3u);
    EXPECT_TRUE(hasEvent(2));
}

// Gaps are rebuilt only when the library says it supports gap
// reconstruction; otherwise each gap stays a gap ("FIFO Overflow"), the
// library is not asked to walk the code, and the decode says why once.
TEST_F(ReconstructionTest, GapsAreRebuiltOnlyWhenTheLibrarySupportsIt) {
    static const char kRefused[] = "Gap reconstruction is not supported by the trace CPU plugin";
    struct Case {
        u8 supported;
        std::vector<u64> insts;
        bool gap_events;
        int refusals;
        u32 reconstructed;
    };
    const Case cases[] = {
        {1, {0x1000, 0x1004, 0x1008, 0x100C, 0x1010, 0x1014}, false, 0, 2},
        {0, {0x1000, 0x100C}, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.supported);
        lib = Library();
        SetUp();  // a fresh plug-in and library for each case
        cpu->supports_gap_reconstruction = c.supported;
        code(0x1004, 6);
        spin(0x101C);
        inst(0x1000);
        EXPECT_EQ(tp->reconstructGap(0x100C, 1), c.supported != 0);
        inst(0x100C);
        EXPECT_EQ(tp->reconstructGap(0x1018, 1), c.supported != 0);
        inst(0x1018);

        std::vector<u64> insts = instAddresses();
        insts.pop_back();
        EXPECT_EQ(insts, c.insts);
        EXPECT_EQ(hasEvent(2), c.gap_events);
        int refusals = 0;
        for (const std::string& t : texts()) refusals += t.find(kRefused) != std::string::npos ? 1 : 0;
        EXPECT_EQ(refusals, c.refusals);
        EXPECT_EQ(tp->gaps_reconstructed, c.reconstructed);
        EXPECT_EQ(tp->gaps_failed, 0u);
        bool walked = false;
        for (const auto& e : lib.executed) walked |= e.first == 0x1004;
        EXPECT_EQ(walked, c.supported != 0);
    }
}

TEST_F(ReconstructionTest, ASoftwareInterruptContinuesAtItsVector) {
    code(0x8, 2);
    spin(0x10);
    inst(0x1000);
    tp->addEventPacket(6);  // "Software Interrupt"
    EXPECT_TRUE(tp->reconstructGap(0xC, 1));
    EXPECT_EQ(instAddresses(), (std::vector<u64>{0x1000, 0x8}));
}

TEST(ReconstructionData, ValuesMatch) {
    TracePluginInitData init;
    TestPlugin tp(&init);
    struct Case {
        u8 rsize;
        u64 rvalue;
        u8 tsize;
        u64 tvalue;
        bool high;
        bool match;
    };
    const Case cases[] = {
        {4, 0x11111111, 8, 0x2222222211111111ULL, false, true},
        {4, 0x22222222, 8, 0x2222222211111111ULL, true, true},
        {4, 0x22222222, 8, 0x2222222211111111ULL, false, false},
        {2, 0x1234, 2, 0xFFFF1234, false, true},
        {2, 0x1234, 4, 0x1234, false, false},
        {8, 0x1, 8, 0x8000000000000001ULL, false, false},
    };
    for (const Case& c : cases) {
        TS_Packet r, t;
        memset(&r, 0, sizeof r);
        memset(&t, 0, sizeof t);
        r.u.data.size = c.rsize;
        r.u.data.value = c.rvalue;
        t.u.data.size = c.tsize;
        t.u.data.value = c.tvalue;
        EXPECT_EQ(tp.dataValuesMatch(&r, &t, c.high), c.match) << (int)c.rsize << " " << std::hex << c.rvalue;
    }
}

TEST_F(ReconstructionTest, SelfCheckOverStraightLineCode) {
    code(0x4000, 400);
    tp->plugin_info.output_buffer_size = 4096 * 32;
    tp->freeOutputBuffers();
    tp->createPacketRing(false);
    tp->packet_ring->reset();
    std::vector<TS_Packet> input;
    for (u64 a = 0x4000; a < 0x4000 + 300 * 4; a += 4) {
        TS_Packet p;
        memset(&p, 0, sizeof p);
        p.type = TS_PKT_INST;
        p.address = a;
        p.u.instr.executed = 1;
        input.push_back(p);
    }
    tp->validation_seed = 5;
    gen_srandom(5);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    tp->checkReconstruction(input.data(), (int)input.size());
    const std::string text = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.find("Mismatch"), std::string::npos) << text;
    EXPECT_EQ(text.find("not reconstructed"), std::string::npos) << text;
    EXPECT_GT(tp->gaps_reconstructed, 0u);
    EXPECT_EQ(tp->gaps_failed, 0u);
    // Every instruction of the input is in the output again, in order.
    std::vector<u64> addresses = instAddresses();
    ASSERT_FALSE(addresses.empty());
    for (size_t i = 0; i < addresses.size(); i++) EXPECT_EQ(addresses[i], 0x4000 + 4 * i);
}

}  // namespace
