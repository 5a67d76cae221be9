// genelf: library state, byte-order I/O, memory, probes, file headers,
// program headers, section headers and names, section writer, dynamic entries.
#include "formats/elf/genelf.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_viewpath.h"
#include "formats/elf/genelf_internal.h"

namespace {

// Byte order used for every write and for reading any stream with no recorded order. read_ident
// sets it from each header it reads, and genelf_set_endian sets it explicitly. While it is
// GENELF_ENDIAN_UNSET, genelf_read_uint returns 0 and genelf_write_uint writes nothing; both
// record an internal error.
int g_endian = GENELF_ENDIAN_UNSET;
// Optional caller-owned int. genelf_error sets it to -1 and genelf_set_error_flag resets it to 0,
// so a caller can check it after a batch of calls.
int* g_error_flag = nullptr;
// Text of the most recent genelf_error on this thread. Each thread sees only its own message.
// Nothing clears it on success; only genelf_clear_error or a later error replaces it.
thread_local char t_last_error[256];

// The byte order of each stream whose file header was read: reading one file
// must not change how another, still open, is read. Streams without an
// entry (a file being written) use g_endian. A fixed table (no allocation);
// when it is full the oldest entry gives way.
struct StreamOrder {
    // The stream pointer serves only as a lookup key. Null marks a free or cleared slot, which is
    // how the zero-initialised table starts.
    FILE* f;
    int order;
};
// Capacity of the table. Once 64 distinct streams have been recorded, the next new one overwrites
// the slot at g_orders_next.
constexpr int kStreamOrders = 64;
// Guards g_orders and g_orders_next, which streams on different threads may touch at once.
std::mutex g_orders_lock;
StreamOrder g_orders[kStreamOrders];
// Next slot to claim, cycling 0..63. New entries always go here, even if forget_streams has
// cleared some other slot.
int g_orders_next = 0;

// Updates the entry for f in place if one exists; otherwise claims the slot at g_orders_next and
// evicts whatever stream held it. Example: after 64 distinct streams, the 65th lands in slot 0,
// and the stream evicted from slot 0 falls back to g_endian.
void set_stream_order(FILE* f, int order) {
    std::lock_guard<std::mutex> hold(g_orders_lock);
    for (StreamOrder& e : g_orders) {
        if (e.f == f) {
            e.order = order;
            return;
        }
    }
    g_orders[g_orders_next] = {f, order};
    g_orders_next = (g_orders_next + 1) % kStreamOrders;
}

// Linear search under the lock. A stream with no entry (a file being written, or one evicted)
// reads in the global order.
int stream_order(FILE* f) {
    std::lock_guard<std::mutex> hold(g_orders_lock);
    for (const StreamOrder& e : g_orders) {
        if (e.f == f) return e.order;
    }
    return g_endian;
}

// A null argument clears every entry; otherwise only f's entry is cleared. Cleared slots become
// free keys with an unset order.
void forget_streams(FILE* only) {
    std::lock_guard<std::mutex> hold(g_orders_lock);
    for (StreamOrder& e : g_orders) {
        if (!only || e.f == only) e = {nullptr, GENELF_ENDIAN_UNSET};
    }
}

// Compares the four magic bytes. The caller must supply at least EI_MAG3 + 1 readable bytes.
bool magic_ok(const unsigned char* ident) {
    return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
           ident[EI_MAG3] == ELFMAG3;
}

// Reads n bytes (at most 8) in the current byte order.
u64 read_word(FILE* f, int n) {
    // A byte missing at end of file is taken as 0xFF rather than failing. Example: a 2-byte
    // little-endian read that gets 0x12 and then EOF yields 0xFF12. n must not exceed the 8-byte
    // buffer.
    u8 b[8];
    for (int i = 0; i < n; i++) {
        int c = std::getc(f);
        b[i] = c == EOF ? 0xFF : u8(c);
    }
    u64 v = 0;
    // The order is looked up per stream, so two open files of different byte order read correctly
    // side by side. Example: bytes 01 02 give 0x0102 when big-endian and 0x0201 when
    // little-endian.
    if (stream_order(f) == GENELF_ENDIAN_BIG) {
        for (int i = 0; i < n; i++) v = (v << 8) | b[i];
    } else {
        for (int i = n - 1; i >= 0; i--) v = (v << 8) | b[i];
    }
    return v;
}

// Takes the order as an argument instead of looking up the stream. Bits above n bytes are dropped.
// Example: v=0x0102, n=2 writes 01 02 when big and 02 01 when little.
void write_word(FILE* f, u64 v, int n, bool big) {
    for (int i = 0; i < n; i++) {
        int shift = big ? 8 * (n - 1 - i) : 8 * i;
        std::putc(int((v >> shift) & 0xFF), f);
    }
}

// Guard for the public uint readers and writers: an unset order is reported as an internal error.
bool endian_set() {
    if (g_endian != GENELF_ENDIAN_UNSET) return true;
    genelf_error("internal, endian not set", nullptr);
    return false;
}

// Reports overflow but still returns the low 32 bits; callers carry on with that value. Example:
// 0x100000001 gives 1 after the error is recorded.
u32 narrow32(u64 v) {
    if (v > 0xFFFFFFFFull) genelf_overflow();
    return u32(v);
}

// Copies a 32-bit header field by field into the wide header. genelf_readXheader may later replace
// e_shnum and e_shstrndx from section 0 under extended numbering.
void widen_header(genelf_xheader* x, const Elf32_Ehdr* e) {
    std::memcpy(x->e_ident, e->e_ident, EI_NIDENT);
    x->e_type = e->e_type;
    x->e_machine = e->e_machine;
    x->e_version = e->e_version;
    x->e_entry = e->e_entry;
    x->e_phoff = e->e_phoff;
    x->e_shoff = e->e_shoff;
    x->e_flags = e->e_flags;
    x->e_ehsize = e->e_ehsize;
    x->e_phentsize = e->e_phentsize;
    x->e_phnum = e->e_phnum;
    x->e_shentsize = e->e_shentsize;
    x->e_shnum = e->e_shnum;
    x->e_shstrndx = e->e_shstrndx;
}

// Same copy for a 64-bit header, so genelf_xheader has one shape for both classes.
void widen_header(genelf_xheader* x, const Elf64_Ehdr* e) {
    std::memcpy(x->e_ident, e->e_ident, EI_NIDENT);
    x->e_type = e->e_type;
    x->e_machine = e->e_machine;
    x->e_version = e->e_version;
    x->e_entry = e->e_entry;
    x->e_phoff = e->e_phoff;
    x->e_shoff = e->e_shoff;
    x->e_flags = e->e_flags;
    x->e_ehsize = e->e_ehsize;
    x->e_phentsize = e->e_phentsize;
    x->e_phnum = e->e_phnum;
    x->e_shentsize = e->e_shentsize;
    x->e_shnum = e->e_shnum;
    x->e_shstrndx = e->e_shstrndx;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal helpers shared by the library's files
// ---------------------------------------------------------------------------

void genelf_release(void* block) {
    // Null is ignored. Blocks go back through gen_alloc_hooks.free_fn, the same hook set that
    // genelf_malloc and the name reader's realloc use.
    if (block) gen_alloc_hooks.free_fn(block);
}

// Skips of more than 256 bytes try a relative seek first. If that fails (an unseekable stream), or
// for short skips, bytes are read one at a time, stopping quietly at EOF.
void genelf_skip(FILE* f, u64 n) {
    if (n == 0) return;
    if (n > 256 && gen_fseek64(f, i64(n), SEEK_CUR) == 0) return;
    for (u64 i = 0; i < n; i++) {
        if (std::getc(f) == EOF) break;
    }
}

// The size of a seekable stream, or -1.
static i64 stream_size(FILE* f) {
    // errno is saved and restored so that probing the size never disturbs a caller's errno. The
    // stream is put back at cur. An unseekable stream gives -1.
    int saved = errno;
    i64 cur = gen_ftell64(f);
    i64 end = -1;
    if (cur >= 0 && gen_fseek64(f, 0, SEEK_END) == 0) {
        end = gen_ftell64(f);
        gen_fseek64(f, cur, SEEK_SET);
    }
    errno = saved;
    return end;
}

// Returns 0 when the position is past the end, and -1 when either position or size is unknown.
// Callers treat -1 as "no limit known".
i64 genelf_stream_remaining(FILE* f) {
    if (!f) return -1;
    int saved = errno;
    i64 cur = gen_ftell64(f);
    i64 end = cur >= 0 ? stream_size(f) : -1;
    errno = saved;
    if (cur < 0 || end < 0) return -1;
    return end > cur ? end - cur : 0;
}

// Checks that a table fits in the file before anything is allocated for it. The bytes needed are
// (count-1)*entsize plus one final record, where record is the bytes actually read per entry when
// smaller than the stride. Example: count 3, entsize 40, record 32 needs 2*40+32 = 112 bytes; with
// record 0 it needs 120.
bool genelf_seek_table(FILE* f, u64 offset, bool no_seek, u64 count, u64 entsize, u64 record) {
    if (!no_seek) {
        i64 end = stream_size(f);
        // An offset equal to the file size is accepted, so an empty table at the very end passes.
        if (offset > u64(INT64_MAX) || (end >= 0 && offset > u64(end))) {
            genelf_error("read failed, unexpected EOF", nullptr);
            return false;
        }
        if (!genelf_seek(f, offset)) return false;
    }
    i64 rem = genelf_stream_remaining(f);
    u64 total = 0;
    bool overflow = false;
    if (count > 0) {
        // Both steps are checked, so a huge count or entry size from a damaged header is refused
        // instead of wrapping to a small total.
        overflow = __builtin_mul_overflow(count - 1, entsize, &total) ||
                   __builtin_add_overflow(total, record && record < entsize ? record : entsize, &total);
    }
    if (overflow || (rem >= 0 && total > u64(rem))) {
        genelf_error("read failed, unexpected EOF", nullptr);
        return false;
    }
    return true;
}

// A caller's buffer is returned as is, without any size check. Otherwise count*size bytes are
// allocated; a zero product gives null from genelf_malloc.
void* genelf_alloc_array(void* out, u64 count, u64 size) {
    if (out) return out;
    u64 total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        genelf_error("out of memory allocating %s bytes", "(overflow)");
        return nullptr;
    }
    return genelf_malloc(total);
}

// ---------------------------------------------------------------------------
// State and reporting
// ---------------------------------------------------------------------------

int* genelf_set_error_flag(int* flag) {
    // Installs or removes the caller's flag and clears it, so only errors after this call are
    // seen.
    g_error_flag = flag;
    if (flag) *flag = 0;
    return flag;
}

int* genelf_get_error_flag(void) { return g_error_flag; }

// format may use at most one %s, which arg fills; a null arg counts as an empty string.
void genelf_error(const char* format, const char* arg) {
    // Never fatal: the failing call returns its failure value, and the text
    // waits for the caller, who knows which file it was reading.
    gen_snprintf(t_last_error, sizeof t_last_error, format, arg ? arg : "");
    if (g_error_flag) *g_error_flag = -1;
}

const char* genelf_last_error(void) { return t_last_error; }
void genelf_clear_error(void) { t_last_error[0] = 0; }

// Offsets above INT64_MAX cannot be passed as a signed 64-bit position and are refused without
// seeking.
bool genelf_seek(FILE* f, u64 offset) {
    if (offset <= u64(INT64_MAX) && gen_fseek64(f, i64(offset), SEEK_SET) == 0) return true;
    genelf_error("seek failed", nullptr);
    return false;
}

void genelf_overflow(void) { genelf_error("ELF file overflow", nullptr); }
void genelf_bad_elfbits(void) { genelf_error("Unexpected elfbits", nullptr); }
int genelf_get_endian(void) { return g_endian; }

// Sets the order used for writing and as the reading fallback.
void genelf_set_endian(int order) {
    g_endian = order;
    // An explicit order holds for every stream until its header is read
    // again (a stream closed since may come back at the same address).
    forget_streams(nullptr);
}

// Records an order for one stream; a null stream is ignored.
void genelf_set_stream_endian(FILE* f, int order) {
    if (f) set_stream_order(f, order);
}

// Drops f's recorded order so that it reads in the global order again.
void genelf_forget_stream(FILE* f) {
    if (f) forget_streams(f);
}

// ---------------------------------------------------------------------------
// Byte-order input and output
// ---------------------------------------------------------------------------

u64 genelf_read_uint(FILE* f, u32 n) {
    // The bytes are consumed even when no order is set; the result is then 0. n must be at most 8.
    u64 v = read_word(f, int(n));
    return endian_set() ? v : 0;
}

void genelf_write_uint(FILE* f, u64 value, u32 n) {
    // Writes in the global order, never in a stream's recorded order.
    if (endian_set()) write_word(f, value, int(n), g_endian == GENELF_ENDIAN_BIG);
}

u16 genelf_read_u16(FILE* f) { return u16(genelf_read_uint(f, 2)); }

u32 genelf_read_u32(FILE* f) { return u32(genelf_read_uint(f, 4)); }

u64 genelf_read_u64(FILE* f) { return genelf_read_uint(f, 8); }

void genelf_write_u16(FILE* f, u16 value) { genelf_write_uint(f, value, 2); }

void genelf_write_u32(FILE* f, u32 value) { genelf_write_uint(f, value, 4); }

void genelf_write_u64(FILE* f, u64 value) { genelf_write_uint(f, value, 8); }

// A null stream or count 0 returns out unchanged, which may be null. Before allocating, the check
// confirms that 4*count bytes remain from the current position. Each element is converted using
// the stream's byte order.
u32* genelf_read_u32_array(FILE* f, u32* out, u64 count) {
    if (!f || count == 0) return out;
    if (!genelf_seek_table(f, 0, true, count, 4)) return nullptr;
    u32* a = static_cast<u32*>(genelf_alloc_array(out, count, 4));
    if (!a) return nullptr;
    for (u64 i = 0; i < count; i++) a[i] = genelf_read_u32(f);
    return a;
}

// ---------------------------------------------------------------------------
// Memory and exact reads
// ---------------------------------------------------------------------------

void* genelf_malloc(u64 size) {
    // Size 0 returns null without recording an error. Blocks come zeroed from calloc_fn, and a
    // failure message includes the requested size.
    if (size == 0) return nullptr;
    void* p = gen_alloc_hooks.calloc_fn(1, size);
    if (!p) {
        char text[32];
        gen_snprintf(text, sizeof text, "%I64u", size);
        genelf_error("out of memory allocating %s bytes", text);
    }
    return p;
}

// A zeroed block of size bytes, or null exactly as genelf_malloc returns it.
void* genelf_calloc(u64 size) {
    void* p = genelf_malloc(size);
    if (p) std::memset(p, 0, size_t(size));
    return p;
}

// Reads exactly n bytes or fails. With a caller buffer, a failed read may leave it partly filled.
// Without one, the size is checked against the file before allocating, and n 0 yields null.
void* genelf_read_bytes(FILE* f, void* buffer, u64 n) {
    if (!f) return nullptr;
    void* out = buffer;
    if (!out) {
        // Never allocate more than the stream can still deliver.
        i64 rem = genelf_stream_remaining(f);
        if (rem >= 0 && n > u64(rem)) {
            genelf_error("read failed, unexpected EOF", nullptr);
            return nullptr;
        }
        out = genelf_malloc(n);
        if (!out) return nullptr;
    }
    size_t got = n ? std::fread(out, 1, size_t(n), f) : 0;
    if (got != n) {
        // End of file and other stream errors get different messages.
        genelf_error(std::feof(f) ? "read failed, unexpected EOF" : "read failed", nullptr);
        if (!buffer) genelf_release(out);
        return nullptr;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------

namespace {

// Reads up to n bytes at offset (no seek when offset is all ones) and restores
// the position; with a null stream the named file is opened and closed.
size_t probe_read(FILE* f, const char* name, u64 offset, u8* out, size_t n, bool report) {
    // With no stream, the named file is opened and read from its start, and offset is ignored. The
    // return value is the number of bytes obtained.
    if (!f) {
        FILE* g = gen_fopen_noinherit(name, "rb");
        if (!g) {
            genelf_error("cannot open object file %s", name);
            return 0;
        }
        size_t got = 0;
        // Report mode is all-or-nothing and records an error through genelf_read_bytes. Otherwise
        // fread runs quietly and may return a short count.
        if (report) {
            got = genelf_read_bytes(g, out, n) ? n : 0;
        } else {
            got = std::fread(out, 1, n, g);
        }
        gen_safe_fclose(name, "object file", g);
        return got;
    }
    // The position is saved and restored so a probe never disturbs the caller's reading. The seek
    // is skipped when the stream is already at offset.
    i64 saved = gen_ftell64(f);
    if (offset != GENELF_NO_SEEK64 && (saved < 0 || u64(saved) != offset)) {
        genelf_seek(f, offset);
    }
    size_t got = 0;
    if (report) {
        got = genelf_read_bytes(f, out, n) ? n : 0;
    } else {
        got = std::fread(out, 1, n, f);
    }
    if (saved >= 0) genelf_seek(f, u64(saved));
    return got;
}

}  // namespace

// Reads 4 bytes at the current position without seeking and reports nothing. A file shorter than 4
// bytes is simply not ELF.
bool genelf_is_elf(FILE* f, const char* name) {
    if (!f && !name) return false;
    u8 m[4] = {0, 0, 0, 0};
    if (probe_read(f, name, GENELF_NO_SEEK64, m, 4, false) != 4) return false;
    return magic_ok(m);
}

// With a stream, the identification is read at offset; with a file name, it is read at the start
// of the file. EI_CLASS selects 32 or 64; anything else, or a short read (recorded as an error),
// gives -1.
int genelf_elfbits(FILE* f, u64 offset, const char* name) {
    if (!f && !name) return -1;
    u8 ident[EI_NIDENT];
    if (probe_read(f, name, f ? offset : GENELF_NO_SEEK64, ident, EI_NIDENT, true) != EI_NIDENT) return -1;
    if (ident[EI_CLASS] == ELFCLASS32) return 32;
    if (ident[EI_CLASS] == ELFCLASS64) return 64;
    return -1;
}

// Reads at offset 0 of the stream, whatever its current position, and reports nothing. An
// unreadable file answers false, the same as a little-endian one.
bool genelf_is_big_endian(FILE* f, const char* name) {
    if (!f && !name) return false;
    u8 ident[EI_NIDENT];
    if (probe_read(f, name, 0, ident, EI_NIDENT, false) != EI_NIDENT) return false;
    return ident[EI_DATA] == ELFDATA2MSB;
}

// ---------------------------------------------------------------------------
// File header
// ---------------------------------------------------------------------------

namespace {

// Must run before the rest of the header, because genelf_read_record reads through the order set
// here. Any EI_DATA other than MSB counts as little-endian. The order is stored both globally and
// for this stream.
bool read_ident(FILE* f, unsigned char* ident) {
    if (!genelf_read_bytes(f, ident, EI_NIDENT)) return false;
    if (!magic_ok(ident)) {
        genelf_error("bad elf magic number", nullptr);
        return false;
    }
    g_endian = ident[EI_DATA] == ELFDATA2MSB ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE;
    set_stream_order(f, g_endian);
    return true;
}

}  // namespace

// Returns 0 only for null arguments or a bad identification. The remaining fields are read after
// that without any status check.
int elf_readheader_raw(FILE* f, Elf32_Ehdr* h) {
    if (!f || !h) return 0;
    if (!read_ident(f, h->e_ident)) return 0;
    genelf_read_record(f, h);
    return 1;
}

int elf64_readheader_raw(FILE* f, Elf64_Ehdr* h) {
    if (!f || !h) return 0;
    if (!read_ident(f, h->e_ident)) return 0;
    genelf_read_record(f, h);
    return 1;
}

// Extended numbering (e_shnum 0 with a nonzero e_shoff) is refused here; genelf_readXheader
// handles it. An allocated header is freed on failure, while a caller's buffer keeps whatever was
// read.
Elf32_Ehdr* elf_readheader(FILE* f, Elf32_Ehdr* out) {
    Elf32_Ehdr* h = out ? out : static_cast<Elf32_Ehdr*>(genelf_calloc(sizeof(Elf32_Ehdr)));
    if (!h) return nullptr;
    bool ok = elf_readheader_raw(f, h) != 0;
    if (ok && h->e_shnum == 0 && h->e_shoff != 0) {
        genelf_error("elf_readheader: Too many ELF sections", nullptr);
        ok = false;
    }
    if (!ok) {
        if (!out) genelf_release(h);
        return nullptr;
    }
    return h;
}

Elf64_Ehdr* elf64_readheader(FILE* f, Elf64_Ehdr* out) {
    Elf64_Ehdr* h = out ? out : static_cast<Elf64_Ehdr*>(genelf_calloc(sizeof(Elf64_Ehdr)));
    if (!h) return nullptr;
    bool ok = elf64_readheader_raw(f, h) != 0;
    if (ok && h->e_shnum == 0 && h->e_shoff != 0) {
        genelf_error("elf64_readheader: Too many ELF sections", nullptr);
        ok = false;
    }
    if (!ok) {
        if (!out) genelf_release(h);
        return nullptr;
    }
    return h;
}

// For 32-bit files the header is read into a local and widened by elf32to64_header. Any bits value
// other than 32 or 64 returns null without a message.
Elf64_Ehdr* genelf_readheader(FILE* f, Elf64_Ehdr* out, int bits) {
    if (bits == 64) return elf64_readheader(f, out);
    if (bits != 32) return nullptr;
    Elf32_Ehdr h32;
    if (!elf_readheader(f, &h32)) return nullptr;
    return elf32to64_header(out, &h32);
}

// The stream must be at the start of the header. base is the file offset of the image and is added
// to e_shoff.
genelf_xheader* genelf_readXheader(FILE* f, u64 base, genelf_xheader* out, int bits) {
    if (bits != 32 && bits != 64) {
        genelf_bad_elfbits();
        return nullptr;
    }
    genelf_xheader* x = out ? out : static_cast<genelf_xheader*>(genelf_calloc(sizeof(genelf_xheader)));
    if (!x) return nullptr;
    // A header whose raw read fails (bad magic in error-flag mode) is still
    // returned, with every field after e_ident zero.
    if (bits == 32) {
        Elf32_Ehdr h;
        std::memset(&h, 0, sizeof h);
        elf_readheader_raw(f, &h);
        widen_header(x, &h);
    } else {
        Elf64_Ehdr h;
        std::memset(&h, 0, sizeof h);
        elf64_readheader_raw(f, &h);
        widen_header(x, &h);
    }
    // Under extended numbering the true section count sits in section 0's sh_size, and a
    // SHN_XINDEX name index sits in its sh_link. Reading section 0 leaves the stream after that
    // header.
    if (x->e_shnum == 0 && x->e_shoff != 0) {
        Elf64_Shdr s0;
        if (!genelf_readsecheader(f, &s0, 1, base + x->e_shoff, x->e_shentsize, bits)) {
            genelf_error("genelf_readXheader: Unable to read section header", nullptr);
            if (!out) genelf_release(x);
            return nullptr;
        }
        x->e_shnum = narrow32(s0.sh_size);
        if (x->e_shstrndx == SHN_XINDEX) x->e_shstrndx = s0.sh_link;
    }
    return x;
}

// e_ident is copied separately after the record conversion, so the result keeps the input's
// identification bytes.
Elf64_Ehdr* elf32to64_header(Elf64_Ehdr* out, const Elf32_Ehdr* in) {
    if (!in) return nullptr;
    Elf64_Ehdr* h = genelf_convert_records(out, in, 1);
    if (h) std::memcpy(h->e_ident, in->e_ident, EI_NIDENT);
    return h;
}

Elf32_Ehdr* elf64to32_header(Elf32_Ehdr* out, const Elf64_Ehdr* in) {
    if (!in) return nullptr;
    Elf32_Ehdr* h = genelf_convert_records(out, in, 1);
    if (h) std::memcpy(h->e_ident, in->e_ident, EI_NIDENT);
    return h;
}

// The identification bytes are written raw, followed by the remaining fields. Returns 1 whatever
// the writes do.
int elf_writeheader(FILE* f, const Elf32_Ehdr* h) {
    genelf_write_bytes(f, h->e_ident, EI_NIDENT);
    genelf_write_record(f, h);
    return 1;
}

int elf64_writeheader(FILE* f, const Elf64_Ehdr* h) {
    genelf_write_bytes(f, h->e_ident, EI_NIDENT);
    genelf_write_record(f, h);
    return 1;
}

// A 64-bit header is narrowed into a local before writing as 32-bit.
int genelf_writeheader(FILE* f, const Elf64_Ehdr* h, int bits) {
    if (bits == 64) return elf64_writeheader(f, h);
    if (bits != 32) {
        genelf_bad_elfbits();
        return 0;
    }
    Elf32_Ehdr h32;
    elf64to32_header(&h32, h);
    return elf_writeheader(f, &h32);
}

// The inverse of genelf_readXheader. A count of SHN_LORESERVE or more moves into section0->sh_size
// and the header carries e_shnum 0; a large name index likewise moves into sh_link and the header
// carries SHN_XINDEX. Example: 70000 sections gives sh_size 70000. The caller must then write
// section0 itself.
int genelf_writeXheader(FILE* f, const genelf_xheader* x, Elf64_Shdr* section0, int bits) {
    if (bits != 32 && bits != 64) {
        genelf_bad_elfbits();
        return 0;
    }
    Elf64_Ehdr h;
    std::memcpy(h.e_ident, x->e_ident, EI_NIDENT);
    h.e_type = x->e_type;
    h.e_machine = x->e_machine;
    h.e_version = x->e_version;
    h.e_entry = x->e_entry;
    h.e_phoff = x->e_phoff;
    h.e_shoff = x->e_shoff;
    h.e_flags = x->e_flags;
    h.e_ehsize = x->e_ehsize;
    h.e_phentsize = x->e_phentsize;
    h.e_phnum = x->e_phnum;
    h.e_shentsize = x->e_shentsize;
    // These 16-bit truncations stand only when the values are below SHN_LORESERVE; the block below
    // replaces them otherwise.
    h.e_shnum = u16(x->e_shnum);
    h.e_shstrndx = u16(x->e_shstrndx);
    if (x->e_shnum >= SHN_LORESERVE) {
        if (!section0) {
            genelf_error("genelf_writeXheader: Unable to write ELF header", nullptr);
            return 0;
        }
        section0->sh_size = x->e_shnum;
        h.e_shnum = 0;
        if (x->e_shstrndx >= SHN_LORESERVE) {
            section0->sh_link = x->e_shstrndx;
            h.e_shstrndx = SHN_XINDEX;
        }
    }
    // The result of genelf_writeheader is not passed on; this always returns 1 once bits is valid.
    genelf_writeheader(f, &h, bits);
    return 1;
}

// ---------------------------------------------------------------------------
// Program headers
// ---------------------------------------------------------------------------

Elf32_Phdr* elf_readprogheader(FILE* f, Elf32_Phdr* out, u32 count, u32 offset, u32 entsize) {
    // A nonzero entsize smaller than a 32-bit program header (32 bytes) is refused; 0 is passed
    // through. The 32-bit no-seek marker reads at the current position.
    if (!f) return nullptr;
    if (entsize != 0 && entsize < 32) {
        genelf_error("elf_readprogheader(): phentsize", nullptr);
        return nullptr;
    }
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK32, entsize);
}

// Same as the 32-bit reader, with a minimum entry size of 56 bytes.
Elf64_Phdr* elf64_readprogheader(FILE* f, Elf64_Phdr* out, u32 count, u64 offset, u32 entsize) {
    if (!f) return nullptr;
    if (entsize != 0 && entsize < 56) {
        genelf_error("elf64_readprogheader(): phentsize", nullptr);
        return nullptr;
    }
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, entsize);
}

// For 32-bit files the offset must fit in 32 bits unless it is the no-seek marker, which becomes
// the 32-bit marker. Entries are read into a temporary block, widened into out, and the temporary
// is freed.
Elf64_Phdr* genelf_readprogheader(FILE* f, Elf64_Phdr* out, u32 count, u64 offset, u32 entsize, int bits) {
    if (bits == 64) return elf64_readprogheader(f, out, count, offset, entsize);
    if (bits != 32) {
        genelf_bad_elfbits();
        return nullptr;
    }
    if (offset > 0xFFFFFFFFull && offset != GENELF_NO_SEEK64) {
        genelf_overflow();
        return nullptr;
    }
    u32 off32 = offset == GENELF_NO_SEEK64 ? GENELF_NO_SEEK32 : u32(offset);
    Elf32_Phdr* raw = elf_readprogheader(f, nullptr, count, off32, entsize);
    if (!raw) return nullptr;
    Elf64_Phdr* wide = elf32to64_progheader(out, raw, count);
    genelf_release(raw);
    return wide;
}

int elf_writeprogheader(FILE* f, const Elf32_Phdr* p, u32 count) { return genelf_write_records(f, p, count); }

int elf64_writeprogheader(FILE* f, const Elf64_Phdr* p, u32 count) { return genelf_write_records(f, p, count); }

// A null table or count 0 writes nothing and succeeds. 32-bit output goes through a temporary
// narrowed copy that is freed afterwards.
int genelf_writeprogheader(FILE* f, const Elf64_Phdr* p, u32 count, int bits) {
    if (bits == 64) return elf64_writeprogheader(f, p, count);
    if (bits != 32) {
        genelf_bad_elfbits();
        return 0;
    }
    if (!p || count == 0) return 1;
    Elf32_Phdr* narrow = elf64to32_progheader(nullptr, p, count);
    int rc = elf_writeprogheader(f, narrow, count);
    genelf_release(narrow);
    return rc;
}

Elf64_Phdr* elf32to64_progheader(Elf64_Phdr* out, const Elf32_Phdr* in, u32 count) {
    return genelf_convert_records(out, in, count);
}

Elf32_Phdr* elf64to32_progheader(Elf32_Phdr* out, const Elf64_Phdr* in, u32 count) {
    return genelf_convert_records(out, in, count);
}

// ---------------------------------------------------------------------------
// Section headers
// ---------------------------------------------------------------------------

Elf32_Shdr* elf_readsecheader(FILE* f, Elf32_Shdr* out, u32 count, u32 offset, u32 entsize) {
    if (!f) return nullptr;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK32, entsize);
}

Elf64_Shdr* elf64_readsecheader(FILE* f, Elf64_Shdr* out, u32 count, u64 offset, u32 entsize) {
    if (!f) return nullptr;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, entsize);
}

// Same 32-bit path as the program headers: a range check, marker translation, a temporary read,
// then widening.
Elf64_Shdr* genelf_readsecheader(FILE* f, Elf64_Shdr* out, u32 count, u64 offset, u32 entsize, int bits) {
    if (bits == 64) return elf64_readsecheader(f, out, count, offset, entsize);
    if (bits != 32) {
        genelf_bad_elfbits();
        return nullptr;
    }
    if (offset > 0xFFFFFFFFull && offset != GENELF_NO_SEEK64) {
        genelf_overflow();
        return nullptr;
    }
    u32 off32 = offset == GENELF_NO_SEEK64 ? GENELF_NO_SEEK32 : u32(offset);
    Elf32_Shdr* raw = elf_readsecheader(f, nullptr, count, off32, entsize);
    if (!raw) return nullptr;
    Elf64_Shdr* wide = elf32to64_secheader(out, raw, count);
    genelf_release(raw);
    return wide;
}

int elf_writesecheader(FILE* f, const Elf32_Shdr* s, u32 count) { return genelf_write_records(f, s, count); }

int elf64_writesecheader(FILE* f, const Elf64_Shdr* s, u32 count) { return genelf_write_records(f, s, count); }

// As with program headers, an empty table succeeds and 32-bit output is narrowed through a freed
// temporary.
int genelf_writesecheader(FILE* f, const Elf64_Shdr* s, u32 count, int bits) {
    if (bits == 64) return elf64_writesecheader(f, s, count);
    if (bits != 32) {
        genelf_bad_elfbits();
        return 0;
    }
    if (!s || count == 0) return 1;
    Elf32_Shdr* narrow = elf64to32_secheader(nullptr, s, count);
    int rc = elf_writesecheader(f, narrow, count);
    genelf_release(narrow);
    return rc;
}

Elf64_Shdr* elf32to64_secheader(Elf64_Shdr* out, const Elf32_Shdr* in, u32 count) {
    return genelf_convert_records(out, in, count);
}

Elf32_Shdr* elf64to32_secheader(Elf32_Shdr* out, const Elf64_Shdr* in, u32 count) {
    return genelf_convert_records(out, in, count);
}

// *headers is cleared first so the caller can release it on every path. The class is probed at
// base (the position is restored), then the header is read there. An image with bad magic or no
// section table is refused.
bool genelf_read_image_tables(FILE* f, u64 base, int* bits, genelf_xheader* xh, Elf64_Shdr** headers) {
    *headers = nullptr;
    *bits = genelf_elfbits(f, base, nullptr);
    if (*bits != 32 && *bits != 64) return false;
    if (!genelf_seek(f, base)) return false;
    if (!genelf_readXheader(f, base, xh, *bits)) return false;
    // Magic is checked again here because genelf_readXheader returns a header even when the raw
    // read failed.
    if (!magic_ok(xh->e_ident) || xh->e_shoff == 0 || xh->e_shnum == 0) return false;
    *headers = genelf_readsecheader(f, nullptr, xh->e_shnum, base + xh->e_shoff, xh->e_shentsize, *bits);
    return *headers != nullptr;
}

// Reads size bytes at offset plus one terminating zero, so the table always ends in 0 even if the
// file's copy does not. Checking entries of size 1 ensures size bytes remain.
char* genelf_read_table(FILE* f, u64 offset, u64 size) {
    if (!genelf_seek_table(f, offset, false, size, 1)) return nullptr;
    char* t = static_cast<char*>(genelf_malloc(size + 1));
    if (!t) return nullptr;
    if (size && !genelf_read_bytes(f, t, size)) {
        genelf_release(t);
        return nullptr;
    }
    t[size] = 0;
    return t;
}

// The image starts at the current stream position, and every offset is taken relative to it. The
// outputs are set only on success, and the caller then owns both blocks. Returns the section
// count, or 0.
u32 genelf_load_sections(FILE* f, u64* start, int* bits, genelf_xheader* xh, Elf64_Shdr** headers,
                         char** names) {
    *headers = nullptr;
    *names = nullptr;
    i64 pos = gen_ftell64(f);
    if (pos < 0) return 0;
    *start = u64(pos);
    Elf64_Shdr* sh = nullptr;
    if (!genelf_read_image_tables(f, u64(pos), bits, xh, &sh)) {
        genelf_release(sh);
        return 0;
    }
    // A name-table index outside the table is refused rather than followed.
    if (xh->e_shstrndx >= xh->e_shnum) {
        genelf_release(sh);
        return 0;
    }
    // Its sh_offset is relative to the image start, so pos is added below.
    const Elf64_Shdr& st = sh[xh->e_shstrndx];
    if (st.sh_size == 0) {
        genelf_error("ELF section string table is empty", nullptr);
        genelf_release(sh);
        return 0;
    }
    char* t = genelf_read_table(f, u64(pos) + st.sh_offset, st.sh_size);
    if (!t) {
        genelf_release(sh);
        return 0;
    }
    *headers = sh;
    *names = t;
    return xh->e_shnum;
}

// Same as genelf_load_sections, but the image start and class are dropped.
u32 genelf_read_secheaders_and_names(FILE* f, Elf64_Shdr** headers, char** names) {
    if (!f || !headers || !names) return 0;
    u64 start = 0;
    int bits = 0;
    genelf_xheader xh;
    Elf64_Shdr* sh = nullptr;
    char* t = nullptr;
    u32 n = genelf_load_sections(f, &start, &bits, &xh, &sh, &t);
    if (n == 0) return 0;
    *headers = sh;
    *names = t;
    return n;
}

// The headers are narrowed into a new block and the wide ones freed; the name table is handed on
// unchanged.
u32 elf_read_secheaders_and_names(FILE* f, Elf32_Shdr** headers, char** names) {
    if (!headers || !names) return 0;
    Elf64_Shdr* wide = nullptr;
    char* t = nullptr;
    u32 n = genelf_read_secheaders_and_names(f, &wide, &t);
    if (n == 0) return 0;
    Elf32_Shdr* narrow = elf64to32_secheader(nullptr, wide, n);
    genelf_release(wide);
    if (!narrow) {
        genelf_release(t);
        return 0;
    }
    *headers = narrow;
    *names = t;
    return n;
}

// ---------------------------------------------------------------------------
// Section names and lookup by name
// ---------------------------------------------------------------------------

char* genelf_read_section_name_at(FILE* f, u32 shstrndx, const Elf64_Shdr* headers, u32 index, int32_t base) {
    // base is sign-extended and added to the offsets, so a negative base moves them earlier. The
    // caller must keep shstrndx and index below the header count. The returned string is allocated
    // and must be released by the caller.
    if (!f || !headers) return nullptr;
    const Elf64_Shdr& t = headers[shstrndx];
    u64 name = headers[index].sh_name;
    // A name offset outside the name table gives no name.
    if (name >= t.sh_size) return nullptr;
    i64 saved = gen_ftell64(f);
    u64 at = u64(i64(base)) + t.sh_offset + name;
    i64 end = stream_size(f);
    // A name starting at or past the end of the file gives null before the stream is moved.
    if (at > u64(INT64_MAX) || (end >= 0 && at >= u64(end))) return nullptr;
    genelf_seek(f, at);
    // The name ends at its zero byte, at the end of the name table or at the
    // end of the file, whichever comes first (past the end every byte would
    // read as 0xFF and never end the name).
    u64 limit = t.sh_size - name;
    // The buffer starts at 512 bytes and doubles. Testing len+1 keeps room for the terminator: at
    // len 511 it grows to 1024 before storing the 512th character.
    u64 cap = 512, len = 0;
    char* buf = static_cast<char*>(genelf_malloc(cap));
    if (!buf) return nullptr;
    for (;;) {
        int c = len < limit ? std::getc(f) : EOF;
        if (c == EOF || c == 0) break;
        if (len + 1 >= cap) {
            u64 grown = cap * 2;
            // If doubling wrapped, grown would not exceed cap, and growth is treated as failed.
            char* bigger = grown > cap ? static_cast<char*>(gen_alloc_hooks.realloc_fn(buf, i64(grown))) : nullptr;
            if (!bigger) {
                genelf_release(buf);
                if (saved >= 0) genelf_seek(f, u64(saved));
                return nullptr;
            }
            buf = bigger;
            cap = grown;
        }
        buf[len++] = char(c);
    }
    buf[len] = 0;
    if (saved >= 0) genelf_seek(f, u64(saved));
    // The result is copied into a block of exactly len+1 bytes before the work buffer is freed.
    char* copy = static_cast<char*>(genelf_malloc(len + 1));
    if (copy) std::memcpy(copy, buf, size_t(len + 1));
    genelf_release(buf);
    return copy;
}

char* genelf_read_section_name(FILE* f, u32 shstrndx, const Elf64_Shdr* headers, u32 index) {
    return genelf_read_section_name_at(f, shstrndx, headers, index, 0);
}

namespace {

// Index of the first section from `first` named `name`, or -1.
i64 find_by_name(FILE* f, const genelf_xheader& xh, const Elf64_Shdr* sh, int32_t base, const char* name,
                 u32 first) {
    // Refuses an invalid name-table index. Each candidate name is read from the file in turn, and
    // an unreadable name simply does not match.
    if (xh.e_shstrndx >= xh.e_shnum) return -1;
    for (u32 i = first; i < xh.e_shnum; i++) {
        char* n = genelf_read_section_name_at(f, xh.e_shstrndx, sh, i, base);
        bool match = n && std::strcmp(n, name) == 0;
        genelf_release(n);
        if (match) return i;
    }
    return -1;
}

}  // namespace

// The search starts at index 0. The result is a single heap copy of the first match, which the
// caller releases. The stream position is not restored.
Elf64_Shdr* genelf_find_section_at(FILE* f, const char* name, int32_t base) {
    if (!f || !name) return nullptr;
    int bits = 0;
    genelf_xheader xh;
    Elf64_Shdr* sh = nullptr;
    Elf64_Shdr* result = nullptr;
    if (genelf_read_image_tables(f, u64(i64(base)), &bits, &xh, &sh)) {
        i64 i = find_by_name(f, xh, sh, base, name, 0);
        if (i >= 0) {
            result = static_cast<Elf64_Shdr*>(genelf_malloc(sizeof(Elf64_Shdr)));
            if (result) *result = sh[i];
        }
    }
    genelf_release(sh);
    return result;
}

Elf64_Shdr* genelf_find_section(FILE* f, const char* name) { return genelf_find_section_at(f, name, 0); }

// The path goes through gen_vp_fopen_resolved, and the file is closed before returning.
Elf64_Shdr* genelf_find_section_in_file(const char* path, const char* name) {
    if (!path || !name) return nullptr;
    FILE* f = gen_vp_fopen_resolved(path, "rb");
    if (!f) return nullptr;
    Elf64_Shdr* s = genelf_find_section(f, name);
    gen_safe_fclose(path, "object file", f);
    return s;
}

// Returns 0 on success, -1 for bad arguments, an unreadable image or contents outside the file, -2
// when no section has that name, and -3 when allocation fails. The search starts at 1, past
// section 0. *size is set once the section is found, even if a later step fails.
int genelf_read_section_by_name(FILE* f, const char* name, int32_t base, u64* size, void** data) {
    if (size) *size = 0;
    if (data) *data = nullptr;
    if (!f || !name || !size || !data) return -1;
    int bits = 0;
    genelf_xheader xh;
    Elf64_Shdr* sh = nullptr;
    if (!genelf_read_image_tables(f, u64(i64(base)), &bits, &xh, &sh)) {
        genelf_release(sh);
        return -1;
    }
    i64 i = find_by_name(f, xh, sh, base, name, 1);
    if (i < 0) {
        genelf_release(sh);
        return -2;
    }
    Elf64_Shdr s = sh[i];
    genelf_release(sh);
    *size = s.sh_size;
    u64 at = u64(i64(base)) + s.sh_offset;
    i64 end = stream_size(f);
    // Example: at 1000 with 200 bytes in a 1100-byte file fails, since only 100 bytes remain.
    if (at > u64(INT64_MAX) || (end >= 0 && (at > u64(end) || s.sh_size > u64(end) - at))) {
        // Contents beyond the end of the file: a read failure, found before
        // any memory is allocated for it.
        return -1;
    }
    void* d = genelf_malloc(s.sh_size);
    if (!d) return -3;
    genelf_seek(f, at);
    if (std::fread(d, 1, size_t(s.sh_size), f) != s.sh_size) {
        genelf_release(d);
        *data = nullptr;
        return -1;
    }
    *data = d;
    return 0;
}

// ---------------------------------------------------------------------------
// Writing section contents
// ---------------------------------------------------------------------------

int genelf_write_bytes(FILE* f, const void* data, u64 size) {
    // Size 0 succeeds even with null arguments. Partial writes are retried until fwrite writes
    // nothing.
    if (size == 0) return 1;
    if (!f || !data) return 0;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        size_t w = std::fwrite(p, 1, size_t(size), f);
        if (w == 0) return 0;
        p += w;
        size -= w;
    }
    return 1;
}

// Each value is written in the global byte order; always returns 1.
int genelf_write_u32_array(FILE* f, const u32* values, u64 count) {
    for (u64 i = 0; i < count; i++) genelf_write_u32(f, values[i]);
    return 1;
}

namespace {

// Steps 1 to 4 of the section writer: alignment padding, sh_offset and the
// running offset. False when the section is empty (nothing more to write).
template <class Off>
bool place_section(FILE* f, u64 align, u32 type, u64 size, Off* sh_offset, u64* offset, bool narrow) {
    u64 run = *offset;
    if (align > 1) {
        // Pads to the next multiple of align, which must be a power of two. Example: run 13, align
        // 8 gives 7 & (8-5) = 3, reaching 16; run 16 gives 7 & 8 = 0.
        u64 pad = (align - 1) & (align - (run & (align - 1)));
        // Padding is written in chunks of up to 64 zero bytes.
        static const char zeros[64] = {};
        for (u64 left = pad; left > 0;) {
            u64 n = left < sizeof zeros ? left : sizeof zeros;
            genelf_write_bytes(f, zeros, n);
            left -= n;
        }
        run += pad;
    }
    *sh_offset = narrow ? Off(narrow32(run)) : Off(run);
    // SHT_NOBITS takes no file space, so the running offset stays at the aligned start.
    if (type != SHT_NOBITS) *offset = run + size;
    else *offset = run;
    // Padding has already been written and counted for an empty section, but its recorded offset
    // becomes 0.
    if (size == 0) {
        *sh_offset = 0;
        return false;
    }
    return true;
}

}  // namespace

// *offset must equal the stream's current position, because padding is computed from it.
// h->sh_offset is filled in place. Entry counts are sh_size divided by sh_entsize, or by the
// 32-bit record size when sh_entsize is 0. An unknown type returns 0 after its padding.
int elf_writesection(FILE* f, Elf32_Shdr* h, const void* data, u64* offset) {
    if (!h || !offset) return 0;
    if (!place_section(f, h->sh_addralign, h->sh_type, h->sh_size, &h->sh_offset, offset, true)) return 1;
    switch (h->sh_type) {
    case SHT_NULL:
    case SHT_NOBITS:
        return 1;
    case SHT_PROGBITS:
    case SHT_STRTAB:
    case SHT_NOTE:
    case SHT_GROUP:
        // These types are written as raw bytes, without byte-order conversion.
        return genelf_write_bytes(f, data, h->sh_size);
    case SHT_SYMTAB:
        return elf_writesymbol_n(f, static_cast<const Elf32_Sym*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 16));
    case SHT_RELA:
        return elf_writerela(f, static_cast<const Elf32_Rela*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 12));
    case SHT_REL:
        return elf_writerel(f, static_cast<const Elf32_Rel*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 8));
    case SHT_SYMTAB_SHNDX:
        return genelf_write_u32_array(f, static_cast<const u32*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 4));
    default:
        return 0;
    }
}

// Same as the 32-bit writer, with 64-bit default entry sizes of 24, 24, 16 and 4.
int elf64_writesection(FILE* f, Elf64_Shdr* h, const void* data, u64* offset) {
    if (!h || !offset) return 0;
    if (!place_section(f, h->sh_addralign, h->sh_type, h->sh_size, &h->sh_offset, offset, false)) return 1;
    switch (h->sh_type) {
    case SHT_NULL:
    case SHT_NOBITS:
        return 1;
    case SHT_PROGBITS:
    case SHT_STRTAB:
    case SHT_NOTE:
    case SHT_GROUP:
        return genelf_write_bytes(f, data, h->sh_size);
    case SHT_SYMTAB:
        return elf64_writesymbol(f, static_cast<const Elf64_Sym*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 24));
    case SHT_RELA:
        return elf64_writerela(f, static_cast<const Elf64_Rela*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 24));
    case SHT_REL:
        return elf64_writerel(f, static_cast<const Elf64_Rel*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 16));
    case SHT_SYMTAB_SHNDX:
        return genelf_write_u32_array(f, static_cast<const u32*>(data), h->sh_size / (h->sh_entsize ? h->sh_entsize : 4));
    default:
        return 0;
    }
}

// 64-bit symbols are narrowed, and sh_size is rewritten to 16 bytes per entry in both headers.
// Example: five 24-byte symbols, size 120, become 80. For every other type, data must already be
// in 32-bit layout. The computed offset is copied back into h.
int genelf_writesection(FILE* f, Elf64_Shdr* h, const void* data, u64* offset, int bits) {
    if (!h) return 0;
    if (bits == 64) return elf64_writesection(f, h, data, offset);
    if (bits != 32) {
        genelf_bad_elfbits();
        return 0;
    }
    Elf32_Shdr s;
    elf64to32_secheader(&s, h, 1);
    int rc = 0;
    if (h->sh_type == SHT_SYMTAB) {
        u64 count = h->sh_size / (h->sh_entsize ? h->sh_entsize : 24);
        Elf32_Sym* narrow = count ? elf64to32_symbol(static_cast<const Elf64_Sym*>(data), count) : nullptr;
        s.sh_entsize = 16;
        s.sh_size = narrow32(count * 16);
        h->sh_entsize = 16;
        h->sh_size = count * 16;
        rc = elf_writesection(f, &s, narrow, offset);
        genelf_release(narrow);
    } else {
        rc = elf_writesection(f, &s, data, offset);
    }
    h->sh_offset = s.sh_offset;
    return rc;
}

// ---------------------------------------------------------------------------
// Dynamic entries
// ---------------------------------------------------------------------------

Elf32_Dyn* elf_readdyn(FILE* f, Elf32_Dyn* out, u64 count, u32 offset) {
    // A null stream or count 0 returns out unchanged. Entry size 0 is passed, as for the no-seek
    // reads above.
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK32, 0);
}

Elf64_Dyn* elf64_readdyn(FILE* f, Elf64_Dyn* out, u64 count, u64 offset) {
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, 0);
}

// Any bits value other than 32 or 64 returns null without a message. For 32-bit files, count and
// offset must fit in 32 bits; entries are read into a temporary, widened and freed.
Elf64_Dyn* genelf_readdyn(FILE* f, Elf64_Dyn* out, u64 count, u64 offset, int bits) {
    if (bits == 64) return elf64_readdyn(f, out, count, offset);
    if (bits != 32) return nullptr;
    if (count > 0xFFFFFFFFull || (offset > 0xFFFFFFFFull && offset != GENELF_NO_SEEK64)) {
        genelf_overflow();
        return nullptr;
    }
    if (count == 0) return out;
    u32 off32 = offset == GENELF_NO_SEEK64 ? GENELF_NO_SEEK32 : u32(offset);
    Elf32_Dyn* raw = elf_readdyn(f, nullptr, count, off32);
    if (!raw) return nullptr;
    Elf64_Dyn* wide = elf32to64_dyn(out, raw, count);
    genelf_release(raw);
    return wide;
}

Elf64_Dyn* elf32to64_dyn(Elf64_Dyn* out, const Elf32_Dyn* in, u64 count) {
    return genelf_convert_records(out, in, count);
}

// No output buffer is passed, so the conversion always returns a new block.
Elf32_Dyn* elf64to32_dyn(const Elf64_Dyn* in, u64 count) {
    return genelf_convert_records(static_cast<Elf32_Dyn*>(nullptr), in, count);
}
