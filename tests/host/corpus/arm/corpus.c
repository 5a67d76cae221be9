/* Compiled C for the ARM classification corpus: loops, calls through
 * pointers, switch tables, recursion, conditional selects, atomics and
 * vectorisable loops, so that each optimisation level gives a different mix
 * of branches, loads, stores and conditional code. Never run. */
typedef unsigned long ulong;

int table_fn(int x);
int (*volatile hook)(int);

int sum(const int* a, int n) {
    int s = 0;
    for (int i = 0; i < n; i++) s += a[i];
    return s;
}

void scale(float* restrict out, const float* restrict in, float k, int n) {
    for (int i = 0; i < n; i++) out[i] = in[i] * k + 1.0f;
}

void copy(unsigned char* restrict d, const unsigned char* restrict s, ulong n) {
    while (n--) *d++ = *s++;
}

int pick(int a, int b, int c) { return a > b ? (c ? a : b) : a + b; }

int choose(int k, int x) {
    switch (k) {
        case 0: return x + 1;
        case 1: return x * 3;
        case 2: return x - 7;
        case 3: return x ^ 0x55;
        case 4: return x << 2;
        case 5: return table_fn(x);
        case 6: return x / 5;
        case 7: return -x;
        default: return 0;
    }
}

int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

int call_hook(int x) { return hook ? hook(x) + 1 : x; }

int counter;
int bump(void) { return __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST); }
int swap_in(int v) { return __atomic_exchange_n(&counter, v, __ATOMIC_ACQ_REL); }
int cas(int old, int v) { return __atomic_compare_exchange_n(&counter, &old, v, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); }

long long wide(long long a, long long b) { return a * b + (a >> 3) - (b & 0xff); }

struct node { struct node* next; int value; };
int walk(const struct node* n) {
    int s = 0;
    for (; n; n = n->next)
        if (n->value & 1) s += n->value; else s -= 2;
    return s;
}

unsigned bits(unsigned x) {
    unsigned c = 0;
    while (x) { if (x & 1) c++; x >>= 1; }
    return c;
}

int table_fn(int x) { return x > 100 ? 100 : x < -100 ? -100 : x; }
