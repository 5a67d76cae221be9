// Hand-written A64 special cases for the classification corpus: exception
// returns, system calls, every branch form, pointer-authenticated branches,
// conditional branches, pairs, exclusives, acquire/release, atomics, SIMD,
// SVE and SME loads and stores, prefetches, and instructions that only look
// conditional.
        .text
        .arch armv8.5-a+memtag
        .global a64_special
a64_special:
        svc     #0
        svc     #0x80
        hvc     #1
        smc     #2
        brk     #3
        hlt     #4
        eret
        eretaa
        eretab
        drps
        ret
        ret     x1
        retaa
        retab
        br      x16
        blr     x2
        braaz   x3
        brab    x4, x5
        blraaz  x6
        blrab   x7, sp
        b       1f
        bl      1f
1:      b.eq    1b
        b.ne    2f
        b.hs    2f
        b.lo    2f
        b.mi    2f
        b.pl    2f
        b.vs    2f
        b.vc    2f
        b.hi    2f
        b.ls    2f
        b.ge    2f
        b.lt    2f
        b.gt    2f
        b.le    2f
        b.al    2f
        b.nv    2f
2:      cbz     x0, 1b
        cbnz    w1, 3f
        tbz     w2, #5, 1b
        tbnz    x3, #63, 3f
3:      csel    x0, x1, x2, eq
        csinc   w0, w1, w2, ne
        cset    x0, lt
        ccmp    x0, #3, #4, ge
        fcsel   d0, d1, d2, gt
        and     x1, x0, #~1
        adds    x0, x0, #1
        stp     x29, x30, [sp, #-16]!
        ldp     x29, x30, [sp], #16
        ldp     w0, w1, [x2, #8]
        ldnp    q0, q1, [x0]
        stnp    d0, d1, [x0, #16]
        ldpsw   x0, x1, [x2]
        ldr     x0, [x1, x2, lsl #3]
        ldrsb   w0, [x1, #-1]!
        ldrsh   x0, [x1], #2
        ldrsw   x0, 3b
        ldur    w0, [x1, #-3]
        sturb   w0, [x1, #1]
        ldtr    x0, [x1]
        sttrh   w0, [x1]
        ldxr    x0, [x1]
        ldaxr   w0, [x1]
        stxr    w2, x0, [x1]
        stlxr   w2, w0, [x1]
        ldxp    x0, x1, [x2]
        stxp    w3, x0, x1, [x2]
        ldar    x0, [x1]
        stlr    w0, [x1]
        ldarb   w0, [x1]
        ldapr   x0, [x1]
        ldlar   w0, [x1]
        stllr   x0, [x1]
        cas     x0, x1, [x2]
        casal   w0, w1, [x2]
        caspal  x0, x1, x2, x3, [x4]
        swp     x0, x1, [x2]
        swpal   w0, w1, [x2]
        ldadd   w0, w1, [x2]
        ldaddal x0, x1, [x2]
        stadd   w0, [x2]
        ldclr   x0, x1, [x2]
        ldeor   w0, w1, [x2]
        ldset   x0, x1, [x2]
        ldsmax  w0, w1, [x2]
        ldumin  x0, x1, [x2]
        stumax  w0, [x2]
        ldaprb  w0, [x1]
        ld1     {v0.16b}, [x0]
        ld1     {v0.4s, v1.4s}, [x0], #32
        ld2     {v0.8h, v1.8h}, [x0]
        ld3     {v0.2d, v1.2d, v2.2d}, [x0]
        ld4     {v0.4s, v1.4s, v2.4s, v3.4s}, [x0], x1
        st1     {v0.2d}, [x0]
        st4     {v0.8b, v1.8b, v2.8b, v3.8b}, [x0]
        ld1     {v0.s}[1], [x0]
        st1     {v0.b}[15], [x0], #1
        ld1r    {v0.4s}, [x0]
        ld4r    {v0.8b, v1.8b, v2.8b, v3.8b}, [x0]
        ldr     q0, [x0]
        str     d1, [x0, #8]
        ldr     s2, [x0, x1, lsl #2]
        ldur    h3, [x0, #1]
        ldr     q4, 3b
        stg     x0, [x1]
        ldg     x0, [x1]
        prfm    pldl1keep, [x0]
        prfm    pstl2strm, [x0, x1]
        prfum   pldl1keep, [x0, #1]
        prfm    plil1keep, 3b
        dc      zva, x0
        .arch_extension sve
        .arch_extension sme
        ld1b    {z0.b}, p0/z, [x0]
        ld1d    {z0.d}, p0/z, [x0, x1, lsl #3]
        ld1w    {z0.s}, p0/z, [x0, z1.s, uxtw #2]
        ld1d    {z0.d}, p0/z, [z1.d, #8]
        ldff1b  {z0.b}, p0/z, [x0, x1]
        ldnf1b  {z0.b}, p0/z, [x0]
        ld1rb   {z0.b}, p0/z, [x0]
        ld1rqb  {z0.b}, p0/z, [x0]
        ld2b    {z0.b, z1.b}, p0/z, [x0]
        ldnt1b  {z0.b}, p0/z, [x0]
        st1b    {z0.b}, p0, [x0]
        st1d    {z0.d}, p0, [x0, z1.d, lsl #3]
        st1w    {z0.s}, p0, [z1.s, #4]
        st4b    {z0.b, z1.b, z2.b, z3.b}, p0, [x0]
        stnt1b  {z0.b}, p0, [x0]
        ldr     z0, [x0]
        str     z0, [x0, #1, mul vl]
        ldr     p0, [x0]
        str     p0, [x0]
        prfb    pldl1keep, p0, [x0]
        prfh    pldl1keep, p0, [x0, x1, lsl #1]
        prfw    pldl1keep, p0, [x0, z0.s, uxtw #2]
        prfd    pldl1keep, p0, [x0, z0.d, lsl #3]
        prfw    pldl1keep, p0, [x0, z0.d, sxtw #2]
        prfb    pldl1keep, p0, [z0.s, #8]
        prfd    pldl1keep, p0, [z0.d, #8]
        prfw    pldl1strm, p3, [x2, z23.s, sxtw #2]
        prfh    pstl3strm, p7, [x29, #-6, mul vl]
        prfd    pldl1keep, p2, [x26, z28.d, uxtw #3]
        add     z0.b, z1.b, z2.b
        ptrue   p0.b
        whilelo p0.s, x0, x1
        ld1b    {za0h.b[w12, 0]}, p0/z, [x0]
        st1d    {za0v.d[w13, 1]}, p1, [x0, x1, lsl #3]
        ld1q    {za0h.q[w12, 0]}, p0/z, [x0]
        ldr     za[w12, 0], [x0]
        str     za[w12, 0], [x0]
        smstart
        isb
        dsb     sy
        dmb     ish
        nop
        wfi
        mrs     x0, tpidr_el0
        msr     daifset, #2
        mov     x0, #1
        adr     x0, 3b
        adrp    x0, a64_special
        udf     #0
        .inst   0xd6ff0000
