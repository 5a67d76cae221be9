// PacketNumber: checked arithmetic near the 32-bit, 2^63 and 2^64 limits.
#include "host/decode/packet_numbers.h"

#include <gtest/gtest.h>

namespace {

// The default constructor and Invalid both hold all 64 bits set, and Max is 2^63 - 1. fromHalves
// puts its first argument in the high 32 bits, so 0x12345678 and 0x9ABCDEF0 give
// 0x123456789ABCDEF0.
TEST(PacketNumber, ConstantsAndConstruction) {
    EXPECT_EQ(PacketNumber().value(), ~0ULL);
    EXPECT_EQ(PacketNumber::Invalid.value(), ~0ULL);
    EXPECT_EQ(PacketNumber::Zero.value(), 0u);
    EXPECT_EQ(PacketNumber::Max.value(), 0x7FFFFFFFFFFFFFFFULL);
    EXPECT_EQ(PacketNumber::fromHalves(0x12345678, 0x9ABCDEF0).value(), 0x123456789ABCDEF0ULL);
    PacketNumberedValue pv;
    EXPECT_EQ(pv.value, -1);
    EXPECT_EQ(pv.pnum, PacketNumber::Invalid);
}

TEST(PacketNumber, CheckedOperationsThatSucceed) {
    // 0xFFFFFFFF is the largest value that to32 accepts.
    EXPECT_EQ(PacketNumber(0xFFFFFFFFULL).to32(), 0xFFFFFFFFu);
    EXPECT_EQ(PacketNumber(5).minus32(5).value(), 0u);
    // 0x100000005 - 6 = 0xFFFFFFFF, the widest difference that diff32 returns without failing.
    EXPECT_EQ(PacketNumber(0x100000005ULL).diff32(PacketNumber(6)), 0xFFFFFFFFu);
    // Below 2^63 the sum is not checked.
    EXPECT_EQ(PacketNumber::Max.plus32(1).value(), 0x8000000000000000ULL);
    // A start above Max is still accepted: 2^63 + 7 comes back as is.
    EXPECT_EQ(PacketNumber(0x8000000000000000ULL).plus32(7).value(), 0x8000000000000007ULL);
    // plus64 takes a signed offset: 10 + (-9) = 1.
    EXPECT_EQ(PacketNumber(10).plus64(-9).value(), 1u);
    EXPECT_EQ(PacketNumber(10).plus64(20).value(), 30u);
}

TEST(PacketNumberDeathTest, FailedChecksEndTheProcess) {
    // Each failed check writes its message to stderr and exits with code 1. EXPECT_EXIT matches
    // the message as a regular expression, so parentheses and plus signs are escaped.
    EXPECT_EXIT(PacketNumber(0x100000000ULL).to32(), testing::ExitedWithCode(1), "PacketNumber: Overflow!");
    EXPECT_EXIT(PacketNumber(3).diff32(PacketNumber(5)), testing::ExitedWithCode(1),
                "PacketNumber \\(diff\\): Underflow!");
    // A difference of 2^32 is too wide for 32 bits. It fails with the same message as to32,
    // without the "(diff)" tag.
    EXPECT_EXIT(PacketNumber(0x100000005ULL).diff32(PacketNumber(5)), testing::ExitedWithCode(1),
                "PacketNumber: Overflow!");
    // Invalid is all ones, so adding 1 would pass 2^64.
    EXPECT_EXIT(PacketNumber::Invalid.plus32(1), testing::ExitedWithCode(1), "PacketNumber \\(\\+\\): Overflow!");
    EXPECT_EXIT(PacketNumber(4).minus32(5), testing::ExitedWithCode(1), "PacketNumber \\(-\\): Underflow!");
    // A result of 0 is refused by plus64, unlike minus32.
    EXPECT_EXIT(PacketNumber(5).plus64(-5), testing::ExitedWithCode(1), "PacketNumber \\(\\+\\): Underflow!");
    // INT64_MIN takes 5 far below zero, and the process exits instead of returning a wrapped
    // value.
    EXPECT_EXIT(PacketNumber(5).plus64(INT64_MIN), testing::ExitedWithCode(1), "PacketNumber \\(\\+\\): Underflow!");
    EXPECT_EXIT(PacketNumber::Invalid.plus64(1), testing::ExitedWithCode(1), "PacketNumber \\(\\+\\): Overflow!");
}

}  // namespace
