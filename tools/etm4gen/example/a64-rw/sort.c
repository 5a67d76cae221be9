/* Insertion sort over an array of records that starts out initialised in
 * .data: every round sorts it by key, then changes every key from a table in
 * .rodata, so that the array the next round reads differs from the one the
 * program file holds. */
struct item {
    int key;
    char name[4];
    int weight;
};

struct item items[10] = {
    {100, "ant", 3}, {64, "bee", 9}, {8, "cat", 1},  {51, "dog", 4},  {77, "eel", 2},
    {23, "fox", 8},  {90, "gnu", 5}, {12, "hen", 7}, {45, "ibx", 6}, {31, "jay", 0},
};
long checksum = 17;

static const int bumps[8] = {13, 29, 7, 61, 3, 41, 19, 53};

static __attribute__((noinline)) void isort(struct item* a, int n) {
    for (int i = 1; i < n; i++) {
        struct item t = a[i];
        int j = i - 1;
        while (j >= 0 && a[j].key > t.key) {
            a[j + 1] = a[j];
            j--;
        }
        a[j + 1] = t;
    }
}

int main(void) {
    for (int round = 0; round < 4; round++) {
        isort(items, 10);
        for (int i = 0; i < 10; i++) {
            items[i].key = (items[i].key * 7 + bumps[(i + round) & 7]) % 101;
            items[i].weight += items[i].name[0] & 3;
        }
    }
    long s = checksum;
    for (int i = 0; i < 10; i++) s = s * 3 + items[i].key + items[i].weight;
    checksum = s;
    return (int)(s & 0x7F);
}
