// Program-flow reconstruction of the ETMv4 decoder: atoms walked through
// Thumb code (fresh and replayed from the decoded-instruction cache), the
// return stack, unsynchronised and unreadable code, a full output buffer,
// walks to exceptions with their events, debug halts at the system-call
// address and the sleep inference.
#include <algorithm>

#include "etm4/etm4_data.h"
#include "test_etm4_inst_support.h"

using namespace etm4inst;

namespace {

// A counting loop, a call and a function returning through LR.
//   0x1000 MOVS r0,#0    0x1002 ADDS r0,#1   0x1004 CMP r0,#10
//   0x1006 BNE 0x1002    0x1008 BL 0x1100    0x100C B .
//   0x1100 NOP           0x1102 BX LR
class FlowTest : public InstTest {
protected:
    void SetUp() override {
        InstTest::SetUp();
        thumb(0x1000, {0x2000, 0x3001, 0x280A, 0xD1FC, 0xF000, 0xF87A, 0xE7FE});
        thumb(0x1100, {0xBF00, 0x4770});
        p->cur_pc = 0x1000;
        p->cur_is = ETM4_IS_THUMB;
    }
    std::vector<Inst> run(bool executed, u8 mispredicts = 0) {
        clear_output();
        EXPECT_EQ(p->output_atom(atom(executed, mispredicts)), 0);
        return insts();
    }
};

TEST_F(FlowTest, LoopIsWalkedThenReplayedFromTheCache) {
    EXPECT_EQ(run(true), (std::vector<Inst>{{0x1000, 1}, {0x1002, 1}, {0x1004, 1}, {0x1006, 1}}));
    EXPECT_EQ(p->cur_pc, 0x1002u);
    EXPECT_EQ(run(true), (std::vector<Inst>{{0x1002, 1}, {0x1004, 1}, {0x1006, 1}}));
    const int calls = g_describe_calls;
    const u64 hits = p->cache_hits;
    for (int i = 0; i < 5; i++) EXPECT_EQ(run(true), (std::vector<Inst>{{0x1002, 1}, {0x1004, 1}, {0x1006, 1}}));
    EXPECT_EQ(g_describe_calls, calls) << "cached runs are not classified again";
    EXPECT_EQ(p->cache_hits, hits + 5);
    // The loop ends: the branch is not taken and the call follows.
    EXPECT_EQ(run(false), (std::vector<Inst>{{0x1002, 1}, {0x1004, 1}, {0x1006, 0}}));
    EXPECT_EQ(p->cur_pc, 0x1008u);
    EXPECT_EQ(p->pending_unconditional_branch_n_err, 0) << "a conditional branch may fall through";
}

TEST_F(FlowTest, CallPushesAndReturnPopsAtTheNextP0) {
    p->cur_pc = 0x1008;
    EXPECT_EQ(run(true), (std::vector<Inst>{{0x1008, 1}}));
    EXPECT_EQ(p->cur_pc, 0x1100u);
    EXPECT_EQ(p->stacksize, 1);
    EXPECT_EQ(run(true), (std::vector<Inst>{{0x1100, 1}, {0x1102, 1}}));
    EXPECT_EQ(p->pop_stack_on_next_p0, 1) << "BX LR leaves its target to an address or the stack";
    EXPECT_EQ(p->cur_pc, 0x1102u);
    p->pop_return_stack();
    EXPECT_EQ(p->cur_pc, 0x100Cu);
    EXPECT_EQ(p->cur_is, ETM4_IS_THUMB);
    EXPECT_EQ(p->pop_stack_on_next_p0, 0);
    EXPECT_EQ(p->stacksize, 0);
}

TEST_F(FlowTest, MispredictedCallPushesNothing) {
    p->cur_pc = 0x1008;
    EXPECT_EQ(run(false, 1), (std::vector<Inst>{{0x1008, 0}}));
    EXPECT_EQ(p->stacksize, 0);
    EXPECT_EQ(p->last_atom_was_mispredicted_to_n, 1);
    EXPECT_EQ(p->cur_pc, 0x100Cu);
    // Mispredicted twice: the call was taken after all.
    p->cur_pc = 0x1008;
    run(true, 2);
    EXPECT_EQ(p->stacksize, 1);
    EXPECT_EQ(p->last_atom_was_mispredicted_to_n, 0);
}

TEST_F(FlowTest, ReturnStackKeepsFifteenEntries) {
    for (u32 i = 1; i <= 16; i++) p->push_return_stack(0x2000 + 4 * i, ETM4_IS_ARM);
    EXPECT_EQ(p->stacksize, 15);
    for (u32 i = 16; i >= 2; i--) {
        p->pop_return_stack();
        EXPECT_EQ(p->cur_pc, 0x2000 + 4 * i);
    }
    EXPECT_FALSE(reported("Attempting to pop the stack, but nothing is there."));
    p->pop_return_stack();
    EXPECT_TRUE(reported("Attempting to pop the stack, but nothing is there."));
    EXPECT_EQ(p->cur_pc, 0x2008u) << "the oldest address was lost";
}

TEST_F(FlowTest, NotTakenUnconditionalBranch) {
    thumb(0x1200, {0xE7FF, 0xE7FE});  // B to the next halfword, B .
    p->cur_pc = 0x1200;
    run(false);
    EXPECT_EQ(p->pending_unconditional_branch_n_err, 0) << "the target is the fall-through";
    EXPECT_EQ(p->cur_pc, 0x1202u);
    run(false);
    EXPECT_EQ(p->pending_unconditional_branch_n_err, 1);
    EXPECT_EQ(p->pending_unconditional_branch_n_pc, 0x1202u);
}

TEST_F(FlowTest, AtomBeforeSynchronisationOutputsNothing) {
    p->inst_state->tracestate = ETM4_SYNC_FULL_MASK & u8(~ETM4_SYNC_OS_CONTEXT);
    EXPECT_TRUE(run(true).empty());
    EXPECT_EQ(p->inst_state->tracestate & ETM4_SYNC_ADDRESS, 0);
    EXPECT_NE(p->inst_state->tracestate & ETM4_SYNC_REESTABLISH_ADDRESS, 0);
    EXPECT_EQ(p->cur_pc, 0x1000u);
}

TEST_F(FlowTest, UnreadableCodeLosesTheAddressOrStopsTheDecode) {
    p->cur_pc = 0x5000;
    EXPECT_EQ(p->output_atom(atom(true)), 0);
    EXPECT_EQ(p->inst_state->tracestate & ETM4_SYNC_ADDRESS, 0);
    EXPECT_NE(p->inst_state->tracestate & ETM4_SYNC_REESTABLISH_ADDRESS, 0);
    EXPECT_EQ(p->opcode_error, 0);
    EXPECT_TRUE(reported("Unknown opcode at 0x5000"));

    p->inst_state->tracestate = ETM4_SYNC_FULL_MASK;
    p->abort_on_opcode_failure = 1;
    EXPECT_EQ(p->output_atom(atom(true)), 2);
    EXPECT_EQ(p->opcode_error, 1);
    EXPECT_EQ(p->missing_opcode_addr, 0x5000u);
}

TEST_F(FlowTest, FullOutputResumesWithoutRepeating) {
    p->freeOutputBuffers();
    p->setBufferSize(300 * sizeof(TS_Packet));
    p->createPacketRing(false);
    std::vector<u16> code(100, 0xBF00);
    code.push_back(0xE7FE);
    for (size_t i = 0; i < code.size(); i++) thumb(0x3000 + 2 * i, {code[i]});
    p->cur_pc = 0x3000;
    ETM4Element* a = atom(true);
    std::vector<Inst> all;
    int result = 1;
    int rounds = 0;
    while (result == 1 && rounds++ < 10) {
        clear_output();
        result = p->output_atom(a);
        const std::vector<Inst> part = insts();
        EXPECT_FALSE(part.empty());
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(result, 0);
    EXPECT_GT(rounds, 1);
    ASSERT_EQ(all.size(), 101u);
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].address, 0x3000 + 2 * i);
}

TEST_F(FlowTest, ExceptionWalksToItsAddressAndNamesIt) {
    ETM4Element* ex = p->inst_state->add_exception_element(0x1004, ETM4_IS_THUMB, 14, 0);
    EXPECT_EQ(p->output_exception(ex), 0);
    EXPECT_EQ(insts(), (std::vector<Inst>{{0x1000, 1}, {0x1002, 1}}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"E10"}));
    EXPECT_EQ(p->cur_pc, 0x1004u);
    // An exception at the current position outputs only its event.
    clear_output();
    ex = p->inst_state->add_exception_element(0x1004, ETM4_IS_THUMB, 15, 0);
    EXPECT_EQ(p->output_exception(ex), 0);
    EXPECT_TRUE(insts().empty());
    EXPECT_EQ(messages(), (std::vector<std::string>{"E11"}));
}

TEST_F(FlowTest, BranchOnTheWayToAnExceptionContradictsTheTrace) {
    p->cur_pc = 0x1004;
    ETM4Element* ex = p->inst_state->add_exception_element(0x1100, ETM4_IS_THUMB, 14, 0);
    EXPECT_EQ(p->output_exception(ex), 0);
    EXPECT_TRUE(reported("Conditional Direct Branch encountered at 0x1006 while attempting to advance to exception at "
                         "0x1100"));
    EXPECT_EQ(p->cur_pc, 0x1100u);
    // A loop that never reaches the exception address ends as well.
    clear_output();
    p->cur_pc = 0x100C;
    ex = p->inst_state->add_exception_element(0x1100, ETM4_IS_THUMB, 14, 0);
    int result = 1;
    for (int i = 0; i < 100 && result == 1; i++) {
        clear_output();
        result = p->output_exception(ex);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(p->cur_pc, 0x1100u);
    EXPECT_TRUE(reported("Unexpected instruction 0xe7fe encountered at 0x100c while attempting to advance to "
                         "exception at 0x1100"));
}

TEST_F(FlowTest, ExceptionEventsByProfile) {
    struct Case {
        u8 armv7m;
        u16 type;
        std::vector<std::string> out;
        bool halted;
    } cases[] = {
        {1, 3, {"E54"}, false},
        {1, 21, {"E10", "IRQ5"}, false},
        {1, 40, {"E9", "Implementation Defined Exception 0x28"}, false},
        {1, 600, {"E9", "IRQ88"}, false},
        {1, 7, {"E63", "Unknown Exception encoding 0x7"}, false},
        {1, 24, {"E3"}, true},
        {0, 1, {"E3"}, true},
        {0, 12, {"E" + std::to_string(p->ev_exception[2])}, false},
        {0, 16, {"E" + std::to_string(p->ev_replay_prediction)}, false},
        {0, 30, {"E63", "Unknown exception type 0x1e"}, false},
    };
    for (const Case& c : cases) {
        clear_output();
        p->armv7m = c.armv7m;
        p->armv7ar = !c.armv7m;
        EXPECT_EQ(p->output_exception_event(c.type, false, 0), c.halted) << c.type;
        EXPECT_EQ(messages(), c.out) << c.type;
    }
    clear_output();
    p->armv7m = p->armv7ar = 0;
    p->output_exception_event(3, false, 0);
    EXPECT_TRUE(reported("Unknown processor type. Can't decode exception type 0x3"));
}

TEST_F(FlowTest, DebugHaltAtTheSystemCallOwesItsInstruction) {
    p->init_data.dotsyscall_addr = 0x1000;
    p->init_data.dotsyscall_inst_size = 2;
    ETM4Element* ex = p->inst_state->add_exception_element(0x1000, ETM4_IS_THUMB, 1, 0);
    EXPECT_EQ(p->output_exception(ex), 0);
    EXPECT_EQ(p->add_dotsyscall_packet, 1);
    EXPECT_EQ(p->dotsyscall_opcode, 0x2000u);
    clear_output();
    run(true);
    const std::vector<Inst> out = insts();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].address, 0x1000u) << "the system-call instruction first";
    EXPECT_EQ(out[1].address, 0x1000u);
    EXPECT_EQ(p->add_dotsyscall_packet, 0);

    // A halt elsewhere checks where execution resumes.
    clear_output();
    p->cur_pc = 0x1100;
    ex = p->inst_state->add_exception_element(0x1100, ETM4_IS_THUMB, 1, 0);
    p->output_exception(ex);
    EXPECT_EQ(p->check_for_disabled_at_halt, 1);
    p->cur_pc = 0x1008;
    clear_output();
    run(true);
    EXPECT_EQ(messages(), (std::vector<std::string>{"E1"})) << "resumed somewhere else";
}

TEST_F(FlowTest, SleepIsFoundAndOutputIsLimited) {
    std::vector<u16> code(20, 0xBF00);
    code.push_back(0xBF30);  // WFI
    for (size_t i = 0; i < code.size(); i++) thumb(0x4000 + 2 * i, {code[i]});
    p->cur_pc = 0x4000;
    p->trace_disabled_if_not_wfi = 1;
    EXPECT_EQ(p->find_wfi(false, 0), 0x4028u);
    EXPECT_EQ(p->trace_disabled_if_not_wfi, 0);
    EXPECT_EQ(p->cur_pc, 0x4000u);
    EXPECT_EQ(p->find_wfi(true, 0x4010), 0u) << "the stop address comes first";
    EXPECT_EQ(p->find_wfi(false, 0), 0x4028u);
    p->output_to_wfi(0x4028, 10, 0);
    EXPECT_EQ(insts().size(), 6u);
    EXPECT_EQ(p->cur_pc, 0x400Cu);
    // A branch ends a straight search, a followed one goes on.
    thumb(0x4100, {0xBF00, 0xE77D});  // B 0x4000
    p->cur_pc = 0x4100;
    EXPECT_EQ(p->find_wfi(false, 0), 0u);
    EXPECT_EQ(p->find_wfi(true, 0x9999), 0x4028u);
}

TEST_F(FlowTest, TraceDisabledEventBeforeTheFirstInstruction) {
    p->trace_disabled_if_not_wfi = 1;
    p->can_output_disabled = 3;
    run(true);
    std::vector<std::string> m = messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], "E1");
    EXPECT_EQ(p->trace_disabled_if_not_wfi, 0);
    EXPECT_EQ(p->can_output_disabled, 4u);
}

}  // namespace

namespace {

TEST_F(FlowTest, LoadWaitsForItsDataThenFillsItsRecord) {
    // LDR r1,[r0]; B .
    arm(0x2000, {0xE5901000, 0xEAFFFFFE});
    p->cur_pc = 0x2000;
    p->cur_is = ETM4_IS_ARM;
    p->data_trace_on = 1;
    p->loads_traced = p->stores_traced = 1;
    ETM4Element* a = atom(true);
    EXPECT_EQ(p->output_atom(a), 1) << "the P1 of the load has not come";
    EXPECT_TRUE(insts().empty());
    ASSERT_NE(a->atom.data, nullptr);
    EXPECT_EQ(a->atom.data->nelements, 1);
    EXPECT_EQ(a->atom.data->size, 4);
    EXPECT_EQ(a->atom.data->load, 1);
    EXPECT_EQ(a->atom.data->get_val(0)->size, 4);
    // At the end of the trace nothing more can come: the load is output.
    p->flush_in_progress = 1;
    EXPECT_EQ(p->output_atom(a), 0);
    EXPECT_EQ(insts(), (std::vector<Inst>{{0x2000, 1}}));
    EXPECT_EQ(p->cur_pc, 0x2004u);
}

}  // namespace

namespace {

TEST_F(FlowTest, RunOfAnotherAddressSpaceIsDecodedAgain) {
    run(true);
    run(true);  // the run at 0x1002 is cached for address space 0
    const u64 hits = p->cache_hits;
    p->curr_aid = 5;
    EXPECT_EQ(run(true), (std::vector<Inst>{{0x1002, 1}, {0x1004, 1}, {0x1006, 1}}));
    EXPECT_EQ(p->cache_hits, hits) << "not taken from the other address space";
    EXPECT_EQ(p->inst_cache.get()->lookup(0x1002, ETM4_IS_THUMB, 0), 0u) << "replaced";
    EXPECT_NE(p->inst_cache.get()->lookup(0x1002, ETM4_IS_THUMB, 5), 0u);
}

TEST_F(FlowTest, OverwrittenContinuationIsDecodedAgain) {
    run(true);
    run(true);
    ETM4InstCache* c = p->inst_cache.get();
    const u32 start = c->lookup(0x1002, ETM4_IS_THUMB, 0);
    ASSERT_NE(start, 0u);
    // Another run took the slot after the start (as after a wrap of the ring).
    ETM4InstCacheSlot& other = c->slots[ETM4InstCache::following(start)];
    other.address = 0x7777;
    other.inst.kind = ETM4_INST_DIRECT;
    other.inst.target = 0x7777;
    EXPECT_EQ(run(true), (std::vector<Inst>{{0x1002, 1}, {0x1004, 1}, {0x1006, 1}}));
    EXPECT_EQ(p->cur_pc, 0x1002u);
}

}  // namespace

// ---------------------------------------------------------------------------
// A64 branches. Each case places one branch at its own address A with a
// NOP after it and its target at A + 8, then walks one atom.
namespace {

class A64FlowTest : public InstTest {
protected:
    void SetUp() override {
        InstTest::SetUp();
        p->armv7ar = 0;
        p->armv8a = p->aarch64 = 1;
        p->cur_is = ETM4_IS_AARCH64;
    }
    void a64(u64 address, std::initializer_list<u32> words) { arm(address, words); }
};

TEST_F(A64FlowTest, NotTakenBranchIsAnErrorOnlyWhenUnconditional) {
    struct Case {
        const char* what;
        u32 opcode;
        bool conditional;
    } cases[] = {
        {"CBZ x0", 0xB4000040, true},
        {"CBNZ w1", 0x35000041, true},
        {"TBZ x0, #0", 0x36000040, true},
        {"TBNZ w2, #3", 0x37180042, true},
        {"B.NE", 0x54000041, true},
        {"B", 0x14000002, false},
        {"BL", 0x94000002, false},
    };
    u64 a = 0x4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a += 0x100;
        a64(a, {c.opcode, 0xD503201F, 0xD503201F});
        p->cur_pc = a;
        p->pending_unconditional_branch_n_err = 0;
        clear_output();
        EXPECT_EQ(p->output_atom(atom(false)), 0);
        EXPECT_EQ(insts(), (std::vector<Inst>{{a, 0}}));
        EXPECT_EQ(p->cur_pc, a + 4);
        EXPECT_EQ(p->pending_unconditional_branch_n_err, c.conditional ? 0 : 1);
        // Taken, the branch goes to its target.
        p->cur_pc = a;
        EXPECT_EQ(p->output_atom(atom(true)), 0);
        EXPECT_EQ(p->cur_pc, a + 8);
    }
}

TEST_F(A64FlowTest, ConditionalBranchesAreNotTracedAsConditionalInstructions) {
    // With every conditional instruction traced, A64 branches still go by
    // their atoms: nothing waits for a conditional result.
    p->cond_trace = 7;
    struct Case {
        u32 opcode;
        u8 cond_code;
    } cases[] = {{0x54000041, 1}, {0x5400004B, 11}, {0xB4000040, 14}, {0x37180042, 14}};
    u64 a = 0x4000;
    for (const Case& c : cases) {
        a += 0x100;
        a64(a, {c.opcode});
        ETM4DecodedInst* r = p->get_instruction(a, ETM4_IS_AARCH64, true);
        ASSERT_NE(r, nullptr);
        p->annotate_conditional(a, ETM4_IS_AARCH64, r);
        EXPECT_EQ(r->conditional, 1) << std::hex << c.opcode;
        EXPECT_EQ(r->traced_conditional, 0) << std::hex << c.opcode;
        EXPECT_EQ(r->cond_code, c.cond_code) << std::hex << c.opcode;
    }
    a64(0x5000, {0xD503201F, 0xB4000040});
    p->cur_pc = 0x5000;
    clear_output();
    EXPECT_EQ(p->output_atom(atom(false)), 0);
    EXPECT_EQ(insts(), (std::vector<Inst>{{0x5000, 1}, {0x5004, 0}}));
}

TEST_F(A64FlowTest, ExceptionAfterUnreadableCodeIsStillReported) {
    // The walk to the exception meets code that no image holds (kernel
    // code, say): the instructions are lost, the exception is not.
    p->cur_pc = 0x9000;
    ETM4Element* ex = p->inst_state->add_exception_element(0x9010, ETM4_IS_AARCH64, 14, 0);
    EXPECT_EQ(p->output_exception(ex), 0);
    EXPECT_TRUE(insts().empty());
    const std::vector<std::string> m = messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "E10"), m.end());
    EXPECT_EQ(p->inst_state->tracestate & ETM4_SYNC_ADDRESS, 0);
    EXPECT_NE(p->inst_state->tracestate & ETM4_SYNC_REESTABLISH_ADDRESS, 0);
    // With the host stopping on unreadable code the exception waits.
    p->inst_state->tracestate = ETM4_SYNC_FULL_MASK;
    p->abort_on_opcode_failure = 1;
    clear_output();
    ex = p->inst_state->add_exception_element(0x9010, ETM4_IS_AARCH64, 14, 0);
    EXPECT_EQ(p->output_exception(ex), 2);
    EXPECT_TRUE(messages().empty());
}

TEST_F(A64FlowTest, ExceptionsFromA64CodeSaveNoItState) {
    // Exceptions whose returns are never seen (the handlers run in code no
    // image holds) leave no IT frames behind: A64 code has no IT state.
    a64(0x6000, {0xD503201F});
    p->cur_pc = 0x6000;
    for (int i = 0; i < 6; i++) {
        ETM4Element* ex = p->inst_state->add_exception_element(0x6000, ETM4_IS_AARCH64, 14, 0);
        EXPECT_EQ(p->output_exception(ex), 0);
    }
    EXPECT_FALSE(reported("Too many nested exceptions. Unable to save IT state"));
    EXPECT_EQ(p->inst_state->it_level, 0);
}

}  // namespace

namespace {

TEST_F(FlowTest, BranchInsideAnItBlockIsConditionalWithoutConditionalTrace) {
    // 0x7000 CMP r0,#0   0x7002 IT EQ   0x7004 B 0x7010 (the IT block's
    // only slot)   0x7006 NOP   0x7008 B 0x7010 (outside the block)
    p->cond_trace = 0;
    thumb(0x7000, {0x2800, 0xBF08, 0xE004, 0xBF00, 0xE002});
    p->cur_pc = 0x7000;
    EXPECT_EQ(run(false), (std::vector<Inst>{{0x7000, 1}, {0x7002, 1}, {0x7004, 0}}));
    EXPECT_EQ(p->pending_unconditional_branch_n_err, 0) << "the IT block makes the B conditional";
    EXPECT_EQ(p->inst_state->get_it_state(), 0) << "the block ended with its one slot";
    EXPECT_EQ(run(false), (std::vector<Inst>{{0x7006, 1}, {0x7008, 0}}));
    EXPECT_EQ(p->pending_unconditional_branch_n_err, 1) << "after the block the B is unconditional";
    EXPECT_EQ(p->pending_unconditional_branch_n_pc, 0x7008u);
}

}  // namespace

namespace {

// After a taken indirect branch the target is known only from an address
// element or the return stack; without them the atoms that follow cannot
// be walked: nothing is output for them (no branch output again, nothing
// invented after it) and one gap marks the loss.
TEST_F(FlowTest, AtomsAfterAnIndirectBranchWithUnknownTargetOutputNothing) {
    struct Case {
        const char* what;
        u64 start;
        u8 return_stack;
        bool push_first;  // a call put an entry on the return stack
        std::vector<Inst> after;
        std::vector<std::string> messages;
    } cases[] = {
        {"BX LR, return stack off", 0x1100, 0, false, {}, {"E74"}},
        {"BLX r0, return stack off", 0x1204, 0, false, {}, {"E74"}},
        {"BX LR, empty return stack", 0x1100, 1, false, {},
         {"E63", "Attempting to pop the stack, but nothing is there.", "E74"}},
        {"BX LR, return stack entry", 0x1100, 1, true, {{0x100C, 1}, {0x100C, 1}}, {}},  // B . twice
    };
    // 0x1204 BLX r0   0x1206 B .
    thumb(0x1200, {0xBF00, 0xBF00, 0x4780, 0xE7FE});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p->return_stack_on = c.return_stack;
        p->stacksize = 0;
        p->inst_state->tracestate = ETM4_SYNC_FULL_MASK;
        if (c.push_first) p->push_return_stack(0x100C, ETM4_IS_THUMB);
        p->cur_pc = c.start;
        clear_output();
        ASSERT_EQ(p->emit_inst_element(atom(true)), 0u);
        ASSERT_FALSE(insts().empty());
        EXPECT_EQ(insts().back().address, c.start == 0x1100 ? 0x1102u : 0x1204u) << "the branch itself";
        EXPECT_EQ(p->pop_stack_on_next_p0, 1);
        clear_output();
        EXPECT_EQ(p->emit_inst_element(atom(true)), 0u);
        EXPECT_EQ(p->emit_inst_element(atom(true)), 0u);
        EXPECT_EQ(insts(), c.after);
        EXPECT_EQ(messages(), c.messages) << "one gap for the loss";
        // The next address element brings the flow back.
        clear_output();
        ETM4Element* addr = p->inst_state->add_address_element(0x1000, ETM4_IS_THUMB, 0, 0);
        EXPECT_EQ(p->emit_inst_element(addr), 0u);
        EXPECT_EQ(p->emit_inst_element(atom(true)), 0u);
        EXPECT_EQ(insts(), (std::vector<Inst>{{0x1000, 1}, {0x1002, 1}, {0x1004, 1}, {0x1006, 1}}));
    }
}

}  // namespace
