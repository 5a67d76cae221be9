/* A tokenizer over a text that starts out initialised in .data: each pass
 * splits it into words by a class table in .rodata, counts word lengths into
 * a table in .data and rewrites the text in place (first letters upper case,
 * then the next pass turns them back), so the text the later passes read is
 * not the one the program file holds. */
typedef unsigned char u8;

char text[64] = "the quick, brown fox; jumps over 12 lazy dogs.";
int lengths[8] = {1, 1, 1, 1, 1, 1, 1, 1};
unsigned hash = 7;

/* 1: letter, 2: digit, 0: anything else. */
static const u8 cls[128] = {
    ['0'] = 2, ['1'] = 2, ['2'] = 2, ['3'] = 2, ['4'] = 2, ['5'] = 2, ['6'] = 2, ['7'] = 2, ['8'] = 2, ['9'] = 2,
    ['a'] = 1, ['b'] = 1, ['c'] = 1, ['d'] = 1, ['e'] = 1, ['f'] = 1, ['g'] = 1, ['h'] = 1, ['i'] = 1, ['j'] = 1,
    ['k'] = 1, ['l'] = 1, ['m'] = 1, ['n'] = 1, ['o'] = 1, ['p'] = 1, ['q'] = 1, ['r'] = 1, ['s'] = 1, ['t'] = 1,
    ['u'] = 1, ['v'] = 1, ['w'] = 1, ['x'] = 1, ['y'] = 1, ['z'] = 1, ['A'] = 1, ['B'] = 1, ['C'] = 1, ['D'] = 1,
    ['E'] = 1, ['F'] = 1, ['G'] = 1, ['H'] = 1, ['I'] = 1, ['J'] = 1, ['K'] = 1, ['L'] = 1, ['M'] = 1, ['N'] = 1,
    ['O'] = 1, ['P'] = 1, ['Q'] = 1, ['R'] = 1, ['S'] = 1, ['T'] = 1, ['U'] = 1, ['V'] = 1, ['W'] = 1, ['X'] = 1,
    ['Y'] = 1, ['Z'] = 1,
};

static __attribute__((noinline)) int pass(char* s, int upper) {
    int words = 0;
    while (*s) {
        while (*s && !cls[(u8)*s & 127]) s++;
        if (!*s) break;
        char* start = s;
        while (cls[(u8)*s & 127]) {
            hash = hash * 31 + (u8)*s;
            s++;
        }
        int n = (int)(s - start);
        lengths[n & 7] += n;
        if (cls[(u8)*start & 127] == 1) *start = (char)(upper ? *start & ~0x20 : *start | 0x20);
        words++;
    }
    return words;
}

int main(void) {
    int w = 0;
    for (int round = 0; round < 3; round++) w += pass(text, (round & 1) == 0);
    text[0] = (char)('a' + w);
    return (int)((hash + (unsigned)lengths[3]) & 0x7F);
}
