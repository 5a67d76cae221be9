// TCS_ID: the identifier of one debug entity of the IDE's target model (a
// debugger, remote, cluster, board, memory, CPU, application, address space,
// thread or group): a 64-bit number within an entity type, a uniquifier that
// tells apart ids sharing number and type, and a host-only flag.
//
// This header is the one definition of the type for the whole program.  It
// lives here, below the messaging layer, because the trace host keys its task
// records, target model and opcode caches by it; the messaging layer
// (ide/tcs/tcs_id.h) includes it and adds id lists and the message-body field
// helpers.  Everything here is inline so that the host links without the
// messaging library.
//
// The id is a plain value: copied freely, owning nothing.  Problems with bad
// values are reported through the message output and replaced by a defined
// value; nothing here stops the process except setHostOnly without
// permission.
#pragma once

#include <atomic>
#include <cstdio>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_types.h"
#include "util/ut_buffer.h"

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
    TCS_ENTITY_MAX = 11,  // one past the last valid type
};

// The printed names of the entity types, indexed by type (0..11).  Only the
// valid types 1..10 are looked up.
inline constexpr const char* tcs_entity_type_names[12] = {
    "INVALID", "Debugger",      "Remote", "Cluster", "Board", "Memory",      "CPU",
    "Application", "Address Space", "Thread", "Group",   "MAX/INVALID",
};

// True when the type is one of the valid entity types 1..10.
constexpr bool tcs_entity_type_valid(u32 type) {
    return type >= TCS_ENTITY_DEBUGGER && type <= TCS_ENTITY_GROUP;
}

// Allows host-only ids; only TCS_ID::allowHostOnlyIds sets it (nothing in this
// process does, so host-only ids are never allowed here).
inline bool tcs_host_only_allowed = false;

// The uniquifier of the next unique id; starts at 1.  Atomic so that unique
// ids stay unique should another thread ever make them.
inline std::atomic<i32> tcs_uniquifier_counter{1};

// A pid is an unsigned 32-bit number; a Thread id with uniquifier 0 carries it
// in its number.  Both conversions are the identity (a wider number gives its
// low 32 bits).
constexpr u32 tcs_number_to_pid(u64 number) { return u32(number); }
constexpr u32 tcs_pid_to_number(u32 pid) { return pid; }

struct TCS_ID {
    u64 number = 0;                   // the entity's number within its type
    u32 type = TCS_ENTITY_INVALID;    // TCS_ENTITY_TYPE
    u32 uniquifier = 0;               // 0 for ordinary ids
    u8 host_only = 0;                 // never sent in messages

    constexpr TCS_ID() = default;
    // A 32-bit number is zero-extended.  A host-only id is still made when
    // host-only ids are not allowed, with a warning.
    constexpr TCS_ID(u64 num, u32 entity_type, u32 uniq = 0, bool hostOnly = false)
        : number(num), type(entity_type), uniquifier(uniq), host_only(hostOnly ? 1 : 0) {
        if (hostOnly && !isHostOnlyFlagAllowed()) gen_warning("Attempting to create a host only TCS_ID.\n");
    }

    constexpr u64 getNumber() const { return number; }
    constexpr u32 getType() const { return type; }
    constexpr u32 getUniquifier() const { return uniquifier; }
    constexpr bool isHostOnly() const { return host_only != 0; }

    // Marks the id host-only; only allowed after allowHostOnlyIds.
    void setHostOnly() {
        gen_assert_check(isHostOnlyFlagAllowed() ? 1 : 0, "TCS_ID::isHostOnlyFlagAllowed()", "../src/tcserv/tcs_entity",
                         __LINE__, 0);
        host_only = 1;
    }
    static bool isHostOnlyFlagAllowed() { return tcs_host_only_allowed; }
    static void allowHostOnlyIds() { tcs_host_only_allowed = true; }

    // An id with the next process-wide uniquifier (the first is 1).
    static TCS_ID makeUnique(u64 num, u32 entity_type, bool hostOnly = false) {
        const i32 uniq = tcs_uniquifier_counter.fetch_add(1, std::memory_order_relaxed);
        return TCS_ID(num, entity_type, u32(uniq), hostOnly);
    }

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

    constexpr bool isInvalid() const { return type == TCS_ENTITY_INVALID; }
    constexpr bool isThread() const { return type == TCS_ENTITY_THREAD; }

    // ---- Thread ids and pids ----

    // (pid, Thread, 0, not host-only).
    static constexpr TCS_ID fromPid(u32 pid) { return TCS_ID(tcs_pid_to_number(pid), TCS_ENTITY_THREAD); }

    // The pid of a thread id; 0 with a warning for any other type or for a
    // thread id with a uniquifier.
    static u32 toPid(const TCS_ID& id) {
        if (id.type != TCS_ENTITY_THREAD) {
            gen_warning("Attempting to convert a non-thread type TCS_ID into a PID.\n");
            return 0;
        }
        if (id.uniquifier != 0) {
            gen_warning("Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n");
            return 0;
        }
        return tcs_number_to_pid(u32(id.number));
    }
    // toPid of a thread id, the default for an INVALID id, 0 (with a warning)
    // for any other id.
    static u32 toPidOr(u32 default_pid, const TCS_ID& id) {
        if (id.type == TCS_ENTITY_THREAD) return toPid(id);
        if (id.type == TCS_ENTITY_INVALID) return default_pid;
        gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
        return 0;
    }
    // Like toPidOr, but a thread id gives its number whatever its uniquifier.
    static u32 numberAsPidOr(u32 default_pid, const TCS_ID& id) {
        if (id.type == TCS_ENTITY_THREAD) return u32(id.number);
        if (id.type == TCS_ENTITY_INVALID) return default_pid;
        gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
        return 0;
    }
    // A thread id as it is, a thread id of the pid for an INVALID id, the
    // root id (with a warning) for any other id.
    static TCS_ID orFromPid(u32 pid, const TCS_ID& id);
    // The thread id with the same number; the null thread id for INVALID.
    static TCS_ID asThread(const TCS_ID& id);

    // ---- Message record hooks ----

    // A message record's id field starts as the invalid root id; an id owns
    // no storage.
    static void msgInit(TCS_ID* field);
    static void msgFree(TCS_ID*) {}

    // The text form of message logs, e.g. "(0x00001234, Thread)" or
    // "(0x00000005, CPU, uniquifier: 3)"; "(Root node/INVALID ENTITY)" for
    // an INVALID id.  Writes at most size bytes (zero-terminated); 64 bytes
    // always suffice.  Returns the text.
    static const char* formatText(const TCS_ID& id, char* out, size_t size);
    // Appends the text form to a log (anything with append(const char*)).
    template <class Log>
    static void print(const TCS_ID& id, Log* log) {
        char text[64];
        log->append(formatText(id, text, sizeof text));
    }

    // The message form: four u32 words (number low, number high, type,
    // uniquifier), each aligned to four bytes.  The host-only flag is never
    // sent: writing a host-only id reports an error and writes the words all
    // the same.  Reading clears the flag and turns a type of 11 or more into
    // INVALID with a warning; a short body gives what the buffer's short
    // reads give.
    static void write(const TCS_ID& id, UTBuffer* buf) {
        if (id.host_only) gen_error("Attempting to send a TCS_ID with the host flag set.\n");
        buf->putU32(u32(id.number));
        buf->putU32(u32(id.number >> 32));
        buf->putU32(id.type);
        buf->putU32(id.uniquifier);
    }
    static void read(TCS_ID* id, UTBuffer* buf) {
        const u32 lo = buf->getU32();
        const u32 hi = buf->getU32();
        u32 t = buf->getU32();
        const u32 uniq = buf->getU32();
        if (t >= TCS_ENTITY_MAX) {
            gen_warning("Invalid TCS_ENTITY type %d received.\n", i32(t));
            t = TCS_ENTITY_INVALID;
        }
        id->number = u64(lo) | (u64(hi) << 32);
        id->type = t;
        id->uniquifier = uniq;
        id->host_only = 0;
    }
};

// The root node of the entity tree, standing for no entity at all.
inline constexpr TCS_ID tcs_root_id{};
// The result of turning the invalid id into a thread id.
inline constexpr TCS_ID tcs_thread_null_id{0, TCS_ENTITY_THREAD};

inline void TCS_ID::msgInit(TCS_ID* field) { *field = tcs_root_id; }

inline TCS_ID TCS_ID::orFromPid(u32 pid, const TCS_ID& id) {
    if (id.type == TCS_ENTITY_THREAD) return id;
    if (id.type == TCS_ENTITY_INVALID) return fromPid(pid);
    gen_warning("Unable to interchange a non-thread TCS_ID and a pid.\n");
    return tcs_root_id;
}

inline TCS_ID TCS_ID::asThread(const TCS_ID& id) {
    if (id.type == TCS_ENTITY_INVALID) return tcs_thread_null_id;
    return TCS_ID(id.number, TCS_ENTITY_THREAD);
}

inline const char* TCS_ID::formatText(const TCS_ID& id, char* out, size_t size) {
    if (size == 0) return out;
    if (id == tcs_root_id) {
        snprintf(out, size, "(Root node/INVALID ENTITY)");
        return out;
    }
    const char* name = tcs_entity_type_valid(id.type) ? tcs_entity_type_names[id.type] : "INVALID ENTITY TYPE";
    const u32 lo = u32(id.number);
    const u32 hi = u32(id.number >> 32);
    int n;
    if (id.number < 0xFFFFFFFFull)
        n = snprintf(out, size, "(0x%.8x, %s", lo, name);
    else
        n = snprintf(out, size, "(0x%.8x_%8x, %s", hi, lo, name);  // low half blank-padded
    if (n < 0 || size_t(n) >= size) return out;
    if (id.uniquifier != 0)
        snprintf(out + n, size - size_t(n), ", uniquifier: %d)", i32(id.uniquifier));
    else
        snprintf(out + n, size - size_t(n), ")");
    return out;
}

// Whether an entity of the owner type may be the parent of one of the owned
// type: a Group owns every type and is owned by Debugger, Remote and Group
// only; otherwise a type owns exactly the types below it (Debugger > Remote
// > ... > Address Space > Thread).  False, with a warning, when either type
// is not a valid type (INVALID, MAX or anything beyond).
inline bool tcs_entity_type_owns(u32 owner, u32 owned) {
    if (!tcs_entity_type_valid(owner) || !tcs_entity_type_valid(owned)) {
        gen_warning("Attempting to determine TCS_ENTITY_TYPE ownership of an invalid type.\n");
        return false;
    }
    if ((owner == TCS_ENTITY_DEBUGGER || owner == TCS_ENTITY_REMOTE) && owned == TCS_ENTITY_GROUP) return true;
    if (owner == TCS_ENTITY_GROUP) return true;
    if (owned == TCS_ENTITY_GROUP) return false;
    return owner < owned;
}
