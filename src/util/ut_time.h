// Time values: seconds and microseconds, read from the monotonic
// high-resolution counter or the wall clock, with arithmetic and text forms.
//
// A value is well formed when its microseconds lie from -1000000 to 1000000
// inclusive and, when both fields are non-zero, they have the same sign: a
// negative time carries its sign in both fields ({-1, -500000} is -1.5 s),
// and a time of less than a second has 0 seconds and signed microseconds.
//
// Every function takes pointers and returns 0 on success, -1 when an argument
// is null or out of range or the result does not fit (the result may then
// hold a wrapped value), except where noted.
//
// The type is called ut_timeval because the platform's own struct timeval
// (64-bit fields) takes the plain name; this one keeps two 32-bit fields.
#pragma once

#include "base/gen_types.h"

struct ut_timeval {
    i32 tv_sec;
    i32 tv_usec;
};

// Sets both fields to 0 (nothing for null); returns the pointer.
ut_timeval* timeval_clear(ut_timeval* t);
// The monotonic counter as seconds and microseconds since its origin.
i32 timeval_now(ut_timeval* out);
// The wall clock as seconds and microseconds since 1 January 1970 UTC.
i32 timeval_wallclock(ut_timeval* out);
// 1 if a is later than b, -1 if earlier, 0 if equal (seconds first, then
// microseconds, both signed). Null arguments give -1.
i32 timeval_compare(const ut_timeval* a, const ut_timeval* b);
// timeval_compare of a with zero.
i32 timeval_sign(const ut_timeval* a);
i32 timeval_copy(const ut_timeval* source, ut_timeval* destination);
i32 timeval_add(const ut_timeval* a, const ut_timeval* b, ut_timeval* out);
i32 timeval_sub(const ut_timeval* a, const ut_timeval* b, ut_timeval* out);
// Through doubles; operands that are not well formed are refused.
i32 timeval_mul(const ut_timeval* a, const ut_timeval* b, ut_timeval* out);
// Through doubles; a zero divisor is refused.
i32 timeval_div(const ut_timeval* a, const ut_timeval* b, ut_timeval* out);
// a times {k, 0}; k = 0 is refused.
i32 timeval_mul_int(const ut_timeval* a, i32 k, ut_timeval* out);
// a / k truncated to whole microseconds, in integer arithmetic; k = 0 is
// refused.
i32 timeval_div_int(const ut_timeval* a, i32 k, ut_timeval* out);
// microseconds / 1000000.0 + seconds.
i32 timeval_to_double(const ut_timeval* a, double* out);
// Refuses values above 2147483647.0 or below -2147483648.0 and NaN; both
// fields truncated toward zero.
i32 timeval_from_double(double d, ut_timeval* out);
// New text (allocator hooks; the caller frees it): "S.UUUUUU sec" from one
// second on, "M.UUU msec" above 1000 microseconds, else "U usec"; a negative
// time is written as '-' and the form of its magnitude. Null for null.
char* timeval_format(const ut_timeval* a);
