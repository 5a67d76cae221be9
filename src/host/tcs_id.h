// TCS_ID: the identifier of a debug entity (address space, thread, CPU, ...)
// as the trace host uses it: a 64-bit number within an entity type, a
// uniquifier that tells apart ids sharing number and type, and a host-only
// flag.  This is the small value type the host's task records, target model
// and opcode caches need; the messaging layer extends it with its text and
// message forms.
#pragma once

#include "base/gen_types.h"

enum TCS_ENTITY_TYPE : u32 {
    TCS_ENTITY_INVALID = 0,
    TCS_ENTITY_DEBUGGER = 1,
    TCS_ENTITY_REMOTE = 2,
    TCS_ENTITY_CLUSTER = 3,
    TCS_ENTITY_BOARD = 4,
    TCS_ENTITY_MEMORY = 5,
    TCS_ENTITY_CPU = 6,
    TCS_ENTITY_APPLICATION = 7,
    TCS_ENTITY_ADDRESS_SPACE = 8,
    TCS_ENTITY_THREAD = 9,
    TCS_ENTITY_GROUP = 10,
    TCS_ENTITY_MAX = 11,
};

struct TCS_ID {
    u64 number = 0;
    u32 type = TCS_ENTITY_INVALID;
    u32 uniquifier = 0;
    u8 host_only = 0;

    constexpr TCS_ID() = default;
    constexpr TCS_ID(u64 num, u32 entity_type, u32 uniq = 0, bool hostOnly = false)
        : number(num), type(entity_type), uniquifier(uniq), host_only(hostOnly ? 1 : 0) {}

    constexpr u64 getNumber() const { return number; }
    constexpr u32 getType() const { return type; }
    constexpr u32 getUniquifier() const { return uniquifier; }
    constexpr bool isHostOnly() const { return host_only != 0; }

    // A thread id carrying the pid in its number.
    static constexpr TCS_ID fromPid(u32 pid) { return TCS_ID(pid, TCS_ENTITY_THREAD); }

    // Two INVALID ids are always equal; otherwise every field must match.
    constexpr bool operator==(const TCS_ID& o) const {
        if (type == TCS_ENTITY_INVALID && o.type == TCS_ENTITY_INVALID) return true;
        return number == o.number && type == o.type && uniquifier == o.uniquifier &&
               (host_only != 0) == (o.host_only != 0);
    }
    constexpr bool operator!=(const TCS_ID& o) const { return !(*this == o); }

    // Strict order of map keys: type (signed 32-bit), number (unsigned),
    // uniquifier (signed 32-bit), then host-only false before true.  Unlike
    // operator==, INVALID ids with different numbers are distinct keys.
    constexpr bool operator<(const TCS_ID& o) const {
        if (i32(type) != i32(o.type)) return i32(type) < i32(o.type);
        if (number != o.number) return number < o.number;
        if (i32(uniquifier) != i32(o.uniquifier)) return i32(uniquifier) < i32(o.uniquifier);
        return host_only == 0 && o.host_only != 0;
    }
};

// The pid of a thread number: its low 32 bits.
constexpr u32 tcs_number_to_pid(u64 number) { return u32(number); }
