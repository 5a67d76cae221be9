// Classification of ARM (A32) and Thumb (T32) instructions for trace
// decoding: length, branch kind, direct target, call, return, exception
// return, software interrupt and data transfer.
#pragma once

#include "host/cpu/trace_cpu_abi.h"

enum ArmIsa {
    ARM_ISA_A32 = 0,
    ARM_ISA_T16 = 1,  // a 16-bit Thumb instruction
    ARM_ISA_T32 = 2,  // a 32-bit Thumb instruction, first halfword in bits 31-16
};

// True when the Thumb halfword starts a 32-bit instruction.
inline bool arm_thumb_is_32bit(u32 halfword) {
    return (halfword & 0xE000) == 0xE000 && (halfword & 0x1800) != 0;
}

// Describes one instruction at address: its flags, length and, for direct
// branches, the target.
void arm_classify(ArmIsa isa, u32 opcode, u64 address, TraceCpuInstructionInfo* info);
