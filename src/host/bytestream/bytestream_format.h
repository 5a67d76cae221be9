// The bytestream: the compact encoding of a chunk's TS_Packet records.
//
// A stream is a sequence of records, one opcode byte followed by a payload;
// there is no header (the plug-in declares the format version to the trace
// server). Addresses are written as differences against state that writer
// and reader keep in step, executed instructions as runs that the reader
// re-expands by walking the program's code with the trace-CPU plug-in's
// classification, and times only where they break a linear prediction.
//
// This header holds what writer and reader share: the opcodes, the signed
// variable-length integer (varint), the run header record, the bits of the
// instruction information the format uses and the opcode assembly rule.
#pragma once

#include "base/gen_types.h"
#include "host/cpu/trace_cpu_abi.h"

// Format version declared in the plug-in's capability record.
constexpr u32 TBS_FORMAT_VERSION = 6;

// Record opcodes. 1, 13, 14 and 16 are never written.
enum TBS_Opcode : u8 {
    TBS_OP_DATA = 0,
    TBS_OP_EVENT = 2,
    TBS_OP_STRING_CONT = 3,
    TBS_OP_STRING = 4,
    TBS_OP_PID = 5,
    TBS_OP_EXTENDED_OPCODE = 6,
    TBS_OP_REGVAL = 7,
    TBS_OP_RAW_TRACE = 8,
    TBS_OP_FUNCTION_EVENT = 9,
    TBS_OP_ADDRESS_SYNC = 10,
    TBS_OP_WALLCLOCK_SYNC = 11,
    TBS_OP_PREV_PID = 12,
    TBS_OP_VAR_RUN = 15,
    TBS_OP_INST = 17,
    TBS_OP_SHORT_RUN = 18,
    TBS_OP_ABS_TIMETAG = 19,
    TBS_OP_TIMETAG_DIFF = 20,
    TBS_OP_ABS_TIMETAG_DIFF = 21,
    TBS_OP_REPEAT = 22,
    TBS_OP_CPU_MODE = 23,
    TBS_OP_MASKED_RUN = 24,
    TBS_OP_RECOVERED_AID = 25,
    TBS_OP_DATA_RUN = 26,
    TBS_OP_READ1 = 27,   // Read1..Read8: 27..34 (size = opcode - 26)
    TBS_OP_WRITE1 = 35,  // Write1..Write8: 35..42 (size = opcode - 34)
    TBS_OP_READ_RUN4 = 43,
    TBS_OP_READ_RUN8 = 44,
    TBS_OP_WRITE_RUN4 = 45,
    TBS_OP_WRITE_RUN8 = 46,
    TBS_OP_COUNT = 47,
};

// Run header flag bits.
enum : u8 {
    TBS_RUN_CPU_MODE_MASK = 0x0F,  // the writer's CPU mode of the first instruction
    TBS_RUN_EXECUTED = 0x10,       // the first instruction executed
    TBS_RUN_HAS_CYCLES = 0x80,     // a cycle count follows the address delta
};

// Data access codes of the fixed-access records, and the bit that says the
// value is not known (no value is written).
enum : u8 {
    TBS_ACCESS_READ = 1,
    TBS_ACCESS_WRITE = 2,
    TBS_ACCESS_NO_VALUE = 8,
};

// The format relies on these flag bits of the trace-CPU instruction
// information (host/cpu/trace_cpu_abi.h): TCI_INDIRECT_BRANCH, TCI_DIRECT_BRANCH
// (the target field holds the target), TCI_CALL (the link address follows
// it), TCI_RETURN (executed without TCI_DIRECT_BRANCH: control goes to the
// link address) and TCI_CONDITIONAL (execution is given by a bit of the
// run's condition mask).

// Most condition-mask bits a run carries.
constexpr u32 TBS_MASK_BITS = 64;

// The description of one run header. The writer fills delta, flags, cycles,
// length and mask; the reader also keeps the CPU mode and executed flag of
// the first instruction it expanded from it.
struct TraceBytestreamRun {
    i64 delta;
    u8 flags;
    u8 cpuMode;
    u16 cycles;
    u8 executed;
    u32 length;  // further instructions after the first
    u64 mask;    // bit set: that conditional instruction was not executed

    bool operator==(const TraceBytestreamRun& o) const {
        return delta == o.delta && flags == o.flags && cycles == o.cycles && length == o.length &&
               mask == o.mask;
    }
    bool operator!=(const TraceBytestreamRun& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------
// Varint: a header byte (bit 7 sign, bits 4-6 size class, bits 0-3 the
// magnitude in class 0), then 0, 1, 2, 4 or 8 little-endian magnitude bytes.
// ---------------------------------------------------------------------------

// Longest varint in bytes.
constexpr u32 TBS_VARINT_MAX = 9;

// Bytes the varint of v takes.
u32 tbs_varint_size(i64 v);
// Writes the varint of v at p; returns the position behind it.
u8* tbs_put_varint(u8* p, i64 v);
// Reads a varint from [*p, end): true with *p advanced; false (and *p
// unchanged) when the input ends inside it or its size class is 5 to 7.
bool tbs_get_varint(const u8** p, const u8* end, i64* out);

// Stores the n low bytes of value at p, lowest first; returns p + n.
u8* tbs_put_le(u8* p, u64 value, u32 n);
// Reads n little-endian bytes.
u64 tbs_get_le(const u8* p, u32 n);

// ---------------------------------------------------------------------------
// Opcode assembly: the opcode of an instruction packet from the code bytes
// at its address, by CPU family (cpuMajorType) and CPU mode.
// ---------------------------------------------------------------------------

// Code bytes needed to start assembling: 4 in CPU mode 0, the CPU mode for
// family 4, else 2 (the first halfword decides the length).
u32 tbs_opcode_fetch_size(u32 family, u8 cpuMode);
// Whether an instruction whose first halfword is h is 32 bits long (for CPU
// modes other than 0 and families other than 4).
bool tbs_halfword_is_32bit(u32 family, u8 cpuMode, u16 h);
// Byte order of the second halfword of a 32-bit instruction: true when the
// first halfword is the upper half of the opcode.
inline bool tbs_first_halfword_high(u32 family, bool bigEndian) {
    return family == 24 || family == 10 || bigEndian;
}
