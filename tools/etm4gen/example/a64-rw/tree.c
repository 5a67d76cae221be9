/* A recursive walk over a binary tree laid out in .data: every pass sums the
 * tree in order and then rewires it (a node's children swap when its value is
 * odd, and values grow by steps from a table in .rodata), so the child
 * pointers each step loads are not the ones the program file holds. */
struct node {
    long value;
    struct node* left;
    struct node* right;
};

struct node nodes[9] = {
    {40, &nodes[1], &nodes[2]}, {20, &nodes[3], &nodes[4]}, {60, &nodes[5], &nodes[6]},
    {10, 0, &nodes[7]},         {30, 0, 0},                 {50, &nodes[8], 0},
    {70, 0, 0},                 {15, 0, 0},                 {45, 0, 0},
};
long total = 1;

static const long steps[4] = {3, 5, 2, 7};

static __attribute__((noinline)) long walk(struct node* n, long depth) {
    long s = 0;
    while (n) {
        s += walk(n->left, depth + 1);
        s += n->value * depth;
        n = n->right;
    }
    return s;
}

static __attribute__((noinline)) void rewire(struct node* n) {
    for (; n; n = n->left) {
        if (n->value & 1) {
            struct node* t = n->left;
            n->left = n->right;
            n->right = t;
        }
        n->value += steps[n->value & 3];
        if (n->right) rewire(n->right);
    }
}

int main(void) {
    long s = total;
    for (int pass = 0; pass < 6; pass++) {
        s = s * 7 + walk(&nodes[0], 1);
        rewire(&nodes[0]);
    }
    total = s;
    return (int)(s & 0x7F);
}
