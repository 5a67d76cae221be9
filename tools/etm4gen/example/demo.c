/* A tiny program for trace fixtures: loops, calls and returns, conditional
 * code, an IT block, and calls between Thumb and A32 code. It needs no C
 * library and ends through the exit system call in start.S. */

volatile int sink;
static int table[8] = {3, -1, 4, -1, 5, -9, 2, 6};

/* A32 code called from Thumb: BLX there, BX LR back. */
__attribute__((noinline, target("arm"))) int scale_arm(int v) {
    int r = v * 3;
    if (r > 10)
        r -= 10;
    return r;
}

__attribute__((noinline)) int clamp(int v) {
    int r;
    /* An IT block: the second instruction runs only when v < 0. */
    __asm__ volatile(
        "cmp   %1, #0\n\t"
        "ite   lt\n\t"
        "movlt %0, #0\n\t"
        "movge %0, %1\n\t"
        : "=r"(r)
        : "r"(v)
        : "cc");
    return r;
}

__attribute__((noinline)) int sum_positive(const int* p, int n) {
    int s = 0;
    for (int i = 0; i < n; i++)
        s += clamp(p[i]);
    return s;
}

int main(void) {
    int total = 0;
    for (int round = 0; round < 3; round++) {
        total += sum_positive(table, 8);
        if (total & 1)
            total += scale_arm(round);
        else
            total -= 1;
    }
    sink = total;
    return total & 0x7F;
}
