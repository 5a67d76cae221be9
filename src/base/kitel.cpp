// Event-logging library: records and per-thread logs.
//
// Each thread owns one log: a 5816-byte header and a ring of records. The
// header is a file format (dumps copy it byte for byte), so it is a plain
// struct with its layout checked at compile time. The thread's log is found
// through a thread_local pointer; a pthread key with a destructor carries the
// handle so that the log is dumped (with a dump directory set) and released
// when the thread ends. One mutex guards the log table and log creation; it
// is never held while a record is written.
//
// The library stands apart from the rest of the foundation library: it
// allocates with the runtime's calloc/free and keeps the caller's errno. It
// reports one thing only, once: that a log could not be given its mapped
// file and is kept in memory instead.

#include "base/kitel.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

#include "base/gen_crash_signal.h"
#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_walk.h"
#include "base/kitel_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

KITEL_Scope KITEL_StackScope = {const_cast<char*>("Stack"), 0};

// Set only from outside the program (a debugger or a replay tool patches the
// section "twk_repl"); the program itself never writes it.
__attribute__((section("twk_repl"), used)) volatile u8 KITEL_MuteByte = 0;

namespace kitel {

static_assert(sizeof(LogHeader) == KITEL_HEADER_SIZE, "log header layout");
static_assert(offsetof(LogHeader, write_pos) == 16);
static_assert(offsetof(LogHeader, busy) == 24);
static_assert(offsetof(LogHeader, ring_start) == 32);
static_assert(offsetof(LogHeader, limit) == 40);
static_assert(offsetof(LogHeader, high_word) == 48);
static_assert(offsetof(LogHeader, thread_id) == 52);
static_assert(offsetof(LogHeader, wrap_end) == 56);
static_assert(offsetof(LogHeader, valid) == 64);
static_assert(offsetof(LogHeader, dumping) == 72);
static_assert(offsetof(LogHeader, call_site) == 73);
static_assert(offsetof(LogHeader, start_time) == 80);
static_assert(offsetof(LogHeader, dump_time) == 88);
static_assert(offsetof(LogHeader, start_counter) == 96);
static_assert(offsetof(LogHeader, dump_counter) == 104);
static_assert(offsetof(LogHeader, program) == 120);

namespace {

// One mapped file per table entry (mapped mode only; fd -1 otherwise).
struct MapEntry {
    char name[64];  // in the held log directory (State::map_dir); empty when none
    u8* view;
    size_t size;
    int fd;
    pid_t owner;  // the process that made the file (a forked child did not)
};

struct State {
    std::mutex lock;
    bool set_up = false;            // key created
    pthread_key_t key = 0;          // its value is the thread's handle
    u32 key_index = 0;              // the key as a 32-bit slot index
    LogHeader** table = nullptr;    // entries, 0 for empty
    MapEntry* maps = nullptr;       // one per table entry
    u32 count = 0;
    u64 start_time = 0;
    u64 start_counter = 0;
    char program[4096] = {};
    int mapped_decision = -1;       // -1 undecided, else 0/1
    bool mapped_allowed = true;
    // The directory of the mapped logs, walked to once and held: every log
    // file is made and removed there through it (-1: it could not be
    // reached, for the reason map_dir_err).
    int map_dir = -1;
    int map_dir_err = ENOENT;
    char* dump_dir = nullptr;
    bool exit_cleanup_registered = false;
    bool told_in_memory = false;    // the warning of a log kept in memory was given
};

State& state() {
    static State s;  // constant-initialised members; no destructor work at exit
    return s;
}

thread_local LogHeader* t_log = nullptr;   // the thread's log
thread_local bool t_had_log = false;       // set once the thread has had a log
thread_local bool t_no_new_log = false;    // set while the thread handles a fatal signal, and once it ends

std::atomic<u32> g_ring_size{0};
volatile u8 g_call_site = 0;

u32 thread_id() { return static_cast<u32>(syscall(SYS_gettid)); }

u64 now_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

// Bytes actually allocated for a ring of the given size: never less than the
// reserve behind the limit, so that the largest record plus a high-word record
// written at the ring start stays inside the ring.
size_t ring_bytes(u32 size) { return size < KITEL_LIMIT_RESERVE ? KITEL_LIMIT_RESERVE : size; }

void empty_log(LogHeader* h, u8* ring, size_t bytes) {
    h->ring_start = ring;
    h->limit = ring + bytes - KITEL_LIMIT_RESERVE;
    h->write_pos = ring;
    h->wrap_end = nullptr;
    h->high_word = static_cast<u32>(read_counter() >> 32);
}

// Whether logs live in mapped files under TWK_RNE_DUMP_PATH; decided once.
bool mapped_logs_enabled(State& s) {
    if (s.mapped_decision < 0) {
        const char* dir = getenv("TWK_RNE_DUMP_PATH");
        s.mapped_decision = 0;
        if (dir && *dir && !getenv("TWK_KITEL_NO_MAP_LOGS")) {
            // Made when missing (one level, as the dump set-up makes it) by
            // a walk of its path, which refuses a directory or link that
            // another user put in a shared directory, on its way or where a
            // link of ours leads: the logs stay in memory then, and nothing
            // is made there. The directory is held: each log's file is
            // made and removed in it through its descriptor (a directory
            // that cannot be made fails each log, which says so).
            gen_walk_result walk;
            s.map_dir = gen_walk_dir(dir, GEN_WALK_MAKE_LAST, KITEL_DUMP_DIR_MODE, &walk);
            if (s.map_dir < 0) s.map_dir_err = walk.err != 0 ? walk.err : EIO;
            if (!walk.refused) s.mapped_decision = s.mapped_allowed ? 1 : 0;
        }
    }
    return s.mapped_decision == 1;
}

// Removes the file of the entry from the held log directory.
void remove_map_file(MapEntry* m) {
    if (m->name[0]) unlinkat(state().map_dir, m->name, 0);
    m->name[0] = 0;
}

void release_entry_storage(LogHeader* h, MapEntry* m) {
    if (m && m->fd >= 0) {
        if (m->view) munmap(m->view, m->size);
        close(m->fd);
        remove_map_file(m);
        m->view = nullptr;
        m->size = 0;
        m->fd = -1;
    } else if (h) {
        free(h->ring_start);
        free(h);
    }
}

// At a normal exit the exiting thread's log never reaches the thread-end
// callback that removes its file (other threads' do when they end). Its file
// is removed here; the mapping stays valid, so records written later and the
// at-exit dump, which reads the log from memory, still work. A file that a
// forked child inherited the table entry of is its parent's, and stays.
void remove_exiting_threads_file() {
    int saved_errno = errno;
    State& s = state();
    LogHeader* h = t_log;
    if (h) {
        std::lock_guard<std::mutex> g(s.lock);
        for (u32 i = 0; i < s.count; ++i) {
            MapEntry* m = &s.maps[i];
            if (s.table[i] == h && m->fd >= 0 && m->owner == getpid()) remove_map_file(m);
        }
    }
    errno = saved_errno;
}

// The warning that a log is kept in memory. It goes straight to standard
// error, not through the message hook: a log is made on whichever thread logs
// first, and the hook may hand the text to a client that only the main thread
// may use.
void warn_kept_in_memory(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_domessage(GEN_MSG_WARNING, format, args);
    va_end(args);
}

// Maps a new log file for the calling thread; null, with errno, when it
// cannot. Called with the state's lock held.
LogHeader* create_mapped(State& s, MapEntry* m, u32 pid, u32 tid, u32 size) {
    m->name[0] = 0;
    if (s.map_dir < 0) {
        errno = s.map_dir_err;
        return nullptr;
    }
    // Never through a link planted under the expected name.
    char name[sizeof m->name];
    snprintf(name, sizeof name, "%u_%u_map.rne", pid, tid);
    int fd = gen_create_fresh_file_at(s.map_dir, name, true);
    if (fd < 0) return nullptr;
    memcpy(m->name, name, sizeof name);
    size_t total = ring_bytes(size) + KITEL_HEADER_SIZE;
    void* view = MAP_FAILED;
    // The file's blocks are reserved before the mapping is written: on a
    // full disk a write into an unreserved page raises SIGBUS.
    if (gen_reserve_file_space(fd, 0, total) == 0)
        view = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        int err = errno;
        close(fd);
        remove_map_file(m);
        errno = err;
        return nullptr;
    }
    m->view = static_cast<u8*>(view);
    m->size = total;
    m->fd = fd;
    m->owner = getpid();
    if (!s.exit_cleanup_registered) {
        s.exit_cleanup_registered = true;
        atexit(remove_exiting_threads_file);
    }
    return reinterpret_cast<LogHeader*>(view);
}

LogHeader* create_heap(u32 size) {
    LogHeader* h = static_cast<LogHeader*>(calloc(1, sizeof(LogHeader)));
    u8* ring = static_cast<u8*>(calloc(1, ring_bytes(size)));
    if (!h || !ring) {
        free(h);
        free(ring);
        return nullptr;
    }
    gen_sanitizer_huge_pages(ring, ring_bytes(size));
    h->ring_start = ring;
    return h;
}

void thread_log_ended(void* handle);

void set_up_once(State& s) {
    if (s.set_up) return;
    if (pthread_key_create(&s.key, thread_log_ended) != 0) return;
    s.key_index = static_cast<u32>(s.key);
    s.set_up = true;
}

// Creates (or finds) the calling thread's log. A new log comes back busy; a
// log found in the table is returned as it is.
LogHeader* create_thread_log(bool* is_new) {
    int saved_errno = errno;
    State& s = state();
    *is_new = false;
    s.lock.lock();
    set_up_once(s);
    u32 tid = thread_id();
    u32 empty = UINT32_MAX;
    for (u32 i = 0; i < s.count; ++i) {
        LogHeader* h = s.table[i];
        if (!h) {
            if (empty == UINT32_MAX) empty = i;
        } else if (h->thread_id == tid) {
            // A log left behind under this thread id: continue it.
            t_log = h;
            if (s.set_up) pthread_setspecific(s.key, handle_of(h));
            s.lock.unlock();
            errno = saved_errno;
            return h;
        }
    }
    if (t_had_log || !s.set_up) {
        // The thread's log was removed (the thread is ending): never a second one.
        s.lock.unlock();
        errno = saved_errno;
        return nullptr;
    }
    if (!s.table) {
        // First log of the process.
        g_ring_size.store(KITEL_ParseLogSize(getenv("TWK_KITEL_LOG_SIZE"), getenv("TWK_KITEL_LOG_BYTES")),
                          std::memory_order_relaxed);
        s.start_counter = read_counter();
        s.start_time = now_ns();
        ssize_t n = readlink("/proc/self/exe", s.program, sizeof s.program - 1);
        s.program[n > 0 ? n : 0] = 0;
    }
    bool appended = false;
    if (empty == UINT32_MAX) {
        LogHeader** t = static_cast<LogHeader**>(calloc(s.count + 1, sizeof *t));
        MapEntry* m = static_cast<MapEntry*>(calloc(s.count + 1, sizeof *m));
        if (!t || !m) {
            free(t);
            free(m);
            s.lock.unlock();
            errno = saved_errno;
            return nullptr;
        }
        if (s.count) {
            memcpy(t, s.table, s.count * sizeof *t);
            memcpy(m, s.maps, s.count * sizeof *m);
        }
        free(s.table);
        free(s.maps);
        s.table = t;
        s.maps = m;
        empty = s.count;
        s.maps[empty].fd = -1;
        appended = true;
    }
    MapEntry* m = &s.maps[empty];
    m->fd = -1;
    m->view = nullptr;
    m->size = 0;
    u32 size = g_ring_size.load(std::memory_order_relaxed);
    LogHeader* h = nullptr;
    u8* ring = nullptr;
    int map_error = 0;  // why the mapped file could not be made, when it could not
    if (mapped_logs_enabled(s)) {
        h = create_mapped(s, m, static_cast<u32>(getpid()), tid, size);
        if (h) ring = reinterpret_cast<u8*>(h) + KITEL_HEADER_SIZE;
        else map_error = errno != 0 ? errno : EIO;
    }
    if (!h) {
        // Heap mode, also when the mapped file cannot be made: the thread
        // still gets a log in memory.
        h = create_heap(size);
        if (h) ring = h->ring_start;
    }
    if (!h) {
        if (appended) s.count = empty + 1;  // the new entry stays empty and is reused
        s.lock.unlock();
        errno = saved_errno;
        return nullptr;
    }
    h->format[0] = 0x12;
    h->format[1] = 2;
    h->format[2] = 'D';
    h->thread_id = tid;
    empty_log(h, ring, ring_bytes(size));
    h->dumping = 0;
    h->call_site = g_call_site;
    memcpy(h->program, s.program, sizeof h->program);
    h->start_time = s.start_time;
    h->dump_time = 0;
    h->start_counter = s.start_counter;
    h->dump_counter = 0;
    h->valid = 1;
    h->busy = 1;
    s.table[empty] = h;
    t_log = h;
    t_had_log = true;
    pthread_setspecific(s.key, handle_of(h));
    if (appended) s.count = empty + 1;
    KITEL_WriteTimeMarker();
    bool tell = map_error != 0 && !s.told_in_memory;
    if (tell) s.told_in_memory = true;
    s.lock.unlock();
    if (tell) {
        // Said outside the lock: the message output logs the message, which
        // comes back here; the new log is still busy, so that record is
        // dropped instead of waiting for the lock.
        const char* dir = getenv("TWK_RNE_DUMP_PATH");
        warn_kept_in_memory("The event log cannot be kept in a file in %s: %s. It is kept in memory.",
                            dir ? dir : "", strerror(map_error));
    }
    errno = saved_errno;
    *is_new = true;
    return h;
}

// Thread end: dump the log into the dump directory (when set), then remove it.
void thread_log_ended(void* handle) {
    if (!handle) return;
    int saved_errno = errno;
    State& s = state();
    LogHeader* h = header_of(handle);
    // The thread is ending: it never gets another log, and nothing that runs
    // on it from here on (a signal handler) waits for the table's lock.
    t_no_new_log = true;
    char dir[4096];
    dir[0] = 0;
    bool have_dir = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.dump_dir) {
            snprintf(dir, sizeof dir, "%s", s.dump_dir);
            have_dir = true;
        }
    }
    if (have_dir) KITEL_DumpLog(dir, handle, static_cast<u32>(getpid()));
    // The thread lets go of the log before its memory goes: a fault from
    // here on (a signal sent to the ending thread) finds no log, and its
    // handler neither logs into nor dumps a view being unmapped.
    if (t_log == h) t_log = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (u32 i = 0; i < s.count; ++i) {
            if (s.table[i] == h) {
                s.table[i] = nullptr;
                release_entry_storage(h, &s.maps[i]);
                break;
            }
        }
    }
    errno = saved_errno;
}

}  // namespace

u64 read_counter() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
#endif
}

// Slow path of acquire(): no log yet on this thread.
LogHeader* acquire_slow() {
    // Inside a fatal-signal handler: creating a log takes the table's mutex
    // and allocates, and the fault may have struck with either held.
    if (t_no_new_log) return nullptr;
    bool is_new = false;
    LogHeader* h = create_thread_log(&is_new);
    if (!h || is_new) return h;  // a new log is already busy
    if (h->busy) return nullptr;
    h->busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return h;
}

LogHeader* current_log() { return t_log; }

u64 start_time_ns() { return state().start_time; }

u8 call_site_flag() { return g_call_site; }
void set_call_site_flag() { g_call_site = 1; }

}  // namespace kitel

using namespace kitel;

// ---- Record writing ----------------------------------------------------------

namespace {

// Copies a string field: the characters and their NUL, padded with zeros to a
// whole number of words. n is the (already cut) length.
inline u32* put_field(u32* p, const char* s, size_t n) {
    size_t words = n / 4 + 1;
    p[words - 1] = 0;
    memcpy(p, s, n);
    return p + words;
}

inline size_t field_bytes(size_t n) { return (n / 4 + 1) * 4; }

inline const char* chan_or_empty(const char* channel) { return channel ? channel : ""; }

// Begins a record: takes the thread's log (creating it when missing), marks it
// busy, wraps, writes a high-word record when the counter's high word moved,
// and the time stamp. Null when the record is dropped.
inline u32* begin(LogHeader*& out) {
    LogHeader* h = acquire();
    if (!h) return nullptr;
    u8* wp = h->write_pos;
    if (wp > h->limit) {
        h->wrap_end = wp;
        wp = h->ring_start;
    }
    u64 tsc = read_counter();
    u32 hi = static_cast<u32>(tsc >> 32);
    u32* p = reinterpret_cast<u32*>(wp);
    if (hi != h->high_word) {
        p[0] = h->high_word;
        p[1] = KITEL_REC_HIGH_WORD;
        p += 2;
        h->high_word = hi;
    }
    *p++ = static_cast<u32>(tsc);
    out = h;
    return p;
}

inline void finish(LogHeader* h, u32* p, u32 type) {
    *p++ = type;
    h->write_pos = reinterpret_cast<u8*>(p);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    h->busy = 0;
}

// A channel and text record; scope records carry the depth behind the sizes.
inline void write_text(u32 type, const char* channel, const char* text, bool with_depth = false, u32 depth = 0) {
    if (KITEL_MuteByte) return;
    LogHeader* h;
    u32* p = begin(h);
    if (!p) return;
    channel = chan_or_empty(channel);
    size_t cn = strnlen(channel, KITEL_MAX_CHANNEL);
    p = put_field(p, channel, cn);
    u32 tb = 0;
    if (text) {
        size_t tn = strnlen(text, KITEL_MAX_TEXT);
        p = put_field(p, text, tn);
        tb = static_cast<u32>(field_bytes(tn));
    }
    *p++ = (tb << 16) | static_cast<u32>(field_bytes(cn));
    if (with_depth) *p++ = depth;
    finish(h, p, type);
}

inline void write_value(u32 type, const char* channel, u32 lo, u32 hi, bool wide) {
    if (KITEL_MuteByte) return;
    LogHeader* h;
    u32* p = begin(h);
    if (!p) return;
    channel = chan_or_empty(channel);
    size_t cn = strnlen(channel, KITEL_MAX_CHANNEL);
    p = put_field(p, channel, cn);
    *p++ = lo;
    if (wide) *p++ = hi;
    *p++ = static_cast<u32>(field_bytes(cn));
    finish(h, p, type);
}

inline void write_raw(u32 type, u32 value) {
    if (KITEL_MuteByte) return;
    LogHeader* h;
    u32* p = begin(h);
    if (!p) return;
    *p++ = value;
    finish(h, p, type);
}

// Call-site records are written even while muted.
inline void write_call_site(u32 type, u64 address) {
    LogHeader* h;
    u32* p = begin(h);
    if (!p) return;
    *p++ = static_cast<u32>(address);
    *p++ = static_cast<u32>(address >> 32);
    finish(h, p, type);
}

inline u32 float_bits(float f) {
    u32 v;
    memcpy(&v, &f, sizeof v);
    return v;
}

inline u64 double_bits(double d) {
    u64 v;
    memcpy(&v, &d, sizeof v);
    return v;
}

// Formats and logs a text record (type 4/5) or passes the text on to a scope
// operation. Texts under 128 characters never touch the heap.
template <typename Sink>
void format_record(const char* format, va_list args, Sink sink) {
    int saved_errno = errno;
    if (!format) {
        sink("(null)");
    } else if (format[0] == '%' && format[1] == 's' && format[2] == 0) {
        sink(va_arg(args, const char*));
    } else {
        char buf[128];
        va_list copy;
        va_copy(copy, args);
        int n = gen_vsnprintf(buf, sizeof buf, format, args);
        buf[sizeof buf - 1] = 0;
        if (n < 0) n = KITEL_MAX_TEXT + 1;
        if (n < static_cast<int>(sizeof buf)) {
            sink(buf);
        } else {
            size_t len = static_cast<size_t>(n) < KITEL_MAX_TEXT + 1u ? static_cast<size_t>(n) : KITEL_MAX_TEXT + 1u;
            char* big = static_cast<char*>(malloc(len + 1));
            if (big) {
                gen_vsnprintf(big, len + 1, format, copy);
                big[len] = 0;
                sink(big);
                free(big);
            } else {
                sink(buf);
            }
        }
        va_end(copy);
    }
    errno = saved_errno;
}

}  // namespace

void KITEL_LogString(const char* channel, const char* text) { write_text(KITEL_REC_STRING, channel, text); }
void KITEL_Log(const char* channel, const char* text) { write_text(KITEL_REC_STRING, channel, text); }
void KITEL_LogStringEx(const char* channel, const char* text) { write_text(KITEL_REC_STRING_EX, channel, text); }

void KITEL_LogInt32(const char* c, u32 v) { write_value(KITEL_REC_INT32, c, v, 0, false); }
void KITEL_LogInt32Ex(const char* c, u32 v) { write_value(KITEL_REC_INT32_EX, c, v, 0, false); }
void KITEL_LogUInt32(const char* c, u32 v) { write_value(KITEL_REC_UINT32, c, v, 0, false); }
void KITEL_LogUInt32Ex(const char* c, u32 v) { write_value(KITEL_REC_UINT32_EX, c, v, 0, false); }
void KITEL_LogFloat(const char* c, float v) { write_value(KITEL_REC_FLOAT, c, float_bits(v), 0, false); }
void KITEL_LogFloatEx(const char* c, float v) { write_value(KITEL_REC_FLOAT_EX, c, float_bits(v), 0, false); }
void KITEL_LogInt64(const char* c, u64 v) {
    write_value(KITEL_REC_INT64, c, static_cast<u32>(v), static_cast<u32>(v >> 32), true);
}
void KITEL_LogInt64Ex(const char* c, u64 v) {
    write_value(KITEL_REC_INT64_EX, c, static_cast<u32>(v), static_cast<u32>(v >> 32), true);
}
void KITEL_LogUInt64(const char* c, u64 v) {
    write_value(KITEL_REC_UINT64, c, static_cast<u32>(v), static_cast<u32>(v >> 32), true);
}
void KITEL_LogUInt64Ex(const char* c, u64 v) {
    write_value(KITEL_REC_UINT64_EX, c, static_cast<u32>(v), static_cast<u32>(v >> 32), true);
}
void KITEL_LogDouble(const char* c, double v) {
    u64 b = double_bits(v);
    write_value(KITEL_REC_DOUBLE, c, static_cast<u32>(b), static_cast<u32>(b >> 32), true);
}
void KITEL_LogDoubleEx(const char* c, double v) {
    u64 b = double_bits(v);
    write_value(KITEL_REC_DOUBLE_EX, c, static_cast<u32>(b), static_cast<u32>(b >> 32), true);
}

void KITEL_VPrintf(const char* channel, const char* format, va_list args) {
    format_record(format, args, [channel](const char* t) { write_text(KITEL_REC_STRING, channel, t); });
}
void KITEL_LogVPrintf(const char* channel, const char* format, va_list args) {
    KITEL_VPrintf(channel, format, args);
}
void KITEL_LogVPrintfEx(const char* channel, const char* format, va_list args) {
    format_record(format, args, [channel](const char* t) { write_text(KITEL_REC_STRING_EX, channel, t); });
}
void KITEL_Printf(const char* channel, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    KITEL_VPrintf(channel, format, ap);
    va_end(ap);
}
void KITEL_LogPrintf(const char* channel, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    KITEL_VPrintf(channel, format, ap);
    va_end(ap);
}
void KITEL_LogPrintfEx(const char* channel, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    KITEL_LogVPrintfEx(channel, format, ap);
    va_end(ap);
}

void KITEL_EnterScope(KITEL_Scope* scope, const char* text) {
    if (!scope) return;
    u32 depth = ++scope->depth;
    write_text(KITEL_REC_ENTER_SCOPE, scope->name, text, true, depth);
}

void KITEL_EnterScopeVPrintf(KITEL_Scope* scope, const char* format, va_list args) {
    if (!scope) return;
    format_record(format, args, [scope](const char* t) { KITEL_EnterScope(scope, t); });
}

void KITEL_EnterScopePrintf(KITEL_Scope* scope, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    KITEL_EnterScopeVPrintf(scope, format, ap);
    va_end(ap);
}

void KITEL_LeaveScopeText(KITEL_Scope* scope, const char* text) {
    if (!scope || scope->depth == 0) return;
    write_text(KITEL_REC_LEAVE_SCOPE, scope->name, text, true, scope->depth);
    --scope->depth;
}

void KITEL_LeaveScope(KITEL_Scope* scope) { KITEL_LeaveScopeText(scope, nullptr); }

void KITEL_LeaveScopeVPrintf(KITEL_Scope* scope, const char* format, va_list args) {
    if (!scope || scope->depth == 0) return;
    format_record(format, args, [scope](const char* t) { KITEL_LeaveScopeText(scope, t); });
}

void KITEL_LeaveScopePrintf(KITEL_Scope* scope, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    KITEL_LeaveScopeVPrintf(scope, format, ap);
    va_end(ap);
}

KITEL_Scope* KITEL_CreateScope(const char* name) {
    if (!name) return nullptr;
    int saved_errno = errno;
    KITEL_Scope* s = static_cast<KITEL_Scope*>(calloc(1, sizeof(KITEL_Scope)));
    char* copy = strdup(name);
    errno = saved_errno;
    if (!s || !copy) {
        free(s);
        free(copy);
        return nullptr;
    }
    s->name = copy;
    s->depth = 0;
    return s;
}

void KITEL_DestroyScope(KITEL_Scope* scope) {
    if (!scope) return;
    free(scope->name);
    free(scope);
}

void KITEL_LogRaw(u32 value, int flag) { write_raw(flag ? KITEL_REC_RAW_SET : KITEL_REC_RAW_CLEAR, value); }

__attribute__((noinline)) void KITEL_FunctionEntry() {
    set_call_site_flag();
    write_call_site(KITEL_REC_FUNCTION_ENTRY, reinterpret_cast<u64>(__builtin_return_address(0)));
}

__attribute__((noinline)) void KITEL_FunctionExit() {
    set_call_site_flag();
    write_call_site(KITEL_REC_FUNCTION_EXIT, reinterpret_cast<u64>(__builtin_return_address(0)));
}

void KITEL_FunctionExitAddress(const void* address) {
    write_call_site(KITEL_REC_FUNCTION_EXIT, static_cast<u32>(reinterpret_cast<u64>(address)));
}

void KITEL_Record(u32 type, const char* channel, const char* text, const u32* values) {
    static const u32 zero[2] = {0, 0};
    if (!values) values = zero;
    switch (type) {
    case KITEL_REC_FUNCTION_ENTRY:
    case KITEL_REC_FUNCTION_EXIT:
        if (!KITEL_MuteByte) write_call_site(type, values[0] | static_cast<u64>(values[1]) << 32);
        break;
    case KITEL_REC_STRING:
    case KITEL_REC_STRING_EX:
        write_text(type, channel, text);
        break;
    case KITEL_REC_INT32:
    case KITEL_REC_INT32_EX:
    case KITEL_REC_UINT32:
    case KITEL_REC_UINT32_EX:
    case KITEL_REC_FLOAT:
    case KITEL_REC_FLOAT_EX:
        write_value(type, channel, values[0], 0, false);
        break;
    case KITEL_REC_INT64:
    case KITEL_REC_INT64_EX:
    case KITEL_REC_UINT64:
    case KITEL_REC_UINT64_EX:
    case KITEL_REC_DOUBLE:
    case KITEL_REC_DOUBLE_EX:
        write_value(type, channel, values[0], values[1], true);
        break;
    case KITEL_REC_ENTER_SCOPE:
    case KITEL_REC_LEAVE_SCOPE:
        write_text(type, channel, text, true, values[0]);
        break;
    case KITEL_REC_RAW_SET:
    case KITEL_REC_RAW_CLEAR:
        write_raw(type, values[0]);
        break;
    default:
        break;  // unknown types are not written
    }
}

KITEL_Handle KITEL_ThreadLog() {
    LogHeader* h = t_log;
    if (h) return handle_of(h);
    bool is_new = false;
    h = create_thread_log(&is_new);
    if (!h) return nullptr;
    if (is_new) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        h->busy = 0;
    }
    return handle_of(h);
}

bool KITEL_SetNoNewLog(bool on) {
    bool was = t_no_new_log;
    t_no_new_log = on;
    return was;
}

u32 KITEL_RingSize() { return g_ring_size.load(std::memory_order_relaxed); }

u32 KITEL_ParseLogSize(const char* log_size, const char* log_bytes) {
    if (log_size && *log_size >= '0' && *log_size <= '9') {
        errno = 0;
        char* end = nullptr;
        unsigned long long v = strtoull(log_size, &end, 10);
        unsigned long long mult = 0;
        if (errno == 0 && end != log_size) {
            if (*end == 0) mult = 1;
            else if (end[1] == 0 && (*end == 'K' || *end == 'k')) mult = 1024;
            else if (end[1] == 0 && (*end == 'M' || *end == 'm')) mult = 1048576;
            else if (end[1] == 0 && (*end == 'G' || *end == 'g')) mult = 1073741824;
        }
        if (mult && v > 0 && v <= UINT32_MAX / mult && v * mult >= KITEL_MAX_RECORD)
            return static_cast<u32>(v * mult);
    }
    if (log_bytes && *log_bytes >= '0' && *log_bytes <= '9') {
        errno = 0;
        char* end = nullptr;
        unsigned long long v = strtoull(log_bytes, &end, 10);
        if (errno == 0 && *end == 0 && v > 0 && v <= UINT32_MAX && v >= KITEL_MAX_RECORD)
            return static_cast<u32>(v);
    }
    return KITEL_DEFAULT_RING_SIZE;
}

// ---- Dumps, resizing, registration -------------------------------------------


namespace {

// Dumps being written, by any thread. A termination signal, or a crash on
// another thread, ends the process only once they are whole (within
// kDumpWaitMs): wait_for_dumps is one of its clean-ups. Once it has begun,
// no dump starts, since the process is ending.
std::atomic<int> g_dumps_writing{0};
std::atomic<bool> g_process_ending{false};
thread_local bool t_dumping = false;
constexpr int kDumpWaitMs = 5000;

void wait_for_dumps() {
    g_process_ending.store(true);
    if (t_dumping) return;  // the crash is in this thread's own dump
    const struct timespec pause_ms = {0, 1000000};
    for (int ms = 0; ms < kDumpWaitMs && g_dumps_writing.load() > 0; ++ms) nanosleep(&pause_ms, nullptr);
}

// While it lives, the calling thread is writing a dump: termination signals
// are held off on it (their clean-up, on another thread, waits for it).
class DumpWriting {
public:
    DumpWriting() {
        gen_crash_add_cleanup(wait_for_dumps, GEN_CLEANUP_ON_TERMINATION | GEN_CLEANUP_ON_CRASH);
        g_dumps_writing.fetch_add(1);
        m_started = !g_process_ending.load();
        m_was_dumping = t_dumping;  // a crash inside a dump dumps again
        t_dumping = true;
    }
    ~DumpWriting() {
        t_dumping = m_was_dumping;
        g_dumps_writing.fetch_sub(1);
    }
    DumpWriting(const DumpWriting&) = delete;
    DumpWriting& operator=(const DumpWriting&) = delete;
    bool started() const { return m_started; }

private:
    GenTerminationSignalsHeld m_held;
    bool m_started = false;
    bool m_was_dumping = false;
};

}  // namespace

void KITEL_DumpLog(const char* dir, KITEL_Handle log, u32 pid) {
    if (!log) return;
    int saved_errno = errno;
    DumpWriting writing;
    if (!writing.started()) {
        errno = saved_errno;
        return;
    }
    LogHeader* h = header_of(log);
    KITEL_WriteTimeMarker();
    u64 counter = read_counter();
    u64 when = now_ns();
    char name[64];
    snprintf(name, sizeof name, "%d_%d.rne", static_cast<int>(pid), static_cast<int>(h->thread_id));
    // A new file: a dump over an older, longer one must not keep its tail,
    // and a link or someone else's file planted under the name (the name is
    // predictable) is never followed or written. The directory is walked to
    // once, and the dump is made, and removed when cut short, in it.
    const int dir_fd = gen_walk_dir(dir ? dir : "/tmp", GEN_WALK_EXISTING, 0, nullptr);
    int fd = dir_fd >= 0 ? gen_create_fresh_file_at(dir_fd, name, false) : -1;
    if (fd < 0) {
        if (dir_fd >= 0) close(dir_fd);
        errno = saved_errno;
        return;
    }
    h->call_site = call_site_flag();
    h->dump_time = when;
    h->dump_counter = counter;
    h->dumping = 1;
    u8* start = h->ring_start;
    u8* end = h->write_pos;
    // After a wrap the older records run up to the wrap end; once the writer
    // has passed the wrap end again, the newest records reach further.
    if (h->wrap_end && h->wrap_end > end) end = h->wrap_end;
    bool whole = gen_write_all(fd, h, KITEL_HEADER_SIZE) &&
                 (end <= start || gen_write_all(fd, start, static_cast<size_t>(end - start)));
    close(fd);
    // A dump cut short (a full disk) is no log a reader can use: it goes.
    if (!whole) unlinkat(dir_fd, name, 0);
    close(dir_fd);
    h->dumping = 0;
    errno = saved_errno;
}

void KITEL_DumpThreadLog(const char* dir) {
    LogHeader* h = current_log();
    if (!h) return;
    KITEL_DumpLog(dir, handle_of(h), static_cast<u32>(getpid()));
}

void KITEL_DumpAllRNEFiles(const char* dir) { KITEL_DumpThreadLog(dir); }

void KITEL_SetDumpDirectory(const char* dir) {
    int saved_errno = errno;
    State& s = state();
    char* copy = dir ? strdup(dir) : nullptr;
    char* old;
    {
        std::lock_guard<std::mutex> g(s.lock);
        old = s.dump_dir;
        s.dump_dir = copy;
    }
    free(old);
    errno = saved_errno;
}

const char* KITEL_GetDumpDirectory() { return state().dump_dir; }

void KITEL_RewriteMappedLogs(u64 new_size) {
    if (new_size < KITEL_MAX_RECORD || new_size > UINT32_MAX) return;
    if (KITEL_MuteByte) return;
    u32 size = static_cast<u32>(new_size);
    int saved_errno = errno;
    LogHeader* h = acquire();
    if (!h) return;
    State& s = state();
    s.lock.lock();
    u32 index = UINT32_MAX;
    for (u32 i = 0; i < s.count; ++i)
        if (s.table[i] == h) index = i;
    MapEntry* m = index != UINT32_MAX ? &s.maps[index] : nullptr;
    if (!m || m->fd < 0) {
        s.lock.unlock();
        // Heap log.
        h->valid = 0;
        size_t old_bytes = static_cast<size_t>(h->limit - h->ring_start) + KITEL_LIMIT_RESERVE;
        size_t bytes = ring_bytes(size);
        u8* ring = static_cast<u8*>(realloc(h->ring_start, bytes));
        if (ring) {
            g_ring_size.store(size, std::memory_order_relaxed);
            empty_log(h, ring, bytes);
        } else {
            empty_log(h, h->ring_start, old_bytes);  // keeps its own ring and size
        }
        h->valid = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        h->busy = 0;
        errno = saved_errno;
        return;
    }
    // Mapped log: nothing the thread does meanwhile may write into the view.
    t_log = nullptr;
    t_had_log = false;
    pthread_setspecific(s.key, nullptr);
    size_t total = ring_bytes(size) + KITEL_HEADER_SIZE;
    munmap(m->view, m->size);
    m->view = nullptr;
    // A larger file gets its new blocks reserved, as a new one does; when the
    // disk cannot hold them the log keeps its size.
    bool resized = total > m->size ? gen_reserve_file_space(m->fd, 0, total) == 0
                                   : ftruncate(m->fd, static_cast<off_t>(total)) == 0;
    if (resized) m->size = total;
    void* view = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    if (view == MAP_FAILED) {
        // The thread's next record makes a new log (and a new file).
        s.table[index] = nullptr;
        close(m->fd);
        remove_map_file(m);
        m->fd = -1;
        m->size = 0;
        s.lock.unlock();
        errno = saved_errno;
        return;
    }
    if (resized) g_ring_size.store(size, std::memory_order_relaxed);
    m->view = static_cast<u8*>(view);
    h = reinterpret_cast<LogHeader*>(view);
    empty_log(h, m->view + KITEL_HEADER_SIZE, m->size - KITEL_HEADER_SIZE);
    s.table[index] = h;
    // Only a whole header becomes the thread's log: a fault handler dumps
    // whatever the thread's pointer leads to.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_log = h;
    t_had_log = true;
    pthread_setspecific(s.key, handle_of(h));
    s.lock.unlock();
    h->valid = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    h->busy = 0;
    errno = saved_errno;
}

void KITEL_WriteTimeMarker() {
    // System event tracing has no counterpart here: nothing to write.
}

namespace {

KITEL_Handle registration_create_log() {
    LogHeader* h = current_log();
    if (h) return handle_of(h);
    bool is_new = false;
    h = create_thread_log(&is_new);
    return h ? handle_of(h) : nullptr;
}

void registration_get_slot(u32** slot_index, void** get_value) {
    State& s = state();
    if (slot_index) *slot_index = s.set_up ? &s.key_index : nullptr;
    if (get_value) *get_value = reinterpret_cast<void*>(&pthread_getspecific);
}

}  // namespace

void TWKLog_RegisterSharedLibraryWith(void* module, void* (*lookup)(void*, const char*)) {
    if (!module || !lookup) return;
    int saved_errno = errno;
    void* version_fn = lookup(module, "KITEL_GetSharedLibraryLoggingVersion");
    if (!version_fn) {
        errno = saved_errno;
        return;
    }
    int version = reinterpret_cast<int (*)()>(version_fn)();
    if (version < 2 || version > 4) {
        errno = saved_errno;
        return;
    }
    KITEL_RegistrationBlock block;
    memset(&block, 0, sizeof block);
    block.version = 4;
    block.create_thread_log = registration_create_log;
    block.get_slot = registration_get_slot;
    block.call_site_flag = &g_call_site;
    block.release = free;
    block.allocate = calloc;
    block.one = 1;
    block.record_writer = KITEL_MuteByte ? reinterpret_cast<void*>(&KITEL_Record) : nullptr;
    block.zero = nullptr;
    void* callback = lookup(module, "KITEL_SharedLibraryRegistrationCallbackV2");
    if (callback) reinterpret_cast<void (*)(KITEL_RegistrationBlock*)>(callback)(&block);
    errno = saved_errno;
}

void TWKLog_RegisterSharedLibrary(void* module) { TWKLog_RegisterSharedLibraryWith(module, dlsym); }
