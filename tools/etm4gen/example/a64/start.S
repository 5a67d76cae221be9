// AArch64 entry: calls main, then ends the process through the exit system
// call. Also holds the pieces the compiler would not make for sure: a
// jump-table dispatch through BR, a bit walk with TBZ, TBNZ and CBZ, and the supervisor-call handler that a kernel would
// run (never executed under qemu-aarch64: the recorder puts it into the flow
// after every write system call, ending in its ERET).
    .file   "start.S"
    .text
    .global _start
    .type _start, %function
_start:
    bl      main
    mov     x8, #93
    svc     #0

// x0: case 0 to 3; returns a value per case through a BR into the table.
    .global dispatch
    .type dispatch, %function
dispatch:
    and     x0, x0, #3
    adr     x16, 1f
    add     x16, x16, x0, lsl #3
    br      x16
1:  mov     x0, #11
    ret
    mov     x0, #22
    ret
    mov     x0, #33
    ret
    mov     x0, #44
    ret

// x0: a value; counts its set bits, testing them with TBZ and TBNZ and
// ending the loop with CBZ.
    .global bitwalk
    .type bitwalk, %function
bitwalk:
    mov     x1, #0
1:  cbz     x0, 3f
    tbz     x0, #0, 2f
    add     x1, x1, #1
2:  tbnz    x0, #7, 4f
    lsr     x0, x0, #1
    b       1b
4:  lsr     x0, x0, #2
    b       1b
3:  mov     x0, x1
    ret

    .global svc_handler
    .type svc_handler, %function
    .balign 64
svc_handler:
    mrs     x9, elr_el1
    add     x10, x10, #1
    mov     x11, x9
    eret
