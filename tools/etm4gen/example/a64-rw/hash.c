/* A chained hash table whose nodes and bucket heads start out initialised in
 * .data: keys from a table in .rodata are inserted, looked up, counted and
 * removed, so nodes, links and bucket heads change while the program runs. */
typedef unsigned long u64;

struct node {
    u64 key;
    u64 value;
    struct node* next;
};

struct node pool[16] = {{5, 50, 0}, {13, 130, 0}, {6, 60, 0}};
struct node* buckets[8] = {0, 0, 0, 0, 0, &pool[0], &pool[2], 0};
int used = 3;
u64 total = 1;

static const u64 keys[12] = {21, 13, 29, 6, 37, 14, 5, 45, 22, 13, 30, 53};

static __attribute__((noinline)) struct node** slot(u64 key) {
    struct node** p = &buckets[key & 7];
    while (*p && (*p)->key != key) p = &(*p)->next;
    return p;
}

static __attribute__((noinline)) void put(u64 key, u64 value) {
    struct node** p = slot(key);
    if (*p) {
        (*p)->value += value;
        return;
    }
    struct node* n = &pool[used++ & 15];
    n->key = key;
    n->value = value;
    n->next = 0;
    *p = n;
}

static __attribute__((noinline)) void drop(u64 key) {
    struct node** p = slot(key);
    if (*p) *p = (*p)->next;
}

int main(void) {
    pool[0].next = &pool[1];  /* 13 joins 5 in bucket 5 */
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 12; i++) put(keys[i] + round, (u64)i + 1);
        for (int i = 0; i < 12; i += 3) drop(keys[i] + round);
    }
    u64 s = total;
    for (int b = 0; b < 8; b++)
        for (struct node* n = buckets[b]; n; n = n->next) s = s * 5 + n->key + n->value;
    total = s;
    return (int)(s & 0x7F);
}
