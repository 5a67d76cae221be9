// Socket wait sets: a caller empties a set, adds the sockets it wants to hear
// about with a mask of interest (1 read, 2 write, 4 exception), waits, and
// then asks socket by socket what became ready. Any number of sockets (no
// limit of a standard descriptor set); the answers are kept in a hash table
// so that asking stays cheap however many sockets there are.
//
// The wait changes the arrays (only ready descriptors remain); clear the set
// and add the descriptors again before the next wait.
#pragma once

#include "base/gen_types.h"

extern "C" {

enum : u32 {
    GEN_SELECT_READ = 1,
    GEN_SELECT_WRITE = 2,
    GEN_SELECT_EXCEPT = 4,
};

// A descriptor array: a count, four bytes of padding, then room for
// `capacity` descriptors widened with sign to 64 bits (8 * capacity + 8 bytes).
struct gen_select_array {
    u32 count;
    u32 padding;
    i64 entries[1];  // really `capacity` entries
};

struct gen_select_ready_entry {
    i32 descriptor;
    u32 bits;
    gen_select_ready_entry* next;
};

// Descriptor -> ready bits, chained. Entries are never freed; emptying the
// table moves them to the free list.
struct gen_select_ready_table {
    i32 bucket_count;  // 0, then 16, doubling
    u32 entry_count;
    gen_select_ready_entry** buckets;
    gen_select_ready_entry* free_list;
};

// Owned by the caller; an all-zero set is valid input to gen_select_clear
// (and to gen_select_add).
struct gen_select_set {
    i32 highest;  // highest descriptor added since the last clear, plus one
    u32 read_capacity;
    gen_select_array* read;
    u32 write_capacity;
    gen_select_array* write;
    u32 except_capacity;
    gen_select_array* except;
    gen_select_ready_table* ready;
    // Scratch space of the wait.
    u32 poll_capacity;
    void* poll_entries;
};

// A wait time: seconds and microseconds.
struct gen_timeval {
    i32 tv_sec;
    i32 tv_usec;
};

// highest = 0, every array emptied (given room for 64 the first time), the
// ready table made if missing and emptied.
void gen_select_clear(gen_select_set* set);
// Adds the descriptor to the read, write and exception arrays its mask names.
// No duplicate check: adding twice lists it twice.
void gen_select_add(i32 descriptor, gen_select_set* set, u32 mask);
// Waits until a descriptor is ready or the timeout (null: none) passes.
// Returns the number of ready entries, 0 on time-out, negative on failure
// (errno set; EBADF when a descriptor is not open). With nothing added,
// sleeps for the timeout and returns 0; without a timeout as well, nothing
// could end the wait: -1 with errno EINVAL.
int gen_select_wait(gen_select_set* set, const gen_timeval* timeout);
// The ready bits that the last wait recorded for the descriptor, masked.
u32 gen_select_test(i32 descriptor, gen_select_set* set, u32 mask);
// Releases everything the set holds and zeroes it.
void gen_select_release(gen_select_set* set);

// Internals, exposed for their tests.
void gen_select_grow(u32 new_capacity, u32* capacity, gen_select_array** array);
void gen_select_ready_reset(gen_select_set* set);
void gen_select_ready_clear(gen_select_ready_table* table);
gen_select_ready_entry* gen_select_ready_find(gen_select_ready_table* table, i32 descriptor);
void gen_select_ready_add(gen_select_ready_table* table, i32 descriptor, u32 bits);
u32 gen_select_ready_bits(gen_select_ready_table* table, i32 descriptor);
u64 gen_select_hash(u64 x);

}  // extern "C"
