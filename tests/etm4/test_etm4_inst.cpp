// Instruction fetch and classification of the ETMv4 decoder: the
// data-transfer tables, the plain instruction tests, get_instruction over
// the opcode cache and the trace-CPU bridge, and the decoded-instruction
// cache's ring and hash index.
#include <memory>

#include "test_etm4_inst_support.h"

using namespace etm4inst;

namespace {

// One expected result per opcode: thumb picks the classifier. A count of zero means the opcode is
// no data transfer, and then kind and size are left 0 and never compared.
struct TransferCase {
    const char* what;
    bool thumb;
    u32 opcode;
    u32 count;
    u8 kind;
    u8 size;
};

// Expected classifications, with Thumb rows first and ARM rows after. A 32-bit Thumb opcode has
// its first halfword in the upper 16 bits, as get_instruction assembles it below. A register list
// gives one transfer per register: PUSH {r4-r7, lr} is 5. A double register counts as two 4-byte
// words, so d8-d15 gives 16. TBB and TBH count one table read even though their kind is
// ETM4_XFER_NONE.
const TransferCase kTransfers[] = {
    {"LDR literal", true, 0x4801, 1, ETM4_XFER_LOAD, 4},
    {"STR register", true, 0x5000, 1, ETM4_XFER_STORE, 4},
    {"LDRB register", true, 0x5C00, 1, ETM4_XFER_LOAD, 1},
    {"LDR immediate", true, 0x6801, 1, ETM4_XFER_LOAD, 4},
    {"STRB immediate", true, 0x7001, 1, ETM4_XFER_STORE, 1},
    {"LDRH immediate", true, 0x8801, 1, ETM4_XFER_LOAD, 2},
    {"STRH register", true, 0x5200, 1, ETM4_XFER_STORE, 2},
    {"LDRSB register", true, 0x5600, 1, ETM4_XFER_LOAD, 1},
    {"LDRH register", true, 0x5A00, 1, ETM4_XFER_LOAD, 2},
    {"PUSH {r4-r7, lr}", true, 0xB5F0, 5, ETM4_XFER_STORE, 4},
    {"POP {r0-r3, pc}", true, 0xBD0F, 5, ETM4_XFER_LOAD, 4},
    {"LDM r0!, {r0-r3}", true, 0xC80F, 4, ETM4_XFER_LOAD, 4},
    {"TBB", true, 0xE8D0F001, 1, ETM4_XFER_NONE, 1},
    {"TBH", true, 0xE8D0F011, 1, ETM4_XFER_NONE, 2},
    {"POP.W {r4-r7}", true, 0xE8BD00F0, 4, ETM4_XFER_LOAD, 4},
    {"SRSDB", true, 0xE80DC013, 2, ETM4_XFER_STORE, 4},
    {"VLD1 two registers", true, 0xF920070F, 2, ETM4_XFER_LOAD, 4},
    {"LDR.W", true, 0xF8D01000, 1, ETM4_XFER_LOAD, 4},
    {"PLD is no transfer", true, 0xF890F000, 0, 0, 0},
    {"LDRD", true, 0xE9D02300, 2, ETM4_XFER_LOAD, 4},
    {"LDREX", true, 0xE8501F00, 1, ETM4_XFER_LOAD, 4},
    {"STREX", true, 0xE8402100, 2, ETM4_XFER_STORE, 4},
    {"STREXB", true, 0xE8C01F42, 2, ETM4_XFER_STORE, 1},
    {"MRC", true, 0xEE100F10, 1, ETM4_XFER_CP_TO_CORE, 4},
    {"VPUSH {d8-d15}", true, 0xED2D8B10, 16, ETM4_XFER_STORE, 4},
    {"VLDR d0", true, 0xED9F0B02, 2, ETM4_XFER_LOAD, 4},
    {"VMRS", true, 0xEEF10A10, 0, 0, 0},
    {"LDR", false, 0xE5901000, 1, ETM4_XFER_LOAD, 4},
    {"STRB", false, 0xE5C01000, 1, ETM4_XFER_STORE, 1},
    {"POP {r4, lr}", false, 0xE8BD4010, 2, ETM4_XFER_LOAD, 4},
    {"PUSH {r4, lr}", false, 0xE92D4010, 2, ETM4_XFER_STORE, 4},
    {"LDRH", false, 0xE1D010B0, 1, ETM4_XFER_LOAD, 2},
    {"STRH", false, 0xE1C010B0, 1, ETM4_XFER_STORE, 2},
    {"LDRSB", false, 0xE1D010D0, 1, ETM4_XFER_LOAD, 1},
    {"STRD", false, 0xE1C020F0, 2, ETM4_XFER_STORE, 4},
    {"LDREX", false, 0xE1902F9F, 1, ETM4_XFER_LOAD, 4},
    {"STREX", false, 0xE1802F91, 2, ETM4_XFER_STORE, 4},
    {"SWP", false, 0xE1001091, 2, ETM4_XFER_LOAD_STORE, 4},
    {"MUL is no transfer", false, 0xE0000091, 0, 0, 0},
    {"ISB is no transfer", false, 0xF57FF06F, 0, 0, 0},
    {"VLDR s0", false, 0xED900A00, 1, ETM4_XFER_LOAD, 4},
    {"VPOP {d8-d15}", false, 0xECBD8B10, 16, ETM4_XFER_LOAD, 4},
    {"MRC", false, 0xEE100F10, 1, ETM4_XFER_CP_TO_CORE, 4},
    {"RFEIA with write-back", false, 0xF8B00A00, 2, ETM4_XFER_LOAD_STORE, 4},
};

// Every table row goes through the classifier for its state. Kind and size are compared only when
// a transfer is expected, so a non-transfer passes whatever kind and size the classifier returns
// with a zero count.
TEST(Etm4Classification, DataTransferTables) {
    for (const TransferCase& c : kTransfers) {
        const ETM4TransferClass r =
            c.thumb ? classify_thumb_data_transfer(c.opcode) : classify_arm_data_transfer(c.opcode);
        EXPECT_EQ(r.count, c.count) << c.what;
        if (c.count != 0) {
            EXPECT_EQ(r.kind, c.kind) << c.what;
            EXPECT_EQ(r.size, c.size) << c.what;
        }
    }
}

// A64 loads and stores, encodings as aarch64-linux-gnu-as writes them; a
// 16-byte register is two 8-byte transfers.
TEST(Etm4Classification, A64DataTransfers) {
    // Same shape as TransferCase, with no instruction-set flag because every row is A64.
    // store_exclusive is the expected answer of is_a64_store_exclusive, which is checked for every
    // row.
    struct Case {
        const char* what;
        u32 opcode;
        u32 count;
        u8 kind;
        u8 size;
        bool store_exclusive;
    } cases[] = {
        {"ldr x1, [x0]", 0xF9400001, 1, ETM4_XFER_LOAD, 8, false},
        {"ldr w1, [x0, #4]", 0xB9400401, 1, ETM4_XFER_LOAD, 4, false},
        {"ldrb w1, [x0]", 0x39400001, 1, ETM4_XFER_LOAD, 1, false},
        {"ldrh w1, [x0]", 0x79400001, 1, ETM4_XFER_LOAD, 2, false},
        {"ldrsw x1, [x0]", 0xB9800001, 1, ETM4_XFER_LOAD, 4, false},
        {"strb w1, [x0, #1]!", 0x38001C01, 1, ETM4_XFER_STORE, 1, false},
        {"str x1, [sp, #-16]!", 0xF81F0FE1, 1, ETM4_XFER_STORE, 8, false},
        {"str w1, [x0, x2]", 0xB8226801, 1, ETM4_XFER_STORE, 4, false},
        {"ldr x1, literal", 0x58000241, 1, ETM4_XFER_LOAD, 8, false},
        {"ldp x29, x30, [sp], #16", 0xA8C17BFD, 2, ETM4_XFER_LOAD, 8, false},
        {"stp w1, w2, [x0]", 0x29000801, 2, ETM4_XFER_STORE, 4, false},
        {"ldpsw x1, x2, [x0]", 0x69400801, 2, ETM4_XFER_LOAD, 4, false},
        {"ldr q0, [x0]: two halves", 0x3DC00000, 2, ETM4_XFER_LOAD, 8, false},
        {"str d1, [x0]", 0xFD000001, 1, ETM4_XFER_STORE, 8, false},
        {"ldp q0, q1, [x0]: four halves", 0xAD400400, 4, ETM4_XFER_LOAD, 8, false},
        {"ldxr w1, [x0]", 0x885F7C01, 1, ETM4_XFER_LOAD, 4, false},
        {"stxr w3, x1, [x0]", 0xC8037C01, 1, ETM4_XFER_STORE, 8, true},
        {"stlxp w3, x1, x2, [x0]", 0xC8238801, 2, ETM4_XFER_STORE, 8, true},
        {"ldaxp x1, x2, [x0]", 0xC87F8801, 2, ETM4_XFER_LOAD, 8, false},
        {"ldar x1, [x0]", 0xC8DFFC01, 1, ETM4_XFER_LOAD, 8, false},
        {"stlr w1, [x0]", 0x889FFC01, 1, ETM4_XFER_STORE, 4, false},
        {"prfm pldl1keep, [x0]", 0xF9800000, 0, 0, 0, false},
        {"ld1 {v0.16b, v1.16b}, [x0]: four halves", 0x4C40A000, 4, ETM4_XFER_LOAD, 8, false},
        {"ld1 {v0.16b-v3.16b}, [x0]: eight halves", 0x4C402000, 8, ETM4_XFER_LOAD, 8, false},
        {"str q0, [x1], #16: two halves", 0x3C810420, 2, ETM4_XFER_STORE, 8, false},
        {"stp q2, q1, [x0, #64]: four halves", 0xAD020402, 4, ETM4_XFER_STORE, 8, false},
        {"ldr q5, literal: two halves", 0x9C000085, 2, ETM4_XFER_LOAD, 8, false},
        {"st1 {v0.8b}, [x0]", 0x0C007000, 1, ETM4_XFER_STORE, 8, false},
        {"ldur x1, [x0, #-8]", 0xF85F8001, 1, ETM4_XFER_LOAD, 8, false},
        {"add x0, x1, x2 is no transfer", 0x8B020020, 0, 0, 0, false},
    };
    // Rows run in table order, and nothing is carried from one row to the next, so a row can be
    // added or removed freely.
    for (const Case& c : cases) {
        const ETM4TransferClass r = classify_a64_data_transfer(c.opcode);
        EXPECT_EQ(r.count, c.count) << c.what;
        if (c.count != 0) {
            EXPECT_EQ(r.kind, c.kind) << c.what;
            EXPECT_EQ(r.size, c.size) << c.what;
        }
        // This check does not depend on the count, so loads, prefetches and non-transfers such as
        // add must all answer false. Only the stxr and stlxp rows expect true.
        EXPECT_EQ(is_a64_store_exclusive(c.opcode), c.store_exclusive) << c.what;
    }
}

// The first argument selects Thumb (true) or ARM decoding. Exclusive stores in both states answer
// true and the exclusive load LDREX answers false. The ARM swap is grouped with them.
TEST(Etm4Classification, StoreExclusiveAndSwap) {
    EXPECT_TRUE(is_store_exclusive(true, 0xE8402100));
    EXPECT_TRUE(is_store_exclusive(true, 0xE8C01F42));
    EXPECT_TRUE(is_store_exclusive(true, 0xE8C01274));
    EXPECT_FALSE(is_store_exclusive(true, 0xE8501F00));
    EXPECT_TRUE(is_store_exclusive(false, 0xE1802F91));
    EXPECT_TRUE(is_store_exclusive(false, 0xE1001091));  // SWP
    EXPECT_FALSE(is_store_exclusive(false, 0xE1902F9F));
}

// it_count is the number of instructions left in an IT block. A 16-bit ADDS encoding sets flags
// only outside an IT block (it_count 0), while CMP sets them whatever the count.
TEST(Etm4Classification, FlagSettingInstructions) {
    struct Case {
        u32 opcode;
        bool thumb;
        u8 it_count;
        bool sets;
    } cases[] = {
        {0x2800, true, 2, true},       // CMP immediate, also inside an IT block
        {0x4288, true, 1, true},       // CMP register
        {0x1840, true, 0, true},       // ADDS outside an IT block
        {0x1840, true, 1, false},      // ADD inside one
        {0x4608, true, 0, false},      // MOV high registers
        {0xF0100F00, true, 0, true},   // TST.W immediate
        {0xEA5F0000, true, 0, true},   // MOVS.W
        {0xEEF1FA10, true, 0, true},   // VMRS APSR_nzcv
        {0xF1000000, true, 0, false},  // ADD.W
        {0xE0900001, false, 0, true},  // ADDS
        {0xE0800001, false, 0, false}, // ADD
        {0xE3500000, false, 0, true},  // CMP immediate
        {0xE5901000, false, 0, false}, // LDR
    };
    // The opcode is printed in hex on failure, because rows have no name.
    for (const Case& c : cases)
        EXPECT_EQ(instruction_sets_flags(c.opcode, c.thumb, c.it_count), c.sets) << std::hex << c.opcode;
}

// Each test takes the instruction set, because the same bits mean different things in different
// states.
TEST(Etm4Classification, WfiSvcAndIt) {
    EXPECT_TRUE(is_wfi(0xE320F003, ETM4_IS_ARM));
    EXPECT_FALSE(is_wfi(0xF320F003, ETM4_IS_ARM));  // unconditional space
    EXPECT_TRUE(is_wfi(0xBF30, ETM4_IS_THUMB));
    EXPECT_TRUE(is_wfi(0xF3AF8003, ETM4_IS_THUMB));
    EXPECT_TRUE(is_wfi(0xD503207F, ETM4_IS_AARCH64));
    // is_wfi also answers true for the A64 WFE encoding, so callers treat both wait instructions
    // alike.
    EXPECT_TRUE(is_wfi(0xD503205F, ETM4_IS_AARCH64));  // WFE
    EXPECT_TRUE(is_svc_hvc_smc(0xD4000001, ETM4_IS_AARCH64));
    // The same word is an SVC only in AArch64 state; read as ARM it is not.
    EXPECT_FALSE(is_svc_hvc_smc(0xD4000001, ETM4_IS_ARM));
    EXPECT_TRUE(is_hvc(0xD4000002, ETM4_IS_AARCH64));
    EXPECT_FALSE(is_hvc(0xD4000003, ETM4_IS_AARCH64));
    EXPECT_TRUE(is_it_instruction(0xBF08));
    EXPECT_FALSE(is_it_instruction(0xBF00));  // NOP
    // 0xF0F0 has two nibbles of four set bits, so the count is 8.
    EXPECT_EQ(count_bits(0xF0F0), 8u);
}

// Condition numbers follow the ARM condition codes: 0 EQ, 6 VS, 7 VC, 8 HI, 9 LS, 10 GE, 11 LT, 12
// GT, 13 LE. conditions_known says whether the state holds every flag that condition reads.
// condition_passed is asked only then, since its answer has no meaning with an unknown flag.
TEST(Etm4Classification, ConditionsAgainstKnownFlags) {
    struct Case {
        u8 state;
        u8 condition;
        bool known;
        bool passed;
    } cases[] = {
        {0x10, 7, true, true},    // V known clear: VC passes
        {0x10, 6, true, false},   //                VS fails
        {0x11, 6, true, true},
        {0x10, 0, false, false},  // Z unknown for EQ
        {0x44, 0, true, true},
        {0x99, 10, true, true},   // N == V: GE
        {0x98, 11, true, true},   // N != V: LT
        {0xD4, 12, true, false},  // Z set: GT fails
        {0xD4, 13, true, true},   //        LE passes
        {0x62, 8, true, true},    // C and not Z: HI
        {0x66, 9, true, true},    // Z: LS
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conditions_known(c.state, c.condition), c.known) << int(c.state) << " " << int(c.condition);
        if (c.known) {
            EXPECT_EQ(condition_passed(c.state, c.condition), c.passed) << int(c.state) << " " << int(c.condition);
        }
    }
    // Condition 14 (always) reads no flags, so its mask is empty.
    EXPECT_EQ(flags_needed_for_condition_mask(14), 0);
}

// ---------------------------------------------------------------------------
// get_instruction

using GetInstruction = InstTest;

// 0xE7FF is a 16-bit B with offset -1 halfword: 0x1000 + 4 - 2 gives the target 0x1002. The
// halfword there, 0xE800, starts a 32-bit instruction, so its length comes from the first halfword
// alone.
TEST_F(GetInstruction, ThumbLengthFromTheFirstHalfword) {
    thumb(0x1000, {0xE7FF, 0xE800, 0x0000});
    ETM4DecodedInst* r = p->get_instruction(0x1000, ETM4_IS_THUMB, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 2);
    EXPECT_EQ(r->opcode, 0xE7FFu);
    EXPECT_EQ(r->kind, ETM4_INST_DIRECT);  // B to the next halfword
    EXPECT_EQ(r->target, 0x1002u);
    // The two halfwords are joined first-halfword-high, giving 0xE8000000 with size 4.
    r = p->get_instruction(0x1002, ETM4_IS_THUMB, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 4);
    EXPECT_EQ(r->opcode, 0xE8000000u);
}

// Targets are written for code at 0x2000 and rebased at each case's address. A non-branch reports
// the next instruction's address, base + 4. For the ARM BL, 8 + 2 * 4 past the base gives 0x2010.
// For the A64 BL, imm26 of 4 words gives base + 16. The ARM BLX immediate switches target_is to
// Thumb.
TEST_F(GetInstruction, BranchKindsTargetsAndExceptionReturns) {
    struct Case {
        u32 is;
        u32 opcode;
        u8 kind;
        u64 target;
        u32 target_is;
        u8 link;
        u8 exception_return;
    } cases[] = {
        {ETM4_IS_ARM, 0xEB000002, ETM4_INST_DIRECT, 0x2010, ETM4_IS_ARM, 1, 0},      // BL
        {ETM4_IS_ARM, 0xFA000002, ETM4_INST_DIRECT, 0x2010, ETM4_IS_THUMB, 1, 0},    // BLX immediate
        {ETM4_IS_ARM, 0xE12FFF1E, ETM4_INST_INDIRECT, 0x2004, ETM4_IS_ARM, 0, 0},    // BX LR
        {ETM4_IS_ARM, 0xF8900A00, ETM4_INST_INDIRECT, 0x2004, ETM4_IS_ARM, 0, 1},    // RFE
        {ETM4_IS_ARM, 0xF57FF06F, ETM4_INST_BARRIER, 0x2004, ETM4_IS_ARM, 0, 0},     // ISB
        {ETM4_IS_ARM, 0xE1A00000, ETM4_INST_PLAIN, 0x2004, ETM4_IS_ARM, 0, 0},       // NOP
        {ETM4_IS_THUMB, 0xE990C000, ETM4_INST_INDIRECT, 0x2004, ETM4_IS_THUMB, 0, 1},  // RFEIA
        {ETM4_IS_THUMB, 0xF3BF8F6F, ETM4_INST_BARRIER, 0x2004, ETM4_IS_THUMB, 0, 0},   // ISB
        {ETM4_IS_AARCH64, 0xD69F03E0, ETM4_INST_INDIRECT, 0x2004, ETM4_IS_AARCH64, 0, 1},  // ERET
        {ETM4_IS_AARCH64, 0x94000004, ETM4_INST_DIRECT, 0x2010, ETM4_IS_AARCH64, 1, 0},    // BL
        {ETM4_IS_AARCH64, 0xD63F0000, ETM4_INST_INDIRECT, 0x2004, ETM4_IS_AARCH64, 1, 0},  // BLR
        {ETM4_IS_AARCH64, 0xD5033FDF, ETM4_INST_BARRIER, 0x2004, ETM4_IS_AARCH64, 0, 0},   // ISB
    };
    // The first case lands at 0x2100, and each case gets its own 0x100-byte address.
    u64 base = 0x2000;
    for (const Case& c : cases) {
        base += 0x100;  // code at an address never changes for the classification cache
        // A Thumb case is stored as two halfwords, upper half first, so that get_instruction
        // reassembles the same 32-bit opcode.
        if (c.is == ETM4_IS_THUMB)
            thumb(base, {u16(c.opcode >> 16), u16(c.opcode)});
        else
            arm(base, {c.opcode});
        const ETM4DecodedInst* r = p->get_instruction(base, c.is, true);
        ASSERT_NE(r, nullptr) << std::hex << c.opcode;
        EXPECT_EQ(r->kind, c.kind) << std::hex << c.opcode;
        // This rebases the table's target from 0x2000 to this case's base.
        EXPECT_EQ(r->target, c.target - 0x2000 + base) << std::hex << c.opcode;
        EXPECT_EQ(r->target_is, c.target_is) << std::hex << c.opcode;
        EXPECT_EQ(r->link, c.link) << std::hex << c.opcode;
        EXPECT_EQ(r->exception_return, c.exception_return) << std::hex << c.opcode;
    }
}

// One address is asked again after each settings change, so the transfer fields and the kind must
// follow data_trace_on, loads_traced, stores_traced and ignore_data as they stand at the call.
TEST_F(GetInstruction, DataTransfersFollowTheTraceSettings) {
    arm(0x3000, {0xE5801000, 0xE5901000});  // STR, LDR
    const ETM4DecodedInst* r = p->get_instruction(0x3000, ETM4_IS_ARM, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->transfer_count, 0) << "data trace off";
    EXPECT_EQ(r->kind, ETM4_INST_PLAIN);

    p->data_trace_on = 1;
    p->loads_traced = p->stores_traced = 1;
    r = p->get_instruction(0x3000, ETM4_IS_ARM, true);
    // Once stores are traced, the STR becomes a DATA instruction with one store. Its target is
    // still the next address, 0x3004.
    EXPECT_EQ(r->transfer_count, 1);
    EXPECT_EQ(r->store, 1);
    EXPECT_EQ(r->kind, ETM4_INST_DATA);
    EXPECT_EQ(r->target, 0x3004u);

    // With loads only, the STR falls back to PLAIN while the LDR at 0x3004 stays DATA.
    p->stores_traced = 0;  // loads only
    r = p->get_instruction(0x3000, ETM4_IS_ARM, true);
    EXPECT_EQ(r->transfer_count, 0);
    EXPECT_EQ(r->kind, ETM4_INST_PLAIN);
    r = p->get_instruction(0x3004, ETM4_IS_ARM, true);
    EXPECT_EQ(r->transfer_count, 1);
    EXPECT_EQ(r->kind, ETM4_INST_DATA);

    // ignore_data empties the transfer count but keeps the DATA kind.
    p->ignore_data = 1;  // still a P0 instruction, but no transfers to correlate
    r = p->get_instruction(0x3004, ETM4_IS_ARM, true);
    EXPECT_EQ(r->transfer_count, 0);
    EXPECT_EQ(r->kind, ETM4_INST_DATA);
}

TEST_F(GetInstruction, A64TransfersAreClassifiedAsA64) {
    // stp x29, x30, [sp, #-16]! is two 8-byte stores; read as A32 it would
    // be an LDM/STM of the register list in its low half.
    arm(0x3100, {0xA9BF7BFD, 0xD503201F});
    // Data trace and both directions are on, so the STP's stores are counted.
    p->data_trace_on = 1;
    p->loads_traced = p->stores_traced = 1;
    const ETM4DecodedInst* r = p->get_instruction(0x3100, ETM4_IS_AARCH64, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, ETM4_INST_DATA);
    EXPECT_EQ(r->transfer_count, 2);
    EXPECT_EQ(r->store, 1);
    EXPECT_EQ(r->load, 0);
    // Each X register is one 8-byte store, giving two transfers of size 8.
    EXPECT_EQ(r->access_size, 8);
    // The following A64 NOP stays PLAIN even with data trace on.
    r = p->get_instruction(0x3104, ETM4_IS_AARCH64, true);  // NOP
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, ETM4_INST_PLAIN);
}

// More than 32 transfers cannot be tracked. The instruction is reported with its joined opcode and
// address, and its count is set to 0 rather than cut short.
TEST_F(GetInstruction, MoreThan32TransfersAreReportedAndDropped) {
    p->data_trace_on = 1;
    p->loads_traced = p->stores_traced = 1;
    thumb(0x4000, {0xEC90, 0x0B42});  // VLDM of 66 words
    const ETM4DecodedInst* r = p->get_instruction(0x4000, ETM4_IS_THUMB, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->transfer_count, 0);
    EXPECT_TRUE(reported("Instruction 0xec900b42 at 0x4000 has 66 data transfers"));
}

// The last argument asks for misses to be reported. Without it, nullptr comes back with no
// opcode_error and no message. With it, the failing address is kept in missing_opcode_addr and a
// message is written.
TEST_F(GetInstruction, UnreadableCode) {
    EXPECT_EQ(p->get_instruction(0x9000, ETM4_IS_ARM, false), nullptr);
    EXPECT_EQ(p->opcode_error, 0) << "a miss that is not reported is forgotten";
    EXPECT_TRUE(messages().empty());

    EXPECT_EQ(p->get_instruction(0x9000, ETM4_IS_ARM, true), nullptr);
    EXPECT_EQ(p->opcode_error, 1);
    EXPECT_EQ(p->missing_opcode_addr, 0x9000u);
    EXPECT_TRUE(reported("Unknown opcode at 0x9000"));

    // The second halfword of a 32-bit Thumb instruction is missing.
    p->opcode_error = 0;
    // 0xF000 starts a 32-bit Thumb instruction at 0x8ffe, so its second halfword would be at
    // 0x9000, which holds no code. That makes the whole fetch fail. opcode_error was reset just
    // before, so it must be set again by this call.
    thumb(0x8ffe, {0xF000});
    EXPECT_EQ(p->get_instruction(0x8ffe, ETM4_IS_THUMB, true), nullptr);
    EXPECT_EQ(p->opcode_error, 1);
}

// The code is readable, but with no trace CPU nothing can classify it. get_instruction still
// returns nullptr, yet this is not counted as an opcode miss.
TEST_F(GetInstruction, NoClassifierMeansNoFlowButNoOpcodeMiss) {
    arm(0x3000, {0xE1A00000});
    // trace_cpu is freed and then cleared, so the decoder sees no classifier and holds no dangling
    // pointer.
    delete p->trace_cpu;
    p->trace_cpu = nullptr;
    EXPECT_EQ(p->get_instruction(0x3000, ETM4_IS_ARM, true), nullptr);
    EXPECT_EQ(p->opcode_error, 0);
}

// After annotate_conditional, asking for the same address again returns the same record,
// annotation included. describe is not called again, as g_describe_calls shows. Another address
// gets a fresh decode with cond_code 0.
TEST_F(GetInstruction, AnnotatedRecordIsReusedForTheSameAddressOnly) {
    arm(0x3000, {0xE1A00000, 0xE1A00000});
    ETM4DecodedInst* r = p->get_instruction(0x3000, ETM4_IS_ARM, true);
    const int calls = g_describe_calls;
    r->cond_code = 9;  // an annotation
    p->annotate_conditional(0x3000, ETM4_IS_ARM, r);
    // The annotation is set again after annotate_conditional, so the check does not depend on what
    // that call writes to cond_code.
    r->cond_code = 9;
    EXPECT_EQ(p->get_instruction(0x3000, ETM4_IS_ARM, true)->cond_code, 9) << "returned as it stands";
    EXPECT_EQ(g_describe_calls, calls);
    EXPECT_EQ(p->get_instruction(0x3004, ETM4_IS_ARM, true)->cond_code, 0) << "a fresh decode";
    // reuse_decode is expected to stay 0 after both the reuse and the fresh decode.
    EXPECT_EQ(p->reuse_decode, 0);
}

// ---------------------------------------------------------------------------
// The cache's ring and hash index

TEST(Etm4InstCache, RunsAreFoundByStartInstructionSetAndAddressSpace) {
    // The cache is created with etm4_new_inst_cache, and the unique_ptr deletes it at the end of
    // the test.
    std::unique_ptr<ETM4InstCache> c(etm4_new_inst_cache());
    ETM4DecodedInst inst{};
    // start_run takes an address space, a start address, an instruction set and a record. The
    // first run in a fresh cache gets slot 1, so 0 can stand for "not found" in lookup.
    const u32 s = c->start_run(7, 0x1000, ETM4_IS_THUMB, inst);
    EXPECT_EQ(s, 1u);
    // append adds an instruction after the run's start; it is found only through the run.
    EXPECT_TRUE(c->append(s, 0x1000, 0x1002, ETM4_IS_THUMB, inst));
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_THUMB, 7), 1u);
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_THUMB, 8), 0u) << "another address space";
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_ARM, 7), 0u) << "another instruction set";
    EXPECT_EQ(c->lookup(0x1002, ETM4_IS_THUMB, 7), 0u) << "a continuation is no run";
    // Addresses 2 * kHash apart share a hash bucket. lookup compares the stored start, so the
    // colliding address misses.
    EXPECT_EQ(c->lookup(0x1000 + 2 * ETM4InstCache::kHash, ETM4_IS_THUMB, 7), 0u) << "same hash, other start";
    // After these calls the run's slot records two hits.
    EXPECT_EQ(c->slots[1].hits, 2u);
    // forget removes only the run with the given instruction set.
    c->forget(0x1000, ETM4_IS_ARM);
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_THUMB, 7), 1u) << "a run of another instruction set is not forgotten";
    c->forget(0x1000, ETM4_IS_THUMB);
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_THUMB, 7), 0u);
}

// A forgotten run gives its slots back when nothing was cached behind it,
// so that a walk cut short again and again keeps to the same slots (and
// pages) instead of moving on through the whole cache.
TEST(Etm4InstCache, TheNewestRunForgottenGivesItsSlotsBack) {
    // Run a takes slot 1 and its continuation slot 2. Run b takes slots 3 and 4, so next_slot
    // becomes 5.
    std::unique_ptr<ETM4InstCache> c(etm4_new_inst_cache());
    ETM4DecodedInst inst{};
    const u32 a = c->start_run(0, 0x1000, ETM4_IS_ARM, inst);
    EXPECT_TRUE(c->append(a, 0x1000, 0x1004, ETM4_IS_ARM, inst));
    const u32 b = c->start_run(0, 0x2000, ETM4_IS_ARM, inst);
    EXPECT_TRUE(c->append(b, 0x2000, 0x2004, ETM4_IS_ARM, inst));
    EXPECT_EQ(c->next_slot, 5u);
    // Forgetting a takes it out of the index, but slots 1-2 are not given back because b lies
    // behind them.
    c->forget(0x1000, ETM4_IS_ARM);  // an older run: its slots lie before the newest
    EXPECT_EQ(c->next_slot, 5u);
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_ARM, 0), 0u);
    // b is the newest run, so forgetting it rewinds next_slot to b's first slot.
    c->forget(0x2000, ETM4_IS_ARM);
    EXPECT_EQ(c->next_slot, b);
    EXPECT_EQ(c->lookup(0x2000, ETM4_IS_ARM, 0), 0u);
    // After the rewind, appending to b is refused, and a second forget leaves next_slot unchanged.
    EXPECT_FALSE(c->append(b, 0x2000, 0x2008, ETM4_IS_ARM, inst)) << "a forgotten run takes no more";
    c->forget(0x2000, ETM4_IS_ARM);  // once only
    EXPECT_EQ(c->next_slot, b);
    // 1000 rounds each take a start and 15 continuations and then forget the run. Each round
    // starts at b again, so the cache never advances.
    for (int i = 0; i < 1000; i++) {
        const u32 s = c->start_run(0, 0x3000, ETM4_IS_ARM, inst);
        ASSERT_EQ(s, b);
        for (u64 k = 1; k < 16; k++) ASSERT_TRUE(c->append(s, 0x3000, 0x3000 + 4 * k, ETM4_IS_ARM, inst));
        ASSERT_EQ(c->lookup(0x3000, ETM4_IS_ARM, 0), s);
        c->forget(0x3000, ETM4_IS_ARM);
    }
    // used only grows, to the highest slot reached: b plus 16 slots.
    EXPECT_EQ(c->used, b + 16);
    // A new run after all that still starts at b.
    EXPECT_EQ(c->start_run(0, 0x4000, ETM4_IS_ARM, inst), b);
    EXPECT_EQ(c->lookup(0x4000, ETM4_IS_ARM, 0), b);
}

// Slot 0 is never handed out, so the ring wraps from its last slot back to slot 1. The fillers use
// addresses with odd hashes, as their comment says. Only ring reuse, not a hash collision, can
// then drop the run at 0x1000.
TEST(Etm4InstCache, RingReuseUnindexesTheOverwrittenRun) {
    std::unique_ptr<ETM4InstCache> c(etm4_new_inst_cache());
    ETM4DecodedInst inst{};
    c->start_run(0, 0x1000, ETM4_IS_ARM, inst);  // slot 1
    for (u32 i = 1; i < ETM4InstCache::kSlots - 1; i++) c->start_run(0, 0x100002 + 4 * u64(i), ETM4_IS_ARM, inst);  // odd hashes
    EXPECT_EQ(c->next_slot, 1u) << "slot 131,072 is followed by slot 1";
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_ARM, 0), 1u);
    // This run overwrites slot 1, so the run at 0x1000 must leave the index and the new run take
    // its place.
    const u32 s = c->start_run(0, 0x2000, ETM4_IS_ARM, inst);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(c->lookup(0x1000, ETM4_IS_ARM, 0), 0u);
    EXPECT_EQ(c->lookup(0x2000, ETM4_IS_ARM, 0), 1u);
    // Sweep every bucket. A nonzero entry must point at a valid slot whose run_start hashes to
    // that same bucket, so no stale entry is left behind by the overwrite.
    for (u32 h = 0; h < ETM4InstCache::kHash; h++) {
        const u32 slot = c->hash[h];
        if (slot == 0) continue;
        ASSERT_EQ(c->slots[slot].valid, 1) << "the index only points at run starts";
        ASSERT_EQ(ETM4InstCache::hash_of(c->slots[slot].run_start), h);
    }
}

}  // namespace
