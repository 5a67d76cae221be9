/* An ordinary C program for the own-program recipe of the top-level README:
 * calls through a table of function pointers (BLR), a switch that becomes a
 * jump table (BR), signed division and remainder (SDIV, MSUB), complements
 * (MVN, BIC, ORN, EON), conditional selects (CSNEG, CNEG, CINC, CSETM),
 * extensions (SXTB, UXTB), bit-field inserts, byte reversal and bit counts
 * (BFI, REV, CLZ, RBIT), long multiplies (SMULL, UMULH), 128-bit additions
 * (ADDS, ADC) and conditional compares. It needs no C library: the
 * example's start code calls main and ends the process with its result. */
typedef int (*step_fn)(int, int);

volatile int seed = -27;
volatile unsigned char noise[8] = {0x81, 0x07, 0xF0, 0x3C, 0x5A, 0xFF, 0x10, 0xC3};

static __attribute__((noinline)) int quotient(int a, int b) { return b != 0 ? a / b : ~a; }
static __attribute__((noinline)) int remainder_of(int a, int b) { return b != 0 ? a % b : 0; }
static __attribute__((noinline)) int clear_bits(int a, int b) { return a & ~b; }
static __attribute__((noinline)) int set_inverse(int a, int b) { return a | ~b; }
static __attribute__((noinline)) int differ_not(int a, int b) { return a ^ ~b; }

static step_fn const steps[] = {quotient, remainder_of, clear_bits, set_inverse, differ_not};

/* A switch of twelve dense cases: the compiler dispatches it through a table
 * of branch offsets. */
__attribute__((noinline)) int mix(int v, int w, unsigned k) {
    switch (k) {
    case 0: return v < 0 ? -w : w + 1;                      /* csneg */
    case 1: return v < 0 ? -v : v;                          /* cneg */
    case 2: return v + (v > w);                             /* cinc */
    case 3: return -(v < w);                                /* csetm */
    case 4: return (signed char)v * w;                      /* sxtb */
    case 5: return (unsigned char)v + w;                    /* uxtb */
    case 6: return (v & ~0xF0) | ((w & 0xF) << 4);          /* bfi */
    case 7: return (int)__builtin_bswap32((unsigned)v);     /* rev */
    case 8: return __builtin_clz((unsigned)v | 1);          /* clz */
    case 9: return __builtin_ctz((unsigned)w | 0x100);      /* rbit, clz */
    case 10: return v - w * (v >> 3);                       /* msub */
    case 11: return (v >> (w & 7)) ^ (int)((unsigned)v >> 28); /* asr, lsr */
    default: return v + w;
    }
}

static __attribute__((noinline)) long long widen(int a, int b) { return (long long)a * b; } /* smull */

static __attribute__((noinline)) unsigned long high_half(unsigned long a, unsigned long b) {
    return (unsigned long)(((unsigned __int128)a * b) >> 64);                             /* umulh */
}

static __attribute__((noinline)) unsigned __int128 add_wide(unsigned __int128 a, unsigned __int128 b) {
    return a + b;                                                                         /* adds, adc */
}

static __attribute__((noinline)) int both_in(int a, int b) { return a > 3 && b < 100; } /* ccmp */

int main(void) {
    int acc = seed;
    long long wide = 0;
    unsigned __int128 sum = 0;
    /* Every step and every case of the switch at least twice; quotient()
     * meets a zero divisor at i = 10. */
    for (int i = 0; i < 30; i++) {
        const int n = noise[i & 7];
        acc += steps[i % 5](acc, i - 10);
        acc ^= mix(acc + n, n - i, (unsigned)i % 13);
        wide += widen(acc, n - 128);
        sum = add_wide(sum, (unsigned __int128)high_half((unsigned long)wide, 0x9E3779B97F4A7C15ul) << 32);
        acc += both_in(acc, n);
    }
    return (acc ^ (int)wide ^ (int)(sum >> 64)) & 0x7F;
}
