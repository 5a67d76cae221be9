// Event-logging library internals: the log header layout and the per-thread
// fast path, shared by the library's sources and its tests.
#pragma once

#include <atomic>
#include <cstddef>

#include "base/kitel.h"

namespace kitel {

// The log header; its layout is the dump file format (little-endian).
struct LogHeader {
    u8 format[3];          // 0x12, 2, 'D'
    u8 zero0[13];
    u8* write_pos;         // 16: the handle points here
    u8 busy;               // 24
    u8 zero1[7];
    u8* ring_start;        // 32
    u8* limit;             // 40: ring start + ring size - 16664
    u32 high_word;         // 48: counter high word at the newest record
    u32 thread_id;         // 52
    u8* wrap_end;          // 56: write position at the last wrap, 0 before
    u8 valid;              // 64
    u8 zero2[7];
    u8 dumping;            // 72
    u8 call_site;          // 73
    u8 zero3[6];
    u64 start_time;        // 80: ns since 1970 at the process's first log
    u64 dump_time;         // 88
    u64 start_counter;     // 96
    u64 dump_counter;      // 104
    u64 zero4;             // 112
    char program[4096];    // 120
    u8 zero5[1600];        // 4216
};

inline KITEL_Handle handle_of(LogHeader* h) { return reinterpret_cast<u8*>(h) + 16; }
inline LogHeader* header_of(KITEL_Handle handle) {
    return reinterpret_cast<LogHeader*>(static_cast<u8*>(handle) - 16);
}

// The time-stamp counter (a monotonic nanosecond clock where there is none).
u64 read_counter();

// The calling thread's log, or null when it has none yet.
LogHeader* current_log();
LogHeader* acquire_slow();

// Takes the calling thread's log for writing a record: creates it when
// missing and sets its busy flag. Null when there is no log or the log is
// busy (a nested write on the same thread, e.g. from a signal handler).
inline LogHeader* acquire() {
    LogHeader* h = current_log();
    if (!h) return acquire_slow();
    if (h->busy) return nullptr;
    h->busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return h;
}

u64 start_time_ns();
u8 call_site_flag();
void set_call_site_flag();

}  // namespace kitel
