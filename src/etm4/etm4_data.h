// Data trace of the ETMv4 decoder: the data record of an instruction, the
// value-key arithmetic of the data-trace packet parser, and where the
// data-trace operations of TracePluginETM4 live.
//
// ETMv4 data trace arrives on a stream of its own. P1 packets carry data
// addresses, P2 packets carry values; a P1 names its instruction only by a
// P0 key and its value only by a value key (0..63) that the matching P2
// repeats. The parser (etm4_data.cpp) turns packets into P1, P2, data-sync
// and overflow elements of the data queue (etm4_data_elements.cpp builds
// them and keeps the CoreSight timestamp windows around data syncs); the
// correlation (etm4_data_corr.cpp) matches P1 elements to the atoms of the
// instruction queue, collects each instruction's transfers in an etm4_data
// record hung on its atom, fills in the values from the P2 elements and
// outputs the Data packets when the instruction is output.
//
// Owner operations (declared in etm4_plugin.h, data-trace section):
//   decode_data_packet                          etm4_data.cpp
//   alloc/free/free_all_etm4_data               etm4_data_elements.cpp
//   process_p1, process_p2, link_p1_to_p0, discard_p1, find_p0_by_lme,
//   set_last_matched_element, correlate_datasync_*, timestamps_overlap*,
//   data_wait_check, emit_data_packets, explain_data_packets,
//   has_pending/missing_data_values, data_element_incomplete,
//   unlink_data_value(s), trim_pending_numbered_markers, overflow_reset,
//   record_data_side_data_sync                  etm4_data_corr.cpp
// Stream-state operations of the data-trace area: add_p1_element,
// add_p2_element, add_data_sync_element, process_global_timestamp
// (etm4_data_elements.cpp); the queue's atom_data_incomplete and
// release_atom_data (etm4_data_queue.cpp).
#pragma once

#include "base/gen_types.h"

struct JsValue;

// Value slots per record: slot 0 inline, 1..31 in an array made on first use.
constexpr u32 ETM4_DATA_MAX_VALS = 32;
// Value keys of 64 or more are capped to this in P1 Formats 1 and 6.
constexpr u32 ETM4_MAX_VAL_KEY = 63;

// One transfer of an instruction.
struct etm4_data_val {
    u8 p1_set;          // the P1 (address) arrived
    u8 p2_set;          // the P2 (value) arrived, or will never come (p2_not_present)
    u8 value_unknown;
    u8 p2_not_present;  // the P1 said no P2 follows (or its value key was reused)
    u64 p1_serial;
    u64 p2_serial;
    u64 address;        // from the P1
    u64 value;
    u32 val_key;
    u8 size;            // access size, the record's size once filled from the instruction
    u8 probe_captured;  // filled from data words captured by the probe
};

// The data transfers of one instruction, owned by its atom (or by a
// simulated-step element). Records are pooled by the owner
// (alloc_etm4_data / free_etm4_data).
struct etm4_data {
    u8 nelements;             // transfer count of the instruction; 0 while new
    u8 p1_count;              // slots holding a P1
    u8 p2_count;              // slots holding a P2 or whose P2 is not present
    u8 p2_not_present_count;  // slots whose P2 is not present
    u32 inst_key;             // P0 key of the instruction
    u8 load;
    u8 store;
    u8 exclusive;             // store-exclusive or swap: the last transfer is the status word
    u8 size;                  // bytes per transfer
    u64 address;              // address of transfer 0
    u8 big_endian;
    u8 max_index;             // one more than the highest slot in use
    etm4_data_val val0;
    etm4_data_val* more;      // slots 1..31 (31 entries) or null
    etm4_data* next_free;     // free-list link of the owner's pool

    // Slot i (allocating slots 1..31 on first use). An index of 32 or more
    // ends the process.
    etm4_data_val* get_val(u32 i);
    // Slot i when it exists, null otherwise (never allocates).
    const etm4_data_val* peek_val(u32 i) const;
    // Frees the slot array and zero-fills the record.
    void clear();

    // Cookie form (defined with the decoder state cookies): the record as a
    // JSON object, and a zero-filled record loaded from one. (Named apart
    // from the `load` field.)
    JsValue* save_json() const;
    bool load_json(const JsValue* object);
};

// Key arithmetic of the data-trace parser: key k stepped by d (which may
// be negative) modulo `modulus` (0 counts as 1). The step is a true modulo,
// so that going back from 0 lands on the last key whatever the key count
// (a 32-bit wrap-around before the modulo would only be right for key
// counts that are powers of two).
inline u32 etm4_key_step(u32 k, i32 d, u32 modulus) {
    if (modulus == 0) modulus = 1;
    const i64 m = modulus;
    i64 v = (static_cast<i64>(k % modulus) + d) % m;
    if (v < 0) v += m;
    return static_cast<u32>(v);
}

// P0-key step of a P1 Format 1 header code without an explicit P0 key:
// 0 -> -2, 1 -> -1, 2/5/8/14 -> +1, 3/6/9 -> +2, 4/7 -> +3. Any other code
// is an internal error.
i32 p1_1_lhkey_offset_from_code(u32 code);
