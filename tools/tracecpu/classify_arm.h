// Classification of ARM instructions (A32, T32 and A64) for trace decoding:
// length, branch kind, direct target, call, return, exception return,
// software interrupt, data transfer and whether the instruction may fail a
// condition.
#pragma once

#include "host/cpu/trace_cpu_abi.h"

enum ArmIsa {
    ARM_ISA_A32 = 0,
    ARM_ISA_T16 = 1,  // a 16-bit Thumb instruction
    ARM_ISA_T32 = 2,  // a 32-bit Thumb instruction, first halfword in bits 31-16
    ARM_ISA_A64 = 3,  // an AArch64 instruction
};

// True when the Thumb halfword starts a 32-bit instruction.
inline bool arm_thumb_is_32bit(u32 halfword) {
    return (halfword & 0xE000) == 0xE000 && (halfword & 0x1800) != 0;
}

// Describes one instruction of the given instruction set at address: its
// flags, length and, for direct branches, the target. Returns are the
// architecture's: a return through the link register (BX LR, MOV PC, LR,
// A64 RET), a load of the PC from the stack (POP and LDM SP with the PC, LDR
// PC, [SP], #imm) and every return from an exception (which also carries
// TCI_EXCEPTION_RETURN). Other loads of the PC (jump tables) are not.
void arm_classify(ArmIsa isa, u32 opcode, u64 address, TraceCpuInstructionInfo* info);
