// Socket wait sets over poll.
#include "base/gen_sockset.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gen_mem.h"

namespace {

// Room given to a descriptor array the first time it needs any; arrays double from here.
const u32 kInitialCapacity = 64;

// What select reports for each of its three sets, in poll's terms.
const short kReadyForRead = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
// POLLERR is in both the read and the write mask, so a descriptor in error shows up in both sets;
// only POLLPRI makes a descriptor exceptional.
const short kReadyForWrite = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
const short kReadyForExcept = POLLPRI;

// Allocation failure ends the process here, so the helpers below never hand back null and callers
// do no null checks.
[[noreturn]] void out_of_memory() { gen_fatal(1, "could not allocate memory!"); }

void* grow_block(void* block, u64 bytes) {
    void* p = gen_alloc_hooks.realloc_fn(block, static_cast<i64>(bytes));
    if (!p) out_of_memory();
    return p;
}

// Zero-filled, so a new ready table starts with no buckets (bucket_count 0), no entries and an
// empty free list.
void* zeroed_block(u64 bytes) {
    void* p = gen_alloc_hooks.calloc_fn(1, bytes);
    if (!p) out_of_memory();
    return p;
}

// Masking with bucket_count - 1 needs a power-of-two bucket count, which holds because tables
// start at 16 buckets and only double. The descriptor is sign-extended to 64 bits before hashing.
// Callers must not reach this with bucket_count 0.
u32 bucket_of(const gen_select_ready_table* t, i32 descriptor) {
    return static_cast<u32>(gen_select_hash(static_cast<u64>(static_cast<i64>(descriptor))) &
                            static_cast<u64>(t->bucket_count - 1));
}

// Links an entry at the end of its chain.
void link_entry(gen_select_ready_table* t, gen_select_ready_entry* e) {
    // Walks to the tail so the new entry goes last in its chain; entry_count counts every linked
    // entry, which is what triggers growth in gen_select_ready_add.
    gen_select_ready_entry** p = &t->buckets[bucket_of(t, e->descriptor)];
    while (*p) p = &(*p)->next;
    e->next = nullptr;
    *p = e;
    ++t->entry_count;
}

// Grows by doubling: an array with capacity 64 holding 64 descriptors moves to capacity 128 when
// the 65th is added. Duplicates are not checked, so adding a descriptor twice stores it twice.
void add_to_array(i32 descriptor, u32* capacity, gen_select_array** array) {
    // A set never cleared has no room yet; it gets the initial room.
    u32 count = *array ? (*array)->count : 0;
    if (count + 1 > *capacity) {
        u32 grown = *capacity ? *capacity * 2 : kInitialCapacity;
        gen_select_grow(grown, capacity, array);
    }
    (*array)->entries[count] = static_cast<i64>(descriptor);
    (*array)->count = count + 1;
}

// Truncates microseconds: {1 s, 2500 us} gives 1002 ms, and anything under 1000 us gives 0, which
// skips the sleep.
i64 to_ms(const gen_timeval* t) { return static_cast<i64>(t->tv_sec) * 1000 + t->tv_usec / 1000; }

}  // namespace

// Mixes the descriptor with shifts, adds and xors so that the low bits bucket_of keeps depend on
// the higher bits too.
u64 gen_select_hash(u64 x) {
    x += ~(x << 15);
    x ^= x >> 10;
    x *= 9;
    x ^= x >> 6;
    x += ~(x << 11);
    x ^= x >> 16;
    return x;
}

// Allocates 8 bytes for each i64 entry plus 8 more. Only a brand-new array gets its count set to
// 0; a grown one keeps its count and entries.
void gen_select_grow(u32 new_capacity, u32* capacity, gen_select_array** array) {
    bool fresh = *array == nullptr;
    *array = static_cast<gen_select_array*>(grow_block(*array, 8ull * new_capacity + 8));
    if (fresh) (*array)->count = 0;
    *capacity = new_capacity;
}

// Entries go onto the free list rather than being freed, and the bucket array is kept, so
// refilling the table after a clear allocates nothing. A null table is ignored.
void gen_select_ready_clear(gen_select_ready_table* t) {
    if (!t) return;
    for (i32 b = 0; b < t->bucket_count; ++b) {
        gen_select_ready_entry* e = t->buckets[b];
        while (e) {
            gen_select_ready_entry* next = e->next;
            e->next = t->free_list;
            t->free_list = e;
            e = next;
        }
        t->buckets[b] = nullptr;
    }
    t->entry_count = 0;
}

// Creates the table on first use, so a set that was never cleared or waited on still gets one
// here.
void gen_select_ready_reset(gen_select_set* set) {
    if (!set->ready) set->ready = static_cast<gen_select_ready_table*>(zeroed_block(sizeof(gen_select_ready_table)));
    gen_select_ready_clear(set->ready);
}

gen_select_ready_entry* gen_select_ready_find(gen_select_ready_table* t, i32 descriptor) {
    // A table without buckets has nothing in it, and the guard keeps bucket_of from masking with
    // -1.
    if (!t || t->bucket_count == 0) return nullptr;
    for (gen_select_ready_entry* e = t->buckets[bucket_of(t, descriptor)]; e; e = e->next) {
        if (e->descriptor == descriptor) return e;
    }
    return nullptr;
}

void gen_select_ready_add(gen_select_ready_table* t, i32 descriptor, u32 bits) {
    // Growth happens once entries equal buckets, keeping chains short: 0 buckets become 16, then
    // 32 when the 16th distinct descriptor is added. It runs before the lookup, so even re-adding
    // a known descriptor can trigger a rehash.
    if (t->entry_count == static_cast<u32>(t->bucket_count)) {
        i32 old_count = t->bucket_count;
        i32 new_count = old_count ? old_count * 2 : 16;
        t->buckets = static_cast<gen_select_ready_entry**>(
            grow_block(t->buckets, sizeof(gen_select_ready_entry*) * static_cast<u64>(new_count)));
        t->bucket_count = new_count;
        if (old_count == 0) {
            // realloc leaves the new bucket array uninitialised, so every slot is zeroed on the
            // first growth; after that only the new upper half needs zeroing.
            std::memset(t->buckets, 0, sizeof(gen_select_ready_entry*) * static_cast<u64>(new_count));
        } else {
            std::memset(t->buckets + old_count, 0, sizeof(gen_select_ready_entry*) * static_cast<u64>(old_count));
            // Take every entry out of the old chains, then insert them again.
            gen_select_ready_entry* all = nullptr;
            for (i32 b = 0; b < old_count; ++b) {
                gen_select_ready_entry* e = t->buckets[b];
                while (e) {
                    gen_select_ready_entry* next = e->next;
                    e->next = all;
                    all = e;
                    e = next;
                }
                t->buckets[b] = nullptr;
            }
            // link_entry counts each entry again as it re-inserts it, so the count is reset first.
            t->entry_count = 0;
            while (all) {
                gen_select_ready_entry* next = all->next;
                link_entry(t, all);
                all = next;
            }
        }
    }
    gen_select_ready_entry* e = gen_select_ready_find(t, descriptor);
    if (!e) {
        if (t->free_list) {
            e = t->free_list;
            t->free_list = e->next;
        } else {
            e = static_cast<gen_select_ready_entry*>(zeroed_block(sizeof(gen_select_ready_entry)));
        }
        e->descriptor = descriptor;
        e->bits = 0;
        link_entry(t, e);
    }
    // Bits accumulate: adding descriptor 7 with READ and then with WRITE leaves READ|WRITE on one
    // entry.
    e->bits |= bits;
}

u32 gen_select_ready_bits(gen_select_ready_table* t, i32 descriptor) {
    gen_select_ready_entry* e = gen_select_ready_find(t, descriptor);
    return e ? e->bits : 0;
}

// Must run before the first gen_select_add, since it is what allocates the three arrays; it also
// forgets the highest descriptor and any earlier answers.
void gen_select_clear(gen_select_set* set) {
    set->highest = 0;
    if (set->read_capacity == 0) gen_select_grow(kInitialCapacity, &set->read_capacity, &set->read);
    if (set->write_capacity == 0) gen_select_grow(kInitialCapacity, &set->write_capacity, &set->write);
    if (set->except_capacity == 0) gen_select_grow(kInitialCapacity, &set->except_capacity, &set->except);
    set->read->count = 0;
    set->write->count = 0;
    set->except->count = 0;
    gen_select_ready_reset(set);
}

void gen_select_add(i32 descriptor, gen_select_set* set, u32 mask) {
    // highest ends as the largest descriptor added plus one, like select's nfds; negative
    // descriptors leave it unchanged.
    if (descriptor + 1 > set->highest) set->highest = descriptor + 1;
    if (mask & GEN_SELECT_READ) add_to_array(descriptor, &set->read_capacity, &set->read);
    if (mask & GEN_SELECT_WRITE) add_to_array(descriptor, &set->write_capacity, &set->write);
    if (mask & GEN_SELECT_EXCEPT) add_to_array(descriptor, &set->except_capacity, &set->except);
}

namespace {

u32 count_of(const gen_select_array* a) { return a ? a->count : 0; }

// Keeps in the array only the descriptors whose poll entry (found through
// the index table: bits = poll index + 1) shows `ready`. Returns how many remain.
int keep_ready(gen_select_array* a, const pollfd* fds, short ready, gen_select_ready_table* index) {
    if (!a) return 0;
    u32 kept = 0;
    for (u32 i = 0; i < a->count; ++i) {
        i64 d = a->entries[i];
        if (d < 0 || d > 0x7FFFFFFF) continue;
        u32 slot = gen_select_ready_bits(index, static_cast<i32>(d));
        if (slot && (fds[slot - 1].revents & ready)) a->entries[kept++] = d;
    }
    a->count = kept;
    return static_cast<int>(kept);
}

// Must run after the index has been cleared, so the table maps each descriptor to GEN_SELECT_*
// bits for gen_select_test.
void record_ready(const gen_select_array* a, u32 bit, gen_select_ready_table* table) {
    for (u32 i = 0; i < count_of(a); ++i) gen_select_ready_add(table, static_cast<i32>(a->entries[i]), bit);
}

}  // namespace

// Like select, it rewrites the three arrays to hold only the ready descriptors and returns how
// many array slots remain, so a descriptor ready for reading and writing counts twice.
int gen_select_wait(gen_select_set* set, const gen_timeval* timeout) {
    if (set->highest < 1) {
        // Nothing could ever end a wait without a timeout: that is the
        // caller's error, not a reason to block the thread for ever.
        if (!timeout) {
            gen_select_ready_reset(set);
            errno = EINVAL;
            return -1;
        }
        i64 ms = to_ms(timeout);
        if (ms > 0) {
            struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
            // nanosleep stores the remaining time in ts, so after an interrupting signal the sleep
            // resumes for only what is left.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        return 0;
    }

    // One poll entry per distinct descriptor, with the union of its interests.
    u32 total = count_of(set->read) + count_of(set->write) + count_of(set->except);
    if (total > set->poll_capacity) {
        set->poll_entries = grow_block(set->poll_entries, sizeof(pollfd) * static_cast<u64>(total));
        set->poll_capacity = total;
    }
    pollfd* fds = static_cast<pollfd*>(set->poll_entries);
    u32 n = 0;
    // The ready table serves first as the index from descriptor to poll
    // entry (bits = index + 1); it receives the answers after the poll.
    gen_select_ready_reset(set);
    struct Source {
        gen_select_array* array;
        short events;
    } sources[] = {{set->read, POLLIN}, {set->write, POLLOUT}, {set->except, POLLPRI}};
    for (const Source& s : sources) {
        for (u32 i = 0; i < count_of(s.array); ++i) {
            i64 d = s.array->entries[i];
            if (d < 0 || d > 0x7FFFFFFF) continue;
            i32 fd = static_cast<i32>(d);
            gen_select_ready_entry* e = gen_select_ready_find(set->ready, fd);
            if (e) {
                // A descriptor already seen shares its poll entry: fd 5 in the read and write sets
                // becomes one entry with POLLIN|POLLOUT.
                fds[e->bits - 1].events |= s.events;
            } else {
                fds[n].fd = fd;
                fds[n].events = s.events;
                fds[n].revents = 0;
                ++n;
                // n has already been incremented, so bits holds index + 1 and 0 can keep meaning
                // "not indexed".
                gen_select_ready_add(set->ready, fd, n);
            }
        }
    }

    int r;
    if (timeout) {
        // Negative timeouts are clamped to zero, making the poll return at once; {2 s, 500000 us}
        // becomes {2 s, 500000000 ns}.
        i64 usec = static_cast<i64>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
        if (usec < 0) usec = 0;
        struct timespec ts = {static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
        r = ppoll(fds, n, &ts, nullptr);
    } else {
        r = ppoll(fds, n, nullptr, nullptr);
    }
    // On failure the arrays keep their contents but gen_select_test reports nothing; errno is
    // saved across the clear.
    if (r < 0) {
        int err = errno;
        gen_select_ready_clear(set->ready);
        errno = err;
        return r;
    }
    for (u32 i = 0; i < n; ++i) {
        if (fds[i].revents & POLLNVAL) {
            // select fails as a whole on a descriptor that is not open.
            gen_select_ready_clear(set->ready);
            errno = EBADF;
            return -1;
        }
    }
    // A timeout empties every set, as select does.
    if (r == 0) {
        gen_select_ready_clear(set->ready);
        if (set->read) set->read->count = 0;
        if (set->write) set->write->count = 0;
        if (set->except) set->except->count = 0;
        return 0;
    }
    int ready = 0;
    ready += keep_ready(set->read, fds, kReadyForRead, set->ready);
    ready += keep_ready(set->write, fds, kReadyForWrite, set->ready);
    ready += keep_ready(set->except, fds, kReadyForExcept, set->ready);
    // The index is cleared only after all three keep_ready calls, because they read poll positions
    // from it.
    gen_select_ready_clear(set->ready);
    record_ready(set->read, GEN_SELECT_READ, set->ready);
    record_ready(set->write, GEN_SELECT_WRITE, set->ready);
    record_ready(set->except, GEN_SELECT_EXCEPT, set->ready);
    return ready;
}

// Reports 0 before any clear or wait has built a table.
u32 gen_select_test(i32 descriptor, gen_select_set* set, u32 mask) {
    if (!set || !set->ready) return 0;
    return gen_select_ready_bits(set->ready, descriptor) & mask;
}

void gen_select_release(gen_select_set* set) {
    if (!set) return;
    gen_alloc_hooks.free_fn(set->read);
    gen_alloc_hooks.free_fn(set->write);
    gen_alloc_hooks.free_fn(set->except);
    gen_alloc_hooks.free_fn(set->poll_entries);
    if (gen_select_ready_table* t = set->ready) {
        gen_select_ready_clear(t);
        // The clear above has moved every linked entry to the free list, so walking that list
        // alone frees them all.
        for (gen_select_ready_entry* e = t->free_list; e;) {
            gen_select_ready_entry* next = e->next;
            gen_alloc_hooks.free_fn(e);
            e = next;
        }
        gen_alloc_hooks.free_fn(t->buckets);
        gen_alloc_hooks.free_fn(t);
    }
    // Zeroing leaves the set as if new, so gen_select_clear can allocate it again.
    std::memset(set, 0, sizeof *set);
}
