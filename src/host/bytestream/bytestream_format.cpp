// Varints and opcode assembly of the bytestream format.
#include "host/bytestream/bytestream_format.h"

namespace {

// Size class and byte count of a magnitude.
inline u32 classBytes(u64 m) {
    // Magnitudes below 16 fit in the header's low four bits (class 0, no payload bytes); larger
    // ones take the smallest of 1, 2, 4 or 8 bytes that holds them, e.g. 300 needs 2.
    if (m < 16) return 0;
    if (m < 0x100) return 1;
    if (m < 0x10000) return 2;
    if (m <= 0xFFFFFFFFull) return 4;
    return 8;
}

// Maps a payload byte count to the size-class bits 4-6 of the header (1 to class 1, 2 to 2, 4 to
// 3, 8 to 4), the inverse of the switch in tbs_get_varint.
inline u8 classOfBytes(u32 n) {
    switch (n) {
        case 1: return 0x10;
        case 2: return 0x20;
        case 4: return 0x30;
        default: return 0x40;
    }
}

}  // namespace

u32 tbs_varint_size(i64 v) {
    const u64 m = v < 0 ? 0 - u64(v) : u64(v);
    if (u64(v) == 0x8000000000000000ull) return 9;
    return 1 + classBytes(m);
}

u8* tbs_put_varint(u8* p, i64 v) {
    const bool negative = v < 0;
    // The negation in unsigned arithmetic also gives the most negative
    // value's magnitude (2^63) correctly.
    const u64 m = negative ? 0 - u64(v) : u64(v);
    const u8 sign = negative ? 0x80 : 0;
    const u32 n = classBytes(m);
    // Class 0: sign and magnitude share one byte, e.g. -5 is written as 0x85.
    if (n == 0) {
        *p++ = u8(sign | m);
        return p;
    }
    *p++ = u8(sign | classOfBytes(n));
    // E.g. 300: header 0x20 (class 2), then 0x2C 0x01.
    return tbs_put_le(p, m, n);
}

bool tbs_get_varint(const u8** pp, const u8* end, i64* out) {
    const u8* p = *pp;
    if (p >= end) return false;
    const u8 h = *p++;
    u32 n;
    switch ((h >> 4) & 7) {
        case 0: n = 0; break;
        case 1: n = 1; break;
        case 2: n = 2; break;
        case 3: n = 4; break;
        case 4: n = 8; break;
        default: return false;  // classes 5..7 are never written
    }
    // The payload must lie wholly before end; since *pp is only written after this, a short input
    // leaves it unchanged.
    if (u64(end - p) < n) return false;
    const u64 m = n == 0 ? u64(h & 0x0F) : tbs_get_le(p, n);
    p += n;
    *out = (h & 0x80) ? i64(0 - m) : i64(m);
    *pp = p;
    return true;
}

u8* tbs_put_le(u8* p, u64 value, u32 n) {
    for (u32 i = 0; i < n; i++) {
        *p++ = u8(value);
        value >>= 8;
    }
    return p;
}

u64 tbs_get_le(const u8* p, u32 n) {
    u64 v = 0;
    // Walks from the highest byte down, so p[0] ends up as the lowest byte.
    for (u32 i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

u32 tbs_opcode_fetch_size(u32 family, u8 cpuMode) {
    if (cpuMode == 0) return 4;
    // Family 4 fetches as many bytes as the CPU mode, at most 4: mode 2 gives 2, mode 6 gives 4.
    if (family == 4) return cpuMode < 4 ? cpuMode : 4;
    return 2;
}

bool tbs_halfword_is_32bit(u32 family, u8 cpuMode, u16 h) {
    switch (family) {
        // E.g. 0xE800 is 32-bit (top three bits set, bits 11-12 not zero); 0xE000 is 16-bit.
        case 24: return (h & 0xE000) == 0xE000 && (h & 0x1800) != 0;
        case 16: {
            const u32 top = h >> 12;
            // The top nibble must be odd and below 8: 0x3000 is 32-bit, 0x9000 is not.
            return top == 1 || top == 3 || top == 5 || top == 7;
        }
        case 10: {
            const u32 v = (h >> 11) & 31;
            // Bits 11-15 decide: 0xF000 gives 30, so 32-bit.
            return v == 30 || v == 3;
        }
        // Any other family is 32-bit only in CPU mode 4 or higher.
        default: return cpuMode >= 4;
    }
}
