// AArch64 program for reconstruction: every data address is computable from
// its own code. It sets up its own stack in .bss, reaches its static buffers
// with ADRP/ADD, and walks arrays with post- and pre-indexed accesses,
// register offsets, load/store pairs, a linked list built in memory (pointers
// loaded back from where they were stored), calls through registers and a
// recursion with stack frames. One branch depends on a value the code cannot
// know (TPIDR_EL0, read with MRS), so that a stretch over it has two paths.
// The loops are unrolled until one pass is longer than a gap reconstruction
// may be (40 records) and than the self-check's longest gap (25
// instructions): a gap that ends inside a shorter loop could end there after
// any number of passes. Exits through the exit system call.
    .text
    .global _start
    .type _start, %function
_start:
    adrp    x0, stack_top
    add     x0, x0, :lo12:stack_top
    mov     sp, x0
    bl      main
    mov     x0, #0
    mov     x8, #93
    svc     #0

    .type main, %function
main:
    stp     x29, x30, [sp, #-48]!
    mov     x29, sp
    stp     x19, x20, [sp, #16]
    str     x21, [sp, #32]

    // src[i] = 3i + 1, 64 words, post-indexed stores, eight a pass.
    adrp    x1, src
    add     x1, x1, :lo12:src
    mov     x2, #0
1:
    .rept 8
    lsl     x3, x2, #1
    add     x3, x3, x2
    add     x3, x3, #1
    str     w3, [x1], #4
    add     x2, x2, #1
    .endr
    cmp     x2, #64
    b.ne    1b

    // dst = src by word pairs: post-indexed loads, pre-indexed stores.
    adrp    x1, src
    add     x1, x1, :lo12:src
    adrp    x4, dst
    add     x4, x4, :lo12:dst
    sub     x4, x4, #8
    mov     x2, #2
2:
    .rept 16
    ldp     w5, w6, [x1], #8
    stp     w5, w6, [x4, #8]!
    .endr
    subs    x2, x2, #1
    b.ne    2b

    // Sum of dst through a scaled register offset; stored to a static.
    adrp    x4, dst
    add     x4, x4, :lo12:dst
    mov     x2, #0
    mov     x7, #0
3:
    .rept 16
    ldr     w5, [x4, x2, lsl #2]
    add     x7, x7, x5
    add     x2, x2, #1
    .endr
    cmp     x2, #64
    b.lt    3b
    adrp    x8, result
    str     x7, [x8, :lo12:result]

    // Bytes and halfwords.
    adrp    x1, bytes
    add     x1, x1, :lo12:bytes
    mov     x2, #0
4:
    .rept 16
    strb    w2, [x1, x2]
    add     x2, x2, #1
    .endr
    cmp     x2, #32
    b.ne    4b
    ldrh    w3, [x1, #2]
    ldrb    w4, [x1, #5]
    add     x3, x3, x4
    strh    w3, [x1, #32]

    // A linked list: node i at nodes + 16i holds {next, value}.
    adrp    x0, nodes
    add     x0, x0, :lo12:nodes
    mov     x2, #0
5:
    .rept 5
    add     x3, x0, #16
    str     x3, [x0]
    str     x2, [x0, #8]
    mov     x0, x3
    add     x2, x2, #1
    .endr
    cmp     x2, #10
    b.ne    5b
    sub     x0, x0, #16
    str     xzr, [x0]
    adrp    x0, nodes
    add     x0, x0, :lo12:nodes
    bl      walk
    mov     x19, x0

    // Calls through a table of function addresses kept in memory.
    adrp    x20, table
    add     x20, x20, :lo12:table
    adr     x3, twice
    str     x3, [x20]
    adr     x3, thrice
    str     x3, [x20, #8]
    mov     x21, #0
6:
    .rept 4
    and     x3, x21, #1
    ldr     x16, [x20, x3, lsl #3]
    mov     x0, x21
    blr     x16
    add     x19, x19, x0
    add     x21, x21, #1
    .endr
    cmp     x21, #8
    b.ne    6b

    // A value the program cannot know decides a branch; both ways meet.
    mrs     x3, tpidr_el0
    mov     x5, #0
    tbz     x3, #0, 7f
    add     x5, x5, #1
7:  add     x19, x19, x5

    // Recursion with a frame per level.
    mov     x0, #4
    bl      fact
    add     x19, x19, x0
    adrp    x8, result
    add     x8, x8, :lo12:result
    str     x19, [x8, #8]

    // Word-by-word checksum of src, walked downwards with pre-indexed loads.
    adrp    x1, src
    add     x1, x1, :lo12:src
    add     x1, x1, #256
    adrp    x4, src
    add     x4, x4, :lo12:src
    mov     x2, #0
8:
    .rept 16
    ldr     w3, [x1, #-4]!
    eor     x2, x2, x3
    .endr
    cmp     x1, x4
    b.hi    8b
    str     w2, [x8, #16]

    ldr     x21, [sp, #32]
    ldp     x19, x20, [sp, #16]
    ldp     x29, x30, [sp], #48
    ret

// x0: the first node; returns the sum of the values, eight nodes a pass.
    .type walk, %function
walk:
    mov     x1, #0
1:
    .rept 8
    ldr     x2, [x0, #8]
    add     x1, x1, x2
    ldr     x0, [x0]
    cbz     x0, 2f
    .endr
    b       1b
2:  mov     x0, x1
    ret

    .type twice, %function
twice:
    add     x0, x0, x0
    ret

    .type thrice, %function
thrice:
    add     x1, x0, x0
    add     x0, x1, x0
    ret

// x0: n; returns n! with a stack frame per level.
    .type fact, %function
fact:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    str     x0, [sp, #16]
    cmp     x0, #1
    b.ls    1f
    sub     x0, x0, #1
    bl      fact
    ldr     x1, [sp, #16]
    mul     x0, x0, x1
    b       2f
1:  mov     x0, #1
2:  ldp     x29, x30, [sp], #32
    ret

    .bss
    .balign 16
src:    .space 256
dst:    .space 256
bytes:  .space 48
nodes:  .space 160
table:  .space 16
result: .space 32
    .balign 16
stack:  .space 4096
stack_top:
