// Conditional-instruction trace of the ETMv4 decoder: annotation of
// decoded instructions, Thumb IT blocks and their save and restore across
// exceptions, the known-flags state built from APSR results, pass/fail
// results, and conditional instructions in the program-flow walk.
#include <functional>

#include "host/ostrace/os_trace_helper.h"
#include "test_etm4_inst_support.h"

using namespace etm4inst;

namespace {

// Fixture for every test in this file: it reuses InstTest's decoder `p`, turns conditional tracing
// on with setting 7 and starts in Thumb, so `thumb()` listings decode without further set-up.
class CondTest : public InstTest {
protected:
    void SetUp() override {
        InstTest::SetUp();
        // Setting 7 traces every conditional kind. OnlyTracedKindsAreTracedAsConditional shows
        // that setting 1 marks only the load and setting 2 only the store among MOVEQ, LDREQ and
        // STREQ.
        p->cond_trace = 7;
        p->cur_is = ETM4_IS_THUMB;
    }
    // Decodes, annotates and outputs the instruction at cur_pc; returns its
    // annotated record.
    ETM4DecodedInst step() {
        ETM4DecodedInst* r = p->get_instruction(p->cur_pc, p->cur_is, true);
        EXPECT_NE(r, nullptr);
        // Returning an empty record after the failed expectation lets the test go on without
        // dereferencing null.
        if (r == nullptr) return {};
        // Annotation fills `conditional`, `traced_conditional`, `cond_code` and `sets_flags`,
        // which the tests read from the returned record.
        p->annotate_conditional(p->cur_pc, p->cur_is, r);
        // The tests read the copy, which keeps the annotated fields as they were before
        // `output_instruction` ran.
        const ETM4DecodedInst copy = *r;
        p->output_instruction(p->cur_pc, p->cur_is, &copy, true, 0);
        // Adding the decoded size (2 for these 16-bit Thumb encodings) makes consecutive `step()`
        // calls walk the listing in order.
        p->cur_pc += copy.size;
        return copy;
    }
    ETM4InstructionState* s() { return p->inst_state; }
};

// ITTE EQ covers three instructions, whose slots come out as EQ, EQ, NE (codes 0, 0, 1). After
// them the state is 0, so the fifth instruction is outside the block and, as MOVS, sets the flags.
TEST_F(CondTest, IfThenThenElseBlock) {
    // ITTE EQ; MOVEQ; MOVEQ; MOVNE; MOVS
    thumb(0x1000, {0xBF06, 0x2001, 0x2002, 0x2003, 0x2004});
    p->cur_pc = 0x1000;
    const ETM4DecodedInst it = step();
    EXPECT_EQ(it.conditional, 0);
    // The IT instruction itself is not conditional. After stepping over it, the state equals the
    // number of instructions the block still covers.
    EXPECT_EQ(s()->get_it_state(), 3) << "three instructions still inside the block";
    const u8 expected[3] = {0, 0, 1};  // EQ, EQ, NE
    for (u8 cond : expected) {
        const ETM4DecodedInst r = step();
        EXPECT_EQ(r.conditional, 1);
        EXPECT_EQ(r.traced_conditional, 1);
        EXPECT_EQ(r.cond_code, cond);
        EXPECT_EQ(r.sets_flags, 0) << "MOV inside an IT block keeps the flags";
    }
    EXPECT_EQ(s()->get_it_state(), 0);
    const ETM4DecodedInst after = step();
    EXPECT_EQ(after.conditional, 0);
    EXPECT_EQ(after.sets_flags, 1) << "MOVS outside the block sets them";
}

// Each opcode goes straight to `update_condition_state_from_IT` without a step. Conditions are
// read from slot count-1 downwards, so the highest slot holds the first instruction executed. For
// ITE LT (0xBFB4) the count is 2, the state is 3, slot 1 is 11 (LT) and slot 0 is 10 (GE).
TEST_F(CondTest, ItConditionSlotsFromTheMask) {
    struct Case {
        u32 opcode;
        u8 count;
        std::vector<u8> conditions;  // in execution order
    } cases[] = {
        {0xBF08, 1, {0}},              // IT EQ
        {0xBF1C, 2, {1, 1}},           // ITT NE
        {0xBFB4, 2, {11, 10}},         // ITE LT
        {0xBF0F, 4, {0, 1, 1, 1}},     // ITEEE EQ
        {0xBFC1, 4, {12, 12, 12, 12}}, // ITTTT GT
    };
    for (const Case& c : cases) {
        s()->reset_it_state();
        p->update_condition_state_from_IT(c.opcode);
        // Without a step the state is one above the covered count. IfThenThenElseBlock sees 3 for
        // three covered instructions after `step()`, so passing over the IT instruction takes one
        // off.
        EXPECT_EQ(s()->get_it_state(), c.count + 1) << std::hex << c.opcode;
        for (u8 i = 0; i < c.count; i++)
            EXPECT_EQ(s()->get_it_condition(c.count - 1u - i), c.conditions[i]) << std::hex << c.opcode << " " << int(i);
    }
    // An else slot whose base condition is AL is rejected, and the report names the opcode.
    p->update_condition_state_from_IT(0xBFEC);  // an else slot with AL
    EXPECT_TRUE(reported("update_condition_state_from_IT() got ELSE with condition code AL in opcode 0xbfec"));
}

// IT NE is followed at 0x1002 by IT EQ, which falls inside the first block's only slot. The nested
// IT is reported with its address printed in hex without a prefix.
TEST_F(CondTest, ItInsideItIsReported) {
    thumb(0x1000, {0xBF18, 0xBF08});
    p->cur_pc = 0x1000;
    step();
    step();
    EXPECT_TRUE(reported("Thumb IT instruction encountered in IT block at addr 1002"));
}

// The ARM MOVEQ, LDREQ and STREQ are conditional with `cond_code` 0 (EQ) under every setting. Only
// `traced_conditional` follows `cond_trace`: 7 traces all three, 1 only the load, 2 only the
// store, 0 none.
TEST_F(CondTest, OnlyTracedKindsAreTracedAsConditional) {
    arm(0x2000, {0x01A00001, 0x05901000, 0x05801000});  // MOVEQ, LDREQ, STREQ
    p->cur_is = ETM4_IS_ARM;
    p->data_trace_on = 1;
    // Data trace with loads and stores traced is switched on for every case, so `cond_trace` is
    // the only thing that varies.
    p->loads_traced = p->stores_traced = 1;
    struct Case {
        u32 setting;
        u8 traced[3];
    } cases[] = {{7, {1, 1, 1}}, {1, {0, 1, 0}}, {2, {0, 0, 1}}, {0, {0, 0, 0}}};
    for (const Case& c : cases) {
        p->cond_trace = c.setting;
        for (u32 i = 0; i < 3; i++) {
            ETM4DecodedInst* r = p->get_instruction(0x2000 + 4 * i, ETM4_IS_ARM, true);
            p->annotate_conditional(0x2000 + 4 * i, ETM4_IS_ARM, r);
            EXPECT_EQ(r->conditional, 1);
            EXPECT_EQ(r->traced_conditional, c.traced[i]) << c.setting << " " << i;
            EXPECT_EQ(r->cond_code, c.setting ? 0 : 0);
        }
    }
}

// After a reset the decoder cannot tell whether an IT block is still running. `it_valid` stays 0
// through four plain instructions, the most an IT block covers, and becomes 1 only once the fourth
// has been stepped.
TEST_F(CondTest, AfterResetTheFirstInstructionsAreOutsideAnyBlock) {
    thumb(0x1000, {0x2001, 0x2002, 0x2003, 0x2004, 0x2005});
    p->cur_pc = 0x1000;
    s()->reset_it_state();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s()->it_valid, 0);
        const ETM4DecodedInst r = step();
        EXPECT_EQ(r.conditional, 0);
    }
    EXPECT_EQ(s()->it_valid, 1) << "no block can still be running after four instructions";
}

TEST_F(CondTest, ItStateFollowsExceptionNesting) {
    // `save_it_state` stacks the current state under a return address and clears it. Here the
    // frames are ITT NE at 0x1004, IT EQ at 0x2000 and an empty state at 0x3000, which gives
    // `it_level` 3.
    p->update_condition_state_from_IT(0xBF1C);  // ITT NE, count 3
    s()->save_it_state(0x1004);
    EXPECT_EQ(s()->get_it_state(), 0) << "the handler runs outside the block";
    p->update_condition_state_from_IT(0xBF08);
    s()->save_it_state(0x2000);
    s()->save_it_state(0x3000);
    EXPECT_EQ(s()->it_level, 3);
    // Restores unwind in reverse order of the saves. The 0x2000 frame brings back IT EQ with state
    // 2, its count of 1 plus one.
    s()->restore_it_state(0x3000);
    s()->restore_it_state(0x2000);
    EXPECT_EQ(s()->get_it_state(), 2) << "IT EQ of the first handler";
    s()->restore_it_state(0x1004);
    EXPECT_EQ(s()->get_it_state(), 3);
    // Slot 1 holds NE (1), the first condition of ITT NE, so the restore keeps both the count and
    // the conditions.
    EXPECT_EQ(s()->get_it_condition(1), 1);
    // A return elsewhere makes the state unknown rather than wrong.
    s()->save_it_state(0x1004);
    // Restoring with an address other than the saved one gives state 0 and clears `it_valid`.
    s()->restore_it_state(0x1008);
    EXPECT_EQ(s()->get_it_state(), 0);
    EXPECT_EQ(s()->it_valid, 0);
    // A fourth nesting level has no frame.
    for (int i = 0; i < 4; i++) s()->save_it_state(0x100 * i);
    // Saves at 0x0, 0x100, 0x200 and 0x300 exceed the three frames. The fourth is reported, and
    // the test expects `it_level` to be 0 afterwards.
    EXPECT_TRUE(reported("Too many nested exceptions. Unable to save IT state"));
    EXPECT_EQ(s()->it_level, 0);
}

// Counts the IT-state resets the decoder passes on to the operating-system
// helper, which keeps its own copy of the IT state across exceptions.
class ItResetCountingHelper : public OSTraceHelper {
public:
    using OSTraceHelper::OSTraceHelper;
    // Only counts the calls and does not call the base class, so in these tests the helper's own
    // IT-state copy is never touched.
    void resetItState() override { resets++; }
    int resets = 0;
};

// Each case first starts ITT NE, then discards the IT state in one way. Every way must reach the
// helper's `resetItState` at least once and leave the state at 0.
TEST_F(CondTest, EveryWayTheItStateIsForgottenTellsTheOsHelper) {
    auto* helper = new ItResetCountingHelper(p);
    p->os_helper = helper;  // the plug-in deletes it
    const struct {
        const char* name;
        std::function<void()> op;
    } cases[] = {
        {"direct reset", [&] { s()->reset_it_state(); }},
        {"stream reset", [&] { s()->reset(); }},
        {"overflow", [&] { s()->reset_after_overflow(); }},
        {"resynchronisation", [&] { p->resyncInstructionStream(); }},
        {"return to an unknown address", [&] {
             // Saving at 0x1004 and returning to 0x2000 takes the mismatched-return path shown in
             // ItStateFollowsExceptionNesting.
             s()->save_it_state(0x1004);
             s()->restore_it_state(0x2000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->update_condition_state_from_IT(0xBF1C);  // ITT NE
        // The counter is cleared per case, so calls made by an earlier case cannot satisfy a later
        // one.
        helper->resets = 0;
        c.op();
        EXPECT_GE(helper->resets, 1);
        EXPECT_EQ(s()->get_it_state(), 0);
    }
}

TEST_F(CondTest, ApsrResultsBuildTheKnownFlags) {
    // With `cond_pass_fail` 0, results are APSR flag values. `check_condition` returns 1 to wait,
    // or 0 when `passed` has been decided.
    p->cond_pass_fail = 0;
    bool passed = false;
    EXPECT_EQ(p->check_condition(0, &passed), 1) << "nothing known, nothing queued: wait";
    s()->add_conditional_element(0);
    // A queued C element without a result still makes the check wait.
    EXPECT_EQ(p->check_condition(0, &passed), 1) << "the C element has no result yet";
    s()->add_conditional_result_element(0, 0x4);  // Z set
    // The result element settles the check and is consumed with its C element. The known state
    // becomes 0x44: Z known (0x40) and set (0x04).
    EXPECT_EQ(p->check_condition(0, &passed), 0);
    EXPECT_TRUE(passed);
    EXPECT_EQ(s()->condition_state, 0x44);
    EXPECT_TRUE(s()->conditional_queue.empty());
    EXPECT_EQ(p->check_condition(1, &passed), 0) << "NE is known now";
    EXPECT_FALSE(passed);
    EXPECT_EQ(p->check_condition(6, &passed), 1) << "V is not known";
    // Code 6 (VS) waited because V is not in the known mask. Clearing the flags empties that mask,
    // so EQ waits again.
    p->clear_condition_flags(0, nullptr);
    EXPECT_EQ(s()->condition_state, 0);
    EXPECT_EQ(p->check_condition(0, &passed), 1);
    // AL cannot fail.
    EXPECT_EQ(p->check_condition(14, &passed), 0);
    // AL passes without any known flags or queued elements.
    EXPECT_TRUE(passed);
}

TEST_F(CondTest, PassFailResultsAndDiscards) {
    // With `cond_pass_fail` 1, each result element gives pass or fail directly. The first result,
    // 1, passes and the second, 2, fails; each check consumes one, and the third check finds
    // nothing and waits.
    p->cond_pass_fail = 1;
    bool passed = false;
    s()->add_conditional_element(0);
    s()->add_conditional_element(1);
    s()->add_conditional_result_element(0, 1);
    s()->add_conditional_result_element(1, 2);
    EXPECT_EQ(p->check_condition(0, &passed), 0);
    EXPECT_TRUE(passed);
    EXPECT_EQ(p->check_condition(0, &passed), 0);
    EXPECT_FALSE(passed);
    EXPECT_EQ(p->check_condition(0, &passed), 1);
    // A discard element decides the check as passed, sets `condition_unknown`, and stays queued.
    s()->add_discard_element();
    EXPECT_EQ(p->check_condition(0, &passed), 0);
    EXPECT_TRUE(passed);
    EXPECT_EQ(s()->condition_unknown, 1);
    EXPECT_EQ(s()->conditional_queue.size(), 1u) << "the discard stays for its handler";
}

TEST_F(CondTest, NonCElementAtTheFrontIsReported) {
    // A flush element at the front of the queue is not a C element. The check returns 0 and the
    // report carries that element's serial.
    ETM4Element* f = s()->add_conditional_flush_element(true);
    bool passed = false;
    EXPECT_EQ(p->check_condition(0, &passed), 0);
    EXPECT_TRUE(reported("Non-C element iser=" + std::to_string(f->serial) + " in process_c_element()"));
}

TEST_F(CondTest, NearlyFullQueueStopsWaiting) {
    // With a queue of 64, an empty queue waits. After 30 cycle-count elements are queued the check
    // stops waiting and reports a pass.
    s()->set_queue_size(64);
    bool passed = false;
    EXPECT_EQ(p->check_condition(0, &passed), 1);
    for (int i = 0; i < 30; i++) s()->add_cycle_count_element(1);
    EXPECT_EQ(p->check_condition(0, &passed), 0);
    EXPECT_TRUE(passed);
}

TEST_F(CondTest, ConditionalLoadWaitsForItsResult) {
    // LDREQ r1,[r0]; B .
    arm(0x2000, {0x05901000, 0xEAFFFFFE});
    // LDREQ with no condition information: `output_atom` returns 1, sets the COND_RESULT bit in
    // `waiting_type_mask`, outputs nothing and leaves `cur_pc` on the load.
    p->cur_pc = 0x2000;
    p->cur_is = ETM4_IS_ARM;
    p->data_trace_on = 1;
    p->loads_traced = p->stores_traced = 1;
    ETM4Element* a = atom(true);
    EXPECT_EQ(p->output_atom(a), 1);
    EXPECT_NE(s()->waiting_type_mask & (1u << ETM4_EL_COND_RESULT), 0u);
    EXPECT_TRUE(insts().empty());
    EXPECT_EQ(p->cur_pc, 0x2000u);
    // At the end of a trace whose target stopped halted it counts as executed.
    DecodeInfo info{};
    // During a flush of a trace whose target stopped halted, the load is output as executed,
    // `Inst{0x2000, 1}`, together with a report that carries the atom's serial.
    info.target_state.stop_halted = true;
    p->cur_info = &info;
    p->flush_in_progress = 1;
    EXPECT_EQ(p->output_atom(a), 0);
    EXPECT_TRUE(reported("Outputting conditional instruction without conditional info iser=" +
                         std::to_string(a->serial)));
    EXPECT_EQ(insts(), (std::vector<Inst>{{0x2000, 1}}));
    // `cur_info` pointed at the local `info`. Clearing it keeps later code from reading the object
    // once it is gone.
    p->cur_info = nullptr;
}

TEST_F(CondTest, FailedConditionalInstructionIsNotExecuted) {
    // MOVEQ r0,r1; B .
    arm(0x2000, {0x01A00001, 0xEAFFFFFE});
    // State 0x40 means Z is known clear, so EQ fails. MOVEQ is output as not executed without
    // waiting, and the single E atom then goes to the branch at 0x2004.
    p->cur_pc = 0x2000;
    p->cur_is = ETM4_IS_ARM;
    s()->condition_state = 0x40;  // Z known clear
    EXPECT_EQ(p->output_atom(atom(true)), 0);
    EXPECT_EQ(insts(), (std::vector<Inst>{{0x2000, 0}, {0x2004, 1}}));
}

}  // namespace
