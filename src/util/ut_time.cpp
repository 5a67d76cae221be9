// Time values of seconds and microseconds.
#include "util/ut_time.h"

#include <time.h>

#include <climits>

#include "base/gen_msg.h"

namespace {

const i64 kUsPerSec = 1000000;

bool fits32(i64 v) { return v >= INT_MIN && v <= INT_MAX; }

bool usecInRange(i32 us) { return us >= -kUsPerSec && us <= kUsPerSec; }

bool wellFormed(const ut_timeval* t) {
    if (!usecInRange(t->tv_usec)) return false;
    return !((t->tv_sec > 0 && t->tv_usec < 0) || (t->tv_sec < 0 && t->tv_usec > 0));
}

// The sum of two values given as 64-bit fields, normalised so that both
// fields carry the same sign. Worked in 64 bits: seconds that leave the
// 32-bit range are stored wrapped and reported as -1.
i32 addFields(i64 as, i64 aus, i64 bs, i64 bus, ut_timeval* out) {
    i64 s = as + bs;
    i64 us = aus + bus;
    if (us > kUsPerSec) {
        s += 1;
        us -= kUsPerSec;
    } else if (us < -kUsPerSec) {
        s -= 1;
        us += kUsPerSec;
    }
    if (s >= 1 && us < 0) {
        us += kUsPerSec;
        s -= 1;
    } else if (s < 0 && us > 0) {
        us -= kUsPerSec;
        s += 1;
    }
    out->tv_sec = i32(u32(u64(s)));
    out->tv_usec = i32(us);
    return fits32(s) ? 0 : -1;
}

}  // namespace

ut_timeval* timeval_clear(ut_timeval* t) {
    if (t) {
        t->tv_sec = 0;
        t->tv_usec = 0;
    }
    return t;
}

i32 timeval_now(ut_timeval* out) {
    if (!out) return -1;
    // The counter is CLOCK_MONOTONIC in nanoseconds: a frequency of 10^9.
    static const i64 frequency = 1000000000;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    i64 count = i64(ts.tv_sec) * frequency + ts.tv_nsec;
    i64 seconds = count / frequency;
    i64 micro = (count - seconds * frequency) * kUsPerSec / frequency;
    out->tv_sec = i32(u32(u64(seconds)));
    out->tv_usec = i32(micro);
    return 0;
}

i32 timeval_wallclock(ut_timeval* out) {
    if (!out) return -1;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out->tv_sec = i32(u32(u64(i64(ts.tv_sec))));
    out->tv_usec = i32(ts.tv_nsec / 1000);
    return 0;
}

i32 timeval_compare(const ut_timeval* a, const ut_timeval* b) {
    if (!a || !b) return -1;
    if (a->tv_sec != b->tv_sec) return a->tv_sec > b->tv_sec ? 1 : -1;
    if (a->tv_usec != b->tv_usec) return a->tv_usec > b->tv_usec ? 1 : -1;
    return 0;
}

i32 timeval_sign(const ut_timeval* a) {
    ut_timeval zero = {0, 0};
    return timeval_compare(a, &zero);
}

i32 timeval_copy(const ut_timeval* source, ut_timeval* destination) {
    if (!source || !destination) return -1;
    *destination = *source;
    return 0;
}

i32 timeval_add(const ut_timeval* a, const ut_timeval* b, ut_timeval* out) {
    if (!a || !b || !out || !usecInRange(a->tv_usec) || !usecInRange(b->tv_usec)) return -1;
    return addFields(a->tv_sec, a->tv_usec, b->tv_sec, b->tv_usec, out);
}

i32 timeval_sub(const ut_timeval* a, const ut_timeval* b, ut_timeval* out) {
    if (!a || !b || !out || !usecInRange(a->tv_usec) || !usecInRange(b->tv_usec)) return -1;
    // Negated in 64 bits: the most negative second count has no 32-bit negation.
    return addFields(a->tv_sec, a->tv_usec, -i64(b->tv_sec), -i64(b->tv_usec), out);
}

i32 timeval_to_double(const ut_timeval* a, double* out) {
    if (!a || !out) return -1;
    *out = a->tv_usec / 1000000.0 + a->tv_sec;
    return 0;
}

i32 timeval_from_double(double d, ut_timeval* out) {
    if (!out) return -1;
    if (!(d <= 2147483647.0) || !(d >= -2147483648.0)) return -1;  // NaN fails both
    i32 seconds = i32(d);
    out->tv_sec = seconds;
    out->tv_usec = i32((d - seconds) * 1000000.0);
    return 0;
}

i32 timeval_mul(const ut_timeval* a, const ut_timeval* b, ut_timeval* out) {
    if (!a || !b || !out || !wellFormed(a) || !wellFormed(b)) return -1;
    double x, y;
    timeval_to_double(a, &x);
    timeval_to_double(b, &y);
    return timeval_from_double(x * y, out);
}

i32 timeval_div(const ut_timeval* a, const ut_timeval* b, ut_timeval* out) {
    if (!a || !b || !out || !wellFormed(a) || !wellFormed(b)) return -1;
    double x, y;
    timeval_to_double(a, &x);
    timeval_to_double(b, &y);
    return timeval_from_double(x / y, out);  // a zero divisor gives inf or NaN: refused
}

i32 timeval_mul_int(const ut_timeval* a, i32 k, ut_timeval* out) {
    if (k == 0) return -1;
    ut_timeval factor = {k, 0};
    return timeval_mul(a, &factor, out);
}

i32 timeval_div_int(const ut_timeval* a, i32 k, ut_timeval* out) {
    if (!a || !out || k == 0) return -1;
    // The whole value in microseconds, divided once: dividing the seconds'
    // remainder separately would lose up to a second for large divisors.
    i64 total = i64(a->tv_sec) * kUsPerSec + a->tv_usec;
    i64 q = total / k;
    i64 s = q / kUsPerSec;
    out->tv_sec = i32(u32(u64(s)));
    out->tv_usec = i32(q % kUsPerSec);
    return fits32(s) ? 0 : -1;
}

char* timeval_format(const ut_timeval* a) {
    if (!a) return nullptr;
    i64 s = a->tv_sec;
    i64 us = a->tv_usec;
    if (!wellFormed(a)) {
        // Mixed signs or surplus microseconds: bring both fields to one sign.
        i64 total = s * kUsPerSec + us;
        s = total / kUsPerSec;
        us = total % kUsPerSec;
    }
    const char* sign = "";
    if (s < 0 || us < 0) {
        sign = "-";
        s = -s;
        us = -us;
    }
    if (s >= 1) return gen_sprintf_alloc("%s%I64d.%06d sec", sign, s, int(us));
    if (us > 1000) return gen_sprintf_alloc("%s%I64d.%03d msec", sign, us / 1000, int(us % 1000));
    return gen_sprintf_alloc("%s%d usec", sign, int(us));
}
