// AArch64 program moving 16-byte records through SIMD&FP registers: Q loads
// and stores post-indexed, pre-indexed, with an offset and with a register
// offset, Q pairs, D and S loads and stores, and pairs of X registers beside
// them. The records are read back from where they were stored, so that
// loaded values come from stores made while the program ran. Exits through
// the exit system call.
    .text
    .global _start
    .type _start, %function
_start:
    // dst[0..3] = src[0..3], one record at a time, post-indexed.
    adrp    x0, src
    add     x0, x0, :lo12:src
    adrp    x1, dst
    add     x1, x1, :lo12:dst
    mov     x2, #4
1:
    ldr     q0, [x0], #16
    str     q0, [x1], #16
    subs    x2, x2, #1
    b.ne    1b

    // dst[4], dst[5] = dst[1], dst[0]: a Q pair loaded, stored swapped.
    adrp    x0, dst
    add     x0, x0, :lo12:dst
    ldp     q1, q2, [x0]
    stp     q2, q1, [x0, #64]

    // Pre-indexed and register-offset Q accesses: dst[6] = dst[5],
    // dst[7] = dst[2].
    ldr     q3, [x0, #80]!
    str     q3, [x0, #16]
    mov     x3, #2
    sub     x0, x0, #80
    ldr     q4, [x0, x3, lsl #4]
    mov     x3, #7
    str     q4, [x0, x3, lsl #4]

    // Halves and words: D and S registers, and an X pair beside them.
    ldr     d5, [x0, #112]
    str     d5, [x0, #128]
    ldr     s6, [x0, #120]
    str     s6, [x0, #136]
    ldp     x4, x5, [x0, #96]
    stp     x5, x4, [x0, #144]
    ldp     d7, d8, [x0, #128]
    stp     d8, d7, [x0, #160]

    mov     x0, #0
    mov     x8, #93
    svc     #0

    .data
    .balign 16
src:
    .quad   0x0123456789abcdef, 0xfedcba9876543210
    .quad   0x1111111122222222, 0x3333333344444444
    .quad   0x5555555566666666, 0x7777777788888888
    .quad   0x99999999aaaaaaaa, 0xbbbbbbbbcccccccc
    .bss
    .balign 16
dst:
    .space  176
