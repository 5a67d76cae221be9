@ Hand-written A32 special cases for the classification corpus: returns of
@ every kind (BX LR, MOV PC, LR, POP/LDM SP with the PC, LDR PC, [SP], #4),
@ exception returns (MOVS PC, LR, SUBS PC, LR, LDM ^, RFE, ERET), loads of the
@ PC that are no return (jump tables, LDM of another base), conditional
@ forms, system calls, and loads and stores of every kind.
        .text
        .arm
        .syntax unified
        .arch armv7ve
        .arch_extension sec
        .arch_extension virt
        .global a32_special
a32_special:
        bx      lr
        bxne    lr
        bx      r3
        blx     r2
        blxeq   r2
        mov     pc, lr
        moveq   pc, lr
        movs    pc, lr
        subs    pc, lr, #4
        subsne  pc, lr, #8
        eret
        pop     {r4, pc}
        popne   {r4, r5, pc}
        pop     {pc}
        ldr     pc, [sp], #4
        ldm     sp, {r4, pc}
        ldmdb   sp, {r4, pc}
        ldm     sp!, {r4, pc}^
        ldm     r0, {r1, pc}
        ldm     r0!, {r1, pc}^
        ldr     pc, [pc, r3, lsl #2]
        ldrls   pc, [pc, r0, lsl #2]
        ldr     pc, [r0, #4]
        ldr     pc, [r1]
        rfeia   sp!
        rfedb   r0
        srsdb   sp!, #19
        add     pc, pc, r0
        add     pc, r0, r1
        mov     pc, r0
        svc     #0
        svcne   #1
        hvc     #2
        smc     #0
        bkpt    #1
        b       1f
        beq     1f
        bl      1f
        blne    1f
        blx     1f
1:      nop
        ldr     r0, [r1]
        ldrne   r0, [r1, #4]!
        strb    r0, [r1], #1
        ldrh    r0, [r1, r2]
        ldrsb   r0, [r1]
        ldrd    r0, r1, [r2]
        strd    r0, r1, [r2, #8]
        ldrex   r0, [r1]
        strex   r2, r0, [r1]
        ldrexd  r0, r1, [r2]
        strexb  r3, r0, [r1]
        swp     r0, r1, [r2]
        push    {r4, lr}
        stmdb   r0!, {r1-r3}
        vldr    d0, [r0]
        vstr    s0, [r0, #4]
        vpush   {d8-d9}
        vpop    {d8-d9}
        vldmia  r0!, {d0-d3}
        vld1.8  {d0}, [r0]
        vst1.32 {d0[1]}, [r0]
        ldc     p14, c5, [r0]
        pld     [r0]
        pli     [r0, #4]
        addeq   r0, r0, #1
        cmp     r0, #0
        movne   r0, #1
        mul     r0, r1, r2
        mrc     p15, 0, r0, c1, c0, 0
        mcr     p15, 0, r0, c7, c5, 4
        isb
        dmb
        wfi
        clrex
        cpsid   i
