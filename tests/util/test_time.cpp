// Time values: arithmetic with its normalisation and overflow, conversions
// through doubles, integer scaling, comparison, text forms and the clocks.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <string>

#include "base/gen_mem.h"
#include "util/ut_time.h"

namespace {

// A plain pair of seconds and microseconds for the case tables; each loop builds a ut_timeval from
// it.
struct TV {
    i32 s, us;
};

// Comparing these strings compares both fields at once and prints both on a mismatch.
std::string show(const ut_timeval& t) { return "{" + std::to_string(t.tv_sec) + ", " + std::to_string(t.tv_usec) + "}"; }

// In the results, microseconds take the sign of the seconds and may reach exactly 1000000. For
// example, {1,600000}+{0,600000} is 1 s 1200000 us, giving {2,200000}, and {1,0}+{0,-300000}
// borrows a second to give {0,700000}. Second overflow returns -1 but still writes the wrapped
// value; refused microseconds leave the result untouched.
TEST(Timeval, AddAndSubtractNormalise) {
    const struct {
        char op;
        TV a, b;
        i32 status;
        TV r;
    } cases[] = {
        {'+', {1, 600000}, {0, 600000}, 0, {2, 200000}},
        {'+', {0, 500000}, {0, 500000}, 0, {0, 1000000}},  // exactly a million stays
        {'+', {-1, -600000}, {0, -600000}, 0, {-2, -200000}},
        {'+', {1, 0}, {0, -300000}, 0, {0, 700000}},
        {'+', {-1, 0}, {0, 300000}, 0, {0, -700000}},
        {'+', {3, 0}, {-1, -500000}, 0, {1, 500000}},
        {'-', {2, 100000}, {0, 300000}, 0, {1, 800000}},
        {'-', {0, 100000}, {0, 300000}, 0, {0, -200000}},
        {'-', {0, 0}, {1, 500000}, 0, {-1, -500000}},
        {'-', {5, 5}, {5, 5}, 0, {0, 0}},
        // The most negative second count has no 32-bit negation, but the
        // difference fits.
        {'-', {-1, 0}, {INT_MIN, 0}, 0, {INT_MAX, 0}},
        // Overflow of the seconds, in every direction: -1, the value wrapped.
        {'+', {INT_MAX, 0}, {1, 0}, -1, {INT_MIN, 0}},
        {'+', {INT_MAX, 600000}, {0, 600000}, -1, {INT_MIN, 200000}},
        {'+', {INT_MIN, 0}, {-1, 0}, -1, {INT_MAX, 0}},
        {'+', {INT_MIN, -600000}, {0, -600000}, -1, {INT_MAX, -200000}},
        {'-', {INT_MIN, 0}, {1, 0}, -1, {INT_MAX, 0}},
        {'-', {0, 0}, {INT_MIN, 0}, -1, {INT_MIN, 0}},
        // Microseconds out of range are refused.
        {'+', {0, 1000001}, {0, 0}, -1, {9, 9}},
        {'-', {0, 0}, {0, -1000001}, -1, {9, 9}},
    };
    for (const auto& c : cases) {
        // The result is preset to {9,9} so the cases that must not write it can show that it
        // stayed.
        ut_timeval a = {c.a.s, c.a.us}, b = {c.b.s, c.b.us}, r = {9, 9};
        i32 status = c.op == '+' ? timeval_add(&a, &b, &r) : timeval_sub(&a, &b, &r);
        std::string what = show(a) + " " + c.op + " " + show(b);
        EXPECT_EQ(status, c.status) << what;
        EXPECT_EQ(show(r), show(ut_timeval{c.r.s, c.r.us})) << what;
    }
    ut_timeval a = {1, 0};
    EXPECT_EQ(timeval_add(nullptr, &a, &a), -1);
    EXPECT_EQ(timeval_add(&a, nullptr, &a), -1);
    EXPECT_EQ(timeval_sub(&a, &a, nullptr), -1);
    // The result may be one of the operands.
    ut_timeval b = {0, 700000};
    // The result may alias an operand: {1,0}+{0,700000} is written into a itself.
    EXPECT_EQ(timeval_add(&a, &b, &a), 0);
    EXPECT_EQ(show(a), "{1, 700000}");
}

// A value converts to a double as its signed total, so {-1,-500000} is -1.5 and back. The whole
// 32-bit range is accepted only at whole seconds: half a second beyond either end, larger values,
// NaN and infinities give -1.
TEST(Timeval, DoublesBothWays) {
    ut_timeval t = {-1, -500000};
    double d = 0;
    EXPECT_EQ(timeval_to_double(&t, &d), 0);
    EXPECT_EQ(d, -1.5);
    ut_timeval back = {9, 9};
    EXPECT_EQ(timeval_from_double(-1.5, &back), 0);
    EXPECT_EQ(show(back), "{-1, -500000}");
    EXPECT_EQ(timeval_from_double(0.25, &back), 0);
    EXPECT_EQ(show(back), "{0, 250000}");
    EXPECT_EQ(timeval_from_double(2147483647.0, &back), 0);
    EXPECT_EQ(show(back), "{2147483647, 0}");
    EXPECT_EQ(timeval_from_double(-2147483648.0, &back), 0);
    EXPECT_EQ(show(back), "{-2147483648, 0}");

    const double refused[] = {3000000000.0, 2147483647.5, -2147483648.5, NAN, INFINITY, -INFINITY};
    for (double r : refused) EXPECT_EQ(timeval_from_double(r, &back), -1) << r;
    EXPECT_EQ(timeval_from_double(1.0, nullptr), -1);
    EXPECT_EQ(timeval_to_double(nullptr, &d), -1);
    EXPECT_EQ(timeval_to_double(&t, nullptr), -1);
}

// Both operands are time values, so {0,500000}*{0,500000} is 0.5*0.5 = 0.25 s. A product of 1e10 s
// exceeds the seconds' range. Division by zero, an operand with mixed signs and microseconds
// beyond a million are refused.
TEST(Timeval, MultiplyAndDivide) {
    const struct {
        char op;
        TV a, b;
        i32 status;
        TV r;
    } cases[] = {
        {'*', {1, 500000}, {2, 0}, 0, {3, 0}},
        {'*', {0, 500000}, {0, 500000}, 0, {0, 250000}},
        {'*', {-2, 0}, {0, 250000}, 0, {0, -500000}},
        {'*', {100000, 0}, {100000, 0}, -1, {9, 9}},  // beyond the seconds' range
        {'/', {3, 0}, {2, 0}, 0, {1, 500000}},
        {'/', {1, 0}, {0, 0}, -1, {9, 9}},   // infinite
        {'/', {0, 0}, {0, 0}, -1, {9, 9}},   // undefined
        {'*', {1, -5}, {1, 0}, -1, {9, 9}},  // mixed signs refused
        {'/', {1, 0}, {0, 2000000}, -1, {9, 9}},
    };
    for (const auto& c : cases) {
        ut_timeval a = {c.a.s, c.a.us}, b = {c.b.s, c.b.us}, r = {9, 9};
        i32 status = c.op == '*' ? timeval_mul(&a, &b, &r) : timeval_div(&a, &b, &r);
        std::string what = show(a) + " " + c.op + " " + show(b);
        EXPECT_EQ(status, c.status) << what;
        // Failing cases compare only the status, not what was written.
        if (status == 0) {
            EXPECT_EQ(show(r), show(ut_timeval{c.r.s, c.r.us})) << what;
        }
    }

    ut_timeval a = {1, 250000}, r = {9, 9};
    // {1,250000}*4 is 1.25*4 = 5 s; times -2 it is -2.5 s. A factor of 0 is refused.
    EXPECT_EQ(timeval_mul_int(&a, 4, &r), 0);
    EXPECT_EQ(show(r), "{5, 0}");
    EXPECT_EQ(timeval_mul_int(&a, -2, &r), 0);
    EXPECT_EQ(show(r), "{-2, -500000}");
    EXPECT_EQ(timeval_mul_int(&a, 0, &r), -1);
    EXPECT_EQ(timeval_mul_int(nullptr, 2, &r), -1);
}

// The quotient is truncated to whole microseconds: 2999 s / 3000 is 0.999666... s, so 999666 us.
// {INT_MAX,999999} / INT_MAX leaves under one microsecond beyond 1 s, giving {1,0}. INT_MIN / -1
// returns -1 but writes the wrapped value, and a divisor of 0 writes nothing.
TEST(Timeval, IntegerDivisionIsExactToTheMicrosecond) {
    const struct {
        TV a;
        i32 k;
        i32 status;
        TV r;
    } cases[] = {
        {{3, 0}, 2, 0, {1, 500000}},
        {{1, 0}, 3, 0, {0, 333333}},
        {{7, 300000}, 2, 0, {3, 650000}},
        {{-3, 0}, 2, 0, {-1, -500000}},
        {{5, 0}, -2, 0, {-2, -500000}},
        // Large divisors keep the seconds' remainder.
        {{2999999, 0}, 3000000, 0, {0, 999999}},
        {{2999, 0}, 3000, 0, {0, 999666}},
        {{INT_MAX, 999999}, INT_MAX, 0, {1, 0}},
        {{INT_MIN, 0}, -1, -1, {INT_MIN, 0}},  // the quotient does not fit
        {{1, 0}, 0, -1, {9, 9}},
    };
    for (const auto& c : cases) {
        ut_timeval a = {c.a.s, c.a.us}, r = {9, 9};
        std::string what = show(a) + " / " + std::to_string(c.k);
        EXPECT_EQ(timeval_div_int(&a, c.k, &r), c.status) << what;
        EXPECT_EQ(show(r), show(ut_timeval{c.r.s, c.r.us})) << what;
    }
    ut_timeval r;
    EXPECT_EQ(timeval_div_int(nullptr, 2, &r), -1);
}

// compare returns -1, 0 or 1 and orders by microseconds when the seconds are equal, including
// negative ones: {-1,-5} is below {-1,-4}. sign falls back on the microseconds when the seconds
// are zero. clear returns its argument, so nullptr gives nullptr.
TEST(Timeval, CompareSignCopyClear) {
    const struct {
        TV a, b;
        i32 result;
    } cases[] = {
        {{1, 0}, {0, 999999}, 1},
        {{0, 999999}, {1, 0}, -1},
        {{-1, -5}, {-1, -4}, -1},
        {{0, -1}, {0, 0}, -1},
        {{2, 3}, {2, 3}, 0},
    };
    for (const auto& c : cases) {
        ut_timeval a = {c.a.s, c.a.us}, b = {c.b.s, c.b.us};
        EXPECT_EQ(timeval_compare(&a, &b), c.result) << show(a) << " vs " << show(b);
    }
    ut_timeval neg = {0, -1}, zero = {0, 0}, pos = {0, 1};
    EXPECT_EQ(timeval_sign(&neg), -1);
    EXPECT_EQ(timeval_sign(&zero), 0);
    EXPECT_EQ(timeval_sign(&pos), 1);

    ut_timeval src = {4, 5}, dst = {0, 0};
    EXPECT_EQ(timeval_copy(&src, &dst), 0);
    EXPECT_EQ(show(dst), "{4, 5}");
    EXPECT_EQ(timeval_copy(nullptr, &dst), -1);
    EXPECT_EQ(timeval_clear(&dst), &dst);
    EXPECT_EQ(show(dst), "{0, 0}");
    EXPECT_EQ(timeval_clear(nullptr), nullptr);
}

// One second or more prints six decimals in sec. Above 1000 us and below a second prints
// milliseconds with three decimals, while exactly 1000 us stays in usec. The text is heap memory
// freed with gen_free.
TEST(Timeval, TextForms) {
    const struct {
        TV t;
        const char* text;
    } cases[] = {
        {{2, 5}, "2.000005 sec"},
        {{1, 0}, "1.000000 sec"},
        {{0, 1500}, "1.500 msec"},
        {{0, 999999}, "999.999 msec"},
        {{0, 1000}, "1000 usec"},
        {{0, 0}, "0 usec"},
        {{123456, 789}, "123456.000789 sec"},
        // Negative times keep their whole magnitude.
        {{-2, -5}, "-2.000005 sec"},
        {{0, -1500}, "-1.500 msec"},
        {{0, -7}, "-7 usec"},
        {{INT_MIN, -1}, "-2147483648.000001 sec"},
        // Mixed signs are brought to one sign first.
        {{2, -500000}, "1.500000 sec"},
    };
    for (const auto& c : cases) {
        ut_timeval t = {c.t.s, c.t.us};
        char* text = timeval_format(&t);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << show(t);
        gen_free(text);
    }
    EXPECT_EQ(timeval_format(nullptr), nullptr);
}

// Both clock readings keep microseconds in [0, 1000000). The 2 ms pause must show as at least
// 0.0019 s between them.
TEST(Timeval, Clocks) {
    ut_timeval a, b;
    EXPECT_EQ(timeval_now(&a), 0);
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(timeval_now(&b), 0);
    for (const ut_timeval& t : {a, b}) {
        EXPECT_GE(t.tv_usec, 0);
        EXPECT_LT(t.tv_usec, 1000000);
    }
    ut_timeval d;
    EXPECT_EQ(timeval_sub(&b, &a, &d), 0);
    double secs = 0;
    timeval_to_double(&d, &secs);
    EXPECT_GE(secs, 0.0019);

    // Bracketed by the same clock: time() may lag the real-time clock by up
    // to a clock tick, so just after a second begins it still gives the one
    // before.
    ut_timeval w;
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(timeval_wallclock(&w), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(i64(w.tv_sec), i64(before.tv_sec));
    EXPECT_LE(i64(w.tv_sec), i64(after.tv_sec));
    EXPECT_GE(w.tv_usec, 0);
    EXPECT_LT(w.tv_usec, 1000000);
    EXPECT_EQ(timeval_now(nullptr), -1);
    EXPECT_EQ(timeval_wallclock(nullptr), -1);
}

}  // namespace
