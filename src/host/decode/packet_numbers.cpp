/*
 * Checked arithmetic on PacketNumber values: each method tests its precondition with GEN_ASSERT,
 * which ends the process on failure, and only then computes the plain 64-bit result.
 */
#include "host/decode/packet_numbers.h"

#include "base/gen_mem.h"

static constexpr u64 kHigh = 0x8000000000000000ULL;

u32 PacketNumber::to32() const {
    GEN_ASSERT((v_ >> 32) == 0, "PacketNumber: Overflow!");
    return static_cast<u32>(v_);
}

u32 PacketNumber::diff32(PacketNumber b) const {
    GEN_ASSERT(v_ >= b.v_, "PacketNumber (diff): Underflow!");
    // The difference must also fit in 32 bits: 2^32+5 minus 4 passes the first check and then
    // fails in to32.
    return PacketNumber(v_ - b.v_).to32();
}

PacketNumber PacketNumber::plus32(u32 n) const {
    u64 sum = v_ + n;
    // Only a value at or above 2^63 can wrap within 32 bits of addition: 2^64-1 plus 1 gives 0,
    // which is below 2^63 and fails the check.
    if (v_ >= kHigh) {
        GEN_ASSERT(sum >= kHigh, "PacketNumber (+): Overflow!");
    }
    return PacketNumber(sum);
}

PacketNumber PacketNumber::minus32(u32 n) const {
    GEN_ASSERT(n <= v_, "PacketNumber (-): Underflow!");
    return PacketNumber(v_ - n);
}

PacketNumber PacketNumber::plus64(i64 d) const {
    if (d >= 0) {
        u64 sum = v_ + static_cast<u64>(d);
        if (v_ >= kHigh) {
            GEN_ASSERT(sum >= kHigh, "PacketNumber (+): Overflow!");
        }
        return PacketNumber(sum);
    }
    // Magnitude without overflow for INT64_MIN.
    u64 mag = static_cast<u64>(-(d + 1)) + 1;
    GEN_ASSERT(mag < v_, "PacketNumber (+): Underflow!");
    return PacketNumber(v_ - mag);
}
