// UTBuffer: growable byte buffer with typed put and get operations.
#include "util/ut_buffer.h"

#include <climits>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_str.h"

namespace {

// Rounds up to a multiple of n, which must be a power of two: alignUp(5, 4) = 8 and alignUp(8, 4)
// = 8. Offsets count from the buffer start, so the alignment is relative to it, not to memory
// addresses.
inline i64 alignUp(i64 offset, int n) { return (offset + n - 1) & ~i64(n - 1); }

// Alignment of array elements of a width on the wire.
inline int arrayAlignment(int width) {
    // Width 8 aligns like 4 because an 8-byte element is stored as two 32-bit words; other widths
    // get no padding.
    if (width == 2) return 2;
    if (width == 4 || width == 8) return 4;
    return 1;
}

// Callers rely on this never returning, so no size past INT_MAX is ever used as an int offset.
[[noreturn]] void tooLarge(i64 size) {
    gen_fatal(3, "UTBuffer: a buffer of %I64d bytes is too large\n", size);
}

inline u32 loadU32(const char* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void storeU32(char* p, u32 v) { std::memcpy(p, &v, 4); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and positions
// ---------------------------------------------------------------------------

UTBuffer::UTBuffer() = default;

// A positive capacity gets zeroed memory; both positions start at the beginning, so nothing is
// readable yet.
UTBuffer::UTBuffer(int capacity) {
    if (capacity > 0) {
        m_begin = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, u64(capacity)));
        m_end = m_begin + capacity;
    }
    m_read = m_write = m_begin;
}

UTBuffer::UTBuffer(const void* bytes, int n) {
    if (bytes && n > 0) {
        m_begin = static_cast<char*>(gen_memdup(bytes, u64(n)));
        m_end = m_begin + n;
    }
    m_read = m_begin;
    m_write = m_end;
}

UTBuffer::~UTBuffer() { gen_alloc_hooks.free_fn(m_begin); }

char* UTBuffer::grow(int need) {
    if (need < 0) need = 0;
    i64 c = i64(m_end - m_begin);
    // Doubling plus need: 100 bytes with need 7 become 207, and an empty buffer asked for 7 gets
    // 21. The result is at least c + need, so it covers the write offset plus need whenever the
    // write position lies within the capacity.
    i64 newCap = c ? 2 * c + need : i64(need) + 14;
    if (newCap > i64(INT_MAX)) {
        // Doubling would pass the 2 GiB limit: take only what is needed.
        newCap = c + need;
        if (newCap > i64(INT_MAX)) tooLarge(newCap);
    }
    // Offsets are kept instead of pointers because realloc_fn may move the block.
    i64 readOff = m_read - m_begin, writeOff = m_write - m_begin;
    char* fresh = static_cast<char*>(gen_alloc_hooks.realloc_fn(m_begin, newCap));
    // The added tail of a non-empty buffer is zeroed, so bytes skipped by alignment or seeks read
    // as zero.
    if (c) std::memset(fresh + c, 0, size_t(newCap - c));
    m_begin = fresh;
    m_read = fresh + readOff;
    m_write = fresh + writeOff;
    m_end = fresh + newCap;
    return m_write;
}

void UTBuffer::ensureRoom(i64 need) {
    i64 writeOff = m_write - m_begin;
    // The sum is checked first so every offset stays within an int; grow(need) then suffices
    // because it adds at least need.
    if (writeOff + need > i64(INT_MAX)) tooLarge(writeOff + need);
    if (writeOff + need > i64(m_end - m_begin)) grow(int(need));
}

int UTBuffer::seekRead(int offset) {
    int prev = readOffset();
    if (offset < 0) offset = 0;
    // A seek past the written data stops at the write position; the previous read offset is
    // returned.
    m_read = offset > writeOffset() ? m_write : m_begin + offset;
    return prev;
}

int UTBuffer::seekWrite(int offset) {
    int prev = writeOffset();
    if (offset < 0) offset = 0;
    // Moving past the capacity grows the buffer first; the read position is pulled back so it
    // never passes the write position.
    if (offset > capacity()) grow(offset - capacity());
    m_write = m_begin + offset;
    if (m_read > m_write) m_read = m_write;
    return prev;
}

int UTBuffer::skipRead(int delta) {
    int prev = readOffset();
    i64 target = i64(prev) + delta;
    if (target < 0) target = 0;
    if (target > writeOffset()) target = writeOffset();
    m_read = m_begin + target;
    return prev;
}

void UTBuffer::limitRead(int n) {
    if (n < 0) n = 0;
    // Exactly n bytes become readable from the read position, capped at the capacity; this can
    // move the write position past the data written so far.
    m_write = n < m_end - m_read ? m_read + n : m_end;
}

void UTBuffer::readLast(int n) {
    if (n < 0) n = 0;
    m_read = n < m_write - m_begin ? m_write - n : m_begin;
}

int UTBuffer::compact() {
    int dropped = readOffset();
    if (dropped > 0) {
        // memmove because the ranges overlap; everything up to the capacity moves, so with read 10
        // and write 30 the positions become 0 and 20 and 10 is returned.
        std::memmove(m_begin, m_read, size_t(m_end - m_read));
        m_read -= dropped;
        m_write -= dropped;
    }
    return dropped;
}

// ---------------------------------------------------------------------------
// Puts
// ---------------------------------------------------------------------------

void UTBuffer::alignWrite(int n) { m_write = m_begin + alignUp(m_write - m_begin, n); }

void UTBuffer::putBytes(const void* bytes, i64 n) {
    if (n <= 0) return;
    ensureRoom(n);
    std::memcpy(m_write, bytes, size_t(n));
    m_write += n;
}

void UTBuffer::putU8(u8 v) {
    ensureRoom(1);
    *m_write++ = char(v);
}

void UTBuffer::putU16(u16 v) {
    // Three bytes: the value plus at most one padding byte that alignWrite may skip.
    ensureRoom(3);
    alignWrite(2);
    std::memcpy(m_write, &v, 2);
    m_write += 2;
}

void UTBuffer::putU32(u32 v) {
    // Four bytes plus up to three of padding.
    ensureRoom(7);
    alignWrite(4);
    storeU32(m_write, v);
    m_write += 4;
}

void UTBuffer::putU64(u64 v) {
    u32 hi = u32(v >> 32), lo = u32(v);
    // A nonzero format flag writes the low word first, zero the high word first: for
    // 0x0000000100000002, format 0 gives word 1 then word 2. readU64 combines them the same way.
    putU32(m_format ? lo : hi);
    putU32(m_format ? hi : lo);
}

void UTBuffer::putFloat(float v) {
    u32 bits;
    std::memcpy(&bits, &v, 4);
    putU32(bits);
}

void UTBuffer::putDouble(double v) {
    u64 bits;
    std::memcpy(&bits, &v, 8);
    putU64(bits);
}

// Only the characters: no length word and no terminator, so the reader must know where they end.
void UTBuffer::putRaw(const char* text) {
    if (text) putBytes(text, i64(std::strlen(text)));
}

void UTBuffer::putString(const char* text) {
    // A null text is a length of 0, which readStringPlace turns back into null.
    if (!text) {
        putU32(0);
        return;
    }
    // The length counts the terminator: "ab" is stored as 3 then a, b, 0, and an empty text as 1,
    // distinct from null.
    size_t n = std::strlen(text) + 1;
    if (n > size_t(INT_MAX)) tooLarge(i64(n));
    putU32(u32(n));
    putBytes(text, i64(n));
}

void UTBuffer::putArrayBody(const void* elements, int count, int width) {
    if (count < 0) count = 0;
    if (width < 0) width = 0;
    // Under a nonzero format flag each array starts with its element width byte, which readArray
    // uses to convert widths.
    if (m_format) putU8(u8(width));
    // Computed in 64 bits; the extra width - 1 bytes cover the alignment padding, at most 3 for
    // widths 4 and 8.
    i64 bytes = i64(count) * width;
    ensureRoom(bytes + (width > 0 ? width - 1 : 0));
    alignWrite(arrayAlignment(width));
    // An empty array still gets its width byte and alignment, so the reader's offsets match.
    if (bytes == 0) return;
    if (width == 1 || width == 2 || width == 4) {
        std::memcpy(m_write, elements, size_t(bytes));
    } else if (width == 8) {
        // 8-byte elements are split into two words in the same order as putU64.
        const char* src = static_cast<const char*>(elements);
        for (int i = 0; i < count; i++) {
            u64 v;
            std::memcpy(&v, src + i64(i) * 8, 8);
            u32 hi = u32(v >> 32), lo = u32(v);
            storeU32(m_write + i64(i) * 8, m_format ? lo : hi);
            storeU32(m_write + i64(i) * 8 + 4, m_format ? hi : lo);
        }
    } else {
        std::memset(m_write, 0, size_t(bytes));
    }
    m_write += bytes;
}

void UTBuffer::putArray(const void* elements, int count, int width) {
    putArrayBody(elements, count, width);
}

void UTBuffer::putCountedArray(const void* elements, int count, int width) {
    // The count word precedes the width byte and elements; a negative count is written as 0, as
    // putArrayBody clamps it.
    putU32(u32(count < 0 ? 0 : count));
    putArrayBody(elements, count, width);
}

void UTBuffer::putU32At(int* offset, u32 v) {
    // Writes at an aligned offset without moving the write position, growing when needed: *offset
    // 5 writes bytes 8 to 11 and becomes 12. Bytes past the write position stay unreadable until
    // it moves.
    i64 o = alignUp(*offset < 0 ? 0 : *offset, 4);
    if (o + 4 > i64(INT_MAX)) tooLarge(o + 4);
    if (o + 4 > capacity()) grow(int(o + 4 - capacity()));
    storeU32(m_begin + o, v);
    *offset = int(o + 4);
}

void UTBuffer::putU64At(int* offset, u64 v) {
    u32 hi = u32(v >> 32), lo = u32(v);
    putU32At(offset, m_format ? lo : hi);
    putU32At(offset, m_format ? hi : lo);
}

void UTBuffer::putArrayAt(int* offset, const void* elements, int count, int width) {
    // The write position is saved as an offset, since putArrayBody may reallocate, and restored
    // afterwards; the array gets the same layout as putArray.
    int saved = writeOffset();
    int o = *offset < 0 ? 0 : *offset;
    if (o > capacity()) grow(o - capacity());
    m_write = m_begin + o;
    putArrayBody(elements, count, width);
    *offset = writeOffset();
    m_write = m_begin + saved;
}

// ---------------------------------------------------------------------------
// Reading cores: each reads at *off, bounded by the write position, and
// advances *off; a short read leaves *off at the write position.
// ---------------------------------------------------------------------------

u8 UTBuffer::readU8(int* off) const {
    int w = writeOffset();
    int o = *off;
    // A negative offset or one at the write position reads 0 and leaves *off at the write
    // position.
    if (o < 0 || o >= w) {
        *off = w;
        return 0;
    }
    *off = o + 1;
    return u8(m_begin[o]);
}

u16 UTBuffer::readU16(int* off) const {
    i64 w = writeOffset();
    // A negative offset counts as the end. With one byte left, that byte is the value: write
    // offset 5 and *off 4 give byte 4 and *off 5.
    i64 o = *off < 0 ? w : alignUp(*off, 2);
    i64 rem = w - o;
    if (rem >= 2) {
        u16 v;
        std::memcpy(&v, m_begin + o, 2);
        *off = int(o + 2);
        return v;
    }
    *off = int(w);
    return rem == 1 ? u8(m_begin[o]) : 0;
}

u32 UTBuffer::readU32(int* off) const {
    i64 w = writeOffset();
    i64 o = *off < 0 ? w : alignUp(*off, 4);
    i64 rem = w - o;
    if (rem >= 4) {
        *off = int(o + 4);
        return loadU32(m_begin + o);
    }
    *off = int(w);
    // A short read returns what fits, two bytes as a 16-bit value or one byte as is; *off already
    // stands at the write position.
    if (rem == 2) {
        u16 v;
        std::memcpy(&v, m_begin + o, 2);
        return v;
    }
    return rem == 1 ? u8(m_begin[o]) : 0;
}

u64 UTBuffer::readU64(int* off) const {
    // A short first word leaves *off at the write position, so the second reads 0.
    u64 first = readU32(off);
    u64 second = readU32(off);
    return m_format ? (second << 32 | first) : (first << 32 | second);
}

// The length word, then the characters in place.  A length beyond the data
// is a short read.
const char* UTBuffer::readStringPlace(int* off, u32* length) const {
    u32 n = readU32(off);
    *length = 0;
    if (n == 0) return nullptr;
    int w = writeOffset();
    // Compared in 64 bits since n can exceed any int: with write offset 10 and the word at 0, a
    // length of 8 needs bytes 4 to 11 and is a short read. The result points into the buffer and
    // holds only until it is reallocated or compacted.
    if (u64(n) > u64(w - *off)) {
        *off = w;
        return nullptr;
    }
    const char* p = m_begin + *off;
    *off += int(n);
    *length = n;
    return p;
}

void UTBuffer::readArray(int* off, void* out, int count, int width) const {
    if (count < 0 || width <= 0) count = 0;
    // Under a nonzero format flag the wire width comes from the data and may differ from the
    // caller's width.
    int wire = m_format ? readU8(off) : width;
    int w = writeOffset();
    i64 o = *off < 0 ? w : alignUp(*off, arrayAlignment(wire));
    if (o > w) o = w;
    i64 rem = w - o;
    // Only whole elements before the write position are read; a wire width of 0 reads all count
    // elements, which stay zero.
    i64 avail = wire > 0 ? rem / wire : count;
    i64 n = count < avail ? count : avail;
    char* dst = static_cast<char*>(out);
    // Zeroing first makes elements missing from the data read as 0: write offset 20, elements at
    // 8, wire width 4 and count 5 leave 12 bytes for 3 elements, so the last two stay 0 and *off
    // goes to 20.
    if (dst && count) std::memset(dst, 0, size_t(i64(count) * width));
    const char* src = m_begin + o;
    for (i64 i = 0; i < n; i++) {
        const char* s = src + i * wire;
        char* d = dst + i * width;
        if (wire == width) {
            if (width == 1 || width == 2 || width == 4) {
                std::memcpy(d, s, size_t(width));
            } else if (width == 8) {
                u64 first = loadU32(s), second = loadU32(s + 4);
                u64 v = m_format ? (second << 32 | first) : (first << 32 | second);
                std::memcpy(d, &v, 8);
            }  // other widths: zeros
        } else if (wire < width) {
            std::memcpy(d, s, size_t(wire));  // zero extension
        } else {
            std::memcpy(d, s, size_t(width));  // the low bytes
        }
    }
    *off = n < count ? w : int(o + n * wire);
}

// The element count comes from the data: it is checked against the bytes
// that remain before anything is allocated, so a hostile count fails with a
// null result and a count of 0 instead of a huge or overflowing allocation.
void* UTBuffer::readCountedArray(int* off, int* count, int width) const {
    // Measured from the original offset before readU32 moves it, walking the same count word,
    // width byte and alignment.
    const u64 room = countedArrayRoomAt(*off, width);
    u32 c = readU32(off);
    *count = 0;
    int w = writeOffset();
    if (width <= 0 || u64(c) > room) {
        *off = w;
        return nullptr;
    }
    // The memory comes zeroed from the allocator hooks and belongs to the caller; a count of 0
    // gives null with the offset moved past the header.
    void* mem = c ? gen_alloc_hooks.calloc_fn(u64(c), u64(width)) : nullptr;
    readArray(off, mem, int(c), width);
    *count = int(c);
    return mem;
}

// ---------------------------------------------------------------------------
// Sequential gets
// ---------------------------------------------------------------------------

// Each reads at the read position through its offset twin and moves the
// read position to where that stopped.
u8 UTBuffer::getU8() {
    int off = readOffset();
    u8 v = readU8(&off);
    m_read = m_begin + off;
    return v;
}

u16 UTBuffer::getU16() {
    int off = readOffset();
    u16 v = readU16(&off);
    m_read = m_begin + off;
    return v;
}

u32 UTBuffer::getU32() {
    int off = readOffset();
    u32 v = readU32(&off);
    m_read = m_begin + off;
    return v;
}

u64 UTBuffer::getU64() {
    int off = readOffset();
    u64 v = readU64(&off);
    m_read = m_begin + off;
    return v;
}

float UTBuffer::getFloat() {
    int off = readOffset();
    float v = getFloatAt(&off);
    m_read = m_begin + off;
    return v;
}

double UTBuffer::getDouble() {
    int off = readOffset();
    double v = getDoubleAt(&off);
    m_read = m_begin + off;
    return v;
}

char* UTBuffer::getString() {
    int off = readOffset();
    char* v = getStringAt(&off);
    m_read = m_begin + off;
    return v;
}

const char* UTBuffer::getStringInPlace() {
    int off = readOffset();
    const char* v = getStringInPlaceAt(&off);
    m_read = m_begin + off;
    return v;
}

void UTBuffer::getArray(void* out, int count, int width) {
    int off = readOffset();
    readArray(&off, out, count, width);
    m_read = m_begin + off;
}

void* UTBuffer::getCountedArray(int* count, int width) {
    int off = readOffset();
    void* v = readCountedArray(&off, count, width);
    m_read = m_begin + off;
    return v;
}

// ---------------------------------------------------------------------------
// Gets at a running offset
// ---------------------------------------------------------------------------

u8 UTBuffer::getU8At(int* offset) { return readU8(offset); }
u16 UTBuffer::getU16At(int* offset) { return readU16(offset); }
u32 UTBuffer::getU32At(int* offset) { return readU32(offset); }
u64 UTBuffer::getU64At(int* offset) { return readU64(offset); }

float UTBuffer::getFloatAt(int* offset) {
    u32 bits = readU32(offset);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double UTBuffer::getDoubleAt(int* offset) {
    u64 bits = readU64(offset);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

char* UTBuffer::getStringAt(int* offset) {
    u32 n;
    const char* p = readStringPlace(offset, &n);
    if (!p) return nullptr;
    // One zeroed byte more than the stored length, so the copy is terminated even when the data is
    // not; the caller owns it.
    char* copy = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, u64(n) + 1));
    std::memcpy(copy, p, n);
    return copy;
}

// The characters must hold their terminator: a string without one would
// make the caller read past the data, so it gives null (and is skipped).
const char* UTBuffer::getStringInPlaceAt(int* offset) {
    u32 n;
    const char* p = readStringPlace(offset, &n);
    if (!p || !std::memchr(p, 0, n)) return nullptr;
    return p;
}

void UTBuffer::getArrayAt(int* offset, void* out, int count, int width) {
    readArray(offset, out, count, width);
}

void* UTBuffer::getCountedArrayAt(int* offset, int* count, int width) {
    return readCountedArray(offset, count, width);
}

u64 UTBuffer::countedArrayRoomAt(int offset, int width) const {
    if (width <= 0) return 0;
    // The offset is a copy, so reading the count here leaves the caller's offset alone.
    readU32(&offset);  // the count
    // Where the elements start, after the width byte and the alignment.
    const int w = writeOffset();
    i64 o = offset;
    int wire = width;
    if (m_format) {
        // A width byte past the data counts as 0.
        wire = o < w ? u8(m_begin[o]) : 0;
        o++;
    }
    o = alignUp(o, arrayAlignment(wire));
    const i64 rem = o < w ? w - o : 0;
    // Format 0, width 4, offset 0 and write offset 20 leave 16 bytes after the count, so 4
    // elements; with a wire width of 0 the remaining byte count is the limit.
    return u64(wire > 0 ? rem / wire : rem);
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

char* UTBuffer::readLine(bool takeRest) {
    for (char* p = m_read; p < m_write; p++) {
        // A newline or zero byte ends the line; it is consumed but left out of the copy: "ab\ncd"
        // gives "ab" with the read position at 3.
        if (*p == '\n' || *p == 0) {
            char* line = gen_strndup(m_read, p - m_read);
            m_read = p + 1;
            return line;
        }
    }
    // Without takeRest an unended line gives null and keeps the read position, so the partial line
    // waits for more data.
    if (takeRest && m_read < m_write) {
        char* line = gen_strndup(m_read, m_write - m_read);
        m_read = m_write;
        return line;
    }
    return nullptr;
}

// The bytes are appended as they are: a text never carries the width byte
// that an array would get under format flag 1.
int UTBuffer::appendText(const void* bytes, int n) {
    int from = writeOffset();
    if (bytes && n > 0) putBytes(bytes, n);
    // Only the newly appended part is converted, from the old write offset; the new write offset
    // is returned.
    return crlfToLf(from);
}

int UTBuffer::crlfToLf(int from) {
    if (from < 0) from = 0;
    if (from > writeOffset()) from = writeOffset();
    char* src = m_begin + from;
    char* dst = src;
    bool pending = false;
    // A carriage return ending the last pass was kept and flagged, so CR LF split across two
    // appends still becomes one line feed: "a\r" then "\nb" ends as "a\nb".
    if (m_pendingCR) {
        if (from > 0) {
            // The earlier pass left the carriage return tentatively at from - 1.
            dst = src - 1;
            pending = true;
        }
        // At offset 0 that carriage return was dropped with the data before
        // it (compact after reading): it has been delivered already, so
        // nothing is owed for it.
    }
    // In place: dst never passes src, since each input byte yields at most one output byte except
    // after a pending CR, whose slot dst reuses. Only a CR right before LF is dropped: "\r\r\n"
    // becomes "\r\n".
    for (; src < m_write; src++) {
        char c = *src;
        if (pending) {
            if (c == '\n') {
                *dst++ = '\n';
                pending = false;
            } else if (c == '\r') {
                *dst++ = '\r';
            } else {
                *dst++ = '\r';
                *dst++ = c;
                pending = false;
            }
        } else if (c == '\r') {
            pending = true;
        } else {
            *dst++ = c;
        }
    }
    // A trailing CR stays in the data tentatively, and the flag carries it into the next call.
    if (pending) *dst++ = '\r';
    m_pendingCR = pending ? 1 : 0;
    m_write = dst;
    // Shrinking can put the write position below the read position, so read follows it.
    if (m_read > m_write) m_read = m_write;
    return writeOffset();
}

int UTBuffer::lfToCrlf(int from) {
    if (from < 0) from = 0;
    if (from > writeOffset()) from = writeOffset();
    // Counting first gives the exact growth, so the text can be expanded in place.
    i64 lineFeeds = 0;
    for (const char* p = m_begin + from; p < m_write; p++)
        if (*p == '\n') lineFeeds++;
    if (!lineFeeds) return writeOffset();
    ensureRoom(lineFeeds);
    // Pointers are taken only after ensureRoom, which may move the block; copying backwards from
    // the end writes each byte behind those still to be read, so "a\nb" becomes "a\r\nb".
    char* src = m_write;
    char* dst = m_write + lineFeeds;
    char* stop = m_begin + from;
    while (src > stop) {
        char c = *--src;
        *--dst = c;
        if (c == '\n') *--dst = '\r';
    }
    m_write += lineFeeds;
    return writeOffset();
}
