/* The AArch64 example: loops closed by CBNZ and B.cond, bit tests that the
 * compiler turns into CSEL, a bit walk with TBZ/TBNZ/CBZ and a jump table
 * through BR (both in start.S), calls through a function-pointer table
 * (BLR), returns (RET), recursion deeper than a return stack, and write
 * system calls (SVC). */
typedef unsigned long u64;

u64 dispatch(u64 n);
u64 bitwalk(u64 x);

static long sys_write(const char* s, long n) {
    register long x0 __asm__("x0") = 1;
    register const char* x1 __asm__("x1") = s;
    register long x2 __asm__("x2") = n;
    register long x8 __asm__("x8") = 64;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x8) : "memory");
    return x0;
}

static __attribute__((noinline)) u64 twice(u64 x) { return x * 2; }
static __attribute__((noinline)) u64 plus3(u64 x) { return x + 3; }
static __attribute__((noinline)) u64 bits(u64 x) {
    u64 r = 0;
    if (x & 8) r += 5;   /* TBZ/TBNZ */
    if (x & 1) r ^= 3;
    return r + x;
}
static u64 (*const ops[3])(u64) = {twice, plus3, bits};

static __attribute__((noinline)) u64 depth(u64 n) {
    if (n == 0) return 1;
    return depth(n - 1) + (n & 3);
}

static __attribute__((noinline)) u64 count_down(u64 n) {
    u64 s = 0;
    while (n) {          /* CBNZ */
        s += n;
        n--;
    }
    return s;
}

int main(void) {
    static const char msg[] = "a64 demo\n";
    u64 acc = 0;
    for (u64 i = 0; i < 12; i++) {
        acc += ops[i % 3](acc + i); /* BLR */
        acc += dispatch(i);         /* BL, BR, RET */
        if (acc > 1000) acc -= 1000;
    }
    sys_write(msg, sizeof msg - 1);
    acc += depth(20);
    acc += count_down(acc & 15);
    acc += bitwalk(acc ^ 0xB5);
    sys_write(msg, 4);
    return (int)(acc & 0);
}
