// CoreSight timestamp state: configuration from the trace items and the
// conversion of timestamp ticks to picoseconds by a reduced integer ratio.
#include "coresight/cs_timestamp.h"

#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "host/model/config_items.h"
#include "host/plugin/trace_plugin.h"

GSWITCH_DECLARE(TracePluginCoresightTimestampError, 1);

u8 cs_timestamp_overflow = 0;

namespace {

constexpr u64 PICOS_PER_SECOND = 1000000000000ull;
// Converted times above this are treated as an overflow.
constexpr u64 TIME_LIMIT = ~0ull - ((1ull << 40) - 1);
// The multicore range examined for interpolated bits is limited so that item
// values from outside cannot make the scan run for ever.
constexpr u64 MAX_CORES_SCANNED = 1024;

using u128 = unsigned __int128;

u128 gcd_u128(u128 a, u128 b) {
    while (b != 0) {
        u128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Reduces num/den and stores it; a ratio that still does not fit 64 bits is
// scaled down (keeping about 63 significant bits of both terms).
void store_ratio(u128 num, u128 den, u64* out_num, u64* out_den) {
    u128 g = gcd_u128(num, den);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    while ((num >> 64) != 0 || (den >> 64) != 0) {
        num >>= 1;
        den >>= 1;
    }
    if (den == 0) den = 1;
    if (num == 0) num = 1;
    *out_num = u64(num);
    *out_den = u64(den);
}

// Parses a frequency item's text; 0 when it is missing, malformed, overflows
// or is 0.
u64 parse_frequency(const char* text) {
    if (text == nullptr || *text == 0) return 0;
    u64 hz = 0;
    bool overflow = false;
    if (!TraceConfigItems_ParseFrequency(text, &hz, &overflow) || overflow) return 0;
    return hz;
}

}  // namespace

void CoresightTimestampState::init() {
    source = CS_TS_SOURCE_NONE;
    enabled = 0;
    overflowed = 0;
    overflow_ticks = 0;
    last_time = 0;
    tick_numerator = 1;
    tick_denominator = 1;
    frequency_unset = 1;
    tick_factor = 1.0;
}

void CoresightTimestampState::configure(TracePlugin* plugin, TraceConfigItems* items) {
    // 100 MHz until a frequency is known.
    enabled = 0;
    source = CS_TS_SOURCE_NONE;
    tick_numerator = 10000;
    tick_denominator = 1;
    local_numerator = 10000;
    local_denominator = 1;
    local_to_global_numerator = 1;
    local_to_global_denominator = 1;
    tick_factor = 10000.0;
    frequency_unset = 1;
    local_frequency_unset = 1;
    mask = 0;
    interpolated_bits = 0;

    period_numerator = items->getNum(TCN_TIMESTAMP_PERIOD_NUMERATOR);
    period_denominator = items->getNum(TCN_TIMESTAMP_PERIOD_DENOMINATOR);
    // A missing or zero period would turn every probe time into an overflow
    // (and every marker into 0): probe ticks are then taken as they are.
    if (period_numerator == 0 || period_denominator == 0) {
        period_numerator = 1;
        period_denominator = 1;
    }

    i32 choice;
    if (items->find(TCN_TIMESTAMPS_SOURCE) == nullptr)
        choice = plugin->plugin_info.has_timestamps ? TS_SOURCE_PROBE : TS_SOURCE_NONE;
    else
        choice = items->getChoiceInt(TCN_TIMESTAMPS_SOURCE);

    const i32 core = plugin->init_data.core_num;
    if (choice == TS_SOURCE_CORESIGHT) {
        plugin->plugin_info.has_timestamps = 1;
        source = CS_TS_SOURCE_CORESIGHT;
        enabled = 1;
        timestamp_width = items->getCoreNum(TCN_ETM4_TRCIDR0_TSSIZE, core) == 8 ? 64 : 48;

        if (items->getBool(TCN_PER_CORE_INTERPOLATED_TIMESTAMPS)) {
            const u64 bits = items->getCoreNum(TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS, core);
            interpolated_bits = u8(bits > 63 ? 63 : bits);
            const u32 max = maxInterpolatedBits(items);
            if (interpolated_bits < max) {
                const u32 dropped = max - interpolated_bits;
                const u32 kept = dropped < timestamp_width ? timestamp_width - dropped : 0;
                mask = kept == 0 ? 0 : (kept >= 64 ? ~0ull : (1ull << kept) - 1);
                // No bit kept: a mask of 0 would mean "no mask", so keep one.
                if (kept == 0) mask = 1;
            }
        }

        const u64 f = parse_frequency(items->getString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY));
        if (f > 0) {
            // The ticks carry interpolated_bits extra low bits: the tick
            // clock runs at f << interpolated_bits. The floating-point
            // factor takes them into account as well, so both conversions
            // agree.
            store_ratio(PICOS_PER_SECOND, u128(f) << interpolated_bits, &tick_numerator, &tick_denominator);
            tick_factor = double(PICOS_PER_SECOND) / double(f);
            for (u32 i = 0; i < interpolated_bits; i++) tick_factor /= 2.0;
            frequency_unset = 0;
        }

        const u64 f_local = parse_frequency(items->getCoreString(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, core));
        if (f_local > 0) {
            store_ratio(PICOS_PER_SECOND, f_local, &local_numerator, &local_denominator);
            store_ratio(u128(local_numerator) * tick_denominator, u128(local_denominator) * tick_numerator,
                        &local_to_global_numerator, &local_to_global_denominator);
            local_frequency_unset = 0;
        }

        plugin->plugin_info.can_decode_in_parallel = 0;
    } else if (choice == TS_SOURCE_PROBE) {
        source = CS_TS_SOURCE_PROBE;
        plugin->plugin_info.has_timestamps = 1;
        tick_numerator = period_numerator;
        tick_denominator = period_denominator;
        // The floating-point conversion uses the same period.
        tick_factor = double(period_numerator) / double(period_denominator);
        frequency_unset = 0;
        enabled = 1;
    } else {
        source = CS_TS_SOURCE_NONE;
    }
}

void CoresightTimestampState::reset(bool clear_overflow) {
    if (clear_overflow) overflowed = 0;
    overflow_reported = 0;
    unset_reported = 0;
}

u64 CoresightTimestampState::floatConvert(u64 ticks, double factor, u8* overflow) {
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    if (ticks != 0 && double(~0ull) / double(ticks) < factor) *overflow = 1;
    double r = double(ticks) * factor;
    // Out-of-range values must not reach the integer conversion.
    if (!(r >= 0.0)) r = 0.0;
    if (r >= two64) {
        *overflow = 1;
        return ~0ull;
    }
    if (r >= two63) return u64(i64(r - two63)) + (1ull << 63);
    return u64(i64(r));
}

u64 CoresightTimestampState::convert(u64 ticks, TracePlugin* plugin) {
    if (!overflowed) {
        cs_timestamp_overflow = 0;
        const u64 t = applyMask(ticks);
        u64 time;
        if (GEN_XSWITCH(XSW_CoresightTimestampIntegerMath))
            time = muldiv_overflow(t, tick_numerator, tick_denominator, &cs_timestamp_overflow);
        else
            time = floatConvert(t, tick_factor, &cs_timestamp_overflow);
        if (cs_timestamp_overflow || time > TIME_LIMIT) {
            overflowed = 1;
            overflow_ticks = ticks;
            time = last_time;
        }
        last_time = time;
    }
    if (overflowed && !overflow_reported) {
        overflow_reported = 1;
        if (plugin != nullptr) {
            plugin->addMessage(63, "%s", "Timestamp overflow. Disabling timestamp calculations.");
            plugin->timeStopped(overflow_ticks, last_time);
        }
    }
    if (frequency_unset && !unset_reported && source == CS_TS_SOURCE_CORESIGHT) {
        unset_reported = 1;
        if (plugin != nullptr && GSWITCH(TracePluginCoresightTimestampError))
            plugin->addMessage(63, "%s",
                               "CoreSight Timestamp Frequency is not set. Times assume a 100 MHz timestamp clock.");
    }
    return last_time;
}

u64 CoresightTimestampState::ticksToTime(u64 ticks) {
    return muldiv_overflow(ticks, period_numerator, period_denominator, &cs_timestamp_overflow);
}

u64 CoresightTimestampState::localToGlobal(u64 local_ticks) {
    if (overflowed) return local_ticks;
    cs_timestamp_overflow = 0;
    return muldiv_overflow(local_ticks, local_to_global_numerator, local_to_global_denominator,
                           &cs_timestamp_overflow);
}

u32 CoresightTimestampState::maxInterpolatedBits(const TraceConfigItems* items) {
    const u64 first = items->getNum(TCN_MULTICORE_FIRST_CORE);
    u64 last = items->getNum(TCN_MULTICORE_LAST_CORE);
    if (last >= first + MAX_CORES_SCANNED) last = first + MAX_CORES_SCANNED - 1;
    u64 max = 0;
    for (u64 c = first; c <= last && c <= 0x7FFFFFFF; c++) {
        if (!items->getCoreBool(TCN_ENABLE_TRACE, i32(c))) continue;
        const u64 bits = items->getCoreNum(TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS, i32(c));
        if (bits > max) max = bits;
    }
    return u32(max > 63 ? 63 : max);
}

u64 CoresightTimestampState::gcd_u64(u64 a, u64 b) {
    while (b != 0) {
        u64 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

u64 CoresightTimestampState::muldiv_overflow(u64 a, u64 b, u64 c, u8* overflow) {
    const u128 product = u128(a) * b;
    const u64 upper = u64(product >> 64);
    if (upper >= c) {
        *overflow = 1;
        return u64(product);
    }
    return u64(product / c);
}
