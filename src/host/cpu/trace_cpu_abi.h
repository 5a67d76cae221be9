// The binary interface between the plug-in process and a trace-CPU library:
// the library's one exported function, the table of eleven entry points it
// fills, the table of thirteen host callbacks it receives, and the 16-byte
// instruction description it writes.
//
// A trace-CPU library knows one processor family. The host hands it
// instruction records (TS_Packet of kind Inst: address, opcode, size code,
// executed) and reads back what the instruction does; during reconstruction
// the library reads and writes the host's register and memory model through
// the callbacks. Everything runs on the decoding thread; callbacks are made
// only inside the host's calls into the library.
//
// This header is shared with the libraries themselves (tools/tracecpu) and
// depends on nothing but the record layouts.
#pragma once

#include <cstdarg>

#include "base/gen_types.h"
#include "host/decode/decode_records.h"
#include "host/decode/ts_packet.h"

// What the library says about one instruction (little-endian, 16 bytes).
struct TraceCpuInstructionInfo {
    u64 target;    // direct branch target (flag TCI_DIRECT_BRANCH)
    u16 flags;     // TCI_* bits
    u8 reserved;   // not read by the host
    u8 length;     // instruction length in bytes; 0 when it could not be decoded
    u8 reserved2[4];
};
static_assert(sizeof(TraceCpuInstructionInfo) == 16, "the instruction information is a 16-byte record");

// Flag bits of TraceCpuInstructionInfo::flags. Each bit has this one name;
// the libraries set them and the decoders and the bytestream read them.
// Bits 2 and 4 are not used.
enum : u16 {
    TCI_TARGET_THUMB = 1u << 0,       // the direct target runs in Thumb state
    TCI_TRANSFERS_DATA = 1u << 1,     // loads from or stores to memory
    TCI_BRANCH = 1u << 3,             // changes the flow (library detail)
    TCI_INDIRECT_BRANCH = 1u << 5,    // the target is not in the instruction
    TCI_DIRECT_BRANCH = 1u << 6,      // target holds the destination
    TCI_CALL = 1u << 7,               // links: the return address is pushed
    TCI_RETURN = 1u << 8,             // a return: to the link address (BX LR, POP {..PC}, RET) or from an exception
    TCI_CONDITIONAL = 1u << 9,        // may fail its condition: execution is not implied by the flow
    TCI_EXCEPTION_RETURN = 1u << 10,  // returns from an exception
    TCI_SOFTWARE_INTERRUPT = 1u << 11,
};

// Execution decision of entry point 3.
enum : int {
    TCI_NOT_EXECUTED = 0,
    TCI_EXECUTED = 1,
    TCI_UNDECIDABLE = 2,
};

extern "C" {

// ---------------------------------------------------------------------------
// Entry points of the library (filled by initTraceCpuPlugin). Entry 0 takes
// the JSON-RPC request text only; the others take the session id first. A
// null entry means the library does not offer the operation.
// ---------------------------------------------------------------------------

// 0: answers a JSON-RPC 2.0 request ("Setup", "Configure", "Reset",
// "EndSession"); the reply text belongs to the library and stays valid until
// its next call.
typedef const char* (*TraceCpuRpcFn)(const char* request);
// 1: describes the instruction record into *info.
typedef void (*TraceCpuDescribeFn)(i64 session, const TS_Packet* inst, TraceCpuInstructionInfo* info);
// 2: a library-defined query over two values.
typedef bool (*TraceCpuQuery2Fn)(i64 session, u64 a, u64 b);
// 3: whether the instruction passes its condition with the registers known:
// TCI_NOT_EXECUTED, TCI_EXECUTED or TCI_UNDECIDABLE.
typedef int (*TraceCpuDecideFn)(i64 session, u64 packet_index, const TS_Packet* inst);
// 4: the destination of an indirect branch from the registers and memory
// known; has_data says whether data records were traced with it. False when
// it cannot be computed.
typedef bool (*TraceCpuIndirectTargetFn)(i64 session, u64 packet_index, const TS_Packet* inst, bool has_data,
                                         u64* next_pc, u8* thumb);
// 5: writes the data accesses of the instruction records[0] after it
// (records[1..room]); returns how many. The last argument is reserved (0).
typedef u8 (*TraceCpuReconstructDataFn)(i64 session, u64 packet_index, TS_Packet* records, int room, int flags);
// 6: applies an executed instruction and its data records (or null and 0)
// to the model; false makes the host forget every register.
typedef bool (*TraceCpuExecuteFn)(i64 session, u64 packet_index, const TS_Packet* inst, const TS_Packet* data,
                                  int count);
// 7: an Event record; true when the library handled it.
typedef bool (*TraceCpuEventFn)(i64 session, u64 packet_index, const TS_Packet* event);
// 8, 9, 10: an instruction at a system-call address; advancing the PC past an
// instruction; an instruction that failed its condition.
typedef void (*TraceCpuInstFn)(i64 session, u64 packet_index, const TS_Packet* inst);

struct TraceCpuEntryPoints {
    TraceCpuRpcFn rpc;                               // 0
    TraceCpuDescribeFn describe;                     // 1
    TraceCpuQuery2Fn query2;                         // 2
    TraceCpuDecideFn decide;                         // 3
    TraceCpuIndirectTargetFn indirect_target;        // 4
    TraceCpuReconstructDataFn reconstruct_data;      // 5
    TraceCpuExecuteFn execute;                       // 6
    TraceCpuEventFn event;                           // 7
    TraceCpuInstFn special_address;                  // 8
    TraceCpuInstFn advance_pc;                       // 9
    TraceCpuInstFn not_executed;                     // 10
};
static_assert(sizeof(TraceCpuEntryPoints) == 11 * sizeof(void*), "eleven entry points");

// ---------------------------------------------------------------------------
// Host callbacks. Word 0 is the host's message output routine; the others
// take the ClientID that the Configure request carried.
// ---------------------------------------------------------------------------

typedef void (*TraceCpuMessageFn)(u32 code, const char* format, va_list args);
typedef bool (*TraceCpuReadCodeFn)(i64 client, u64 address, i32 size, u8* out);
typedef u8 (*TraceCpuGetRegFn)(i64 client, u64 packet_index, u32 reg, u64* value);
typedef void (*TraceCpuSetRegFn)(i64 client, u64 packet_index, u32 reg, u64 value);
typedef void (*TraceCpuForgetRegFn)(i64 client, u64 packet_index, u32 reg);
typedef void (*TraceCpuSetRegPartFn)(i64 client, u64 packet_index, u32 reg, u64 value, u8 mask);
typedef void (*TraceCpuForgetRegPartFn)(i64 client, u64 packet_index, u32 reg, u8 mask);
typedef void (*TraceCpuDataTransferFn)(i64 client, i32 reg, const TS_Packet* data, u8 sign_extend,
                                       u8 register_involved, u8 low_half);
typedef bool (*TraceCpuReadDataFn)(i64 client, u64 packet_index, u64 address, u8 size, u64* value);
typedef void (*TraceCpuForgetMemoryFn)(i64 client);
typedef int (*TraceCpuReservedFn)(i64 client);

struct TraceCpuHostCallbacks {
    TraceCpuMessageFn message;                   // 0
    TraceCpuReadCodeFn read_code;                // 1
    TraceCpuGetRegFn get_register;               // 2: the valid mask; value 0 when nothing is known
    TraceCpuSetRegFn set_register;               // 3
    TraceCpuSetRegFn set_register_if_newer;      // 4
    TraceCpuForgetRegFn forget_register;         // 5
    TraceCpuSetRegPartFn set_register_part;      // 6: mask 0x0F low half, 0xFF whole
    TraceCpuSetRegPartFn set_register_if_newer_and_full;  // 7
    TraceCpuForgetRegPartFn forget_register_part;  // 8: mask 0x0F low half, else whole
    TraceCpuDataTransferFn apply_data_transfer;  // 9
    TraceCpuReadDataFn read_data;                // 10
    TraceCpuForgetMemoryFn forget_memory;        // 11
    TraceCpuReservedFn reserved;                 // 12: always 0
};
static_assert(sizeof(TraceCpuHostCallbacks) == 13 * sizeof(void*), "thirteen host callbacks");

// The library's one export. path is the library's own path; the tables
// belong to the host and outlive the session. Returns the session id, 0 on
// failure.
typedef i64 (*TraceCpuInitFn)(const char* path, const TraceCpuType* cpu_type, const TraceCpuHostCallbacks* host,
                              TraceCpuEntryPoints* entries);

}  // extern "C"

// The name of that export.
constexpr const char* TRACE_CPU_INIT_NAME = "initTraceCpuPlugin";
