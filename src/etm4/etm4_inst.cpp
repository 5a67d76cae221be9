// TracePluginETM4: instruction fetch through the opcode cache,
// classification through the trace-CPU library plus the decoder's own
// tests (exception return, barriers, data transfers), and the
// decoded-instruction cache.
#include "etm4/etm4_inst.h"

#include <cstring>
#include <new>

#include "base/gen_mem.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_switches.h"
#include "host/cpu/trace_cpu.h"
#include "host/decode/ts_packet.h"
#include "host/ostrace/os_trace_helper.h"

// ---------------------------------------------------------------------------
// Plain instruction tests

u32 count_bits(u32 value) { return static_cast<u32>(__builtin_popcount(value)); }

namespace {

// Gives bit n of op as 0 or 1; the helpers below pick a transfer kind from one such bit.
inline u32 bit(u32 op, u32 n) { return (op >> n) & 1u; }
// A set bit n means a load and a clear bit a store, so ls(op, 11) on 0xB5F0 reads bit 11 as 0 and
// gives a store.
inline u8 ls(u32 op, u32 n) { return bit(op, n) ? ETM4_XFER_LOAD : ETM4_XFER_STORE; }
inline u8 cp_kind(u32 op) { return bit(op, 20) ? ETM4_XFER_CP_TO_CORE : ETM4_XFER_CORE_TO_CP; }

// Whole-register SIMD element-structure transfers: registers by type field.
u32 simd_multi_count(u32 op) {
    // The type field is bits 8 to 11, so a field of 10 gives four registers; any value not listed
    // gives 0, which makes the instruction count as having no transfers.
    switch ((op >> 8) & 0xF) {
    case 7: return 2;
    case 10: return 4;
    case 6: return 6;
    case 2: return 8;
    default: return 0;
    }
}
// Only the low two bits of code choose the size, so callers pass the opcode already shifted (op >>
// 10 reads bits 10 and 11); a code of 3 gives size 0.
u8 size_by_code(u32 code) {
    static const u8 sizes[4] = {1, 2, 4, 0};
    return sizes[code & 3];
}

}  // namespace

// The result is {count, kind, size}. Tests run in order and the first match wins, so a narrow
// pattern must come before a broad one that also covers it. A 16-bit opcode sits in the low
// halfword; a 32-bit one has its first halfword in the upper 16 bits, as get_instruction builds
// it. {0, 0, 0} means no traced transfer.
ETM4TransferClass classify_thumb_data_transfer(u32 op) {
    // These encodings are turned away first because the broader patterns further down would
    // otherwise count them as transfers.
    if ((op & 0xFF900F5F) == 0xEE800B10 || (op & 0xFFF00FFF) == 0xEEF00A10) return {0, 0, 0};
    if ((op & 0xFFFFF800) == 0x4800) return {1, ETM4_XFER_LOAD, 4};
    if ((op & 0xFFFFF200) == 0x5000) return {1, ls(op, 11), u8(bit(op, 10) ? 1 : 4)};
    // Three groups share one result: the 0x8000 group moves 2 bytes, while the 0x9000 group and a
    // clear bit 12 move 4, and anything else moves 1.
    if ((op & 0xFFFFE000) == 0x6000 || (op & 0xFFFFF000) == 0x8000 || (op & 0xFFFFF000) == 0x9000) {
        u8 size;
        if ((op & 0xFFFFF000) == 0x8000)
            size = 2;
        else if ((op & 0xFFFFF000) == 0x9000 || !bit(op, 12))
            size = 4;
        else
            size = 1;
        return {1, ls(op, 11), size};
    }
    if ((op & 0xFFFFF200) == 0x5200) {
        // b is bits 10 and 11: 0 gives a 2-byte store, 1 a 1-byte load, and 2 or 3 a 2-byte load.
        const u32 b = (op >> 10) & 3;
        return {1, b == 0 ? ETM4_XFER_STORE : ETM4_XFER_LOAD, u8(b == 1 ? 1 : 2)};
    }
    if ((op & 0xFFFFF600) == 0xB400 || (op & 0xFFFFF000) == 0xC000) {
        // One 4-byte transfer per set bit of the low register list, plus one when the first
        // pattern has bit 8 set: 0xB5F0 has four list bits plus bit 8, so it makes five stores.
        u32 n = count_bits(op & 0xFF);
        if ((op & 0xFFFFF600) == 0xB400 && bit(op, 8)) n++;
        return {n, ls(op, 11), 4};
    }
    if ((op & 0xFFF0FFE0) == 0xE8D0F000) return {1, ETM4_XFER_NONE, u8(bit(op, 4) ? 2 : 1)};
    if ((op & 0xFE400000) == 0xE8000000) {
        const u32 pu = (op >> 23) & 3;
        // pu is bits 23 and 24; only the values 1 and 2 count the 16-bit register list, and the
        // other two values always give two transfers.
        const u32 n = (pu == 1 || pu == 2) ? count_bits(op & 0xFFFF) : 2;
        return {n, ls(op, 20), 4};
    }
    if ((op & 0xFF900000) == 0xF9000000) return {simd_multi_count(op), ls(op, 21), 4};
    if ((op & 0xFFB00F00) == 0xF9A00C00) return {1, ETM4_XFER_LOAD, size_by_code(op >> 6)};
    if ((op & 0xFF900300) == 0xF9800000) return {1, ls(op, 21), size_by_code(op >> 10)};
    // Whatever in this group the three patterns above did not take gives no transfer.
    if ((op & 0xFF100000) == 0xF9000000) return {0, 0, 0};
    // v joins bit 24 (worth 8) and the size field in bits 21 and 22; v of 3, 10 or 11 gives no
    // transfer. For example, bit 24 clear with a size field of 2 gives v = 2 and one transfer of 1
    // << 2 = 4 bytes.
    if ((op & 0xFE000000) == 0xF8000000 && (op & 0xFF70F000) != 0xF810F000) {
        const u32 sz = (op >> 21) & 3;
        const u32 v = bit(op, 24) * 8 + sz;
        const u32 n = (v == 3 || v == 10 || v == 11) ? 0 : 1;
        return {n, ls(op, 20), u8(1u << sz)};
    }
    // Bit 24 or bit 21 gives a pair of 4-byte transfers; without them only the 0xE8500F00 pattern
    // matches here, and any other opcode falls through to the tests below.
    if ((op & 0xFE400000) == 0xE8400000) {
        if (bit(op, 24) || bit(op, 21)) return {2, ls(op, 20), 4};
        if ((op & 0xFFF00F00) == 0xE8500F00) return {1, ETM4_XFER_LOAD, 4};
    }
    if ((op & 0xFFF000E0) == 0xE8D00040) return {1, ETM4_XFER_LOAD, u8(bit(op, 4) ? 2 : 1)};
    if ((op & 0xFFF000F0) == 0xE8D00070) return {2, ETM4_XFER_LOAD, 4};
    // This and the next two patterns are the ones is_store_exclusive tests for Thumb.
    if ((op & 0xFFF00000) == 0xE8400000) return {2, ETM4_XFER_STORE, 4};
    if ((op & 0xFFF00FE0) == 0xE8C00F40) return {2, ETM4_XFER_STORE, u8(bit(op, 4) ? 2 : 1)};
    if ((op & 0xFFF000F0) == 0xE8C00070) return {3, ETM4_XFER_STORE, 4};
    // From here on the kind for coprocessor transfers comes from bit 20 via cp_kind, and the count
    // from bit 8, bit 22 or the low byte.
    if ((op & 0xEF000010) == 0xEE000010) return {1, cp_kind(op), 4};
    if ((op & 0xEFE00000) == 0xEC400000) return {2, cp_kind(op), 4};
    // The count is the low byte with bit 0 cleared, so a low byte of 0x10 gives 16 stores of 4
    // bytes.
    if ((op & 0xEFBF0E00) == 0xED2D0A00) return {op & 0xFE, ETM4_XFER_STORE, 4};
    if ((op & 0xFFBF0E00) == 0xECBD0A00) return {op & 0xFE, ETM4_XFER_LOAD, 4};
    if ((op & 0xFF300E00) == 0xED100A00) return {bit(op, 8) ? 2u : 1u, ETM4_XFER_LOAD, 4};
    if ((op & 0xFF300E00) == 0xED000A00) return {bit(op, 8) ? 2u : 1u, ETM4_XFER_STORE, 4};
    if ((op & 0xFE100E00) == 0xEC100A00) return {op & 0xFE, ETM4_XFER_LOAD, 4};
    if ((op & 0xFE100E00) == 0xEC000A00) return {op & 0xFE, ETM4_XFER_STORE, 4};
    if ((op & 0xEE100000) == 0xEC100000) return {bit(op, 22) + 1, ETM4_XFER_CP_TO_CORE, 4};
    if ((op & 0xEE100000) == 0xEC000000) return {bit(op, 22) + 1, ETM4_XFER_CORE_TO_CP, 4};
    return {0, 0, 0};
}

// Same order-sensitive matching and result layout as the Thumb version, but on 32-bit A32 opcodes,
// whose top four bits are mostly left out of the masks.
ETM4TransferClass classify_arm_data_transfer(u32 op) {
    const u32 low4 = op & 0xFFFFFFF0;
    const u32 mul = op & 0x0FE000F0;
    // This list of exclusions must come first; several of these encodings would otherwise fall
    // into the wider load, store or multiply-pattern groups below and be counted.
    if (low4 == 0xF57FF050 || low4 == 0xF57FF060 || low4 == 0xF57FF040 || op == 0xF57FF01F ||
        (op & 0x0FFF03F0) == 0x06EF0070 || (op & 0x0FE0F0F0) == 0x90 || (op & 0x0FE00070) == 0x07E00050 ||
        (op & 0x0FE00070) == 0x07C00010 || mul == 0x00800090 || mul == 0x00C00090 || mul == 0x00200090 ||
        mul == 0x00A00090 || mul == 0x00E00090 || (op & 0x0FF000F0) == 0x00600090 || (op & 0xFF30F000) == 0xF510F000 ||
        (op & 0xFF900F5F) == 0xEE800B10 || (op & 0x0FF00FFF) == 0x0EF00A10)
        return {0, 0, 0};
    // These two narrower patterns are taken before the low-byte count below: bit 8 gives two
    // transfers and a clear bit 8 gives one.
    if ((op & 0x0F300E00) == 0x0D000A00 || (op & 0x0F300E00) == 0x0D100A00)
        return {bit(op, 8) ? 2u : 1u, ls(op, 20), 4};
    if ((op & 0x0F100E00) == 0x0D000A00 || (op & 0x0F100E00) == 0x0D100A00) {
        // The count is the whole low byte, and one is taken off when bit 8 and bit 0 are both set:
        // a low byte of 0x11 with bit 8 set gives 16.
        u32 n = op & 0xFF;
        if (bit(op, 8) && bit(op, 0)) n--;
        return {n, ls(op, 20), 4};
    }
    // These four tests match the Thumb SIMD tests, with the 0xF4 prefix in place of 0xF9.
    if ((op & 0xFF900000) == 0xF4000000) return {simd_multi_count(op), ls(op, 21), 4};
    if ((op & 0xFFB00F00) == 0xF4A00C00) return {1, ETM4_XFER_LOAD, size_by_code(op >> 6)};
    if ((op & 0xFF900300) == 0xF4800000) return {1, ls(op, 21), size_by_code(op >> 10)};
    if ((op & 0xFF100000) == 0xF4000000) return {0, 0, 0};
    // Two fixed patterns are checked before the register-list count; for example, a list of 0x400F
    // has five bits and so gives five 4-byte transfers.
    if ((op & 0x0E000000) == 0x08000000) {
        if ((op & 0xFE10FFFF) == 0xF8100A00)
            return {2, bit(op, 21) ? ETM4_XFER_LOAD_STORE : ETM4_XFER_LOAD, 4};
        if ((op & 0xFE5FFFE0) == 0xF84D0500) return {2, ETM4_XFER_STORE, 4};
        return {count_bits(op & 0xFFFF), ls(op, 20), 4};
    }
    // Opcodes with bits 25 to 27 set to 011 and bit 4 set are left out; the rest move 1 byte when
    // bit 22 is set and 4 bytes otherwise.
    if ((op & 0x0C000000) == 0x04000000 && (op & 0x0E000010) != 0x06000010)
        return {1, ls(op, 20), u8(bit(op, 22) ? 1 : 4)};
    // With bit 8 set the count is the low byte rounded down to even; with it clear the count is
    // the whole low byte.
    if ((op & 0x0F800E00) == 0x0C800A00 || (op & 0x0FA00E00) == 0x0C200A00)
        return {bit(op, 8) ? (op & 0xFE) : (op & 0xFF), ls(op, 20), 4};
    // The rest of this coprocessor group gives no transfer, and this test must stay ahead of the
    // 0x0E000010 test below.
    if ((op & 0x0E000000) == 0x0C000000 && ((op & 0x0E100000) == 0x0C100000 || (op & 0x0E100000) == 0x0C000000))
        return {0, 0, 0};
    if ((op & 0x0F000010) == 0x0E000010) return {1, cp_kind(op), 4};
    if ((op & 0x0FB00FF0) == 0x01000090) return {2, ETM4_XFER_LOAD_STORE, u8(bit(op, 22) ? 1 : 4)};
    // h keeps bits 4 to 7, bit 20 and bits 25 to 27: 0xB0 is the only store, 0xD0 moves 1 byte,
    // and the others move 2.
    const u32 h = op & 0x0E1000F0;
    if (h == 0x001000F0 || h == 0x001000B0 || h == 0x000000B0 || h == 0x001000D0)
        return {1, h == 0x000000B0 ? ETM4_XFER_STORE : ETM4_XFER_LOAD, u8(h == 0x001000D0 ? 1 : 2)};
    if ((op & 0x0E1000D0) == 0x000000D0) return {2, bit(op, 5) ? ETM4_XFER_STORE : ETM4_XFER_LOAD, 4};
    if ((op & 0x0FE00000) == 0x0C400000) return {2, cp_kind(op), 4};
    // The patterns 0x01800090, 0x01A00090 and the final 0x00000090 one are the ones
    // is_store_exclusive tests for A32.
    if ((op & 0x0FF000F0) == 0x01900090) return {1, ETM4_XFER_LOAD, 4};
    if ((op & 0x0FF000F0) == 0x01B00090) return {2, ETM4_XFER_LOAD, 4};
    // Bit 21 chooses the size: a clear bit gives 1 byte and a set bit gives 2.
    if ((op & 0x0FD00090) == 0x01D00090) return {1, ETM4_XFER_LOAD, u8(bit(op, 21) + 1)};
    // These two must come before the last test, whose mask 0x0E1000F0 also matches both of them.
    if ((op & 0x0FF000F0) == 0x01800090) return {2, ETM4_XFER_STORE, 4};
    if ((op & 0x0FF000F0) == 0x01A00090) return {3, ETM4_XFER_STORE, 4};
    if ((op & 0x0E1000F0) == 0x00000090) return {2, ETM4_XFER_STORE, u8(bit(op, 21) + 1)};
    return {0, 0, 0};
}

namespace {

// The registers an A64 load or store moves: count, kind and register size
// (up to 16 bytes).
ETM4TransferClass classify_a64_registers(u32 op) {
    // size is bits 30 and 31, and bit 26 marks SIMD registers; both scale the byte count below.
    const u32 size = op >> 30;
    const bool simd = bit(op, 26);
    // Load/store exclusive, load-acquire/store-release, compare and swap.
    if ((op & 0x3F000000) == 0x08000000) {
        const bool o2 = bit(op, 23), o1 = bit(op, 21);
        if (o1 && o2) return {1, ETM4_XFER_LOAD_STORE, u8(1u << size)};  // CAS
        if (o1 && size < 2) return {2, ETM4_XFER_LOAD_STORE, u8(4u << size)};  // CASP
        // Without o1 this is one transfer of 1 << size bytes; for example, size 3 gives a single
        // 8-byte transfer, with the kind taken from bit 22.
        return {o1 ? 2u : 1u, ls(op, 22), u8(1u << size)};
    }
    // Load register (literal); opc 3 is a preload.
    if ((op & 0x3B000000) == 0x18000000) {
        // A SIMD load moves 4 << size bytes, so size 2 gives 16, which classify_a64_data_transfer
        // later splits; a general-register load moves 8 bytes for size 1 and 4 bytes otherwise.
        if (size == 3) return {0, 0, 0};
        if (simd) return {1, ETM4_XFER_LOAD, u8(4u << size)};
        return {1, ETM4_XFER_LOAD, u8(size == 1 ? 8 : 4)};
    }
    // Load/store pair (all addressing forms).
    if ((op & 0x3A000000) == 0x28000000) {
        // Both registers of a pair move the same number of bytes: 4 << size for SIMD, so size 2
        // gives 16, and 8 or 4 for general registers.
        const u8 bytes = simd ? u8(4u << size) : u8(size == 2 ? 8 : 4);
        return {2, ls(op, 22), bytes};
    }
    // Load/store register (all addressing forms) and atomic memory operations.
    if ((op & 0x3A000000) == 0x38000000) {
        const u32 opc = (op >> 22) & 3;
        if (!simd && bit(op, 21) && !bit(op, 24) && ((op >> 10) & 3) == 0)
            return {1, ETM4_XFER_LOAD_STORE, u8(1u << size)};  // LDADD, SWP and the like
        if (simd) {
            // opc 2 or 3 with SIMD registers is a 16-byte transfer only when size is 0; any other
            // size gives no transfer.
            if (opc >= 2) return {size == 0 ? 1u : 0u, opc == 2 ? ETM4_XFER_STORE : ETM4_XFER_LOAD, 16};
            return {1, opc == 0 ? ETM4_XFER_STORE : ETM4_XFER_LOAD, u8(1u << size)};
        }
        if (size == 3 && opc == 2) return {0, 0, 0};  // PRFM
        return {1, opc == 0 ? ETM4_XFER_STORE : ETM4_XFER_LOAD, u8(1u << size)};
    }
    // Advanced SIMD load/store multiple structures: registers by opcode.
    if ((op & 0xBFBF0000) == 0x0C000000 || (op & 0xBFA00000) == 0x0C800000) {
        // The index is bits 12 to 15; zero entries give no transfer, and each register moves 16
        // bytes when bit 30 is set and 8 bytes otherwise.
        static const u8 regs[16] = {4, 0, 4, 0, 3, 0, 3, 1, 2, 0, 2, 0, 0, 0, 0, 0};
        return {regs[(op >> 12) & 0xF], ls(op, 22), u8(bit(op, 30) ? 16 : 8)};
    }
    // Advanced SIMD load/store single structure: one element per register.
    if ((op & 0xBF9F0000) == 0x0D000000 || (op & 0xBF800000) == 0x0D800000)
        return {((bit(op, 13) << 1) | bit(op, 21)) + 1u, ls(op, 22), 0};
    return {0, 0, 0};
}

}  // namespace

// Data trace carries at most 8 bytes a transfer: a 16-byte register is
// traced as two 8-byte transfers, the lower address first.
ETM4TransferClass classify_a64_data_transfer(u32 op) {
    // For example, a SIMD pair of size 2 arrives as count 2 and size 16 and leaves as count 4 and
    // size 8; sizes of 8 or less, including 0, pass unchanged.
    ETM4TransferClass c = classify_a64_registers(op);
    if (c.size > 8) {
        c.count *= c.size / 8u;
        c.size = 8;
    }
    return c;
}

// Bits 22 to 29 must match exactly, so bits 22 and 23 must be clear, while the size field in bits
// 30 and 31 is ignored.
bool is_a64_store_exclusive(u32 op) { return (op & 0x3FC00000) == 0x08000000; }

bool is_store_exclusive(bool thumb, u32 op) {
    if (thumb)
        return (op & 0xFFF00000) == 0xE8400000 || (op & 0xFFF00FE0) == 0xE8C00F40 || (op & 0xFFF000F0) == 0xE8C00070;
    return (op & 0x0FF000F0) == 0x01800090 || (op & 0x0FF000F0) == 0x01A00090 || (op & 0x0E1000F0) == 0x00000090;
}

// A 16-bit Thumb opcode is below 0x10000. Some 16-bit patterns always set flags, while the low
// group (below 0x4000, or the 0x4000 group) sets them only outside an IT block, when it_count is
// 0. 32-bit Thumb and A32 are tested by pattern.
bool instruction_sets_flags(u32 op, bool thumb, u8 it_count) {
    if (thumb) {
        if (op < 0x10000) {
            if ((op & 0xF800) == 0x2800 || (op & 0xFF00) == 0x4500 || (op & 0xFF80) == 0x4280 ||
                (op & 0xFFC0) == 0x4200)
                return true;
            if (op < 0x4000 || (op & 0xFC00) == 0x4000) return it_count == 0;
            return false;
        }
        return (op & 0xFA108000) == 0xF0100000 || (op & 0xFE100000) == 0xEA100000 ||
               (op & 0xFA10F0F0) == 0xFA10F000 || op == 0xEEF1FA10;
    }
    const bool dp = (op & 0x0E000010) == 0 || (op & 0x0E000090) == 0x10 || (op & 0x0E000000) == 0x02000000 ||
                    (op & 0x0F0000F0) == 0x90 || (op & 0x0FFFFFFF) == 0x0EF1FA10;
    // A32 needs a matching data-processing pattern with bit 20 set, and a condition field (bits 28
    // to 31) of 0xF never counts.
    return dp && bit(op, 20) && (op >> 28) != 0xF;
}

// The A32 test ignores the condition field except 0xF; the default case covers AArch64, and its
// mask drops bit 5, so two opcodes match.
bool is_wfi(u32 op, u32 is) {
    switch (is) {
    case ETM4_IS_ARM: return (op & 0x0FFFFFFF) == 0x0320F003 && (op >> 28) != 0xF;
    case ETM4_IS_THUMB: return op == 0xBF30 || op == 0xF3AF8003;
    default: return (op & 0xFFFFFFDF) == 0xD503205F;
    }
}

bool is_svc_hvc_smc(u32 op, u32 is) {
    if (is != ETM4_IS_AARCH64) return false;
    // The mask keeps bits 21 to 31 and 0 to 4, so the 16-bit immediate in bits 5 to 20 does not
    // matter; low bits of 1, 2 or 3 all match.
    const u32 m = op & 0xFFE0001F;
    return m == 0xD4000001 || m == 0xD4000002 || m == 0xD4000003;
}

bool is_hvc(u32 op, u32 is) { return is == ETM4_IS_AARCH64 && (op & 0xFFE0001F) == 0xD4000002; }

u8 flags_needed_for_condition_mask(u8 condition) {
    // The masks sit in the high nibble of the state byte; any condition of 14 or above gives 0.
    static const u8 masks[14] = {0x40, 0x40, 0x20, 0x20, 0x80, 0x80, 0x10, 0x10, 0x60, 0x60, 0x90, 0x90, 0xD0, 0xD0};
    return condition < 14 ? masks[condition] : 0;
}

// With needed equal to 0 (condition 14 or above) this is always true, because no bits are
// required.
bool conditions_known(u8 state, u8 condition) {
    const u8 needed = flags_needed_for_condition_mask(condition);
    return (needed & state) == needed;
}

// The flag values are in the low nibble (N = 8, Z = 4, C = 2, V = 1) of the same byte whose high
// nibble conditions_known tests. For example, condition 12 with state 0x09 has Z clear and N equal
// to V, so it passes.
bool condition_passed(u8 state, u8 condition) {
    const bool n = state & 8, z = state & 4, c = state & 2, v = state & 1;
    switch (condition) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return false;
    }
}

// ---------------------------------------------------------------------------
// AArch64 classification. The ARM trace-CPU library knows A32 and Thumb
// only, so the branch classes of A64 code are decided here.

namespace {

// target is only set for direct branches and stays 0 for every other class.
struct A64Class {
    u16 flags;  // TCI_* bits
    u64 target;
};

// Bits above the given width are replaced by copies of its top bit; callers pass 28, 21 or 16. For
// example, an imm26 of 0x3FFFFFF shifted left by 2 is 0xFFFFFFC, and sext(0xFFFFFFC, 28) is -4, so
// the target is address - 4.
inline u64 sext(u64 value, unsigned bits) {
    const unsigned shift = 64 - bits;
    return static_cast<u64>(static_cast<i64>(value << shift) >> shift);
}

A64Class classify_a64(u32 op, u64 address) {
    A64Class c{0, 0};
    if ((op & 0x7C000000) == 0x14000000) {  // B, BL
        // Bit 31 separates the linking form, which adds TCI_CALL.
        c.flags = TCI_DIRECT_BRANCH | TCI_BRANCH | ((op & 0x80000000) ? TCI_CALL : 0);
        c.target = address + sext(u64(op & 0x03FFFFFF) << 2, 28);
    } else if ((op & 0xFF000010) == 0x54000000) {  // B.cond
        c.flags = TCI_DIRECT_BRANCH | TCI_BRANCH | TCI_CONDITIONAL;
        // The 19-bit offset in bits 5 to 23 is counted in words, so it reaches about plus or minus
        // 1 MiB from the instruction.
        c.target = address + sext(u64((op >> 5) & 0x7FFFF) << 2, 21);
    } else if ((op & 0x7E000000) == 0x34000000) {  // CBZ, CBNZ: taken or not by a register's value
        c.flags = TCI_DIRECT_BRANCH | TCI_BRANCH | TCI_CONDITIONAL;
        c.target = address + sext(u64((op >> 5) & 0x7FFFF) << 2, 21);
    } else if ((op & 0x7E000000) == 0x36000000) {  // TBZ, TBNZ: taken or not by a register bit
        c.flags = TCI_DIRECT_BRANCH | TCI_BRANCH | TCI_CONDITIONAL;
        c.target = address + sext(u64((op >> 5) & 0x3FFF) << 2, 16);
    } else if ((op & 0xFE000000) == 0xD6000000) {  // BR, BLR, RET, ERET, DRPS and their authenticated forms
        // opc is bits 21 to 24: 1 and 9 mark a call and 4 an exception return; no target is known
        // for these, so target stays 0.
        const u32 opc = (op >> 21) & 0xF;
        c.flags = TCI_INDIRECT_BRANCH | TCI_BRANCH;
        if (opc == 1 || opc == 9) c.flags |= TCI_CALL;
        if (opc == 4) c.flags |= TCI_EXCEPTION_RETURN;
    } else if ((op & 0x0A000000) == 0x08000000) {  // loads and stores
        c.flags = TCI_TRANSFERS_DATA;
    }
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// get_instruction

ETM4DecodedInst* TracePluginETM4::get_instruction(u64 address, u32 is, bool report_missing) {
    // Every call writes into one shared record, so a caller must copy what it needs before the
    // next call to get_instruction.
    ETM4DecodedInst* r = inst_cache.decoded();
    // The earlier result is returned untouched only when reuse_decode is set and both the address
    // and the instruction set match the last decode.
    if (reuse_decode && address == last_decoded_address && is == last_decoded_is) return r;
    std::memset(r, 0, sizeof *r);
    reuse_decode = 0;

    // For example, with os 0 at exception level 2, 0x80001000 becomes 0xFFFFFF8080001000; this
    // changed address is the one that is fetched and remembered.
    if (init_data.os == 0 && exception_level == 2) address |= 0xFFFFFF8000000000ULL;
    // The operating-system helper may know from the address in which
    // AddressSpace the code lies.
    if (os_helper != nullptr) os_helper->selectCodeAddressSpace(address);

    bool miss = false;
    u32 opcode;
    u8 size;
    if (is == ETM4_IS_THUMB) {
        opcode = opcode_cache.peek16(address, &miss);
        size = 2;
        // A first halfword of 0xE800 or above starts a 32-bit instruction: 0xF000 followed by
        // 0xB800 becomes 0xF000B800 with size 4, the layout the Thumb classifier expects. A miss
        // on the second halfword counts as a miss too.
        if (!miss && opcode >= 0xE800) {
            const u32 second = opcode_cache.peek16(address + 2, &miss);
            opcode = (opcode << 16) | second;
            size = 4;
        }
    } else {
        opcode = opcode_cache.peek32(address, &miss);
        size = 4;
    }
    // Both paths return null; opcode_error stays set and the miss is reported only when
    // report_missing asks for it, so a quiet probe leaves no error behind.
    if (miss) {
        opcode_error = 1;
        if (report_missing) {
            missing_opcode_addr = address;
            reportUnknownOpcode(address);
        } else {
            opcode_error = 0;
        }
        return nullptr;
    }

    r->opcode = opcode;
    r->size = size;
    r->target_is = is;
    // The target starts as the next instruction; only direct branches replace it.
    r->target = address + size;

    u16 flags;
    u64 answer_target = 0;
    if (is == ETM4_IS_AARCH64) {
        const A64Class c = classify_a64(opcode, address);
        flags = c.flags;
        answer_target = c.target;
    } else if (trace_cpu != nullptr) {
        TS_Packet request;
        std::memset(&request, 0, sizeof request);
        request.type = TS_PKT_INST;
        request.address = address;
        request.u.instr.opcode = opcode;
        request.u.instr.is16bit = is == ETM4_IS_THUMB ? 1 : 0;
        request.u.instr.executed = 1;
        // A32 code uses trace_cpu_aarch32 when it exists. If the library gives no info, flags stay
        // 0 and the instruction is treated as plain.
        TracePluginCpu* cpu = is == ETM4_IS_ARM && trace_cpu_aarch32 != nullptr ? trace_cpu_aarch32 : trace_cpu;
        const TraceCpuInstructionInfo* info = cpu->getInstructionInfo(&request);
        flags = info ? info->flags : 0;
        answer_target = info ? info->target : 0;
    } else {
        // Nothing can say where this code branches: following it would run
        // past every branch, so the position is given up like unreadable
        // code (without reporting an opcode miss).
        return nullptr;
    }

    r->class_conditional = (flags & TCI_CONDITIONAL) ? 1 : 0;
    r->link = (flags & TCI_CALL) ? 1 : 0;

    if (flags & TCI_DIRECT_BRANCH) {
        r->kind = ETM4_INST_DIRECT;
        r->target = answer_target;
        // For A32 and Thumb the target's instruction set comes from TCI_TARGET_THUMB; AArch64
        // keeps its own set.
        if (is != ETM4_IS_AARCH64) r->target_is = (flags & TCI_TARGET_THUMB) ? ETM4_IS_THUMB : ETM4_IS_ARM;
    } else if (flags & TCI_INDIRECT_BRANCH) {
        r->kind = ETM4_INST_INDIRECT;
        // The exception-return flag is worked out only for indirect branches, from patterns
        // specific to each instruction set.
        switch (is) {
        case ETM4_IS_ARM: r->exception_return = (opcode & 0xFE50FFFF) == 0xF8100A00; break;
        case ETM4_IS_THUMB:
            r->exception_return = (opcode & 0xFFD0FFFF) == 0xE810C000 || (opcode & 0xFFD0FFFF) == 0xE990C000;
            break;
        default: r->exception_return = opcode == 0xD69F03E0; break;
        }
    } else {
        // Only instructions that are neither direct nor indirect branches are tested as barriers.
        bool barrier;
        switch (is) {
        case ETM4_IS_ARM:
            barrier = (opcode & 0xFFFFFFF0) == 0xF57FF060 || (opcode & 0x0FFF0FFF) == 0x0E070F95;
            break;
        case ETM4_IS_THUMB:
            barrier = (opcode & 0xFFFFFFF0) == 0xF3BF8F60 || (opcode & 0xFFFF0FFF) == 0xEE070F95;
            break;
        default: barrier = (opcode & 0xFFFFF0FF) == 0xD50330DF; break;
        }
        if (barrier) r->kind = ETM4_INST_BARRIER;
    }

    if ((flags & TCI_TRANSFERS_DATA) && data_trace_on) {
        const ETM4TransferClass c = is == ETM4_IS_THUMB     ? classify_thumb_data_transfer(opcode)
                                    : is == ETM4_IS_AARCH64 ? classify_a64_data_transfer(opcode)
                                                            : classify_arm_data_transfer(opcode);
        u32 count = c.count;
        // A count above 32 is reported as an error and then handled as no transfer.
        if (count > 32) {
            reportMessage(ETM4_MSG_ERROR, "Instruction 0x%x at 0x%I64x has %d data transfers", opcode, address,
                          static_cast<int>(count));
            count = 0;
        }
        r->load = c.kind == ETM4_XFER_LOAD || c.kind == ETM4_XFER_LOAD_STORE;
        r->store = c.kind == ETM4_XFER_STORE || c.kind == ETM4_XFER_LOAD_STORE;
        r->access_size = c.size;
        r->exclusive = is == ETM4_IS_AARCH64 ? is_a64_store_exclusive(opcode)
                                             : is_store_exclusive(is == ETM4_IS_THUMB, opcode);
        // When only one direction is traced, instructions that do not move data that way lose
        // their count; load-and-store kinds keep theirs, since both flags are set. When neither
        // direction is traced, nothing is cleared here.
        if (!(loads_traced && stores_traced)) {
            if (loads_traced && !r->load) count = 0;
            if (stores_traced && !r->store) count = 0;
        }
        // Only a plain instruction becomes ETM4_INST_DATA. ignore_data clears the count after this
        // step, so the kind can be ETM4_INST_DATA with a count of 0.
        if (count != 0 && r->kind == ETM4_INST_PLAIN) r->kind = ETM4_INST_DATA;
        if (ignore_data) count = 0;
        r->transfer_count = static_cast<u8>(count);
        r->target = address + size;
    }

    // These two values drive the shortcut at the top; reuse_decode is left at 0 here.
    last_decoded_address = address;
    last_decoded_is = is;
    reuse_decode = 0;
    return r;
}

// ---------------------------------------------------------------------------
// Decoded-instruction cache

TracePluginETM4::InstCacheOwner::~InstCacheOwner() {
    // The owner deletes both the cache and the record, each of which is created lazily by the
    // accessors below.
    delete cache;
    delete record;
}

ETM4InstCache* TracePluginETM4::InstCacheOwner::get() {
    if (cache == nullptr) cache = etm4_new_inst_cache();
    return cache;
}

ETM4DecodedInst* TracePluginETM4::InstCacheOwner::decoded() {
    // The braces value-initialise the record, so every field starts at zero.
    if (record == nullptr) record = new ETM4DecodedInst{};
    return record;
}

// Clearing the cache also turns off the decode shortcut, so the next get_instruction call reads
// the opcode again.
void TracePluginETM4::clear_inst_cache() {
    if (inst_cache.cache != nullptr) inst_cache.cache->clear();
    reuse_decode = 0;
}

// The pages come back zeroed, and etm4_new_inst_cache relies on that: a hash of zeros means no run
// is indexed. delete frees exactly sizeof(ETM4InstCache), so only whole caches of this type may
// pass through it.
void* ETM4InstCache::operator new(size_t size) { return gen_pages_calloc(1, size); }

void ETM4InstCache::operator delete(void* block) { gen_pages_free(block, 1, sizeof(ETM4InstCache)); }

ETM4InstCache* etm4_new_inst_cache() {
    // Default-initialised: the members keep the block's zeros.
    ETM4InstCache* c = new ETM4InstCache;
    // Slot 0 is never written; 0 means "no slot" in the hash and in the value returned by lookup.
    c->next_slot = 1;
    c->used = 1;
    return c;
}

// Only slots below used can hold index entries, so clearing those entries avoids wiping the whole
// hash; slots from 0 to used - 1 are then zeroed.
void ETM4InstCache::clear() {
    // The index points only at run starts among the written slots.
    for (u32 i = 1; i < used; i++)
        if (slots[i].valid) hash[slots[i].hash_key] = 0;
    std::memset(static_cast<void*>(slots), 0, sizeof(ETM4InstCacheSlot) * used);
    next_slot = 1;
    used = 1;
    last_run = 0;
}

// Different addresses can share a hash value, so a hit is checked against the run's start,
// address-space key and instruction set; any mismatch returns 0.
u32 ETM4InstCache::lookup(u64 address, u32 is, u64 aid) const {
    const u32 slot = hash[hash_of(address)];
    if (slot == 0) return 0;
    const ETM4InstCacheSlot& s = slots[slot];
    if (!s.valid || s.aid_key != aid || s.run_start != address || s.is != is) return 0;
    return slot;
}

// The index entry is removed only if it still points here; a newer run that took the same hash key
// keeps its entry.
void ETM4InstCache::release_slot(u32 slot) {
    ETM4InstCacheSlot& s = slots[slot];
    if (s.valid && hash[s.hash_key] == slot) hash[s.hash_key] = 0;
}

// The run head overwrites the ring slot at next_slot and replaces any indexed run with the same
// hash key; hits counts the slots in the run and starts at 1 for the head.
u32 ETM4InstCache::start_run(u64 aid, u64 address, u32 is, const ETM4DecodedInst& inst) {
    const u32 slot = next_slot;
    release_slot(slot);
    ETM4InstCacheSlot& s = slots[slot];
    s.valid = 1;
    s.hash_key = hash_of(address);
    s.aid_key = aid;
    s.run_start = address;
    s.hits = 1;
    s.address = address;
    s.is = is;
    s.inst = inst;
    hash[s.hash_key] = slot;
    if (slot >= used) used = slot + 1;
    next_slot = following(slot);
    last_run = slot;
    return slot;
}

// Continuation slots stay invalid, so lookup never finds them and release_slot never touches the
// index for them. An append fails once the head has been overwritten, because valid or run_start
// no longer match; for example, a head followed by three appends has hits 4.
bool ETM4InstCache::append(u32 start_slot, u64 run_start, u64 address, u32 is, const ETM4DecodedInst& inst) {
    if (start_slot == 0 || start_slot >= kSlots) return false;
    ETM4InstCacheSlot& head = slots[start_slot];
    // The run's own walk wrapped the whole ring onto its start: stop caching.
    if (!head.valid || head.run_start != run_start || next_slot == start_slot) return false;
    head.hits++;
    const u32 slot = next_slot;
    release_slot(slot);
    ETM4InstCacheSlot& s = slots[slot];
    s.valid = 0;
    s.hash_key = 0;
    s.aid_key = 0;
    s.run_start = 0;
    s.hits = 0;
    s.address = address;
    s.is = is;
    s.inst = inst;
    if (slot >= used) used = slot + 1;
    next_slot = following(slot);
    return true;
}

// Only the index entry is dropped, and only when it points at a run with this address and
// instruction set; the run's slots stay in the ring until they are overwritten.
void ETM4InstCache::forget(u64 address, u32 is) {
    const u32 h = hash_of(address);
    const u32 slot = hash[h];
    if (slot == 0 || slots[slot].run_start != address || slots[slot].is != is) return;
    hash[h] = 0;
    if (slot == last_run) {
        // Nothing was written behind it: the next run starts in its place
        // (and a late append to it finds the ring back at its start).
        next_slot = slot;
        last_run = 0;
    }
}
