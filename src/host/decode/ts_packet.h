// TS_Packet: the 32-byte output record of every decoder.
//
// The record is a shared-memory format read by the trace server: little-endian,
// every offset and width below is fixed. Bytes 2..7 and the bytes a kind does
// not use are ignored by consumers; the emitters write them as zero.
//
//   0   type            packet kind (TS_PKT_*)
//   1   reconstructed   1 in Inst/Data packets synthesised by reconstruction
//   8   address         target address (Inst, Data, FunctionEvent, AddressSync)
//   16  u               kind-specific part, 16 bytes
#pragma once

#include <cstddef>

#include "base/gen_types.h"

// Packet kinds (values of TS_Packet::type). 7 is never produced.
enum : u8 {
    TS_PKT_INST = 0,
    TS_PKT_DATA = 1,
    TS_PKT_EVENT = 2,
    TS_PKT_STRING_CONT = 3,
    TS_PKT_STRING = 4,
    TS_PKT_PID = 5,
    TS_PKT_EXTENDED_OPCODE = 6,
    TS_PKT_REGVAL = 8,
    TS_PKT_RAW_TRACE = 9,
    TS_PKT_FUNCTION_EVENT = 10,
    TS_PKT_ADDRESS_SYNC = 11,
    TS_PKT_WALLCLOCK_SYNC = 12,
    TS_PKT_PREV_PID = 13,
};

// The value that stands for "no timestamp" throughout packet and marker code.
constexpr u64 TS_NO_TIMESTAMP = ~0ULL;

// Data access code bit: the value of the access is not known.
constexpr u8 TS_DATA_ACCESS_VALUE_UNKNOWN = 8;

// RawTracePacket size byte: bits 0-2 the byte count, bit 6 first piece of a
// text, bit 7 the text's mark.
constexpr u8 TS_RAW_SIZE_MASK = 7;
constexpr u8 TS_RAW_FIRST_PIECE = 64;
constexpr u8 TS_RAW_MARK = 128;

// Bytes per String/StringContinuation piece, ExtendedOpcode payload and
// RawTracePacket payload.
constexpr u32 TS_STRING_PIECE = 16;
constexpr u32 TS_EXTENDED_OPCODE_MAX = 12;
constexpr u32 TS_RAW_TRACE_MAX = 7;

struct TS_Packet {
    u8 type;
    u8 reconstructed;
    u8 unused[6];
    u64 address;
    union {
        struct {
            u64 timetag;
            u32 opcode;
            // The instruction set as the decoder's size code gives it: 1 for
            // every Thumb instruction (2 or 4 bytes; a 4-byte one has its
            // first halfword in opcode's high 16 bits, which are 0 for a
            // 2-byte one), 0 for A32 and A64. On a CPU with variable-length
            // instructions, the length code (1, 2, 3; 0 or 4 for a word).
            u8 is16bit;
            u8 executed;  // 1 executed, 0 condition failed
            u16 cycles;
        } instr;
        struct {
            u64 value;
            u8 access;  // decoder's access code; TS_DATA_ACCESS_VALUE_UNKNOWN = value not known
            u8 size;    // bytes, 1..8
            u8 uncorrelated;
            u8 unused[5];
        } data;
        u32 event;
        u8 rawdata[16];  // String/StringContinuation: NUL padded, unterminated when full
        struct {
            u64 tid;
            u64 aid;
        } pid;
        struct {
            u32 num_bytes;  // 1..12
            u8 data[12];
        } extended_opcode;
        struct {
            u64 value;
            u32 regnum;
            u8 size;
            u8 access;
            u8 unused[2];
        } regval;
        struct {
            u64 timetag;  // timestamp plus one; 0 = no time
            u8 size;      // TS_RAW_* bits
            u8 data[7];
        } raw_trace_packet;
        struct {
            u32 type;
            u32 unused;
            u64 timetag;
        } fn_event;
        struct {
            u64 timetag;
        } addr_sync;
        struct {
            u64 timetag;
            // One little-endian word: seconds in bits 0-39, the 24-bit
            // sub-second count in bits 40-63.
            u64 seconds : 40;
            u64 microseconds : 24;
        } clock_sync;
    } u;
};

static_assert(sizeof(TS_Packet) == 32, "TS_Packet is a 32-byte shared-memory record");
static_assert(offsetof(TS_Packet, type) == 0);
static_assert(offsetof(TS_Packet, reconstructed) == 1);
static_assert(offsetof(TS_Packet, address) == 8);
static_assert(offsetof(TS_Packet, u) == 16);
static_assert(offsetof(TS_Packet, u.instr.timetag) == 16);
static_assert(offsetof(TS_Packet, u.instr.opcode) == 24);
static_assert(offsetof(TS_Packet, u.instr.is16bit) == 28);
static_assert(offsetof(TS_Packet, u.instr.executed) == 29);
static_assert(offsetof(TS_Packet, u.instr.cycles) == 30);
static_assert(offsetof(TS_Packet, u.data.value) == 16);
static_assert(offsetof(TS_Packet, u.data.access) == 24);
static_assert(offsetof(TS_Packet, u.data.size) == 25);
static_assert(offsetof(TS_Packet, u.data.uncorrelated) == 26);
static_assert(offsetof(TS_Packet, u.event) == 16);
static_assert(offsetof(TS_Packet, u.rawdata) == 16);
static_assert(offsetof(TS_Packet, u.pid.tid) == 16);
static_assert(offsetof(TS_Packet, u.pid.aid) == 24);
static_assert(offsetof(TS_Packet, u.extended_opcode.num_bytes) == 16);
static_assert(offsetof(TS_Packet, u.extended_opcode.data) == 20);
static_assert(offsetof(TS_Packet, u.regval.value) == 16);
static_assert(offsetof(TS_Packet, u.regval.regnum) == 24);
static_assert(offsetof(TS_Packet, u.regval.size) == 28);
static_assert(offsetof(TS_Packet, u.regval.access) == 29);
static_assert(offsetof(TS_Packet, u.raw_trace_packet.timetag) == 16);
static_assert(offsetof(TS_Packet, u.raw_trace_packet.size) == 24);
static_assert(offsetof(TS_Packet, u.raw_trace_packet.data) == 25);
static_assert(offsetof(TS_Packet, u.fn_event.type) == 16);
static_assert(offsetof(TS_Packet, u.fn_event.timetag) == 24);
static_assert(offsetof(TS_Packet, u.addr_sync.timetag) == 16);
static_assert(offsetof(TS_Packet, u.clock_sync.timetag) == 16);

// Size of a record in the packed form (64-bit fields on 4-byte boundaries).
constexpr u32 TS_PACKET_PACKED_SIZE = 28;

// True for the kinds that carry a timestamp: Inst, RawTracePacket,
// FunctionEvent, AddressSync and WallClockSync.
bool TS_Packet_has_timestamp(const TS_Packet* packet);

// The packet's timestamp (a RawTracePacket's stored value minus one, 0 when
// it has none); TS_NO_TIMESTAMP for kinds without a timestamp.
u64 TS_Packet_get_timestamp(const TS_Packet* packet);

// Address of the stored time word: offset 24 for FunctionEvent, else 16.
u64* TS_Packet_get_timestamp_ptr(TS_Packet* packet);

// Packed form: converts count records in place to 28-byte records (bytes 4-7
// left out; in FunctionEvent records also bytes 20-23, four zero bytes closing
// the record instead).
void TS_Packet_pack(TS_Packet* packets, u32 count);
// Converts count packed records back; re-inserted bytes are zero.
void TS_Packet_unpack(const void* packed, u32 count, TS_Packet* out);
// The same into a new zeroed array (release with gen_delete_array).
TS_Packet* TS_Packet_unpack_new(const void* packed, u32 count);
