// The register and memory model of reconstruction: what the trace-CPU
// library knows of the traced processor's registers and of the memory the
// program touched while the host replays code it has no trace for.
//
// Registers are records with a per-byte validity mask and the packet index
// of their last change. Memory is a bounded list of 4 KiB pages with a
// validity bit per byte. Checkpoints record every change made while they are
// active so that an attempted replay can be undone and redone.
#pragma once

#include "base/gen_types.h"

class TracePluginCpu;
struct TraceReconstructionCheckpoint;

// The packet index that stands for "no packet"; setIfNewer ignores it.
constexpr u64 TRACE_NO_PACKET = ~0ULL;

// ---------------------------------------------------------------------------
// Registers

struct TraceRegisterRecord {
    u64 value;   // the known value (0 when nothing is known)
    u64 stamp;   // packet index of the last change; 0 after a reset or an undo
    u8 valid;    // bit n: byte n of value is known
    // The bridge's current-checkpoint slot, or null for registers that no
    // description names (their changes are never recorded).
    TraceReconstructionCheckpoint** recorder;
    i32 index;   // slot in a checkpoint's saved registers

    void setValue(u64 v, u64 st);
    void setLow32(u64 v, u64 st);
    void forget(u64 st);
    void forgetLow32(u64 st);
    void setIfNewer(u64 v, u64 st);
    void setIfNewerAndFull(u64 v, u8 mask, u64 st);
    // The valid mask; *out the value when any byte is valid, else 0.
    u8 getValue(u64* out) const;

private:
    void record(u64 new_value, u8 new_valid);
};

// ---------------------------------------------------------------------------
// Memory

constexpr u32 TRACE_MEM_PAGE_SIZE = 4096;
constexpr i32 TRACE_MEM_MAX_PAGES = 20000;

struct TraceMemPage {
    u8 data[TRACE_MEM_PAGE_SIZE];
    u8 valid[TRACE_MEM_PAGE_SIZE / 8];  // bit k of byte j covers data[8j + k]
    u64 base;                           // multiple of 4096
    TraceMemPage* next;                 // towards the back
    TraceMemPage* prev;                 // towards the front
};

// A doubly linked list of pages, front to back.
struct TracePageList {
    TraceMemPage* front;
    TraceMemPage* back;
    i32 count;

    void freeAll();
    // Takes other's pages; other is left empty.
    void take(TracePageList* other);
};

// One recorded change of memory bytes (newest first in a checkpoint).
struct TraceMemChange {
    u64 address;
    u8 size;          // 1 to 8
    u8 old_bytes[8];
    u8 old_bits;      // validity bits of the bytes before the change
    u8 new_bytes[8];
    u8 new_bits;      // 0xFF for a write, 0 for a forget
    TraceMemChange* next;
};

// Clearing the image while a recorder is set hands the whole page list to
// the recorder (its image before) and detaches the recorder: later changes
// belong to the new image, which an undo keeps as the recorder's image after.
struct TraceMemoryImage {
    TraceReconstructionCheckpoint* recorder;  // records changes, or null
    TracePageList pages;

    TraceMemPage* findPage(u64 base);
    TraceMemPage* newPage(u64 base);
    bool readMemory(u64 address, u8* out, u32 size);
    void writeMemory(u64 address, const u8* bytes, u32 size);
    void forgetMemory(u64 address, u32 size);
    void clearMemory();
    // Writes size bytes and replaces their validity bits (bit i of bits for
    // byte i), without recording; makes the page when needed.
    void applyBytes(u64 address, const u8* bytes, u32 size, u8 bits);
};

// ---------------------------------------------------------------------------
// Checkpoints

struct TraceSavedRegister {
    u8 saved;
    u64 old_value;
    u8 old_valid;
    u64 new_value;
    u8 new_valid;
};

struct TraceReconstructionCheckpoint {
    TracePluginCpu* owner;
    TraceSavedRegister* saved;   // one per register description
    i32 saved_count;
    TraceMemChange* changes;     // newest first
    TracePageList image_before;  // the image as it was when it was cleared
    TracePageList image_after;   // the image as it was when this was undone after a clear
    u8 image_cleared;
    u8 context_changed;
    u64 aid_before;
    u64 aid_after;
    TraceReconstructionCheckpoint* inner;  // owned nested checkpoint, or null

    static TraceReconstructionCheckpoint* create(TracePluginCpu* owner);
    // Frees everything, the inner checkpoint included.
    void release();
    void undo();
    void redo();
};
