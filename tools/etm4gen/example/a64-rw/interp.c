/* A bytecode interpreter whose dispatch is a switch the compiler turns into a
 * jump table; the program it runs lies in .data and rewrites itself (each run
 * bumps its constants), so the opcode that picks the table entry is a byte of
 * writable memory. */
typedef signed char i8;

i8 code[48] = {
    1, 5,    /* push 5 */
    1, 7,    /* push 7 */
    3,       /* add */
    2,       /* dup */
    4,       /* mul */
    1, 3,    /* push 3 */
    5,       /* sub */
    6, 13,   /* store to slot 13 */
    7, 13,   /* load slot 13 */
    8,       /* neg */
    9,       /* swap-with-one (push 1, swap) */
    10,      /* xor */
    11,      /* shift left 1 */
    12,      /* bump the constant at code[1] */
    13,      /* halt */
    0,
};
long slots[16];
long result = 3;

static __attribute__((noinline)) long run(const i8* pc) {
    long stack[8];
    int sp = 0;
    for (;;) {
        i8 op = *pc++;
        switch (op) {
        case 0: return -1;
        case 1: stack[sp++ & 7] = *pc++; break;
        case 2: stack[sp & 7] = stack[(sp - 1) & 7]; sp++; break;
        case 3: sp--; stack[(sp - 1) & 7] += stack[sp & 7]; break;
        case 4: sp--; stack[(sp - 1) & 7] *= stack[sp & 7]; break;
        case 5: sp--; stack[(sp - 1) & 7] -= stack[sp & 7]; break;
        case 6: slots[*pc++ & 15] = stack[--sp & 7]; break;
        case 7: stack[sp++ & 7] = slots[*pc++ & 15]; break;
        case 8: stack[(sp - 1) & 7] = -stack[(sp - 1) & 7]; break;
        case 9: stack[sp & 7] = stack[(sp - 1) & 7]; stack[(sp - 1) & 7] = 1; sp++; break;
        case 10: sp--; stack[(sp - 1) & 7] ^= stack[sp & 7]; break;
        case 11: stack[(sp - 1) & 7] <<= 1; break;
        case 12: code[1] = (i8)(code[1] + 3); break;
        case 13: return stack[(sp - 1) & 7];
        default: return -2;
        }
    }
}

int main(void) {
    long s = result;
    for (int round = 0; round < 8; round++) s = s * 5 + run(code);
    result = s;
    return (int)(s & 0x7F);
}
