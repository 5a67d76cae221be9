/*
 * Supplies the millisecond tick and the wall-clock times. ut_tick_ms reads an atomically swappable
 * source or, when none is set, monotonic milliseconds cut to 32 bits. The wall times shift
 * realtime seconds to the 1601 origin.
 */
#include "util/ut_tick.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<ut_tick_source_fn> tick_source{nullptr};

// Seconds from 1 January 1601 to 1 January 1970.
constexpr i64 kEpochOffsetSeconds = 11644473600LL;

}  // namespace

i32 ut_tick_ms_monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    u64 ms = (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
    // Only the low 32 bits are kept, which makes the tick wrap.
    return (i32)(u32)ms;
}

i32 ut_tick_ms() {
    ut_tick_source_fn source = tick_source.load(std::memory_order_relaxed);
    return source ? source() : ut_tick_ms_monotonic();
}

ut_tick_source_fn ut_set_tick_source(ut_tick_source_fn source) {
    return tick_source.exchange(source);
}

i64 ut_time_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((i64)ts.tv_sec + kEpochOffsetSeconds) * 1000000LL + (i64)ts.tv_nsec / 1000;
}

i64 ut_time_ms() {
    return ut_time_us() / 1000;
}
