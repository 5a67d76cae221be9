// Sorting, pseudo-random numbers and text with characters of several bytes.
#include "base/gen_sort.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "base/gen_mem.h"
#include "base/gen_str.h"

namespace {

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

// One sort over [base, base + count * size). With idx set (the stable sort),
// comparisons of two elements that give 0 are decided by the elements'
// positions before sorting, and every swap also exchanges the positions.
class Sorter {
public:
    // base is the start of the whole array, which index_of needs even while run works on a
    // sub-range; idx, when not null, must hold one position per element of that array.
    Sorter(void* context, char* base, u64 size, gen_compare_fn compare, gen_swap_fn swap, u32* idx)
        : context_(context), base_(base), size_(size), compare_(compare), swap_(swap), idx_(idx) {}

    void run(char* lo, char* hi);

private:
    // Maps an element's address to its slot in idx by its distance from base_: with size 16, the
    // element at base_ + 48 uses idx_[3].
    u32& index_of(char* element) { return idx_[static_cast<u64>(element - base_) / size_]; }

    // Comparison during the exchange sort and the partition.
    int cmp(char* a, char* b) {
        // In the stable sort two different elements never compare as 0, since their positions
        // differ, so the band of elements equal to the pivot holds only the pivot itself.
        int r = compare_(context_, a, b);
        if (r != 0 || idx_ == nullptr) return r;
        u32 ia = index_of(a);
        u32 ib = index_of(b);
        return ia < ib ? -1 : (ia > ib ? 1 : 0);
    }

    // Comparison for the pivot choice: never the positions.
    int plain(char* a, char* b) { return compare_(context_, a, b); }

    // The positions move with the bytes, so each idx slot keeps describing the element now stored
    // at that address; otherwise cmp would break ties by stale positions.
    void exchange(char* a, char* b) {
        swap_(a, b, size_);
        if (idx_ != nullptr) {
            u32 t = index_of(a);
            index_of(a) = index_of(b);
            index_of(b) = t;
        }
    }

    // Median of three by plain comparisons: for a = 5, b = 1, c = 3 the first test fails (5 > 1),
    // then 1 < 3 holds and 5 > 3 picks c, the 3.
    char* med3(char* a, char* b, char* c) {
        if (plain(a, b) <= 0) {
            if (plain(b, c) > 0) return plain(a, c) > 0 ? a : c;
            return b;
        }
        if (plain(b, c) < 0) return plain(a, c) > 0 ? c : a;
        return b;
    }

    // From 36 elements on, the pivot is the median of three medians of samples spaced n / 8
    // elements apart; below that, the median of first, middle and last. For n = 40, d is 5
    // elements and the middle sample is element 20.
    char* choose_pivot(char* lo, u64 n) {
        char* first = lo;
        char* middle = lo + ((n + 1) / 2) * size_;
        char* last = lo + (n - 1) * size_;
        if (n >= 36) {
            u64 d = (n / 8) * size_;
            first = med3(first, first + d, first + 2 * d);
            middle = med3(middle - d, middle, middle + d);
            last = med3(last - 2 * d, last - d, last);
        }
        return med3(first, middle, last);
    }

    void *context_;
    char* base_;
    u64 size_;
    gen_compare_fn compare_;
    gen_swap_fn swap_;
    u32* idx_;
};

void Sorter::run(char* lo, char* hi) {
    struct Range {
        char* lo;
        char* hi;
    };
    Range stack[64];
    int depth = 0;
    for (;;) {
        u64 n = static_cast<u64>(hi - lo) / size_;
        bool have_next = false;
        // Fewer than 6 elements: an exchange sort, each outer pass leaving the smallest remaining
        // element at i; at most 10 comparisons for 5 elements.
        if (n < 6) {
            for (char* i = lo; i + size_ < hi; i += size_) {
                for (char* j = i + size_; j < hi; j += size_) {
                    if (cmp(i, j) > 0) exchange(i, j);
                }
            }
        } else {
            // Three-way partition around the chosen pivot: [lo, lt) before
            // it, [lt, gt) equal to it, [gt, hi) after it. Elements equal to
            // the pivot are finished at once, so repeated keys (a sort of
            // 0/1 keys, say) cost n log n and not n squared. The pivot goes
            // to the front first; a[lt] is then always an element equal to
            // it, and the comparisons are made against that.
            char* p = choose_pivot(lo, n);
            if (p != lo) exchange(lo, p);
            char* lt = lo;
            char* i = lo + size_;
            char* gt = hi;
            // While the loop runs, [lt, i) holds elements equal to the pivot and [i, gt) those not
            // yet examined. A larger element goes to gt - 1 and i stays put, because the element
            // brought back from there has not been compared yet.
            while (i < gt) {
                int r = cmp(i, lt);
                if (r < 0) {
                    exchange(lt, i);
                    lt += size_;
                    i += size_;
                } else if (r > 0) {
                    gt -= size_;
                    exchange(i, gt);
                } else {
                    i += size_;
                }
            }
            // A part of fewer than 2 elements is already in order and is dropped.
            bool left_ok = static_cast<u64>(lt - lo) >= 2 * size_;
            bool right_ok = static_cast<u64>(hi - gt) >= 2 * size_;
            if (left_ok && right_ok) {
                // The larger part waits on the stack, so its depth stays
                // below 64 whatever the input.
                if (hi - gt >= lt - lo) {
                    stack[depth++] = Range{gt, hi};
                    hi = lt;
                } else {
                    stack[depth++] = Range{lo, lt};
                    lo = gt;
                }
                have_next = true;
            } else if (left_ok) {
                hi = lt;
                have_next = true;
            } else if (right_ok) {
                lo = gt;
                have_next = true;
            }
        }
        // When neither part needs more work, the next range comes from the stack; an empty stack
        // ends the sort.
        if (have_next) continue;
        if (depth == 0) return;
        --depth;
        lo = stack[depth].lo;
        hi = stack[depth].hi;
    }
}

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

gen_random_state_t g_random_state = {0, 0};
// Set only by gen_srandom; while it is false, gen_random seeds from the clock first.
bool g_random_seeded = false;

// ---------------------------------------------------------------------------
// Characters of several bytes
// ---------------------------------------------------------------------------

i8 g_mb_max = 8;

}  // namespace

extern "C" {

void gen_swap_bytes(void* a, void* b, u64 size) {
    char* pa = static_cast<char*>(a);
    char* pb = static_cast<char*>(b);
    // OR-ing both addresses and the size tests all three for divisibility by 4 at once: size 12 at
    // aligned addresses takes 3 word swaps, size 6 falls to the byte loop.
    if ((reinterpret_cast<uintptr_t>(pa) | reinterpret_cast<uintptr_t>(pb) | size) % 4 == 0) {
        for (u64 k = 0; k < size; k += 4) {
            u32 ta;
            u32 tb;
            std::memcpy(&ta, pa + k, 4);
            std::memcpy(&tb, pb + k, 4);
            std::memcpy(pa + k, &tb, 4);
            std::memcpy(pb + k, &ta, 4);
        }
        return;
    }
    for (u64 k = 0; k < size; ++k) {
        char t = pa[k];
        pa[k] = pb[k];
        pb[k] = t;
    }
}

void gen_sort_r(void* context, void* base, u64 count, u64 size, gen_compare_fn compare, gen_swap_fn swap) {
    if (count == 0) return;
    char* lo = static_cast<char*>(base);
    // Without an idx array this is the unstable variant: equal elements may end up in any order.
    Sorter sorter(context, lo, size, compare, swap != nullptr ? swap : gen_swap_bytes, nullptr);
    sorter.run(lo, lo + count * size);
}

void gen_stable_sort_r(void* context, void* base, u64 count, u64 size, gen_compare_fn compare,
                       gen_swap_fn swap) {
    if (count == 0) return;
    u32 local[64];
    // Positions of up to 64 elements live on the stack; larger arrays get a zeroed heap array from
    // the allocation hooks, freed after the sort. Each element starts with its own index 0, 1, 2
    // and so on.
    u32* idx = count <= 64 ? local : static_cast<u32*>(gen_alloc_hooks.calloc_fn(count, sizeof(u32)));
    for (u64 k = 0; k < count; ++k) idx[k] = static_cast<u32>(k);
    char* lo = static_cast<char*>(base);
    Sorter sorter(context, lo, size, compare, swap != nullptr ? swap : gen_swap_bytes, idx);
    sorter.run(lo, lo + count * size);
    if (idx != local) gen_alloc_hooks.free_fn(idx);
}

// Halving search: for count 5 the middle is element 2; when key is larger, lo moves to element 3
// and count becomes 2. With several equal elements, whichever one the search meets first is
// returned.
void* gen_bsearch_r(void* context, const void* key, const void* base, u64 count, u64 size,
                    gen_compare_fn compare) {
    const char* lo = static_cast<const char*>(base);
    while (count > 0) {
        u64 half = count / 2;
        const char* middle = lo + half * size;
        int r = compare(context, key, middle);
        if (r == 0) return const_cast<char*>(middle);
        if (r > 0) {
            lo = middle + size;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return nullptr;
}

int gen_strptr_compare(void* context, const void* a, const void* b) {
    (void)context;
    return gen_strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// Seed bits 0 to 15 go to low and the 15 bits 16 to 30 to high; bit 31 is dropped. Seed 0x00030005
// gives low 5, high 3.
void gen_random_seed_state(u32 seed, gen_random_state_t* state) {
    state->low = static_cast<i32>(seed & 0xFFFF);
    state->high = static_cast<i32>((seed >> 16) & 0x7FFF);
}

void gen_srandom(u32 seed) {
    gen_random_seed_state(seed, &g_random_state);
    g_random_seeded = true;
}

void gen_srandom_from_clock(void) {
    gen_srandom(static_cast<u32>(std::time(nullptr)));
}

// Computes (15016 X + 1000999) mod 2029052025 in 32-bit arithmetic: the modulus is 30960 * 65536 +
// 57465, and splitting X into 16-bit halves keeps each product inside i32 (65535 * 15016 is below
// 2^31).
int gen_random_next(gen_random_state_t* state) {
    i32 low = state->low * 15016;
    i32 high = state->high * 15016;
    low += 1000999;
    // The bits of low above 16 carry into high, leaving low as its lower 16 bits.
    high += low >> 16;
    low &= 0xFFFF;
    // Subtracts q copies of the modulus, split into its high part 30960 and low part 57465; low
    // may now be negative.
    i32 q = high / 30960;
    high -= q * 30960;
    low -= q * 57465;
    // Borrows and carries until low is in [0, 65536) and high in [0, 30960]. Traced from seed 0:
    // low becomes 1000999, then high 15 and low 17959 after the carry, q is 0, and the result is
    // 15 * 65536 + 17959 = 1000999.
    for (;;) {
        if (low < 0) {
            i32 k = ((-low) >> 16) + 1;
            low += k * 65536;
            high -= k;
        } else if (low >= 65536) {
            high += low >> 16;
            low &= 0xFFFF;
        }
        if (high < 0) {
            high += 30960;
            low += 57465;
        } else if (high > 30960) {
            low -= 57465;
            high -= 30960;
        } else {
            break;
        }
    }
    state->low = low;
    state->high = high;
    // The shift is done unsigned; high is at most 30960, so the sum stays below 2^31 and the
    // result is never negative.
    return static_cast<i32>(static_cast<u32>(high) << 16) + low;
}

int gen_random(void) {
    // Only the first call without a seed reads the clock; later calls continue the same sequence.
    if (!g_random_seeded) gen_srandom_from_clock();
    return gen_random_next(&g_random_state);
}

char* gen_setlocale(int category, const char* locale) {
    char* result = std::setlocale(category, locale);
    // A query with a null locale leaves the setting alone; a failed change falls back to 8.
    if (locale != nullptr) g_mb_max = result != nullptr ? static_cast<i8>(MB_CUR_MAX) : 8;
    return result;
}

int gen_mb_cur_max(void) { return g_mb_max; }

bool gen_is_mb_lead(char c) { return static_cast<unsigned char>(c) >= 0x80; }

int gen_mblen(const char* text) {
    if (text == nullptr) return -1;
    if (*text == '\0') return 0;
    // A byte below 0x80 is always one character, so only bytes from 0x80 reach mbrlen.
    if (static_cast<unsigned char>(*text) < 0x80) return 1;
    std::mbstate_t state{};
    // mbrlen may look at up to twice the locale's maximum character length. An invalid (-1) or
    // incomplete (-2) sequence counts as one byte, so walks over the text always advance.
    size_t n = std::mbrlen(text, 2 * static_cast<size_t>(g_mb_max), &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return 1;
    return static_cast<int>(n);
}

const char* gen_mb_locate(const char* text, int position, int mode, bool stop_on_invalid, int* offset,
                          int* index, int* length) {
    if (text == nullptr) return nullptr;
    if (position < 0) position = 0;
    // The walk always starts at the beginning: a start in the middle of the
    // text could fall inside a character and report one of its trail bytes.
    int off = 0;
    int count = 0;
    int len = 0;
    bool have_prev = false;
    int prev_off = 0;
    int prev_count = 0;
    int prev_len = 0;
    for (;;) {
        // Reaching the NUL stops the walk with length 0; offset and index then equal the text's
        // byte and character counts.
        if (text[off] == '\0') {
            len = 0;
            break;
        }
        len = gen_mblen(text + off);
        if (len < 1) {
            len = 1;
            if (stop_on_invalid) break;
        }
        // Mode 2 stops at the first character that starts after position; modes 0 and 1 stop at
        // the first one that reaches past it, the one containing it. In a UTF-8 locale, for "aéb"
        // (é two bytes at offset 1) and position 2, mode 1 stops at é and mode 2 at b, offset 3.
        if (mode == 2 ? off > position : off + len > position) break;
        have_prev = true;
        prev_off = off;
        prev_count = count;
        prev_len = len;
        off += len;
        ++count;
    }
    // Mode 0 steps back to the previous character when the one found ends past position: for "aéb"
    // and position 2 that is a, offset 0, length 1. For "ab" and position 2 the walk stops at the
    // NUL and steps back to b; with position 3 it stays at the NUL.
    if (mode == 0) {
        int extent = len > 0 ? len : 1;  // the terminating NUL counts as one byte
        if (off + extent > position) {
            // Without a previous character the result stays at the start.
            if (have_prev) {
                off = prev_off;
                count = prev_count;
                len = prev_len;
            }
        }
    }
    if (offset != nullptr) *offset = off;
    if (index != nullptr) *index = count;
    if (length != nullptr) *length = len;
    return text + off;
}

// Pointer form: the character start for the fixed mode, never stopping at invalid bytes.
#define GEN_MB_ENTRY_PTR(name, mode)                                      \
    const char* name(const char* text, int position) {                   \
        return gen_mb_locate(text, position, mode, false, nullptr, nullptr, nullptr); \
    }
// Numeric form: values holds offset, index and length in that order, and which picks one.
#define GEN_MB_ENTRY_NUM(name, mode, which)                                           \
    i64 name(const char* text, int position) {                                        \
        if (text == nullptr) return GEN_MB_NULL_RESULT;                               \
        int values[3] = {0, 0, 0};                                                    \
        gen_mb_locate(text, position, mode, false, &values[0], &values[1], &values[2]); \
        return values[which];                                                         \
    }

GEN_MB_ENTRY_PTR(gen_mb_fit_ptr, 0)
GEN_MB_ENTRY_PTR(gen_mb_at_ptr, 1)
GEN_MB_ENTRY_PTR(gen_mb_next_ptr, 2)
GEN_MB_ENTRY_NUM(gen_mb_fit_offset, 0, 0)
GEN_MB_ENTRY_NUM(gen_mb_at_offset, 1, 0)
GEN_MB_ENTRY_NUM(gen_mb_next_offset, 2, 0)
GEN_MB_ENTRY_NUM(gen_mb_fit_index, 0, 1)
GEN_MB_ENTRY_NUM(gen_mb_at_index, 1, 1)
GEN_MB_ENTRY_NUM(gen_mb_next_index, 2, 1)
GEN_MB_ENTRY_NUM(gen_mb_fit_len, 0, 2)
GEN_MB_ENTRY_NUM(gen_mb_at_len, 1, 2)
GEN_MB_ENTRY_NUM(gen_mb_next_len, 2, 2)

int gen_wcslen16(const u16* text) {
    if (text == nullptr) return 0;
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

char* gen_mb_reverse(const char* text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    std::mbstate_t state{};
    const char* src = text;
    // The first pass has no destination and only counts wide characters; the conversion state is
    // reset before each pass.
    size_t wide_len = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (wide_len == static_cast<size_t>(-1)) return nullptr;
    auto* wide = static_cast<wchar_t*>(gen_alloc_hooks.calloc_fn(wide_len + 1, sizeof(wchar_t)));
    state = std::mbstate_t{};
    src = text;
    std::mbsrtowcs(wide, &src, wide_len + 1, &state);
    // Reverses in place; wide_len is at least 1 here because text is non-empty and converted, so
    // wide_len - 1 cannot wrap.
    for (size_t i = 0, j = wide_len - 1; i < j; ++i, --j) {
        wchar_t t = wide[i];
        wide[i] = wide[j];
        wide[j] = t;
    }
    state = std::mbstate_t{};
    const wchar_t* wsrc = wide;
    // The same two passes convert back to multibyte text. If a character cannot be encoded the
    // result is null; the wide buffer is freed either way, and the caller owns the returned
    // string.
    size_t out_len = std::wcsrtombs(nullptr, &wsrc, 0, &state);
    char* out = nullptr;
    if (out_len != static_cast<size_t>(-1)) {
        out = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, out_len + 1));
        state = std::mbstate_t{};
        wsrc = wide;
        std::wcsrtombs(out, &wsrc, out_len + 1, &state);
    }
    gen_alloc_hooks.free_fn(wide);
    return out;
}

}  // extern "C"
