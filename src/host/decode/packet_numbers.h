// PacketNumber: the index of a packet in the whole packet stream of a trace,
// an unsigned 64-bit value with checked arithmetic. A failed check is an
// internal error: the assertion text is reported and the process ends.
#pragma once

#include <compare>

#include "base/gen_types.h"

class PacketNumber {
public:
    static const PacketNumber Invalid;  // all bits set
    static const PacketNumber Zero;     // 0
    static const PacketNumber Max;      // 0x7FFFFFFFFFFFFFFF

    // A default packet number is Invalid.
    constexpr PacketNumber() : v_(~0ULL) {}
    constexpr explicit PacketNumber(u64 value) : v_(value) {}

    constexpr u64 value() const { return v_; }

    // The value as u32; the upper half must be zero.
    u32 to32() const;
    // this - b as u32; this must not be below b.
    u32 diff32(PacketNumber b) const;
    // this + n. Below 2^63 unchecked; at or above 2^63 the sum must not wrap.
    PacketNumber plus32(u32 n) const;
    // this - n; n must not exceed this.
    PacketNumber minus32(u32 n) const;
    // this + d; a negative d must be smaller in magnitude than this.
    PacketNumber plus64(i64 d) const;
    static constexpr PacketNumber fromHalves(u32 high, u32 low) {
        return PacketNumber((static_cast<u64>(high) << 32) | low);
    }

    constexpr bool isValid() const { return v_ != ~0ULL; }
    friend constexpr bool operator==(PacketNumber a, PacketNumber b) { return a.v_ == b.v_; }
    friend constexpr auto operator<=>(PacketNumber a, PacketNumber b) { return a.v_ <=> b.v_; }

private:
    u64 v_;
};

inline constexpr PacketNumber PacketNumber::Invalid{~0ULL};
inline constexpr PacketNumber PacketNumber::Zero{0};
inline constexpr PacketNumber PacketNumber::Max{0x7FFFFFFFFFFFFFFFULL};

// A signed value paired with a packet number; starts as (-1, Invalid).
struct PacketNumberedValue {
    i64 value = -1;
    PacketNumber pnum = PacketNumber::Invalid;
};
