@ Hand-written T32 special cases for the classification corpus: returns
@ (BX LR, POP with the PC, LDR PC, [SP], #4, LDM SP with the PC), exception
@ returns (SUBS PC, LR, ERET, RFE), loads of the PC that are no return,
@ table branches, conditional branches and compare-and-branch, IT blocks,
@ system calls, and loads and stores.
        .text
        .thumb
        .syntax unified
        .arch armv7ve
        .arch_extension virt
        .global t32_special
t32_special:
        bx      lr
        bx      r3
        blx     r2
        mov     pc, lr
        pop     {r4, pc}
        pop     {pc}
        pop.w   {r4-r11, pc}
        ldr     pc, [sp], #4
        ldmdb   sp, {r4, pc}
        ldmia.w sp, {r4, pc}
        ldmia.w r0, {r1, pc}
        ldr.w   pc, [r0, #4]
        ldr.w   pc, [r2, r3, lsl #2]
        ldr     pc, [r0, r1]
        tbb     [pc, r0]
        tbh     [r1, r0, lsl #1]
        subs    pc, lr, #4
        eret
        rfeia   r0
        rfedb   sp!
        srsdb   sp!, #19
        add     pc, r0
        mov     pc, r1
        svc     #0
        svc     #255
        hvc     #1
        bkpt    #0
        udf     #0
        b       1f
        beq     1f
        bne.w   1f
        b.w     1f
        bl      1f
1:      cbz     r0, 3f
        cbnz    r1, 3f
        cbz     r2, 3f
3:      it      eq
        moveq   r0, #1
        ite     ne
        addne   r0, r0, #1
        subeq   r0, r0, #1
        ldr     r0, [r1]
        ldr     r0, [sp, #4]
        ldr     r0, 3b
        str     r0, [r1, r2]
        ldrb.w  r0, [r1, #-1]!
        ldrh    r0, [r1, #2]
        ldrsh.w r0, [r1, r2, lsl #1]
        ldrd    r0, r1, [r2]
        strd    r0, r1, [r2, #-8]!
        ldrex   r0, [r1]
        strex   r2, r0, [r1]
        ldrexb  r0, [r1]
        strexh  r2, r0, [r1]
        ldrexd  r0, r1, [r2]
        push    {r4, lr}
        push.w  {r4-r11, lr}
        ldm     r0!, {r1, r2}
        stmia.w r0, {r1, r2}
        vldr    d0, [r0]
        vstr    s0, [r0, #4]
        vpush   {d8}
        vpop    {d8}
        vld1.8  {d0}, [r0]
        pld     [r0]
        pli     [r0]
        movs    r0, #1
        mov.w   r0, #1
        cmp     r0, #0
        mrs     r0, apsr
        isb
        wfi
        nop
