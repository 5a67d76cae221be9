// The ARM trace-CPU library as the plug-in loads it: classification of
// hand-assembled A32 and Thumb encodings, the second halfword of a 32-bit
// Thumb instruction read through the host, and its JSON-RPC answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_shlib.h"
#include "formats/json/js_value.h"
#include "host/cpu/trace_cpu_abi.h"
#include "util/ut_string.h"

namespace {

// Each branch alias also carries the generic TCI_BRANCH bit, so an expected F_DIR or F_IND value
// needs the library to set both the kind bit and the plain branch bit.
constexpr u16 F_COND = TCI_CONDITIONAL;
constexpr u16 F_DATA = TCI_TRANSFERS_DATA;
constexpr u16 F_IND = TCI_INDIRECT_BRANCH | TCI_BRANCH;
constexpr u16 F_DIR = TCI_DIRECT_BRANCH | TCI_BRANCH;
constexpr u16 F_CALL = TCI_CALL;
constexpr u16 F_RET = TCI_RETURN;
constexpr u16 F_ERET = TCI_EXCEPTION_RETURN;
constexpr u16 F_SWI = TCI_SOFTWARE_INTERRUPT;
constexpr u16 F_THUMB = TCI_TARGET_THUMB;

// Code bytes the host reader hands out (little-endian halfwords by address).
u64 g_code_address = 0;
// The halfword is handed out little-endian: 0xFFFE becomes out[0] = 0xFE and out[1] = 0xFF.
u16 g_code_halfword = 0;
// Cleared to make every read fail. SetUp sets it back to true so a test that clears it does not
// affect later tests.
bool g_code_readable = true;
// Counts every call to readCode, failed ones included. SetUp zeroes it, so a test sees only its
// own reads.
int g_code_reads = 0;

// Serves exactly one 2-byte read at g_code_address. Any other address, any other size, or a
// cleared g_code_readable returns false without writing to out.
bool readCode(i64, u64 address, i32 size, u8* out) {
    g_code_reads++;
    if (!g_code_readable || address != g_code_address || size != 2) return false;
    out[0] = (u8)g_code_halfword;
    out[1] = (u8)(g_code_halfword >> 8);
    return true;
}

// The library is opened and its init entry is looked up once per suite. Each test then gets its
// own session with fresh host callbacks and entry points.
class ArmLibrary : public testing::Test {
protected:
    static void SetUpTestSuite() {
        library = twk_open_shared_library(TWK_TRACECPU_LIB);
        ASSERT_NE(library, nullptr) << gen_shared_library_error();
        init = reinterpret_cast<TraceCpuInitFn>(twk_get_shared_library_func_ptr(library, TRACE_CPU_INIT_NAME));
        ASSERT_NE(init, nullptr);
    }

    // The host block is zeroed first, so read_code is the only callback the library can reach.
    // init fills entries, and the test asserts that rpc and describe were filled before any test
    // uses them.
    void SetUp() override {
        memset(&host, 0, sizeof host);
        host.read_code = readCode;
        memset(&entries, 0, sizeof entries);
        TraceCpuType type{24, 0, 0};
        session = init(TWK_TRACECPU_LIB, &type, &host, &entries);
        ASSERT_NE(session, 0);
        ASSERT_NE(entries.rpc, nullptr);
        ASSERT_NE(entries.describe, nullptr);
        g_code_readable = true;
        g_code_reads = 0;
    }
    // The session ends, as the plug-in ends it when its decoder goes (a test
    // that ended it already is answered "Unknown session").
    void TearDown() override {
        // The guard skips the request when SetUp stopped before init filled the entry points. The
        // reply's result is freed, and any error in it is ignored.
        if (entries.rpc) JsValue_Free(call(request("EndSession", sessionParams())));
    }

    // size_code goes into is16bit: 0 asks for a 4-byte ARM or A64 fetch, and 1 asks for Thumb. A
    // 32-bit Thumb opcode carries its first halfword in the upper 16 bits, as in 0xF000FFFE. info
    // is filled with 0xEE beforehand, so a field the library leaves unwritten fails the comparison
    // instead of passing as zero.
    TraceCpuInstructionInfo describe(u64 address, u32 opcode, u8 size_code) {
        TS_Packet p;
        memset(&p, 0, sizeof p);
        p.type = TS_PKT_INST;
        p.address = address;
        p.u.instr.opcode = opcode;
        p.u.instr.is16bit = size_code;
        p.u.instr.executed = 1;
        TraceCpuInstructionInfo info;
        memset(&info, 0xEE, sizeof info);
        entries.describe(session, &p, &info);
        return info;
    }

    // The result member of the reply, or null (caller frees).
    JsValue* call(const std::string& request) {
        // The reply must parse even when it reports an error. Removing "result" detaches it from
        // v, so it survives JsValue_Free(v) and the caller owns it. last_had_error records whether
        // an "error" member was present. scratch is only an output slot and is never read.
        const char* reply = entries.rpc(request.c_str());
        UTString error;
        JsValue* v = JsParse(reply, &error);
        EXPECT_NE(v, nullptr) << reply;
        JsValue* result = nullptr;
        if (v) JsValue_ObjRemove(v, "result", &result);
        last_had_error = v && JsValue_ObjGet(v, "error", &scratch);
        JsValue_Free(v);
        return result;
    }
    // params is spliced in as raw text, so it must already be a JSON object. Every request carries
    // id 3.
    std::string request(const char* method, const std::string& params) {
        return std::string("{\"jsonrpc\":\"2.0\",\"method\":\"") + method + "\",\"params\":" + params +
               ",\"id\":3}";
    }
    // more is appended inside the braces, so it must begin with a comma. For example, session 5
    // with ",\"Version\":1" gives {"SessionID":5,"Version":1}.
    std::string sessionParams(const std::string& more = "") {
        return "{\"SessionID\":" + std::to_string(session) + more + "}";
    }

    static void* library;
    static TraceCpuInitFn init;
    TraceCpuHostCallbacks host;
    TraceCpuEntryPoints entries;
    i64 session = 0;
    bool last_had_error = false;
    JsValue* scratch = nullptr;
};

void* ArmLibrary::library = nullptr;
TraceCpuInitFn ArmLibrary::init = nullptr;

// target is compared only when the expected flags include TCI_DIRECT_BRANCH. For other rows it is
// a placeholder 0.
struct Encoding {
    const char* what;
    u32 opcode;
    u16 flags;
    u64 target;  // checked when a direct branch
};

TEST_F(ArmLibrary, ClassifiesA32) {
    const u64 pc = 0x8000;
    // A32 targets are computed from PC + 8. For B, imm24 0x3E times 4 is 0xF8, and 0x8008 + 0xF8 =
    // 0x8100. For BEQ, imm24 0xFFFFBE is -0x42, times 4 is -0x108, which gives 0x7F00. In the BLX
    // row, bit 24 adds 2, which gives 0x8102 and a Thumb target.
    const Encoding cases[] = {
        {"B +0x100", 0xEA00003E, F_DIR, 0x8100},
        {"BEQ backwards", 0x0AFFFFBE, F_DIR | F_COND, 0x7F00},
        {"BL", 0xEB0003FE, F_DIR | F_CALL, 0x9000},
        {"BLX imm to Thumb, halfword offset", 0xFB00003E, F_DIR | F_CALL | F_THUMB, 0x8102},
        {"BX LR", 0xE12FFF1E, F_IND | F_RET, 0},
        {"BXNE LR", 0x112FFF1E, F_IND | F_RET | F_COND, 0},
        {"BX R3", 0xE12FFF13, F_IND, 0},
        {"BLX R2", 0xE12FFF32, F_IND | F_CALL, 0},
        {"POP {R4, PC}", 0xE8BD8010, F_IND | F_RET | F_DATA, 0},
        {"LDR PC, [SP], #4", 0xE49DF004, F_IND | F_RET | F_DATA, 0},
        {"LDM R0, {R1-R3}", 0xE890000E, F_DATA, 0},
        {"LDM SP!, {PC}^", 0xE8FD8000, F_ERET | F_RET | F_IND | F_DATA, 0},
        {"LDM SP, {R4, PC} (no writeback)", 0xE89D8010, F_IND | F_RET | F_DATA, 0},
        {"LDM R0, {R1, PC}", 0xE8908002, F_IND | F_DATA, 0},
        {"LDR PC, [PC, R3, LSL #2] (jump table)", 0xE79FF103, F_IND | F_DATA, 0},
        {"LDR PC, [R0, #4]", 0xE590F004, F_IND | F_DATA, 0},
        {"LDRNE PC, [SP], #4", 0x149DF004, F_IND | F_RET | F_DATA | F_COND, 0},
        {"RFEIA SP!", 0xF8BD0A00, F_ERET | F_RET | F_IND | F_DATA, 0},
        {"LDR R0, [R1]", 0xE5910000, F_DATA, 0},
        {"STR R0, [R1, #4]", 0xE5810004, F_DATA, 0},
        {"LDRH R0, [R1]", 0xE1D100B0, F_DATA, 0},
        {"LDREX R0, [R1]", 0xE1910F9F, F_DATA, 0},
        {"SWP R0, R2, [R1]", 0xE1010092, F_DATA, 0},
        {"VLDR D0, [R0]", 0xED900B00, F_DATA, 0},
        {"MOV PC, LR", 0xE1A0F00E, F_IND | F_RET, 0},
        {"MOVS PC, LR", 0xE1B0F00E, F_ERET | F_RET | F_IND, 0},
        {"SUBS PC, LR, #4", 0xE25EF004, F_ERET | F_RET | F_IND, 0},
        {"ERET", 0xE160006E, F_ERET | F_RET | F_IND, 0},
        {"ADD PC, PC, R0", 0xE08FF000, F_IND, 0},
        {"SVC #0", 0xEF000000, F_SWI, 0},
        {"ADD R0, R1, R2", 0xE0810002, 0, 0},
        {"ADDNE R0, R0, #1", 0x12800001, F_COND, 0},
        {"MUL R0, R1, R2", 0xE0000291, 0, 0},
        {"NOP", 0xE320F000, 0, 0},
        {"MOVW R0, #0", 0xE3000000, 0, 0},
        {"CMP R0, #0", 0xE3500000, 0, 0},
        {"MRC p15", 0xEE110F10, 0, 0},
        {"MCRR p15", 0xEC410F10, 0, 0},
        {"PLD [R0]", 0xF5D0F000, 0, 0},
    };
    // SCOPED_TRACE labels each failure with its row's mnemonic. Every A32 encoding must come back
    // with length 4, whatever its class.
    for (const Encoding& c : cases) {
        SCOPED_TRACE(c.what);
        const TraceCpuInstructionInfo info = describe(pc, c.opcode, 0);
        EXPECT_EQ(info.length, 4);
        EXPECT_EQ(info.flags, c.flags);
        if (c.flags & TCI_DIRECT_BRANCH) {
            EXPECT_EQ(info.target, c.target);
        }
    }
}

TEST_F(ArmLibrary, ClassifiesThumb16) {
    const u64 pc = 0x1000;
    // Thumb targets are computed from PC + 4. BEQ's imm8 of 2 times 2 is 4, so 0x1004 + 4 =
    // 0x1008. 0xE7FC holds imm11 0x7FC, which is -4 halfwords, so 0x1004 - 8 = 0x0FFC. CBZ 0xB130
    // has imm5 6 and i 0, an offset of 12, which gives 0x1010.
    const Encoding cases[] = {
        {"BEQ +8", 0xD002, F_DIR | F_COND | F_THUMB, 0x1008},
        {"BNE to itself", 0xD1FE, F_DIR | F_COND | F_THUMB, 0x1000},
        {"B +0x10", 0xE006, F_DIR | F_THUMB, 0x1010},
        {"B backwards", 0xE7FC, F_DIR | F_THUMB, 0x0FFC},
        {"CBZ R0", 0xB130, F_DIR | F_COND | F_THUMB, 0x1010},
        {"CBNZ R1 with i set", 0xBB01, F_DIR | F_COND | F_THUMB, 0x1044},
        {"BX LR", 0x4770, F_IND | F_RET, 0},
        {"BX R3", 0x4718, F_IND, 0},
        {"BLX R3", 0x4798, F_IND | F_CALL, 0},
        {"MOV PC, LR", 0x46F7, F_IND | F_RET, 0},
        {"ADD PC, R0", 0x4487, F_IND, 0},
        {"POP {R4, PC}", 0xBD10, F_IND | F_RET | F_DATA, 0},
        {"POP {R4}", 0xBC10, F_DATA, 0},
        {"PUSH {R4, LR}", 0xB510, F_DATA, 0},
        {"LDR R0, [R1]", 0x6808, F_DATA, 0},
        {"STR R0, [SP, #4]", 0x9001, F_DATA, 0},
        {"LDR R0, [PC, #4]", 0x4801, F_DATA, 0},
        {"LDM R0!, {R1, R2}", 0xC806, F_DATA, 0},
        {"SVC #1", 0xDF01, F_SWI, 0},
        {"MOVS R0, #1", 0x2001, 0, 0},
        {"SUB SP, #8", 0xB082, 0, 0},
        {"IT EQ", 0xBF08, 0, 0},
        {"NOP", 0xBF00, 0, 0},
    };
    for (const Encoding& c : cases) {
        SCOPED_TRACE(c.what);
        const TraceCpuInstructionInfo info = describe(pc, c.opcode, 1);
        EXPECT_EQ(info.length, 2);
        EXPECT_EQ(info.flags, c.flags);
        if (c.flags & TCI_DIRECT_BRANCH) {
            EXPECT_EQ(info.target, c.target);
        }
    }
    // 16-bit Thumb encodings are decided from the opcode alone, so none of them may fetch a second
    // halfword through the host.
    EXPECT_EQ(g_code_reads, 0);
}

TEST_F(ArmLibrary, ClassifiesThumb32) {
    const u64 pc = 0x2000;
    // In "BL forward", S is 0 and J1 and J2 are both 1, which gives a sign-extended offset of
    // imm11 0x7FE times 2, or 0xFFC. So 0x2004 + 0xFFC = 0x3000. The "BLX imm to ARM" row lacks
    // F_THUMB because that target is A32 code.
    const Encoding cases[] = {
        {"BL forward", 0xF000FFFE, F_DIR | F_CALL | F_THUMB, 0x3000},
        {"BL backward", 0xF7FEFFFE, F_DIR | F_CALL | F_THUMB, 0x1000},
        {"B.W", 0xF000B87E, F_DIR | F_THUMB, 0x2100},
        {"BEQ.W", 0xF000807E, F_DIR | F_COND | F_THUMB, 0x2100},
        {"BLX imm to ARM", 0xF000EFFE, F_DIR | F_CALL, 0x3000},
        {"POP.W {R4-R11, PC}", 0xE8BD8FF0, F_IND | F_RET | F_DATA, 0},
        {"LDR PC, [SP], #4", 0xF85DFB04, F_IND | F_RET | F_DATA, 0},
        {"LDR.W PC, [R0, #4]", 0xF8D0F004, F_IND | F_DATA, 0},
        {"LDR.W PC, [PC, R3, LSL #2] (jump table)", 0xF85FF023, F_IND | F_DATA, 0},
        {"LDMDB SP, {R4, PC}", 0xE91D8010, F_IND | F_RET | F_DATA, 0},
        {"LDMIA.W R0, {R1, PC}", 0xE8908002, F_IND | F_DATA, 0},
        {"LDR.W R0, [R1, #4]", 0xF8D10004, F_DATA, 0},
        {"TBB [R0, R1]", 0xE8D0F001, F_IND | F_DATA, 0},
        {"SUBS PC, LR, #4", 0xF3DE8F04, F_ERET | F_RET | F_IND, 0},
        {"ERET", 0xF3DE8F00, F_ERET | F_RET | F_IND, 0},
        {"RFEIA R0", 0xE990C000, F_ERET | F_RET | F_IND | F_DATA, 0},
        {"PUSH.W {R4, LR}", 0xE92D4010, F_DATA, 0},
        {"LDRD R0, R1, [R2]", 0xE9D20100, F_DATA, 0},
        {"VLDR D0, [R0]", 0xED900B00, F_DATA, 0},
        {"MOV.W R0, #1", 0xF04F0001, 0, 0},
        {"PLD [R0]", 0xF890F000, 0, 0},
        {"MRS R0, APSR", 0xF3EF8000, 0, 0},
    };
    for (const Encoding& c : cases) {
        SCOPED_TRACE(c.what);
        const TraceCpuInstructionInfo info = describe(pc, c.opcode, 1);
        EXPECT_EQ(info.length, 4);
        EXPECT_EQ(info.flags, c.flags);
        if (c.flags & TCI_DIRECT_BRANCH) {
            EXPECT_EQ(info.target, c.target);
        }
    }
    // BLX from a halfword-aligned address: the base is the aligned PC.
    EXPECT_EQ(describe(0x2002, 0xF000EFFE, 1).target, 0x3000u);
}

// A64, as the library describes 4-byte fetches once Configure said the
// target runs AArch64 code; the same opcodes before that are A32.
TEST_F(ArmLibrary, ClassifiesA64WhenConfiguredForAArch64) {
    // A64 offsets are added to the instruction's own address, with no pipeline bias. B's imm26 of
    // 0x40 times 4 is 0x100, which gives 0x400200. In B.EQ 0x54000040, imm19 (bits 23..5) is 2,
    // times 4 is 8, which gives 0x400108.
    const u64 pc = 0x400100;
    const Encoding cases[] = {
        {"B +0x100", 0x14000040, F_DIR, 0x400200},
        {"B backwards", 0x17FFFFC0, F_DIR, 0x400000},
        {"BL", 0x94000040, F_DIR | F_CALL, 0x400200},
        {"B.EQ +8", 0x54000040, F_DIR | F_COND, 0x400108},
        {"B.NE backwards", 0x54FFF801, F_DIR | F_COND, 0x400000},
        {"B.AL", 0x5400004E, F_DIR, 0x400108},
        {"CBZ X0", 0xB4000080, F_DIR | F_COND, 0x400110},
        {"CBNZ W1 backwards", 0x35FFFFE1, F_DIR | F_COND, 0x4000FC},
        {"TBZ W0, #3", 0x36180080, F_DIR | F_COND, 0x400110},
        {"TBNZ X0, #63 backwards", 0xB7FFFFE0, F_DIR | F_COND, 0x4000FC},
        {"BR X16", 0xD61F0200, F_IND, 0},
        {"BLR X2", 0xD63F0040, F_IND | F_CALL, 0},
        {"RET", 0xD65F03C0, F_IND | F_RET, 0},
        {"RET X1", 0xD65F0020, F_IND | F_RET, 0},
        {"RETAA", 0xD65F0BFF, F_IND | F_RET, 0},
        {"BRAA X1, X2", 0xD71F0822, F_IND, 0},
        {"BLRAAZ X3", 0xD63F087F, F_IND | F_CALL, 0},
        {"ERET", 0xD69F03E0, F_IND | F_RET | F_ERET, 0},
        {"ERETAA", 0xD69F0BFF, F_IND | F_RET | F_ERET, 0},
        {"DRPS", 0xD6BF03E0, F_IND | F_RET | F_ERET, 0},
        {"SVC #0", 0xD4000001, F_SWI, 0},
        {"HVC #1", 0xD4000022, F_SWI, 0},
        {"SMC #0", 0xD4000003, F_SWI, 0},
        {"BRK #0", 0xD4200000, 0, 0},
        {"LDR X0, [X1]", 0xF9400020, F_DATA, 0},
        {"STR W0, [SP, #12]", 0xB9000FE0, F_DATA, 0},
        {"LDRB W0, [X1], #1", 0x38401420, F_DATA, 0},
        {"LDR X0, literal", 0x58000040, F_DATA, 0},
        {"STP X29, X30, [SP, #-16]!", 0xA9BF7BFD, F_DATA, 0},
        {"LDP X29, X30, [SP], #16", 0xA8C17BFD, F_DATA, 0},
        {"LDXR X0, [X1]", 0xC85F7C20, F_DATA, 0},
        {"STXR W2, X0, [X1]", 0xC8027C20, F_DATA, 0},
        {"LDAR W0, [X1]", 0x88DFFC20, F_DATA, 0},
        {"CASAL X0, X1, [X2]", 0xC8E0FC41, F_DATA, 0},
        {"LDADD W0, W1, [X2]", 0xB8200041, F_DATA, 0},
        {"SWP X0, X1, [X2]", 0xF8208041, F_DATA, 0},
        {"LD1 {V0.16B}, [X0]", 0x4C407000, F_DATA, 0},
        {"ST1 {V0.S}[1], [X0]", 0x0D009000, F_DATA, 0},
        {"LDR Q0, [X0]", 0x3DC00000, F_DATA, 0},
        {"PRFM PLDL1KEEP, [X0]", 0xF9800000, 0, 0},
        {"PRFUM PLDL1KEEP, [X0, #1]", 0xF8801000, 0, 0},
        {"CSEL X0, X1, X2, EQ", 0x9A820020, 0, 0},
        {"ADD X0, X1, #1", 0x91000420, 0, 0},
        {"AND X1, X0, #~1 (once read as SUBS PC)", 0x927FF801, 0, 0},
        {"NOP", 0xD503201F, 0, 0},
        {"ISB", 0xD5033FDF, 0, 0},
    };
    // The session must be configured as AArch64 before the loop. Without that, these opcodes are
    // described by the A32 rules.
    std::string aarch64 = sessionParams(",\"ClientID\":1,\"CPU Major\":24,\"AArch64\":true");
    JsValue_Free(call(request("Configure", aarch64)));
    ASSERT_FALSE(last_had_error);
    for (const Encoding& c : cases) {
        SCOPED_TRACE(c.what);
        const TraceCpuInstructionInfo info = describe(pc, c.opcode, 0);
        EXPECT_EQ(info.length, 4);
        EXPECT_EQ(info.flags, c.flags);
        if (c.flags & TCI_DIRECT_BRANCH) {
            EXPECT_EQ(info.target, c.target);
        }
    }
    // Thumb records stay Thumb on an AArch64 target (AArch32 code at EL0).
    EXPECT_EQ(describe(0x1000, 0x4770, 1).flags, F_IND | F_RET);
    // Configured for AArch32 again: the same opcode is A32 (ANDS PC with
    // condition LE read from 0x927FF801, the fault the A64 rules mend).
    JsValue_Free(call(request("Configure", sessionParams(",\"ClientID\":1,\"AArch64\":false"))));
    // This checks only the branch and return bits, so any other class the A32 reading gives RET is
    // accepted.
    EXPECT_EQ(describe(pc, 0xD65F03C0, 0).flags & (F_IND | F_RET), 0);  // RET read as an A32 instruction
    // Under the A32 rules, the top nibble of 0x927FF801 is a condition other than always, so the
    // conditional bit is expected.
    EXPECT_NE(describe(pc, 0x927FF801, 0).flags & F_COND, 0);
}

// Only the first halfword 0xF000 is passed, so the library must fetch the halfword at address + 2
// through read_code. That matches g_code_address.
TEST_F(ArmLibrary, ReadsTheSecondHalfwordOfA32BitThumbInstruction) {
    g_code_address = 0x2002;
    g_code_halfword = 0xFFFE;  // BL with the first halfword 0xF000 at 0x2000
    TraceCpuInstructionInfo info = describe(0x2000, 0xF000, 1);
    EXPECT_EQ(g_code_reads, 1);
    EXPECT_EQ(info.length, 4);
    EXPECT_EQ(info.flags, F_DIR | F_CALL | F_THUMB);
    EXPECT_EQ(info.target, 0x3000u);

    // When the read fails, the instruction is reported with length 0 and no flags, rather than as
    // a 16-bit instruction.
    g_code_readable = false;
    info = describe(0x2000, 0xF000, 1);
    EXPECT_EQ(info.length, 0);  // undecodable without the code bytes
    EXPECT_EQ(info.flags, 0);
}

TEST_F(ArmLibrary, AnswersItsRequests) {
    JsValue* r = call(request("Setup", sessionParams(",\"Version\":1")));
    EXPECT_FALSE(last_had_error);
    JsValue_Free(r);

    // The reply lists 17 registers and gives PC as number 15. Element 15 of the list is named
    // "PC", so the register number doubles as the index into the list.
    r = call(request("Configure", sessionParams(",\"ClientID\":77,\"CPU Major\":24,\"BigEndian Code\":false")));
    ASSERT_NE(r, nullptr);
    JsValue* regs = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(r, "Registers", &regs));
    ASSERT_TRUE(JsValue_IsArray(regs));
    EXPECT_EQ(regs->count, 17u);
    i32 pc = -1;
    EXPECT_TRUE(JsValue_ObjGetInt32(r, "PC Register number", &pc));
    EXPECT_EQ(pc, 15);
    const char* name = nullptr;
    ASSERT_TRUE(JsValue_ObjGetStr(regs->value.elements[15], "Name", &name));
    EXPECT_STREQ(name, "PC");
    // gaps starts at 1, so a reply that reports support, or that leaves the member out, fails the
    // check that follows.
    u8 gaps = 1;
    EXPECT_TRUE(JsValue_ObjGetBool(r, "Supports gap reconstruction", &gaps));
    EXPECT_EQ(gaps, 0);
    JsValue_Free(r);

    struct Bad {
        const char* text;
    };
    // The three requests are unparsable text, an unknown SessionID, and no SessionID at all. Each
    // must still get a parsable reply that carries an error.
    const Bad bad[] = {
        {"not json"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"Setup\",\"params\":{\"SessionID\":99999,\"Version\":1},\"id\":1}"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"Setup\",\"params\":{\"Version\":1},\"id\":1}"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        JsValue_Free(call(b.text));
        EXPECT_TRUE(last_had_error);
    }
    // An unknown method and an unsupported Version must each be answered with an error.
    JsValue_Free(call(request("Frobnicate", sessionParams())));
    EXPECT_TRUE(last_had_error);
    JsValue_Free(call(request("Setup", sessionParams(",\"Version\":2"))));
    EXPECT_TRUE(last_had_error);

    // Reset and EndSession succeed on a live session. Afterward, both rpc and describe treat the
    // id as unknown, and describe reports length 0. TearDown's EndSession then gets an error,
    // which it ignores.
    JsValue_Free(call(request("Reset", sessionParams())));
    EXPECT_FALSE(last_had_error);
    JsValue_Free(call(request("EndSession", sessionParams())));
    EXPECT_FALSE(last_had_error);
    // The session is gone.
    JsValue_Free(call(request("Reset", sessionParams())));
    EXPECT_TRUE(last_had_error);
    EXPECT_EQ(describe(0x8000, 0xEA00003E, 0).length, 0);
}

// The plug-in starts a session for each decoder and ends it when the decoder
// goes, one trace-server connection after another, and never unloads the
// library: an ended session's id is given to the next one, so the library's
// table holds no more sessions than were open at once, and a session that
// stays open keeps its settings while others come and go.
TEST_F(ArmLibrary, EndedSessionsGiveTheirIdsToTheNext) {
    // The fixture's session is set to AArch64 here so the test can check at the end that its
    // settings outlived all the other sessions.
    JsValue_Free(call(request("Configure", sessionParams(",\"ClientID\":1,\"AArch64\":true"))));
    ASSERT_FALSE(last_had_error);
    const u32 ret = 0xD65F03C0;  // RET as an A64 instruction; as A32 no return
    ASSERT_EQ(describe(0x400100, ret, 0).flags, F_IND | F_RET);

    TraceCpuType type{24, 0, 0};
    TraceCpuEntryPoints e;
    // Sessions are started with a second entry-point struct e. end reports true when the
    // EndSession reply carried no error.
    auto start = [&] { return init(TWK_TRACECPU_LIB, &type, &host, &e); };
    auto end = [&](i64 id) {
        JsValue_Free(call(request("EndSession", "{\"SessionID\":" + std::to_string(id) + "}")));
        return !last_had_error;
    };
    // Three at a time, many times over: the ids of the first round return.
    std::vector<i64> first;
    // ids are sorted because only the set of ids is compared with round 0, not the order in which
    // they were given. Equal sets across 200 rounds show that ended ids are reused rather than
    // growing.
    for (int round = 0; round < 200; round++) {
        std::vector<i64> ids = {start(), start(), start()};
        for (i64 id : ids) {
            ASSERT_GT(id, 0);
            // The fixture's session stays open throughout, so its id must never be handed out
            // again.
            ASSERT_NE(id, session);
        }
        ASSERT_NE(ids[0], ids[1]);
        ASSERT_NE(ids[1], ids[2]);
        ASSERT_NE(ids[0], ids[2]);
        std::sort(ids.begin(), ids.end());
        if (round == 0) first = ids;
        ASSERT_EQ(ids, first) << "round " << round;
        for (i64 id : ids) ASSERT_TRUE(end(id)) << "session " << id;
    }
    // An ended id is unknown until it is given again, and the session that
    // took it has the new session's settings, not the old one's.
    const i64 a = start(), b = start(), c = start();
    // After b ends, Reset on b must fail, because an ended id is unknown until init gives it out
    // again.
    ASSERT_TRUE(end(b));
    JsValue_Free(call(request("Reset", "{\"SessionID\":" + std::to_string(b) + "}")));
    EXPECT_TRUE(last_had_error);
    JsValue_Free(call(request("Configure", "{\"SessionID\":" + std::to_string(a) + ",\"AArch64\":true}")));
    ASSERT_FALSE(last_had_error);
    ASSERT_TRUE(end(a));
    // Both a and b are free at this point. Expecting a therefore depends on a having received a
    // lower id than b, since it was started first.
    const i64 again = start();
    EXPECT_EQ(again, a);  // the lowest free id
    // The packet is zeroed, so is16bit is 0 and RET is fetched as a 4-byte instruction. Because
    // the reused id must not inherit a's AArch64 setting, the return bit must be absent.
    TS_Packet p;
    memset(&p, 0, sizeof p);
    p.type = TS_PKT_INST;
    p.address = 0x400100;
    p.u.instr.opcode = ret;
    TraceCpuInstructionInfo info;
    e.describe(again, &p, &info);
    EXPECT_EQ(info.flags & F_RET, 0) << "a new session is not configured for AArch64";
    // Only again and c are still open here, since b ended earlier. The fixture's own session is
    // ended by TearDown.
    for (i64 id : {again, c}) EXPECT_TRUE(end(id));
    // The session open all along kept its own.
    EXPECT_EQ(describe(0x400100, ret, 0).flags, F_IND | F_RET);
}

}  // namespace
