// UTStrBuf: string builder.
#include "util/ut_strbuf.h"

#include <climits>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "util/ut_string.h"

namespace {

char* zeroedBlock(u64 n) { return static_cast<char*>(gen_alloc_hooks.calloc_fn(1, n)); }

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

[[noreturn]] void tooLong(i64 n) {
    gen_fatal(3, "UTStrBuf: a text of %I64d bytes is too long\n", n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and ownership
// ---------------------------------------------------------------------------

void UTStrBuf::setStorage(const char* text, int n, int capacity) {
    m_begin = zeroedBlock(u64(capacity));
    m_capEnd = m_begin + capacity;
    if (n > 0) std::memcpy(m_begin, text, size_t(n));
    m_read = m_begin;
    m_write = m_begin + (n > 0 ? n : 0);
}

UTStrBuf::UTStrBuf() { setStorage(nullptr, 0, 8); }

UTStrBuf::UTStrBuf(int capacity) { setStorage(nullptr, 0, capacity < 1 ? 1 : capacity); }

UTStrBuf::UTStrBuf(const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n >= size_t(INT_MAX)) tooLong(i64(n));
    setStorage(text, int(n), int(n) + 1);
}

UTStrBuf::UTStrBuf(const char* text, int n) {
    size_t len = (text && n > 0) ? strnlen(text, size_t(n)) : 0;
    if (len >= size_t(INT_MAX)) tooLong(i64(len));
    setStorage(text, int(len), int(len) + 1);
}

UTStrBuf::UTStrBuf(const UTStrBuf& other) {
    int n = other.length();
    setStorage(other.m_read, n, n + 1);
}

UTStrBuf::UTStrBuf(const UTString& text) {
    int n = text.length();
    setStorage(text.c_str(), n, n + 1);
}

UTStrBuf::~UTStrBuf() { gen_alloc_hooks.free_fn(m_begin); }

UTStrBuf& UTStrBuf::operator=(const UTStrBuf& other) {
    if (this == &other) return *this;
    // A fresh block: the other builder may never share storage with this one,
    // but a plain realloc would not zero the tail either.
    int n = other.length();
    char* old = m_begin;
    setStorage(other.m_read, n, n + 1);
    gen_alloc_hooks.free_fn(old);
    return *this;
}

void UTStrBuf::assign(const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n >= size_t(INT_MAX)) tooLong(i64(n));
    char* old = m_begin;
    setStorage(text, int(n), int(n) + 1);
    gen_alloc_hooks.free_fn(old);
}

char* UTStrBuf::detach(bool destroy) {
    char* storage = m_begin;
    if (storage && m_read != m_begin) {
        size_t n = size_t(m_write - m_read);
        std::memmove(m_begin, m_read, n);
        std::memset(m_begin + n, 0, size_t(m_write - m_begin) - n + 1);
    }
    m_begin = m_capEnd = m_read = m_write = nullptr;
    if (destroy) delete this;
    return storage;
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

void UTStrBuf::grow(int need) {
    if (need < 0) need = 0;
    i64 cap = i64(m_capEnd - m_begin);
    i64 newCap = 2 * cap + need;
    if (newCap > i64(INT_MAX)) tooLong(newCap);
    // A new zeroed block; the old one is released only after its bytes are
    // copied, so a text being appended from inside this builder stays valid
    // until the caller has copied it (see ensureRoom).
    char* fresh = zeroedBlock(u64(newCap));
    std::memcpy(fresh, m_begin, size_t(m_write - m_begin));
    char* old = m_begin;
    m_read = fresh + (m_read - m_begin);
    m_write = fresh + (m_write - m_begin);
    m_begin = fresh;
    m_capEnd = fresh + newCap;
    gen_alloc_hooks.free_fn(old);
}

void UTStrBuf::reserve(int n) {
    int cap = capacity();
    if (n >= 0 && cap < n + 1) grow(n + 1 - cap);
}

// Room for n more characters with the terminator behind them.
void UTStrBuf::ensureRoom(int n) {
    if (i64(m_capEnd - m_write) - 1 < i64(n)) grow(n);
}

void UTStrBuf::clear() {
    // Everything behind the write position is zero already: only the text
    // is wiped, so clearing costs what the text took, not what the storage
    // once grew to.
    std::memset(m_begin, 0, size_t(m_write - m_begin));
    m_read = m_write = m_begin;
}

// ---------------------------------------------------------------------------
// Appending
// ---------------------------------------------------------------------------

void UTStrBuf::appendChar(char c) {
    if (!c) return;
    ensureRoom(1);
    *m_write++ = c;
}

char* UTStrBuf::appendNul() {
    ensureRoom(1);
    char* nul = m_write;
    *m_write++ = 0;
    return nul;
}

void UTStrBuf::appendN(const char* text, int n) {
    if (!text || n < 1) return;
    size_t len = strnlen(text, size_t(n));
    if (!len) return;
    // The text may lie inside this builder's storage: keep its offset so
    // that it can be found again after the storage has moved.
    bool inside = text >= m_begin && text < m_capEnd;
    i64 offset = inside ? text - m_begin : 0;
    ensureRoom(int(len));
    if (inside) text = m_begin + offset;
    std::memmove(m_write, text, len);
    m_write += len;
}

void UTStrBuf::append(const char* text) {
    if (!text) return;
    size_t n = std::strlen(text);
    if (n > size_t(INT_MAX)) tooLong(i64(n));
    appendN(text, int(n));
}

void UTStrBuf::append(const UTString& text) { appendN(text.c_str(), text.length()); }

void UTStrBuf::appendInQuotes(const char* text) { appendInQuotes(text, INT_MAX); }

void UTStrBuf::appendInQuotes(const char* text, int n) {
    if (!text) return;
    size_t len = n > 0 ? strnlen(text, size_t(n)) : 0;
    size_t q = len + 2;
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\\' || text[i] == '"') q++;
    if (q > size_t(INT_MAX)) tooLong(i64(q));
    bool inside = text >= m_begin && text < m_capEnd;
    i64 offset = inside ? text - m_begin : 0;
    ensureRoom(int(q));
    if (inside) text = m_begin + offset;
    // Text inside the storage lies before the write position, so writing
    // from there on never overwrites a character still to be read.
    char* out = m_write;
    *out++ = '"';
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\\' || c == '"') *out++ = '\\';
        *out++ = c;
    }
    *out++ = '"';
    m_write = out;
}

bool UTStrBuf::needsQuoting(const char* text, int n) {
    if (!text) return false;
    for (int i = 0; (n < 0 || i < n) && text[i]; i++) {
        char c = text[i];
        if (c == ' ' || c == '"' || c == '\'') return true;
    }
    return false;
}

void UTStrBuf::appendQuoted(const char* text) { appendQuoted(text, INT_MAX); }

void UTStrBuf::appendQuoted(const char* text, int n) {
    if (!text) return;
    if (needsQuoting(text, n))
        appendInQuotes(text, n);
    else
        appendN(text, n);
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

int UTStrBuf::formatSink(UTStrBuf* buf, char c) {
    if (!buf) return -1;
    buf->appendChar(c);
    return 1;
}

void UTStrBuf::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// Counts the characters, formats them into a scratch area (on the stack for
// short texts; an argument may point into this builder's own storage, which
// an in-place write would overwrite at its terminator or move by growing),
// then appends them at once without the NUL characters the format produced.
void UTStrBuf::vprintf(const char* format, va_list args) {
    if (!format) return;
    va_list counting;
    va_copy(counting, args);
    int n = gen_vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (n <= 0) return;
    char small[256];
    char* tmp = size_t(n) < sizeof small ? small : zeroedBlock(u64(n) + 1);
    va_list writing;
    va_copy(writing, args);
    gen_vsnprintf(tmp, size_t(n) + 1, format, writing);
    va_end(writing);
    int kept = 0;
    for (int i = 0; i < n; i++)
        if (tmp[i]) tmp[kept++] = tmp[i];
    if (kept) {
        ensureRoom(kept);
        std::memcpy(m_write, tmp, size_t(kept));
        m_write += kept;
    }
    if (tmp != small) gen_alloc_hooks.free_fn(tmp);
}

// ---------------------------------------------------------------------------
// Consuming and editing
// ---------------------------------------------------------------------------

void UTStrBuf::skipOne() {
    if (m_read < m_write) m_read++;
}

void UTStrBuf::skip(int n) {
    if (n <= 0) return;
    m_read += n < length() ? n : length();
}

void UTStrBuf::chop() {
    if (m_write > m_read) *--m_write = 0;
}

void UTStrBuf::trimLeft() {
    while (m_read < m_write && isBlank(*m_read)) m_read++;
}

void UTStrBuf::trimRight() {
    while (m_write > m_read && isBlank(m_write[-1])) *--m_write = 0;
}

void UTStrBuf::erase(int pos, int count) {
    int len = length();
    if (pos < 0 || pos >= len || count == 0 || count < -1) return;
    if (count == -1 || count >= len - pos) {
        std::memset(m_read + pos, 0, size_t(len - pos));
        m_write = m_read + pos;
        return;
    }
    std::memmove(m_read + pos, m_read + pos + count, size_t(len - pos - count));
    m_write -= count;
    std::memset(m_write, 0, size_t(count));
}

UTStrBuf UTStrBuf::substr(int pos, int count) const {
    int len = length();
    if (pos < 0 || pos >= len || count == 0) return UTStrBuf();
    int n = (count < 0 || count >= len - pos) ? len - pos : count;
    return UTStrBuf(m_read + pos, n);
}

int UTStrBuf::copyTo(char* out, int max, int pos) const {
    int len = length();
    if (pos < 0) pos = 0;
    if (pos > len) pos = len;
    int n = len - pos;
    if (max != -1 && max < n) n = max < 0 ? 0 : max;
    std::memcpy(out, m_read + pos, size_t(n));
    return n;
}

int UTStrBuf::find(char c, int from) const {
    int len = length();
    if (from < 0) from = 0;
    if (from >= len) return -1;
    const void* p = std::memchr(m_read + from, c, size_t(len - from));
    return p ? int(static_cast<const char*>(p) - m_read) : -1;
}

int UTStrBuf::find(const char* text) const {
    if (!text) return -1;
    size_t tlen = std::strlen(text);
    size_t len = size_t(length());
    if (tlen > len) return -1;
    if (!tlen) return 0;
    const void* p = memmem(m_read, len, text, tlen);
    return p ? int(static_cast<const char*>(p) - m_read) : -1;
}
