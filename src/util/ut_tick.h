// The process's millisecond tick and wall-clock readings.
//
// ut_tick_ms is a free-running millisecond counter held as a signed 32-bit
// number. It wraps; two ticks must only ever be compared through their signed
// 32-bit difference (ut_tick_diff), which is right as long as they lie less
// than 2^31 ms (about 24.8 days) apart.
//
// The tick source can be replaced (ut_set_tick_source) so that tests can drive
// time by hand; the default reads CLOCK_MONOTONIC.
#pragma once

#include "base/gen_types.h"

// Milliseconds of the monotonic clock, truncated to 32 bits.
i32 ut_tick_ms();

// Signed 32-bit difference a - b of two ticks; wrap-safe.
inline i32 ut_tick_diff(i32 a, i32 b) {
    return (i32)((u32)a - (u32)b);
}

// The system time as milliseconds / microseconds since 1 January 1601 UTC.
i64 ut_time_ms();
i64 ut_time_us();

// Replaces the tick source; null restores the monotonic clock. Returns the
// source that was installed before (null when it was the default).
typedef i32 (*ut_tick_source_fn)();
ut_tick_source_fn ut_set_tick_source(ut_tick_source_fn source);

// The default tick source, whatever is installed.
i32 ut_tick_ms_monotonic();
