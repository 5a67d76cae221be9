// Table-driven classification of A32, T32 and A64 instructions. Each table is
// searched in order and the first rule whose masked bits match decides; the
// more specific encodings therefore come before the general ones.
#include "classify_arm.h"

#include <cstring>

namespace {

// How target_of turns an instruction's immediate field into a branch address. With TGT_NONE no
// target is computed, and the memset in arm_classify leaves info->target at 0.
enum Target : u8 {
    TGT_NONE,
    TGT_A32_B,    // B/BL: imm24 words from PC+8
    TGT_A32_BLX,  // BLX imm: imm24 words plus H halfword from PC+8, to Thumb
    TGT_T16_B8,   // B<c>: imm8 halfwords from PC+4
    TGT_T16_B11,  // B: imm11 halfwords from PC+4
    TGT_T16_CBZ,  // CBZ/CBNZ: i:imm5 halfwords forward from PC+4
    TGT_T32_B_T3, // B<c>.W: S:J2:J1:imm6:imm11
    TGT_T32_B_T4, // B.W / BL: S:I1:I2:imm10:imm11
    TGT_T32_BLX,  // BLX imm: S:I1:I2:imm10H:imm10L:00 from Align(PC+4, 4), to ARM
    TGT_A64_B26,  // B/BL: imm26 words from PC
    TGT_A64_B19,  // B.cond, CBZ/CBNZ: imm19 (bits 23-5) words from PC
    TGT_A64_B14,  // TBZ/TBNZ: imm14 (bits 18-5) words from PC
};

// An opcode matches a rule when (opcode & mask) == value. The rule's flags are ORed into the
// result, and target picks the formula target_of applies. Because match stops at the first hit, a
// row placed above a more general row with an overlapping mask takes priority.
struct Rule {
    u32 mask;
    u32 value;
    u16 flags;
    Target target;
    const char* what;  // for reading the table
};

// Short names for the TCI flags so that table rows fit on a line. IND and DIR both carry
// TCI_BRANCH, so every branch row also sets the generic branch flag.
constexpr u16 DATA = TCI_TRANSFERS_DATA;
constexpr u16 IND = TCI_INDIRECT_BRANCH | TCI_BRANCH;
constexpr u16 DIR = TCI_DIRECT_BRANCH | TCI_BRANCH;
constexpr u16 CALL = TCI_CALL;
constexpr u16 RET = TCI_RETURN;
constexpr u16 ERET = TCI_EXCEPTION_RETURN;
constexpr u16 SWI = TCI_SOFTWARE_INTERRUPT;
constexpr u16 COND = TCI_CONDITIONAL;
constexpr u16 THUMB = TCI_TARGET_THUMB;

// A32. Rules without bits 31-28 in the mask apply to every condition; the
// conditional flag is added for conditions other than AL and the
// unconditional space.
const Rule kA32[] = {
    {0xFE000000, 0xFA000000, DIR | CALL | THUMB, TGT_A32_BLX, "BLX imm"},
    {0xFE50FFFF, 0xF8100A00, ERET | RET | IND | DATA, TGT_NONE, "RFE"},
    {0xFE5FFFE0, 0xF84D0500, DATA, TGT_NONE, "SRS"},
    {0xFFE00000, 0xFC400000, 0, TGT_NONE, "MCRR2/MRRC2"},
    {0xFE000000, 0xFC000000, DATA, TGT_NONE, "LDC2/STC2"},
    {0xFF100000, 0xF4000000, DATA, TGT_NONE, "VLDn/VSTn (element and structure)"},
    {0xF0000000, 0xF0000000, 0, TGT_NONE, "other unconditional (PLD, CPS, ...)"},
    {0x0FFFFFFF, 0x0160006E, ERET | RET | IND, TGT_NONE, "ERET"},
    {0x0FFFFFFF, 0x012FFF1E, IND | RET, TGT_NONE, "BX LR"},
    {0x0FFFFFF0, 0x012FFF10, IND, TGT_NONE, "BX"},
    {0x0FFFFFF0, 0x012FFF20, IND, TGT_NONE, "BXJ"},
    {0x0FFFFFF0, 0x012FFF30, IND | CALL, TGT_NONE, "BLX reg"},
    {0x0F000000, 0x0F000000, SWI, TGT_NONE, "SVC"},
    {0x0FF000F0, 0x01400070, SWI, TGT_NONE, "HVC"},
    {0x0FFFFFF0, 0x01600070, SWI, TGT_NONE, "SMC"},
    {0x0F000000, 0x0B000000, DIR | CALL, TGT_A32_B, "BL"},
    {0x0F000000, 0x0A000000, DIR, TGT_A32_B, "B"},
    {0x0E508000, 0x08508000, ERET | RET | IND | DATA, TGT_NONE, "LDM ^ with PC"},
    {0x0E1F8000, 0x081D8000, IND | RET | DATA, TGT_NONE, "POP {..PC}, LDM SP with PC"},
    {0x0E108000, 0x08108000, IND | DATA, TGT_NONE, "LDM with PC"},
    {0x0E000000, 0x08000000, DATA, TGT_NONE, "LDM/STM"},
    {0x0E000010, 0x06000010, 0, TGT_NONE, "media"},
    {0x0FFFF000, 0x049DF000, IND | RET | DATA, TGT_NONE, "LDR PC, [SP], #imm (POP {PC})"},
    {0x0C50F000, 0x0410F000, IND | DATA, TGT_NONE, "LDR PC (jump tables and the like)"},
    {0x0C000000, 0x04000000, DATA, TGT_NONE, "LDR/STR"},
    {0x0FE00000, 0x0C400000, 0, TGT_NONE, "MCRR/MRRC"},
    {0x0E000000, 0x0C000000, DATA, TGT_NONE, "LDC/STC, VLDR/VSTR/VLDM/VSTM"},
    {0x0FB00FF0, 0x01000090, DATA, TGT_NONE, "SWP"},
    {0x0F8000F0, 0x01800090, DATA, TGT_NONE, "LDREX/STREX"},
    {0x0F0000F0, 0x00000090, 0, TGT_NONE, "multiply"},
    {0x0E000090, 0x00000090, DATA, TGT_NONE, "LDRH/STRH/LDRSB/LDRSH/LDRD/STRD"},
    {0x0D900000, 0x01000000, 0, TGT_NONE, "MRS/MSR/CLZ/BKPT, MSR immediate, hints, MOVW/MOVT"},
    {0x0D90F000, 0x0110F000, 0, TGT_NONE, "TST/TEQ/CMP/CMN with Rd 15"},
    {0x0C10F000, 0x0010F000, ERET | RET | IND, TGT_NONE, "data processing to PC with S (SUBS PC, LR; MOVS PC, LR)"},
    {0x0FFFFFFF, 0x01A0F00E, IND | RET, TGT_NONE, "MOV PC, LR"},
    {0x0C00F000, 0x0000F000, IND, TGT_NONE, "data processing to PC"},
};

// 16-bit Thumb (bits 15-0).
const Rule kT16[] = {
    {0xFF00, 0xDF00, SWI, TGT_NONE, "SVC"},
    {0xFF00, 0xDE00, 0, TGT_NONE, "UDF"},
    {0xF000, 0xD000, DIR | COND | THUMB, TGT_T16_B8, "B<c>"},
    {0xF800, 0xE000, DIR | THUMB, TGT_T16_B11, "B"},
    {0xF500, 0xB100, DIR | COND | THUMB, TGT_T16_CBZ, "CBZ/CBNZ"},
    {0xFFFF, 0x4770, IND | RET, TGT_NONE, "BX LR"},
    {0xFF87, 0x4700, IND, TGT_NONE, "BX"},
    {0xFF87, 0x4780, IND | CALL, TGT_NONE, "BLX reg"},
    {0xFFFF, 0x46F7, IND | RET, TGT_NONE, "MOV PC, LR"},
    {0xFF87, 0x4687, IND, TGT_NONE, "MOV PC, Rm"},
    {0xFF87, 0x4487, IND, TGT_NONE, "ADD PC, Rm"},
    {0xFF00, 0xBD00, IND | RET | DATA, TGT_NONE, "POP {..PC}"},
    {0xFE00, 0xBC00, DATA, TGT_NONE, "POP"},
    {0xFE00, 0xB400, DATA, TGT_NONE, "PUSH"},
    {0xF800, 0x4800, DATA, TGT_NONE, "LDR literal"},
    {0xF000, 0x5000, DATA, TGT_NONE, "LDR/STR register"},
    {0xE000, 0x6000, DATA, TGT_NONE, "LDR/STR(B) immediate"},
    {0xF000, 0x8000, DATA, TGT_NONE, "LDRH/STRH immediate"},
    {0xF000, 0x9000, DATA, TGT_NONE, "LDR/STR SP-relative"},
    {0xF000, 0xC000, DATA, TGT_NONE, "LDM/STM"},
};

// 32-bit Thumb (first halfword in bits 31-16).
const Rule kT32[] = {
    {0xFFFFFF00, 0xF3DE8F00, ERET | RET | IND, TGT_NONE, "SUBS PC, LR, #imm / ERET"},
    {0xFFF0FFFF, 0xF3C08F00, IND, TGT_NONE, "BXJ"},
    {0xFFF0F000, 0xF7E08000, SWI, TGT_NONE, "HVC"},
    {0xFFF0FFFF, 0xF7F08000, SWI, TGT_NONE, "SMC"},
    {0xFB80D000, 0xF3808000, 0, TGT_NONE, "MSR/MRS/hints/misc control"},
    {0xF800D000, 0xF0008000, DIR | COND | THUMB, TGT_T32_B_T3, "B<c>.W"},
    {0xF800D000, 0xF0009000, DIR | THUMB, TGT_T32_B_T4, "B.W"},
    {0xF800D000, 0xF000D000, DIR | CALL | THUMB, TGT_T32_B_T4, "BL"},
    {0xF800D001, 0xF000C000, DIR | CALL, TGT_T32_BLX, "BLX imm"},
    {0xF8008000, 0xF0000000, 0, TGT_NONE, "data processing (immediate)"},
    {0xFFD0FFFF, 0xE810C000, ERET | RET | IND | DATA, TGT_NONE, "RFEDB"},
    {0xFFD0FFFF, 0xE990C000, ERET | RET | IND | DATA, TGT_NONE, "RFEIA"},
    {0xFFDFFFE0, 0xE80DC000, DATA, TGT_NONE, "SRSDB"},
    {0xFFDFFFE0, 0xE98DC000, DATA, TGT_NONE, "SRSIA"},
    {0xFE5F8000, 0xE81D8000, IND | RET | DATA, TGT_NONE, "POP.W {..PC}, LDM SP with PC"},
    {0xFE508000, 0xE8108000, IND | DATA, TGT_NONE, "LDM.W with PC"},
    {0xFE400000, 0xE8000000, DATA, TGT_NONE, "LDM/STM.W"},
    {0xFFF0FFE0, 0xE8D0F000, IND | DATA, TGT_NONE, "TBB/TBH"},
    {0xFE400000, 0xE8400000, DATA, TGT_NONE, "LDRD/STRD/LDREX/STREX"},
    {0xFFFFFF00, 0xF85DFB00, IND | RET | DATA, TGT_NONE, "LDR PC, [SP], #imm (POP.W {PC})"},
    {0xFF70F000, 0xF850F000, IND | DATA, TGT_NONE, "LDR PC (jump tables and the like)"},
    {0xFE50F000, 0xF810F000, 0, TGT_NONE, "PLD/PLI"},
    {0xFE000000, 0xF8000000, DATA, TGT_NONE, "load/store single"},
    {0xEFE00000, 0xEC400000, 0, TGT_NONE, "MCRR/MRRC"},
    {0xEE000000, 0xEC000000, DATA, TGT_NONE, "LDC/STC, VLDR/VSTR/VLDM/VSTM"},
};

// A64. Only B.cond, CBZ/CBNZ and TBZ/TBNZ depend on a condition; every
// other A64 instruction (CSEL and the like included) always executes.
const Rule kA64[] = {
    {0xFC000000, 0x94000000, DIR | CALL, TGT_A64_B26, "BL"},
    {0xFC000000, 0x14000000, DIR, TGT_A64_B26, "B"},
    {0xFF00000E, 0x5400000E, DIR, TGT_A64_B19, "B.AL/B.NV (BC.AL/BC.NV)"},
    {0xFF000000, 0x54000000, DIR | COND, TGT_A64_B19, "B.cond, BC.cond"},
    {0x7E000000, 0x34000000, DIR | COND, TGT_A64_B19, "CBZ/CBNZ"},
    {0x7E000000, 0x36000000, DIR | COND, TGT_A64_B14, "TBZ/TBNZ"},
    {0xFFE0001F, 0xD4000001, SWI, TGT_NONE, "SVC"},
    {0xFFE0001F, 0xD4000002, SWI, TGT_NONE, "HVC"},
    {0xFFE0001F, 0xD4000003, SWI, TGT_NONE, "SMC"},
    // Branch (register): opc in bits 24-21, op2 (bits 20-16) all ones, op3
    // (bits 15-10) 0 or, for the pointer-authenticating forms, 2 or 3.
    {0xFFFFF000, 0xD61F0000, IND, TGT_NONE, "BR, BRAAZ/BRABZ"},
    {0xFFFFF800, 0xD71F0800, IND, TGT_NONE, "BRAA/BRAB"},
    {0xFFFFF000, 0xD63F0000, IND | CALL, TGT_NONE, "BLR, BLRAAZ/BLRABZ"},
    {0xFFFFF800, 0xD73F0800, IND | CALL, TGT_NONE, "BLRAA/BLRAB"},
    {0xFFFFF000, 0xD65F0000, IND | RET, TGT_NONE, "RET, RETAA/RETAB"},
    {0xFFFFF000, 0xD69F0000, IND | RET | ERET, TGT_NONE, "ERET, ERETAA/ERETAB"},
    {0xFFFFFFFF, 0xD6BF03E0, IND | RET | ERET, TGT_NONE, "DRPS"},
    // Loads and stores (op0 x1x0): prefetches move no data.
    {0xFF000000, 0xD8000000, 0, TGT_NONE, "PRFM literal"},
    {0xFFC00000, 0xF9800000, 0, TGT_NONE, "PRFM immediate"},
    {0xFFE00C00, 0xF8800000, 0, TGT_NONE, "PRFUM"},
    {0xFFE00C00, 0xF8A00800, 0, TGT_NONE, "PRFM register"},
    {0x0A000000, 0x08000000, DATA, TGT_NONE, "loads and stores: single, pair, exclusive, atomic, SIMD&FP"},
    // SVE memory (op0 0010 with bit 31 set): its prefetches move no data.
    {0xFE60C010, 0x8400C000, 0, TGT_NONE, "PRFB/H/W/D (scalar plus 32-bit scaled offsets)"},
    {0xFFE08010, 0x84200000, 0, TGT_NONE, "PRFB/H/W/D (vector plus immediate, 32-bit)"},
    {0xFFE08010, 0x84600000, 0, TGT_NONE, "PRFB/H/W/D (vector plus immediate, 32-bit)"},
    {0xFFE08010, 0x85C00000, 0, TGT_NONE, "PRFB/H/W/D (scalar plus immediate)"},
    {0xFFE08010, 0x85E00000, 0, TGT_NONE, "PRFB/H/W/D (scalar plus immediate)"},
    {0xFE60E010, 0xC400E000, 0, TGT_NONE, "PRFB/H/W/D (scalar plus 64-bit scaled offsets)"},
    {0xFFE08010, 0xC4200000, 0, TGT_NONE, "PRFB/H/W/D (vector plus immediate, 64-bit)"},
    {0xFFE00010, 0xC4600000, 0, TGT_NONE, "PRFB/H/W/D (scalar plus 64-bit unpacked offsets)"},
    {0x9E000000, 0x84000000, DATA, TGT_NONE, "SVE loads and stores: contiguous, gather, scatter, vector and predicate"},
    // SME loads and stores of ZA and ZT0.
    {0xFE000000, 0xE0000000, DATA, TGT_NONE, "SME loads and stores"},
};

// Linear scan in table order. The first matching row wins, and nullptr means no row matched;
// arm_classify then reports only the length (and, for A32, the condition).
template <size_t N>
const Rule* match(const Rule (&table)[N], u32 opcode) {
    for (const Rule& r : table) {
        if ((opcode & r.mask) == r.value) return &r;
    }
    return nullptr;
}

// Shifts the field left so that its top bit, bit (bits-1), lands in bit 63, then shifts it back
// arithmetically. Example: bits 26 and value 0x3FFFFF8 give -8. Callers pass widths from 9 to 28,
// so the shift always stays between 1 and 63.
inline u64 sext(u64 value, unsigned bits) {
    const unsigned shift = 64 - bits;
    return (u64)((i64)(value << shift) >> shift);
}

// Each instruction set reads the PC differently: A32 as the address plus 8, Thumb as the address
// plus 4, A64 as the address itself. The immediate is always scaled to bytes before sign
// extension. An unknown kind yields 0.
u64 target_of(Target kind, u32 op, u64 pc) {
    switch (kind) {
        case TGT_A32_B:
            // Example: 0xEAFFFFFE (B to itself) has imm24 0xFFFFFE. Shifted left by 2 that is
            // 0x3FFFFF8, sign-extended from 26 bits -8, so the target is pc + 8 - 8 = pc.
            return pc + 8 + sext((u64)(op & 0xFFFFFF) << 2, 26);
        case TGT_A32_BLX:
            // (op >> 23) & 2 moves the H bit (bit 24) into bit 1 of the offset. That lets BLX
            // reach Thumb code on any halfword boundary, not only word boundaries.
            return pc + 8 + sext(((u64)(op & 0xFFFFFF) << 2) | ((op >> 23) & 2), 26);
        case TGT_T16_B8:
            // Example: 0xD0FE has imm8 0xFE. Shifted left by 1 that is 0x1FC, sign-extended from 9
            // bits -4, so the target is pc + 4 - 4 = pc.
            return pc + 4 + sext((u64)(op & 0xFF) << 1, 9);
        case TGT_T16_B11:
            return pc + 4 + sext((u64)(op & 0x7FF) << 1, 12);
        case TGT_T16_CBZ:
            // The i bit (bit 9) becomes offset bit 6, and imm5 (bits 7-3) becomes offset bits 5-1.
            // The offset is unsigned, so CBZ/CBNZ only branch forward, by 0 to 126 bytes past
            // PC+4.
            return pc + 4 + ((((op >> 9) & 1) << 6) | (((op >> 3) & 0x1F) << 1));
        case TGT_T32_B_T3: {
            // The first halfword sits in bits 31-16, so S is bit 26 and imm6 is bits 21-16. J1
            // (bit 13) and J2 (bit 11) come from the second halfword. Note that T3 places J2 above
            // J1 in the offset.
            const u32 s = (op >> 26) & 1, j1 = (op >> 13) & 1, j2 = (op >> 11) & 1;
            const u64 imm = ((u64)s << 20) | ((u64)j2 << 19) | ((u64)j1 << 18) | ((u64)((op >> 16) & 0x3F) << 12) |
                            ((u64)(op & 0x7FF) << 1);
            return pc + 4 + sext(imm, 21);
        }
        case TGT_T32_B_T4:
        case TGT_T32_BLX: {
            const u32 s = (op >> 26) & 1, j1 = (op >> 13) & 1, j2 = (op >> 11) & 1;
            // The T4 and BLX encodings store I1 and I2 as NOT(J XOR S). With S set and both J bits
            // set, I1 and I2 are 1, so the offset stays negative and near.
            const u32 i1 = !(j1 ^ s), i2 = !(j2 ^ s);
            const u64 high = ((u64)s << 24) | ((u64)i1 << 23) | ((u64)i2 << 22) | ((u64)((op >> 16) & 0x3FF) << 12);
            // Example: the halfwords F7FF FFFE (B.W to itself) give S=1, J1=J2=1, so I1=I2=1,
            // imm10 0x3FF and imm11 0x7FE. That is 0x1FFFFFC, sign-extended from 25 bits -4, so
            // the target is pc.
            if (kind == TGT_T32_B_T4) return pc + 4 + sext(high | ((u64)(op & 0x7FF) << 1), 25);
            // BLX switches to A32, so the target must be word aligned. The base is PC+4 rounded
            // down to a multiple of 4, and bit 0 of imm10L is dropped through the 0x7FE mask.
            // Example: pc 0x1002 gives base 0x1004.
            return ((pc + 4) & ~3ULL) + sext(high | ((u64)(op & 0x7FE) << 1), 25);
        }
        case TGT_A64_B26:
            // Example: 0x17FFFFFF has imm26 all ones. Shifted left by 2 and sign-extended from 28
            // bits that is -4, so the target is pc - 4. The range is ±128 MiB.
            return pc + sext((u64)(op & 0x03FFFFFF) << 2, 28);
        case TGT_A64_B19:
            // imm19 words gives a range of ±1 MiB. The same field serves B.cond, BC.cond, CBZ and
            // CBNZ.
            return pc + sext((u64)((op >> 5) & 0x7FFFF) << 2, 21);
        case TGT_A64_B14:
            // imm14 words gives a range of ±32 KiB. The tested bit number in bits 31 and 23-19
            // does not affect the target.
            return pc + sext((u64)((op >> 5) & 0x3FFF) << 2, 16);
        default:
            return 0;
    }
}

}  // namespace

// info is zeroed first, so an instruction no rule matches comes back with no flags and no target,
// only its length. The length depends on the instruction set alone, never on the rule.
void arm_classify(ArmIsa isa, u32 opcode, u64 address, TraceCpuInstructionInfo* info) {
    std::memset(info, 0, sizeof *info);
    const Rule* rule = nullptr;
    switch (isa) {
        case ARM_ISA_A32: {
            info->length = 4;
            rule = match(kA32, opcode);
            // In A32 the condition field is bits 31-28 for every instruction. The conditional flag
            // is therefore set here, independently of the matched rule. Example: 0x0A000000 (BEQ)
            // has cond 0 and gets COND together with the rule's DIR. The same B with cond 0xE gets
            // only DIR.
            const u32 cond = opcode >> 28;
            if (cond != 0xE && cond != 0xF) info->flags |= COND;
            break;
        }
        case ARM_ISA_T16:
            info->length = 2;
            // Only the low halfword is matched, so the caller may pass a value with stray upper
            // bits.
            rule = match(kT16, opcode & 0xFFFF);
            break;
        case ARM_ISA_T32:
            info->length = 4;
            // T32 and A64 conditions come only from the COND bit in the table rows. An instruction
            // in an IT block is not marked conditional here.
            rule = match(kT32, opcode);
            break;
        case ARM_ISA_A64:
            info->length = 4;
            rule = match(kA64, opcode);
            break;
    }
    // With no matching rule the instruction is treated as plain sequential code.
    if (!rule) return;
    info->flags |= rule->flags;
    // address is the instruction's own address. target_of adds the instruction set's PC offset
    // itself.
    if (rule->target != TGT_NONE) info->target = target_of(rule->target, opcode, address);
}
