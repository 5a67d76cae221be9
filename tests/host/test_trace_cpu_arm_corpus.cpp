// The ARM trace-CPU library against binutils: every instruction of a corpus
// of compiled and hand-written A64, A32 and T32 code (tests/host/corpus/arm,
// made by its make-corpus script) is described by the library as the plug-in
// asks for it, and each flag is compared with what the objdump listing says
// the instruction is. The expectations come from the disassembler's
// mnemonics and operands only, never from encoding bits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/gen_shlib.h"
#include "host/cpu/trace_cpu_abi.h"

namespace {

constexpr u16 F_COND = TCI_CONDITIONAL;
constexpr u16 F_DATA = TCI_TRANSFERS_DATA;
constexpr u16 F_IND = TCI_INDIRECT_BRANCH | TCI_BRANCH;
constexpr u16 F_DIR = TCI_DIRECT_BRANCH | TCI_BRANCH;
constexpr u16 F_CALL = TCI_CALL;
constexpr u16 F_RET = TCI_RETURN;
constexpr u16 F_ERET = TCI_EXCEPTION_RETURN;
constexpr u16 F_SWI = TCI_SOFTWARE_INTERRUPT;
// Bits compared (the Thumb-target bit is checked with the target).
constexpr u16 kCompared = F_COND | F_DATA | F_IND | F_DIR | F_CALL | F_RET | F_ERET | F_SWI;

enum class Isa { A64, A32, T32 };

struct Line {
    u64 address = 0;
    u32 opcode = 0;
    bool wide = true;        // 4 bytes (T32: two halfwords)
    std::string mnemonic;    // lower case, as printed
    std::string operands;    // without the comment
    std::string text;        // the whole line, for messages
};

std::string corpusPath(const char* name) { return std::string(TWK_TEST_SOURCE_DIR) + "/host/corpus/arm/" + name; }

std::vector<Line> readListing(const char* name) {
    std::vector<Line> out;
    std::ifstream in(corpusPath(name));
    EXPECT_TRUE(in.good()) << corpusPath(name);
    static const std::regex kLine(R"(^\s*([0-9a-f]+):\t([0-9a-f]+)(?: ([0-9a-f]{4}))?\s*\t(\S+)(?:\t(.*))?$)");
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, kLine)) continue;
        Line l;
        l.address = std::stoull(m[1], nullptr, 16);
        const std::string first = m[2];
        l.opcode = (u32)std::stoul(first, nullptr, 16);
        l.wide = first.size() == 8;
        if (m[3].matched) {
            l.opcode = (l.opcode << 16) | (u32)std::stoul(m[3], nullptr, 16);
            l.wide = true;
        }
        l.mnemonic = m[4];
        std::string ops = m[5];
        for (const char* c : {"//", "@", ";"}) {
            const size_t at = ops.find(c);
            if (at != std::string::npos) ops.erase(at);
        }
        while (!ops.empty() && isspace((unsigned char)ops.back())) ops.pop_back();
        l.operands = ops;
        l.text = text;
        out.push_back(l);
    }
    return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (s == n) return true;
    }
    return false;
}

// The branch target objdump prints: the first hexadecimal number followed by
// a symbol in angle brackets, or the last operand.
u64 printedTarget(const std::string& operands) {
    static const std::regex kTarget(R"(([0-9a-f]+) <)");
    std::smatch m;
    if (std::regex_search(operands, m, kTarget)) return std::stoull(m[1], nullptr, 16);
    const size_t comma = operands.rfind(',');
    std::string last = comma == std::string::npos ? operands : operands.substr(comma + 1);
    return std::stoull(last, nullptr, 16);
}

struct Expected {
    u16 flags = 0;
    bool check_cond = true;  // false inside a T32 IT block: the condition is not the instruction's own
};

// ---------------------------------------------------------------------------
// A64, from the mnemonic

Expected expectA64(const Line& l) {
    const std::string& m = l.mnemonic;
    Expected e;
    if (m == ".inst" || m == "udf") return e;  // undefined
    if (m == "b") e.flags = F_DIR;
    else if (m == "bl") e.flags = F_DIR | F_CALL;
    else if (startsWith(m, "b.") || startsWith(m, "bc."))
        e.flags = F_DIR | ((m.substr(m.find('.') + 1) == "al" || m.substr(m.find('.') + 1) == "nv") ? 0 : F_COND);
    else if (oneOf(m, {"cbz", "cbnz", "tbz", "tbnz"})) e.flags = F_DIR | F_COND;
    else if (oneOf(m, {"br", "braa", "brab", "braaz", "brabz"})) e.flags = F_IND;
    else if (oneOf(m, {"blr", "blraa", "blrab", "blraaz", "blrabz"})) e.flags = F_IND | F_CALL;
    else if (oneOf(m, {"ret", "retaa", "retab"})) e.flags = F_IND | F_RET;
    else if (oneOf(m, {"eret", "eretaa", "eretab", "drps"})) e.flags = F_IND | F_RET | F_ERET;
    else if (oneOf(m, {"svc", "hvc", "smc"})) e.flags = F_SWI;
    else if (startsWith(m, "ld") || startsWith(m, "st") || startsWith(m, "cas") || startsWith(m, "swp"))
        e.flags = F_DATA;
    return e;
}

// ---------------------------------------------------------------------------
// A32 and T32, from the mnemonic and operands

const char* const kConds[] = {"eq", "ne", "cs", "cc", "hs", "lo", "mi", "pl",
                              "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};

// Splits a UAL mnemonic into base and condition, against the bases this
// corpus holds (a mnemonic such as "bics" or "lsls" ends in letters that
// look like a condition but are not one).
const char* const kBases[] = {
    "b", "bl", "blx", "bx", "cbz", "cbnz", "svc", "hvc", "smc", "bkpt", "udf", "mov", "movs", "mvn", "add", "adds",
    "adc", "adcs", "sub", "subs", "sbc", "sbcs", "rsb", "rsbs", "and", "ands", "orr", "orrs", "eor", "eors", "bic",
    "bics", "cmp", "cmn", "tst", "teq", "lsl", "lsls", "lsr", "lsrs", "asr", "asrs", "mul", "muls", "mla", "umull",
    "smull", "sdiv", "udiv", "neg", "negs", "movw", "movt", "ldr", "ldrb", "ldrh", "ldrsb", "ldrsh", "ldrd", "str",
    "strb", "strh", "strd", "ldm", "ldmia", "ldmdb", "stm", "stmia", "stmdb", "push", "pop", "ldrex", "strex",
    "ldrexb", "strexb", "ldrexh", "strexh", "ldrexd", "strexd", "swp", "swpb", "nop", "it", "ite", "itt", "itte",
    "ittt", "itee", "ite", "eret", "rfeia", "rfedb", "srsdb", "srsia", "tbb", "tbh", "mrc", "mcr", "mrs", "msr",
    "isb", "dmb", "dsb", "wfi", "clrex", "cpsid", "pld", "pli", "ldc", "stc", "vmov", "vldr", "vstr", "vldmia",
    "vstmia", "vpush", "vpop", "vld1", "vst1", "vmla", "vfma", "vadd", "vmul", "vpadd", "vmls", "vsub"};

bool splitCond(const std::string& mnemonic, std::string* base, std::string* cond) {
    std::string m = mnemonic.substr(0, mnemonic.find('.'));
    static const std::set<std::string> bases(std::begin(kBases), std::end(kBases));
    if (bases.count(m)) {
        *base = m;
        cond->clear();
        return true;
    }
    for (const char* c : kConds) {
        const size_t n = strlen(c);
        if (m.size() > n && m.compare(m.size() - n, n, c) == 0 && bases.count(m.substr(0, m.size() - n))) {
            *base = m.substr(0, m.size() - n);
            *cond = c;
            return true;
        }
    }
    return false;
}

bool listHasPc(const std::string& ops) {
    const size_t open = ops.find('{');
    return open != std::string::npos && ops.find("pc", open) != std::string::npos;
}

std::string firstOperand(const std::string& ops) { return ops.substr(0, ops.find(',')); }

Expected expectA32T32(const Line& l, bool thumb, bool in_it_block) {
    Expected e;
    std::string base, cond;
    EXPECT_TRUE(splitCond(l.mnemonic, &base, &cond)) << "mnemonic not in the table: " << l.text;
    const std::string& ops = l.operands;
    const bool writes_pc = firstOperand(ops) == "pc";
    if (base == "b") e.flags = F_DIR;
    else if (base == "bl") e.flags = F_DIR | F_CALL;
    else if (base == "blx") e.flags = ops.find('<') != std::string::npos ? F_DIR | F_CALL : F_IND | F_CALL;
    else if (base == "cbz" || base == "cbnz") e.flags = F_DIR | F_COND;
    else if (base == "bx") e.flags = ops == "lr" ? F_IND | F_RET : F_IND;
    else if (oneOf(base, {"svc", "hvc", "smc"})) e.flags = F_SWI;
    else if (base == "eret") e.flags = F_IND | F_RET | F_ERET;
    else if (base == "rfeia" || base == "rfedb") e.flags = F_IND | F_RET | F_ERET | F_DATA;
    else if (base == "tbb" || base == "tbh") e.flags = F_IND | F_DATA;
    else if (base == "pop" || base == "ldm" || base == "ldmia" || base == "ldmdb") {
        e.flags = F_DATA;
        if (listHasPc(ops)) {
            e.flags |= F_IND;
            // From the stack: a return; "^": a return from an exception.
            if (ops.find('^') != std::string::npos) e.flags |= F_RET | F_ERET;
            else if (base == "pop" || startsWith(ops, "sp")) e.flags |= F_RET;
        }
    } else if (base == "ldr") {
        e.flags = F_DATA;
        if (writes_pc) e.flags |= ops.find("[sp], #") != std::string::npos ? F_IND | F_RET : F_IND;
    } else if (oneOf(base, {"ldrb", "ldrh", "ldrsb", "ldrsh", "ldrd", "str", "strb", "strh", "strd", "stm", "stmia",
                            "stmdb", "push", "ldrex", "strex", "ldrexb", "strexb", "ldrexh", "strexh", "ldrexd",
                            "strexd", "swp", "swpb", "srsdb", "srsia", "ldc", "stc", "vldr", "vstr", "vldmia",
                            "vstmia", "vpush", "vpop", "vld1", "vst1"}))
        e.flags = F_DATA;
    else if (writes_pc && (base == "movs" || base == "subs" || base == "adds"))
        e.flags = F_IND | F_RET | F_ERET;  // SUBS PC, LR and its relatives
    else if (writes_pc && base == "mov" && ops == "pc, lr")
        e.flags = F_IND | F_RET;
    else if (writes_pc && oneOf(base, {"mov", "add", "sub"}))
        e.flags = F_IND;
    // The condition: A32 carries its own; a T32 instruction only in B<c>
    // (outside an IT block) and CBZ/CBNZ.
    if (!cond.empty()) {
        if (!thumb) e.flags |= F_COND;
        else if (base == "b" && !in_it_block) e.flags |= F_COND;
    }
    e.check_cond = !(thumb && in_it_block);
    return e;
}

// ---------------------------------------------------------------------------

class CorpusTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        library = twk_open_shared_library(TWK_TRACECPU_LIB);
        ASSERT_NE(library, nullptr) << gen_shared_library_error();
        init = reinterpret_cast<TraceCpuInitFn>(twk_get_shared_library_func_ptr(library, TRACE_CPU_INIT_NAME));
        ASSERT_NE(init, nullptr);
    }

    void open(bool aarch64) {
        memset(&host, 0, sizeof host);
        memset(&entries, 0, sizeof entries);
        TraceCpuType type{24, 0, 0};
        session = init(TWK_TRACECPU_LIB, &type, &host, &entries);
        ASSERT_NE(session, 0);
        const std::string request = "{\"jsonrpc\":\"2.0\",\"method\":\"Configure\",\"params\":{\"SessionID\":" +
                                    std::to_string(session) + ",\"ClientID\":1,\"CPU Major\":24,\"AArch64\":" +
                                    (aarch64 ? "true" : "false") + "},\"id\":1}";
        const std::string reply = entries.rpc(request.c_str());
        ASSERT_EQ(reply.find("\"error\""), std::string::npos) << reply;
    }

    // Described as the plug-in asks: size code 0 for a 4-byte fetch of ARM
    // or A64 code, 1 for Thumb with the whole opcode.
    TraceCpuInstructionInfo describe(const Line& l, bool thumb) {
        TS_Packet p;
        memset(&p, 0, sizeof p);
        p.type = TS_PKT_INST;
        p.address = l.address;
        p.u.instr.opcode = l.opcode;
        p.u.instr.is16bit = thumb ? 1 : 0;
        p.u.instr.executed = 1;
        TraceCpuInstructionInfo info;
        memset(&info, 0xEE, sizeof info);
        entries.describe(session, &p, &info);
        return info;
    }

    // Compares every line; returns how many instructions were checked.
    int check(const char* listing, Isa isa) {
        const std::vector<Line> lines = readListing(listing);
        const bool thumb = isa == Isa::T32;
        int checked = 0, failures = 0;
        int it_left = 0;
        for (const Line& l : lines) {
            if (l.mnemonic[0] == '.' && l.mnemonic != ".inst") continue;  // literal pools
            Expected e;
            if (isa == Isa::A64) {
                e = expectA64(l);
            } else {
                e = expectA32T32(l, thumb, it_left > 0);
                if (it_left > 0) it_left--;
                if (thumb && startsWith(l.mnemonic, "it")) it_left = (int)l.mnemonic.size() - 1;
            }
            const TraceCpuInstructionInfo info = describe(l, thumb);
            const u8 length = isa == Isa::T32 && !l.wide ? 2 : 4;
            u16 mask = kCompared;
            if (!e.check_cond) mask &= (u16)~F_COND;
            const bool ok = info.length == length && (info.flags & mask) == (e.flags & mask) &&
                            (!(e.flags & TCI_DIRECT_BRANCH) || info.target == printedTarget(l.operands));
            if (!ok && failures++ < 30) {
                ADD_FAILURE() << l.text << "\n  library: flags 0x" << std::hex << info.flags << " length "
                              << std::dec << int(info.length) << " target 0x" << std::hex << info.target
                              << "\n  objdump: flags 0x" << e.flags << " length " << std::dec << int(length);
            }
            checked++;
        }
        EXPECT_EQ(failures, 0) << listing;
        return checked;
    }

    static void* library;
    static TraceCpuInitFn init;
    TraceCpuHostCallbacks host;
    TraceCpuEntryPoints entries;
    i64 session = 0;
};

void* CorpusTest::library = nullptr;
TraceCpuInitFn CorpusTest::init = nullptr;

TEST_F(CorpusTest, A64AgreesWithObjdump) {
    open(true);
    EXPECT_GT(check("a64.objdump.txt", Isa::A64), 1500);
}

TEST_F(CorpusTest, A32AgreesWithObjdump) {
    open(false);
    EXPECT_GT(check("a32.objdump.txt", Isa::A32), 1500);
}

TEST_F(CorpusTest, T32AgreesWithObjdump) {
    open(false);
    EXPECT_GT(check("t32.objdump.txt", Isa::T32), 1500);
}

// The same A64 listing described by a library told nothing of AArch64 (the
// host before it passed the instruction set): most branches are missed. The
// corpus would catch the fault.
TEST_F(CorpusTest, A64CodeDescribedAsA32MissesItsBranches) {
    open(false);
    int branches = 0, missed = 0;
    for (const Line& l : readListing("a64.objdump.txt")) {
        if (l.mnemonic[0] == '.') continue;
        const Expected e = expectA64(l);
        if (!(e.flags & (F_DIR | F_IND))) continue;
        branches++;
        if ((describe(l, false).flags & (F_DIR | F_IND)) != (e.flags & (F_DIR | F_IND))) missed++;
    }
    EXPECT_GT(branches, 200);
    EXPECT_GT(missed, branches / 4);
}

}  // namespace
