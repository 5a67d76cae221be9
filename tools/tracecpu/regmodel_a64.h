// The register and memory model of an AArch64 core for reconstruction: the
// library follows the traced A64 instructions through the host's register
// and memory model (the host callbacks), keeping the register values that
// the trace determines and forgetting what it cannot know, so that it can
// work out the data accesses that were not traced, the outcome of
// conditional branches and the targets of indirect ones.
//
// Register numbers of the model (the "Registers" of the Configure reply for
// an A64 core): X0-X30 are 0-30, SP 31, PC 32, NZCV 33 (the flags in bits
// 31-28, as in the architecture's NZCV register).
#pragma once

#include <string>

#include "host/cpu/trace_cpu_abi.h"

namespace a64model {

constexpr int kSP = 31;
constexpr int kPC = 32;
constexpr int kNZCV = 33;

// The host's side of one session.
struct Host {
    const TraceCpuHostCallbacks* cb = nullptr;
    i64 client = 0;
    bool big_endian = false;  // data byte order
};

// The "Registers" array of the Configure reply, as JSON text.
std::string registersJson();

// Entry point 3: TCI_EXECUTED, TCI_NOT_EXECUTED or TCI_UNDECIDABLE.
int decide(const Host& h, u64 index, const TS_Packet* inst);
// Entry point 4: the destination of BR, BLR or RET from a known register.
bool indirectTarget(const Host& h, u64 index, const TS_Packet* inst, u64* next_pc, u8* thumb);
// Entry point 5: the data accesses of records[0] whose addresses are known,
// written to records[1..room]; how many.
u8 reconstructData(const Host& h, u64 index, TS_Packet* records, int room);
// Entry point 6: applies an executed instruction and its data records to
// the model. False when the instruction is not understood (the host then
// forgets every register).
bool execute(const Host& h, u64 index, const TS_Packet* inst, const TS_Packet* data, int count);
// Entry point 10: an instruction that was not executed (changes nothing).
void notExecuted(const Host& h, u64 index, const TS_Packet* inst);

}  // namespace a64model
