// The AArch64 register and memory model of the ARM trace-CPU library.
//
// Every value lives in the host's model (registers with a per-byte validity
// mask, a paged memory image); the library reads and writes it through the
// host callbacks. What an instruction does is worked out from its encoding:
// moves and immediates, ADR/ADRP, arithmetic, logic, shifts and bitfields
// with immediate or register operands, conditional selects and compares,
// multiplies and divides, loads (the value from the traced data, else from
// the memory model or the program files) and stores (into the memory model),
// with their base register write-back. A register whose new value cannot be
// known is forgotten; an instruction that is not understood makes the host
// forget every register, and one that may write memory at an unknown address
// clears the memory image, so that nothing stale is ever used.
#include "regmodel_a64.h"

#include <cstring>

namespace a64model {
namespace {

// Mask for 32-bit (W register) values and results.
constexpr u64 kLow32 = 0xFFFFFFFFULL;

// Extracts bits hi..lo inclusive. The 1ULL keeps a 32-bit-wide field from overflowing the shift.
// Example: field(0xD61F03C0, 9, 5) is 30, the Rn of RET.
inline u32 field(u32 op, int hi, int lo) { return (op >> lo) & (u32)((1ULL << (hi - lo + 1)) - 1); }
inline bool bit(u32 op, int n) { return (op >> n) & 1; }
// Works for widths 1 to 64. A width of 64 shifts by 0 and returns v unchanged as a signed value.
inline i64 signExtend(u64 v, int bits) { return (i64)(v << (64 - bits)) >> (64 - bits); }
// ones(64) and above are handled separately because shifting 1ULL by 64 is undefined. ones(0) is
// 0.
inline u64 ones(u32 n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

// ---------------------------------------------------------------------------
// Registers through the host

struct Regs {
    // Regs caches nothing. Every read and write goes straight to the host callbacks with index, so
    // a value written by one step is what the next step reads.
    const Host& h;
    u64 index;

    // The value of model register r when the bytes in need are known.
    bool raw(int r, u8 need, u64* v) const {
        u64 value = 0;
        // The returned mask has one bit per byte of the register, byte 0 in bit 0. need lists the
        // bytes the caller requires, e.g. 0x0F for a W read. A register that is only partly known
        // still serves a narrower read.
        const u8 mask = h.cb->get_register(h.client, index, (u32)r, &value);
        if ((mask & need) != need) return false;
        *v = value;
        return true;
    }
    // General register r of an instruction (31: SP when sp, else zero), 64 or
    // 32 bits wide.
    bool read(int r, bool sf, bool sp, u64* v) const {
        // Register 31 as the zero register always reads as a known 0. With sp it maps to the
        // model's kSP slot instead.
        if (r == 31 && !sp) {
            *v = 0;
            return true;
        }
        // A W read needs only the low four bytes to be known, and the upper half is dropped from
        // the result.
        if (!raw(r == 31 ? kSP : r, sf ? 0xFF : 0x0F, v)) return false;
        if (!sf) *v &= kLow32;
        return true;
    }
    // Writes a result; a 32-bit result clears the upper half.
    void write(int r, bool sf, bool sp, u64 v) const {
        // Writes to XZR are discarded, as in the architecture.
        if (r == 31 && !sp) return;
        // A 32-bit result is passed with its upper half zeroed, so the host records the whole X
        // register as known.
        h.cb->set_register(h.client, index, (u32)(r == 31 ? kSP : r), sf ? v : v & kLow32);
    }
    void forget(int r, bool sp) const {
        if (r == 31 && !sp) return;
        h.cb->forget_register(h.client, index, (u32)(r == 31 ? kSP : r));
    }
    // NZCV lives in bits 31-28 of the kNZCV slot, all within the low four bytes. The result packs
    // N=8, Z=4, C=2 and V=1.
    bool flags(u32* nzcv) const {
        u64 v = 0;
        if (!raw(kNZCV, 0x0F, &v)) return false;
        *nzcv = (u32)(v >> 28) & 0xF;
        return true;
    }
    // The inverse of flags. Only the 4-bit nzcv is placed in bits 31-28, and the rest of the
    // register is written as zero.
    void setFlags(u32 nzcv) const { h.cb->set_register(h.client, index, kNZCV, (u64)(nzcv & 0xF) << 28); }
    void forgetFlags() const { h.cb->forget_register(h.client, index, kNZCV); }
};

// ---------------------------------------------------------------------------
// Arithmetic of the architecture

bool conditionHolds(u32 cond, u32 nzcv) {
    // cond >> 1 picks the base test. An odd cond inverts it, except 15 (NV), which like 14 (AL)
    // always holds. Example: 0xB (LT) has cond >> 1 = 5, which tests n == v; the odd code inverts
    // that to n != v.
    const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
    bool r = true;
    switch (cond >> 1) {
        case 0: r = z; break;
        case 1: r = c; break;
        case 2: r = n; break;
        case 3: r = v; break;
        case 4: r = c && !z; break;
        case 5: r = n == v; break;
        case 6: r = n == v && !z; break;
        default: r = true; break;
    }
    if ((cond & 1) && cond != 15) r = !r;
    return r;
}

// x + y + carry in 64 or 32 bits, with the NZCV it sets.
u64 addWithCarry(u64 x, u64 y, u32 carry, bool sf, u32* nzcv) {
    // Subtraction is done by callers as x + ~y + 1. C is the unsigned carry out. V is set when the
    // signed result differs from the exact signed sum.
    u64 result;
    bool c, v;
    if (sf) {
        const unsigned __int128 us = (unsigned __int128)x + y + carry;
        result = (u64)us;
        const __int128 ss = (__int128)(i64)x + (__int128)(i64)y + carry;
        c = (us >> 64) != 0;
        v = (__int128)(i64)result != ss;
    } else {
        // In the 32-bit form the upper halves are dropped first. This matters for subtraction,
        // where ~y has all upper bits set.
        x &= kLow32;
        y &= kLow32;
        const u64 us = x + y + carry;
        result = us & kLow32;
        const i64 ss = (i64)(i32)(u32)x + (i64)(i32)(u32)y + carry;
        c = (us >> 32) != 0;
        // Example, 32-bit: x 0x7FFFFFFF, y 1, carry 0. The result is 0x80000000 with no carry into
        // bit 32, so C=0. The exact sum 2^31 differs from the result read as i32 (-2^31), so V=1.
        // With N=1 and Z=0, nzcv is 9.
        v = (i64)(i32)(u32)result != ss;
    }
    const bool n = sf ? (result >> 63) : (result >> 31) & 1;
    *nzcv = (n ? 8u : 0u) | (result == 0 ? 4u : 0u) | (c ? 2u : 0u) | (v ? 1u : 0u);
    return result;
}

// Logical operations set only N and Z here. C and V come back as 0.
u32 logicFlags(u64 result, bool sf) {
    const bool n = sf ? (result >> 63) : (result >> 31) & 1;
    return (n ? 8u : 0u) | ((sf ? result : result & kLow32) == 0 ? 4u : 0u);
}

// Rotates within the low width bits. The amount-0 path avoids shifting by width, which is
// undefined for width 64.
u64 ror(u64 v, u32 amount, u32 width) {
    amount %= width;
    v &= ones(width);
    if (amount == 0) return v;
    return ((v >> amount) | (v << (width - amount))) & ones(width);
}

// type 0 is LSL, 1 LSR, 2 ASR and 3 ROR. Taking the amount modulo width gives the register-shift
// rule used by LSLV and friends. Immediate amounts are already below width.
u64 shiftValue(u64 v, u32 type, u32 amount, bool sf) {
    const u32 width = sf ? 64 : 32;
    v &= ones(width);
    amount %= width;
    switch (type) {
        case 0: return (v << amount) & ones(width);
        case 1: return v >> amount;
        // ASR sign-extends from the operand's width, shifts, then masks back. Example, 32-bit:
        // 0x80000000 ASR 4 is 0xF8000000.
        case 2: return (u64)(signExtend(v, (int)width) >> amount) & ones(width);
        default: return ror(v, amount, width);
    }
}

u64 extendValue(u64 v, u32 option, u32 shift, bool sf) {
    // option bits 1-0 choose the source width (8, 16, 32 or 64 bits), and bit 2 selects sign
    // extension. Example: option 6 (SXTW), v 0xFFFFFFFF, shift 2 gives -1 << 2 =
    // 0xFFFFFFFFFFFFFFFC.
    const u32 size = 8u << (option & 3);
    u64 e = v & ones(size);
    if (option & 4) e = (u64)signExtend(e, (int)size);
    e <<= shift;
    return sf ? e : e & kLow32;
}

// Copies elem every esize bits across 64 bits. esize is always a power of two from 2 to 64, and
// elem never exceeds esize bits.
u64 replicate(u64 elem, u32 esize) {
    u64 r = 0;
    for (u32 i = 0; i < 64; i += esize) r |= elem << i;
    return r;
}

// The architecture's DecodeBitMasks; false for a reserved encoding.
bool decodeBitMasks(u32 n, u32 imms, u32 immr, bool immediate, bool sf, u64* wmask, u64* tmask) {
    // The element size is the highest set bit of N:NOT(imms). Example, ORR W0, W1, #0xFF: N=0,
    // imms 7, immr 0. ~imms & 0x3F is 0b111000, so len is 5, esize 32 and s 7, giving welem 0xFF
    // and wmask 0xFF.
    const u32 combined = (n << 6) | (~imms & 0x3F);
    int len = -1;
    for (int i = 6; i >= 0; i--) {
        if (combined & (1u << i)) {
            len = i;
            break;
        }
    }
    // len 0 has no valid element size, and a 64-bit element (N=1) is reserved in 32-bit forms.
    if (len < 1 || (!sf && len > 5)) return false;
    const u32 levels = (1u << len) - 1;
    // An element of all ones is reserved only for the logical immediates. Bitfield moves allow it,
    // which is why UBFM with imms 63 decodes.
    if (immediate && (imms & levels) == levels) return false;
    const u32 s = imms & levels, r = immr & levels;
    // d = (s - r) modulo the element size defines tmask, the bits that the bitfield moves take
    // from the rotated source rather than from the top fill.
    const u32 d = (s - r) & levels;
    const u32 esize = 1u << len;
    const u64 welem = ones(s + 1);
    const u64 telem = ones(d + 1);
    const u32 width = sf ? 64 : 32;
    *wmask = replicate(ror(welem, r, esize), esize) & ones(width);
    *tmask = replicate(telem, esize) & ones(width);
    return true;
}

// ---------------------------------------------------------------------------
// Loads and stores

enum class MemKind { None, Unknown, Hint, Transfer };
// Offset and Pre add imm to the base, Post accesses the base itself and adds imm afterwards,
// Literal adds imm to the PC, and Register adds the extended Rm.
enum class Mode { Offset, Pre, Post, Literal, Register };

// Describes one load or store as decodeMem finds it. A default Mem (kind None) is a non-memory
// instruction. Fields beyond kind matter only for Transfer, apart from the may_store, status, rn,
// writeback_unknown and keeps_regs fields read for Unknown.
struct Mem {
    MemKind kind = MemKind::None;
    bool load = false;
    bool fp = false;        // SIMD/FP registers: not modelled
    int count = 1;          // registers transferred
    int rt[2] = {-1, -1};
    u32 size = 0;           // bytes per register
    bool sign = false;      // sign-extending load
    bool dst64 = true;      // the loaded GPR is an X register
    int rn = 31;
    Mode mode = Mode::Offset;
    i64 imm = 0;
    int rm = -1;
    u32 option = 3;
    u32 shift = 0;
    bool exclusive_store = false;  // the store may not happen
    int status = -1;               // register written with a status or old value
    bool may_store = false;        // for Unknown: whether memory may be written
    bool writeback_unknown = false;  // the base changes by an amount not modelled
    bool keeps_regs = false;       // for Unknown: no general register but status and base changes
};

// Decodes the load/store group (bit 27 set, bit 25 clear).
Mem decodeMem(u32 op) {
    // From here on every early return yields Unknown with may_store set. An encoding that is
    // recognised only partly is therefore treated as possibly writing memory.
    Mem m;
    if (!bit(op, 27) || bit(op, 25)) return m;
    m.kind = MemKind::Unknown;
    m.may_store = true;
    const u32 op0 = field(op, 31, 28);
    const bool v = bit(op, 26);
    const int rt = (int)field(op, 4, 0);
    const int rn = (int)field(op, 9, 5);

    // Advanced SIMD structures: transfer sizes are not modelled; a
    // post-indexed form changes its base.
    if ((op0 & 0xB) == 0 && v) {
        // Bit 22 is L, so only the loads are known not to write memory. Bit 23 marks the
        // post-indexed forms, whose base change is left unknown.
        m.may_store = !bit(op, 22);
        m.writeback_unknown = bit(op, 23);
        m.keeps_regs = true;
        m.rn = rn;
        return m;
    }

    // Exclusives, acquire/release and compare-and-swap.
    if ((op & 0x3F000000) == 0x08000000) {
        const u32 size = field(op, 31, 30);
        const bool o2 = bit(op, 23), l = bit(op, 22), o1 = bit(op, 21);
        if (o1) {
            // Pairs and compare-and-swap: the status or old values are not
            // modelled.
            m.may_store = true;
            m.status = (int)field(op, 20, 16);
            return m;
        }
        m.kind = MemKind::Transfer;
        m.load = l;
        m.rt[0] = rt;
        m.size = 1u << size;
        m.dst64 = size == 3;
        m.rn = rn;
        // Only store-exclusive (o2 and L clear) has a status register Rs. The store-release forms
        // (o2 set) are ordinary stores.
        if (!o2 && !l) {
            m.exclusive_store = true;
            m.status = (int)field(op, 20, 16);
        }
        return m;
    }

    // Load register (literal).
    if ((op & 0x3B000000) == 0x18000000) {
        const u32 opc = field(op, 31, 30);
        m.rn = -1;
        m.mode = Mode::Literal;
        // imm19 words. Example: a field of all ones gives -4 bytes.
        m.imm = signExtend(field(op, 23, 5), 19) * 4;
        m.load = true;
        m.rt[0] = rt;
        m.may_store = false;
        if (v) {
            if (opc == 3) return m;
            m.kind = MemKind::Transfer;
            m.fp = true;
            m.size = 4u << opc;
            return m;
        }
        m.kind = MemKind::Transfer;
        // opc 3 is PRFM (literal), which moves no data.
        if (opc == 3) m.kind = MemKind::Hint;
        // opc 0 is a 32-bit load into W, 1 a 64-bit load into X, and 2 LDRSW, a 32-bit load
        // sign-extended into X.
        m.size = opc == 1 ? 8 : 4;
        m.sign = opc == 2;
        m.dst64 = opc != 0;
        return m;
    }

    // Load/store pair.
    if ((op & 0x38000000) == 0x28000000) {
        const u32 opc = field(op, 31, 30);
        const bool l = bit(op, 22);
        const u32 kind = field(op, 24, 23);
        m.rn = rn;
        m.count = 2;
        m.rt[0] = rt;
        m.rt[1] = (int)field(op, 14, 10);
        m.load = l;
        // Bits 24-23: 1 is post-index and 3 pre-index. 2 (signed offset) and 0 (non-temporal) both
        // use the plain offset.
        m.mode = kind == 1 ? Mode::Post : kind == 3 ? Mode::Pre : Mode::Offset;
        if (v) {
            if (opc == 3) return m;
            m.fp = true;
            m.size = 4u << opc;
        } else {
            // opc 1 with L is LDPSW, which loads two sign-extended words into X registers.
            if (opc == 3 || (opc == 1 && !l)) return m;  // reserved, STGP
            m.size = opc == 2 ? 8 : 4;
            m.sign = opc == 1;
            m.dst64 = opc != 0;
        }
        // imm7 is scaled by the register size. Example: STP X29, X30, [SP, #-16]! has imm7 0x7E,
        // which is -2, times 8 gives -16.
        m.imm = signExtend(field(op, 21, 15), 7) * (i64)m.size;
        m.kind = MemKind::Transfer;
        return m;
    }

    // Load/store register: immediate (unscaled, pre, post, unprivileged),
    // register offset, atomics, unsigned immediate.
    if ((op & 0x38000000) == 0x38000000) {
        const u32 size = field(op, 31, 30);
        const u32 opc = field(op, 23, 22);
        const bool unsigned_imm = bit(op, 24);
        m.rn = rn;
        m.rt[0] = rt;
        // Bit 21 with bit 24 clear selects the register-offset forms and the atomics. Without bit
        // 21 the 9-bit immediate forms apply.
        if (!unsigned_imm && bit(op, 21)) {
            const u32 kind = field(op, 11, 10);
            if (kind == 0) {
                // Atomic memory operations: the old value goes to Rt.
                m.keeps_regs = true;
                m.status = v ? -1 : rt;
                m.may_store = true;
                return m;
            }
            // kind 1 and 3 are the pointer-authenticated loads, whose address is not modelled.
            if (kind != 2) return m;  // pointer-authenticated loads
            m.mode = Mode::Register;
            m.rm = (int)field(op, 20, 16);
            m.option = field(op, 15, 13);
            // Index extensions with option bit 1 clear (UXTB, UXTH, SXTB, SXTH) are reserved here.
            if ((m.option & 2) == 0) return m;
        } else if (!unsigned_imm) {
            const u32 kind = field(op, 11, 10);
            m.imm = signExtend(field(op, 20, 12), 9);
            m.mode = kind == 1 ? Mode::Post : kind == 3 ? Mode::Pre : Mode::Offset;
        }
        if (v) {
            // For SIMD&FP the size is opc bit 1 followed by size. Example: STR Q0 has size 0 and
            // opc 2, so scale 4 means 16 bytes. A scale above 4 is unallocated.
            const u32 scale = ((opc >> 1) << 2) | size;
            if (scale > 4) return m;
            m.fp = true;
            m.size = 1u << scale;
            m.load = opc & 1;
        } else {
            m.size = 1u << size;
            // opc 0 is a store and 1 a zero-extending load. opc 2 sign-extends into X and opc 3
            // into W; size 3 with opc 2 is a prefetch, and size 2 with opc 3 is unallocated.
            if (opc == 0) {
                m.load = false;
            } else if (opc == 1) {
                m.load = true;
                m.dst64 = size == 3;
            } else if (size == 3) {
                // PRFM / PRFUM (opc 2); opc 3 is unallocated.
                if (opc == 2) {
                    m.kind = MemKind::Hint;
                    m.may_store = false;
                }
                return m;
            } else {
                if (size == 2 && opc == 3) return m;
                m.load = true;
                m.sign = true;
                m.dst64 = opc == 2;
            }
        }
        // imm12 is scaled by the access size. Example: LDR X0, [X1, #8] has imm12 1, times 8 gives
        // 8.
        if (unsigned_imm) m.imm = (i64)field(op, 21, 10) * (i64)m.size;
        // The S bit scales the index by log2 of the access size, e.g. by 3 for 8-byte accesses.
        if (m.mode == Mode::Register) m.shift = bit(op, 12) ? (u32)__builtin_ctz(m.size) : 0;
        m.kind = MemKind::Transfer;
        return m;
    }
    return m;
}

// The address of the first transfer, from the model.
bool memAddress(const Regs& regs, const Mem& m, u64 pc, u64* address) {
    // A literal address never needs a register. Every other mode fails when the base, or for
    // Register the index, is not known in full.
    if (m.mode == Mode::Literal) {
        *address = pc + (u64)m.imm;
        return true;
    }
    u64 base = 0;
    if (!regs.read(m.rn, true, true, &base)) return false;
    if (m.mode == Mode::Post) {
        *address = base;
    } else if (m.mode == Mode::Register) {
        u64 index = 0;
        // The index is read as X only when option bit 0 is set (UXTX, SXTX). Otherwise only its W
        // part needs to be known.
        if (!regs.read(m.rm, (m.option & 1) != 0, false, &index)) return false;
        *address = base + extendValue(index, m.option, m.shift, true);
    } else {
        *address = base + (u64)m.imm;
    }
    return true;
}

// The transfers of an instruction: up to four pieces of at most 8 bytes.
struct Piece {
    u64 address;
    u32 size;
    int reg;     // the GPR moved, or -1
    u32 half;    // 0, or 1 for the upper 8 bytes of a 16-byte register
};

// A 16-byte register is split into two 8-byte pieces, so an LDP or STP of Q registers gives four
// pieces. This is the size of every Piece array here. SIMD pieces carry reg -1, so no GPR value is
// taken from or given to them.
int pieces(const Mem& m, u64 address, Piece* out) {
    int n = 0;
    for (int i = 0; i < m.count; i++) {
        const u64 a = address + (u64)i * m.size;
        const int reg = m.fp ? -1 : m.rt[i];
        if (m.size == 16) {
            out[n++] = {a, 8, reg, 0};
            out[n++] = {a + 8, 8, reg, 1};
        } else {
            out[n++] = {a, m.size, reg, 0};
        }
    }
    return n;
}

TS_Packet dataRecord(u64 address, u32 size, bool store, bool known, u64 value) {
    TS_Packet d;
    memset(&d, 0, sizeof d);
    d.type = TS_PKT_DATA;
    d.address = address;
    d.u.data.size = (u8)size;
    // Access 1 is a load and 2 a store. The value is cut to size, and it is 0 when the value is
    // not known.
    d.u.data.access = (u8)((store ? 2 : 1) | (known ? 0 : TS_DATA_ACCESS_VALUE_UNKNOWN));
    d.u.data.value = known ? value & ones(8 * size) : 0;
    return d;
}

// The value a store moves from its register, when known.
bool storedValue(const Regs& regs, const Piece& p, u64* value) {
    // Register 31 reads as zero here because a store of register 31 stores XZR. A piece of 4 bytes
    // or less needs only the W part of the register.
    if (p.reg < 0) return false;
    if (!regs.read(p.reg, p.size == 8, false, value)) return false;
    *value &= ones(8 * p.size);
    return true;
}

// The accesses of a load or store whose address the model knows.
int modelAccesses(const Host& h, const Regs& regs, const Mem& m, u64 address, TS_Packet* out, int room) {
    Piece ps[4];
    const int n = pieces(m, address, ps);
    int made = 0;
    for (int i = 0; i < n && made < room; i++) {
        const Piece& p = ps[i];
        u64 value = 0;
        bool known;
        if (m.load) {
            known = h.cb->read_data(h.client, regs.index, p.address, (u8)p.size, &value);
        } else {
            known = storedValue(regs, p, &value);
        }
        out[made++] = dataRecord(p.address, p.size, !m.load, known, value);
    }
    return made;
}

void applyMemory(const Host& h, const TS_Packet& d) {
    h.cb->apply_data_transfer(h.client, -1, &d, 0, 0, 0);
}

// Memory may have changed where the model cannot say: forget what is at
// address (when known), else the whole image.
void forgetStore(const Host& h, bool known, u64 address, u32 size) {
    // With the address not known, the whole memory image is dropped.
    if (!known) {
        h.cb->forget_memory(h.client);
        return;
    }
    // Otherwise stores of unknown value are applied, 8 bytes at a time, so that only the bytes
    // written are forgotten. Example: size 16 gives records at address and address+8.
    for (u32 done = 0; done < size; done += 8) {
        const TS_Packet d = dataRecord(address + done, size - done > 8 ? 8 : size - done, true, false, 0);
        applyMemory(h, d);
    }
}

// Returns false only for a form whose register effects are not modelled. execute passes that on,
// and the host then forgets every register.
bool executeMem(const Host& h, const Regs& regs, const Mem& m, u64 pc, const TS_Packet* data, int count) {
    if (m.kind == MemKind::Hint) return true;
    if (m.kind == MemKind::Unknown) {
        if (m.may_store) h.cb->forget_memory(h.client);
        // The traced records are still applied after the image is dropped, so whatever data trace
        // was seen is kept.
        for (int i = 0; i < count; i++) applyMemory(h, data[i]);
        if (m.status >= 0) regs.forget(m.status, false);
        if (m.writeback_unknown) regs.forget(m.rn, true);
        // The other forms not modelled may write any register.
        return m.keeps_regs;
    }

    // Where the accesses are: the model's address, else the traced one.
    u64 model_address = 0;
    const bool model_known = memAddress(regs, m, pc, &model_address);
    Piece ps[4];
    int n = pieces(m, 0, ps);
    // The traced address is used only when the first record has the 0x10 access bit clear (the bit
    // locate treats as an untraced address) and has the size of the first piece. The model's own
    // address is used otherwise.
    const bool traced_address = count > 0 && (data[0].u.data.access & 0x10) == 0 && data[0].u.data.size == ps[0].size;
    const bool known = model_known || traced_address;
    const u64 address = traced_address ? data[0].address : model_address;
    n = pieces(m, address, ps);

    // The base before the instruction, and after its write-back.
    u64 base = 0;
    bool base_known = false;
    if (m.mode != Mode::Literal && m.mode != Mode::Register) {
        if (traced_address) {
            // The base is recovered from the traced address. Example: STR X0, [X1, #16]! traced at
            // 0x1010 gives base 0x1000, and the write-back below then sets X1 to 0x1010.
            base = m.mode == Mode::Post ? address : address - (u64)m.imm;
            base_known = true;
        } else {
            base_known = regs.read(m.rn, true, true, &base);
        }
    }

    // The accesses: the traced (or reconstructed) ones when they are the
    // expected ones, else the model's own.
    TS_Packet own[4];
    const TS_Packet* acc = data;
    int acc_count = count;
    // Records can be paired with pieces by index only when their count equals the piece count, or
    // when the model produced them itself.
    const bool traced_match = count == n;
    // With no data trace but a known address, the model supplies the accesses, reading a load's
    // value from memory and a store's from its register.
    if (count == 0 && known) {
        acc_count = modelAccesses(h, regs, m, address, own, 4);
        acc = own;
    }

    // A record whose address was not traced (data trace of values only) is
    // put where the model says it went; without that the image would keep
    // what this store overwrote.
    const bool own_order = acc == own || traced_match;
    auto locate = [&](TS_Packet d, int i) {
        if ((d.u.data.access & 0x10) && model_known && own_order && i < n) {
            d.address = ps[i].address;
            d.u.data.access &= (u8)~0x10;
        }
        return d;
    };

    if (m.exclusive_store) {
        // The store happened only when its status says so: the traced data
        // are shown only then; otherwise the memory there is not known.
        if (count > 0) {
            for (int i = 0; i < count; i++) applyMemory(h, locate(data[i], i));
        } else {
            forgetStore(h, known, address, m.size);
        }
        // Whether the store happened is not modelled, so the status register is always forgotten.
        regs.forget(m.status, false);
    } else if (m.load) {
        for (int i = 0; i < acc_count; i++) applyMemory(h, locate(acc[i], i));
        // Registers from the loaded values.
        for (int i = 0; i < m.count; i++) {
            const int rt = m.rt[i];
            if (m.fp || rt < 0) continue;
            // A loaded value is used only when the records are in piece order and the value is
            // known. Otherwise the destination is forgotten rather than given another access's
            // value.
            const bool have = own_order && i < acc_count &&
                              (acc[i].u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) == 0;
            if (!have) {
                regs.forget(rt, false);
                continue;
            }
            u64 value = acc[i].u.data.value & ones(8 * m.size);
            // Example: LDRSB of 0x80 gives 0xFFFFFFFFFFFFFF80, which the write then keeps whole
            // for X or cuts to 0xFFFFFF80 for W.
            if (m.sign) value = (u64)signExtend(value, (int)(8 * m.size));
            regs.write(rt, m.dst64, false, value);
        }
    } else {
        // A store to an unknown address may have overwritten anything in the image.
        if (!known) h.cb->forget_memory(h.client);
        for (int i = 0; i < acc_count; i++) {
            TS_Packet d = locate(acc[i], i);
            // A record whose address still could not be placed may hit any byte, so the whole
            // image is dropped.
            if (d.u.data.access & 0x10) {
                h.cb->forget_memory(h.client);
                continue;
            }
            const Piece* p = own_order && i < n ? &ps[i] : nullptr;
            u64 value = 0;
            // A traced store without its value gets the value from the source register when that
            // is known.
            if ((d.u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) && p && storedValue(regs, *p, &value)) {
                d.u.data.value = value;
                d.u.data.access &= (u8)~TS_DATA_ACCESS_VALUE_UNKNOWN;
            }
            applyMemory(h, d);
            // A traced value tells what the register held.
            if (p && p->reg >= 0 && p->half == 0 && !(d.u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN)) {
                if (p->size == 8) {
                    regs.write(p->reg, true, false, d.u.data.value);
                } else if (p->size == 4 && p->reg != 31) {
                    h.cb->set_register_part(h.client, regs.index, (u32)p->reg, d.u.data.value & kLow32, 0x0F);
                }
            }
        }
    }

    // Write-back of the base.
    if (m.mode == Mode::Pre || m.mode == Mode::Post) {
        bool clash = false;
        // A load into its own base register with write-back leaves the base in doubt, so it is
        // forgotten.
        for (int i = 0; i < m.count; i++) clash |= m.load && !m.fp && m.rt[i] == m.rn && m.rn != 31;
        if (clash) {
            regs.forget(m.rn, true);
        } else if (base_known) {
            regs.write(m.rn, true, true, base + (u64)m.imm);
        } else {
            regs.forget(m.rn, true);
        }
    } else if (m.mode == Mode::Offset && traced_address) {
        // The traced address tells the base.
        bool overwritten = false;
        for (int i = 0; i < m.count; i++) overwritten |= m.load && !m.fp && m.rt[i] == m.rn;
        // For the plain offset form the traced address reveals the base, unless the same
        // instruction loaded that register.
        if (!overwritten) regs.write(m.rn, true, true, base);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Data processing

void dpImmediate(const Regs& regs, u32 op, u64 pc) {
    const bool sf = bit(op, 31);
    const int rd = (int)field(op, 4, 0);
    const int rn = (int)field(op, 9, 5);
    const u32 group = field(op, 25, 23);
    u64 a = 0;
    switch (group) {
        case 0:
        case 1: {  // ADR, ADRP
            // ADR and ADRP share immhi:immlo, 21 bits. ADRP works on 4 KiB pages. Example: pc
            // 0x400123 with imm 1 gives 0x401000.
            const i64 imm = signExtend((field(op, 23, 5) << 2) | field(op, 30, 29), 21);
            const u64 value = bit(op, 31) ? (pc & ~0xFFFULL) + ((u64)imm << 12) : pc + (u64)imm;
            regs.write(rd, true, false, value);
            return;
        }
        case 2: {  // ADD, ADDS, SUB, SUBS (immediate)
            const bool sub = bit(op, 30), s = bit(op, 29);
            if (bit(op, 23)) {  // reserved shift
                // Flag-setting forms write XZR for register 31, the others write SP. This is why
                // !s is passed as sp throughout.
                regs.forget(rd, !s);
                if (s) regs.forgetFlags();
                return;
            }
            u64 imm = field(op, 21, 10);
            if (bit(op, 22)) imm <<= 12;
            if (!regs.read(rn, sf, true, &a)) {
                regs.forget(rd, !s);
                if (s) regs.forgetFlags();
                return;
            }
            u32 nzcv = 0;
            // Subtraction is a + ~imm + 1, which also gives the carry as the architecture defines
            // it (C set when there is no borrow).
            const u64 r = addWithCarry(a, sub ? ~imm : imm, sub ? 1 : 0, sf, &nzcv);
            regs.write(rd, sf, !s, r);
            if (s) regs.setFlags(nzcv);
            return;
        }
        case 4: {  // AND, ORR, EOR, ANDS (immediate)
            const u32 opc = field(op, 30, 29);
            u64 wmask = 0, tmask = 0;
            const bool ok = decodeBitMasks(field(op, 22, 22), field(op, 15, 10), field(op, 21, 16), true, sf,
                                           &wmask, &tmask) &&
                            (sf || !bit(op, 22));
            if (!ok || !regs.read(rn, sf, false, &a)) {
                regs.forget(rd, opc != 3);
                if (opc == 3) regs.forgetFlags();
                return;
            }
            // opc 0 is AND, 1 ORR, 2 EOR and 3 ANDS. ANDS writes XZR for register 31, the others
            // write SP.
            const u64 r = opc == 1 ? a | wmask : opc == 2 ? a ^ wmask : a & wmask;
            regs.write(rd, sf, opc != 3, r);
            if (opc == 3) regs.setFlags(logicFlags(r, sf));
            return;
        }
        case 5: {  // MOVN, MOVZ, MOVK
            const u32 opc = field(op, 30, 29);
            const u32 hw = field(op, 22, 21);
            // opc 1 is unallocated, and hw above 1 is reserved in 32-bit forms.
            if (opc == 1 || (!sf && hw > 1)) {
                regs.forget(rd, false);
                return;
            }
            const u64 imm = (u64)field(op, 20, 5) << (16 * hw);
            if (opc == 0) {
                // Example: MOVN W0, #0 gives ~0, which the 32-bit write cuts to 0xFFFFFFFF.
                regs.write(rd, sf, false, ~imm);
            } else if (opc == 2) {
                regs.write(rd, sf, false, imm);
            } else if (regs.read(rd, sf, false, &a)) {
                // MOVK replaces one halfword and keeps the rest, so it needs the old value of Rd.
                regs.write(rd, sf, false, (a & ~(0xFFFFULL << (16 * hw))) | imm);
            } else {
                regs.forget(rd, false);
            }
            return;
        }
        case 6: {  // SBFM, BFM, UBFM
            const u32 opc = field(op, 30, 29);
            const u32 immr = field(op, 21, 16), imms = field(op, 15, 10);
            u64 wmask = 0, tmask = 0;
            u64 dst = 0;
            const bool ok = opc != 3 && bit(op, 22) == sf &&
                            decodeBitMasks(field(op, 22, 22), imms, immr, false, sf, &wmask, &tmask) &&
                            regs.read(rn, sf, false, &a) && (opc != 1 || regs.read(rd, sf, false, &dst));
            if (!ok) {
                regs.forget(rd, false);
                return;
            }
            const u32 width = sf ? 64 : 32;
            // dst is 0 except for BFM. Example: UBFX X0, X1, #8, #8 is UBFM with immr 8 and imms
            // 15. This gives wmask 0xFF000000000000FF and tmask 0xFF, so the result is bits 15-8
            // of X1 in bits 7-0.
            const u64 bot = (dst & ~wmask) | (ror(a, immr, width) & wmask);
            // SBFM fills the upper bits with bit imms of the source, the top bit of the extracted
            // field.
            const u64 top = opc == 0 ? (((a >> imms) & 1) ? ones(width) : 0) : dst;
            regs.write(rd, sf, false, ((top & ~tmask) | (bot & tmask)) & ones(width));
            return;
        }
        case 7: {  // EXTR
            u64 b = 0;
            const u32 lsb = field(op, 15, 10);
            const int rm = (int)field(op, 20, 16);
            if (bit(op, 22) != sf || field(op, 30, 29) != 0 || (!sf && lsb > 31) || !regs.read(rn, sf, false, &a) ||
                !regs.read(rm, sf, false, &b)) {
                regs.forget(rd, false);
                return;
            }
            const u32 width = sf ? 64 : 32;
            // With lsb 0 the result is Rm itself. This path also avoids shifting by the full
            // width.
            const u64 r = lsb == 0 ? b : (b >> lsb) | (a << (width - lsb));
            regs.write(rd, sf, false, r & ones(width));
            return;
        }
        default:  // tag arithmetic
            // Groups left here (the tag arithmetic among them) may write SP, which is forgotten
            // for Rd 31.
            regs.forget(rd, true);
            return;
    }
}

void dpRegister(const Regs& regs, u32 op) {
    const bool sf = bit(op, 31);
    const int rd = (int)field(op, 4, 0);
    const int rn = (int)field(op, 9, 5);
    const int rm = (int)field(op, 20, 16);
    u64 a = 0, b = 0;
    auto unknown = [&](bool sp, bool flags) {
        regs.forget(rd, sp);
        if (flags) regs.forgetFlags();
    };

    // Bit 28 clear selects the logical and add/sub register forms. Bit 28 set selects the
    // three-source and the other register forms.
    if (!bit(op, 28)) {
        if (!bit(op, 24)) {  // logical (shifted register)
            const u32 opc = field(op, 30, 29);
            const bool s = opc == 3;
            // A shift of 32 or more (imm6 bit 5 set) is reserved in 32-bit forms.
            if ((!sf && bit(op, 15)) || !regs.read(rn, sf, false, &a) || !regs.read(rm, sf, false, &b)) {
                unknown(false, s);
                return;
            }
            b = shiftValue(b, field(op, 23, 22), field(op, 15, 10), sf);
            // The N bit inverts the second operand, giving BIC, ORN, EON and BICS.
            if (bit(op, 21)) b = ~b;
            u64 r = opc == 1 ? a | b : opc == 2 ? a ^ b : a & b;
            r &= ones(sf ? 64 : 32);
            regs.write(rd, sf, false, r);
            if (s) regs.setFlags(logicFlags(r, sf));
            return;
        }
        const bool sub = bit(op, 30), s = bit(op, 29);
        if (!bit(op, 21)) {  // add/sub (shifted register)
            // Shift type 3 (ROR) is reserved for add/sub.
            if (field(op, 23, 22) == 3 || (!sf && bit(op, 15)) || !regs.read(rn, sf, false, &a) ||
                !regs.read(rm, sf, false, &b)) {
                unknown(false, s);
                return;
            }
            b = shiftValue(b, field(op, 23, 22), field(op, 15, 10), sf);
            u32 nzcv = 0;
            const u64 r = addWithCarry(a, sub ? ~b : b, sub ? 1 : 0, sf, &nzcv);
            regs.write(rd, sf, false, r);
            if (s) regs.setFlags(nzcv);
            return;
        }
        // add/sub (extended register)
        const u32 option = field(op, 15, 13), imm3 = field(op, 12, 10);
        // An extend shift above 4 is reserved. Rm is read as X only for UXTX and SXTX, and Rn may
        // be SP.
        if (field(op, 23, 22) != 0 || imm3 > 4 || !regs.read(rn, sf, true, &a) ||
            !regs.read(rm, (option & 3) == 3, false, &b)) {
            unknown(!s, s);
            return;
        }
        b = extendValue(b, option, imm3, sf);
        u32 nzcv = 0;
        const u64 r = addWithCarry(a, sub ? ~b : b, sub ? 1 : 0, sf, &nzcv);
        regs.write(rd, sf, !s, r);
        if (s) regs.setFlags(nzcv);
        return;
    }

    if (bit(op, 24)) {  // three sources
        const u32 op31 = field(op, 23, 21);
        const bool o0 = bit(op, 15);
        const int ra = (int)field(op, 14, 10);
        u64 c = 0;
        // All three operands are read as 64 bits. For MADD and MSUB in 32-bit form the write keeps
        // only the low half, which depends on the low halves alone.
        if (!regs.read(rn, true, false, &a) || !regs.read(rm, true, false, &b) || !regs.read(ra, true, false, &c)) {
            unknown(false, false);
            return;
        }
        u64 r;
        switch (op31) {
            case 0: r = o0 ? c - a * b : c + a * b; break;
            case 1:
            case 5: {
                const bool is_signed = op31 == 1;
                const u64 x = is_signed ? (u64)(i64)(i32)(u32)a : a & kLow32;
                const u64 y = is_signed ? (u64)(i64)(i32)(u32)b : b & kLow32;
                r = o0 ? c - x * y : c + x * y;
                break;
            }
            case 2: r = (u64)(((__int128)(i64)a * (__int128)(i64)b) >> 64); break;
            case 6: r = (u64)(((unsigned __int128)a * (unsigned __int128)b) >> 64); break;
            default: unknown(false, false); return;
        }
        // Only MADD and MSUB exist in 32-bit form. Any other operation with sf clear is
        // unallocated.
        if (op31 != 0 && !sf) {
            unknown(false, false);
            return;
        }
        regs.write(rd, sf, false, r);
        return;
    }

    switch (field(op, 24, 21)) {
        case 0: {  // ADC, ADCS, SBC, SBCS
            const bool sub = bit(op, 30), s = bit(op, 29);
            u32 flags = 0;
            if (field(op, 15, 10) != 0 || !regs.read(rn, sf, false, &a) || !regs.read(rm, sf, false, &b) ||
                !regs.flags(&flags)) {
                unknown(false, s);
                return;
            }
            u32 nzcv = 0;
            // The carry in is the C flag. SBC is a + ~b + C, so it needs all of NZCV to be known.
            const u64 r = addWithCarry(a, sub ? ~b : b, (flags >> 1) & 1, sf, &nzcv);
            regs.write(rd, sf, false, r);
            if (s) regs.setFlags(nzcv);
            return;
        }
        case 2: {  // CCMN, CCMP
            u32 flags = 0;
            const bool sub = bit(op, 30);
            // CCMP and CCMN require the S bit, and bits 10 and 4 must be clear. Otherwise only the
            // flags become unknown.
            if (!bit(op, 29) || bit(op, 10) || bit(op, 4) || !regs.flags(&flags)) {
                regs.forgetFlags();
                return;
            }
            if (!conditionHolds(field(op, 15, 12), flags)) {
                // When the condition fails, the flags come from the instruction's nzcv field.
                regs.setFlags(field(op, 3, 0));
                return;
            }
            if (bit(op, 11)) {
                // In the immediate form the Rm field is the 5-bit immediate.
                b = (u64)rm;
            } else if (!regs.read(rm, sf, false, &b)) {
                regs.forgetFlags();
                return;
            }
            if (!regs.read(rn, sf, false, &a)) {
                regs.forgetFlags();
                return;
            }
            u32 nzcv = 0;
            addWithCarry(a, sub ? ~b : b, sub ? 1 : 0, sf, &nzcv);
            regs.setFlags(nzcv);
            return;
        }
        case 4: {  // CSEL, CSINC, CSINV, CSNEG
            u32 flags = 0;
            const u32 op2 = field(op, 11, 10);
            // The S bit and op2 values of 2 or more are unallocated.
            if (bit(op, 29) || op2 > 1 || !regs.flags(&flags)) {
                unknown(false, false);
                return;
            }
            if (conditionHolds(field(op, 15, 12), flags)) {
                if (regs.read(rn, sf, false, &a)) {
                    regs.write(rd, sf, false, a);
                } else {
                    unknown(false, false);
                }
                return;
            }
            if (!regs.read(rm, sf, false, &b)) {
                unknown(false, false);
                return;
            }
            // CSINV inverts and CSINC adds 1, so CSNEG, doing both, gives ~b + 1. Example: CSET
            // W0, EQ is CSINC W0, WZR, WZR, NE; with Z set, NE fails and the result is 0 + 1.
            if (bit(op, 30)) b = ~b;
            if (op2 == 1) b += 1;
            regs.write(rd, sf, false, b);
            return;
        }
        case 6: {
            const u32 opcode = field(op, 15, 10);
            if (!bit(op, 30)) {  // two sources
                if (!regs.read(rn, sf, false, &a) || !regs.read(rm, sf, false, &b) || bit(op, 29)) {
                    unknown(false, false);
                    return;
                }
                const u32 width = sf ? 64 : 32;
                u64 r;
                switch (opcode) {
                    // Division by zero gives 0, as the architecture defines.
                    case 2: r = b == 0 ? 0 : a / b; break;
                    case 3: {
                        const i64 x = signExtend(a, (int)width), y = signExtend(b, (int)width);
                        if (y == 0) {
                            r = 0;
                        } else if (y == -1) {
                            // Dividing by -1 is done as a negation, which avoids the C overflow of
                            // INT64_MIN / -1 and wraps as the architecture does.
                            r = 0 - (u64)x;
                        } else {
                            r = (u64)(x / y);
                        }
                        break;
                    }
                    // opcodes 8 to 11 are LSLV, LSRV, ASRV and RORV, whose shift types are opcode
                    // - 8. The amount is Rm modulo the width.
                    case 8: case 9: case 10: case 11: r = shiftValue(a, opcode - 8, (u32)(b % width), sf); break;
                    default: unknown(false, false); return;
                }
                regs.write(rd, sf, false, r);
                return;
            }
            // one source
            if (field(op, 20, 16) != 0 || bit(op, 29) || !regs.read(rn, sf, false, &a)) {
                unknown(false, false);
                return;
            }
            const u32 width = sf ? 64 : 32;
            u64 r = 0;
            switch (opcode) {
                case 0:
                    // RBIT reverses the bits within the operand's width.
                    for (u32 i = 0; i < width; i++) r |= ((a >> i) & 1) << (width - 1 - i);
                    break;
                case 1:
                    for (u32 i = 0; i < width; i += 16) r |= (u64)__builtin_bswap16((u16)(a >> i)) << i;
                    break;
                case 2:
                    if (sf) {
                        // opcode 2 is REV32 in 64-bit form and REV in 32-bit form.
                        r = (u64)__builtin_bswap32((u32)a) | ((u64)__builtin_bswap32((u32)(a >> 32)) << 32);
                    } else {
                        r = __builtin_bswap32((u32)a);
                    }
                    break;
                case 3:
                    if (!sf) {
                        unknown(false, false);
                        return;
                    }
                    r = __builtin_bswap64(a);
                    break;
                // clzll counts over 64 bits, so 32-bit forms subtract 32. Zero is taken apart
                // because __builtin_clzll(0) is undefined. Example: W a=1 gives 63 - 32 = 31.
                case 4: r = a == 0 ? width : (u64)(__builtin_clzll(a) - (64 - width)); break;
                case 5: {
                    // Bit i of x is set where bits i and i+1 of a differ, and the sign bit is
                    // excluded. Example, 32-bit: a=1 gives x=1, and 63 - 33 = 30 bits equal to the
                    // sign below it. a=0xFFFFFFFF gives x=0 and 31.
                    const u64 x = (a ^ (a >> 1)) & ones(width - 1);
                    r = x == 0 ? width - 1 : (u64)(__builtin_clzll(x) - (64 - width + 1));
                    break;
                }
                default: unknown(false, false); return;
            }
            regs.write(rd, sf, false, r);
            return;
        }
        default:
            // Other forms here may set flags, so both Rd and NZCV are forgotten.
            unknown(false, true);
            return;
    }
}

// ---------------------------------------------------------------------------
// Branches, exceptions and system instructions

bool isIndirectPlain(u32 op, int* rn) {
    // BR, BLR, RET without pointer authentication.
    if ((op & 0xFE1FFC1F) != 0xD61F0000) return false;
    // The mask requires op2 all ones, op3 0 and Rm 0. opc 0 is BR, 1 BLR and 2 RET; larger values
    // are ERET and DRPS.
    const u32 opc = field(op, 24, 21);
    if (opc > 2) return false;
    *rn = (int)field(op, 9, 5);
    return true;
}

bool executeBranchSystem(const Host& h, const Regs& regs, u32 op, u64 pc) {
    // B and BL share this pattern, and bit 31 picks BL, which links to pc+4.
    if ((op & 0x7C000000) == 0x14000000) {  // B, BL
        if (bit(op, 31)) regs.write(30, true, false, pc + 4);
        return true;
    }
    if ((op & 0xFE000000) == 0xD6000000) {  // branch (register), ERET, DRPS
        const u32 opc = field(op, 24, 21);
        // opc 1 and 9 are the register calls, with and without a modifier register. Both link.
        if (opc == 1 || opc == 9) {  // BLR, BLRAA...
            regs.write(30, true, false, pc + 4);
            return true;
        }
        if (opc == 4 || opc == 5) return false;  // ERET, DRPS: the state returned to is not known
        return true;
    }
    if ((op & 0xFF000000) == 0xD4000000) {  // SVC, HVC, SMC, BRK, HLT, DCPS
        // What the exception level does with the registers and memory is
        // not known from here.
        h.cb->forget_memory(h.client);
        return false;
    }
    if ((op & 0xFFC00000) == 0xD5000000) {  // system
        const bool l = bit(op, 21);
        const u32 op0 = field(op, 20, 19), op1 = field(op, 18, 16), crn = field(op, 15, 12), crm = field(op, 11, 8),
                  op2 = field(op, 7, 5);
        const int rt = (int)field(op, 4, 0);
        const bool nzcv_reg = op0 == 3 && op1 == 3 && crn == 4 && crm == 2 && op2 == 0;
        // Only NZCV is modelled among system registers. Every other MRS or SYSL leaves Rt unknown.
        if (l) {  // MRS, SYSL
            u32 flags = 0;
            if (nzcv_reg && regs.flags(&flags)) {
                // NZCV is read back in bits 31-28, with the other bits zero.
                regs.write(rt, true, false, (u64)flags << 28);
            } else {
                regs.forget(rt, false);
            }
            return true;
        }
        // MSR to any system register but NZCV leaves the model unchanged.
        if (op0 >= 2) {  // MSR (register)
            u64 v = 0;
            if (nzcv_reg) {
                if (regs.read(rt, true, false, &v)) {
                    regs.setFlags((u32)(v >> 28));
                } else {
                    regs.forgetFlags();
                }
            }
            return true;
        }
        if (op0 == 1) {  // SYS: DC ZVA and the tag-zeroing forms write memory
            if (crn == 7 && crm == 4 && op1 == 3) h.cb->forget_memory(h.client);
            return true;
        }
        if (crn == 2) {  // hints: pointer authentication changes X17 or X30
            const u32 hint = (crm << 3) | op2;
            // The hint number is CRm:op2. The listed values are the pointer-authentication hints
            // that rewrite X30 (7 and 24-31) or X17 (8, 10, 12 and 14).
            if (hint == 7 || (hint >= 24 && hint <= 31)) regs.forget(30, false);
            if (hint == 8 || hint == 10 || hint == 12 || hint == 14) regs.forget(17, false);
            return true;
        }
        // Any MSR (immediate) may change PSTATE flags, so NZCV is forgotten for every one of them.
        if (crn == 4) regs.forgetFlags();  // MSR (immediate): CFINV, XAFLAG, AXFLAG...
        return true;
    }
    // Conditional branches, CBZ/CBNZ, TBZ/TBNZ: no register changes.
    return true;
}

// SIMD&FP registers are not modelled. Only the effects on general registers and on NZCV are
// tracked.
void simdFp(const Regs& regs, u32 op) {
    const int rd = (int)field(op, 4, 0);
    // Scalar floating point: conversions to general registers, compares.
    if ((op & 0x5F200000) == 0x1E200000) {
        // opcode bits 15-10 zero is the conversion group, which may write a general register. Rd
        // is forgotten even when the destination is an FP register.
        if (field(op, 15, 10) == 0) regs.forget(rd, false);
        // Bits 13-10 of 1000 mark the compares, and bits 11-10 of 01 the conditional compares.
        // Both set NZCV.
        if (field(op, 13, 10) == 8 || field(op, 11, 10) == 1) regs.forgetFlags();
        return;
    }
    // SMOV, UMOV.
    if ((op & 0x9FE08400) == 0x0E000400) {
        const u32 imm4 = field(op, 14, 11);
        // imm4 5 is SMOV and 7 is UMOV, the moves into a general register.
        if (imm4 == 5 || imm4 == 7) regs.forget(rd, false);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

std::string registersJson() {
    std::string out = "[";
    // Numbers 0 to kNZCV. Up to 30 they name X registers, and the constants kSP, kPC and kNZCV
    // name the rest. Only NZCV is 32 bits wide.
    for (int n = 0; n <= kNZCV; n++) {
        if (n) out += ",";
        std::string name = n < 31 ? "X" + std::to_string(n) : n == kSP ? "SP" : n == kPC ? "PC" : "NZCV";
        out += "{\"Name\":\"" + name + "\",\"Num\":" + std::to_string(n) + ",\"Bits\":" + (n == kNZCV ? "32" : "64") +
               "}";
    }
    return out + "]";
}

int decide(const Host& h, u64 index, const TS_Packet* inst) {
    const Regs regs{h, index};
    const u32 op = inst->u.instr.opcode;
    u64 v = 0;
    if ((op & 0xFF000000) == 0x54000000) {  // B.cond, BC.cond
        u32 flags = 0;
        const u32 cond = field(op, 3, 0);
        // Conditions 14 and 15 always hold, so no flags are needed.
        if (cond >= 14) return TCI_EXECUTED;
        if (!regs.flags(&flags)) return TCI_UNDECIDABLE;
        return conditionHolds(cond, flags) ? TCI_EXECUTED : TCI_NOT_EXECUTED;
    }
    if ((op & 0x7E000000) == 0x34000000) {  // CBZ, CBNZ
        if (!regs.read((int)field(op, 4, 0), bit(op, 31), false, &v)) return TCI_UNDECIDABLE;
        // Bit 24 tells CBNZ from CBZ. Example: CBNZ with a value of 0 gives true != true, so the
        // branch is NOT_EXECUTED.
        return (v == 0) != bit(op, 24) ? TCI_EXECUTED : TCI_NOT_EXECUTED;
    }
    if ((op & 0x7E000000) == 0x36000000) {  // TBZ, TBNZ
        // The bit number is b5:b40. Only the byte holding it must be known. Example: bit 33 lies
        // in byte 4, so the need mask is 0x10.
        const u32 b = (field(op, 31, 31) << 5) | field(op, 23, 19);
        const int rt = (int)field(op, 4, 0);
        if (rt != 31 && !regs.raw(rt, (u8)(1u << (b / 8)), &v)) return TCI_UNDECIDABLE;
        if (rt == 31) v = 0;
        return (((v >> b) & 1) != 0) == bit(op, 24) ? TCI_EXECUTED : TCI_NOT_EXECUTED;
    }
    return TCI_EXECUTED;
}

bool indirectTarget(const Host& h, u64 index, const TS_Packet* inst, u64* next_pc, u8* thumb) {
    int rn = 0;
    // Only BR, BLR and RET without authentication have a target that can be read from a register.
    // The authenticated forms return false.
    if (!isIndirectPlain(inst->u.instr.opcode, &rn)) return false;
    u64 v = 0;
    if (!Regs{h, index}.read(rn, true, false, &v)) return false;
    *next_pc = v;
    *thumb = 0;
    return true;
}

u8 reconstructData(const Host& h, u64 index, TS_Packet* records, int room) {
    if (room <= 0) return 0;
    // records[0] is the instruction. Its reconstructed accesses go into records 1 onward, at most
    // room and at most 4.
    const Mem m = decodeMem(records[0].u.instr.opcode);
    // A store-exclusive that failed stores nothing.
    if (m.kind != MemKind::Transfer || m.exclusive_store) return 0;
    const Regs regs{h, index};
    u64 address = 0;
    // The instruction's address serves as the PC for literal loads.
    if (!memAddress(regs, m, records[0].address, &address)) return 0;
    TS_Packet out[4];
    const int n = modelAccesses(h, regs, m, address, out, room < 4 ? room : 4);
    for (int i = 0; i < n; i++) records[1 + i] = out[i];
    return (u8)n;
}

bool execute(const Host& h, u64 index, const TS_Packet* inst, const TS_Packet* data, int count) {
    const Regs regs{h, index};
    const u32 op = inst->u.instr.opcode;
    const u64 pc = inst->address;
    // A null data pointer counts as no traced records.
    if (!data) count = 0;
    // Dispatch on op0, bits 28-25: 8 and 9 are data processing (immediate), 10 and 11 branches and
    // system, 5 and 13 data processing (register), 7 and 15 SIMD&FP, and 4, 6, 12 and 14 loads and
    // stores.
    switch (field(op, 28, 25)) {
        case 8:
        case 9: dpImmediate(regs, op, pc); return true;
        case 10:
        case 11: return executeBranchSystem(h, regs, op, pc);
        case 5:
        case 13: dpRegister(regs, op); return true;
        case 7:
        case 15: simdFp(regs, op); return true;
        case 4:
        case 6:
        case 12:
        case 14: return executeMem(h, regs, decodeMem(op), pc, data, count);
        default:
            // SVE, SME and unallocated space: may write any register or
            // memory.
            h.cb->forget_memory(h.client);
            return false;
    }
}

// Only branches are conditional in A64, and a branch that is not taken changes no register or
// memory, so nothing is done here.
void notExecuted(const Host&, u64, const TS_Packet*) {}

}  // namespace a64model
