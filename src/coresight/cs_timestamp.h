// CoresightTimestampState: turns the timestamps carried by the trace into
// picoseconds, the plug-in's time unit. The timestamps are either the
// CoreSight global timestamp of the ETMv4 trace (source 1) or the probe's own
// clock counts delivered with the frame bytes (source 2). A conversion whose
// result would overflow switches conversion off for the rest of the trace:
// every later conversion returns the last good time until reset(true).
#pragma once

#include "base/gen_types.h"

class TracePlugin;
class TraceConfigItems;

// Timestamp sources.
enum : u32 {
    CS_TS_SOURCE_NONE = 0,
    CS_TS_SOURCE_CORESIGHT = 1,
    CS_TS_SOURCE_PROBE = 2,
};

// Set by muldiv_overflow and the floating-point conversion when a result does
// not fit; convert clears it before it converts. One flag for the process.
extern u8 cs_timestamp_overflow;

struct CoresightTimestampState {
    u32 source;
    u64 tick_numerator;   // time = ticks x numerator / denominator
    u64 tick_denominator;
    u64 local_numerator;  // the core's local timestamp clock
    u64 local_denominator;
    u64 local_to_global_numerator;  // local clock ticks to global clock ticks
    u64 local_to_global_denominator;
    u8 frequency_unset;   // no usable "CoreSight Timestamp Clock Frequency"
    u64 period_numerator;  // "Timestamp Period Numerator"
    u64 period_denominator;  // "Timestamp Period Denominator"
    u8 local_frequency_unset;
    double tick_factor;   // picoseconds per tick (floating-point conversion)
    u8 timestamp_width;   // 48 or 64
    u8 interpolated_bits;
    u64 mask;             // 0 none; else the tick bits kept
    u32 enabled;
    u8 overflowed;
    u64 overflow_ticks;  // the timestamp whose conversion overflowed
    u8 overflow_reported;
    u8 unset_reported;
    u64 last_time;

    // Construction state: no source, 1:1 ratio, nothing overflowed.
    void init();
    // Reads the timestamp items of the plug-in (may set the plug-in's
    // has_timestamps and clear can_decode_in_parallel).
    void configure(TracePlugin* plugin, TraceConfigItems* items);
    // Re-arms the reports; with clear_overflow conversion is switched on again.
    void reset(bool clear_overflow);
    // Ticks to picoseconds; reports an overflow and a missing CoreSight clock
    // frequency once each through plugin (when not null), and tells plugin
    // that its time stopped (TracePlugin::timeStopped) with the overflow's
    // report.
    u64 convert(u64 ticks, TracePlugin* plugin);
    // Marker value to time through the timestamp period.
    u64 ticksToTime(u64 ticks);
    // Local-clock ticks to global-clock ticks (unchanged after an overflow).
    u64 localToGlobal(u64 local_ticks);
    u32 hasTimestamps() const { return enabled; }
    u64 applyMask(u64 ticks) const { return mask != 0 ? ticks & mask : ticks; }

    // Largest "CoreSight Timestamp Interpolated Bits" over the traced cores of
    // the multicore range; 0 when none is traced.
    static u32 maxInterpolatedBits(const TraceConfigItems* items);
    static u64 gcd_u64(u64 a, u64 b);
    // a x b / c with a 128-bit product. When the quotient cannot fit (upper
    // half of the product >= c, which includes c == 0) *overflow is set and
    // the lower half of the product is returned.
    static u64 muldiv_overflow(u64 a, u64 b, u64 c, u8* overflow);
    // ticks x factor, with *overflow set when the product exceeds 64 bits.
    static u64 floatConvert(u64 ticks, double factor, u8* overflow);
};
