// A long trace of real A64 code for speed and length checks: a loop in a
// memory image at kBase, twelve ALU instructions, a BL to a seven-instruction
// function at kFunc ending in RET, a TBZ taken every other time and a CBNZ
// back; 25 or 26 instructions and four P0 elements a turn. Its flow is what
// the core executed, made here and not by any decoder, so that it serves as
// the decode's oracle.
#pragma once

#include <cstdint>
#include <vector>

#include "etm4_encoder.h"

namespace etm4gen {

constexpr uint64_t kLoopBase = 0x400000;
constexpr uint64_t kLoopFunc = kLoopBase + 0x100;

inline uint32_t a64_bl(uint64_t from, uint64_t to) { return 0x94000000u | (uint32_t((to - from) >> 2) & 0x3FFFFFF); }
inline uint32_t a64_tbz_x0_bit0(uint64_t from, uint64_t to) {
    return 0x36000000u | ((uint32_t((to - from) >> 2) & 0x3FFF) << 5);
}
inline uint32_t a64_cbnz_x0(uint64_t from, uint64_t to) {
    return 0xB5000000u | ((uint32_t((to - from) >> 2) & 0x7FFFF) << 5);
}

struct Program {
    std::vector<uint8_t> image;  // kLoopBase onwards
    std::vector<FlowInst> flow;
};

// The code words as the little-endian bytes of the program image.
inline std::vector<uint8_t> little_endian_image(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> image;
    for (uint32_t w : words)
        for (int k = 0; k < 4; k++) image.push_back(uint8_t(w >> (8 * k)));
    return image;
}

// One executed (or condition-failed) A64 instruction of a flow.
inline FlowInst a64_inst(uint64_t at, Kind kind, bool cond_failed) {
    FlowInst f;
    f.addr = at;
    f.isa = Isa::A64;
    f.size = 4;
    f.kind = kind;
    f.cond_failed = cond_failed;
    return f;
}

// The loop run `turns` times (x0 counting down), then the instruction after it.
inline Program make_loop_program(uint32_t turns) {
    Program p;
    std::vector<uint32_t> words(0x140 / 4, 0xD503201F);  // NOP
    auto put = [&](uint64_t addr, uint32_t op) { words[(addr - kLoopBase) / 4] = op; };
    for (int i = 0; i < 12; i++) put(kLoopBase + 4 * uint64_t(i), 0x91000421);  // ADD x1, x1, #1
    const uint64_t bl = kLoopBase + 0x30, tbz = kLoopBase + 0x34, skip = kLoopBase + 0x3C, cbnz = kLoopBase + 0x40;
    put(bl, a64_bl(bl, kLoopFunc));
    put(tbz, a64_tbz_x0_bit0(tbz, skip));
    put(kLoopBase + 0x38, 0x91000442);  // ADD x2, x2, #1
    put(skip, 0xD1000400);              // SUB x0, x0, #1
    put(cbnz, a64_cbnz_x0(cbnz, kLoopBase));
    for (int i = 0; i < 6; i++) put(kLoopFunc + 4 * uint64_t(i), 0x91000463);  // ADD x3, x3, #1
    put(kLoopFunc + 24, 0xD65F03C0);                                           // RET
    p.image = little_endian_image(words);

    auto inst = [&](uint64_t at, Kind k, bool failed = false) { p.flow.push_back(a64_inst(at, k, failed)); };
    for (uint32_t x0 = turns; x0 != 0; x0--) {
        for (int i = 0; i < 12; i++) inst(kLoopBase + 4 * uint64_t(i), Kind::Plain);
        inst(bl, Kind::DirectLink);
        for (int i = 0; i < 6; i++) inst(kLoopFunc + 4 * uint64_t(i), Kind::Plain);
        inst(kLoopFunc + 24, Kind::Indirect);
        const bool bit0 = x0 & 1;
        inst(tbz, Kind::Direct, bit0);  // TBZ taken when bit 0 is clear
        if (bit0) inst(kLoopBase + 0x38, Kind::Plain);
        inst(skip, Kind::Plain);
        inst(cbnz, Kind::Direct, x0 == 1);
    }
    inst(cbnz + 4, Kind::Plain);
    return p;
}

}  // namespace etm4gen
