// Decoded instructions of the ETMv4 decoder: the record that instruction
// fetch and classification produce, the decoded-instruction cache that lets
// the program-flow walk replay a run of instructions without fetching or
// classifying them again, and the plain instruction and condition tests
// that the walk and the conditional-instruction trace share.
//
// Where the operations live:
//   fetch, classification, cache          etm4_inst.cpp
//   program-flow walk, instruction output  etm4_flow.cpp
//   conditional annotation, IT-block state etm4_cond.cpp
#pragma once

#include <cstddef>

#include "base/gen_types.h"

// Instruction sets of the decoder's program counter.
enum : u32 {
    ETM4_IS_ARM = 0,
    ETM4_IS_THUMB = 1,
    ETM4_IS_AARCH64 = 2,
};

// Kind of a decoded instruction: what it is for the trace.
enum : u8 {
    ETM4_INST_PLAIN = 0,         // not a P0 instruction
    ETM4_INST_DIRECT = 1,        // direct branch
    ETM4_INST_INDIRECT = 2,      // indirect branch
    ETM4_INST_DATA = 3,          // load or store that is a P0 instruction while data is traced
    ETM4_INST_BARRIER = 4,       // instruction synchronisation barrier
};

// Transfer kinds of the data-transfer classification.
enum : u8 {
    ETM4_XFER_NONE = 0,
    ETM4_XFER_LOAD = 1,
    ETM4_XFER_STORE = 2,
    ETM4_XFER_LOAD_STORE = 3,
    ETM4_XFER_CP_TO_CORE = 5,
    ETM4_XFER_CORE_TO_CP = 6,
};

// One decoded instruction.
struct ETM4DecodedInst {
    u64 target;          // direct-branch target; otherwise the next instruction's address
    u32 target_is;       // instruction set at the target
    u32 opcode;          // 32-bit Thumb: first halfword << 16 | second
    u8 size;             // 2 or 4
    u8 kind;             // ETM4_INST_*
    u8 load;
    u8 store;
    u8 transfer_count;   // 0 to 32
    u8 access_size;      // bytes per transfer (1, 2, 4; 0 unknown)
    u8 exclusive;        // store-exclusive or swap
    u8 conditional;      // filled by the conditional annotation
    u8 cond_code;
    u8 traced_conditional;
    u8 sets_flags;
    u8 class_conditional;  // the trace-CPU library says it is conditional
    u8 link;               // branch with link
    u8 exception_return;   // ERET or RFE
};

// Result of the data-transfer classification.
struct ETM4TransferClass {
    u32 count;
    u8 kind;   // ETM4_XFER_*
    u8 size;
};

ETM4TransferClass classify_thumb_data_transfer(u32 opcode);
ETM4TransferClass classify_arm_data_transfer(u32 opcode);
// A64 loads and stores as data trace carries them: transfers of at most 8
// bytes, a 16-byte register being two (size 0 when the element size is not
// in the opcode).
ETM4TransferClass classify_a64_data_transfer(u32 opcode);
bool is_store_exclusive(bool thumb, u32 opcode);
bool is_a64_store_exclusive(u32 opcode);
u32 count_bits(u32 value);
// Whether the instruction writes the condition flags; it_count is the IT
// count of the current frame (16-bit Thumb forms set the flags only
// outside an IT block).
bool instruction_sets_flags(u32 opcode, bool thumb, u8 it_count);

// Instruction tests used by the program-flow walk.
bool is_wfi(u32 opcode, u32 is);
bool is_svc_hvc_smc(u32 opcode, u32 is);
bool is_hvc(u32 opcode, u32 is);
// A 16-bit Thumb IT instruction.
inline bool is_it_instruction(u32 opcode) { return (opcode & 0xFF00) == 0xBF00 && (opcode & 0xF) != 0; }

// Condition codes against the known APSR flags (high nibble: which of
// N, Z, C, V are known; low nibble: their values).
u8 flags_needed_for_condition_mask(u8 condition);  // 0 for 14 and above
bool conditions_known(u8 state, u8 condition);
bool condition_passed(u8 state, u8 condition);

// ---------------------------------------------------------------------------
// Decoded-instruction cache
// ---------------------------------------------------------------------------

struct ETM4InstCacheSlot {
    u8 valid;         // 1 for the first slot of a run
    u32 hash_key;
    u64 aid_key;      // address space of the run
    u64 run_start;
    u32 hits;
    u64 address;      // every slot: its instruction
    u32 is;
    ETM4DecodedInst inst;
};

struct ETM4InstCache final {
    static constexpr u32 kSlots = 0x20001;  // slot 0 is never used
    static constexpr u32 kHash = 0x20000;

    ETM4InstCacheSlot slots[kSlots];
    u32 hash[kHash];  // slot of the run starting at an address, 0 none
    u32 next_slot;
    u32 used;      // slots [1, used) have been written since the last clear; the rest are zero
    u32 last_run;  // start slot of the newest run, 0 when it was forgotten

    // The cache is a zeroed page block whose pages take memory as slots and
    // hash entries are first written, so a short decode costs little of its
    // 11 MB, and all of it goes back to the system with the cache.
    static void* operator new(size_t size);
    static void operator delete(void* block);

    static u32 hash_of(u64 address) { return u32(address >> 1) & (kHash - 1); }
    static u32 following(u32 slot) { return slot >= kSlots - 1 ? 1 : slot + 1; }

    void clear();
    // Run-start slot of the run at address, read in instruction set is, in
    // address space aid; 0 none. The same bytes are other instructions in
    // another instruction set: a run is only ever replayed in its own.
    u32 lookup(u64 address, u32 is, u64 aid) const;
    // Starts a run at the next slot with its first instruction; returns
    // the run-start slot.
    u32 start_run(u64 aid, u64 address, u32 is, const ETM4DecodedInst& inst);
    // Appends the next instruction of the run whose start slot is given;
    // false (nothing stored) when that slot no longer holds the run.
    bool append(u32 start_slot, u64 run_start, u64 address, u32 is, const ETM4DecodedInst& inst);
    // Drops the hash entry of the run starting at address in instruction
    // set is; the newest run also gives its slots back to the next run, so
    // that a walk cut short over and over (a full output, another
    // AddressSpace) does not move the cache on through all its memory.
    void forget(u64 address, u32 is);

private:
    // Before a slot is overwritten: unindex the run that started there.
    void release_slot(u32 slot);
};

// Allocates a cleared cache (about 11 MB of address space, given memory as
// it is used); released with delete.
ETM4InstCache* etm4_new_inst_cache();
